/*
 * Serializes quiesce and resume and keeps the ticket between them. Begin raises quiescing_, gets a
 * ticket from the executor and, when recovering, resumes a failed quiesce at once; Resume does so
 * later from the held ticket. Both go through ResumeTicket, which clears the state only after the
 * executor has resumed. ConnectIfAllowed reads the two flags to decide whether an attempt may run.
 */
#include "agentx/quiesce/lifecycle.h"

namespace agentx::quiesce {

RuntimeQuiesceLifecycle::RuntimeQuiesceLifecycle(RuntimeQuiescer* executor, FreshReadyWaiter wait_fresh_ready,
                                                 std::chrono::nanoseconds recovery_timeout)
    : executor_(executor),
      wait_fresh_ready_(std::move(wait_fresh_ready)),
      recovery_timeout_(recovery_timeout > std::chrono::nanoseconds::zero() ? recovery_timeout
                                                                            : std::chrono::seconds(10)) {}

TicketPtr RuntimeQuiesceLifecycle::HeldTicket() const {
  std::lock_guard lk(mu_);
  return ticket_;
}

QuiesceOutcome RuntimeQuiesceLifecycle::Begin(const base::Context& ctx, std::string_view reason, bool recover) {
  if (executor_ == nullptr) return {nullptr, base::Fail(base::NewError("quiesce executor 미구성"))};
  std::lock_guard op(op_mu_);
  {
    // Exclusive: waits for a connection attempt in progress, so none can
    // straddle the start of the quiesce.
    std::unique_lock gate(connect_gate_);
    // The flag outlasts the lock: the gate opens again before the drain, and later attempts are
    // refused by quiescing_ alone.
    if (quiescing_.exchange(true)) return {nullptr, base::Fail(base::NewError("quiesce already active"))};
  }
  QuiesceOutcome out = executor_->BeginQuiesce(ctx, reason);
  {
    std::lock_guard lk(mu_);
    ticket_ = out.ticket;
  }
  // Without a ticket nothing could be resumed later, so the state returns to running.
  if (!out.ticket) {
    quiescing_.store(false);
    reconnect_allowed_.store(false);
    return out;
  }
  if (out.status || !recover) return out;

  // Must precede the wait, or the gate would refuse the very connection being waited for.
  reconnect_allowed_.store(true);
  // Uses a context of its own, since `ctx` may have ended and caused the failure.
  auto [rctx, cancel] = base::WithTimeout(base::Context::Background(), recovery_timeout_);
  base::Status resumed = ResumeTicket(rctx, out.ticket);
  cancel();
  if (!resumed) {
    const base::Error& qerr = out.status.error();
    out.status = base::Fail(base::Error::WithCause(
        fmt::format("{}; automatic quiesce recovery failed: {}", qerr.Message(), resumed.error().Message()), qerr));
  }
  return out;
}

base::Status RuntimeQuiesceLifecycle::Resume(const base::Context& ctx) {
  if (executor_ == nullptr) return base::Fail(base::NewError("quiesce executor 미구성"));
  std::lock_guard op(op_mu_);
  TicketPtr held = HeldTicket();
  if (!quiescing_.load() || !held) return base::Fail(base::NewError("resume 가능한 quiesce ticket 없음"));
  reconnect_allowed_.store(true);
  return ResumeTicket(ctx, held);
}

base::Status RuntimeQuiesceLifecycle::ResumeTicket(const base::Context& ctx, const TicketPtr& ticket) {
  if (!wait_fresh_ready_) return base::Fail(base::NewError("fresh Gateway Ready waiter 미구성"));
  // An error here or from the executor leaves ticket and flags as they are, so Resume can be tried
  // again.
  if (auto st = wait_fresh_ready_(ctx, TicketDrainedStreamGeneration(ticket)); !st) return st;
  if (auto st = executor_->Resume(ticket); !st) return st;
  std::lock_guard lk(mu_);
  if (ticket_ != ticket) return base::Fail(base::NewError("quiesce ticket changed during resume"));
  ticket_.reset();
  quiescing_.store(false);
  reconnect_allowed_.store(false);
  return base::Ok();
}

std::pair<bool, base::Status> RuntimeQuiesceLifecycle::ConnectIfAllowed(const std::function<base::Status()>& connect) {
  if (!connect) return {false, base::Fail(base::NewError("Gateway Connect 함수 미구성"))};
  // Held while `connect` runs, so `connect` must not start a quiesce itself.
  std::shared_lock gate(connect_gate_);
  if (quiescing_.load() && !reconnect_allowed_.load()) return {false, base::Ok()};
  return {true, connect()};
}

}  // namespace agentx::quiesce
