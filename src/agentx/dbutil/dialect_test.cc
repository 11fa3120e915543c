/*
 * Compares whole output strings for each database type, so a change of spacing or marker form
 * fails as well as a wrong keyword. One table runs every method of the dialect on each type name.
 * The other tests cover numbers of several digits, a limit added after rebinding, and the place
 * where TOP is inserted.
 */
#include "agentx/dbutil/dialect.h"

#include <gtest/gtest.h>

namespace agentx::dbutil {
namespace {

// One type name as a caller might spell it, with the exact result expected from each method.
// placeholder2 is the marker for argument 2, a number above 1 so that a fixed "1" would not pass.
struct DialectCase {
  std::string db_type;
  std::string normalised;
  std::string placeholder2;
  std::string rebound;  // of "SELECT a FROM t WHERE s = ? AND k = '?'"
  std::string now;
  std::string limited;  // BuildSelectWithLimit("SELECT a FROM t", 3)
};

TEST(SQLDialectTest, EveryTypeRow) {
  // The second "?" sits inside a literal and is numbered all the same, which is why the numbered
  // types expect '$2', '@p2' or ':2' there.
  const std::string stmt = "SELECT a FROM t WHERE s = ? AND k = '?'";
  const std::vector<DialectCase> cases = {
      {"mysql", "mysql", "?", stmt, "NOW()", "SELECT a FROM t LIMIT ?"},
      {"mariadb", "mariadb", "?", stmt, "NOW()", "SELECT a FROM t LIMIT ?"},
      {"postgres", "postgres", "$2", "SELECT a FROM t WHERE s = $1 AND k = '$2'", "NOW()", "SELECT a FROM t LIMIT $3"},
      {"mssql", "mssql", "@p2", "SELECT a FROM t WHERE s = @p1 AND k = '@p2'", "GETDATE()",
       "SELECT TOP (@p3) a FROM t"},
      {"oracle", "oracle", ":2", "SELECT a FROM t WHERE s = :1 AND k = ':2'", "SYSDATE",
       "SELECT a FROM t FETCH FIRST :3 ROWS ONLY"},
      {"", "", "?", stmt, "NOW()", "SELECT a FROM t LIMIT ?"},
      {"sqlite", "sqlite", "?", stmt, "NOW()", "SELECT a FROM t LIMIT ?"},
      // Normalisation: trimmed and lower-cased, but no aliases.
      {"  POSTGRES\t", "postgres", "$2", "SELECT a FROM t WHERE s = $1 AND k = '$2'", "NOW()",
       "SELECT a FROM t LIMIT $3"},
      {"PostgreSQL", "postgresql", "?", stmt, "NOW()", "SELECT a FROM t LIMIT ?"},
      {" MsSQL ", "mssql", "@p2", "SELECT a FROM t WHERE s = @p1 AND k = '@p2'", "GETDATE()",
       "SELECT TOP (@p3) a FROM t"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same five checks.
    SCOPED_TRACE("db_type=" + c.db_type);
    SQLDialect d = NewDialect(c.db_type);
    EXPECT_EQ(d.DBType(), c.normalised);
    EXPECT_EQ(d.Placeholder(2), c.placeholder2);
    EXPECT_EQ(d.Rebind(stmt), c.rebound);
    EXPECT_EQ(d.NowExpr(), c.now);
    EXPECT_EQ(d.BuildSelectWithLimit("SELECT a FROM t", 3), c.limited);
  }
}

// Goes past 9 to show that numbers are written in plain decimal, and that Rebind counts on from :9
// to :10 in one statement.
TEST(SQLDialectTest, PlaceholderNumbersHaveNoLeadingZeros) {
  EXPECT_EQ(NewDialect("mssql").Placeholder(10), "@p10");
  EXPECT_EQ(NewDialect("postgres").Placeholder(123), "$123");
  std::string many;
  for (int i = 0; i < 12; ++i) many += "?,";
  EXPECT_EQ(NewDialect("oracle").Rebind(many), ":1,:2,:3,:4,:5,:6,:7,:8,:9,:10,:11,:12,");
}

// Follows the order callers need: the statement's one marker becomes number 1, so the limit is
// passed as argument 2. For mssql @p2 then stands before @p1 in the text, which works because the
// markers are matched by number and not by position.
TEST(SQLDialectTest, RebindThenLimit) {
  const std::string stmt = "SELECT a FROM t WHERE s = ?";
  struct Case {
    std::string db_type, want;
  } cases[] = {
      {"postgres", "SELECT a FROM t WHERE s = $1 LIMIT $2"},
      {"mssql", "SELECT TOP (@p2) a FROM t WHERE s = @p1"},
      {"oracle", "SELECT a FROM t WHERE s = :1 FETCH FIRST :2 ROWS ONLY"},
      {"mysql", "SELECT a FROM t WHERE s = ? LIMIT ?"},
  };
  for (const auto& c : cases) {
    SQLDialect d = NewDialect(c.db_type);
    EXPECT_EQ(d.BuildSelectWithLimit(d.Rebind(stmt), 2), c.want) << c.db_type;
  }
}

// Each statement has no marker of its own, so the limit is argument 1. The rows fix where TOP
// lands and that the statement's own letter case is kept, although the search ignores case.
TEST(SQLDialectTest, SQLServerTopPlacement) {
  SQLDialect d = NewDialect("mssql");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SELECT DISTINCT a FROM t", "SELECT DISTINCT TOP (@p1) a FROM t"},
      {"select distinct a from t", "select distinct TOP (@p1) a from t"},
      {"select a from t", "select TOP (@p1) a from t"},
      // Only the first SELECT gets the limit.
      {"SELECT a FROM t WHERE b IN (SELECT b FROM u)", "SELECT TOP (@p1) a FROM t WHERE b IN (SELECT b FROM u)"},
      // A DISTINCT further in wins over an earlier plain SELECT.
      {"SELECT a FROM (SELECT DISTINCT b FROM u) x", "SELECT a FROM (SELECT DISTINCT TOP (@p1) b FROM u) x"},
      // SELECT followed by a line break is not found.
      {"SELECT\na FROM t", "SELECT\na FROM t LIMIT @p1"},
      // Non-ASCII text before the keyword must not shift the insertion point.
      {"/*ıııı*/ SELECT a FROM t", "/*ıııı*/ SELECT TOP (@p1) a FROM t"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.BuildSelectWithLimit(c.in, 1), c.want) << c.in;
}

}  // namespace
}  // namespace agentx::dbutil
