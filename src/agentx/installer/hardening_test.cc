/*
 * Checks the child account's file grants against a real file system: ACLs set in a scratch tree, a
 * second system account, and a shell script as the agent program. The first test works on path
 * text and needs neither root nor files. The others share a fixture that builds a base root with
 * one installed version and takes back its own grants above the scratch tree; they are skipped
 * without root, setfacl or a second account. Errors are compared by full text, so each case pins
 * which check answered.
 */
#include "agentx/installer/hardening.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/installer/exec.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/installer/installer_test_util.h"
#include "base/path.h"

namespace agentx::installer {
namespace {
namespace hardening_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Getfacl;
using testutil::ModeOf;
using testutil::ScratchDir;
using testutil::TestAccount;
using testutil::WriteFile;

std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }

NativePlatformConfig ConfigFor(const std::string& base_root, uid_t uid, gid_t gid) {
  NativePlatformConfig c;
  c.agent_id = "agent-1";
  c.base_root = base_root;
  // The directory name is the SHA-256 of the agent id; the boundary check refuses an instance root
  // that does not fit the agent, so both must change together.
  c.adapter.instance_root = base_root + "/instances/" + Sha256Hex("agent-1");
  c.version = "1.2.3";
  c.child_uid = uid;
  c.child_gid = gid;
  return c;
}

TEST(HardeningBoundaryTest, LexicalChecks) {
  // The shared parent is the directory above the base root: for /opt that is / itself, which is
  // refused; for /opt/agents it is /opt.
  NativePlatformConfig c = ConfigFor("/opt", 991, 991);
  const std::string cand = c.adapter.instance_root + "/versions/" + std::string(64, 'a');
  EXPECT_EQ(Msg(ValidateNativeChildPayloadBoundary(cand, cand + "/payload/kvel-agent", c)),
            "Linux child shared parent boundary is unsafe");
  c = ConfigFor("/opt/agents", 991, 991);
  const std::string cand2 = c.adapter.instance_root + "/versions/" + std::string(64, 'a');
  EXPECT_EQ(Msg(ValidateNativeChildPayloadBoundary(cand2, cand2 + "/payload/kvel-agent", c)), "ok");
  EXPECT_EQ(Msg(ValidateNativeChildPayloadBoundary(cand2, cand2 + "/payload/other", c)),
            "Linux child payload path escaped instance boundary");
  EXPECT_EQ(Msg(ValidateNativeChildPayloadBoundary("/opt/agents/x/abc", "/opt/agents/x/abc/payload/kvel-agent", c)),
            "Linux child payload path escaped instance boundary");
  // The candidate no longer lies under the configured instance root either, yet the mismatch is
  // the answer: the instance root is compared before the payload path.
  c.adapter.instance_root = "/opt/agents/instances/other";
  EXPECT_EQ(Msg(ValidateNativeChildPayloadBoundary(cand2, cand2 + "/payload/kvel-agent", c)),
            "Linux child payload instance boundary mismatch");
  EXPECT_EQ(Msg(ValidateNativeDirectoryTree("relative/x")), "Linux child path must be absolute");
}

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVEL_REQUIRE_ROOT();
    if (LookPath("setfacl").empty()) GTEST_SKIP() << "the acl package is missing";
    if (!testutil::SharedAccount().ok()) GTEST_SKIP() << "no second account: " << testutil::SharedAccount().error();
    uid_ = testutil::SharedAccount().uid();
    gid_ = testutil::SharedAccount().gid();
    // The child must be able to pass the test's own directories above the
    // scratch tree (TMPDIR is private): grant it passage there for the test.
    for (std::string p = base::Dir(dir_.path()); p != "/"; p = base::Dir(p)) {
      // Mode 0700 has no execute bit for others, so 0700 & 01 is 0 and the entry is needed; 0755 &
      // 01 is 1 and the directory is left alone.
      if ((ModeOf(p) & 01) == 0) {
        // setfacl prints nothing on success; Run returns its output or a text starting with
        // FAILED, so the empty string means success.
        ASSERT_EQ(testutil::Run("setfacl", {"-m", "u:" + std::to_string(uid_) + ":x", p}), "");
        granted_.push_back(p);
      }
    }
    ::mkdir((dir_ / "opt").c_str(), 0755);
    cfg_ = ConfigFor(dir_ / "opt/agents", uid_, gid_);
    candidate_ = cfg_.adapter.instance_root + "/versions/" + std::string(64, 'a');
    program_ = candidate_ + "/payload/kvel-agent";
    ASSERT_EQ(testutil::Run("mkdir", {"-p", "-m", "0755", candidate_ + "/payload"}), "");
    Program("1.2.3");
  }
  // GoogleTest also calls this when SetUp skipped or failed, so a half-filled list must do; an
  // empty one does nothing.
  void TearDown() override {
    for (const std::string& p : granted_) testutil::Run("setfacl", {"-x", "u:" + std::to_string(uid_), p});
  }
  // A child program that answers only when run as the child account, with no
  // supplementary group and no environment but PATH.
  void Program(const std::string& version) {
    // Each condition has its own exit status, which the probe's error text shows. id -G lists
    // every group, so a supplementary one breaks the match, and read must fail, which means
    // standard input has to be at its end.
    WriteFile(program_,
              "#!/bin/sh\n"
              "[ \"$(id -u)\" = \"" +
                  std::to_string(uid_) +
                  "\" ] || exit 3\n"
                  "[ \"$(id -G)\" = \"" +
                  std::to_string(gid_) +
                  "\" ] || exit 4\n"
                  "[ -z \"$HOME\" ] || exit 5\n"
                  "[ \"$1\" = version ] || exit 6\n"
                  "read x && exit 7\n"
                  "echo 'kvel-agent " +
                  version + "'\necho 'commit: abc'\n",
              0755);
  }
  ScratchDir dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<std::string> granted_;
  NativePlatformConfig cfg_;
  std::string candidate_;
  std::string program_;
};

