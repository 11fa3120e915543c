// The records the typed update client exchanges with the control plane, and
// their JSON form.
//
// Requests are written by a Go-compatible JSON writer (not canonical JSON),
// members in the order of the structs below. Answers are read leniently:
// unknown members are ignored, absent or null members keep their zero value.
// Every record can be both written and read, so the fake control plane and
// the outbox replay use the same code as the client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentx/control/rules.h"
#include "agentx/release/descriptor.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace agentx::control {

// A time as it travelled: the instant plus the zone it was written in, so
// a check can tell "Z" from "+00:00". Not present means Go's zero time.
struct WireTime {
  base::Time time{};
  bool present = false;
  bool zulu = true;
  int offset_seconds = 0;

  bool IsZero() const { return !present; }
  // Written with the "Z" designator.
  static WireTime UTC(base::Time t) { return WireTime{t, true, true, 0}; }
  bool operator==(const WireTime&) const = default;
};

// RFC 3339 with as many fractional digits as needed, in the zone it holds;
// the zero time as "0001-01-01T00:00:00Z".
std::string FormatWireTime(const WireTime& t);
base::Result<WireTime> ParseWireTime(std::string_view text);

struct ReleaseRef {
  int64_t release_id = 0;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::string target_digest;
  std::string descriptor_digest;
  std::string manifest_digest;
  std::string child_digest;
  std::string signing_key_id;
  uint64_t state_write_version = 0;
  uint64_t state_read_min = 0;
  uint64_t state_read_max = 0;

  base::Status Validate() const;
  bool operator==(const ReleaseRef&) const = default;
};

struct Lease {
  Actor lease_owner;
  std::string lease_id;
  int64_t lease_epoch = 0;
  WireTime lease_issued_at;
  WireTime lease_expires_at;
  bool operator==(const Lease&) const = default;
};

// Header name and value, in the order they are set.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Sets `name` to exactly `value`, replacing any earlier value.
void SetHeader(HeaderList& headers, std::string_view name, std::string value);

// What binds a request to an update command's lease. Held in memory only.
struct LeaseRef {
  int64_t command_id = 0;
  Actor actor;
  int64_t credential_generation = 0;
  std::string lease_id;
  int64_t lease_epoch = 0;
  int64_t release_id = 0;
  std::string release_digest;  // the target release's "target_digest"

  base::Status Validate() const;
  void SetHeaders(HeaderList& headers) const;
  bool operator==(const LeaseRef&) const = default;
};

// A lease reference plus the handoff's idempotency key and proposed fence.
struct HandoffRef {
  LeaseRef lease;
  std::string idempotency_key;
  std::string proposed_execution_fence_id;

  base::Status Validate() const;
  void SetHeaders(HeaderList& headers) const;
};

struct ClaimRequest {
  int64_t limit = 1;
  Actor actor = std::string(kActorChild);
  int64_t credential_generation = 0;
  std::string claim_idempotency_key;
  std::string boot_nonce;
  int64_t process_generation = 0;
  int64_t current_release_id = 0;
  std::string current_release_digest;
  uint64_t state_schema = 0;
  std::string channel;
  std::string os;
  std::string arch;
  std::string bootstrap_version;

  base::Status Validate() const;
  bool operator==(const ClaimRequest&) const = default;
};

struct Claim {
  int64_t id = 0;
  std::string agent_id;
  std::string command_type;
  std::string operation;
  std::string phase;
  int64_t attempt = 0;
  std::string command_idempotency_key;
  ReleaseRef expected_from;
  ReleaseRef target;
  Lease lease;
  std::string execution_fence_id;
  std::optional<WireTime> execution_deadline;  // nullable
  nlohmann::ordered_json payload;              // null when absent

  // Checks the claim as granted to `agent_id`.
  base::Status Validate(std::string_view agent_id) const;
};

struct ClaimResponse {
  bool ok = false;
  std::vector<Claim> commands;
};

struct LeaseRenewRequest {
  Actor actor;
  int64_t credential_generation = 0;
  std::string lease_id;
  int64_t lease_epoch = 0;
  int64_t release_id = 0;
  std::string release_digest;
  std::string idempotency_key;

