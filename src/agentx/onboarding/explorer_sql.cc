/*
 * Turns a database type and names into SQL text plus the values to bind. DiscoveryKind gates the
 * list, describe and sample builders, so an unknown type yields nullopt there; PreviewStatement
 * only lower-cases the type and goes on. Names compared with catalog columns are bound as
 * arguments, while names used as identifiers pass through CleanIdentifier and QuoteIdentifier.
 * Since "?" markers carry no number, arguments must be added in the order their markers appear.
 */
#include "agentx/onboarding/explorer_sql.h"

#include <set>

#include <fmt/format.h>

#include "agentx/dbutil/dialect.h"
#include "agentx/onboarding/fields.h"
#include "agentx/onboarding/tokens.h"

namespace agentx::onboarding {
namespace {

// Doubles each occurrence of the quote character and leaves the rest alone: a]b with ']' gives
// a]]b. The caller adds the outer quotes.
std::string Replace(std::string_view s, char quote) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  return out;
}

// The views may point at temporaries such as "AND table_name = " + p1, which live until the
// calling expression ends, so the text is copied into an owned string here.
std::string Lines(std::initializer_list<std::string_view> clauses) {
  std::string out;
  for (auto c : clauses) {
    if (!out.empty()) out += "\n  ";
    out += c;
  }
  return out;
}

// The characters form a set, not matched pairs, so either end may lose a different number of them.
// Text made only of these characters ends with b == e and gives an empty string.
std::string StripAll(std::string_view s, std::string_view chars) {
  size_t b = 0, e = s.size();
  while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
  while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(b, e - b));
}

