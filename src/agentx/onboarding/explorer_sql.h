// The explorer's SQL text for each database type: catalog statements with
// bound names, sample and preview statements with quoted identifiers. Pure
// text building; nothing here reaches a database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/onboarding/records.h"
#include "sqldb/sqldb.h"

namespace agentx::onboarding {

// A statement with its bound values.
struct Statement {
  std::string sql;
  std::vector<sqldb::Value> args;
};

// The database kind for a configured type ("mysql" and "mariadb" alike), or
// nullopt for a type discovery does not know. Lower-cased, not trimmed.
std::optional<std::string> DiscoveryKind(std::string_view db_type);

// Strips surrounding blanks, back-quotes, double quotes and brackets.
std::string CleanIdentifier(std::string_view s);
// "schema.table" or "table", each part possibly quoted.
TableRef ParseTableRef(std::string_view text);
// Quoted for the type: [a]]b] on SQL Server, `a``b` on MySQL/MariaDB,
// "a""b" elsewhere.
std::string QuoteIdentifier(std::string_view db_type, std::string_view name);
std::string QuoteTableRef(std::string_view db_type, std::string_view schema, std::string_view name);
std::string PlaceholderFor(std::string_view db_type, int n);
// Empty, or a "__NAME__" placeholder: not a value to filter on.
bool UnresolvedDiscoveryValue(std::string_view value);

// nullopt for an unknown type.
std::optional<Statement> ListTablesStatement(std::string_view db_type);
std::optional<Statement> DescribeTableStatement(std::string_view db_type, std::string_view schema,
                                                std::string_view name);
std::optional<Statement> SampleDistinctStatement(std::string_view db_type, std::string_view schema,
                                                 std::string_view name, std::string_view column, int limit);
// No columns to read: nullopt.
std::optional<Statement> PreviewStatement(std::string_view db_type, const TableSuggestion& s, int limit);

// The mapped columns in field order, then the Kakao payload columns by key;
// each once (compared in upper case), blanks skipped.
std::vector<std::string> OrderedSelectedColumns(const TableSuggestion& s);

}  // namespace agentx::onboarding
