// The checks the typed client runs on the records it sends that carry no
// check of their own. Each returns the one text of its rule on failure.
#pragma once

#include <string_view>

#include "agentx/control/wire.h"
#include "base/error.h"

namespace agentx::control {

// Renewal call: first the reference, then the renewal key.
base::Status ValidateLeaseRenew(const LeaseRef& ref, std::string_view key);
// Progress report: any failure is "invalid phase report".
base::Status ValidatePhaseReport(const PhaseReport& report);
// Result or reconcile report sent to `path` ("result" or "reconcile");
// any failure is "invalid terminal report".
base::Status ValidateTerminalReport(const TerminalReport& report, std::string_view path);
// Handoff commit: any failure is "invalid handoff request".
base::Status ValidateHandoffRequest(const HandoffRequest& request);

}  // namespace agentx::control
