// What a supervisor requires of the handoff inbox and of one complete
// handoff set before it acts on it. The writer's tests use it as their
// oracle and the supervisor's intake tests can use the same check, so the
// two programs agree on what a good set is.
//
// Each requirement is one named row, checked in order; the first broken one
// is reported as "handoff set refused: <row name>" (wrapping the cause when
// there is one). Pure reads: nothing on disk is changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agentx/release/descriptor.h"
#include "agentx/release/trust_policy.h"
#include "agentx/update/plan.h"
#include "base/error.h"

namespace agentx::update {

struct AcceptedHandoff {
  HandoffPlan plan;
  ReadyMarker marker;
  release::VerifiedDescriptor descriptor;
};

inline constexpr size_t kMaxInboxEntries = 10000;
inline constexpr size_t kMaxDescriptorFileBytes = 32768;
inline constexpr size_t kSignatureFileBytes = 86;

// Checks the whole inbox (no more than 10000 entries; each must be a plain
// directory whose name is a positive decimal id without leading zeros) and
// returns, sorted, the ids that are ready: their "handoff.ready" is a plain
// file of up to 16384 bytes, not empty, with no ".part" beside it.
base::Result<std::vector<int64_t>> CheckHandoffInbox(const std::string& inbox_dir);

// One command's set: exactly the five regular files with their sizes, the
// descriptor and signature verifying against `policy`, the archive passing
// the child-archive verification, the plan and marker canonical and bound
// to each other, to the files and to the descriptor.
base::Result<AcceptedHandoff> CheckHandoffSet(const std::string& inbox_dir, int64_t command_id,
                                              const release::TrustPolicy& policy);

}  // namespace agentx::update
