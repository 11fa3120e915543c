/*
 * Exercises the lifecycle gate on top of a real Coordinator with a fake poller and gateway. The
 * tests follow the two flags, the held ticket and the poller's pause through successful, failed
 * and recovered quiesces. No session comes back by itself: a test either calls TryConnect directly
 * or runs a connector thread, which gets through only once reconnection is allowed.
 */
#include "agentx/quiesce/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agentx/quiesce/fakes_test.h"

namespace agentx::quiesce {
namespace {
namespace lifecycle_test {

using testing::CallLog;
using testing::FakeGateway;
using testing::FakePoller;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

// The waiter captures `this`, so a Rig must stay where it was built. The 200 ms limit bounds
// automatic recovery and keeps the test of a failed recovery short.
struct Rig {
  CallLog log;
  FakePoller p1{"p1", &log};
  FakeGateway gw{&log};
  Coordinator coord{{&p1}, &gw, {}};
  RuntimeQuiesceLifecycle life{
      &coord, [this](const base::Context& ctx, uint64_t g) { return gw.WaitFreshReady(ctx, g); }, 200ms};
  Rig() { gw.Connect(); }

  // What the connection task does: one attempt through the gate.
  bool TryConnect() {
    // The result tells whether the gate let the attempt through, not how it ended; the connect
    // function here always succeeds.
    auto [allowed, st] = life.ConnectIfAllowed([&] {
      gw.Connect();
      return base::Status(base::Ok());
    });
    return allowed;
  }
};

TEST(LifecycleTest, PauseHoldsUntilResumeOnAFreshSession) {
  Rig r;
  auto out = r.life.BeginPause(base::Context::Background(), "pause");
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(r.life.IsQuiescing());
  EXPECT_FALSE(r.life.ReconnectAllowed());
  EXPECT_FALSE(r.TryConnect());  // quiesced: no connection attempt runs
  EXPECT_EQ(r.life.HeldTicket(), out.ticket);

  // Refused before the executor is called, so the ticket of the first pause is not overwritten.
  auto second = r.life.BeginQuiesce(base::Context::Background(), "again");
  EXPECT_FALSE(second.ticket);
  EXPECT_EQ(second.status.error().Message(), "quiesce already active");
  EXPECT_EQ(r.life.HeldTicket(), out.ticket);

  // Resume allows reconnection and waits for the fresh session.
  std::jthread connector([&] {
    while (!r.life.ReconnectAllowed()) std::this_thread::sleep_for(1ms);
    // Opens session 2, which ends the wait inside Resume, as session 1 was the one drained.
    EXPECT_TRUE(r.TryConnect());
  });
  ASSERT_TRUE(r.life.Resume(base::Context::Background()));
  connector.join();
  EXPECT_FALSE(r.life.IsQuiescing());
  EXPECT_FALSE(r.life.ReconnectAllowed());
  EXPECT_FALSE(r.p1.paused());
  EXPECT_FALSE(r.life.HeldTicket());
  EXPECT_EQ(r.life.Resume(base::Context::Background()).error().Message(), "resume 가능한 quiesce ticket 없음");
}

TEST(LifecycleTest, FailedPauseStaysInForce) {
  Rig r;
  // The failure comes late in the drain, but the ticket is still kept, and without recovery
  // nothing lifts the pause.
  r.gw.FailStep("Flush", base::Error("disk"));
  auto out = r.life.BeginPause(base::Context::Background(), "stop");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "result cursor flush 실패: disk");
  ASSERT_TRUE(out.ticket);
  EXPECT_TRUE(r.life.IsQuiescing());
  // Reconnection stays forbidden, because only Resume or an automatic recovery allows it.
  EXPECT_FALSE(r.TryConnect());
  EXPECT_TRUE(r.p1.paused());
}

TEST(LifecycleTest, FailedDrainRecoversOnAReachableGateway) {
  Rig r;
  r.gw.FailStep("DrainBeforeGate", base::Error("stuck"));
  std::atomic<bool> stop{false};
  // A connection task: connects whenever the gate allows and the session is down.
  std::jthread connector([&] {
    while (!stop) {
      // Attempts made before recovery starts are refused and repeated 1 ms later. The closed()
      // check keeps the loop from opening further sessions once one is up.
      if (r.gw.closed()) r.TryConnect();
      std::this_thread::sleep_for(1ms);
    }
  });
  auto out = r.life.BeginQuiesce(base::Context::Background(), "drain");
  stop = true;
  // The quiesce still reports its own failure after a successful recovery, without any added text;
  // the recovery shows only in the state checked below.
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "report drain 실패: stuck");
  EXPECT_FALSE(r.life.IsQuiescing());
  EXPECT_FALSE(r.p1.paused());
  EXPECT_TRUE(out.ticket->consumed());
}

TEST(LifecycleTest, FailedRecoveryKeepsReconnectionAllowed) {
  Rig r;
  r.gw.FailStep("DrainOutbound", base::Error("stuck"));
  // No connection task: the gateway never comes back within the limit.
  auto out = r.life.BeginQuiesce(base::Context::Background(), "update");
  ASSERT_FALSE(out.status);
  // Both errors appear, the drain's first. The deadline is the Rig's 200 ms, as the caller's
  // context has none.
  EXPECT_EQ(out.status.error().Message(),
            "Gateway outbound drain 실패: stuck; automatic quiesce recovery failed: context deadline exceeded");
  EXPECT_TRUE(r.life.IsQuiescing());
  EXPECT_TRUE(r.life.ReconnectAllowed());
  EXPECT_TRUE(r.p1.paused());

  // Resume while unreachable ends with its context; the quiesce stays.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto st = r.life.Resume(ctx);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
  EXPECT_TRUE(r.life.IsQuiescing());
  // The gate is still open after the failed recovery, so session 2 can start and the same ticket
  // can then be resumed.
  EXPECT_TRUE(r.TryConnect());
  EXPECT_TRUE(r.life.Resume(base::Context::Background()));
  EXPECT_FALSE(r.p1.paused());
}

TEST(LifecycleTest, NoTicketReturnsToRunning) {
  Rig r;
  Coordinator unconfigured({&r.p1}, nullptr, {});
  RuntimeQuiesceLifecycle life(&unconfigured, nullptr, 0ns);
  auto out = life.BeginPause(base::Context::Background(), "x");
  EXPECT_EQ(out.status.error().Message(), "quiesce coordinator 미구성");
  // No ticket was issued, so the quiescing flag is cleared again.
  EXPECT_FALSE(life.IsQuiescing());

  RuntimeQuiesceLifecycle none(nullptr, nullptr, 0ns);
  EXPECT_EQ(none.BeginQuiesce(base::Context::Background(), "x").status.error().Message(), "quiesce executor 미구성");
  EXPECT_EQ(none.Resume(base::Context::Background()).error().Message(), "quiesce executor 미구성");
  // A missing connect function is an error in itself, unlike a refusal by the gate, which returns
  // an ok status.
  auto [allowed, st] = none.ConnectIfAllowed(nullptr);
  EXPECT_FALSE(allowed);
  EXPECT_EQ(st.error().Message(), "Gateway Connect 함수 미구성");

  // A pause without a fresh-session waiter cannot be resumed.
  Coordinator coord({&r.p1}, &r.gw, {});
  // The missing waiter does not matter to the pause itself; it is first needed, and reported, by
  // Resume.
  RuntimeQuiesceLifecycle nowaiter(&coord, nullptr, 0ns);
  ASSERT_TRUE(nowaiter.BeginPause(base::Context::Background(), "x").status);
  EXPECT_EQ(nowaiter.Resume(base::Context::Background()).error().Message(), "fresh Gateway Ready waiter 미구성");
  EXPECT_TRUE(nowaiter.IsQuiescing());
}

TEST(LifecycleTest, QuiesceWaitsForAConnectionAttemptInProgress) {
  Rig r;
  std::atomic<bool> in_attempt{false}, release{false}, quiesced{false};
  std::jthread attempt([&] {
    // The attempt holds the gate in shared mode until `release` is set, and BeginPause needs it
    // exclusively.
    r.life.ConnectIfAllowed([&] {
      in_attempt = true;
      while (!release) std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(quiesced.load());
      return base::Status(base::Ok());
    });
  });
  while (!in_attempt) std::this_thread::sleep_for(1ms);
  std::jthread q([&] {
    auto out = r.life.BeginPause(base::Context::Background(), "p");
    quiesced = true;
    EXPECT_TRUE(out.status);
  });
  // Gives q time to reach the gate. If q is slower, the check below still holds, so timing cannot
  // make it fail wrongly.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(quiesced.load());
  // Lets the attempt end and then the pause. Both threads are joined on leaving the test and would
  // otherwise block there.
  release = true;
}

}  // namespace lifecycle_test
}  // namespace
}  // namespace agentx::quiesce
