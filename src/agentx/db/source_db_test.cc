// SourceDB over scripted connections: the retry rule, the health flag, the
// ledger of writes and transactions, and what reaches logs and errors.
#include "agentx/db/source_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace agentx::db {
namespace {
namespace source_db_test {

using Snapshot = std::pair<int64_t, int64_t>;

// Sits both in the configuration and in the fake driver's error texts, so a plain substring search
// over logs and messages shows whether the handle let it through.
constexpr char kPassword[] = "hunter2-very-secret";

// What every fake connection of one test obeys.
struct FakeServer {
  std::atomic<int> fail_statements{0};  // next statements fail with a lost connection
  // Each fail_* value is a budget: an attempt takes one unit and fails, until the count is 0. With
  // fail_statements = 2 the next two ordinary statements fail and the third succeeds.
  std::atomic<int> fail_pings{0};
  std::atomic<int> fail_connects{0};
  std::atomic<int> fail_begins{0};
  // Raised only by statements that succeed; failed and cancelled ones leave it alone.
  std::atomic<int> statements{0};
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
  // Raised by the FakeConn constructor and lowered by its first Close, so 0 means that no
  // connection handed out is still open.
  std::atomic<int> open_conns{0};
  std::shared_future<void> hold;  // a "HOLD" statement waits for it, then succeeds
};

// Wrapping keeps ErrBadConn in the cause chain, so base::Is still recognises the error although
// its text is different and holds the password.
base::Error LostConnection() {
  // Some drivers echo their connection settings; the handle must not pass
  // them on.
  return base::Wrap(sqldb::ErrBadConn(), std::string("lost connection (password=") + kPassword + ")");
}

class FakeConn : public sqldb::Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeServer> s) : s_(std::move(s)) { ++s_->open_conns; }
  // Closing here covers a connection that is dropped without Close; closed_ keeps open_conns from
  // being lowered twice when Close ran before.
  ~FakeConn() override { Close(); }

  base::Status Ping(const base::Context& ctx) override {
    // An ended context is reported before a unit of fail_pings is taken, so a cancelled ping
    // leaves the planned failure for the next one.
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (Take(s_->fail_pings)) return Lose();
    return base::Ok();
  }
  base::Result<sqldb::ExecResult> Exec(const base::Context& ctx, std::string_view sql, sqldb::Args) override {
    if (auto st = Run(ctx, sql); !st) return base::Fail(st.error());
    return sqldb::ExecResult{1};
  }
  base::Result<sqldb::Rows> Query(const base::Context& ctx, std::string_view sql, sqldb::Args) override {
    if (auto st = Run(ctx, sql); !st) return base::Fail(st.error());
    sqldb::Rows rows;
    rows.columns = {"v"};
    rows.kinds = {sqldb::ColumnKind::kText};
    // The single row echoes the statement text, which gives a query a non-empty result without any
    // table behind it.
    rows.rows.push_back({std::string(sql)});
    return rows;
  }
  base::Status Begin(const base::Context& ctx) override {
    if (auto e = ctx.Err()) return base::Fail(*e);
    // Begin has its own budget and does not go through Run, so a planned statement failure cannot
    // hit it, and a successful begin does not raise statements.
    if (Take(s_->fail_begins)) return Lose();
    return base::Ok();
  }
  base::Status Commit() override {
    ++s_->commits;
    return base::Ok();
  }
  base::Status Rollback() override {
    ++s_->rollbacks;
    return base::Ok();
  }
  // Nothing sets bad_ back to false: once a connection has been lost it reports itself dead for
  // good, and only a new FakeConn is alive again.
  bool Alive() override { return !bad_; }
  void Close() override {
    if (!closed_) {
      closed_ = true;
      --s_->open_conns;
    }
  }

 private:
  static bool Take(std::atomic<int>& n) {
    int v = n.load();
    while (v > 0) {
      // A failed exchange reloads v, so the loop decides again on the current value and the count
      // never drops below 0. With n = 1 and two callers, one gets true and leaves 0; the other
      // reloads 0 and returns false.
      if (n.compare_exchange_weak(v, v - 1)) return true;
    }
    return false;
  }
  base::Status Lose() {
    bad_ = true;
    return base::Fail(LostConnection());
  }
  // The order matters: the context comes first, then the special texts, then the failure budget.
  // "WAIT", "HOLD" and "BAD SQL" therefore never use up a unit of fail_statements and never mark
  // the connection bad.
  base::Status Run(const base::Context& ctx, std::string_view sql) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (sql == "WAIT") {  // runs until cancelled
      // Wait returns once the context has ended, which is why Err() can be dereferenced on the
      // next line.
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    if (sql == "HOLD") {
      s_->hold.wait();
      ++s_->statements;
      return base::Ok();
    }
    // A plain error that does not wrap ErrBadConn, on a connection that stays alive: the statement
    // is at fault, not the link.
    if (sql == "BAD SQL") return base::Fail(base::NewError("syntax error"));
    if (Take(s_->fail_statements)) return Lose();
    ++s_->statements;
    return base::Ok();
  }

