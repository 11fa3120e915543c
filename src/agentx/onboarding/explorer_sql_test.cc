// The explorer's statements as text, for every database type (SQL Server and
// Oracle have no test server here), and its identifier handling.
#include "agentx/onboarding/explorer_sql.h"

#include <gtest/gtest.h>

#include "agentx/dbutil/readonly_guard.h"
#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/test_layouts.h"

namespace agentx::onboarding {
namespace {

// A blank is written only when another character follows, so runs of blanks and newlines shrink to
// one and both ends are trimmed. Expected texts therefore don't depend on how the clauses are
// broken into lines.
std::string OneLine(std::string s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Handles string and 64-bit integer values. A value of another type adds nothing, so the list
// comes out shorter and the comparison fails.
std::vector<std::string> ArgTexts(const Statement& st) {
  std::vector<std::string> out;
  for (const auto& a : st.args) {
    if (auto* s = std::get_if<std::string>(&a.get())) out.push_back(*s);
    if (auto* i = std::get_if<int64_t>(&a.get())) out.push_back(std::to_string(*i));
  }
  return out;
}

// Each row runs the describe statement; an empty list text skips the table listing for that row.
// The rows cover the default schemas dbo and public, Oracle with and without an owner, a
// mixed-case type name, and a MariaDB schema that must not reach the arguments.
TEST(ExplorerSQL, CatalogStatements) {
  struct Case {
    std::string db_type, schema, name, list, describe;
    std::vector<std::string> args;
  } cases[] = {
      {"mssql",
       "",
       "SMS_SEND",
       "SELECT table_schema, table_name FROM information_schema.tables WHERE table_catalog = DB_NAME() AND "
       "table_type = 'BASE TABLE' ORDER BY table_schema, table_name",
       "SELECT column_name, data_type, is_nullable, character_maximum_length FROM information_schema.columns WHERE "
       "table_catalog = DB_NAME() AND table_schema = @p1 AND table_name = @p2 ORDER BY ordinal_position",
       {"dbo", "SMS_SEND"}},
      {"oracle",
       "APP",
       "tb_notice_log",
       "SELECT owner, table_name FROM all_tables WHERE owner NOT IN ('SYS', 'SYSTEM', 'XDB', 'CTXSYS', 'MDSYS', "
       "'ORDSYS') ORDER BY owner, table_name",
       "SELECT column_name, data_type, nullable, data_length FROM all_tab_columns WHERE owner = UPPER(:1) AND "
       "table_name = UPPER(:2) ORDER BY column_id",
       {"APP", "tb_notice_log"}},
      {"Oracle",
       "",
       "tb_notice_log",
       "",
       "SELECT column_name, data_type, nullable, data_length FROM user_tab_columns WHERE table_name = UPPER(:1) "
       "ORDER BY column_id",
       {"tb_notice_log"}},
      {"postgres",
       "",
       "t",
       "",
       "SELECT column_name, data_type, is_nullable, character_maximum_length FROM information_schema.columns WHERE "
       "table_catalog = current_database() AND table_schema = $1 AND table_name = $2 ORDER BY ordinal_position",
       {"public", "t"}},
      {"mariadb",
       "db1",
       "msg_queue",
       "",
       "SELECT column_name, data_type, is_nullable, character_maximum_length FROM information_schema.columns WHERE "
       "table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position",
       {"msg_queue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db_type);
    if (!c.list.empty()) {
      auto l = ListTablesStatement(c.db_type);
      ASSERT_TRUE(l);
      EXPECT_EQ(OneLine(l->sql), c.list);
      // The guard gets the statement as built, line breaks included, not the flattened copy.
      EXPECT_TRUE(dbutil::ValidateReadOnlySelect(l->sql));
    }
    auto d = DescribeTableStatement(c.db_type, c.schema, c.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(OneLine(d->sql), c.describe);
    EXPECT_EQ(ArgTexts(*d), c.args);
    EXPECT_TRUE(dbutil::ValidateReadOnlySelect(d->sql));
  }
  EXPECT_FALSE(ListTablesStatement("sqlite"));
  EXPECT_FALSE(DescribeTableStatement(" mysql", "", "t"));  // not trimmed
}

TEST(ExplorerSQL, SampleStatements) {
  // The ']' sits inside the name, so cleaning leaves it and quoting doubles it, in the select list
  // and in the filter alike.
  EXPECT_EQ(SampleDistinctStatement("mssql", "dbo", "SMS_SEND", "a]b", 12)->sql,
            "SELECT DISTINCT TOP (12) [a]]b] FROM [dbo].[SMS_SEND] WHERE [a]]b] IS NOT NULL");
  // A limit of 0 falls back to 10.
  EXPECT_EQ(SampleDistinctStatement("oracle", "APP", "T", "STATE", 0)->sql,
            "SELECT DISTINCT \"STATE\" FROM \"APP\".\"T\" WHERE \"STATE\" IS NOT NULL FETCH FIRST 10 ROWS ONLY");
  // The schema db1 must vanish on MySQL, and the back-quote inside the table name is doubled.
  EXPECT_EQ(SampleDistinctStatement("mysql", "db1", "msg`q", "status", 12)->sql,
            "SELECT DISTINCT `status` FROM `msg``q` WHERE `status` IS NOT NULL LIMIT 12");
  // The column arrives already quoted and must come out with a single pair of quotes.
  EXPECT_EQ(SampleDistinctStatement("postgres", "", "t", "\"st\"", 5)->sql,
            "SELECT DISTINCT \"st\" FROM \"t\" WHERE \"st\" IS NOT NULL LIMIT 5");
}

// Runs a sample layout through AnalyzeTable and previews the result, so a change in the mapping
// rules can break these texts as well as a change in the SQL builder.
TEST(ExplorerSQL, PreviewStatements) {
  auto l = testlayouts::MsgQueue();
  TableSuggestion s = AnalyzeTable(l.db_type, l.schema, l.name, l.columns, &l.samples);
  // The order is that of StandardFields, not of the table: id stands for seq, phone_no for phone,
  // sent_at for send_result_time and report_time for report_recv_time.
  const std::string cols =
      "id, status, msg_type, phone_no, callback, message, title, result_code, sent_at, report_time";
  // Wraps each name of the list in the given quotes. At the last name find returns npos, so substr
  // takes the whole remainder and rest is emptied to end the loop.
  auto quoted = [&](char open, char close) {
    std::string out;
    std::string_view rest = cols;
    while (!rest.empty()) {
      size_t comma = rest.find(", ");
      std::string_view c = rest.substr(0, comma);
      if (!out.empty()) out += ", ";
      out += open + std::string(c) + close;
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 2);
    }
    return out;
  };
  // A limit of 0 becomes 3, bound after the status value READY.
  auto pg = PreviewStatement("postgres", s, 0);
  EXPECT_EQ(pg->sql,
            "SELECT " + quoted('"', '"') + " FROM \"msg_queue\" WHERE \"status\" = $1 ORDER BY \"id\" ASC LIMIT $2");
  EXPECT_EQ(ArgTexts(*pg), (std::vector<std::string>{"READY", "3"}));
  // TOP comes first in the text yet uses @p2, because markers are numbered by argument position
  // and the status value was bound first.
  auto ms = PreviewStatement("mssql", s, 5);
  EXPECT_EQ(ms->sql,
            "SELECT TOP (@p2) " + quoted('[', ']') + " FROM [msg_queue] WHERE [status] = @p1 ORDER BY [id] ASC");
  auto ora = PreviewStatement("oracle", s, 5);
  EXPECT_EQ(ora->sql, "SELECT " + quoted('"', '"') +
                          " FROM \"msg_queue\" WHERE \"status\" = :1 ORDER BY \"id\" ASC FETCH FIRST :2 ROWS ONLY");

  // An unknown pending value means no filter; no mapped column means no query.
  s.status_values.pending = "__PENDING__";
  // With the filter gone the limit is the only argument left.
  auto my = PreviewStatement("mysql", s, 2);
  EXPECT_EQ(my->sql, "SELECT " + quoted('`', '`') + " FROM `msg_queue` ORDER BY `id` ASC LIMIT ?");
  EXPECT_EQ(ArgTexts(*my), (std::vector<std::string>{"2"}));
  // The preview also reads the Kakao payload columns, so nullopt here relies on this layout having
  // none mapped.
  s.field_map.clear();
  EXPECT_FALSE(PreviewStatement("mysql", s, 2));
}

// Covers quoted, half-qualified and padded table references, then the quoting and placeholder
// helpers directly.
TEST(ExplorerSQL, Identifiers) {
  struct Case {
    std::string text, schema, name;
  } cases[] = {
      {"[dbo].[SMS_SEND]", "dbo", "SMS_SEND"},
      {"`SMS_SEND`", "", "SMS_SEND"},
      {" \"public\".\"msg queue\" ", "public", "msg queue"},
      {"db1.msg_queue", "db1", "msg_queue"},
      {"a.b.c", "a", "b.c"},
  };
  for (const auto& c : cases) {
    TableRef r = ParseTableRef(c.text);
    EXPECT_EQ(r.schema, c.schema) << c.text;
    EXPECT_EQ(r.name, c.name) << c.text;
  }
  EXPECT_EQ(QuoteIdentifier("mssql", "a]b"), "[a]]b]");
  EXPECT_EQ(QuoteIdentifier("postgres", "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteTableRef("mysql", "db1", "t"), "`t`");
  // FullName must drop the schema for MySQL whatever the case of the type name, in line with
  // QuoteTableRef.
  EXPECT_EQ(TableRef({"db1", "msg_queue"}).FullName("MySQL"), "msg_queue");
  // An unknown type falls back to the unnumbered marker instead of failing.
  EXPECT_EQ(PlaceholderFor("informix", 2), "?");
  // Surrounding blanks are trimmed before the underscores are tested.
  EXPECT_TRUE(UnresolvedDiscoveryValue(" __PENDING__ "));
  EXPECT_TRUE(UnresolvedDiscoveryValue(""));
  EXPECT_FALSE(UnresolvedDiscoveryValue("__x"));
  EXPECT_FALSE(UnresolvedDiscoveryValue("_"));
}

}  // namespace
}  // namespace agentx::onboarding
