// Valid handoff documents and identities for tests; each test breaks one
// thing at a time.
#pragma once

#include <string>

#include "agentx/control/test_records.h"
#include "agentx/update/identity.h"
#include "agentx/update/plan.h"

namespace agentx::update::testing {

using control::testing::Hex64;

inline control::WireTime UTC(const char* text) { return *control::ParseWireTime(text); }

inline HandoffPlan ValidPlan() {
  HandoffPlan p;
  p.Schema = std::string(kHandoffPlanSchema);
  p.AgentID = "agent-1";
  p.ServiceID = "svc-1";
  p.CommandID = 7;
  p.Operation = "update";
  p.From = control::testing::ValidRelease(11, 'a');
  p.To = control::testing::ValidRelease(12, 'f');
  p.To.version = "1.3.0";
  p.LeaseID = "lease-1";
  p.ChildLeaseEpoch = 1;
  p.SupervisorLeaseEpoch = 2;
  p.LeaseExpiresAt = UTC("2026-01-02T12:01:30Z");
  p.Attempt = 1;
  p.CommandIdempotencyKey = "cmd-7";
  p.HandoffIdempotencyKey = "handoff-7";
  p.ExecutionFenceID = "fence-2";
  p.ExecutionDeadline = UTC("2026-01-02T12:11:30.5Z");
  p.DescriptorDigest = p.To.descriptor_digest;
  p.ArchiveDigest = p.To.target_digest;
  p.ManifestDigest = p.To.manifest_digest;
  p.ChildDigest = p.To.child_digest;
  p.SigningKeyID = p.To.signing_key_id;
  p.StateWriteVersion = p.To.state_write_version;
  p.StateReadMin = p.To.state_read_min;
  p.StateReadMax = p.To.state_read_max;
  p.BootNonce = "boot-1";
  p.ProcessGeneration = 3;
  return p;
}

inline ReadyMarker ValidMarker() {
  return ReadyMarker{std::string(kReadyMarkerSchema), 7, Hex64('1'), Hex64('2'), Hex64('3'), Hex64('4'), "fence-2"};
}

inline IPCIdentity ValidIdentity() { return IPCIdentity{"boot-1", 4242, 3, 12, Hex64('b'), Hex64('d')}; }

}  // namespace agentx::update::testing
