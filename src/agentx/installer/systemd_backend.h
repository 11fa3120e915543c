// The systemd side of a migration: running systemctl without a shell and
// reading the supervisor's readiness marker.
#pragma once

#include <string>
#include <vector>

#include "agentx/bootstrap/records.h"
#include "base/error.h"

namespace agentx::installer {

// Runs `program` (found on PATH, no shell) with standard output and error
// together; any failure reads "<program> failed: <cause> (<trimmed output>)"
// with the cause attached.
base::Status runNativeCommand(const std::string& program, const std::vector<std::string>& args);

// `systemctl show <service> --property=<property> --value --no-pager`,
// standard output trimmed; failure: "systemctl show <property>: <cause>".
base::Result<std::string> systemctlProperty(const std::string& service, const std::string& property);

// The supervisor's readiness marker of `instance_root`, read strictly and
// checked against `service_id`. A missing marker is a not-exist error.
base::Result<bootstrap::RuntimeReadyMarker> LoadRuntimeReadyMarker(const std::string& instance_root,
                                                                   const std::string& service_id);

}  // namespace agentx::installer
