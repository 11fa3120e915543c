/*
 * Runs PrepareRuntime, UpdateAgentControlConfig and install on real files in a scratch tree, then
 * reads the results back with the agent's own YAML loader, cfgcrypt and the manifest store. The
 * fixture builds one approved release and one legacy configuration owned by the child account, and
 * the tests share its paths through files_. Success cases check content, owner, mode and key
 * order; refusal cases check the exact message and that the files named there were left alone.
 * Root, the ACL tools and a second account are required, and without them the tests are skipped.
 */
#include "agentx/installer/native_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/bootstrap/store.h"
#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/config/config.h"
#include "agentx/installer/exec.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/installer/installer_test_util.h"

namespace agentx::installer {
namespace {
namespace native_install_test {

using ::testing::HasSubstr;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::ScratchDir;
using testutil::WriteFile;

// Folds a Status into one string, so that a single EXPECT_EQ checks both the outcome and the exact
// message, and a failed check prints the message.
std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }

// The two tokens differ in letter and in length, 32 against 40, so writing one where the other
// belongs fails the comparisons.
const std::string kChild = std::string(32, 'c');
const std::string kSupervisor = std::string(40, 's');
// Written without any whitespace and with the keys in alphabetical order, because the envelope has
// to be canonical: a single space after a colon is refused further down.
const std::string kEnvelope = R"({"child_token":")" + kChild + R"(","supervisor_token":")" + kSupervisor + R"("})";

// Values picked to show what an update keeps: enabled is false and must flip, the 45s heartbeat
// must survive, 0123 loses its leading zero if it is ever treated as a number, and table comes
// after control so that a section moved to the end would be noticed.
constexpr const char* kLegacyConfig =
    "# the customer's agent\n"
    "agent_id: agent-1\n"
    "gateway:\n"
    "  address: gw.example.test:443\n"
    "  token: 0123\n"
    "control:\n"
    "  enabled: false\n"
    "  heartbeat_interval: 45s\n"
    "table: messages\n";

// Each digest repeats a different letter, so two swapped fields make the comparison with a fresh
// Release() fail.
control::ReleaseRef Release() {
  control::ReleaseRef r;
  r.release_id = 7;
  r.version = "1.2.3";
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.target_digest = std::string(64, 'a');
  r.descriptor_digest = std::string(64, 'b');
  r.manifest_digest = std::string(64, 'c');
  r.child_digest = std::string(64, 'd');
  r.signing_key_id = std::string(64, 'e');
  // All three state versions become 1; tests raise state_read_max alone to 2 to get a release that
  // differs from the approved one in a single field.
  r.state_write_version = r.state_read_min = r.state_read_max = 1;
  return r;
}

class NativeInstallTest : public ::testing::Test {
 protected:
  // A GTEST_SKIP here returns from SetUp and the test body is then not run. Root is needed because
  // the configuration is given to another account.
  void SetUp() override {
    KVEL_REQUIRE_ROOT();
    if (LookPath("setfacl").empty() || LookPath("getfacl").empty()) GTEST_SKIP() << "the acl package is missing";
    if (!testutil::SharedAccount().ok()) GTEST_SKIP() << "no second account: " << testutil::SharedAccount().error();
    NativePlatformConfig& c = files_.config;
    // The instance root ends in the SHA-256 hex of the agent id, so a changed agent_id needs a
    // changed path as well.
    c.adapter = {"svc.1", "agent", "agent-Bootstrap", dir_ / "opt/kvel/instances/" + Sha256Hex("agent-1"), {}};
    c.agent_id = "agent-1";
    c.base_root = dir_ / "opt/kvel";
    c.package_root = dir_ / "pkg";
    c.version = "1.2.3";
    c.child_identity = testutil::SharedAccount().name();
    c.child_uid = testutil::SharedAccount().uid();
    c.child_gid = testutil::SharedAccount().gid();
    c.legacy = {dir_ / "etc/agent/config.yaml", dir_ / "etc/agent/token",   {},
                dir_ / "etc/agent/state",       dir_ / "etc/agent/journal", dir_ / "etc/agent/cursor",
                dir_ / "etc/agent/agent.log"};
    c.approved_release = Release();
    c.control_base_url = "https://control.example.test";
    c.request_timeout = std::chrono::seconds(10);
    // c is a reference to files_.config, so after this assignment it reads the configuration held
    // by the new object, and the lines below work on that.
    files_ = NewNativePlatformFiles(c);
    // With -p, the mode given by -m applies to the two named directories, not to parents made on
    // the way. They must exist before the configuration is written.
    ASSERT_EQ(testutil::Run("mkdir", {"-p", "-m", "0755", dir_ / "etc/agent", c.adapter.instance_root}), "");
    WriteFile(c.legacy.config_path, kLegacyConfig, 0640);
    ASSERT_EQ(::chown(c.legacy.config_path.c_str(), c.child_uid, c.child_gid), 0);
  }
  ScratchDir dir_;
  NativePlatformFiles files_;
};

TEST_F(NativeInstallTest, PrepareRuntimeWritesTheSupervisedLayout) {
  ASSERT_EQ(Msg(PrepareRuntime(files_, "agent-1", 3, kEnvelope)), "ok");
  // The file holds the bare token: an added newline would already fail this comparison.
  EXPECT_EQ(ReadAll(files_.supervisor_token), kSupervisor);
  EXPECT_EQ(ModeOf(files_.supervisor_token), 0600u);

  // The control section is rewritten in place; everything else stays, and
  // the agent's own loader reads the result.
  const std::string text = ReadAll(files_.config.legacy.config_path);
  // find returns npos, the largest value, for a missing key, so these comparisons prove order and
  // not presence; the decoded fields below prove presence.
  EXPECT_LT(text.find("agent_id"), text.find("gateway"));
  EXPECT_LT(text.find("gateway"), text.find("control"));
  EXPECT_LT(text.find("control"), text.find("table"));
  EXPECT_LT(text.find("enabled"), text.find("heartbeat_interval"));
  auto loaded = agentx::config::DecodeYAML(text);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->agent_id, "agent-1");
  EXPECT_EQ(loaded->gateway.token, "0123");
  EXPECT_EQ(loaded->table, "messages");
  EXPECT_TRUE(loaded->control.enabled);
  // Carried over from the old control section, although enabled in the same section was changed.
  EXPECT_EQ(loaded->control.heartbeat_interval, std::chrono::seconds(45));
  EXPECT_EQ(loaded->control.child_token, kChild);
  EXPECT_EQ(loaded->control.credential_generation, 3);
  EXPECT_EQ(loaded->control.channel, "stable");
  EXPECT_EQ(loaded->control.base_url, "https://control.example.test");
  EXPECT_EQ(loaded->control.tls_ca_file, "");
  EXPECT_EQ(loaded->control.trusted_instance_root, files_.config.adapter.instance_root);
  struct stat st {};
  ::lstat(files_.config.legacy.config_path.c_str(), &st);
  EXPECT_EQ(st.st_uid, files_.config.child_uid);
  // The group bits are masked out because on a file with an extended ACL they show the ACL mask
  // instead of the owning group's rights. What is checked is read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0707, 0600u);

  const std::string yaml = ReadAll(files_.bootstrap_config);
  EXPECT_THAT(yaml, HasSubstr("schema: \"welm-agent-bootstrap-config/v1\"\n"));
  EXPECT_THAT(yaml, HasSubstr("  credential_generation: 3\n"));
  // Durations are written in Go's notation: ten seconds give 10s, and fifteen minutes give 15m0s
  // with the zero seconds kept.
  EXPECT_THAT(yaml, HasSubstr("  request_timeout: \"10s\"\n"));
  EXPECT_THAT(yaml, HasSubstr("  artifact_timeout: \"15m0s\"\n"));
  EXPECT_THAT(yaml, HasSubstr("  tls_ca_file: \"\"\n"));
  EXPECT_EQ(ModeOf(files_.bootstrap_config), 0600u);

  auto store = bootstrap::OpenStore(files_.config.adapter.instance_root, "svc.1");
  ASSERT_TRUE(store);
  auto m = (*store)->CurrentManifest();
  ASSERT_TRUE(m);
  // The manifest counts its own generations from 1, independently of the credential generation 3
  // passed above.
  EXPECT_EQ(m->generation, 1u);
  EXPECT_EQ(m->active, Release());

  // A repeated preparation finds its own manifest; another release conflicts.
  EXPECT_EQ(Msg(PrepareRuntime(files_, "agent-1", 3, kEnvelope)), "ok");
  // Only the approved release in memory changes. The manifest on disk still names the first one,
  // so the next call must report a conflict instead of replacing it.
  files_.config.approved_release.state_read_max = 2;
  EXPECT_EQ(Msg(PrepareRuntime(files_, "agent-1", 3, kEnvelope)), "initial activation manifest conflict");
}

// The upper-case extension shows that the encrypted form is recognised whatever the letter case.
// The key is read from agent.key in the same directory as the configuration.
TEST_F(NativeInstallTest, EncryptedConfigurationIsEncryptedAgainWithAFreshNonce) {
  const std::string enc = dir_ / "etc/agent/config.yaml.ENC";
  const std::string key(32, 'k');
  WriteFile(dir_ / "etc/agent/agent.key", key, 0600);
  auto sealed = agentx::cfgcrypt::Encrypt(key, kLegacyConfig);
  ASSERT_TRUE(sealed);
  WriteFile(enc, *sealed, 0640);
  files_.config.legacy.config_path = enc;
  ASSERT_EQ(Msg(UpdateAgentControlConfig(enc, kChild, 4, files_.config)), "ok");
  const std::string stored = ReadAll(enc);
  // Only the first 12 bytes are compared, where a reused nonce would show; the rest would differ
  // anyway because the plaintext has changed.
  EXPECT_NE(stored.substr(0, 12), sealed->substr(0, 12));
  auto plain = agentx::cfgcrypt::Decrypt(key, stored);
  ASSERT_TRUE(plain);
  auto loaded = agentx::config::DecodeYAML(*plain);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->control.credential_generation, 4);
  EXPECT_EQ(ModeOf(enc) & 0707, 0600u);
  // One byte short of the 32-byte key, so the update stops at the key.
  WriteFile(dir_ / "etc/agent/agent.key", std::string(31, 'k'), 0600);
  EXPECT_EQ(Msg(UpdateAgentControlConfig(enc, kChild, 4, files_.config)), "read encrypted agent config key");
}

