// JSON as Go's encoding/json writes and reads it.
//
// Writing: JSONWriter builds compact text exactly as json.Marshal would for the
// same sequence of values (HTML-safe string escaping, Go's float form, members
// in the order written); Indented() gives json.MarshalIndent(v, "", "  ").
// Reading: nlohmann::ordered_json is the document model. ParseStrict refuses
// duplicate member names and anything after the one value; ParseLenient lets
// the last duplicate win. Both keep integers that fit int64/uint64 exactly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

// `s` as a JSON string literal with quotes, escaped as Go does: `<` `>` `&`
// as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, \b \f \n \r \t by
// name, other control bytes as \u00XX, invalid UTF-8 bytes as \ufffd.
std::string EncodeJSONString(std::string_view s);
void AppendJSONString(std::string& out, std::string_view s);

// Other string escapings Go uses: kMarshal is the above (json.Marshal);
// kNoHTML is a json.Encoder with SetEscapeHTML(false) (`<` `>` `&` raw);
// kSlog is log/slog's JSON handler (`<` `>` `&` raw, \b and \f as \u0008
// and \u000c).
enum class JSONEscape { kMarshal, kNoHTML, kSlog };
void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode);

// Go's float64 JSON form: shortest round-trip digits, plain decimal unless
// abs < 1e-6 or abs >= 1e21, exponent without a leading zero ("1e-7",
// "1e+21"). NaN and infinities have no JSON form: an error
// ("json: unsupported value: NaN").
Result<std::string> FormatJSONFloat(double f);
// The same for Go's float32 (shortest digits that round-trip a float).
Result<std::string> FormatJSONFloat32(float f);

// Go's json.Compact (HTML-safe as Marshal does for RawMessage) and
// json.Indent. Both check that `src` is one valid JSON value.
Result<std::string> CompactJSON(std::string_view src);
Result<std::string> IndentJSON(std::string_view src, std::string_view prefix, std::string_view indent);

// Whether the brackets of a JSON text, counted outside its strings, nest at
// most `limit` deep. A cheap look before handing untrusted text to code that
// walks the parsed value by recursion.
bool JSONNestingWithin(std::string_view text, int limit);

// Streaming writer. The caller writes a well-formed sequence (Key only inside
// objects, one top-level value); misuse and unsupported values are recorded
// as the first error and reported by Finish(). Not thread-safe.
class JSONWriter {
 public:
  JSONWriter() = default;

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);

  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  JSONWriter& Float(double v);   // NaN/Inf: error
  JSONWriter& Float32(float v);  // NaN/Inf: error
  JSONWriter& Bool(bool b);
  JSONWriter& Null();
  // One JSON value spliced in, compacted as Go does for json.RawMessage.
  // Empty text is null (a nil RawMessage); invalid text is an error.
  JSONWriter& Raw(std::string_view json);
  // A nlohmann document, written Go-style (see MarshalOrdered).
  JSONWriter& Value(const nlohmann::ordered_json& v);
  // An array with an element per item, each written by write_one(*this, item).
  template <typename Items, typename WriteOne>
  JSONWriter& ArrayOf(const Items& items, WriteOne&& write_one) {
    BeginArray();
    for (const auto& item : items) write_one(*this, item);
    return EndArray();
  }
  JSONWriter& StringArray(std::span<const std::string> items);        // [] when empty
  JSONWriter& StringArrayOrNull(std::span<const std::string> items);  // Go nil slice: null

  // Key + value shorthands.
  JSONWriter& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JSONWriter& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  JSONWriter& Field(std::string_view key, const std::string& s) { return Key(key).String(s); }
  JSONWriter& Field(std::string_view key, bool b) { return Key(key).Bool(b); }
  JSONWriter& Field(std::string_view key, int v) { return Key(key).Int(v); }
  JSONWriter& Field(std::string_view key, long v) { return Key(key).Int(v); }
  JSONWriter& Field(std::string_view key, long long v) { return Key(key).Int(v); }
  JSONWriter& Field(std::string_view key, unsigned v) { return Key(key).Uint(v); }
  JSONWriter& Field(std::string_view key, unsigned long v) { return Key(key).Uint(v); }
  JSONWriter& Field(std::string_view key, unsigned long long v) { return Key(key).Uint(v); }
  JSONWriter& Field(std::string_view key, double v) { return Key(key).Float(v); }
  JSONWriter& Field(std::string_view key, const std::vector<std::string>& v) { return Key(key).StringArray(v); }
  JSONWriter& FieldRaw(std::string_view key, std::string_view json) { return Key(key).Raw(json); }
  // Pointer-like optional: nullopt is written as null.
  template <typename T>
  JSONWriter& Field(std::string_view key, const std::optional<T>& v) {
    if (!v) return Key(key).Null();
    return Field(key, *v);
  }

  // Go's `omitempty`: the member is left out when the value is "", 0, false,
  // an empty list or map, or absent (nullopt); otherwise written as Field.
  JSONWriter& FieldOmitEmpty(std::string_view key, std::string_view s) { return s.empty() ? *this : Field(key, s); }
  JSONWriter& FieldOmitEmpty(std::string_view key, const char* s) { return FieldOmitEmpty(key, std::string_view(s)); }
  JSONWriter& FieldOmitEmpty(std::string_view key, const std::string& s) {
    return FieldOmitEmpty(key, std::string_view(s));
  }
  JSONWriter& FieldOmitEmpty(std::string_view key, bool b) { return b ? Field(key, b) : *this; }
  template <typename T>
  requires std::is_arithmetic_v<T> JSONWriter& FieldOmitEmpty(std::string_view key, T v) {
    return v == T{} ? *this : Field(key, v);
  }
  JSONWriter& FieldOmitEmpty(std::string_view key, const std::vector<std::string>& v) {
    return v.empty() ? *this : Field(key, v);
  }
  template <typename T>
  JSONWriter& FieldOmitEmpty(std::string_view key, const std::optional<T>& v) {
    return v ? Field(key, *v) : *this;
  }
  // Raw JSON omitted when it is empty text (nil RawMessage).
  JSONWriter& FieldRawOmitEmpty(std::string_view key, std::string_view json) {
    return json.empty() ? *this : FieldRaw(key, json);
  }

  // The finished compact text (json.Marshal), or the first error.
  Result<std::string> Finish() const;
  // json.MarshalIndent(v, "", "  ").
  Result<std::string> Indented() const;
  // The text written so far, whatever its state.
  const std::string& Buffer() const { return out_; }
  bool ok() const { return !err_.has_value(); }

 private:
  void BeforeValue();
  void Fail(std::string message);
  // A scalar whose JSON text is ready.
  JSONWriter& Literal(std::string_view text);
  // A formatted float, or null and the formatting error.
  JSONWriter& FloatText(const Result<std::string>& text);

  std::string out_;
  // One entry per open container: true for an object.
  std::vector<bool> stack_;
  bool need_comma_ = false;
  bool after_key_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

