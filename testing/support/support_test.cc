#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace testsupport {
namespace {

TEST(TempDirTest, LivesUnderTmpdirAndTakesItsContentsAlong) {
  const char* tmpdir = ::getenv("TMPDIR");
  ASSERT_TRUE(tmpdir && *tmpdir) << "the test runs with a private TMPDIR";
  std::string kept;
  {
    TempDir dir("kvel-support");
    kept = dir.path();
    EXPECT_EQ(std::filesystem::path(kept).parent_path(), std::filesystem::path(tmpdir));
    EXPECT_EQ(std::filesystem::path(kept).filename().string().rfind("kvel-support-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(dir / "a/b");
    std::ofstream(dir / "a/b/f") << "x";
    EXPECT_EQ(dir / "a", kept + "/a");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDirTest, TwoDirectoriesNeverShareAName) {
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

TEST(EventuallyTest, ReturnsOnceTheConditionHolds) {
  std::atomic<bool> done{false};
  std::jthread worker([&] { done = true; });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

TEST(EventuallyTest, GivesUpAtTheDeadlineAndTriesOnceMoreThere) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Eventually(
      [&] {
        ++calls;
        return false;
      },
      std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace testsupport
