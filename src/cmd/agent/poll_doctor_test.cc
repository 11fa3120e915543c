// test-poll and doctor, run as the built program against the test
// databases (both servers; the report test connects with verified TLS).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "cmd/agent/operator_test_util.h"
#include "testing/testdb/testdb.h"

// Options are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace agentcmd {
namespace {
namespace poll_doctor_test {

using testutil::ProcResult;
using testutil::RunAgent;
using testutil::SplitLines;
using testutil::TempDir;
using testutil::WriteText;

// Runs the built agent's test-poll and doctor commands as child processes and checks their exit
// status and printed report. A case on a real server makes its own message table, writes a YAML
// config naming it into a scratch directory, runs the program from there and reads the captured
// output. Rows are added and read back over the test's own connections, so a status read after a
// run shows what the program left in the database. The parameterized cases run once per server;
// two plain tests cover a TLS-only account and checks made with no reachable database. The rule of
// 43 equals signs frames the reports and is part of the compared text.
const std::string kRule(43, '=');

// A message table of its own on one test server.
class MessageTable {
 public:
  // The name is unique per object, so cases sharing a database don't meet each other's rows. Both
  // members are set before the body runs, because creating the table already needs the server and
  // the name.
  MessageTable(const testdb::Server& srv, const std::string& prefix) : srv_(srv), name_(testdb::UniqueName(prefix)) {
    // Every column but the key accepts NULL, which lets a case store a missing phone. The explicit
    // NULL on send_at matters on MariaDB, where a plain TIMESTAMP column can otherwise become NOT
    // NULL.
    Exec("CREATE TABLE " + name_ +
         " (id INT PRIMARY KEY, st VARCHAR(8), mt VARCHAR(8), dest VARCHAR(80), cb VARCHAR(20), body VARCHAR(200),"
         " send_at TIMESTAMP NULL)");
  }
  // Drops the table over a fresh connection, also when an assertion has ended the test early. IF
  // EXISTS keeps a failed CREATE from adding a second error here.
  ~MessageTable() { Exec("DROP TABLE IF EXISTS " + name_); }

  // Inserts one row; send_at is a literal time or "NULL".
  void Add(int id, const std::string& st, const std::string& mt, const std::string& dest, const std::string& body,
           const std::string& send_at = "'2000-01-01 00:00:00'") {
    // Arguments are spliced into the SQL unescaped, so a quote inside one would break the
    // statement. The text NULL becomes an SQL NULL only for dest; send_at goes in as written and
    // must bring its own quotes when it is a time.
    Exec("INSERT INTO " + name_ + " (id, st, mt, dest, cb, body, send_at) VALUES (" + std::to_string(id) + ", '" + st +
         "', '" + mt + "', " + (dest == "NULL" ? dest : "'" + dest + "'") + ", '0212345678', '" + body + "', " +
         send_at + ")");
  }
  // Gives an empty string when the row is absent and the text NULL when the column is null, so a
  // comparison with a status value fails in both cases.
  std::string Status(int id) {
    auto rows = Query("SELECT st FROM " + name_ + " WHERE id = " + std::to_string(id));
    return rows.rows.empty() ? "" : rows.rows[0][0].value_or("NULL");
  }
  const std::string& name() const { return name_; }

