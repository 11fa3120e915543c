#include "agentx/bootstrap/records.h"

#include <array>
#include <charconv>
#include <limits>

#include "agentx/control/rules.h"
#include "agentx/durable/state_file.h"
#include "agentx/release/strict_decode.h"
#include "base/json.h"

namespace agentx::bootstrap {
namespace {

constexpr std::array<std::string_view, 11> kPhases = {
    kPhaseIntentWritten,  kPhaseCandidateStaged,   kPhaseProbationReady,  kPhaseActivated,
    kPhaseStabilizing,    kPhaseCommitted,         kPhaseRollbackPending, kPhaseRolledBack,
    kPhaseRollbackFailed, kPhaseReconcileRequired, kPhaseBlocked,
};

bool SameRef(const std::optional<ReleaseRef>& a, const std::optional<ReleaseRef>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// ---------------------------------------------------------------- writing

void WriteRef(base::JSONWriter& w, std::string_view key, const ReleaseRef& r) {
  w.Key(key).BeginObject();
  w.Field("release_id", r.release_id);
  w.Field("version", r.version);
  w.Field("channel", r.channel);
  w.Field("os", r.os);
  w.Field("arch", r.arch);
  w.Field("target_digest", r.target_digest);
  w.Field("descriptor_digest", r.descriptor_digest);
  w.Field("manifest_digest", r.manifest_digest);
  w.Field("child_digest", r.child_digest);
  w.Field("signing_key_id", r.signing_key_id);
  w.Field("state_write_version", r.state_write_version);
  w.Field("state_read_min", r.state_read_min);
  w.Field("state_read_max", r.state_read_max);
  w.EndObject();
}

void WriteTime(base::JSONWriter& w, std::string_view key, const Timestamp& t) {
  w.Field(key, durable::FormatTimestamp(t));
}

base::Result<std::string> Finish(const base::JSONWriter& w) {
  auto json = w.Finish();
  if (!json) return json;
  return durable::CanonicalBytes(*json, durable::kMaxStateBytes, "bootstrap state exceeds bound");
}

// ---------------------------------------------------------------- reading

void ReadRef(release::ObjectReader& r, std::string_view key, ReleaseRef& out, bool* present = nullptr) {
  r.Object(key, "control.ReleaseRef", [&](release::ObjectReader& o) {
    if (present) *present = true;
    o.Int("release_id", out.release_id);
    o.String("version", out.version);
    o.String("channel", out.channel);
    o.String("os", out.os);
    o.String("arch", out.arch);
    o.String("target_digest", out.target_digest);
    o.String("descriptor_digest", out.descriptor_digest);
    o.String("manifest_digest", out.manifest_digest);
    o.String("child_digest", out.child_digest);
    o.String("signing_key_id", out.signing_key_id);
    o.Uint("state_write_version", out.state_write_version);
    o.Uint("state_read_min", out.state_read_min);
    o.Uint("state_read_max", out.state_read_max);
  });
}

// A time member: the text is parsed after the object was read, so the
// first failure of either kind is reported.
struct TimeField {
  std::string key;
  std::string text;
  Timestamp* out;
};

base::Status ParseTimes(std::initializer_list<TimeField> fields) {
  for (const TimeField& f : fields) {
    if (f.text.empty()) continue;  // absent: the zero time
    auto t = durable::ParseTimestamp(f.text);
    if (!t) return base::Fail(t.error());
    *f.out = *t;
  }
  return base::Ok();
}

base::Status ReadSchema32(uint64_t raw, uint32_t& out) {
  if (raw > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal number {} into Go struct field .schema of type uint32", raw));
  }
  out = uint32_t(raw);
  return base::Ok();
}

// Decodes one object with `fill`, then the schema and the times.
template <typename Fill>
base::Status DecodeObject(std::string_view bytes, std::string type, Fill&& fill) {
  auto doc = release::DecodeStrict(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type {}",
                                   doc->is_array()    ? "array"
                                   : doc->is_string() ? "string"
                                                      : "value",
                                   type));
  }
  release::ObjectReader r(*doc, type);
  return fill(r);
}

}  // namespace

int PhaseRank(std::string_view phase) {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    if (kPhases[i] == phase) return int(i) + 1;
  }
  return 0;
}

bool IsTerminalPhase(std::string_view phase) {
  return phase == kPhaseCommitted || phase == kPhaseRolledBack || phase == kPhaseRollbackFailed ||
         phase == kPhaseBlocked;
}

bool ActivationManifest::Same(const ActivationManifest& o) const {
  return Schema == o.Schema && ServiceID == o.ServiceID && Active == o.Active && SameRef(Previous, o.Previous) &&
         Generation == o.Generation && UpdatedAt.SameInstant(o.UpdatedAt);
}

bool ActivationIntent::Same(const ActivationIntent& o) const {
  return Schema == o.Schema && ServiceID == o.ServiceID && CommandID == o.CommandID && FenceID == o.FenceID &&
         From == o.From && To == o.To && ExpectedGeneration == o.ExpectedGeneration &&
         Deadline.SameInstant(o.Deadline) && CreatedAt.SameInstant(o.CreatedAt);
}

