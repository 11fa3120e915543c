/*
 * Turns a JSON text into one canonical byte form, so that documents differing in white space,
 * member order, escape style or number spelling come out identical. Canonicalize first refuses a
 * byte order mark, bad UTF-8, oversized input and unpaired surrogate escapes, then has Parser
 * build a flat tree whose nodes refer to each other by index. Trailing must follow a successful
 * Parse, since it carries on from the position where the value ended. WriteCanonical then walks
 * the tree, sorting object members and rewriting strings and numbers. Tree strings are views into
 * the input or the parser's pool, so both must stay alive until the output is written.
 */
#include "agentx/release/canonical_json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Shared by the grammar errors that mean the text stopped too early; containers cut off at certain
// points report "unterminated array" or "unterminated object" instead.
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// ---------------------------------------------------------------------------
// Input checks that run before the parse.

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a byte that IsHex accepted. The tests rely on ASCII order, digits before upper case before
// lower case: '7' gives 7, 'b' gives 11 and 'F' gives 15.
int HexVal(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Four hex digits at s[pos..pos+4), or -1.
int ParseHex4(std::string_view s, size_t pos) {
  // Four digits give at most 0xFFFF, which fits an int, so -1 can't be mistaken for a value.
  // "00e9" gives 233.
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!IsHex(c)) return -1;
    v = v * 16 + HexVal(c);
  }
  return v;
}

// RFC 3629 well-formedness, with an ASCII fast path.
bool WellFormedUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight bytes are tested at once: the mask keeps the top bit of each, and if all are clear the
    // whole chunk is ASCII. The memcpy avoids an unaligned read, and byte order doesn't matter to
    // the test. A chunk with a high bit set falls through to the byte-wise path below.
    if (i + 8 <= n) {
      uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // These bounds apply to the second byte alone, where overlong forms, surrogates and values
    // past the Unicode limit show up. Later bytes need only be 80 to BF. For example E0 80 80
    // fails because 80 is below the raised lower bound A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Reached for 80 to C1 and F5 to FF: a continuation byte with no lead, a lead that could
      // only start an overlong form, or one beyond the Unicode range.
      return false;
    }
    // A sequence cut off by the end of the input is malformed; this test also keeps the reads
    // below in bounds.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Escape scan over the raw bytes: refuses surrogate escapes that do not form
