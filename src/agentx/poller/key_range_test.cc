// The integer-key form of the pending read on PostgreSQL returns exactly the
// rows of the plain form, for key columns narrower than 64 bits and for keys
// at both ends of the 64-bit range. A keys read that passes over some keys
// returns what follows them in the read that does not, on both servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agentx/config/config_test_util.h"
#include "agentx/dbutil/dialect.h"
#include "agentx/fieldmap/mapper.h"
#include "agentx/pendingquery/pending_query.h"
#include "sqldb/sqldb.h"
#include "testing/testdb/testdb.h"

namespace agentx::poller {
namespace {
namespace key_range_test {

// Gives the id column as text in the order the rows came back, so comparing two lists checks row
// order as well as content. A NULL key becomes the text NULL.
std::vector<std::string> Keys(const sqldb::Rows& rows) {
  std::vector<std::string> out;
  const int col = rows.ColumnIndex("id");
  for (const auto& r : rows.rows) out.push_back(r[static_cast<size_t>(col)].value_or("NULL"));
  return out;
}

// The plain read is the yardstick: both builders get the same cursor and limit, and their key
// lists must match.
TEST(IntegerKeyReadTest, SameRowsAsThePlainReadOnPostgres) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  sqldb::Pool pool(testdb::Options(srv));
  const base::Context ctx = base::Context::Background();
  struct Column {
    const char* type;
    std::vector<std::string> keys;
  };
  // Each list holds the smallest and largest value of its type, where a bound computed on the key
  // could overflow. Keep the largest last, because the cursor loop takes the final entry as a
  // cursor with no key after it.
  const Column columns[] = {
      {"SMALLINT", {"-32768", "-5", "0", "7", "32767"}},
      {"INTEGER", {"-2147483648", "-5", "0", "7", "2147483647"}},
      {"BIGINT", {"-9223372036854775808", "-5", "0", "7", "9223372036854775807"}},
  };
  for (const Column& c : columns) {
    SCOPED_TRACE(c.type);
    config::Config cfg = config::testing::ValidConfig();
    cfg.source.db_type = "postgres";
    cfg.table = testdb::UniqueName("keyrange");
    ASSERT_TRUE(pool.Exec(ctx, fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, dest_phone TEXT, send_phone TEXT, "
                                           "msg_body TEXT, msg_type TEXT, status TEXT)",
                                           cfg.table, c.type)));
    for (const std::string& k : c.keys) {
      // The middle key is held elsewhere: neither form may return it.
      const char* status = k == "0" ? "1" : "0";
      ASSERT_TRUE(
          pool.Exec(ctx, fmt::format("INSERT INTO {} VALUES ({}, 'p', 'c', 'm', 'S', '{}')", cfg.table, k, status)));
    }
    fieldmap::Mapper mapper(cfg, base::log::Logger());
    dbutil::SQLDialect dialect("postgres");
    // With key 0 held, four pending keys are left. After -5 those are 7 and the type's maximum,
    // which fill limit 2 exactly but not limit 10; after the maximum no key remains.
    for (const std::string& cursor : std::vector<std::string>{"", "-5", c.keys.back()}) {
      SCOPED_TRACE("after " + cursor);
      for (int limit : {2, 10}) {
        auto plain = pendingquery::BuildFetchPendingQueryAfter(cfg, mapper, dialect, limit, cursor);
        auto ranged = pendingquery::BuildIntegerKeyPendingQueryAfter(cfg, mapper, dialect, limit, cursor);
        auto want = pool.Query(ctx, plain.sql, plain.args);
        auto got = pool.Query(ctx, ranged.sql, ranged.args);
        // Both results must hold rows before they are dereferenced. A differing list is only
        // recorded, so the remaining cursors and limits still run.
        ASSERT_TRUE(want.has_value()) << want.error().Message();
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(Keys(*got), Keys(*want));
      }
    }
    ASSERT_TRUE(pool.Exec(ctx, "DROP TABLE " + cfg.table));
  }
}

// One read without a skip lists the pending keys after the cursor, and each skipping read must
// equal the matching slice of that list.
TEST(SkippingKeysReadTest, ReturnsTheKeysAfterThoseItPassesOver) {
  for (testdb::Kind kind : {testdb::Kind::kMariaDB, testdb::Kind::kPostgres}) {
    const bool pg = kind == testdb::Kind::kPostgres;
    SCOPED_TRACE(pg ? "PostgreSQL" : "MariaDB");
    KVEL_TESTDB_SERVER(srv, kind);
    sqldb::Pool pool(testdb::Options(srv));
    const base::Context ctx = base::Context::Background();
    config::Config cfg = config::testing::ValidConfig();
    cfg.source.db_type = pg ? "postgres" : "mariadb";
    cfg.table = testdb::UniqueName("skipkeys");
    ASSERT_TRUE(pool.Exec(ctx, fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, dest_phone TEXT, send_phone TEXT, "
                                           "msg_body TEXT, msg_type TEXT, status VARCHAR(8))",
                                           cfg.table)));
    // Keys 4, 8 and 12 are held, which leaves eleven pending: 1, 2, 3, 5, 6, 7, 9, 10, 11, 13 and
    // 14.
    for (int k = 1; k <= 14; ++k) {
      // Every fourth row is held elsewhere: no read returns it, and no skip
      // counts it.
      ASSERT_TRUE(pool.Exec(ctx, fmt::format("INSERT INTO {} VALUES ({}, 'p', 'c', 'm', 'S', '{}')", cfg.table, k,
                                             k % 4 == 0 ? "1" : "0")));
    }
    fieldmap::Mapper mapper(cfg, base::log::Logger());
    dbutil::SQLDialect dialect(cfg.source.db_type);
    for (bool integer_range : pg ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
      for (const std::string cursor : {"", "5"}) {
        // Limit 100 is above the 14 rows in the table, so the limit cannot cut this reference list
        // short.
        auto all = pendingquery::BuildPendingKeysQueryAfter(cfg, mapper, dialect, 100, cursor, integer_range);
        auto want_all = pool.Query(ctx, all.sql, all.args);
        ASSERT_TRUE(want_all.has_value()) << want_all.error().Message();
        const std::vector<std::string> keys = Keys(*want_all);
        for (int skip : {0, 2, 5, 20}) {
          SCOPED_TRACE(fmt::format("after '{}', skipping {}, integer range {}", cursor, skip, integer_range));
          auto q = pendingquery::BuildPendingKeysQueryAfter(cfg, mapper, dialect, 4, cursor, integer_range, skip);
          auto got = pool.Query(ctx, q.sql, q.args);
          ASSERT_TRUE(got.has_value()) << got.error().Message();
          // Both ends are clamped, since a skip beyond the list must expect no rows, not form an
          // invalid iterator. After cursor 5 the list is 6, 7, 9, 10, 11, 13, 14: skip 2 expects
          // 9, 10, 11, 13, skip 5 expects 13, 14, and skip 20 expects nothing.
          const size_t from = std::min(keys.size(), static_cast<size_t>(skip));
          const size_t to = std::min(keys.size(), from + 4);
          EXPECT_EQ(Keys(*got), std::vector<std::string>(keys.begin() + from, keys.begin() + to));
        }
      }
    }
    ASSERT_TRUE(pool.Exec(ctx, "DROP TABLE " + cfg.table));
  }
}

}  // namespace key_range_test
}  // namespace
}  // namespace agentx::poller
