// The ODBC driver through psqlODBC and MariaDB ODBC against the test
// servers, and its failure paths (FreeTDS too) against sockets that refuse
// or never answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sqldb/sqldb.h"
#include "testing/testdb/testdb.h"

namespace sqldb {
namespace {
namespace odbc_test {

// Debian's odbcinst.ini turns psqlODBC's communication log on, and the driver
// then leaves a file in /tmp for every connection. These tests load drivers
// by path, so they need no odbcinst.ini at all (a developer's own setting of
// ODBCSYSINI is kept).
[[maybe_unused]] const bool kNoDriverIni = [] { return setenv("ODBCSYSINI", "/nonexistent", 0) == 0; }();

using namespace std::chrono_literals;
using testdb::Kind;

// Path of an installed ODBC driver library, or "".
std::string DriverPath(const char* file) {
  // The error_code overload makes an unreadable directory count as "not found" instead of
  // throwing. The search order decides which copy is taken when several are installed.
  std::error_code ec;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib64",
                          "/usr/lib/odbc", "/usr/local/lib"}) {
    auto p = std::filesystem::path(dir) / file;
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return "";
}

// What differs between the two servers, so that one test body can serve both.
struct OdbcDialect {
  Kind kind;
  const char* name;
  const char* dialect;
  const char* so;
  // Renders the placeholder for argument n, counted from 1: ph(2) is "?" in kMaria and "$2" in
  // kPg.
  std::string (*ph)(int n);
  const char* sleep5;
  // Asks for the session's own id, in the form that kill takes as its argument.
  const char* conn_id;
  const char* kill;  // run on a native connection
};

std::string Q(int) { return "?"; }
std::string Dollar(int n) { return "$" + std::to_string(n); }

const OdbcDialect kMaria{Kind::kMariaDB,           "MariaDBODBC",      "mysql", "libmaodbc.so", Q, "SELECT SLEEP(5)",
                         "SELECT CONNECTION_ID()", "KILL CONNECTION ?"};
const OdbcDialect kPg{Kind::kPostgres,
                      "psqlODBC",
                      "postgres",
                      "psqlodbcw.so",
                      Dollar,
                      "SELECT pg_sleep(5)",
                      "SELECT pg_backend_pid()",
                      "SELECT pg_terminate_backend($1)"};

// Keeps the server's native options and changes just the driver fields, so both routes reach the
// same server with the same login. odbc_driver is "" when the library is absent; SetUp has ended
// the test before that matters.
ConnectOptions OdbcOptions(const testdb::Server& srv, const OdbcDialect& d) {
  ConnectOptions o = testdb::Options(srv);
  o.driver = "odbc";
  o.odbc_dialect = d.dialect;
  o.odbc_driver = DriverPath(d.so);
  return o;
}

class OdbcServerTest : public ::testing::TestWithParam<const OdbcDialect*> {
 protected:
  const OdbcDialect& D() const { return *GetParam(); }
  void SetUp() override {
    // A skip or fatal failure in SetUp keeps the test body from running, so the bodies below may
    // rely on a driver path.
    if (DriverPath(D().so).empty()) {
      // Where the test servers are required, a missing driver is a failure, so the coverage cannot
      // drop out as a quiet skip.
      if (testdb::Required()) FAIL() << D().so << " is not installed (scripts/install-deps.sh)";
      GTEST_SKIP() << D().so << " is not installed";
    }
  }
  base::Context ctx_;
};

// srv is named by the caller and stays in scope for the rest of the test body.
#define SERVER_OR_SKIP(srv) KVEL_TESTDB_SERVER(srv, D().kind)

TEST_P(OdbcServerTest, ValuesPlaceholdersAndRowCounts) {
  SERVER_OR_SKIP(srv);
  Pool pool(OdbcOptions(srv, D()));
  std::string t = testdb::UniqueName("odbc");
  bool pg = D().kind == Kind::kPostgres;
  // Returns -1 after a failure, a value that matches none of the row counts expected below, and
  // lets the test go on.
  auto ok = [&](std::string sql, std::vector<Value> args = {}) {
    auto r = pool.Exec(ctx_, sql, args);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
    return r ? r->rows_affected : -1;
  };
  // The precision of 6 keeps microseconds, which the check on dt needs.
  ok(
      fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, s VARCHAR(100) NULL, d DECIMAL(20,6), "
                  "dt {}, b {}, f DOUBLE PRECISION)",
                  t, pg ? "TIMESTAMP(6)" : "DATETIME(6)", pg ? "BYTEA" : "VARBINARY(50)"));
  // The length is given because the text starts with a NUL, where a plain C string would end. The
  // other bytes are one that is not valid UTF-8, a quote and a placeholder mark.
  std::string bin("\x00\xff'?", 4);
  Time when = Time(std::chrono::seconds(1769817900)) + 250us;
  // The "?" inside the text must not be taken for a placeholder. The decimal goes in as a string:
  // its 14 + 6 digits fill DECIMAL(20,6), more than a double can hold exactly.
  EXPECT_EQ(ok(fmt::format("INSERT INTO {} (id, s, d, dt, b, f) VALUES (1, {}, {}, {}, {}, {})", t, D().ph(1),
                           D().ph(2), D().ph(3), D().ph(4), D().ph(5)),
               {"한글 '?' text", "12345678901234.123456", when, Bytes{bin}, 0.25}),
            1);
  // An empty Value is bound as NULL and has to come back as nullopt, not as an empty string.
  ok(fmt::format("INSERT INTO {} (id, s) VALUES (2, {})", t, D().ph(1)), {Value()});

