// The explorer's flow on SQL Server and Oracle, through a scripted database
// handle: which statements run, with which bound values, and how failures and
// an expiring context are handled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/db/fake_source_db.h"
#include "agentx/onboarding/explorer.h"

namespace agentx::onboarding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a scripted result. Every column is marked as text, matching the explorer, which reads
// cells as optional strings, and the kinds list is sized to the columns so that the two stay
// parallel.
sqldb::Rows Table(std::vector<std::string> columns, std::vector<std::vector<std::optional<std::string>>> rows) {
  sqldb::Rows r;
  r.columns = std::move(columns);
  r.kinds.assign(r.columns.size(), sqldb::ColumnKind::kText);
  r.rows = std::move(rows);
  return r;
}

// Covers the two kinds of bound value these tests compare, text and 64-bit integers; any other
// kind shows as "?", which makes a comparison fail visibly.
std::string ArgText(const sqldb::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.get())) return *s;
  if (auto* i = std::get_if<int64_t>(&v.get())) return std::to_string(*i);
  return "?";
}

bool Has(std::string_view q, std::string_view part) { return q.find(part) != std::string_view::npos; }

// A SQL Server catalog with one message table, one table without visible
// columns and one the account may not read.
base::Result<sqldb::Rows> MssqlCatalog(std::string_view q, sqldb::Args args) {
  if (Has(q, "FROM information_schema.tables")) {
    return Table({"table_schema", "table_name"}, {{"dbo", "SMS_SEND"}, {"dbo", "EMPTY_T"}, {"app", "SECRET_T"}});
  }
  if (Has(q, "FROM information_schema.columns")) {
    // The describe statement binds the schema first and the table second, so the handler needs at
    // least two values here.
    std::string table = ArgText(args[1]);
    // The word "permission" in this text is what makes the explorer add its hint about missing
    // grants.
    if (table == "SECRET_T") return base::Fail(base::NewError("The SELECT permission was denied on the object"));
    if (table != "SMS_SEND") return Table({"c", "t", "n", "l"}, {});
    // Lengths cover three shapes: NULL for types without one, a plain number, and -1 for
    // nvarchar(max).
    return Table({"column_name", "data_type", "is_nullable", "character_maximum_length"},
                 {{"SEQ_NO", "bigint", "NO", std::nullopt},
                  {"STATUS", "nvarchar", "NO", "10"},
                  {"MSG_TYPE", "char", "NO", "1"},
                  {"PHONE_NO", "varchar", "NO", "20"},
                  {"CALLBACK", "varchar", "NO", "20"},
                  {"MSG_BODY", "nvarchar", "YES", "-1"},
                  {"REQ_DATE", "datetime2", "YES", std::nullopt}});
  }
  // The 12 is the explorer's own sample limit, so changing that limit means changing this script.
  // The blank and the NULL row must be filtered out, leaving WAIT and PROC.
  if (Has(q, "SELECT DISTINCT TOP (12) [STATUS]"))
    return Table({"STATUS"}, {{"WAIT"}, {"PROC"}, {" "}, {std::nullopt}});
  if (Has(q, "SELECT DISTINCT TOP (12) [MSG_TYPE]")) return Table({"MSG_TYPE"}, {{"S"}, {"L"}, {"M"}});
  // Statements not scripted fail, which the preview at the end of the first test relies on.
  return base::Fail(base::NewError("unexpected statement"));
}

