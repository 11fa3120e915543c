// The fallback row as the test servers store it, written in one transaction
// with the report: a new Resender (as after a restart) finds the original in
// the database, a replay or a concurrent copy of the report inserts nothing
// more, and a refusing resend table leaves the report unwritten.
#include <gtest/gtest.h>

#include <future>

#include "agentx/db/source_db.h"
#include "agentx/resender/resender.h"
#include "testing/testdb/testdb.h"

namespace agentx::resender {
namespace {
namespace resender_server_test {

using testdb::Kind;
// Shared root context passed to the fixture's queries and to each Resender call in these tests.
const base::Context kBg = base::Context::Background();

// Runs each test once per server kind. SetUp connects and creates one table that holds both
// originals and fallbacks; the tests then build their own Resender objects over the shared db_, so
// what one Resender wrote is visible to the next only through the database.
class ResenderServerTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    KVEL_TESTDB_SERVER(srv, GetParam());
    maria_ = GetParam() == Kind::kMariaDB;
    cfg_.source.db_type = maria_ ? "mariadb" : "postgres";
    cfg_.source.host = srv.host;
    cfg_.source.port = srv.port;
    cfg_.source.username = srv.user;
    cfg_.source.password = srv.password;
    cfg_.source.database = srv.database;
    auto db = db::NewSourceDB(base::log::Logger(), cfg_.source);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // The name is generated for each test, so a table left by another run does not get in the way
    // of CREATE TABLE.
    cfg_.table = testdb::UniqueName("resend");
    cfg_.status_values.pending = "0";
    // Only "lms" is mapped, so the fallbacks of types "B" and "L" are expected to carry mtype "5".
    cfg_.msg_type_values = {{"lms", "5"}};
    cfg_.kakao_failover.enabled = true;
    // Keys are the product's field names and values are this table's columns. The raw SQL in the
    // tests uses the column names, so a renamed column has to change here, in the DDL and in those
    // queries.
    cfg_.field_map = {{"seq", "seq"},           {"phone", "dest"},      {"callback", "cb"},    {"message", "body"},
                      {"msg_type", "mtype"},    {"status", "st"},       {"title", "subject"},  {"kakao_failover", "fo"},
                      {"kakao_alt_msg", "alt"}, {"k_oriseq", "oriseq"}, {"k_resyes", "resyes"}};
    // The database hands out the key, because a fallback is inserted without one. The DDL also has
    // a column absent from field_map, "created", whose default shows that unmapped columns are
    // left alone.
    std::string key = maria_ ? "seq BIGINT AUTO_INCREMENT PRIMARY KEY" : "seq BIGSERIAL PRIMARY KEY";
    Exec("CREATE TABLE " + cfg_.table + " (" + key +
         ", dest VARCHAR(20), cb VARCHAR(20), body VARCHAR(200), mtype VARCHAR(5), "
         "st VARCHAR(5), subject VARCHAR(50), fo VARCHAR(2), alt VARCHAR(200), "
         "oriseq VARCHAR(40), resyes CHAR(1), created VARCHAR(10) DEFAULT 'auto')");
  }
  void TearDown() override {
    // googletest calls TearDown even after a fatal failure in SetUp, so db_ can still be null here
    // when the connection failed.
    if (!db_) return;
    for (const auto& t : drop_) (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + t);
    (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + cfg_.table);
    (void)db_->Close();
  }
  // ASSERT_TRUE returns from this helper only. The calling test goes on after a failed statement,
  // though it is already marked as failed.
  void Exec(const std::string& q) {
    auto r = db_->ExecContext(kBg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().Message();
  }
  // Returns every value as text, with NULL shown as "<null>" so that it differs from an empty
  // string. A failed query is recorded as a test failure and gives an empty result.
  std::vector<std::vector<std::string>> Query(const std::string& q) {
    auto rows = db_->QueryContext(kBg, q);
    EXPECT_TRUE(rows) << q << ": " << rows.error().Message();
    std::vector<std::vector<std::string>> out;
    if (!rows) return out;
    for (auto& r : rows->rows) {
      out.emplace_back();
      for (auto& v : r) out.back().push_back(v.value_or("<null>"));
    }
    return out;
  }
  // An original Kakao row, sent and waiting for its report.
  void Original(int seq, const std::string& fo) {
    // The doubled quotes are SQL escaping: the stored body is 원문 '인용' 본문. A fallback built by
    // pasting the body into SQL unescaped would break on it. Status '2' differs from the '9' that
    // the report writes.
    Exec(
        fmt::format("INSERT INTO {} (seq, dest, cb, body, mtype, st, subject, fo, alt) VALUES "
                    "({}, '01011112222', '0211112222', '원문 ''인용'' 본문', 'K', '2', '제목', '{}', '')",
                    cfg_.table, seq, fo));
  }
  // The statement is written with ? marks and Rebind turns them into the dialect's own
  // placeholders. The last member repeats the status being written, "9", which lets the Resender
  // recognise a row that already has it.
  ReportWrite Update(int seq) {
    std::string q = fmt::format("UPDATE {} SET st = ? WHERE seq = ?", cfg_.table);
    return {dbutil::SQLDialect(cfg_.source.db_type).Rebind(q), {"9", std::to_string(seq)}, "9"};
  }
  // The sequence in the report carries a "p1:" prefix while the row key is bare. The prefixed form
  // is what ends up in oriseq, and the bare one locates the original.
  static kvel::v1::ReportMessage Report(int seq) {
    kvel::v1::ReportMessage report;
    report.set_result_code("7013");
    report.set_source_seq("p1:" + std::to_string(seq));
    return report;
  }
  // Gives -1 when the query failed, so a broken query cannot pass for a count of 0.
  int Resends(int seq) {
    auto rows = Query(fmt::format("SELECT COUNT(*) FROM {} WHERE oriseq = 'p1:{}'", cfg_.table, seq));
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }
  std::string Status(int seq) {
    auto rows = Query(fmt::format("SELECT st FROM {} WHERE seq = {}", cfg_.table, seq));
    return rows.empty() ? "<gone>" : rows[0][0];
  }

  bool maria_ = false;
  config::Config cfg_;
  std::unique_ptr<db::SourceDB> db_;
  // Extra tables a test creates. They are registered before creation, so TearDown drops them even
  // if the test stops early.
  std::vector<std::string> drop_;
};

TEST_P(ResenderServerTest, FallbackRegisteredWithTheReportFromTheStoredRow) {
  Original(41, "B");
  {
    // The inner scope destroys this Resender before the replay below, so nothing it kept in memory
    // can help to suppress the second fallback.
    Resender r(cfg_, db_.get(), {});
    auto got = r.ApplyFailedReport(kBg, Report(41), "41", Update(41));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, FailoverOutcome::kApplied);
  }
  EXPECT_EQ(Status(41), "9");
  // Everything except the original is the fallback. Its key differs by server: after the explicit
  // 41, MariaDB continues at 42, while the PostgreSQL sequence was not advanced and starts at 1.
  auto rows = Query("SELECT dest, cb, body, mtype, st, subject, oriseq, resyes, created FROM " + cfg_.table +
                    " WHERE seq <> 41");
  ASSERT_EQ(rows.size(), 1u);
  // The quotes survive the copy, the type is the mapped "5", the status is the pending "0", and
  // oriseq holds the prefixed sequence.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"01011112222", "0211112222", "원문 '인용' 본문", "5", "0", "제목",
                                               "p1:41", "Y", "auto"}));

  // A new resender (a restarted agent) given the replayed report: the
  // report is written again, no second fallback.
  Resender again(cfg_, db_.get(), {});
  ASSERT_TRUE(again.ApplyFailedReport(kBg, Report(41), "41", Update(41)));
  EXPECT_EQ(Resends(41), 1);
  EXPECT_EQ(again.Stats().skips, 1);

  // The same when the status was reset by hand but the fallback is there.
  Exec("UPDATE " + cfg_.table + " SET st = '2' WHERE seq = 41");
  // The status no longer shows that the report was written, so here only the look-up by oriseq
  // prevents a second row.
  ASSERT_TRUE(again.ApplyFailedReport(kBg, Report(41), "41", Update(41)));
  EXPECT_EQ(Resends(41), 1);

  // An original that is gone: nothing written, counted.
  auto gone = again.ApplyFailedReport(kBg, Report(99), "99", Update(99));
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, FailoverOutcome::kOriginalGone);
  EXPECT_EQ(again.Stats().originals_gone, 1);
  EXPECT_EQ(Resends(99), 0);
}