  auto r = pool.Query(ctx_, fmt::format("SELECT id, s, d, dt, b, f FROM {} ORDER BY id", t));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->columns, (std::vector<std::string>{"id", "s", "d", "dt", "b", "f"}));
  EXPECT_EQ(r->kinds[3], ColumnKind::kDateTime);
  EXPECT_EQ(r->kinds[4], ColumnKind::kBinary);
  const auto& row = r->rows[0];
  EXPECT_EQ(row[1], "한글 '?' text");
  EXPECT_EQ(row[2], "12345678901234.123456");
  // The time went in as the local wall clock and comes back the same way.
  std::string local = fmt::format("{}", [&] {
    // The same second as in "when" above; the two must change together.
    time_t tt = 1769817900;
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  }());
  // 250us is printed as six digits, hence ".000250".
  EXPECT_EQ(row[3], local + ".000250");
  EXPECT_EQ(row[4], bin);
  // 0.25 is exact in binary, so its text can be compared without a tolerance.
  EXPECT_EQ(row[5], "0.25");
  EXPECT_EQ(r->rows[1][1], std::nullopt);

  // Numbered placeholders may come in any order.
  if (pg) {
    // $2 is "a" and $1 is "b", giving "ab"; binding the arguments in order of appearance would
    // give "ba".
    auto o = pool.Query(ctx_, "SELECT $2::text || $1::text", std::vector<Value>{"b", "a"});
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_EQ(o->rows[0][0], "ab");
  }
  // Matched rows; a zero-row UPDATE (SQL_NO_DATA on some drivers) is 0.
  EXPECT_EQ(ok(fmt::format("UPDATE {} SET s = {} WHERE id = 1", t, D().ph(1)), {"한글 '?' text"}), 1);
  EXPECT_EQ(ok(fmt::format("UPDATE {} SET s = 'x' WHERE id = 99", t)), 0);
  EXPECT_EQ(ok(fmt::format("DELETE FROM {} WHERE id = 99", t)), 0);

  // Transactions.
  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  ASSERT_TRUE((*tx)->Exec(ctx_, fmt::format("DELETE FROM {}", t)).has_value());
  ASSERT_TRUE((*tx)->Rollback().has_value());
  // Read outside the transaction: both rows are there again, so the DELETE was undone.
  auto n = pool.Query(ctx_, fmt::format("SELECT COUNT(*) FROM {}", t));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->rows[0][0], "2");
  tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec(ctx_, fmt::format("DELETE FROM {} WHERE id = 2", t)).has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  n = pool.Query(ctx_, fmt::format("SELECT COUNT(*) FROM {}", t));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->rows[0][0], "1");
  // Back in autocommit after the transaction.
  ok(fmt::format("DELETE FROM {}", t));
  ok("DROP TABLE " + t);
}

TEST_P(OdbcServerTest, ContextEndCancelsStatement) {
  SERVER_OR_SKIP(srv);
  Pool pool(OdbcOptions(srv, D()));
  // With one slot, the query after the time-out cannot run unless the cancelled one has given its
  // slot back.
  pool.SetMaxOpenConns(1);
  auto [ctx, cancel] = base::WithTimeout(ctx_, 300ms);
  // The statement would succeed after 5 seconds, so an error at 300ms must come from the deadline.
  auto r = pool.Query(ctx, D().sleep5);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Message();
  // Uses ctx_, since ctx has already ended.
  auto after = pool.Query(ctx_, "SELECT 1");
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->rows[0][0], "1");
}

