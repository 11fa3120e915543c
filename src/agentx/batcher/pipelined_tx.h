// Write transactions that can run many single-row writes in one round trip.
//
// db::SourceDB's own transactions run one statement per round trip. For the
// batcher, transactions are opened on the handle's pool instead, counted in
// the handle's write ledger through TrackWrite for as long as they are open,
// so that the quiesce still waits for them; their ExecBatch pipelines where
// the driver can (PostgreSQL). The transaction begins on the server with its
// first statement, so that one made of a single batch can be sent with its
// begin and commit in one exchange (ExecBatchCommit).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "agentx/db/source_db.h"
#include "agentx/db/write_tracking.h"
#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace agentx::batcher {

class PipelinedWriteTx : public db::WriteTx {
 public:
  // Runs the statements in order inside the transaction; the first failure
  // is returned and the statements after it do not take effect.
  virtual base::Result<std::vector<sqldb::ExecResult>> ExecBatch(const base::Context& ctx,
                                                                 std::span<const sqldb::Statement> stmts) = 0;
  // Runs the statements as the whole of the transaction and commits them
  // (sqldb::Pool::ExecBatchTx: one round trip where the driver pipelines).
  // Only as the transaction's first call: afterwards it is over, whatever
  // the outcome, and Commit or Rollback only end its count. After a
  // failure none of the statements took effect.
  virtual base::Result<std::vector<sqldb::ExecResult>> ExecBatchCommit(const base::Context& ctx,
                                                                       std::span<const sqldb::Statement> stmts) = 0;
};

// `source` must outlive the starter.
std::unique_ptr<db::WriteTxStarter> NewPipelinedStarter(db::SourceDB* source);

}  // namespace agentx::batcher
