// The two ceilings the agent is measured against, each run in this process
// against the same servers as the agent:
// - the gateway ceiling: the thinnest client of the fake gateway program (one
//   stream, a fixed window of unacknowledged messages, every report
//   acknowledged), so what it reaches is what one stream to that program
//   carries;
// - the database ceiling: the relay's statements done set-based on one
//   connection (the pending poll with its claim, the sent write, the report
//   write), so what it reaches is what the table takes.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "agentx/db/source_db.h"
#include "base/error.h"

namespace bench::agent {

// What a process (or this one) used between two samples.
struct Usage {
  double cpu_s = 0;
  int64_t voluntary = 0, involuntary = 0;

  static Usage Of(const rusage& ru);
  static Usage Self();  // this process, every thread
  Usage operator-(const Usage& o) const {
    return {cpu_s - o.cpu_s, voluntary - o.voluntary, involuntary - o.involuntary};
  }
};

struct RunFigures {
  double rows_per_s = 0;
  Usage usage;  // of the side being measured, over the run
};

// Relays `rows` messages through the fake gateway listening on `port` with
// at most `window` unacknowledged; returns once every report is acknowledged.
// `reports` is how many reports to wait for (the gateway's report per send).
base::Result<RunFigures> RunGatewayCeiling(int port, int64_t rows, int window);

struct CeilingTable {
  std::string kind;  // "mariadb" or "postgres"
  std::string table;
  int batch = 500;
};

// Relays every pending row ('0') of the table to done ('3') with the
// relay's set-based statements on one connection.
base::Result<RunFigures> RunDatabaseCeiling(agentx::db::SourceDB& db, const CeilingTable& t, int64_t rows);

}  // namespace bench::agent
