// The report path against the fake gateway: handling and acknowledging,
// the contiguous watermark, the durable cursor across reconnects and
// restarts, the report gate and the flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <sstream>

#include "agentx/client/gw_client.h"
#include "agentx/client/test_support.h"
#include "testing/support/temp_dir.h"

namespace agentx::client {
namespace {
namespace report_test {

using namespace std::chrono_literals;
using fakegateway::FakeGateway;
using kvel::v1::ReportMessage;
using testing::ClientFixture;
using testing::Eventually;
using testing::FastOptions;

// A report handler that holds each report until the test releases its
// source_seq, and records what it applied.
class HeldHandler {
 public:
  ReportHandler Handler() {
    return [this](const ReportMessage& r) -> base::Status {
      std::unique_lock lk(mu_);
      held_.insert(r.source_seq());
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_.count(r.source_seq()) > 0 || release_all_; });
      held_.erase(r.source_seq());
      applied_.push_back(r.source_seq());
      return base::Ok();
    };
  }
  void Release(const std::string& seq) {
    std::lock_guard lk(mu_);
    released_.insert(seq);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lk(mu_);
    release_all_ = true;
    cv_.notify_all();
  }
  bool WaitHeld(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return held_.size() >= n; });
  }
  std::vector<std::string> Applied() {
    std::lock_guard lk(mu_);
    return applied_;
  }
  ~HeldHandler() { ReleaseAll(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_, released_;
  std::vector<std::string> applied_;
  bool release_all_ = false;
};

class ReportTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    std::string tmpl = testsupport::TempRoot() + "/kvel-gwc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cursor_path_ = dir_ + "/state/result-cursor";
  }
  void TearDown() override {
    ClientFixture::TearDown();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::shared_ptr<ResultCursorStore> OpenStore(base::FileSystem* fs = nullptr) {
    auto s = NewResultCursorStore(cursor_path_, fs);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s.has_value() ? *s : nullptr;
  }
  std::string CursorFile() const {
    std::ifstream in(cursor_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Held reports are retried after `retry` (doubling); the default keeps the
  // retry out of a test's way, so a held report waits for the replay.
  GWClient& MakeStoredClient(ReportHandler handler, std::shared_ptr<ResultCursorStore> store, int workers = 1,
                             std::chrono::nanoseconds retry = 1h) {
    GWClientOptions o = FastOptions(gw_->Address());
    o.cursor_store = std::move(store);
    o.report_concurrency = workers;
    o.report_retry_initial = retry;
    o.report_retry_max = std::max<std::chrono::nanoseconds>(retry, 4 * retry);
    return MakeClient(o, std::move(handler));
  }
  bool Acked(const std::string& seq) const {
    for (const auto& ack : gw_->ReportAcks())
      if (ack.source_seq() == seq) return true;
    return false;
  }
  // Waits until every report taken is handled and its cursor write is done.
  void Settle(GWClient& c) {
    ASSERT_TRUE(Eventually([&] {
      Snapshot s = c.QuiesceSnapshot();
      return s.reports_queued == 0 && s.reports_in_flight == 0 && s.report_acks_pending == 0;
    }));
  }
  static ReportMessage Report(const std::string& seq, int64_t cursor) {
    ReportMessage r = FakeGateway::MakeReport(seq, cursor, "0000");
    r.set_trace_id("tr-" + seq);
    return r;
  }

  std::string dir_, cursor_path_;
};

TEST_F(ReportTest, ReportsAreAppliedAcknowledgedAndStored) {
  std::vector<std::string> applied;
  std::mutex mu;
  GWClient& c = MakeStoredClient(
      [&](const ReportMessage& r) -> base::Status {
        std::lock_guard lk(mu);
        applied.push_back(r.source_seq());
        return base::Ok();
      },
      OpenStore());
  EXPECT_TRUE(c.QuiesceSnapshot().cursor_flushed);
  ASSERT_TRUE(c.Connect(base::Context()));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(gw_->PushReport(Report("s" + std::to_string(i), i)));
  ASSERT_TRUE(gw_->WaitForReportAcks(3));
  Settle(c);
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 3);
  EXPECT_EQ(CursorFile(), "3\n");
  EXPECT_TRUE(c.QuiesceSnapshot().cursor_flushed);
  auto acks = gw_->ReportAcks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].trace_id(), "tr-s1");
  EXPECT_EQ(acks[0].source_seq(), "s1");
  EXPECT_EQ(acks[0].result_code(), 0);  // whatever the report's code ("0000")
  EXPECT_EQ(acks[0].result_cursor(), 1);

  // A report without a cursor, and a replay at or below the cursor, are
  // applied and acknowledged again without moving the cursor.
  ASSERT_TRUE(gw_->PushReport(Report("no-cursor", 0)));
  ASSERT_TRUE(gw_->PushReport(Report("s2", 2)));
  ASSERT_TRUE(gw_->WaitForReportAcks(5));
  Settle(c);
  EXPECT_EQ(gw_->ReportAcks()[3].result_cursor(), 0);
  EXPECT_EQ(c.LastResultCursor(), 3);
  EXPECT_EQ(CursorFile(), "3\n");
  EXPECT_EQ(c.Stats().reports_recvd, 5);
  std::lock_guard lk(mu);
  EXPECT_EQ(applied.size(), 5u);
}

