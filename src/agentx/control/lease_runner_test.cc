/*
 * Drives the lease runner with a virtual clock and a scripted renewer, so that time passes only
 * when a test says so. A typical test builds a runner, starts it, reads the deadline of the timer
 * it armed, advances the clock to that deadline and waits for the renewal call or for the runner's
 * end before checking. Both helpers are used from the test's thread and the runner's, so each
 * guards its state with a mutex and signals a condition variable. The waits for timers and calls
 * are bounded in real time, so a runner that hangs there fails the test. The last tests cover
 * construction, the system timer and the error classification without the fixture.
 */
#include "agentx/control/lease_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>

#include "agentx/control/errors.h"
#include "agentx/control/test_records.h"

namespace agentx::control {
namespace {
namespace lease_runner_test {

using namespace testing;  // NOLINT
using std::chrono::milliseconds;
using std::chrono::seconds;

// Virtual time: timers fire only when the test advances the clock.
class VirtualTime : public TimerSource {
 public:
  explicit VirtualTime(base::Time start) : now_(start) {}

  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void After(std::chrono::nanoseconds d, std::function<void()> fire) override {
    {
      std::lock_guard lock(mu_);
      // Even a zero delay is only recorded here. It fires at the next AdvanceTo, which may be to
      // the same instant.
      timers_.push_back({now_ + d, std::move(fire)});
      // Entries stay after their timers have fired, so the n-th deadline can be read at any later
      // point.
      armed_.push_back(now_ + d);
    }
    cv_.notify_all();
  }
  // Waits until `n` timers have been armed in all; the deadline of the n-th.
  base::Time WaitArmed(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, seconds(10), [&] { return armed_.size() >= n; })) << "timer " << n;
    // After a time-out the expectation has already failed; the default time avoids reading past
    // the end.
    return armed_.size() >= n ? armed_[n - 1] : base::Time{};
  }
  size_t Armed() {
    std::lock_guard lock(mu_);
    return armed_.size();
  }
  // Fires the due timers on the calling thread, in the order they were armed rather than by
  // deadline.
  void AdvanceTo(base::Time t) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ = t;
      for (auto it = timers_.begin(); it != timers_.end();) {
        // A timer due exactly at the new time fires too, which lets tests advance straight to the
        // value from WaitArmed.
        if (it->first <= now_) {
          due.push_back(std::move(it->second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Run after the lock is released, so a callback could arm a new timer without a deadlock.
    for (auto& f : due) f();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Time now_;
  std::vector<std::pair<base::Time, std::function<void()>>> timers_;
  std::vector<base::Time> armed_;
};

// Answers renewals from a script; records each call.
class ScriptedRenewer : public LeaseRenewer {
 public:
  using Step = std::function<base::Result<Lease>(const base::Context&)>;
  // Calls take the scripted steps in order and then use the fallback for the rest.
  base::Result<Lease> RenewLease(const base::Context& ctx, const LeaseRef& ref, std::string_view key) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      // Recorded before the step runs, so WaitCalls returns when a call has begun, not when it has
      // been answered.
      keys_.push_back(std::string(key));
      refs_.push_back(ref);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      } else {
        // Copied, not moved, because later calls need the fallback again.
        step = fallback_;
      }
    }
    cv_.notify_all();
    // Runs without the lock, since a step may block while the test reads the keys or waits for
    // calls.
    return step(ctx);
  }
  void Push(Step s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  void Fallback(Step s) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(s);
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return keys_.size() >= n; });
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  // With the script used up the runner sees an unknown outcome and arms a retry, which stays
  // pending until the clock moves.
  Step fallback_ = [](const base::Context&) -> base::Result<Lease> { return base::Fail(ErrTransportUnknown); };
  std::vector<std::string> keys_;
  std::vector<LeaseRef> refs_;
};

ScriptedRenewer::Step Answer(Lease l) {
  return [l](const base::Context&) -> base::Result<Lease> { return l; };
}
ScriptedRenewer::Step Error(base::Error e) {
  return [e](const base::Context&) -> base::Result<Lease> { return base::Fail(e); };
}

LeaseRef Ref() { return ValidLeaseRef(); }  // command 7, epoch 1, lease-1

class LeaseRunnerTest : public ::testing::Test {
 protected:
  void Make(const char* start, Lease lease = ValidLease(), LeaseRef ref = Ref()) {
    clock_ = std::make_shared<VirtualTime>(At(start));
    // The same VirtualTime serves as clock and timer source, so the runner's idea of now and its
    // deadlines agree.
    auto r = NewLeaseRunnerForTest(
        renewer_.get(), "renew:7:1", [c = clock_] { return c->Now(); }, clock_, ref, lease);
    ASSERT_TRUE(r) << r.error().Message();
    runner_ = std::move(*r);
  }
  void TearDown() override {
    // Also runs when a failed assertion ended the test early. A test may have reset the runner
    // itself, hence the check.
    if (runner_) {
      runner_->Stop();
      runner_->Wait();
    }
  }

