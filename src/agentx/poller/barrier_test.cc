// The poller as a barrier of the real quiesce coordinator: a drain cannot
// finish while one of its writes is held, succeeds once nothing is queued
// and the journal is durable, keeps polling stopped, and a resume starts it
// again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "agentx/config/config_test_util.h"
#include "agentx/db/fake_source_db.h"
#include "agentx/poller/poller.h"
#include "agentx/quiesce/coordinator.h"
#include "base/sync.h"
#include "testing/support/temp_dir.h"

namespace agentx::poller {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A real poller runs on its own thread against a fake database whose writes block on an event,
// while the main thread drives a quiesce coordinator over it. Fetched rows go out through a
// gateway that accepts everything, and a report handled on a third thread supplies the held write.
// The first drain runs into its deadline; after the release and a resume, a second one succeeds.
// The threads share only atomics and the event, and the poller must be stopped and closed before
// its journal directory is removed.
class AcceptingGateway final : public Gateway {
 public:
  bool IsConnected() const override { return true; }
  base::Status SendMessage(const kvel::v1::CanonicalMessage&) override {
    ++sends;
    return base::Ok();
  }
  bool SenderIdentityRequiredPerMessage() const override { return false; }
  std::string SenderIdentityColumn() const override { return ""; }
  // Atomic because the poller's side increments it while the test thread reads it.
  std::atomic<int> sends{0};
};

// A gateway side with nothing in flight that accepts every step.
class IdleGatewayBarrier final : public quiesce::GatewayBarrier {
 public:
  base::Status AcquireReadyGeneration(uint64_t) override { return base::Ok(); }
  base::Status CloseAndJoin(const base::Context&) override { return base::Ok(); }
  uint64_t CloseReportReceiveGate() override { return 1; }
  uint64_t CloseSendAdmission() override { return 1; }
  base::Status DrainBeforeGate(const base::Context&, uint64_t) override { return base::Ok(); }
  base::Status DrainOutbound(const base::Context&, uint64_t) override { return base::Ok(); }
  base::Status Flush(const base::Context&) override { return base::Ok(); }
  quiesce::Snapshot QuiesceSnapshot() override {
    quiesce::Snapshot s;
    // The gateway side looks finished from the start, so what a drain still waits for lies with
    // the poller.
    s.stream_closed = s.workers_joined = s.cursor_flushed = true;
    return s;
  }
  void ReleaseReadyGeneration() override {}
  uint64_t StreamGeneration() override { return 7; }
};

// Checks the condition before each 1 ms sleep, so 10000 rounds give it at least ten seconds before
// false is returned.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(PollerBarrierTest, DrainWaitsForQueuedWritesAndResumeRestartsPolling) {
  std::string tmpl = testsupport::TempRoot() + "/kvel-poller-barrier-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;

  // Every fetch returns one fresh row; its claim is held in the database
  // until the test lets it go.
  db::FakeSourceDB db;
  std::atomic<int> fetches{0};
  base::Event release;
  std::atomic<bool> hold{true};
  db.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    int n = ++fetches;
    sqldb::Rows rows;
    rows.columns = {"dest_phone", "id", "msg_body", "msg_type", "send_phone", "status"};
    // The id must be new each time: fetch 1 gives "1", fetch 2 gives "2". ClaimPending refuses a
    // key that is already claimed or in the journal, so a repeated id would not be sent again.
    rows.rows.push_back({"01012345678", std::to_string(n), "hi", "S", "0212345678", "0"});
    return rows;
  });
  db.SetExecHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    if (hold) (void)release.Wait(base::Context::Background());
    return sqldb::ExecResult{1};
  });

  config::Config cfg = config::testing::ValidConfig();
  cfg.source.db_type = "postgres";
  // In this mode a claim is recorded in the journal instead of by a status update, so messages
  // reach the gateway even while the exec handler blocks.
  cfg.state_policy.mode = "final_result_only";
  cfg.state_policy.journal_path = dir + "/journal.jsonl";
  cfg.poll_interval = 5ms;
  cfg.send_concurrency = 1;
  auto gw = std::make_shared<AcceptingGateway>();
  auto sink = std::make_shared<base::log::MemorySink>();
  auto made =
      NewPollerWithSeams(cfg, DBHandles{&db, &db}, gw, std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger()),
                         nullptr, nullptr, base::log::Logger(sink, base::log::Level::kInfo));
  ASSERT_TRUE(made) << made.error().Message();
  Poller& p = **made;
  IdleGatewayBarrier gateway;
  quiesce::Coordinator coordinator({&p}, &gateway, {});

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { p.Start(ctx); });
  // The report below names key "1", the row of the first fetch, so a send has to happen first.
  ASSERT_TRUE(WaitFor([&] { return gw->sends.load() >= 1; }));

  // A report write is held in the database: Flush must wait for it.
  std::thread report([&] {
    kvel::v1::ReportMessage r;
    r.set_source_seq("1");
    r.set_result_code("0000");
    EXPECT_TRUE(p.HandleReport(r));
  });
  // The two counts come from separate snapshots, so a write moving from queued to in flight
  // between them can be missed once; the next round sees it.
  ASSERT_TRUE(WaitFor([&] { return p.QuiesceSnapshot().db_queued + p.QuiesceSnapshot().db_in_flight > 0; }));

  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  quiesce::QuiesceOutcome failed = coordinator.BeginQuiesce(short_ctx, "test drain");
  short_cancel();
  ASSERT_FALSE(failed.status);
  // The prefix shows that the poller's flush ran out of time, not a gateway step.
  EXPECT_THAT(failed.status.error().Message(), HasSubstr("poller durable flush 실패: context deadline exceeded"));
  EXPECT_TRUE(p.IsPaused());

  // Cleared before the event is set, so writes that start after the release skip the wait.
  hold = false;
  release.Set();
  report.join();
  // Paused: no new poll cycle, so no new fetch.
  const int fetched_while_paused = fetches.load();
  // Ten poll intervals of 5 ms, enough for a running loop to show itself by fetching.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fetches.load(), fetched_while_paused);

  // A failed drain still hands out a ticket, and the poller stays paused until it is resumed with
  // it.
  ASSERT_TRUE(coordinator.Resume(failed.ticket));
  EXPECT_FALSE(p.IsPaused());
  quiesce::QuiesceOutcome ok = coordinator.BeginQuiesce(base::Context::Background(), "test drain");
  ASSERT_TRUE(ok.status) << ok.status.error().Message();
  quiesce::Snapshot s = quiesce::TicketSnapshot(ok.ticket);
  EXPECT_EQ(s.poll_claims, 0);
  EXPECT_EQ(s.db_queued + s.db_in_flight + s.db_transactions, 0);
  EXPECT_TRUE(s.journal_flushed);
  EXPECT_THAT(sink->Text(), HasSubstr("폴링 일시정지"));

  ASSERT_TRUE(coordinator.Resume(ok.ticket));
  // Read after the resume, so only a fetch later than this point can satisfy the wait.
  const int before = fetches.load();
  EXPECT_TRUE(WaitFor([&] { return fetches.load() > before; }));  // polling again

  cancel();
  loop.join();
  (void)p.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agentx::poller
