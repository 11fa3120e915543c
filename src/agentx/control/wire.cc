#include "agentx/control/wire.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace agentx::control {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Go writes map[string]any with its keys sorted, at every level.
void WriteSorted(base::JSONWriter& w, const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    w.BeginObject();
    for (const auto& k : keys) {
      w.Key(k);
      WriteSorted(w, v.at(k));
    }
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const auto& e : v) WriteSorted(w, e);
    w.EndArray();
  } else {
    w.Value(v);
  }
}

void WriteTime(base::JSONWriter& w, std::string_view key, const WireTime& t) { w.Key(key).String(FormatWireTime(t)); }

void WriteRelease(base::JSONWriter& w, const ReleaseRef& v) {
  w.BeginObject()
      .Field("release_id", static_cast<long long>(v.release_id))
      .Field("version", v.version)
      .Field("channel", v.channel)
      .Field("os", v.os)
      .Field("arch", v.arch)
      .Field("target_digest", v.target_digest)
      .Field("descriptor_digest", v.descriptor_digest)
      .Field("manifest_digest", v.manifest_digest)
      .Field("child_digest", v.child_digest)
      .Field("signing_key_id", v.signing_key_id)
      .Key("state_write_version")
      .Uint(v.state_write_version)
      .Key("state_read_min")
      .Uint(v.state_read_min)
      .Key("state_read_max")
      .Uint(v.state_read_max)
      .EndObject();
}

void WriteLease(base::JSONWriter& w, const Lease& v) {
  w.BeginObject()
      .Field("lease_owner", v.lease_owner)
      .Field("lease_id", v.lease_id)
      .Key("lease_epoch")
      .Int(v.lease_epoch);
  WriteTime(w, "lease_issued_at", v.lease_issued_at);
  WriteTime(w, "lease_expires_at", v.lease_expires_at);
  w.EndObject();
}

void WriteClaim(base::JSONWriter& w, const Claim& v) {
  w.BeginObject()
      .Key("id")
      .Int(v.id)
      .Field("agent_id", v.agent_id)
      .Field("command_type", v.command_type)
      .Field("operation", v.operation)
      .Field("phase", v.phase)
      .Key("attempt")
      .Int(v.attempt)
      .Field("command_idempotency_key", v.command_idempotency_key);
  w.Key("expected_from");
  WriteRelease(w, v.expected_from);
  w.Key("target");
  WriteRelease(w, v.target);
  w.Key("lease");
  WriteLease(w, v.lease);
  w.Field("execution_fence_id", v.execution_fence_id);
  if (v.execution_deadline) {
    WriteTime(w, "execution_deadline", *v.execution_deadline);
  } else {
    w.Key("execution_deadline").Null();
  }
  w.Key("payload");
  WriteSorted(w, v.payload);
  w.EndObject();
}

void WriteLatest(base::JSONWriter& w, const RuntimeLatestRelease& v) {
  w.BeginObject()
      .Key("id")
      .Int(v.id)
      .Field("version", v.version)
      .Field("channel", v.channel)
      .Field("os", v.os)
      .Field("arch", v.arch)
      .Field("sha256", v.sha256);
  w.Key("size_bytes");
  if (v.size_bytes)
    w.Int(*v.size_bytes);
  else
    w.Null();
  w.Field("is_mandatory", v.is_mandatory);
  w.Field("rollout_ring", v.rollout_ring);
  w.Field("release_notes", v.release_notes);
  WriteTime(w, "approved_at", v.approved_at);
  w.EndObject();
}

// The members that tie a report or a handoff to its command's lease; they
// lead each of those records in the same order.
template <typename R>
void WriteLeaseHead(base::JSONWriter& w, const R& v) {
  w.Key("command_id")
      .Int(v.command_id)
      .Field("actor", v.actor)
      .Key("credential_generation")
      .Int(v.credential_generation)
      .Field("lease_id", v.lease_id)
      .Key("lease_epoch")
      .Int(v.lease_epoch)
      .Field("expected_phase", v.expected_phase);
}