  // Declared before runner_ and so destroyed after it, because the runner holds a raw pointer to
  // the renewer.
  std::unique_ptr<ScriptedRenewer> renewer_ = std::make_unique<ScriptedRenewer>();
  std::shared_ptr<VirtualTime> clock_;
  std::unique_ptr<LeaseRunner> runner_;
};

TEST_F(LeaseRunnerTest, FirstRenewalAtTwoThirdsOfTheLease) {
  Make("2026-01-02T12:00:00Z");
  runner_->Start(base::Context::Background());
  EXPECT_EQ(clock_->WaitArmed(1), At("2026-01-02T12:01:00Z"));
  runner_.reset();

  // Ten seconds after the due time, so the delay is cut to zero instead of going negative.
  Make("2026-01-02T12:01:10Z");
  renewer_->Push(Answer(ValidLease("2026-01-02T12:01:10Z", "2026-01-02T12:02:40Z")));
  runner_->Start(base::Context::Background());
  EXPECT_EQ(clock_->WaitArmed(1), At("2026-01-02T12:01:10Z"));  // overdue: at once
  clock_->AdvanceTo(At("2026-01-02T12:01:10Z"));
  ASSERT_TRUE(renewer_->WaitCalls(1));
  // The new lease runs 90 s from 12:01:10, and two thirds of that is 60 s.
  EXPECT_EQ(clock_->WaitArmed(2), At("2026-01-02T12:02:10Z"));
  EXPECT_TRUE(runner_->EnsureStageAllowed());
}

TEST_F(LeaseRunnerTest, UnknownOutcomesRetryWithTheSameKeyUntilTheLeaseRunsOut) {
  // 4.5 s lease: due at 3 s, retried at 4 s, then only the 0.5 s left.
  Make("2026-01-02T12:00:00Z", ValidLease("2026-01-02T12:00:00Z", "2026-01-02T12:00:04.5Z"));
  renewer_->Push(Error(base::NewError("HTTP 500: boom")));  // counts as unknown
  renewer_->Fallback(Error(WrapSentinel(ErrTransportUnknown, "dial tcp")));
  base::Context lease_ctx = runner_->Start(base::Context::Background());
  const char* expected[] = {"2026-01-02T12:00:03Z", "2026-01-02T12:00:04Z", "2026-01-02T12:00:04.5Z"};
  // 2 * 4.5 / 3 = 3 s gives the first deadline. With 1.5 s left the retry waits the full second,
  // and with 0.5 s left it waits just that. After the third failure nothing is left and the runner
  // gives up.
  for (size_t i = 0; i < 3; ++i) {
    const base::Time due = clock_->WaitArmed(i + 1);
    EXPECT_EQ(due, At(expected[i])) << i;
    clock_->AdvanceTo(due);
    ASSERT_TRUE(renewer_->WaitCalls(i + 1));
  }
  // There is no Stop before this, so it returns only if the loop has ended by itself.
  runner_->Wait();
  EXPECT_EQ(renewer_->Keys(), std::vector<std::string>(3, "renew:7:1"));
  EXPECT_TRUE(lease_ctx.Done());
  EXPECT_TRUE(runner_->EnsureStageAllowed().error().SameAs(ErrExpired));
}

TEST_F(LeaseRunnerTest, FinalRenewalOutcomes) {
  // The times are valid here and in the next lease, so the epoch or the id alone causes the
  // refusal.
  Lease other_epoch = ValidLease("2026-01-02T12:01:00Z", "2026-01-02T12:02:30Z");
  other_epoch.lease_epoch = 2;
  Lease other_id = ValidLease("2026-01-02T12:01:00Z", "2026-01-02T12:02:30Z");
  other_id.lease_id = "lease-2";
  // The same instants as above, but written with an offset instead of Z, which the validation
  // refuses.
  Lease offset = ValidLease("2026-01-02T12:01:00+00:00", "2026-01-02T12:02:30+00:00");
  // Well formed and in order, so it passes the validation and is caught by Loop's separate expiry
  // check.
  Lease past = ValidLease("2026-01-02T11:00:00Z", "2026-01-02T11:01:30Z");
  struct Case {
    const char* name;
    ScriptedRenewer::Step step;
    const base::Error* want;
  };
  const Case cases[] = {
      {"412", Error(ErrStaleLease), &ErrStaleLease},
      {"409 wrapped", Error(base::Wrap(ErrConflict, "renew")), &ErrConflict},
      {"410", Error(ErrExpired), &ErrExpired},
      {"bound", Error(ErrBoundExceeded), &ErrBoundExceeded},
      {"other epoch", Answer(other_epoch), &ErrStaleLease},
      {"other lease id", Answer(other_id), &ErrStaleLease},
      {"times with +00:00", Answer(offset), &ErrStaleLease},
      {"already expired", Answer(past), &ErrExpired},
  };
  for (const auto& c : cases) {
    // The previous runner is already gone at this point, so none still points at the renewer being
    // replaced.
    renewer_ = std::make_unique<ScriptedRenewer>();
    Make("2026-01-02T12:00:00Z");
    renewer_->Push(c.step);
    base::Context lease_ctx = runner_->Start(base::Context::Background());
    clock_->AdvanceTo(clock_->WaitArmed(1));
    // Returns without a Stop because a final outcome ends the loop.
    runner_->Wait();
    auto st = runner_->EnsureStageAllowed();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().SameAs(*c.want)) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(lease_ctx.Done()) << c.name;
    runner_.reset();
  }
}

