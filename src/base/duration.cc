/*
 * Converts between duration text and a signed 64-bit nanosecond count. Parsing eats the text from
 * the front, one number and unit at a time, with the leading helpers shortening the caller's view
 * as they go. Formatting runs the other way and fills a buffer from its end, lowest digit first.
 * Both work on an unsigned magnitude and apply the sign last, because the most negative count has
 * no positive int64_t counterpart.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/timefmt.h"

namespace base {
namespace {

// One more than the largest int64_t: only a negative duration may reach it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading [0-9]*; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Testing before the multiply keeps x * 10 + 9 within uint64_t, so the exact test that follows
    // sees a value that has not wrapped.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction; digits beyond what fits only stop adding
// precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still walked over, so that the unit comes next in s.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // scale counts only the digits kept in x: "25" gives x = 25 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction v/10^prec (".12", trailing zeros and a bare dot
// omitted) before position w of buf; returns v/10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // 1500000000 with prec 9 writes ".5" and returns 1; with prec 0 nothing is written and v comes
  // back unchanged.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + QuoteTimeText(orig))); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t len = s.size();
      LeadingFraction(s, f, scale);
      post = len != s.size();
    }
    // Digits on one side of the dot are enough: "5.s" and ".5s" pass, "." does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteTimeText(orig)));
    // The unit is all text up to the next digit or dot, so "1h-1m" fails on the unit "h-".
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitNanos(u);
    if (!unit) {
      return Fail(Error("time: unknown unit " + QuoteTimeText(u) + " in duration " + QuoteTimeText(orig)));
    }
    // Dividing the limit avoids overflow in the product; for hours v may be at most 2562047.
    if (v > kMaxMagnitude / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // A double is exact enough here: f*unit/scale is at most 3.6e12 (an hour).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // Unsigned negation also covers d = 2^63, which becomes the smallest int64_t.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  // Longest: "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof(buf);
  const int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  if (neg) u = 0 - u;

  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // Bytes go in back to front, so the second UTF-8 byte comes first.
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    // 90 minutes is 5400 seconds: 0 is written here, then 30 minutes and 1 hour, giving "1h30m0s".
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace base
