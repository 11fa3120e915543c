/*
 * Ties a write's count to the life of an object, and answers the ledger questions for a tracker
 * that may be null. Holding the ledger pointer is what marks a count as still open.
 */
#include "agentx/db/write_tracking.h"

namespace agentx::db {

TrackedWrite::TrackedWrite(std::shared_ptr<WriteLedger> ledger) : ledger_(std::move(ledger)) {
  if (ledger_) ledger_->BeginWrite();
}

TrackedWrite::~TrackedWrite() { (void)Finish(); }

TrackedWrite& TrackedWrite::operator=(TrackedWrite&& other) noexcept {
  // Without this check a self-assignment would end the count it should keep.
  if (this != &other) {
    (void)Finish();
    ledger_ = std::move(other.ledger_);
  }
  return *this;
}

std::optional<base::Error> TrackedWrite::Finish() {
  // Emptying the member first makes a second call, or the destructor after Finish, return early
  // instead of underflowing the ledger.
  std::shared_ptr<WriteLedger> ledger = std::move(ledger_);
  if (!ledger) return std::nullopt;
  return ledger->FinishWrite();
}

base::Status WaitWritesIdle(const MutationTracker* tracker, const base::Context& ctx) {
  if (tracker == nullptr) return base::Ok();
  return tracker->WaitWritesIdle(ctx);
}

std::pair<int64_t, int64_t> WriteSnapshot(const MutationTracker* tracker) {
  if (tracker == nullptr) return {0, 0};
  return tracker->WriteSnapshot();
}

std::optional<base::Error> WriteInvariantError(const MutationTracker* tracker) {
  if (tracker == nullptr) return std::nullopt;
  return tracker->WriteInvariantError();
}

}  // namespace agentx::db