TEST_F(LeaseRunnerTest, NextKeyFollowsEpochAndIssueTime) {
  LeaseRef ref = Ref();
  // The reference and both leases must carry the same epoch, or the validation would refuse them.
  ref.lease_epoch = 2;
  Lease first = ValidLease("1970-01-01T00:00:00Z", "1970-01-01T00:01:30Z");
  first.lease_epoch = 2;
  // Issued at 1 s with a period of 149 s, so it is due about 100.3 s after the Unix epoch. When
  // the same lease comes back at that moment it is already due, and the third timer has no delay.
  Lease renewed = ValidLease("1970-01-01T00:00:01Z", "1970-01-01T00:02:30Z");
  renewed.lease_epoch = 2;
  Make("1970-01-01T00:00:00Z", first, ref);
  renewer_->Push(Answer(renewed));
  renewer_->Push(Answer(renewed));  // the same issue time again
  runner_->Start(base::Context::Background());
  for (size_t i = 1; i <= 3; ++i) {
    clock_->AdvanceTo(clock_->WaitArmed(i));
    ASSERT_TRUE(renewer_->WaitCalls(i));
  }
  // The issue time of 1 s is 1000000000 ns. The repeated answer leads to the same key, since
  // nothing in the key counts the renewals.
  EXPECT_EQ(renewer_->Keys(), (std::vector<std::string>{"renew:7:1", "renew:7:2:1000000000", "renew:7:2:1000000000"}));
}

TEST_F(LeaseRunnerTest, StageMarginIsThirtySeconds) {
  // The runner is not started: the margin is worked out from the clock at the time of the
  // question. Here 30.001 s are left, and one millisecond later exactly 30 s, which is refused.
  Make("2026-01-02T12:00:00Z", ValidLease("2026-01-02T12:00:00Z", "2026-01-02T12:00:30.001Z"));
  EXPECT_TRUE(runner_->EnsureStageAllowed());
  clock_->AdvanceTo(At("2026-01-02T12:00:00.001Z"));
  EXPECT_TRUE(runner_->EnsureStageAllowed().error().SameAs(ErrExpired));
}

