// SourceDB against the test servers (MariaDB and PostgreSQL) that
// scripts/testdb-up.sh starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "agentx/db/source_db.h"
#include "agentx/dbutil/dialect.h"
#include "testing/testdb/testdb.h"

namespace agentx::db {
namespace {
namespace source_db_server_test {

using Snapshot = std::pair<int64_t, int64_t>;
using testdb::Kind;

const base::Context kBg = base::Context::Background();

// Runs each test once per server kind. Tests open their own handles on the configured server and
// create tables through MakeTable(), which TearDown() drops.
class SourceDBServerTest : public ::testing::TestWithParam<Kind> {
 protected:
  bool IsMariaDB() const { return GetParam() == Kind::kMariaDB; }

  static config::SourceConfig SourceFor(const testdb::Server& srv) {
    config::SourceConfig c;
    c.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    c.host = srv.host;
    c.port = srv.port;
    c.username = srv.user;
    c.password = srv.password;
    c.database = srv.database;
    return c;
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
  // and null is returned. Callers must check the pointer before they use it.
  std::unique_ptr<SourceDB> MustOpen(const config::SourceConfig& c) {
    auto db = NewSourceDB(logger_, c);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // A table (id, status, at) that the test owns; dropped at the end.
  std::string MakeTable(SourceDB& db) {
    std::string name = testdb::UniqueName("srcdb");
    // Both column types store a date and time without a zone, which the wall-clock test relies on.
    // MariaDB's own TIMESTAMP would convert through the session's time zone.
    std::string ddl = IsMariaDB()
                          ? "CREATE TABLE " + name + " (id INT PRIMARY KEY, status VARCHAR(10), at DATETIME NULL)"
                          : "CREATE TABLE " + name + " (id INT PRIMARY KEY, status VARCHAR(10), at TIMESTAMP NULL)";
    auto r = db.ExecContext(kBg, ddl);
    EXPECT_TRUE(r) << r.error().Message();
    tables_.push_back(name);
    return name;
  }

  void TearDown() override {
    if (tables_.empty()) return;
    auto srv = testdb::Get(GetParam());
    if (!srv) return;
    // Opens a new handle, since the test's own was a local that is gone by now. The default logger
    // keeps this connection out of sink_.
    auto db = NewSourceDB(base::log::Logger(), SourceFor(*srv));
    if (!db) return;
    // Errors are ignored, because a name is listed even if its CREATE failed.
    for (const auto& t : tables_) (void)(*db)->ExecContext(kBg, "DROP TABLE " + t);
  }

  // Statements are written with ? markers and rewritten here into the placeholder form of the
  // server under test.
  std::string Q(std::string_view stmt) const { return dialect().Rebind(stmt); }
  dbutil::SQLDialect dialect() const { return dbutil::NewDialect(IsMariaDB() ? "mariadb" : "postgres"); }

  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger_{sink_, base::log::Level::kDebug};
  std::vector<std::string> tables_;
};

// Gives "<null>" for a missing row, a missing column and SQL NULL alike, so a short result fails a
// comparison instead of reading out of bounds.
std::string Cell(const sqldb::Rows& rows, size_t row = 0, size_t col = 0) {
  if (rows.rows.size() <= row || rows.rows[row].size() <= col || !rows.rows[row][col]) return "<null>";
  return *rows.rows[row][col];
}

TEST_P(SourceDBServerTest, StatementsAndMatchedRows) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto db = MustOpen(SourceFor(srv));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->IsHealthy());
  std::string t = MakeTable(*db);
  for (int id : {1, 2}) {
    auto r =
        db->ExecContext(kBg, Q("INSERT INTO " + t + " (id, status) VALUES (?, ?)"), std::vector<sqldb::Value>{id, "P"});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // An UPDATE that sets the value a row already holds still counts it.
  auto upd =
      db->ExecContext(kBg, Q("UPDATE " + t + " SET status = ? WHERE status = ?"), std::vector<sqldb::Value>{"P", "P"});
  ASSERT_TRUE(upd) << upd.error().Message();
  // Both rows already hold "P". MariaDB by default reports changed rows, which would be 0 here, so
  // 2 shows that the connection asks for matched rows.
  EXPECT_EQ(upd->rows_affected, 2);

  dbutil::SQLDialect d = dialect();
  // The 2 is the position of the limit's placeholder, not the limit. The arguments are "P" and
  // then 1, so of the two matching rows just id 1 comes back.
  std::string sel = d.BuildSelectWithLimit(Q("SELECT id, status, at FROM " + t + " WHERE status = ? ORDER BY id"), 2);
  auto rows = db->QueryContext(kBg, sel, std::vector<sqldb::Value>{"P", 1});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(Cell(*rows, 0, 0), "1");
  EXPECT_FALSE(rows->rows[0][2].has_value());  // NULL told apart from ""
  // Each ExecContext above has returned, so no write may still be counted.
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));