// a pair before the grammar ever sees them.
std::optional<Error> ValidateJSONSurrogates(std::string_view s) {
  bool in_string = false;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Only backslashes need a look; between two of them every quote flips
    // the string state, so skip ahead and count the quotes in bulk.
    const void* hit = std::memchr(s.data() + i, '\\', n - i);
    // With no backslash left, b becomes n and the loop ends after this last count. Escaped quotes
    // are never counted, because the branches below step over them.
    size_t b = hit == nullptr ? n : static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (std::count(s.data() + i, s.data() + b, '"') % 2 != 0) in_string = !in_string;
    if (b == n) break;
    i = b;
    // A backslash outside a string is a grammar error, which is left for the parser to report.
    if (!in_string) {
      ++i;
      continue;
    }
    if (i + 1 >= n) return Error("unterminated JSON escape");
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int v = ParseHex4(s, i + 2);
    // Malformed hex is the parser's error to report, with the offending character. Moving on by
    // one byte lets a quote inside the broken escape still be counted as the end of the string.
    if (v < 0) {
      ++i;
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) return Error("lone low surrogate is forbidden");
    if (v >= 0xD800 && v <= 0xDBFF) {
      // A high surrogate takes up 12 bytes together with its partner, so the second escape must
      // begin exactly six bytes on. The length test comes first to keep the two index reads in
      // bounds.
      if (i + 12 > n || s[i + 6] != '\\' || s[i + 7] != 'u') {
        return Error("lone high surrogate is forbidden");
      }
      int lo = ParseHex4(s, i + 8);
      // ParseHex4 returns -1 for bad digits, which is below 0xDC00 and so is refused here too.
      if (lo < 0xDC00 || lo > 0xDFFF) return Error("invalid surrogate pair");
      i += 12;
      continue;
    }
    i += 6;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The parsed tree. Strings and numbers point into the input or into the
// decoded-string pool, which is reserved once and never reallocated.

enum class Kind : uint8_t { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

// A node's id is its index in Parser::nodes_. The 32-bit fields are wide enough because
// Canonicalize caps the input size and each node uses up at least one input byte. For a container,
// size and first stay 0 until it closes.
struct Node {
  Kind kind;
  uint32_t size;    // bytes of a string or number; children of a container
  const char* ptr;  // string or number bytes
  uint32_t first;   // first child in elems_ (array) or members_ (object)
};

// One object entry: the decoded name and the id of its value's node. Sorting can move whole
// entries because ids don't depend on their position.
struct Member {
  std::string_view key;
  uint32_t value;
};

// The character at `pos` as Go's scanner quotes it in syntax errors.
std::string QuoteChar(std::string_view s, size_t pos) {
  char c = s[pos];
  // The two quote characters are handled before the general path, because the escaping they need
  // in a single-quoted form is the reverse of that in a double-quoted one. The caller must pass a
  // position inside the text.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  base::DecodedRune r = base::DecodeRune(s, pos);
  std::string one;
  base::AppendRune(one, r.rune);
  std::string q = base::Quote(one);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// A position at or past the end gives the end-of-input message, so callers may pass wherever they
// stopped without testing for it. A lone "-" is reported that way.
Error SyntaxError(std::string_view s, size_t pos, std::string_view context) {
  if (pos >= s.size()) return Error(std::string(kUnexpectedEnd));
  return Error(fmt::format("invalid character {} {}", QuoteChar(s, pos), context));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for the bytes a string scan must stop at: '"', '\' and controls.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
// Used by both ParseString and WriteJSONString. Bytes from 0x80 up are not stops, so multi-byte
// characters are copied through in runs.
constexpr StopTable kStop;

class Parser {
 public:
  // The reserve is a guess of one node per four input bytes, capped at 2^20 so that a large input
  // doesn't claim a huge block up front. The vector still grows past it when needed.
  explicit Parser(std::string_view in) : in_(in) { nodes_.reserve(std::min<size_t>(in.size() / 4 + 4, 1 << 20)); }

  Result<uint32_t> Parse();
  base::Status Trailing();

  const std::vector<Node>& nodes() const { return nodes_; }
  std::vector<Member>& members() { return members_; }
  const std::vector<uint32_t>& elems() const { return elems_; }

 private:
  // An open container. The object flag says which scratch stack start refers to: member_scratch_
  // for an object, elem_scratch_ for an array. The index of names stays null until AddKey finds it
  // worth building.
  struct Frame {
    uint32_t node;
    bool object;
    size_t start;  // first slot of this container on the scratch stack
    std::unique_ptr<std::unordered_set<std::string_view>> index;
  };

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }

  uint32_t AddNode(Kind kind, const char* ptr = nullptr, uint32_t size = 0) {
    nodes_.push_back(Node{kind, size, ptr, 0});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  Result<std::string_view> ParseString();
  Result<std::string_view> ParseNumber();
  base::Status ParseLiteral(std::string_view word);
  Result<uint32_t> ParseScalar();
  base::Status AddKey(Frame& f, std::string_view key);
  uint32_t CloseArray();
  uint32_t CloseObject();

  std::string_view in_;
  size_t pos_ = 0;
  // Holds the decoded text of strings that contain escapes. Its buffer must not move once a view
  // into it has been handed out.
  std::string pool_;
  std::vector<Node> nodes_;
  // Children of closed containers, each container's in one contiguous block located by its node's
  // first and size. The scratch stacks below hold the children of containers that are still open.
  std::vector<uint32_t> elems_;
  std::vector<Member> members_;
  std::vector<uint32_t> elem_scratch_;
  std::vector<Member> member_scratch_;
  std::vector<Frame> frames_;
};

Result<std::string_view> Parser::ParseString() {
  // in_[pos_] is the opening quote.
  const size_t start = ++pos_;
  const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
  const size_t n = in_.size();
  size_t i = start;
  while (i < n && !kStop.stop[p[i]]) ++i;
  // A string without escapes is returned as a view of the input, with no copy. Most of the work
  // below is needed once a backslash appears.
  if (i < n && p[i] == '"') {
    pos_ = i + 1;
    return std::string_view(in_.data() + start, i - start);
  }
  if (i >= n) {
    pos_ = n;
    return Fail(Error(std::string(kUnexpectedEnd)));
  }
  // The scan stops at a quote, a backslash or a control byte, and the first two are ruled out
  // here, so this is a raw control character, which JSON forbids inside strings.
  if (p[i] != '\\') {
    pos_ = i;
    return Fail(SyntaxError(in_, i, "in string literal"));
  }
  // Escapes: decode into the pool. A decoded string is never longer than
  // its source text, so the pool's reserve of the input size is never
  // exceeded and earlier views into it stay valid.
  if (pool_.capacity() < n) pool_.reserve(n);
  // The pool is shared by the decoded strings, so this one starts wherever the previous one ended.
  // The plain text before the first escape is copied in first.
  const size_t out_start = pool_.size();
  pool_.append(in_.data() + start, i - start);
  while (true) {
    size_t run = i;
    while (i < n && !kStop.stop[p[i]]) ++i;
    pool_.append(in_.data() + run, i - run);
    if (i >= n) {
      pos_ = n;
      return Fail(Error(std::string(kUnexpectedEnd)));
    }
    if (p[i] == '"') {
      pos_ = i + 1;
      return std::string_view(pool_.data() + out_start, pool_.size() - out_start);
    }
    if (p[i] != '\\') {
      pos_ = i;
      return Fail(SyntaxError(in_, i, "in string literal"));
    }
    if (i + 1 >= n) {
      pos_ = n;
      return Fail(Error(std::string(kUnexpectedEnd)));
    }
    char e = in_[i + 1];
    switch (e) {
      case '"':
        pool_.push_back('"');
        i += 2;
        continue;
      case '\\':
        pool_.push_back('\\');
        i += 2;
        continue;
      case '/':
        pool_.push_back('/');
        i += 2;
        continue;
      case 'b':
        pool_.push_back('\b');
        i += 2;
        continue;
      case 'f':
        pool_.push_back('\f');
        i += 2;
        continue;
      case 'n':
        pool_.push_back('\n');
        i += 2;
        continue;
      case 'r':
        pool_.push_back('\r');
        i += 2;
        continue;
      case 't':
        pool_.push_back('\t');
        i += 2;
        continue;
      case 'u':
        break;
      default:
        pos_ = i + 1;
        return Fail(SyntaxError(in_, i + 1, "in string escape code"));
    }
    int v = ParseHex4(in_, i + 2);
    if (v < 0) {
      size_t bad = i + 2;
      while (bad < n && IsHex(p[bad])) ++bad;
      pos_ = bad;
      return Fail(SyntaxError(in_, bad, "in \\u hexadecimal character escape"));
    }
    char32_t cp = static_cast<char32_t>(v);
    size_t used = 6;
    if (v >= 0xD800 && v <= 0xDFFF) {
      // The escape scan has already refused anything but a proper pair.
      int lo = (v <= 0xDBFF && i + 12 <= n && in_[i + 6] == '\\' && in_[i + 7] == 'u') ? ParseHex4(in_, i + 8) : -1;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        pos_ = i;
        return Fail(Error("invalid surrogate pair"));
      }
      cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
      used = 12;
    }
    base::AppendRune(pool_, cp);
    i += used;
  }
}

// Checks the grammar and returns the literal's source text; conversion waits for CanonicalNumber.
// The caller must have seen '-' or a digit at pos_. What follows the number isn't examined here.
Result<std::string_view> Parser::ParseNumber() {
  const size_t start = pos_;
  const size_t n = in_.size();
  size_t i = pos_;
  auto digit = [&](size_t k) { return k < n && in_[k] >= '0' && in_[k] <= '9'; };
  if (in_[i] == '-') {
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return Fail(SyntaxError(in_, i, "in numeric literal"));
    }
  }
  // A leading zero ends the integer part. For "01" the literal is "0", and the '1' left behind is
  // then refused by whoever reads on: Parse inside a container, Trailing at the top level.
  if (in_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && in_[i] == '.') {
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return Fail(SyntaxError(in_, i, "after decimal point in numeric literal"));
    }
    while (digit(i)) ++i;
  }
  if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < n && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      return Fail(SyntaxError(in_, i, "in exponent of numeric literal"));
    }
    while (digit(i)) ++i;
  }
  pos_ = i;
  return std::string_view(in_.data() + start, i - start);
}