TEST_F(LeaseRunnerTest, HandoffAcceptance) {
  Make("2026-01-02T12:00:00Z");
  runner_->Start(base::Context::Background());
  const HandoffReceipt r = ValidHandoffReceipt();
  HandoffReceipt same_epoch = r;
  // The runner's lease is at epoch 1, so a receipt that still says 1 shows no handoff.
  same_epoch.lease_epoch = 1;
  EXPECT_TRUE(runner_->AcceptHandoff("handoff-7", "fence-2", same_epoch).error().SameAs(ErrStaleLease));
  HandoffReceipt child_owned = r;
  child_owned.handoff_state = "child_owned";
  EXPECT_TRUE(runner_->AcceptHandoff("handoff-7", "fence-2", child_owned).error().SameAs(ErrStaleLease));
  EXPECT_TRUE(runner_->EnsureStageAllowed());  // still ours, still renewing

  EXPECT_TRUE(runner_->AcceptHandoff("handoff-7", "fence-2", r));
  // Repeating the accepted handoff succeeds, so a caller may retry after losing the first result.
  EXPECT_TRUE(runner_->AcceptHandoff("handoff-7", "fence-2", r));
  HandoffReceipt other_fence = r;
  other_fence.execution_fence_id = "fence-3";
  // Argument and receipt agree on the fence here, but it is not the accepted one. In the next call
  // the argument disagrees with the receipt itself.
  EXPECT_TRUE(runner_->AcceptHandoff("handoff-7", "fence-3", other_fence).error().SameAs(ErrConflict));
  EXPECT_TRUE(runner_->AcceptHandoff("handoff-7", "fence-3", r).error().SameAs(ErrConflict));
  EXPECT_TRUE(runner_->EnsureStageAllowed().error().SameAs(ErrStaleLease));
  // Accepting the handoff stopped the loop. The clock was not advanced, so the first timer did not
  // fire.
  runner_->Wait();  // renewing ended without a renewal
  EXPECT_TRUE(renewer_->Keys().empty());
  runner_->Stop();
  runner_->Stop();
}

TEST_F(LeaseRunnerTest, HandoffDuringRenewalDiscardsItsResult) {
  Make("2026-01-02T12:00:00Z");
  base::Event release;
  // Holds the renewal open until the handoff has been accepted. The conflict it then returns would
  // otherwise be final.
  renewer_->Push([&](const base::Context&) -> base::Result<Lease> {
    (void)release.Wait(base::Context::Background());
    return base::Fail(ErrConflict);
  });
  runner_->Start(base::Context::Background());
  clock_->AdvanceTo(clock_->WaitArmed(1));
  // Makes sure the renewal is in progress, so the handoff overtakes it rather than preventing it.
  ASSERT_TRUE(renewer_->WaitCalls(1));
  const HandoffReceipt r = ValidHandoffReceipt();
  ASSERT_TRUE(runner_->AcceptHandoff("handoff-7", "fence-2", r));
  release.Set();
  // Also ends the runner's use of `release`, which the step captured by reference.
  runner_->Wait();
  EXPECT_TRUE(runner_->EnsureStageAllowed().error().SameAs(ErrStaleLease));  // not the conflict
}

TEST_F(LeaseRunnerTest, ParentCancellationEndsWithoutLatching) {
  // This 3 min lease is due at 12:02:00. That leaves 60 s, so the 30 s margin cannot be what
  // decides the stage check at the end.
  Make("2026-01-02T12:00:00Z", ValidLease("2026-01-02T12:00:00Z", "2026-01-02T12:03:00Z"));
  // Returns once the context is cancelled, with the unknown outcome that would normally lead to a
  // retry.
  renewer_->Push([](const base::Context& ctx) -> base::Result<Lease> {
    (void)ctx.WaitFor(seconds(10));
    return base::Fail(WrapSentinel(ErrTransportUnknown, "context canceled"));
  });
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  runner_->Start(parent);
  clock_->AdvanceTo(clock_->WaitArmed(1));
  ASSERT_TRUE(renewer_->WaitCalls(1));
  cancel();
  runner_->Wait();
  EXPECT_TRUE(runner_->EnsureStageAllowed());
  // Still just the first timer: the cancelled renewal armed no retry.
  EXPECT_EQ(clock_->Armed(), 1u);
}

