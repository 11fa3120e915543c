/*
 * Checks the records of a release activation and turns them into stored JSON and back. On the way
 * out, a CanonicalState overload writes the members and Finish makes the bytes canonical and
 * bounds their size. On the way in, ReadCanonicalState reads a file and DecodeState passes a
 * lambda to DecodeObject, which parses strictly and gives that lambda a reader. Key names are
 * spelled out in both directions, so a key renamed in one must be renamed in the other. The
 * Validate functions are called by neither path; callers run them separately. Nothing is shared
 * between calls.
 */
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

// PhaseRank turns a position in this array into the rank, so moving or inserting an entry shifts
// the numbers after it. The size must match the list: with an entry too few, the last slot would
// be an empty text, and PhaseRank would take empty input for a phase.
constexpr std::array<std::string_view, 11> kPhases = {
    kPhaseIntentWritten,  kPhaseCandidateStaged,   kPhaseProbationReady,  kPhaseActivated,
    kPhaseStabilizing,    kPhaseCommitted,         kPhaseRollbackPending, kPhaseRolledBack,
    kPhaseRollbackFailed, kPhaseReconcileRequired, kPhaseBlocked,
};

// Two absent references are equal, and an absent one differs from any present one.
bool SameRef(const std::optional<ReleaseRef>& a, const std::optional<ReleaseRef>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Presence is known to match here, so !a means both are absent, and *b is reached just when both
  // hold a value.
  return !a || *a == *b;
}

// ---------------------------------------------------------------- writing

void WriteRef(base::JSONWriter& w, std::string_view key, const ReleaseRef& r) {
  // These thirteen keys are the ones ReadRef asks for. A key added here alone would be written and
  // then refused as unknown when the record is read back.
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

// An error from the writer goes back unchanged before any canonical form is tried. The size bound
// applies to the canonical bytes, the form that is stored.
base::Result<std::string> Finish(const base::JSONWriter& w) {
  auto json = w.Finish();
  if (!json) return json;
  return durable::CanonicalBytes(*json, durable::kMaxStateBytes, "bootstrap state exceeds bound");
}

// ---------------------------------------------------------------- reading

void ReadRef(release::ObjectReader& r, std::string_view key, ReleaseRef& out, bool* present = nullptr) {
  // The callback is where *present is set, so a caller that passes the pointer can tell a missing
  // object from one whose members are all zero. Callers that pass none see a missing reference as
  // an untouched, zero one.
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
  // Held as a copy, so the entry doesn't depend on the caller's local string; out, by contrast,
  // points into the caller's record.
  std::string text;
  Timestamp* out;
};

// Parses in list order and stops at the first bad text. Times earlier in the list have been stored
// by then, so a record is not to be used after a failure.
base::Status ParseTimes(std::initializer_list<TimeField> fields) {
  for (const TimeField& f : fields) {
    if (f.text.empty()) continue;  // absent: the zero time
    auto t = durable::ParseTimestamp(f.text);
    if (!t) return base::Fail(t.error());
    *f.out = *t;
  }
  return base::Ok();
}

// The schema is read as 64 bits and narrowed here, because a plain cast would wrap: 4294967297
// would become 1 and pass for the current schema. 4294967295 is the largest value accepted.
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
  // Malformed text fails here with the decoder's own error, before the shape of the document is
  // looked at.
  auto doc = release::DecodeStrict(bytes);
  if (!doc) return base::Fail(doc.error());
  // Valid JSON that isn't an object gets a type error naming the record. Arrays and strings are
  // named as such; numbers, booleans and null share the word "value".
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type {}",
                                   doc->is_array()    ? "array"
                                   : doc->is_string() ? "string"
                                                      : "value",
                                   type));
  }
  // The reader refers to the document held by this function, so fill has to copy what it needs
  // into the record before it returns.
  release::ObjectReader r(*doc, type);
  return fill(r);
}

}  // namespace

// A linear search by exact text, case included. "activated" sits at index 3 and gives 4; the added
// one keeps 0 free to mean no phase.
int PhaseRank(std::string_view phase) {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    if (kPhases[i] == phase) return int(i) + 1;
  }
  return 0;
}

// This can't be replaced by a comparison of ranks: "committed" has rank 6, while
// "rollback_pending" with rank 7 and "reconcile_required" with rank 10 are not terminal.
bool IsTerminalPhase(std::string_view phase) {
  return phase == kPhaseCommitted || phase == kPhaseRolledBack || phase == kPhaseRollbackFailed ||
         phase == kPhaseBlocked;
}

