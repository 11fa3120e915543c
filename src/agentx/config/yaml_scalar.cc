/*
 * Decides by exact spelling whether a plain scalar is a null, a boolean, an integer or a float.
 * The functions keep no state and do not consult each other, so one text can satisfy several: "12"
 * is a valid float too, and a caller that wants integers kept must ask ParseInt before ParseFloat.
 */
#include "agentx/config/yaml_scalar.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/numbers.h"

namespace agentx::config::yaml {
namespace {

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

bool IsNullWord(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Go's strconv.ParseInt(s, 0, 64) after YAML's underscore removal.
std::optional<int64_t> ParseInt(std::string_view text) {
  auto v = base::ParseInt(WithoutUnderscores(text));
  if (!v) return std::nullopt;
  return *v;
}

// YAML's float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// .inf and .nan spellings.
std::optional<double> ParseFloat(std::string_view text) {
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  // NaN is compared before a sign is stripped, so "-.nan" does not match here and later fails for
  // want of digits after the dot.
  for (std::string_view w : kNaN) {
    if (text == w) return std::numeric_limits<double>::quiet_NaN();
  }
  std::string_view body = text;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  for (std::string_view w : kInf) {
    if (body == w) return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  const std::string s = WithoutUnderscores(text);
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs digits after it, a dot that follows digits does not: ".5" and "5." pass,
    // "." is refused.
    if (digits() == 0) return std::nullopt;
  } else {
    if (digits() == 0) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // strtod alone would also take "0x10" or "infinity"; the scan of "0x10" stops at the x, short of
  // the end, and refuses it.
  if (i != s.size()) return std::nullopt;
  // strtod leaves errno alone on success, so a stale ERANGE would refuse a good number. "1e999"
  // sets it and gives nullopt.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// *v is written only on a match; on false the caller's value stands.
bool IsCoreBool(std::string_view s, bool* v) {
  if (s == "true" || s == "True" || s == "TRUE") {
    *v = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    *v = false;
    return true;
  }
  return false;
}

// YAML 1.1 words, accepted where a boolean is expected.
bool IsLegacyBool(std::string_view s, bool* v) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) {
      *v = true;
      return true;
    }
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) {
      *v = false;
      return true;
    }
  }
  return false;
}

}  // namespace agentx::config::yaml