  sqldb::Stats st = db->Stats();
  // SourceFor() sets no pool limits, so 5 comes from the defaults.
  EXPECT_EQ(st.max_open_connections, 5);
  EXPECT_GE(st.open_connections, 1);
  // `rows` is still alive here, so a result does not hold on to its connection.
  EXPECT_EQ(st.in_use, 0);
}

// Follows a transaction through the ledger and the database, once committed and once rolled back.
TEST_P(SourceDBServerTest, WriteTxCommitAndRollback) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto db = MustOpen(SourceFor(srv));
  ASSERT_TRUE(db);
  std::string t = MakeTable(*db);
  for (bool commit : {true, false}) {
    // A different id per pass, so that the row committed in the first cannot be counted in the
    // second.
    int id = commit ? 10 : 11;
    auto tx = db->BeginWriteTx(kBg);
    ASSERT_TRUE(tx) << tx.error().Message();
    // The write counted at the start of BeginWriteTx has been promoted: no plain write, one
    // transaction.
    EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 1));
    // Waits on another thread while the transaction is open. If ending it did not release the
    // ledger, waiter.get() below would never return.
    auto waiter = std::async(std::launch::async, [&] { return db->WaitWritesIdle(kBg); });
    ASSERT_TRUE((*tx)->ExecContext(kBg, Q("INSERT INTO " + t + " (id, status) VALUES (?, ?)"),
                                   std::vector<sqldb::Value>{id, "C"}));
    auto inside =
        (*tx)->QueryContext(kBg, Q("SELECT COUNT(*) FROM " + t + " WHERE id = ?"), std::vector<sqldb::Value>{id});
    ASSERT_TRUE(inside);
    // The transaction sees its own insert before it is committed.
    EXPECT_EQ(Cell(*inside), "1");
    ASSERT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
    EXPECT_FALSE((*tx)->Commit());  // the database's own "already ended"
    // The refused second end must not lower the count again.
    EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
    auto after = db->QueryContext(kBg, Q("SELECT COUNT(*) FROM " + t + " WHERE id = ?"), std::vector<sqldb::Value>{id});
    ASSERT_TRUE(after);
    EXPECT_EQ(Cell(*after), commit ? "1" : "0");
  }
  // A transaction released twice would have left a lasting fault here.
  EXPECT_FALSE(db->WriteInvariantError());
}