  static LeaseRenewRequest From(const LeaseRef& ref, std::string key);
  bool operator==(const LeaseRenewRequest&) const = default;
};

inline constexpr std::string_view kDescriptorEnvelopeSchema = "welm-agent-control-descriptor/v1";

struct DescriptorEnvelope {
  std::string schema;
  int64_t command_id = 0;
  int64_t release_id = 0;
  std::string release_digest;
  std::string descriptor_digest;
  std::string descriptor_b64url;
  std::string signature_b64url;
};

// An envelope whose descriptor was verified against the trust policy.
struct DescriptorBundle {
  DescriptorEnvelope envelope;
  std::string descriptor_bytes;  // canonical
  std::string signature;         // the signature text as sent
  release::VerifiedDescriptor verified;
};

struct ArtifactReceipt {
  int64_t command_id = 0;
  int64_t release_id = 0;
  int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

struct PhaseReport {
  int64_t command_id = 0;
  Actor actor;
  int64_t credential_generation = 0;
  std::string lease_id;
  int64_t lease_epoch = 0;
  std::string expected_phase;
  std::string phase;
  std::string idempotency_key;
  std::string execution_fence_id;  // omitted when empty
  int64_t release_id = 0;
  std::string release_digest;
  int64_t activation_generation = 0;  // omitted when 0
  nlohmann::ordered_json evidence;    // object or null

  LeaseRef ToLeaseRef() const;
  bool operator==(const PhaseReport&) const = default;
};

struct TerminalReport {
  int64_t command_id = 0;
  Actor actor;
  int64_t credential_generation = 0;
  std::string lease_id;
  int64_t lease_epoch = 0;
  std::string expected_phase;
  std::string terminal_phase;
  std::string idempotency_key;
  std::string execution_fence_id;  // omitted when empty
  int64_t release_id = 0;
  std::string release_digest;
  int64_t activation_generation = 0;        // omitted when 0
  nlohmann::ordered_json terminal_payload;  // object or null
  std::string terminal_payload_hash;

  LeaseRef ToLeaseRef() const;
  bool operator==(const TerminalReport&) const = default;
};

struct HandoffRequest {
  int64_t command_id = 0;
  Actor actor;
  int64_t credential_generation = 0;
  std::string lease_id;
  int64_t lease_epoch = 0;
  std::string expected_phase;
  std::string idempotency_key;
  std::string proposed_execution_fence_id;
  int64_t release_id = 0;
  std::string release_digest;
  std::string descriptor_digest;
  std::string child_digest;
  int64_t attempt = 0;
  std::string boot_nonce;
  int64_t process_generation = 0;

  LeaseRef ToLeaseRef() const;
  bool operator==(const HandoffRequest&) const = default;
};

struct HandoffReceipt {
  int64_t command_id = 0;
  std::string handoff_state;  // "child_owned" or "supervisor_owned"
  std::string phase;
  Actor lease_owner;
  std::string lease_id;
  int64_t lease_epoch = 0;
  std::string execution_fence_id;
  WireTime execution_deadline;
  int64_t release_id = 0;
  std::string release_digest;
  std::string idempotency_key;
  std::string receipt_hash;
  bool operator==(const HandoffReceipt&) const = default;
};

inline constexpr std::string_view kHeartbeatSchema = "welm-agent-control-heartbeat/v1";

struct RuntimeCredentialAck {
  CredentialTokenSlot token_slot;
  int64_t generation = 0;
  bool operator==(const RuntimeCredentialAck&) const = default;
};

struct RuntimeHeartbeatRequest {
  std::string schema = std::string(kHeartbeatSchema);
  Actor actor;
  std::string service_id;
  int64_t credential_generation = 0;
  std::string boot_nonce;
  int64_t process_generation = 0;
  std::string bootstrap_version;
  bool safe_update_capable = false;
  bool drain_eligible = false;
  int64_t active_release_id = 0;
  std::string active_release_digest;
  int64_t previous_release_id = 0;      // omitted when 0
  std::string previous_release_digest;  // omitted when empty
  int64_t active_command_id = 0;        // omitted when 0
  uint64_t state_schema = 0;
  RuntimeCredentialAck credential_ack;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::string service_status;
  std::optional<bool> gateway_ok;      // omitted when absent
  std::optional<bool> customer_db_ok;  // omitted when absent
  int64_t journal_pending_count = 0;
  std::string update_state;
  std::optional<WireTime> last_poll_at;           // omitted when absent
  std::optional<WireTime> last_report_replay_at;  // omitted when absent
  std::string last_error;                         // omitted when empty
  std::map<std::string, bool> capabilities;       // omitted when empty

