/*
 * Reads the text forms in which databases and drivers give a timestamp, and formats times and
 * clock differences for the report. A Scan cursor moves over the text while DateTime and Offset
 * take their parts from it; Make then joins both into a UTC instant that keeps its offset. Text
 * without a zone is read in the host's zone, so such results depend on the process's TZ setting. A
 * form counts as matched only when the whole text has been used up.
 */
#include <time.h>

#include <chrono>

#include "agentx/doctor/doctor.h"
#include "base/duration.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::doctor {
namespace {

using namespace std::chrono;

// A cursor over the text being parsed.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i == s.size(); }
  bool Char(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Reads exactly n digits, or fails and leaves the cursor where it was; "5-" with n = 2 gives
  // nullopt.
  std::optional<int> Digits(size_t n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

// The three spellings of one offset: "+09:00", "+0900" and "+09".
enum class ZoneForm { kColon, kCompact, kHoursOnly };

// "Z" or a signed offset in the given form; nullopt when none is there.
std::optional<int> Offset(Scan& sc, bool allow_z, std::initializer_list<ZoneForm> forms) {
  if (allow_z && sc.Char('Z')) return 0;
  if (sc.i >= sc.s.size() || (sc.s[sc.i] != '+' && sc.s[sc.i] != '-')) return std::nullopt;
  const int sign = sc.s[sc.i] == '-' ? -1 : 1;
  const size_t start = sc.i++;
  auto hh = sc.Digits(2);
  if (!hh) return std::nullopt;
  for (ZoneForm f : forms) {
    // Each form is tried on a copy, so a failed attempt does not move the real cursor. kHoursOnly
    // matches whatever follows the hours, so it has to come last: tried first on "+09:00" it would
    // leave ":00" unread.
    Scan t = sc;
    std::optional<int> mm;
    if (f == ZoneForm::kColon && t.Char(':')) mm = t.Digits(2);
    if (f == ZoneForm::kCompact) mm = t.Digits(2);
    if (f == ZoneForm::kHoursOnly) mm = 0;
    if (mm && *mm < 60) {
      sc = t;
      // "-0230" gives -(2 * 3600 + 30 * 60) = -9000 seconds.
      return sign * (*hh * 3600 + *mm * 60);
    }
  }
  sc.i = start;
  return std::nullopt;
}

struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos = 0;
};

std::optional<sys_time<nanoseconds>> ToUTC(const Civil& c, int offset_seconds) {
  year_month_day ymd{year(c.year), month(static_cast<unsigned>(c.month)), day(static_cast<unsigned>(c.day))};
  // Rejects days the calendar lacks, such as 2024-02-30, and also hour 24 and leap second 60. The
  // chrono types would not reject them on their own.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  auto t = sys_days(ymd) + hours(c.hour) + minutes(c.minute) + seconds(c.second) + nanoseconds(c.nanos);
  // Local time is UTC plus offset, so the offset is subtracted: 09:30 at +32400 seconds is 00:30
  // UTC.
  return t - seconds(offset_seconds);
}

// The host's offset at the wall-clock time `c`.
int LocalOffset(const Civil& c) {
  tm t{};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  // -1 lets mktime work out whether daylight saving time applies at that date.
  t.tm_isdst = -1;
  // mktime shifts impossible dates to a valid one instead of failing. That does no harm here,
  // because Make passes the unshifted fields to ToUTC, which rejects them.
  const time_t tt = ::mktime(&t);
  tm local{};
  ::localtime_r(&tt, &local);
  return static_cast<int>(local.tm_gmtoff);
}

// Date, separator, time and an optional fraction of any length.
std::optional<Civil> DateTime(Scan& sc, char sep) {
  Civil c{};
  auto y = sc.Digits(4);
  if (!y || !sc.Char('-')) return std::nullopt;
  auto mo = sc.Digits(2);
  if (!mo || !sc.Char('-')) return std::nullopt;
  auto d = sc.Digits(2);
  if (!d || !sc.Char(sep)) return std::nullopt;
  auto h = sc.Digits(2);
  if (!h || !sc.Char(':')) return std::nullopt;
  auto mi = sc.Digits(2);
  if (!mi || !sc.Char(':')) return std::nullopt;
  auto s = sc.Digits(2);
  if (!s) return std::nullopt;
  c = {*y, *mo, *d, *h, *mi, *s, 0};
  if (sc.Char('.')) {
    size_t n = 0;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits scale is 0 and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (sc.i < sc.s.size() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
      c.nanos += (sc.s[sc.i] - '0') * scale;
      scale /= 10;
      ++sc.i;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  return c;
}

// Skips a name of 3 to 5 letters. It is not interpreted, since the numeric offset before it
// already fixes the time.
bool ZoneAbbreviation(Scan& sc) {
  size_t n = 0;
  while (sc.i < sc.s.size() && ((sc.s[sc.i] >= 'A' && sc.s[sc.i] <= 'Z') || (sc.s[sc.i] >= 'a' && sc.s[sc.i] <= 'z'))) {
    ++sc.i;
    ++n;
  }
  return n >= 3 && n <= 5;
}

std::optional<ZonedTime> Make(const Civil& c, std::optional<int> offset) {
  const int off = offset ? *offset : LocalOffset(c);
  auto t = ToUTC(c, off);
  if (!t) return std::nullopt;
  return ZonedTime{*t, off};
}

std::optional<ZonedTime> TryForms(std::string_view text) {
  {  // "T" forms with Z or ±hh:mm
    Scan sc{text};
    if (auto c = DateTime(sc, 'T')) {
      // The "T" form must carry a zone; without one the text falls through and fails on the space
      // separator below.
      auto off = Offset(sc, true, {ZoneForm::kColon});
      if (off && sc.Done()) return Make(*c, off);
    }
  }
  Scan sc{text};
  auto c = DateTime(sc, ' ');
  if (!c) return std::nullopt;
  if (sc.Done()) return Make(*c, std::nullopt);
  Scan zoned = sc;
  // After a second space only the compact offset with an abbreviation is accepted, so "+0900"
  // alone is refused here.
  if (zoned.Char(' ')) {  // " ±hhmm ABBR"
    auto off = Offset(zoned, false, {ZoneForm::kCompact});
    if (off && zoned.Char(' ') && ZoneAbbreviation(zoned) && zoned.Done()) return Make(*c, off);
    return std::nullopt;
  }
  auto off = Offset(sc, true, {ZoneForm::kColon});
  if (off && sc.Done()) return Make(*c, off);
  return std::nullopt;
}

}  // namespace

base::Result<ZonedTime> ParseDBTimeString(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (auto z = TryForms(t)) return *z;
  return base::Fail(base::Errorf("unsupported DB time value {}", base::Quote(t)));
}

// The text form a driver gives a timestamp column: like the database's own
// text forms, plus the "+hh" offset PostgreSQL writes for timestamptz.
base::Result<ZonedTime> ParseDriverTime(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  Scan sc{t};
  if (auto c = DateTime(sc, ' ')) {
    auto off = Offset(sc, false, {ZoneForm::kColon, ZoneForm::kCompact, ZoneForm::kHoursOnly});
    if (off && sc.Done()) {
      if (auto z = Make(*c, off)) return *z;
    }
  }
  // Forms without a zone, with "Z" or with "T" are left to the general parser, which also supplies
  // the error.
  return ParseDBTimeString(t);
}

std::string FormatZoned(const ZonedTime& t) {
  // Shifts the instant back to the local time of its offset. floor drops the fraction and also
  // rounds downward before 1970, where a plain cast would round toward zero.
  const auto local = floor<seconds>(t.time) + seconds(t.offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.offset_seconds == 0) return out + "Z";
  const int a = std::abs(t.offset_seconds);
  return out + fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string FormatSkew(base::Duration skew) {
  const int64_t ns = skew.count();
  const int64_t sec = 1000000000;
  int64_t r = ns / sec;
  const int64_t rem = ns % sec;
  // Halves round away from zero: 1500 ms becomes 2s and -1500 ms becomes -2s. The remainder has
  // the sign of ns, hence the two tests.
  if (rem >= sec / 2) ++r;
  if (rem <= -sec / 2) --r;
  return base::FormatDuration(seconds(r));
}

}  // namespace agentx::doctor
