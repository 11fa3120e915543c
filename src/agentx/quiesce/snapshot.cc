/*
 * Turns quiesce snapshots into log text and decides whether one shows a completed drain.
 * ValidateZero embeds String() in its errors, so a failure carries all the counters, and the
 * Ticket helpers extend the same queries to a ticket that may be null.
 */
#include <fmt/format.h>

#include "agentx/quiesce/barriers.h"

namespace agentx::quiesce {

std::string Snapshot::String() const {
  // Doubled braces print as single ones. ClaimsHeld appears only when nonzero: a value of 2 gives
  // "ReportAcksPending:0 ClaimsHeld:2 StreamClosed:...".
  return fmt::format(
      "{{PollClaims:{} Sends:{} SendAckWaiters:{} DBQueued:{} DBInFlight:{} DBTransactions:{} "
      "ReportsQueued:{} ReportsInFlight:{} ReportAcksPending:{}{} StreamClosed:{} WorkersJoined:{} "
      "JournalFlushed:{} CursorFlushed:{}}}",
      poll_claims, sends, send_ack_waiters, db_queued, db_in_flight, db_transactions, reports_queued, reports_in_flight,
      report_acks_pending, claims_held != 0 ? fmt::format(" ClaimsHeld:{}", claims_held) : std::string(), stream_closed,
      workers_joined, journal_flushed, cursor_flushed);
}

base::Status Snapshot::ValidateZero() const {
  // Counters are checked before the flags, so leftover work is reported first even if a barrier is
  // also unfinished.
  if (poll_claims != 0 || sends != 0 || send_ack_waiters != 0 || db_queued != 0 || db_in_flight != 0 ||
      db_transactions != 0 || reports_queued != 0 || reports_in_flight != 0 || report_acks_pending != 0 ||
      claims_held != 0) {
    return base::Fail(base::Errorf("quiesce 작업 잔존: {}", String()));
  }
  if (!stream_closed || !workers_joined || !journal_flushed || !cursor_flushed) {
    return base::Fail(base::Errorf("quiesce barrier 미완료: {}", String()));
  }
  return base::Ok();
}

Snapshot TicketSnapshot(const TicketPtr& t) { return t ? t->Snapshot() : Snapshot{}; }

uint64_t TicketDrainedStreamGeneration(const TicketPtr& t) { return t ? t->DrainedStreamGeneration() : 0; }

base::Status TicketValidateZero(const TicketPtr& t) {
  // Unlike the two getters above, a null ticket is an error here, so a missing ticket cannot pass
  // for a finished drain.
  if (!t) return base::Fail(base::NewError("quiesce ticket 없음"));
  return t->ValidateZero();
}

}  // namespace agentx::quiesce
