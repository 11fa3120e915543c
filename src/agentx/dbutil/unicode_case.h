// Unicode simple case mapping with Go's strings.ToLower/ToUpper semantics:
// every rune mapped on its own, invalid UTF-8 bytes become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace agentx::dbutil {

std::string ToLowerUnicode(std::string_view s);
std::string ToUpperUnicode(std::string_view s);
// unicode.IsLetter(r) || unicode.IsDigit(r)
bool IsLetterOrDigit(char32_t r);

}  // namespace agentx::dbutil