// Ends the pool's session from outside and expects the next statement to succeed on a new one.
TEST_P(SourceDBServerTest, KilledSessionIsReplaced) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  config::SourceConfig c = SourceFor(srv);
  // With one connection at most, the session whose id is read below is the one the next statement
  // would reuse.
  c.max_open_conns = 1;
  c.max_idle_conns = 1;
  auto db = MustOpen(c);
  ASSERT_TRUE(db);
  const char* who = IsMariaDB() ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()";
  auto id = db->QueryContext(kBg, who);
  ASSERT_TRUE(id) << id.error().Message();
  std::string victim = Cell(*id);

  // A connection of its own, outside the pool under test, so that it outlives the session it ends.
  auto killer = sqldb::Connect(kBg, testdb::Options(srv));
  ASSERT_TRUE(killer) << killer.error().Message();
  auto killed =
      (*killer)->Exec(kBg, IsMariaDB() ? "KILL " + victim : "SELECT pg_terminate_backend(" + victim + ")", {});
  ASSERT_TRUE(killed) << killed.error().Message();
  // Wait until the server has really ended the session.
  std::string gone = IsMariaDB() ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + victim
                                 : "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + victim;
  for (;;) {
    auto n = (*killer)->Query(kBg, gone, {});
    ASSERT_TRUE(n);
    if (Cell(*n) == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*killer)->Close();
  // The pool reuses a connection that went idle only a moment ago without
  // probing it; sleep_for waits at least as long as asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The pool sees the loss before handing the connection out again, so the
  // next statement already runs on a new session.
  auto again = db->QueryContext(kBg, who);
  ASSERT_TRUE(again) << again.error().Message();
  // A different session id proves that the pool connected anew.
  EXPECT_NE(Cell(*again), victim);
  EXPECT_TRUE(db->IsHealthy());
  // Goes through the write path as well, which has its own ledger steps around the same pool.
  auto w = db->ExecContext(kBg, "SELECT 1");
  EXPECT_TRUE(w) << w.error().Message();
}

// Checks that a caller's cancel or time-out interrupts a running statement and is not mistaken for
// a lost connection.
TEST_P(SourceDBServerTest, CancelledStatementEndsWithTheContext) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto db = MustOpen(SourceFor(srv));
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The delay gives the statement time to reach the server. The jthread joins when the test ends,
  // and the lambda holds its own copy of `cancel`.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  std::string sleep = IsMariaDB() ? "DO SLEEP(30)" : "SELECT pg_sleep(30)";
  auto r = db->ExecContext(ctx, sleep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Message();
  // RunWithRetry returns as soon as it finds the context done, before the ping, so the flag is not
  // touched.
  EXPECT_TRUE(db->IsHealthy());
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  // This text is part of both lost-connection warnings, so its absence shows that the retry branch
  // was not entered.
  EXPECT_EQ(sink_->Text().find("연결 끊김"), std::string::npos) << sink_->Text();
  // The cancelled statement must not leave the pool with a connection that fails the next caller.
  auto next = db->QueryContext(kBg, "SELECT 1");
  EXPECT_TRUE(next) << next.error().Message();

  auto [tctx, tcancel] = base::WithTimeout(kBg, std::chrono::milliseconds(200));
  auto q = db->QueryContext(tctx, IsMariaDB() ? "SELECT SLEEP(30)" : "SELECT pg_sleep(30)");
  ASSERT_FALSE(q);
  // An expired deadline has a sentinel of its own, distinct from the one for an explicit cancel.
  EXPECT_TRUE(base::Is(q.error(), base::ErrDeadlineExceeded())) << q.error().Message();
  tcancel();
}

// Times bound into statements arrive as the agent's local wall-clock time.
// A zone far from UTC for the length of a test, so that a time sent as UTC
// cannot pass for local time.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string, because the setenv below may invalidate the pointer. An empty old_
    // means that TZ was not set at all, and the destructor then unsets it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed variable. The setting is process-wide, so other threads
    // see it too.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_P(SourceDBServerTest, TimeArgumentsAreLocalWallClock) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  // Seoul is nine hours ahead of UTC all year. The zone is set before the handle is opened, so
  // that the connections are made under it.
  ScopedTZ tz("Asia/Seoul");
  auto db = MustOpen(SourceFor(srv));
  ASSERT_TRUE(db);
  std::string t = MakeTable(*db);
  // Cut to whole seconds: MariaDB's DATETIME keeps no fraction by default, and PostgreSQL would
  // print one that the expected text lacks.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  sqldb::Time at(now.time_since_epoch());
  ASSERT_TRUE(db->ExecContext(kBg, Q("INSERT INTO " + t + " (id, status, at) VALUES (?, ?, ?)"),
                              std::vector<sqldb::Value>{1, "P", at}));
  auto rows = db->QueryContext(kBg, Q("SELECT at FROM " + t + " WHERE id = ?"), std::vector<sqldb::Value>{1});
  ASSERT_TRUE(rows);
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &local);
  // For an instant of 03:00:00 UTC the cell must read 12:00:00; a time sent as UTC would read
  // 03:00:00 and fail.
  EXPECT_EQ(Cell(*rows), want);
}