// A nlohmann document written as Go would marshal the equivalent value:
// members in document order, integers as integers, floats in Go's float form,
// strings with Go's escaping.
Result<std::string> MarshalOrdered(const nlohmann::ordered_json& v);
// json.MarshalIndent(v, "", "  ") of the same.
Result<std::string> MarshalOrderedIndent(const nlohmann::ordered_json& v);

// Exactly one JSON value (surrounding white space allowed). Duplicate member
// names are refused ("json: duplicate key \"x\""). Error texts follow Go's
// decoder: "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value".
// Containers may nest 1000 deep; the next level is refused ("invalid
// character '[' exceeded max depth"). Neither reading nor writing a document
// recurses, so any thread stack will do; code that walks a parsed document
// by recursion can count on that bound.
Result<nlohmann::ordered_json> ParseStrict(std::string_view text);
// Like ParseStrict, but a repeated member name replaces the earlier value (Go's
// decoder keeps the last one).
Result<nlohmann::ordered_json> ParseLenient(std::string_view text);

// What a member must hold, as Go's decoder checks when filling a struct.
enum class JSONKind {
  kAny,  // interface{} / json.RawMessage
  kString,
  kBool,
  kInt,     // integer number (int64 range)
  kUint,    // non-negative integer number (uint64 range)
  kNumber,  // any number (float64)
  kObject,
  kArray,
};

struct JSONField {
  std::string_view name;
  JSONKind kind = JSONKind::kAny;
  // Go type name shown in errors ("int64", "string", "[]string", ...); empty
  // gives a default from `kind`.
  std::string_view go_type = {};
};

// Checks a decoded object as json.Decoder with DisallowUnknownFields would
// before filling the struct `struct_name`: a member not in `fields` gives
// `json: unknown field "x"`; a member of the wrong kind gives
// "json: cannot unmarshal string into Go struct field T.name of type int64".
// A null member is accepted for every kind (Go leaves the field alone). A
// non-object document gives "json: cannot unmarshal array into Go value of
// type T". With `allow_unknown` unknown members are ignored (lenient reads).
Status CheckMembers(const nlohmann::ordered_json& doc, std::string_view struct_name, std::span<const JSONField> fields,
                    bool allow_unknown = false);
inline Status CheckMembers(const nlohmann::ordered_json& doc, std::string_view struct_name,
                           std::initializer_list<JSONField> fields, bool allow_unknown = false) {
  return CheckMembers(doc, struct_name, std::span<const JSONField>(fields.begin(), fields.size()), allow_unknown);
}

// Member access after CheckMembers has vouched for the kinds, filling as
// Go's decoder does: an absent or null member (or a non-object document)
// gives the zero value. FindMember gives nullptr for absent or null.
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& obj, std::string_view key);
std::string StringMember(const nlohmann::ordered_json& obj, std::string_view key);
int64_t IntMember(const nlohmann::ordered_json& obj, std::string_view key);
uint64_t UintMember(const nlohmann::ordered_json& obj, std::string_view key);
double NumberMember(const nlohmann::ordered_json& obj, std::string_view key);
bool BoolMember(const nlohmann::ordered_json& obj, std::string_view key);
// A list of texts; absent, null or any non-string element gives what Go
// would leave: elements that are not strings read as "".
std::vector<std::string> StringListMember(const nlohmann::ordered_json& obj, std::string_view key);

// Go's name for a JSON value's kind in decode errors: "string", "number",
// "bool", "array", "object", "null".
const char* JSONKindName(const nlohmann::ordered_json& v);

}  // namespace base
