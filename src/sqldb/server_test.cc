// The MySQL and PostgreSQL drivers and the pool against the test servers of
// scripts/testdb-up.sh (skipped when none is configured, failed when
// KVEL_REQUIRE_TEST_DB=1).
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "sqldb/internal.h"
#include "sqldb/sqldb.h"
#include "testing/support/eventually.h"
#include "testing/testdb/testdb.h"

namespace sqldb {
namespace {
namespace server_test {

using namespace std::chrono_literals;
using testdb::Kind;

// Statements that differ between the two servers.
struct Dialect {
  Kind kind;
  const char* name;
  std::string (*ph)(int n);  // placeholder n
  const char* sleep5;
  const char* conn_id;
  const char* kill;              // terminates the connection whose id is the argument
  const char* tls_in_use;        // one row, one column: non-empty/"t" when TLS is on
  const char* create_types;      // %s = table
  const char* sessions_with_id;  // how many live sessions have the argument's id
};

std::string QuestionMark(int) { return "?"; }
std::string DollarNumber(int n) { return "$" + std::to_string(n); }

const Dialect kMariaDB{Kind::kMariaDB,
                       "MariaDB",
                       QuestionMark,
                       "SELECT SLEEP(5)",
                       "SELECT CONNECTION_ID()",
                       "KILL CONNECTION ?",
                       "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                       "WHERE VARIABLE_NAME = 'Ssl_version'",
                       "CREATE TABLE {} (id INT PRIMARY KEY, s VARCHAR(100) NULL, d DECIMAL(20,6), "
                       "dt DATETIME, dt6 DATETIME(6), b VARBINARY(100), f DOUBLE)",
                       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?"};
const Dialect kPostgres{Kind::kPostgres,
                        "PostgreSQL",
                        DollarNumber,
                        "SELECT pg_sleep(5)",
                        "SELECT pg_backend_pid()",
                        "SELECT pg_terminate_backend($1)",
                        "SELECT CASE WHEN ssl THEN version ELSE '' END FROM pg_stat_ssl "
                        "WHERE pid = pg_backend_pid()",
                        "CREATE TABLE {} (id INT PRIMARY KEY, s VARCHAR(100) NULL, d NUMERIC(20,6), "
                        "dt TIMESTAMP(0), dt6 TIMESTAMP(6), b BYTEA, f DOUBLE PRECISION)",
                        "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1"};

class ServerTest : public ::testing::TestWithParam<const Dialect*> {
 protected:
  const Dialect& D() const { return *GetParam(); }

  // Runs a statement that must succeed.
  void MustExec(Pool& p, const std::string& sql, std::vector<Value> args = {}) {
    auto r = p.Exec(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  Rows MustQuery(Pool& p, const std::string& sql, std::vector<Value> args = {}) {
    auto r = p.Query(ctx_, sql, args);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
    return r ? *r : Rows{};
  }

  std::string One(Pool& p, const std::string& sql, std::vector<Value> args = {}) {
    Rows r = MustQuery(p, sql, std::move(args));
    if (r.rows.size() != 1 || r.rows[0].empty() || !r.rows[0][0]) return "<none>";
    return *r.rows[0][0];
  }

  base::Context ctx_;
};

#define SERVER_OR_SKIP(srv) KVEL_TESTDB_SERVER(srv, D().kind)

TEST_P(ServerTest, ValuesReadAsStableTextAndNullsStayNull) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  std::string t = testdb::UniqueName("types");
  MustExec(pool, fmt::format(fmt::runtime(D().create_types), t));
  std::string bin("\x00\xff'\\\"?", 6);
  MustExec(pool,
           fmt::format("INSERT INTO {} (id, s, d, dt, dt6, b, f) VALUES ({}, {}, {}, {}, {}, {}, {})", t, D().ph(1),
                       D().ph(2), D().ph(3), D().ph(4), D().ph(5), D().ph(6), D().ph(7)),
           {1, "한글 'quoted' ? \\", "12345678901234.123456", "2026-01-31 09:05:00", "2026-01-31 09:05:00.123456",
            Bytes{bin}, 0.1});
  MustExec(pool, fmt::format("INSERT INTO {} (id, s) VALUES ({}, {})", t, D().ph(1), D().ph(2)), {2, Value()});
  MustExec(pool, fmt::format("INSERT INTO {} (id, s) VALUES ({}, {})", t, D().ph(1), D().ph(2)), {3, ""});

  Rows r = MustQuery(pool, fmt::format("SELECT id, s, d, dt, dt6, b, f FROM {} ORDER BY id", t));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "s", "d", "dt", "dt6", "b", "f"}));
  EXPECT_EQ(r.kinds, (std::vector<ColumnKind>{ColumnKind::kInteger, ColumnKind::kText, ColumnKind::kDecimal,
                                              ColumnKind::kDateTime, ColumnKind::kDateTime, ColumnKind::kBinary,
                                              ColumnKind::kFloat}));
  const auto& row = r.rows[0];
  EXPECT_EQ(row[0], "1");
  EXPECT_EQ(row[1], "한글 'quoted' ? \\");
  EXPECT_EQ(row[2], "12345678901234.123456");
  EXPECT_EQ(row[3], "2026-01-31 09:05:00");
  EXPECT_EQ(row[4], "2026-01-31 09:05:00.123456");
  EXPECT_EQ(row[5], bin);
  EXPECT_EQ(row[6], "0.1");
  EXPECT_EQ(r.rows[1][1], std::nullopt);
  EXPECT_EQ(r.rows[1][2], std::nullopt);
  EXPECT_EQ(r.rows[2][1], "");
  MustExec(pool, "DROP TABLE " + t);
}

TEST_P(ServerTest, ArgumentsNeverChangeTheStatement) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  std::string t = testdb::UniqueName("inj");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, s VARCHAR(200))", t));
  MustExec(pool, fmt::format("INSERT INTO {} VALUES (1, 'keep')", t));
  for (const char* evil : {"x' OR '1'='1", "x\\' OR 1=1 -- ", "x'; DROP TABLE t; --", "?", "$1"}) {
    auto r = pool.Query(ctx_, fmt::format("SELECT id FROM {} WHERE s = {}", t, D().ph(1)), std::vector<Value>{evil});
    ASSERT_TRUE(r.has_value()) << evil << ": " << r.error().Message();
    EXPECT_TRUE(r->rows.empty()) << evil;
  }
  // A placeholder inside a quoted text is text, not a parameter.
  EXPECT_EQ(One(pool, fmt::format("SELECT '?' || {}", D().ph(1)) + (D().kind == Kind::kMariaDB ? "" : "::text"), {"a"}),
            D().kind == Kind::kMariaDB ? "0" : "?a");  // MariaDB's || is OR
  MustExec(pool, "DROP TABLE " + t);
}

