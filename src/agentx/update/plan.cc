/*
 * Validates, encodes and decodes handoff plans and ready markers, both exchanged as canonical
 * JSON. On the way out, CanonicalPlan and CanonicalReadyMarker check the value before writing it,
 * so an invalid one yields an error and no bytes. On the way in, the decoders check the size, the
 * canonical form and the kind of each member but not the value rules; a caller that depends on
 * those has to run ValidatePlan on the decoded plan. The functions share no state, so the order of
 * calls matters only through the values passed along.
 */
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

// Both conditions count: a zero offset does not pass unless the zulu flag is set as well.
bool PlanIsUTC(const control::WireTime& t) { return t.present && t.zulu && t.offset_seconds == 0; }

// Splits "a.b.c" into three unsigned numbers; false when it is not that.
bool SplitVersion(std::string_view v, uint64_t out[3]) {
  // Cutting at each dot keeps empty pieces: "1..2" gives "1", "" and "2", and "1.2." ends in an
  // empty one. The count below turns away "1.2", and the check for empty pieces turns away the
  // other two.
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
    // Only digits are left here, so the remaining way to fail is a number above
    // 18446744073709551615, which does not fit in 64 bits. Leading zeros pass, so "01" counts as
    // 1.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    if (ec != std::errc() || ptr != p.data() + p.size()) return false;
  }
  return true;
}

}  // namespace

