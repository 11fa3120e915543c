// Unit files as the fake service manager reads them: the fragment and its
// drop-ins joined in order, the few settings it acts on, and the values it
// prints for `systemctl show`. Pure functions over text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakesystemctl::manager {

// The files of one unit as loaded: the fragment first, then the drop-ins
// sorted by file name.
struct UnitFiles {
  std::string fragment_path;
  std::vector<std::pair<std::string, std::string>> files;  // path, text
};

struct EnvironmentFile {
  std::string path;
  bool ignore_missing = false;
};

struct UnitConfig {
  std::vector<std::vector<std::string>> exec_start;  // each: argv, program first
  std::vector<std::string> environment;              // NAME=value
  std::vector<EnvironmentFile> environment_files;
  std::string user;
  std::string group;
  std::string working_directory;
  std::string restart = "no";
  int64_t restart_usec = 100000;
  int64_t start_limit_burst = 5;
  int64_t start_limit_interval_usec = 10000000;
  std::vector<std::string> requires_units;
  std::vector<std::string> wants;
  std::vector<std::string> after;
  bool has_install = false;
  std::vector<std::string> drop_in_paths;
};

// Splits a value into words: blanks separate, single and double quotes
// group, C escapes (\n, \xNN, \uNNNN, ...) are decoded. nullopt when a quote
// or an escape is left open.
std::optional<std::vector<std::string>> SplitWords(std::string_view value);

// "5s", "100ms", "1min 30s", a bare number of seconds; nullopt when unreadable.
std::optional<int64_t> ParseTimespan(std::string_view value);
// systemd's short form: "100ms", "5s", "1min 30s", "0".
std::string FormatTimespan(int64_t usec);

// The settings of the files applied in order (an empty assignment resets a
// list). An error text for a line it cannot read.
std::optional<UnitConfig> ParseUnit(const UnitFiles& files, std::string* error);

// Lines of "KEY=value" (comments, blank lines and "export " allowed; single
// or double quotes around the value dropped).
std::vector<std::string> ParseEnvironmentFile(std::string_view text);

// Quotes a word for `show` output when it holds blanks or quotes.
std::string ShowQuote(std::string_view word);

}  // namespace fakesystemctl::manager