bool IsIdentifier(std::string_view s) { return control::IsIdentifier(s); }

bool ParseCommandID(std::string_view name, int64_t* out) {
  if (name.empty() || name[0] < '1' || name[0] > '9') return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || v < 1) return false;
  if (out) *out = v;
  return true;
}

base::Status validateReleaseRef(const ReleaseRef& r) {
  const bool meta = r.release_id > 0 && control::IsVersion(r.version) && IsIdentifier(r.channel) &&
                    (r.os == "linux" || r.os == "windows") && r.arch == "amd64" && r.state_write_version != 0 &&
                    r.state_read_min != 0 && r.state_read_min <= r.state_write_version &&
                    r.state_write_version <= r.state_read_max;
  if (!meta) return base::Fail(base::NewError("invalid release metadata"));
  for (const std::string* d :
       {&r.target_digest, &r.descriptor_digest, &r.manifest_digest, &r.child_digest, &r.signing_key_id}) {
    if (!control::IsDigest(*d)) return base::Fail(base::NewError("invalid release digest"));
  }
  return base::Ok();
}

base::Status validateManifest(std::string_view service_id, const ActivationManifest& m) {
  if (m.Schema != kStateSchema || m.ServiceID != service_id || m.Generation == 0 || !m.UpdatedAt.Valid() ||
      !validateReleaseRef(m.Active)) {
    return base::Fail(base::NewError("invalid activation manifest"));
  }
  if (m.Previous && !validateReleaseRef(*m.Previous)) return base::Fail(base::NewError("invalid previous release"));
  return base::Ok();
}

base::Status validateIntent(std::string_view service_id, const ActivationIntent& i) {
  const bool ok = i.Schema == kStateSchema && i.ServiceID == service_id && i.CommandID >= 1 &&
                  IsIdentifier(i.FenceID) && validateReleaseRef(i.From).has_value() &&
                  validateReleaseRef(i.To).has_value() && !(i.From == i.To) && i.ExpectedGeneration >= 1 &&
                  i.Deadline.Valid() && i.CreatedAt.Valid() && i.Deadline.time > i.CreatedAt.time;
  if (!ok) return base::Fail(base::NewError("invalid activation intent"));
  return base::Ok();
}

base::Status validateTransitionArgs(std::string_view service_id, const ActivationTransition& t) {
  const bool ok = t.CommandID >= 1 && t.ServiceID == service_id && t.Schema == kStateSchema &&
                  IsIdentifier(t.FenceID) && IsPhase(t.Phase) && t.OccurredAt.Valid() &&
                  validateReleaseRef(t.From).has_value() && validateReleaseRef(t.To).has_value();
  if (!ok) return base::Fail(base::NewError("invalid activation transition"));
  return base::Ok();
}

base::Status validateRuntimeReadyMarker(std::string_view service_id, const RuntimeReadyMarker& m) {
  const bool ok = m.Schema == kRuntimeReadySchema && m.ServiceID == service_id && m.CredentialGeneration > 0 &&
                  m.ProcessID > 0 && m.ReadyAt.Valid() && validateReleaseRef(m.Active).has_value();
  if (!ok) return base::Fail(base::NewError("invalid bootstrap runtime ready marker binding"));
  return base::Ok();
}

// ---------------------------------------------------------------- encoding

base::Result<std::string> canonicalState(const ActivationManifest& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.Schema);
  w.Field("service_id", v.ServiceID);
  WriteRef(w, "active", v.Active);
  if (v.Previous) WriteRef(w, "previous", *v.Previous);
  w.Field("generation", v.Generation);
  WriteTime(w, "updated_at", v.UpdatedAt);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> canonicalState(const ActivationIntent& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.Schema);
  w.Field("service_id", v.ServiceID);
  w.Field("command_id", v.CommandID);
  w.Field("fence_id", v.FenceID);
  WriteRef(w, "from", v.From);
  WriteRef(w, "to", v.To);
  w.Field("expected_generation", v.ExpectedGeneration);
  WriteTime(w, "deadline", v.Deadline);
  WriteTime(w, "created_at", v.CreatedAt);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> canonicalState(const ActivationTransition& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.Schema);
  w.Field("service_id", v.ServiceID);
  w.Field("command_id", v.CommandID);
  w.Field("sequence", v.Sequence);
  w.Field("fence_id", v.FenceID);
  w.Field("phase", v.Phase);
  WriteRef(w, "from", v.From);
  WriteRef(w, "to", v.To);
  w.FieldOmitEmpty("pid", v.PID);
  w.FieldOmitEmpty("process_generation", v.ProcessGeneration);
  w.FieldOmitEmpty("child_digest", v.ChildDigest);
  w.FieldOmitEmpty("error_code", v.ErrorCode);
  WriteTime(w, "occurred_at", v.OccurredAt);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> canonicalState(const RuntimeReadyMarker& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.Schema);
  w.Field("service_id", v.ServiceID);
  WriteRef(w, "active", v.Active);
  w.Field("credential_generation", v.CredentialGeneration);
  w.Field("process_id", v.ProcessID);
  WriteTime(w, "ready_at", v.ReadyAt);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> canonicalState(const PrepareReceipt& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.Schema);
  w.Field("service_id", v.ServiceID);
  w.Field("command_id", v.CommandID);
  w.Field("lease_id", v.LeaseID);
  w.Field("child_lease_epoch", v.ChildLeaseEpoch);
  w.Field("fence_id", v.FenceID);
  w.Field("state", v.State);
  WriteTime(w, "created_at", v.CreatedAt);
  w.EndObject();
  return Finish(w);
}

