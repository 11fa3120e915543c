/*
 * Checks the archiver on two levels. Tests with a fake database compare exact statements,
 * counters, log text and error messages, and drive the pause barrier without a server.
 * Parameterized tests run the same archiver against real MariaDB and PostgreSQL tables and judge
 * it by which rows end up in the message and history tables. Two wrappers, one around the key
 * query and one around the moving transaction, inject a concurrent change at a fixed point of a
 * cycle. Most tests call ArchiveOnce or Tick directly; the last one runs the timed loop on its own
 * thread.
 */
#include "agentx/archiver/archiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "agentx/db/fake_source_db.h"
#include "agentx/db/source_db.h"
#include "testing/testdb/testdb.h"

namespace agentx::archiver {
namespace {

using testdb::Kind;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBg = base::Context::Background();

// The message key column is called "id" here, so generated SQL names id and not seq. Only rows
// with status D are moved unless a test also sets include_failed, which adds F. The pattern has no
// placeholder, so the history table is plainly "hist".
config::Config BaseConfig(std::string db_type, std::string table) {
  config::Config c;
  c.source.db_type = std::move(db_type);
  c.table = std::move(table);
  c.field_map = {{"seq", "id"}, {"status", "status"}};
  c.status_values = {.pending = "P", .claimed = "C", .sent = "S", .done = "D", .failed = "F"};
  c.history.enabled = true;
  c.history.table_pattern = "hist";
  c.history.batch_size = 500;
  return c;
}

TEST(HistoryTableNameTest, ReplacesPlaceholdersLeftToRight) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so tm_mon 2 is March and has to come out as
  // "03".
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  // The fourth case puts two placeholders side by side: 2026 followed by 202603. The last shows
  // that an unknown name, "${YY}", and an unclosed "${MM" are copied through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"msg_history_${YYYYMM}", "msg_history_202603"},
      {"h_${YYYY}_${MM}_${DD}", "h_2026_03_07"},
      {"plain", "plain"},
      {"${YYYY}${YYYYMM}", "2026202603"},
      {"${YY}${MM", "${YY}${MM"},
  };
  for (auto [pattern, want] : cases) EXPECT_EQ(HistoryTableName(pattern, tm), want) << pattern;
}

// Walks one archiver through pause, resume and pause again. The order matters: a generation number
// grows only when a new pause starts after a resume, so later expectations depend on the earlier
// calls.
TEST(ArchiverBarrierTest, PauseGenerationsAndIdleWaits) {
  db::FakeSourceDB fake;
  Archiver a(BaseConfig("postgres", "msg"), &fake, &fake, base::log::Logger());

  uint64_t g = a.BeginPause("quiesce");
  EXPECT_EQ(g, 1u);
  EXPECT_EQ(a.BeginPause("again"), 1u);  // already paused: same generation
  // No cycle is active, so the wait has nothing to wait for and returns at once.
  EXPECT_TRUE(a.WaitIdle(kBg, g));
  EXPECT_FALSE(a.Tick(kBg));  // paused: no cycle
  EXPECT_EQ(std::get<1>(a.ArchiveStats()), 0);

  // Generation 2 does not exist yet. The refused call leaves the pause in force, which is why
  // resuming with the right number still works on the next line.
  EXPECT_EQ(a.ResumeGeneration(g + 1).error().Message(), "stale archiver generation");
  ASSERT_TRUE(a.ResumeGeneration(g));
  // After the resume, generation 1 no longer names a current pause, so waiting on it is an error
  // and not an immediate success.
  EXPECT_EQ(a.WaitIdle(kBg, g).error().Message(), "archiver generation 불일치");

  // A running cycle holds WaitIdle and shows in the snapshot.
  ASSERT_TRUE(a.BeginArchiveCycle());
  EXPECT_EQ(a.QuiesceSnapshot().poll_claims, 1);
  EXPECT_TRUE(a.QuiesceSnapshot().journal_flushed);
  // A pause may begin while a cycle is still open: it hands out generation 2 without ending that
  // cycle. From here on a wait for generation 1 fails because the number is old, although the
  // archiver is paused again.
  uint64_t g2 = a.BeginPause("q2");
  EXPECT_EQ(g2, 2u);
  EXPECT_EQ(a.WaitIdle(kBg, g).error().Message(), "archiver generation 불일치");
  // The cycle is closed from a second thread because WaitIdle blocks this one. The short sleep
  // makes it likely that the wait has begun first; the test holds in either order.
  std::jthread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.EndArchiveCycle();
  });
  EXPECT_TRUE(a.WaitIdle(kBg, g2));
  ender.join();
  EXPECT_EQ(a.QuiesceSnapshot().poll_claims, 0);

  // Two-phase form.
  ASSERT_TRUE(a.AcquireGeneration(g2));
  // AcquireGeneration left this thread holding the pause lock, so this thread must also release
  // it. That a new cycle can begin afterwards shows that the commit ended the pause of generation
  // 2.
  a.CommitGeneration();
  a.ReleaseGeneration();
  EXPECT_TRUE(a.BeginArchiveCycle());
  a.EndArchiveCycle();
}

