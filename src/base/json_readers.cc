// The strict and lenient readers: a document built from text the scanner has
// accepted, keeping member order and the exact text of numbers.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/text.h"

namespace base {
namespace {

using json_internal::CheckValid;
using json_internal::IsSpace;
using json_internal::ojson;

int Hex4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return -1;
  }
  return v;
}

// Builds the document without recursion: containers being filled live on an
// explicit stack, so hostile nesting costs heap, never thread stack.
class Builder {
 public:
  Builder(std::string_view text, bool strict) : s_(text), strict_(strict) {}

  // The outer loop starts one value per turn, and the inner loop places finished values. For
  // [1,{"a":2}] the array is pushed, 1 is added to it, the object is pushed, 2 goes under "a",
  // then '}' turns the object into a finished value that the same inner loop adds to the array.
  Result<ojson> Run() {
    std::vector<Open> open;
    for (;;) {
      SkipSpace();
      ojson v;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        // An empty container is complete at once, so it never goes on the stack and falls through
        // to the inner loop like a scalar.
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          v = c == '{' ? ojson::object() : ojson::array();
        } else {
          open.emplace_back(c == '{' ? ojson::object() : ojson::array());
          if (c == '{') ReadKey(open.back());
          continue;
        }
      } else if (auto st = ParseScalar(v); !st) {
        return Fail(st.error());
      }
      // A value is complete: hand it to its container, and close every
      // container that ends right after it.
      for (;;) {
        // With no container open this was the top-level value. Whitespace after it stays unread,
        // since CheckValid has already refused anything else there.
        if (open.empty()) return v;
        Open& top = open.back();
        if (auto st = Add(top, std::move(v)); !st) return Fail(st.error());
        SkipSpace();
        // The byte after a value is a comma or the closing bracket, and the increment consumes
        // either.
        if (s_[pos_++] == ',') {
          if (top.value.is_object()) ReadKey(top);
          break;
        }
        // The value must be moved out before pop_back, which destroys the entry that top refers
        // to.
        v = std::move(top.value);  // '}' or ']'
        open.pop_back();
      }
    }
  }

 private:
  // A container being filled, and for an object the member name that the
  // next value belongs to.
  struct Open {
    explicit Open(ojson v) : value(std::move(v)) {}
    ojson value;
    std::string key;
    // Maps a key to its position in the member vector. Positions stay right because members are
    // appended or overwritten in place, not removed.
    std::unordered_map<std::string, size_t> index;  // filled once past kLinear
  };
  // Up to this many members a linear search finds duplicates faster than a
  // hash index would.
  static constexpr size_t kLinear = 16;

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  void ReadKey(Open& o) {
    SkipSpace();
    // ParseString appends, and Add may have moved the previous key out, so the string is reset
    // first.
    o.key.clear();
    ParseString(o.key);
    SkipSpace();
    ++pos_;  // ':'
  }

  Status Add(Open& o, ojson v) {
    if (o.value.is_array()) {
      o.value.push_back(std::move(v));
      return Ok();
    }
    // Appended through the vector underneath: ordered_map's own emplace
    // searches linearly, which makes large objects quadratic.
    auto& members = static_cast<ojson::object_t::Container&>(o.value.get_ref<ojson::object_t&>());
    // The size doubles as the "not found" value, being one past the last position.
    size_t found = members.size();
    if (members.size() <= kLinear) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == o.key) {
          found = i;
          break;
        }
      }
    } else {
      // Reached first with 17 members present: all of them are indexed in one go, and later
      // appends keep the index up to date.
      if (o.index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) o.index.emplace(members[i].first, i);
      }
      if (auto it = o.index.find(o.key); it != o.index.end()) found = it->second;
    }
    if (found < members.size()) {
      if (strict_) return Fail(Errorf("json: duplicate key {}", Quote(o.key)));
      // The later value takes the earlier member's place in the order: {"a":1,"b":2,"a":3} becomes
      // a=3, b=2.
      members[found].second = std::move(v);
    } else {
      // This must come before the append, which moves the key away and changes the size used as
      // the new position.
      if (!o.index.empty()) o.index.emplace(o.key, members.size());
      members.emplace_back(std::move(o.key), std::move(v));
    }
    return Ok();
  }

  Status ParseScalar(ojson& out) {
    switch (s_[pos_]) {
      case '"': {
        std::string str;
        ParseString(str);
        out = std::move(str);
        return Ok();
      }
      case 't':
        // The spelling was checked by the scanner, so the literal is skipped by its length.
        pos_ += 4;
        out = true;
        return Ok();
      case 'f':
        pos_ += 5;
        out = false;
        return Ok();
      case 'n':
        pos_ += 4;
        out = nullptr;
        return Ok();
      default:
        return ParseNumber(out);
    }
  }

  // Go's unquote: invalid UTF-8 and unpaired surrogates become U+FFFD.
  void ParseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        char e = s_[pos_ + 1];
        switch (e) {
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            int r = Hex4(s_, pos_);
            pos_ += 6;
            if (r >= 0xD800 && r < 0xE000) {
              int r2 = Hex4(s_, pos_);
              if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
                pos_ += 6;
                AppendRune(out, 0x10000 + ((char32_t(r) - 0xD800) << 10) + (char32_t(r2) - 0xDC00));
              } else {
                AppendRune(out, 0xFFFD);
              }
            } else {
              AppendRune(out, char32_t(r));
            }
            continue;
          }
          default:
            out.push_back(e);
            break;  // \\ / "
        }
        pos_ += 2;
        continue;
      }
      if (c < 0x80) {
        out.push_back(char(c));
        ++pos_;
        continue;
      }
      auto [r, size] = DecodeRune(s_, pos_);
      // Size 1 marks a decoding failure; a genuine U+FFFD in the text takes three bytes and is
      // copied as it is.
      if (r == 0xFFFD && size == 1) {
        AppendRune(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, size));
      }
      pos_ += size;
    }
  }

  Status ParseNumber(ojson& out) {
    size_t start = pos_;
    bool is_float = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '.' || c == 'e' || c == 'E')
        is_float = true;
      else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9')))
        break;
      ++pos_;
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    const char* b = lit.data();
    const char* e = lit.data() + lit.size();
    // Integers try int64_t, then uint64_t, then double. A point or exponent goes straight to
    // double, so 1E3 is a float although its value is whole.
    if (!is_float) {
      int64_t i;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
        out = i;
        return Ok();
      }
      uint64_t u;
      if (lit[0] != '-') {
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
          out = u;
          return Ok();
        }
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    // from_chars gives the same code for overflow and underflow, so strtod decides: 1e400 becomes
    // infinity, 1e-400 becomes zero. The std::string copy supplies the terminating NUL that strtod
    // needs.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error as in strconv.ParseFloat; underflow is zero.
      d = std::strtod(std::string(lit).c_str(), nullptr);
      if (std::isinf(d)) {
        return Fail(Errorf("json: cannot unmarshal number {} into Go value of type float64", lit));
      }
    }
    out = d;
    return Ok();
  }

  // A view, so the text must outlive the Builder.
  std::string_view s_;
  bool strict_;
  size_t pos_ = 0;
};

// The syntax check must come first: Builder indexes the text and skips colons, quotes and literals
// on the strength of it.
Result<ojson> Parse(std::string_view text, bool strict) {
  if (auto st = CheckValid(text); !st) return Fail(st.error());
  return Builder(text, strict).Run();
}

}  // namespace

Result<nlohmann::ordered_json> ParseStrict(std::string_view text) { return Parse(text, true); }
Result<nlohmann::ordered_json> ParseLenient(std::string_view text) { return Parse(text, false); }

}  // namespace base
