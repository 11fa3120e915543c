/*
 * Tests how the installer runtime reads protected files, finds the legacy token, binds a release
 * id and assembles its components in Open. Installation lays out a scratch tree with a signed
 * package, a token and a configuration; a test may spoil one part and then call Open through
 * Seams, which swaps in a stub platform and records the configuration it was given. The table
 * tests prepare their input anew for each case, so no state carries over. Error texts are compared
 * exactly in many places, because the text tells which check refused; rewording a message in the
 * runtime means changing it here too.
 */
#include "agentx/installerruntime/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/installer/installer_test_util.h"
#include "testing/installerkit/public_package.h"
#include "testing/releasekit/signing.h"

namespace agentx::installerruntime {
namespace {
namespace runtime_test {

namespace fs = std::filesystem;
using installer::testutil::ScratchDir;

// It is 36 bytes of plain ASCII, within the length limits that the token cases probe at 31, 512
// and 513 bytes. The 31-byte case cuts it short, so it has to stay longer than that.
const std::string kToken = "tok_0123456789abcdef0123456789abcdef";

// Sets the mode explicitly after writing, because a new file's mode would depend on the umask and
// an existing file would keep its old one. The default 0600 is what the owner-only checks accept;
// tests pass another mode to provoke a refusal.
void Put(const std::string& path, const std::string& data, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened yields an empty string and no error, so a wrong path shows up
// later, where the result is used.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Text(const base::Error& e) { return e.Message(); }

releasekit::KeyPair DevReleaseKey() {
  auto key = releasekit::ParsePrivateKeyPEM(Slurp(KVEL_DEVSET_DIR "/release-active.pem"));
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile in
  // a function that returns one.
  EXPECT_TRUE(key);
  return *key;
}

// A scratch installation: the installer configuration, a legacy token file
// and a public package signed with the development release key.
class Installation {
 public:
  // The order matters: the package is made from input_, so the key and the child program are set
  // first. Of the legacy paths named in the configuration, the token alone is created, so a
  // migrate has to get through Open without the others.
  Installation() {
    input_.key = DevReleaseKey();
    input_.child = "#!/bin/sh\necho kvel-agent 1.0.26\n";
    auto pkg = installerkit::MakePublicPackage(input_);
    EXPECT_TRUE(pkg);
    pkg_ = *pkg;
    EXPECT_TRUE(installerkit::WritePublicPackage(dir_ / "package", input_, pkg_, "#!/bin/sh\n"));
    Put(dir_ / "legacy/token", kToken);
    WriteConfig();
  }

  // Builds the whole text afresh on each call and lets `edit` change it before it is written, so
  // an edit starts from the valid configuration and not from the result of an earlier edit.
  void WriteConfig(const std::function<void(std::string&)>& edit = nullptr) {
    // MigrateAssemblesTheRuntime looks for many of these values in the recorded platform
    // configuration, so a change here needs the matching change there. The uid and gid differ (991
    // and 992), which lets that test notice a swap.
    std::string y =
        "schema: welm-agent-installer-config/v1\n"
        "agent_id: agent-1\n"
        "service_id: svc-1\n"
        "service_name: kvel-agent\n"
        "bootstrap_service_name: kvel-agent-bootstrap\n"
        "os: linux\n"
        "arch: amd64\n"
        "base_root: " +
        (dir_ / "base") +
        "\n"
        "package_root: " +
        (dir_ / "package") +
        "\n"
        "version: 1.0.26\n"
        "release_id: 7\n"
        "child_identity: svc_agent\n"
        "child_uid: 991\n"
        "child_gid: 992\n"
        "child_sid: S-1\n"
        "legacy:\n"
        "  config_path: " +
        (dir_ / "legacy/agent-config.yaml") +
        "\n"
        "  token_path: " +
        (dir_ / "legacy/token") +
        "\n"
        "  tls_paths: [" +
        (dir_ / "legacy/ca.pem") +
        "]\n"
        "  state_path: " +
        (dir_ / "legacy/state") +
        "\n"
        "  journal_path: " +
        (dir_ / "legacy/journal") +
        "\n"
        "  cursor_path: " +
        (dir_ / "legacy/cursor") +
        "\n"
        "  log_path: " +
        (dir_ / "legacy/agent.log") +
        "\n"
        "control:\n"
        "  base_url: https://127.0.0.1:1/api\n"
        "  channel: stable\n"
        "  tls_server_name: control.test\n"
        "  request_timeout: 7s\n";
    if (edit) edit(y);
    Put(config(), y);
  }

  std::string config() const { return dir_ / "installer.yaml"; }
  std::string manifest() const { return dir_ / "package/package-manifest.json"; }
  std::string base() const { return dir_ / "base"; }
  std::string path(const std::string& name) const { return dir_ / name; }
  const installerkit::PublicPackage& pkg() const { return pkg_; }

  // Seams that keep the service manager out and record the platform's
  // configuration.
  OpenSeams Seams() {
    OpenSeams s;
    // The reference belongs to the package generated for this fixture, so the embedded release and
    // the files on disk agree until a test alters one of them.
    s.initial_artifact = pkg_.ref_text;
    // The lambda holds `this`, so the Installation must stay alive and in place for as long as the
    // returned seams are used.
    s.new_platform =
        [this](const installer::NativePlatformConfig& c) -> base::Result<std::shared_ptr<installer::Platform>> {
      platform_config = c;
      return std::shared_ptr<installer::Platform>(std::make_shared<NoPlatform>());
    };
    return s;
  }

  // The manifest is a parameter because its rule depends on the mode: migrate needs an absolute
  // path, while recover and committed_rollback refuse one.
  base::Result<OpenResult> OpenMode(std::string_view mode, const std::string& manifest) {
    const base::Context ctx;
    return Open(&ctx, config(), manifest, mode, Seams());
  }

  installer::NativePlatformConfig platform_config;

 private:
  // The status calls succeed without touching the system. InspectLegacy would have to return a
  // snapshot and there is none to give, so it fails instead.
  struct NoPlatform : installer::Platform {
    base::Status CleanupCandidate(const base::Context&) override { return base::Ok(); }
    base::Status Commit(const base::Context&) override { return base::Ok(); }
    base::Status Health(const base::Context&) override { return base::Ok(); }
    base::Result<installer::LegacySnapshot> InspectLegacy(const base::Context&) override {
      return base::Fail(base::NewError("not here"));
    }
    base::Status InstallFiles(const base::Context&, const control::ReleaseRef&) override { return base::Ok(); }
    base::Status InstallSupervisor(const base::Context&) override { return base::Ok(); }
    base::Status LegacyHealth(const base::Context&) override { return base::Ok(); }
    base::Status RestoreLegacy(const base::Context&, const installer::LegacySnapshot&) override { return base::Ok(); }
    base::Status SwitchService(const base::Context&, const control::ReleaseRef&,
                               const installer::ProvisionalCredential&) override {
      return base::Ok();
    }
  };

  ScratchDir dir_;
  installerkit::PackageInput input_;
  installerkit::PublicPackage pkg_;
};

// ------------------------------------------------------------ protected inputs

TEST(LoadConfig, RefusesAnyInputButASmallOwnerOnlyRegularFile) {
  // The cases about modes, links and sizes reuse the fixture's valid text, so the content cannot
  // be the cause of their refusal.
  Installation inst;
  const std::string good = Slurp(inst.config());
  // Each case prepares an empty directory in `make`. Where a lambda returns `Put(...), path`, the
  // comma operator writes the file first and then yields the path.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the path to load
    const char* want;                                         // nullptr: loads
  };
  // One text covers mode, type, size and absence. The cases keep pointers into this string, so it
  // must outlive the table.
  const std::string bad = "installer config file must be a bounded owner-only regular file";
  // In the cleaned path case the directory x does not exist, so the kernel could not resolve the
  // path as given; the load works only if the path is first cleaned as text. A relative or empty
  // path gets a text of its own.
  const Case cases[] = {
      {"good", [&](const std::string& d) { return Put(d + "/c.yaml", good), d + "/c.yaml"; }, nullptr},
      {"cleaned path", [&](const std::string& d) { return Put(d + "/c.yaml", good), d + "/./x/../c.yaml"; }, nullptr},
      {"relative", [&](const std::string&) { return std::string("c.yaml"); }, "installer config path must be absolute"},
      {"empty path", [&](const std::string&) { return std::string(); }, "installer config path must be absolute"},
      {"group readable", [&](const std::string& d) { return Put(d + "/c.yaml", good, 0640), d + "/c.yaml"; },
       bad.c_str()},
      {"other writable", [&](const std::string& d) { return Put(d + "/c.yaml", good, 0602), d + "/c.yaml"; },
       bad.c_str()},
      {"link to a good file",
       [&](const std::string& d) {
         // The target itself would load, so the refusal comes from the link.
         Put(d + "/c.yaml", good);
         fs::create_symlink(d + "/c.yaml", d + "/l.yaml");
         return d + "/l.yaml";
       },
       bad.c_str()},
      {"empty file", [&](const std::string& d) { return Put(d + "/c.yaml", ""), d + "/c.yaml"; }, bad.c_str()},
      {"directory",
       [&](const std::string& d) {
         // Its mode is set to 0700 below, without group or other bits, which leaves the file type
         // as the reason for the refusal.
         fs::create_directory(d + "/c.yaml");
         ::chmod((d + "/c.yaml").c_str(), 0700);
         return d + "/c.yaml";
       },
       bad.c_str()},
      {"fifo",
       [&](const std::string& d) {
         ::mkfifo((d + "/c.yaml").c_str(), 0600);
         // Nobody writes to this fifo. A plain blocking open for reading would wait here for ever,
         // so the loader must not block on it.
         return d + "/c.yaml";
       },
       bad.c_str()},
      {"missing", [&](const std::string& d) { return d + "/c.yaml"; }, bad.c_str()},
      {"65536 bytes",
       [&](const std::string& d) {
         // The good text ends in a line break, so the # starts a YAML comment and the padding does
         // not reach the decoded values.
         std::string y = good + "#";
         // One byte is kept back for the line break: the text so far, the filler and that byte add
         // up to exactly 65536, which still loads. The next case makes it 65537 and is refused.
         y += std::string(65536 - y.size() - 1, 'x') + "\n";
         return Put(d + "/c.yaml", y), d + "/c.yaml";
       },
       nullptr},
      {"65537 bytes",
       [&](const std::string& d) {
         std::string y = good + "#";
         y += std::string(65537 - y.size() - 1, 'x') + "\n";
         return Put(d + "/c.yaml", y), d + "/c.yaml";
       },
       bad.c_str()},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    auto got = LoadConfig(c.make(d.path()));
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << Text(got.error());
      EXPECT_EQ(got->agent_id, "agent-1") << c.name;
      EXPECT_EQ(got->control.request_timeout, std::chrono::seconds(7)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(Text(got.error()), c.want) << c.name;
    }
  }
}

// The file passes the protection checks, so the error comes from decoding. The test looks for the
// name of the unknown key and leaves the rest of the wording to the decoder.
TEST(LoadConfig, PassesTheDecodersRefusalThrough) {
  ScratchDir d;
  Put(d / "c.yaml", "schema: welm-agent-installer-config/v1\nnope: 1\n");
  auto got = LoadConfig(d / "c.yaml");
  ASSERT_FALSE(got);
  EXPECT_NE(Text(got.error()).find("nope"), std::string::npos) << Text(got.error());
}

TEST(ProtectedInput, NonceBoundAndLabel) {
  ScratchDir d;
  // The two writes pin the limit: 4096 bytes open and 4097 do not, so kMaxNonceBytes is inclusive.
  Put(d / "n", std::string(4096, 'n'));
  EXPECT_TRUE(OpenProtectedInput(d / "n", "nonce", kMaxNonceBytes));
  Put(d / "n", std::string(4097, 'n'));
  auto got = OpenProtectedInput(d / "n", "nonce", kMaxNonceBytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()), "nonce file must be a bounded owner-only regular file");
}

TEST(SecretFdStreamBuf, ReadsTheWholeDescriptor) {
  ScratchDir d;
  // With the tail this makes 1504 bytes. The ending differs from the filler, so data cut off or
  // repeated at the end changes the comparison.
  const std::string data(1500, 'q');
  Put(d / "n", data + "tail");
  auto f = OpenProtectedInput(d / "n", "nonce", kMaxNonceBytes);
  ASSERT_TRUE(f);
  // The buffer works on the raw descriptor, so `f` has to stay open until the read below is
  // finished.
  SecretFdStreamBuf buf(f->fd());
  std::istream in(&buf);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, data + "tail");
}

// ------------------------------------------------------------ legacy token

TEST(LoadLegacyToken, Sources) {
  const std::string key(32, 'k');
  // Encrypts with `key` itself, whatever a case writes to agent.key, so the key file is what
  // decides between success and failure.
  auto sealed = [&](const std::string& plain) { return *cfgcrypt::Encrypt(key, plain); };
  const std::string yaml = "agent_id: a\ngateway:\n  address: 127.0.0.1:1\n  token: " + kToken + "\nother: [1]\n";
  const std::string invalid = "invalid protected legacy token";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // the token path
    const char* want;                                         // nullptr: kToken
  };
  // The no-break space and the C1 control are two-byte UTF-8 sequences, so the check has to look
  // at code points and not just at ASCII white space. The x after them ends the hex escape, as it
  // is no hex digit. A trailing line break is refused too and not trimmed away. The token.enc case
  // writes no agent.key and must still load, so the suffix alone does not call for a key.
  const Case cases[] = {
      {"bare token", [&](const std::string& d) { return Put(d + "/t", kToken), d + "/t"; }, nullptr},
      {"bare token with a line end", [&](const std::string& d) { return Put(d + "/t", kToken + "\n"), d + "/t"; },
       invalid.c_str()},
      {"31 bytes", [&](const std::string& d) { return Put(d + "/t", kToken.substr(0, 31)), d + "/t"; },
       invalid.c_str()},
      {"513 bytes", [&](const std::string& d) { return Put(d + "/t", std::string(513, 'a')), d + "/t"; },
       invalid.c_str()},
      {"512 bytes", [&](const std::string& d) { return Put(d + "/t", std::string(512, 'a')), d + "/t"; }, ""},
      {"inner space", [&](const std::string& d) { return Put(d + "/t", kToken + " x"), d + "/t"; }, invalid.c_str()},
      {"inner tab", [&](const std::string& d) { return Put(d + "/t", kToken + "\tx"), d + "/t"; }, invalid.c_str()},
      {"no-break space", [&](const std::string& d) { return Put(d + "/t", kToken + "\xc2\xa0x"), d + "/t"; },
       invalid.c_str()},
      {"C1 control", [&](const std::string& d) { return Put(d + "/t", kToken + "\xc2\x85x"), d + "/t"; },
       invalid.c_str()},
      {"not UTF-8", [&](const std::string& d) { return Put(d + "/t", kToken + "\xff"), d + "/t"; }, invalid.c_str()},
      {"plain configuration", [&](const std::string& d) { return Put(d + "/agent.yaml", yaml), d + "/agent.yaml"; },
       nullptr},
      {"configuration without a token",
       [&](const std::string& d) { return Put(d + "/agent.yaml", "gateway:\n  address: x\n"), d + "/agent.yaml"; },
       invalid.c_str()},
      {"configuration with a short token",
       [&](const std::string& d) { return Put(d + "/agent.yaml", "gateway:\n  token: abc\n"), d + "/agent.yaml"; },
       invalid.c_str()},
      {"not YAML", [&](const std::string& d) { return Put(d + "/agent.yaml", "gateway: [\n"), d + "/agent.yaml"; },
       invalid.c_str()},
      {"encrypted configuration, upper-case suffix",
       [&](const std::string& d) {
         // The key is looked up as agent.key beside the configuration. Other cases use .enc, so
         // the suffix has to match in either case.
         Put(d + "/agent.key", key);
         return Put(d + "/config.yaml.ENC", sealed(yaml)), d + "/config.yaml.ENC";
       },
       nullptr},
      {"encrypted, 31-byte key",
       [&](const std::string& d) {
         // Dropping the first byte leaves 31. The expected text blames the reading of the key and
         // not the decryption.
         Put(d + "/agent.key", key.substr(1));
         return Put(d + "/config.yaml.enc", sealed(yaml)), d + "/config.yaml.enc";
       },
       "read protected legacy config key"},
      {"encrypted, group-readable key",
       [&](const std::string& d) {
         Put(d + "/agent.key", key, 0640);
         return Put(d + "/config.yaml.enc", sealed(yaml)), d + "/config.yaml.enc";
       },
       "legacy config key file must be a bounded owner-only regular file"},
      {"encrypted, wrong key",
       [&](const std::string& d) {
         // The length is right and the bytes are wrong, so the failure moves on to the decryption.
         Put(d + "/agent.key", std::string(32, 'w'));
         return Put(d + "/config.yaml.enc", sealed(yaml)), d + "/config.yaml.enc";
       },
       "decrypt protected legacy config"},
      {"encrypted name holding a bare token",
       [&](const std::string& d) { return Put(d + "/token.enc", kToken), d + "/token.enc"; }, nullptr},
      {"group-readable source", [&](const std::string& d) { return Put(d + "/t", kToken, 0640), d + "/t"; },
       "legacy token source file must be a bounded owner-only regular file"},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    auto got = LoadLegacyToken(c.make(d.path()));
    // An empty `want` is a third kind of case: the load must succeed, but the token is not
    // compared. The 512-byte case uses it, since its token is not kToken.
    if (c.want == nullptr || std::string_view(c.want).empty()) {
      ASSERT_TRUE(got) << c.name << ": " << Text(got.error());
      if (c.want == nullptr) {
        EXPECT_EQ(got->get(), kToken) << c.name;
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(Text(got.error()), c.want) << c.name;
    }
  }
}

// After a service switch the legacy configuration carries a read entry for
// the child account, which shows as group bits; recover must still read it.
TEST(LoadLegacyToken, ToleratesTheChildAccountsReadEntryOnly) {
  if (installer::LookPath("setfacl").empty()) GTEST_SKIP() << "setfacl is not installed";
  // ACL entries store numeric ids, so no such account has to exist. The table repeats the number
  // in its ACL strings.
  constexpr uid_t kChild = 4321;
  struct Case {
    const char* name;
    std::string acl;             // setfacl -m argument
    std::optional<uid_t> child;  // the tolerated reader
    bool ok;
  };
  // Adding u:4321:r-- to a 0600 file makes setfacl set the ACL mask to r--, and stat shows that
  // mask in the group bits, so the mode reads 0640. The mode alone therefore cannot decide, and
  // the entries have to be examined: one read entry for the named account passes, while another
  // account, a readable owning group, a named group or readable others do not.
  const Case cases[] = {
      {"child read entry", "u:4321:r--", kChild, true},
      {"child read entry, no reader named", "u:4321:r--", std::nullopt, false},
      {"another account's entry", "u:4322:r--", kChild, false},
      {"child entry and a readable owning group", "u:4321:r--,g::r--", kChild, false},
      {"child entry and a named group", "u:4321:r--,g:4321:r--", kChild, false},
      {"others may read", "u:4321:r--,o::r--", kChild, false},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    Put(d / "agent.yaml", "gateway:\n  token: " + kToken + "\n");
    // ASSERT stops the test when the setup fails. Otherwise the file would still be a plain 0600
    // one, and the results would say nothing about ACLs.
    ASSERT_EQ(installer::testutil::Run("setfacl", {"-m", c.acl, d / "agent.yaml"}), "") << c.name;
    auto got = LoadLegacyToken(d / "agent.yaml", c.child);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!c.ok && !got) {
      EXPECT_EQ(Text(got.error()), "legacy token source file must be a bounded owner-only regular file") << c.name;
    }
  }
  // Without any ACL, group bits stay refused even with a reader named.
  ScratchDir d;
  // The mode is the same 0640 that the tolerated entry produces, but here the bits grant access to
  // the owning group itself.
  Put(d / "t", kToken, 0640);
  EXPECT_FALSE(LoadLegacyToken(d / "t", kChild));
}

