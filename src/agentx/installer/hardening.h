// The child account's file access after migration: one named-user ACL entry
// per grant (setfacl -m u:<uid>:<perms>, the rest of each ACL unchanged), the
// checks that nothing on the way is writable by others or a link, the child's
// runtime directories, and a probe that runs the installed agent program as
// the child account and requires its version line. Synchronous; the external
// programs run one after another.
#pragma once

#include <string>

#include "agentx/installer/native_files.h"
#include "agentx/installer/platform_config.h"

namespace agentx::installer {

base::Status SetLinuxNativeACL(const std::string& path, const std::string& entry);

base::Status ValidateNativeChildPayloadBoundary(const std::string& candidate_root, const std::string& child_program,
                                                const NativePlatformConfig& cfg);
// Every prefix from "/" down to the path is a real directory.
base::Status ValidateNativeDirectoryTree(const std::string& path);
// Root-owned directories without group or other write; the shared parent's
// security is captured and returned.
base::Result<ResourceSecurity> ValidateNativeSharedParent(const std::string& path);
base::Status ValidateNativeProtectedDirectory(const std::string& path);

// Grants passage from the shared parent down to the child program and
// checks the program by running it as the child. A failure after the shared
// parent's grant puts that directory's security back.
base::Status PrepareNativeChildPayload(const std::string& candidate_root, const std::string& child_program,
                                       const NativePlatformConfig& cfg);
base::Status ProbeNativeChildExecutable(const std::string& child_program, const NativePlatformConfig& cfg);

// The instance root and control-outbox (passage) and the child-owned
// control-outbox/child and handoff-inbox.
base::Status PrepareNativeChildRuntime(const NativePlatformConfig& cfg);

base::Status GrantNativeChildConfig(const std::string& path, const NativePlatformConfig& cfg);
base::Status GrantNativeChildMutablePath(const std::string& path, const NativePlatformConfig& cfg);
// Read access to the configuration and TLS files, write access to the state,
// journal, cursor and log locations.
base::Status GrantNativeChildLegacyAccess(const NativePlatformConfig& cfg);

}  // namespace agentx::installer
