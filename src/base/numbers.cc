/*
 * Converts integer text to an int64_t in one pass: sign and base prefix are stripped, digits
 * gather in an unsigned 64-bit magnitude, and the limit for the sign is applied at the end.
 * Underscores are skipped in that pass. A second scan of the untouched input checks their
 * placement only after every digit was accepted, so a bad digit or a 64-bit overflow is reported
 * first.
 */
#include "base/numbers.h"

#include <cstdint>

namespace base {
namespace {

// Go's underscoreOK: '_' only between digits, or between a base prefix and
// a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      // The prefix counts as a digit, so "0x_1" passes while "_1" fails.
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// strconv.ParseInt(s, 0, 64): sign, 0x/0o/0b prefixes, a leading 0 for
// octal, '_' digit separators. Like Go, the first problem met while
// scanning decides between a syntax and a range error.
std::expected<int64_t, NumError> ParseInt(std::string_view s0) {
  auto syntax = [] { return std::unexpected(NumError::kSyntax); };
  auto range = [] { return std::unexpected(NumError::kRange); };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it. A bare "0x" is taken as octal, where 'x' is digit 33 and
    // a syntax error.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d;
    const char lc = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<uint64_t>(lc - 'a' + 10);
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    // Tested before multiplying, so v cannot wrap. In base 10 with v = 1844674407370955161, d = 5
    // just fits and d = 6 is out of range.
    if (v > (UINT64_MAX - d) / base) return range();
    v = v * base + d;
  }
  if (underscores && !UnderscoresOK(s0)) return syntax();
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return range();
  // For "-9223372036854775808" v is 2^63; negating it while unsigned avoids signed overflow and
  // gives INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace base
