// Where the running agent keeps its state files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "base/error.h"

namespace agentcmd {

// The agent id reduced to a directory name: trimmed, every character other
// than ASCII letters, digits, "-" and "_" written as "_" (an invalid UTF-8
// byte counts as one character), "_" trimmed from both ends.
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