// Compares byte by byte so that the error points at the first mismatch: "trux" reports 'x' where
// 'e' was expected. pos_ moves past the word only on a full match, and a letter directly after it
// is left for the caller to refuse.
base::Status Parser::ParseLiteral(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    size_t i = pos_ + k;
    if (i >= in_.size()) {
      pos_ = i;
      return Fail(Error(std::string(kUnexpectedEnd)));
    }
    if (in_[i] != word[k]) {
      pos_ = i;
      return Fail(SyntaxError(in_, i, fmt::format("in literal {} (expecting '{}')", word, word[k])));
    }
  }
  pos_ += word.size();
  return {};
}

// A string, number or literal at pos_ (the caller has seen its first byte).
Result<uint32_t> Parser::ParseScalar() {
  char c = in_[pos_];
  if (c == '"') {
    auto s = ParseString();
    if (!s) return Fail(s.error());
    return AddNode(Kind::kString, s->data(), static_cast<uint32_t>(s->size()));
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto s = ParseNumber();
    if (!s) return Fail(s.error());
    return AddNode(Kind::kNumber, s->data(), static_cast<uint32_t>(s->size()));
  }
  std::string_view word;
  Kind kind;
  switch (c) {
    case 't':
      word = "true";
      kind = Kind::kTrue;
      break;
    case 'f':
      word = "false";
      kind = Kind::kFalse;
      break;
    case 'n':
      word = "null";
      kind = Kind::kNull;
      break;
    default:
      return Fail(SyntaxError(in_, pos_, "looking for beginning of value"));
  }
  if (auto st = ParseLiteral(word); !st) return Fail(st.error());
  return AddNode(kind);
}

