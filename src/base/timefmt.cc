/*
 * Turns nanosecond timestamps into text in several fixed layouts and reads RFC 3339 text back. The
 * Go-style formatters take the UTC offset for the instant, let ToCivil shift it into calendar
 * fields, and append the pieces to one string; FormatLocal leaves the fields and layout to the C
 * library. ParseRFC3339 eats one element after another from the front of a view, stops at the
 * first that fails, and computes the instant only once the whole text has been accepted.
 */
#include "base/timefmt.h"

#include <time.h>

#include <cstdio>
#include <optional>

namespace base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Only quoted in error texts; the parser does not interpret it.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};

// Calendar fields of t shifted by offset seconds. Works in whole seconds so
// that no instant Time can hold overflows on the shift.
Civil ToCivil(Time t, int offset_seconds) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 are moved down to a non-negative fraction:
  // -1 ns gives 0 s and -1, then -1 s and 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  secs += offset_seconds;
  int64_t day = secs / 86400;
  int64_t in_day = secs % 86400;
  // The same floor for days: second -1 becomes day -1 and 86399 within it, which is 23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --day;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(day))};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(in_day / 3600),
               static_cast<unsigned>(in_day / 60 % 60),
               static_cast<unsigned>(in_day % 60),
               nanos};
}

struct LocalZone {
  int offset_seconds = 0;
  std::string abbreviation;
};

int64_t FloorSeconds(Time t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

// The offset is the one in force at t, so one zone can give different values in summer and winter.
// An instant the C library cannot convert falls back to UTC.
LocalZone LocalZoneAt(Time t) {
  // The C library reads the zone rules once, on first use, and hands out
  // pointers to names it allocated then; doing that first read under a
  // static initialiser orders it before every thread that reads those names.
  static const bool zone_loaded = (tzset(), true);
  (void)zone_loaded;
  const time_t secs = static_cast<time_t>(FloorSeconds(t));
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  // The width is a minimum: 7 at width 3 becomes 007, and a longer number is kept whole.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// "2006-01-02" + sep + "15:04:05"
void AppendDateTime(std::string& out, const Civil& c, char sep) {
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += sep;
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
}

// Go's ".999999999": trailing zeros dropped, nothing when zero.
void AppendTrimmedFraction(std::string& out, int64_t nanos) {
  // Without this return the loop below would strip all nine zeros and leave a lone dot. 120000000
  // becomes .120000000 and then .12.
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof(buf), ".%09lld", static_cast<long long>(nanos));
  std::string_view frac(buf);
  while (frac.back() == '0') frac.remove_suffix(1);
  out += frac;
}

// Go's "Z07:00" (colon) and "-0700" (no colon) zone forms.
void AppendOffset(std::string& out, int offset_seconds, bool zulu_if_zero, bool colon) {
  if (zulu_if_zero && offset_seconds == 0) {
    out += 'Z';
    return;
  }
  int zone = offset_seconds / 60;
  // The sign is taken off before the split, so hours and minutes both come out positive: -12600 s
  // is -210 min, then 3 and 30, written -03:30.
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  if (colon) out += ':';
  AppendInt(out, zone % 60, 2);
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (fixed: exactly two).
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  // s moves forward only on success. With fixed unset, "9:" gives 9 and leaves the colon; with it
  // set, the same text fails.
  if (!IsDigitAt(s, 0)) return std::nullopt;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, as it indexes the table; ParseRFC3339 has refused others before it calls.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

// The time package's quoting in parse errors.
std::string QuoteTimeText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Works on bytes, not runes: é comes out as \xc3\xa9. The unsigned type keeps bytes from 0x80 up
  // positive, so the shift gives a valid index into kHex.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatLogTime(Time t) {
  const LocalZone zone = LocalZoneAt(t);
  const Civil c = ToCivil(t, zone.offset_seconds);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c, 'T');
  out += '.';
  // Milliseconds are cut, not rounded, so 999999999 gives 999 and cannot carry into the next
  // second.
  AppendInt(out, c.nanos / 1000000, 3);
  AppendOffset(out, zone.offset_seconds, true, true);
  return out;
}

std::string FormatRFC3339(Time t, bool utc) {
  // A local zone at offset 0 also prints Z, so the text does not tell it from UTC.
  const int offset = utc ? 0 : LocalZoneAt(t).offset_seconds;
  std::string out;
  AppendDateTime(out, ToCivil(t, offset), 'T');
  AppendOffset(out, offset, true, true);
  return out;
}

std::string FormatRFC3339Nano(Time t) {
  const Civil c = ToCivil(t, 0);
  std::string out;
  AppendDateTime(out, c, 'T');
  AppendTrimmedFraction(out, c.nanos);
  out += 'Z';
  return out;
}

std::string FormatRFC3339NanoLocal(Time t) {
  const int offset = LocalZoneAt(t).offset_seconds;
  const Civil c = ToCivil(t, offset);
  std::string out;
  AppendDateTime(out, c, 'T');
  AppendTrimmedFraction(out, c.nanos);
  AppendOffset(out, offset, true, true);
  return out;
}

std::string FormatGoTimeString(Time t) {
  const LocalZone zone = LocalZoneAt(t);
  const Civil c = ToCivil(t, zone.offset_seconds);
  std::string out;
  AppendDateTime(out, c, ' ');
  AppendTrimmedFraction(out, c.nanos);
  out += ' ';
  AppendOffset(out, zone.offset_seconds, false, false);
  out += ' ';
  // A zone without a name gets its offset a second time, as in +0300 +0300.
  if (!zone.abbreviation.empty()) {
    out += zone.abbreviation;
  } else {
    AppendOffset(out, zone.offset_seconds, false, false);
  }
  return out;
}

