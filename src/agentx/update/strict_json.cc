#include "agentx/update/strict_json.h"

#include "agentx/release/canonical_json.h"

namespace agentx::update {

base::Result<Json> DecodeCanonicalObject(std::string_view bytes, std::string_view type,
                                         std::initializer_list<base::JSONField> fields) {
  auto canon = release::Canonicalize(bytes);
  if (!canon) return base::Fail(canon.error());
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
  if (!v) return Json::object();
  if (auto st = base::CheckMembers(*v, type, fields); !st) return base::Fail(st.error());
  return *v;
}

base::Result<control::ReleaseRef> ReleaseRefFromJSON(const Json& obj) {
  using K = base::JSONKind;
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
  control::ReleaseRef r;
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

base::Result<control::WireTime> TimeMember(const Json& obj, std::string_view key) {
  const Json* v = base::FindMember(obj, key);
  if (!v) return control::WireTime{};
  if (!v->is_string()) return base::Fail(base::NewError("Time.UnmarshalJSON: input is not a JSON string"));
  return control::ParseWireTime(v->get<std::string>());
}

base::Result<std::string> ReleaseRefJSON(const control::ReleaseRef& ref) { return control::Encode(ref); }

base::Result<std::string> FinishCanonical(const base::JSONWriter& w) {
  auto text = w.Finish();
  if (!text) return text;
  return release::Canonicalize(*text);
}

}  // namespace agentx::update