TEST_F(ReportTest, WatermarkFollowsOnlyContiguousAcknowledgements) {
  struct Case {
    const char* name;
    std::vector<int64_t> arrival;
    std::vector<std::pair<int64_t, int64_t>> release_then_cursor;  // cursor released -> watermark
  } cases[] = {
      {"in order", {5, 6, 7}, {{7, 4}, {5, 5}, {6, 7}}},
      // A later arrival with a lower cursor holds the watermark back too:
      // passing it would lose report 5 on a crash.
      {"7 then 5", {7, 5}, {{7, 4}, {5, 7}}},
      {"5 7 6", {5, 7, 6}, {{5, 5}, {7, 5}, {6, 7}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::system(("rm -rf '" + dir_ + "/state'").c_str());
    ASSERT_TRUE(base::MkdirAll(dir_ + "/state", 0700));
    std::ofstream(cursor_path_) << "4\n";
    HeldHandler held;
    GWClient& c = MakeStoredClient(held.Handler(), OpenStore(), /*workers=*/3);
    ASSERT_TRUE(c.Connect(base::Context()));
    EXPECT_EQ(gw_->LastAuth()->last_result_cursor(), 4);
    for (int64_t cur : tc.arrival) ASSERT_TRUE(gw_->PushReport(Report("c" + std::to_string(cur), cur)));
    ASSERT_TRUE(held.WaitHeld(tc.arrival.size()));
    int64_t remaining = static_cast<int64_t>(tc.arrival.size());
    for (auto [cur, want] : tc.release_then_cursor) {
      held.Release("c" + std::to_string(cur));
      --remaining;
      ASSERT_TRUE(Eventually([&] { return c.QuiesceSnapshot().reports_in_flight == remaining; }));
      ASSERT_TRUE(c.Flush(base::Context()));
      EXPECT_EQ(c.LastResultCursor(), want) << "after releasing " << cur;
      EXPECT_EQ(CursorFile(), std::to_string(want) + "\n");
    }
    (void)c.Close();
  }
}

TEST_F(ReportTest, HandlerFailureLeavesTheReportUnackedAndTheSessionUp) {
  std::atomic<int> bad_calls{0};
  GWClient& c = MakeStoredClient(
      [&](const ReportMessage& r) -> base::Status {
        if (r.source_seq() == "bad" && bad_calls.fetch_add(1) == 0) return base::Fail(base::NewError("db down"));
        return base::Ok();
      },
      OpenStore());
  gw_->AddReplayReport(Report("good", 1));
  gw_->AddReplayReport(Report("bad", 2));
  gw_->AddReplayReport(Report("later", 3));
  ASSERT_TRUE(c.Connect(base::Context()));
  auto signal = c.DisconnectSignal();
  // The reports around the failed one are applied and acknowledged on the
  // same session; the failed one is not, and holds the cursor back.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& ack : gw_->ReportAcks())
      if (ack.source_seq() == "later") return true;
    return false;
  }));
  EXPECT_TRUE(LogHas("Report 처리 실패 - ReportAck 미전송, 재연결 후 replay 예정"));
  for (const auto& ack : gw_->ReportAcks()) EXPECT_NE(ack.source_seq(), "bad");
  EXPECT_TRUE(c.IsConnected());
  EXPECT_FALSE(signal->TryTake());
  EXPECT_FALSE(LogHas("Report handler 실패"));
  ASSERT_TRUE(c.CloseAndJoin(base::Context()));
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 1);

  // A drain of that session does not fail for it: nothing is lost, the
  // gateway has the report.
  const uint64_t gate = c.CloseReportReceiveGate();
  ASSERT_TRUE(c.DrainBeforeGate(base::Context(), gate));

  // The reconnect carries the stored cursor; the gateway replays the failed
  // report, which is now applied and acknowledged.
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_EQ(gw_->LastAuth()->last_result_cursor(), 1);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& ack : gw_->ReportAcks())
      if (ack.source_seq() == "bad") return true;
    return false;
  }));
  Settle(c);
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 3);
  EXPECT_EQ(CursorFile(), "3\n");
}

