// Durations written and read the way Go's time package does ("1m30s",
// "1.5s", "500ms", "2µs"). Configuration files and log lines carry these
// texts, so parsing and formatting must match Go byte for byte.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers (with optional fraction) each followed by a unit among
// "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h".
// "0" alone is accepted. Errors read exactly as Go's:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
// where the quoted text follows Go's quoting (strconv.Quote).
Result<Duration> ParseDuration(std::string_view s);

// Go's Duration.String(): "0s", "1.5s", "1m0s", "1h2m3.4s", "500ms",
// "2µs", "1ns", "-1.5s".
std::string FormatDuration(Duration d);

}  // namespace base
