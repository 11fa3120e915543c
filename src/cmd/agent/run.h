// The relay run: start-up, main loop and shutdown of `kvel-agent run`.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sync.h"

namespace agentcmd {

// Process-level seams of the run; tests replace them.
struct RunEnvironment {
  // Where the run's JSON log lines go (standard output by default).
  std::shared_ptr<base::log::Sink> log_sink;
  // Whether SIGINT and SIGTERM are routed into the run once it has started.
  bool handle_signals = true;
  // Tests only: a heartbeat interval below the configuration's limit.
  std::chrono::nanoseconds control_heartbeat_interval{};
};

// The `kvel-agent run` entry point. `args` holds what followed "run" on the
// command line; a supervised start reads its probation envelope from
// `envelope_in`; setting `stop` (optional) asks the run to end. The result is
// the process exit status: 0 once stopped cleanly, 1 if start-up failed or a
// stop could not quiesce without loss, 42 once a safe-update handoff was
// committed (the supervisor waits for that status).
int RunAgentWithStopArgs(base::Event* stop, const std::vector<std::string>& args, std::istream* envelope_in,
                         const RunEnvironment& env = {});

}  // namespace agentcmd