// A resend table of its own, keyed its own way (no column named like the
// message table's key).
TEST_P(ResenderServerTest, SeparateResendTableWithItsOwnKey) {
  const std::string other = cfg_.table + "_rs";
  drop_.push_back(other);
  Exec("CREATE TABLE " + other + " (" +
       (maria_ ? "rid BIGINT AUTO_INCREMENT PRIMARY KEY" : "rid BIGSERIAL PRIMARY KEY") +
       ", dest VARCHAR(20), cb VARCHAR(20), body VARCHAR(200), mtype VARCHAR(5), st VARCHAR(5), "
       "subject VARCHAR(50), oriseq VARCHAR(40), resyes CHAR(1))");
  Original(8, "L");
  config::Config cfg = cfg_;
  cfg.kakao_failover.resend_table = other;
  Resender r(cfg, db_.get(), {});
  // The second pass is a replay through the same Resender: it succeeds as well, but the table
  // keeps one row and resends stays at 1.
  for (int delivery = 0; delivery < 2; ++delivery) {
    auto got = r.ApplyFailedReport(kBg, Report(8), "8", Update(8));
    ASSERT_TRUE(got) << got.error().Message();
  }
  EXPECT_EQ(Query("SELECT body, mtype, oriseq FROM " + other),
            (std::vector<std::vector<std::string>>{{"원문 '인용' 본문", "5", "p1:8"}}));
  EXPECT_EQ(Status(8), "9");
  EXPECT_EQ(r.Stats().resends, 1);
}

