// Reading the values systemctl prints for a unit and writing values into a
// unit file: field splitting with quotes, the two forms of ExecStart,
// environment file lists, and quoting for unit-file lines. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/installer/snapshot.h"
#include "base/error.h"

namespace agentx::installer {

// Splits at blanks, tabs and newlines outside quotes; single and double
// quotes group, a backslash takes the next character literally. Absent when
// there is no field; "unterminated quoted field" for an open quote or a
// trailing lone backslash.
base::Result<TextList> SplitQuotedFields(std::string_view text);

struct SystemdExecStart {
  std::string program;
  TextList arguments;  // absent when there are none
};
// The plain "prog arg..." form or the "{ path=... ; argv[]=... ; ... }" form.
base::Result<SystemdExecStart> ParseSystemdExecStart(std::string_view value);

// The absolute paths of an EnvironmentFiles value ("-" and the trailing
// "(ignore_errors=...)" dropped), unique and sorted.
std::vector<std::string> ParseSystemdEnvironmentFiles(std::string_view value);

// True when an entry "<name>=<value>" has a value naming `path` (compared
// after lexical cleaning).
bool ContainsEnvironmentPath(const std::vector<std::string>& environment, std::string_view name, std::string_view path);

// Non-empty texts, first occurrence kept, sorted by bytes.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list);

// A double-quoted unit-file word with C-style escapes for anything not
// printable.
std::string SystemdQuote(std::string_view text);

// An absolute path as a unit-file path value: bytes outside -./0-9:A-Z_a-z
// become \xNN. "invalid systemd absolute path" for a relative path or NUL.
base::Result<std::string> SystemdPathValue(std::string_view path);

// The unit's MainPID value: a non-negative decimal number (0: no process).
base::Result<int64_t> LinuxBootstrapMainPID(std::string_view value);

// The drop-in that makes the legacy unit run the supervisor.
base::Result<std::string> SupervisorDropIn(const std::string& instance_root, const std::string& base_root);

}  // namespace agentx::installer