base::Status Parser::AddKey(Frame& f, std::string_view key) {
  const size_t count = member_scratch_.size() - f.start;
  constexpr size_t kLinear = 32;
  bool dup = false;
  if (count < kLinear) {
    for (size_t k = f.start; k < member_scratch_.size(); ++k) {
      if (member_scratch_[k].key == key) {
        dup = true;
        break;
      }
    }
  } else {
    // Built once, when the object already has 32 members, and seeded with the names gathered so
    // far. From then on the insert below both tests and records each new name.
    if (!f.index) {
      f.index = std::make_unique<std::unordered_set<std::string_view>>();
      f.index->reserve(count * 2);
      for (size_t k = f.start; k < member_scratch_.size(); ++k) f.index->insert(member_scratch_[k].key);
    }
    dup = !f.index->insert(key).second;
  }
  if (dup) return Fail(base::Errorf("duplicate object key {}", base::Quote(key)));
  if (f.index && count < kLinear) f.index->insert(key);
  // The value id is a placeholder. Parse fills it in once the value is complete, by which time
  // nested objects have removed their own entries and this one is on top again.
  member_scratch_.push_back(Member{key, 0});
  return {};
}

// Moves the children of the innermost array from the scratch stack into one block of elems_. Inner
// arrays close first, so their blocks come earlier: for [1,[2]] the ids are 0 to 3, the inner
// close leaves elems_ as {3} and the outer one makes it {3,1,2}, with first 1 and size 2.
uint32_t Parser::CloseArray() {
  Frame& f = frames_.back();
  Node& node = nodes_[f.node];
  node.first = static_cast<uint32_t>(elems_.size());
  node.size = static_cast<uint32_t>(elem_scratch_.size() - f.start);
  elems_.insert(elems_.end(), elem_scratch_.begin() + static_cast<ptrdiff_t>(f.start), elem_scratch_.end());
  elem_scratch_.resize(f.start);
  // The id is copied out because f dangles after the pop.
  uint32_t id = f.node;
  frames_.pop_back();
  return id;
}