// Each EndArchiveCycle without a matching begin records one error, so two calls give the same
// message twice, joined by a newline. The error is not used up by the first reader: WaitIdle
// reports it and the Flush after it fails too.
TEST(ArchiverBarrierTest, UnderflowIsStickyForEveryQuiesce) {
  db::FakeSourceDB fake;
  Archiver a(BaseConfig("postgres", "msg"), &fake, &fake, base::log::Logger());
  a.EndArchiveCycle();
  a.EndArchiveCycle();
  uint64_t g = a.BeginPause("q");
  auto st = a.WaitIdle(kBg, g);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "archive active counter underflow\narchive active counter underflow");
  EXPECT_FALSE(a.Flush(kBg));
  // With a context that is already canceled, the cancellation must still be recognizable in the
  // error, even though the underflow alone would make Flush fail.
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_TRUE(base::Is(a.Flush(ctx).error(), base::ErrCanceled()));
}

TEST(ArchiverStatementsTest, LocksThenCopiesAndDeletesTheLockedRows) {
  db::FakeSourceDB fake;
  // The key query yields 3 and 9, but the locking query yields only 9, as if row 3 had left the
  // finished state between the two. Everything after the lock must then work with 9 alone.
  fake.SetQueryHandler([](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    sqldb::Rows r;
    r.columns = {"id"};
    r.rows = {{"3"}, {"9"}};
    if (q.ends_with("FOR UPDATE")) r.rows = {{"9"}};  // 3 changed its status meanwhile
    return r;
  });
  // One affected row for the copy and for the delete agrees with the single locked row; any other
  // number would trip the archiver's count check.
  fake.SetExecHandler(
      [](std::string_view, sqldb::Args, int) -> base::Result<sqldb::ExecResult> { return sqldb::ExecResult{1}; });
  auto cfg = BaseConfig("postgres", "msg");
  cfg.history.include_failed = true;
  Archiver a(cfg, &fake, &fake, base::log::Logger());
  ASSERT_TRUE(a.ArchiveOnce(kBg));
  auto stmts = fake.Statements();
  ASSERT_EQ(stmts.size(), 6u);
  // Placeholders are numbered in argument order: the two status values D and F come first, then
  // the batch limit.
  EXPECT_EQ(stmts[0].query, "SELECT id FROM msg WHERE (status = $1 OR status = $2) ORDER BY id LIMIT $3");
  EXPECT_EQ(stmts[1].kind, db::FakeSourceDB::Statement::Kind::kBegin);
  // The lock still names both selected keys, followed by the two status values, so a row that
  // changed its status simply drops out of the result.
  EXPECT_EQ(stmts[2].query, "SELECT id FROM msg WHERE id IN ($1, $2) AND (status = $3 OR status = $4) FOR UPDATE");
  EXPECT_EQ(stmts[2].tx, stmts[3].tx);
  // Copy and delete are built from the keys the lock returned, not from those first selected: one
  // key and two status values make three arguments.
  EXPECT_EQ(stmts[3].query, "INSERT INTO hist SELECT * FROM msg WHERE id IN ($1) AND (status = $2 OR status = $3)");
  EXPECT_EQ(stmts[4].query, "DELETE FROM msg WHERE id IN ($1) AND (status = $2 OR status = $3)");
  EXPECT_EQ(stmts[4].args.size(), 3u);
  EXPECT_EQ(fake.Committed(), 1);
  EXPECT_EQ(std::get<0>(a.ArchiveStats()), 1);
}