// A member added to the struct must be added here too, or two manifests that differ in it alone
// will count as the same.
bool ActivationManifest::Same(const ActivationManifest& o) const {
  return schema == o.schema && service_id == o.service_id && active == o.active && SameRef(previous, o.previous) &&
         generation == o.generation && updated_at.SameInstant(o.updated_at);
}

// Covers both releases and both times, so an intent for the same command with, say, another
// deadline is a different intent.
bool ActivationIntent::Same(const ActivationIntent& o) const {
  return schema == o.schema && service_id == o.service_id && command_id == o.command_id && fence_id == o.fence_id &&
         from == o.from && to == o.to && expected_generation == o.expected_generation &&
         deadline.SameInstant(o.deadline) && created_at.SameInstant(o.created_at);
}

bool IsIdentifier(std::string_view s) { return control::IsIdentifier(s); }

bool ParseCommandID(std::string_view name, int64_t* out) {
  // The first character rules out what would give one number several spellings or none: "007",
  // "+7", "-7", "0" and the empty text. The empty check comes first because name[0] must exist.
  if (name.empty() || name[0] < '1' || name[0] > '9') return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // from_chars stops quietly at the first non-digit, so "12a" yields 12 with end short of the
  // text's end and is refused. 9223372036854775808 is one past INT64_MAX and fails through ec.
  // *out is written on success alone.
  if (ec != std::errc() || end != name.data() + name.size() || v < 1) return false;
  if (out) *out = v;
  return true;
}

base::Status ValidateReleaseRef(const ReleaseRef& r) {
  // The version this release writes must lie within the range it can read, so that it can read its
  // own state. Write 3 with a range of 2 to 4 passes; write 3 with a range of 4 to 5 fails. Zero
  // is refused for the write version and the lower bound, which also forces the upper bound above
  // zero.
  const bool meta = r.release_id > 0 && control::IsVersion(r.version) && IsIdentifier(r.channel) &&
                    (r.os == "linux" || r.os == "windows") && r.arch == "amd64" && r.state_write_version != 0 &&
                    r.state_read_min != 0 && r.state_read_min <= r.state_write_version &&
                    r.state_write_version <= r.state_read_max;
  if (!meta) return base::Fail(base::NewError("invalid release metadata"));
  // The signing key id is held to the digest form as well. Metadata is checked first, so a
  // reference wrong in both ways reports the metadata error.
  for (const std::string* d :
       {&r.target_digest, &r.descriptor_digest, &r.manifest_digest, &r.child_digest, &r.signing_key_id}) {
    if (!control::IsDigest(*d)) return base::Fail(base::NewError("invalid release digest"));
  }
  return base::Ok();
}

// The caller supplies the service id it expects, which keeps a well-formed manifest of another
// service from being accepted. Generation 0, the default of an unset field, is refused.
base::Status ValidateManifest(std::string_view service_id, const ActivationManifest& m) {
  if (m.schema != kStateSchema || m.service_id != service_id || m.generation == 0 || !m.updated_at.Valid() ||
      !ValidateReleaseRef(m.active)) {
    return base::Fail(base::NewError("invalid activation manifest"));
  }
  // No previous release is valid. One that is present must meet the same rules as the active
  // release, and gets its own message.
  if (m.previous && !ValidateReleaseRef(*m.previous)) return base::Fail(base::NewError("invalid previous release"));
  return base::Ok();
}

base::Status ValidateIntent(std::string_view service_id, const ActivationIntent& i) {
  // An intent must change something, so from and to may not be equal, and its deadline must be
  // strictly later than its creation: equal times fail. The has_value() calls turn each status
  // into a bool for this expression.
  const bool ok = i.schema == kStateSchema && i.service_id == service_id && i.command_id >= 1 &&
                  IsIdentifier(i.fence_id) && ValidateReleaseRef(i.from).has_value() &&
                  ValidateReleaseRef(i.to).has_value() && !(i.from == i.to) && i.expected_generation >= 1 &&
                  i.deadline.Valid() && i.created_at.Valid() && i.deadline.time > i.created_at.time;
  if (!ok) return base::Fail(base::NewError("invalid activation intent"));
  return base::Ok();
}

