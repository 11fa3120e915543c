/*
 * Pins the SQL text and the bound arguments of the pending queries for each dialect and option.
 * The tests start from the valid test configuration, build a mapper and a dialect, and compare the
 * result with literal statements, or with another builder's output where two must agree. No
 * database is involved. Arguments are flattened to one string, so a shift in their order shows up
 * as readily as a change in the SQL.
 */
#include "agentx/pendingquery/pending_query.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "agentx/config/config_test_util.h"

namespace agentx::pendingquery {
namespace {

// Other value kinds become "?", which fails the comparison visibly where std::get would throw.
std::string ArgText(const sqldb::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.get())) return *s;
  if (auto* i = std::get_if<int64_t>(&v.get())) return std::to_string(*i);
  return "?";
}

// Gives values in binding order, such as "0|7|10" for status, cursor and limit. Types are not
// shown: text "7" and integer 7 read the same.
std::string ArgsText(const PendingQuery& q) {
  std::string out;
  for (const auto& a : q.args) out += (out.empty() ? "" : "|") + ArgText(a);
  return out;
}

// In `want_sql`, "{c}" marks where the column list goes; `want_args` is in the form ArgsText
// returns.
struct Case {
  const char* name;
  const char* db_type;
  const char* cursor;
  const char* send_time_column;
  const char* where_extra;
  int limit;
  const char* want_sql;
  const char* want_args;
};