// A history table that takes no row at all fails the cycle once; rows are
// tried one at a time only when it does take rows.
TEST(ArchiverStatementsTest, FailedBatchFallsBackToSingleRowsOnlyWhenTheTableWorks) {
  // In the first case the probe is refused, so the cycle fails with nothing moved and no row
  // blamed. In the second the probe succeeds, so 3, 5 and 9 are tried singly: 3 and 9 move, 5 is
  // skipped, and the cycle still counts as a success.
  struct Case {
    const char* name;
    bool probe_fails;
    bool cycle_fails;
    int64_t moved, skipped;
  };
  for (const Case& c :
       std::vector<Case>{{"table refuses every row", true, true, 0, 0}, {"one row refused", false, false, 2, 1}}) {
    SCOPED_TRACE(c.name);
    db::FakeSourceDB fake;
    fake.SetQueryHandler([](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::Rows> {
      sqldb::Rows r;
      r.columns = {"id"};
      if (!q.ends_with("FOR UPDATE")) {
        r.rows = {{"3"}, {"5"}, {"9"}};
        return r;
      }
      // The lock query's arguments are the keys followed by one status value, so the loop stops
      // before the last one and returns each requested key as locked. This works for the batch of
      // three and for a single key alike.
      for (size_t i = 0; i + 1 < args.size(); ++i) r.rows.push_back({std::get<std::string>(args[i].get())});
      return r;
    });
    fake.SetExecHandler([&](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
      // A statement ending in this condition selects no rows, so its outcome tells only whether
      // the history table accepts the statement at all.
      if (q.ends_with("WHERE 1 = 0")) {
        if (c.probe_fails) return base::Fail(base::Error("no such table"));
        return sqldb::ExecResult{0};
      }
      // Key 5 makes the copy fail both inside the batch and on its own, which is what separates a
      // bad row from a bad table.
      for (const auto& v : args) {
        if (std::get<std::string>(v.get()) == "5" && q.starts_with("INSERT")) {
          return base::Fail(base::Error("duplicate key"));
        }
      }
      // Leaving out the one status value gives the number of keys, so the reported count matches
      // the locked rows: two arguments for a single key mean one row.
      return sqldb::ExecResult{static_cast<int64_t>(args.size()) - 1};
    });
    auto sink = std::make_shared<base::log::MemorySink>();
    Archiver a(BaseConfig("mysql", "msg"), &fake, &fake, base::log::Logger(sink, base::log::Level::kInfo));
    auto st = a.ArchiveOnce(kBg);
    EXPECT_EQ(!st.has_value(), c.cycle_fails);
    EXPECT_EQ(std::get<0>(a.ArchiveStats()), c.moved);
    EXPECT_EQ(a.SkippedRows(), c.skipped);
    if (c.skipped) {
      EXPECT_THAT(sink->Text(), HasSubstr("\"level\":\"WARN\",\"msg\":\"Archive row 이관 실패"));
      EXPECT_THAT(sink->Text(), HasSubstr("\"seq\":\"5\""));
      EXPECT_THAT(sink->Text(), HasSubstr("\"skippedRows\":1"));
    } else {
      EXPECT_THAT(sink->Text(), Not(HasSubstr("Archive row 이관 실패")));
    }
  }
}

// Both rows are locked and copied but the delete reports only one, so the numbers disagree. The
// archiver must notice this before it commits; otherwise a row could exist in both tables.
TEST(ArchiverStatementsTest, CountMismatchMovesNothing) {
  db::FakeSourceDB fake;
  fake.SetQueryHandler([](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    sqldb::Rows r;
    r.columns = {"id"};
    r.rows = {{"3"}, {"9"}};
    return r;
  });
  fake.SetExecHandler([](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    // Refusing the probe makes the failed batch end the cycle instead of starting the row-by-row
    // retry. The error checked below is the batch's own.
    if (q.ends_with("WHERE 1 = 0")) return base::Fail(base::Error("probe refused"));
    return sqldb::ExecResult{q.starts_with("INSERT") ? 2 : 1};
  });
  Archiver a(BaseConfig("mysql", "msg"), &fake, &fake, base::log::Logger());
  auto st = a.ArchiveOnce(kBg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("배치 이관 실패 (hist): 이관 건수 불일치: locked=2 copied=2 deleted=1"));
  EXPECT_EQ(fake.Committed(), 0);
  EXPECT_EQ(std::get<0>(a.ArchiveStats()), 0);
}

// A reader that flips one selected row back to pending right after the key
// query, as an operator's reset racing the archiver would.
class ResettingClient : public db::SourceDBClient {
 public:
  // The database handle is not owned and must outlive this client. An empty statement means there
  // is nothing left to reset.
  ResettingClient(db::SourceDB* db, std::string reset_sql) : db_(db), reset_sql_(std::move(reset_sql)) {}
  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view q, sqldb::Args a) override {
    return db_->ExecContext(ctx, q, a);
  }
  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view q, sqldb::Args a) override {
    // The key query has to run first: the row is then selected while still done, and only
    // afterwards does its status change.
    auto rows = db_->QueryContext(ctx, q, a);
    if (!reset_sql_.empty()) {
      auto r = db_->ExecContext(ctx, reset_sql_);
      EXPECT_TRUE(r) << r.error().Message();
      // Clearing the statement limits the reset to the first query.
      reset_sql_.clear();
    }
    return rows;
  }

 private:
  db::SourceDB* db_;
  std::string reset_sql_;
};

