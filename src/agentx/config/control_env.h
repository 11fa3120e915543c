// Control-plane overrides from the environment (AGENT_CONTROL_*), applied
// right after the configuration is loaded and before anything reads the
// `control` section.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agentx/config/config.h"
#include "base/error.h"
#include "base/log.h"

namespace agentx::config {

// Changes `control` in place from AGENT_CONTROL_BASE_URL, _ENABLED, _CHANNEL,
// _HEARTBEAT_INTERVAL, _COMMAND_INTERVAL and _REQUEST_TIMEOUT (each trimmed,
// ignored when empty). A value that does not parse, or that is outside the
// limits the validation holds an enabled control section to, is logged at
// WARN and leaves the setting unchanged.
//
// The file's control section is only validated while it is enabled, so when
// the environment is what enables it, the section is validated here and its
// first failure returned; the caller must then refuse to start (as for a
// configuration that failed to load).
base::Status ApplyControlEnv(ControlConfig& control, const base::log::Logger& logger);

// The same with the environment read through `lookup` (a test seam); nullopt
// means the variable is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
base::Status ApplyControlEnv(ControlConfig& control, const base::log::Logger& logger, const EnvLookup& lookup);

}  // namespace agentx::config