// A statement that comes again may run in a form the session keeps on the
// server (PostgreSQL): each run still reads its own arguments, a failing run
// fails every time with the server's own message while the session stays
// usable, and a table changed under a kept read gives rows of its new shape.
TEST_P(ServerTest, RepeatedStatementsKeepTheirMeaning) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);  // one session sees every run
  std::string t = testdb::UniqueName("again");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, s VARCHAR(20))", t));
  MustExec(pool, fmt::format("INSERT INTO {} VALUES (1, 'one'), (2, 'two'), (3, 'three')", t));
  const std::string read = fmt::format("SELECT s FROM {} WHERE id = {}", t, D().ph(1));
  const std::string write = fmt::format("UPDATE {} SET s = {} WHERE id = {}", t, D().ph(1), D().ph(2));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(One(pool, read, {1}), "one");
    EXPECT_EQ(One(pool, read, {3}), "three");
    EXPECT_EQ(MustQuery(pool, read, {9}).rows.size(), 0u);
    auto w = pool.Exec(ctx_, write, std::vector<Value>{fmt::format("r{}", round), 2});
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    EXPECT_EQ(w->rows_affected, 1);
    EXPECT_EQ(One(pool, read, {2}), fmt::format("r{}", round));
    // A run the server refuses (a duplicate key), again and again.
    auto dup = pool.Exec(ctx_, fmt::format("UPDATE {} SET id = {} WHERE id = {}", t, D().ph(1), D().ph(2)),
                         std::vector<Value>{1, 3});
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().Message().find("uplicate"), std::string::npos) << dup.error().Message();
  }
  // Inside a transaction that rolls back.
  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  for (int i = 0; i < 3; ++i) {
    auto w = (*tx)->Exec(ctx_, write, std::vector<Value>{"tx", 1});
    ASSERT_TRUE(w.has_value()) << w.error().Message();
  }
  auto inside = (*tx)->Query(ctx_, read, std::vector<Value>{1});
  ASSERT_TRUE(inside.has_value()) << inside.error().Message();
  EXPECT_EQ(inside->rows.at(0).at(0), "tx");
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_EQ(One(pool, read, {1}), "one");

  MustExec(pool, fmt::format("ALTER TABLE {} ADD COLUMN n INT DEFAULT 7", t));
  const std::string all = fmt::format("SELECT * FROM {} WHERE id = {}", t, D().ph(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MustQuery(pool, all, {1}).columns.size(), 3u);
  MustExec(pool, fmt::format("ALTER TABLE {} DROP COLUMN n", t));
  Rows after = MustQuery(pool, all, {1});
  EXPECT_EQ(after.columns, (std::vector<std::string>{"id", "s"}));
  MustExec(pool, "DROP TABLE " + t);
}

