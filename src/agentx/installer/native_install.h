// Putting the supervised layout on disk: the candidate release and the
// supervisor program copied into the instance root and hardened for the child
// (install), and after enrolment the supervisor token, the rewritten control
// section of the legacy agent configuration, bootstrap.yaml, the first
// activation manifest and the child's runtime directories (PrepareRuntime).
// Runs on the caller's thread and takes no lock; callers stop the legacy
// service before PrepareRuntime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agentx/control/wire.h"
#include "agentx/installer/platform_config.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::installer {

base::Status install(const NativePlatformFiles& files, const base::Context& ctx, const std::string& root,
                     const control::ReleaseRef& release);
// token: the provisional credential envelope (canonical JSON of
// "child_token" and "supervisor_token"); both tokens are wiped when it ends.
base::Status PrepareRuntime(const NativePlatformFiles& files, std::string_view credential_id, int64_t generation,
                            std::string_view token);

// The supervisor configuration as YAML text.
std::string BootstrapConfigDocument(const std::string& token_path, int64_t generation, const NativePlatformConfig& cfg);
// Replaces, inside the old agent's configuration file, just its `control` mapping
// (other nodes and key order kept; ".enc" files decrypted and encrypted again
// with a fresh nonce) and puts its owner, group, mode and ACL back.
base::Status UpdateAgentControlConfig(const std::string& path, std::string_view child_token, int64_t generation,
                                      const NativePlatformConfig& cfg);
base::Result<std::string> ReadNativeAgentConfig(const std::string& path, int64_t max);
base::Result<std::string> EncodeNativeAgentConfig(const std::string& path, std::string_view plain);

}  // namespace agentx::installer
