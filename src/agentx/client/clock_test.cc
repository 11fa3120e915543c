// The clock seam: virtual time fires timers in order and wakes sleepers;
// the system clock fires real timers.
#include "agentx/client/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agentx/client/test_support.h"

namespace agentx::client {
namespace {
namespace clock_test {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(ManualClockTest, AdvanceRunsDueTimersInOrderAndSkipsCancelledOnes) {
  ManualClock clock;
  const TimePoint t0 = clock.Now();
  const int64_t wall0 = clock.UnixNanos();
  std::vector<int> fired;
  clock.Schedule(t0 + 3s, [&] { fired.push_back(3); });
  clock.Schedule(t0 + 1s, [&] { fired.push_back(1); });
  const uint64_t dropped = clock.Schedule(t0 + 2s, [&] { fired.push_back(2); });
  // A timer armed by a timer, already due, runs in the same Advance.
  clock.Schedule(t0 + 1500ms, [&] { clock.Schedule(t0 + 1600ms, [&] { fired.push_back(16); }); });
  EXPECT_TRUE(clock.Cancel(dropped));
  EXPECT_FALSE(clock.Cancel(dropped));

  clock.Advance(2500ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 16}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(500ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 16, 3}));
  EXPECT_EQ(clock.Now(), t0 + 3s);
  EXPECT_EQ(clock.UnixNanos() - wall0, 3'000'000'000);
}

TEST(ManualClockTest, SleepUntilWakesOnTimeOrOnTheContext) {
  ManualClock clock;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = SleepUntil(clock, base::Context(), clock.Now() + 10s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(9s);
  EXPECT_FALSE(Eventually([&] { return result.load() != -1; }, 50ms));
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread cancelled([&, ctx = ctx] { result = SleepUntil(clock, ctx, clock.Now() + 10s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  cancelled.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the sleeper's timer went with it
  EXPECT_FALSE(SleepUntil(clock, base::Context(), clock.Now()));
}

TEST(SystemClockTest, FiresTimersAndHonoursCancel) {
  Clock& clock = SystemClock();
  std::atomic<int> fired{0};
  const uint64_t later = clock.Schedule(clock.Now() + 1h, [&] { fired += 100; });
  clock.Schedule(clock.Now() + 1ms, [&] { fired += 1; });
  EXPECT_TRUE(Eventually([&] { return fired.load() == 1; }));
  EXPECT_TRUE(clock.Cancel(later));
  {
    // Far enough ahead that a loaded machine cannot reach it before the
    // scope ends.
    ScopedTimer scoped(&clock, clock.Now() + 1h, [&] { fired += 10; });
  }
  // An earlier timer armed after a later one still wakes the thread.
  clock.Schedule(clock.Now() + 2ms, [&] { fired += 1000; });
  EXPECT_TRUE(Eventually([&] { return fired.load() >= 1001; }));
  EXPECT_EQ(fired.load() % 100, 1);  // the scoped timer was cancelled
}

TEST(ManualClockTest, ScopedTimerIsCancelledWithItsScope) {
  ManualClock clock;
  bool fired = false;
  {
    ScopedTimer scoped(&clock, clock.Now() + 1ms, [&] { fired = true; });
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_FALSE(fired);
}

}  // namespace clock_test
}  // namespace
}  // namespace agentx::client