TEST_P(ServerTest, UpdateReportsMatchedRows) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  std::string t = testdb::UniqueName("found");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, s VARCHAR(20))", t));
  MustExec(pool, fmt::format("INSERT INTO {} VALUES (1, 'same'), (2, 'other')", t));
  auto r = pool.Exec(ctx_, fmt::format("UPDATE {} SET s = 'same' WHERE id = 1", t));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->rows_affected, 1);  // matched, though nothing changed
  r = pool.Exec(ctx_, fmt::format("UPDATE {} SET s = 'x' WHERE id = 99", t));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows_affected, 0);
  r = pool.Exec(ctx_, fmt::format("DELETE FROM {}", t));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows_affected, 2);
  MustExec(pool, "DROP TABLE " + t);
}

TEST_P(ServerTest, TimeArgumentsAreLocalWallClock) {
  SERVER_OR_SKIP(srv);
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "KST-9", 1);
  tzset();
  {
    Pool pool(testdb::Options(srv));
    std::string t = testdb::UniqueName("times");
    MustExec(pool, fmt::format(fmt::runtime(D().create_types), t));
    // 2026-01-31 00:05:00.123456 UTC = 09:05:00.123456 at UTC+9.
    Time when = Time(std::chrono::seconds(1769817900)) + 123456us;
    MustExec(pool, fmt::format("INSERT INTO {} (id, dt, dt6) VALUES (1, {}, {})", t, D().ph(1), D().ph(2)),
             {when, when});
    Rows r = MustQuery(pool, fmt::format("SELECT dt6 FROM {}", t));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], "2026-01-31 09:05:00.123456");
    // Selected back as an argument, the same wall clock matches the row.
    EXPECT_EQ(One(pool, fmt::format("SELECT COUNT(*) FROM {} WHERE dt6 = {}", t, D().ph(1)), {when}), "1");
    if (D().kind == Kind::kPostgres) {
      // A timestamptz receives the right instant, whatever the session zone.
      EXPECT_EQ(One(pool, "SELECT EXTRACT(EPOCH FROM $1::timestamptz)::text", {when}), "1769817900.123456");
    }
    MustExec(pool, "DROP TABLE " + t);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_P(ServerTest, TransactionIsPinnedAndRollsBack) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  std::string t = testdb::UniqueName("tx");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY)", t));
  std::string count = fmt::format("SELECT COUNT(*) FROM {}", t);

  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  ASSERT_TRUE((*tx)->Exec(ctx_, fmt::format("INSERT INTO {} VALUES (1)", t)).has_value());
  auto inside = (*tx)->Query(ctx_, count);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->rows[0][0], "1");
  EXPECT_EQ(One(pool, count), "0");  // another connection does not see it
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_EQ(One(pool, count), "0");

  tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec(ctx_, fmt::format("INSERT INTO {} VALUES (2)", t)).has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  EXPECT_EQ(One(pool, count), "1");
  MustExec(pool, "DROP TABLE " + t);
}