// Works as CloseArray does, on member_scratch_ and members_. Entries keep their source order here;
// sorting waits for WriteCanonical.
uint32_t Parser::CloseObject() {
  Frame& f = frames_.back();
  Node& node = nodes_[f.node];
  node.first = static_cast<uint32_t>(members_.size());
  node.size = static_cast<uint32_t>(member_scratch_.size() - f.start);
  members_.insert(members_.end(), member_scratch_.begin() + static_cast<ptrdiff_t>(f.start), member_scratch_.end());
  member_scratch_.resize(f.start);
  uint32_t id = f.node;
  frames_.pop_back();
  return id;
}

// One value by the RFC 8259 grammar, without recursion: open containers live
// on frames_, their children on the scratch stacks until they close.
Result<uint32_t> Parser::Parse() {
  enum class State { kValue, kAfterValue, kKey };
  State state = State::kValue;
  uint32_t value = 0;
  while (true) {
    switch (state) {
      case State::kValue: {
        SkipSpace();
        if (AtEnd()) {
          if (!frames_.empty() && !frames_.back().object) return Fail(Error("unterminated array"));
          return Fail(Error(std::string(kUnexpectedEnd)));
        }
        char c = in_[pos_];
        // A '}' where an array element should start is reported as an unclosed array, not as a bad
        // character. The same idea recurs below for each mismatched bracket.
        if (c == '}' && !frames_.empty() && !frames_.back().object) {
          return Fail(Error("unterminated array"));
        }
        if (c == '[') {
          ++pos_;
          uint32_t id = AddNode(Kind::kArray);
          // The current height of the scratch stack marks where this container's children begin,
          // which is what lets nested containers share one stack.
          frames_.push_back(Frame{id, false, elem_scratch_.size(), nullptr});
          SkipSpace();
          if (AtEnd() || in_[pos_] == '}') return Fail(Error("unterminated array"));
          if (in_[pos_] == ']') {
            ++pos_;
            value = CloseArray();
            state = State::kAfterValue;
          }
          continue;  // kValue: the first element
        }
        if (c == '{') {
          ++pos_;
          uint32_t id = AddNode(Kind::kObject);
          frames_.push_back(Frame{id, true, member_scratch_.size(), nullptr});
          SkipSpace();
          if (AtEnd() || in_[pos_] == ']') return Fail(Error("unterminated object"));
          if (in_[pos_] == '}') {
            ++pos_;
            value = CloseObject();
            state = State::kAfterValue;
          } else {
            state = State::kKey;
          }
          continue;
        }
        auto v = ParseScalar();
        if (!v) return Fail(v.error());
        value = *v;
        state = State::kAfterValue;
        continue;
      }
      case State::kAfterValue: {
        // With no container open, the finished value is the root. Otherwise it belongs to the
        // innermost frame, and is attached to it before the next character is looked at.
        if (frames_.empty()) return value;
        Frame& f = frames_.back();
        SkipSpace();
        if (!f.object) {
          elem_scratch_.push_back(value);
          if (AtEnd() || in_[pos_] == '}') return Fail(Error("unterminated array"));
          if (in_[pos_] == ',') {
            ++pos_;
            state = State::kValue;
          } else if (in_[pos_] == ']') {
            ++pos_;
            // The state stays kAfterValue, so on the next pass the closed array is itself attached
            // to the container around it, or returned as the root. Closing an object works the
            // same way.
            value = CloseArray();
          } else {
            return Fail(SyntaxError(in_, pos_, "after array element"));
          }
        } else {
          member_scratch_.back().value = value;
          if (AtEnd() || in_[pos_] == ']') return Fail(Error("unterminated object"));
          if (in_[pos_] == ',') {
            ++pos_;
            // kKey expects pos_ to be in range and past any space, so both are settled here. A
            // trailing comma as in {"a":1,} goes on to kKey, which refuses the '}' because it
            // isn't a quote.
            SkipSpace();
            if (AtEnd() || in_[pos_] == ']') return Fail(Error("unterminated object"));
            state = State::kKey;
          } else if (in_[pos_] == '}') {
            ++pos_;
            value = CloseObject();
          } else {
            return Fail(SyntaxError(in_, pos_, "after object key:value pair"));
          }
        }
        continue;
      }
      case State::kKey: {
        // pos_ is at the first byte of a member name (space already skipped).
        if (in_[pos_] != '"') {
          return Fail(SyntaxError(in_, pos_, "looking for beginning of object key string"));
        }
        auto key = ParseString();
        if (!key) return Fail(key.error());
        if (auto st = AddKey(frames_.back(), *key); !st) return Fail(st.error());
        SkipSpace();
        if (AtEnd()) return Fail(Error(std::string(kUnexpectedEnd)));
        if (in_[pos_] != ':') return Fail(SyntaxError(in_, pos_, "after object key"));
        ++pos_;
        state = State::kValue;
        continue;
      }
    }
  }
}

