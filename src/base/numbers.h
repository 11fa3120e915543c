// Integer text as Go's strconv reads it; the one integer parser of the code
// base (flags, YAML scalars and the benchmarks' arguments use it).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace base {

enum class NumError { kSyntax, kRange };

// strconv.ParseInt(s, 0, 64): an optional sign, then decimal, 0x/0o/0b or a
// leading 0 for octal, with "_" allowed between digits. As in Go, the first
// problem met while scanning decides between a syntax and a range error.
std::expected<int64_t, NumError> ParseInt(std::string_view s);

}  // namespace base