TEST_F(HardeningTest, PayloadGrantsAndProbe) {
  ASSERT_EQ(Msg(PrepareNativeChildPayload(candidate_, program_, cfg_)), "ok");
  const std::string entry = "user:" + testutil::SharedAccount().name() + ":--x";
  for (const std::string& d : {dir_ / "opt", cfg_.base_root, cfg_.base_root + "/instances", cfg_.adapter.instance_root,
                               cfg_.adapter.instance_root + "/versions", candidate_, candidate_ + "/payload"}) {
    EXPECT_THAT(Getfacl(d), HasSubstr(entry)) << d;
  }
  EXPECT_EQ(ModeOf(candidate_) & 0707, 0700u);  // group bits are the ACL mask
  EXPECT_EQ(ModeOf(program_) & 0707, 0700u);
  EXPECT_THAT(Getfacl(program_), HasSubstr("user:" + testutil::SharedAccount().name() + ":r-x"));
}

TEST_F(HardeningTest, FailedProbeRestoresTheSharedParent) {
  // The whole ACL text is kept: after a removed user entry a mask could remain, and this
  // comparison would show it.
  const std::string before = Getfacl(dir_ / "opt");
  Program("9.9.9");
  EXPECT_EQ(Msg(PrepareNativeChildPayload(candidate_, program_, cfg_)),
            "Linux child target-identity version probe mismatch");
  EXPECT_EQ(Getfacl(dir_ / "opt"), before);
  EXPECT_EQ(ModeOf(dir_ / "opt"), 0755u);
  WriteFile(program_, "#!/bin/sh\nexit 9\n", 0755);
  EXPECT_EQ(Msg(ProbeNativeChildExecutable(program_, cfg_)),
            "Linux child target-identity exec probe failed: exit status 9");
  ::link(program_.c_str(), (candidate_ + "/second").c_str());
  // A second hard link raises the link count to 2, so the same file could be reached by another
  // name; owner and mode are unchanged.
  EXPECT_EQ(Msg(ProbeNativeChildExecutable(program_, cfg_)), "Linux child executable ownership is unsafe");
  ::unlink((candidate_ + "/second").c_str());
  ::chmod(program_.c_str(), 0775);
  // The extra link is gone by now, so the group write bit of 0775 is what the probe refuses.
  EXPECT_EQ(Msg(ProbeNativeChildExecutable(program_, cfg_)), "unsafe Linux child executable");
}

TEST_F(HardeningTest, UnsafeDirectories) {
  ::chmod((dir_ / "opt").c_str(), 0775);
  EXPECT_EQ(Msg(PrepareNativeChildPayload(candidate_, program_, cfg_)), "unsafe Linux child shared parent");
  ::chmod((dir_ / "opt").c_str(), 0755);
  ::chown((dir_ / "opt").c_str(), uid_, gid_);
  EXPECT_EQ(Msg(PrepareNativeChildPayload(candidate_, program_, cfg_)), "Linux child shared parent must be root-owned");
  ::chown((dir_ / "opt").c_str(), 0, 0);
  ::chown(cfg_.base_root.c_str(), uid_, gid_);
  // The shared parent is in order here; a directory below it fails, and the shared parent must end
  // without the child's entry.
  EXPECT_EQ(Msg(PrepareNativeChildPayload(candidate_, program_, cfg_)),
            "Linux child payload directory must be root-owned");
  EXPECT_THAT(Getfacl(dir_ / "opt"), Not(HasSubstr("user:" + testutil::SharedAccount().name())));  // put back
  ::chown(cfg_.base_root.c_str(), 0, 0);
  // A link on the way to the payload.
  const std::string versions = cfg_.adapter.instance_root + "/versions";
  ::rename(versions.c_str(), (dir_ / "moved").c_str());
  ::symlink((dir_ / "moved").c_str(), versions.c_str());
  // The link leads to the same tree with the same owners and modes, so the link itself is what is
  // refused.
  EXPECT_EQ(Msg(PrepareNativeChildPayload(candidate_, program_, cfg_)), "unsafe Linux child directory component");
}