// Each test calls Open first, which connects to the server and creates a message and a history
// table under unique names, so tests can share one server. The two tables have the same columns in
// the same order because the archiver copies with SELECT *.
class ArchiverServerTest : public ::testing::TestWithParam<Kind> {
 protected:
  void Open(const testdb::Server& srv) {
    config::SourceConfig s;
    s.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    s.host = srv.host;
    s.port = srv.port;
    s.username = srv.user;
    s.password = srv.password;
    s.database = srv.database;
    auto db = db::NewSourceDB(base::log::Logger(), s);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    source_ = s;
    table_ = testdb::UniqueName("arch_msg");
    hist_ = testdb::UniqueName("arch_hist");
    for (const auto& t : {table_, hist_}) {
      Exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, status VARCHAR(4), body VARCHAR(20))");
    }
  }
  void Exec(const std::string& sql) {
    auto r = db_->ExecContext(kBg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Reads the first column of the first row, so the query must return a non-null number there. A
  // failed query records a test failure and gives -1, which no real count can equal.
  int64_t Count(const std::string& sql) {
    auto r = db_->QueryContext(kBg, sql);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::stoll(*r->rows.at(0).at(0)) : -1;
  }
  // Inserts the ids from `from` to `to`, both included, in one statement; `from` must not exceed
  // `to`, or the VALUES list is empty. Fill(1, 2, "D") writes (1, 'D', 'b1'), (2, 'D', 'b2').
  void Fill(int from, int to, const char* status) {
    std::string sql = "INSERT INTO " + table_ + " VALUES ";
    for (int i = from; i <= to; ++i) {
      sql += fmt::format("{}({}, '{}', 'b{}')", i == from ? "" : ", ", i, status, i);
    }
    Exec(sql);
  }
  config::Config Cfg() {
    auto c = BaseConfig(source_.db_type, table_);
    c.source = source_;
    c.history.table_pattern = hist_;
    return c;
  }
  void TearDown() override {
    // Without a handle Open never got as far as creating tables, so there is nothing to drop.
    if (!db_) return;
    for (const auto& t : {table_, hist_}) (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + t);
    (void)db_->Close();
  }

  std::unique_ptr<db::SourceDB> db_;
  config::SourceConfig source_;
  std::string table_, hist_;
};

TEST_P(ArchiverServerTest, MovesBatchesInKeyOrder) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Fill(1, 1200, "D");
  Fill(1201, 1210, "F");
  Fill(1211, 1220, "P");
  Archiver a(Cfg(), db_.get(), db_.get(), base::log::Logger());
  // 1200 done rows at 500 per batch take three cycles, and a fourth finds nothing and still
  // succeeds.
  const int64_t want[] = {500, 500, 200, 0};
  for (int64_t w : want) {
    int64_t before = std::get<0>(a.ArchiveStats());
    ASSERT_TRUE(a.ArchiveOnce(kBg));
    EXPECT_EQ(std::get<0>(a.ArchiveStats()) - before, w);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + hist_), 1200);
  EXPECT_EQ(Count("SELECT MAX(id) FROM " + hist_), 1200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_), 20);  // failed and pending stay

  // A second archiver that also takes failed rows moves the ten with F and leaves the ten pending
  // ones. Its counters start from zero, hence one cycle.
  auto cfg = Cfg();
  cfg.history.include_failed = true;
  Archiver with_failed(cfg, db_.get(), db_.get(), base::log::Logger());
  ASSERT_TRUE(with_failed.ArchiveOnce(kBg));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_ + " WHERE status = 'F'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_), 10);
  EXPECT_EQ(std::get<1>(with_failed.ArchiveStats()), 1);
}

