/*
 * Tests the context tree: how an end travels from parent to child, which error and cause it
 * carries, and when callbacks run. Cancels made on the test's own thread are checked straight
 * away, since they reach the children before they return. Deadlines and cancels on other threads
 * are awaited through the context or by joining the thread, and the races are repeated many times
 * to meet different interleavings.
 */
#include "base/context.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must end; never an assertion on speed.
constexpr auto kLong = 30s;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  // A background context has no state to hold the callback, so the handle is empty and the
  // function is dropped.
  CancelCallback cb = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [root, cancel_root] = WithCancel(Context());
  auto [mid, cancel_mid] = WithCancel(root);
  // Two levels below the root and with a one-hour timer of its own, so a cancelled error here must
  // have come from mid.
  auto [leaf, cancel_leaf] = WithTimeout(mid, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());
  ASSERT_TRUE(mid.Err());
  ASSERT_TRUE(leaf.Err());
  EXPECT_TRUE(Is(*leaf.Err(), ErrCanceled()));
  EXPECT_EQ(leaf.Err()->Message(), "context canceled");

  // mid and leaf have already ended and keep their first error; only sibling still has something
  // to learn.
  cancel_root();
  ASSERT_TRUE(sibling.Err());
  EXPECT_TRUE(Is(*sibling.Err(), ErrCanceled()));
  cancel_root();  // repeated cancels do nothing
  cancel_leaf();
  EXPECT_TRUE(Is(*leaf.Err(), ErrCanceled()));
  cancel_sibling();

  // A child of an ended parent is born ended.
  auto [late, cancel_late] = WithCancel(root);
  // Ended inside WithCancel itself: registering on an ended parent runs the callback at once.
  EXPECT_TRUE(late.Done());
  cancel_late();
}

// A child that only inherits its parent's deadline must not end before the
// parent does: callers read the parent's error once a child is done.
TEST(ContextTest, InheritedDeadlineNeverEndsTheChildFirst) {
  for (int i = 0; i < 2000; ++i) {
    // One microsecond lets the deadline pass before, during or after the child's creation,
    // depending on the round.
    auto [ctx, cancel] = WithTimeout(Context(), 1us);
    auto [child, cancel_child] = WithCancel(ctx);
    // The order of the two reads matters: once the child is seen ended, the parent must already
    // show its error.
    if (child.Err()) {
      ASSERT_TRUE(ctx.Err()) << "round " << i;
    }
    EXPECT_TRUE(child.WaitFor(kLong));
    ASSERT_TRUE(child.Err());
    EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
    cancel_child();
    cancel();
  }
}

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // Waits on the child, which has no timer of its own, so this also proves that the parent's end
  // is passed on. The parent records its error before it runs callbacks, so ctx can be read next
  // without waiting.
  EXPECT_TRUE(child.WaitFor(kLong));
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(*ctx.Cause(), ErrDeadlineExceeded()));
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  cancel_child();
}

// The deadline thread sleeps on through cancelled deadlines; a deadline set
// afterwards, earlier or later than the one it sleeps towards, still fires.
TEST(ContextTest, DeadlineFiresAfterCancelledOnes) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> cancelled;  // set, then cancelled at once
    std::chrono::milliseconds last;
  };
  const std::vector<Case> cases = {
      {"earlier than a cancelled long one", {3600000ms}, 20ms},
      {"later than a cancelled short one", {30ms}, 80ms},
      {"after many set and cancelled like polls", std::vector<std::chrono::milliseconds>(50, 40ms), 20ms},
      {"with nothing cancelled", {}, 10ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (auto d : tc.cancelled) {
      auto [ctx, cancel] = WithTimeout(Context(), d);
      // Removes the deadline without waking the timer thread, which may go on sleeping towards a
      // time that no longer matters.
      cancel();
    }
    auto [ctx, cancel] = WithTimeout(Context(), tc.last);
    // In the first case the thread may be asleep for an hour, far longer than this bound, so the
    // test fails unless the new 20 ms deadline wakes it. In the second it may wake at 30 ms, find
    // nothing due and must sleep again until 80 ms.
    EXPECT_TRUE(ctx.WaitFor(kLong));
    ASSERT_TRUE(ctx.Err());
    EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
    cancel();
  }
}

