// The narrow views of the customer database handle that the relay's parts
// depend on, so each can be tested against FakeSourceDB (fake_source_db.h)
// instead of a server:
//
//   SourceDBClient   single statements (pollers, resender)
//   WriteTxStarter   counted write transactions (write batcher, batch claim)
//   MutationTracker  how many writes are in flight (quiesce)
//   WriteTracker     a MutationTracker that also counts writes made outside
//                    the handle's own statements (TrackWrite)
//
// SourceDB implements all of them. Every method may be called from any
// thread. A handle that is not there (a null pointer) is a valid tracker:
// the free functions below answer for it with "idle, (0, 0), no fault".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agentx/db/write_ledger.h"
#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace agentx::db {

// A write transaction counted in its handle's ledger. Its statements are
// part of it: no retry, no count of their own. Not thread-safe: one
// statement at a time. Destroying an unfinished WriteTx rolls it back and
// ends its count.
class WriteTx {
 public:
  virtual ~WriteTx() = default;
  // Each ends the transaction and its count (the count only once); the
  // database's error is joined with a ledger fault, if any.
  virtual base::Status Commit() = 0;
  virtual base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                                      sqldb::Args args = {}) = 0;
  virtual base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query,
                                                 sqldb::Args args = {}) = 0;
  virtual base::Status Rollback() = 0;
  // Runs the statement and commits, in one round trip where the driver can
  // (sqldb::Tx::ExecCommit, with its caveat: after a failed statement what
  // came before it may be committed). The transaction is over afterwards.
  virtual base::Result<sqldb::ExecResult> ExecCommitContext(const base::Context& ctx, std::string_view query,
                                                            sqldb::Args args = {}) {
    auto r = ExecContext(ctx, query, args);
    if (!r) {
      (void)Rollback();
      return r;
    }
    if (auto st = Commit(); !st) return base::Fail(st.error());
    return r;
  }
};

class SourceDBClient {
 public:
  virtual ~SourceDBClient() = default;
  // Counted as one write while it runs.
  virtual base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                                      sqldb::Args args = {}) = 0;
  // Not counted.
  virtual base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query,
                                                 sqldb::Args args = {}) = 0;
};

class WriteTxStarter {
 public:
  virtual ~WriteTxStarter() = default;
  // Counted from the call until the transaction ends.
  virtual base::Result<std::unique_ptr<WriteTx>> BeginWriteTx(const base::Context& ctx) = 0;
};

class MutationTracker {
 public:
  virtual ~MutationTracker() = default;
  // Returns once nothing is in flight, the sticky ledger fault at once when
  // there is one, or the context's error when it ends first.
  virtual base::Status WaitWritesIdle(const base::Context& ctx) const = 0;
  // (writes in flight, open write transactions)
  virtual std::pair<int64_t, int64_t> WriteSnapshot() const = 0;
  virtual std::optional<base::Error> WriteInvariantError() const = 0;
};

// One write counted from construction until Finish() or destruction. Keeps
// its ledger alive. Move-only; a moved-from or default TrackedWrite counts
// nothing.
class TrackedWrite {
 public:
  TrackedWrite() = default;
  explicit TrackedWrite(std::shared_ptr<WriteLedger> ledger);
  ~TrackedWrite();
  TrackedWrite(TrackedWrite&& other) noexcept : ledger_(std::move(other.ledger_)) {}
  TrackedWrite& operator=(TrackedWrite&& other) noexcept;
  TrackedWrite(const TrackedWrite&) = delete;
  TrackedWrite& operator=(const TrackedWrite&) = delete;

  // Ends the count (once); a ledger fault found doing so is returned.
  std::optional<base::Error> Finish();

 private:
  std::shared_ptr<WriteLedger> ledger_;
};

class WriteTracker : public MutationTracker {
 public:
  // For a write that reaches the database some other way than through the
  // handle's statements (for example through its pool), so that a quiesce
  // still waits for it.
  virtual TrackedWrite TrackWrite() = 0;
};

// The same questions asked of a tracker that may be absent (null): an absent
// one is idle, reports (0, 0) and has no fault.
base::Status WaitWritesIdle(const MutationTracker* tracker, const base::Context& ctx);
std::pair<int64_t, int64_t> WriteSnapshot(const MutationTracker* tracker);
std::optional<base::Error> WriteInvariantError(const MutationTracker* tracker);

}  // namespace agentx::db