// After the value: only white space, else the next token decides the error.
base::Status Parser::Trailing() {
  SkipSpace();
  if (AtEnd()) return {};
  char c = in_[pos_];
  if (c == '[' || c == '{') return Fail(base::Errorf("trailing JSON token {}", c));
  // Malformed trailing text keeps the underlying syntax error as its cause, while a well-formed
  // extra token is named in the message instead.
  auto trailing_syntax = [](const Error& e) { return Error::WithCause("trailing JSON: " + e.Message(), e); };
  if (c == '"') {
    auto s = ParseString();
    if (!s) return Fail(trailing_syntax(s.error()));
    return Fail(base::Errorf("trailing JSON token {}", *s));
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto s = ParseNumber();
    if (!s) return Fail(trailing_syntax(s.error()));
    return Fail(base::Errorf("trailing JSON token {}", *s));
  }
  std::string_view word, shown;
  switch (c) {
    case 't':
      word = shown = "true";
      break;
    case 'f':
      word = shown = "false";
      break;
    case 'n':
      // The word matched in the input and the word shown in the message differ for null, which is
      // why there are two variables.
      word = "null";
      shown = "<nil>";
      break;
    default:
      return Fail(trailing_syntax(SyntaxError(in_, pos_, "looking for beginning of value")));
  }
  if (auto st = ParseLiteral(word); !st) return Fail(trailing_syntax(st.error()));
  return Fail(base::Errorf("trailing JSON token {}", shown));
}

// ---------------------------------------------------------------------------
// Output.

char32_t DecodeAt(std::string_view s, size_t i) { return base::DecodeRune(s, i).rune; }

