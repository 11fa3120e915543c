// Stored timestamps: RFC 3339 in UTC ending in "Z"; a zero sub-second part
// is left out, any other is written without trailing zeros. A record read back
// remembers whether its text said "Z", because a numeric offset (even
// "+00:00") is not a valid stored time. An absent time is Go's zero time,
// written "0001-01-01T00:00:00Z". Values; thread-compatible.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::durable {

struct Timestamp {
  base::Time time{};
  bool present = false;  // false: the zero time
  bool utc = true;       // the text ended in "Z"

  static Timestamp UTC(base::Time t) { return Timestamp{t, true, true}; }
  static Timestamp Now() { return UTC(base::Now()); }

  // Not the zero time and held in UTC: what every stored record requires.
  bool Valid() const { return present && utc; }
  bool IsZero() const { return !present; }
  // Same instant, whatever zone it was written in.
  bool SameInstant(const Timestamp& o) const { return present == o.present && (!present || time == o.time); }
  bool operator==(const Timestamp&) const = default;
};

// "2026-12-16T09:16:49.1234Z"; the zero time as "0001-01-01T00:00:00Z". A
// time read with an offset is written back in UTC.
std::string FormatTimestamp(const Timestamp& t);

// RFC 3339 as Go's time.Time decodes it from JSON. "0001-01-01T00:00:00Z"
// is the zero time; other instants outside about 1678..2262 are refused.
base::Result<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace agentx::durable
