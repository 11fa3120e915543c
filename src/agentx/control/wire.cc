/*
 * Turns the control records into JSON text and back, in the member order, number ranges and error
 * texts of Go's encoder and decoder. Both directions walk one shared member list per record:
 * encoding runs it with a visitor that writes, decoding with one that looks members up in a parsed
 * document and keeps the first error. Decoding settles the kinds of values and not their meaning,
 * so a record can decode well and still fail its Validate. Release references have a second,
 * table-driven reader for objects that are already parsed. The rest handles wire times, replaces
 * headers and copies the lease fields between records.
 */
#include "agentx/control/wire.h"

#include <algorithm>
#include <concepts>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.h"

namespace agentx::control {
namespace {

using Json = nlohmann::ordered_json;

// The text of Go's zero time. The formatter writes it for an absent time and the parser turns
// exactly this text back into an absent one. Another spelling of the same instant, such as one
// ending in "+00:00", goes to the ordinary parser instead.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Each record lists its members once, in wire order, as a function template
// over a visitor: MemberWriter writes them and MemberReader reads them, so
// the written order and the order in which a reader reports the first bad
// member cannot drift apart. `R` is the record, const when it is written.
// The visitors find the lists through their own namespace, so a list may
// name a record whose list comes further down.
template <typename R, typename T>
concept Of = std::same_as<std::remove_const_t<R>, T>;

// Go writes map[string]any with its keys sorted, at every level.
void WriteSorted(base::JSONWriter& w, const Json& v) {
  if (v.is_object()) {
    // The ordered JSON type keeps keys as they were inserted, so they are collected and sorted by
    // bytes, which puts "B" before "a". For {"b":1,"a":{"d":2,"c":3}} the output is
    // {"a":{"c":3,"d":2},"b":1}.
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
    // Elements keep their order, since it carries meaning; objects inside them are still sorted.
    for (const auto& e : v) WriteSorted(w, e);
    w.EndArray();
  } else {
    w.Value(v);
  }
}

// The writing visitor. Optional members come in two kinds, as in Go: left
// out when empty (omitempty) or written as null (a nil pointer).
class MemberWriter {
 public:
  explicit MemberWriter(base::JSONWriter& w) : w_(w) {}

  // Which member list runs is settled by the record's type through the Of constraint, so a record
  // without a list fails to compile.
  template <typename R>
  void Object(const R& v) {
    w_.BeginObject();
    Members(*this, v);
    w_.EndObject();
  }

  void Int(std::string_view key, int64_t v) { w_.Key(key).Int(v); }
  void Uint(std::string_view key, uint64_t v) { w_.Key(key).Uint(v); }
  void Str(std::string_view key, const std::string& v) { w_.Field(key, v); }
  void Bool(std::string_view key, bool v) { w_.Field(key, v); }
  // An absent time still produces a string, the zero time, and not null. Members that need null
  // use TimeOrNull.
  void Time(std::string_view key, const WireTime& t) { w_.Key(key).String(FormatWireTime(t)); }
  void Doc(std::string_view key, const Json& v) {
    w_.Key(key);
    WriteSorted(w_, v);
  }

  void IntOmitZero(std::string_view key, int64_t v) { w_.FieldOmitEmpty(key, v); }
  void StrOmitEmpty(std::string_view key, const std::string& v) { w_.FieldOmitEmpty(key, v); }
  // An optional false is written as false; the key is left out when there is no value at all. That
  // keeps "not known" apart from "known to be false".
  void BoolOmitAbsent(std::string_view key, const std::optional<bool>& v) {
    if (v) Bool(key, *v);
  }
  void TimeOmitAbsent(std::string_view key, const std::optional<WireTime>& t) {
    if (t) Time(key, *t);
  }
  void BoolMapOmitEmpty(std::string_view key, const std::map<std::string, bool>& v) {
    if (v.empty()) return;
    w_.Key(key).BeginObject();
    // A std::map is already walked in key order, so this needs no sorting pass to match Go.
    for (const auto& [k, b] : v) w_.Field(k, b);
    w_.EndObject();
  }

  // The key is written even without a value, so a reader on the other side finds null and not a
  // missing member.
  void IntOrNull(std::string_view key, const std::optional<int64_t>& v) {
    if (v) {
      Int(key, *v);
    } else {
      w_.Key(key).Null();
    }
  }
  void StrOrNull(std::string_view key, const std::optional<std::string>& v) { w_.Field(key, v); }
  void TimeOrNull(std::string_view key, const std::optional<WireTime>& t) {
    if (t) {
      Time(key, *t);
    } else {
      w_.Key(key).Null();
    }
  }