  base::Status Validate() const;
  bool operator==(const RuntimeHeartbeatRequest&) const = default;
};

struct RuntimeLatestRelease {
  int64_t id = 0;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::string sha256;
  std::optional<int64_t> size_bytes;
  bool is_mandatory = false;
  std::optional<std::string> rollout_ring;
  std::optional<std::string> release_notes;
  WireTime approved_at;

  base::Status Validate(const RuntimeHeartbeatRequest& request) const;
};

struct RuntimeHeartbeatAck {
  bool ok = false;
  Actor actor;
  bool rollout_eligible = false;
  int64_t pending_commands = 0;
  std::optional<RuntimeLatestRelease> latest_release;

  base::Status Validate(const RuntimeHeartbeatRequest& request) const;
};

// In memory: which credential a sender confirms.
struct CredentialAckRequest {
  Actor actor;
  CredentialTokenSlot token_slot;
  int64_t credential_generation = 0;

  base::Status Validate() const;
};

struct CredentialAck {
  bool ok = false;
  Actor actor;
  std::string token_slot;  // lower camel case on the wire too
};

// Writers: the JSON text of each record.
base::Result<std::string> Encode(const ReleaseRef& v);
base::Result<std::string> Encode(const Lease& v);
base::Result<std::string> Encode(const ClaimRequest& v);
base::Result<std::string> Encode(const Claim& v);
base::Result<std::string> Encode(const ClaimResponse& v);
base::Result<std::string> Encode(const LeaseRenewRequest& v);
base::Result<std::string> Encode(const DescriptorEnvelope& v);
base::Result<std::string> Encode(const PhaseReport& v);
base::Result<std::string> Encode(const TerminalReport& v);
base::Result<std::string> Encode(const HandoffRequest& v);
base::Result<std::string> Encode(const HandoffReceipt& v);
base::Result<std::string> Encode(const RuntimeHeartbeatRequest& v);
base::Result<std::string> Encode(const RuntimeLatestRelease& v);
base::Result<std::string> Encode(const RuntimeHeartbeatAck& v);
base::Result<std::string> Encode(const CredentialAck& v);

// Lenient readers. `out` is reset to its zero value first.
base::Status Decode(std::string_view body, ReleaseRef& out);
// A ReleaseRef from an object already parsed (the strict readers of the
// update and trust files), refusing members it does not have and members of
// the wrong kind.
base::Result<ReleaseRef> ReleaseRefFromJSON(const nlohmann::ordered_json& obj);
base::Status Decode(std::string_view body, Lease& out);
base::Status Decode(std::string_view body, ClaimRequest& out);
base::Status Decode(std::string_view body, Claim& out);
base::Status Decode(std::string_view body, ClaimResponse& out);
base::Status Decode(std::string_view body, LeaseRenewRequest& out);
base::Status Decode(std::string_view body, DescriptorEnvelope& out);
base::Status Decode(std::string_view body, PhaseReport& out);
base::Status Decode(std::string_view body, TerminalReport& out);
base::Status Decode(std::string_view body, HandoffRequest& out);
base::Status Decode(std::string_view body, HandoffReceipt& out);
base::Status Decode(std::string_view body, RuntimeHeartbeatRequest& out);
base::Status Decode(std::string_view body, RuntimeLatestRelease& out);
base::Status Decode(std::string_view body, RuntimeHeartbeatAck& out);
base::Status Decode(std::string_view body, CredentialAck& out);

}  // namespace agentx::control