// Logs in with a password that contains what looks like a connection option, and checks that it is
// taken as a password and TLS stays on.
TEST_P(SourceDBServerTest, CredentialsCannotChangeConnectionOptions) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  std::string user = testdb::Setting("KVEL_TEST_TRICKY_USER");
  std::string password = testdb::Setting("KVEL_TEST_TRICKY_PASSWORD");
  if (user.empty()) GTEST_SKIP() << "no tricky user configured";
  // Makes sure the configured password really holds the option text; without it the test would
  // prove nothing.
  ASSERT_NE(password.find(" sslmode=disable"), std::string::npos);
  config::SourceConfig c = SourceFor(srv);
  c.username = user;
  c.password = password;
  c.use_tls = true;
  c.tls_ca_file = srv.ca_file;
  auto db = MustOpen(c);
  ASSERT_TRUE(db);
  auto ssl = db->QueryContext(kBg, IsMariaDB() ? "SHOW SESSION STATUS LIKE 'Ssl_cipher'"
                                               : "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(ssl) << ssl.error().Message();
  if (IsMariaDB()) {
    // SHOW STATUS returns a name and a value, so the cipher is in column 1. It is empty on a
    // connection without TLS.
    EXPECT_NE(Cell(*ssl, 0, 1), "");
  } else {
    EXPECT_EQ(Cell(*ssl), "true");
  }

  // A wrong password is refused without being echoed.
  c.password = password + "-wrong";
  auto bad = NewSourceDB(logger_, c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("DB Ping 실패: ")) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find(c.password), std::string::npos);
  // The wrong password begins with the right one, so this one search would find either in the log.
  EXPECT_EQ(sink_->Text().find(password), std::string::npos);
}

// Requires the server's certificate to be checked against the configured CA, not merely the
// traffic to be encrypted.
TEST_P(SourceDBServerTest, WrongCAIsRefused) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  std::string wrong = testdb::WrongCA();
  if (wrong.empty()) GTEST_SKIP() << "no wrong CA configured";
  config::SourceConfig c = SourceFor(srv);
  c.use_tls = true;
  c.tls_ca_file = wrong;
  auto db = NewSourceDB(logger_, c);
  ASSERT_FALSE(db);
  // The prefix is added in Open(), so the configuration was accepted and the refusal came from the
  // first connection.
  EXPECT_TRUE(db.error().Message().starts_with("DB Ping 실패: ")) << db.error().Message();
}

TEST_P(SourceDBServerTest, HealthCheckAndClose) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto db = MustOpen(SourceFor(srv));
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(2));
  EXPECT_TRUE(db->HealthCheck(ctx));
  // Cancelling after the ping has returned must not affect the health flag.
  cancel();
  EXPECT_TRUE(db->IsHealthy());
  EXPECT_TRUE(db->Close());
  EXPECT_FALSE(db->IsHealthy());
  base::Status st = db->HealthCheck(kBg);
  ASSERT_FALSE(st);
  // Compares the whole text: the prefix added by HealthCheck, then the message of ErrPoolClosed.
  // No ping is made on a closed handle.
  EXPECT_EQ(st.error().Message(), "DB 헬스체크 실패: sql: database is closed");
  EXPECT_EQ(db->Stats().open_connections, 0);
}

// The lambda names the instances, as in Servers/SourceDBServerTest.WrongCAIsRefused/MariaDB, so
// that one server can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Servers, SourceDBServerTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace source_db_server_test
}  // namespace
}  // namespace agentx::db
