/*
 * Reads and writes the JSON of handoff documents in canonical form. Decoding compares the input
 * with its own canonical form, parses it strictly and then checks its members; the member readers
 * work on the object this returns. Writing goes through the same canonicalizer, so both directions
 * share one definition of the form.
 */
#include "agentx/update/strict_json.h"

#include "agentx/release/canonical_json.h"

namespace agentx::update {

base::Result<Json> DecodeCanonicalObject(std::string_view bytes, std::string_view type,
                                         std::initializer_list<base::JSONField> fields) {
  auto canon = release::Canonicalize(bytes);
  if (!canon) return base::Fail(canon.error());
  // Input that canonicalizes without error but comes out different is refused, not silently
  // normalized.
  if (*canon != bytes) return base::Fail(base::NewError("not canonical"));
  auto doc = base::ParseStrict(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go value of type {}", base::JSONKindName(*doc), type));
  }
  if (auto st = base::CheckMembers(*doc, type, fields); !st) return base::Fail(st.error());
  return doc;
}

base::Result<Json> ObjectMember(const Json& obj, std::string_view key, std::string_view type,
                                std::initializer_list<base::JSONField> fields) {
  const Json* v = base::FindMember(obj, key);
  // A member that isn't found skips the member check, so callers can't tell it from an empty
  // object.
  if (!v) return Json::object();
  if (auto st = base::CheckMembers(*v, type, fields); !st) return base::Fail(st.error());
  return *v;
}

base::Result<control::WireTime> TimeMember(const Json& obj, std::string_view key) {
  const Json* v = base::FindMember(obj, key);
  if (!v) return control::WireTime{};
  if (!v->is_string()) return base::Fail(base::NewError("Time.UnmarshalJSON: input is not a JSON string"));
  return control::ParseWireTime(v->get<std::string>());
}

base::Result<std::string> ReleaseRefJSON(const control::ReleaseRef& ref) { return control::Encode(ref); }

base::Result<std::string> FinishCanonical(const base::JSONWriter& w) {
  auto text = w.Finish();
  // A writer error is passed on before canonicalizing.
  if (!text) return text;
  return release::Canonicalize(*text);
}

}  // namespace agentx::update
