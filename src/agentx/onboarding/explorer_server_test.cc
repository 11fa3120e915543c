// The explorer against the MariaDB and PostgreSQL test servers, with
// realistic message tables: a modern queue, the legacy layout, a Kakao table
// with Korean column comments and a table with Korean column names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agentx/db/source_db.h"
#include "agentx/onboarding/explorer.h"
#include "testing/testdb/testdb.h"

namespace agentx::onboarding {
namespace {

using testdb::Kind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const base::Context kExplorerBg = base::Context::Background();

// The database is a separate argument because a test opens the same server twice: once at its
// default database to create and drop things, once at the database it made.
config::SourceConfig SourceFor(const testdb::Server& srv, const std::string& database) {
  config::SourceConfig c;
  c.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
  c.host = srv.host;
  c.port = srv.port;
  c.username = srv.user;
  c.password = srv.password;
  c.database = database;
  return c;
}

// ASSERT_TRUE leaves this helper only, not its caller. A failed statement marks the test as
// failed, but the statements after it in SetUp still run.
void Exec(db::SourceDB& db, const std::string& sql) {
  auto r = db.ExecContext(kExplorerBg, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

// Keeps the order of the list, so comparing the names also checks the ranking.
std::vector<std::string> Names(const std::vector<TableSuggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.full_name);
  return out;
}

// MariaDB: a database of our own, so that Discover sees exactly our tables.
class MariaDBExplorerTest : public ::testing::Test {
 protected:
  // Without a server this returns early and leaves db_ null, which is why each test checks db_
  // before using it.
  void SetUp() override {
    auto srv = testdb::Get(Kind::kMariaDB);
    if (!srv) return;
    srv_ = *srv;
    // The test's own database does not exist yet, so the first connection goes to the server's
    // default one.
    auto admin = db::NewSourceDB(base::log::Logger(), SourceFor(srv_, srv_.database));
    ASSERT_TRUE(admin) << admin.error().Message();
    // Set before the CREATE, so TearDown knows what to drop even if a later step of the setup
    // fails.
    dbname_ = testdb::UniqueName("kvel_test_onb");
    Exec(**admin, "CREATE DATABASE " + dbname_ + " CHARACTER SET utf8mb4");
    auto db = db::NewSourceDB(base::log::Logger(), SourceFor(srv_, dbname_));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    Exec(*db_,
         "CREATE TABLE msg_queue (id BIGINT PRIMARY KEY, status VARCHAR(10) NOT NULL, msg_type VARCHAR(10) NOT NULL, "
         "phone_no VARCHAR(20) NOT NULL, callback VARCHAR(20) NOT NULL, title VARCHAR(100), message TEXT, "
         "result_code VARCHAR(10), reserve_time DATETIME, sent_at DATETIME, report_time DATETIME, "
         "updated_at DATETIME, store_code VARCHAR(20))");
    // Ids 1 and 6 are the READY rows the preview must find, and 6 has a NULL message to show how
    // NULL reads. The statuses give five distinct values; AT is the one Kakao type.
    Exec(*db_,
         "INSERT INTO msg_queue (id, status, msg_type, phone_no, callback, message) VALUES "
         "(1, 'READY', 'SMS', '01012345678', '0212345678', '안녕하세요'), (2, 'PROC', 'LMS', '01000000000', "
         "'0212345678', 'b'), (3, 'SENT', 'MMS', '010', '02', 'c'), (4, 'DONE', 'AT', '010', '02', 'd'), "
         "(5, 'FAIL', 'SMS', '010', '02', 'e'), (6, 'READY', 'SMS', '01099998888', '02', NULL)");
    Exec(*db_,
         "CREATE TABLE SMSQ_SEND (SEQNO INT PRIMARY KEY, RSV1 CHAR(1), MSG_TYPE CHAR(2), DEST_NO VARCHAR(20) NOT "
         "NULL, CALL_BACK VARCHAR(20) NOT NULL, MSG_CONTENTS VARCHAR(4000), STATUS_CODE VARCHAR(4), SENDREQ_TIME "
         "DATETIME, MOBSEND_TIME DATETIME, REPMSG_RECVTM DATETIME)");
    // Rows 5 and 6 hold NULL and a blank in both code columns. They must not reach the samples,
    // which leaves 1 to 4 for RSV1 and S, L, M for MSG_TYPE.
    Exec(*db_,
         "INSERT INTO SMSQ_SEND (SEQNO, RSV1, MSG_TYPE, DEST_NO, CALL_BACK) VALUES (1, '1', 'S', '010', '02'), "
         "(2, '2', 'L', '010', '02'), (3, '3', 'M', '010', '02'), (4, '4', 'S', '010', '02'), "
         "(5, NULL, NULL, '010', '02'), (6, ' ', ' ', '010', '02')");
    // Both the column names and their comments are Korean. The ranking test expects them to map no
    // field, so the table stays in the list with coverage 0.
    Exec(*db_,
         "CREATE TABLE `문자발송` (`번호` INT PRIMARY KEY COMMENT '일련번호', `수신번호` VARCHAR(20) COMMENT "
         "'수신자 휴대폰', `내용` TEXT COMMENT '메시지 본문', `등록일시` DATETIME)");
    // An ordinary table that has nothing to do with messages; it is listed all the same, near the
    // bottom.
    Exec(*db_, "CREATE TABLE audit_log (id INT PRIMARY KEY, note TEXT)");
  }

  // Closes the test's own connection first, then drops the database through a new one to the
  // default database. An empty name means the setup never got as far as creating anything. A
  // failed drop is ignored, so it does not fail the test.
  void TearDown() override {
    db_.reset();
    if (dbname_.empty()) return;
    auto admin = db::NewSourceDB(base::log::Logger(), SourceFor(srv_, srv_.database));
    if (admin) (void)(*admin)->ExecContext(kExplorerBg, "DROP DATABASE " + dbname_);
  }

  // The explorer borrows db_, which stays owned by the fixture; it must not be used after TearDown
  // has reset it.
  Explorer Make() const { return Explorer{SourceFor(srv_, dbname_), db_.get()}; }

  testdb::Server srv_;
  std::string dbname_;
  std::unique_ptr<db::SourceDB> db_;
};

TEST_F(MariaDBExplorerTest, DiscoverRanksAndSamples) {
  KVEL_TESTDB_SERVER(srv, Kind::kMariaDB);
  (void)srv;
  ASSERT_TRUE(db_);
  auto list = Make().Discover(kExplorerBg);
  ASSERT_TRUE(list) << list.error().Message();
  // Score: msg_queue 931, the legacy table 917, then the two tables with
  // nothing mapped (a bare "id" still maps seq), by name.
  EXPECT_THAT(Names(*list), ElementsAre("msg_queue", "SMSQ_SEND", "audit_log", "문자발송"));

  const TableSuggestion& q = (*list)[0];
  // An exact total, so a change to any scoring weight that touches this table shows up here and
  // has to be carried into the expected number.
  EXPECT_EQ(q.score, 931);
  EXPECT_EQ(q.field_map.at("phone"), "phone_no");
  // SELECT DISTINCT promises no order, so the values are compared as a set.
  EXPECT_THAT(q.samples.at("status"), UnorderedElementsAre("READY", "PROC", "SENT", "DONE", "FAIL"));
  EXPECT_EQ(q.status_values.pending, "READY");
  EXPECT_EQ(q.status_values.failed, "FAIL");
  EXPECT_EQ(q.msg_type_values.at("kakao_alim"), "AT");
  EXPECT_FALSE(q.review_required);
  // Looked up by name so that the check does not depend on column position; the assertion that
  // follows must come before the iterator is dereferenced.
  auto phone = std::find_if(q.columns.begin(), q.columns.end(), [](auto& c) { return c.name == "phone_no"; });
  ASSERT_NE(phone, q.columns.end());
  EXPECT_EQ(phone->data_type, "varchar");
  EXPECT_EQ(phone->length, 20);
  EXPECT_FALSE(phone->nullable);

  // Legacy layout: blanks and NULLs are not samples; codes 1..4 give the
  // shared final value.
  const TableSuggestion& l = (*list)[1];
  // The status field was mapped to RSV1, and samples are stored under the column name, hence this
  // key and not "status".
  EXPECT_THAT(l.samples.at("RSV1"), UnorderedElementsAre("1", "2", "3", "4"));
  EXPECT_THAT(l.samples.at("MSG_TYPE"), ElementsAre("S", "L", "M"));
  EXPECT_EQ(l.status_values.done, "4");
  EXPECT_EQ(l.status_values.failed, "4");
  // BB appears in none of the rows, whose types are S, L and M, so this value comes from the
  // analysis and not from a sample.
  EXPECT_EQ(l.msg_type_values.at("kakao_brand_basic"), "BB");
  EXPECT_FALSE(l.review_required);

  const TableSuggestion& k = (*list)[3];
  EXPECT_EQ(k.coverage, 0);
  // Six is the full number of required fields, the same total the printouts show as "5/6", so none
  // of them was found.
  EXPECT_EQ(k.missing_required.size(), 6u);
  // Columns keep their order in the table: 번호 is first, 수신번호 second.
  EXPECT_EQ(k.columns[1].name, "수신번호");
}

TEST_F(MariaDBExplorerTest, InspectAndPreview) {
  KVEL_TESTDB_SERVER(srv, Kind::kMariaDB);
  (void)srv;
  ASSERT_TRUE(db_);
  Explorer ex = Make();
  // The schema part is ignored on MySQL-family servers.
  auto s = ex.InspectTable(kExplorerBg, "someschema.`msg_queue`");
  ASSERT_TRUE(s) << s.error().Message();
  // The schema part is gone from the full name and the backquotes were removed by parsing.
  EXPECT_EQ(s->full_name, "msg_queue");

  // A limit of 0 stands for 3, yet two rows come back, because only ids 1 and 6 are READY.
  auto rows = ex.PreviewRows(kExplorerBg, *s, 0);
  ASSERT_TRUE(rows) << rows.error().Message();
  // Pending rows only, in sequence order; NULL reads as empty text.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("id"), "1");
  EXPECT_EQ((*rows)[0].at("message"), "안녕하세요");
  EXPECT_EQ((*rows)[1].at("id"), "6");
  // The key exists although the value is NULL; at() would throw if the preview had left the column
  // out.
  EXPECT_EQ((*rows)[1].at("message"), "");
  EXPECT_EQ((*rows)[1].at("title"), "");

  // With the placeholder in place the pending value counts as unknown, so rows of every status
  // qualify and the limit of 4 cuts the six rows.
  s->status_values.pending = "__PENDING__";
  rows = ex.PreviewRows(kExplorerBg, *s, 4);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);

  // The server reports no error for an unknown table: the catalog query simply returns no rows,
  // and the explorer turns that into the message below.
  auto missing = ex.InspectTable(kExplorerBg, "no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "테이블을 찾지 못했거나 컬럼 메타데이터 조회 권한이 없습니다(no_such_table): 대상 테이블명/스키마와 "
            "SELECT/메타데이터 권한을 확인하십시오");
}

TEST_F(MariaDBExplorerTest, GuardedNamesAndUnsupportedTypes) {
  KVEL_TESTDB_SERVER(srv, Kind::kMariaDB);
  (void)srv;
  ASSERT_TRUE(db_);
  // A table named like a word the guard refuses: the catalog reads it (the
  // name is a bound value) but sampling is refused, so no samples; the
  // preview fails with the guard's message before reaching the server.
  Exec(*db_, "CREATE TABLE `lock` (id INT PRIMARY KEY, status VARCHAR(5), phone VARCHAR(20))");
  Exec(*db_, "INSERT INTO `lock` VALUES (1, 'W', '010')");
  Explorer ex = Make();
  auto s = ex.InspectTable(kExplorerBg, "lock");
  ASSERT_TRUE(s) << s.error().Message();
  // Analysis itself works, since describing binds the table name; only statements that contain the
  // name as an identifier are refused.
  EXPECT_EQ(s->field_map.at("status"), "status");
  EXPECT_TRUE(s->samples.empty());
  EXPECT_EQ(s->status_values.pending, "__PENDING__");
  // Gives the preview a real pending value, so its failure comes from the table name and not from
  // a missing status.
  s->status_values.pending = "W";
  auto rows = ex.PreviewRows(kExplorerBg, *s, 1);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(),
            "샘플 row 미리보기 조회 실패(lock): read-only query contains disallowed token \"LOCK\"");

