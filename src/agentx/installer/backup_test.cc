/*
 * Runs backup, restore and candidate cleanup on real files in scratch directories and compares
 * bytes, owners, modes, ACL text and exact messages. The fixture builds a small tree with a
 * protected configuration file and names two paths that do not exist yet. The restore tests take
 * records from BackupResources, change the tree or the backup copies, then pass the same records
 * to RestoreResources. Records and copies belong together: a restore needs the returned vector as
 * well as the files under backup_root.
 */
#include "agentx/installer/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/installer/exec.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/installer/installer_test_util.h"

namespace agentx::installer {
namespace {
namespace backup_test {

using testutil::Getfacl;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::ScratchDir;
using testutil::WriteFile;

// Turns a status into text, so one comparison checks both success and the exact message.
std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }

TEST(LegacyResourceTest, PathListAndMarkers) {
  LegacyPaths l{"/etc/agent/config.yaml", "/etc/agent//config.yaml/", {"/etc/tls/ca.pem"}, "/var/lib/agent/state",
                "/var/lib/agent/journal", "/var/lib/agent/cursor",    "/var/log/agent.log"};
  // Twelve entries: the program, one unit, six distinct configured paths and their four parents.
  // The second path cleans to the first and the empty unit path drops out; /opt/agent is absent
  // because parents are taken of the configured legacy paths only.
  EXPECT_EQ(
      LegacyResourcePaths("/opt/agent/kvel-agent", {"/etc/systemd/system/agent.service", ""}, l),
      (std::vector<std::string>{"/etc/agent", "/etc/agent/config.yaml", "/etc/systemd/system/agent.service", "/etc/tls",
                                "/etc/tls/ca.pem", "/opt/agent/kvel-agent", "/var/lib/agent", "/var/lib/agent/cursor",
                                "/var/lib/agent/journal", "/var/lib/agent/state", "/var/log", "/var/log/agent.log"}));
  ResourceSecurity m = MissingNativeResource("/etc//gone/");
  // The digest covers the word, a NUL and the cleaned path. The NUL is pushed separately because a
  // string built from a literal would end at it.
  std::string material = "missing";
  material.push_back('\0');
  material += "/etc/gone";
  EXPECT_EQ(m, (ResourceSecurity{"/etc/gone", "missing", "-", "-", 0, "", Sha256Hex(material)}));
  // A digest that does not belong to the path makes the record unusable for a deletion.
  ResourceSecurity bad = m;
  bad.sha256 = std::string(64, '0');
  EXPECT_EQ(Msg(RestoreMissingNativeResource(bad)), "invalid missing legacy resource marker");
  // A matching digest is not enough: a relative path is refused, and so is the root below.
  EXPECT_EQ(Msg(RestoreMissingNativeResource(MissingNativeResource("rel/x"))),
            "invalid missing legacy resource marker");
  EXPECT_EQ(Msg(RestoreMissingNativeResource(MissingNativeResource("/"))), "invalid missing legacy resource marker");
  // The parent is absent too, which still counts as "nothing was created".
  EXPECT_EQ(Msg(RestoreMissingNativeResource(MissingNativeResource("/nonexistent-kvel-path/x"))), "ok");
}

TEST(LegacyResourceTest, ACLDigestIsTheCompactGoJSON) {
  std::vector<ResourceSecurity> r = {{"/a<b>", "", "0", "0", 420, "user::rw-\n", std::string(64, 'a')}};
  // Pins the digest's input byte for byte: angle brackets are escaped, the mode is decimal (420 is
  // octal 0644), and the empty kind leaves no member.
  const std::string json = R"([{"path":"/a\u003cb\u003e","owner":"0","group":"0","mode":420,"acl":"user::rw-\n",)"
                           R"("sha256":")" +
                           std::string(64, 'a') + R"("}])";
  EXPECT_EQ(*ResourceACLDigest(r), Sha256Hex(json));
}