// ---------------------------------------------------------------- decoding

base::Status decodeState(std::string_view bytes, ActivationManifest& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.ActivationManifest", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string updated;
    bool has_previous = false;
    ReleaseRef previous;
    r.Uint("schema", schema);
    r.String("service_id", out.ServiceID);
    ReadRef(r, "active", out.Active);
    ReadRef(r, "previous", previous, &has_previous);
    r.Uint("generation", out.Generation);
    r.String("updated_at", updated);
    if (auto st = r.Finish(); !st) return st;
    if (has_previous) out.Previous = previous;
    if (auto st = ReadSchema32(schema, out.Schema); !st) return st;
    return ParseTimes({{"updated_at", updated, &out.UpdatedAt}});
  });
}

base::Status decodeState(std::string_view bytes, ActivationIntent& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.ActivationIntent", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string deadline, created;
    r.Uint("schema", schema);
    r.String("service_id", out.ServiceID);
    r.Int("command_id", out.CommandID);
    r.String("fence_id", out.FenceID);
    ReadRef(r, "from", out.From);
    ReadRef(r, "to", out.To);
    r.Uint("expected_generation", out.ExpectedGeneration);
    r.String("deadline", deadline);
    r.String("created_at", created);
    if (auto st = r.Finish(); !st) return st;
    if (auto st = ReadSchema32(schema, out.Schema); !st) return st;
    return ParseTimes({{"deadline", deadline, &out.Deadline}, {"created_at", created, &out.CreatedAt}});
  });
}

base::Status decodeState(std::string_view bytes, ActivationTransition& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.ActivationTransition", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string occurred;
    r.Uint("schema", schema);
    r.String("service_id", out.ServiceID);
    r.Int("command_id", out.CommandID);
    r.Uint("sequence", out.Sequence);
    r.String("fence_id", out.FenceID);
    r.String("phase", out.Phase);
    ReadRef(r, "from", out.From);
    ReadRef(r, "to", out.To);
    r.Int("pid", out.PID);
    r.Int("process_generation", out.ProcessGeneration);
    r.String("child_digest", out.ChildDigest);
    r.String("error_code", out.ErrorCode);
    r.String("occurred_at", occurred);
    if (auto st = r.Finish(); !st) return st;
    if (auto st = ReadSchema32(schema, out.Schema); !st) return st;
    return ParseTimes({{"occurred_at", occurred, &out.OccurredAt}});
  });
}

base::Status decodeState(std::string_view bytes, RuntimeReadyMarker& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.RuntimeReadyMarker", [&](release::ObjectReader& r) -> base::Status {
    std::string ready;
    r.String("schema", out.Schema);
    r.String("service_id", out.ServiceID);
    ReadRef(r, "active", out.Active);
    r.Int("credential_generation", out.CredentialGeneration);
    r.Int("process_id", out.ProcessID);
    r.String("ready_at", ready);
    if (auto st = r.Finish(); !st) return st;
    return ParseTimes({{"ready_at", ready, &out.ReadyAt}});
  });
}

base::Status decodeState(std::string_view bytes, PrepareReceipt& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.PrepareReceipt", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string created;
    r.Uint("schema", schema);
    r.String("service_id", out.ServiceID);
    r.Int("command_id", out.CommandID);
    r.String("lease_id", out.LeaseID);
    r.Int("child_lease_epoch", out.ChildLeaseEpoch);
    r.String("fence_id", out.FenceID);
    r.String("state", out.State);
    r.String("created_at", created);
    if (auto st = r.Finish(); !st) return st;
    if (auto st = ReadSchema32(schema, out.Schema); !st) return st;
    return ParseTimes({{"created_at", created, &out.CreatedAt}});
  });
}

template <typename T>
base::Status readCanonicalState(const std::string& path, T& out) {
  auto bytes = durable::ReadCanonicalFile(path);
  if (!bytes) return base::Fail(bytes.error());
  return decodeState(*bytes, out);
}

template base::Status readCanonicalState(const std::string&, ActivationManifest&);
template base::Status readCanonicalState(const std::string&, ActivationIntent&);
template base::Status readCanonicalState(const std::string&, ActivationTransition&);
template base::Status readCanonicalState(const std::string&, RuntimeReadyMarker&);
template base::Status readCanonicalState(const std::string&, PrepareReceipt&);

}  // namespace agentx::bootstrap
