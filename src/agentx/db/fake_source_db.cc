/*
 * Runs statements and transactions without a database: every call is logged, answered by a handler
 * if one is set, and counted in a real ledger. Handle and transactions share one Shared block,
 * whose mutex guards the log, the handlers and the counters. A transaction starts as a counted
 * write, is promoted, gets a number, and leaves the ledger when it ends, at the latest in its
 * destructor. Handlers are copied out under the lock and called after it is released.
 */
#include "agentx/db/fake_source_db.h"

#include <atomic>

namespace agentx::db {

struct FakeSourceDB::Shared {
  mutable std::mutex mu;
  ExecHandler exec;
  QueryHandler query;
  TxHandler tx;
  std::vector<Statement> log;
  // Starts at 1 because 0 marks a statement outside any transaction.
  int next_tx = 1;
  int committed = 0;
  int rolled_back = 0;
  std::shared_ptr<WriteLedger> ledger = std::make_shared<WriteLedger>();

  // Copies the text and the arguments, so that the log does not depend on the caller's buffers
  // after the call.
  void Record(Statement::Kind kind, std::string_view query_text, sqldb::Args args, int tx_no) {
    std::lock_guard lk(mu);
    log.push_back({kind, std::string(query_text), std::vector<sqldb::Value>(args.begin(), args.end()), tx_no});
  }
  // Returns a copy so that the handler runs unlocked. The mutex is not recursive: a handler that
  // called Statements() while it was held would deadlock.
  ExecHandler Exec() const {
    std::lock_guard lk(mu);
    return exec;
  }
  QueryHandler Query() const {
    std::lock_guard lk(mu);
    return query;
  }
  TxHandler Tx() const {
    std::lock_guard lk(mu);
    return tx;
  }

  base::Result<sqldb::ExecResult> RunExec(const base::Context& ctx, std::string_view q, sqldb::Args args, int tx_no) {
    // Recorded before the context is checked, so a statement with a cancelled context still
    // appears in the log although no handler sees it.
    Record(Statement::Kind::kExec, q, args, tx_no);
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (ExecHandler h = Exec()) return h(q, args, tx_no);
    return sqldb::ExecResult{1};
  }
  base::Result<sqldb::Rows> RunQuery(const base::Context& ctx, std::string_view q, sqldb::Args args, int tx_no) {
    Record(Statement::Kind::kQuery, q, args, tx_no);
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (QueryHandler h = Query()) return h(q, args, tx_no);
    return sqldb::Rows{};
  }
  base::Status RunTx(Statement::Kind kind, int tx_no) {
    Record(kind, "", {}, tx_no);
    if (TxHandler h = Tx()) return h(kind, tx_no);
    return base::Ok();
  }
};

namespace {

class FakeWriteTx : public WriteTx {
 public:
  FakeWriteTx(std::shared_ptr<FakeSourceDB::Shared> shared, int number) : shared_(std::move(shared)), number_(number) {}
  ~FakeWriteTx() override {
    // Dropping an open transaction goes through Rollback(), so it is logged and counted like an
    // explicit one.
    if (!done_.load()) (void)Rollback();
  }

  base::Status Commit() override { return End(FakeSourceDB::Statement::Kind::kCommit); }
  base::Status Rollback() override { return End(FakeSourceDB::Statement::Kind::kRollback); }
  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                              sqldb::Args args) override {
    if (done_.load()) return base::Fail(sqldb::ErrTxDone());
    return shared_->RunExec(ctx, query, args, number_);
  }
  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query, sqldb::Args args) override {
    if (done_.load()) return base::Fail(sqldb::ErrTxDone());
    return shared_->RunQuery(ctx, query, args, number_);
  }

