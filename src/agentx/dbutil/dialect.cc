/*
 * Adapts SQL text to one database type by comparing the normalised name with the few that differ;
 * any other name falls through to the last return of each method. Rebind and BuildSelectWithLimit
 * both get their markers from Placeholder, so the two agree in form. Rebind runs first and numbers
 * from 1, and the limit then takes the next number: 2 for a statement with one "?".
 */
#include "agentx/dbutil/dialect.h"

#include <fmt/format.h>

#include <string>

#include "agentx/dbutil/unicode_case.h"
#include "base/text.h"

namespace agentx::dbutil {
namespace {

// This only spares the walk. A type such as "sqlite" is not listed, yet Rebind returns the same
// text for it, because Placeholder gives "?" back.
bool KeepsQuestionMarks(const std::string& db_type) {
  return db_type.empty() || db_type == "mysql" || db_type == "mariadb";
}

char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Position of the first ASCII-case-insensitive match of `upper_needle`, or
// npos. Searching the original text keeps the position valid for it, which an
// index taken in an upper-cased copy would not be once a rune changed length.
size_t FindIgnoringASCIICase(std::string_view haystack, std::string_view upper_needle) {
  if (upper_needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = 0; i + upper_needle.size() <= haystack.size(); ++i) {
    size_t k = 0;
    while (k < upper_needle.size() && UpperASCII(haystack[i + k]) == upper_needle[k]) ++k;
    if (k == upper_needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

SQLDialect::SQLDialect(std::string_view db_type) : db_type_(ToLowerUnicode(base::TrimSpace(db_type))) {}

SQLDialect NewDialect(std::string_view db_type) { return SQLDialect(db_type); }

std::string SQLDialect::Placeholder(int n) const {
  if (db_type_ == "postgres") return fmt::format("${}", n);
  if (db_type_ == "mssql") return fmt::format("@p{}", n);
  if (db_type_ == "oracle") return fmt::format(":{}", n);
  return "?";
}

std::string SQLDialect::Rebind(std::string_view statement) const {
  if (KeepsQuestionMarks(db_type_)) return std::string(statement);
  std::string out;
  out.reserve(statement.size() + 16);
  int k = 0;
  for (char c : statement) {
    if (c == '?') {
      out += Placeholder(++k);
    } else {
      out += c;
    }
  }
  return out;
}

std::string SQLDialect::NowExpr() const {
  if (db_type_ == "mssql") return "GETDATE()";
  if (db_type_ == "oracle") return "SYSDATE";
  return "NOW()";
}

std::string SQLDialect::BuildSelectWithLimit(std::string_view statement, int n) const {
  const std::string p = Placeholder(n);
  if (db_type_ == "mssql") {
    // The longer head goes first, since "SELECT " also matches the start of "SELECT DISTINCT " and
    // would put TOP before DISTINCT, which SQL Server rejects.
    for (std::string_view head : {std::string_view("SELECT DISTINCT "), std::string_view("SELECT ")}) {
      size_t at = FindIgnoringASCIICase(statement, head);
      if (at == std::string_view::npos) continue;
      size_t cut = at + head.size();
      return std::string(statement.substr(0, cut)) + "TOP (" + p + ") " + std::string(statement.substr(cut));
    }
    return std::string(statement) + " LIMIT " + p;
  }
  if (db_type_ == "oracle") return std::string(statement) + " FETCH FIRST " + p + " ROWS ONLY";
  // With bare "?" markers arguments bind by position, so this last marker takes the last argument
  // and n leaves no trace in the text.
  return std::string(statement) + " LIMIT " + p;
}

}  // namespace agentx::dbutil