// What follows the phase in both progress and terminal reports.
template <typename R>
void WriteReportTail(base::JSONWriter& w, const R& v) {
  w.Field("idempotency_key", v.idempotency_key)
      .FieldOmitEmpty("execution_fence_id", v.execution_fence_id)
      .Key("release_id")
      .Int(v.release_id)
      .Field("release_digest", v.release_digest);
  if (v.activation_generation != 0) w.Key("activation_generation").Int(v.activation_generation);
}

template <typename R>
LeaseRef LeaseRefOf(const R& v) {
  return LeaseRef{v.command_id,  v.actor,      v.credential_generation, v.lease_id,
                  v.lease_epoch, v.release_id, v.release_digest};
}

// ---- reading ----

const char* GoTypeOf(const Json& v) { return base::JSONKindName(v); }

// Fills struct members from one decoded object as Go's decoder would:
// absent and null leave the zero value, a wrong kind is an error naming the
// struct and the member.
class Reader {
 public:
  Reader(const Json& obj, std::string type) : obj_(obj), type_(std::move(type)) {}

  const Json* Find(std::string_view key) const { return base::FindMember(obj_, key); }

  base::Status Mismatch(const Json& v, std::string_view key, std::string_view go_type) const {
    std::string what = GoTypeOf(v);
    if (v.is_number()) what = "number " + v.dump();
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, type_, key, go_type));
  }

  base::Status Str(std::string_view key, std::string& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_string()) return Mismatch(*v, key, "string");
    out = v->get<std::string>();
    return base::Ok();
  }
  base::Status OptStr(std::string_view key, std::optional<std::string>& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_string()) return Mismatch(*v, key, "string");
    out = v->get<std::string>();
    return base::Ok();
  }
  base::Status Int(std::string_view key, int64_t& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Mismatch(*v, key, "int64");
      out = static_cast<int64_t>(u);
      return base::Ok();
    }
    if (!v->is_number_integer()) return Mismatch(*v, key, "int64");
    out = v->get<int64_t>();
    return base::Ok();
  }
  base::Status OptInt(std::string_view key, std::optional<int64_t>& out) const {
    if (!Find(key)) return base::Ok();
    int64_t x = 0;
    if (auto st = Int(key, x); !st) return st;
    out = x;
    return base::Ok();
  }
  base::Status Uint(std::string_view key, uint64_t& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
      return base::Ok();
    }
    if (!v->is_number_integer() || v->get<int64_t>() < 0) return Mismatch(*v, key, "uint64");
    out = static_cast<uint64_t>(v->get<int64_t>());
    return base::Ok();
  }
  base::Status Bool(std::string_view key, bool& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_boolean()) return Mismatch(*v, key, "bool");
    out = v->get<bool>();
    return base::Ok();
  }
  base::Status OptBool(std::string_view key, std::optional<bool>& out) const {
    if (!Find(key)) return base::Ok();
    bool b = false;
    if (auto st = Bool(key, b); !st) return st;
    out = b;
    return base::Ok();
  }
  base::Status Time(std::string_view key, WireTime& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_string()) return base::Fail(base::NewError("Time.UnmarshalJSON: input is not a JSON string"));
    auto t = ParseWireTime(v->get<std::string>());
    if (!t) return base::Fail(t.error());
    out = *t;
    return base::Ok();
  }
  base::Status OptTime(std::string_view key, std::optional<WireTime>& out) const {
    if (!Find(key)) return base::Ok();
    WireTime t;
    if (auto st = Time(key, t); !st) return st;
    out = t;
    return base::Ok();
  }
  // A member holding an object (or null) handed on as a document.
  base::Status Object(std::string_view key, Json& out, std::string_view go_type = "map[string]interface {}") const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_object()) return Mismatch(*v, key, go_type);
    out = *v;
    return base::Ok();
  }
  base::Status BoolMap(std::string_view key, std::map<std::string, bool>& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_object()) return Mismatch(*v, key, "map[string]bool");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        out[it.key()] = false;
        continue;
      }
      if (!it->is_boolean()) return Mismatch(*it, key, "bool");
      out[it.key()] = it->get<bool>();
    }
    return base::Ok();
  }

 private:
  const Json& obj_;
  std::string type_;
};

