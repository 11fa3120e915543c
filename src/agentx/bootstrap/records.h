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
  uint32_t Schema = 0;
  std::string ServiceID;
  ReleaseRef Active;
  std::optional<ReleaseRef> Previous;
  uint64_t Generation = 0;
  Timestamp UpdatedAt;

  // Every field equal, times compared as instants.
  bool Same(const ActivationManifest& o) const;
};

struct ActivationIntent {
  uint32_t Schema = 0;
  std::string ServiceID;
  int64_t CommandID = 0;
  std::string FenceID;
  ReleaseRef From;
  ReleaseRef To;
  uint64_t ExpectedGeneration = 0;
  Timestamp Deadline;
  Timestamp CreatedAt;

  bool Same(const ActivationIntent& o) const;
};

struct ActivationTransition {
  uint32_t Schema = 0;
  std::string ServiceID;
  int64_t CommandID = 0;
  uint64_t Sequence = 0;
  std::string FenceID;
  ActivationPhase Phase;
  ReleaseRef From;
  ReleaseRef To;
  int64_t PID = 0;
  int64_t ProcessGeneration = 0;
  std::string ChildDigest;
  std::string ErrorCode;
  Timestamp OccurredAt;
};

struct RuntimeReadyMarker {
  std::string Schema;
  std::string ServiceID;
  ReleaseRef Active;
  int64_t CredentialGeneration = 0;
  int64_t ProcessID = 0;
  Timestamp ReadyAt;
};

// One handoff receipt under handoff-locks/<command id>/.
struct PrepareReceipt {
  uint32_t Schema = 0;
  std::string ServiceID;
  int64_t CommandID = 0;
  std::string LeaseID;
  int64_t ChildLeaseEpoch = 0;
  std::string FenceID;
  std::string State;  // "prepared", "cancelled" or "unknown"
  Timestamp CreatedAt;
  bool operator==(const PrepareReceipt&) const = default;
};

// ------------------------------------------------------------------ rules

// "invalid release metadata" or "invalid release digest".
base::Status validateReleaseRef(const ReleaseRef& ref);
// "invalid activation manifest", then "invalid previous release".
base::Status validateManifest(std::string_view service_id, const ActivationManifest& m);
// "invalid activation intent".
base::Status validateIntent(std::string_view service_id, const ActivationIntent& i);
// The argument checks of AppendTransition: "invalid activation transition".
base::Status validateTransitionArgs(std::string_view service_id, const ActivationTransition& t);
// "invalid bootstrap runtime ready marker binding".
base::Status validateRuntimeReadyMarker(std::string_view service_id, const RuntimeReadyMarker& m);
// The identifier pattern "^[A-Za-z0-9._:-]{1,128}$".
bool IsIdentifier(std::string_view s);
// The canonical decimal form of 1..INT64_MAX; the value in *out.
bool ParseCommandID(std::string_view name, int64_t* out = nullptr);

// ------------------------------------------------------------ stored form

// Canonical bytes of a record; longer than 131072: "bootstrap state exceeds
// bound". Encoding and canonicalisation errors come back unchanged.
base::Result<std::string> canonicalState(const ActivationManifest& v);
base::Result<std::string> canonicalState(const ActivationIntent& v);
base::Result<std::string> canonicalState(const ActivationTransition& v);
base::Result<std::string> canonicalState(const RuntimeReadyMarker& v);
base::Result<std::string> canonicalState(const PrepareReceipt& v);

// Strict decoding of bytes that are already known to be canonical: one
// object, unknown keys refused with the decoder's text, absent members left
// zero. Records are not validated here.
base::Status decodeState(std::string_view bytes, ActivationManifest& out);
base::Status decodeState(std::string_view bytes, ActivationIntent& out);
base::Status decodeState(std::string_view bytes, ActivationTransition& out);
base::Status decodeState(std::string_view bytes, RuntimeReadyMarker& out);
base::Status decodeState(std::string_view bytes, PrepareReceipt& out);

// Reads a state file: a regular file (never a link) of 1..131072 bytes
// ("invalid state file"), already canonical ("state is not canonical"),
// then decoded strictly. A missing file is the not-exist error.
template <typename T>
base::Status readCanonicalState(const std::string& path, T& out);

}  // namespace agentx::bootstrap
