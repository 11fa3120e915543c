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
  PoolWriteTx(db::TrackedWrite track, std::unique_ptr<sqldb::Tx> tx) : track_(std::move(track)), tx_(std::move(tx)) {}

  base::Status Commit() override { return EndWith(tx_->Commit(), track_.Finish()); }
  base::Status Rollback() override { return EndWith(tx_->Rollback(), track_.Finish()); }

  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                              sqldb::Args args) override {
    return tx_->Exec(ctx, query, args);
  }
  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query, sqldb::Args args) override {
    return tx_->Query(ctx, query, args);
  }
  base::Result<std::vector<sqldb::ExecResult>> ExecBatch(const base::Context& ctx,
                                                         std::span<const sqldb::Statement> stmts) override {
    return tx_->ExecBatch(ctx, stmts);
  }

 private:
  // Declared first so that it ends after the transaction (whose destructor
  // rolls back an unfinished one).
  db::TrackedWrite track_;
  std::unique_ptr<sqldb::Tx> tx_;
};

class PipelinedStarter final : public db::WriteTxStarter {
 public:
  explicit PipelinedStarter(db::SourceDB* source) : source_(source) {}

  base::Result<std::unique_ptr<db::WriteTx>> BeginWriteTx(const base::Context& ctx) override {
    db::TrackedWrite track = source_->TrackWrite();
    auto tx = source_->DB().Begin(ctx);
    if (!tx) return base::Fail(EndWith(base::Fail(tx.error()), track.Finish()).error());
    return std::unique_ptr<db::WriteTx>(std::make_unique<PoolWriteTx>(std::move(track), std::move(*tx)));
  }

 private:
  db::SourceDB* source_;
};

}  // namespace

std::unique_ptr<db::WriteTxStarter> NewPipelinedStarter(db::SourceDB* source) {
  return std::make_unique<PipelinedStarter>(source);
}

}  // namespace agentx::batcher