// The sequence, the process members, the child digest and the error code are not part of this
// check; a caller that relies on them has to look at them itself.
base::Status ValidateTransitionArgs(std::string_view service_id, const ActivationTransition& t) {
  const bool ok = t.command_id >= 1 && t.service_id == service_id && t.schema == kStateSchema &&
                  IsIdentifier(t.fence_id) && IsPhase(t.phase) && t.occurred_at.Valid() &&
                  ValidateReleaseRef(t.from).has_value() && ValidateReleaseRef(t.to).has_value();
  if (!ok) return base::Fail(base::NewError("invalid activation transition"));
  return base::Ok();
}

// The schema here is a text, kRuntimeReadySchema, not the number used by store records, so the two
// kinds can't be mistaken for one another by schema.
base::Status ValidateRuntimeReadyMarker(std::string_view service_id, const RuntimeReadyMarker& m) {
  const bool ok = m.schema == kRuntimeReadySchema && m.service_id == service_id && m.credential_generation > 0 &&
                  m.process_id > 0 && m.ready_at.Valid() && ValidateReleaseRef(m.active).has_value();
  if (!ok) return base::Fail(base::NewError("invalid bootstrap runtime ready marker binding"));
  return base::Ok();
}

// ---------------------------------------------------------------- encoding

base::Result<std::string> CanonicalState(const ActivationManifest& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.schema);
  w.Field("service_id", v.service_id);
  WriteRef(w, "active", v.active);
  // The key is left out when there is no previous release. DecodeState then sees no object and
  // leaves the optional empty, so the absence survives a round trip.
  if (v.previous) WriteRef(w, "previous", *v.previous);
  w.Field("generation", v.generation);
  WriteTime(w, "updated_at", v.updated_at);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> CanonicalState(const ActivationIntent& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.schema);
  w.Field("service_id", v.service_id);
  w.Field("command_id", v.command_id);
  w.Field("fence_id", v.fence_id);
  WriteRef(w, "from", v.from);
  WriteRef(w, "to", v.to);
  w.Field("expected_generation", v.expected_generation);
  WriteTime(w, "deadline", v.deadline);
  WriteTime(w, "created_at", v.created_at);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> CanonicalState(const ActivationTransition& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.schema);
  w.Field("service_id", v.service_id);
  w.Field("command_id", v.command_id);
  w.Field("sequence", v.sequence);
  w.Field("fence_id", v.fence_id);
  w.Field("phase", v.phase);
  WriteRef(w, "from", v.from);
  WriteRef(w, "to", v.to);
  // These four are dropped when zero or empty. Decoding starts from a cleared record, so a dropped
  // member comes back with the same zero or empty value.
  w.FieldOmitEmpty("pid", v.pid);
  w.FieldOmitEmpty("process_generation", v.process_generation);
  w.FieldOmitEmpty("child_digest", v.child_digest);
  w.FieldOmitEmpty("error_code", v.error_code);
  WriteTime(w, "occurred_at", v.occurred_at);
  w.EndObject();
  return Finish(w);
}

// The schema member is a string in this record, and is written as one; its DecodeState reads a
// string to match.
base::Result<std::string> CanonicalState(const RuntimeReadyMarker& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.schema);
  w.Field("service_id", v.service_id);
  WriteRef(w, "active", v.active);
  w.Field("credential_generation", v.credential_generation);
  w.Field("process_id", v.process_id);
  WriteTime(w, "ready_at", v.ready_at);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> CanonicalState(const PrepareReceipt& v) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("schema", v.schema);
  w.Field("service_id", v.service_id);
  w.Field("command_id", v.command_id);
  w.Field("lease_id", v.lease_id);
  w.Field("child_lease_epoch", v.child_lease_epoch);
  w.Field("fence_id", v.fence_id);
  w.Field("state", v.state);
  WriteTime(w, "created_at", v.created_at);
  w.EndObject();
  return Finish(w);
}

// ---------------------------------------------------------------- decoding

base::Status DecodeState(std::string_view bytes, ActivationManifest& out) {
  // Clearing first matters when the caller reuses a record: a member absent from the JSON would
  // otherwise keep its old value. After a failure, out may be partly filled.
  out = {};
  return DecodeObject(bytes, "bootstrap.ActivationManifest", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string updated;
    bool has_previous = false;
    ReleaseRef previous;
    r.Uint("schema", schema);
    r.String("service_id", out.service_id);
    ReadRef(r, "active", out.active);
    ReadRef(r, "previous", previous, &has_previous);
    r.Uint("generation", out.generation);
    r.String("updated_at", updated);
    // The reads above return nothing that is checked; their failures surface here. It must
    // therefore come before the schema and times are used.
    if (auto st = r.Finish(); !st) return st;
    // The optional is filled from a local, so it stays empty unless the object was there and the
    // whole record was read without error.
    if (has_previous) out.previous = previous;
    if (auto st = ReadSchema32(schema, out.schema); !st) return st;
    return ParseTimes({{"updated_at", updated, &out.updated_at}});
  });
}