 private:
  base::Status End(FakeSourceDB::Statement::Kind kind) {
    // The exchange lets exactly one end through. A second Commit() or Rollback() gets ErrTxDone
    // and leaves the log, the counters and the ledger alone.
    if (done_.exchange(true)) return base::Fail(sqldb::ErrTxDone());
    base::Status st = shared_->RunTx(kind, number_);
    {
      std::lock_guard lk(shared_->mu);
      // Counts the end even when the handler returned an error; `st` is looked at further down.
      ++(kind == FakeSourceDB::Statement::Kind::kCommit ? shared_->committed : shared_->rolled_back);
    }
    // Runs after the handler, so a blocking commit handler keeps the transaction counted, and runs
    // on failure too, so that a refused commit does not leave it counted.
    std::optional<base::Error> fault = shared_->ledger->FinishTransaction();
    if (!st) return base::Fail(fault ? *base::Join({st.error(), *fault}) : st.error());
    if (fault) return base::Fail(*fault);
    return base::Ok();
  }

  std::shared_ptr<FakeSourceDB::Shared> shared_;
  int number_;
  std::atomic<bool> done_{false};
};

}  // namespace

FakeSourceDB::FakeSourceDB() : shared_(std::make_shared<Shared>()), ledger_(shared_->ledger) {}

void FakeSourceDB::SetExecHandler(ExecHandler h) {
  std::lock_guard lk(shared_->mu);
  shared_->exec = std::move(h);
}

void FakeSourceDB::SetQueryHandler(QueryHandler h) {
  std::lock_guard lk(shared_->mu);
  shared_->query = std::move(h);
}

void FakeSourceDB::SetTxHandler(TxHandler h) {
  std::lock_guard lk(shared_->mu);
  shared_->tx = std::move(h);
}

void FakeSourceDB::InjectLedgerFault() { ledger_->RecordFault("injected by test"); }

std::vector<FakeSourceDB::Statement> FakeSourceDB::Statements() const {
  std::lock_guard lk(shared_->mu);
  return shared_->log;
}

int FakeSourceDB::Committed() const {
  std::lock_guard lk(shared_->mu);
  return shared_->committed;
}

int FakeSourceDB::RolledBack() const {
  std::lock_guard lk(shared_->mu);
  return shared_->rolled_back;
}

base::Result<sqldb::ExecResult> FakeSourceDB::ExecContext(const base::Context& ctx, std::string_view query,
                                                          sqldb::Args args) {
  // Counted before the handler runs; Finish() is called by hand because its fault has to reach the
  // caller.
  TrackedWrite write(ledger_);
  base::Result<sqldb::ExecResult> r = shared_->RunExec(ctx, query, args, 0);
  std::optional<base::Error> fault = write.Finish();
  if (!fault) return r;
  if (!r) return base::Fail(*base::Join({r.error(), *fault}));
  return base::Fail(*fault);
}

base::Result<sqldb::Rows> FakeSourceDB::QueryContext(const base::Context& ctx, std::string_view query,
                                                     sqldb::Args args) {
  return shared_->RunQuery(ctx, query, args, 0);
}

base::Result<std::unique_ptr<WriteTx>> FakeSourceDB::BeginWriteTx(const base::Context& ctx) {
  ledger_->BeginWrite();
  // A context that is already done skips RunTx, so unlike a cancelled statement this begin is not
  // logged.
  base::Status st = ctx.Err() ? base::Status(base::Fail(*ctx.Err())) : shared_->RunTx(Statement::Kind::kBegin, 0);
  if (!st) {
    std::optional<base::Error> fault = ledger_->FinishWrite();
    return base::Fail(fault ? *base::Join({st.error(), *fault}) : st.error());
  }
  if (std::optional<base::Error> fault = ledger_->PromoteWriteToTransaction()) return base::Fail(*fault);
  int number;
  {
    std::lock_guard lk(shared_->mu);
    // Numbers are taken after a successful begin: if the first begin fails and the second
    // succeeds, the second gets number 1.
    number = shared_->next_tx++;
  }
  return std::unique_ptr<WriteTx>(std::make_unique<FakeWriteTx>(shared_, number));
}

}  // namespace agentx::db
