/*
 * Reads and writes JSON with the texts and number formats of Go's encoding/json. Reading takes two
 * passes: Scanner checks the syntax byte by byte and words the errors, then Builder turns the text
 * into an ordered document and relies on that check instead of repeating it. Writing goes through
 * JSONWriter, which appends to one string, tracks open containers and keeps the first error until
 * Finish. Whole documents are written by walking them into the same writer, so both routes share
 * the escaping and float rules. The functions at the end check a parsed document against a field
 * list and read members with zero values as fallback.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "base/text.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need no escape in Marshal's HTML-safe mode.
constexpr bool HTMLSafe(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}
// For the modes other than kMarshal: <, > and & stay as they are.
constexpr bool PlainSafe(unsigned char b) { return b >= 0x20 && b != '"' && b != '\\'; }

// utf8.DecodeRuneInString for the escaping hot path: returns the rune and
// its size, or {0xFFFD, 1} for any invalid or truncated encoding.
inline std::pair<char32_t, int> DecodeUTF8(std::string_view s, size_t i) {
  // Reads as unsigned char; where char is signed, bytes from 0x80 up would be negative and fail
  // the range tests below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  size_t n = s.size() - i;
  if (c0 < 0x80) return {c0, 1};
  // 0x80..0xBF are continuation bytes without a lead, and 0xC0 and 0xC1 could only start overlong
  // forms of ASCII.
  if (c0 < 0xC2) return {0xFFFD, 1};
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 < 0xE0) {
    if (n < 2 || !cont(i + 1)) return {0xFFFD, 1};
    // Example: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    return {char32_t((c0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return {0xFFFD, 1};
    unsigned char c1 = b(i + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return {0xFFFD, 1};  // overlong
    if (c0 == 0xED && c1 > 0x9F) return {0xFFFD, 1};  // surrogate
    return {char32_t((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {0xFFFD, 1};
    unsigned char c1 = b(i + 1);
    // After F0 a second byte below 0x90 would encode a value under 0x10000 (overlong); after F4
    // one above 0x8F would pass 0x10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return {0xFFFD, 1};
    if (c0 == 0xF4 && c1 > 0x8F) return {0xFFFD, 1};
    return {char32_t((c0 & 0x07) << 18 | (c1 & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
                     (b(i + 3) & 0x3F)),
            4};
  }
  return {0xFFFD, 1};
}

// Surrogates and values past 0x10FFFF have no UTF-8 form and are written as U+FFFD. Example for
// three bytes: 0x20AC becomes E2 82 AC, from its top 4, middle 6 and low 6 bits.
void AppendRuneUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

// ---------------------------------------------------------------------------
// Syntax check: a port of encoding/json's scanner state machine, so that
// syntax errors read exactly as Go's.

constexpr size_t kMaxNestingDepth = 10000;

// Just the four whitespace bytes of JSON; isspace would also accept vertical tab and form feed.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Go's quoteChar: the byte as a rune in single quotes, %q-escaped.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s;
  AppendRuneUTF8(s, c);  // Go's string(byte) makes U+0000..U+00FF
  // Quote puts double quotes around the text; they are cut off and replaced by single ones.
  std::string q = Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A state machine in which step_ points to the function for the next byte and parse_ holds one
// entry per open container. For {"a":1} the key string ends in EndValue, where ':' turns the top
// entry from kObjectKey to kObjectValue; the '}' after 1 reaches EndValue through the number state
// and pops the entry. Memory grows with nesting depth only, and there is no recursion.
class Scanner {
 public:
  Scanner() : step_(&BeginValue) {}

  // Feeds one byte; false once an error was found.
  bool Step(unsigned char c) { return step_(*this, c); }
  // End of input; false with an error when the value is incomplete.
  bool Eof() {
    if (!err_.empty()) return false;
    if (end_top_) return true;
    // A number has no closing byte, so a top-level 12 is complete only once something follows it;
    // the space plays that part. It can't complete an open string or container, which then gets
    // the message below, while a cut literal such as tru fails on the space itself.
    step_(*this, ' ');
    if (end_top_) return true;
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return false;
  }
  const std::string& err() const { return err_; }

 private:
  // What the innermost open container is reading: an object key up to its ':', an object value up
  // to ',' or '}', or an array element.
  enum Parse { kObjectKey, kObjectValue, kArrayValue };
  using StepFn = bool (*)(Scanner&, unsigned char);

  bool Error(unsigned char c, std::string_view context) {
    // From here on each further byte is refused, so the first message is the one that stays.
    step_ = &StateError;
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }
  bool Push(unsigned char c, Parse p, StepFn next) {
    parse_.push_back(p);
    // Checked after the push, so 10000 open containers pass and the next one fails. The limit also
    // bounds the recursion of Builder and WriteDoc over parsed text.
    if (parse_.size() > kMaxNestingDepth) return Error(c, "exceeded max depth");
    step_ = next;
    return true;
  }
  bool Go(StepFn next) {
    step_ = next;
    return true;
  }

  static bool StateError(Scanner&, unsigned char) { return false; }

  // Used only right after '['. After a comma the state is BeginValue, which refuses ']', so [] is
  // valid and [1,] is not.
  static bool BeginValueOrEmpty(Scanner& s, unsigned char c) {
    if (IsSpace(c)) return true;
    if (c == ']') return EndValue(s, c);
    return BeginValue(s, c);
  }
  static bool BeginValue(Scanner& s, unsigned char c) {
    if (IsSpace(c)) return true;
    switch (c) {
      case '{':
        return s.Push(c, kObjectKey, &BeginStringOrEmpty);
      case '[':
        return s.Push(c, kArrayValue, &BeginValueOrEmpty);
      case '"':
        return s.Go(&InString);
      case '-':
        return s.Go(&Neg);
      // A leading zero goes to a state that takes no more digits, so in 01 the 1 is reported as an
      // unexpected character after a finished value.
      case '0':
        return s.Go(&Zero);
      case 't':
        return s.Go(&T);
      case 'f':
        return s.Go(&F);
      case 'n':
        return s.Go(&N);
    }
    if (c >= '1' && c <= '9') return s.Go(&One);
    return s.Error(c, "looking for beginning of value");
  }
  static bool BeginStringOrEmpty(Scanner& s, unsigned char c) {
    if (IsSpace(c)) return true;
    if (c == '}') {
      // EndValue accepts '}' only in the kObjectValue state, so an empty object is marked as if a
      // pair had just been read.
      s.parse_.back() = kObjectValue;
      return EndValue(s, c);
    }
    return BeginString(s, c);
  }
  static bool BeginString(Scanner& s, unsigned char c) {
    if (IsSpace(c)) return true;
    if (c == '"') return s.Go(&InString);
    return s.Error(c, "looking for beginning of object key string");
  }
  // Runs as a state after strings, literals and containers, and is also called directly by the
  // number states with the byte that ended the number. That byte still has to be judged here as a
  // separator, a closing bracket or space.
  static bool EndValue(Scanner& s, unsigned char c) {
    if (s.parse_.empty()) {
      s.step_ = &EndTop;
      s.end_top_ = true;
      return EndTop(s, c);
    }
    // Setting the state matters when the call came from a number: otherwise step_ would still be
    // the digit state and [1 2] would pass as one number.
    if (IsSpace(c)) return s.Go(&EndValue);
    switch (s.parse_.back()) {
      // A string looks the same as key or value; the top of parse_ decides whether ':' or ',' may
      // follow it.
      case kObjectKey:
        if (c == ':') {
          s.parse_.back() = kObjectValue;
          return s.Go(&BeginValue);
        }
        return s.Error(c, "after object key");
      case kObjectValue:
        if (c == ',') {
          s.parse_.back() = kObjectKey;
          return s.Go(&BeginString);
        }
        if (c == '}') return s.Pop();
        return s.Error(c, "after object key:value pair");
      case kArrayValue:
        if (c == ',') return s.Go(&BeginValue);
        if (c == ']') return s.Pop();
        return s.Error(c, "after array element");
    }
    return s.Error(c, "");
  }
  // Closing the outermost container finishes the document; otherwise the closed container counts
  // as a finished value of its parent.
  bool Pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      step_ = &EndTop;
      end_top_ = true;
    } else {
      step_ = &EndValue;
    }
    return true;
  }
  static bool EndTop(Scanner& s, unsigned char c) {
    if (!IsSpace(c)) return s.Error(c, "after top-level value");
    return true;
  }
  static bool InString(Scanner& s, unsigned char c) {
    if (c == '"') return s.Go(&EndValue);
    if (c == '\\') return s.Go(&InStringEsc);
    // Raw control bytes must be escaped in JSON. Bytes from 0x80 up pass without a UTF-8 check:
    // bad encodings are no syntax error and are replaced later, in ParseString.
    if (c < 0x20) return s.Error(c, "in string literal");
    return true;
  }
  static bool InStringEsc(Scanner& s, unsigned char c) {
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        return s.Go(&InString);
      case 'u':
        s.hex_left_ = 4;
        return s.Go(&InStringEscU);
    }
    return s.Error(c, "in string escape code");
  }
  static bool InStringEscU(Scanner& s, unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      if (--s.hex_left_ == 0) s.step_ = &InString;
      return true;
    }
    return s.Error(c, "in \\u hexadecimal character escape");
  }
  static bool Neg(Scanner& s, unsigned char c) {
    if (c == '0') return s.Go(&Zero);
    if (c >= '1' && c <= '9') return s.Go(&One);
    return s.Error(c, "in numeric literal");
  }
  static bool One(Scanner& s, unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // The first non-digit gets the same treatment as after a lone 0: a fraction, an exponent or
    // the end of the number.
    return Zero(s, c);
  }
  static bool Zero(Scanner& s, unsigned char c) {
    if (c == '.') return s.Go(&Dot);
    if (c == 'e' || c == 'E') return s.Go(&E);
    return EndValue(s, c);
  }
  static bool Dot(Scanner& s, unsigned char c) {
    // At least one digit has to follow the point, so 1. is refused; Dot0 then takes the rest.
    if (c >= '0' && c <= '9') return s.Go(&Dot0);
    return s.Error(c, "after decimal point in numeric literal");
  }
  static bool Dot0(Scanner& s, unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if (c == 'e' || c == 'E') return s.Go(&E);
    return EndValue(s, c);
  }
  static bool E(Scanner& s, unsigned char c) {
    if (c == '+' || c == '-') return s.Go(&ESign);
    // The sign is optional. Without one this same byte must already be the first exponent digit.
    return ESign(s, c);
  }
  static bool ESign(Scanner& s, unsigned char c) {
    if (c >= '0' && c <= '9') return s.Go(&E0);
    return s.Error(c, "in exponent of numeric literal");
  }
  static bool E0(Scanner& s, unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    return EndValue(s, c);
  }
  // Literals: the remaining letters of true/false/null.
  bool Literal(unsigned char c, const char* word) {
    // lit_pos_ counts the letters matched so far, so rest points to the expected one. In trie,
    // lit_pos_ is 2 at the i and the message says it expected 'u'.
    const char* rest = word + lit_pos_;
    if (c == static_cast<unsigned char>(*rest)) {
      ++lit_pos_;
      if (rest[1] == '\0') step_ = &EndValue;
      return true;
    }
    return Error(c, fmt::format("in literal {} (expecting '{}')", word, *rest));
  }
  static bool T(Scanner& s, unsigned char c) {
    // BeginValue has already taken the t, so matching starts at index 1. This call checks the
    // second letter, and TRest takes the remaining ones.
    s.lit_pos_ = 1;
    s.step_ = &TRest;
    return TRest(s, c);
  }
  static bool TRest(Scanner& s, unsigned char c) { return s.Literal(c, "true"); }
  static bool F(Scanner& s, unsigned char c) {
    s.lit_pos_ = 1;
    s.step_ = &FRest;
    return FRest(s, c);
  }
  static bool FRest(Scanner& s, unsigned char c) { return s.Literal(c, "false"); }
  static bool N(Scanner& s, unsigned char c) {
    s.lit_pos_ = 1;
    s.step_ = &NRest;
    return NRest(s, c);
  }
  static bool NRest(Scanner& s, unsigned char c) { return s.Literal(c, "null"); }

  StepFn step_;
  // Empty outside any container, which is how EndValue recognises the end of a top-level string,
  // number or literal.
  std::vector<Parse> parse_;
  bool end_top_ = false;
  int hex_left_ = 0;
  size_t lit_pos_ = 0;
  // Empty means no error so far; Eof relies on that.
  std::string err_;
};

// Go's checkValid.
Status CheckValid(std::string_view data) {
  Scanner s;
  for (char ch : data) {
    // Stops at the first bad byte, so the message is about the earliest error in the text.
    if (!s.Step(static_cast<unsigned char>(ch))) return Fail(Error(s.err()));
  }
  if (!s.Eof()) return Fail(Error(s.err()));
  return Ok();
}

// ---------------------------------------------------------------------------
// Building a document from text already known to be valid.

using ojson = nlohmann::ordered_json;

int Hex4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// Recursive descent over text that CheckValid has accepted. Most reads of s_[pos_] have no bounds
// or syntax check for that reason, so it must not be run on unchecked text. What can still fail is
// a repeated key in strict mode or a number too large for a double. It keeps only a view, so the
// text has to outlive it.
class Builder {
 public:
  Builder(std::string_view text, bool strict) : s_(text), strict_(strict) {}

  Result<ojson> Run() {
    ojson v;
    if (auto st = ParseValue(v); !st) return Fail(st.error());
    return v;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  Status ParseValue(ojson& out) {
    SkipSpace();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(out);
      case '[':
        return ParseArray(out);
      case '"': {
        std::string str;
        ParseString(str);
        out = std::move(str);
        return Ok();
      }
      case 't':
        // Skips the whole word; its first letter is enough to identify it in checked text.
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

  Status ParseObject(ojson& out) {
    out = ojson::object();
    // Appended through the vector underneath: ordered_map's own emplace
    // searches linearly, which makes large objects quadratic.
    auto& members = static_cast<ojson::object_t::Container&>(out.get_ref<ojson::object_t&>());
    // Small objects are searched directly, which spares them the hash table and its key copies.
    // The index is built when a member arrives and 17 are already stored.
    constexpr size_t kLinear = 16;
    std::unordered_map<std::string, size_t> index;  // filled once past kLinear
    ++pos_;  // '{'
    SkipSpace();
    if (s_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      SkipSpace();
      std::string key;
      ParseString(key);
      SkipSpace();
      ++pos_;  // ':'
      ojson v;
      if (auto st = ParseValue(v); !st) return st;
      // members.size() stands for "not found"; a smaller value is the position of the earlier
      // member.
      size_t found = members.size();
      if (members.size() <= kLinear) {
        for (size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) {
            found = i;
            break;
          }
        }
      } else {
        // An empty index means it has not been built yet: by now there are at least 17 members, so
        // a built one can't be empty.
        if (index.empty()) {
          for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        }
        if (auto it = index.find(key); it != index.end()) found = it->second;
      }
      if (found < members.size()) {
        if (strict_) return Fail(Errorf("json: duplicate key {}", Quote(key)));
        // The last value wins but keeps the first position: {"a":1,"b":2,"a":3} becomes a:3, b:2.
        members[found].second = std::move(v);
      } else {
        // Must come before the next line, which moves the key away and changes members.size(), the
        // position recorded here.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
      SkipSpace();
      // Consumes the separator either way; after a comma the loop goes on to the next key.
      if (s_[pos_++] == '}') return Ok();  // else ','
    }
  }

  Status ParseArray(ojson& out) {
    out = ojson::array();
    ++pos_;  // '['
    SkipSpace();
    if (s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      ojson v;
      if (auto st = ParseValue(v); !st) return st;
      out.push_back(std::move(v));
      SkipSpace();
      if (s_[pos_++] == ']') return Ok();  // else ','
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
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            // Can't be -1 here, since the scanner has already checked the four digits.
            int r = Hex4(s_, pos_);
            pos_ += 6;
            if (r >= 0xD800 && r < 0xE000) {
              int r2 = Hex4(s_, pos_);
              if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
                pos_ += 6;
                AppendRuneUTF8(out, 0x10000 + ((char32_t(r) - 0xD800) << 10) + (char32_t(r2) - 0xDC00));
              } else {
                AppendRuneUTF8(out, 0xFFFD);
              }
            } else {
              AppendRuneUTF8(out, char32_t(r));
            }
            // Skips the shared pos_ += 2 below, as pos_ has already moved past one or two six-byte
            // escapes.
            continue;
          }
          default: out.push_back(e); break;  // \\ / "
        }
        pos_ += 2;
        continue;
      }
      if (c < 0x80) {
        out.push_back(char(c));
        ++pos_;
        continue;
      }
      auto [r, size] = DecodeUTF8(s_, pos_);
      // The size tells a malformed byte (1) from a U+FFFD properly encoded in the text (3), which
      // is copied like any other character.
      if (r == 0xFFFD && size == 1) {
        AppendRuneUTF8(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, size));
      }
      pos_ += size;
    }
  }

  // Picks the narrowest type that keeps the value: int64 first, then uint64, then double. So
  // 9223372036854775807 is signed, 9223372036854775808 unsigned, and 18446744073709551616 a
  // double. A point or an exponent makes it a double at once, even for 1.0 or 1e3.
  Status ParseNumber(ojson& out) {
    size_t start = pos_;
    bool is_float = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '.' || c == 'e' || c == 'E') is_float = true;
      else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
      ++pos_;
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    const char* b = lit.data();
    const char* e = lit.data() + lit.size();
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

  std::string_view s_;
  bool strict_;
  // The next unread byte. Each Parse method starts at the first byte of its value and leaves pos_
  // just past the last.
  size_t pos_ = 0;
};

Result<ojson> Parse(std::string_view text, bool strict) {
  // Has to come first: Builder depends on it, and it makes a syntax error take precedence over a
  // duplicate key.
  if (auto st = CheckValid(text); !st) return Fail(st.error());
  return Builder(text, strict).Run();
}

// ---------------------------------------------------------------------------

void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// Go's appendIndent over text already known to be valid.
std::string IndentValid(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  // Set by an opening bracket whose line break is held back until the next byte shows whether the
  // container is empty. In {"a":[]} the quote after { triggers the break and depth 1, while the ]
  // directly after [ clears the flag, so [] stays together.
  bool need_indent = false;
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        // Copies the escaped byte along with its backslash, so \" does not end the string. A valid
        // text has a byte there.
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(static_cast<unsigned char>(c))) continue;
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
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Masking the lowest bit matches both last
      // bytes, and the low half of that byte, 8 or 9, is the final hex digit.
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

// Writes depth first through the writer's public calls. On an error it returns with the containers
// opened so far still open; JSONWriter::Value records the error, and Finish reports that before it
// looks at open containers.
Status WriteDoc(JSONWriter& w, const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      w.Null();
      break;
    case ojson::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case ojson::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case ojson::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case ojson::value_t::number_float:
      w.Float(v.get<double>());
      break;
    case ojson::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case ojson::value_t::array:
      w.BeginArray();
      for (const auto& e : v) {
        if (auto st = WriteDoc(w, e); !st) return st;
      }
      w.EndArray();
      break;
    case ojson::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        if (auto st = WriteDoc(w, it.value()); !st) return st;
      }
      w.EndObject();
      break;
    default:
      return Fail(Error("json: unsupported type: binary"));
  }
  return Ok();
}

template <typename F>
Result<std::string> FormatFloatBits(F f) {
  if (std::isnan(f)) return Fail(Error("json: unsupported value: NaN"));
  if (std::isinf(f)) return Fail(Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  F abs = std::fabs(f);
  bool exp_form = false;
  // Go compares in the value's own precision (float32(1e-6) for float32).
  if (abs != 0) exp_form = abs < F(1e-6) || abs >= F(1e21);
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back as the same F. Plain
  // digits stay within the range above, so 64 bytes are plenty.
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp_form) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 is cut to 1e-7. Positive exponents
    // start at 21 here and never have a leading zero.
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
  // The first byte not yet copied. Unchanged runs are appended in one piece when an escape
  // interrupts them or the string ends, so every escape has to move start past itself.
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
    auto [r, size] = DecodeUTF8(s, i);
    if (r == 0xFFFD && size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i += size;
      start = i;
      continue;
    }
    // Escaped in every mode: JSON allows these two line separators in strings, but older
    // JavaScript does not.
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

void AppendJSONString(std::string& out, std::string_view s) {
  AppendJSONString(out, s, JSONEscape::kMarshal);
}

std::string EncodeJSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

Result<std::string> FormatJSONFloat(double f) { return FormatFloatBits(f); }
// Kept apart from the double version because the shortest digits depend on the type: 0.1f gives
// 0.1 here, but 0.10000000149011612 once widened to double.
Result<std::string> FormatJSONFloat32(float f) { return FormatFloatBits(f); }

Result<std::string> CompactJSON(std::string_view src) {
  // AppendCompactValid reads the byte after a backslash without a bounds check, so the text must
  // be checked first.
  if (auto st = CheckValid(src); !st) return Fail(st.error());
  std::string out;
  out.reserve(src.size());
  AppendCompactValid(out, src);
  return out;
}

// Changes whitespace only; unlike CompactJSON it leaves <, > and & inside strings alone.
Result<std::string> IndentJSON(std::string_view src, std::string_view prefix,
                               std::string_view indent) {
  if (auto st = CheckValid(src); !st) return Fail(st.error());
  return IndentValid(src, prefix, indent);
}

// ---------------------------------------------------------------------------

void JSONWriter::Fail(std::string message) {
  // Keeps the first error only. Calls after it still append, so callers can chain without checking
  // and learn of the error from Finish.
  if (!err_) err_ = Error(std::move(message));
}

// Every value writer calls this before it appends. stack_ has one entry per open container, true
// for an object and false for an array. In an object the comma was already written by Key, so only
// the pending key is used up; in an array the comma is written here.
void JSONWriter::BeforeValue() {
  if (stack_.empty()) {
    if (done_) Fail("json: more than one top-level value");
    return;
  }
  if (stack_.back()) {
    if (!after_key_) Fail("json: object member without a key");
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

// A value just ended: the next element needs a comma, and a finished
// top-level value closes the document.
#define KVEL_JSON_AFTER_VALUE() \
  do {                          \
    need_comma_ = true;         \
    if (stack_.empty()) done_ = true; \
  } while (0)

JSONWriter& JSONWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(true);
  // One flag serves all levels: opening clears it for the first member, and closing sets it again,
  // because the closed container is itself a value its parent has to separate from the next.
  need_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  // A key still waiting for its value also blocks the close; nothing is written then, and the
  // object stays open.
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
  // Commas between members belong to the key, as BeforeValue writes none inside an object.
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

JSONWriter& JSONWriter::Int(int64_t v) {
  BeforeValue();
  // Enough for the longest int64, which has 20 characters with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::Float(double v) {
  BeforeValue();
  auto s = FormatJSONFloat(v);
  if (s) {
    out_.append(*s);
  } else {
    Fail(s.error().Message());
    out_.append("null");
  }
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::Float32(float v) {
  BeforeValue();
  auto s = FormatJSONFloat32(v);
  if (s) {
    out_.append(*s);
  } else {
    Fail(s.error().Message());
    out_.append("null");
  }
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

JSONWriter& JSONWriter::Null() {
  BeforeValue();
  out_.append("null");
  KVEL_JSON_AFTER_VALUE();
  return *this;
}

// Inserts ready-made JSON at a value position. Empty input counts as null; other input is checked,
// then compacted and HTML-escaped so that it matches the text around it.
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

JSONWriter& JSONWriter::Value(const nlohmann::ordered_json& v) {
  // WriteDoc calls the public writers, so BeforeValue runs there and a document can be placed
  // wherever a single value can.
  if (auto st = WriteDoc(*this, v); !st) Fail(st.error().Message());
  return *this;
}

JSONWriter& JSONWriter::StringArray(std::span<const std::string> items) {
  BeginArray();
  for (const auto& s : items) String(s);
  return EndArray();
}

JSONWriter& JSONWriter::StringArrayOrNull(std::span<const std::string> items) {
  // An empty list becomes null, as a nil slice does in Go; StringArray writes [] instead.
  if (items.empty()) return Null();
  return StringArray(items);
}

#undef KVEL_JSON_AFTER_VALUE

Result<std::string> JSONWriter::Finish() const {
  // Errors are reported before structure, since a failed call is often the reason a container is
  // still open. The name is qualified because the member Fail hides base::Fail here.
  if (err_) return base::Fail(*err_);
  if (!stack_.empty() || after_key_) return base::Fail(Error("json: unfinished value"));
  if (!done_) return base::Fail(Error("json: no value written"));
  return out_;
}

Result<std::string> JSONWriter::Indented() const {
  auto s = Finish();
  // Only finished text may be indented: IndentValid expects valid JSON.
  if (!s) return s;
  return IndentValid(*s, "", "  ");
}

// ---------------------------------------------------------------------------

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

// The two differ only on a repeated key: this one returns an error, ParseLenient keeps the last
// value.
Result<nlohmann::ordered_json> ParseStrict(std::string_view text) { return Parse(text, true); }
Result<nlohmann::ordered_json> ParseLenient(std::string_view text) { return Parse(text, false); }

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
    auto text = MarshalOrdered(v);
    return "number " + (text ? *text : std::string("?"));
  }
  return JSONKindName(v);
}

bool Fits(const ojson& v, JSONKind k) {
  // A null fits every kind, as Go leaves the field unchanged for it. FindMember reports null as
  // missing, so the readers below then return their zero value.
  if (v.is_null()) return true;
  switch (k) {
    case JSONKind::kAny:
      return true;
    case JSONKind::kString:
      return v.is_string();
    case JSONKind::kBool:
      return v.is_boolean();
    case JSONKind::kInt:
      // is_number_integer is true for signed and unsigned storage alike, so unsigned values above
      // INT64_MAX are excluded separately. A number written as 1.0 is stored as a double and does
      // not fit.
      return v.is_number_integer() &&
             !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX));
    case JSONKind::kUint:
      // Builder stores small positive numbers as signed, so a signed value counts too if it is not
      // negative.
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

// Looks at the direct members only, in document order, and returns the first problem. A field
// missing from the document is no error.
Status CheckMembers(const nlohmann::ordered_json& doc, std::string_view struct_name,
                    std::span<const JSONField> fields, bool allow_unknown) {
  if (!doc.is_object()) {
    if (doc.is_null()) return Ok();
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}", JSONKindName(doc),
                       struct_name));
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const JSONField* f = nullptr;
    for (const auto& cand : fields) {
      // Names have to match exactly, including case.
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
      // The literal is shown only where a number failed to fit an integer: 1.5 for a kInt field
      // reads "number 1.5 ... of type int64", while a number for a string field reads just
      // "number".
      const bool number_into_number =
          it.value().is_number() && (f->kind == JSONKind::kInt || f->kind == JSONKind::kUint);
      std::string_view go_type = f->go_type.empty() ? DefaultGoType(f->kind) : f->go_type;
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                         number_into_number ? ValueDescription(it.value())
                                            : std::string(JSONKindName(it.value())),
                         struct_name, it.key(), go_type));
    }
  }
  return Ok();
}

// Treats a missing member, a null one and an obj that is no object alike. The result points into
// obj and lasts only as long as that member does.
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string StringMember(const nlohmann::ordered_json& obj, std::string_view key) {
  const ojson* v = FindMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntMember(const nlohmann::ordered_json& obj, std::string_view key) {
  const ojson* v = FindMember(obj, key);
  // Testing with Fits makes 2.5 or a value beyond int64 read as 0 instead of being converted.
  // Callers that must tell this from a real 0 run CheckMembers first.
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
  // Accepts integers as well; above 2^53 the conversion to double may round.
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
  // An element that is no string becomes an empty one, so count and positions still match the
  // array.
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

}  // namespace base