  std::shared_ptr<FakeServer> s_;
  bool bad_ = false;
  bool closed_ = false;
};

class SourceDBTest : public ::testing::Test {
 protected:
  // Also called by hand from the retry test for each of its cases, so it must set every field that
  // the tests rely on. The limits 4 and 2 reappear in the expected log line and statistics.
  void SetUp() override {
    cfg_.db_type = "postgres";
    cfg_.host = "db.example";
    cfg_.database = "msgdb";
    cfg_.username = "agent";
    cfg_.password = kPassword;
    cfg_.max_open_conns = 4;
    cfg_.max_idle_conns = 2;
  }

  base::Result<std::unique_ptr<SourceDB>> Open() {
    // The connector captures its own shared pointer, not the fixture, so a handle keeps talking to
    // the server it was opened with even when a test replaces server_.
    auto server = server_;
    return NewSourceDBWithConnector(
        logger_, cfg_, [server](const base::Context& ctx) -> base::Result<std::unique_ptr<sqldb::Conn>> {
          if (auto e = ctx.Err()) return base::Fail(*e);
          int v = server->fail_connects.load();
          if (v > 0 && server->fail_connects.compare_exchange_strong(v, v - 1)) {
            // Unlike LostConnection this does not wrap ErrBadConn, and it carries the password by
            // another route: the connect error instead of a statement or ping error.
            return base::Fail(base::NewError(std::string("connect refused for password ") + kPassword));
          }
          return std::unique_ptr<sqldb::Conn>(std::make_unique<FakeConn>(server));
        });
  }

  std::unique_ptr<SourceDB> MustOpen() {
    auto db = Open();
    // ASSERT macros need a function returning void, so a failure is only noted here and null is
    // returned; callers follow with ASSERT_TRUE(db) before they use the handle.
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  std::string Logs() const { return sink_->Text(); }

  config::SourceConfig cfg_;
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  // Must be declared before logger_, whose initializer reads it; members are built in declaration
  // order.
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger_{sink_, base::log::Level::kDebug};
};

TEST_F(SourceDBTest, OpensHealthyAndLogsWithoutSecrets) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->IsHealthy());
  std::vector<std::string> lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Matching one contiguous piece of the line fixes the order of the fields as well as their
  // values.
  EXPECT_NE(lines[0].find("\"msg\":\"고객사 DB 연결 완료\",\"type\":\"postgres\",\"host\":\"db.example\","
                          "\"database\":\"msgdb\",\"maxOpenConns\":4,\"maxIdleConns\":2"),
            std::string::npos)
      << lines[0];
  sqldb::Stats st = db->Stats();
  EXPECT_EQ(st.max_open_connections, 4);
  EXPECT_EQ(st.open_connections, 1);  // the ping's connection stays idle
  EXPECT_EQ(st.idle, 1);
}

// Opening fails in two places, at the connect and at the ping, and both are reported under the
// same prefix. The first failure uses up its unit, so the second Open connects and gets as far as
// the ping.
TEST_F(SourceDBTest, FailedFirstPingClosesEverything) {
  server_->fail_connects = 1;
  auto db = Open();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("DB Ping 실패: connect refused for password "));
  EXPECT_EQ(db.error().Message().find(kPassword), std::string::npos) << db.error().Message();
  EXPECT_EQ(server_->open_conns.load(), 0);

  server_->fail_pings = 1;
  db = Open();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("DB Ping 실패: lost connection"));
  // This time a FakeConn was really created, so 0 shows that the failed open closed it; after the
  // refused connect none had existed.
  EXPECT_EQ(server_->open_conns.load(), 0);
}

TEST_F(SourceDBTest, ConfigurationErrorsComeFirst) {
  // The type is matched with its case: "postgres" opens, "POSTGRES" is refused, and the message
  // repeats the value as it was configured.
  cfg_.db_type = "POSTGRES";
  auto db = Open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "지원하지 않는 DB 타입: POSTGRES (mysql, mariadb, mssql, oracle, postgres 지원)");
  EXPECT_EQ(server_->open_conns.load(), 0);
}

