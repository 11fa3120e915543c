// Names the relay writes into its SQL as they are configured (tables,
// columns, the history table pattern): they must be plain names, so that no
// configured text can change what a statement does.
#include "agentx/config/sql_name.h"

#include <vector>

#include "base/text.h"

namespace agentx::config {
namespace {

bool AsciiNameChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return true;
  // "$" inside a name is allowed by every supported server; at the start it
  // would open a PostgreSQL dollar quote or name a parameter.
  return c == '$' && !first;
}

// One unquoted part: ASCII letters, digits, "_" and "$" (not first), and
// letters beyond ASCII (valid UTF-8, no white space or control character).
bool BarePart(std::string_view part) {
  if (part.empty()) return false;
  for (size_t i = 0; i < part.size();) {
    const unsigned char c = static_cast<unsigned char>(part[i]);
    if (c < 0x80) {
      if (!AsciiNameChar(static_cast<char>(c), i == 0)) return false;
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(part, i);
    if (r.size <= 1 || r.rune == 0xFFFD || base::IsGoSpace(r.rune) || (r.rune >= 0x80 && r.rune < 0xA0)) return false;
    i += r.size;
  }
  return true;
}

// One quoted part: "name", `name` or [name], with no quote of its own kind
// inside (no doubling), no control character and valid UTF-8.
bool QuotedPart(std::string_view part) {
  if (part.size() < 3) return false;
  const char open = part.front(), close = part.back();
  if (!((open == '"' && close == '"') || (open == '`' && close == '`') || (open == '[' && close == ']'))) return false;
  std::string_view inner = part.substr(1, part.size() - 2);
  for (size_t i = 0; i < inner.size();) {
    const unsigned char c = static_cast<unsigned char>(inner[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || inner[i] == close || inner[i] == open) return false;
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(inner, i);
    if (r.size <= 1 || r.rune == 0xFFFD) return false;
    i += r.size;
  }
  return true;
}

// Splits at dots outside quotes.
std::vector<std::string_view> Parts(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '.') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

}  // namespace

bool IsSQLName(std::string_view name, int max_parts) {
  std::vector<std::string_view> parts = Parts(base::TrimSpace(name));
  if (parts.empty() || static_cast<int>(parts.size()) > max_parts) return false;
  for (std::string_view p : parts) {
    if (!BarePart(p) && !QuotedPart(p)) return false;
  }
  return true;
}

std::string HistoryPatternSample(std::string_view pattern) {
  std::string out(base::TrimSpace(pattern));
  for (std::string_view ph : {"${YYYYMM}", "${YYYY}", "${MM}", "${DD}"}) {
    for (size_t at = out.find(ph); at != std::string::npos; at = out.find(ph, at + 1)) out.replace(at, ph.size(), "0");
  }
  return out;
}

}  // namespace agentx::config