class BackupTest : public ::testing::Test {
 protected:
  // The chown to foreign ids needs root. The directory is chmod-ed after mkdir because mkdir
  // filters the mode through the umask and may drop the set-group-ID bit.
  void SetUp() override {
    KVEL_REQUIRE_ROOT();
    if (LookPath("getfacl").empty() || LookPath("setfacl").empty()) GTEST_SKIP() << "the acl package is missing";
    files_.config.adapter.instance_root = dir_ / "instance";
    files_.backup_root = dir_ / "instance/migration-backup";
    ::mkdir((dir_ / "etc").c_str(), 0755);
    ::mkdir((dir_ / "etc/agent").c_str(), 02750);
    ::chmod((dir_ / "etc/agent").c_str(), 02750);
    WriteFile(dir_ / "etc/agent/config.yaml", "agent_id: agent-1\n", 0640);
    // Owner and group differ from each other, so a restore that swapped them would be noticed.
    ASSERT_EQ(::chown((dir_ / "etc/agent/config.yaml").c_str(), 4242, 4243), 0);
    // A named-user entry makes the ACL more than the mode can express. The mask becomes r, the
    // union of group r and nobody r, so the mode still reads 0640.
    ASSERT_EQ(testutil::Run("setfacl", {"-m", "u:nobody:r", dir_ / "etc/agent/config.yaml"}), "");
  }
  // Parents stand before their children; the last two paths do not exist when the fixture is
  // built.
  std::vector<std::string> Paths() {
    return {dir_ / "etc/agent", dir_ / "etc/agent/config.yaml", dir_ / "var/state", dir_ / "var/state/cursor"};
  }
  ScratchDir dir_;
  NativePlatformFiles files_;
};

// Backup, a migration's changes, restore: bytes, owner, mode and ACL come back
// and what the migration created is removed, deepest first.
TEST_F(BackupTest, RestoreIsByteAndAclExact) {
  const std::string cfg = dir_ / "etc/agent/config.yaml";
  const std::string acl_before = Getfacl(cfg);
  const std::string dir_acl_before = Getfacl(dir_ / "etc/agent");
  auto records = BackupResources(files_, Paths());
  ASSERT_TRUE(records) << records.error().Message();
  // One record for each path, in the order given; the indexes below depend on it.
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[0].kind, "directory");
  EXPECT_EQ((*records)[1].kind, "file");
  EXPECT_EQ((*records)[2], MissingNativeResource(dir_ / "var/state"));
  // Directory and copies get their own tight modes, whatever the source has: the 0640 file is
  // stored as 0600.
  EXPECT_EQ(ModeOf(files_.backup_root + "/files"), 0700u);
  EXPECT_EQ(ReadAll(BackupFile(files_, cfg)), "agent_id: agent-1\n");
  EXPECT_EQ(ModeOf(BackupFile(files_, cfg)), 0600u);

  // The migration: rewrites the configuration as root 0600, grants the child,
  // creates the state directory and a cursor in it.
  ASSERT_TRUE(WriteNativeProtected(cfg, "agent_id: agent-1\ncontrol: {enabled: true}\n"));
  ASSERT_EQ(testutil::Run("setfacl", {"-m", "u:4242:x", dir_ / "etc/agent"}), "");
  ::mkdir((dir_ / "var").c_str(), 0755);
  ::mkdir((dir_ / "var/state").c_str(), 0700);
  WriteFile(dir_ / "var/state/cursor", "7");

  ASSERT_EQ(Msg(RestoreResources(files_, *records)), "ok");
  EXPECT_EQ(ReadAll(cfg), "agent_id: agent-1\n");
  struct stat st {};
  ::lstat(cfg.c_str(), &st);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(ModeOf(cfg), 0640u);
  EXPECT_EQ(Getfacl(cfg), acl_before);
  EXPECT_EQ(ModeOf(dir_ / "etc/agent"), 02750u);
  EXPECT_EQ(Getfacl(dir_ / "etc/agent"), dir_acl_before);
  // The directory can only go once it is empty, so the cursor must have been removed before it.
  EXPECT_NE(::access((dir_ / "var/state").c_str(), F_OK), 0);
  // Repeating the restore changes nothing.
  ASSERT_EQ(Msg(RestoreResources(files_, *records)), "ok");
  EXPECT_EQ(Getfacl(cfg), acl_before);
}