// The first statement of a transaction may travel together with its
// opening: cut short by its context, it must still leave nothing behind,
// and a transaction that ran no statement ends without a fuss.
TEST_P(ServerTest, TransactionInterruptedInItsFirstStatementKeepsNothing) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  std::string t = testdb::UniqueName("txfirst");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, v INT)", t));
  MustExec(pool, fmt::format("INSERT INTO {} VALUES (1, 0)", t));
  const std::string slow = D().kind == Kind::kPostgres
                               ? fmt::format("UPDATE {} SET v = v + 1 + 0 * (SELECT 1 FROM pg_sleep(5))", t)
                               : fmt::format("UPDATE {} SET v = v + 1 + 0 * SLEEP(5)", t);
  for (const bool commit_after : {false, true}) {
    auto tx = pool.Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    auto [dctx, dcancel] = base::WithTimeout(ctx_, 200ms);
    auto r = (*tx)->Exec(dctx, slow);
    dcancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
    (void)(commit_after ? (*tx)->Commit() : (*tx)->Rollback());
    tx->reset();
    EXPECT_EQ(One(pool, fmt::format("SELECT v FROM {} WHERE id = 1", t)), "0");
  }
  for (const bool commit : {false, true}) {
    auto tx = pool.Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    EXPECT_TRUE((commit ? (*tx)->Commit() : (*tx)->Rollback()).has_value());
  }
  // Every pooled connection is outside a transaction again.
  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec(ctx_, fmt::format("UPDATE {} SET v = 7", t)).has_value());
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_EQ(One(pool, fmt::format("SELECT v FROM {} WHERE id = 1", t)), "0");
  MustExec(pool, "DROP TABLE " + t);
}

// Whatever a transaction begins with (the opening may travel with it), it
// acts as it would inside: rows come back, counts are right, a failure
// leaves nothing behind. Each case runs several times, so that a text met
// again is also run in its prepared form where the driver prepares.
TEST_P(ServerTest, FirstStatementOfATransactionActsAsInsideIt) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);
  std::string t = testdb::UniqueName("txopen");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, v INT)", t));
  MustExec(pool, fmt::format("INSERT INTO {} VALUES (1, 10), (2, 20), (3, 30)", t));
  const std::string read = fmt::format("SELECT id, v FROM {} WHERE id >= {} ORDER BY id", t, D().ph(1));
  const std::string bump = fmt::format("UPDATE {} SET v = v + 1 WHERE id >= {}", t, D().ph(1));
  const std::string dup = fmt::format("INSERT INTO {} VALUES ({}, 0)", t, D().ph(1));
  const std::string sum = fmt::format("SELECT SUM(v) FROM {}", t);
  struct Case {
    const char* name;
    std::function<void(Tx&)> first;
    bool commit;
    const char* sum_after;
  };
  const std::vector<Case> cases = {
      {"query",
       [&](Tx& tx) {
         const Value from[] = {2};
         auto r = tx.Query(ctx_, read, from);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
         ASSERT_EQ(r->rows.size(), 2u);
         EXPECT_EQ(r->rows[0][0], "2");
         EXPECT_EQ(r->columns, (std::vector<std::string>{"id", "v"}));
       },
       true, "60"},
      {"write committed",
       [&](Tx& tx) {
         const Value from[] = {2};
         auto r = tx.Exec(ctx_, bump, from);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
         EXPECT_EQ(r->rows_affected, 2);
       },
       true, "62"},
      {"write rolled back",
       [&](Tx& tx) {
         const Value from[] = {1};
         ASSERT_TRUE(tx.Exec(ctx_, bump, from).has_value());
       },
       false, "62"},
      {"batch",
       [&](Tx& tx) {
         const Value one[] = {3};
         const Statement stmts[] = {{bump, one}, {bump, one}};
         auto r = tx.ExecBatch(ctx_, stmts);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
         EXPECT_EQ((*r)[1].rows_affected, 1);
       },
       true, "64"},
      {"failing write",
       [&](Tx& tx) {
         const Value key[] = {1};
         auto r = tx.Exec(ctx_, dup, key);
         ASSERT_FALSE(r.has_value());
         EXPECT_FALSE(IsBadConn(r.error()));
       },
       false, "64"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} (round {})", c.name, round));
      auto tx = pool.Begin(ctx_);
      ASSERT_TRUE(tx.has_value()) << tx.error().Message();
      c.first(**tx);
      auto end = c.commit ? (*tx)->Commit() : (*tx)->Rollback();
      EXPECT_TRUE(end.has_value()) << end.error().Message();
      tx->reset();
      // The sums grow by round: the writes of earlier rounds stay.
      const int grown = std::stoi(c.sum_after) + round * 4;
      EXPECT_EQ(One(pool, sum), std::to_string(grown));
    }
  }
  MustExec(pool, "DROP TABLE " + t);
}