// A parser could reveal the token in two ways, by quoting the input in its error or by printing a
// diagnostic. So both are checked: the error must be the general text and stderr must stay empty.
TEST(LoadLegacyToken, ParserSaysNothingAboutTheContent) {
  ScratchDir d;
  // Malformed YAML around a token-like text: the refusal must not echo it.
  Put(d / "agent.yaml", "gateway:\n  token: [" + kToken + "\n  other: \xff\n");
  // The capture is ended before the assertions, since an early return from ASSERT would leave
  // stderr redirected.
  testing::internal::CaptureStderr();
  auto got = LoadLegacyToken(d / "agent.yaml");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()), "invalid protected legacy token");
  EXPECT_EQ(said, "");
}

// ------------------------------------------------------------ binding

TEST(BindRelease, TakesTheConfiguredIdOnce) {
  // No id is set on this reference. Binding 7 yields one that carries the id and keeps the
  // version; the last call then tries to bind 8 to it, which must fail because an id is already
  // there.
  control::ReleaseRef ref;
  ref.version = "1.0.26";
  auto bound = BindRelease(7, ref);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->release_id, 7);
  EXPECT_EQ(bound->version, "1.0.26");
  EXPECT_EQ(Text(BindRelease(0, ref).error()), "invalid installer release binding");
  EXPECT_EQ(Text(BindRelease(-3, ref).error()), "invalid installer release binding");
  EXPECT_EQ(Text(BindRelease(8, *bound).error()), "invalid installer release binding");
}