  // Nested records. The type names only matter to the reader.
  template <typename R>
  void Record(std::string_view key, const R& v, std::string_view, std::string_view) {
    // The key has to come first, because Object opens the nested braces straight away. Nested
    // records run their own lists through this same visitor.
    w_.Key(key);
    Object(v);
  }
  template <typename R>
  void RecordOrNull(std::string_view key, const std::optional<R>& v, std::string_view, std::string_view) {
    w_.Key(key);
    if (v) {
      Object(*v);
    } else {
      w_.Null();
    }
  }
  template <typename R>
  void RecordList(std::string_view key, const std::vector<R>& list, std::string_view, std::string_view) {
    // An empty list becomes [] and not null.
    w_.Key(key).BeginArray();
    for (const auto& v : list) Object(v);
    w_.EndArray();
  }

 private:
  // Borrowed: the JSON writer must outlive the visitor. Nested records write into the same one,
  // which is how they land inside their parent.
  base::JSONWriter& w_;
};

// ---- reading ----

const char* GoTypeOf(const Json& v) { return base::JSONKindName(v); }

base::Status CheckObject(const Json& doc, std::string_view type) {
  // Null passes because Go's decoder takes null for a struct and leaves it unchanged. A list or a
  // plain value is refused with an error that names the record's type.
  if (doc.is_null() || doc.is_object()) return base::Ok();
  return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type control.{}", GoTypeOf(doc), type));
}

// Fills struct members from one decoded object as Go's decoder would:
// absent and null leave the zero value, a wrong kind is an error naming the
// struct and the member.
class Reader {
 public:
  // The object is kept by reference, so the parsed document must stay alive and unchanged while
  // members are read. The type name is a copy owned by the reader.
  Reader(const Json& obj, std::string type) : obj_(obj), type_(std::move(type)) {}

  // The readers below test for a null pointer and not for a JSON null, so they depend on this
  // lookup giving nullptr for a member that is null as well as for one that is missing.
  const Json* Find(std::string_view key) const { return base::FindMember(obj_, key); }

  base::Status Mismatch(const Json& v, std::string_view key, std::string_view go_type) const {
    std::string what = GoTypeOf(v);
    // Numbers are quoted with their value. With 1.5 as a claim's id the error reads "json: cannot
    // unmarshal number 1.5 into Go struct field Claim.id of type int64".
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
  base::Status Int(std::string_view key, int64_t& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    // The JSON library holds a parsed non-negative integer as unsigned, so this case has to come
    // first and check the upper bound. 9223372036854775807 fits; 9223372036854775808 is refused,
    // where a plain conversion would turn it negative.
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Mismatch(*v, key, "int64");
      out = static_cast<int64_t>(u);
      return base::Ok();
    }
    // What gets here is negative or not an integer. A number held as floating point is refused
    // even when it has no fraction, such as 1.0.
    if (!v->is_number_integer()) return Mismatch(*v, key, "int64");
    out = v->get<int64_t>();
    return base::Ok();
  }
  base::Status Uint(std::string_view key, uint64_t& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
      return base::Ok();
    }
    // A signed value can still be zero or more when the document was built in code and not parsed,
    // so the sign decides and not the stored kind. -1 is refused; converted blindly it would
    // become a huge number.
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
  base::Status Time(std::string_view key, WireTime& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    // As in Go, where the time type reads itself, this error carries neither the struct's nor the
    // member's name. The same holds for a parse error passed on below.
    if (!v->is_string()) return base::Fail(base::NewError("Time.UnmarshalJSON: input is not a JSON string"));
    auto t = ParseWireTime(v->get<std::string>());
    if (!t) return base::Fail(t.error());
    out = *t;
    return base::Ok();
  }
  // A member Go holds through a pointer: set only when present and not null.
  template <typename T>
  base::Status Optional(std::string_view key, std::optional<T>& out,
                        base::Status (Reader::*read)(std::string_view, T&) const) const {
    // Absence must be caught here, because the read function reports success for a missing member
    // and an optional holding a zero would result. The value is read into a local first, so a
    // failed read leaves the optional as it was.
    if (!Find(key)) return base::Ok();
    T x{};
    if (auto st = (this->*read)(key, x); !st) return st;
    out = std::move(x);
    return base::Ok();
  }
  // A member holding an object (or null) handed on as a document.
  base::Status Object(std::string_view key, Json& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_object()) return Mismatch(*v, key, "map[string]interface {}");
    // The whole subtree is copied, so the record does not depend on the parsed document
    // afterwards.
    out = *v;
    return base::Ok();
  }
  base::Status BoolMap(std::string_view key, std::map<std::string, bool>& out) const {
    const Json* v = Find(key);
    if (!v) return base::Ok();
    if (!v->is_object()) return Mismatch(*v, key, "map[string]bool");
    for (auto it = v->begin(); it != v->end(); ++it) {
      // Go stores false for a null entry and keeps its key, so the entry is added and not skipped.
      if (it->is_null()) {
        out[it.key()] = false;
        continue;
      }
      // The error names the map's member and not the entry inside it. Entries taken before the bad
      // one stay in the map.
      if (!it->is_boolean()) return Mismatch(*it, key, "bool");
      out[it.key()] = it->get<bool>();
    }
    return base::Ok();
  }