#define KV_TRY(expr)                         \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

base::Status CheckObject(const Json& doc, std::string_view type) {
  if (doc.is_null() || doc.is_object()) return base::Ok();
  return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type control.{}", GoTypeOf(doc), type));
}

base::Status ReadRelease(const Json& doc, ReleaseRef& v, std::string type = "ReleaseRef") {
  KV_TRY(CheckObject(doc, "ReleaseRef"));
  Reader r(doc, type);
  KV_TRY(r.Int("release_id", v.release_id));
  KV_TRY(r.Str("version", v.version));
  KV_TRY(r.Str("channel", v.channel));
  KV_TRY(r.Str("os", v.os));
  KV_TRY(r.Str("arch", v.arch));
  KV_TRY(r.Str("target_digest", v.target_digest));
  KV_TRY(r.Str("descriptor_digest", v.descriptor_digest));
  KV_TRY(r.Str("manifest_digest", v.manifest_digest));
  KV_TRY(r.Str("child_digest", v.child_digest));
  KV_TRY(r.Str("signing_key_id", v.signing_key_id));
  KV_TRY(r.Uint("state_write_version", v.state_write_version));
  KV_TRY(r.Uint("state_read_min", v.state_read_min));
  KV_TRY(r.Uint("state_read_max", v.state_read_max));
  return base::Ok();
}

base::Status ReadLease(const Json& doc, Lease& v, std::string type = "Lease") {
  KV_TRY(CheckObject(doc, "Lease"));
  Reader r(doc, type);
  KV_TRY(r.Str("lease_owner", v.lease_owner));
  KV_TRY(r.Str("lease_id", v.lease_id));
  KV_TRY(r.Int("lease_epoch", v.lease_epoch));
  KV_TRY(r.Time("lease_issued_at", v.lease_issued_at));
  KV_TRY(r.Time("lease_expires_at", v.lease_expires_at));
  return base::Ok();
}

base::Status ReadClaim(const Json& doc, Claim& v) {
  KV_TRY(CheckObject(doc, "Claim"));
  Reader r(doc, "Claim");
  KV_TRY(r.Int("id", v.id));
  KV_TRY(r.Str("agent_id", v.agent_id));
  KV_TRY(r.Str("command_type", v.command_type));
  KV_TRY(r.Str("operation", v.operation));
  KV_TRY(r.Str("phase", v.phase));
  KV_TRY(r.Int("attempt", v.attempt));
  KV_TRY(r.Str("command_idempotency_key", v.command_idempotency_key));
  if (const Json* m = r.Find("expected_from")) KV_TRY(ReadRelease(*m, v.expected_from, "Claim.expected_from"));
  if (const Json* m = r.Find("target")) KV_TRY(ReadRelease(*m, v.target, "Claim.target"));
  if (const Json* m = r.Find("lease")) KV_TRY(ReadLease(*m, v.lease, "Claim.lease"));
  KV_TRY(r.Str("execution_fence_id", v.execution_fence_id));
  KV_TRY(r.OptTime("execution_deadline", v.execution_deadline));
  KV_TRY(r.Object("payload", v.payload));
  return base::Ok();
}

base::Status ReadLatest(const Json& doc, RuntimeLatestRelease& v) {
  KV_TRY(CheckObject(doc, "RuntimeLatestRelease"));
  Reader r(doc, "RuntimeLatestRelease");
  KV_TRY(r.Int("id", v.id));
  KV_TRY(r.Str("version", v.version));
  KV_TRY(r.Str("channel", v.channel));
  KV_TRY(r.Str("os", v.os));
  KV_TRY(r.Str("arch", v.arch));
  KV_TRY(r.Str("sha256", v.sha256));
  KV_TRY(r.OptInt("size_bytes", v.size_bytes));
  KV_TRY(r.Bool("is_mandatory", v.is_mandatory));
  KV_TRY(r.OptStr("rollout_ring", v.rollout_ring));
  KV_TRY(r.OptStr("release_notes", v.release_notes));
  KV_TRY(r.Time("approved_at", v.approved_at));
  return base::Ok();
}

