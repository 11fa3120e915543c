// The write batcher of one poller: every single-row status write of the
// poller's message table goes through it.
//
// One task of its own gathers writes that arrive close together (up to
// `batch_size`, waiting `linger` for company after the first) and runs each
// gathering as one write transaction of the customer database, bounded by
// the batcher's own 10 s limit, never by a caller's context. The gathering
// commits or fails as a whole; each caller still gets its own write's
// affected-row count. Where the statement keeps "?" placeholders (MySQL and
// MariaDB), identical exact or transition writes are merged into one
// set-based UPDATE. Where the transaction can pipeline (PostgreSQL), the
// writes that run singly are sent without waiting for each answer.
//
// Threading: every member may be called from any thread at once. The
// WriteTxStarter must outlive the batcher. When the starter is a
// db::SourceDB, the batcher opens its transactions on the handle's pool
// (counted through TrackWrite) so that they can pipeline.
//
// Ledger: accepted = completed + queued + in_flight at every moment seen
// through Snapshot(). A bookkeeping step that would break that records a
// sticky ledger error ("DB write ledger invariant: ..."); writes go on, but
// Flush() returns that error from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/db/write_tracking.h"
#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace agentx::batcher {

// How a write may be merged with others of the same gathering.
enum class WriteMode : uint8_t {
  kPlain = 0,       // never merged
  kExact = 1,       // "UPDATE t SET a = ?, b = ? WHERE key = ?"; merged into one CASE update
  kTransition = 2,  // "UPDATE t SET s = ? WHERE key = ? AND s = ?"; merged into one guarded IN update
};

// A consistent view of the ledger, read under one lock.
struct LedgerSnapshot {
  int64_t accepted = 0;      // writes handed to the queue since creation
  int64_t completed = 0;     // writes answered since creation
  int64_t queued = 0;        // in the queue, not yet taken by the task
  int64_t in_flight = 0;     // taken by the task, not yet answered
  int64_t transactions = 0;  // write transactions begun and not ended (0 or 1)
  std::optional<base::Error> invariant_error;  // sticky; never cleared
};

inline constexpr int kDefaultBatchSize = 500;
inline constexpr std::chrono::milliseconds kDefaultLinger{1};
inline constexpr int kQueueCapacity = 8192;
inline constexpr std::chrono::seconds kTransactionLimit{10};

// Exact error texts callers may compare with.
inline constexpr std::string_view kErrMissingText = "DB write batcher 없음";
inline constexpr std::string_view kErrClosedText = "DB write batcher closed";

class DBWriteBatcher {
 public:
  // Closes (see Close) and waits for the task.
  ~DBWriteBatcher();
  DBWriteBatcher(const DBWriteBatcher&) = delete;
  DBWriteBatcher& operator=(const DBWriteBatcher&) = delete;

  // Admit one write and wait for its result. `args` are copied at admission.
  // If ctx ends before the queue takes the write, nothing is counted and the
  // context's error is returned; if it ends later, the context's error is
  // returned while the write still runs and is counted as answered.
  base::Result<sqldb::ExecResult> Exec(const base::Context& ctx, WriteMode mode, std::string_view query,
                                       sqldb::Args args);
  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                              sqldb::Args args = {}) {
    return Exec(ctx, WriteMode::kPlain, query, args);
  }
  base::Result<sqldb::ExecResult> ExecExactContext(const base::Context& ctx, std::string_view query,
                                                   sqldb::Args args = {}) {
    return Exec(ctx, WriteMode::kExact, query, args);
  }
  base::Result<sqldb::ExecResult> ExecTransitionContext(const base::Context& ctx, std::string_view query,
                                                        sqldb::Args args = {}) {
    return Exec(ctx, WriteMode::kTransition, query, args);
  }

  // Waits until every write admitted before the call has been answered.
  // Returns the sticky ledger error at once when there is one, or the
  // context's error when it ends first.
  base::Status Flush(const base::Context& ctx);

  LedgerSnapshot Snapshot() const;

  // Refuses further writes ("DB write batcher closed"), lets the task run
  // and answer everything already queued, and waits for it to end. Always
  // succeeds; later calls only wait.
  base::Status Close();

  struct Impl;

 private:
  friend std::unique_ptr<DBWriteBatcher> NewDBWriteBatcher(db::WriteTxStarter*, int, std::chrono::nanoseconds);
  explicit DBWriteBatcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Starts the batcher's task at once. nullptr when `starter` is missing.
// batch_size <= 0 means 500; a negative linger means 0.
std::unique_ptr<DBWriteBatcher> NewDBWriteBatcher(db::WriteTxStarter* starter,
                                                  int batch_size = kDefaultBatchSize,
                                                  std::chrono::nanoseconds linger = kDefaultLinger);

// The same operations on a batcher that may be missing (nullptr): the writes
// fail with "DB write batcher 없음", Flush and Close succeed, the snapshot is
// all zeros.
base::Result<sqldb::ExecResult> ExecWrite(DBWriteBatcher* b, const base::Context& ctx, WriteMode mode,
                                          std::string_view query, sqldb::Args args);
base::Status FlushWrites(DBWriteBatcher* b, const base::Context& ctx);
base::Status CloseWrites(DBWriteBatcher* b);
LedgerSnapshot SnapshotOf(const DBWriteBatcher* b);

// ---------------------------------------------------------------------------
// The set-based rewrite, exposed for tests and the benchmark.

struct UpdateShape {
  std::string table;
  std::vector<std::string> set_columns;
  std::string key_column;    // column of the first WHERE condition
  std::string guard_column;  // column of the second; empty with one condition
  bool single_condition = false;
};

// Parses "UPDATE <table> SET c = ?[, ...] WHERE k = ?[ AND g = ?]"; nullopt
// when the text has another form (the rewrite is then refused).
std::optional<UpdateShape> ParseUpdateShape(std::string_view query);

struct SetBasedWrite {
  std::string query;
  std::vector<sqldb::Value> args;
};

// One write as the rewrite sees it.
struct WriteRef {
  WriteMode mode;
  std::string_view query;
  std::span<const sqldb::Value> args;
};

// The merged statement for a group of two or more writes of one mode and
// one text, or nullopt when the group cannot be merged.
std::optional<SetBasedWrite> BuildSetBasedWrite(std::span<const WriteRef> group);

}  // namespace agentx::batcher
