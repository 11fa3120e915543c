// Wall-clock times in Go's text forms: RFC 3339 (with "Z" or a numeric
// offset), RFC 3339 with nanoseconds, the log's millisecond local time and
// Go's time.String() form. Local time follows
// the process time zone (TZ, via localtime_r).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current wall-clock time.
Time Now();

// Unix nanoseconds <-> Time.
inline Time FromUnixNanos(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }

// Local time, exactly three fractional digits (truncated), "Z" when the
// local offset is zero, else ±hh:mm: "2026-12-16T18:16:49.123+09:00".
std::string FormatLogTime(Time t);

// Go's time.RFC3339 ("2006-01-02T15:04:05Z07:00"), whole seconds
// (truncated). utc=true formats in UTC ("...Z"); false in local time.
std::string FormatRFC3339(Time t, bool utc = true);

// Go's time.RFC3339Nano of t.UTC(): fraction with trailing zeros trimmed
// and no dot at all when the fraction is zero: "2026-12-16T09:16:49.1234Z".
std::string FormatRFC3339Nano(Time t);
// The same in local time, with the local offset ("Z" when it is zero):
// "2026-12-16T18:16:49.1234+09:00".
std::string FormatRFC3339NanoLocal(Time t);

// Go's Time.String() in local time:
// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction trimmed as in Go).
std::string FormatGoTimeString(Time t);

// strftime-style local-time formatting (layout as for strftime), for
// file names and human-facing texts.
std::string FormatLocal(Time t, const char* strftime_layout);

struct ParsedTime {
  Time time;               // the instant
  int offset_seconds = 0;  // the zone offset written in the text
  bool zulu = false;       // the text said "Z"
};

// Go's time.Parse(time.RFC3339, s), including its leniencies (a fraction
// after the seconds with '.' or ',', digits past nanoseconds dropped, a
// one-digit hour): "2006-01-02T15:04:05Z",
// "2006-01-02T15:04:05.123456789+09:00". Errors read as Go's, e.g.
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2026-13-01T00:00:00Z": month out of range
// plus `parsing time "...": time out of range` for instants Time cannot
// hold (outside about 1678..2262).
Result<ParsedTime> ParseRFC3339(std::string_view s);

// The time package's own quoting in its error texts (not strconv.Quote):
// bytes outside printable ASCII as \x escapes, '"' and '\\' backslashed.
std::string QuoteTimeText(std::string_view s);

}  // namespace base
