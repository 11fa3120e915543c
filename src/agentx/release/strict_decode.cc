/*
 * Decodes canonical JSON and copies object members into typed fields. A document passes the depth
 * check and the strict parse, then an ObjectReader is asked for each member by name. The reader
 * notes every name asked for and holds the first error; nested readers hand theirs up to the
 * parent. Finish() must come after all the reads, because it treats a member whose name was not
 * asked for as unknown.
 */
#include "agentx/release/strict_decode.h"

#include <algorithm>

#include "agentx/release/canonical_json.h"
#include "base/json.h"
#include "base/text.h"

namespace agentx::release {
namespace {

using ojson = nlohmann::ordered_json;

bool IsStr(const ojson& v) { return v.is_string(); }
bool IsBool(const ojson& v) { return v.is_boolean(); }
bool IsInt(const ojson& v) {
  // An unsigned value above INT64_MAX, such as 9223372036854775808, would not survive the
  // conversion to int64_t.
  return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX));
}
// A number stored as signed still qualifies when it is not negative.
bool IsUint(const ojson& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }
bool IsArr(const ojson& v) { return v.is_array(); }
bool IsObj(const ojson& v) { return v.is_object(); }

std::string Describe(const ojson& v) {
  if (v.is_number()) {
    auto text = base::MarshalOrdered(v);
    return "number " + (text ? *text : std::string("?"));
  }
  return base::JSONKindName(v);
}

// No signed document nests more than a few levels; anything deeper is
// refused before it is parsed at all.
constexpr int kMaxDocumentDepth = 32;

}  // namespace

base::Result<nlohmann::ordered_json> DecodeStrict(std::string_view canonical) {
  if (!base::JSONNestingWithin(canonical, kMaxDocumentDepth))
    return base::Fail(base::Error("json: document nests too deeply"));
  return base::ParseStrict(canonical);
}

base::Result<nlohmann::ordered_json> DecodeDocument(std::string_view document, std::string_view decode_context) {
  auto canonical = Canonicalize(document);
  if (!canonical) return base::Fail(canonical.error());
  auto doc = DecodeStrict(*canonical);
  // Only decoding errors get the context; errors from canonicalizing have already returned above.
  if (!doc && !decode_context.empty()) return base::Fail(base::Wrap(doc.error(), decode_context));
  return doc;
}

ObjectReader::ObjectReader(const ojson& obj, std::string type_name) : obj_(obj), type_name_(std::move(type_name)) {
  // Null is accepted and behaves like an object without members: every field keeps its value.
  if (!obj_.is_object() && !obj_.is_null()) {
    Failf(fmt::format("json: cannot unmarshal {} into Go value of type {}", base::JSONKindName(obj_), type_name_));
  }
}

void ObjectReader::Failf(std::string message) {
  // Later failures are dropped, so the message names the first problem in reading order.
  if (!err_) err_ = base::Error(std::move(message));
}

const ojson* ObjectReader::Find(std::string_view name, const char* /*want*/, bool (*ok)(const ojson&),
                                const char* go_type) {
  // Noted before any return: a member that is null yields no value, yet Finish() still meets its
  // name and must find it known.
  known_.emplace_back(name);
  if (err_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(name);
  if (it == obj_.end() || it->is_null()) return nullptr;
  if (!ok(*it)) {
    // "release.ManifestFile" becomes "ManifestFile". Without a dot, rfind gives npos, npos + 1
    // wraps to 0, and the whole name is kept.
    std::string short_type = type_name_.substr(type_name_.rfind('.') + 1);
    Failf(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", Describe(*it), short_type,
                      name, go_type));
    return nullptr;
  }
  return &*it;
}

void ObjectReader::String(std::string_view name, std::string& out) {
  if (const ojson* v = Find(name, "string", IsStr, "string")) out = v->get<std::string>();
}
void ObjectReader::Int(std::string_view name, int64_t& out) {
  if (const ojson* v = Find(name, "int", IsInt, "int64")) out = v->get<int64_t>();
}
void ObjectReader::Uint(std::string_view name, uint64_t& out) {
  if (const ojson* v = Find(name, "uint", IsUint, "uint64")) out = v->get<uint64_t>();
}
void ObjectReader::Bool(std::string_view name, bool& out) {
  if (const ojson* v = Find(name, "bool", IsBool, "bool")) out = v->get<bool>();
}

void ObjectReader::StringList(std::string_view name, std::vector<std::string>& out) {
  const ojson* v = Find(name, "array", IsArr, "[]string");
  if (!v) return;
  // Reached only for a real array, so an absent or null member leaves the caller's list as it was.
  out.clear();
  for (const ojson& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty string instead of an error.
      out.emplace_back();
    } else if (!e.is_string()) {
      Failf(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string", Describe(e),
                        type_name_.substr(type_name_.rfind('.') + 1), name));
      return;
    } else {
      out.push_back(e.get<std::string>());
    }
  }
}

void ObjectReader::Object(std::string_view name, std::string type_name, const std::function<void(ObjectReader&)>& fn) {
  const ojson* v = Find(name, "object", IsObj, type_name.c_str());
  if (!v) return;
  ObjectReader inner(*v, std::move(type_name));
  fn(inner);
  // Finishing the inner reader here also refuses unknown members inside the nested object.
  if (auto st = inner.Finish(); !st) Failf(st.error().Message());
}

void ObjectReader::Array(std::string_view name, std::string elem_type_name,
                         const std::function<void(ObjectReader&)>& fn) {
  std::string go_type = "[]" + elem_type_name;
  const ojson* v = Find(name, "array", IsArr, go_type.c_str());
  if (!v) return;
  for (const ojson& e : *v) {
    // A null element still runs `fn`, with a reader that finds nothing, so it can add an entry
    // with default fields.
    ObjectReader inner(e, elem_type_name);
    fn(inner);
    if (auto st = inner.Finish(); !st) {
      Failf(st.error().Message());
      // Stops at the first bad element; whatever `fn` stored for it and the earlier ones remains,
      // so the output is usable only if Finish() succeeds.
      return;
    }
  }
}

base::Status ObjectReader::Finish() {
  if (err_) return base::Fail(*err_);
  if (obj_.is_object()) {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      // A linear search is enough for the handful of names a document type has.
      if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) {
        return base::Fail(base::Errorf("json: unknown field {}", base::Quote(it.key())));
      }
    }
  }
  return {};
}

}  // namespace agentx::release
