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
  // ExecPipelineTx with the statements handed over in parts as they come:
  // StartStream, SendStream any number of times (it never waits for the
  // server), then EndStream, which reads every answer and ends the
  // transaction as ExecPipelineTx does. A failure of SendStream, or a
  // stream never ended, leaves the connection bad: it must be closed.
  virtual base::Status StartStream() = 0;
  virtual base::Status SendStream(std::span<const Statement> stmts) = 0;
  virtual base::Result<std::vector<ExecResult>> EndStream(const base::Context& ctx) = 0;
};

// A transaction of its own on a pooled connection whose statements are sent
// as they are handed over, none waiting for an answer; Commit reads every
// answer (Pool::ExecBatchTx in parts). Not thread-safe. Destroying it
// before Commit gives the connection up, which rolls everything back.
class PipelineTx {
 public:
  ~PipelineTx();
  PipelineTx(const PipelineTx&) = delete;
  PipelineTx& operator=(const PipelineTx&) = delete;

  // Sends the statements after the ones sent before. A failure ends the
  // transaction: nothing of it remains, and Commit returns that failure.
  base::Status Send(std::span<const Statement> stmts);
  // Commits when every statement succeeded and returns their counts in the
  // order sent; else the first failure, and nothing remains. Once only.
  base::Result<std::vector<ExecResult>> Commit(const base::Context& ctx);

  struct State;
  explicit PipelineTx(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

// Runs stmts on conn: pipelined when conn is a PipelineConn, else in turn.
base::Result<std::vector<ExecResult>> ExecStatements(Conn& conn, const base::Context& ctx,
                                                     std::span<const Statement> stmts);

}  // namespace sqldb
