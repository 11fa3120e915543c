// The two documents of a handoff: the plan (which command, which releases,
// under which lease, fence and deadline) and the ready marker that binds the
// plan's exact bytes to the staged release and completes the set.
//
// The agent writes them (inbox.h) and the supervisor reads them back with the
// same checks, so both programs link this file. Both are written in the
// canonical JSON form; every plan member is always present. Pure functions,
// callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentx/control/wire.h"
#include "base/error.h"

namespace agentx::update {

inline constexpr std::string_view kHandoffPlanSchema = "welm-agent-handoff-plan/v1";
inline constexpr std::string_view kReadyMarkerSchema = "welm-agent-handoff-ready/v1";
inline constexpr size_t kMaxPlanBytes = 65536;
inline constexpr size_t kMaxReadyMarkerBytes = 16384;

struct HandoffPlan {
  std::string schema;
  std::string agent_id;
  std::string service_id;
  int64_t command_id = 0;
  std::string operation;  // "update" or "rollback"
  control::ReleaseRef from;
  control::ReleaseRef to;
  std::string lease_id;
  int64_t child_lease_epoch = 0;
  int64_t supervisor_lease_epoch = 0;  // the child's epoch + 1
  control::WireTime lease_expires_at;
  int64_t attempt = 0;
  std::string command_idempotency_key;
  std::string handoff_idempotency_key;
  std::string execution_fence_id;
  control::WireTime execution_deadline;
  std::string descriptor_digest;
  std::string archive_digest;
  std::string manifest_digest;
  std::string child_digest;
  std::string signing_key_id;
  uint64_t state_write_version = 0;
  uint64_t state_read_min = 0;
  uint64_t state_read_max = 0;
  std::string boot_nonce;
  int64_t process_generation = 0;
  bool operator==(const HandoffPlan&) const = default;
};

struct ReadyMarker {
  std::string schema;
  int64_t command_id = 0;
  std::string plan_sha256;
  std::string descriptor_sha256;
  std::string artifact_sha256;
  std::string child_sha256;
  std::string execution_fence_id;
  bool operator==(const ReadyMarker&) const = default;
};

// Every plan rule in a fixed order; the first broken rule's error.
base::Status ValidatePlan(const HandoffPlan& plan);

// The release-reference rule of handoffs, claims and probation envelopes:
// stricter than ReleaseRef::validate (version shape, fixed platforms, write
// version inside the read range).
base::Status ValidateReleaseRef(const control::ReleaseRef& ref);

// Compares two "x.y.z" versions numerically: -1, 0 or 1. Anything that is
// not three parts of unsigned 64-bit numbers compares equal.
int ComparePlanSemver(std::string_view a, std::string_view b);

// ValidatePlan, then the canonical bytes (at most kMaxPlanBytes).
base::Result<std::string> CanonicalPlan(const HandoffPlan& plan);
// Lower-case hexadecimal SHA-256 of exactly `bytes`.
std::string PlanDigest(std::string_view bytes);
// Checks the marker, then its canonical bytes.
base::Result<std::string> CanonicalReadyMarker(const ReadyMarker& marker);

// Strict readers for the supervisor: the bytes must already be canonical,
// within the size bound, one object with no member outside the format. They
// do not validate; run ValidatePlan / CanonicalReadyMarker afterwards.
base::Result<HandoffPlan> DecodeHandoffPlan(std::string_view bytes);
base::Result<ReadyMarker> DecodeReadyMarker(std::string_view bytes);

}  // namespace agentx::update
