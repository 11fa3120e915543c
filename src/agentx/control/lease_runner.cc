/*
 * Renews a lease from a background thread and decides whether further stages may start. Start arms
 * the first timer and launches Loop, which sleeps on the shared Wake state, renews when a timer
 * fires, checks and stores the answer, and arms the next timer. Loop ends on a stop, a cancelled
 * context, an accepted handoff or a final failure. One mutex guards the lease, key, error and
 * ownership, and a second one inside Wake guards the timer and stop flags. Destruction stops the
 * loop and then waits for it.
 */
#include "agentx/control/lease_runner.h"

#include <fmt/format.h>

#include "agentx/control/errors.h"
#include "agentx/control/rules.h"

namespace agentx::control {

base::Error NormalizeLeaseRenewError(const base::Error& err) {
  for (const base::Error* s : {&ErrStaleLease, &ErrConflict, &ErrExpired, &ErrBoundExceeded, &ErrTransportUnknown}) {
    if (base::Is(err, *s)) return *s;
  }
  // An unlisted error, such as an HTTP 500, therefore lands in Loop's retry branch instead of
  // ending the lease.
  return WrapSentinel(ErrTransportUnknown, "lease renew");
}

// Applied to the first lease and to each renewed one, so a renewal must keep the lease id and
// epoch. It does not look at the current time; Loop checks expiry itself.
base::Status ValidateRunnerLease(const LeaseRef& ref, const Lease& lease) {
  const bool ok = ref.command_id > 0 && ref.credential_generation > 0 && ref.release_id > 0 &&
                  ref.actor == kActorChild && IsDigest(ref.release_digest) && lease.lease_owner == ref.actor &&
                  !lease.lease_id.empty() && lease.lease_id == ref.lease_id && lease.lease_epoch > 0 &&
                  lease.lease_epoch == ref.lease_epoch && lease.lease_issued_at.present && lease.lease_issued_at.zulu &&
                  lease.lease_expires_at.present && lease.lease_expires_at.zulu &&
                  lease.lease_expires_at.time > lease.lease_issued_at.time;
  return ok ? base::Ok() : base::Fail(ErrStaleLease);
}

std::chrono::nanoseconds RenewalDelay(base::Time now, const Lease& lease) {
  const auto period = lease.lease_expires_at.time - lease.lease_issued_at.time;
  // A lease from 12:00:00 to 12:01:30 has a period of 90 s, so it is due after 2 * 90 / 3 = 60 s,
  // at 12:01:00.
  const base::Time due = lease.lease_issued_at.time + (2 * period) / 3;
  return due > now ? std::chrono::nanoseconds(due - now) : std::chrono::nanoseconds(0);
}

base::Result<std::unique_ptr<LeaseRunner>> NewLeaseRunnerForTest(LeaseRenewer* renewer, std::string first_key,
                                                                 LeaseClock now, std::shared_ptr<TimerSource> after,
                                                                 LeaseRef ref, Lease lease) {
  if (!renewer || !now || !after) return base::Fail(base::NewError("lease runner 미구성"));
  if (!IsIdentifier(first_key)) return base::Fail(base::NewError("invalid lease idempotency key"));
  if (auto st = ValidateRunnerLease(ref, lease); !st) return base::Fail(st.error());
  // The constructor is private, so make_unique cannot reach it; this function is a friend.
  return std::unique_ptr<LeaseRunner>(new LeaseRunner(renewer, std::move(first_key), std::move(now), std::move(after),
                                                      std::move(ref), std::move(lease)));
}

LeaseRunner::LeaseRunner(LeaseRenewer* renewer, std::string key, LeaseClock now, std::shared_ptr<TimerSource> after,
                         LeaseRef ref, Lease lease)
    : renewer_(renewer),
      ref_(std::move(ref)),
      lease_(std::move(lease)),
      key_(std::move(key)),
      now_(std::move(now)),
      after_(std::move(after)) {}

LeaseRunner::~LeaseRunner() {
  // Stop does not cancel the context, so a renewal already in progress runs to its end before Wait
  // returns.
  Stop();
  Wait();
}

base::Context LeaseRunner::Start(const base::Context& parent) {
  std::chrono::nanoseconds first;
  {
    std::lock_guard lock(mu_);
    // The parent passed to a repeated call is ignored.
    if (started_) return ctx_;
    started_ = true;
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    first = RenewalDelay(now_(), lease_);
  }
  // Start runs on the executor's task only, so nothing else reads ctx_ or
  // task_ before the renewal task exists.
  Arm(first);
  // A timer that fires before the thread waits is not lost: it leaves `fired` set, and Loop tests
  // that before sleeping.
  task_ = std::jthread([this] { Loop(); });
  return ctx_;
}

void LeaseRunner::Arm(std::chrono::nanoseconds d) {
  uint64_t gen;
  {
    std::lock_guard lock(wake_->mu);
    // Makes earlier timers stale: a callback holding generation 1 finds 2 here and returns without
    // waking anyone.
    gen = ++wake_->generation;
    wake_->fired = false;
  }
  // Called without the lock, so a timer source that fires straight away can take it in the
  // callback.
  after_->After(d, [wake = wake_, gen] {
    {
      std::lock_guard lock(wake->mu);
      if (wake->generation != gen) return;  // superseded
      wake->fired = true;
    }
    wake->cv.notify_all();
  });
}

void LeaseRunner::CloseStop() {
  std::call_once(once_, [this] {
    {
      // Setting the flag under the lock keeps it from falling between Loop's test and its sleep,
      // where the wake-up would be missed.
      std::lock_guard lock(wake_->mu);
      wake_->stopped = true;
    }
    wake_->cv.notify_all();
  });
}

void LeaseRunner::Stop() { CloseStop(); }

void LeaseRunner::Wait() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  // Without a started thread nothing would set done_, so waiting would block for good.
  if (started) (void)done_.Wait(base::Context::Background());
}

