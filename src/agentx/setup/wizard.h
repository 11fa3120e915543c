// The `setup` command: a five-step console dialogue (gateway, customer
// database, message table, column mapping, operating settings) that writes
// a new agent configuration.
//
// The database is only read, through the onboarding explorer. Secrets typed
// at the prompts (gateway token, database password) are read without echo on
// a terminal and never printed back. Nothing is written until the operator
// confirms the save; a new file is private to its owner (0600) and an
// existing one keeps its mode. One thread; the Prompter outlives the Wizard.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/setup/prompter.h"
#include "base/duration.h"
#include "base/error.h"

namespace agentx::setup {

// The usual port of a database type (lower-cased first): mssql 1433,
// oracle 1521, postgres 5432, anything else 3306.
int DBDefaultPort(std::string_view db_type);
// "agent-" + the table name trimmed, lower-cased, with ".", "_" and " " as
// "-" and "-" trimmed from both ends.
std::string DefaultAgentID(std::string_view table_name);

// Opens a TCP connection to host:port within `timeout` and closes it again
// (an IPv6 literal is bracketed in the address shown); Go's dial error texts.
base::Status DialTCP(const std::string& host, int port, base::Duration timeout);

class Wizard {
 public:
  Wizard(Prompter& p, std::string output_path) : p_(p), output_(std::move(output_path)) {}
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  // Runs the five steps; none once the file is written.
  base::Status Run();

 private:
  struct Impl;

  Prompter& p_;
  std::string output_;
  config::Config cfg_;
};

int RunSetup(const std::vector<std::string>& args, std::istream& in, int in_fd, std::ostream& out, std::ostream& err);

}  // namespace agentx::setup
