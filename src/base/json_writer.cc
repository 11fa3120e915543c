// The Go-compatible writer: strings escaped as encoding/json does, Go's float
// forms, compact and indented output, and the streaming JSONWriter.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace base {
namespace {

using json_internal::CheckValid;
using json_internal::IsSpace;
using json_internal::ojson;

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need no escape in Marshal's HTML-safe mode.
constexpr bool HTMLSafe(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}
// Leaves '<', '>' and '&' raw, which is its one difference from HTMLSafe. DEL (0x7F) passes both
// tests and is copied as is.
constexpr bool PlainSafe(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\'; }

// The prefix goes out once per line and the indent once per level, so depth 2 with a two-space
// indent puts four spaces after the prefix.
void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// Go's appendIndent over text already known to be valid.
std::string IndentValid(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  // Set by an opening bracket and held until the next token shows whether the container is empty.
  // That is how {} and [] stay on one line. With a two-space indent, [1,{}] puts 1 and {} on lines
  // of their own at depth 1 and the closing ] back at depth 0.
  bool need_indent = false;
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        // The escaped byte is copied together with its backslash, so \" does not end the string.
        // The index moves on without a bounds check, which is why the text must have passed
        // CheckValid or come from the writer.
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(static_cast<unsigned char>(c))) continue;
    // First token inside a non-empty container: only now does the depth grow and the line break go
    // out. A closing bracket is left to the switch, which has to see need_indent still set.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      AppendNewline(out, prefix, indent, depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        AppendNewline(out, prefix, indent, depth);
        break;
      case ':':
        out.push_back(c);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        // Still set means that nothing came between the brackets. Depth was not raised for this
        // container, so it must not be lowered either.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          AppendNewline(out, prefix, indent, depth);
        }
        out.push_back(c);
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Go's appendCompact with escapeHTML over valid text.
void AppendCompactValid(std::string& out, std::string_view src) {
  bool in_string = false;
  for (size_t i = 0; i < src.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (in_string) {
      if (c == '<' || c == '>' || c == '&') {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      }
      if (c == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(src[i + 2]) & ~1) == 0xA8) {
        out.append("\\u202");
        out.push_back(kHex[static_cast<unsigned char>(src[i + 2]) & 0xF]);
        i += 2;
        continue;
      }
      out.push_back(char(c));
      if (c == '\\') {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(char(c));
  }
}

// Walks the document with an explicit stack of open containers, so the depth
// of a document never turns into depth of the call stack.
Status WriteDoc(JSONWriter& w, const ojson& root) {
  struct Open {
    const ojson* container;
    // The child to visit next, so an entry can be picked up again once a nested container has
    // closed.
    ojson::const_iterator next;
  };
  std::vector<Open> open;
  // The value to write in this round. Null means that the step is to advance or close the
  // innermost open container. For {"a":[1]} the rounds write {, then the key and [, then 1, then ]
  // and }.
  const ojson* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->type()) {
        case ojson::value_t::null:
          w.Null();
          break;
        case ojson::value_t::boolean:
          w.Bool(v->get<bool>());
          break;
        case ojson::value_t::number_integer:
          w.Int(v->get<int64_t>());
          break;
        case ojson::value_t::number_unsigned:
          w.Uint(v->get<uint64_t>());
          break;
        case ojson::value_t::number_float:
          w.Float(v->get<double>());
          break;
        case ojson::value_t::string:
          w.String(v->get_ref<const std::string&>());
          break;
        case ojson::value_t::array:
          w.BeginArray();
          open.push_back({v, v->cbegin()});
          break;
        case ojson::value_t::object:
          w.BeginObject();
          open.push_back({v, v->cbegin()});
          break;
        default:
          // Stops in the middle of the document with its containers still open. Value records the
          // error in the writer, so Finish returns no partial text.
          return Fail(Error("json: unsupported type: binary"));
      }
      v = nullptr;
    }
    // Reached with nothing open after a scalar root, or once the outermost container has been
    // closed and popped.
    if (open.empty()) return Ok();
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) w.Key(top.next.key());
    v = &*top.next;
    // The iterator must advance before the next round, because a push_back there may reallocate
    // the vector and leave top dangling.
    ++top.next;
  }
}