void LeaseRunner::Fail(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    // The first failure is kept. It is stored before the cancel, so whoever the cancelled context
    // wakes already finds the reason in EnsureStageAllowed.
    if (!err_) err_ = err;
  }
  cancel_();
}

base::Status LeaseRunner::EnsureStageAllowed() {
  std::lock_guard lock(mu_);
  if (supervisor_owned_) return base::Fail(ErrStaleLease);
  if (err_) return base::Fail(*err_);
  // The comparison is strict: with exactly 30 s left the stage is refused.
  if (lease_.lease_owner != kActorChild || !(lease_.lease_expires_at.time > now_() + kLeaseStageMargin)) {
    return base::Fail(ErrExpired);
  }
  return base::Ok();
}

base::Status LeaseRunner::AcceptHandoff(std::string_view key, std::string_view fence_id,
                                        const HandoffReceipt& receipt) {
  {
    std::lock_guard lock(mu_);
    // The handoff raises the epoch by exactly one: a lease at epoch 1 needs a receipt at epoch 2.
    // lease_ itself stays unchanged, so a repeated receipt passes the same test.
    const bool same_handoff = receipt.command_id == ref_.command_id && receipt.lease_id == lease_.lease_id &&
                              receipt.lease_epoch == lease_.lease_epoch + 1 && receipt.idempotency_key == key &&
                              receipt.execution_fence_id == fence_id;
    if (supervisor_owned_) {
      // A repeat must be the handoff that was accepted, not merely a
      // consistent receipt of another one.
      const bool repeat = same_handoff && key == accepted_key_ && fence_id == accepted_fence_;
      return repeat ? base::Ok() : base::Fail(ErrConflict);
    }
    const bool ok = same_handoff && receipt.release_id == ref_.release_id &&
                    receipt.release_digest == ref_.release_digest && receipt.handoff_state == "supervisor_owned" &&
                    receipt.phase == "handoff_committed" && receipt.lease_owner == kActorSupervisor;
    // A refused receipt changes nothing, and renewing goes on.
    if (!ok) return base::Fail(ErrStaleLease);
    supervisor_owned_ = true;
    accepted_key_ = std::string(key);
    accepted_fence_ = std::string(fence_id);
  }
  // Wakes Loop so it ends without waiting for its timer. It runs after mu_ is released, because it
  // takes the Wake mutex.
  CloseStop();
  return base::Ok();
}

void LeaseRunner::Loop() {
  for (;;) {
    {
      std::unique_lock lock(wake_->mu);
      base::WaitWithContext(lock, wake_->cv, ctx_, [&] { return wake_->fired || wake_->stopped; });
      // A stop or cancellation wins over a timer that fired at the same moment.
      if (wake_->stopped || ctx_.Done()) break;
      wake_->fired = false;
    }
    LeaseRef ref;
    std::string key;
    {
      std::lock_guard lock(mu_);
      if (supervisor_owned_) break;
      // Copied so that the renewal can run without the lock.
      ref = ref_;
      key = key_;
    }
    auto renewed = renewer_->RenewLease(ctx_, ref, key);
    {
      std::lock_guard lock(mu_);
      if (supervisor_owned_) break;  // a handoff accepted meanwhile wins
    }
    if (!renewed) {
      // A renewal cut short by cancellation says nothing about the lease, so no error is latched.
      if (ctx_.Done()) break;
      const base::Error kind = NormalizeLeaseRenewError(renewed.error());
      if (!base::Is(kind, ErrTransportUnknown)) {
        Fail(kind);
        break;
      }
      std::chrono::nanoseconds left;
      {
        std::lock_guard lock(mu_);
        left = lease_.lease_expires_at.time - now_();
      }
      if (left <= std::chrono::nanoseconds(0)) {
        Fail(ErrExpired);
        break;
      }
      // With 2.3 s left the waits are 1 s, 1 s and 0.3 s; then nothing is left and the lease
      // counts as expired. The key stays because the earlier attempt may have taken effect with
      // its answer lost.
      Arm(std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)));  // same key again
      continue;
    }
    if (!ValidateRunnerLease(ref, *renewed)) {
      Fail(ErrStaleLease);
      break;
    }
    if (!(renewed->lease_expires_at.time > now_())) {
      Fail(ErrExpired);
      break;
    }
    std::chrono::nanoseconds next;
    {
      std::lock_guard lock(mu_);
      lease_ = *renewed;
      // The key changes only after a successful renewal. Command 7, epoch 2, issued one second
      // after the Unix epoch gives "renew:7:2:1000000000".
      key_ = fmt::format("renew:{}:{}:{}", ref.command_id, lease_.lease_epoch,
                         base::UnixNanos(lease_.lease_issued_at.time));
      next = RenewalDelay(now_(), lease_);
    }
    Arm(next);
  }
  // Wait depends on this, so exits from the loop must use break; a return would leave it blocked.
  done_.Set();
}

}  // namespace agentx::control
