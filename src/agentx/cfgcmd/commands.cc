/*
 * Turns the argument lists of the four configuration commands into calls on the loader, editor,
 * report and cipher code. A command declares its flags, lets ParseFlags end it early, fills in
 * derived paths, then runs its steps in order and stops at the first failure with a message on
 * `err` and status 1. Help and normal output go to `out`. Values travel as results checked before
 * use, so a later step never sees a missing key or configuration.
 */
#include <ostream>

#include "agentx/cfgcmd/cfgcmd.h"
#include "agentx/cfgcrypt/cfgcrypt.h"
#include "base/flags.h"
#include "fmt/format.h"

namespace agentx::cfgcmd {
namespace {

// nullopt to go on, else the exit status (0 for help, 2 for a bad command line).
std::optional<int> ParseFlags(base::FlagSet& fs, const std::vector<std::string>& args) {
  auto st = fs.Parse(args);
  if (st) return std::nullopt;
  // Asking for help also ends parsing with an error, so it has to be told apart from a bad flag to
  // exit with 0.
  return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
}

}  // namespace

int RunShowConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("show-config");
  fs.SetOutput(&out);
  std::string path;
  bool show = false;
  fs.String("config", &path, "agent-config.yaml", "설정 파일 경로");
  fs.Bool("show-secrets", &show, false, "비밀번호/토큰 평문 표시");
  if (auto code = ParseFlags(fs, args)) return *code;

  auto cfg = config::LoadPartial(path);
  if (!cfg) {
    err << fmt::format("설정 로드 실패: {}\n", cfg.error().Message());
    return 1;
  }
  // Validation is judged apart from loading, so an incomplete file can still be shown. Its failure
  // adds a notice after the report and leaves the status at 0.
  auto valid = cfg->Validate();
  ShowConfig(*cfg, out, show);
  if (!valid) {
    out << fmt::format("\n  아직 채워야 할 값이 있습니다: {}\n  자세한 점검: kvel-agent doctor --config {}\n",
                       valid.error().Message(), path);
  }
  return 0;
}

int RunEditConfig(const std::vector<std::string>& args, std::istream& in, int in_fd, std::ostream& out,
                  std::ostream& err) {
  base::FlagSet fs("edit-config");
  fs.SetOutput(&out);
  std::string path;
  fs.String("config", &path, "agent-config.yaml", "편집할 설정 파일 경로");
  if (auto code = ParseFlags(fs, args)) return *code;

  auto cfg = config::LoadPartial(path);
  if (!cfg) {
    err << fmt::format("설정 로드 실패: {}\n", cfg.error().Message());
    return 1;
  }
  Prompter p(in, out, in_fd);
  auto st = EditConfig(*cfg, path, p);
  // Flushed before anything goes to `err`, so the dialogue comes ahead of the failure message when
  // both reach one terminal.
  out.flush();
  if (!st) {
    err << fmt::format("편집 실패: {}\n", st.error().Message());
    return 1;
  }
  return 0;
}

int RunEncryptConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("encrypt-config");
  fs.SetOutput(&out);
  std::string path, key_path, out_path;
  fs.String("config", &path, "agent-config.yaml", "암호화할 평문 설정 파일");
  fs.String("key", &key_path, "", "키 파일 경로 (기본: 설정 파일과 같은 디렉터리의 agent.key)");
  fs.String("output", &out_path, "", "출력 .enc 파일 경로 (기본: 자동 생성)");
  if (auto code = ParseFlags(fs, args)) return *code;
  // The defaults depend on --config, so they can be derived only after parsing: agent-config.yaml
  // gives agent-config.enc, with the key file in the same directory.
  if (key_path.empty()) key_path = cfgcrypt::KeyPath(path);
  if (out_path.empty()) out_path = cfgcrypt::EncPath(path);

  // An existing key is reused, which keeps files sealed with it readable. A key created here stays
  // on disk even if the encryption below fails.
  auto key = cfgcrypt::EnsureKey(key_path);
  if (!key) {
    err << fmt::format("키 확보 실패: {}\n", key.error().Message());
    return 1;
  }
  out << (key->created ? "새 키 생성: " : "기존 키 사용: ") << key_path << "\n";
  if (auto st = cfgcrypt::EncryptFile(key->key, path, out_path); !st) {
    out.flush();
    err << fmt::format("암호화 실패: {}\n", st.error().Message());
    return 1;
  }
  out << fmt::format("암호화 완료: {} -> {}\n", path, out_path)
      << fmt::format("\n주의: 키 파일({})을 안전하게 보관하세요!\n", key_path)
      << fmt::format("실행 시: agent run (AGENT_CONFIG={} 설정)\n", out_path);
  return 0;
}

int RunDecryptConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("decrypt-config");
  fs.SetOutput(&out);
  std::string path, key_path, out_path;
  fs.String("config", &path, "", "복호화할 .enc 설정 파일");
  fs.String("key", &key_path, "", "키 파일 경로 (기본: 설정 파일과 같은 디렉터리의 agent.key)");
  fs.String("output", &out_path, "", "출력 .yaml 파일 경로 (기본: stdout)");
  if (auto code = ParseFlags(fs, args)) return *code;
  // There is no default input here, so a missing --config counts as a malformed command line.
  if (path.empty()) {
    err << "--config 필수 (암호화된 .enc 파일 경로)\n";
    return 2;
  }
  if (key_path.empty()) key_path = cfgcrypt::KeyPath(path);

  // Loads and never creates: a fresh key could not open a file that is already sealed.
  auto key = cfgcrypt::LoadKey(key_path);
  if (!key) {
    err << fmt::format("키 로드 실패: {}\n", key.error().Message());
    return 1;
  }
  auto plain = cfgcrypt::DecryptFile(*key, path);
  if (!plain) {
    err << fmt::format("복호화 실패: {}\n", plain.error().Message());
    return 1;
  }
  // Without --output the plain text alone goes to `out`, with no status line, so it can be piped
  // into another program unchanged.
  if (out_path.empty()) {
    out << *plain;
    return 0;
  }
  // The plain text holds the token and password: a new file is private.
  if (auto st = WritePrivateFile(out_path, *plain); !st) {
    err << fmt::format("파일 저장 실패: {}\n", st.error().Message());
    return 1;
  }
  out << fmt::format("복호화 완료: {} -> {}\n", path, out_path);
  return 0;
}

}  // namespace agentx::cfgcmd