// A statement sent with its transaction's COMMIT: committed with it on
// success; on failure nothing of it remains, the locks of the transaction
// are gone and the connection is outside any transaction for its next user.
TEST_P(ServerTest, StatementWithCommitEndsTheTransaction) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(2);
  std::string t = testdb::UniqueName("txcommit");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, v INT)", t));
  MustExec(pool, fmt::format("INSERT INTO {} VALUES (1, 0), (2, 0)", t));
  const std::string lock = fmt::format("SELECT id FROM {} WHERE id = {} FOR UPDATE", t, D().ph(1));
  const std::string set = fmt::format("UPDATE {} SET v = {} WHERE id <= {}", t, D().ph(1), D().ph(2));
  const std::string dup = fmt::format("INSERT INTO {} VALUES ({}, 0)", t, D().ph(1));
  const std::string sum = fmt::format("SELECT SUM(v) FROM {}", t);
  struct Case {
    const char* name;
    bool lock_first;  // a locking read opens the transaction
    bool fails;
    const char* sum_after;
  };
  const Case cases[] = {
      {"opening statement", false, false, "2"},
      {"after a locking read", true, false, "4"},
      {"failing, opening", false, true, "4"},
      {"failing after a locking read", true, true, "4"},
  };
  int value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = pool.Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    if (c.lock_first) {
      const Value one[] = {1};
      ASSERT_TRUE((*tx)->Query(ctx_, lock, one).has_value());
    }
    ++value;
    const Value set_args[] = {value, 2};
    const Value dup_args[] = {1};
    auto r = c.fails ? (*tx)->ExecCommit(ctx_, dup, dup_args) : (*tx)->ExecCommit(ctx_, set, set_args);
    EXPECT_EQ(r.has_value(), !c.fails) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->rows_affected, 2);
    }
    // The transaction is over either way.
    auto end = (*tx)->Commit();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(base::Is(end.error(), ErrTxDone()));
    tx->reset();
    EXPECT_EQ(One(pool, sum), c.sum_after);
    // Row 1 is free again: another transaction locks and changes it at once.
    auto other = pool.Begin(ctx_);
    ASSERT_TRUE(other.has_value());
    const Value again[] = {value, 1};
    auto [wctx, wcancel] = base::WithTimeout(ctx_, 10s);
    auto w = (*other)->Exec(wctx, set, again);
    wcancel();
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    ASSERT_TRUE((*other)->Rollback().has_value());
  }
  MustExec(pool, "DROP TABLE " + t);
}

TEST_P(ServerTest, FailedStatementInsideTransactionDoesNotCommitQuietly) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  std::string t = testdb::UniqueName("txerr");
  MustExec(pool, fmt::format("CREATE TABLE {} (id INT PRIMARY KEY)", t));
  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec(ctx_, fmt::format("INSERT INTO {} VALUES (1)", t)).has_value());
  auto dup = (*tx)->Exec(ctx_, fmt::format("INSERT INTO {} VALUES (1)", t));
  ASSERT_FALSE(dup.has_value());
  EXPECT_FALSE(IsBadConn(dup.error()));
  auto st = (*tx)->Commit();
  if (D().kind == Kind::kPostgres) {
    // The server ends an aborted transaction with ROLLBACK: not a success.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(One(pool, fmt::format("SELECT COUNT(*) FROM {}", t)), "0");
  } else {
    // MySQL keeps the statements before the failed one.
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(One(pool, fmt::format("SELECT COUNT(*) FROM {}", t)), "1");
  }
  // The connection is healthy again for the next user.
  EXPECT_EQ(One(pool, "SELECT 1"), "1");
  MustExec(pool, "DROP TABLE " + t);
}

