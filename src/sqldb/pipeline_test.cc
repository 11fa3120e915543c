// Statement batches on a transaction against the test servers: PostgreSQL
// runs them in pipeline mode, MariaDB one at a time; both keep each
// statement's own count and stop at the first failure.
#include <set>

#include <gtest/gtest.h>

#include "sqldb/pipeline.h"
#include "sqldb/sqldb.h"
#include "testing/testdb/testdb.h"

namespace sqldb {
namespace {

const base::Context kBg = base::Context::Background();

class PipelineTest : public ::testing::TestWithParam<testdb::Kind> {};

TEST_P(PipelineTest, BatchKeepsEachCountAndStopsAtTheFirstFailure) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  const bool pg = GetParam() == testdb::Kind::kPostgres;
  auto conn = Connect(kBg, testdb::Options(srv));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(dynamic_cast<PipelineConn*>(conn->get()) != nullptr, pg);
  (*conn)->Close();

  Pool pool(testdb::Options(srv));
  std::string t = testdb::UniqueName("pipe");
  ASSERT_TRUE(pool.Exec(kBg, "CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10) NOT NULL)"));
  auto p = [&](int n) { return pg ? "$" + std::to_string(n) : std::string("?"); };
  std::string ins = "INSERT INTO " + t + " (id, v) VALUES (" + p(1) + ", " + p(2) + ")";
  std::string upd = "UPDATE " + t + " SET v = " + p(1) + " WHERE id >= " + p(2);
  std::vector<Value> a1{1, "a"}, a2{2, "b"}, u0{"x", 100}, u2{"y", 1}, bad{3, Value()};

  {
    auto tx = pool.Begin(kBg);
    ASSERT_TRUE(tx);
    std::vector<Statement> ok = {{ins, a1}, {ins, a2}, {upd, u0}, {upd, u2}};
    auto r = (*tx)->ExecBatch(kBg, ok);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].rows_affected, 1);
    EXPECT_EQ((*r)[2].rows_affected, 0);
    EXPECT_EQ((*r)[3].rows_affected, 2);
    ASSERT_TRUE((*tx)->Commit());
  }
  {
    auto tx = pool.Begin(kBg);
    ASSERT_TRUE(tx);
    std::vector<Value> z{"z", 1};
    std::vector<Statement> failing = {{upd, u0}, {ins, bad}, {upd, z}};
    auto r = (*tx)->ExecBatch(kBg, failing);
    ASSERT_FALSE(r);
    ASSERT_TRUE((*tx)->Rollback());
  }
  auto rows = pool.Query(kBg, "SELECT v FROM " + t + " ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(*rows->rows[0][0], "y");
  EXPECT_EQ(*rows->rows[1][0], "y");
  // The connection that ran the failed pipeline is fit for the next one.
  auto again = pool.Exec(kBg, "DROP TABLE " + t);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_P(PipelineTest, CancelledBatchReturnsTheContextError) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  const bool pg = GetParam() == testdb::Kind::kPostgres;
  Pool pool(testdb::Options(srv));
  auto tx = pool.Begin(kBg);
  ASSERT_TRUE(tx);
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(200));
  std::string sleep = pg ? "SELECT pg_sleep(20)" : "SELECT SLEEP(20)";
  std::vector<Statement> stmts = {{"SELECT 1", {}}, {sleep, {}}, {"SELECT 2", {}}};
  auto r = (*tx)->ExecBatch(ctx, stmts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
  (void)(*tx)->Rollback();
  EXPECT_TRUE(pool.Exec(kBg, "SELECT 1"));
}