// Compares number by number, and the first difference decides: "1.10.0" ranks above "1.9.3"
// because 10 > 9. Zero means equal, but also that either side could not be split, as with
// "1.2.3-rc1". A caller that wants "newer" must therefore ask for a result above zero, as
// ValidatePlan does, so that an unreadable version counts as not newer.
int ComparePlanSemver(std::string_view a, std::string_view b) {
  uint64_t x[3], y[3];
  if (!SplitVersion(a, x) || !SplitVersion(b, y)) return 0;
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

base::Status ValidateReleaseRef(const control::ReleaseRef& r) {
  // The state numbers must satisfy 1 <= read_min <= write_version <= read_max, so that a release
  // can read the state it writes. Writing 3 with a read range of 2 to 5 passes; writing 3 with a
  // range of 1 to 2 does not. A channel made only of blanks counts as missing.
  const bool meta = r.release_id > 0 && control::IsVersion(r.version) && !base::TrimSpace(r.channel).empty() &&
                    (r.os == "linux" || r.os == "windows") && r.arch == "amd64" && r.state_write_version >= 1 &&
                    r.state_read_min >= 1 && r.state_read_min <= r.state_write_version &&
                    r.state_write_version <= r.state_read_max;
  if (!meta) return Refuse("invalid release metadata");
  // Metadata is judged first, so a release wrong in both respects is reported for its metadata.
  if (!IsDigest(r.target_digest) || !IsDigest(r.descriptor_digest) || !IsDigest(r.manifest_digest) ||
      !IsDigest(r.child_digest) || !IsDigest(r.signing_key_id)) {
    return Refuse("invalid release digest");
  }
  return base::Ok();
}

// Stops at the first group of rules that is broken, so the error names the earliest problem and
// not the only one. The order matters to the later comparisons: both releases have passed their
// own checks before the plan's copies are held against them.
base::Status ValidatePlan(const HandoffPlan& p) {
  if (p.schema != kHandoffPlanSchema || !IsIdentifier(p.agent_id) || !IsIdentifier(p.service_id) || p.command_id <= 0 ||
      (p.operation != "update" && p.operation != "rollback") || p.attempt <= 0 || p.process_generation <= 0) {
    return Refuse("invalid handoff plan identity");
  }
  if (auto st = ValidateReleaseRef(p.from); !st) {
    // The text tells which of the two releases failed, and the original error stays attached as
    // the cause.
    return base::Fail(base::Error::WithCause("invalid from release: " + st.error().Message(), st.error()));
  }
  if (auto st = ValidateReleaseRef(p.to); !st) {
    return base::Fail(base::Error::WithCause("invalid to release: " + st.error().Message(), st.error()));
  }
  // Only an update has to move upward. For a rollback the versions are not compared at all, so the
  // target may be lower, equal or even higher.
  if (p.operation == "update" && ComparePlanSemver(p.to.version, p.from.version) <= 0) {
    return Refuse("update target version must be strictly greater");
  }
  // The supervisor's epoch must be exactly one above the child's, for example 4 and 5. INT64_MAX
  // is turned away before the addition, since adding 1 to it would overflow a signed integer,
  // which is undefined behavior; keep these conditions in this order. The execution deadline may
  // equal the lease expiry but not come before it. The lease id only has to be non-empty and,
  // unlike the ids above, need not be an identifier.
  if (p.lease_id.empty() || p.child_lease_epoch <= 0 || p.child_lease_epoch == INT64_MAX ||
      p.supervisor_lease_epoch != p.child_lease_epoch + 1 || !PlanIsUTC(p.lease_expires_at) ||
      !PlanIsUTC(p.execution_deadline) || p.execution_deadline.time < p.lease_expires_at.time) {
    return Refuse("invalid handoff lease or deadline");
  }
  if (!IsIdentifier(p.command_idempotency_key) || !IsIdentifier(p.handoff_idempotency_key) ||
      !IsIdentifier(p.execution_fence_id) || !IsIdentifier(p.boot_nonce)) {
    return Refuse("invalid handoff idempotency/fence");
  }
  if (!IsDigest(p.descriptor_digest) || !IsDigest(p.archive_digest) || !IsDigest(p.manifest_digest) ||
      !IsDigest(p.child_digest) || !IsDigest(p.signing_key_id)) {
    return Refuse("invalid handoff digest");
  }
  // The plan repeats the digests of its target release, and each copy must agree with the one in
  // "to". Note the pair with different names: archive_digest goes with target_digest. Nothing here
  // ties the plan's digests to "from".
  if (p.to.descriptor_digest != p.descriptor_digest || p.to.target_digest != p.archive_digest ||
      p.to.manifest_digest != p.manifest_digest || p.to.child_digest != p.child_digest ||
      p.to.signing_key_id != p.signing_key_id) {
    return Refuse("handoff release digest binding mismatch");
  }
  // These three numbers must equal those of "to", which has already met the same range rule. The
  // range of "from" is not compared, so passing this check does not say whether either release can
  // read the state of the other.
  if (p.state_write_version < 1 || p.state_read_min < 1 || p.state_read_min > p.state_write_version ||
      p.state_write_version > p.state_read_max || p.state_write_version != p.to.state_write_version ||
      p.state_read_min != p.to.state_read_min || p.state_read_max != p.to.state_read_max) {
    return Refuse("invalid handoff state compatibility");
  }
  return base::Ok();
}

base::Result<std::string> CanonicalPlan(const HandoffPlan& p) {
  if (auto st = ValidatePlan(p); !st) return base::Fail(st.error());
  // Both releases are rendered to JSON text beforehand because FieldRaw takes its value as
  // finished JSON, and a failure has to be returned before the writer is started.
  auto from = ReleaseRefJSON(p.from);
  if (!from) return from;
  auto to = ReleaseRefJSON(p.to);
  if (!to) return to;
  base::JSONWriter w;
  // The member names must stay in step with the table in DecodeHandoffPlan, so a new field has to
  // be added in both places and to the assignments there. The casts settle which integer overload
  // of Field is chosen: signed for the members read back as kInt, unsigned for those read back as
  // kUint.
  w.BeginObject()
      .Field("schema", p.schema)
      .Field("agent_id", p.agent_id)
      .Field("service_id", p.service_id)
      .Field("command_id", static_cast<long long>(p.command_id))
      .Field("operation", p.operation)
      .FieldRaw("from", *from)
      .FieldRaw("to", *to)
      .Field("lease_id", p.lease_id)
      .Field("child_lease_epoch", static_cast<long long>(p.child_lease_epoch))
      .Field("supervisor_lease_epoch", static_cast<long long>(p.supervisor_lease_epoch))
      .Field("lease_expires_at", control::FormatWireTime(p.lease_expires_at))
      .Field("attempt", static_cast<long long>(p.attempt))
      .Field("command_idempotency_key", p.command_idempotency_key)
      .Field("handoff_idempotency_key", p.handoff_idempotency_key)
      .Field("execution_fence_id", p.execution_fence_id)
      .Field("execution_deadline", control::FormatWireTime(p.execution_deadline))
      .Field("descriptor_digest", p.descriptor_digest)
      .Field("archive_digest", p.archive_digest)
      .Field("manifest_digest", p.manifest_digest)
      .Field("child_digest", p.child_digest)
      .Field("signing_key_id", p.signing_key_id)
      .Field("state_write_version", static_cast<unsigned long long>(p.state_write_version))
      .Field("state_read_min", static_cast<unsigned long long>(p.state_read_min))
      .Field("state_read_max", static_cast<unsigned long long>(p.state_read_max))
      .Field("boot_nonce", p.boot_nonce)
      .Field("process_generation", static_cast<long long>(p.process_generation))
      .EndObject();
  auto canon = FinishCanonical(w);
  if (!canon) return canon;
  // The finished text is measured, because DecodeHandoffPlan applies the same limit to the bytes
  // it receives. A plan of exactly kMaxPlanBytes passes on both sides, so one that was encoded
  // here is not too long to decode.
  if (canon->size() > kMaxPlanBytes) return base::Fail(base::NewError("handoff plan exceeds bound"));
  return canon;
}

// Hashes the bytes as they are, without parsing them, so the digest belongs to one exact spelling:
// the same plan with an extra space would give another value.
std::string PlanDigest(std::string_view bytes) { return control::SHA256Hex(bytes); }

base::Result<std::string> CanonicalReadyMarker(const ReadyMarker& m) {
  // Every broken rule gives the same text, so the error does not tell which member was at fault.
  // The four hashes are checked for their form only; whether they belong to a particular plan or
  // release is left to the caller to compare.
  if (m.schema != kReadyMarkerSchema || m.command_id <= 0 || !IsDigest(m.plan_sha256) ||
      !IsDigest(m.descriptor_sha256) || !IsDigest(m.artifact_sha256) || !IsDigest(m.child_sha256) ||
      !IsIdentifier(m.execution_fence_id)) {
    return base::Fail(base::NewError("invalid handoff ready marker"));
  }
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", m.schema)
      .Field("command_id", static_cast<long long>(m.command_id))
      .Field("plan_sha256", m.plan_sha256)
      .Field("descriptor_sha256", m.descriptor_sha256)
      .Field("artifact_sha256", m.artifact_sha256)
      .Field("child_sha256", m.child_sha256)
      .Field("execution_fence_id", m.execution_fence_id)
      .EndObject();
  return FinishCanonical(w);
}

base::Result<HandoffPlan> DecodeHandoffPlan(std::string_view bytes) {
  // The size is checked before parsing, so input past the bound costs no parsing work.
  if (bytes.empty() || bytes.size() > kMaxPlanBytes)
    return base::Fail(base::NewError("handoff plan size out of bound"));
  using K = base::JSONKind;
  // The table names the kind expected of each member. For "from" and "to" it asks only for an
  // object; their own members are left to ReleaseRefFromJSON below.
  auto doc = DecodeCanonicalObject(bytes, "HandoffPlan",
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
  p.schema = base::StringMember(d, "schema");
  p.agent_id = base::StringMember(d, "agent_id");
  p.service_id = base::StringMember(d, "service_id");
  p.command_id = base::IntMember(d, "command_id");
  p.operation = base::StringMember(d, "operation");
  // Pairing each key with a pointer lets one loop body fill both releases. A member that is not
  // found is skipped here, and the release keeps its initial value.
  for (auto [key, out] : {std::pair{"from", &p.from}, std::pair{"to", &p.to}}) {
    const Json* v = base::FindMember(d, key);
    if (!v) continue;
    auto ref = ReleaseRefFromJSON(*v);
    if (!ref) return base::Fail(base::Wrap(ref.error(), "decode handoff plan"));
    *out = *ref;
  }
  p.lease_id = base::StringMember(d, "lease_id");
  p.child_lease_epoch = base::IntMember(d, "child_lease_epoch");
  p.supervisor_lease_epoch = base::IntMember(d, "supervisor_lease_epoch");
  p.attempt = base::IntMember(d, "attempt");
  p.command_idempotency_key = base::StringMember(d, "command_idempotency_key");
  p.handoff_idempotency_key = base::StringMember(d, "handoff_idempotency_key");
  p.execution_fence_id = base::StringMember(d, "execution_fence_id");
  p.descriptor_digest = base::StringMember(d, "descriptor_digest");
  p.archive_digest = base::StringMember(d, "archive_digest");
  p.manifest_digest = base::StringMember(d, "manifest_digest");
  p.child_digest = base::StringMember(d, "child_digest");
  p.signing_key_id = base::StringMember(d, "signing_key_id");
  p.state_write_version = base::UintMember(d, "state_write_version");
  p.state_read_min = base::UintMember(d, "state_read_min");
  p.state_read_max = base::UintMember(d, "state_read_max");
  p.boot_nonce = base::StringMember(d, "boot_nonce");
  p.process_generation = base::IntMember(d, "process_generation");
  // The times go through a parse that can fail, unlike the plain members above. The plan is a
  // local value, so any failure hands back the error alone and never a half-filled plan.
  auto expires = TimeMember(d, "lease_expires_at");
  if (!expires) return base::Fail(base::Wrap(expires.error(), "decode handoff plan"));
  p.lease_expires_at = *expires;
  auto deadline = TimeMember(d, "execution_deadline");
  if (!deadline) return base::Fail(base::Wrap(deadline.error(), "decode handoff plan"));
  p.execution_deadline = *deadline;
  return p;
}

base::Result<ReadyMarker> DecodeReadyMarker(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxReadyMarkerBytes) {
    return base::Fail(base::NewError("handoff ready marker size out of bound"));
  }
  using K = base::JSONKind;
  auto doc = DecodeCanonicalObject(bytes, "ReadyMarker",
                                   {{"schema", K::kString},
                                    {"command_id", K::kInt},
                                    {"plan_sha256", K::kString},
                                    {"descriptor_sha256", K::kString},
                                    {"artifact_sha256", K::kString},
                                    {"child_sha256", K::kString},
                                    {"execution_fence_id", K::kString}});
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode handoff ready marker"));
  // The marker holds only strings and one integer, so once the document is accepted nothing below
  // can fail.
  ReadyMarker m;
  m.schema = base::StringMember(*doc, "schema");
  m.command_id = base::IntMember(*doc, "command_id");
  m.plan_sha256 = base::StringMember(*doc, "plan_sha256");
  m.descriptor_sha256 = base::StringMember(*doc, "descriptor_sha256");
  m.artifact_sha256 = base::StringMember(*doc, "artifact_sha256");
  m.child_sha256 = base::StringMember(*doc, "child_sha256");
  m.execution_fence_id = base::StringMember(*doc, "execution_fence_id");
  // The rules on the schema, the hashes and the fence id sit in CanonicalReadyMarker and are not
  // applied here, so a decoded marker may still hold a command_id of 0. Encoding it again would
  // refuse it.
  return m;
}

}  // namespace agentx::update
