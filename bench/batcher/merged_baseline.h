// Reference points for the relay's status writes, for benchmarks: the same
// per-message work (claim pending -> claimed, sent claimed -> sent, report
// status and result code by key) done either by set-based statements, one
// statement per step for a whole chunk of rows, or by the single-row
// statements one round trip at a time.
//
// Usage from another benchmark (link bench_batcher_baseline):
//   bench::batcher::RelayTable t{.db_type = "postgres", .table = "msg", ...};
//   auto keys = ...;  // rows in the pending state
//   auto r = bench::batcher::RunMergedBaseline(source_db, t, keys);
//   r->PerSecond()   // writes per second, three writes per message
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "agentx/db/source_db.h"
#include "base/error.h"

namespace bench::batcher {

// The message table as the relay's statements name it.
struct RelayTable {
  std::string db_type;  // "mariadb", "mysql" or "postgres" (placeholders)
  std::string table;
  std::string seq_column = "seq";
  std::string status_column = "status";
  std::string code_column = "code";
  std::string pending = "P", claimed = "C", sent = "S", done = "D";
  std::string report_code = "0000";
};

struct Throughput {
  int64_t writes = 0;  // single-row writes the run stands for (3 per message)
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(writes) / seconds : 0; }
};

// The single-row statements the relay builds (placeholders "?" before the
// dialect's rebinding).
std::string ClaimStatement(const RelayTable& t);   // also the sent write
std::string ReportStatement(const RelayTable& t);  // status and code by key

// For each chunk of `chunk` keys, one transaction of three set-based
// statements: claim "... AND seq IN (...)", sent likewise, and the report as
// one CASE update. Every key must name a pending row; every statement's
// count is checked.
base::Result<Throughput> RunMergedBaseline(agentx::db::SourceDB& db, const RelayTable& t, std::span<const int64_t> keys,
                                           int chunk = 500);

// RunMergedBaseline with each chunk's three statements sent together with
// their transaction's begin and commit (sqldb::Pool::ExecBatchTx: on
// PostgreSQL one round trip per transaction and statements prepared once
// per session, as the batcher's gatherings there).
base::Result<Throughput> RunMergedBaselineOneTrip(agentx::db::SourceDB& db, const RelayTable& t,
                                                  std::span<const int64_t> keys, int chunk = 500);

// The same single-row statements, one round trip each, `gathering` writes per
// transaction (claims of a third of the chunk, then their sent writes, then
// their reports).
base::Result<Throughput> RunOneByOne(agentx::db::SourceDB& db, const RelayTable& t, std::span<const int64_t> keys,
                                     int gathering = 500);

}  // namespace bench::batcher