TEST_P(ArchiverServerTest, RowResetToPendingAfterSelectionStays) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Fill(1, 5, "D");
  // Only the key query goes through the resetting client; the transaction comes straight from the
  // database. The reset is therefore finished before the rows are locked, and the repeated status
  // condition leaves row 3 out: four of five rows move.
  ResettingClient client(db_.get(), "UPDATE " + table_ + " SET status = 'P' WHERE id = 3");
  Archiver a(Cfg(), &client, db_.get(), base::log::Logger());
  ASSERT_TRUE(a.ArchiveOnce(kBg));
  EXPECT_EQ(std::get<0>(a.ArchiveStats()), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_ + " WHERE id = 3 AND status = 'P'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + hist_ + " WHERE id = 3"), 0);
}

TEST_P(ArchiverServerTest, MissingHistoryTableLeavesRowsInPlace) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Fill(1, 3, "D");
  auto cfg = Cfg();
  // The expanded name, such as the prefix followed by _2026, belongs to no table. The checks below
  // look only for "_20", so they do not depend on the current year.
  cfg.history.table_pattern = hist_ + "_${YYYY}";
  Archiver a(cfg, db_.get(), db_.get(), base::log::Logger());
  auto st = a.ArchiveOnce(kBg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("배치 이관 실패 (" + hist_ + "_20"));
  EXPECT_THAT(st.error().Message(), HasSubstr(": INSERT INTO " + hist_ + "_20"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_), 3);
  // Through the loop's tick the failure is counted.
  EXPECT_TRUE(a.Tick(kBg));
  // Two cycles have failed by now, but the count is 1: Tick counts failures, while a direct call
  // to ArchiveOnce only returns its error.
  EXPECT_EQ(std::get<2>(a.ArchiveStats()), 1);
}

// Poisoned rows: a key the history table already holds, a value too long
// for its column. Each costs itself only: the others move, the poisoned one
// stays with one warning, and the next cycles pass over it.
TEST_P(ArchiverServerTest, PoisonedRowsStayAndTheRestMoves) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  struct Case {
    const char* name;
    std::string poison;  // statement that poisons row 3
  };
  for (const Case& c : std::vector<Case>{
           {"duplicate key in history", "INSERT INTO " + hist_ + " VALUES (3, 'D', 'old')"},
           {"value too long for history", "UPDATE " + table_ + " SET body = 'much too long' WHERE id = 3"},
       }) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM " + table_);
    Exec("DELETE FROM " + hist_);
    Exec("DROP TABLE " + hist_);
    // The body column is narrower here than in the message table: the 13 characters of 'much too
    // long' fit VARCHAR(20) but not VARCHAR(8), while values such as 'b10' fit both.
    Exec("CREATE TABLE " + hist_ + " (id INT PRIMARY KEY, status VARCHAR(4), body VARCHAR(8))");
    Fill(1, 10, "D");
    Exec(c.poison);
    auto cfg = Cfg();
    cfg.history.batch_size = 4;
    auto sink = std::make_shared<base::log::MemorySink>();
    Archiver a(cfg, db_.get(), db_.get(), base::log::Logger(sink, base::log::Level::kInfo));
    // The first batch holds 1 to 4 and fails because of 3, so 1, 2 and 4 move singly. The other
    // six follow in later cycles, and none of the four cycles may report an error.
    for (int cycle = 0; cycle < 4; ++cycle) ASSERT_TRUE(a.ArchiveOnce(kBg)) << "cycle " << cycle;
    EXPECT_EQ(std::get<0>(a.ArchiveStats()), 9);
    EXPECT_EQ(std::get<2>(a.ArchiveStats()), 0);
    EXPECT_EQ(a.SkippedRows(), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_ + " WHERE id = 3"), 1);
    // Row 3 is excluded because in the duplicate case the history table already holds its own row
    // with that key.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + hist_ + " WHERE id <> 3"), 9);
    int warnings = 0;
    // Each matching line adds one. A total of one over four cycles shows that row 3 was passed
    // over and not tried again each time.
    for (const auto& line : sink->Lines()) warnings += line.find("Archive row 이관 실패") != std::string::npos;
    EXPECT_EQ(warnings, 1);
  }
}

