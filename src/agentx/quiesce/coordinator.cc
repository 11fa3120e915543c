/*
 * Brings the relay to rest from its pollers through to the gateway session, and later restarts the
 * barriers all together or not at all. BeginQuiesce pauses, drains, flushes and closes, then
 * records the summed counters in a ticket along with the pause generations and the drained stream
 * generation. Resume takes that ticket back and checks both kinds of generation before lifting a
 * pause. The running_ flag keeps the two operations apart, while mu_ guards just the flag and is
 * not held during the waits.
 */
#include "agentx/quiesce/coordinator.h"

#include <chrono>
#include <utility>

namespace agentx::quiesce {

namespace {

// How long the clean-up after a failed quiesce may spend closing the session.
constexpr auto kFailureCloseLimit = std::chrono::seconds(10);

base::Status StepError(base::Status st, std::string_view what) {
  if (st) return st;
  return base::Fail(base::Error::WithCause(fmt::format("{}: {}", what, st.error().Message()), st.error()));
}

}  // namespace

Coordinator::Coordinator(std::vector<PollerBarrier*> pollers, GatewayBarrier* gateway,
                         std::vector<MutationTracker*> trackers)
    : pollers_(std::move(pollers)), gateway_(gateway), trackers_(std::move(trackers)) {}

// Each true result must be paired with EndOperation, or every later quiesce and resume is refused
// as already running.
bool Coordinator::BeginOperation() {
  std::lock_guard lk(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void Coordinator::EndOperation() {
  std::lock_guard lk(mu_);
  running_ = false;
}

Snapshot Coordinator::TakeSnapshot() {
  Snapshot s = gateway_ ? gateway_->QuiesceSnapshot() : Snapshot{};
  // This replaces the gateway's value: the flag is the AND over the pollers, so one unflushed
  // journal makes it false, and with no pollers it stays true.
  s.journal_flushed = true;
  for (PollerBarrier* p : pollers_) {
    if (p == nullptr) continue;
    Snapshot b = p->QuiesceSnapshot();
    s.poll_claims += b.poll_claims;
    s.sends += b.sends;
    s.send_ack_waiters += b.send_ack_waiters;
    s.db_queued += b.db_queued;
    s.db_in_flight += b.db_in_flight;
    s.db_transactions += b.db_transactions;
    s.claims_held += b.claims_held;
    s.journal_flushed = s.journal_flushed && b.journal_flushed;
  }
  for (MutationTracker* t : trackers_) {
    if (t == nullptr) continue;
    auto [in_flight, txs] = t->WriteSnapshot();
    // Tracker writes add to those of the batchers: 2 in flight there and 1 here give 3.
    s.db_in_flight += in_flight;
    s.db_transactions += txs;
  }
  return s;
}

// Steps after the pause, each bounded by ctx; the first failure ends it.
base::Status Coordinator::Drain(const base::Context& ctx, std::string_view reason, std::vector<uint64_t>& generations) {
  // All are paused before any is waited for, so one cannot start new work while another drains.
  // The generations follow the order of pollers_, which ResumeLocked relies on to match them by
  // index.
  for (PollerBarrier* p : pollers_) generations.push_back(p->BeginPause(reason));
  for (size_t i = 0; i < pollers_.size(); ++i) {
    if (auto st = StepError(pollers_[i]->WaitIdle(ctx, generations[i]), "poller drain 실패"); !st) return st;
  }
  uint64_t admission = gateway_->CloseSendAdmission();
  if (auto st = StepError(gateway_->DrainOutbound(ctx, admission), "Gateway outbound drain 실패"); !st) return st;
  uint64_t gate = gateway_->CloseReportReceiveGate();
  if (auto st = StepError(gateway_->DrainBeforeGate(ctx, gate), "report drain 실패"); !st) return st;
  // Applying a report may still write to the database, so these waits follow the report drain;
  // done earlier, they could find it idle just before a new write.
  for (MutationTracker* t : trackers_) {
    if (t == nullptr) continue;
    if (auto st = StepError(t->WaitWritesIdle(ctx), "customer DB write drain 실패"); !st) return st;
  }
  for (PollerBarrier* p : pollers_) {
    if (auto st = StepError(p->Flush(ctx), "poller durable flush 실패"); !st) return st;
  }
  // The cursor follows the poller flushes, so that a crash between them cannot leave it durable
  // ahead of the writes and journal they cover.
  if (auto st = StepError(gateway_->Flush(ctx), "result cursor flush 실패"); !st) return st;
  if (auto st = StepError(gateway_->CloseAndJoin(ctx), "stream close/join 실패"); !st) return st;
  return base::Ok();
}

QuiesceOutcome Coordinator::BeginQuiesce(const base::Context& ctx, std::string_view reason) {
  if (gateway_ == nullptr) return {nullptr, base::Fail(base::NewError("quiesce coordinator 미구성"))};
  if (!BeginOperation()) return {nullptr, base::Fail(base::NewError("quiesce operation already running"))};

  // Read before Drain closes the session. If 7 is drained here, Resume needs a session newer than
  // 7.
  uint64_t drained = gateway_->StreamGeneration();
  std::vector<uint64_t> generations;
  generations.reserve(pollers_.size());
  base::Status st = Drain(ctx, reason, generations);
  Snapshot snap = TakeSnapshot();
  // Zero counters are checked even after every step succeeded, so a single leftover claim still
  // fails the quiesce. A drain error is kept, not replaced by this check.
  if (st) st = snap.ValidateZero();
  auto ticket = std::make_shared<Ticket>(this, generations, drained, snap);

  if (!st) {
    // Leave nothing half-open: no report may be taken and the session ends,
    // while the barriers stay paused for a later resume.
    gateway_->CloseReportReceiveGate();
    // The caller's context may be the very thing that expired, so the clean-up gets its own time
    // limit.
    auto [close_ctx, cancel] = base::WithTimeout(base::Context::Background(), kFailureCloseLimit);
    base::Status closed = gateway_->CloseAndJoin(close_ctx);
    cancel();
    if (!closed) st = base::Fail(*base::Join({st.error(), closed.error()}));
    // The ticket should show the state after the forced close; the returned error still tells of
    // the first failure.
    ticket->snapshot_ = TakeSnapshot();
  }
  EndOperation();
  return {ticket, st};
}

base::Status Coordinator::Resume(const TicketPtr& ticket) {
  if (!ticket || ticket->owner() != this) return base::Fail(base::NewError("invalid quiesce ticket"));
  if (!BeginOperation()) return base::Fail(base::NewError("quiesce operation already running"));
  base::Status st = ResumeLocked(*ticket);
  EndOperation();
  return st;
}

base::Status Coordinator::ResumeLocked(Ticket& ticket) {
  if (ticket.consumed_) return base::Fail(base::NewError("quiesce ticket already consumed"));
  // ResumeGeneration accepts a list of any length, and the loop below indexes it by poller.
  if (ticket.barrier_generations_.size() != pollers_.size()) {
    return base::Fail(base::NewError("barrier generation 수 불일치"));
  }
  if (gateway_ == nullptr) return base::Fail(base::NewError("quiesce coordinator 미구성"));
  // The ready lease is held through both phases and given back after the pollers' locks.
  if (auto st = gateway_->AcquireReadyGeneration(ticket.drained_stream_generation_); !st) return st;

  // Phase one: every barrier is checked and locked before any is lifted, so
  // a stale generation anywhere resumes nothing.
  size_t acquired = 0;
  base::Status st = base::Ok();
  for (; acquired < pollers_.size(); ++acquired) {
    st = pollers_[acquired]->AcquireGeneration(ticket.barrier_generations_[acquired]);
    // acquired now counts just the locks held. If the second of three pollers refuses, it is 1:
    // nothing is committed, the first is released, and the ticket stays usable for another try.
    if (!st) break;
  }
  if (st) {
    for (PollerBarrier* p : pollers_) p->CommitGeneration();
    ticket.consumed_ = true;
  }
  while (acquired > 0) pollers_[--acquired]->ReleaseGeneration();
  gateway_->ReleaseReadyGeneration();
  return st;
}

// The new ticket starts unconsumed on every call, so here repeated use is limited by the
// generation checks alone. Its empty snapshot is not examined by Resume.
base::Status Coordinator::ResumeGeneration(std::vector<uint64_t> generations, uint64_t drained_stream_generation) {
  auto ticket = std::make_shared<Ticket>(this, std::move(generations), drained_stream_generation, Snapshot{});
  return Resume(ticket);
}

}  // namespace agentx::quiesce