TEST_P(ResenderServerTest, ConcurrentDeliveriesInsertOneFallback) {
  // Keys above the ones the table hands out to the fallback rows.
  constexpr int kFirst = 1001, kRows = 20, kCopies = 4;
  // Explicit low keys could collide with generated ones: the PostgreSQL sequence hands out 1 to 20
  // for the fallbacks, well below 1001.
  for (int i = kFirst; i < kFirst + kRows; ++i) Original(i, "S");
  std::vector<std::unique_ptr<Resender>> resenders;
  for (int c = 0; c < kCopies; ++c)
    resenders.push_back(std::make_unique<Resender>(cfg_, db_.get(), base::log::Logger()));
  std::vector<std::future<int>> workers;
  for (int c = 0; c < kCopies; ++c) {
    // Each worker has its own Resender and walks the rows in the same order, so the copies meet on
    // the same originals and only the database can keep them apart. c is captured by value because
    // the loop changes it while workers run.
    workers.push_back(std::async(std::launch::async, [&, c] {
      int failures = 0;
      for (int i = kFirst; i < kFirst + kRows; ++i) {
        auto got = resenders[c]->ApplyFailedReport(kBg, Report(i), std::to_string(i), Update(i));
        if (!got) {
          ADD_FAILURE() << got.error().Message();
          ++failures;
        }
      }
      return failures;
    }));
  }
  int failures = 0;
  // get() waits for the worker, so the counters and the table are read only after all deliveries
  // have ended.
  for (auto& w : workers) failures += w.get();
  EXPECT_EQ(failures, 0);
  for (int i = kFirst; i < kFirst + kRows; ++i) EXPECT_EQ(Resends(i), 1) << "row " << i;
  int64_t inserted = 0;
  for (auto& r : resenders) inserted += r->Stats().resends;
  // 4 copies of 20 reports make 80 deliveries, of which exactly 20 may insert.
  EXPECT_EQ(inserted, kRows);
}

TEST_P(ResenderServerTest, RefusingResendTableLeavesTheReportUnwritten) {
  Original(7, "L");
  struct Case {
    const char* name;
    std::string table_ddl;  // the resend table, or "" for none
  };
  const std::string other = cfg_.table + "_rs";
  drop_.push_back(other);
  // Three ways for the INSERT, or the look-up before it, to fail. In the last one the
  // ten-character body does not fit VARCHAR(3).
  for (const Case& c : std::vector<Case>{
           {"missing table", ""},
           {"table without the fallback's columns", "CREATE TABLE " + other + " (seq INT, oriseq VARCHAR(40))"},
           {"a column refusing the value", "CREATE TABLE " + other +
                                               " (seq INT, dest VARCHAR(20), cb VARCHAR(20), body VARCHAR(3), "
                                               "mtype VARCHAR(5), st VARCHAR(5), subject VARCHAR(50), "
                                               "oriseq VARCHAR(40), resyes CHAR(1))"},
       }) {
    SCOPED_TRACE(c.name);
    // The previous case's table has to go first, both for CREATE TABLE to succeed and for the
    // missing-table case to hold.
    Exec("DROP TABLE IF EXISTS " + other);
    if (!c.table_ddl.empty()) Exec(c.table_ddl);
    config::Config cfg = cfg_;
    cfg.kakao_failover.resend_table = other;
    // A fresh Resender per case: the hold started by one refusal would otherwise keep the next
    // case from reaching the database, and insert_failures would not start at 0.
    Resender r(cfg, db_.get(), {});
    auto got = r.ApplyFailedReport(kBg, Report(7), "7", Update(7));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrResendHeld())) << got.error().Message();
    EXPECT_EQ(Status(7), "2");  // the report's own write was rolled back with it
    EXPECT_EQ(r.Stats().insert_failures, 1);
  }
}

// The generator turns the parameter into a readable suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Servers, ResenderServerTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace resender_server_test
}  // namespace
}  // namespace agentx::resender
