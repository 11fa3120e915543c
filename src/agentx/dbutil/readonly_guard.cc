#include "agentx/dbutil/readonly_guard.h"

#include <array>
#include <string>
#include <vector>

#include "agentx/dbutil/unicode_case.h"
#include "base/text.h"

namespace agentx::dbutil {
namespace {

constexpr std::array<std::string_view, 21> kForbiddenWords = {
    "SET",    "EXEC",   "LOCK",    "CALL",    "DROP",     "GRANT",    "MERGE",
    "ALTER",  "BEGIN",  "COMMIT",  "CREATE",  "DELETE",   "UNLOCK",   "UPDATE",
    "INSERT", "REVOKE", "EXECUTE", "REPLACE", "ROLLBACK", "TRUNCATE", "SAVEPOINT",
};

bool IsForbidden(std::string_view word) {
  for (std::string_view w : kForbiddenWords) {
    if (w == word) return true;
  }
  return false;
}

// Blanks every byte of each single-quoted literal, its quotes included; a
// doubled quote inside a literal is an escaped quote and stays inside.
std::string StripSingleQuotedSQLLiterals(std::string_view s) {
  std::string out(s);
  bool in_literal = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\'') {
      if (in_literal && i + 1 < out.size() && out[i + 1] == '\'') {
        out[i] = ' ';
        out[++i] = ' ';
        continue;
      }
      in_literal = !in_literal;
      out[i] = ' ';
    } else if (in_literal) {
      out[i] = ' ';
    }
  }
  return out;
}

// Maximal runs of letters, digits and "_".
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    bool word_rune = d.rune == '_' || (d.rune != base::kRuneError && IsLetterOrDigit(d.rune));
    if (word_rune && start == std::string_view::npos) start = i;
    if (!word_rune && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += static_cast<size_t>(d.size);
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

}  // namespace

base::Status ValidateReadOnlySelect(std::string_view statement) {
  std::string_view trimmed = base::TrimSpace(statement);
  if (trimmed.empty()) return base::Fail(base::NewError("read-only query is empty"));

  const std::string upper = ToUpperUnicode(trimmed);
  bool starts_with_select = upper.starts_with("SELECT");
  if (starts_with_select && upper.size() > 6) {
    base::DecodedRune next = base::DecodeRune(upper, 6);
    starts_with_select = base::IsGoSpace(next.rune) && next.rune != base::kRuneError;
  }
  if (!starts_with_select) return base::Fail(base::NewError("read-only query must start with SELECT"));

  if (trimmed.find(';') != std::string_view::npos) {
    return base::Fail(base::NewError("read-only query must be a single statement"));
  }
  if (trimmed.find("--") != std::string_view::npos || trimmed.find("/*") != std::string_view::npos ||
      trimmed.find("*/") != std::string_view::npos) {
    return base::Fail(base::NewError("read-only query must not contain SQL comments"));
  }

  const std::string stripped = StripSingleQuotedSQLLiterals(upper);
  const std::vector<std::string_view> words = Words(stripped);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "INTO") return base::Fail(base::NewError("read-only query must not use SELECT INTO"));
    if (w == "FOR" && i + 1 < words.size() && words[i + 1] == "UPDATE") {
      return base::Fail(base::NewError("read-only query must not use FOR UPDATE"));
    }
    if (IsForbidden(w)) {
      return base::Fail(base::Errorf("read-only query contains disallowed token {}", base::Quote(w)));
    }
  }
  return base::Ok();
}

}  // namespace agentx::dbutil