// Readers of the members written by WriteLeaseHead and WriteReportTail,
// taken in the same order so the first bad member is the one reported.
template <typename R>
base::Status ReadLeaseHead(const Reader& r, R& out) {
  KV_TRY(r.Int("command_id", out.command_id));
  KV_TRY(r.Str("actor", out.actor));
  KV_TRY(r.Int("credential_generation", out.credential_generation));
  KV_TRY(r.Str("lease_id", out.lease_id));
  KV_TRY(r.Int("lease_epoch", out.lease_epoch));
  KV_TRY(r.Str("expected_phase", out.expected_phase));
  return base::Ok();
}

template <typename R>
base::Status ReadReportTail(const Reader& r, R& out) {
  KV_TRY(r.Str("idempotency_key", out.idempotency_key));
  KV_TRY(r.Str("execution_fence_id", out.execution_fence_id));
  KV_TRY(r.Int("release_id", out.release_id));
  KV_TRY(r.Str("release_digest", out.release_digest));
  KV_TRY(r.Int("activation_generation", out.activation_generation));
  return base::Ok();
}

base::Result<Json> Parse(std::string_view body) { return base::ParseLenient(body); }

template <typename T, typename F>
base::Status DecodeWith(std::string_view body, T& out, std::string_view type, F fill) {
  out = T{};
  auto doc = Parse(body);
  if (!doc) return base::Fail(doc.error());
  KV_TRY(CheckObject(*doc, type));
  if (doc->is_null()) return base::Ok();
  Reader r(*doc, std::string(type));
  return fill(r, *doc);
}

// For records whose reader also serves nested members: it checks the
// document's kind itself.
template <typename T, typename F>
base::Status DecodeDoc(std::string_view body, T& out, F read) {
  out = T{};
  auto doc = Parse(body);
  if (!doc) return base::Fail(doc.error());
  return read(*doc, out);
}

}  // namespace

std::string FormatWireTime(const WireTime& t) {
  if (!t.present) return std::string(kZeroTimeText);
  if (t.zulu) return base::FormatRFC3339Nano(t.time);
  // Format the wall clock of the zone, then put the offset in place of "Z".
  std::string s = base::FormatRFC3339Nano(t.time + std::chrono::seconds(t.offset_seconds));
  s.pop_back();
  const int off = t.offset_seconds;
  const int a = off < 0 ? -off : off;
  return s + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

base::Result<WireTime> ParseWireTime(std::string_view text) {
  if (text == kZeroTimeText) return WireTime{};
  auto p = base::ParseRFC3339(text);
  if (!p) return base::Fail(p.error());
  return WireTime{p->time, true, p->zulu, p->offset_seconds};
}

void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

LeaseRenewRequest LeaseRenewRequest::From(const LeaseRef& ref, std::string key) {
  return LeaseRenewRequest{ref.actor,      ref.credential_generation, ref.lease_id,  ref.lease_epoch,
                           ref.release_id, ref.release_digest,        std::move(key)};
}

LeaseRef PhaseReport::leaseRef() const { return LeaseRefOf(*this); }
LeaseRef TerminalReport::leaseRef() const { return LeaseRefOf(*this); }
LeaseRef HandoffRequest::leaseRef() const { return LeaseRefOf(*this); }

// ---- writers ----

base::Result<std::string> Encode(const ReleaseRef& v) {
  base::JSONWriter w;
  WriteRelease(w, v);
  return w.Finish();
}

base::Result<std::string> Encode(const Lease& v) {
  base::JSONWriter w;
  WriteLease(w, v);
  return w.Finish();
}

base::Result<std::string> Encode(const ClaimRequest& v) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("limit")
      .Int(v.limit)
      .Field("actor", v.actor)
      .Key("credential_generation")
      .Int(v.credential_generation)
      .Field("claim_idempotency_key", v.claim_idempotency_key)
      .Field("boot_nonce", v.boot_nonce)
      .Key("process_generation")
      .Int(v.process_generation)
      .Key("current_release_id")
      .Int(v.current_release_id)
      .Field("current_release_digest", v.current_release_digest)
      .Key("state_schema")
      .Uint(v.state_schema)
      .Field("channel", v.channel)
      .Field("os", v.os)
      .Field("arch", v.arch)
      .Field("bootstrap_version", v.bootstrap_version)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const Claim& v) {
  base::JSONWriter w;
  WriteClaim(w, v);
  return w.Finish();
}

