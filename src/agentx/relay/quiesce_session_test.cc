// The quiesce lifecycle over a real gateway client and the connection task:
// a pause closes the session and stops polling, a resume reconnects and
// polls again only on the new session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agentx/client/gw_client.h"
#include "agentx/client/result_cursor_store.h"
#include "agentx/quiesce/coordinator.h"
#include "agentx/quiesce/fakes_test.h"
#include "agentx/quiesce/lifecycle.h"
#include "agentx/relay/adapters.h"
#include "agentx/relay/connection_task.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/support/temp_dir.h"

namespace agentx::relay {
namespace {
namespace quiesce_session_test {

using namespace std::chrono_literals;

// Stands in for a session's poller. Start blocks until its context ends, so `running` is 1 exactly
// while a session polls, and `starts` keeps the total across sessions.
class CountingPoller : public SessionPoller {
 public:
  void Start(const base::Context& ctx) override {
    ++running;
    ++starts;
    ctx.Wait();
    --running;
  }
  uint64_t BeginPause(std::string_view) override { return 0; }
  std::atomic<int> running{0}, starts{0};
};

// Tries up to 2000 times with 5 ms between, about 10 seconds in all, and checks once more after
// the last sleep so a late change still counts.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(QuiesceSessionTest, PauseClosesTheSessionAndResumeNeedsAFreshOne) {
  auto started = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto fake = std::move(*started);
  std::string tmpl = testsupport::TempRoot() + "/kvel-relay-quiesce-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  auto store = client::NewResultCursorStore(dir + "/result-cursor");
  ASSERT_TRUE(store) << store.error().Message();
  auto gw = client::NewGWClient(fake->Address(), "agent-1", "token",
                                [](const kvel::v1::ReportMessage&) { return base::Status(base::Ok()); },
                                base::log::Logger(), {client::WithResultCursorStore(*store)});
  quiesce::testing::CallLog log;
  // The coordinator pauses this fake, while the connection task below runs a CountingPoller the
  // coordinator does not know. Polling that stops there therefore comes from the task ending the
  // session, not from the coordinator's pause.
  quiesce::testing::FakePoller barrier("p", &log);
  auto gw_barrier = GatewayBarrierOf(gw.get());
  quiesce::Coordinator coord({&barrier}, gw_barrier.get(), {});
  quiesce::RuntimeQuiesceLifecycle life(
      &coord, [g = gw.get()](const base::Context& ctx, uint64_t gen) { return g->WaitFreshReady(ctx, gen); }, 10s);

  CountingPoller poller;
  auto session_gw = SessionGatewayOf(gw.get());
  ConnectionTaskParams params;
  params.gateway = session_gw.get();
  params.lifecycle = &life;
  // Delays of 10 to 50 ms keep the reconnect quick and let the hold check below use a short sleep.
  params.reconnect = {
      .initial_delay = 10ms, .max_delay = 50ms, .multiplier = 2, .max_retries = 0, .jitter_factor = 0.2};
  params.pollers = {&poller};
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  params.root_cancel = cancel;
  base::Event done;
  std::jthread task([&] { RunConnectionTask(&done, root, params); });

  // The pause must meet a live session; before this point there may be none to close.
  ASSERT_TRUE(Eventually([&] { return poller.running.load() == 1; }));
  auto [qctx, qcancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto out = life.BeginPause(qctx, "test pause");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_TRUE(out.ticket->Snapshot().stream_closed);
  // The poller leaves Start on another thread, so its exit may come after BeginPause has returned.
  ASSERT_TRUE(Eventually([&] { return poller.running.load() == 0; }));
  ASSERT_TRUE(fake->WaitForEndedSessions(1));
  // Twice the longest reconnect delay of 50 ms, so a task that failed to hold would have had time
  // to open a second session.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake->SessionCount(), 1);  // held: no reconnect while quiesced
  EXPECT_EQ(poller.starts.load(), 1);

  auto [rctx, rcancel] = base::WithTimeout(base::Context::Background(), 10s);
  ASSERT_TRUE(life.Resume(rctx));
  EXPECT_FALSE(barrier.paused());
  // Waiting for the poller first settles the two counters read next: session 2 must exist before
  // start 2 can happen.
  ASSERT_TRUE(Eventually([&] { return poller.running.load() == 1; }));
  EXPECT_EQ(fake->SessionCount(), 2);
  EXPECT_EQ(poller.starts.load(), 2);

  cancel();
  ASSERT_TRUE(done.WaitFor(10s));
  // The task uses the gateway client through session_gw, so it is joined before the client is
  // closed.
  task.join();
  (void)gw->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace quiesce_session_test
}  // namespace
}  // namespace agentx::relay
