// Where the running agent keeps its state files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "base/error.h"

namespace agentcmd {

// A directory name made from the agent id: surrounding white space dropped,
// each character outside [A-Za-z0-9_-] replaced by one "_" (a stray byte
// that is not valid UTF-8 also becomes one "_"), then leading and trailing
// "_" removed.
std::string SafeInstanceComponent(std::string_view agent_id);

// <absolute directory of the configuration file>/data/<safe agent id>.
base::Result<std::string> DefaultAgentInstanceRoot(const std::string& config_path, std::string_view agent_id);

// AGENT_INSTANCE_ROOT (trimmed) or the default instance root, made absolute,
// joined with "result-cursor". `instance_root_env` is the variable's value.
base::Result<std::string> AgentResultCursorPath(const std::string& config_path, std::string_view agent_id,
                                                std::string_view instance_root_env);

// "id:table" per profile ("table" alone for an empty id), sorted bytewise.
std::vector<std::string> SourceProfileTables(const std::vector<agentx::config::Config>& profiles);

}  // namespace agentcmd
