// The records of the activation store, the runtime readiness marker and the
// handoff receipts: their rules, and their one stored form (canonical JSON,
// at most 131072 bytes, keys sorted, schema 1 for store records).
//
// Plain values and pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentx/control/wire.h"
#include "agentx/durable/timestamp.h"
#include "base/error.h"

namespace agentx::bootstrap {

using control::ReleaseRef;
using durable::Timestamp;

inline constexpr uint32_t kStateSchema = 1;
inline constexpr std::string_view kRuntimeReadySchema = "welm-agent-bootstrap-ready/v1";

// Phases of one activation, as recorded in its transitions.
using ActivationPhase = std::string;
inline constexpr std::string_view kPhaseIntentWritten = "intent_written";
inline constexpr std::string_view kPhaseCandidateStaged = "candidate_staged";
inline constexpr std::string_view kPhaseProbationReady = "probation_ready";
inline constexpr std::string_view kPhaseActivated = "activated";
inline constexpr std::string_view kPhaseStabilizing = "stabilizing";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRollbackPending = "rollback_pending";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";
inline constexpr std::string_view kPhaseRollbackFailed = "rollback_failed";
inline constexpr std::string_view kPhaseReconcileRequired = "reconcile_required";
inline constexpr std::string_view kPhaseBlocked = "blocked";

// 1..11 in the order above; 0 for any other text (no phase).
int PhaseRank(std::string_view phase);
inline bool IsPhase(std::string_view phase) { return PhaseRank(phase) > 0; }
// "committed", "rolled_back", "rollback_failed", "blocked".
bool IsTerminalPhase(std::string_view phase);

struct ActivationManifest {
  uint32_t schema = 0;
  std::string service_id;
  ReleaseRef active;
  std::optional<ReleaseRef> previous;
  uint64_t generation = 0;
  Timestamp updated_at;

  // Every field equal, times compared as instants.
  bool Same(const ActivationManifest& o) const;
};

struct ActivationIntent {
  uint32_t schema = 0;
  std::string service_id;
  int64_t command_id = 0;
  std::string fence_id;
  ReleaseRef from;
  ReleaseRef to;
  uint64_t expected_generation = 0;
  Timestamp deadline;
  Timestamp created_at;

  bool Same(const ActivationIntent& o) const;
};

struct ActivationTransition {
  uint32_t schema = 0;
  std::string service_id;
  int64_t command_id = 0;
  uint64_t sequence = 0;
  std::string fence_id;
  ActivationPhase phase;
  ReleaseRef from;
  ReleaseRef to;
  int64_t pid = 0;
  int64_t process_generation = 0;
  std::string child_digest;
  std::string error_code;
  Timestamp occurred_at;
};

struct RuntimeReadyMarker {
  std::string schema;
  std::string service_id;
  ReleaseRef active;
  int64_t credential_generation = 0;
  int64_t process_id = 0;
  Timestamp ready_at;
};

// One handoff receipt under handoff-locks/<command id>/.
struct PrepareReceipt {
  uint32_t schema = 0;
  std::string service_id;
  int64_t command_id = 0;
  std::string lease_id;
  int64_t child_lease_epoch = 0;
  std::string fence_id;
  std::string state;  // "prepared", "cancelled" or "unknown"
  Timestamp created_at;
  bool operator==(const PrepareReceipt&) const = default;
};

// ------------------------------------------------------------------ rules

// "invalid release metadata" or "invalid release digest".
base::Status ValidateReleaseRef(const ReleaseRef& ref);
// "invalid activation manifest", then "invalid previous release".
base::Status ValidateManifest(std::string_view service_id, const ActivationManifest& m);
// "invalid activation intent".
base::Status ValidateIntent(std::string_view service_id, const ActivationIntent& i);
// The argument checks of AppendTransition: "invalid activation transition".
base::Status ValidateTransitionArgs(std::string_view service_id, const ActivationTransition& t);
// "invalid bootstrap runtime ready marker binding".
base::Status ValidateRuntimeReadyMarker(std::string_view service_id, const RuntimeReadyMarker& m);
// The identifier pattern "^[A-Za-z0-9._:-]{1,128}$".
bool IsIdentifier(std::string_view s);
// The canonical decimal form of 1..INT64_MAX; the value in *out.
bool ParseCommandID(std::string_view name, int64_t* out = nullptr);

// ------------------------------------------------------------ stored form

// Canonical bytes of a record; longer than 131072: "bootstrap state exceeds
// bound". Encoding and canonicalisation errors come back unchanged.
base::Result<std::string> CanonicalState(const ActivationManifest& v);
base::Result<std::string> CanonicalState(const ActivationIntent& v);
base::Result<std::string> CanonicalState(const ActivationTransition& v);
base::Result<std::string> CanonicalState(const RuntimeReadyMarker& v);
base::Result<std::string> CanonicalState(const PrepareReceipt& v);

// Strict decoding of bytes that are already known to be canonical: one
// object, unknown keys refused with the decoder's text, absent members left
// zero. Records are not validated here.
base::Status DecodeState(std::string_view bytes, ActivationManifest& out);
base::Status DecodeState(std::string_view bytes, ActivationIntent& out);
base::Status DecodeState(std::string_view bytes, ActivationTransition& out);
base::Status DecodeState(std::string_view bytes, RuntimeReadyMarker& out);
base::Status DecodeState(std::string_view bytes, PrepareReceipt& out);

// Reads a state file: a regular file (never a link) of 1..131072 bytes
// ("invalid state file"), already canonical ("state is not canonical"),
// then decoded strictly. A missing file is the not-exist error.
template <typename T>
base::Status ReadCanonicalState(const std::string& path, T& out);

}  // namespace agentx::bootstrap
