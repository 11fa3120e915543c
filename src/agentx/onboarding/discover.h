// The `discover` command: open the customer database (settings from an
// optional configuration file, overridden by flags), rank its tables
// (or analyse one), print the result, and print or write the install bundle
// and a draft agent configuration. Only reads the database.
//
// The loading, overriding, validating, printing and file-writing steps are
// shared with `onboard`. Single-threaded.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/onboarding/records.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"

namespace agentx::onboarding {

// The command-line overrides of the source and gateway settings.
struct DiscoveryOverrides {
  std::string agent_id;
  std::string gw_host;
  int64_t gw_port = 0;
  std::string gw_token;
  std::string db_type;
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;

  // Defines the ten override flags on `fs`, bound to this record.
  void Define(base::FlagSet& fs);
};

// A blank path gives an empty configuration with gateway.port 9090;
// otherwise the file through LoadPartial (decrypted, defaulted, unchecked).
base::Result<config::Config> LoadDiscoveryConfig(const std::string& path);
// Flags that were given (non-empty text, port > 0) win over the file; an
// unset gateway port ends up as 9090.
void MergeDiscoveryOverrides(config::Config& cfg, const DiscoveryOverrides& o);
// db_type, host and database must be set (in that order).
base::Status ValidateDiscoverySource(const config::SourceConfig& src);

// Writes cfg as YAML with all keys, indented by four blanks. Secrets are in
// it, so a file it creates is 0600; a file already there is overwritten
// with its mode unchanged.
base::Status WriteSuggestedConfig(const std::string& path, const config::Config& cfg);
// The written value indented by two blanks, no final newline, written in
// place (new file 0644, an existing one keeps its mode).
base::Status WritePrettyJSON(const std::string& path, const base::JSONWriter& value);
// Overwrites `path` with `data`; a new file gets `mode`, an existing one
// keeps the mode it has (so it is never widened).
base::Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode);

void PrintSuggestionList(std::ostream& out, const std::vector<TableSuggestion>& list, int64_t top);
void PrintSuggestionDetail(std::ostream& out, const TableSuggestion& s);

// `value` padded on the right with blanks to `width` code points.
std::string PadRight(std::string_view value, size_t width);

// The command's logger: JSON lines into `sink` at info level.
base::log::Logger CommandLogger(std::shared_ptr<base::log::Sink> sink);

// The whole command; returns the exit status (0, 1 failure, 2 usage).
int RunDiscover(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                std::shared_ptr<base::log::Sink> log_sink);

}  // namespace agentx::onboarding