base::Result<std::string> Encode(const ClaimResponse& v) {
  base::JSONWriter w;
  w.BeginObject().Field("ok", v.ok).Key("commands");
  w.BeginArray();
  for (const auto& c : v.commands) WriteClaim(w, c);
  w.EndArray().EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const LeaseRenewRequest& v) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("actor", v.actor)
      .Key("credential_generation")
      .Int(v.credential_generation)
      .Field("lease_id", v.lease_id)
      .Key("lease_epoch")
      .Int(v.lease_epoch)
      .Key("release_id")
      .Int(v.release_id)
      .Field("release_digest", v.release_digest)
      .Field("idempotency_key", v.idempotency_key)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const DescriptorEnvelope& v) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", v.schema)
      .Key("command_id")
      .Int(v.command_id)
      .Key("release_id")
      .Int(v.release_id)
      .Field("release_digest", v.release_digest)
      .Field("descriptor_digest", v.descriptor_digest)
      .Field("descriptor_b64url", v.descriptor_b64url)
      .Field("signature_b64url", v.signature_b64url)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const PhaseReport& v) {
  base::JSONWriter w;
  w.BeginObject();
  WriteLeaseHead(w, v);
  w.Field("phase", v.phase);
  WriteReportTail(w, v);
  w.Key("evidence");
  WriteSorted(w, v.evidence);
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const TerminalReport& v) {
  base::JSONWriter w;
  w.BeginObject();
  WriteLeaseHead(w, v);
  w.Field("terminal_phase", v.terminal_phase);
  WriteReportTail(w, v);
  w.Key("terminal_payload");
  WriteSorted(w, v.terminal_payload);
  w.Field("terminal_payload_hash", v.terminal_payload_hash);
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const HandoffRequest& v) {
  base::JSONWriter w;
  w.BeginObject();
  WriteLeaseHead(w, v);
  w.Field("idempotency_key", v.idempotency_key)
      .Field("proposed_execution_fence_id", v.proposed_execution_fence_id)
      .Key("release_id")
      .Int(v.release_id)
      .Field("release_digest", v.release_digest)
      .Field("descriptor_digest", v.descriptor_digest)
      .Field("child_digest", v.child_digest)
      .Key("attempt")
      .Int(v.attempt)
      .Field("boot_nonce", v.boot_nonce)
      .Key("process_generation")
      .Int(v.process_generation)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const HandoffReceipt& v) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("command_id")
      .Int(v.command_id)
      .Field("handoff_state", v.handoff_state)
      .Field("phase", v.phase)
      .Field("lease_owner", v.lease_owner)
      .Field("lease_id", v.lease_id)
      .Key("lease_epoch")
      .Int(v.lease_epoch)
      .Field("execution_fence_id", v.execution_fence_id);
  WriteTime(w, "execution_deadline", v.execution_deadline);
  w.Key("release_id")
      .Int(v.release_id)
      .Field("release_digest", v.release_digest)
      .Field("idempotency_key", v.idempotency_key)
      .Field("receipt_hash", v.receipt_hash)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const RuntimeHeartbeatRequest& v) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", v.schema)
      .Field("actor", v.actor)
      .Field("service_id", v.service_id)
      .Key("credential_generation")
      .Int(v.credential_generation)
      .Field("boot_nonce", v.boot_nonce)
      .Key("process_generation")
      .Int(v.process_generation)
      .Field("bootstrap_version", v.bootstrap_version)
      .Field("safe_update_capable", v.safe_update_capable)
      .Field("drain_eligible", v.drain_eligible)
      .Key("active_release_id")
      .Int(v.active_release_id)
      .Field("active_release_digest", v.active_release_digest);
  if (v.previous_release_id != 0) w.Key("previous_release_id").Int(v.previous_release_id);
  w.FieldOmitEmpty("previous_release_digest", v.previous_release_digest);
  if (v.active_command_id != 0) w.Key("active_command_id").Int(v.active_command_id);
  w.Key("state_schema").Uint(v.state_schema);
  w.Key("credential_ack")
      .BeginObject()
      .Field("token_slot", v.credential_ack.token_slot)
      .Key("generation")
      .Int(v.credential_ack.generation)
      .EndObject();
  w.Field("version", v.version)
      .Field("channel", v.channel)
      .Field("os", v.os)
      .Field("arch", v.arch)
      .Field("service_status", v.service_status);
  if (v.gateway_ok) w.Field("gateway_ok", *v.gateway_ok);
  if (v.customer_db_ok) w.Field("customer_db_ok", *v.customer_db_ok);
  w.Key("journal_pending_count").Int(v.journal_pending_count);
  w.Field("update_state", v.update_state);
  if (v.last_poll_at) WriteTime(w, "last_poll_at", *v.last_poll_at);
  if (v.last_report_replay_at) WriteTime(w, "last_report_replay_at", *v.last_report_replay_at);
  w.FieldOmitEmpty("last_error", v.last_error);
  if (!v.capabilities.empty()) {
    w.Key("capabilities").BeginObject();
    for (const auto& [k, b] : v.capabilities) w.Field(k, b);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const RuntimeLatestRelease& v) {
  base::JSONWriter w;
  WriteLatest(w, v);
  return w.Finish();
}