TEST(LeaseRunnerConstruction, Checks) {
  ScriptedRenewer renewer;
  auto timers = NewSystemTimerSource();
  LeaseClock clock = [] { return base::Now(); };
  // Each failing case has one bad argument and is otherwise valid, so its error can be traced to
  // that argument.
  EXPECT_EQ(NewLeaseRunnerForTest(nullptr, "k", clock, timers, Ref(), ValidLease()).error().Message(),
            "lease runner 미구성");
  EXPECT_EQ(NewLeaseRunnerForTest(&renewer, "k", nullptr, timers, Ref(), ValidLease()).error().Message(),
            "lease runner 미구성");
  // The space makes the key invalid.
  EXPECT_EQ(NewLeaseRunnerForTest(&renewer, "renew 7", clock, timers, Ref(), ValidLease()).error().Message(),
            "invalid lease idempotency key");
  Lease supervisor = ValidLease();
  supervisor.lease_owner = "supervisor";
  EXPECT_TRUE(NewLeaseRunnerForTest(&renewer, "k", clock, timers, Ref(), supervisor).error().SameAs(ErrStaleLease));
  auto r = NewLeaseRunnerForTest(&renewer, "k", clock, timers, Ref(), ValidLease());
  ASSERT_TRUE(r);
  (*r)->Wait();  // never started: returns at once
  (*r)->Stop();
  (*r)->Stop();
}

TEST(LeaseRunnerSystemTimer, RenewsOnRealTime) {
  ScriptedRenewer renewer;
  const base::Time now = base::Now();
  // The period is 1200 ms and two thirds are 800 ms. The lease began 1000 ms ago, so the renewal
  // is overdue and runs at once.
  Lease lease{"child", "lease-1", 1, WireTime::UTC(now - milliseconds(1000)), WireTime::UTC(now + milliseconds(200))};
  // Puts the following renewal about 40 minutes ahead, so Stop has to end the wait long before
  // that timer.
  Lease next{"child", "lease-1", 1, WireTime::UTC(now), WireTime::UTC(now + std::chrono::hours(1))};
  renewer.Push(Answer(next));
  auto r = NewLeaseRunnerForTest(
      &renewer, "renew:7:1", [] { return base::Now(); }, NewSystemTimerSource(), Ref(), lease);
  ASSERT_TRUE(r);
  (*r)->Start(base::Context::Background());
  ASSERT_TRUE(renewer.WaitCalls(1));
  (*r)->Stop();
  (*r)->Wait();
}

TEST(NormalizeLeaseRenewErrorTest, Classification) {
  EXPECT_TRUE(NormalizeLeaseRenewError(base::Wrap(ErrStaleLease, "x")).SameAs(ErrStaleLease));
  EXPECT_TRUE(NormalizeLeaseRenewError(WrapSentinel(ErrTransportUnknown, "dial")).SameAs(ErrTransportUnknown));
  // An error without a sentinel loses its own text and becomes the unknown outcome.
  const base::Error other = NormalizeLeaseRenewError(base::NewError("invalid lease reference"));
  EXPECT_TRUE(base::Is(other, ErrTransportUnknown));
  EXPECT_EQ(other.Message(), "transport unknown: lease renew");
  // Several sentinels: the first in the fixed order wins.
  auto joined = base::Join({ErrExpired, ErrStaleLease});
  // ErrExpired was joined first, yet ErrStaleLease is returned: the order of the checks decides,
  // not the order within the error.
  EXPECT_TRUE(NormalizeLeaseRenewError(*joined).SameAs(ErrStaleLease));
}

}  // namespace lease_runner_test
}  // namespace
}  // namespace agentx::control