// A batch run as a transaction of its own: committed as a whole, or after
// any failure (a statement's, the commit's, an ended context) nothing of it
// remains and the one session of the pool is fit for the next batch.
TEST_P(PipelineTest, BatchAsItsOwnTransactionCommitsWholeOrNotAtAll) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  const bool pg = GetParam() == testdb::Kind::kPostgres;
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);
  std::string t = testdb::UniqueName("pipetx");
  // u is checked only at commit on PostgreSQL (MariaDB checks it at once).
  ASSERT_TRUE(pool.Exec(kBg, "CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10) NOT NULL, u INT" +
                                 (pg ? " UNIQUE DEFERRABLE INITIALLY DEFERRED)" : " UNIQUE)")));
  auto p = [&](int n) { return pg ? "$" + std::to_string(n) : std::string("?"); };
  std::string ins = "INSERT INTO " + t + " (id, v, u) VALUES (" + p(1) + ", " + p(2) + ", " + p(3) + ")";
  std::string upd = "UPDATE " + t + " SET v = " + p(1) + " WHERE id >= " + p(2);
  auto contents = [&] {
    auto rows = pool.Query(kBg, "SELECT id, v FROM " + t + " ORDER BY id");
    std::string out;
    if (!rows) return "error: " + rows.error().Message();
    for (const auto& r : rows->rows) out += r[0].value_or("-") + "=" + r[1].value_or("-") + " ";
    return out;
  };

  std::vector<Value> a1{1, "a", 1}, a2{2, "b", 2}, u2{"c", 2};
  std::vector<Statement> ok = {{ins, a1}, {ins, a2}, {upd, u2}};
  auto r = pool.ExecBatchTx(kBg, ok);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].rows_affected, 1);
  EXPECT_EQ((*r)[2].rows_affected, 1);
  ASSERT_EQ(contents(), "1=a 2=c ");

  std::vector<Value> x{"x", 0}, a3{3, "d", 3}, dup_key{1, "e", 4}, dup_u{4, "f", 1};
  std::string sleep = pg ? "SELECT pg_sleep(20)" : "SELECT SLEEP(20)";
  struct Case {
    std::string name;
    std::vector<Statement> stmts;
    std::string want;  // part of the error text ("" = the deadline)
    bool session_kept = true;
    bool pg_only = false;
  };
  const Case cases[] = {
      {"failing statement after others", {{upd, x}, {ins, a3}, {ins, dup_key}, {upd, x}}, "uplicate"},
      {"failing first statement", {{ins, dup_key}, {ins, a3}}, "uplicate"},
      {"constraint checked at commit", {{ins, a3}, {ins, dup_u}}, "uplicate"},
      {"deadline while a statement runs", {{upd, x}, {sleep, {}}, {ins, a3}}, ""},
      // The session is given up: ending it is what rolls the block back.
      {"statement opening a transaction block",
       {{upd, x}, {"BEGIN", {}}, {ins, a3}},
       "left a transaction open",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pg_only && !pg) continue;
    auto [ctx, cancel] =
        base::WithTimeout(kBg, c.want.empty() ? std::chrono::milliseconds(200) : std::chrono::minutes(1));
    auto failed = pool.ExecBatchTx(ctx, c.stmts);
    cancel();
    ASSERT_FALSE(failed);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(failed.error(), base::ErrDeadlineExceeded())) << failed.error().Message();
    } else {
      EXPECT_NE(failed.error().Message().find(c.want), std::string::npos) << failed.error().Message();
    }
    // (After a cancel the driver may give the session up; either is right.)
    if (!c.want.empty()) {
      EXPECT_EQ(pool.GetStats().open_connections, c.session_kept ? 1 : 0);
    }
    EXPECT_EQ(contents(), "1=a 2=c ");
  }
  // Still outside any transaction: a batch commits and another session sees it.
  std::vector<Value> y{"y", 2};
  std::vector<Statement> last = {{upd, y}};
  auto done = pool.ExecBatchTx(kBg, last);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ((*done)[0].rows_affected, 1);
  Pool other(testdb::Options(srv));
  auto seen = other.Query(kBg, "SELECT v FROM " + t + " WHERE id = 2");
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->rows.size(), 1u);
  EXPECT_EQ(seen->rows[0][0], "y");
  EXPECT_TRUE(pool.Exec(kBg, "DROP TABLE " + t));
}

// Statements prepared by a pipeline that the session then loses (as behind a
// pooler that switches sessions): one batch fails, later ones run unprepared.
TEST(PipelinePostgres, LostPreparedStatementsAreNotUsedAgain) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);  // one session throughout
  std::string t = testdb::UniqueName("pipe");
  ASSERT_TRUE(pool.Exec(kBg, "CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10))"));
  ASSERT_TRUE(pool.Exec(kBg, "INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b')"));
  std::string upd = "UPDATE " + t + " SET v = $1 WHERE id = $2";
  std::vector<Value> a1{"x", 1}, a2{"y", 2};
  auto batch = [&](std::vector<Statement> stmts) -> base::Status {
    auto tx = pool.Begin(kBg);
    if (!tx) return base::Fail(tx.error());
    auto r = (*tx)->ExecBatch(kBg, stmts);
    if (!r) {
      (void)(*tx)->Rollback();
      return base::Fail(r.error());
    }
    return (*tx)->Commit();
  };
  ASSERT_TRUE(batch({{upd, a1}, {upd, a2}, {"DEALLOCATE ALL", {}}}));
  auto lost = batch({{upd, a1}, {upd, a2}});
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Message().find("26000"), std::string::npos) << lost.error().Message();
  auto again = batch({{upd, a2}, {upd, a1}});
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(pool.Exec(kBg, "DROP TABLE " + t));
}

// Two connections never name prepared statements alike, so a session that
// a pooler hands from one to the other cannot run another text by name.
TEST(PipelinePostgres, ConnectionsNamePreparedStatementsApart) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  std::string t = testdb::UniqueName("names");
  Pool setup(testdb::Options(srv));
  ASSERT_TRUE(setup.Exec(kBg, "CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(10))"));
  const std::string read = "SELECT v FROM " + t + " WHERE id = $1";
  const std::string upd = "UPDATE " + t + " SET v = $1 WHERE id = $2";
  std::vector<std::set<std::string>> names;
  for (int i = 0; i < 2; ++i) {
    Pool pool(testdb::Options(srv));
    pool.SetMaxOpenConns(1);  // one session each
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(pool.Query(kBg, read, std::vector<Value>{1}));
      auto tx = pool.Begin(kBg);
      ASSERT_TRUE(tx);
      const std::vector<Value> args{"x", 1};
      ASSERT_TRUE((*tx)->ExecBatch(kBg, std::vector<Statement>{{upd, args}, {upd, args}}));
      ASSERT_TRUE((*tx)->Commit());
    }
    auto rows = pool.Query(kBg, "SELECT name FROM pg_prepared_statements");
    ASSERT_TRUE(rows) << rows.error().Message();
    names.emplace_back();
    for (const auto& r : rows->rows) names.back().insert(r.at(0).value_or(""));
    EXPECT_EQ(names.back().size(), 2u);  // the read and the write
  }
  for (const std::string& n : names[0]) EXPECT_FALSE(names[1].contains(n)) << n;
  EXPECT_TRUE(setup.Exec(kBg, "DROP TABLE " + t));
}

INSTANTIATE_TEST_SUITE_P(Servers, PipelineTest, ::testing::Values(testdb::Kind::kMariaDB, testdb::Kind::kPostgres),
                         [](const auto& info) {
                           return info.param == testdb::Kind::kMariaDB ? "MariaDB" : "Postgres";
                         });

}  // namespace
}  // namespace sqldb