base::Result<std::string> Encode(const RuntimeHeartbeatAck& v) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("ok", v.ok)
      .Field("actor", v.actor)
      .Field("rollout_eligible", v.rollout_eligible)
      .Key("pending_commands")
      .Int(v.pending_commands)
      .Key("latest_release");
  if (v.latest_release)
    WriteLatest(w, *v.latest_release);
  else
    w.Null();
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> Encode(const CredentialAck& v) {
  base::JSONWriter w;
  w.BeginObject().Field("ok", v.ok).Field("actor", v.actor).Field("tokenSlot", v.tokenSlot).EndObject();
  return w.Finish();
}

// ---- readers ----

base::Status Decode(std::string_view body, ReleaseRef& out) {
  return DecodeDoc(body, out, [](const Json& doc, ReleaseRef& v) { return ReadRelease(doc, v); });
}

base::Status Decode(std::string_view body, Lease& out) {
  return DecodeDoc(body, out, [](const Json& doc, Lease& v) { return ReadLease(doc, v); });
}

base::Status Decode(std::string_view body, Claim& out) {
  return DecodeDoc(body, out, [](const Json& doc, Claim& v) { return ReadClaim(doc, v); });
}

base::Status Decode(std::string_view body, ClaimRequest& out) {
  return DecodeWith(body, out, "ClaimRequest", [&](const Reader& r, const Json&) -> base::Status {
    out.limit = 0;
    out.actor.clear();
    KV_TRY(r.Int("limit", out.limit));
    KV_TRY(r.Str("actor", out.actor));
    KV_TRY(r.Int("credential_generation", out.credential_generation));
    KV_TRY(r.Str("claim_idempotency_key", out.claim_idempotency_key));
    KV_TRY(r.Str("boot_nonce", out.boot_nonce));
    KV_TRY(r.Int("process_generation", out.process_generation));
    KV_TRY(r.Int("current_release_id", out.current_release_id));
    KV_TRY(r.Str("current_release_digest", out.current_release_digest));
    KV_TRY(r.Uint("state_schema", out.state_schema));
    KV_TRY(r.Str("channel", out.channel));
    KV_TRY(r.Str("os", out.os));
    KV_TRY(r.Str("arch", out.arch));
    KV_TRY(r.Str("bootstrap_version", out.bootstrap_version));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, ClaimResponse& out) {
  return DecodeWith(body, out, "ClaimResponse", [&](const Reader& r, const Json& doc) -> base::Status {
    KV_TRY(r.Bool("ok", out.ok));
    const Json* list = base::FindMember(doc, "commands");
    if (!list) return base::Ok();
    if (!list->is_array()) return r.Mismatch(*list, "commands", "[]control.Claim");
    for (const auto& item : *list) {
      Claim c;
      KV_TRY(ReadClaim(item, c));
      out.commands.push_back(std::move(c));
    }
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, LeaseRenewRequest& out) {
  return DecodeWith(body, out, "LeaseRenewRequest", [&](const Reader& r, const Json&) -> base::Status {
    KV_TRY(r.Str("actor", out.actor));
    KV_TRY(r.Int("credential_generation", out.credential_generation));
    KV_TRY(r.Str("lease_id", out.lease_id));
    KV_TRY(r.Int("lease_epoch", out.lease_epoch));
    KV_TRY(r.Int("release_id", out.release_id));
    KV_TRY(r.Str("release_digest", out.release_digest));
    KV_TRY(r.Str("idempotency_key", out.idempotency_key));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, DescriptorEnvelope& out) {
  return DecodeWith(body, out, "DescriptorEnvelope", [&](const Reader& r, const Json&) -> base::Status {
    KV_TRY(r.Str("schema", out.schema));
    KV_TRY(r.Int("command_id", out.command_id));
    KV_TRY(r.Int("release_id", out.release_id));
    KV_TRY(r.Str("release_digest", out.release_digest));
    KV_TRY(r.Str("descriptor_digest", out.descriptor_digest));
    KV_TRY(r.Str("descriptor_b64url", out.descriptor_b64url));
    KV_TRY(r.Str("signature_b64url", out.signature_b64url));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, PhaseReport& out) {
  return DecodeWith(body, out, "PhaseReport", [&](const Reader& r, const Json&) -> base::Status {
    KV_TRY(ReadLeaseHead(r, out));
    KV_TRY(r.Str("phase", out.phase));
    KV_TRY(ReadReportTail(r, out));
    KV_TRY(r.Object("evidence", out.evidence));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, TerminalReport& out) {
  return DecodeWith(body, out, "TerminalReport", [&](const Reader& r, const Json&) -> base::Status {
    KV_TRY(ReadLeaseHead(r, out));
    KV_TRY(r.Str("terminal_phase", out.terminal_phase));
    KV_TRY(ReadReportTail(r, out));
    KV_TRY(r.Object("terminal_payload", out.terminal_payload));
    KV_TRY(r.Str("terminal_payload_hash", out.terminal_payload_hash));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, HandoffRequest& out) {
  return DecodeWith(body, out, "HandoffRequest", [&](const Reader& r, const Json&) -> base::Status {
    KV_TRY(ReadLeaseHead(r, out));
    KV_TRY(r.Str("idempotency_key", out.idempotency_key));
    KV_TRY(r.Str("proposed_execution_fence_id", out.proposed_execution_fence_id));
    KV_TRY(r.Int("release_id", out.release_id));
    KV_TRY(r.Str("release_digest", out.release_digest));
    KV_TRY(r.Str("descriptor_digest", out.descriptor_digest));
    KV_TRY(r.Str("child_digest", out.child_digest));
    KV_TRY(r.Int("attempt", out.attempt));
    KV_TRY(r.Str("boot_nonce", out.boot_nonce));
    KV_TRY(r.Int("process_generation", out.process_generation));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, HandoffReceipt& out) {
  return DecodeWith(body, out, "HandoffReceipt", [&](const Reader& r, const Json&) -> base::Status {
    KV_TRY(r.Int("command_id", out.command_id));
    KV_TRY(r.Str("handoff_state", out.handoff_state));
    KV_TRY(r.Str("phase", out.phase));
    KV_TRY(r.Str("lease_owner", out.lease_owner));
    KV_TRY(r.Str("lease_id", out.lease_id));
    KV_TRY(r.Int("lease_epoch", out.lease_epoch));
    KV_TRY(r.Str("execution_fence_id", out.execution_fence_id));
    KV_TRY(r.Time("execution_deadline", out.execution_deadline));
    KV_TRY(r.Int("release_id", out.release_id));
    KV_TRY(r.Str("release_digest", out.release_digest));
    KV_TRY(r.Str("idempotency_key", out.idempotency_key));
    KV_TRY(r.Str("receipt_hash", out.receipt_hash));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, RuntimeHeartbeatRequest& out) {
  return DecodeWith(body, out, "RuntimeHeartbeatRequest", [&](const Reader& r, const Json& doc) -> base::Status {
    out.schema.clear();
    KV_TRY(r.Str("schema", out.schema));
    KV_TRY(r.Str("actor", out.actor));
    KV_TRY(r.Str("service_id", out.service_id));
    KV_TRY(r.Int("credential_generation", out.credential_generation));
    KV_TRY(r.Str("boot_nonce", out.boot_nonce));
    KV_TRY(r.Int("process_generation", out.process_generation));
    KV_TRY(r.Str("bootstrap_version", out.bootstrap_version));
    KV_TRY(r.Bool("safe_update_capable", out.safe_update_capable));
    KV_TRY(r.Bool("drain_eligible", out.drain_eligible));
    KV_TRY(r.Int("active_release_id", out.active_release_id));
    KV_TRY(r.Str("active_release_digest", out.active_release_digest));
    KV_TRY(r.Int("previous_release_id", out.previous_release_id));
    KV_TRY(r.Str("previous_release_digest", out.previous_release_digest));
    KV_TRY(r.Int("active_command_id", out.active_command_id));
    KV_TRY(r.Uint("state_schema", out.state_schema));
    if (const Json* ack = base::FindMember(doc, "credential_ack")) {
      KV_TRY(CheckObject(*ack, "RuntimeCredentialAck"));
      Reader a(*ack, "RuntimeHeartbeatRequest.credential_ack");
      KV_TRY(a.Str("token_slot", out.credential_ack.token_slot));
      KV_TRY(a.Int("generation", out.credential_ack.generation));
    }
    KV_TRY(r.Str("version", out.version));
    KV_TRY(r.Str("channel", out.channel));
    KV_TRY(r.Str("os", out.os));
    KV_TRY(r.Str("arch", out.arch));
    KV_TRY(r.Str("service_status", out.service_status));
    KV_TRY(r.OptBool("gateway_ok", out.gateway_ok));
    KV_TRY(r.OptBool("customer_db_ok", out.customer_db_ok));
    KV_TRY(r.Int("journal_pending_count", out.journal_pending_count));
    KV_TRY(r.Str("update_state", out.update_state));
    KV_TRY(r.OptTime("last_poll_at", out.last_poll_at));
    KV_TRY(r.OptTime("last_report_replay_at", out.last_report_replay_at));
    KV_TRY(r.Str("last_error", out.last_error));
    KV_TRY(r.BoolMap("capabilities", out.capabilities));
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, RuntimeLatestRelease& out) {
  return DecodeDoc(body, out, [](const Json& doc, RuntimeLatestRelease& v) { return ReadLatest(doc, v); });
}

base::Status Decode(std::string_view body, RuntimeHeartbeatAck& out) {
  return DecodeWith(body, out, "RuntimeHeartbeatAck", [&](const Reader& r, const Json& doc) -> base::Status {
    KV_TRY(r.Bool("ok", out.ok));
    KV_TRY(r.Str("actor", out.actor));
    KV_TRY(r.Bool("rollout_eligible", out.rollout_eligible));
    KV_TRY(r.Int("pending_commands", out.pending_commands));
    if (const Json* latest = base::FindMember(doc, "latest_release")) {
      RuntimeLatestRelease l;
      KV_TRY(ReadLatest(*latest, l));
      out.latest_release = std::move(l);
    }
    return base::Ok();
  });
}

base::Status Decode(std::string_view body, CredentialAck& out) {
  return DecodeWith(body, out, "CredentialAck", [&](const Reader& r, const Json&) -> base::Status {
    KV_TRY(r.Bool("ok", out.ok));
    KV_TRY(r.Str("actor", out.actor));
    KV_TRY(r.Str("tokenSlot", out.tokenSlot));
    return base::Ok();
  });
}

}  // namespace agentx::control