TEST_P(ServerTest, ContextEndInterruptsRunningStatement) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);
  std::string id = One(pool, D().conn_id);

  // Deadline.
  auto [dctx, dcancel] = base::WithTimeout(ctx_, 200ms);
  auto r = pool.Query(dctx, D().sleep5);
  dcancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();

  // Cancel from another thread; an Exec reports it the same way.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto e = pool.Exec(cctx, D().sleep5);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(base::Is(e.error(), base::ErrCanceled())) << e.error().Message();

  // The interrupted connection stays in the pool and serves the next call.
  EXPECT_EQ(One(pool, D().conn_id), id);
  EXPECT_EQ(One(pool, "SELECT 1"), "1");

  // An ended context runs nothing at all.
  auto ended = pool.Exec(cctx, "SELECT 1");
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled()));
}

// Deadlines that end around the moment a short statement finishes, so that
// some cancels are sent for a statement the server has already completed:
// whatever the interrupted call reports, its cancel must never reach the
// next statement on the same connection.
TEST_P(ServerTest, CancelOfAFinishedStatementNeverReachesTheNextOne) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);
  const std::string sleep = D().kind == Kind::kPostgres ? "SELECT pg_sleep(0.004)" : "SELECT SLEEP(0.004)";
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::microseconds(400 * (1 + i % 20)));
    auto r = pool.Query(ctx, sleep);
    cancel();
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
    }
    auto next = pool.Query(ctx_, "SELECT 1");
    ASSERT_TRUE(next.has_value()) << "round " << i << ": " << next.error().Message();
  }
}

// PostgreSQL drops a cancel that reaches a backend between the messages of
// a statement; the statement then runs on. Here the statement itself swallows
// the first cancel, which has the same effect: the driver must keep asking
// until the statement ends, and the connection stays usable.
TEST_P(ServerTest, StatementThatOutlivesTheFirstCancelIsStillInterrupted) {
  if (D().kind != Kind::kPostgres) GTEST_SKIP() << "PostgreSQL only";
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);
  std::string id = One(pool, D().conn_id);
  auto [cctx, cancel] = base::WithCancel(ctx_);
  std::jthread canceller([&, cancel = cancel] {
    // Cancel only once the statement runs on the server.
    Pool watcher(testdb::Options(srv));
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::vector<Value> pid{Value(std::stoll(id))};
      auto n = watcher.Query(ctx_, "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'", pid);
      return n && n->rows.size() == 1 && n->rows[0][0] == "1";
    }));
    cancel();
  });
  auto e = pool.Exec(cctx,
                     "DO $$ BEGIN BEGIN PERFORM pg_sleep(30); EXCEPTION WHEN query_canceled THEN NULL; END; "
                     "PERFORM pg_sleep(30); END $$");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(base::Is(e.error(), base::ErrCanceled())) << e.error().Message();
  EXPECT_EQ(One(pool, D().conn_id), id);
  EXPECT_EQ(One(pool, "SELECT 1"), "1");
}