// Orders member names by their UTF-16 code units. UTF-8 byte order equals
// code point order, which equals UTF-16 order except where a character above
// U+FFFF (a surrogate pair, D800-DBFF first) meets one from U+E000 to U+FFFF.
bool Utf16Less(std::string_view a, std::string_view b) {
  // The first differing byte decides nearly everything. If one name is a prefix of the other, the
  // shorter sorts first.
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
  // Two ASCII bytes are whole characters, so they compare directly. Otherwise the difference may
  // lie inside a character, and the loop below backs up to its lead byte, which is at the same
  // index in both names because everything before the difference is equal.
  if (ca < 0x80 && cb < 0x80) return ca < cb;
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  char32_t x = DecodeAt(a, i), y = DecodeAt(b, i);
  const bool xs = x >= 0x10000, ys = y >= 0x10000;
  if (xs == ys) return x < y;
  // One is a surrogate pair; the other a BMP character outside D800-DFFF.
  return xs ? y >= 0xE000 : x < 0xE000;
}

void WriteJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (i < n && !kStop.stop[p[i]]) ++i;
    out.append(s.data() + run, i - run);
    if (i >= n) break;
    unsigned char c = p[i++];
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

// The nearest double of a JSON number literal, or nullopt when it lies
// beyond the finite range (too small becomes zero).
std::optional<double> LiteralValue(std::string_view lit) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // The whole literal must be consumed for the fast result to count. The usual reason to fall
  // through is a magnitude out of double range.
  if (ec == std::errc() && ptr == lit.data() + lit.size()) {
    return std::isinf(v) ? std::nullopt : std::optional<double>(v);
  }
  // Out of range either way: strtod in the C locale tells overflow (an
  // infinity) from underflow (zero or a subnormal).
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminated string, which a view into the input isn't. The fixed locale keeps
  // '.' as the decimal point whatever the process locale is: 1e400 gives infinity and is refused,
  // 1e-400 gives zero.
  std::string copy(lit);
  v = strtod_l(copy.c_str(), nullptr, c_locale);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// Numbers are rewritten from their double value, so 1.0, 1 and 10e-1 all become "1". Integers
