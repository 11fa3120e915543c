/*
 * Runs a batch on one connection: two or more statements go to its pipeline if it has one,
 * otherwise they run in order and the first error is returned without the earlier results.
 */
#include "sqldb/pipeline.h"

namespace sqldb {

base::Result<std::vector<ExecResult>> ExecStatements(Conn& conn, const base::Context& ctx,
                                                     std::span<const Statement> stmts) {
  if (stmts.empty()) return std::vector<ExecResult>{};
  if (stmts.size() > 1) {
    if (auto* p = dynamic_cast<PipelineConn*>(&conn)) return p->ExecPipeline(ctx, stmts);
  }
  std::vector<ExecResult> out;
  out.reserve(stmts.size());
  for (const Statement& st : stmts) {
    auto r = conn.Exec(ctx, st.sql, st.args);
    if (!r) return base::Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

}  // namespace sqldb