TEST_F(SourceDBTest, StatementErrorWithLivePingIsReturnedAsIs) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  auto r = db->QueryContext(base::Context::Background(), "BAD SQL");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "syntax error");
  // fail_pings is 0, so the connection still answers a ping; an error of the statement alone must
  // not turn the flag or log a lost connection.
  EXPECT_TRUE(db->IsHealthy());
  // The statement was not tried again.
  EXPECT_EQ(server_->statements.load(), 0);
  EXPECT_EQ(Logs().find("연결 끊김"), std::string::npos);
}

// One unit of fail_pings confirms the loss, and the statement budget decides the outcome. With 1
// the first attempt fails and the retry succeeds; with 2 the retry takes the second unit and its
// error is returned.
TEST_F(SourceDBTest, LostConnectionWithFailingPingRetriesOnce) {
  struct Case {
    bool exec;
    int failing_statements;
    bool want_ok;
    const char* warning;
    const char* recovered;
  } cases[] = {
      {false, 1, true, "DB 쿼리 실패 (연결 끊김 감지)", "DB 재연결 후 쿼리 성공"},
      {false, 2, false, "DB 쿼리 실패 (연결 끊김 감지)", "DB 재연결 후 쿼리 성공"},
      {true, 1, true, "DB Exec 실패 (연결 끊김 감지)", "DB 재연결 후 Exec 성공"},
      {true, 2, false, "DB Exec 실패 (연결 끊김 감지)", "DB 재연결 후 Exec 성공"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exec ? "exec " : "query ") + std::to_string(c.failing_statements));
    SetUp();
    // SetUp resets only cfg_, so the server and the sink are replaced here. The logger has to be
    // rebuilt too, since it was made from the old sink and the next case would otherwise search an
    // empty one.
    server_ = std::make_shared<FakeServer>();
    sink_ = std::make_shared<base::log::MemorySink>();
    logger_ = base::log::Logger(sink_, base::log::Level::kDebug);
    auto db = MustOpen();
    ASSERT_TRUE(db);
    server_->fail_statements = c.failing_statements;
    server_->fail_pings = 1;
    bool ok;
    std::string err;
    if (c.exec) {
      auto r = db->ExecContext(base::Context::Background(), "UPDATE t SET a = ?", std::vector<sqldb::Value>{1});
      ok = r.has_value();
      if (!ok) err = r.error().Message();
      // The ledger is back to zero whether the retry succeeded or not, so the extra attempt leaves
      // no count behind.
      EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
    } else {
      auto r = db->QueryContext(base::Context::Background(), "SELECT 1");
      ok = r.has_value();
      if (!ok) err = r.error().Message();
    }
    EXPECT_EQ(ok, c.want_ok);
    // The flag follows the last outcome: healthy after a successful retry, unhealthy after a
    // failed one.
    EXPECT_EQ(db->IsHealthy(), c.want_ok);
    // In the cases with 2 failures, no retry at all would leave 1 here, while a second retry would
    // succeed and contradict want_ok.
    EXPECT_EQ(server_->fail_statements.load(), 0);  // exactly one retry
    std::string logs = Logs();
    EXPECT_NE(logs.find(std::string("\"level\":\"WARN\",\"msg\":\"") + c.warning + "\",\"error\":"), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("\"pingError\":"), std::string::npos);
    EXPECT_EQ(logs.find(c.recovered) != std::string::npos, c.want_ok);
    EXPECT_EQ(logs.find(kPassword), std::string::npos) << logs;
    EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
    if (!ok) {
      // The secret is masked in place and the rest of the text stays, so the cause is still
      // readable.
      EXPECT_TRUE(err.starts_with("lost connection (password=***")) << err;
    }
  }
}

TEST_F(SourceDBTest, CancelledStatementLeavesTheFlagAlone) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context goes in by init-capture because a lambda cannot capture a structured binding
  // before C++20. The loop below waits for the count (1, 0), which shows that the call has begun
  // before it is cancelled.
  auto running = std::async(std::launch::async, [&, c = ctx] { return db->ExecContext(c, "WAIT"); });
  while (db->WriteSnapshot() != Snapshot(1, 0)) std::this_thread::yield();
  cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // A cancellation comes from the caller and says nothing about the server, so it neither clears
  // the flag nor triggers the lost-connection warning.
  EXPECT_TRUE(db->IsHealthy());
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  EXPECT_EQ(Logs().find("연결 끊김"), std::string::npos);
}

