// Adapts a Linux backend to the migrator's Platform interface. It is built
// with the identifiers of one migration and a clock, validates them once, converts between the backend's flat
// legacy state and the signed-snapshot record, and forwards every operation.
// Immutable after construction; the clock is read once per InspectLegacy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentx/installer/migrator.h"
#include "agentx/installer/platform_config.h"
#include "agentx/installer/snapshot.h"

namespace agentx::installer {

class LinuxPlatformBackend {
 public:
  virtual ~LinuxPlatformBackend() = default;
  virtual base::Status CleanupCandidate(const base::Context& ctx, const std::string& instance_root) = 0;
  virtual base::Status Commit(const base::Context& ctx, const std::string& service) = 0;
  virtual base::Status Health(const base::Context& ctx, const std::string& service) = 0;
  virtual base::Result<LinuxLegacyState> InspectLegacy(const base::Context& ctx, const std::string& service) = 0;
  virtual base::Status InstallFiles(const base::Context& ctx, const std::string& instance_root,
                                    const control::ReleaseRef& release) = 0;
  virtual base::Status InstallSupervisor(const base::Context& ctx, const std::string& service,
                                         const std::string& bootstrap_service, const std::string& instance_root) = 0;
  virtual base::Status LegacyHealth(const base::Context& ctx, const std::string& service) = 0;
  virtual base::Status RestoreLegacy(const base::Context& ctx, const std::string& service,
                                     const LinuxLegacyState& state) = 0;
  virtual base::Status SwitchService(const base::Context& ctx, const std::string& service,
                                     const std::string& bootstrap_service, const control::ReleaseRef& release,
                                     const ProvisionalCredential& credential) = 0;
};

// "invalid Linux migration platform config" for a missing backend or a
// binding that fails ValidatePlatformAdapterConfig.
base::Result<std::shared_ptr<Platform>> NewLinuxPlatformAdapter(PlatformAdapterConfig cfg,
                                                                std::shared_ptr<LinuxPlatformBackend> backend);

// State -> snapshot (validated). An absent text list becomes an empty one:
// a unit without arguments or a configuration without TLS files is a valid
// legacy set-up. An empty resource list becomes absent.
base::Result<LegacySnapshot> SnapshotFromNativeState(const std::string& service_id, base::Time captured_at,
                                                     const LinuxLegacyState& state);
// Snapshot (validated) -> state; schema, service id and capture time dropped.
base::Result<LinuxLegacyState> NativeStateFromSnapshot(const LegacySnapshot& snapshot);

}  // namespace agentx::installer