 private:
  const Json& obj_;
  std::string type_;
};

// The reading visitor: members are taken in list order and the first error
// ends the reading; later members are left as they were.
class MemberReader {
 public:
  // `field` names the struct in member errors: the record's type, or the
  // path of the member that holds it ("Claim.target").
  MemberReader(const Json& obj, std::string field) : r_(obj, std::move(field)) {}

  // Reads `doc` (an object, or null for all zero) into `v`; `type` names the
  // record when `doc` is of another kind.
  template <typename R>
  static base::Status Read(const Json& doc, R& v, std::string_view type, std::string_view field) {
    // The kind is checked before the members, and the two names serve the two errors. For a
    // claim's target, a list in its place is reported against control.ReleaseRef, while a bad
    // version inside it is reported as Claim.target.version.
    if (auto st = CheckObject(doc, type); !st) return st;
    MemberReader m(doc, std::string(field));
    Members(m, v);
    return m.status_;
  }
  const base::Status& status() const { return status_; }

  void Int(std::string_view key, int64_t& v) { Step(r_.Int(key, v)); }
  void Uint(std::string_view key, uint64_t& v) { Step(r_.Uint(key, v)); }
  void Str(std::string_view key, std::string& v) { Step(r_.Str(key, v)); }
  void Bool(std::string_view key, bool& v) { Step(r_.Bool(key, v)); }
  void Time(std::string_view key, WireTime& v) { Step(r_.Time(key, v)); }
  void Doc(std::string_view key, Json& v) { Step(r_.Object(key, v)); }

  // When reading, a member that was left out and one written as its zero value give the same
  // result, so the plain reader does for both.
  void IntOmitZero(std::string_view key, int64_t& v) { Int(key, v); }
  void StrOmitEmpty(std::string_view key, std::string& v) { Str(key, v); }
  void BoolOmitAbsent(std::string_view key, std::optional<bool>& v) { Step(r_.Optional(key, v, &Reader::Bool)); }
  void TimeOmitAbsent(std::string_view key, std::optional<WireTime>& v) { Step(r_.Optional(key, v, &Reader::Time)); }
  void BoolMapOmitEmpty(std::string_view key, std::map<std::string, bool>& v) { Step(r_.BoolMap(key, v)); }

  // Null and a missing key both leave the optional empty; the difference matters to the writer
  // alone.
  void IntOrNull(std::string_view key, std::optional<int64_t>& v) { Step(r_.Optional(key, v, &Reader::Int)); }
  void StrOrNull(std::string_view key, std::optional<std::string>& v) { Step(r_.Optional(key, v, &Reader::Str)); }
  void TimeOrNull(std::string_view key, std::optional<WireTime>& v) { Step(r_.Optional(key, v, &Reader::Time)); }