  Explorer bad{SourceFor(srv_, dbname_), db_.get()};
  // The connection stays a working MariaDB one; only the type is changed. Both calls fail while
  // choosing a statement, before any query, and the messages repeat the type as it was written.
  bad.source.db_type = "SQLite";
  auto d = bad.Discover(kExplorerBg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "discovery 미지원 DB 타입: SQLite");
  auto i = bad.InspectTable(kExplorerBg, "t");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Message(), "describeTable 미지원 DB 타입: SQLite");
}

// PostgreSQL: a schema of our own in the shared test database; other test
// binaries' tables may show up in Discover, so only ours are checked.
class PostgresExplorerTest : public ::testing::Test {
 protected:
  // Connects to the shared database and creates a schema in it, so unlike the MariaDB fixture no
  // second connection is needed. Without a server, db_ stays null.
  void SetUp() override {
    auto srv = testdb::Get(Kind::kPostgres);
    if (!srv) return;
    srv_ = *srv;
    auto db = db::NewSourceDB(base::log::Logger(), SourceFor(srv_, srv_.database));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    schema_ = testdb::UniqueName("onb");
    Exec(*db_, "CREATE SCHEMA " + schema_);
    const std::string t = schema_ + ".tb_kakao_send";
    Exec(*db_, "CREATE TABLE " + t +
                   " (cmid BIGINT PRIMARY KEY, send_status VARCHAR(10) NOT NULL, msg_type VARCHAR(4) NOT NULL, "
                   "recipient VARCHAR(20) NOT NULL, sender_no VARCHAR(20) NOT NULL, contents TEXT NOT NULL, "
                   "sender_key VARCHAR(40), template_code VARCHAR(30), attachment_json TEXT, resend_type VARCHAR(4), "
                   "resend_msg TEXT, request_time TIMESTAMP, reg_date TIMESTAMP NOT NULL DEFAULT now())");
    // Korean column comments accompany English column names here, unlike the Korean-named table of
    // the MariaDB fixture.
    Exec(*db_, "COMMENT ON COLUMN " + t + ".recipient IS '수신자 전화번호'");
    Exec(*db_, "COMMENT ON COLUMN " + t + ".contents IS '알림톡 본문'");
    Exec(*db_, "COMMENT ON TABLE " + t + " IS '카카오 알림톡 발송 큐'");
    // Id 9 is inserted last but is one of the two READY rows, so the preview can return it first
    // only by sorting on cmid, not by insertion order.
    Exec(*db_, "INSERT INTO " + t +
                   " (cmid, send_status, msg_type, recipient, sender_no, contents) VALUES "
                   "(10, 'READY', 'AT', '01012345678', '15880000', '주문이 접수되었습니다'), "
                   "(11, 'SENDING', 'FT', '010', '1588', 'x'), (12, 'SENT', 'SMS', '010', '1588', 'x'), "
                   "(13, 'SUCCESS', 'LMS', '010', '1588', 'x'), (14, 'FAILED', 'AT', '010', '1588', 'x'), "
                   "(9, 'READY', 'AT', '01099990000', '15880000', '두 번째')");
    // Nothing here looks like a message field. The table shows that quoted Korean identifiers pass
    // through listing and describing.
    Exec(*db_, "CREATE TABLE " + schema_ + ".\"고객\" (\"고객번호\" INT PRIMARY KEY, \"이름\" TEXT)");
  }