// Reports that arrive while both batch workers are busy wait in the queue
// and are then applied with one call; each applied one is acknowledged, and
// a failed one is held and keeps the cursor behind it.
TEST_F(ReportTest, ReportsQueuedBehindBusyWorkersAreAppliedAsOneBatch) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int busy = 0;
  std::vector<size_t> sizes;
  GWClientOptions o = FastOptions(gw_->Address());
  o.cursor_store = OpenStore();
  o.report_concurrency = 32;
  o.report_retry_initial = 1h;
  o.report_retry_max = 4h;
  o.report_batch_handler = [&](std::span<const ReportMessage> rs) {
    std::unique_lock lk(mu);
    sizes.push_back(rs.size());
    ++busy;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return open; });  // bounded: a failed check must not hang the test
    --busy;
    std::vector<base::Status> out;
    for (const auto& r : rs) {
      out.push_back(r.source_seq() == "s6" ? base::Status(base::Fail(base::NewError("db down"))) : base::Ok());
    }
    return out;
  };
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  // One report at a time until both workers are busy, each with its own.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(gw_->PushReport(Report("s" + std::to_string(i), i)));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return busy == i; }));
  }
  for (int i = 3; i <= 10; ++i) ASSERT_TRUE(gw_->PushReport(Report("s" + std::to_string(i), i)));
  ASSERT_TRUE(Eventually([&] { return c.QuiesceSnapshot().reports_queued == 8; }));
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(gw_->WaitForReportAcks(9));
  Settle(c);
  {
    std::lock_guard lk(mu);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 8}));
  }
  for (const auto& ack : gw_->ReportAcks()) EXPECT_NE(ack.source_seq(), "s6");
  EXPECT_EQ(gw_->ReportAcks().size(), 9u);
  EXPECT_EQ(c.HeldReports(), 1);
  EXPECT_TRUE(LogHas("Report 처리 실패 - ReportAck 미전송, 재연결 후 replay 예정"));
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 5);
  EXPECT_EQ(CursorFile(), "5\n");
}

// A report whose write failed is applied again while the session stays up,
// with a growing back-off, and acknowledged once a retry succeeds: no
// reconnect is needed, and the cursor passes it only then.
TEST_F(ReportTest, FailedReportIsRetriedOnTheSameSessionUntilItApplies) {
  struct Case {
    std::string name;
    int failures;  // failed applications before one succeeds
    bool held;     // the handler asks to hold it rather than failing
  };
  const std::vector<Case> cases = {
      {"one failed write", 1, false},
      {"several failed writes", 3, false},
      {"held by its handler", 2, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartGateway();
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> tries;
    GWClient& c = MakeStoredClient(
        [&](const ReportMessage& r) -> base::Status {
          if (r.source_seq() != "flaky") return base::Ok();
          std::lock_guard lk(mu);
          tries.push_back(std::chrono::steady_clock::now());
          if (static_cast<int>(tries.size()) <= tc.failures) {
            if (tc.held) return base::Fail(base::Error::WithCauses("resend table refused", {ErrReportHeld()}));
            return base::Fail(base::NewError("deadlock found"));
          }
          return base::Ok();
        },
        OpenStore(), 2, 20ms);
    gw_->AddReplayReport(Report("before", 1));
    gw_->AddReplayReport(Report("flaky", 2));
    gw_->AddReplayReport(Report("after", 3));
    ASSERT_TRUE(c.Connect(base::Context()));
    ASSERT_TRUE(Eventually([&] { return Acked("flaky"); }));
    Settle(c);
    ASSERT_TRUE(c.Flush(base::Context()));
    EXPECT_EQ(c.LastResultCursor(), 3);
    EXPECT_EQ(gw_->SessionCount(), 1);
    EXPECT_TRUE(c.IsConnected());
    EXPECT_EQ(c.HeldReports(), 0);
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(static_cast<int>(tries.size()), tc.failures + 1);
      // Each wait at least as long as the back-off due then (20, 40, 80 ms).
      auto want = 20ms;
      for (size_t i = 1; i < tries.size(); ++i, want *= 2) EXPECT_GE(tries[i] - tries[i - 1], want) << i;
    }
    EXPECT_EQ(LogHas("\"attempt\":" + std::to_string(tc.failures)), !tc.held);
    ASSERT_TRUE(c.Close());
    client_.reset();
    std::filesystem::remove(cursor_path_);
  }
}

