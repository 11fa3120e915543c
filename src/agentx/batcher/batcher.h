// The write batcher of one poller: every single-row status write of the
// poller's message table goes through it.
//
// A single task collects writes that come in together (at most
// `batch_size`; after the first it waits up to `linger` for more, and under
// a steady flow of merge candidates up to `spacing` after the last
// gathering began) and
// commits each such gathering in a transaction of its own, limited to 10 s
// by the batcher itself and never by whoever asked for the write. The gathering
// commits or fails as a whole; each caller still gets its own write's
// affected-row count. Identical exact or transition writes are merged into
// one set-based UPDATE, with "?" placeholders (MySQL and MariaDB) and with
// PostgreSQL's numbered ones alike. Where the transaction can pipeline (PostgreSQL), the
// writes that run singly are sent without waiting for each answer, and a
// gathering that merged nothing goes out with its begin and commit as one
// exchange with the server.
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
#include <cstddef>
#include <cstdint>
#include <functional>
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
  kExact = 1,       // "UPDATE t SET a = ?, b = ? WHERE key = ?"; merged into one update by key
  kTransition = 2,  // "UPDATE t SET s = ? WHERE key = ? AND s = ?"; merged into one guarded IN update
};

// A consistent view of the ledger, read under one lock.
struct LedgerSnapshot {
  int64_t accepted = 0;                        // writes handed to the queue since creation
  int64_t completed = 0;                       // writes answered since creation
  int64_t queued = 0;                          // waiting in the queue
  int64_t in_flight = 0;                       // taken by the task, not yet answered
  int64_t transactions = 0;                    // write transactions begun and not ended (0 or 1)
  std::optional<base::Error> invariant_error;  // sticky; never cleared
};

// The most writes one gathering puts into a transaction. Not to be confused
// with the poller's page size (rows read per poll), which is also 500 by
// default.
inline constexpr int kDefaultWritesPerTransaction = 500;
inline constexpr std::chrono::milliseconds kDefaultLinger{1};
// Under a steady flow, how far apart gatherings of merge candidates alone
// begin (see NewDBWriteBatcher), and the most writes such a gathering waits
// for.
inline constexpr std::chrono::milliseconds kDefaultBacklogSpacing{6};
inline constexpr size_t kBacklogFill = 250;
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

  // Queues one write (copying `args`) and waits for its result. A context
  // that has ended before the write is queued leaves no trace; one that ends
  // afterwards only stops this wait: the write still runs and counts.
  base::Result<sqldb::ExecResult> Exec(const base::Context& ctx, WriteMode mode, std::string_view query,
                                       sqldb::Args args);
  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query, sqldb::Args args = {}) {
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

  // Receives the answer of an asynchronous write.
  using Completion = std::function<void(base::Result<sqldb::ExecResult>)>;

  // Queues one write (copying `args`) without waiting for it; may wait for
  // room in the queue like Exec. `done` runs exactly once: at once on this
  // thread when the write is refused (closed, or ctx ended before it was
  // queued), otherwise on the batcher's answering thread after the
  // gathering ended, with the write's result, or with ctx's error when ctx
  // ended before the answer (as Exec would return; the write counts all the
  // same). Completions run one after another: keep them short; they may
  // queue further writes but must not wait for one.
  void ExecAsync(const base::Context& ctx, WriteMode mode, std::string_view query, sqldb::Args args, Completion done);

  // Returns once all writes queued so far have their answers (completions of
  // asynchronous ones may still be running); at once with
  // the sticky ledger error when there is one; or with ctx's error.
  base::Status Flush(const base::Context& ctx);

  LedgerSnapshot Snapshot() const;

  // Refuses further writes ("DB write batcher closed"), lets the task run
  // and answer everything already queued, and waits for it to end and for
  // the completions of those writes to run (so never call it from one).
  // Always succeeds; later calls only wait.
  base::Status Close();

  struct Impl;

 private:
  friend std::unique_ptr<DBWriteBatcher> NewDBWriteBatcher(db::WriteTxStarter*, int, std::chrono::nanoseconds,
                                                           std::chrono::nanoseconds);
  explicit DBWriteBatcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Starts the batcher's task at once. nullptr when `starter` is missing.
// `batch_size` caps the writes of one transaction: <= 0 means
// kDefaultWritesPerTransaction; a negative linger means 0. `spacing`: a
// gathering of writes that queued behind the last one and are all exact or
// transition writes waits, up to `spacing` after the last gathering began,
// for more (at most kBacklogFill, or batch_size when smaller); a plain
// write among them, or 0 (a negative spacing too), sends it at once.
std::unique_ptr<DBWriteBatcher> NewDBWriteBatcher(db::WriteTxStarter* starter,
                                                  int batch_size = kDefaultWritesPerTransaction,
                                                  std::chrono::nanoseconds linger = kDefaultLinger,
                                                  std::chrono::nanoseconds spacing = kDefaultBacklogSpacing);

// For a poller that may have no batcher (nullptr): writes are refused with
// "DB write batcher 없음"; flushing and closing succeed; the snapshot is zero.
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
  // PostgreSQL's numbered placeholders ("$1", "$2", ... in text order)
  // instead of "?"; the merged statement is numbered the same way.
  bool numbered = false;
};

// Parses "UPDATE <table> SET c = ?[, ...] WHERE k = ?[ AND g = ?]", or the
// same with "$1", "$2", ... numbered in text order; nullopt when the text has
// another form (the rewrite is then refused).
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
// one text, or nullopt when the group cannot be merged. Exact writes: a
// column every write sets to the same value is assigned plainly, the others
// through a CASE on the key. Transitions with numbered placeholders list
// PaddedKeyCount(group size) keys, the last one repeated to fill the list.

std::optional<SetBasedWrite> BuildSetBasedWrite(std::span<const WriteRef> group);
// The same with the shape of the group's text parsed already.
std::optional<SetBasedWrite> BuildSetBasedWrite(const UpdateShape& shape, std::span<const WriteRef> group);

// The length of a merged transition's key list for n keys: the next of 2,
// 3, 4, 6, 8, 12, 16, 24, ... (n itself for n <= 2).
size_t PaddedKeyCount(size_t n);

}  // namespace agentx::batcher