  // CASCADE takes the tables along with the schema. The checks cover a setup that stopped before
  // connecting or before choosing a name.
  void TearDown() override {
    if (db_ && !schema_.empty()) (void)db_->ExecContext(kExplorerBg, "DROP SCHEMA " + schema_ + " CASCADE");
  }

  Explorer Make() const { return Explorer{SourceFor(srv_, srv_.database), db_.get()}; }

  // Keeps the relative order of the full ranking, so the positions of the two own tables still say
  // something although foreign tables may stand between them.
  std::vector<TableSuggestion> Ours(const std::vector<TableSuggestion>& all) const {
    std::vector<TableSuggestion> out;
    for (const auto& s : all) {
      if (s.table.schema == schema_) out.push_back(s);
    }
    return out;
  }

  testdb::Server srv_;
  std::string schema_;
  std::unique_ptr<db::SourceDB> db_;
};

TEST_F(PostgresExplorerTest, DiscoverInspectPreview) {
  KVEL_TESTDB_SERVER(srv, Kind::kPostgres);
  (void)srv;
  ASSERT_TRUE(db_);
  Explorer ex = Make();
  auto all = ex.Discover(kExplorerBg);
  ASSERT_TRUE(all) << all.error().Message();
  auto ours = Ours(*all);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].full_name, schema_ + ".tb_kakao_send");
  EXPECT_EQ(ours[1].full_name, schema_ + ".고객");
  const TableSuggestion& k = ours[0];
  // Exact on purpose, like the MariaDB score: a change in weights must be reflected here.
  EXPECT_EQ(k.score, 903);
  EXPECT_EQ(k.field_map.at("phone"), "recipient");
  EXPECT_THAT(k.samples.at("send_status"), UnorderedElementsAre("READY", "SENDING", "SENT", "SUCCESS", "FAILED"));
  EXPECT_THAT(k.samples.at("msg_type"), UnorderedElementsAre("AT", "FT", "SMS", "LMS"));
  EXPECT_EQ(k.status_values.pending, "READY");
  // SENDING is among the samples but is not taken as the claimed value, so the placeholder stays
  // for the operator to fill in.
  EXPECT_EQ(k.status_values.claimed, "__CLAIMED__");
  EXPECT_EQ(k.kakao_payload_map.size(), 5u);
  EXPECT_EQ(k.incremental_column, "reg_date");
  auto ts = std::find_if(k.columns.begin(), k.columns.end(), [](auto& c) { return c.name == "request_time"; });
  ASSERT_NE(ts, k.columns.end());
  // PostgreSQL's catalog spells out the type declared as TIMESTAMP, and the explorer passes that
  // text on without shortening it.
  EXPECT_EQ(ts->data_type, "timestamp without time zone");
  EXPECT_TRUE(ts->nullable);

  // Only the schema is quoted, which shows that the two parts are unquoted independently.
  auto s = ex.InspectTable(kExplorerBg, "\"" + schema_ + "\".tb_kakao_send");
  ASSERT_TRUE(s) << s.error().Message();
  auto rows = ex.PreviewRows(kExplorerBg, *s, 5);
  ASSERT_TRUE(rows) << rows.error().Message();
  // The limit of 5 is not reached, as only ids 9 and 10 are READY. They sort as numbers; as text,
  // "10" would come before "9".
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("cmid"), "9");
  EXPECT_EQ((*rows)[0].at("contents"), "두 번째");
  EXPECT_EQ((*rows)[1].at("recipient"), "01012345678");

  // Without a schema the table is looked up in "public".
  auto missing = ex.InspectTable(kExplorerBg, "tb_kakao_send_none");
  ASSERT_FALSE(missing);
  // The opening parenthesis right before the name shows that the message repeats the table as
  // typed, without adding "public".
  EXPECT_THAT(missing.error().Message(), HasSubstr("(tb_kakao_send_none)"));
}

