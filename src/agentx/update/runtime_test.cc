/*
 * Drives the real runtime threads against a scripted gateway and executor. Script supplies the
 * callbacks, records each heartbeat request and each claim flag under one mutex, and wakes the
 * test through a condition variable. Tests queue answers, call Start, wait for a recorded event
 * and then check the outcome queue or the recordings. Script must outlive the runtime's threads
 * because the callbacks hold a pointer to it; popping until the queue reports closed proves that
 * they have ended.
 */
#include "agentx/update/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "agentx/control/test_records.h"

namespace agentx::update {
namespace {

using std::chrono::milliseconds;

// Scripted heartbeat answers and executor results, with waits on what
// happened so tests never sleep.
struct Script {
  // Guards the members below once the runtime has started, since the callbacks use them from two
  // threads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Result<control::RuntimeHeartbeatAck>> acks;  // the last one repeats
  std::vector<control::RuntimeHeartbeatRequest> posted;
  std::vector<bool> executions;   // claim_allowed of each
  std::deque<Execution> results;  // empty: nothing to do
  base::Result<bool> pending = false;

  // The predicate runs with mu held, so it may read the members but must not lock mu itself. The
  // result is false if it still doesn't hold after 10 seconds.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }

  SafeUpdateRuntimeSettings Settings() {
    SafeUpdateRuntimeSettings s;
    s.heartbeat = [this](const base::Context&, const control::RuntimeHeartbeatRequest& r) {
      std::lock_guard lk(mu);
      // Recorded before the answer is returned, so seeing a request here doesn't yet mean that the
      // runtime has processed its answer.
      posted.push_back(r);
      cv.notify_all();
      // Needs at least one scripted answer before Start, because front() on an empty deque is
      // undefined.
      auto a = acks.front();
      if (acks.size() > 1) acks.pop_front();
      return a;
    };
    s.execute = [this](const base::Context&, bool allowed) {
      std::lock_guard lk(mu);
      executions.push_back(allowed);
      cv.notify_all();
      if (results.empty()) return Execution{};
      Execution x = results.front();
      results.pop_front();
      return x;
    };
    s.has_pending = [this]() -> base::Result<bool> {
      std::lock_guard lk(mu);
      return pending;
    };
    s.heartbeat_template = control::testing::ValidHeartbeat();
    s.status = [](const base::Context&) { return RuntimeStatus{}; };
    s.gateway_ready = [] { return true; };
    s.heartbeat_interval = milliseconds(20);
    s.command_interval = milliseconds(20);
    return s;
  }
};

control::RuntimeHeartbeatAck Ack(bool eligible, int64_t pending) {
  control::RuntimeHeartbeatAck a;
  a.ok = true;
  a.actor = "child";
  a.rollout_eligible = eligible;
  a.pending_commands = pending;
  return a;
}

// Each case starts from complete settings and breaks one: first an interval of 0, then a missing
// callback.
TEST(SafeUpdateRuntime, RequiresItsSettings) {
  Script s;
  auto settings = s.Settings();
  settings.command_interval = milliseconds(0);
  EXPECT_EQ(NewSafeUpdateRuntime(settings).error().Message(), "safe update runtime is not fully configured");
  settings = s.Settings();
  settings.status = nullptr;
  EXPECT_EQ(NewSafeUpdateRuntime(settings).error().Message(), "safe update runtime is not fully configured");
}

TEST(SafeUpdateRuntime, SamplesWaitForTheFirstHeartbeat) {
  Script s;
  s.acks = {base::Fail(base::NewError("HTTP 503"))};
  auto rt = *NewSafeUpdateRuntime(s.Settings());
  base::Context bg;
  // Start hasn't been called, so no heartbeat can set the event and the 30 ms deadline ends the
  // wait.
  auto [early, cancel] = base::WithTimeout(bg, milliseconds(30));
  EXPECT_TRUE(base::Is(rt->Sample(early).error(), base::ErrDeadlineExceeded()));
  cancel();
  auto [ctx, stop] = base::WithCancel(bg);
  auto q = rt->Start(ctx);
  auto sample = rt->Sample(bg);
  ASSERT_TRUE(sample);
  // The sample succeeds although the heartbeat failed: alive and gateway ready are true,
  // acknowledged is false.
  EXPECT_EQ(*sample, (StabilitySample{true, true, false}));
  // A failed heartbeat never lets the executor run.
  ASSERT_TRUE(s.WaitFor([&] { return s.posted.size() >= 3; }));
  EXPECT_TRUE(s.executions.empty());
  stop();
  // Pop blocks until the joiner closes the queue, which keeps the script alive for as long as the
  // threads need it.
  EXPECT_TRUE(base::Is(q->Pop(bg).error(), base::ErrQueueClosed()));
}

TEST(SafeUpdateRuntime, ClaimsOnlyWhenEligibleWithPendingCommands) {
  Script s;
  s.acks = {Ack(true, 0)};
  s.pending = true;  // the outbox owes answers: replayed without a claim
  auto rt = *NewSafeUpdateRuntime(s.Settings());
  base::Context bg;
  auto [ctx, stop] = base::WithCancel(bg);
  auto q = rt->Start(ctx);
  ASSERT_TRUE(s.WaitFor([&] { return !s.executions.empty(); }));
  // The gateway is eligible but announced 0 commands, so this run comes from the outbox alone and
  // may not claim.
  EXPECT_FALSE(s.executions[0]);
  {
    std::lock_guard lk(s.mu);
    s.pending = false;
    // Eligible with 2 pending both permits the claim and wakes the executor without waiting for
    // its tick.
    s.acks = {Ack(true, 2)};
    Execution x;
    x.outcome.claim.id = 17;
    // An error without a prepared or reconcile disposition keeps the loop running, so the test can
    // go on to watch later heartbeats.
    x.error = base::NewError("update step failed");
    s.results = {x};
  }
  ASSERT_TRUE(s.WaitFor([&] { return s.executions.size() >= 2 && s.executions.back(); }));
  // The failed execution carried command 17; heartbeats report it from now on.
  ASSERT_TRUE(s.WaitFor([&] { return !s.posted.empty() && s.posted.back().active_command_id == 17; }));
  // An execution that finds nothing resets the pending count: no claim
  // until a heartbeat announces commands again.
  {
    std::lock_guard lk(s.mu);
    s.acks = {Ack(true, 0)};
  }
  // Two more requests are needed, not one: request seen + 1 gets the new answer, and request seen
  // + 2 is sent after that answer was recorded. With seen at 10, request 12 proves that the answer
  // to request 11 took effect.
  const size_t seen = [&] {
    std::lock_guard lk(s.mu);
    return s.posted.size();
  }();
  // Once a heartbeat after the switch was answered, pending is 0 for good.
  ASSERT_TRUE(s.WaitFor([&] { return s.posted.size() >= seen + 2; }));
  const size_t from = [&] {
    std::lock_guard lk(s.mu);
    return s.executions.size();
  }();
  ASSERT_TRUE(s.WaitFor([&] { return s.posted.size() >= seen + 5; }));
  {
    std::lock_guard lk(s.mu);
    for (size_t i = from; i < s.executions.size(); ++i) EXPECT_FALSE(s.executions[i]) << i;
  }
  stop();
  EXPECT_TRUE(base::Is(q->Pop(bg).error(), base::ErrQueueClosed()));
  // A second start starts nothing.
  EXPECT_TRUE(rt->Start(bg)->Closed());
}

// The context passed to Start is never cancelled here, so the closed queue shows that the outcome
// alone stops both threads.
TEST(SafeUpdateRuntime, APreparedOrReconcileOutcomeEndsTheRuntime) {
  for (auto d : {DispositionPrepared, DispositionReconcile}) {
    Script s;
    s.acks = {Ack(true, 1)};
    Execution x;
    x.outcome.disposition = d;
    x.outcome.claim.id = 7;
    // One result is enough, since the executor returns on it and doesn't call execute again.
    s.results = {x};
    auto rt = *NewSafeUpdateRuntime(s.Settings());
    base::Context bg;
    auto q = rt->Start(bg);
    auto got = q->Pop(bg);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->disposition, d);
    EXPECT_EQ(got->claim.id, 7);
    EXPECT_TRUE(base::Is(q->Pop(bg).error(), base::ErrQueueClosed()));
    EXPECT_EQ(rt->UpdateState(), d == DispositionPrepared ? "prepared" : "failed");
  }
  // An unreadable outbox ends the runtime even without eligibility or pending commands, because
  // has_pending is checked before the claim decision. Its error arrives inside a reconcile outcome
  // and execute isn't called.
  Script s;
  s.acks = {Ack(false, 0)};
  s.pending = base::Fail(base::NewError("control outbox corrupt"));
  auto rt = *NewSafeUpdateRuntime(s.Settings());
  base::Context bg;
  auto q = rt->Start(bg);
  auto got = q->Pop(bg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->disposition, DispositionReconcile);
  EXPECT_EQ(got->err->Message(), "control outbox corrupt");
  // The queue closes once both tasks are joined: only then may the script go.
  EXPECT_TRUE(base::Is(q->Pop(bg).error(), base::ErrQueueClosed()));
}

// Checks that live values replace those of the template, while service_id, which BuildRequest
// doesn't touch, still comes from it.
TEST(SafeUpdateRuntime, HeartbeatCarriesTheLiveMembers) {
  Script s;
  s.acks = {Ack(false, 0)};
  auto settings = s.Settings();
  settings.drain_eligible = [] { return false; };
  settings.status = [](const base::Context&) {
    RuntimeStatus st;
    st.gateway_ok = true;
    st.journal_pending_count = 4;
    st.last_error = "x";
    return st;
  };
  auto rt = *NewSafeUpdateRuntime(settings);
  base::Context bg;
  auto [ctx, stop] = base::WithCancel(bg);
  auto q = rt->Start(ctx);
  ASSERT_TRUE(s.WaitFor([&] { return !s.posted.empty(); }));
  stop();
  std::lock_guard lk(s.mu);
  // The first request is built before any execution could claim a command, hence state idle and
  // command id 0.
  const auto& r = s.posted[0];
  EXPECT_FALSE(r.drain_eligible);
  EXPECT_EQ(r.gateway_ok, std::optional<bool>(true));
  // The status callback leaves this at its default, yet the request carries an explicit false, not
  // an unset value.
  EXPECT_EQ(r.customer_db_ok, std::optional<bool>(false));
  EXPECT_EQ(r.journal_pending_count, 4);
  EXPECT_EQ(r.update_state, "idle");
  EXPECT_EQ(r.active_command_id, 0);
  EXPECT_EQ(r.service_id, "svc-1");
}

}  // namespace
}  // namespace agentx::update
