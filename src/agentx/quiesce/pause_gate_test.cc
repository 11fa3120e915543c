/*
 * Drives the pause gate through its public calls: admission, draining, generation checks, the
 * two-step resume, cancelled waits and unbalanced ends. Each test builds its own gate, so the
 * first pause in each is generation 1. Calls that are expected to block run on their own threads
 * through std::async, and the test polls their futures to see that they are still waiting. The
 * last test replaces these fixed sequences with worker threads racing repeated pause, wait and
 * resume rounds.
 */
#include "agentx/quiesce/pause_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testing/support/eventually.h"

namespace agentx::quiesce {
namespace {

using ::testing::HasSubstr;

PauseGate::Texts TestTexts() {
  // A different text for each failure lets a test tell which check refused the call. Designated
  // initializers must keep the declaration order of Texts.
  return {.generation_mismatch = "gate generation mismatch",
          .work_underflow = "gate work underflow",
          .stale_generation = [](uint64_t requested, uint64_t current) {
            return fmt::format("stale gate generation={} current={}", requested, current);
          }};
}

template <typename T>
bool Ready(const std::future<T>& f) {
  // A zero timeout polls without blocking. A slow thread can only make this false, so the
  // EXPECT_FALSE checks on it do not depend on scheduling speed.
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(PauseGateTest, PauseKeepsOutNewWorkAndWaitsForRunningWork) {
  PauseGate gate(TestTexts());
  ASSERT_TRUE(gate.BeginWork());
  ASSERT_TRUE(gate.BeginWork());

  // Pause returns with two units still running: it only closes the gate, and the waiting is left
  // to WaitIdle.
  const auto first = gate.Pause();
  EXPECT_TRUE(first.started);
  EXPECT_EQ(first.generation, 1u);
  const auto again = gate.Pause();
  EXPECT_FALSE(again.started);
  EXPECT_EQ(again.generation, 1u);
  EXPECT_TRUE(gate.Paused());
  EXPECT_EQ(gate.PausedGeneration(), std::optional<uint64_t>(1));
  // A refused unit is not counted, so InFlight stays at 2 and no EndWork is owed for it.
  EXPECT_FALSE(gate.BeginWork());
  EXPECT_EQ(gate.InFlight(), 2);

  auto idle = std::async(std::launch::async, [&] { return gate.WaitIdle(base::Context::Background(), 1); });
  gate.EndWork();
  // One unit still runs, so the waiter cannot have succeeded.
  EXPECT_FALSE(Ready(idle));
  // The count goes from 1 to 0 here, which is what lets the waiter finish and get() return.
  gate.EndWork();
  base::Status st = idle.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(gate.InFlight(), 0);
  EXPECT_TRUE(gate.CheckInvariant());
}

TEST(PauseGateTest, ResumeOnlyForThePausedGeneration) {
  PauseGate gate(TestTexts());
  // Requested and current are both 0, yet the call fails: matching the number is not enough, the
  // gate must also be paused.
  auto stale = gate.Resume(0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "stale gate generation=0 current=0");

  const uint64_t g1 = gate.Pause().generation;
  // The refused Resume must not keep the lock, or the later Resume(g1) on this thread could not
  // get through.
  auto wrong = gate.Resume(g1 + 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "stale gate generation=2 current=1");
  EXPECT_TRUE(gate.Paused());

  ASSERT_TRUE(gate.Resume(g1));
  EXPECT_FALSE(gate.Paused());
  EXPECT_EQ(gate.PausedGeneration(), std::nullopt);
  EXPECT_TRUE(gate.BeginWork());
  gate.EndWork();

  // The same generation cannot lift a later pause, and waiting under an
  // ended pause fails at once.
  auto after = gate.WaitIdle(base::Context::Background(), g1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "gate generation mismatch");
  // Numbers are not reused: g1 is 1 and g2 is 2, so a late Resume(1) cannot open the gate during
  // the second pause.
  const uint64_t g2 = gate.Pause().generation;
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_FALSE(gate.Resume(g1));
  auto old_wait = gate.WaitIdle(base::Context::Background(), g1);
  ASSERT_FALSE(old_wait);
  EXPECT_EQ(old_wait.error().Message(), "gate generation mismatch");
  EXPECT_TRUE(gate.Resume(g2));
}

TEST(PauseGateTest, AcquireHoldsOffWorkUntilReleased) {
  PauseGate gate(TestTexts());
  const uint64_t g = gate.Pause().generation;
  // Taken before the two threads start, so both must queue behind the lock. Release has to come
  // from this same thread.
  ASSERT_TRUE(gate.Acquire(g));
  auto work = std::async(std::launch::async, [&] { return gate.BeginWork(); });
  auto pause = std::async(std::launch::async, [&] { return gate.Pause(); });
  // Commit marks the gate open but keeps the lock, so opening alone lets nobody through.
  gate.Commit();
  // Still held: neither caller can have passed the lock.
  EXPECT_FALSE(Ready(work));
  EXPECT_FALSE(Ready(pause));
  gate.Release();
  const bool admitted = work.get();
  const auto p = pause.get();
  // Whichever came first after the release decides; both orders are sound.
  if (p.started) {
    // With g at 1 the new pause is generation 2, whether the unit was admitted before it or
    // refused after it.
    EXPECT_EQ(p.generation, g + 1);
  }
  // Only an admitted unit may be ended; an extra EndWork would record an underflow and fail the
  // check below.
  if (admitted) gate.EndWork();
  EXPECT_TRUE(gate.CheckInvariant());
}

TEST(PauseGateTest, WaitEndsWithItsContext) {
  PauseGate gate(TestTexts());
  ASSERT_TRUE(gate.BeginWork());
  // The admitted unit keeps running until after the cancel, so only the context can end the wait.
  const uint64_t g = gate.Pause().generation;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto idle = std::async(std::launch::async, [&, c = ctx] { return gate.WaitIdle(c, g); });
  EXPECT_FALSE(Ready(idle));
  cancel();
  base::Status st = idle.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  // The unit that was running is untouched and the gate stays paused.
  EXPECT_EQ(gate.InFlight(), 1);
  EXPECT_TRUE(gate.Paused());
  // The cancelled wait did not use up the pause: once the unit ends, waiting again for the same
  // generation succeeds.
  gate.EndWork();
  EXPECT_TRUE(gate.WaitIdle(base::Context::Background(), g));
}

TEST(PauseGateTest, UnbalancedEndIsAStickyError) {
  PauseGate gate(TestTexts());
  // Nothing was begun, so both calls are surplus. The count stays at 0 instead of reaching -2, and
  // each call adds its own line to the error.
  gate.EndWork();
  gate.EndWork();
  EXPECT_EQ(gate.InFlight(), 0);
  auto st = gate.CheckInvariant();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "gate work underflow\ngate work underflow");
  const uint64_t g = gate.Pause().generation;
  // The generation matches and nothing is in flight, so only the recorded error can make this wait
  // fail.
  auto idle = gate.WaitIdle(base::Context::Background(), g);
  ASSERT_FALSE(idle);
  EXPECT_THAT(idle.error().Message(), HasSubstr("gate work underflow"));
  // A resume is still possible; the error stays.
  EXPECT_TRUE(gate.Resume(g));
  EXPECT_FALSE(gate.CheckInvariant());
}

// Workers enter and leave the gate while a coordinator pauses, waits for
// idleness and resumes over and over: after each successful wait no worker
// is inside until the resume.
TEST(PauseGateTest, ConcurrentWorkersAndPauses) {
  PauseGate gate(TestTexts());
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<int64_t> admitted{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        if (!gate.BeginWork()) {
          std::this_thread::yield();
          continue;
        }
        // Raised after admission and lowered before EndWork, so a worker counted here is also
        // counted by the gate. That order is what makes inside == 0 a valid check after WaitIdle.
        inside.fetch_add(1);
        admitted.fetch_add(1);
        inside.fetch_sub(1);
        gate.EndWork();
      }
    });
  }
  // Several pausers at once share one generation per pause.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::future<PauseGate::PauseResult>> pauses;
    // One of the three racing calls closes the gate and the other two find it closed. In the first
    // round that gives generation 1 three times, with started true once.
    for (int i = 0; i < 3; ++i) pauses.push_back(std::async(std::launch::async, [&] { return gate.Pause(); }));
    int started = 0;
    uint64_t g = 0;
    for (auto& f : pauses) {
      auto r = f.get();
      started += r.started;
      // Zero means no result has been read yet, which works because generations start at 1.
      if (g != 0) {
        EXPECT_EQ(r.generation, g);
      }
      g = r.generation;
    }
    ASSERT_EQ(started, 1);
    ASSERT_TRUE(gate.WaitIdle(base::Context::Background(), g));
    ASSERT_EQ(inside.load(), 0);
    ASSERT_EQ(gate.InFlight(), 0);
    ASSERT_TRUE(gate.Resume(g));
  }
  // The rounds may finish before a worker was ever admitted. The gate is open now, so wait for one
  // admission before stopping, or the test could pass without any contention.
  ASSERT_TRUE(testsupport::Eventually([&] { return admitted.load() > 0; }));
  stop.store(true);
  // Destroying the jthreads joins them. The loops watch only stop, so it must be set first; the
  // final counts are read after every worker has left.
  workers.clear();
  EXPECT_TRUE(gate.CheckInvariant());
  EXPECT_EQ(gate.InFlight(), 0);
}

}  // namespace
}  // namespace agentx::quiesce
