/*
 * Runs the cursor store against real files in a fresh temporary directory per test. The cases
 * cover what opening accepts and creates, and how a stored value fares across a lower value, a
 * cancelled context, a reopen and injected write faults. Results are checked both through Load and
 * by reading the file directly, because the two must agree after a failure as well as after a
 * success.
 */
#include "agentx/client/result_cursor_store.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace agentx::client {
namespace {

class CursorDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testsupport::TempRoot() + "/kvel-cursor-XXXXXX";
    // mkdtemp replaces the X's within tmpl itself, so dir_ can be copied only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state/sub/result-cursor";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void WriteRaw(const std::string& content) {
    // In the first case no store has created the directory yet, and an ofstream would not create
    // it.
    ASSERT_TRUE(base::MkdirAll(dir_ + "/state/sub", 0700));
    std::ofstream(path_) << content;
  }
  std::string ReadRaw(const std::string& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& p) const {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }

  std::string dir_, path_;
};

TEST_F(CursorDir, LoadsTheStoredValueOrRefusesCorruptContent) {
  struct Case {
    std::string content;
    bool ok;
    int64_t want;
  } cases[] = {
      {"42\n", true, 42},
      {"  \t42 \r\n", true, 42},
      {"0\n", true, 0},
      {"+7", true, 7},  // a sign is part of the decimal syntax
      {"9223372036854775807", true, INT64_MAX},
      {"", false, 0},
      {"\n  \n", false, 0},
      {"-1\n", false, 0},
      {"abc", false, 0},
      {"12abc", false, 0},
      {"1 2", false, 0},
      {"0x10", false, 0},
      {"9223372036854775808", false, 0},
  };
  // All cases reuse one path; each WriteRaw truncates the file, so nothing of a longer previous
  // content remains.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteRaw(c.content);
    auto store = NewResultCursorStore(path_);
    if (c.ok) {
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      EXPECT_EQ((*store)->Load(), c.want);
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().Message(), "result cursor 손상");
    }
  }
}

TEST_F(CursorDir, MissingFileIsZeroAndCreatesOnlyThePrivateDirectory) {
  // The blanks must go before the directory is derived, or the checks below would look at a
  // different path.
  auto store = NewResultCursorStore("  " + path_ + " ");
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ((*store)->Load(), 0);
  EXPECT_FALSE(Exists(path_));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/state/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto empty = NewResultCursorStore("   ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "result cursor path 비어있음");
}

TEST_F(CursorDir, UnreadableFileIsReturnedUnchanged) {
  ASSERT_TRUE(base::MkdirAll(path_, 0700));  // a directory where the file should be
  auto store = NewResultCursorStore(path_);
  ASSERT_FALSE(store.has_value());
  // Reading a directory fails with something other than ENOENT, so it must be neither taken for 0
  // nor reported as corrupt content.
  EXPECT_NE(store.error().Message(), "result cursor 손상");
  EXPECT_NE(store.error().Message().find(path_), std::string::npos) << store.error().Message();
}

TEST_F(CursorDir, StoreIsMonotonicDurableAndSurvivesRestart) {
  auto store = NewResultCursorStore(path_);
  ASSERT_TRUE(store.has_value());
  base::Context bg;
  ASSERT_TRUE((*store)->Store(bg, 5));
  EXPECT_EQ(ReadRaw(path_), "5\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(path_ + ".tmp"));

  ASSERT_TRUE((*store)->Store(bg, 3));  // lower: no write, still success
  EXPECT_EQ(ReadRaw(path_), "5\n");
  EXPECT_EQ((*store)->Load(), 5);

  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  // 9 would be a valid advance, so only the cancelled context can refuse it; the reopen below
  // shows that 5 stayed on disk.
  auto st_cancel = (*store)->Store(ctx, 9);
  ASSERT_FALSE(st_cancel.has_value());
  EXPECT_EQ(st_cancel.error().Message(), "context canceled");
  EXPECT_FALSE((*store)->Flush(ctx).has_value());
  EXPECT_TRUE((*store)->Flush(bg).has_value());

  auto reopened = NewResultCursorStore(path_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->Load(), 5);
}

TEST_F(CursorDir, FailedWriteKeepsTheOldFileAndTheOldValue) {
  base::FaultyFileSystem fs;
  auto store = NewResultCursorStore(path_, &fs);
  ASSERT_TRUE(store.has_value());
  base::Context bg;
  ASSERT_TRUE((*store)->Store(bg, 5));

  struct Fault {
    const char* name;
    int base::FaultyFileSystem::*field;
  } faults[] = {{"write", &base::FaultyFileSystem::fail_write},
                {"fsync", &base::FaultyFileSystem::fail_fsync},
                {"rename", &base::FaultyFileSystem::fail_rename}};
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    fs.*(f.field) = EIO;
    EXPECT_FALSE((*store)->Store(bg, 8).has_value());
    // Cleared before the next round, so that each round has exactly one failing step.
    fs.*(f.field) = 0;
    EXPECT_EQ(ReadRaw(path_), "5\n");
    EXPECT_FALSE(Exists(path_ + ".tmp"));
    EXPECT_EQ((*store)->Load(), 5);
  }
  // The same 8 must now be written. Had a failed attempt already moved the value in memory to 8,
  // Store would return success early and the file would still hold 5.
  ASSERT_TRUE((*store)->Store(bg, 8));
  EXPECT_EQ(ReadRaw(path_), "8\n");
}

}  // namespace
}  // namespace agentx::client