// Instantiated for both float and double because to_chars picks the shortest digits that read back
// in the given type. Widening a float 0.1 to double first would print 0.10000000149011612.
template <typename F>
Result<std::string> FormatFloatBits(F f) {
  // JSON has no spelling for NaN or the infinities, so they become errors before any formatting.
  if (std::isnan(f)) return Fail(Error("json: unsupported value: NaN"));
  if (std::isinf(f)) return Fail(Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  F abs = std::fabs(f);
  // Zero keeps the fixed form, since the range test below is skipped for it. So 1e20 is written
  // out in full while 1e21 becomes 1e+21, and 0.000001 stays fixed while 1e-7 does not.
  bool exp_form = false;
  // Go compares in the value's own precision (float32(1e-6) for float32).
  if (abs != 0) exp_form = abs < F(1e-6) || abs >= F(1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp_form) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 is shortened to 1e-7. Only a negative
    // exponent with a leading zero matches: 1e-10 and 1e+21 stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode) {
  const bool html = mode == JSONEscape::kMarshal;
  const bool named_bf = mode != JSONEscape::kSlog;
  out.push_back('"');
  // Bytes from start up to i are clean but not yet copied. Each escape first flushes that run and
  // then moves start past the escaped input, so long plain stretches are appended in one piece.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (html ? HTMLSafe(b) : PlainSafe(b)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(char(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        case '\b':
          if (named_bf) {
            out.push_back('b');
            break;
          }
          [[fallthrough]];
        case '\f':
          if (named_bf && b == '\f') {
            out.push_back('f');
            break;
          }
          [[fallthrough]];
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, size] = DecodeRune(s, i);
    if (r == 0xFFFD && size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i += size;
      start = i;
      continue;
    }
    // Escaped in every mode, unlike the HTML characters.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append("\\u202");
      out.push_back(kHex[r & 0xF]);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendJSONString(std::string& out, std::string_view s) { AppendJSONString(out, s, JSONEscape::kMarshal); }

std::string EncodeJSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

Result<std::string> FormatJSONFloat(double f) { return FormatFloatBits(f); }
Result<std::string> FormatJSONFloat32(float f) { return FormatFloatBits(f); }

Result<std::string> CompactJSON(std::string_view src) {
  // Validation has to come first, because the compacting pass steps over escapes without checking
  // bounds and would not notice malformed input.
  if (auto st = CheckValid(src); !st) return Fail(st.error());
  std::string out;
  out.reserve(src.size());
  AppendCompactValid(out, src);
  return out;
}

Result<std::string> IndentJSON(std::string_view src, std::string_view prefix, std::string_view indent) {
  if (auto st = CheckValid(src); !st) return Fail(st.error());
  return IndentValid(src, prefix, indent);
}

// ---------------------------------------------------------------------------

void JSONWriter::Fail(std::string message) {
  // The first error is kept and later ones are dropped, since they are often mere consequences of
  // it. Writing goes on after an error, so chained calls need no checks until Finish.
  if (!err_) err_ = Error(std::move(message));
}

// Must run before a value's text is appended. It checks that a value may stand here and writes the
// comma between array elements. In an object the comma has already been written by Key, so this
// only uses up the pending key.
void JSONWriter::BeforeValue() {
  if (stack_.empty()) {
    if (done_) Fail("json: more than one top-level value");
    return;
  }
  // The stack holds true for an open object and false for an open array.
  if (stack_.back()) {
    if (!after_key_) Fail("json: object member without a key");
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

// A value just ended: the next element needs a comma, and a finished
// top-level value closes the document.
#define KVEL_JSON_AFTER_VALUE()       \
  do {                                \
    need_comma_ = true;               \
    if (stack_.empty()) done_ = true; \
  } while (0)

JSONWriter& JSONWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(true);
  // One flag serves all depths. Opening a container clears it for the first element, and closing
  // one sets it again, which is right for the parent because it now holds at least one element.
  need_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  // A pending key blocks the close too, as {"a":} would not be JSON. On refusal nothing is written
  // or popped, and the recorded error makes Finish fail.
  if (stack_.empty() || !stack_.back() || after_key_) {
    Fail("json: EndObject without an open object");
    return *this;
  }
  out_.push_back('}');
  stack_.pop_back();
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(false);
  need_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  // No test for a pending key is needed: BeginArray used up any key before it, and Key refuses to
  // run while an array is innermost.
  if (stack_.empty() || stack_.back()) {
    Fail("json: EndArray without an open array");
    return *this;
  }
  out_.push_back(']');
  stack_.pop_back();
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back() || after_key_) {
    Fail("json: Key outside an object");
    return *this;
  }
  // Writes the comma between members here, ahead of the key. need_comma_ stays set, but
  // BeforeValue does not look at it inside an object.
  if (need_comma_) out_.push_back(',');
  AppendJSONString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  BeforeValue();
  AppendJSONString(out_, s);
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

// Appends the text unescaped and unchecked, so it must already be one complete JSON value. The
// callers here pass numbers, true, false and null.
JSONWriter& JSONWriter::Literal(std::string_view text) {
  BeforeValue();
  out_.append(text);
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::FloatText(const Result<std::string>& text) {
  if (text) return Literal(*text);
  // A misplaced call reports that first; null keeps the text well-formed.
  BeforeValue();
  Fail(text.error().Message());
  out_.append("null");
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so 24 always
  // suffice and the result needs no error check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Literal(std::string_view(buf, r.ptr));
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Literal(std::string_view(buf, r.ptr));
}

JSONWriter& JSONWriter::Float(double v) { return FloatText(FormatJSONFloat(v)); }
JSONWriter& JSONWriter::Float32(float v) { return FloatText(FormatJSONFloat32(v)); }
JSONWriter& JSONWriter::Bool(bool b) { return Literal(b ? "true" : "false"); }
JSONWriter& JSONWriter::Null() { return Literal("null"); }

// Embeds JSON that is already encoded. It is checked and compacted, so stray whitespace goes and
// HTML characters in strings are escaped like the rest. Empty input counts as null, and invalid
// input records an error with null in its place.
JSONWriter& JSONWriter::Raw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_.append("null");
  } else if (auto st = CheckValid(json); !st) {
    Fail("json: error calling MarshalJSON for type json.RawMessage: " + st.error().Message());
    out_.append("null");
  } else {
    AppendCompactValid(out_, json);
  }
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

// Writes the document as one value at the current position, so it can be a member or an element as
// well as the whole output.
JSONWriter& JSONWriter::Value(const nlohmann::ordered_json& v) {
  if (auto st = WriteDoc(*this, v); !st) Fail(st.error().Message());
  return *this;
}

JSONWriter& JSONWriter::StringArray(std::span<const std::string> items) {
  BeginArray();
  for (const auto& s : items) String(s);
  return EndArray();
}

// Here an empty list becomes null, whereas StringArray writes [].
JSONWriter& JSONWriter::StringArrayOrNull(std::span<const std::string> items) {
  if (items.empty()) return Null();
  return StringArray(items);
}

#undef KVEL_JSON_AFTER_VALUE

Result<std::string> JSONWriter::Finish() const {
  // The base:: is needed because the member Fail hides the free function of that name. A recorded
  // error comes first, as it explains the state that the later checks would report.
  if (err_) return base::Fail(*err_);
  if (!stack_.empty() || after_key_) return base::Fail(Error("json: unfinished value"));
  if (!done_) return base::Fail(Error("json: no value written"));
  return out_;
}

Result<std::string> JSONWriter::Indented() const {
  auto s = Finish();
  if (!s) return s;
  // Works on the finished compact text, so both forms share the same escaping and the same errors.
  return IndentValid(*s, "", "  ");
}

Result<std::string> MarshalOrdered(const nlohmann::ordered_json& v) {
  JSONWriter w;
  w.Value(v);
  return w.Finish();
}

Result<std::string> MarshalOrderedIndent(const nlohmann::ordered_json& v) {
  JSONWriter w;
  w.Value(v);
  return w.Indented();
}

}  // namespace base