TEST(PendingQueryTest, StatementPerDialectAndOption) {
  // The select list is expected in alphabetical order of the column names, so a new column in the
  // test configuration changes this string.
  const char* cols = "dest_phone, id, msg_body, msg_type, send_phone, status";
  const Case cases[] = {
      {"status only", "mysql", "", "", "", 100, "SELECT {c} FROM msg_queue WHERE status = ? ORDER BY id ASC LIMIT ?",
       "0|100"},
      {"blank cursor is no cursor", "mysql", "  ", "", "", 5,
       "SELECT {c} FROM msg_queue WHERE status = ? ORDER BY id ASC LIMIT ?", "0|5"},
      {"cursor passed as given", "postgres", " 42", "", "", 5,
       "SELECT {c} FROM msg_queue WHERE status = $1 AND id > $2 ORDER BY id ASC LIMIT $3", "0| 42|5"},
      {"send time and extra in parentheses", "mysql", "7", "send_at", "prio = 1 OR prio = 2", 10,
       "SELECT {c} FROM msg_queue WHERE status = ? AND id > ? AND send_at <= NOW() AND (prio = 1 OR prio = 2) "
       "ORDER BY id ASC LIMIT ?",
       "0|7|10"},
      {"blank send time and extra add nothing", "mysql", "", "  ", " \t", 10,
       "SELECT {c} FROM msg_queue WHERE status = ? ORDER BY id ASC LIMIT ?", "0|10"},
      {"mssql top and getdate", "mssql", "", "send_at", "", 10,
       "SELECT TOP (@p2) {c} FROM msg_queue WHERE status = @p1 AND send_at <= GETDATE() ORDER BY id ASC", "0|10"},
      {"oracle fetch first and sysdate", "oracle", "", "send_at", "", 10,
       "SELECT {c} FROM msg_queue WHERE status = :1 AND send_at <= SYSDATE ORDER BY id ASC FETCH FIRST :2 ROWS ONLY",
       "0|10"},
      {"negative limit raised to one", "mysql", "", "", "", -3,
       "SELECT {c} FROM msg_queue WHERE status = ? ORDER BY id ASC LIMIT ?", "0|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration per case keeps one row's send time or extra condition out of the next.
    config::Config cfg = config::testing::ValidConfig();
    cfg.source.db_type = c.db_type;
    cfg.send_time_column = c.send_time_column;
    cfg.where_extra = c.where_extra;
    fieldmap::Mapper mapper(cfg, base::log::Logger());
    dbutil::SQLDialect dialect(c.db_type);
    PendingQuery q = BuildFetchPendingQueryAfter(cfg, mapper, dialect, c.limit, c.cursor);
    std::string want = c.want_sql;
    // The 3 is the length of "{c}". A case without that mark makes find return npos and replace
    // throw.
    want.replace(want.find("{c}"), 3, cols);
    EXPECT_EQ(q.sql, want);
    EXPECT_EQ(ArgsText(q), c.want_args);
  }
}

// Both range bounds must come ahead of where_extra, and the placeholder numbers must follow that
// order. The cast appears around the bounds but not around the cursor.
TEST(PendingQueryTest, IntegerKeyVariantClosesTheRangeBeforeTheOtherConditions) {
  config::Config cfg = config::testing::ValidConfig();
  cfg.source.db_type = "postgres";
  cfg.where_extra = "prio = 1 OR prio = 2";
  fieldmap::Mapper mapper(cfg, base::log::Logger());
  dbutil::SQLDialect dialect("postgres");
  const std::string cols = "dest_phone, id, msg_body, msg_type, send_phone, status";
  PendingQuery after = BuildIntegerKeyPendingQueryAfter(cfg, mapper, dialect, 50, "42");
  EXPECT_EQ(after.sql, "SELECT " + cols +
                           " FROM msg_queue WHERE status = $1 AND id > $2 AND id <= CAST($3 AS BIGINT) AND "
                           "(prio = 1 OR prio = 2) ORDER BY id ASC LIMIT $4");
  EXPECT_EQ(ArgsText(after), "0|42|9223372036854775807|50");
  // A blank cursor counts as none, so the lower bound takes its place as $2 and the numbers after
  // it stay the same as in the statement above.
  PendingQuery from_start = BuildIntegerKeyPendingQueryAfter(cfg, mapper, dialect, 50, " ");
  EXPECT_EQ(from_start.sql, "SELECT " + cols +
                                " FROM msg_queue WHERE status = $1 AND id >= CAST($2 AS BIGINT) AND id <= CAST($3 AS "
                                "BIGINT) AND (prio = 1 OR prio = 2) ORDER BY id ASC LIMIT $4");
  EXPECT_EQ(ArgsText(from_start), "0|-9223372036854775808|9223372036854775807|50");
}

// The keys of a page are the rows of the full read, by the same conditions
// and order: only the column list differs.
TEST(PendingQueryTest, KeysVariantReadsTheSameRowsByTheirKeysAlone) {
  const std::string cols = "dest_phone, id, msg_body, msg_type, send_phone, status";
  struct KeysCase {
    const char* name;
    const char* db_type;
    const char* cursor;
    bool integer_range;
  };
  // Covers both forms of the key range, with and without a cursor, and SQL Server, where the
  // column list follows TOP and not SELECT directly.
  const KeysCase cases[] = {
      {"mysql from the start", "mysql", "", false},
      {"mysql after a cursor", "mysql", "7", false},
      {"postgres integer range", "postgres", "42", true},
      {"postgres integer range from the start", "postgres", "", true},
      {"mssql top", "mssql", "7", false},
  };
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::testing::ValidConfig();
    cfg.source.db_type = c.db_type;
    cfg.send_time_column = "send_at";
    cfg.where_extra = "prio = 1 OR prio = 2";
    fieldmap::Mapper mapper(cfg, base::log::Logger());
    dbutil::SQLDialect dialect(c.db_type);
    // The full read serves as the expectation, so a condition added to Build needs no change here
    // as long as both variants get it.
    PendingQuery full = c.integer_range ? BuildIntegerKeyPendingQueryAfter(cfg, mapper, dialect, 50, c.cursor)
                                        : BuildFetchPendingQueryAfter(cfg, mapper, dialect, 50, c.cursor);
    PendingQuery keys = BuildPendingKeysQueryAfter(cfg, mapper, dialect, 50, c.cursor, c.integer_range);
    std::string want = full.sql;
    // Stops the test with a clear failure if the column list is missing; replace would otherwise
    // throw on npos.
    ASSERT_NE(want.find(cols), std::string::npos);
    // Only the first occurrence is replaced, which is the select list; the conditions and the
    // order must already be equal.
    want.replace(want.find(cols), cols.size(), "id");
    EXPECT_EQ(keys.sql, want);
    EXPECT_EQ(ArgsText(keys), ArgsText(full));
  }
}