  // Builds a complete config for this table. Gateway port 1 is a stand-by address that cases using
  // this config leave unvisited with test-poll or --skip-gateway. The extra text is appended after
  // the last mapping at column zero, so it must consist of top-level YAML keys.
  std::string ConfigYAML(bool tls, const std::string& extra = "") const {
    std::string y =
        "agent_id: doc-test\n"
        "gateway:\n  host: 127.0.0.1\n  port: 1\n  token: \"0123456789012345678901234567890123456789\"\n"
        "source:\n  db_type: " +
        std::string(srv_.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres") + "\n  host: " + srv_.host +
        "\n  port: " + std::to_string(srv_.port) + "\n  database: " + srv_.database + "\n  username: " + srv_.user +
        "\n  password: \"" + srv_.password + "\"\n";
    // These two lines continue the source mapping by their indentation, so they have to be added
    // before the top-level table key ends it.
    if (tls) y += "  use_tls: true\n  tls_ca_file: " + srv_.ca_file + "\n";
    y += "table: " + name_ +
         "\n"
         "field_map:\n  seq: id\n  status: st\n  msg_type: mt\n  phone: dest\n  callback: cb\n  message: body\n"
         "status_values:\n  pending: P\n  claimed: C\n  sent: S\n  done: D\n  failed: F\n"
         "msg_type_values:\n  sms: \"1\"\n  lms: \"2\"\n  mms: \"3\"\n" +
         extra;
    return y;
  }

 private:
  void Exec(const std::string& sql) {
    // Failures are recorded inside Query, so the discarded result hides nothing from the test.
    auto rows = Query(sql);
    (void)rows;
  }
  // Opens and closes a connection per statement, so nothing here holds a transaction or lock while
  // the agent runs. A failure marks the test as failed but doesn't stop it; the caller then gets
  // an empty result.
  sqldb::Rows Query(const std::string& sql) {
    base::Context ctx;
    auto conn = sqldb::Connect(ctx, testdb::Options(srv_));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    // EXPECT_TRUE records the failure and carries on, so this return is what prevents the
    // dereference of a missing connection below.
    if (!conn) return {};
    auto r = (*conn)->Query(ctx, sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
    (*conn)->Close();
    return r ? std::move(*r) : sqldb::Rows{};
  }

  // A copy of the server description, so the destructor can still connect whatever happens to the
  // caller's variable.
  testdb::Server srv_;
  std::string name_;
};

// Fixture for the cases that run on both servers. The scratch directory belongs to the fixture
// object, so each test on each server starts with an empty one and it is removed afterwards.
class OnServer : public testing::TestWithParam<testdb::Kind> {
 protected:
  // The child starts in the scratch directory, which is why cases can pass bare names such as
  // c.yaml and "." for the log directory.
  ProcResult Run(const std::vector<std::string>& args) { return RunAgent(args, {.cwd = dir_.path()}); }
  TempDir dir_;
};

// Turns the parameter into the last part of the test's name, so a failure says which server it
// came from.
std::string KindName(const testing::TestParamInfo<testdb::Kind>& info) {
  return info.param == testdb::Kind::kMariaDB ? "MariaDB" : "Postgres";
}

TEST_P(OnServer, TestPollReportsPendingRowsOnly) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "tp");
  t.Add(1, "P", "1", "01011112222", "hello");
  // Sixty digits overrun the phone column: the report shows 38 of them and two dots, 40 characters
  // in all, and the column's header and rule widen to match.
  t.Add(2, "P", "2", std::string(60, '7'), "hi");
  t.Add(3, "D", "1", "010", "done row");                        // not pending
  t.Add(4, "P", "1", "010", "later", "'2037-01-01 00:00:00'");  // not due
  t.Add(5, "P", "3", "010", "mms row");                         // outside where_extra
  // Unparenthesised, the OR would let the done row in.
  WriteText(dir_ / "c.yaml", t.ConfigYAML(true, "send_time_column: send_at\nwhere_extra: mt = '1' OR mt = '2'\n"));
  auto r = Run({"test-poll", "--config", "c.yaml"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string now = srv.kind == testdb::Kind::kMariaDB ? "NOW()" : "NOW()";
  // The form in which both commands name the database: type@host:port/database. It appears twice
  // in the report below.
  const std::string target = std::string(srv.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres") + "@" + srv.host +
                             ":" + std::to_string(srv.port) + "/" + srv.database;
  // Standard output is compared as a whole, so a change in wording, spacing, order or column width
  // fails here. The default limit of 10 shows up both in the header and in the query section; two
  // of the five rows are expected in the result.
  EXPECT_EQ(r.out, kRule + "\n  Kvel Agent test-poll (Dry Run)\n" + kRule + "\n" +
                       "  Agent ID : doc-test\n"
                       "  DB       : " +
                       target +
                       "\n"
                       "  Table    : " +
                       t.name() +
                       "\n"
                       "  Limit    : 10건\n"
                       "\n[1] DB 연결 테스트\n"
                       "    " +
                       target +
                       "\n"
                       "    -> DB 연결 성공\n"
                       "\n[2] 폴링 쿼리 실행\n"
                       "    테이블: " +
                       t.name() +
                       "\n"
                       "    조건: st = 'P' AND send_at <= " +
                       now +
                       " AND (mt = '1' OR mt = '2')\n"
                       "    정렬: id ASC\n"
                       "    LIMIT: 10\n"
                       "    모드: READ ONLY (SELECT만 실행, 상태 UPDATE/GW 전송 없음)\n"
                       "    -> 조회 결과: 2건\n"
                       "\n[3] 필드 매핑 검증\n"
                       "    -> 필수 필드 매핑 정상 (2건 모두 OK)\n"
                       "    -> msg_type_values 변환 정상\n"
                       "\n[4] 조회 데이터\n"
                       "    seq | phone                                    | callback   | msg_type | status | message\n"
                       "    ----+------------------------------------------+------------+----------+--------+--------\n"
                       "    1   | 01011112222                              | 0212345678 | 1        | P      | hello  \n"
                       "    2   | " +
                       std::string(38, '7') +
                       ".. | 0212345678 | 2        | P      | hi     \n"
                       "\n" +
                       kRule + "\n  test-poll 결과 요약\n" + kRule +
                       "\n"
                       "  DB 연결     : OK\n"
                       "  조회 건수   : 2건\n"
                       "  msg_type 분포:\n"
                       "    1          : 1건\n"
                       "    2          : 1건\n"
                       "  status 분포 :\n"
                       "    P          : 2건 (pending)\n"
                       "\n  모든 검증을 통과했습니다. 게이트웨이 연결 후 실제 발송이 가능합니다.\n" +
                       kRule + "\n");
  EXPECT_EQ(t.Status(1), "P");  // read only

  // Two rows qualify, so a limit of 1 shows that the option reaches the query: the count drops
  // from two to one.
  r = Run({"test-poll", "--config", "c.yaml", "--verbose", "--limit", "1"});
  EXPECT_EQ(r.status, 0);
  // The pending value is the first bound argument and the limit the second, hence $2 on
  // PostgreSQL, while MariaDB's markers carry no number. The time condition uses NOW() in the SQL
  // text, so the printed list is just [P 1].
  const std::string limit_sql = srv.kind == testdb::Kind::kMariaDB ? "LIMIT ?" : "LIMIT $2";
  EXPECT_NE(r.out.find(limit_sql + "\n    Args: [P 1]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    -> 조회 결과: 1건\n"), std::string::npos);
}

TEST_P(OnServer, TestPollLimitsAndRowProblems) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "tpl");
  // One row more than the 50 that the report lists without --verbose, so exactly one is left for
  // the line that counts the rest.
  for (int i = 1; i <= 51; ++i) t.Add(i, "P", "1", "010", "m");
  WriteText(dir_ / "c.yaml", t.ConfigYAML(false));

  // A limit of zero is accepted and is no error: the run ends with status 0 and says that there is
  // no pending data.
  auto r = Run({"test-poll", "--config", "c.yaml", "--limit", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("    -> 조회 결과: 0건\n\n    (pending 데이터가 없습니다)\n\n" + kRule), std::string::npos)
      << r.out;
  // With no row read nothing was validated, so the closing sentence that all checks passed must
  // not appear.
  EXPECT_EQ(r.out.find("모든 검증을 통과했습니다"), std::string::npos);

  // The limit is above the 51 rows, so what shortens the listing is the display cap and not the
  // query.
  r = Run({"test-poll", "--config", "c.yaml", "--limit", "100"});
  EXPECT_EQ(r.status, 0);
  auto lines = SplitLines(r.out);
  auto more = std::find(lines.begin(), lines.end(), "    ... 외 1건 (--verbose 옵션으로 전체 출력)");
  // Must stop the test when the line is missing, because the next check steps back from this
  // iterator.
  ASSERT_NE(more, lines.end()) << r.out;
  // The last row listed is number 50, directly before the remainder line. The phone column is five
  // wide here, the width of its heading, since the values have three digits.
  EXPECT_EQ(*(more - 1), "    50  | 010   | 0212345678 | 1        | P      | m      ");
  // With --verbose the cap is lifted: the remainder line goes away and row 51 is printed.
  r = Run({"test-poll", "--config", "c.yaml", "--limit", "100", "--verbose"});
  EXPECT_EQ(r.out.find("... 외"), std::string::npos);
  EXPECT_NE(r.out.find("    51  | 010"), std::string::npos);

  // An unknown type value is an error of that row; an empty phone a warning.
  MessageTable bad(srv, "tpb");
  bad.Add(1, "P", "Z", "010", "x");
  // The helper writes this text as an SQL NULL, whereas the next row holds a single space. Of
  // these two phones the expected report counts one as empty.
  bad.Add(2, "P", "1", "NULL", "y");
  bad.Add(3, "P", "1", " ", "z");
  WriteText(dir_ / "bad.yaml", bad.ConfigYAML(false));
  r = Run({"test-poll", "--config", "bad.yaml"});
  // The type value that can't be converted is listed as an error and the empty phone as a warning.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("    !! 필수 필드 누락 발견:\n       - 필드 'phone' (dest): 1건 빈 값\n"
                       "    !! msg_type_values 변환 오류: 1건\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  오류:\n    !! msg_type 값 'Z' 변환 실패: "), std::string::npos);
  // The closing rule directly after the warning shows that it is the last entry of the summary.
  EXPECT_NE(r.out.find("  경고:\n    >> 필드 'phone' (dest): 1건 빈 값\n" + kRule + "\n"), std::string::npos);
}

TEST_P(OnServer, TestPollFailuresStopTheReport) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "tpf");
  // The semicolon would start a second statement. The case expects the read-only check to refuse
  // the condition, with its message as the last line of the report.
  WriteText(dir_ / "guard.yaml", t.ConfigYAML(false, "where_extra: \"1=1; DELETE FROM x\"\n"));
  auto r = Run({"test-poll", "--config", "guard.yaml"});
  EXPECT_EQ(r.status, 1);
  auto lines = SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 tests for a prefix: it can match only at the start of the line.
  EXPECT_EQ(lines.back().rfind("    !! read-only 검증 실패: ", 0), 0u) << r.out;

