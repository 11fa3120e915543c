// CursorKeeper on its own: the watermark over the reports a session took,
// and the durable writer with its flush and its write errors.
#include "agentx/client/cursor_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "agentx/client/test_support.h"
#include "testing/support/temp_dir.h"

namespace agentx::client {
namespace {
namespace cursor_keeper_test {

using testing::Eventually;

TEST(CursorKeeperTest, WatermarkCoversOnlyWhatNoOpenReportHoldsBack) {
  struct Case {
    const char* name;
    std::vector<int64_t> taken;
    // Each acknowledgement and the watermark right after it.
    std::vector<std::pair<int64_t, int64_t>> acks;
  } cases[] = {
      {"in order", {1, 2, 3}, {{1, 1}, {2, 2}, {3, 3}}},
      {"newest first", {5, 6, 7}, {{7, 0}, {5, 5}, {6, 7}}},
      // Arrival order does not matter: 5 is still open when 7 is acked.
      {"arrived out of order", {7, 5}, {{7, 0}, {5, 7}}},
      {"zero and untracked cursors move nothing", {2}, {{0, 0}, {9, 0}, {2, 2}}},
      // A report delivered twice holds the watermark until both are acked.
      {"the same cursor twice", {3, 3}, {{3, 0}, {3, 3}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CursorKeeper keeper(nullptr, std::make_shared<BackgroundTasks>());
    for (int64_t c : tc.taken) keeper.Track(c);
    for (auto [cursor, want] : tc.acks) {
      keeper.MarkAcked(cursor, 1);
      EXPECT_EQ(keeper.Last(), want) << "after ack " << cursor;
    }
    EXPECT_FALSE(keeper.Flushed());
    auto flushed = keeper.Flush(base::Context());
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().Message(), "result cursor store required for quiesce");
  }
}

class CursorKeeperStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testsupport::TempRoot() + "/kvel-gwck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(CursorKeeperStoreTest, StoresTheWatermarkAndKeepsAWriteErrorUntilOvertaken) {
  base::FaultyFileSystem fs;
  auto store = NewResultCursorStore(dir_ + "/result-cursor", &fs);
  ASSERT_TRUE(store.has_value());
  auto background = std::make_shared<BackgroundTasks>();
  struct Finished {
    uint64_t g;
    bool counted;
    bool failed;
  };
  std::mutex mu;
  std::vector<Finished> finished;
  {
    CursorKeeper keeper(*store, background);
    keeper.SetHooks(CursorKeeper::Hooks{[](uint64_t) { return true; },
                                        [&](uint64_t g, bool counted, std::optional<base::Error> err, int64_t) {
                                          std::lock_guard lk(mu);
                                          finished.push_back({g, counted, err.has_value()});
                                        }});
    EXPECT_TRUE(keeper.Flushed());

    fs.fail_rename = EIO;
    keeper.Track(1);
    keeper.Track(2);
    keeper.MarkAcked(1, 7);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return finished.size() == 1;
    }));
    EXPECT_TRUE(finished[0].failed && finished[0].counted && finished[0].g == 7);
    EXPECT_EQ(keeper.Last(), 0);  // nothing moves until it is stored
    auto flushed = keeper.Flush(base::Context());
    ASSERT_FALSE(flushed.has_value());
    EXPECT_NE(flushed.error().Message().find("rename"), std::string::npos) << flushed.error().Message();
    EXPECT_FALSE(keeper.Flushed());

    fs.fail_rename = 0;
    keeper.MarkAcked(2, 8);
    ASSERT_TRUE(keeper.Flush(base::Context()));
    EXPECT_EQ(keeper.Last(), 2);
    EXPECT_TRUE(keeper.Flushed());
    EXPECT_EQ((*store)->Load(), 2);
  }
  background->Wait();
}

// Stores are spaced out: acknowledgements that come during the pause are
// written together by the next store, which a Flush brings forward, and the
// stored value never passes a report that is still open.
TEST_F(CursorKeeperStoreTest, CoalescesStoresWithoutPassingAnOpenReport) {
  struct CountingFs : base::FaultyFileSystem {
    std::atomic<int> renames{0};
    int Rename(const std::string& from, const std::string& to) override {
      ++renames;
      return FaultyFileSystem::Rename(from, to);
    }
  } fs;
  auto store = NewResultCursorStore(dir_ + "/result-cursor", &fs);
  ASSERT_TRUE(store.has_value());
  auto background = std::make_shared<BackgroundTasks>();
  {
    CursorKeeper keeper(*store, background);
    keeper.SetStoreInterval(std::chrono::hours(1));
    for (int64_t c = 1; c <= 100; ++c) keeper.Track(c);
    keeper.MarkAcked(1, 1);
    ASSERT_TRUE(Eventually([&] { return keeper.Last() == 1; }));
    EXPECT_EQ(fs.renames.load(), 1);

    for (int64_t c = 2; c <= 100; ++c) {
      if (c != 51) keeper.MarkAcked(c, 1);
    }
    EXPECT_EQ(keeper.Last(), 1) << "a store ran during the pause";
    EXPECT_FALSE(keeper.Flushed());
    ASSERT_TRUE(keeper.Flush(base::Context()));
    EXPECT_EQ(keeper.Last(), 50);
    EXPECT_EQ((*store)->Load(), 50);
    EXPECT_EQ(fs.renames.load(), 2);
    EXPECT_TRUE(keeper.Flushed());

    keeper.MarkAcked(51, 1);
    ASSERT_TRUE(keeper.Flush(base::Context()));
    EXPECT_EQ(keeper.Last(), 100);
    EXPECT_EQ(fs.renames.load(), 3);
  }
  background->Wait();
}

// Whoever is about to wait for the writers hurries them: a writer pausing
// with a newer acknowledgement in hand stores it at once and ends, so the
// wait neither lasts the pause out nor leaves that acknowledgement unstored.
TEST_F(CursorKeeperStoreTest, HurriedWriterStoresWhatItHoldsAndEnds) {
  auto store = NewResultCursorStore(dir_ + "/result-cursor");
  ASSERT_TRUE(store.has_value());
  auto background = std::make_shared<BackgroundTasks>();
  {
    CursorKeeper keeper(*store, background);
    keeper.SetStoreInterval(std::chrono::hours(1));
    for (int64_t c = 1; c <= 3; ++c) keeper.Track(c);
    keeper.MarkAcked(1, 1);
    ASSERT_TRUE(Eventually([&] { return keeper.Last() == 1; }));
    keeper.MarkAcked(2, 1);
    keeper.MarkAcked(3, 1);
    EXPECT_EQ(keeper.Last(), 1) << "a store ran during the pause";
    keeper.BeginHurry();
    background->Wait();
    keeper.EndHurry();
    EXPECT_EQ(keeper.Last(), 3);
    EXPECT_EQ((*store)->Load(), 3);
    EXPECT_TRUE(keeper.Flushed());

    // Once the hurry is over, writers pause again.
    keeper.Track(4);
    keeper.Track(5);
    keeper.MarkAcked(4, 1);
    ASSERT_TRUE(Eventually([&] { return keeper.Last() == 4; }));
    keeper.MarkAcked(5, 1);
    EXPECT_EQ(keeper.Last(), 4) << "a store ran during the pause";
    ASSERT_TRUE(keeper.Flush(base::Context()));
    EXPECT_EQ(keeper.Last(), 5);
  }
  background->Wait();
}

}  // namespace cursor_keeper_test
}  // namespace
}  // namespace agentx::client