TEST_F(NativeInstallTest, RefusedConfigurationsAndEnvelopes) {
  const std::string path = files_.config.legacy.config_path;
  struct Case {
    std::string content;
    const char* message;
  };
  // The identity cases are a missing, a non-scalar and a different agent_id. A control key without
  // a value is null, which is not a mapping either, and an empty file already fails when it is
  // read.
  const Case cases[] = {
      {"gateway: {}\n", "legacy agent config identity mismatch"},
      {"agent_id: {x: 1}\n", "legacy agent config identity mismatch"},
      {"agent_id: agent-2\n", "legacy agent config identity mismatch"},
      {"- agent_id: agent-1\n", "invalid legacy agent config"},
      {"agent_id: agent-1\ncontrol:\n", "legacy agent control config is not a mapping"},
      {"agent_id: agent-1\ncontrol: [a]\n", "legacy agent control config is not a mapping"},
      {"", "unsafe or oversized native file"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content, 0640);
    EXPECT_EQ(Msg(UpdateAgentControlConfig(path, kChild, 1, files_.config)), c.message) << c.content;
    // A refusal must leave the customer's file byte for byte as it was.
    EXPECT_EQ(ReadAll(path), c.content);
  }
  // A missing control key, unlike a null one, is accepted.
  WriteFile(path, "agent_id: agent-1\ntable: t\n", 0640);
  ASSERT_EQ(Msg(UpdateAgentControlConfig(path, kChild, 1, files_.config)), "ok");
  const std::string text = ReadAll(path);
  EXPECT_LT(text.find("table"), text.find("control"));  // appended at the end
  EXPECT_TRUE(agentx::config::DecodeYAML(text)->control.enabled);

  // In turn: an empty supervisor token, an unknown extra key, and valid JSON with the right keys
  // that is not canonical because of one space.
  for (const std::string& env : {std::string(R"({"child_token":"c","supervisor_token":""})"),
                                 std::string(R"({"child_token":"c","extra":"x","supervisor_token":"s"})"),
                                 std::string(R"({"child_token": "c","supervisor_token":"s"})")}) {
    EXPECT_EQ(Msg(PrepareRuntime(files_, "agent-1", 1, env)), "invalid provisional credential envelope");
  }
  // The envelope is good here; generation 0 alone causes the refusal, with the same message.
  EXPECT_EQ(Msg(PrepareRuntime(files_, "agent-1", 0, kEnvelope)), "invalid provisional credential envelope");
  // None of the refused calls got as far as writing the supervisor token.
  EXPECT_NE(::access(files_.supervisor_token.c_str(), F_OK), 0);
}

