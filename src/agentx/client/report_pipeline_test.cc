// ReportPipeline on its own, over a stream that refuses every write: the
// gate and its drain, and what a failed handler or a lost ReportAck leaves.
#include "agentx/client/report_pipeline.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agentx/client/test_support.h"
#include "base/sync.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/support/eventually.h"

namespace agentx::client {
namespace {
namespace report_pipeline_test {

class ReportPipelineTest : public ::testing::Test {
 protected:
  ReportPipeline::Deps Deps(ReportHandler handler) {
    return ReportPipeline::Deps{std::move(handler), base::log::Logger(), &cursor_, [] { return true; }};
  }

  CursorKeeper cursor_{nullptr, std::make_shared<BackgroundTasks>()};
  // No stream was opened: every write fails, as on a broken session.
  std::shared_ptr<FrameWriter> writer_ = std::make_shared<FrameWriter>(std::make_shared<Transport>());
};

TEST_F(ReportPipelineTest, DrainReportsWhatTheSessionCouldNotAcknowledge) {
  ReportPipeline p(2, 8, Deps([](const kvel::v1::ReportMessage& r) -> base::Status {
                     if (r.source_seq() == "bad") return base::Fail(base::NewError("no such row"));
                     return base::Ok();
                   }));
  base::TaskGroup workers;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  p.Reopen(5);
  auto queue = p.Start(ctx, writer_, 5, workers);
  ASSERT_TRUE(p.Enqueue(ctx, queue.get(), fakegateway::FakeGateway::MakeReport("bad", 1), 5));
  ASSERT_TRUE(p.Enqueue(ctx, queue.get(), fakegateway::FakeGateway::MakeReport("good", 2), 5));

  const uint64_t gate = p.CloseGate();
  EXPECT_EQ(p.CloseGate(), gate);
  auto refused = p.Enqueue(ctx, queue.get(), fakegateway::FakeGateway::MakeReport("late", 3), 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrReportGateClosed()));

  auto drained = p.Drain(ctx, gate);
  ASSERT_FALSE(drained.has_value());
  const std::string text = drained.error().Message();
  // A report its handler could not apply is left unacknowledged (the
  // gateway has it and replays it): no drain error. A lost acknowledgement
  // is one, and leaves the cursor behind; the session itself is ended by
  // its receive task, which is not part of this pipeline.
  EXPECT_EQ(text.find("no such row"), std::string::npos) << text;
  EXPECT_NE(text.find("ReportAck 처리 실패: result_cursor=2"), std::string::npos) << text;
  ReportPipeline::Counts c = p.Snapshot();
  EXPECT_EQ(c.queued + c.in_flight + c.acks_pending, 0);
  EXPECT_EQ(cursor_.Last(), 0);

  // The next attempt reopens the gate: the old drain no longer matches, and
  // late work of session 5 leaves session 6's counts alone.
  p.Reopen(6);
  auto stale = p.Drain(ctx, gate);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "report gate generation 불일치");
  EXPECT_FALSE(p.AddWriterPending(5));
  EXPECT_FALSE(p.FinishWriter(5, true, base::NewError("late")));
  const uint64_t gate2 = p.CloseGate();
  EXPECT_EQ(gate2, gate + 1);
  EXPECT_TRUE(p.Drain(ctx, gate2));
  cancel();
  workers.Join();
}

// Two batch workers: while one is held up in its handler, the other takes
// every report that comes, those of a burst and those that come one by one
// later; a worker that could not take all that was queued leaves the rest to
// the idle one. No report waits in the queue for the busy worker.
TEST_F(ReportPipelineTest, AnIdleWorkerTakesWhatComesWhileTheOtherIsBusy) {
  for (size_t max_batch : {size_t{1}, size_t{2}, size_t{500}}) {
    SCOPED_TRACE(max_batch);
    std::mutex mu;
    std::set<std::string> handled;
    base::Event blocked, release;
    ReportPipeline::Deps deps = Deps(nullptr);
    deps.max_batch = max_batch;
    deps.batch_handler = [&](std::span<const kvel::v1::ReportMessage> reports) {
      std::vector<base::Status> out;
      for (const auto& r : reports) {
        {
          std::lock_guard lk(mu);
          handled.insert(r.source_seq());
        }
        if (r.source_seq() == "hold") {
          blocked.Set();
          (void)release.Wait(base::Context());
        }
        out.push_back(base::Ok());
      }
      return out;
    };
    auto seen = [&](const std::vector<std::string>& want) {
      std::lock_guard lk(mu);
      for (const auto& w : want) {
        if (!handled.contains(w)) return false;
      }
      return true;
    };
    ReportPipeline p(8, 64, std::move(deps));
    base::TaskGroup workers;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    p.Reopen(1);
    auto queue = p.Start(ctx, writer_, 1, workers);
    int64_t cursor = 0;
    auto enqueue = [&](const std::string& seq) {
      ASSERT_TRUE(p.Enqueue(ctx, queue.get(), fakegateway::FakeGateway::MakeReport(seq, ++cursor), 1));
    };
    enqueue("hold");
    ASSERT_TRUE(blocked.WaitFor(testsupport::kDefaultWait));
    std::vector<std::string> burst = {"a1", "a2", "a3", "a4", "a5"};
    for (const auto& seq : burst) enqueue(seq);
    EXPECT_TRUE(testsupport::Eventually([&] { return seen(burst); })) << "a burst waited for the busy worker";
    for (const std::string seq : {"b1", "b2", "b3"}) {
      enqueue(seq);
      EXPECT_TRUE(testsupport::Eventually([&] { return seen({seq}); })) << seq << " waited for the busy worker";
    }
    release.Set();
    cancel();
    workers.Join();
  }
}

}  // namespace report_pipeline_test
}  // namespace
}  // namespace agentx::client
