#include "agentx/update/plan.h"

#include <charconv>
#include <vector>

#include "agentx/control/digest.h"
#include "agentx/control/rules.h"
#include "agentx/update/strict_json.h"
#include "base/text.h"

namespace agentx::update {
namespace {

using control::IsDigest;
using control::IsIdentifier;

base::Status Refuse(const char* text) { return base::Fail(base::NewError(text)); }

bool IsUTC(const control::WireTime& t) { return t.present && t.zulu && t.offset_seconds == 0; }

// Splits "a.b.c" into three unsigned numbers; false when it is not that.
bool SplitVersion(std::string_view v, uint64_t out[3]) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    const std::string_view p = parts[i];
    if (p.empty()) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    if (ec != std::errc() || ptr != p.data() + p.size()) return false;
  }
  return true;
}

}  // namespace

int comparePlanSemver(std::string_view a, std::string_view b) {
  uint64_t x[3], y[3];
  if (!SplitVersion(a, x) || !SplitVersion(b, y)) return 0;
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

base::Status validateReleaseRef(const control::ReleaseRef& r) {
  const bool meta = r.release_id > 0 && control::IsVersion(r.version) && !base::TrimSpace(r.channel).empty() &&
                    (r.os == "linux" || r.os == "windows") && r.arch == "amd64" && r.state_write_version >= 1 &&
                    r.state_read_min >= 1 && r.state_read_min <= r.state_write_version &&
                    r.state_write_version <= r.state_read_max;
  if (!meta) return Refuse("invalid release metadata");
  if (!IsDigest(r.target_digest) || !IsDigest(r.descriptor_digest) || !IsDigest(r.manifest_digest) ||
      !IsDigest(r.child_digest) || !IsDigest(r.signing_key_id)) {
    return Refuse("invalid release digest");
  }
  return base::Ok();
}

base::Status ValidatePlan(const HandoffPlan& p) {
  if (p.Schema != kHandoffPlanSchema || !IsIdentifier(p.AgentID) || !IsIdentifier(p.ServiceID) || p.CommandID <= 0 ||
      (p.Operation != "update" && p.Operation != "rollback") || p.Attempt <= 0 || p.ProcessGeneration <= 0) {
    return Refuse("invalid handoff plan identity");
  }
  if (auto st = validateReleaseRef(p.From); !st) {
    return base::Fail(base::Error::WithCause("invalid from release: " + st.error().Message(), st.error()));
  }
  if (auto st = validateReleaseRef(p.To); !st) {
    return base::Fail(base::Error::WithCause("invalid to release: " + st.error().Message(), st.error()));
  }
  if (p.Operation == "update" && comparePlanSemver(p.To.version, p.From.version) <= 0) {
    return Refuse("update target version must be strictly greater");
  }
  if (p.LeaseID.empty() || p.ChildLeaseEpoch <= 0 || p.ChildLeaseEpoch == INT64_MAX ||
      p.SupervisorLeaseEpoch != p.ChildLeaseEpoch + 1 || !IsUTC(p.LeaseExpiresAt) || !IsUTC(p.ExecutionDeadline) ||
      p.ExecutionDeadline.time < p.LeaseExpiresAt.time) {
    return Refuse("invalid handoff lease or deadline");
  }
  if (!IsIdentifier(p.CommandIdempotencyKey) || !IsIdentifier(p.HandoffIdempotencyKey) ||
      !IsIdentifier(p.ExecutionFenceID) || !IsIdentifier(p.BootNonce)) {
    return Refuse("invalid handoff idempotency/fence");
  }
  if (!IsDigest(p.DescriptorDigest) || !IsDigest(p.ArchiveDigest) || !IsDigest(p.ManifestDigest) ||
      !IsDigest(p.ChildDigest) || !IsDigest(p.SigningKeyID)) {
    return Refuse("invalid handoff digest");
  }
  if (p.To.descriptor_digest != p.DescriptorDigest || p.To.target_digest != p.ArchiveDigest ||
      p.To.manifest_digest != p.ManifestDigest || p.To.child_digest != p.ChildDigest ||
      p.To.signing_key_id != p.SigningKeyID) {
    return Refuse("handoff release digest binding mismatch");
  }
  if (p.StateWriteVersion < 1 || p.StateReadMin < 1 || p.StateReadMin > p.StateWriteVersion ||
      p.StateWriteVersion > p.StateReadMax || p.StateWriteVersion != p.To.state_write_version ||
      p.StateReadMin != p.To.state_read_min || p.StateReadMax != p.To.state_read_max) {
    return Refuse("invalid handoff state compatibility");
  }
  return base::Ok();
}

base::Result<std::string> CanonicalPlan(const HandoffPlan& p) {
  if (auto st = ValidatePlan(p); !st) return base::Fail(st.error());
  auto from = releaseRefJSON(p.From);
  if (!from) return from;
  auto to = releaseRefJSON(p.To);
  if (!to) return to;
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", p.Schema)
      .Field("agent_id", p.AgentID)
      .Field("service_id", p.ServiceID)
      .Field("command_id", static_cast<long long>(p.CommandID))
      .Field("operation", p.Operation)
      .FieldRaw("from", *from)
      .FieldRaw("to", *to)
      .Field("lease_id", p.LeaseID)
      .Field("child_lease_epoch", static_cast<long long>(p.ChildLeaseEpoch))
      .Field("supervisor_lease_epoch", static_cast<long long>(p.SupervisorLeaseEpoch))
      .Field("lease_expires_at", control::FormatWireTime(p.LeaseExpiresAt))
      .Field("attempt", static_cast<long long>(p.Attempt))
      .Field("command_idempotency_key", p.CommandIdempotencyKey)
      .Field("handoff_idempotency_key", p.HandoffIdempotencyKey)
      .Field("execution_fence_id", p.ExecutionFenceID)
      .Field("execution_deadline", control::FormatWireTime(p.ExecutionDeadline))
      .Field("descriptor_digest", p.DescriptorDigest)
      .Field("archive_digest", p.ArchiveDigest)
      .Field("manifest_digest", p.ManifestDigest)
      .Field("child_digest", p.ChildDigest)
      .Field("signing_key_id", p.SigningKeyID)
      .Field("state_write_version", static_cast<unsigned long long>(p.StateWriteVersion))
      .Field("state_read_min", static_cast<unsigned long long>(p.StateReadMin))
      .Field("state_read_max", static_cast<unsigned long long>(p.StateReadMax))
      .Field("boot_nonce", p.BootNonce)
      .Field("process_generation", static_cast<long long>(p.ProcessGeneration))
      .EndObject();
  auto canon = finishCanonical(w);
  if (!canon) return canon;
  if (canon->size() > kMaxPlanBytes) return base::Fail(base::NewError("handoff plan exceeds bound"));
  return canon;
}

std::string PlanDigest(std::string_view bytes) { return control::SHA256Hex(bytes); }

base::Result<std::string> CanonicalReadyMarker(const ReadyMarker& m) {
  if (m.Schema != kReadyMarkerSchema || m.CommandID <= 0 || !IsDigest(m.PlanSHA256) || !IsDigest(m.DescriptorSHA256) ||
      !IsDigest(m.ArtifactSHA256) || !IsDigest(m.ChildSHA256) || !IsIdentifier(m.ExecutionFenceID)) {
    return base::Fail(base::NewError("invalid handoff ready marker"));
  }
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", m.Schema)
      .Field("command_id", static_cast<long long>(m.CommandID))
      .Field("plan_sha256", m.PlanSHA256)
      .Field("descriptor_sha256", m.DescriptorSHA256)
      .Field("artifact_sha256", m.ArtifactSHA256)
      .Field("child_sha256", m.ChildSHA256)
      .Field("execution_fence_id", m.ExecutionFenceID)
      .EndObject();
  return finishCanonical(w);
}

base::Result<HandoffPlan> DecodeHandoffPlan(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlanBytes)
    return base::Fail(base::NewError("handoff plan size out of bound"));
  using K = base::JSONKind;
  auto doc = decodeCanonicalObject(bytes, "HandoffPlan",
                                   {{"schema", K::kString},
                                    {"agent_id", K::kString},
                                    {"service_id", K::kString},
                                    {"command_id", K::kInt},
                                    {"operation", K::kString},
                                    {"from", K::kObject},
                                    {"to", K::kObject},
                                    {"lease_id", K::kString},
                                    {"child_lease_epoch", K::kInt},
                                    {"supervisor_lease_epoch", K::kInt},
                                    {"lease_expires_at", K::kString},
                                    {"attempt", K::kInt},
                                    {"command_idempotency_key", K::kString},
                                    {"handoff_idempotency_key", K::kString},
                                    {"execution_fence_id", K::kString},
                                    {"execution_deadline", K::kString},
                                    {"descriptor_digest", K::kString},
                                    {"archive_digest", K::kString},
                                    {"manifest_digest", K::kString},
                                    {"child_digest", K::kString},
                                    {"signing_key_id", K::kString},
                                    {"state_write_version", K::kUint},
                                    {"state_read_min", K::kUint},
                                    {"state_read_max", K::kUint},
                                    {"boot_nonce", K::kString},
                                    {"process_generation", K::kInt}});
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode handoff plan"));
  const Json& d = *doc;
  HandoffPlan p;
  p.Schema = base::StringMember(d, "schema");
  p.AgentID = base::StringMember(d, "agent_id");
  p.ServiceID = base::StringMember(d, "service_id");
  p.CommandID = base::IntMember(d, "command_id");
  p.Operation = base::StringMember(d, "operation");
  for (auto [key, out] : {std::pair{"from", &p.From}, std::pair{"to", &p.To}}) {
    const Json* v = base::FindMember(d, key);
    if (!v) continue;
    auto ref = releaseRefFromJSON(*v);
    if (!ref) return base::Fail(base::Wrap(ref.error(), "decode handoff plan"));
    *out = *ref;
  }
  p.LeaseID = base::StringMember(d, "lease_id");
  p.ChildLeaseEpoch = base::IntMember(d, "child_lease_epoch");
  p.SupervisorLeaseEpoch = base::IntMember(d, "supervisor_lease_epoch");
  p.Attempt = base::IntMember(d, "attempt");
  p.CommandIdempotencyKey = base::StringMember(d, "command_idempotency_key");
  p.HandoffIdempotencyKey = base::StringMember(d, "handoff_idempotency_key");
  p.ExecutionFenceID = base::StringMember(d, "execution_fence_id");
  p.DescriptorDigest = base::StringMember(d, "descriptor_digest");
  p.ArchiveDigest = base::StringMember(d, "archive_digest");
  p.ManifestDigest = base::StringMember(d, "manifest_digest");
  p.ChildDigest = base::StringMember(d, "child_digest");
  p.SigningKeyID = base::StringMember(d, "signing_key_id");
  p.StateWriteVersion = base::UintMember(d, "state_write_version");
  p.StateReadMin = base::UintMember(d, "state_read_min");
  p.StateReadMax = base::UintMember(d, "state_read_max");
  p.BootNonce = base::StringMember(d, "boot_nonce");
  p.ProcessGeneration = base::IntMember(d, "process_generation");
  auto expires = timeMember(d, "lease_expires_at");
  if (!expires) return base::Fail(base::Wrap(expires.error(), "decode handoff plan"));
  p.LeaseExpiresAt = *expires;
  auto deadline = timeMember(d, "execution_deadline");
  if (!deadline) return base::Fail(base::Wrap(deadline.error(), "decode handoff plan"));
  p.ExecutionDeadline = *deadline;
  return p;
}

base::Result<ReadyMarker> DecodeReadyMarker(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxReadyMarkerBytes) {
    return base::Fail(base::NewError("handoff ready marker size out of bound"));
  }
  using K = base::JSONKind;
  auto doc = decodeCanonicalObject(bytes, "ReadyMarker",
                                   {{"schema", K::kString},
                                    {"command_id", K::kInt},
                                    {"plan_sha256", K::kString},
                                    {"descriptor_sha256", K::kString},
                                    {"artifact_sha256", K::kString},
                                    {"child_sha256", K::kString},
                                    {"execution_fence_id", K::kString}});
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode handoff ready marker"));
  ReadyMarker m;
  m.Schema = base::StringMember(*doc, "schema");
  m.CommandID = base::IntMember(*doc, "command_id");
  m.PlanSHA256 = base::StringMember(*doc, "plan_sha256");
  m.DescriptorSHA256 = base::StringMember(*doc, "descriptor_sha256");
  m.ArtifactSHA256 = base::StringMember(*doc, "artifact_sha256");
  m.ChildSHA256 = base::StringMember(*doc, "child_sha256");
  m.ExecutionFenceID = base::StringMember(*doc, "execution_fence_id");
  return m;
}

}  // namespace agentx::update