std::string FormatLocal(Time t, const char* strftime_layout) {
  const time_t secs = static_cast<time_t>(FloorSeconds(t));
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[256];
  // strftime returns 0 when the text and its terminator do not fit in 256 bytes; the result is
  // then empty.
  const size_t n = std::strftime(buf, sizeof(buf), strftime_layout, &tm);
  return std::string(buf, n);
}

// Follows Go's general layout parser for the RFC 3339 layout, which also
// takes a fraction after the seconds ('.' or ','), a one-digit hour and
// zone offsets up to 24:60; its error texts name the layout element that
// failed.
Result<ParsedTime> ParseRFC3339(std::string_view value) {
  // value shrinks as elements are read, so the whole input is kept for the error texts.
  const std::string_view original = value;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Fail(Error("parsing time " + QuoteTimeText(original) + " as " + QuoteTimeText(kRFC3339Layout) +
                      ": cannot parse " + QuoteTimeText(rest) + " as " + QuoteTimeText(elem)));
  };
  auto message = [&](std::string_view text) {
    return Fail(Error("parsing time " + QuoteTimeText(original) + std::string(text)));
  };
  auto skip = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  // "2006"
  if (value.size() < 4) return cannot(value, "2006");
  int64_t year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigitAt(value, static_cast<size_t>(i))) return cannot(value, "2006");
    year = year * 10 + (value[static_cast<size_t>(i)] - '0');
  }
  value.remove_prefix(4);

  // "-01"
  if (!skip('-')) return cannot(value, "-");
  std::string_view hold = value;
  auto month = GetNum(value, true);
  if (!month) return cannot(hold, "01");
  if (*month <= 0 || *month > 12) return message(": month out of range");

  // "-02"; the day is checked against the month at the end.
  if (!skip('-')) return cannot(value, "-");
  hold = value;
  auto day = GetNum(value, true);
  if (!day) return cannot(hold, "02");

  // "T15"
  if (!skip('T')) return cannot(value, "T");
  hold = value;
  auto hour = GetNum(value, false);
  if (!hour) return cannot(hold, "15");
  if (*hour >= 24) return message(": hour out of range");

  // ":04"
  if (!skip(':')) return cannot(value, ":");
  hold = value;
  auto minute = GetNum(value, true);
  if (!minute) return cannot(hold, "04");
  if (*minute >= 60) return message(": minute out of range");

  // ":05" and an optional fraction
  if (!skip(':')) return cannot(value, ":");
  hold = value;
  auto second = GetNum(value, true);
  if (!second) return cannot(hold, "05");
  if (*second >= 60) return message(": second out of range");
  int64_t nanos = 0;
  // A separator without a digit after it is left in place, and the zone step then rejects it.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
    size_t n = 2;
    while (IsDigitAt(value, n)) ++n;
    // Digits past the ninth are dropped.
    const size_t used = std::min<size_t>(n, 10);
    // Index 0 is the separator. For .25, n and used are 3: the digits give 25, and seven more
    // steps of ten make 250000000.
    for (size_t i = 1; i < used; ++i) nanos = nanos * 10 + (value[i] - '0');
    for (size_t i = used; i < 10; ++i) nanos *= 10;
    // Removes n and not used, or the dropped digits would be taken for the zone.
    value.remove_prefix(n);
  }

  // "Z07:00"
  hold = value;
  bool zulu = false;
  int offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    zulu = true;
  } else {
    if (value.size() < 6 || value[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    const char sign = value[0];
    value.remove_prefix(6);
    auto hr = GetNum(hh, true);
    std::optional<int> mn;
    if (hr) mn = GetNum(mm, true);
    // Range errors come before the check of shape and sign: +25:xx reports the hour, +05:xx the
    // whole zone text.
    if (hr && *hr > 24) return message(": time zone offset hour out of range");
    if (mn && *mn > 60) return message(": time zone offset minute out of range");
    if (!hr || !mn || (sign != '+' && sign != '-')) return cannot(hold, "Z07:00");
    offset = (*hr * 60 + *mn) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!value.empty()) return message(": extra text: " + QuoteTimeText(value));
  // February needs the year as well as the month: day 29 passes for 2024 and fails for 2023.
  if (*day < 1 || *day > DaysIn(*month, year)) return message(": day out of range");

  // Seconds first: years far from 1970 do not fit in int64 nanoseconds,
  // which is all Time holds.
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Local time minus its offset is UTC: 1970-01-01T09:00:00+09:00 gives 32400 - 32400 = 0.
  const int64_t unix_seconds =
      std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  constexpr int64_t kLimit = INT64_MAX / 1000000000;
  if (unix_seconds < -kLimit - 1 || unix_seconds > kLimit) return message(": time out of range");
  int64_t ns = 0;
  // The test above works in whole seconds; this one catches the last part second: 9223372036 s
  // passes, but with 900000000 ns the sum exceeds INT64_MAX, which ends in 854775807.
  if (__builtin_mul_overflow(unix_seconds, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return message(": time out of range");
  }
  const Time t = FromUnixNanos(ns);
  // zulu keeps Z apart from +00:00, as both have offset 0.
  return ParsedTime{t, offset, zulu};
}

}  // namespace base
