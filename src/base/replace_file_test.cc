/*
 * Runs ReplaceFile against real files in a fresh temporary directory and inspects what is left:
 * content, mode, owner and the number of directory entries. The entry count is how a forgotten
 * temporary file would show up. The helpers set up and read files independently of the code under
 * test, and lstat is used throughout so that a link is never mistaken for its target.
 */
#include "base/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace base {
namespace {

namespace fs = std::filesystem;

// Owns one directory for the life of a test: created in the constructor, removed with its contents
// in the destructor. mkdtemp writes the chosen name over the Xs, so it needs a mutable buffer.
class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/replace-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the end of its statement. The explicit chmod then sets the
// exact mode, which creation alone would not do because the umask filters it.
void Write(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Keeps the owner and group of an existing file but drops every bit for others.
const ReplaceOptions kSecret{.new_mode = 0600, .keep_existing = true, .keep_mask = 0770};

// Each row runs in its own directory. With kSecret the result is the old mode masked by 0770, so
// 0644 becomes 0640 and 04777 becomes 0770. The unit file rows leave keep_existing off, so 0600
// becomes 0644.
TEST(ReplaceFileTest, ModesOfNewAndExistingFiles) {
  struct {
    std::string name;
    mode_t existing;  // 0: no file there
    ReplaceOptions opt;
    mode_t want;
  } cases[] = {
      {"new secret", 0, kSecret, 0600},
      {"world-readable secret loses the others' bits", 0644, kSecret, 0640},
      {"group bits stay", 0660, kSecret, 0660},
      {"narrow stays narrow", 0400, kSecret, 0400},
      {"special bits go", 04777, kSecret, 0770},
      {"unit file: new", 0, {.new_mode = 0644}, 0644},
      {"unit file: existing is reset", 0600, {.new_mode = 0644}, 0644},
  };
  // The second umask would strip group and other bits if the final mode depended on it; both
  // passes must give the same modes.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    const mode_t old_mask = umask(mask);
    for (const auto& c : cases) {
      TempDir dir;
      const std::string path = dir / "f";
      if (c.existing != 0) Write(path, "old", c.existing);
      auto st = ReplaceFile(path, "new data", c.opt);
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_EQ(Read(path), "new data") << c.name;
      EXPECT_EQ(Lstat(path).st_mode & 07777, c.want) << c.name;
      // A single entry means the temporary file was renamed, not left beside the target.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
    }
    umask(old_mask);
  }
}

// The cases share one directory, so each object made here is still there for the entry count at
// the end.
TEST(ReplaceFileTest, NeverWritesThroughWhatStandsAtThePath) {
  TempDir dir;
  const std::string victim = dir / "victim";
  Write(victim, "victim", 0644);

  // A planted symbolic link is replaced by a private file; its target stays.
  const std::string link = dir / "link";
  fs::create_symlink(victim, link);
  ASSERT_TRUE(ReplaceFile(link, "secret", kSecret).has_value());
  EXPECT_TRUE(S_ISREG(Lstat(link).st_mode));
  EXPECT_EQ(Lstat(link).st_mode & 07777, 0600u);
  EXPECT_EQ(Read(victim), "victim");
  EXPECT_EQ(Lstat(victim).st_mode & 07777, 0644u);

  // A hard link keeps the old content.
  const std::string hard = dir / "hard";
  fs::create_hard_link(victim, hard);
  // The rename points this name at a new file, while the old one lives on under the victim name.
  ASSERT_TRUE(ReplaceFile(hard, "secret", kSecret).has_value());
  EXPECT_EQ(Read(victim), "victim");
  EXPECT_EQ(Read(hard), "secret");

  // A FIFO or a directory at the path is refused and left alone.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto st = ReplaceFile(fifo, "secret", kSecret);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "replace " + fifo + ": invalid argument");
  EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));
  st = ReplaceFile(dir.path(), "secret", kSecret);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "replace " + dir.path() + ": is a directory");

  // A missing directory fails without leaving anything.
  st = ReplaceFile(dir / "missing/f", "secret", kSecret);
  ASSERT_FALSE(st.has_value());
  // The slash operator binds tighter than plus, so the path is built before the texts are joined.
  // The message names the requested path, not the random temporary one.
  EXPECT_EQ(st.error().Message(), "open " + dir / "missing/f" + ": no such file or directory");
  // The four are victim, link, hard and fifo.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// Covers the fchown branch, which runs only when the old owner or group differs from the caller's.
// The old mode 0664 masked by 0770 gives 0660, and the group bits stay because root may give the
// file away.
TEST(ReplaceFileTest, KeepsTheOwnerAndGroupTheOperatorSet) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  TempDir dir;
  const std::string path = dir / "f";
  Write(path, "old", 0664);
  ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(ReplaceFile(path, "new", kSecret).has_value());
  struct stat st = Lstat(path);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Without keeping, the writer owns the new file.
  ASSERT_TRUE(ReplaceFile(path, "new", {.new_mode = 0644}).has_value());
  // The file was just owned by 4321; uid 0 shows that a new file took its place.
  EXPECT_EQ(Lstat(path).st_uid, 0u);
}

}  // namespace
}  // namespace base