// A failed check clears the flag. Each failed ping uses up its unit, so the statement or check
// that follows meets a working server and can set the flag again.
TEST_F(SourceDBTest, HealthCheckMovesTheFlag) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  server_->fail_pings = 1;
  base::Status st = db->HealthCheck(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("DB 헬스체크 실패: lost connection (password=***"));
  EXPECT_FALSE(db->IsHealthy());
  EXPECT_NE(Logs().find("\"level\":\"WARN\",\"msg\":\"DB 헬스체크 실패\",\"error\":\"lost connection"),
            std::string::npos);
  EXPECT_EQ(Logs().find(kPassword), std::string::npos);
  // A successful statement alone restores it, and so does the next check.
  ASSERT_TRUE(db->QueryContext(base::Context::Background(), "SELECT 1"));
  EXPECT_TRUE(db->IsHealthy());
  server_->fail_pings = 1;
  (void)db->HealthCheck(base::Context::Background());
  EXPECT_FALSE(db->IsHealthy());
  EXPECT_TRUE(db->HealthCheck(base::Context::Background()));
  EXPECT_TRUE(db->IsHealthy());
}

TEST_F(SourceDBTest, WriteTxCountsUntilItsFirstEnd) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  auto tx = db->BeginWriteTx(base::Context::Background());
  ASSERT_TRUE(tx) << tx.error().Message();
  // By the time BeginWriteTx returns, the count has moved from the write column to the transaction
  // column; the statements that follow inside the transaction add nothing to either.
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 1));
  ASSERT_TRUE((*tx)->ExecContext(base::Context::Background(), "UPDATE t SET a = 1"));
  ASSERT_TRUE((*tx)->QueryContext(base::Context::Background(), "SELECT a FROM t"));
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 1));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  // The second end must be refused without touching the ledger. Finishing the count again would
  // underflow from 0 and leave a permanent fault, which the WriteInvariantError check below would
  // show.
  base::Status again = (*tx)->Rollback();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), sqldb::ErrTxDone()));
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  EXPECT_FALSE(db->WriteInvariantError());
  EXPECT_EQ(server_->commits.load(), 1);
  EXPECT_EQ(server_->rollbacks.load(), 0);
}

TEST_F(SourceDBTest, AbandonedWriteTxRollsBackAndEndsItsCount) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  {
    // The result owns the transaction, so leaving this block destroys it without a commit.
    auto tx = db->BeginWriteTx(base::Context::Background());
    ASSERT_TRUE(tx);
    EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 1));
  }
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  EXPECT_EQ(server_->rollbacks.load(), 1);
  EXPECT_TRUE(db->WaitWritesIdle(base::Context::Background()));
}

TEST_F(SourceDBTest, FailedBeginIsNotCounted) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  server_->fail_begins = 1;
  auto tx = db->BeginWriteTx(base::Context::Background());
  ASSERT_FALSE(tx);
  EXPECT_TRUE(base::Is(tx.error(), sqldb::ErrBadConn()));
  EXPECT_EQ(tx.error().Message().find(kPassword), std::string::npos);
  // The count is taken before the database is asked to begin, so a failed begin has to give it
  // back; otherwise each later quiesce would wait forever.
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  EXPECT_TRUE(db->IsHealthy());  // transactions never move the flag
}

TEST_F(SourceDBTest, WaitWritesIdleFollowsTheTransaction) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Both ways of ending a transaction must release a waiter.
  for (bool commit : {true, false}) {
    auto tx = db->BeginWriteTx(base::Context::Background());
    ASSERT_TRUE(tx);
    auto waiter = std::async(std::launch::async, [&] { return db->WaitWritesIdle(base::Context::Background()); });
    // Expecting a timeout cannot fail on a slow machine: a waiter thread that has not started yet
    // gives the same result.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_TRUE(waiter.get());
  }
  // Left open on purpose: with a count of (0, 1) only the cancelled context can end the wait.
  auto tx = db->BeginWriteTx(base::Context::Background());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status st = db->WaitWritesIdle(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
}

// Every text in an error's cause tree, the error's own first.
void CollectTexts(const base::Error& err, std::vector<std::string>& out) {
  // Walks depth first through all the causes, because a clean top message does not help a caller
  // who prints what lies beneath it.
  out.push_back(err.Message());
  for (const base::Error& c : err.Causes()) CollectTexts(c, out);
}

