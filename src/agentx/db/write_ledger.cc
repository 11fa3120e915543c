/*
 * Keeps two counts, plain writes and open transactions, under one mutex and wakes the waiters
 * after every change. A write enters with BeginWrite and leaves through FinishWrite, or is
 * promoted and leaves through FinishTransaction. An end without a matching start leaves the counts
 * alone and records a fault that stays, so later waits fail.
 */
#include "agentx/db/write_ledger.h"

#include "base/sync.h"

namespace agentx::db {

void WriteLedger::BeginWrite() {
  std::lock_guard lk(mu_);
  ++writes_in_flight_;
  ChangedLocked();
}

std::optional<base::Error> WriteLedger::FinishWrite() {
  std::lock_guard lk(mu_);
  if (writes_in_flight_ <= 0) return RecordFaultLocked("inflight write underflow");
  --writes_in_flight_;
  ChangedLocked();
  return std::nullopt;
}

std::optional<base::Error> WriteLedger::PromoteWriteToTransaction() {
  std::lock_guard lk(mu_);
  if (writes_in_flight_ <= 0) return RecordFaultLocked("inflight write underflow during transaction promotion");
  // Both counts move under one lock: (1, 0) becomes (0, 1), and no waiter can see (0, 0) in
  // between.
  --writes_in_flight_;
  ++write_transactions_;
  ChangedLocked();
  return std::nullopt;
}

std::optional<base::Error> WriteLedger::FinishTransaction() {
  std::lock_guard lk(mu_);
  if (write_transactions_ <= 0) return RecordFaultLocked("write transaction underflow");
  --write_transactions_;
  ChangedLocked();
  return std::nullopt;
}

base::Error WriteLedger::RecordFault(std::string_view what) {
  std::lock_guard lk(mu_);
  return RecordFaultLocked(what);
}

base::Error WriteLedger::RecordFaultLocked(std::string_view what) {
  base::Error fault = base::Errorf("source DB write ledger invariant: {}", what);
  // Later faults are joined to the earlier ones, so the first cause is kept.
  invariant_err_ = invariant_err_ ? base::Join({*invariant_err_, fault}) : fault;
  ChangedLocked();
  return fault;
}

base::Status WriteLedger::WaitWritesIdle(const base::Context& ctx) const {
  std::unique_lock lk(mu_);
  bool settled = base::WaitWithContext(lk, changed_, ctx, [&] {
    return invariant_err_.has_value() || (writes_in_flight_ == 0 && write_transactions_ == 0);
  });
  // Tested before settled, because a fault also satisfies the predicate above.
  if (invariant_err_) return base::Fail(*invariant_err_);
  if (settled) return base::Ok();
  return base::Fail(*ctx.Err());
}

std::pair<int64_t, int64_t> WriteLedger::WriteSnapshot() const {
  std::lock_guard lk(mu_);
  return {writes_in_flight_, write_transactions_};
}

std::optional<base::Error> WriteLedger::WriteInvariantError() const {
  std::lock_guard lk(mu_);
  return invariant_err_;
}

}  // namespace agentx::db