TEST_P(OdbcServerTest, ConnectionsRunStatementsConcurrently) {
  SERVER_OR_SKIP(srv);
  // One connection sleeps while another one answers: the driver manager
  // must not serialise the pool's connections.
  Pool pool(OdbcOptions(srv, D()));
  // Shows on this thread that connecting works, because the sleeper throws its result away.
  ASSERT_TRUE(pool.Query(ctx_, "SELECT 1").has_value());
  auto [sleep_ctx, stop_sleep] = base::WithTimeout(ctx_, 60s);
  // Declared after pool, so it is destroyed, and thereby joined, while the pool it refers to still
  // exists.
  std::jthread sleeper([&, c = sleep_ctx] {
    std::string sql = D().kind == Kind::kPostgres ? "SELECT pg_sleep(60)" : "SELECT SLEEP(60)";
    (void)pool.Query(c, sql);
  });
  // Wait until the sleeper holds its connection.
  for (int i = 0; i < 500 && pool.GetStats().in_use == 0; ++i) std::this_thread::sleep_for(10ms);
  // Shorter than the 60 second sleep: if connections were serialised, this query would hit its
  // deadline instead of waiting its turn and passing.
  auto [quick_ctx, stop_quick] = base::WithTimeout(ctx_, 20s);
  auto r = pool.Query(quick_ctx, "SELECT 2");
  // Both contexts end before the first ASSERT below. A failed ASSERT returns, and joining the
  // sleeper would then wait for its sleep to finish.
  stop_quick();
  stop_sleep();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->rows[0][0], "2");
}

TEST_P(OdbcServerTest, KilledConnectionIsDiscarded) {
  SERVER_OR_SKIP(srv);
  Pool pool(OdbcOptions(srv, D()));
  // The kill comes from a separate pool on the native driver, so it does not depend on the session
  // being ended.
  Pool native(testdb::Options(srv));
  auto id = pool.Query(ctx_, D().conn_id);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  std::string victim = *id->rows[0][0];
  // The test counts on Begin taking the idle connection that has just reported its id, so that the
  // victim is the transaction's own session.
  auto tx = pool.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto k = native.Exec(ctx_, D().kill, std::vector<Value>{std::stoll(victim)});
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  // The first use after the kill, where the client finds out that its session is gone.
  auto r = (*tx)->Query(ctx_, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsBadConn(r.error())) << r.error().Message();
  (void)(*tx)->Rollback();
  // The dead connection must have left the pool, not gone back to the idle ones.
  EXPECT_EQ(pool.GetStats().open_connections, 0);
  auto again = pool.Query(ctx_, D().conn_id);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // A different id proves that a new session was opened.
  EXPECT_NE(again->rows[0][0], victim);
}

TEST_P(OdbcServerTest, TlsVerifiedAndWrongCARefused) {
  SERVER_OR_SKIP(srv);
  ConnectOptions o = OdbcOptions(srv, D());
  o.tls.enabled = true;
  o.tls.ca_file = srv.ca_file;
  auto c = Connect(ctx_, o);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Asks the server itself whether this session is encrypted. PostgreSQL answers "true" and
  // MariaDB "1", and the checks below accept either.
  const char* q = D().kind == Kind::kPostgres ? "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
                                              : "SELECT VARIABLE_VALUE <> '' FROM information_schema.SESSION_STATUS "
                                                "WHERE VARIABLE_NAME = 'Ssl_version'";
  auto r = (*c)->Query(ctx_, q, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_TRUE(r->rows[0][0] == "true" || r->rows[0][0] == "1") << *r->rows[0][0];

  // A password with blanks, "=" and connection words stays a password.
  ConnectOptions tricky = o;
  tricky.user = testdb::Setting("KVEL_TEST_TRICKY_USER");
  tricky.password = testdb::Setting("KVEL_TEST_TRICKY_PASSWORD");
  // Empty settings fail here, as the login would then test nothing about quoting.
  ASSERT_FALSE(tricky.user.empty() || tricky.password.empty());
  auto tc = Connect(ctx_, tricky);
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();
  auto tr = (*tc)->Query(ctx_, q, {});
  ASSERT_TRUE(tr.has_value()) << tr.error().Message();
  ASSERT_EQ(tr->rows.size(), 1u);
  EXPECT_TRUE(tr->rows[0][0] == "true" || tr->rows[0][0] == "1");

  // User and password are still the ones that worked above, so the CA is the one thing that can
  // cause the refusal.
  o.tls.ca_file = testdb::WrongCA();
  ASSERT_FALSE(o.tls.ca_file.empty());
  auto bad = Connect(ctx_, o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().find(srv.password), std::string::npos);
}

TEST_P(OdbcServerTest, WrongPasswordMessageHidesSecrets) {
  SERVER_OR_SKIP(srv);
  ConnectOptions o = OdbcOptions(srv, D());
  // The separator, keyword and braces all have a meaning in an ODBC connection string, so a
  // password pasted in unquoted would change it.
  o.password = "Wr0ng-pw;PWD={x}";
  auto c = Connect(ctx_, o);
  ASSERT_FALSE(c.has_value());
  const std::string& m = c.error().Message();
  EXPECT_EQ(m.find("Wr0ng-pw"), std::string::npos) << m;
  // Catches the tail of the password as well as an echoed connection string.
  EXPECT_EQ(m.find("PWD="), std::string::npos) << m;
  EXPECT_TRUE(IsBadConn(c.error()));
}

// The name becomes part of the test's name, where gtest takes letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcServerTest, ::testing::Values(&kMaria, &kPg),
                         [](const auto& info) { return std::string(info.param->name); });

