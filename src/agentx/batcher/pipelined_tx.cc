#include "agentx/batcher/pipelined_tx.h"

namespace agentx::batcher {

namespace {

base::Status EndWith(base::Status db_status, std::optional<base::Error> fault) {
  if (!db_status) {
    if (!fault) return db_status;
    return base::Fail(*base::Join({db_status.error(), *fault}));
  }
  if (fault) return base::Fail(*fault);
  return base::Ok();
}

class PoolWriteTx final : public PipelinedWriteTx {
 public:
  PoolWriteTx(db::TrackedWrite track, sqldb::Pool* pool) : track_(std::move(track)), pool_(pool) {}

  base::Status Commit() override {
    if (!tx_) {
      return EndWith(Closed(failed_ ? std::optional<base::Error>(sqldb::ErrTxDone()) : std::nullopt), track_.Finish());
    }
    return EndWith(tx_->Commit(), track_.Finish());
  }
  base::Status Rollback() override {
    if (!tx_) return EndWith(Closed(), track_.Finish());
    return EndWith(tx_->Rollback(), track_.Finish());
  }

  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                              sqldb::Args args) override {
    if (auto st = Open(ctx); !st) return base::Fail(st.error());
    return tx_->Exec(ctx, query, args);
  }
  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query, sqldb::Args args) override {
    if (auto st = Open(ctx); !st) return base::Fail(st.error());
    return tx_->Query(ctx, query, args);
  }
  base::Result<std::vector<sqldb::ExecResult>> ExecBatch(const base::Context& ctx,
                                                         std::span<const sqldb::Statement> stmts) override {
    if (auto st = Open(ctx); !st) return base::Fail(st.error());
    return tx_->ExecBatch(ctx, stmts);
  }
  base::Result<std::vector<sqldb::ExecResult>> ExecBatchCommit(const base::Context& ctx,
                                                               std::span<const sqldb::Statement> stmts) override {
    if (tx_ || ended_) return base::Fail(sqldb::ErrTxDone());
    ended_ = true;
    auto r = pool_->ExecBatchTx(ctx, stmts);
    failed_ = !r;
    return r;
  }

 private:
  // Begins on the server with the first statement.
  base::Status Open(const base::Context& ctx) {
    if (tx_) return base::Ok();
    if (ended_) return base::Fail(sqldb::ErrTxDone());
    auto tx = pool_->Begin(ctx);
    if (!tx) {
      ended_ = failed_ = true;
      return base::Fail(tx.error());
    }
    tx_ = std::move(*tx);
    return base::Ok();
  }

  // Commit or Rollback of a transaction that never began on the server (or
  // ended in ExecBatchCommit): nothing is left to end there, only once. A
  // commit after a failure says that nothing was committed.
  base::Status Closed(std::optional<base::Error> err = std::nullopt) {
    if (closed_) return base::Fail(sqldb::ErrTxDone());
    closed_ = true;
    if (err) return base::Fail(*err);
    return base::Ok();
  }

  // Declared first so that it ends after the transaction (whose destructor
  // rolls back an unfinished one).
  db::TrackedWrite track_;
  sqldb::Pool* pool_;
  std::unique_ptr<sqldb::Tx> tx_;
  bool ended_ = false;   // no statement may begin it any more
  bool failed_ = false;  // its begin or its ExecBatchCommit failed
  bool closed_ = false;  // Commit or Rollback was called (without tx_)
};

class PipelinedStarter final : public db::WriteTxStarter {
 public:
  explicit PipelinedStarter(db::SourceDB* source) : source_(source) {}

  base::Result<std::unique_ptr<db::WriteTx>> BeginWriteTx(const base::Context& ctx) override {
    if (auto e = ctx.Err()) return base::Fail(*e);
    return std::unique_ptr<db::WriteTx>(std::make_unique<PoolWriteTx>(source_->TrackWrite(), &source_->DB()));
  }

 private:
  db::SourceDB* source_;
};

}  // namespace

std::unique_ptr<db::WriteTxStarter> NewPipelinedStarter(db::SourceDB* source) {
  return std::make_unique<PipelinedStarter>(source);
}

}  // namespace agentx::batcher
