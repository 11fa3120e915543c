/*
 * Turns column and type names into comparable text and scores how far two names agree. The type
 * tests and the overlap score all end in Contains, a plain byte search, so case and separators
 * must already be settled by the caller. Case mapping comes from dbutil, trimming and rune
 * decoding from base, and no function keeps state between calls.
 */
#include "agentx/onboarding/tokens.h"

#include "agentx/dbutil/unicode_case.h"
#include "base/text.h"

namespace agentx::onboarding {

std::string NormalizeToken(std::string_view s) {
  std::string lower = dbutil::ToLowerUnicode(base::TrimSpace(s));
  std::string out;
  out.reserve(lower.size());
  // Dropping single bytes is sound in UTF-8: these separators are ASCII and never occur inside a
  // multi-byte character.
  for (char c : lower) {
    if (c == '_' || c == '-' || c == ' ' || c == '.' || c == '/') continue;
    out.push_back(c);
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

bool IsNumericType(std::string_view t) {
  return ContainsAny(t, {"int", "number", "numeric", "decimal", "bigint", "smallint"});
}

bool IsTextType(std::string_view t) {
  return ContainsAny(t, {"char", "text", "clob", "string", "nchar", "nvarchar", "varchar"});
}

bool IsTimeType(std::string_view t) { return ContainsAny(t, {"date", "time", "timestamp", "datetime"}); }

std::vector<std::string> SplitTokens(std::string_view s) {
  std::string spaced(s);
  for (char& c : spaced) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::vector<std::string> out;
  // `rest` is a view into `spaced`, so each piece is copied into `out` before `spaced` goes away.
  std::string_view rest = spaced;
  while (true) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size()) {
      auto d = base::DecodeRune(rest, end);
      // A byte that does not decode stays part of its token and does not end it.
      if (base::IsGoSpace(d.rune) && d.rune != base::kRuneError) break;
      end += static_cast<size_t>(d.size);
    }
    out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return out;
}

// The search is case-sensitive and a repeated token counts each time. Text "recv_phone" against
// "phone no" scores 18: "phone" is found, "no" is not.
int TokenOverlapScore(std::string_view text, std::string_view other) {
  int score = 0;
  for (const auto& tok : SplitTokens(other)) {
    if (Contains(text, tok)) score += 18;
  }
  return score;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string Upper(std::string_view s) { return dbutil::ToUpperUnicode(s); }
std::string Lower(std::string_view s) { return dbutil::ToLowerUnicode(s); }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return dbutil::ToLowerUnicode(a) == dbutil::ToLowerUnicode(b);
}

// `high` is tested first, so it should not lie below `medium`. With 60 and 40, a score of 40 gives
// "medium" and 39 gives "low".
std::string ConfidenceFor(int score, int high, int medium) {
  if (score >= high) return "high";
  if (score >= medium) return "medium";
  return "low";
}

}  // namespace agentx::onboarding