  std::string wrong = t.ConfigYAML(false);
  // Swaps the password inside the finished YAML, leaving everything else valid, so that logging in
  // is the step that fails.
  wrong.replace(wrong.find(srv.password), srv.password.size(), "not-the-password");
  WriteText(dir_ / "wrong.yaml", wrong);
  r = Run({"test-poll", "--config", "wrong.yaml"});
  EXPECT_EQ(r.status, 1);
  lines = SplitLines(r.out);
  EXPECT_EQ(lines.back().rfind("    !! DB 연결 실패: ", 0), 0u) << r.out;
  // A failed login must not print the password that was tried.
  EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);

  // Without a config there is no report at all: standard output stays empty, and standard error
  // holds the reason and the doctor command to run next.
  r = Run({"test-poll", "--config", "missing.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto err = SplitLines(r.err);
  // Both lines are indexed below, so a different count has to end the test here.
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0].rfind("설정 로드 실패: ", 0), 0u);
  EXPECT_EQ(err[1], "무엇을 더 채워야 하는지 보려면: kvel-agent doctor --config missing.yaml");
}

// "[STATUS] display name: message" lines of a doctor report, as
// "STATUS display name".
std::vector<std::string> CheckLines(const std::string& out) {
  std::vector<std::string> checks;
  for (const auto& l : SplitLines(out)) {
    // Each status word has four letters, which puts the closing bracket at index 5 and the name at
    // index 7. The length test comes first, so that shorter lines are not indexed past their end.
    // Indented detail lines and the report's header fail the bracket test.
    if (l.size() < 7 || l[0] != '[' || l[5] != ']') continue;
    // For "[PASS] 설정 파일: ..." this takes "PASS" from index 1 and the name from index 7 up to the
    // colon, giving "PASS 설정 파일".
    checks.push_back(l.substr(1, 4) + " " + l.substr(7, l.find(": ") - 7));
  }
  return checks;
}