// ------------------------------------------------------------ Open

TEST(Open, MigrateAssemblesTheRuntime) {
  Installation inst;
  // The manifest is a file, so "/.." behind it would not resolve on disk. Open has to clean the
  // path as text, after which it names the manifest in the package directory again.
  auto got = inst.OpenMode("migrate", inst.manifest() + "/../package-manifest.json");
  ASSERT_TRUE(got) << Text(got.error());
  const Components& c = got->components;
  EXPECT_EQ(got->release_id, 7);
  EXPECT_EQ(got->child_digest, inst.pkg().ref.child_digest);
  EXPECT_EQ(c.approved.release_id, 7);
  EXPECT_EQ(c.approved.manifest_digest, inst.pkg().ref.manifest_digest);
  // rfind with position 0 is a prefix test; the directory name below instances is left open.
  EXPECT_EQ(c.instance_root.rfind(inst.base() + "/instances/", 0), 0u) << c.instance_root;
  EXPECT_EQ(c.signer.get().size(), 64u);
  ASSERT_TRUE(c.migration);
  EXPECT_EQ(c.migration->ServiceID(), "svc-1");
  EXPECT_TRUE(c.platform);
  EXPECT_TRUE(c.enroller);
  for (const char* f : {"trust-policy.json", "trust-policy.sig", "recovery-root-public.pem"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((c.instance_root + "/trust/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }

  // This copy shows how Open maps the configuration to the platform: names, ids and paths must
  // arrive unchanged, and instance_root and approved_release must equal those in the components.
  const auto& pc = inst.platform_config;
  EXPECT_EQ(pc.adapter.service_id, "svc-1");
  EXPECT_EQ(pc.adapter.service_name, "kvel-agent");
  EXPECT_EQ(pc.adapter.bootstrap_service_name, "kvel-agent-bootstrap");
  EXPECT_EQ(pc.adapter.instance_root, c.instance_root);
  EXPECT_FALSE(pc.adapter.Now);
  EXPECT_EQ(pc.agent_id, "agent-1");
  EXPECT_EQ(pc.base_root, inst.base());
  EXPECT_EQ(pc.package_root, inst.path("package"));
  EXPECT_EQ(pc.version, "1.0.26");
  EXPECT_EQ(pc.child_identity, "svc_agent");
  EXPECT_EQ(pc.child_uid, 991u);
  EXPECT_EQ(pc.child_gid, 992u);
  EXPECT_EQ(pc.child_sid, "S-1");
  EXPECT_EQ(pc.legacy.token_path, inst.path("legacy/token"));
  EXPECT_EQ(pc.legacy.tls_paths, std::vector<std::string>{inst.path("legacy/ca.pem")});
  EXPECT_EQ(pc.legacy.log_path, inst.path("legacy/agent.log"));
  EXPECT_EQ(pc.approved_release, c.approved);
  EXPECT_EQ(pc.control_base_url, "https://127.0.0.1:1/api");
  EXPECT_EQ(pc.control_channel, "stable");
  EXPECT_EQ(pc.control_server, "control.test");
  EXPECT_EQ(pc.request_timeout, std::chrono::seconds(7));
  // No key in the configuration text sets this, so the 15 minutes are the runtime's own value.
  EXPECT_EQ(pc.artifact_timeout, std::chrono::minutes(15));

  EXPECT_TRUE(NewMigrator(&c));
  EXPECT_EQ(Text(NewMigrator(nullptr).error()), "invalid installer runtime components");

  // A later recover finds the key, the trust and the journal again.
  auto again = inst.OpenMode("recover", "");
  ASSERT_TRUE(again) << Text(again.error());
  // Equal keys show that recover loads the stored key; a newly generated one would differ.
  EXPECT_EQ(again->components.signer.get(), c.signer.get());
  EXPECT_EQ(again->release_id, 0);
  EXPECT_EQ(again->child_digest, "");
}

// `prepare` spoils one thing in a good installation, and nullptr leaves it as it is. The texts
// <manifest> and <other> are replaced in the loop, because the real paths are not known until the
// fixture exists. The last check of the loop makes sure that a refusal has not created the base
// root.
TEST(Open, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> prepare;
    std::string mode = "migrate";
    std::string manifest = "<manifest>";
    const char* want;
  };
  const Case cases[] = {
      {"unknown mode", nullptr, "rollback", "<manifest>", "invalid installer runtime mode"},
      {"migrate without a manifest", nullptr, "migrate", "", "installer manifest path must be absolute"},
      {"relative manifest", nullptr, "migrate", "package/package-manifest.json",
       "installer manifest path must be absolute"},
      {"recover with a manifest", nullptr, "recover", "<manifest>",
       "installer manifest is forbidden for this runtime mode"},
      {"committed rollback with a manifest", nullptr, "committed_rollback", "<manifest>",
       "installer manifest is forbidden for this runtime mode"},
      {"channel differs",
       [](Installation& i) {
         i.WriteConfig([](std::string& y) { y.replace(y.find("channel: stable"), 15, "channel: pilot"); });
       },
       "migrate", "<manifest>", "installer config does not match embedded release"},
      {"version differs",
       [](Installation& i) {
         i.WriteConfig([](std::string& y) { y.replace(y.find("version: 1.0.26"), 15, "version: 1.0.27"); });
       },
       "migrate", "<manifest>", "installer config does not match embedded release"},
      {"manifest with added white space",
       [](Installation& i) {
         // The extra line break leaves the JSON valid, so the refusal shows that the digest covers
         // the exact bytes and not the parsed content.
         std::string m = Slurp(i.manifest());
         Put(i.manifest(), m + "\n", 0644);
       },
       "migrate", "<manifest>", "public manifest digest does not match embedded release"},
      {"manifest of another directory",
       [](Installation& i) { fs::copy(i.path("package"), i.path("other"), fs::copy_options::recursive); }, "migrate",
       "<other>", "public manifest path does not match package root"},
      {"tampered signature",
       [](Installation& i) {
         std::string s = Slurp(i.path("package/package-manifest.sig"));
         // An A becomes B and anything else becomes A, so the character is sure to change. Writing
         // a fixed one could leave the signature intact.
         s[10] = s[10] == 'A' ? 'B' : 'A';
         Put(i.path("package/package-manifest.sig"), s, 0644);
       },
       "migrate", "<manifest>", "verify signed public manifest"},
      {"agent program replaced",
       [](Installation& i) { Put(i.path("package/versions/1.0.26/kvel-agent"), "#!/bin/sh\nexit 0\n", 0755); },
       "migrate", "<manifest>", "public installer package files do not match signed manifest"},
      {"agent program missing", [](Installation& i) { fs::remove(i.path("package/versions/1.0.26/kvel-agent")); },
       "migrate", "<manifest>", "unsafe installer child file"},
      {"unreadable configuration", [](Installation& i) { ::chmod(i.config().c_str(), 0604); }, "recover", "",
       "installer config file must be a bounded owner-only regular file"},
  };
  for (const auto& c : cases) {
    Installation inst;
    if (c.prepare) c.prepare(inst);
    std::string manifest = c.manifest;
    if (manifest == "<manifest>") manifest = inst.manifest();
    // The copied package has the same bytes and signature, so its location is what differs.
    if (manifest == "<other>") manifest = inst.path("other/package-manifest.json");
    auto got = inst.OpenMode(c.mode, manifest);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Text(got.error()), c.want) << c.name;
    EXPECT_FALSE(fs::exists(inst.base())) << c.name << ": the base root was created";
  }
}

// The rest of the input is good in both halves, so the refusal is due to the context alone. A
// context cancelled beforehand must stop Open before it creates the base root.
TEST(Open, ContextChecks) {
  Installation inst;
  auto got = Open(nullptr, inst.config(), inst.manifest(), "migrate", inst.Seams());
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()), "invalid installer context");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  got = Open(&ctx, inst.config(), inst.manifest(), "migrate", inst.Seams());
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()), "context canceled");
  EXPECT_FALSE(fs::exists(inst.base()));
}

