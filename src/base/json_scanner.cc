// JSON syntax check: a port of encoding/json's scanner state machine, so that
// syntax errors read exactly as Go's.
#include <string>
#include <vector>

#include "base/json_internal.h"
#include "base/text.h"

namespace base::json_internal {
namespace {

// Deeper than any document the agent reads or writes, and shallow enough
// that code walking a document by recursion stays well inside a small thread
// stack.
constexpr size_t kMaxNestingDepth = 1000;

// Go's quoteChar: the byte as a rune in single quotes, %q-escaped.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are answered before Quote is used, because its escaping is made for
  // double-quoted text and the delimiters are swapped below.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s;
  AppendRune(s, c);  // Go's string(byte) makes U+0000..U+00FF
  // Quote's double quotes become single ones.
  std::string q = Quote(s);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// A state machine fed one byte at a time. step_ points to the function for the current state,
// which consumes the byte, reports an error, or passes the byte on to another state. parse_
// remembers the open containers, so nesting uses heap rather than recursion.
class Scanner {
 public:
  Scanner() : step_(&BeginValue) {}

  // Feeds one byte; false once an error was found.
  bool Step(unsigned char c) { return step_(*this, c); }
  // End of input; false with an error when the value is incomplete.
  bool Eof() {
    if (!err_.empty()) return false;
    if (end_top_) return true;
    // A top-level number has no end mark of its own, so a space is fed to finish it: "12" becomes
    // complete, while "1." gets an error naming ' '.
    step_(*this, ' ');
    if (end_top_) return true;
    // Inside an open string or container the space raises no error, which leaves the value simply
    // incomplete.
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return false;
  }
  const std::string& err() const { return err_; }

 private:
  // What the innermost container is reading: an object switches between key and value at each ':'
  // and ','.
  enum Parse { kObjectKey, kObjectValue, kArrayValue };
  using StepFn = bool (*)(Scanner&, unsigned char);

  bool Error(unsigned char c, std::string_view context) {
    // Every later byte is refused by StateError, so the first message is the one kept.
    step_ = &StateError;
    err_ = "invalid character ";
    err_ += QuoteChar(c);
    err_ += ' ';
    err_ += context;
    return false;
  }
  bool Push(unsigned char c, Parse p, StepFn next) {
    parse_.push_back(p);
    // The check follows the push, so 1000 open containers pass and the 1001st is refused.
    if (parse_.size() > kMaxNestingDepth) return Error(c, "exceeded max depth");
    step_ = next;
    return true;
  }
  bool Go(StepFn next) {
    step_ = next;
    return true;
  }

  static bool StateError(Scanner&, unsigned char) { return false; }

  static bool BeginValueOrEmpty(Scanner& s, unsigned char c) {
    if (IsSpace(c)) return true;
    // A closing bracket is accepted here, right after '['. After a comma the state is BeginValue,
    // so [] passes and [1,] fails.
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
      case '0':
        // Zero takes no further digits, so in "01" the 1 is treated as a byte after a finished
        // value.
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
      // EndValue accepts '}' just in the value state, so an empty object is switched to it first.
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
  // Handles the byte after a value or a key, with the top of parse_ telling which it was. Numbers
  // call it directly with the byte that ended them, while strings and literals set it as the next
  // state.
  static bool EndValue(Scanner& s, unsigned char c) {
    if (s.parse_.empty()) {
      s.step_ = &EndTop;
      s.end_top_ = true;
      return EndTop(s, c);
    }
    if (IsSpace(c)) return s.Go(&EndValue);
    switch (s.parse_.back()) {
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
  // A closed container is itself a finished value for its parent. At the top level end_top_ is set
  // right here, so Eof needs no extra space.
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
    // Raw control bytes are refused, but bytes from 0x80 up pass without a UTF-8 check.
    if (c < 0x20) return s.Error(c, "in string literal");
    return true;
  }
  static bool InStringEsc(Scanner& s, unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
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
  // A number that starts with 1 to 9 may go on with digits; any other byte is judged by the same
  // rules as after a leading zero.
  static bool One(Scanner& s, unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    return Zero(s, c);
  }
  static bool Zero(Scanner& s, unsigned char c) {
    if (c == '.') return s.Go(&Dot);
    if (c == 'e' || c == 'E') return s.Go(&E);
    return EndValue(s, c);
  }
  static bool Dot(Scanner& s, unsigned char c) {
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
    // The sign is optional but a digit is not, so both paths need ESign to see one before the
    // exponent can end.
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
    const char* rest = word + lit_pos_;
    if (c == static_cast<unsigned char>(*rest)) {
      ++lit_pos_;
      // The last letter has matched, so the next byte must be one that may follow a value.
      if (rest[1] == '\0') step_ = &EndValue;
      return true;
    }
    return Error(c, fmt::format("in literal {} (expecting '{}')", word, *rest));
  }
  static bool T(Scanner& s, unsigned char c) {
    // BeginValue has already consumed the first letter, so matching resumes at index 1. F and N do
    // the same.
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
  std::vector<Parse> parse_;
  // Set once the top-level value is complete; from then on whitespace alone is accepted.
  bool end_top_ = false;
  int hex_left_ = 0;
  size_t lit_pos_ = 0;
  std::string err_;
};

}  // namespace

// Go's checkValid.
Status CheckValid(std::string_view data) {
  Scanner s;
  for (char ch : data) {
    // The cast keeps bytes from 0x80 up positive where char is signed; otherwise they would not
    // match the unsigned comparisons.
    if (!s.Step(static_cast<unsigned char>(ch))) return Fail(Error(s.err()));
  }
  if (!s.Eof()) return Fail(Error(s.err()));
  return Ok();
}
}  // namespace base::json_internal

namespace base {

// One pass that counts brackets outside strings and stops at the first one past the limit. It does
// not check syntax or whether bracket kinds match. {"a":[1,{"b":2}]} reaches depth 3, so limit 3
// passes and 2 fails.
bool JSONNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the string. A backslash at the very end just
        // moves i past the size and ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace base