TEST_P(ServerTest, LostConnectionIsBadAndDiscardedByThePool) {
  SERVER_OR_SKIP(srv);
  // On a single connection: the next statement fails as a bad connection.
  auto conn = Connect(ctx_, testdb::Options(srv));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto idr = (*conn)->Query(ctx_, D().conn_id, {});
  ASSERT_TRUE(idr.has_value());
  int64_t id = std::stoll(*idr->rows[0][0]);
  Pool killer(testdb::Options(srv));
  MustExec(killer, D().kill, {id});
  auto after = (*conn)->Query(ctx_, "SELECT 1", {});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(IsBadConn(after.error())) << after.error().Message();
  EXPECT_FALSE((*conn)->Alive());

  // Inside a pinned transaction: the failure is bad, the pool drops the
  // connection, and the next call gets a new one.
  Pool pool(testdb::Options(srv));
  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto txid = (*tx)->Query(ctx_, D().conn_id);
  ASSERT_TRUE(txid.has_value());
  MustExec(killer, D().kill, {std::stoll(*txid->rows[0][0])});
  auto in_tx = (*tx)->Exec(ctx_, "SELECT 1");
  ASSERT_FALSE(in_tx.has_value());
  EXPECT_TRUE(IsBadConn(in_tx.error())) << in_tx.error().Message();
  EXPECT_FALSE((*tx)->Rollback().has_value());
  EXPECT_EQ(pool.GetStats().open_connections, 0);
  EXPECT_NE(One(pool, D().conn_id), *txid->rows[0][0]);

  // An idle pooled connection killed behind the pool's back is replaced
  // before use instead of failing the caller.
  std::string idle_id = One(pool, D().conn_id);
  MustExec(killer, D().kill, {std::stoll(idle_id)});
  std::string fresh;
  for (int i = 0; i < 100 && fresh.empty(); ++i) {
    // The server closes the socket just after the kill returns.
    std::this_thread::sleep_for(20ms);
    auto r = pool.Query(ctx_, D().conn_id);
    if (r) fresh = *r->rows[0][0];
  }
  EXPECT_NE(fresh, idle_id);
}

TEST_P(ServerTest, SessionEndedByTheServerWhileIdleIsNoLongerAlive) {
  SERVER_OR_SKIP(srv);
  Pool killer(testdb::Options(srv));
  // Ends the session and waits until the server has let it go; by then its
  // last words (PostgreSQL: a FATAL message) and the close are on our side.
  auto end_session = [&](const std::string& id) {
    MustExec(killer, D().kill, {std::stoll(id)});
    for (;;) {
      std::string n = One(killer, D().sessions_with_id, {std::stoll(id)});
      ASSERT_NE(n, "<none>");
      if (n == "0") break;
      std::this_thread::sleep_for(5ms);
    }
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ConnectOptions o = testdb::Options(srv);
    o.tls.enabled = tls;
    o.tls.ca_file = srv.ca_file;

    auto conn = Connect(ctx_, o);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto idr = (*conn)->Query(ctx_, D().conn_id, {});
    ASSERT_TRUE(idr.has_value()) << idr.error().Message();
    EXPECT_TRUE((*conn)->Alive());
    end_session(*idr->rows[0][0]);
    EXPECT_FALSE((*conn)->Alive());

    // The pool replaces such an idle connection before the first statement
    // instead of failing it. (A connection idle only a moment is reused
    // unprobed; sleep_for waits at least as long as asked.)
    Pool pool(o);
    std::string first = One(pool, D().conn_id);
    end_session(first);
    std::this_thread::sleep_for(5ms);
    auto r = pool.Query(ctx_, D().conn_id);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_NE(*r->rows[0][0], first);
  }
}

TEST_P(ServerTest, PoolLimitsAndStatsOnARealServer) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto [wctx, cancel] = base::WithTimeout(ctx_, 100ms);
  auto r = pool.Query(wctx, "SELECT 1");
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  ASSERT_TRUE((*tx)->Commit().has_value());
  Stats s = pool.GetStats();
  EXPECT_EQ(s.max_open_connections, 1);
  EXPECT_EQ(s.open_connections, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.wait_count, 1);
  // Sequential use keeps reusing the one connection (TLS included).
  Pool tls(testdb::TlsOptions(srv));
  std::string first = One(tls, D().conn_id);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(One(tls, D().conn_id), first);
  EXPECT_EQ(tls.GetStats().open_connections, 1);
}