// beyond double precision are rounded: 9007199254740993 comes out as 9007199254740992.
base::Status CanonicalNumber(std::string& out, std::string_view lit) {
  std::optional<double> v = LiteralValue(lit);
  if (!v) return Fail(base::Errorf("invalid JSON number {}", base::Quote(lit)));
  double d = *v;
  if (d == 0) {
    // The sign is read from the literal because -0 compares equal to 0. This also refuses a
    // negative number too small for a double, such as -1e-400.
    if (lit.front() == '-') return Fail(Error("negative zero is forbidden"));
    out.push_back('0');
    return {};
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits (closest of several) in scientific form:
  // "d[.ddd]e[+-]XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  char digits[32];
  int k = 0;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int n = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over. Reading the
  // exponent as an int also drops its zero padding.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), n);
  // With k digits and exponent n, plain decimal form is used from 1e-6 up to but not including
  // 1e21, as JavaScript prints numbers; outside that, 1e21 becomes "1e+21" and 1e-7 stays "1e-7".
  if (n >= -6 && n <= 20) {
    if (n < 0) {
      // For 0.00015, n is -4 and the digits are "15": three zeros follow "0.", then the digits.
      out.append("0.");
      out.append(static_cast<size_t>(-n - 1), '0');
      out.append(digits, static_cast<size_t>(k));
    } else if (k > n + 1) {
      // The point falls inside the digits. For 123.45, k is 5 and n is 2, so three digits go
      // before it and two after.
      out.append(digits, static_cast<size_t>(n + 1));
      out.push_back('.');
      out.append(digits + n + 1, static_cast<size_t>(k - n - 1));
    } else {
      out.append(digits, static_cast<size_t>(k));
      // An integer: zeros fill the places the digits don't reach. For 1500, k is 2 and n is 3, so
      // two zeros follow "15".
      out.append(static_cast<size_t>(n + 1 - k), '0');
    }
    return {};
  }
  out.push_back(digits[0]);
  if (k >= 2) {
    out.push_back('.');
    out.append(digits + 1, static_cast<size_t>(k - 1));
  }
  out.push_back('e');
  out.push_back(n < 0 ? '-' : '+');
  out.append(std::to_string(n < 0 ? -n : n));
  return {};
}

// Writes the tree without recursion; members of each object are sorted as
// the object is opened.
base::Status WriteCanonical(std::string& out, Parser& p, uint32_t root) {
  const std::vector<Node>& nodes = p.nodes();
  std::vector<Member>& members = p.members();
  const std::vector<uint32_t>& elems = p.elems();
  // A container being written: its node id and the position of the next child to emit.
  struct Open {
    uint32_t node;
    uint32_t next;
  };
  std::vector<Open> stack;

  // Writes a scalar completely, but for a container just the opening bracket; the loop below then
  // writes its children and the closing one. An error can come only from a number.
  auto emit = [&](uint32_t id) -> base::Status {
    const Node& nd = nodes[id];
    switch (nd.kind) {
      case Kind::kNull:
        out.append("null");
        return {};
      case Kind::kTrue:
        out.append("true");
        return {};
      case Kind::kFalse:
        out.append("false");
        return {};
      case Kind::kNumber:
        return CanonicalNumber(out, std::string_view(nd.ptr, nd.size));
      case Kind::kString:
        WriteJSONString(out, std::string_view(nd.ptr, nd.size));
        return {};
      case Kind::kArray:
        out.push_back('[');
        stack.push_back(Open{id, 0});
        return {};
      case Kind::kObject:
        out.push_back('{');
        if (nd.size > 1) {
          // Sorts the object's own block of members_ in place, so the parser's tree is changed.
          // Names are unique by now, so the order is fully determined.
          std::sort(members.begin() + nd.first, members.begin() + nd.first + nd.size,
                    [](const Member& a, const Member& b) { return Utf16Less(a.key, b.key); });
        }
        stack.push_back(Open{id, 0});
        return {};
    }
    return {};
  };

  if (auto st = emit(root); !st) return st;
  while (!stack.empty()) {
    Open& top = stack.back();
    const Node& nd = nodes[top.node];
    if (top.next == nd.size) {
      out.push_back(nd.kind == Kind::kArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out.push_back(',');
    uint32_t child;
    if (nd.kind == Kind::kArray) {
      child = elems[nd.first + top.next];
    } else {
      const Member& m = members[nd.first + top.next];
      WriteJSONString(out, m.key);
      out.push_back(':');
      child = m.value;
    }
    ++top.next;  // before emit: it may grow the stack and move `top`
    if (auto st = emit(child); !st) return st;
  }
  return {};
}

}  // namespace

// The order of the steps matters: UTF-8 is checked before anything decodes characters, the size
// before lengths are narrowed to 32 bits, and surrogates before parsing, so a lone surrogate is
// reported ahead of a grammar error. Empty input passes the early checks and fails in Parse as an
// unexpected end.
base::Result<std::string> Canonicalize(std::string_view json) {
  if (json.size() >= 3 && static_cast<unsigned char>(json[0]) == 0xEF && static_cast<unsigned char>(json[1]) == 0xBB &&
      static_cast<unsigned char>(json[2]) == 0xBF) {
    return Fail(Error("JSON BOM is forbidden"));
  }
  if (!WellFormedUTF8(json)) return Fail(Error("JSON is not valid UTF-8"));
  if (json.size() >= UINT32_MAX) return Fail(Error("JSON document is too large"));
  if (auto err = ValidateJSONSurrogates(json)) return Fail(*err);
  Parser parser(json);
  auto root = parser.Parse();
  if (!root) return Fail(root.error());
  if (auto st = parser.Trailing(); !st) return Fail(st.error());
  std::string out;
  // An estimate, not a limit: 1e20 takes 4 bytes in the input and 21 in the output.
  out.reserve(json.size());
  if (auto st = WriteCanonical(out, parser, *root); !st) return Fail(st.error());
  return out;
}

}  // namespace agentx::release