TEST_F(BackupTest, AlteredOrMisplacedBackupsAreNeverCopiedBack) {
  const std::string cfg = dir_ / "etc/agent/config.yaml";
  auto records = BackupResources(files_, Paths());
  ASSERT_TRUE(records);
  ASSERT_TRUE(WriteNativeProtected(cfg, "changed\n"));
  const std::string copy = BackupFile(files_, cfg);

  // The digest is compared before the target is opened for writing: the configuration still holds
  // the migration's text afterwards.
  WriteFile(copy, "tampered\n", 0600);
  EXPECT_EQ(Msg(RestoreResources(files_, *records)), "legacy backup digest mismatch");
  EXPECT_EQ(ReadAll(cfg), "changed\n");

  ::unlink(copy.c_str());
  ::symlink(cfg.c_str(), copy.c_str());
  // The link leads to an existing regular file, yet is refused for being a link.
  EXPECT_EQ(Msg(RestoreResources(files_, *records)), "unsafe legacy backup material");

  ::unlink(copy.c_str());
  EXPECT_EQ(Msg(RestoreResources(files_, *records)), "legacy file backup is missing");

  // A directory has no content to copy back, so a file under its backup name is an error. The
  // configuration's copy is still missing here, which shows that the directory's record is
  // examined first.
  WriteFile(BackupFile(files_, dir_ / "etc/agent"), "x", 0600);
  EXPECT_EQ(Msg(RestoreResources(files_, *records)), "unexpected legacy directory backup");
}

TEST_F(BackupTest, CreatedDirectoryHoldingForeignFilesIsNotEmptied) {
  auto records = BackupResources(files_, Paths());
  ASSERT_TRUE(records);
  ::mkdir((dir_ / "var").c_str(), 0755);
  ::mkdir((dir_ / "var/state").c_str(), 0700);
  // This file has no record, so the restore may neither delete it nor empty the directory around
  // it.
  WriteFile(dir_ / "var/state/other", "not ours");
  auto st = RestoreResources(files_, *records);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("directory not empty"));
  EXPECT_EQ(ReadAll(dir_ / "var/state/other"), "not ours");
  ::mkfifo((dir_ / "var/state/cursor").c_str(), 0600);
  ::unlink((dir_ / "var/state/other").c_str());
  // With the other file gone only the FIFO is left: a created path of a kind the migration does
  // not make is not deleted.
  EXPECT_EQ(Msg(RestoreResources(files_, *records)), "unsafe created legacy resource");
}

TEST_F(BackupTest, CaptureFailuresEndTheBackup) {
  WriteFile(dir_ / "empty", "");
  // An empty file fails the same check as one that is too large.
  EXPECT_EQ(BackupResources(files_, {dir_ / "empty"}).error().Message(), "unsafe or oversized native file");
  ::symlink((dir_ / "etc").c_str(), (dir_ / "link").c_str());
  // The link itself is judged, not the directory it leads to.
  EXPECT_EQ(BackupResources(files_, {dir_ / "link"}).error().Message(), "unsafe Linux legacy resource");
}

TEST(CandidateCleanupTest, RemovesOnlyInsideTheInstance) {
  ScratchDir d;
  NativePlatformFiles f;
  f.config.adapter.instance_root = d / "i";
  f.candidate_root = d / "i/versions/abc";
  f.bootstrap_target = d / "i/bin/kvel-agent-bootstrap";
  f.bootstrap_config = d / "i/config/bootstrap.yaml";
  f.supervisor_token = d / "i/secrets/supervisor.token";
  ::mkdir((d / "i").c_str(), 0700);
  ::mkdir((d / "i/versions").c_str(), 0700);
  ::mkdir((d / "i/versions/abc").c_str(), 0700);
  WriteFile(d / "i/versions/abc/x", "x");
  ::mkdir((d / "i/bin").c_str(), 0700);
  WriteFile(d / "i/bin/kvel-agent-bootstrap", "x");
  // The config and secrets directories were not created; absent targets do not fail the cleanup.
  ASSERT_EQ(Msg(CleanupCandidateFiles(f)), "ok");
  // Only the release directory is removed below versions, so versions itself stays, empty.
  EXPECT_EQ(testutil::Run("ls", {"-A", d / "i", d / "i/versions"}), d / "i:\nversions\n\n" + d / "i/versions:\n");
  f.bootstrap_config = d / "i";  // its directory would be outside the instance
  // The refusal rests on the configured paths, as the earlier call has already removed the
  // candidate's files.
  EXPECT_EQ(Msg(CleanupCandidateFiles(f)), "unsafe candidate cleanup target");
  f.bootstrap_config = d / "i/x";  // its directory would be the instance root itself
  EXPECT_EQ(Msg(CleanupCandidateFiles(f)), "unsafe candidate cleanup target");
}

}  // namespace backup_test
}  // namespace
}  // namespace agentx::installer
