// FakeSourceDB: an in-memory stand-in for SourceDB for the tests of the
// parts that write through it (batcher, pollers, quiesce).
//
// Its counts come from a real WriteLedger, so they move exactly as the real
// handle's do: ExecContext counts one write while it runs, BeginWriteTx one
// transaction until Commit/Rollback, TrackWrite one write until its end.
// Statements are answered by handlers the test sets (policies as values);
// every statement is recorded. Thread-safe: handlers run on the caller's
// thread without the fake's lock held, so a handler may block (for example
// on a base::Event) to hold a write in flight.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentx/db/write_ledger.h"
#include "agentx/db/write_tracking.h"
#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace agentx::db {

class FakeSourceDB final : public SourceDBClient, public WriteTxStarter, public WriteTracker {
 public:
  // One statement as the fake saw it.
  struct Statement {
    enum class Kind { kExec, kQuery, kBegin, kCommit, kRollback };
    Kind kind = Kind::kExec;
    std::string query;  // empty for begin/commit/rollback
    std::vector<sqldb::Value> args;
    int tx = 0;  // 0 outside a transaction, else its number (1, 2, ...)
  };

  // `tx` is the transaction's number, 0 outside one.
  using ExecHandler = std::function<base::Result<sqldb::ExecResult>(std::string_view query, sqldb::Args args, int tx)>;
  using QueryHandler = std::function<base::Result<sqldb::Rows>(std::string_view query, sqldb::Args args, int tx)>;
  // Called for begin (tx 0 before it has a number), commit and rollback.
  using TxHandler = std::function<base::Status(Statement::Kind kind, int tx)>;

  FakeSourceDB();
  FakeSourceDB(const FakeSourceDB&) = delete;
  FakeSourceDB& operator=(const FakeSourceDB&) = delete;

  // Defaults: every exec affects 1 row, every query has no rows, every
  // begin/commit/rollback succeeds.
  void SetExecHandler(ExecHandler h);
  void SetQueryHandler(QueryHandler h);
  void SetTxHandler(TxHandler h);

  // Records a sticky ledger fault, as an underflow would.
  void InjectLedgerFault();

  std::vector<Statement> Statements() const;
  int Committed() const;
  int RolledBack() const;

  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                              sqldb::Args args = {}) override;
  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query,
                                         sqldb::Args args = {}) override;
  base::Result<std::unique_ptr<WriteTx>> BeginWriteTx(const base::Context& ctx) override;

  base::Status WaitWritesIdle(const base::Context& ctx) const override { return ledger_->WaitWritesIdle(ctx); }
  std::pair<int64_t, int64_t> WriteSnapshot() const override { return ledger_->WriteSnapshot(); }
  std::optional<base::Error> WriteInvariantError() const override { return ledger_->WriteInvariantError(); }
  TrackedWrite TrackWrite() override { return TrackedWrite(ledger_); }

  struct Shared;  // kept alive by open transactions

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WriteLedger> ledger_;
};

}  // namespace agentx::db