TEST_P(OnServer, DoctorHealthyInstallation) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "dr");
  t.Add(1, "P", "1", "010", "x");
  WriteText(dir_ / "c.yaml", t.ConfigYAML(true, "send_time_column: send_at\nwhere_extra: mt = '1' OR mt = '2'\n"));
  // --log-dir and --check-runtime-write let the log directory and write checks pass; the profile
  // test below leaves both options out and expects warnings. Skipping the gateway costs the one
  // warning in this report.
  auto r = Run({"doctor", "--config", "c.yaml", "--skip-gateway", "--check-runtime-write", "--log-dir", "."});
  EXPECT_EQ(r.status, 0) << r.out;
  // The vectors must match in order and length, so an added, missing or moved check fails the
  // test. There are 17 entries, 16 PASS and one WARN, which agrees with the summary line checked
  // further down.
  EXPECT_EQ(CheckLines(r.out),
            (std::vector<std::string>{"PASS 설정 파일", "PASS 설정 값", "PASS 설정 디렉터리", "PASS 로그 디렉터리",
                                      "PASS 컬럼 매핑", "PASS 상태값", "PASS 상태 갱신 방식", "PASS 메시지 유형",
                                      "PASS 예약발송 시간", "PASS 접속 토큰", "WARN 게이트웨이 연결",
                                      "PASS 데이터베이스", "PASS 데이터베이스 시각", "PASS 쓰기 권한",
                                      "PASS claimed 잔류 row", "PASS 조회 시험", "PASS WhereExtra"}))
      << r.out;
  const std::string target = std::string(srv.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres") + "@" + srv.host +
                             ":" + std::to_string(srv.port) + "/" + srv.database;
  EXPECT_EQ(r.out.rfind(kRule + "\n  Kvel Agent doctor\n" + kRule +
                            "\n  Agent ID : doc-test\n  Gateway  : 127.0.0.1:1\n"
                            "  Source   : " +
                            target + "\n  Table    : " + t.name() + "\n\n",
                        0),
            0u)
      << r.out;
  // The detail line ends in TLS when the connection is encrypted; the second run below has no TLS
  // settings and expects the word for plain text instead.
  EXPECT_NE(r.out.find("[PASS] 데이터베이스: 데이터베이스 연결 성공\n       " + target + " · TLS\n"),
            std::string::npos);
  // The token itself isn't shown, only its length: the config's token is ten digits repeated four
  // times, so 40.
  EXPECT_NE(r.out.find("[PASS] 접속 토큰: gateway.token이 설정되어 있습니다\n       length=40\n"), std::string::npos);
  EXPECT_NE(r.out.find("[PASS] 조회 시험: pending row 조회와 필드 검증 성공\n       rows=1\n"), std::string::npos);
  EXPECT_NE(r.out.find("[PASS] 쓰기 권한: 런타임 UPDATE 권한을 rollback probe로 확인했습니다\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nSummary: PASS=16 WARN=1 FAIL=0\n"), std::string::npos);
  // The write probe updates a pending row and rolls back, so the row must still be pending
  // afterwards.
  EXPECT_EQ(t.Status(1), "P");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()) || !testutil::Exists(dir_ / ".kvel-agent-write-"));

  // No pending row: the write probe and the dry run warn.
  MessageTable empty(srv, "dre");
  WriteText(dir_ / "e.yaml", empty.ConfigYAML(false));
  r = Run({"doctor", "--config", "e.yaml", "--skip-gateway", "--check-runtime-write"});
  // Warnings alone leave the exit status at 0; it takes a failed check to make it 1.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[WARN] 쓰기 권한: UPDATE 권한 probe 대상 pending row가 없습니다\n"), std::string::npos);
  EXPECT_NE(r.out.find("[WARN] 조회 시험: pending row가 없습니다\n"), std::string::npos);
  EXPECT_NE(r.out.find("       " + target + " · 평문\n"), std::string::npos);
}

