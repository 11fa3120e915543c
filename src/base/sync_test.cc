#include "base/sync.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr auto kSyncWaitBound = 30s;  // bound for waits that must end

std::pair<Context, CancelFunc> Canceled() {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  return {ctx, cancel};
}

TEST(EventTest, SetWakesEveryWaiter) {
  Event ev;
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (ev.Wait(Context())) woke.fetch_add(1);
      });
    }
    ev.Set();
  }
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0s));
  // A set event wins over an ended context.
  auto [ctx, cancel] = Canceled();
  EXPECT_TRUE(ev.Wait(ctx));
}

TEST(EventTest, WaitEndsWithTheContext) {
  Event ev;
  auto [ctx, cancel] = Canceled();
  auto st = ev.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));

  auto [timed, cancel_timed] = WithTimeout(Context(), 10ms);
  st = ev.Wait(timed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(ev.WaitFor(1ms));
}

// A wait that ends while the context is being cancelled on another thread
// must neither deadlock nor touch freed state.
TEST(EventTest, SetRacingWithCancel) {
  for (int i = 0; i < 300; ++i) {
    Event ev;
    auto [ctx, cancel] = WithCancel(Context());
    std::jthread waiter([&ev, ctx = ctx] { (void)ev.Wait(ctx); });
    std::jthread setter([&ev] { ev.Set(); });
    std::jthread canceller([c = cancel] { c(); });
  }
}

TEST(BroadcastTest, WaitChange) {
  Broadcast b;
  uint64_t g0 = b.Generation();
  EXPECT_TRUE(b.WaitChange(Context(), g0 + 5));  // already different
  std::jthread t([&] { b.Notify(); });
  ASSERT_TRUE(b.WaitChange(Context(), g0));
  EXPECT_GT(b.Generation(), g0);
  t.join();
  EXPECT_FALSE(b.WaitChangeFor(b.Generation(), 1ms));
  auto [ctx, cancel] = Canceled();
  auto st = b.WaitChange(ctx, b.Generation());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
}

TEST(SignalTest, CoalescesAndTakes) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());  // two notifies, one wake-up

  s.Notify();
  EXPECT_TRUE(s.Take(Context()));
  EXPECT_FALSE(s.TakeFor(Context(), 1ms));

  std::jthread t([&] { s.Notify(); });
  EXPECT_TRUE(s.TakeFor(Context(), kSyncWaitBound));
  t.join();

  auto [ctx, cancel] = Canceled();
  EXPECT_FALSE(s.Take(ctx));
  EXPECT_FALSE(s.TakeFor(ctx, kSyncWaitBound));
  s.Notify();
  EXPECT_TRUE(s.TakeFor(ctx, kSyncWaitBound));  // a pending signal is still taken
}

TEST(BoundedQueueTest, CapacityCloseAndDrain) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.Push(Context(), "a"));
  EXPECT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Size(), 2u);

  // A full queue blocks the pusher until the context ends.
  auto [timed, cancel_timed] = WithTimeout(Context(), 10ms);
  auto st = q.Push(timed, "c");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));

  q.Close();
  EXPECT_TRUE(q.Closed());
  st = q.Push(Context(), "d");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrQueueClosed()));
  EXPECT_FALSE(q.TryPush("d"));
  // What was queued is still delivered, in order, then closed.
  EXPECT_EQ(q.Pop(Context()).value(), "a");
  EXPECT_EQ(q.TryPop().value(), "b");
  auto end = q.Pop(Context());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "queue closed");
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueueTest, BlockedCallsWakeUp) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::jthread popper([&] { EXPECT_EQ(q.Pop(Context()).value(), 1); });
  ASSERT_TRUE(q.Push(Context(), 2));  // waits for the popper
  popper.join();
  EXPECT_EQ(q.Pop(Context()).value(), 2);

  std::jthread closer([&] { q.Close(); });
  auto r = q.Pop(Context());  // empty: ends with the close
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrQueueClosed()));
}

TEST(BoundedQueueTest, EndedContextOnEmptyQueue) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Canceled();
  auto r = q.Pop(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  ASSERT_TRUE(q.TryPush(5));
  EXPECT_EQ(q.Pop(ctx).value(), 5);  // an available item wins over the end
}

TEST(BoundedQueueTest, ManyProducersAndConsumers) {
  BoundedQueue<int> q(4);
  std::atomic<long> sum{0};
  {
    TaskGroup g;
    for (int p = 0; p < 3; ++p) {
      g.Go([&, p] {
        for (int i = 1; i <= 100; ++i) ASSERT_TRUE(q.Push(Context(), p * 1000 + i));
      });
    }
    TaskGroup consumers;
    for (int c = 0; c < 2; ++c) {
      consumers.Go([&] {
        for (;;) {
          auto r = q.Pop(Context());
          if (!r) return;
          sum.fetch_add(*r);
        }
      });
    }
    g.Join();
    q.Close();
  }
  // 3 producers: 100 values each of p*1000 + 1..100.
  EXPECT_EQ(sum.load(), 3 * 5050 + 100 * (0 + 1000 + 2000));
}

TEST(ResultSlotTest, FirstSetWins) {
  ResultSlot<std::string> slot;
  EXPECT_FALSE(slot.HasValue());
  EXPECT_FALSE(slot.WaitFor(1ms));
  std::jthread t([&] { EXPECT_TRUE(slot.Set("first")); });
  EXPECT_EQ(slot.Wait(Context()).value(), "first");
  t.join();
  EXPECT_FALSE(slot.Set("second"));
  EXPECT_EQ(slot.WaitFor(0s).value(), "first");

  ResultSlot<int> empty;
  auto [ctx, cancel] = Canceled();
  auto r = empty.Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(TaskGroupTest, JoinWithinBoundsTheWait) {
  TaskGroup g;
  Event release;
  std::atomic<int> done{0};
  g.Go([&] { done.fetch_add(1); });
  g.Go([&] {
    (void)release.Wait(Context());
    done.fetch_add(1);
  });
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(g.JoinWithin(ctx));
  EXPECT_GE(g.Running(), 1u);
  release.Set();
  EXPECT_TRUE(g.JoinWithin(Context()));
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(g.Running(), 0u);
  g.Go([&] { done.fetch_add(1); });
  g.Join();
  EXPECT_EQ(done.load(), 3);
}

// Tasks that start further tasks of their group while Join runs (a chain,
// each link starting the next and ending): Join returns only after the last
// link ended, whether the links were started before or during the join.
TEST(TaskGroupTest, JoinWaitsForTasksStartedWhileItRuns) {
  constexpr int kLinks = 40;
  for (int round = 0; round < 5; ++round) {
    TaskGroup g;
    std::atomic<int> done{0};
    std::function<void(int)> link = [&](int i) {
      if (i + 1 < kLinks) g.Go([&, i] { link(i + 1); });
      done.fetch_add(1);
    };
    g.Go([&] { link(0); });
    g.Join();
    EXPECT_EQ(done.load(), kLinks) << "round " << round;
    EXPECT_EQ(g.Running(), 0u);
  }
}

}  // namespace
}  // namespace base