  template <typename R>
  void Record(std::string_view key, R& v, std::string_view type, std::string_view field) {
    // The early return is needed because the line below assigns the status directly. Without it, a
    // nested record that reads well would wipe out an earlier error.
    if (!status_) return;
    if (const Json* doc = r_.Find(key)) status_ = Read(*doc, v, type, field);
  }
  template <typename R>
  void RecordOrNull(std::string_view key, std::optional<R>& v, std::string_view type, std::string_view field) {
    if (!status_) return;
    const Json* doc = r_.Find(key);
    if (!doc) return;
    // Read into a local and moved over on success, so a record that failed halfway does not appear
    // as present.
    R x;
    status_ = Read(*doc, x, type, field);
    if (status_) v = std::move(x);
  }
  // `list_type` is Go's name of the slice, `type` that of each element.
  template <typename R>
  void RecordList(std::string_view key, std::vector<R>& list, std::string_view list_type, std::string_view type) {
    if (!status_) return;
    const Json* doc = r_.Find(key);
    if (!doc) return;
    if (!doc->is_array()) {
      // The slice's name goes into this error, while an element of the wrong kind is reported
      // below with the element's type.
      status_ = r_.Mismatch(*doc, key, list_type);
      return;
    }
    // A null element is accepted by Read and adds a record with default values, so [null] gives a
    // list of one. Errors do not carry the element's position, and elements read before a bad one
    // remain in the list.
    for (const auto& item : *doc) {
      R x;
      status_ = Read(item, x, type, type);
      if (!status_) return;
      list.push_back(std::move(x));
    }
  }

 private:
  void Step(base::Status st) {
    // A later failure cannot replace the first one, so the reported error follows the order of the
    // member list and not the order in the document.
    if (status_) status_ = std::move(st);
  }

