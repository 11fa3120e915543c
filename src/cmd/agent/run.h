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

// Runs the relay. `stop` (may be null) delivers a stop request; `args` is
// the argument list after "run"; `envelope_in` is where a probation envelope
// would be read from. Returns the exit status: 0 normal stop, 1 start-up
// failure, 42 after a committed safe-update handoff.
int RunAgentWithStopArgs(base::Event* stop, const std::vector<std::string>& args, std::istream* envelope_in,
                         const RunEnvironment& env = {});

}  // namespace agentcmd
