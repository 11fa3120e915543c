// Counts of the writes in flight against the customer's database, so that a
// quiesce can wait until none is running.
//
// A count that would drop below zero is a bookkeeping fault: nothing changes,
// the fault is recorded for good ("source DB write ledger invariant: ..."),
// returned to the caller and from every later WaitWritesIdle. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace agentx::db {

class WriteLedger {
 public:
  WriteLedger() = default;
  WriteLedger(const WriteLedger&) = delete;
  WriteLedger& operator=(const WriteLedger&) = delete;

  // A write statement, or a write transaction not yet begun, starts.
  void BeginWrite();
  // Ends what BeginWrite started without a transaction.
  std::optional<base::Error> FinishWrite();
  // The begun write became an open transaction.
  std::optional<base::Error> PromoteWriteToTransaction();
  // An open transaction was committed or rolled back.
  std::optional<base::Error> FinishTransaction();

  // Returns once both counts are 0, the sticky fault at once when there is
  // one, or the context's error when it ends first.
  base::Status WaitWritesIdle(const base::Context& ctx) const;
  // (writes in flight, open write transactions)
  std::pair<int64_t, int64_t> WriteSnapshot() const;
  std::optional<base::Error> WriteInvariantError() const;

  // Records a fault found outside the ledger's own bookkeeping (tests use it
  // to reach the faulted state without an underflow).
  base::Error RecordFault(std::string_view what);

 private:
  // Under mu_: records the fault, wakes every waiter, returns the fault.
  base::Error RecordFaultLocked(std::string_view what);
  void ChangedLocked() { changed_.notify_all(); }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int64_t writes_in_flight_ = 0;
  int64_t write_transactions_ = 0;
  std::optional<base::Error> invariant_err_;
};

}  // namespace agentx::db
