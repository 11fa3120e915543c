// Command dispatch of the installer program. A run does one command and
// says how it went in one line on standard output or, on failure, on
// standard error (a rollback that also failed adds its failed steps below).
// Exit status: 0 done, 1 failed, 2 the arguments were not understood.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "agentx/installerruntime/runtime.h"

namespace agentx::installerruntime {

struct CommandIO {
  int stdin_fd = 0;  // the nonce source of --nonce-stdin
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// `args` excludes the program name. Returns the exit status.
int RunInstallerCommand(const std::vector<std::string>& args, const CommandIO& io, const OpenSeams& seams = {});

}  // namespace agentx::installerruntime