  Reader r_;
  base::Status status_ = base::Ok();
};

// ---- the records' members ----

template <typename M, Of<ReleaseRef> R>
void Members(M& m, R& v) {
  // Moving a line here changes both the encoded text and which error comes first: if version and
  // os are both wrong, version is reported. The three state versions are unsigned, so a negative
  // one is already refused while reading.
  m.Int("release_id", v.release_id);
  m.Str("version", v.version);
  m.Str("channel", v.channel);
  m.Str("os", v.os);
  m.Str("arch", v.arch);
  m.Str("target_digest", v.target_digest);
  m.Str("descriptor_digest", v.descriptor_digest);
  m.Str("manifest_digest", v.manifest_digest);
  m.Str("child_digest", v.child_digest);
  m.Str("signing_key_id", v.signing_key_id);
  m.Uint("state_write_version", v.state_write_version);
  m.Uint("state_read_min", v.state_read_min);
  m.Uint("state_read_max", v.state_read_max);
}

template <typename M, Of<Lease> R>
void Members(M& m, R& v) {
  // The times are plain members, so a lease without them is written with the zero time, and
  // Claim::Validate refuses such a lease.
  m.Str("lease_owner", v.lease_owner);
  m.Str("lease_id", v.lease_id);
  m.Int("lease_epoch", v.lease_epoch);
  m.Time("lease_issued_at", v.lease_issued_at);
  m.Time("lease_expires_at", v.lease_expires_at);
}

template <typename M, Of<ClaimRequest> R>
void Members(M& m, R& v) {
  // The limit is written even when it is zero, since Go would omit it just for members marked that
  // way.
  m.Int("limit", v.limit);
  m.Str("actor", v.actor);
  m.Int("credential_generation", v.credential_generation);
  m.Str("claim_idempotency_key", v.claim_idempotency_key);
  m.Str("boot_nonce", v.boot_nonce);
  m.Int("process_generation", v.process_generation);
  m.Int("current_release_id", v.current_release_id);
  m.Str("current_release_digest", v.current_release_digest);
  m.Uint("state_schema", v.state_schema);
  m.Str("channel", v.channel);
  m.Str("os", v.os);
  m.Str("arch", v.arch);
  m.Str("bootstrap_version", v.bootstrap_version);
}

template <typename M, Of<Claim> R>
void Members(M& m, R& v) {
  m.Int("id", v.id);
  m.Str("agent_id", v.agent_id);
  m.Str("command_type", v.command_type);
  m.Str("operation", v.operation);
  m.Str("phase", v.phase);
  m.Int("attempt", v.attempt);
  m.Str("command_idempotency_key", v.command_idempotency_key);
  // The last argument is the path used in member errors. It is what tells the two release
  // references of one claim apart, as both have the same type.
  m.Record("expected_from", v.expected_from, "ReleaseRef", "Claim.expected_from");
  m.Record("target", v.target, "ReleaseRef", "Claim.target");
  m.Record("lease", v.lease, "Lease", "Claim.lease");
  m.Str("execution_fence_id", v.execution_fence_id);
  // A claim may have no deadline yet, which is written as null. The handoff receipt below uses the
  // plain kind, so a missing one appears there as the zero time.
  m.TimeOrNull("execution_deadline", v.execution_deadline);
  // The payload's keys are sorted on writing, so a claim that is decoded and encoded again may
  // differ in bytes from the text that arrived.
  m.Doc("payload", v.payload);
}

template <typename M, Of<ClaimResponse> R>
void Members(M& m, R& v) {
  m.Bool("ok", v.ok);
  m.RecordList("commands", v.commands, "[]control.Claim", "Claim");
}

template <typename M, Of<LeaseRenewRequest> R>
void Members(M& m, R& v) {
  // The command id is not part of this body, although the lease reference it is made from has one.
  m.Str("actor", v.actor);
  m.Int("credential_generation", v.credential_generation);
  m.Str("lease_id", v.lease_id);
  m.Int("lease_epoch", v.lease_epoch);
  m.Int("release_id", v.release_id);
  m.Str("release_digest", v.release_digest);
  m.Str("idempotency_key", v.idempotency_key);
}

template <typename M, Of<DescriptorEnvelope> R>
void Members(M& m, R& v) {
  // Descriptor and signature pass through as the text they arrived in; nothing is decoded from
  // base64 or verified at this point.
  m.Str("schema", v.schema);
  m.Int("command_id", v.command_id);
  m.Int("release_id", v.release_id);
  m.Str("release_digest", v.release_digest);
  m.Str("descriptor_digest", v.descriptor_digest);
  m.Str("descriptor_b64url", v.descriptor_b64url);
  m.Str("signature_b64url", v.signature_b64url);
}

// The members that tie a report or a handoff to its command's lease; they
// lead each of those records in the same order.
template <typename M, typename R>
void LeaseHeadMembers(M& m, R& v) {
  // The release id and digest also belong to the lease reference, but they are missing here
  // because the records place them later. This has its own name so that it stays out of the choice
  // among the Members overloads.
  m.Int("command_id", v.command_id);
  m.Str("actor", v.actor);
  m.Int("credential_generation", v.credential_generation);
  m.Str("lease_id", v.lease_id);
  m.Int("lease_epoch", v.lease_epoch);
  m.Str("expected_phase", v.expected_phase);
}

// What follows the phase in both progress and terminal reports.
template <typename M, typename R>
void ReportTailMembers(M& m, R& v) {
  m.Str("idempotency_key", v.idempotency_key);
  // The fence id and the activation generation are left out when empty or zero, so a report sent
  // before they exist does not mention them.
  m.StrOmitEmpty("execution_fence_id", v.execution_fence_id);
  m.Int("release_id", v.release_id);
  m.Str("release_digest", v.release_digest);
  m.IntOmitZero("activation_generation", v.activation_generation);
}

template <typename M, Of<PhaseReport> R>
void Members(M& m, R& v) {
  // The phase sits between the two shared parts, which is why they are two functions and not one.
  // Terminal reports follow the same layout with their own phase member.
  LeaseHeadMembers(m, v);
  m.Str("phase", v.phase);
  ReportTailMembers(m, v);
  m.Doc("evidence", v.evidence);
}

template <typename M, Of<TerminalReport> R>
void Members(M& m, R& v) {
  LeaseHeadMembers(m, v);
  m.Str("terminal_phase", v.terminal_phase);
  ReportTailMembers(m, v);
  m.Doc("terminal_payload", v.terminal_payload);
  // The hash is carried as text supplied by the caller. Whoever computes it must use the payload's
  // sorted form if it is to match the bytes written here.
  m.Str("terminal_payload_hash", v.terminal_payload_hash);
}

template <typename M, Of<HandoffRequest> R>
void Members(M& m, R& v) {
  LeaseHeadMembers(m, v);
  // The shared tail does not fit a handoff: the proposed fence id has another name and is written
  // even when empty, and there is no activation generation.
  m.Str("idempotency_key", v.idempotency_key);
  m.Str("proposed_execution_fence_id", v.proposed_execution_fence_id);
  m.Int("release_id", v.release_id);
  m.Str("release_digest", v.release_digest);
  m.Str("descriptor_digest", v.descriptor_digest);
  m.Str("child_digest", v.child_digest);
  m.Int("attempt", v.attempt);
  m.Str("boot_nonce", v.boot_nonce);
  m.Int("process_generation", v.process_generation);
}

template <typename M, Of<HandoffReceipt> R>
void Members(M& m, R& v) {
  // The receipt has no actor, credential generation or expected phase, so it cannot begin with the
  // shared lease members.
  m.Int("command_id", v.command_id);
  m.Str("handoff_state", v.handoff_state);
  m.Str("phase", v.phase);
  m.Str("lease_owner", v.lease_owner);
  m.Str("lease_id", v.lease_id);
  m.Int("lease_epoch", v.lease_epoch);
  m.Str("execution_fence_id", v.execution_fence_id);
  m.Time("execution_deadline", v.execution_deadline);
  m.Int("release_id", v.release_id);
  m.Str("release_digest", v.release_digest);
  m.Str("idempotency_key", v.idempotency_key);
  m.Str("receipt_hash", v.receipt_hash);
}

template <typename M, Of<RuntimeCredentialAck> R>
void Members(M& m, R& v) {
  // Used inside the heartbeat; it has no Encode or Decode of its own.
  m.Str("token_slot", v.token_slot);
  m.Int("generation", v.generation);
}

template <typename M, Of<RuntimeHeartbeatRequest> R>
void Members(M& m, R& v) {
  m.Str("schema", v.schema);
  m.Str("actor", v.actor);
  m.Str("service_id", v.service_id);
  m.Int("credential_generation", v.credential_generation);
  m.Str("boot_nonce", v.boot_nonce);
  m.Int("process_generation", v.process_generation);
  m.Str("bootstrap_version", v.bootstrap_version);
  m.Bool("safe_update_capable", v.safe_update_capable);
  m.Bool("drain_eligible", v.drain_eligible);
  m.Int("active_release_id", v.active_release_id);
  m.Str("active_release_digest", v.active_release_digest);
  // Both halves of the previous release disappear when unset, which fits the rule in Validate that
  // they are given together or not at all.
  m.IntOmitZero("previous_release_id", v.previous_release_id);
  m.StrOmitEmpty("previous_release_digest", v.previous_release_digest);
  m.IntOmitZero("active_command_id", v.active_command_id);
  m.Uint("state_schema", v.state_schema);
  m.Record("credential_ack", v.credential_ack, "RuntimeCredentialAck", "RuntimeHeartbeatRequest.credential_ack");
  m.Str("version", v.version);
  m.Str("channel", v.channel);
  m.Str("os", v.os);
  m.Str("arch", v.arch);
  m.Str("service_status", v.service_status);
  // These have three states on the wire: true, false and not mentioned.
  m.BoolOmitAbsent("gateway_ok", v.gateway_ok);
  m.BoolOmitAbsent("customer_db_ok", v.customer_db_ok);
  m.Int("journal_pending_count", v.journal_pending_count);
  m.Str("update_state", v.update_state);
  m.TimeOmitAbsent("last_poll_at", v.last_poll_at);
  m.TimeOmitAbsent("last_report_replay_at", v.last_report_replay_at);
  m.StrOmitEmpty("last_error", v.last_error);
  m.BoolMapOmitEmpty("capabilities", v.capabilities);
}

template <typename M, Of<RuntimeLatestRelease> R>
void Members(M& m, R& v) {
  m.Int("id", v.id);
  m.Str("version", v.version);
  m.Str("channel", v.channel);
  m.Str("os", v.os);
  m.Str("arch", v.arch);
  m.Str("sha256", v.sha256);
  // Size, ring and notes appear as null when unknown, unlike the optional heartbeat members above,
  // which vanish.
  m.IntOrNull("size_bytes", v.size_bytes);
  m.Bool("is_mandatory", v.is_mandatory);
  m.StrOrNull("rollout_ring", v.rollout_ring);
  m.StrOrNull("release_notes", v.release_notes);
  m.Time("approved_at", v.approved_at);
}

template <typename M, Of<RuntimeHeartbeatAck> R>
void Members(M& m, R& v) {
  m.Bool("ok", v.ok);
  m.Str("actor", v.actor);
  m.Bool("rollout_eligible", v.rollout_eligible);
  m.Int("pending_commands", v.pending_commands);
  // The same name serves as type and as path, so an error inside the release starts with
  // RuntimeLatestRelease and does not mention the acknowledgement around it.
  m.RecordOrNull("latest_release", v.latest_release, "RuntimeLatestRelease", "RuntimeLatestRelease");
}

template <typename M, Of<CredentialAck> R>
void Members(M& m, R& v) {
  m.Bool("ok", v.ok);
  m.Str("actor", v.actor);
  // The key is in camel case here, while the heartbeat's acknowledgement spells it token_slot. The
  // two must not be unified, as each is part of its own message.
  m.Str("tokenSlot", v.token_slot);
}

template <typename R>
base::Result<std::string> EncodeRecord(const R& v) {
  base::JSONWriter w;
  MemberWriter(w).Object(v);
  // The member functions return nothing, so a failure met while writing can reach the caller
  // through this result alone.
  return w.Finish();
}

// A whole document read into `out`, which starts from its default value
// and stays there for a null document. For an object, `zero` (when given)
// first sets the members whose default differs from Go's zero value.
template <typename R>
base::Status DecodeRecord(std::string_view body, R& out, std::string_view type, void (*zero)(R&) = nullptr) {
  // Resetting first means that nothing of an earlier record survives, even when the text cannot be
  // parsed. After a later failure the record may be partly filled and should not be used.
  out = R{};
  auto doc = base::ParseLenient(body);
  if (!doc) return base::Fail(doc.error());
  // Must run before the members are read, or it would wipe values just taken from the document. An
  // object without a limit thus yields limit 0, while a null document keeps the default.
  if (doc->is_object() && zero) zero(out);
  return MemberReader::Read(*doc, out, type, type);
}

template <typename R>
LeaseRef LeaseRefOf(const R& v) {
  // The values are matched by position. The epoch and the release id are neighbours of the same
  // type, so swapping them here or in the struct would still compile.
  return LeaseRef{v.command_id,  v.actor,      v.credential_generation, v.lease_id,
                  v.lease_epoch, v.release_id, v.release_digest};
}

}  // namespace