// A missing key and a key mapped to "" look the same to callers, which treat both as unmapped.
std::string MapValue(const StringMap& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::optional<std::string> DiscoveryKind(std::string_view db_type) {
  std::string t = Lower(db_type);
  if (t == "mysql" || t == "mariadb" || t == "postgres" || t == "mssql" || t == "oracle") return t;
  return std::nullopt;
}

// Each kind is peeled once, in this order, so "[a]" inside double quotes comes out as a. Quote
// characters in the middle stay, and QuoteIdentifier escapes them later.
std::string CleanIdentifier(std::string_view s) {
  std::string out = Trim(s);
  out = StripAll(out, "`");
  out = StripAll(out, "\"");
  return StripAll(out, "[]");
}

// Cleaning runs before and after the split. [dbo].[SMS_SEND] first becomes dbo].[SMS_SEND, then
// splits into dbo] and [SMS_SEND, and the second cleaning removes the leftover brackets. The first
// dot decides, so a.b.c gives schema a and name b.c.
TableRef ParseTableRef(std::string_view text) {
  std::string cleaned = CleanIdentifier(Trim(text));
  size_t dot = cleaned.find('.');
  if (dot == std::string::npos) return {"", cleaned};
  return {CleanIdentifier(cleaned.substr(0, dot)), CleanIdentifier(cleaned.substr(dot + 1))};
}

// Cleaning first keeps an already quoted name from being quoted twice.
std::string QuoteIdentifier(std::string_view db_type, std::string_view name) {
  std::string t = Lower(db_type);
  std::string c = CleanIdentifier(name);
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "x" + str.
  char open = '"', close = '"';
  if (t == "mssql") {
    open = '[';
    close = ']';
  } else if (t == "mysql" || t == "mariadb") {
    open = close = '`';
  }
  std::string out(1, open);
  // Only the closing character can end the identifier early, so an inner '[' needs no doubling on
  // SQL Server.
  out += Replace(c, close);
  out.push_back(close);
  return out;
}

// An empty schema leaves the name unqualified, so the server resolves it by its own default.
std::string QuoteTableRef(std::string_view db_type, std::string_view schema, std::string_view name) {
  std::string t = Lower(db_type);
  if (t == "mysql" || t == "mariadb" || schema.empty()) return QuoteIdentifier(t, name);
  return QuoteIdentifier(t, schema) + "." + QuoteIdentifier(t, name);
}

// Numbering starts at 1. Numbered markers may appear in the text in another order than their
// values; "?" ignores n.
std::string PlaceholderFor(std::string_view db_type, int n) {
  std::string t = Lower(db_type);
  if (t == "oracle") return fmt::format(":{}", n);
  if (t == "postgres") return fmt::format("${}", n);
  if (t == "mssql") return fmt::format("@p{}", n);
  return "?";
}

bool UnresolvedDiscoveryValue(std::string_view value) {
  std::string v = Trim(value);
  if (v.empty()) return true;
  // Both tests may match the same characters, so "__" and "___" count as placeholders too, while
  // "__x" does not.
  return v.size() >= 2 && v.starts_with("__") && v.ends_with("__");
}

std::optional<Statement> ListTablesStatement(std::string_view db_type) {
  auto kind = DiscoveryKind(db_type);
  if (!kind) return std::nullopt;
  // This form returns one column, the name alone; the other types return the schema or owner
  // first.
  if (*kind == "mysql" || *kind == "mariadb") {
    return Statement{Lines({"SELECT table_name", "FROM information_schema.tables", "WHERE table_schema = DATABASE()",
                            "AND table_type = 'BASE TABLE'", "ORDER BY table_name"}),
                     {}};
  }
  if (*kind == "postgres") {
    return Statement{Lines({"SELECT table_schema, table_name", "FROM information_schema.tables",
                            "WHERE table_catalog = current_database()",
                            "AND table_schema NOT IN ('pg_catalog', 'information_schema')",
                            "AND table_type = 'BASE TABLE'", "ORDER BY table_schema, table_name"}),
                     {}};
  }
  if (*kind == "mssql") {
    return Statement{
        Lines({"SELECT table_schema, table_name", "FROM information_schema.tables", "WHERE table_catalog = DB_NAME()",
               "AND table_type = 'BASE TABLE'", "ORDER BY table_schema, table_name"}),
        {}};
  }
  // Oracle is the only kind left here, because DiscoveryKind lets just five names through.
  return Statement{
      Lines({"SELECT owner, table_name", "FROM all_tables",
             "WHERE owner NOT IN ('SYS', 'SYSTEM', 'XDB', 'CTXSYS', 'MDSYS', 'ORDSYS')", "ORDER BY owner, table_name"}),
      {}};
}

std::optional<Statement> DescribeTableStatement(std::string_view db_type, std::string_view schema,
                                                std::string_view name) {
  auto kind = DiscoveryKind(db_type);
  if (!kind) return std::nullopt;
  const std::string p1 = PlaceholderFor(*kind, 1), p2 = PlaceholderFor(*kind, 2);
  const std::string ansi_cols = "SELECT column_name, data_type, is_nullable, character_maximum_length";
  if (*kind == "mysql" || *kind == "mariadb") {
    // The connection's database is the schema; a given schema is not used.
    return Statement{Lines({ansi_cols, "FROM information_schema.columns", "WHERE table_schema = DATABASE()",
                            "AND table_name = " + p1, "ORDER BY ordinal_position"}),
                     {sqldb::Value(name)}};
  }
  if (*kind == "postgres" || *kind == "mssql") {
    std::string catalog = *kind == "postgres" ? "current_database()" : "DB_NAME()";
    std::string default_schema = *kind == "postgres" ? "public" : "dbo";
    return Statement{Lines({ansi_cols, "FROM information_schema.columns", "WHERE table_catalog = " + catalog,
                            "AND table_schema = " + p1, "AND table_name = " + p2, "ORDER BY ordinal_position"}),
                     {sqldb::Value(schema.empty() ? std::string_view(default_schema) : schema), sqldb::Value(name)}};
  }
  // Oracle stores unquoted names in upper case, so UPPER lets tb_notice_log match TB_NOTICE_LOG.
  if (!schema.empty()) {
    return Statement{
        Lines({"SELECT column_name, data_type, nullable, data_length", "FROM all_tab_columns",
               "WHERE owner = UPPER(" + p1 + ")", "AND table_name = UPPER(" + p2 + ")", "ORDER BY column_id"}),
        {sqldb::Value(schema), sqldb::Value(name)}};
  }
  // user_tab_columns covers only the connected user's own tables, so no owner filter is needed and
  // the name takes marker 1.
  return Statement{Lines({"SELECT column_name, data_type, nullable, data_length", "FROM user_tab_columns",
                          "WHERE table_name = UPPER(" + p1 + ")", "ORDER BY column_id"}),
                   {sqldb::Value(name)}};
}

std::optional<Statement> SampleDistinctStatement(std::string_view db_type, std::string_view schema,
                                                 std::string_view name, std::string_view column, int limit) {
  auto kind = DiscoveryKind(db_type);
  if (!kind) return std::nullopt;
  // The limit is written into the text as a number rather than bound, so the sample statements
  // have no arguments.
  if (limit <= 0) limit = 10;
  const std::string table = QuoteTableRef(*kind, schema, name);
  const std::string col = QuoteIdentifier(*kind, column);
  if (*kind == "mssql") {
    return Statement{fmt::format("SELECT DISTINCT TOP ({}) {} FROM {} WHERE {} IS NOT NULL", limit, col, table, col),
                     {}};
  }
  if (*kind == "oracle") {
    return Statement{
        fmt::format("SELECT DISTINCT {} FROM {} WHERE {} IS NOT NULL FETCH FIRST {} ROWS ONLY", col, table, col, limit),
        {}};
  }
  return Statement{fmt::format("SELECT DISTINCT {} FROM {} WHERE {} IS NOT NULL LIMIT {}", col, table, col, limit), {}};
}

std::vector<std::string> OrderedSelectedColumns(const TableSuggestion& s) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string c = Trim(raw);
    // insert both tests and records the upper-cased name, so the first spelling wins: Status then
    // STATUS keeps Status.
    if (c.empty() || !seen.insert(Upper(c)).second) return;
    out.push_back(c);
  };
  // Walking StandardFields rather than the map fixes the column order, and keys outside that list
  // are ignored.
  for (std::string_view f : StandardFields()) add(MapValue(s.field_map, std::string(f)));
  for (const auto& [key, col] : s.kakao_payload_map) add(col);
  return out;
}