TEST_F(SourceDBTest, ScrubbedErrorsCarryNoSecretInTheirCauses) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Two failures use up the first attempt and the retry, so that an error reaches the caller at
  // all.
  server_->fail_statements = 2;
  server_->fail_pings = 1;
  auto r = db->QueryContext(base::Context::Background(), "SELECT 1");
  ASSERT_FALSE(r);
  // Callers still recognise a lost connection.
  EXPECT_TRUE(base::Is(r.error(), sqldb::ErrBadConn()));
  std::vector<std::string> texts;
  CollectTexts(r.error(), texts);
  for (const std::string& t : texts) EXPECT_EQ(t.find(kPassword), std::string::npos) << t;

  // Begin returns driver errors by a separate path, which has to mask the causes as well.
  server_->fail_begins = 1;
  auto tx = db->BeginWriteTx(base::Context::Background());
  ASSERT_FALSE(tx);
  texts.clear();
  CollectTexts(tx.error(), texts);
  for (const std::string& t : texts) EXPECT_EQ(t.find(kPassword), std::string::npos) << t;
}

TEST_F(SourceDBTest, ClosedHandleRefusesAtOnce) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Close());
  // Remembering the length lets the later check look only at what was logged after Close.
  const size_t logged = Logs().size();
  base::Status health = db->HealthCheck(base::Context::Background());
  ASSERT_FALSE(health);
  // The health check adds its prefix to the closed error, while the statements and BeginWriteTx
  // below return it bare.
  EXPECT_EQ(health.error().Message(), "DB 헬스체크 실패: sql: database is closed");
  auto q = db->QueryContext(base::Context::Background(), "SELECT 1");
  auto e = db->ExecContext(base::Context::Background(), "UPDATE t SET a = 1");
  auto tx = db->BeginWriteTx(base::Context::Background());
  ASSERT_FALSE(q);
  ASSERT_FALSE(e);
  ASSERT_FALSE(tx);
  for (const base::Error* err : {&q.error(), &e.error(), &tx.error()}) {
    EXPECT_EQ(err->Message(), "sql: database is closed");
    EXPECT_TRUE(base::Is(*err, sqldb::ErrPoolClosed()));
  }
  // No lost-connection warning, no retry, nothing left counted.
  EXPECT_EQ(Logs().substr(logged), "");
  EXPECT_EQ(server_->statements.load(), 0);
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  EXPECT_FALSE(db->IsHealthy());
}

TEST_F(SourceDBTest, StatementEndingAfterCloseLeavesTheHandleUnhealthy) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // The statement holds its connection while Close runs, then succeeds.
  std::promise<void> release;
  // Set before the statement's thread starts, so that thread sees a valid future when it reaches
  // "HOLD".
  server_->hold = release.get_future().share();
  auto running = std::async(std::launch::async, [&] { return db->QueryContext(base::Context::Background(), "HOLD"); });
  while (db->Stats().in_use != 1) std::this_thread::yield();
  // Close has to return while the connection is still in use: the release comes only afterwards,
  // so a Close that waited for the statement would hang here.
  ASSERT_TRUE(db->Close());
  release.set_value();
  EXPECT_TRUE(running.get());
  // A successful statement normally sets the flag; one that ends after Close must not bring a
  // closed handle back to healthy.
  EXPECT_FALSE(db->IsHealthy());
  EXPECT_EQ(Logs().find("연결 끊김"), std::string::npos);
}

TEST_F(SourceDBTest, TrackWriteHoldsAQuiesce) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Counts a write although no statement runs through the handle, which is enough to hold back
  // WaitWritesIdle.
  TrackedWrite w = db->TrackWrite();
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(1, 0));
  auto waiter = std::async(std::launch::async, [&] { return db->WaitWritesIdle(base::Context::Background()); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // False is the good result here: it means that no ledger fault was returned.
  EXPECT_FALSE(w.Finish());
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(w.Finish());  // counted once
  EXPECT_EQ(db->WriteSnapshot(), Snapshot(0, 0));
  EXPECT_FALSE(db->WriteInvariantError());
}

TEST_F(SourceDBTest, CloseClearsTheFlagForGood) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Close());
  EXPECT_FALSE(db->IsHealthy());
  // The connection kept idle since the opening ping is closed along with the pool.
  EXPECT_EQ(server_->open_conns.load(), 0);
  EXPECT_FALSE(db->HealthCheck(base::Context::Background()));
  auto r = db->QueryContext(base::Context::Background(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sqldb::ErrPoolClosed()));
  // Neither the check nor the query after Close may set the flag again.
  EXPECT_FALSE(db->IsHealthy());
}

}  // namespace source_db_test
}  // namespace
}  // namespace agentx::db