base::Status DecodeState(std::string_view bytes, ActivationIntent& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.ActivationIntent", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string deadline, created;
    r.Uint("schema", schema);
    r.String("service_id", out.service_id);
    r.Int("command_id", out.command_id);
    r.String("fence_id", out.fence_id);
    ReadRef(r, "from", out.from);
    ReadRef(r, "to", out.to);
    r.Uint("expected_generation", out.expected_generation);
    r.String("deadline", deadline);
    r.String("created_at", created);
    if (auto st = r.Finish(); !st) return st;
    // A schema that is too large is reported ahead of a bad time, and a bad deadline ahead of a
    // bad created_at.
    if (auto st = ReadSchema32(schema, out.schema); !st) return st;
    return ParseTimes({{"deadline", deadline, &out.deadline}, {"created_at", created, &out.created_at}});
  });
}

base::Status DecodeState(std::string_view bytes, ActivationTransition& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.ActivationTransition", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string occurred;
    r.Uint("schema", schema);
    r.String("service_id", out.service_id);
    r.Int("command_id", out.command_id);
    r.Uint("sequence", out.sequence);
    r.String("fence_id", out.fence_id);
    r.String("phase", out.phase);
    ReadRef(r, "from", out.from);
    ReadRef(r, "to", out.to);
    // The process members and the two texts below may be missing, as CanonicalState omits them
    // when zero or empty.
    r.Int("pid", out.pid);
    r.Int("process_generation", out.process_generation);
    r.String("child_digest", out.child_digest);
    r.String("error_code", out.error_code);
    r.String("occurred_at", occurred);
    if (auto st = r.Finish(); !st) return st;
    if (auto st = ReadSchema32(schema, out.schema); !st) return st;
    return ParseTimes({{"occurred_at", occurred, &out.occurred_at}});
  });
}

base::Status DecodeState(std::string_view bytes, RuntimeReadyMarker& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.RuntimeReadyMarker", [&](release::ObjectReader& r) -> base::Status {
    std::string ready;
    // The schema is text here, so the 32-bit narrowing done for the numeric ones doesn't apply.
    r.String("schema", out.schema);
    r.String("service_id", out.service_id);
    ReadRef(r, "active", out.active);
    r.Int("credential_generation", out.credential_generation);
    r.Int("process_id", out.process_id);
    r.String("ready_at", ready);
    if (auto st = r.Finish(); !st) return st;
    return ParseTimes({{"ready_at", ready, &out.ready_at}});
  });
}

base::Status DecodeState(std::string_view bytes, PrepareReceipt& out) {
  out = {};
  return DecodeObject(bytes, "bootstrap.PrepareReceipt", [&](release::ObjectReader& r) -> base::Status {
    uint64_t schema = 0;
    std::string created;
    r.Uint("schema", schema);
    r.String("service_id", out.service_id);
    r.Int("command_id", out.command_id);
    r.String("lease_id", out.lease_id);
    r.Int("child_lease_epoch", out.child_lease_epoch);
    r.String("fence_id", out.fence_id);
    r.String("state", out.state);
    r.String("created_at", created);
    if (auto st = r.Finish(); !st) return st;
    if (auto st = ReadSchema32(schema, out.schema); !st) return st;
    return ParseTimes({{"created_at", created, &out.created_at}});
  });
}

// T picks the DecodeState overload. A file that can't be read or isn't canonical fails before
// decoding and leaves out untouched; a decoding failure may leave it partly filled.
template <typename T>
base::Status ReadCanonicalState(const std::string& path, T& out) {
  auto bytes = durable::ReadCanonicalFile(path);
  if (!bytes) return base::Fail(bytes.error());
  return DecodeState(*bytes, out);
}

// The template body lives in this source file, so other files can link against just the
// instantiations listed here. A new record type needs a line of its own as well as a DecodeState
// overload.
template base::Status ReadCanonicalState(const std::string&, ActivationManifest&);
template base::Status ReadCanonicalState(const std::string&, ActivationIntent&);
template base::Status ReadCanonicalState(const std::string&, ActivationTransition&);
template base::Status ReadCanonicalState(const std::string&, RuntimeReadyMarker&);
template base::Status ReadCanonicalState(const std::string&, PrepareReceipt&);

}  // namespace agentx::bootstrap