TEST(Open, EmbeddedReferenceMustDecode) {
  Installation inst;
  OpenSeams seams = inst.Seams();
  seams.initial_artifact = "!!";
  const base::Context ctx;
  auto got = Open(&ctx, inst.config(), inst.manifest(), "migrate", seams);
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()), "load embedded initial artifact");
}

// Recover and committed_rollback continue an earlier migrate and expect the signing key it stored.
// Without that key they must fail and not start over with a new one. They differ in what they have
// written by then, which the two halves check.
TEST(Open, RecoverNeedsTheKeyOfAnEarlierMigrate) {
  Installation inst;
  auto got = inst.OpenMode("recover", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()), "open snapshot signer");
  // The trust went in before the key was looked for; no key was made.
  const auto instances = inst.base() + "/instances";
  ASSERT_TRUE(fs::exists(instances));
  const std::string root = fs::directory_iterator(instances)->path();
  EXPECT_TRUE(fs::exists(root + "/trust/trust-policy.json"));
  EXPECT_FALSE(fs::exists(root + "/installer-secrets/snapshot-signing.key"));

  // The same in committed_rollback, which also leaves the trust alone.
  Installation other;
  got = other.OpenMode("committed_rollback", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()), "open snapshot signer");
  const std::string other_root = fs::directory_iterator(other.base() + "/instances")->path();
  EXPECT_FALSE(fs::exists(other_root + "/trust"));
}

// Errors from steps behind the manifest checks must reach the caller with their text unchanged.
// The first block makes the token file readable by others, the second makes the platform factory
// fail.
TEST(Open, LaterFailuresPassThrough) {
  {
    Installation inst;
    ::chmod(inst.path("legacy/token").c_str(), 0644);
    auto got = inst.OpenMode("migrate", inst.manifest());
    ASSERT_FALSE(got);
    EXPECT_EQ(Text(got.error()), "legacy token source file must be a bounded owner-only regular file");
  }
  {
    Installation inst;
    OpenSeams seams = inst.Seams();
    seams.new_platform =
        [](const installer::NativePlatformConfig&) -> base::Result<std::shared_ptr<installer::Platform>> {
      return base::Fail(base::NewError("no platform"));
    };
    const base::Context ctx;
    auto got = Open(&ctx, inst.config(), inst.manifest(), "migrate", seams);
    ASSERT_FALSE(got);
    EXPECT_EQ(Text(got.error()), "no platform");
  }
}

}  // namespace runtime_test
}  // namespace
}  // namespace agentx::installerruntime
