// Member checks for the readers' callers: known members only, each of the
// kind its field needs, and typed accessors for the checked document.
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace base {

using json_internal::ojson;

// Checks a parsed document against a table of expected fields, then hands out its members as plain
// C++ values. CheckMembers walks an object and stops at the first member that is unknown or of the
// wrong kind; the accessors then look up single members through FindMember. Both sides share Fits
// for the integer ranges, so a number that passes the check is one the accessor can return. The
// accessors test the kind again themselves, so a mismatch gives a zero value instead of an
// exception from the library.
const char* JSONKindName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return "bool";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      return "number";
    case ojson::value_t::string:
      return "string";
    case ojson::value_t::array:
      return "array";
    case ojson::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

namespace {

const char* DefaultGoType(JSONKind k) {
  switch (k) {
    case JSONKind::kAny:
      return "interface {}";
    case JSONKind::kString:
      return "string";
    case JSONKind::kBool:
      return "bool";
    case JSONKind::kInt:
      return "int64";
    case JSONKind::kUint:
      return "uint64";
    case JSONKind::kNumber:
      return "float64";
    case JSONKind::kObject:
      return "map[string]interface {}";
    case JSONKind::kArray:
      return "[]interface {}";
  }
  return "interface {}";
}

// Go's UnmarshalTypeError.Value: the JSON kind, with the literal for numbers
// that do not fit the target.
std::string ValueDescription(const ojson& v) {
  if (v.is_number()) {
    // The number is written back from its parsed value, not copied from the source text: 1e3 is
    // held as a float and shows as "number 1000".
    auto text = MarshalOrdered(v);
    return "number " + (text ? *text : std::string("?"));
  }
  return JSONKindName(v);
}

bool Fits(const ojson& v, JSONKind k) {
  // Must come before the switch, since the kind tests below it would refuse null.
  if (v.is_null()) return true;
  switch (k) {
    case JSONKind::kAny:
      return true;
    case JSONKind::kString:
      return v.is_string();
    case JSONKind::kBool:
      return v.is_boolean();
    case JSONKind::kInt:
      // is_number_integer() is also true for unsigned values, so the upper bound needs its own
      // test: 9223372036854775808 is refused. Floats fail even when whole, such as 1.0.
      return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX));
    case JSONKind::kUint:
      // A non-negative value may be stored as signed, for example when the document was built from
      // an int, so the sign is tested as well as the storage type.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case JSONKind::kNumber:
      return v.is_number();
    case JSONKind::kObject:
      return v.is_object();
    case JSONKind::kArray:
      return v.is_array();
  }
  return false;
}

}  // namespace

Status CheckMembers(const nlohmann::ordered_json& doc, std::string_view struct_name, std::span<const JSONField> fields,
                    bool allow_unknown) {
  if (!doc.is_object()) {
    if (doc.is_null()) return Ok();
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}", JSONKindName(doc), struct_name));
  }
  // Goes by the members present, so a field missing from the document is not an error.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const JSONField* f = nullptr;
    for (const auto& cand : fields) {
      if (cand.name == it.key()) {
        f = &cand;
        break;
      }
    }
    if (!f) {
      if (allow_unknown) continue;
      return Fail(Errorf("json: unknown field {}", Quote(it.key())));
    }
    if (!Fits(it.value(), f->kind)) {
      // Only integer fields show the literal: -1 for a kUint field reads "number -1", while -1 for
      // a kString field reads just "number".
      const bool number_into_number =
          it.value().is_number() && (f->kind == JSONKind::kInt || f->kind == JSONKind::kUint);
      std::string_view go_type = f->go_type.empty() ? DefaultGoType(f->kind) : f->go_type;
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                         number_into_number ? ValueDescription(it.value()) : std::string(JSONKindName(it.value())),
                         struct_name, it.key(), go_type));
    }
  }
  return Ok();
}

const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into `obj`, so it is valid only while `obj` lives and its members are not added to or
  // removed.
  return &*it;
}

std::string StringMember(const nlohmann::ordered_json& obj, std::string_view key) {
  const ojson* v = FindMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntMember(const nlohmann::ordered_json& obj, std::string_view key) {
  const ojson* v = FindMember(obj, key);
  // Without the range check get() would convert silently, turning 1.5 into 1.
  if (!v || !Fits(*v, JSONKind::kInt)) return 0;
  return v->get<int64_t>();
}

uint64_t UintMember(const nlohmann::ordered_json& obj, std::string_view key) {
  const ojson* v = FindMember(obj, key);
  if (!v || !Fits(*v, JSONKind::kUint)) return 0;
  return v->get<uint64_t>();
}

double NumberMember(const nlohmann::ordered_json& obj, std::string_view key) {
  const ojson* v = FindMember(obj, key);
  // Integers are accepted too; beyond 2^53 they may be rounded.
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool BoolMember(const nlohmann::ordered_json& obj, std::string_view key) {
  const ojson* v = FindMember(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> StringListMember(const nlohmann::ordered_json& obj, std::string_view key) {
  std::vector<std::string> out;
  const ojson* v = FindMember(obj, key);
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  // Non-strings keep their place, so indexes match the source: ["a", 1, "b"] gives "a", "", "b".
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

}  // namespace base
