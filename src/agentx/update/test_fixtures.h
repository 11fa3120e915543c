// Valid handoff documents and identities for tests; each test breaks one
// thing at a time.
#pragma once

#include <string>

#include "agentx/control/test_records.h"
#include "agentx/update/identity.h"
#include "agentx/update/plan.h"

namespace agentx::update::testing {

using control::testing::Hex64;

// The text must be a valid wire time, since the parse result is dereferenced directly.
inline control::WireTime UTC(const char* text) { return *control::ParseWireTime(text); }

inline HandoffPlan ValidPlan() {
  HandoffPlan p;
  p.schema = std::string(kHandoffPlanSchema);
  p.agent_id = "agent-1";
  p.service_id = "svc-1";
  p.command_id = 7;
  p.operation = "update";
  p.from = control::testing::ValidRelease(11, 'a');
  p.to = control::testing::ValidRelease(12, 'f');
  // Set apart from the version ValidRelease gives, for the target release only.
  p.to.version = "1.3.0";
  p.lease_id = "lease-1";
  p.child_lease_epoch = 1;
  p.supervisor_lease_epoch = 2;
  p.lease_expires_at = UTC("2026-01-02T12:01:30Z");
  p.attempt = 1;
  p.command_idempotency_key = "cmd-7";
  p.handoff_idempotency_key = "handoff-7";
  p.execution_fence_id = "fence-2";
  // Ten minutes and half a second after the lease expiry above; the fraction also exercises
  // sub-second times.
  p.execution_deadline = UTC("2026-01-02T12:11:30.5Z");
  // From here to state_read_max the values are copied from p.to, so plan and target agree. A test
  // that changes one side afterwards creates a mismatch.
  p.descriptor_digest = p.to.descriptor_digest;
  p.archive_digest = p.to.target_digest;
  p.manifest_digest = p.to.manifest_digest;
  p.child_digest = p.to.child_digest;
  p.signing_key_id = p.to.signing_key_id;
  p.state_write_version = p.to.state_write_version;
  p.state_read_min = p.to.state_read_min;
  p.state_read_max = p.to.state_read_max;
  p.boot_nonce = "boot-1";
  p.process_generation = 3;
  return p;
}

inline ReadyMarker ValidMarker() {
  // Command 7 and "fence-2" repeat the values of ValidPlan. The four digests differ, so swapped
  // members don't compare equal.
  return ReadyMarker{std::string(kReadyMarkerSchema), 7, Hex64('1'), Hex64('2'), Hex64('3'), Hex64('4'), "fence-2"};
}

// "boot-1" and 3 repeat the plan's boot nonce and process generation.
inline IPCIdentity ValidIdentity() { return IPCIdentity{"boot-1", 4242, 3, 12, Hex64('b'), Hex64('d')}; }

}  // namespace agentx::update::testing
