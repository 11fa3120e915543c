// The native Linux platform's configuration: the binding of one migration
// (service names and the instance root), the child account, the legacy files,
// the approved release and the control plane; its ordered check; the fixed
// paths the platform works on; the child's runtime directories. Plain values,
// no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentx/control/wire.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::installer {

// The binding of one migration's names. Now is an optional clock.
struct PlatformAdapterConfig {
  std::string ServiceID;
  std::string ServiceName;
  std::string BootstrapServiceName;
  std::string InstanceRoot;
  std::function<base::Time()> Now;
};

// Only says whether the settings are usable; the caller words the error.
base::Status validatePlatformAdapterConfig(const PlatformAdapterConfig& cfg, std::string_view target_os);

// Account names that a migration refuses for the legacy unit and the child
// (root, system accounts), compared after trimming, dropping U+0020 and
// lower-casing.
bool privilegedMigrationIdentity(std::string_view name);

// The migrator's rule for the release the installer carries.
bool validApprovedRelease(const control::ReleaseRef& r);

// <base root>/instances/<hex SHA-256 of the agent id>, from the cleaned base
// root; "invalid instance layout identity" for a relative base root or an
// agent id outside the identifier pattern.
base::Result<std::string> nativeInstanceRoot(std::string_view base_root, std::string_view agent_id);

struct LegacyPaths {
  std::string ConfigPath;
  std::string TokenPath;
  std::vector<std::string> TLSPaths;
  std::string StatePath;
  std::string JournalPath;
  std::string CursorPath;
  std::string LogPath;
};

struct NativePlatformConfig {
  PlatformAdapterConfig Adapter;
  std::string AgentID;
  std::string BaseRoot;
  std::string PackageRoot;
  std::string Version;
  std::string ChildIdentity;
  uint32_t ChildUID = 0;
  uint32_t ChildGID = 0;
  std::string ChildSID;
  LegacyPaths Legacy;
  control::ReleaseRef ApprovedRelease;
  std::string ControlBaseURL;
  std::string ControlChannel;
  std::string ControlCAFile;
  std::string ControlServer;
  base::Duration RequestTimeout{0};
  base::Duration ArtifactTimeout{0};
};

// The seven checks in order; the first failure's fixed message.
base::Status validateNativePlatformConfig(const NativePlatformConfig& cfg);

// The fixed paths of the installed layout, derived once; I is the
// configured instance root.
struct nativePlatformFiles {
  NativePlatformConfig config;
  std::string childSource;      // <package root>/versions/<version>/kvel-agent
  std::string bootstrapSource;  // <package root>/kvel-agent-bootstrap
  std::string candidateRoot;    // I/versions/<target digest>
  std::string childTarget;      // <candidate root>/payload/kvel-agent
  std::string bootstrapTarget;  // I/bin/kvel-agent-bootstrap
  std::string bootstrapConfig;  // I/config/bootstrap.yaml
  std::string supervisorToken;  // I/secrets/supervisor.token
  std::string backupRoot;       // I/migration-backup
};

nativePlatformFiles newNativePlatformFiles(const NativePlatformConfig& cfg);

// Traverse-only directories (I, I/control-outbox) and child-owned ones
// (I/control-outbox/child, I/handoff-inbox).
struct NativeChildRuntimePaths {
  std::vector<std::string> traverse;
  std::vector<std::string> owned;
};
NativeChildRuntimePaths nativeChildRuntimePaths(const NativePlatformConfig& cfg);

}  // namespace agentx::installer
