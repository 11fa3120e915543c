/*
 * Runs the file writers against a real temporary directory and compares bytes, mode bits and the
 * directory listing afterwards, so a stray temporary shows up as an extra name. Failures are
 * injected by passing a FaultyFileSystem with an errno armed for one step; the set-up and retry
 * calls use the overloads without a FileSystem argument. Googletest builds a new fixture, and so a
 * new directory, for each test. The cases of a table share that directory, so each loop has to
 * bring it back to a known state itself.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // Must stay above dir_: members are initialised in declaration order, and dir_ is read from
  // tmp_.path().
  testsupport::TempDir tmp_{"kvel-files-test"};
  const std::string dir_ = tmp_.path();

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The iterator leaves out "." and ".." but reports hidden names, so a leftover ".f.tmp-..."
  // breaks an exact comparison. It does not descend into subdirectories.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Follows symbolic links, as stat does. The mask drops the file-type bits, so the result
  // compares directly with a value such as 0600.
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(FilesTest, WriteFileAtomicCreatesAndReplaces) {
  const std::string p = Path("cursor");
  ASSERT_TRUE(WriteFileAtomic(p, "1\n"));
  EXPECT_EQ(ReadFile(p).value(), "1\n");
  EXPECT_EQ(ModeOf(p), 0600u);
  // Asks for another mode than the existing file has, which shows that the mode comes from the
  // call and not from the file being replaced.
  ASSERT_TRUE(WriteFileAtomic(p, "22\n", 0640));
  EXPECT_EQ(ReadFile(p).value(), "22\n");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(Entries(), std::set<std::string>{"cursor"});
}

// Whatever an attacker plants under the old fixed temporary name (a hard
// link or a symbolic link to a file they want overwritten), the write goes
// to a new file of its own: the victim keeps its bytes and the target gets
// the requested mode.
TEST_F(FilesTest, WriteFileAtomicNeverWritesThroughPlantedNames) {
  struct Case {
    const char* name;
    std::function<int(const std::string& victim, const std::string& planted)> plant;
  };
  const Case cases[] = {
      {"hard link", [](const std::string& v, const std::string& p) { return link(v.c_str(), p.c_str()); }},
      {"symbolic link", [](const std::string& v, const std::string& p) { return symlink(v.c_str(), p.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path("state"), victim = Path("victim"), planted = p + ".tmp";
    // The victim's 0644 differs from the 0640 requested below, so the mode checks can tell the two
    // files apart. The umask applies to this open, so it must leave those bits alone, as 022 does.
    int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "precious", 8), 8);
    close(fd);
    ASSERT_EQ(c.plant(victim, planted), 0);

    ASSERT_TRUE(WriteFileAtomic(p, "new", 0640));
    EXPECT_EQ(ReadFile(p).value(), "new");
    EXPECT_EQ(ModeOf(p), 0640u);
    EXPECT_EQ(ReadFile(victim).value(), "precious");
    EXPECT_EQ(ModeOf(victim), 0644u);
    // The planted name is still there, so the writer neither used nor removed it, and no temporary
    // of its own remains.
    EXPECT_EQ(Entries(), (std::set<std::string>{"state", "state.tmp", "victim"}));
    // The next case needs an empty directory: the O_EXCL open and the planting call both fail with
    // EEXIST on leftover names.
    for (const auto& name : {p, victim, planted}) unlink(name.c_str());
  }
}

// A symbolic link at the target itself is replaced, not written through.
TEST_F(FilesTest, WriteFileAtomicReplacesALinkAtTheTarget) {
  const std::string p = Path("cursor"), victim = Path("victim");
  ASSERT_TRUE(WriteFileAtomic(victim, "precious"));
  ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "7\n"));
  struct stat st;
  // lstat looks at the name itself. stat would follow a surviving link to the victim and report a
  // regular file either way.
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(p).value(), "7\n");
  EXPECT_EQ(ReadFile(victim).value(), "precious");
}

// Whatever step fails, the old content stays and no temporary is left.
TEST_F(FilesTest, WriteFileAtomicFailureKeepsOldFile) {
  struct Case {
    const char* name;
    std::function<void(FaultyFileSystem&)> arm;
    std::string err_prefix;
    bool replaced;  // the directory sync fails only after the rename
  };
  const Case cases[] = {
      {"open", [](FaultyFileSystem& f) { f.fail_open = EACCES; }, "open ", false},
      {"write", [](FaultyFileSystem& f) { f.fail_write = ENOSPC; }, "write ", false},
      {"torn write",
       [](FaultyFileSystem& f) {
         // Three of the eleven bytes, "new", reach the temporary before the error, so a partly
         // written file has to be cleaned up too.
         f.fail_write = EIO;
         f.write_before_fail = 3;
       },
       "write ", false},
      {"fsync", [](FaultyFileSystem& f) { f.fail_fsync = EIO; }, "sync ", false},
      {"close", [](FaultyFileSystem& f) { f.fail_close = EIO; }, "close ", false},
      {"rename", [](FaultyFileSystem& f) { f.fail_rename = EXDEV; }, "rename ", false},
      {"dir sync", [](FaultyFileSystem& f) { f.fail_sync_dir = EIO; }, "sync ", true},
  };
  for (const auto& c : cases) {
    const std::string p = Path("f");
    // Puts "f" back to "old" for each case, whatever the previous one left in it.
    ASSERT_TRUE(WriteFileAtomic(p, "old"));
    FaultyFileSystem fs;
    c.arm(fs);
    auto st = WriteFileAtomic(fs, p, "new content");
    ASSERT_FALSE(st) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(st.error().Message().rfind(c.err_prefix, 0), 0u) << st.error().Message();
    EXPECT_NE(ErrnoOf(st.error()), 0) << c.name;
    // In the directory sync case the rename has already happened, so readers see the new content
    // although the call reports failure.
    EXPECT_EQ(ReadFile(p).value(), c.replaced ? "new content" : "old") << c.name;
    EXPECT_EQ(Entries(), std::set<std::string>{"f"}) << c.name;
  }
}

TEST_F(FilesTest, ErrorsNamePathAndErrnoButNotContent) {
  FaultyFileSystem fs;
  fs.fail_write = ENOSPC;
  const std::string p = Path("secret.conf");
  auto st = WriteFileAtomic(fs, p, "password=hunter2");
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  // The failing write is on the temporary, so the error names that file and not the target.
  const std::string prefix = "write " + Path(".secret.conf.tmp-"), suffix = ": no space left on device";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  // The random part cannot be predicted, so only its length is checked: what remains between
  // prefix and suffix must be 16 characters.
  EXPECT_EQ(msg.size(), prefix.size() + 16 + suffix.size()) << msg;
  EXPECT_TRUE(msg.ends_with(suffix)) << msg;
  EXPECT_EQ(st.error().Message().find("hunter2"), std::string::npos);

  auto r = ReadFile(Path("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
  EXPECT_EQ(ErrnoOf(Wrap(r.error(), "load")), ENOENT);
}

TEST_F(FilesTest, WriteFileOnce) {
  const std::string p = Path("00000001.json");
  ASSERT_TRUE(WriteFileOnce(p, "{\"a\":1}"));
  EXPECT_EQ(ReadFile(p).value(), "{\"a\":1}");
  EXPECT_EQ(ModeOf(p), 0600u);
  // The same bytes again: success, nothing changes.
  ASSERT_TRUE(WriteFileOnce(p, "{\"a\":1}"));
  // Other bytes: a conflict, and the file stays.
  auto st = WriteFileOnce(p, "{\"a\":2}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrFileConflict));
  EXPECT_EQ(st.error().Message(), p + ": file exists with different content");
  EXPECT_EQ(ReadFile(p).value(), "{\"a\":1}");
  // Covers all three calls: neither the repeat nor the conflict may leave a ".part" behind.
  EXPECT_EQ(Entries(), std::set<std::string>{"00000001.json"});
}

TEST_F(FilesTest, WriteFileOnceLeftoverPartIsRefusedAndKept) {
  const std::string p = Path("rec");
  int fd = open((p + ".part").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  auto st = WriteFileOnce(p, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + p + ".part: file exists");
  EXPECT_EQ(ErrnoOf(st.error()), EEXIST);
  // A ".part" that this call did not create must survive, and "rec" must not appear.
  EXPECT_EQ(Entries(), std::set<std::string>{"rec.part"});
}

TEST_F(FilesTest, WriteFileOnceFailureLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(FaultyFileSystem&)> arm;
    std::string err_prefix;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"write", [](FaultyFileSystem& f) { f.fail_write = EIO; }, "write ", {}},
      {"fsync", [](FaultyFileSystem& f) { f.fail_fsync = EIO; }, "sync ", {}},
      {"link", [](FaultyFileSystem& f) { f.fail_link = EPERM; }, "link ", {}},
      // After the link the final file is complete; the error is still reported
      // and a retry with the same bytes succeeds.
      {"dir sync", [](FaultyFileSystem& f) { f.fail_sync_dir = EIO; }, "sync ", {"once"}},
  };
  for (const auto& c : cases) {
    const std::string p = Path("once");
    // The previous case's retry left "once" holding the same bytes, which counts as success, so
    // the armed failure might not be reported. Removing a missing file is not an error.
    std::filesystem::remove(p);
    FaultyFileSystem fs;
    c.arm(fs);
    auto st = WriteFileOnce(fs, p, "data");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.err_prefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(Entries(), c.left) << c.name;
    // A leftover ".part" would make this retry fail with EEXIST. After the directory sync case it
    // succeeds because the existing bytes match.
    ASSERT_TRUE(WriteFileOnce(p, "data")) << c.name;
    EXPECT_EQ(ReadFile(p).value(), "data");
  }
}

TEST_F(FilesTest, WriteFileOnceLinkRaceNamesBothPaths) {
  // Another writer publishes the final name between our check and our link.
  struct RacingFS : FaultyFileSystem {
    std::string final_path;
    int Link(const std::string& from, const std::string& to) override {
      // Creates an empty file under the final name just before the real link call, which then
      // fails with EEXIST.
      int fd = ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) ::close(fd);
      return FaultyFileSystem::Link(from, to);
    }
  } fs;
  const std::string p = Path("raced");
  fs.final_path = p;
  auto st = WriteFileOnce(fs, p, "mine");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "link " + p + ".part " + p + ": file exists");
  EXPECT_EQ(Entries(), std::set<std::string>{"raced"});
  // The rival's empty file wins the race and is not overwritten with "mine".
  EXPECT_EQ(ReadFile(p).value(), "");
}

TEST_F(FilesTest, MkdirAllAndSyncDir) {
  // The trailing slash checks that an empty last component is accepted.
  const std::string deep = Path("a/b/c/");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
  // Only the owner bits are compared, since mkdir modes pass through the umask.
  EXPECT_EQ(ModeOf(Path("a/b")) & 0700, 0700u);
  ASSERT_TRUE(MkdirAll(Path("a/b"), 0700));  // existing is fine
  ASSERT_TRUE(SyncDir(Path("a/b/c")));

  ASSERT_TRUE(WriteFileAtomic(Path("a/file"), "x"));
  auto st = MkdirAll(Path("a/file/sub"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  // mkdir(2) reports EEXIST for an existing regular file, but the message expected here is the
  // ENOTDIR text.
  st = MkdirAll(Path("a/file"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + Path("a/file") + ": not a directory");

  auto missing = SyncDir(Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST(DirOfTest, Cases) {
  EXPECT_EQ(DirOf("file"), ".");
  // The root must come back as "/", because an empty string could not be opened as a directory.
  EXPECT_EQ(DirOf("/file"), "/");
  EXPECT_EQ(DirOf("/a/b/file"), "/a/b");
  EXPECT_EQ(DirOf("rel/file"), "rel");
}

}  // namespace
}  // namespace base
