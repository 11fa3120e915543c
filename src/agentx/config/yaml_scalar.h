// How YAML's core schema reads a plain scalar, shared by the decoder and the
// encoder (the encoder quotes every text the decoder would read as something
// other than text). Internal to this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agentx::config::yaml {

// "~", "null", "Null", "NULL" (the empty scalar is null too).
bool IsNullWord(std::string_view s);
// "true"/"True"/"TRUE" and the false forms.
bool IsCoreBool(std::string_view s, bool* v);
// YAML 1.1 words (y, yes, on, n, no, off in their three spellings).
bool IsLegacyBool(std::string_view s, bool* v);
// Go's strconv.ParseInt(s, 0, 64) after underscores are removed: decimal,
// 0x, 0o, 0b and a leading 0 for octal; nullopt when not an int64.
std::optional<int64_t> ParseInt(std::string_view s);
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and .inf/.nan forms.
std::optional<double> ParseFloat(std::string_view s);

}  // namespace agentx::config::yaml
