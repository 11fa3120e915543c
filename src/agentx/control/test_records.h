// Valid records for tests; each test breaks one thing at a time.
#pragma once

#include <string>

#include "agentx/control/wire.h"

namespace agentx::control::testing {

// Repeats one character to the length of a SHA-256 digest in hex. Different letters make digests
// that are easy to tell apart in a failed comparison.
inline std::string Hex64(char c) { return std::string(64, c); }

// Dereferences the parse result unchecked, so it is meant for well-formed literals.
inline base::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339)->time; }

// id and digest vary the release's identity, while the other digests stay the same. The written
// state version, 3, lies inside the readable range 2 to 3.
inline ReleaseRef ValidRelease(int64_t id = 11, char digest = 'a') {
  ReleaseRef r;
  r.release_id = id;
  r.version = "1.2.3";
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.target_digest = Hex64(digest);
  r.descriptor_digest = Hex64('b');
  r.manifest_digest = Hex64('c');
  r.child_digest = Hex64('d');
  r.signing_key_id = Hex64('e');
  r.state_write_version = 3;
  r.state_read_min = 2;
  r.state_read_max = 3;
  return r;
}

// Lasts 90 seconds by default. Both times must parse, as the results are dereferenced unchecked.
inline Lease ValidLease(const char* issued = "2026-01-02T12:00:00Z", const char* expires = "2026-01-02T12:01:30Z") {
  return Lease{"child", "lease-1", 1, *ParseWireTime(issued), *ParseWireTime(expires)};
}

// Positional, so the order must follow LeaseRef's fields. The values agree with ValidClaim:
// command 7, lease-1 at epoch 1, and target release 12 with digest 'f'.
inline LeaseRef ValidLeaseRef() { return LeaseRef{7, "child", 2, "lease-1", 1, 12, Hex64('f')}; }

// An update from release 11 to release 12. Other records here repeat these ids and digests, so
// change them together.
inline Claim ValidClaim() {
  Claim c;
  c.id = 7;
  c.agent_id = "agent-1";
  c.command_type = "update";
  c.operation = "install";
  c.phase = "claimed";
  c.attempt = 1;
  c.command_idempotency_key = "cmd-7";
  c.expected_from = ValidRelease(11, 'a');
  c.target = ValidRelease(12, 'f');
  c.lease = ValidLease();
  c.execution_fence_id = "fence-1";
  return c;
}

// The current release matches ValidClaim's expected_from, release 11 with digest 'a'.
inline ClaimRequest ValidClaimRequest() {
  ClaimRequest r;
  r.credential_generation = 2;
  r.claim_idempotency_key = "claim-key";
  r.boot_nonce = "boot-1";
  r.process_generation = 1;
  r.current_release_id = 11;
  r.current_release_digest = Hex64('a');
  r.state_schema = 3;
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.bootstrap_version = "1.0.0";
  return r;
}

// The generation in credential_ack equals credential_generation, and the active release is the one
// in ValidClaimRequest.
inline RuntimeHeartbeatRequest ValidHeartbeat() {
  RuntimeHeartbeatRequest h;
  h.actor = "child";
  h.service_id = "svc-1";
  h.credential_generation = 2;
  h.boot_nonce = "boot-1";
  h.process_generation = 1;
  h.bootstrap_version = "1.0.0";
  h.safe_update_capable = true;
  h.active_release_id = 11;
  h.active_release_digest = Hex64('a');
  h.state_schema = 3;
  h.credential_ack = {"current", 2};
  h.version = "1.2.3";
  h.channel = "stable";
  h.os = "linux";
  h.arch = "amd64";
  h.service_status = "running";
  h.update_state = "idle";
  return h;
}

// Binds a report or handoff to ValidLeaseRef().
template <typename R>
void BindToValidLease(R& r, const char* expected_phase) {
  // Fits any record with these fields. The caller still has to set the new phase and its
  // idempotency key.
  r.command_id = 7;
  r.actor = "child";
  r.credential_generation = 2;
  r.lease_id = "lease-1";
  r.lease_epoch = 1;
  r.expected_phase = expected_phase;
  r.release_id = 12;
  r.release_digest = Hex64('f');
}

// Moves the command from "claimed" to "downloading". The key names the command and the phase being
// entered.
inline PhaseReport ValidPhaseReport() {
  PhaseReport p;
  BindToValidLease(p, "claimed");
  p.phase = "downloading";
  p.idempotency_key = "phase:7:downloading";
  return p;
}

// Ends the command from "downloading", the phase ValidPhaseReport leads to.
inline TerminalReport ValidTerminalReport() {
  TerminalReport t;
  BindToValidLease(t, "downloading");
  t.terminal_phase = "failed";
  t.idempotency_key = "terminal:7:failed";
  t.terminal_payload_hash = Hex64('0');
  return t;
}

// The descriptor and child digests repeat those of ValidRelease, and fence-2 is the fence the
// receipt below returns.
inline HandoffRequest ValidHandoffRequest() {
  HandoffRequest h;
  BindToValidLease(h, "handoff_pending");
  h.idempotency_key = "handoff-7";
  h.proposed_execution_fence_id = "fence-2";
  h.descriptor_digest = Hex64('b');
  h.child_digest = Hex64('d');
  h.attempt = 1;
  h.boot_nonce = "boot-1";
  h.process_generation = 1;
  return h;
}

// The control plane's receipt for ValidHandoffRequest(): the supervisor
// holds the lease from epoch 2.
inline HandoffReceipt ValidHandoffReceipt() {
  // Epoch 2 is the request's epoch 1 plus one, and the idempotency key is the request's own.
  HandoffReceipt r;
  r.command_id = 7;
  r.handoff_state = "supervisor_owned";
  r.phase = "handoff_committed";
  r.lease_owner = "supervisor";
  r.lease_id = "lease-1";
  r.lease_epoch = 2;
  r.execution_fence_id = "fence-2";
  r.release_id = 12;
  r.release_digest = Hex64('f');
  r.idempotency_key = "handoff-7";
  return r;
}

}  // namespace agentx::control::testing
