// The supervisor program's start-up and its two long-running tasks.
//
// RunBootstrap builds every part from the configuration in a fixed order
// (instance layout, built-in trust, activation store, active manifest and
// its platform, plan resolver, version stager, probation controller, child
// process manager, control-plane client and its runtime settings, supervisor,
// bootstrap socket server) and hands them to
// ServeBootstrapRuntime, which removes a readiness marker left from an
// earlier run, runs the supervisor (recovery, then the ready callback that
// writes the marker) beside the socket server until either ends or the
// context is cancelled, and removes the marker on every way out.
#pragma once

#include <string>

#include "agentx/bootstrap/bootstrap_config.h"
#include "agentx/bootstrap/records.h"
#include "agentx/bootstrap/supervisor.h"
#include "agentx/update/ipc_server.h"
#include "base/context.h"

namespace agentx::bootstrap {

inline constexpr std::string_view kBootstrapVersion = "1.0.28";

// A fresh per-process nonce: 64 hex digits drawn from the kernel's CSPRNG.
base::Result<std::string> RandomBootstrapNonce();

base::Status RunBootstrap(const base::Context& ctx, const durable::SecretString& token, const BootstrapConfig& config,
                          std::string_view version);

base::Status ServeBootstrapRuntime(const base::Context& ctx, Supervisor* supervisor, update::BootstrapIPCServer* server,
                                   const std::string& root, RuntimeReadyMarker marker);

}  // namespace agentx::bootstrap
