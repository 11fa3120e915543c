// The systemd side of a migration: the legacy unit read through systemctl,
// taken over by a drop-in that runs the supervisor in its place, watched
// until the supervisor is ready, and put back on rollback. Every service
// action runs systemctl without a shell; the file work is the native file
// set's (backup.h, native_install.h). One installer task drives a backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agentx/bootstrap/records.h"
#include "agentx/installer/platform_adapter.h"
#include "agentx/installer/platform_config.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::installer {

// Runs `program` (found on PATH, no shell) with standard output and error
// together; any failure reads "<program> failed: <cause> (<trimmed output>)"
// with the cause attached.
base::Status RunNativeCommand(const std::string& program, const std::vector<std::string>& args);
// The same, bounded by the context's deadline: a program still running then
// is killed with its process group. A context that has already ended fails
// before anything starts.
base::Status RunNativeCommand(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args);

// `systemctl show <service> --property=<property> --value --no-pager`,
// standard output trimmed; failure: "systemctl show <property>: <cause>".
base::Result<std::string> SystemctlProperty(const std::string& service, const std::string& property);
base::Result<std::string> SystemctlProperty(const base::Context& ctx, const std::string& service,
                                            const std::string& property);

// The supervisor's readiness marker of `instance_root`, read strictly and
// checked against `service_id`. A missing marker is a not-exist error.
base::Result<bootstrap::RuntimeReadyMarker> LoadRuntimeReadyMarker(const std::string& instance_root,
                                                                   const std::string& service_id);

// Where the backend puts its drop-in for `service` (no ".service" suffix):
// /etc/systemd/system/<service>.service.d/99-welm-bootstrap.conf.
std::string LinuxDropInPath(const std::string& service);

// The four restart settings of the legacy unit, as systemctl printed them.
struct LinuxFailurePolicy {
  std::string restart;
  std::string restart_usec;
  std::string start_limit_burst;
  std::string start_limit_interval_usec;
};
// One canonical JSON object: restart, restart_usec, start_limit_burst,
// start_limit_interval_usec, each a string.
base::Result<std::string> EncodeLinuxFailurePolicy(const LinuxFailurePolicy& p);

// The systemd implementation of the migration backend. Holds the checked
// configuration and its file set; keeps no state between calls. Health and
// Commit poll every 250 ms for at most 180 s (within the caller's context).
class LinuxNativeBackend : public LinuxPlatformBackend {
 public:
  explicit LinuxNativeBackend(NativePlatformFiles files);

  base::Status CleanupCandidate(const base::Context& ctx, const std::string& instance_root) override;
  base::Status Commit(const base::Context& ctx, const std::string& service) override;
  base::Status Health(const base::Context& ctx, const std::string& service) override;
  base::Result<LinuxLegacyState> InspectLegacy(const base::Context& ctx, const std::string& service) override;
  base::Status InstallFiles(const base::Context& ctx, const std::string& instance_root,
                            const control::ReleaseRef& release) override;
  base::Status InstallSupervisor(const base::Context& ctx, const std::string& service,
                                 const std::string& bootstrap_service, const std::string& instance_root) override;
  base::Status LegacyHealth(const base::Context& ctx, const std::string& service) override;
  base::Status RestoreLegacy(const base::Context& ctx, const std::string& service,
                             const LinuxLegacyState& state) override;
  base::Status SwitchService(const base::Context& ctx, const std::string& service, const std::string& bootstrap_service,
                             const control::ReleaseRef& release, const ProvisionalCredential& credential) override;

  const std::string& DropIn() const { return drop_in_; }

 private:
  const NativePlatformConfig& config() const { return files_.config; }
  base::Status CheckLegacyAccount(const std::string& account) const;
  base::Result<LinuxFailurePolicy> ReadFailurePolicy(const base::Context& ctx, const std::string& svc) const;

  NativePlatformFiles files_;
  std::string drop_in_;
};

// The platform of one migration over the systemd backend. The configuration
// is checked first and its error returned unchanged.
base::Result<std::shared_ptr<Platform>> NewNativePlatform(const NativePlatformConfig& cfg);
// Without the configuration check (callers have done it).
base::Result<std::shared_ptr<Platform>> NewNativePlatformUnchecked(const NativePlatformConfig& cfg);

}  // namespace agentx::installer