TEST(ExplorerFlow, SqlServerDiscover) {
  db::FakeSourceDB fake;
  fake.SetQueryHandler([](std::string_view q, sqldb::Args args, int) { return MssqlCatalog(q, args); });
  config::SourceConfig src;
  src.db_type = "mssql";
  Explorer ex{src, &fake};
  auto list = ex.Discover(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  // Three tables are listed and one survives: EMPTY_T has no columns and SECRET_T is refused, and
  // neither turns the whole call into an error.
  ASSERT_EQ(list->size(), 1u);
  const TableSuggestion& s = (*list)[0];
  EXPECT_EQ(s.full_name, "dbo.SMS_SEND");
  // SEQ_NO has a NULL length in the catalog, which reads as 0.
  EXPECT_EQ(s.columns[0].length, 0);
  EXPECT_EQ(s.columns[5].length, -1);  // nvarchar(max) as the catalog reports it
  EXPECT_TRUE(s.columns[5].nullable);
  EXPECT_THAT(s.samples.at("STATUS"), ElementsAre("WAIT", "PROC"));
  EXPECT_EQ(s.status_values.pending, "WAIT");
  EXPECT_EQ(s.status_values.claimed, "PROC");
  EXPECT_EQ(s.msg_type_values.at("mms"), "M");

  // Each recorded statement is cut to its first line and followed by its bound values in brackets,
  // which is enough to check order and binding without repeating the full SQL.
  std::vector<std::string> seen;
  for (const auto& st : fake.Statements()) {
    std::string line = st.query.substr(0, st.query.find('\n'));
    for (const auto& a : st.args) line += " [" + ArgText(a) + "]";
    seen.push_back(line);
  }
  const std::string describe = "SELECT column_name, data_type, is_nullable, character_maximum_length";
  // The table is described once although it is analysed twice, and sampling follows directly,
  // status before type. The two tables that cannot be described cause no further statements.
  EXPECT_THAT(seen, ElementsAre("SELECT table_schema, table_name", describe + " [dbo] [SMS_SEND]",
                                "SELECT DISTINCT TOP (12) [STATUS] FROM [dbo].[SMS_SEND] WHERE [STATUS] IS NOT NULL",
                                "SELECT DISTINCT TOP (12) [MSG_TYPE] FROM [dbo].[SMS_SEND] WHERE [MSG_TYPE] IS NOT "
                                "NULL",
                                describe + " [dbo] [EMPTY_T]", describe + " [app] [SECRET_T]"));

  // Inspected on its own, each failure reads as the operator should see it.
  auto empty = ex.InspectTable(base::Context::Background(), "[dbo].[EMPTY_T]");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(
      empty.error().Message().starts_with("테이블을 찾지 못했거나 컬럼 메타데이터 조회 권한이 없습니다(dbo.EMPTY_T)"));
  auto secret = ex.InspectTable(base::Context::Background(), "app.SECRET_T");
  ASSERT_FALSE(secret);
  // Three layers in order: the step and table, the hint about grants, then the database's own
  // words.
  EXPECT_EQ(
      secret.error().Message(),
      "컬럼 목록 조회 실패(SECRET_T): 읽기 전용 탐색 권한 부족: 고객사 DB 계정에 대상 테이블 SELECT 및 메타데이터 "
      "조회 권한이 필요합니다: The SELECT permission was denied on the object");

  // The preview binds the pending value and the row limit.
  auto rows = ex.PreviewRows(base::Context::Background(), s, 2);
  ASSERT_FALSE(rows);  // the scripted catalog has no answer for it
  // The handle records a statement even when its handler returns an error, so the text and values
  // can still be checked.
  auto last = fake.Statements().back();
  // Placeholders are numbered by the order of the values, not by their place in the text: the
  // limit is @p2 although TOP stands before the WHERE clause that uses @p1.
  EXPECT_THAT(last.query, HasSubstr("SELECT TOP (@p2) [SEQ_NO], [STATUS]"));
  EXPECT_THAT(last.query, HasSubstr("WHERE [STATUS] = @p1 ORDER BY [SEQ_NO] ASC"));
  ASSERT_EQ(last.args.size(), 2u);
  EXPECT_EQ(ArgText(last.args[0]), "WAIT");
  EXPECT_EQ(ArgText(last.args[1]), "2");
}

TEST(ExplorerFlow, ExpiringContextKeepsWhatWasGathered) {
  db::FakeSourceDB fake;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Lets the handler answer the first describe and fail everything after it, apart from the
  // listing.
  int describes = 0;
  fake.SetQueryHandler(
      [&, ctx = ctx, cancel = cancel](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::Rows> {
        if (Has(q, "FROM information_schema.tables")) {
          return Table({"s", "n"}, {{"dbo", "SMS_SEND"}, {"dbo", "SMS_SEND2"}});
        }
        // The counter moves only for describe statements, because the left side is tested first.
        // The status sample of SMS_SEND therefore falls through to the cancel below, and so does
        // the describe of SMS_SEND2.
        if (Has(q, "information_schema.columns") && ++describes == 1) return MssqlCatalog(q, args);
        // The time runs out while the first table is being sampled.
        cancel();
        // The context must be cancelled before this line, since its error is what gets returned.
        return base::Fail(*ctx.Err());
      });
  config::SourceConfig src;
  src.db_type = "mssql";
  auto list = Explorer{src, &fake}.Discover(ctx);
  // The call still succeeds: the failed samples cost the first table only its values, and the
  // second table is left out.
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].samples.empty());  // sampling failed: placeholders remain
  EXPECT_EQ((*list)[0].status_values.pending, "__PENDING__");
  cancel();
}

TEST(ExplorerFlow, OracleDescribeWithoutSchema) {
  db::FakeSourceDB fake;
  fake.SetQueryHandler([](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    if (Has(q, "FROM user_tab_columns")) {
      return Table({"COLUMN_NAME", "DATA_TYPE", "NULLABLE", "DATA_LENGTH"},
                   {{"MSG_ID", "NUMBER", "N", "22"}, {"STATE", "VARCHAR2", "Y", "1"}});
    }
    // Sampling succeeds with no columns and no rows, so the analysis runs without samples.
    return sqldb::Rows{};
  });
  config::SourceConfig src;
  // Mixed case on purpose: the type is accepted however it is capitalised.
  src.db_type = "Oracle";
  auto s = Explorer{src, &fake}.InspectTable(base::Context::Background(), "\"tb_notice\"");
  ASSERT_TRUE(s) << s.error().Message();
  // The quotes around the name are removed by parsing and its case is kept; without a schema the
  // full name is the bare table name.
  EXPECT_EQ(s->full_name, "tb_notice");
  EXPECT_EQ(s->columns[0].length, 22);
  EXPECT_FALSE(s->columns[0].nullable);
  EXPECT_TRUE(s->columns[1].nullable);
  auto st = fake.Statements();
  ASSERT_GE(st.size(), 2u);
  // The upper-casing happens inside the statement; the bound value stays as the operator typed it.
  EXPECT_THAT(st[0].query, HasSubstr("WHERE table_name = UPPER(:1)"));
  EXPECT_EQ(ArgText(st[0].args[0]), "tb_notice");
  // STATE was mapped to the status field and is sampled second. The limit stands in the text as a
  // number, and the table is not qualified because no schema was given.
  EXPECT_EQ(st[1].query,
            "SELECT DISTINCT \"STATE\" FROM \"tb_notice\" WHERE \"STATE\" IS NOT NULL FETCH FIRST 12 ROWS ONLY");
}

}  // namespace
}  // namespace agentx::onboarding