TEST_P(OnServer, DoctorChecksEveryProfile) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "drp");
  t.Add(1, "P", "Z", "010", "x");  // an unknown type value fails the dry runs
  // Both profiles read the same table but fail differently: a meets the unknown type value in the
  // row, while the semicolon in b's where_extra makes its dry run fail.
  WriteText(dir_ / "c.yaml", t.ConfigYAML(false, "sources:\n  - id: a\n  - id: b\n    where_extra: \"id > 0;\"\n"));
  auto r = Run({"doctor", "--config", "c.yaml", "--skip-gateway"});
  EXPECT_EQ(r.status, 1);
  auto checks = CheckLines(r.out);
  // The order is part of the check: the settings of a, then those of b, then token, gateway and
  // database once for both, then the database checks of each profile. The leftover-claim line is
  // expected for a and not for b.
  const std::vector<std::string> expected = {
      "PASS 설정 파일",        "PASS 설정 값",           "PASS 설정 디렉터리",     "WARN 로그 디렉터리",
      "PASS 컬럼 매핑[a]",     "PASS 상태값[a]",         "PASS 상태 갱신 방식[a]", "PASS 메시지 유형[a]",
      "WARN 예약발송 시간[a]", "PASS 컬럼 매핑[b]",      "PASS 상태값[b]",         "PASS 상태 갱신 방식[b]",
      "PASS 메시지 유형[b]",   "WARN 예약발송 시간[b]",  "PASS 접속 토큰",         "WARN 게이트웨이 연결",
      "PASS 데이터베이스",     "PASS 데이터베이스 시각", "WARN 쓰기 권한[a]",      "PASS claimed 잔류 row[a]",
      "FAIL 조회 시험[a]",     "WARN 쓰기 권한[b]",      "FAIL 조회 시험[b]"};
  EXPECT_EQ(checks, expected) << r.out;
  // The two messages differ: a's dry run ran and reports an error in a row, b's dry run itself
  // failed.
  EXPECT_NE(r.out.find("[FAIL] 조회 시험[a]: test-poll dry-run 오류\n       msg_type 값 'Z' 변환 실패: "),
            std::string::npos);
  EXPECT_NE(r.out.find("[FAIL] 조회 시험[b]: test-poll dry-run 실패\n"), std::string::npos);
}