TEST_F(PostgresExplorerTest, PermissionDeniedIsReworded) {
  KVEL_TESTDB_SERVER(srv, Kind::kPostgres);
  (void)srv;
  ASSERT_TRUE(db_);
  std::string user = testdb::Setting("KVEL_TEST_TRICKY_USER");
  std::string pass = testdb::Setting("KVEL_TEST_TRICKY_PASSWORD");
  // The test needs a second account with fewer rights than the owner; without one configured there
  // is nothing to compare.
  if (user.empty()) GTEST_SKIP() << "no second test user";
  // USAGE lets the account resolve names in the schema but gives no right to read the tables, so
  // the refusal concerns the table itself.
  Exec(*db_, "GRANT USAGE ON SCHEMA " + schema_ + " TO " + user);
  config::SourceConfig c = SourceFor(srv_, srv_.database);
  c.username = user;
  c.password = pass;
  auto limited = db::NewSourceDB(base::log::Logger(), c);
  ASSERT_TRUE(limited) << limited.error().Message();
  // The handle belongs to limited, which is declared earlier and so outlives the explorer that
  // borrows it.
  Explorer ex{c, limited->get()};
  // The catalog hides the columns of a table the account may not read.
  auto hidden = ex.InspectTable(kExplorerBg, schema_ + ".tb_kakao_send");
  ASSERT_FALSE(hidden);
  EXPECT_THAT(hidden.error().Message(), HasSubstr("테이블을 찾지 못했거나 컬럼 메타데이터 조회 권한이 없습니다"));
  // Analysed with the owner's account, previewed with the limited one.
  auto s = Make().InspectTable(kExplorerBg, schema_ + ".tb_kakao_send");
  ASSERT_TRUE(s) << s.error().Message();
  // Set explicitly so that the preview filters on a known value whatever the sampling returned.
  s->status_values.pending = "READY";
  auto rows = ex.PreviewRows(kExplorerBg, *s, 1);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Message(),
              HasSubstr("샘플 row 미리보기 조회 실패(" + schema_ +
                        ".tb_kakao_send): 읽기 전용 탐색 권한 부족: 고객사 DB 계정에 대상 테이블 SELECT 및 "
                        "메타데이터 조회 권한이 필요합니다: "));
  // The server's own text must remain behind the Korean hint, because it names the object that was
  // refused.
  EXPECT_THAT(rows.error().Message(), HasSubstr("permission denied"));
  // The source settings hold the password, and error text is shown to operators, so it must not
  // appear in the message.
  EXPECT_THAT(rows.error().Message(), ::testing::Not(HasSubstr(pass)));
}

}  // namespace
}  // namespace agentx::onboarding
