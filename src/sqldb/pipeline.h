// Statement batches that cost one round trip.
//
// A connection whose driver can send many statements before reading any
// answer (libpq's pipeline mode) implements PipelineConn; Tx::ExecBatch uses
// it when present and otherwise runs the statements one at a time. Either
// way each statement keeps its own result, and a failure stops the batch.
#pragma once

#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace sqldb {

class PipelineConn {
 public:
  virtual ~PipelineConn() = default;
  // Sends every statement, then reads every answer. On a failure the
  // statements after it are skipped by the server and the failure is
  // returned; the connection stays usable unless the error says otherwise.
  virtual base::Result<std::vector<ExecResult>> ExecPipeline(const base::Context& ctx,
                                                             std::span<const Statement> stmts) = 0;
  // The same exchange as a transaction of its own, with no BEGIN or COMMIT
  // round trip: the connection must be outside a transaction. The
  // statements commit together when all succeed; after a failure none of
  // them remains and the connection is outside a transaction again (or
  // the error says it is bad).
  virtual base::Result<std::vector<ExecResult>> ExecPipelineTx(const base::Context& ctx,
                                                               std::span<const Statement> stmts) = 0;
};

// A connection that can send a statement of its open transaction and the
// transaction's COMMIT together, in one round trip.
class CommitPipelineConn {
 public:
  virtual ~CommitPipelineConn() = default;
  // Runs the statement inside the open transaction, then commits it. On
  // success the connection is outside any transaction. On a failure of the
  // statement nothing of it remains; the transaction is then either still
  // open (the caller rolls it back) or, where the server runs the COMMIT
  // whatever became of the statement (MySQL), committed without it. A
  // failed COMMIT is returned as the error.
  virtual base::Result<ExecResult> ExecCommit(const base::Context& ctx, std::string_view sql, Args args) = 0;
};

// Runs stmts on conn: pipelined when conn is a PipelineConn, else in turn.
base::Result<std::vector<ExecResult>> ExecStatements(Conn& conn, const base::Context& ctx,
                                                     std::span<const Statement> stmts);

}  // namespace sqldb