TEST_P(ServerTest, IdleAndLifetimeLimitsCloseServerConnections) {
  SERVER_OR_SKIP(srv);
  Pool pool(testdb::Options(srv));
  pool.SetConnMaxLifetime(300ms);
  std::string first = One(pool, D().conn_id);
  for (int i = 0; i < 500 && pool.GetStats().max_lifetime_closed == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.GetStats().max_lifetime_closed, 1);
  EXPECT_NE(One(pool, D().conn_id), first);

  Pool idle(testdb::Options(srv));
  idle.SetConnMaxIdleTime(200ms);
  One(idle, "SELECT 1");
  for (int i = 0; i < 500 && idle.GetStats().max_idle_time_closed == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(idle.GetStats().max_idle_time_closed, 1);
  EXPECT_EQ(idle.GetStats().open_connections, 0);
}

TEST_P(ServerTest, TlsIsVerifiedAgainstTheConfiguredCAAndName) {
  SERVER_OR_SKIP(srv);
  struct Case {
    const char* name;
    std::string host;
    std::string ca;
    std::string server_name;
    bool skip_verify;
    bool ok;
  };
  std::string wrong = testdb::WrongCA();
  ASSERT_FALSE(wrong.empty()) << "KVEL_TEST_WRONG_CA is not set";
  const Case cases[] = {
      {"test CA", srv.host, srv.ca_file, "", false, true},
      {"host name localhost", "localhost", srv.ca_file, "", false, true},
      {"expected name differs from host", srv.host, srv.ca_file, "localhost", false, true},
      {"unrelated CA", srv.host, wrong, "", false, false},
      {"system roots", srv.host, "", "", false, false},
      {"wrong server name", srv.host, srv.ca_file, "db.example.com", false, false},
      {"skip verify", srv.host, wrong, "", true, true},
  };
  for (const auto& c : cases) {
    ConnectOptions o = testdb::TlsOptions(srv);
    o.host = c.host;
    o.tls.ca_file = c.skip_verify ? "" : c.ca;
    o.tls.server_name = c.server_name;
    o.tls.skip_verify = c.skip_verify;
    auto conn = Connect(ctx_, o);
    if (!c.ok) {
      EXPECT_FALSE(conn.has_value()) << c.name;
      if (!conn) {
        EXPECT_EQ(conn.error().Message().find(srv.password), std::string::npos) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Message();
    auto r = (*conn)->Query(ctx_, D().tls_in_use, {});
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_EQ(r->rows.size(), 1u) << c.name;
    EXPECT_TRUE(r->rows[0][0] && r->rows[0][0]->starts_with("TLS")) << c.name;
  }
  // Without TLS the session is plain.
  auto plain = Connect(ctx_, testdb::Options(srv));
  ASSERT_TRUE(plain.has_value());
  auto r = (*plain)->Query(ctx_, D().tls_in_use, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->rows.empty() || !r->rows[0][0] || r->rows[0][0]->empty());
}

TEST_P(ServerTest, PasswordWithConnectionSyntaxIsOnlyAPassword) {
  SERVER_OR_SKIP(srv);
  std::string user = testdb::Setting("KVEL_TEST_TRICKY_USER");
  std::string pw = testdb::Setting("KVEL_TEST_TRICKY_PASSWORD");
  ASSERT_FALSE(user.empty() || pw.empty()) << "KVEL_TEST_TRICKY_USER/PASSWORD are not set";
  ASSERT_NE(pw.find("sslmode=disable"), std::string::npos);
  ConnectOptions o = testdb::TlsOptions(srv);
  o.user = user;
  o.password = pw;
  auto conn = Connect(ctx_, o);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto r = (*conn)->Query(ctx_, D().tls_in_use, {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_TRUE(r->rows[0][0] && r->rows[0][0]->starts_with("TLS"));

  // A wrong password is refused without showing it.
  o.password = pw + " wrong";
  auto bad = Connect(ctx_, o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().find(o.password), std::string::npos) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find(pw), std::string::npos) << bad.error().Message();
}

TEST(MariaDBSessionTest, ReadCommittedOnlyWhenAsked) {
  KVEL_TESTDB_SERVER(srv, Kind::kMariaDB);
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "default");
    ConnectOptions o = testdb::Options(srv);
    if (asked) o.extra.emplace_back("read_committed", "1");
    Pool pool(o);
    // The test server keeps no binary log, so the switch is allowed there.
    auto r = pool.Query(base::Context::Background(), "SELECT @@SESSION.tx_isolation");
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0][0].value_or(""), asked ? "READ-COMMITTED" : "REPEATABLE-READ");
    ASSERT_TRUE(pool.Close());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTest, ::testing::Values(&kMariaDB, &kPostgres),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace server_test
}  // namespace
}  // namespace sqldb
