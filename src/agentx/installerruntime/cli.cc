/*
 * Runs one installer command and turns its result into an exit status and a line of output.
 * RunInstallerCommand picks a handler by the first argument and passes it the rest; the handler
 * parses its flags, refuses paths that are not absolute, then does the work. Migrate and Recover
 * first build an installer runtime and then call its migrator, so a setup failure is worded apart
 * from a failed run. AccountProfile needs just the configuration and writes raw fields for another
 * program to read.
 */
#include "agentx/installerruntime/cli.h"

#include <optional>
#include <ostream>
#include <streambuf>

#include "base/flags.h"
#include "base/path.h"

namespace agentx::installerruntime {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  kvel-agent-installer account-profile --config <absolute-path>\n"
    "  kvel-agent-installer migrate --config <absolute-path> --manifest <absolute-path> (--nonce-file "
    "<protected-path> | --nonce-stdin)\n"
    "  kvel-agent-installer recover --config <absolute-path>\n"
    "  kvel-agent-installer version\n";

bool Absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Swallows what the flag parser would print: the commands word their own
// refusal.
class NullBuf : public std::streambuf {
 protected:
  // Reporting the character as taken keeps the stream in a good state; returning eof here would
  // set its error bit.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// For recover and account-profile the last three fields keep their defaults, since ParseOptions
// registers those flags for migrate alone.
struct Options {
  std::string config;
  std::string manifest;
  std::string nonce_file;
  bool nonce_stdin = false;
};

// Parses a command's options quietly; nullopt for anything the parser
// refuses (help words included) or any argument left over.
std::optional<Options> ParseOptions(const std::string& command, const std::vector<std::string>& args, bool migrate) {
  NullBuf sink_buf;
  std::ostream sink(&sink_buf);
  base::FlagSet fs(command);
  fs.SetOutput(&sink);
  fs.Usage = [] {};
  Options o;
  fs.String("config", &o.config, "", "absolute installer config path");
  // An unregistered flag is a parse failure, so `recover --manifest /m` is refused as bad
  // arguments instead of being ignored.
  if (migrate) {
    fs.String("manifest", &o.manifest, "", "absolute public package manifest path");
    fs.String("nonce-file", &o.nonce_file, "", "protected enrollment nonce file");
    fs.Bool("nonce-stdin", &o.nonce_stdin, false, "read the enrollment nonce from standard input");
  }
  if (!fs.Parse(args) || fs.NArg() != 0) return std::nullopt;
  return o;
}

void Line(std::FILE* f, const std::string& prefix, const base::Error& e) {
  std::fprintf(f, "%s%s\n", prefix.c_str(), e.Message().c_str());
}

int Migrate(const std::vector<std::string>& args, const CommandIO& io, const OpenSeams& seams) {
  auto o = ParseOptions("migrate", args, true);
  // The nonce needs exactly one source. With both flags the comparison is true == true, with
  // neither it is false == false, and both cases are refused.
  if (!o || !Absolute(o->config) || !Absolute(o->manifest) || o->nonce_stdin == !o->nonce_file.empty() ||
      (!o->nonce_file.empty() && !Absolute(o->nonce_file))) {
    std::fprintf(io.err, "invalid migrate arguments; use --help\n");
    return 2;
  }
  const base::Context ctx = base::Context::Background();
  auto runtime = BuildInstallerRuntime(ctx, base::Clean(o->config), base::Clean(o->manifest), seams);
  if (!runtime) {
    Line(io.err, "installer migrate setup failed: ", runtime.error());
    return 1;
  }
  // Declared outside the branch so that the descriptor stays open until Migrate has read the nonce
  // through it.
  ProtectedFile nonce_file;
  int nonce_fd = io.stdin_fd;
  if (!o->nonce_file.empty()) {
    auto f = OpenProtectedInput(base::Clean(o->nonce_file), "nonce", kMaxNonceBytes);
    if (!f) {
      Line(io.err, "installer migrate nonce input failed: ", f.error());
      return 1;
    }
    nonce_file = std::move(*f);
    nonce_fd = nonce_file.fd();
  }
  // Nothing is read until the migrator pulls from the stream, so a nonce on standard input is
  // untouched when setup fails.
  SecretFdStreamBuf nonce_buf(nonce_fd);
  std::istream nonce(&nonce_buf);
  auto st = runtime->migrator->Migrate(&ctx, &nonce, runtime->release_id, runtime->child_digest);
  (void)nonce_file.Close();
  if (!st) {
    Line(io.err, "installer migrate failed: ", st.error());
    return 1;
  }
  std::fprintf(io.out, "migration committed\n");
  return 0;
}

int Recover(const std::vector<std::string>& args, const CommandIO& io, const OpenSeams& seams) {
  auto o = ParseOptions("recover", args, false);
  if (!o || !Absolute(o->config)) {
    std::fprintf(io.err, "invalid recover arguments; use --help\n");
    return 2;
  }
  const base::Context ctx = base::Context::Background();
  // The empty manifest path is what selects recover mode in BuildInstallerRuntime.
  auto runtime = BuildInstallerRuntime(ctx, base::Clean(o->config), "", seams);
  if (!runtime) {
    Line(io.err, "installer recover setup failed: ", runtime.error());
    return 1;
  }
  if (auto st = runtime->migrator->Recover(&ctx); !st) {
    Line(io.err, "installer recover failed: ", st.error());
    return 1;
  }
  std::fprintf(io.out, "recovery converged\n");
  return 0;
}

int AccountProfile(const std::vector<std::string>& args, const CommandIO& io) {
  auto o = ParseOptions("account-profile", args, false);
  if (!o || !Absolute(o->config)) {
    std::fprintf(io.err, "invalid account-profile arguments; use --help\n");
    return 2;
  }
  auto cfg = LoadConfig(base::Clean(o->config));
  if (!cfg) {
    Line(io.err, "installer account-profile setup failed: ", cfg.error());
    return 1;
  }
  // Five fields, each ended by a NUL. Identity "svc" with uid and gid 990 gives svc, 990, 990,
  // /home/svc and /usr/sbin/nologin: 4 + 4 + 4 + 10 + 18 = 40 bytes.
  std::string profile;
  for (const std::string& field : {cfg->child_identity, std::to_string(cfg->child_uid), std::to_string(cfg->child_gid),
                                   "/home/" + cfg->child_identity, std::string("/usr/sbin/nologin")}) {
    profile += field;
    profile.push_back('\0');
  }
  // The length is passed because the data holds NULs, which would cut a %s short. The flush brings
  // out a write error while the exit status can still report it.
  if (std::fwrite(profile.data(), 1, profile.size(), io.out) != profile.size() || std::fflush(io.out) != 0) {
    std::fprintf(io.err, "installer account-profile output failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

// Version and help words count only when they stand alone: `version extra` matches no command
// below and ends with the usage text and status 2.
int RunInstallerCommand(const std::vector<std::string>& args, const CommandIO& io, const OpenSeams& seams) {
  if (args.size() == 1 && (args[0] == "version" || args[0] == "--version")) {
    std::fprintf(io.out, "kvel-agent-installer %s\n", std::string(kInstallerVersion).c_str());
    return 0;
  }
  if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, io.out);
    return 0;
  }
  if (!args.empty()) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "migrate") return Migrate(rest, io, seams);
    if (args[0] == "recover") return Recover(rest, io, seams);
    if (args[0] == "account-profile") return AccountProfile(rest, io);
  }
  std::fputs(kUsage, io.err);
  return 2;
}

}  // namespace agentx::installerruntime