std::string FormatWireTime(const WireTime& t) {
  if (!t.present) return std::string(kZeroTimeText);
  // A time with offset 0 but without this flag is written with "+00:00", so the flag keeps the two
  // spellings of UTC apart.
  if (t.zulu) return base::FormatRFC3339Nano(t.time);
  // Format the wall clock of the zone, then put the offset in place of "Z".
  std::string s = base::FormatRFC3339Nano(t.time + std::chrono::seconds(t.offset_seconds));
  // The formatter ends its text in "Z", which would contradict the offset added below.
  s.pop_back();
  const int off = t.offset_seconds;
  // The sign is taken off first, because division and remainder would carry it into both parts.
  // For -19800 seconds, a is 19800, giving 5 hours and 330 % 60 = 30 minutes, so 12:00:00 UTC is
  // written as 06:30:00-05:30.
  const int a = off < 0 ? -off : off;
  return s + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

base::Result<WireTime> ParseWireTime(std::string_view text) {
  if (text == kZeroTimeText) return WireTime{};
  auto p = base::ParseRFC3339(text);
  if (!p) return base::Fail(p.error());
  // The offset and the UTC flag are kept beside the instant so that the time can be written again
  // in the zone it came in.
  return WireTime{p->time, true, p->zulu, p->offset_seconds};
}

void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  // Header names ignore case, so an existing "x-release-id" has to go when "X-Release-Id" is set,
  // or both would be sent. The name must not point into this list, since erasing moves and
  // destroys its strings. The new entry goes to the end, whatever place the old one had.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

LeaseRenewRequest LeaseRenewRequest::From(const LeaseRef& ref, std::string key) {
  // Filled by position like LeaseRefOf, with the command id left behind. The reference is not
  // checked here; ValidateLeaseRenew does that.
  return LeaseRenewRequest{ref.actor,      ref.credential_generation, ref.lease_id,  ref.lease_epoch,
                           ref.release_id, ref.release_digest,        std::move(key)};
}

// These three give the validators one common form, so the lease rule is written once for records
// that do not share a base type.
LeaseRef PhaseReport::ToLeaseRef() const { return LeaseRefOf(*this); }
LeaseRef TerminalReport::ToLeaseRef() const { return LeaseRefOf(*this); }
LeaseRef HandoffRequest::ToLeaseRef() const { return LeaseRefOf(*this); }

// ---- writers and readers ----

base::Result<std::string> Encode(const ReleaseRef& v) { return EncodeRecord(v); }
// The templates are private to this unit, so a record becomes encodable for callers through an
// overload here. A new top-level record needs a member list, one of these and a Decode.
base::Result<std::string> Encode(const Lease& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const ClaimRequest& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const Claim& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const ClaimResponse& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const LeaseRenewRequest& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const DescriptorEnvelope& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const PhaseReport& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const TerminalReport& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const HandoffRequest& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const HandoffReceipt& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const RuntimeHeartbeatRequest& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const RuntimeLatestRelease& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const RuntimeHeartbeatAck& v) { return EncodeRecord(v); }
base::Result<std::string> Encode(const CredentialAck& v) { return EncodeRecord(v); }

base::Status Decode(std::string_view body, ReleaseRef& out) { return DecodeRecord(body, out, "ReleaseRef"); }

base::Result<ReleaseRef> ReleaseRefFromJSON(const nlohmann::ordered_json& obj) {
  using K = base::JSONKind;
  // This table comes before the reads so that the getters below meet members of the kind they ask
  // for. It is separate from the member list above: a new release member has to be added there, in
  // this table and in the assignments.
  if (auto st = base::CheckMembers(obj, "ReleaseRef",
                                   {{"release_id", K::kInt},
                                    {"version", K::kString},
                                    {"channel", K::kString},
                                    {"os", K::kString},
                                    {"arch", K::kString},
                                    {"target_digest", K::kString},
                                    {"descriptor_digest", K::kString},
                                    {"manifest_digest", K::kString},
                                    {"child_digest", K::kString},
                                    {"signing_key_id", K::kString},
                                    {"state_write_version", K::kUint},
                                    {"state_read_min", K::kUint},
                                    {"state_read_max", K::kUint}});
      !st) {
    return base::Fail(st.error());
  }
  ReleaseRef r;
  r.release_id = base::IntMember(obj, "release_id");
  r.version = base::StringMember(obj, "version");
  r.channel = base::StringMember(obj, "channel");
  r.os = base::StringMember(obj, "os");
  r.arch = base::StringMember(obj, "arch");
  r.target_digest = base::StringMember(obj, "target_digest");
  r.descriptor_digest = base::StringMember(obj, "descriptor_digest");
  r.manifest_digest = base::StringMember(obj, "manifest_digest");
  r.child_digest = base::StringMember(obj, "child_digest");
  r.signing_key_id = base::StringMember(obj, "signing_key_id");
  r.state_write_version = base::UintMember(obj, "state_write_version");
  r.state_read_min = base::UintMember(obj, "state_read_min");
  r.state_read_max = base::UintMember(obj, "state_read_max");
  return r;
}
base::Status Decode(std::string_view body, Lease& out) { return DecodeRecord(body, out, "Lease"); }
base::Status Decode(std::string_view body, Claim& out) { return DecodeRecord(body, out, "Claim"); }
base::Status Decode(std::string_view body, ClaimRequest& out) {
  // The request's defaults (one command, the child) are not Go's zero.
  return DecodeRecord<ClaimRequest>(body, out, "ClaimRequest", [](ClaimRequest& r) {
    // With these cleared, a body of {} decodes to limit 0 and no actor, which
    // ClaimRequest::Validate refuses. Left at their defaults, the missing members would look as if
    // they had been sent.
    r.limit = 0;
    r.actor.clear();
  });
}
base::Status Decode(std::string_view body, ClaimResponse& out) { return DecodeRecord(body, out, "ClaimResponse"); }
base::Status Decode(std::string_view body, LeaseRenewRequest& out) {
  return DecodeRecord(body, out, "LeaseRenewRequest");
}
base::Status Decode(std::string_view body, DescriptorEnvelope& out) {
  return DecodeRecord(body, out, "DescriptorEnvelope");
}
base::Status Decode(std::string_view body, PhaseReport& out) { return DecodeRecord(body, out, "PhaseReport"); }
base::Status Decode(std::string_view body, TerminalReport& out) { return DecodeRecord(body, out, "TerminalReport"); }
base::Status Decode(std::string_view body, HandoffRequest& out) { return DecodeRecord(body, out, "HandoffRequest"); }
base::Status Decode(std::string_view body, HandoffReceipt& out) { return DecodeRecord(body, out, "HandoffReceipt"); }
base::Status Decode(std::string_view body, RuntimeHeartbeatRequest& out) {
  // The schema has a default in a new request, so it is cleared for the same reason: a body that
  // does not name its schema must not seem to name the expected one.
  return DecodeRecord<RuntimeHeartbeatRequest>(body, out, "RuntimeHeartbeatRequest",
                                               [](RuntimeHeartbeatRequest& r) { r.schema.clear(); });
}
base::Status Decode(std::string_view body, RuntimeLatestRelease& out) {
  return DecodeRecord(body, out, "RuntimeLatestRelease");
}
// Whether the answer fits its heartbeat cannot be told from the body;
// RuntimeHeartbeatAck::Validate needs the request for that and has to follow.
base::Status Decode(std::string_view body, RuntimeHeartbeatAck& out) {
  return DecodeRecord(body, out, "RuntimeHeartbeatAck");
}
base::Status Decode(std::string_view body, CredentialAck& out) { return DecodeRecord(body, out, "CredentialAck"); }

}  // namespace agentx::control
