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
  std::string service_id;
  std::string service_name;
  std::string bootstrap_service_name;
  std::string instance_root;
  std::function<base::Time()> Now;
};

// Only says whether the settings are usable; the caller words the error.
base::Status ValidatePlatformAdapterConfig(const PlatformAdapterConfig& cfg, std::string_view target_os);

// Account names that a migration refuses for the legacy unit and the child
// (root, system accounts), compared after trimming, dropping U+0020 and
// lower-casing.
bool PrivilegedMigrationIdentity(std::string_view name);

// The migrator's rule for the release the installer carries.
bool ValidApprovedRelease(const control::ReleaseRef& r);

// <base root>/instances/<hex SHA-256 of the agent id>, from the cleaned base
// root; "invalid instance layout identity" for a relative base root or an
// agent id outside the identifier pattern.
base::Result<std::string> NativeInstanceRoot(std::string_view base_root, std::string_view agent_id);

struct LegacyPaths {
  std::string config_path;
  std::string token_path;
  std::vector<std::string> tls_paths;
  std::string state_path;
  std::string journal_path;
  std::string cursor_path;
  std::string log_path;
};

struct NativePlatformConfig {
  PlatformAdapterConfig adapter;
  std::string agent_id;
  std::string base_root;
  std::string package_root;
  std::string version;
  std::string child_identity;
  uint32_t child_uid = 0;
  uint32_t child_gid = 0;
  std::string child_sid;
  LegacyPaths legacy;
  control::ReleaseRef approved_release;
  std::string control_base_url;
  std::string control_channel;
  std::string control_ca_file;
  std::string control_server;
  base::Duration request_timeout{0};
  base::Duration artifact_timeout{0};
};

// The seven checks in order; the first failure's fixed message.
base::Status ValidateNativePlatformConfig(const NativePlatformConfig& cfg);

// The fixed paths of the installed layout, derived once; I is the
// configured instance root.
struct NativePlatformFiles {
  NativePlatformConfig config;
  std::string child_source;      // <package root>/versions/<version>/kvel-agent
  std::string bootstrap_source;  // <package root>/kvel-agent-bootstrap
  std::string candidate_root;    // I/versions/<target digest>
  std::string child_target;      // <candidate root>/payload/kvel-agent
  std::string bootstrap_target;  // I/bin/kvel-agent-bootstrap
  std::string bootstrap_config;  // I/config/bootstrap.yaml
  std::string supervisor_token;  // I/secrets/supervisor.token
  std::string backup_root;       // I/migration-backup
};

NativePlatformFiles NewNativePlatformFiles(const NativePlatformConfig& cfg);

// Traverse-only directories (I, I/control-outbox) and child-owned ones
// (I/control-outbox/child, I/handoff-inbox).
struct NativeChildRuntimePaths {
  std::vector<std::string> traverse;
  std::vector<std::string> owned;
};
NativeChildRuntimePaths NativeChildRuntimePathsFor(const NativePlatformConfig& cfg);

}  // namespace agentx::installer