// A closed report gate (a quiesce) stops the retries: nothing is written to
// the customer's rows after it, and the held report waits for the replay.
TEST_F(ReportTest, ClosedGateStopsRetriesOfAHeldReport) {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};
  GWClient& c = MakeStoredClient(
      [&](const ReportMessage& r) -> base::Status {
        if (r.source_seq() != "flaky") return base::Ok();
        calls.fetch_add(1);
        if (fail) return base::Fail(base::NewError("db down"));
        return base::Ok();
      },
      OpenStore(), 1, 10ms);
  gw_->AddReplayReport(Report("flaky", 1));
  ASSERT_TRUE(c.Connect(base::Context()));
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 2; }));
  const uint64_t gate = c.CloseReportReceiveGate();
  ASSERT_TRUE(c.DrainBeforeGate(base::Context(), gate));
  const int after_drain = calls.load();
  fail = false;
  // Longer than several back-offs: no retry may run meanwhile.
  EXPECT_FALSE(Eventually([&] { return calls.load() > after_drain; }, 300ms));
  EXPECT_FALSE(Acked("flaky"));
  EXPECT_EQ(c.HeldReports(), 1);
  ASSERT_TRUE(c.CloseAndJoin(base::Context()));
  ASSERT_TRUE(c.Connect(base::Context()));
  ASSERT_TRUE(Eventually([&] { return Acked("flaky"); }));
  EXPECT_EQ(c.HeldReports(), 0);
}

TEST_F(ReportTest, StoredCursorSurvivesARestart) {
  {
    GWClient& c = MakeStoredClient(nullptr, OpenStore());
    ASSERT_TRUE(c.Connect(base::Context()));
    for (int i = 1; i <= 3; ++i) gw_->AddReplayReport(Report("r" + std::to_string(i), i));
    ASSERT_TRUE(gw_->WaitForReportAcks(3));
    Settle(c);
    ASSERT_TRUE(c.Flush(base::Context()));
    ASSERT_TRUE(c.Close());
    client_.reset();
  }
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Load(), 3);
  gw_->AddReplayReport(Report("r4", 4));
  ASSERT_TRUE(gw_->WaitForReportAcks(3));
  GWClient& c = MakeStoredClient(nullptr, store);
  EXPECT_EQ(c.LastResultCursor(), 3);
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_EQ(gw_->LastAuth()->last_result_cursor(), 3);
  ASSERT_TRUE(gw_->WaitForReportAcks(4));
  Settle(c);
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(CursorFile(), "4\n");
  // Only the report beyond the stored cursor came again.
  EXPECT_EQ(c.Stats().reports_recvd, 1);
}

// A report its handler holds back: not acknowledged, the cursor stays
// before it, the session and every other report go on, no drain error; the
// next session's replay applies it.
TEST_F(ReportTest, HeldReportKeepsTheSessionAndComesBackAfterTheNextHandshake) {
  std::atomic<bool> hold{true};
  GWClient& c = MakeStoredClient(
      [&](const ReportMessage& r) -> base::Status {
        if (r.source_seq() == "held" && hold) {
          return base::Fail(base::Error::WithCauses("resend table refused", {ErrReportHeld()}));
        }
        return base::Ok();
      },
      OpenStore());
  gw_->AddReplayReport(Report("first", 1));
  gw_->AddReplayReport(Report("held", 2));
  gw_->AddReplayReport(Report("third", 3));
  ASSERT_TRUE(c.Connect(base::Context()));
  ASSERT_TRUE(gw_->WaitForReportAcks(2));
  Settle(c);
  for (const auto& ack : gw_->ReportAcks()) EXPECT_NE(ack.source_seq(), "held");
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(gw_->SessionCount(), 1);
  EXPECT_FALSE(LogHas("Report 처리 실패"));
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 1);

  const uint64_t gate = c.CloseReportReceiveGate();
  EXPECT_TRUE(c.DrainBeforeGate(base::Context(), gate).has_value());
  ASSERT_TRUE(c.CloseAndJoin(base::Context()));

  hold = false;
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_EQ(gw_->LastAuth()->last_result_cursor(), 1);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& ack : gw_->ReportAcks())
      if (ack.source_seq() == "held") return true;
    return false;
  }));
  Settle(c);
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 3);
}