TEST(PendingQueryTest, KeysQueryPassesOverSkippedKeysWhereTheLimitIsALimitClause) {
  // Hides the file-level Case inside this test.
  struct Case {
    const char* db_type;
    bool integer_range;
    int skip;
    const char* tail;  // what follows ORDER BY
    const char* args;
  };
  // The skip is bound last, after the limit. On PostgreSQL status, cursor, limit and skip are $1
  // to $4, and the integer range adds an upper bound that moves the last two to $4 and $5. On SQL
  // Server and Oracle the 500 must be missing from both the text and the arguments.
  const Case cases[] = {
      {"mysql", false, 500, "id ASC LIMIT ? OFFSET ?", "0|7|50|500"},
      {"mariadb", false, 1000, "id ASC LIMIT ? OFFSET ?", "0|7|50|1000"},
      {"postgres", false, 500, "id ASC LIMIT $3 OFFSET $4", "0|7|50|500"},
      {"postgres", true, 500, "id ASC LIMIT $4 OFFSET $5", "0|7|9223372036854775807|50|500"},
      {"mysql", false, 0, "id ASC LIMIT ?", "0|7|50"},
      {"mssql", false, 500, "id ASC", "0|7|50"},
      {"oracle", false, 500, "id ASC FETCH FIRST :3 ROWS ONLY", "0|7|50"},
  };
  // One configuration serves every case because Build takes the SQL form from the dialect it is
  // handed, not from the configured db_type.
  config::Config cfg = config::testing::ValidConfig();
  fieldmap::Mapper mapper(cfg, base::log::Logger());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.db_type) + " skip " + std::to_string(c.skip));
    dbutil::SQLDialect dialect(c.db_type);
    PendingQuery q = BuildPendingKeysQueryAfter(cfg, mapper, dialect, 50, "7", c.integer_range, c.skip);
    // Matching the end of the statement also proves that nothing follows it: with skip 0 no OFFSET
    // may appear, and on SQL Server the text stops at the ordering because the limit sits in TOP.
    EXPECT_TRUE(q.sql.ends_with(std::string(" ORDER BY ") + c.tail)) << q.sql;
    EXPECT_EQ(ArgsText(q), c.args);
    EXPECT_EQ(SupportsPendingSkip(dialect),
              std::string_view(c.db_type) != "mssql" && std::string_view(c.db_type) != "oracle");
  }
}

TEST(PendingQueryTest, LockingVariantAppendsSkipLockedAfterLimit) {
  config::Config cfg = config::testing::ValidConfig();
  fieldmap::Mapper mapper(cfg, base::log::Logger());
  PendingQuery q = BuildLockingPendingQueryAfter(cfg, mapper, dbutil::SQLDialect("mariadb"), 3, "");
  // Checks the end only, since the order of the two clauses is the point: the lock must come after
  // LIMIT.
  EXPECT_TRUE(q.sql.ends_with(" LIMIT ? FOR UPDATE SKIP LOCKED")) << q.sql;
}

TEST(PendingQueryTest, KeysetOnlyForSequenceAscending) {
  // Case and spacing may vary, but a missing direction, a descending one, another column or any
  // extra word must be refused, since a fetch could not then continue after the last key.
  struct {
    const char* order_by;
    bool want;
  } cases[] = {{"id ASC", true},   {"ID asc", true},         {"  id \t Asc ", true}, {"id", false},
               {"id DESC", false}, {"id ASC, x ASC", false}, {"other ASC", false},   {"id ASC x", false}};
  config::Config cfg = config::testing::ValidConfig();
  fieldmap::Mapper mapper(cfg, base::log::Logger());
  for (const auto& c : cases) {
    // Changing order_by after the mapper is built is enough here: the function reads the ordering
    // from cfg and takes only the key column from the mapper.
    cfg.order_by = c.order_by;
    EXPECT_EQ(SupportsPendingKeyset(cfg, mapper), c.want) << c.order_by;
  }
}

}  // namespace
}  // namespace agentx::pendingquery