TEST_F(NativeInstallTest, InstallBindingAndSources) {
  const base::Context ctx;
  control::ReleaseRef other = Release();
  other.state_read_max = 2;
  EXPECT_THAT(Msg(install(files_, ctx, files_.config.adapter.instance_root, other)),
              ::testing::StartsWith("candidate install binding mismatch: "));
  // Root and release match this time, so the text after the colon comes from the cancelled context
  // alone.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(Msg(install(files_, cancelled, files_.config.adapter.instance_root, Release())),
            "candidate install binding mismatch: context canceled");
  ASSERT_EQ(testutil::Run("mkdir", {"-p", dir_ / "pkg/versions/1.2.3"}), "");
  WriteFile(files_.child_source, "#!/bin/sh\necho kvel-agent 1.2.3\n", 0755);
  WriteFile(files_.bootstrap_source, "supervisor", 0755);
  // The script prints the expected version, but its digest is not the 64 letters d that the
  // release names.
  EXPECT_EQ(Msg(install(files_, ctx, files_.config.adapter.instance_root, Release())), "public child digest mismatch");
  EXPECT_NE(::access(files_.candidate_root.c_str(), F_OK), 0);  // nothing copied
}

}  // namespace native_install_test
}  // namespace
}  // namespace agentx::installer