// A history table that cannot take rows at all is a failed cycle, not a
// row-by-row retry with a warning per row.
TEST_P(ArchiverServerTest, HistoryTableWithOtherColumnsFailsTheCycleOnce) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Exec("DROP TABLE " + hist_);
  // The history table has two columns and the message table three, so a SELECT * copy is refused
  // whatever the rows contain.
  Exec("CREATE TABLE " + hist_ + " (id INT PRIMARY KEY, status VARCHAR(4))");
  Fill(1, 5, "D");
  auto sink = std::make_shared<base::log::MemorySink>();
  Archiver a(Cfg(), db_.get(), db_.get(), base::log::Logger(sink, base::log::Level::kInfo));
  // Tick returns true because the cycle ran, even though it failed; false is kept for a skipped
  // tick.
  EXPECT_TRUE(a.Tick(kBg));
  EXPECT_EQ(std::get<2>(a.ArchiveStats()), 1);
  EXPECT_EQ(a.SkippedRows(), 0);
  EXPECT_THAT(sink->Text(), Not(HasSubstr("row 단위")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table_), 5);
}

// A transaction starter whose transactions run `hook` right after their
// first copy into the history table, before the delete.
class AfterCopy : public db::WriteTxStarter {
 public:
  // Neither the database nor this starter is owned by the transactions it hands out, so both must
  // outlive them.
  AfterCopy(db::SourceDB* db, std::function<void()> hook) : db_(db), hook_(std::move(hook)) {}
  base::Result<std::unique_ptr<db::WriteTx>> BeginWriteTx(const base::Context& ctx) override {
    auto tx = db_->BeginWriteTx(ctx);
    if (!tx) return tx;
    return std::unique_ptr<db::WriteTx>(new Tx(std::move(*tx), this));
  }

 private:
  // Forwards everything to the real transaction, so locks, commit and rollback behave as usual;
  // only the hook after the copy is added.
  class Tx : public db::WriteTx {
   public:
    Tx(std::unique_ptr<db::WriteTx> inner, AfterCopy* owner) : inner_(std::move(inner)), owner_(owner) {}
    base::Status Commit() override { return inner_->Commit(); }
    base::Status Rollback() override { return inner_->Rollback(); }
    base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view q, sqldb::Args a) override {
      return inner_->QueryContext(ctx, q, a);
    }
    base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view q, sqldb::Args a) override {
      auto r = inner_->ExecContext(ctx, q, a);
      // The hook is taken out of the starter before it runs, so it fires once for the starter, not
      // once per transaction. At that point the transaction is still open and its row locks are
      // held.
      if (q.starts_with("INSERT") && owner_->hook_) std::exchange(owner_->hook_, nullptr)();
      return r;
    }

   private:
    std::unique_ptr<db::WriteTx> inner_;
    AfterCopy* owner_;
  };
  db::SourceDB* db_;
  std::function<void()> hook_;
};

