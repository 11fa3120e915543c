/*
 * Maps the case of UTF-8 text one rune at a time through utf8proc, and tells letters and digits
 * from other runes. Both case functions share one loop that decodes, maps and appends, and differ
 * in the mapping they pass to it.
 */
#include "agentx/dbutil/unicode_case.h"

#include <utf8proc.h>

#include "base/text.h"

namespace agentx::dbutil {
namespace {

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    // A size of 0 would leave i where it is and the loop would not end.
    if (d.size == 0) break;
    // The error rune bypasses map and is appended as it stands.
    base::AppendRune(out, d.rune == base::kRuneError ? d.rune : map(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  return MapRunes(s,
                  [](char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); });
}

std::string ToUpperUnicode(std::string_view s) {
  return MapRunes(s,
                  [](char32_t r) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))); });
}

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  // Beyond ASCII, decimal digits (ND) count but letter numbers and other numerals do not.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace agentx::dbutil