std::optional<Statement> PreviewStatement(std::string_view db_type, const TableSuggestion& s, int limit) {
  const std::string t = Lower(db_type);
  std::vector<std::string> quoted;
  std::set<std::string> seen;
  for (const auto& c : OrderedSelectedColumns(s)) {
    std::string clean = CleanIdentifier(c);
    // A second duplicate check is needed because OrderedSelectedColumns compares uncleaned names:
    // `id` in back-quotes and plain id differ there but are the same column once cleaned.
    if (clean.empty() || !seen.insert(Upper(clean)).second) continue;
    quoted.push_back(QuoteIdentifier(t, clean));
  }
  if (quoted.empty()) return std::nullopt;
  std::string cols;
  for (size_t i = 0; i < quoted.size(); ++i) cols += (i ? ", " : "") + quoted[i];
  Statement st{fmt::format("SELECT {} FROM {}", cols, QuoteTableRef(t, s.table.schema, s.table.name)), {}};
  const std::string status_col = Trim(MapValue(s.field_map, "status"));
  const std::string pending = Trim(s.status_values.pending);
  // The filter needs both a mapped status column and a real pending value; otherwise rows of every
  // status are previewed.
  if (!status_col.empty() && !UnresolvedDiscoveryValue(pending)) {
    st.sql += fmt::format(" WHERE {} = {}", QuoteIdentifier(t, status_col), PlaceholderFor(t, 1));
    st.args.emplace_back(pending);
  }
  const std::string seq_col = Trim(MapValue(s.field_map, "seq"));
  if (!seq_col.empty()) st.sql += fmt::format(" ORDER BY {} ASC", QuoteIdentifier(t, seq_col));
  if (limit < 1) limit = 3;
  // The marker number is taken before the limit is added to args: 2 when the status filter is
  // present, 1 when it is not. Adding the limit first would shift it by one. The filter and
  // ordering must already be in the text, since the dialect places the limit around the whole
  // statement.
  st.sql = dbutil::NewDialect(t).BuildSelectWithLimit(st.sql, static_cast<int>(st.args.size()) + 1);
  st.args.emplace_back(limit);
  return st;
}

}  // namespace agentx::onboarding
