/*
 * Runs a heartbeat loop and an executor loop on two threads that exchange data through atomics,
 * mutexes and a wake signal. Each heartbeat answer is stored as acknowledgement, eligibility and
 * pending count, from which the executor decides whether an execution may claim a command. In
 * return, the executor's state text and last command id go into later heartbeats. A prepared or
 * reconcile outcome is queued and ends both loops.
 */
#include "agentx/update/runtime.h"

#include <thread>

namespace agentx::update {

base::Result<std::shared_ptr<SafeUpdateRuntime>> NewSafeUpdateRuntime(SafeUpdateRuntimeSettings s) {
  if (!s.heartbeat || !s.execute || !s.has_pending || !s.status || !s.gateway_ready ||
      s.heartbeat_interval <= std::chrono::nanoseconds::zero() ||
      s.command_interval <= std::chrono::nanoseconds::zero()) {
    return base::Fail(base::NewError("safe update runtime is not fully configured"));
  }
  // Filled in here because BuildRequest calls it unchecked, and calling an empty std::function
  // throws.
  if (!s.drain_eligible) s.drain_eligible = [] { return true; };
  return std::make_shared<SafeUpdateRuntime>(std::move(s));
}

SafeUpdateRuntime::SafeUpdateRuntime(SafeUpdateRuntimeSettings s)
    : s_(std::move(s)),
      logger_((s_.logger ? *s_.logger : base::log::Default()).With({{"component", "safe-update-runtime"}})) {}

std::string SafeUpdateRuntime::UpdateState() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

void SafeUpdateRuntime::SetState(const char* s) {
  std::lock_guard lk(state_mu_);
  state_ = s;
}

std::shared_ptr<OutcomeQueue> SafeUpdateRuntime::Start(const base::Context& ctx) {
  auto queue = std::make_shared<OutcomeQueue>(1);
  // The atomic exchange lets one caller through even when two threads call Start at once.
  if (started_.exchange(true)) {
    queue->Close();
    return queue;
  }
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  auto self = shared_from_this();
  auto heartbeat = std::make_shared<std::thread>([self, run_ctx] { self->HeartbeatLoop(run_ctx); });
  auto executor = std::make_shared<std::thread>([self, run_ctx, cancel, queue] {
    // The queue holds one entry and this is its single push, so the outcome fits. Cancelling
    // afterwards stops the heartbeat loop.
    if (auto outcome = self->ExecutorLoop(run_ctx)) {
      (void)queue->TryPush(std::move(*outcome));
      cancel();
    }
  });
  // Closing comes after both joins, so a consumer that sees the queue closed knows these threads
  // no longer run any settings callback.
  std::thread([heartbeat, executor, cancel, queue] {
    heartbeat->join();
    executor->join();
    cancel();
    queue->Close();
  }).detach();
  return queue;
}

base::Result<StabilitySample> SafeUpdateRuntime::Sample(const base::Context& ctx) {
  if (auto st = observed_.Wait(ctx); !st) return base::Fail(st.error());
  return StabilitySample{true, s_.gateway_ready(), heartbeat_ack_.load()};
}

control::RuntimeHeartbeatRequest SafeUpdateRuntime::BuildRequest(const base::Context& ctx) {
  control::RuntimeHeartbeatRequest r = s_.heartbeat_template;
  r.drain_eligible = s_.drain_eligible();
  {
    // Scoped so that the lock is released before the status callback runs.
    std::lock_guard lk(mu_);
    r.active_command_id = command_id_;
  }
  const RuntimeStatus st = s_.status(ctx);
  r.service_status = st.service_status;
  r.gateway_ok = st.gateway_ok;
  r.customer_db_ok = st.customer_db_ok;
  r.journal_pending_count = st.journal_pending_count;
  r.last_poll_at = st.last_poll_at;
  r.last_report_replay_at = st.last_report_replay_at;
  r.last_error = st.last_error;
  r.update_state = UpdateState();
  return r;
}

void SafeUpdateRuntime::RecordAck(const base::Result<control::RuntimeHeartbeatAck>& ack) {
  if (!ack) {
    // A failed heartbeat also withdraws the permission given by an earlier one.
    heartbeat_ack_ = false;
    eligible_ = false;
    pending_ = 0;
  } else {
    heartbeat_ack_ = true;
    eligible_ = ack->rollout_eligible;
    pending_ = ack->pending_commands;
    // Signalled after the stores, so the woken executor reads the new values. Eligible with 2
    // pending wakes it at once; 2 pending without eligibility leaves it to its tick.
    if (ack->rollout_eligible && ack->pending_commands > 0) wake_.Notify();
  }
  std::call_once(observe_once_, [this] { observed_.Set(); });
}

void SafeUpdateRuntime::HeartbeatLoop(const base::Context& ctx) {
  do {
    auto ack = s_.heartbeat(ctx, BuildRequest(ctx));
    RecordAck(ack);
    if (!ack) logger_.Warn("typed heartbeat failed", {{"error", ack.error()}});
  } while (!ctx.WaitFor(std::chrono::duration_cast<base::Clock::duration>(s_.heartbeat_interval)));
}

std::optional<ExecutionOutcome> SafeUpdateRuntime::ExecutorLoop(const base::Context& ctx) {
  const auto interval = std::chrono::duration_cast<base::Clock::duration>(s_.command_interval);
  auto next_tick = base::Clock::now() + interval;
  for (;;) {
    const auto now = base::Clock::now();
    const bool woke = wake_.TakeFor(ctx, next_tick > now ? next_tick - now : base::Clock::duration::zero());
    if (ctx.Done()) return std::nullopt;
    // A wake leaves next_tick alone, so early runs don't postpone the periodic one: with a 20 ms
    // interval and a wake at 5 ms, at most 15 ms remain.
    if (!woke) next_tick += interval;
    if (!heartbeat_ack_.load()) continue;
    auto pending = s_.has_pending();
    if (!pending) {
      SetState("failed");
      ExecutionOutcome o;
      o.disposition = DispositionReconcile;
      o.err = pending.error();
      return o;
    }
    const bool claim_allowed = eligible_.load() && pending_.load() > 0;
    // Pending outbox records are enough to run, but then execute is told not to claim.
    if (!*pending && !claim_allowed) continue;
    SetState("checking");
    Execution x = s_.execute(ctx, claim_allowed);
    // Nothing was claimed, so the announced count is used up; claims resume when a heartbeat
    // reports commands again.
    if (x.outcome.claim.id == 0 && !x.error) pending_ = 0;
    // An id of 0 doesn't overwrite the stored one, so heartbeats keep naming the last claimed
    // command.
    if (x.outcome.claim.id != 0) {
      std::lock_guard lk(mu_);
      command_id_ = x.outcome.claim.id;
    }
    if (x.outcome.disposition == DispositionPrepared) {
      SetState("prepared");
      return x.outcome;
    }
    if (x.outcome.disposition == DispositionReconcile) {
      SetState("failed");
      return x.outcome;
    }
    if (x.error) {
      SetState("failed");
      logger_.Warn("safe update execution failed", {{"error", *x.error}});
      continue;
    }
    SetState("idle");
  }
}

}  // namespace agentx::update