TEST_F(HardeningTest, RuntimeDirectories) {
  ASSERT_EQ(Msg(PrepareNativeChildRuntime(cfg_)), "ok");
  const std::string& i = cfg_.adapter.instance_root;
  for (const std::string& d : {i, i + "/control-outbox"}) {
    EXPECT_THAT(Getfacl(d), HasSubstr("user:" + testutil::SharedAccount().name() + ":--x")) << d;
  }
  for (const std::string& d : {i + "/control-outbox/child", i + "/handoff-inbox"}) {
    // Zeroed, so if the directory is missing the owner reads as 0 and differs from uid_, which is
    // not 0 here.
    struct stat st {};
    ::lstat(d.c_str(), &st);
    EXPECT_EQ(st.st_uid, uid_) << d;
    EXPECT_EQ(st.st_gid, gid_) << d;
    // All mode bits are compared: the child owns these directories and needs no ACL entry, so the
    // group bits carry no mask.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
}

TEST_F(HardeningTest, LegacyAccess) {
  const std::string etc = dir_ / "etc/agent";
  ASSERT_EQ(testutil::Run("mkdir", {"-p", "-m", "0750", etc, dir_ / "var/lib/agent", dir_ / "tls"}), "");
  WriteFile(etc + "/config.yaml", "agent_id: agent-1\n", 0600);
  WriteFile(dir_ / "tls/ca.pem", "pem", 0600);
  WriteFile(dir_ / "var/lib/agent/journal", "j", 0600);
  // Of these, token, state, cursor and log do not exist yet; the grant has to succeed without
  // them.
  cfg_.legacy = {etc + "/config.yaml",
                 etc + "/token",
                 {dir_ / "tls/ca.pem"},
                 dir_ / "var/lib/agent/state",
                 dir_ / "var/lib/agent/journal",
                 etc + "/cursor/result-cursor",
                 dir_ / "var/lib/agent/agent.log"};
  ASSERT_EQ(Msg(GrantNativeChildLegacyAccess(cfg_)), "ok");
  const std::string u = "user:" + testutil::SharedAccount().name() + ":";
  EXPECT_THAT(Getfacl(etc), HasSubstr(u + "--x"));
  EXPECT_THAT(Getfacl(etc + "/config.yaml"), HasSubstr(u + "r--"));
  EXPECT_THAT(Getfacl(dir_ / "tls/ca.pem"), HasSubstr(u + "r--"));
  EXPECT_THAT(Getfacl(dir_ / "var/lib/agent"), HasSubstr(u + "rwx"));
  EXPECT_THAT(Getfacl(dir_ / "var/lib/agent/journal"), HasSubstr(u + "rw-"));
  EXPECT_EQ(::access((dir_ / "var/lib/agent/state").c_str(), F_OK), -1);  // missing: parent only
  EXPECT_EQ(ModeOf(etc + "/cursor") & 0707, 0700u);                       // made inside the config's directory
  EXPECT_THAT(Getfacl(etc + "/cursor"), HasSubstr(u + "rwx"));

  NativePlatformConfig c = cfg_;
  // The parent directory elsewhere does not exist and, unlike cursor, is not under the config's
  // directory, so it is refused, not made.
  c.legacy.state_path = dir_ / "elsewhere/state";
  EXPECT_EQ(Msg(GrantNativeChildLegacyAccess(c)), "unsafe Linux legacy mutable parent");
  c = cfg_;
  ::mkfifo((dir_ / "var/lib/agent/agent.log").c_str(), 0600);
  EXPECT_EQ(Msg(GrantNativeChildLegacyAccess(c)), "unsafe Linux legacy mutable resource");
  ::unlink((dir_ / "var/lib/agent/agent.log").c_str());
  ::symlink((dir_ / "tls/ca.pem").c_str(), (dir_ / "tls/link.pem").c_str());
  c.legacy.tls_paths = {dir_ / "tls/link.pem"};
  EXPECT_EQ(Msg(GrantNativeChildLegacyAccess(c)), "unsafe Linux legacy TLS resource");
}

}  // namespace hardening_test
}  // namespace
}  // namespace agentx::installer