// Rows a process left claimed are reported with their count and key range
// in the status-column mode; in a journal mode the table keeps rows pending
// and the check is not made.
TEST_P(OnServer, DoctorReportsRowsLeftClaimed) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "drc");
  t.Add(1, "P", "1", "010", "x");
  // Inserted out of order on purpose of the range check: the expected 3 ~ 9 is the smallest and
  // largest key, not the first and last row added, which are 9 and 5.
  for (int id : {9, 3, 5}) t.Add(id, "C", "1", "010", "x");
  // Its key lies inside the range but its status is sent, so the count must stay at three.
  t.Add(7, "S", "1", "010", "x");
  WriteText(dir_ / "c.yaml", t.ConfigYAML(false));
  auto r = Run({"doctor", "--config", "c.yaml", "--skip-gateway"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[WARN] claimed 잔류 row: claimed 상태 row 3건 (seq 3 ~ 9)\n       "), std::string::npos)
      << r.out;
  // The advice names the status values of this config, C and P, rather than fixed words.
  EXPECT_NE(r.out.find("status를 C에서 P(으)로 되돌리십시오"), std::string::npos) << r.out;
  // where_extra narrows the check as it narrows the relay.
  WriteText(dir_ / "w.yaml", t.ConfigYAML(false, "where_extra: id > 4\n"));
  // Of the claimed keys 3, 5 and 9 the condition keeps 5 and 9, so both the count and the lower
  // end of the range change.
  r = Run({"doctor", "--config", "w.yaml", "--skip-gateway"});
  EXPECT_NE(r.out.find("[WARN] claimed 잔류 row: claimed 상태 row 2건 (seq 5 ~ 9)\n"), std::string::npos) << r.out;

  WriteText(dir_ / "j.yaml",
            t.ConfigYAML(false, "state_policy:\n  mode: final_result_only\n  journal_path: " + (dir_ / "j") + "\n"));
  r = Run({"doctor", "--config", "j.yaml", "--skip-gateway"});
  EXPECT_EQ(r.out.find("claimed 잔류 row"), std::string::npos) << r.out;
  // After three doctor runs the claimed row is unchanged: the command reports such rows and
  // doesn't reset them.
  EXPECT_EQ(t.Status(3), "C");
}

TEST_P(OnServer, DoctorDatabaseFailureLeavesOutItsFollowers) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "drf");
  std::string wrong = t.ConfigYAML(false);
  wrong.replace(wrong.find(srv.password), srv.password.size(), "not-the-password");
  WriteText(dir_ / "c.yaml", wrong);
  auto r = Run({"doctor", "--config", "c.yaml", "--skip-gateway"});
  EXPECT_EQ(r.status, 1);
  auto checks = CheckLines(r.out);
  ASSERT_FALSE(checks.empty());
  // The failed connection is the last line, so the clock, write, leftover-claim and dry-run checks
  // that follow it in a healthy report are left out instead of failing one after another.
  EXPECT_EQ(checks.back(), "FAIL 데이터베이스") << r.out;
  EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
}

