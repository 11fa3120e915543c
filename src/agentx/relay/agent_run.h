// The relay part of `kvel-agent run`: everything after the configuration is
// loaded and logged. Builds the database handle, the result-cursor store,
// the gateway client, one poller per source profile, the history archivers
// and the quiesce coordinator with its lifecycle; starts the archivers and
// the connection task; waits for a stop (a stop request, SIGINT/SIGTERM, or
// the root context ending) and then stops everything in a fixed order, a
// lossless quiesce first.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/update/probation.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"

namespace agentx::relay {

struct RelayRunOptions {
  config::Config cfg;                    // loaded, with the control overrides applied
  std::string config_path;               // where it was loaded from (for the doctor command)
  std::string version;                   // the build version (for the control plane)
  std::vector<config::Config> profiles;  // cfg.SourceConfigs()
  base::log::Logger logger;              // the root logger
  // The result-cursor file's path (computed only when the run gets there).
  std::function<base::Result<std::string>()> cursor_path;
  base::Event* stop = nullptr;  // a stop request; may be null
  // Route SIGINT and SIGTERM into the run once it has started (off in tests
  // that run several agents in one process).
  bool handle_signals = true;
  // Tuning seams for tests; zero keeps the production value.
  std::chrono::nanoseconds shutdown_quiesce_limit{};      // 60 s
  std::chrono::nanoseconds control_heartbeat_interval{};  // the control section's
  // Set when the supervisor started us with a probation envelope: the run
  // passes probation before anything polls, and runs the safe-update
  // runtime instead of the plain control runner when its bindings hold.
  std::optional<update::ChildRuntimeContext> probation;
};

// Exit status after a committed handoff: the supervisor waits for it.
inline constexpr int kExitHandoff = 42;

// Returns the exit status: 0 after a clean stop, 1 when start-up fails or a
// stop could not quiesce without loss, kExitHandoff after a committed handoff.
int RunRelay(RelayRunOptions opts);

}  // namespace agentx::relay