// A late report updates a done row while the archiver moves it: either the
// update waits and then finds the row gone, or its change is kept; it is
// never applied to a row whose copy was already taken.
TEST_P(ArchiverServerTest, UpdateDuringTheMoveIsNeverLost) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Fill(1, 5, "D");
  std::future<base::Result<sqldb::ExecResult>> late;
  const bool maria = GetParam() == Kind::kMariaDB;
  AfterCopy txs(db_.get(), [&] {
    // The update needs its own thread: it may wait for the row lock of the transaction this hook
    // runs in, and that lock is released only after the hook returns. Run directly here, it would
    // block the move forever or until a lock timeout.
    late = std::async(std::launch::async,
                      [&] { return db_->ExecContext(kBg, "UPDATE " + table_ + " SET body = 'late' WHERE id = 3"); });
    // Go on once the update either finished or waits for the move's lock
    // (a statement by key that is still running is waiting for a lock).
    const std::string waiting =
        maria ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE % SET body = %'"
              : "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'UPDATE %'";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Leaves as soon as the update has finished or the server shows it waiting. Only then may the
    // delete go ahead, so the two really overlap; the deadline keeps a stuck test from hanging.
    while (late.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && Count(waiting) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the update neither finished nor waited";
    }
  });
  Archiver a(Cfg(), db_.get(), &txs, base::log::Logger());
  ASSERT_TRUE(a.ArchiveOnce(kBg));
  auto updated = late.get();
  ASSERT_TRUE(updated) << updated.error().Message();
  // Looks in both tables, since a change that took effect may sit in the message table or have
  // been copied along with the row.
  const int64_t kept = Count("SELECT COUNT(*) FROM " + hist_ + " WHERE id = 3 AND body = 'late'") +
                       Count("SELECT COUNT(*) FROM " + table_ + " WHERE id = 3 AND body = 'late'");
  // An update that reports a changed row must be found exactly once. If it waited until the move
  // committed, it matches no row, and row 3 must then be in the history table.
  if (updated->rows_affected > 0) {
    EXPECT_EQ(kept, 1) << "the update reported success but its change exists nowhere";
  } else {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + hist_ + " WHERE id = 3"), 1);
  }
  // Moved and remaining rows must add up to the five inserted, so no row is lost or counted twice.
  EXPECT_EQ(std::get<0>(a.ArchiveStats()) + Count("SELECT COUNT(*) FROM " + table_), 5);
}

// Runs every ArchiverServerTest case once per server kind and puts the server's name in the test
// name.
INSTANTIATE_TEST_SUITE_P(Servers, ArchiverServerTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace
}  // namespace agentx::archiver

namespace agentx::archiver {
namespace {

TEST(ArchiverLoopTest, RunsOnItsIntervalAndLogsItsEnd) {
  db::FakeSourceDB fake;
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger(sink, base::log::Level::kDebug);

  auto off = BaseConfig("postgres", "msg");
  off.history.enabled = false;
  // The background context never ends, so this call returns only because a disabled history makes
  // Start leave without looping.
  NewArchiver(off, &fake, &fake, logger)->Start(kBg);  // returns at once
  EXPECT_THAT(sink->Text(), HasSubstr("\"msg\":\"History archive 비활성화\""));
  EXPECT_THAT(sink->Text(), HasSubstr("\"component\":\"archiver\""));

  auto cfg = BaseConfig("postgres", "msg");
  cfg.history.interval = std::chrono::milliseconds(20);
  auto a = NewArchiver(cfg, &fake, &fake, logger);
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The lambda takes its own copy of the context, and Start runs on a second thread because it
  // blocks until that context ends.
  std::jthread loop([&, ctx = ctx] { a->Start(ctx); });
  // Waits for two cycles but gives up after about 4 seconds (2000 polls of 2 ms), far more than
  // two 20 ms intervals need.
  for (int i = 0; i < 2000 && std::get<1>(a->ArchiveStats()) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The cancel must come before the join, as the loop ends only with its context. Reading the log
  // after the join makes sure the closing message is already there.
  cancel();
  loop.join();
  // At least two, not exactly two: another cycle may begin between the last poll and the cancel.
  EXPECT_GE(std::get<1>(a->ArchiveStats()), 2);
  const std::string text = sink->Text();
  for (const char* msg : {"History archive 루프 시작", "Archiver 통계", "Archive 루프 종료"}) {
    EXPECT_THAT(text, HasSubstr(std::string("\"msg\":\"") + msg + "\"")) << msg;
  }
  // A cycle that finds nothing logs nothing of its own.
  EXPECT_EQ(text.find("Archive 사이클 완료"), std::string::npos);
}

}  // namespace
}  // namespace agentx::archiver