// A PostgreSQL account that the server refuses without TLS: the doctor names
// the remedy, and both commands connect once TLS is on.
TEST(TLSOnlyServerTest, PlainConnectionRefusedWithRemedy) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  const std::string user = testdb::Setting("KVEL_TEST_POSTGRES_TLS_USER");
  // The account exists only when the servers were started with it, so its absence skips the test
  // rather than failing it.
  if (user.empty()) GTEST_SKIP() << "servers started without the TLS-only user (scripts/testdb-up.sh)";
  // Same server and CA file as before; only the account differs, so the refusal comes from that
  // account's rules.
  testdb::Server tls_only = srv;
  tls_only.user = user;
  tls_only.password = testdb::Setting("KVEL_TEST_POSTGRES_TLS_PASSWORD");
  TempDir dir;
  // Both configs are alike except for the TLS lines. The table doesn't exist, which lets the later
  // checks tell a successful connection from a failing query.
  auto config = [&](bool tls) {
    std::string y =
        "agent_id: tls-test\ngateway:\n  host: 127.0.0.1\n  token: t\n"
        "source:\n  db_type: postgres\n  host: " +
        tls_only.host + "\n  port: " + std::to_string(tls_only.port) + "\n  database: " + tls_only.database +
        "\n  username: " + tls_only.user + "\n  password: \"" + tls_only.password + "\"\n";
    if (tls) y += "  use_tls: true\n  tls_ca_file: " + tls_only.ca_file + "\n";
    return y +
           "table: no_such_table\n"
           "field_map:\n  seq: id\n  status: st\n  msg_type: mt\n  phone: p\n  callback: c\n  message: m\n"
           "status_values:\n  pending: P\n  claimed: C\n  sent: S\n  done: D\n  failed: F\n"
           "msg_type_values:\n  sms: \"1\"\n  lms: \"2\"\n  mms: \"3\"\n";
  };
  WriteText(dir / "plain.yaml", config(false));
  WriteText(dir / "tls.yaml", config(true));

  auto r = RunAgent({"doctor", "--config", "plain.yaml", "--skip-gateway"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  const size_t at = r.out.find("[FAIL] 데이터베이스: 데이터베이스 연결 실패\n       ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The heading line takes 59 bytes in UTF-8, as each Hangul syllable counts three, so its newline
  // is at offset 59. Searching from offset 60 therefore finds the end of the detail line, and the
  // cut holds the heading and that one line.
  const std::string detail = r.out.substr(at, r.out.find('\n', at + 60) - at);
  EXPECT_NE(detail.find("pg_hba.conf"), std::string::npos) << detail;
  EXPECT_NE(detail.find("  |  처방: 이 DB는 TLS 접속만 허용합니다. source.use_tls: true를 추가하십시오. "
                        "켠 뒤에도 인증서 오류가 나면 다음을 확인하십시오. CA 파일을 받을 수 있으면"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("postgres는 CA 파일이 남아 있으면 검증을 건너뛰지 않습니다."), std::string::npos);
  EXPECT_EQ(r.out.find(tls_only.password), std::string::npos);

  // The exit status isn't checked, because the missing table keeps this config from being a
  // healthy one; what counts is that the connection passes.
  r = RunAgent({"doctor", "--config", "tls.yaml", "--skip-gateway"}, {.cwd = dir.path()});
  EXPECT_NE(r.out.find("[PASS] 데이터베이스: 데이터베이스 연결 성공\n"), std::string::npos) << r.out;

  r = RunAgent({"test-poll", "--config", "plain.yaml"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("    !! DB 연결 실패: "), std::string::npos);
  r = RunAgent({"test-poll", "--config", "tls.yaml"}, {.cwd = dir.path()});
  // Status 1 here comes from the query on the missing table. The success line checked next shows
  // that the connection was made.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("    -> DB 연결 성공\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    !! 폴링 쿼리 실패: "), std::string::npos) << r.out;
}

TEST_P(OnServer, DoctorNamesCertificateProblems) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  MessageTable t(srv, "drc");
  std::string untrusted = t.ConfigYAML(true);
  // Points the config at a different CA file, so TLS is attempted and the server's certificate
  // fails verification.
  untrusted.replace(untrusted.find(srv.ca_file), srv.ca_file.size(), testdb::WrongCA());
  WriteText(dir_ / "untrusted.yaml", untrusted);
  auto r = Run({"doctor", "--config", "untrusted.yaml", "--skip-gateway"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  |  처방: 서버 인증서를 신뢰할 수 없습니다. CA 파일을 받을 수 있으면"), std::string::npos)
      << r.out;
  if (srv.kind == testdb::Kind::kMariaDB) {
    std::string named = t.ConfigYAML(true);
    // Replacing zero characters inserts the line in front of tls_ca_file, which keeps it inside
    // the source mapping. The CA is the right one here, so the name is the only thing that doesn't
    // match.
    named.replace(named.find("  tls_ca_file:"), 0, "  tls_server_name: other.example\n");
    WriteText(dir_ / "name.yaml", named);
    r = Run({"doctor", "--config", "name.yaml", "--skip-gateway"});
    EXPECT_NE(r.out.find("  |  처방: 서버 인증서의 이름이 접속 host와 다릅니다. source.tls_server_name에 인증서상 "
                         "이름을 지정하십시오."),
              std::string::npos)
        << r.out;
  }
}

// Without this the parameterized cases above would not run; each one is run for both servers.
INSTANTIATE_TEST_SUITE_P(Servers, OnServer, testing::Values(testdb::Kind::kMariaDB, testdb::Kind::kPostgres), KindName);

// Checks that need no database.
TEST(DoctorProgramTest, ConfigurationAndGatewayChecks) {
  TempDir dir;
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one when the socket is bound.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname has filled in the port that was picked, in network byte order. The socket never
  // listens and is closed, so a connection to that port is refused.
  const int port = ntohs(a.sin_port);
  ::close(s);
  // One config sets up many findings: an unfilled pending value, no lms or mms value, a kakao type
  // without a template column, no token, and a gateway and database that don't answer. The
  // relative journal path lies in a directory that doesn't exist yet.
  WriteText(
      dir / "c.yaml",
      "agent_id: x\ngateway:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
          "\nsource:\n  db_type: mysql\n  host: 127.0.0.1\n  port: 1\n  database: d\n  username: u\n"
          "table: t\nfield_map:\n  seq: id\n  status: st\n  msg_type: mt\n  phone: p\n  callback: c\n  message: m\n"
          "  kakao_sender_key: sk\n"
          "status_values:\n  pending: __PENDING__\n  claimed: C\n  sent: S\n  done: D\n  failed: F\n"
          "msg_type_values:\n  sms: \"1\"\n  kakao_alim: K\n"
          "state_policy:\n  mode: final_result_only\n  journal_path: data/agent-journal.jsonl\n");
  auto r = RunAgent({"doctor", "--config", "c.yaml", "--timeout", "2s"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  auto checks = CheckLines(r.out);
  // In journal mode the StateJournal line stands where the status update method is listed
  // otherwise. The list has 4 PASS, 3 WARN and 5 FAIL, as in the summary line, and ends at the
  // failed database.
  const std::vector<std::string> expected = {"PASS 설정 파일",     "FAIL 설정 값",         "PASS 설정 디렉터리",
                                             "WARN 로그 디렉터리", "PASS 컬럼 매핑",       "FAIL 상태값",
                                             "PASS StateJournal",  "WARN 메시지 유형",     "WARN 예약발송 시간",
                                             "FAIL 접속 토큰",     "FAIL 게이트웨이 연결", "FAIL 데이터베이스"};
  EXPECT_EQ(checks, expected) << r.out;
  EXPECT_NE(r.out.find("  |  처방: 템플릿 코드가 들어 있는 DB 컬럼명을 field_map.kakao_template 에 적으십시오."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[FAIL] 상태값: 상태값이 확정되지 않았습니다\n       pending\n"), std::string::npos);
  EXPECT_NE(r.out.find("[WARN] 메시지 유형: 일부 메시지 타입 값이 미확정입니다\n       lms, mms\n"), std::string::npos);
  EXPECT_NE(r.out.find("connection refused  |  처방: 주소에는 닿았으나 해당 포트가 응답하지 않습니다."),
            std::string::npos);
  // compact_every isn't in the config, so the 1000 is the value the program fills in.
  EXPECT_NE(r.out.find("       mode=final_result_only path=data/agent-journal.jsonl compact_every=1000\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
  // The doctor made the journal's directory itself, under the working directory and open to its
  // owner only.
  EXPECT_EQ(testutil::FileMode(dir / "data"), 0700u);
  EXPECT_NE(r.out.find("\nSummary: PASS=4 WARN=3 FAIL=5\n"), std::string::npos);

  r = RunAgent({"doctor", "--config", "c.yaml", "--timeout", "soon"}, {.cwd = dir.path()});
  // An option that can't be parsed gives status 2, apart from the 1 of a failed check or an
  // unreadable config.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "timeout 파싱 실패: time: invalid duration \"soon\"\n");
  r = RunAgent({"doctor", "--config", "none.yaml"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("doctor 설정 로드 실패: config 파일 읽기 실패: ", 0), 0u) << r.err;
  // When the config can't be read, the reason goes to standard error and no part of the report is
  // printed.
  EXPECT_EQ(r.out, "");
  r = RunAgent({"doctor", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("GW/DB 점검 timeout"), std::string::npos);
}

}  // namespace poll_doctor_test
}  // namespace
}  // namespace agentcmd