TEST(ContextTest, DeadlineInThePastAndEarlierParentDeadline) {
  auto [past, cancel_past] = WithDeadline(Context(), Clock::now() - 1s);
  // No wait is needed: a deadline already past cancels the context during creation, without the
  // timer thread.
  ASSERT_TRUE(past.Err());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded()));

  auto [parent, cancel_parent] = WithTimeout(Context(), 1h);
  // Two hours lies beyond the parent's one, so the child takes the parent's deadline; the
  // one-minute child keeps its own.
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [tighter, cancel_tighter] = WithTimeout(parent, 1min);
  EXPECT_LT(*tighter.Deadline(), *parent.Deadline());
  cancel_parent();
  // Both report a cancel rather than a deadline, since the parent ended before any of the timers.
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(*tighter.Err(), ErrCanceled()));
  cancel_past();
  cancel_child();
  cancel_tighter();
}

TEST(ContextTest, CauseReachesChildren) {
  const Error why = NewError("shutting down");
  auto [ctx, cancel] = WithCancelCause(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(why);
  // The cause travels beside the error and does not replace it: Err() stays "context canceled" at
  // both levels.
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled()));
  EXPECT_TRUE(ctx.Cause()->SameAs(why));
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_TRUE(child.Cause()->SameAs(why));
  cancel(NewError("later"));  // the first cause stays
  EXPECT_TRUE(ctx.Cause()->SameAs(why));

  auto [plain, cancel_plain] = WithCancelCause(Context());
  // Without a cause, Cause() falls back to the error itself.
  cancel_plain(std::nullopt);
  EXPECT_TRUE(Is(*plain.Cause(), ErrCanceled()));
  cancel_child();
}

TEST(ContextTest, OnDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context());
  int runs = 0;
  int dropped = 0;
  CancelCallback cb = ctx.OnDone([&] { ++runs; });
  CancelCallback gone = ctx.OnDone([&] { ++dropped; });
  // Reset before the cancel removes the callback, so dropped stays 0 while the other one runs once
  // despite two cancels.
  gone.Reset();
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);

  bool immediate = false;
  // The function runs inside OnDone, on this thread, so the flag can be checked on the next line.
  CancelCallback late = ctx.OnDone([&] { immediate = true; });
  EXPECT_TRUE(immediate);
}

TEST(ContextTest, CallbackMayResetItselfAndCancelOthers) {
  auto [a, cancel_a] = WithCancel(Context());
  auto [b, cancel_b] = WithCancel(Context());
  // Declared before the registration because the callback refers to the very handle that OnDone
  // returns.
  CancelCallback self;
  bool b_seen = false;
  CancelCallback on_b = b.OnDone([&] { b_seen = true; });
  self = a.OnDone([&, cancel_b = cancel_b] {
    self.Reset();  // from inside its own callback: must not wait for itself
    cancel_b();
  });
  // Everything below runs nested on this thread: a's callback cancels b, which runs b's callback,
  // so both results stand when the call returns.
  cancel_a();
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(b_seen);
}

// Unregistering while another thread cancels: after Reset returns the
// callback is not running, so the state it touches may be freed at once
// (AddressSanitizer reports a use after free otherwise).
TEST(ContextTest, ResetRacingWithCancelIsSafe) {
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    // On the heap, so that freeing it while the callback still used it would be noticed.
    auto state = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* raw = state.get();
    CancelCallback cb = ctx.OnDone([raw] {
      for (int k = 0; k < 50; ++k) raw->fetch_add(1);
    });
    std::jthread canceller([cancel = cancel] { cancel(); });
    // Depending on the round, this comes before the callback, which then never runs, while it
    // runs, when Reset waits, or after it. The thread is joined at the end of the round, before
    // the context goes.
    cb.Reset();
    state.reset();
  }
}

TEST(ContextTest, ConcurrentCancelOfParentAndChild) {
  for (int i = 0; i < 200; ++i) {
    auto [parent, cancel_parent] = WithCancel(Context());
    auto [child, cancel_child] = WithCancel(parent);
    {
      std::jthread t1([c = cancel_parent] { c(); });
      std::jthread t2([c = cancel_child] { c(); });
    }
    ASSERT_TRUE(child.Done());
    ASSERT_TRUE(parent.Done());
  }
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t([c = cancel] { c(); });
  // The cancel may come before or after this call. Wait tests the state under the lock before
  // sleeping, so an early cancel is not missed.
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  // No time is left to wait, yet the answer is true because the context has ended.
  EXPECT_TRUE(ctx.WaitUntil(Clock::now()));
}

TEST(ContextTest, WithoutCancelIgnoresParentEnd) {
  auto [parent, cancel] = WithTimeout(Context(), 1h);
  // Keeps nothing of the parent, neither its end nor its deadline.
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  // A detached context can still be the root of a new tree whose child ends by its own cancel.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.WaitFor(1ms));
  cancel_child();
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace base
