// Statement batches on a transaction against the test servers: PostgreSQL
// runs them in pipeline mode, MariaDB one at a time; both keep each
// statement's own count and stop at the first failure.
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

INSTANTIATE_TEST_SUITE_P(Servers, PipelineTest, ::testing::Values(testdb::Kind::kMariaDB, testdb::Kind::kPostgres),
                         [](const auto& info) {
                           return info.param == testdb::Kind::kMariaDB ? "MariaDB" : "Postgres";
                         });

}  // namespace
}  // namespace sqldb