TEST_F(ReportTest, ClosedGateDropsReportsAndDrainWaitsForThoseTaken) {
  HeldHandler held;
  GWClient& c = MakeStoredClient(held.Handler(), OpenStore());
  ASSERT_TRUE(c.Connect(base::Context()));
  ASSERT_TRUE(gw_->PushReport(Report("taken", 1)));
  ASSERT_TRUE(held.WaitHeld(1));

  const uint64_t g = c.CloseReportReceiveGate();
  EXPECT_EQ(c.CloseReportReceiveGate(), g);
  ASSERT_TRUE(gw_->PushReport(Report("after-gate", 2)));
  ASSERT_TRUE(Eventually([&] { return LogHas("Report receive gate 이후 frame 보류"); }));

  std::atomic<bool> drained{false};
  base::Status drain_status;
  std::thread drainer([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    drain_status = c.DrainBeforeGate(ctx, g);
    drained = true;
  });
  EXPECT_FALSE(Eventually([&] { return drained.load(); }, 100ms));
  held.Release("taken");
  drainer.join();
  EXPECT_TRUE(drain_status.has_value());
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 1);
  EXPECT_EQ(held.Applied(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(c.IsConnected());

  ASSERT_TRUE(c.Connect(base::Context()));
  auto stale = c.DrainBeforeGate(base::Context(), g);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "report gate generation 불일치");
  EXPECT_EQ(c.CloseReportReceiveGate(), g + 1);
}

TEST_F(ReportTest, CursorWriteFailureEndsTheSessionUntilAWriteSucceeds) {
  base::FaultyFileSystem fs;
  fs.fail_rename = EIO;
  GWClient& c = MakeStoredClient(nullptr, OpenStore(&fs));
  gw_->AddReplayReport(Report("r1", 1));
  ASSERT_TRUE(c.Connect(base::Context()));
  auto signal = c.DisconnectSignal();
  ASSERT_TRUE(Eventually([&] { return signal->TryTake(); }));
  EXPECT_TRUE(LogHas("\"msg\":\"result cursor 영속화 실패\""));
  EXPECT_TRUE(Eventually([&] { return LogHas("\"cause\":\"result cursor 영속화 실패: "); }));
  auto flushed = c.Flush(base::Context());
  ASSERT_FALSE(flushed.has_value());
  EXPECT_NE(flushed.error().Message().find("rename"), std::string::npos) << flushed.error().Message();
  EXPECT_FALSE(c.QuiesceSnapshot().cursor_flushed);
  EXPECT_EQ(c.LastResultCursor(), 0);
  EXPECT_EQ(CursorFile(), "");

  fs.fail_rename = 0;
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_EQ(gw_->LastAuth()->last_result_cursor(), 0);
  ASSERT_TRUE(gw_->WaitForReportAcks(2));
  Settle(c);
  ASSERT_TRUE(c.Flush(base::Context()));
  EXPECT_EQ(c.LastResultCursor(), 1);
  EXPECT_EQ(CursorFile(), "1\n");
  EXPECT_TRUE(c.QuiesceSnapshot().cursor_flushed);
}

TEST_F(ReportTest, WithoutAStoreTheWatermarkStaysInMemory) {
  GWClientOptions o = FastOptions(gw_->Address());
  o.report_concurrency = 0;  // one worker
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_TRUE(LogHas("\"reportConcurrency\":1"));
  ASSERT_TRUE(gw_->PushReport(Report("m1", 9)));
  ASSERT_TRUE(gw_->WaitForReportAcks(1));
  ASSERT_TRUE(Eventually([&] { return c.LastResultCursor() == 9; }));
  EXPECT_FALSE(c.QuiesceSnapshot().cursor_flushed);
  auto st = c.Flush(base::Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "result cursor store required for quiesce");
  // The in-memory cursor is what the next Auth carries.
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_EQ(gw_->LastAuth()->last_result_cursor(), 9);
}

}  // namespace report_test
}  // namespace
}  // namespace agentx::client
