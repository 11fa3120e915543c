// The dry-run poll: the relay's pending SELECT, run once under the read-only
// guard; the rows it returns are checked field by field and summarised in a
// report. Nothing is updated and the gateway is never contacted.
//
// Each run opens its own database handle and closes it before returning.
// Single-threaded; a Runner is used once.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agentx/config/config.h"
#include "base/duration.h"
#include "base/error.h"

namespace agentx::testpoll {

struct Result {
  bool connected = false;
  int rows_fetched = 0;
  std::vector<std::string> errors;    // connection, guard, query, per-row type conversion
  std::vector<std::string> warnings;  // per required field left empty
  std::map<std::string, int> msg_type_dist;
  std::map<std::string, int> status_dist;
};

struct Runner {
  const config::Config* config = nullptr;  // borrowed; its sources list is not expanded
  std::ostream* out = nullptr;
  int limit = 0;
  base::Duration timeout{};  // for the query and reading its rows
  bool verbose = false;

  // The result always; the status fails when connecting, the read-only
  // check or the query failed (mapping problems only add to errors).
  std::pair<Result, base::Status> Run() const;
};

// Timeout is poll_timeout + 5s, or 15s when poll_timeout is not above 0.
Runner NewRunner(const config::Config& cfg, std::ostream& out, int limit, bool verbose);

// An output stream that drops everything.
std::ostream& DiscardStream();

int RunTestPoll(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace agentx::testpoll
