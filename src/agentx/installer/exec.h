// Running external programs (getfacl, setfacl, systemctl, the child's version
// probe) without a shell. Synchronous; callable from any thread. The child
// gets its own process group, which is killed whole when a time-out ends it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace agentx::installer {

struct ExecRequest {
  std::string program;            // a name searched in PATH, or a path with a "/"
  std::vector<std::string> args;  // without the program name
  std::string stdin_data;         // written to standard input, then closed
  bool stdin_null = false;        // standard input from /dev/null instead
  bool combine_output = false;    // standard error joins standard output
  // The whole environment of the child; absent: the installer's own.
  std::optional<std::vector<std::string>> env;
  // Run as this user and group with no supplementary groups.
  std::optional<std::pair<uid_t, gid_t>> identity;
  // Killed (with its process group) when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ExecResult {
  std::string output;  // standard output (and error when combined)
};

// The path a PATH search finds for `name` (a name with "/" is taken as it
// is when executable), or empty.
std::string LookPath(const std::string& name);

// Runs the program to its end. Fails, in Go's words, with
// `exec: "x": executable file not found in $PATH`, "exit status N",
// "signal: killed" (also at the time-out) or the start-up error; the output
// read so far is then in *partial when given.
base::Result<ExecResult> RunProgram(const ExecRequest& req, std::string* partial = nullptr);

}  // namespace agentx::installer
