// Builds signed releases and complete handoff sets for the supervisor's
// tests, the way the agent leaves them in its inbox: the five files with
// the ready marker last. Every piece can be edited before it is written.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agentx/bootstrap/records.h"
#include "agentx/bootstrap/test_fixtures.h"
#include "agentx/control/digest.h"
#include "agentx/release/descriptor.h"
#include "agentx/release/test_keys.h"
#include "agentx/release/trust_policy.h"
#include "agentx/update/plan.h"
#include "base/files.h"
#include "testing/releasekit/package.h"

namespace agentx::bootstrap::testing {

// Trusts one key, the active test key, so a release signed with another key, as the Old key case
// in intake_test.cc is, fails verification.
inline release::TrustPolicy TestPolicy() {
  auto doc = releasekit::PolicyDocument(1, {{release::test_keys::Active(), "active"}});
  return *release::ParseTrustPolicy(doc.dump());
}

// One signed release and the reference that names it.
struct TestRelease {
  releasekit::Package package;
  ReleaseRef ref;
  // Plain bytes of the agent program that was packaged, kept so a test can compare them with the
  // extracted file.
  std::string child;
};

// `edit` runs after the defaults are set and before packaging, so digests, signature and reference
// all follow from the edited spec. Only `id` comes from the caller; the other reference fields are
// read back from the finished descriptor.
inline TestRelease BuildRelease(int64_t id, std::string version, std::string child = "",
                                const std::function<void(releasekit::PackageSpec&)>& edit = nullptr) {
  releasekit::PackageSpec spec;
  spec.key = release::test_keys::Active();
  spec.version = version;
  // The default script contains the version, so 1.1.0 and 1.2.0 get different child bytes and
  // therefore different child digests.
  spec.child = child.empty() ? "#!/bin/sh\necho child " + version + "\n" : child;
  if (edit) edit(spec);
  TestRelease r;
  r.child = spec.child;
  r.package = releasekit::BuildPackage(spec);
  auto d = *release::ParseReleaseDescriptor(r.package.descriptor);
  r.ref.release_id = id;
  r.ref.version = d.version;
  r.ref.channel = d.channel;
  r.ref.os = d.os;
  r.ref.arch = d.arch;
  r.ref.target_digest = d.archive.sha256;
  // Hashes the exact descriptor bytes, as ResolvePlan does, not a re-encoded form.
  r.ref.descriptor_digest = control::SHA256Hex(r.package.descriptor);
  r.ref.manifest_digest = d.package_manifest_sha256;
  r.ref.child_digest = d.child.sha256;
  r.ref.signing_key_id = d.signing_key_id;
  r.ref.state_write_version = d.state_schema.write_version;
  r.ref.state_read_min = d.state_schema.read_min;
  r.ref.state_read_max = d.state_schema.read_max;
  return r;
}

// The plan of `command` moving `service` from one release to the other, its
// lease and deadline counted from `now` (whole seconds).
inline update::HandoffPlan PlanFor(const std::string& service, int64_t command, const ReleaseRef& from,
                                   const ReleaseRef& to, std::string fence, base::Time now,
                                   std::string operation = "update") {
  update::HandoffPlan p;
  p.schema = std::string(update::kHandoffPlanSchema);
  p.agent_id = "agent-1";
  p.service_id = service;
  p.command_id = command;
  p.operation = std::move(operation);
  p.from = from;
  p.to = to;
  p.lease_id = "lease-1";
  p.child_lease_epoch = 1;
  p.supervisor_lease_epoch = 2;
  // The floor drops the fraction first: a `now` of 10:00:07.9 gives a lease end of 10:05:07 and a
  // deadline of 10:10:07.
  p.lease_expires_at = control::WireTime::UTC(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(5));
  p.attempt = 1;
  p.command_idempotency_key = "cmd-" + std::to_string(command);
  p.handoff_idempotency_key = "handoff-" + std::to_string(command);
  p.execution_fence_id = std::move(fence);
  p.execution_deadline =
      control::WireTime::UTC(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(10));
  // These fields repeat values already held in `to`. A test that changes one in the returned plan
  // has to change its twin too if the plan is to stay consistent with itself.
  p.descriptor_digest = to.descriptor_digest;
  p.archive_digest = to.target_digest;
  p.manifest_digest = to.manifest_digest;
  p.child_digest = to.child_digest;
  p.signing_key_id = to.signing_key_id;
  p.state_write_version = to.state_write_version;
  p.state_read_min = to.state_read_min;
  p.state_read_max = to.state_read_max;
  p.boot_nonce = "boot-1";
  p.process_generation = 1;
  return p;
}

// The five files of one set, as bytes, before they are written.
struct SetFiles {
  std::string descriptor, signature, archive, plan, marker;
};

// The marker is computed from the finished bytes of the other files, so it matches them on return.
// Changing `plan` or `descriptor` in the result afterwards leaves the marker stale; to get a
// matching marker, edit the plan before this call. `edit_marker` runs after all fields are filled
// in, so its change is the one that is written.
inline SetFiles FilesFor(const TestRelease& to, const update::HandoffPlan& plan,
                         const std::function<void(update::ReadyMarker&)>& edit_marker = nullptr) {
  SetFiles f;
  f.descriptor = to.package.descriptor;
  f.signature = to.package.descriptor_sig;
  f.archive = to.package.archive;
  f.plan = *update::CanonicalPlan(plan);
  update::ReadyMarker m;
  m.schema = std::string(update::kReadyMarkerSchema);
  m.command_id = plan.command_id;
  m.plan_sha256 = update::PlanDigest(f.plan);
  m.descriptor_sha256 = control::SHA256Hex(f.descriptor);
  // Taken from the release and not from the plan, so an edited plan still gets a marker that
  // agrees with the descriptor.
  m.artifact_sha256 = to.ref.target_digest;
  m.child_sha256 = to.ref.child_digest;
  m.execution_fence_id = plan.execution_fence_id;
  if (edit_marker) edit_marker(m);
  f.marker = *update::CanonicalReadyMarker(m);
  return f;
}

// Creates the inbox too when it is missing. Files of the same name are replaced but others stay,
// so a caller reusing a command directory must empty it first.
inline void WriteSet(const std::string& instance_root, int64_t command, const SetFiles& f) {
  const std::string dir = instance_root + "/handoff-inbox/" + std::to_string(command);
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, const std::string& bytes) { (void)base::WriteFileAtomic(dir + "/" + name, bytes); };
  put("release-descriptor.json", f.descriptor);
  put("release-descriptor.sig", f.signature);
  put("artifact.archive", f.archive);
  put("handoff-plan.json", f.plan);
  put("handoff.ready", f.marker);
}

}  // namespace agentx::bootstrap::testing
