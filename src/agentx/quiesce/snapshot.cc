#include <fmt/format.h>

#include "agentx/quiesce/barriers.h"

namespace agentx::quiesce {

std::string Snapshot::String() const {
  return fmt::format(
      "{{PollClaims:{} Sends:{} SendAckWaiters:{} DBQueued:{} DBInFlight:{} DBTransactions:{} "
      "ReportsQueued:{} ReportsInFlight:{} ReportAcksPending:{}{} StreamClosed:{} WorkersJoined:{} "
      "JournalFlushed:{} CursorFlushed:{}}}",
      PollClaims, Sends, SendAckWaiters, DBQueued, DBInFlight, DBTransactions, ReportsQueued, ReportsInFlight,
      ReportAcksPending, ClaimsHeld != 0 ? fmt::format(" ClaimsHeld:{}", ClaimsHeld) : std::string(), StreamClosed,
      WorkersJoined, JournalFlushed, CursorFlushed);
}

base::Status Snapshot::ValidateZero() const {
  if (PollClaims != 0 || Sends != 0 || SendAckWaiters != 0 || DBQueued != 0 || DBInFlight != 0 || DBTransactions != 0 ||
      ReportsQueued != 0 || ReportsInFlight != 0 || ReportAcksPending != 0 || ClaimsHeld != 0) {
    return base::Fail(base::Errorf("quiesce 작업 잔존: {}", String()));
  }
  if (!StreamClosed || !WorkersJoined || !JournalFlushed || !CursorFlushed) {
    return base::Fail(base::Errorf("quiesce barrier 미완료: {}", String()));
  }
  return base::Ok();
}

Snapshot TicketSnapshot(const TicketPtr& t) { return t ? t->Snapshot() : Snapshot{}; }

uint64_t TicketDrainedStreamGeneration(const TicketPtr& t) { return t ? t->DrainedStreamGeneration() : 0; }

base::Status TicketValidateZero(const TicketPtr& t) {
  if (!t) return base::Fail(base::NewError("quiesce ticket 없음"));
  return t->ValidateZero();
}

}  // namespace agentx::quiesce
