/*
 * Checks CaptureNativeSecurity and RestoreNativeSecurity against real files, directories and ACLs.
 * A record is captured, the path is changed the way a migration would change it, and the restored
 * state is compared with getfacl text and modes read separately beforehand. Further tests pin the
 * digests and the refusals, including which failures must leave the path as it was. Root, the acl
 * package and a second account are needed, and each test skips itself without them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/installer/hexdigest.h"
#include "agentx/installer/installer_test_util.h"
#include "agentx/installer/native_files.h"

namespace agentx::installer {
namespace {
namespace native_security_test {

using testutil::Getfacl;
using testutil::ModeOf;
using testutil::ScratchDir;
using testutil::TestAccount;
using testutil::WriteFile;

TestAccount& Account() { return testutil::SharedAccount(); }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would end the helper and the test would run on. The do/while(0) makes the whole a
// single statement.
#define REQUIRE_ACCOUNT()                                                                          \
  do {                                                                                             \
    KVEL_REQUIRE_ROOT();                                                                           \
    if (LookPath("getfacl").empty() || LookPath("setfacl").empty())                                \
      GTEST_SKIP() << "the acl package (getfacl, setfacl) is not installed";                       \
    if (!Account().ok()) GTEST_SKIP() << "no second account could be made: " << Account().error(); \
  } while (0)

// Uses lstat, as capture and restore do, so it reports the path itself and not the target of a
// link.
uid_t OwnerOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

TEST(NativeSecurityTest, CaptureRecordsOwnerModeAclAndDigest) {
  REQUIRE_ACCOUNT();
  ScratchDir d;
  WriteFile(d / "f", "abc", 0640);
  // An account other than root makes the recorded ids differ from 0, the value of a zeroed stat.
  ASSERT_EQ(::chown((d / "f").c_str(), Account().uid(), Account().gid()), 0);
  // setfacl recomputes the mask as the union of the owning group and the named entries. Both are r
  // here, so the mask is r and the mode still reads 0640 below.
  ASSERT_EQ(testutil::Run("setfacl", {"-m", "u:nobody:r", d / "f"}), "");
  auto r = CaptureNativeSecurity(d / "f");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->path, d / "f");
  EXPECT_EQ(r->kind, "file");
  EXPECT_EQ(r->owner, std::to_string(Account().uid()));
  EXPECT_EQ(r->group, std::to_string(Account().gid()));
  EXPECT_EQ(r->mode, 0640u);
  EXPECT_EQ(r->acl, Getfacl(d / "f"));
  EXPECT_THAT(r->acl, ::testing::HasSubstr("user:nobody:r--"));
  EXPECT_THAT(r->acl, ::testing::HasSubstr("user::rw-"));
  // Written as a literal and not computed here, so a change in how file digests are formed is
  // noticed. These digests end up in stored snapshots.
  EXPECT_EQ(r->sha256, "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");

  // A directory's digest covers its path and permission bits (in decimal),
  // not its owner.
  ::mkdir((d / "dir").c_str(), 0755);
  auto dir = CaptureNativeSecurity(d / "dir");
  ASSERT_TRUE(dir);
  std::string material = "directory";
  // The separator is pushed as a single char because appending the literal "\0" would add nothing:
  // it is read as an empty C string.
  material.push_back('\0');
  material += d / "dir";
  material.push_back('\0');
  // 0755 in decimal: 7*64 + 5*8 + 5 = 493.
  material += "493";
  EXPECT_EQ(dir->kind, "directory");
  EXPECT_EQ(dir->sha256, Sha256Hex(material));
  ASSERT_EQ(::chown((d / "dir").c_str(), Account().uid(), Account().gid()), 0);
  EXPECT_EQ(CaptureNativeSecurity(d / "dir")->sha256, dir->sha256);
  ::chmod((d / "dir").c_str(), 0750);
  // 0750 is 488 in decimal, so the digest material changes.
  EXPECT_NE(CaptureNativeSecurity(d / "dir")->sha256, dir->sha256);
}

TEST(NativeSecurityTest, CaptureRefusesLinksDevicesAndEmptyFiles) {
  REQUIRE_ACCOUNT();
  ScratchDir d;
  WriteFile(d / "f", "x");
  ::symlink((d / "f").c_str(), (d / "link").c_str());
  ::mkfifo((d / "fifo").c_str(), 0600);
  // lstat sees the link and not the regular file behind it, a fifo is neither file nor directory,
  // and a missing path fails lstat itself; all three end in the same check.
  for (const char* name : {"link", "fifo", "missing"}) {
    auto r = CaptureNativeSecurity(d / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "unsafe Linux legacy resource");
  }
  // An empty file passes the type check and is refused only later, when its digest is taken, hence
  // the different message.
  WriteFile(d / "empty", "");
  EXPECT_EQ(CaptureNativeSecurity(d / "empty").error().Message(), "unsafe or oversized native file");
}

// Capture, let the migration change owner, mode and ACL, restore: everything
// comes back, including set-group-id and sticky bits, which are not recorded.
TEST(NativeSecurityTest, RestorePutsBackOwnerModeAclAndKeepsSpecialBits) {
  REQUIRE_ACCOUNT();
  ScratchDir d;
  const std::string setgid_dir = d / "shared";
  const std::string sticky_dir = d / "tmpish";
  const std::string file = d / "shared/config.yaml";
  ::mkdir(setgid_dir.c_str(), 0770);
  // mkdir takes the umask off the mode, for example 0770 to 0750 under 022, so the chmod that
  // follows sets the full mode and the set-group-id bit.
  ASSERT_EQ(::chown(setgid_dir.c_str(), Account().uid(), Account().gid()), 0);
  ::chmod(setgid_dir.c_str(), 02770);
  // Gives this directory both an access and a default entry, so its restore skips the setfacl -k
  // step. sticky_dir has no default entry and goes through that step.
  ASSERT_EQ(testutil::Run("setfacl", {"-m", "u:nobody:rx,d:u:nobody:rx", setgid_dir}), "");
  ::mkdir(sticky_dir.c_str(), 0777);
  ::chmod(sticky_dir.c_str(), 01777);
  WriteFile(file, "agent_id: a\n", 0640);
  ASSERT_EQ(::chown(file.c_str(), Account().uid(), Account().gid()), 0);

  // Three parallel lists indexed 0 for setgid_dir, 1 for sticky_dir and 2 for the file; all must
  // be filled before anything is changed.
  std::vector<ResourceSecurity> records;
  std::vector<std::string> acls;
  std::vector<mode_t> modes;
  for (const std::string& p : {setgid_dir, sticky_dir, file}) {
    auto r = CaptureNativeSecurity(p);
    ASSERT_TRUE(r) << p << ": " << r.error().Message();
    records.push_back(*r);
    acls.push_back(Getfacl(p));
    modes.push_back(ModeOf(p));
  }
  EXPECT_EQ(records[0].mode, 0770u);  // only the nine permission bits are recorded
  EXPECT_EQ(records[1].mode, 0777u);

  // What a migration does to them: grants for the child, a root owner, a
  // default ACL on a directory that had none.
  for (const std::string& p : {setgid_dir, sticky_dir, file}) {
    // A named entry with rwx also widens the mask, which shows as the group bits of the mode: the
    // file goes from 0640 to 0670.
    ASSERT_EQ(testutil::Run("setfacl", {"-m", "u:" + std::to_string(Account().uid()) + ":rwx", p}), "");
    ASSERT_EQ(::lchown(p.c_str(), 0, 0), 0);
  }
  // The recorded ACL of sticky_dir names no default entries, and --set-file alone would then leave
  // this new one in place.
  ASSERT_EQ(testutil::Run("setfacl", {"-m", "d:u:nobody:r", sticky_dir}), "");
  ::chmod(file.c_str(), 0600);

  for (const ResourceSecurity& r : records) {
    auto st = RestoreNativeSecurity(r);
    ASSERT_TRUE(st) << r.path << ": " << st.error().Message();
  }
  // The record holds 0770 only; restore takes 02000 from the directory as it finds it and combines
  // the two to 02770.
  EXPECT_EQ(ModeOf(setgid_dir), 02770u);
  EXPECT_EQ(ModeOf(sticky_dir), 01777u);
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_EQ(OwnerOf(setgid_dir), Account().uid());
  EXPECT_EQ(OwnerOf(file), Account().uid());
  // Root created this directory and its owner was never changed, so 0 is the recorded owner too.
  EXPECT_EQ(OwnerOf(sticky_dir), 0u);
  EXPECT_EQ(Getfacl(setgid_dir), acls[0]);
  EXPECT_EQ(Getfacl(sticky_dir), acls[1]);
  EXPECT_EQ(Getfacl(file), acls[2]);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(ModeOf(records[i].path), modes[i]) << records[i].path;
}

TEST(NativeSecurityTest, RestoreRefusals) {
  REQUIRE_ACCOUNT();
  ScratchDir d;
  WriteFile(d / "f", "x", 0644);
  auto r = CaptureNativeSecurity(d / "f");
  ASSERT_TRUE(r);
  // Each case starts from a copy of the good record, so only the fields set for that case are
  // wrong.
  ResourceSecurity bad = *r;
  bad.owner = "root";
  // Differs from the 0644 on disk, so a chmod done before the ids are parsed would show up in the
  // mode check below.
  bad.mode = 0600;
  auto st = RestoreNativeSecurity(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "strconv.ParseUint: parsing \"root\": invalid syntax");
  EXPECT_EQ(ModeOf(d / "f"), 0644u);  // nothing changed
  bad = *r;
  // 2^32, one more than the largest 32-bit id, 4294967295. It consists of digits only, so the
  // error is about range and not syntax.
  bad.group = "4294967296";
  EXPECT_EQ(RestoreNativeSecurity(bad).error().Message(),
            "strconv.ParseUint: parsing \"4294967296\": value out of range");
  ::symlink((d / "f").c_str(), (d / "link").c_str());
  bad = *r;
  bad.path = d / "link";
  EXPECT_EQ(RestoreNativeSecurity(bad).error().Message(), "unsafe Linux restore resource");
  bad.path = d / "missing";
  EXPECT_EQ(RestoreNativeSecurity(bad).error().Message(), "unsafe Linux restore resource");
  bad = *r;
  // The first entry is valid and the second is not, so setfacl itself fails. This is the last step
  // of a restore: owner and mode have been set by then. Only the start of the message is compared,
  // because the rest carries the exit code and the tool's own output.
  bad.acl = "user::rwx\nnot an entry\n";
  st = RestoreNativeSecurity(bad);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("restore Linux ACL: exit status "));
}

}  // namespace native_security_test
}  // namespace
}  // namespace agentx::installer