// --- failure paths without a server ------------------------------------------

// A listening socket on 127.0.0.1 that never accepts (the kernel completes
// the TCP handshake, so clients connect and then hear nothing).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind picks a free port and getsockname writes it back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A port on 127.0.0.1 where nothing listens.
int RefusedPort() {
  // Binding first yields a port the kernel has just found free.
  SilentListener l;
  return l.port();  // closed again when l goes
}

struct FailCase {
  const char* name;
  const char* driver;   // sqldb driver
  const char* dialect;  // odbc dialect
  // "" for the native drivers, which have no library to look for.
  const char* so;
};

class NoServerTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(NoServerTest, RefusedAndSilentServersFailWithinTheLoginTimeout) {
  const FailCase& fc = GetParam();
  ConnectOptions o;
  o.driver = fc.driver;
  o.odbc_dialect = fc.dialect;
  if (fc.so[0]) {
    o.odbc_driver = DriverPath(fc.so);
    if (o.odbc_driver.empty()) GTEST_SKIP() << fc.so << " is not installed";
  }
  o.host = "127.0.0.1";
  o.user = "u";
  o.password = "sekret-pass";
  o.database = "db";
  // One second for each limit, against the 60 seconds waited below, leaves ample room for a slow
  // machine.
  o.connect_timeout = 1s;
  o.read_timeout = 1s;
  o.write_timeout = 1s;

  // Stays open during the loop, so RefusedPort() cannot be given the same port.
  SilentListener silent;
  for (int port : {RefusedPort(), silent.port()}) {
    o.port = port;
    // A driver that ignored the time-out would hang the test binary; the
    // call runs on its own thread so that such a fault fails instead.
    auto fut = std::async(std::launch::async, [o] { return Connect(base::Context(), o); });
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << fc.name << ": connect to port " << port << " did not return";
      // The destructor of a future from std::async waits for its task, so returning with fut here
      // would hang after all. A detached thread takes it over, and the task has its own copy of o.
      std::thread([f = std::move(fut)]() mutable { f.wait(); }).detach();
      return;
    }
    auto r = fut.get();
    ASSERT_FALSE(r.has_value()) << fc.name;
    EXPECT_TRUE(IsBadConn(r.error())) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("sekret-pass"), std::string::npos) << r.error().Message();
  }
}

TEST_P(NoServerTest, EndedContextIsReportedAsSuch) {
  const FailCase& fc = GetParam();
  ConnectOptions o;
  o.driver = fc.driver;
  o.odbc_dialect = fc.dialect;
  // There is no skip here: without the library the path is "", and the cancellation must still be
  // the error reported.
  if (fc.so[0]) o.odbc_driver = DriverPath(fc.so);
  o.host = "127.0.0.1";
  // A Connect that ignored the context would be refused and return a different error.
  o.port = RefusedPort();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = Connect(ctx, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
}

INSTANTIATE_TEST_SUITE_P(Drivers, NoServerTest,
                         ::testing::Values(FailCase{"mysql", "mysql", "", ""}, FailCase{"postgres", "postgres", "", ""},
                                           FailCase{"odbc_freetds", "odbc", "mssql", "libtdsodbc.so"},
                                           FailCase{"odbc_psql", "odbc", "postgres", "psqlodbcw.so"},
                                           FailCase{"odbc_mariadb", "odbc", "mysql", "libmaodbc.so"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace odbc_test
}  // namespace
}  // namespace sqldb
