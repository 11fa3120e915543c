// `kvel-agent discover` run as a program: input errors and their exit
// statuses, and real discovery against the MariaDB and PostgreSQL test
// servers with the files it writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "agentx/db/source_db.h"
#include "cmd/agent/operator_test_util.h"
#include "testing/testdb/testdb.h"

namespace agentcmd {
namespace {
namespace discover_command_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::FileMode;
using testutil::ReadText;
using testutil::RunAgent;
using testutil::TempDir;

// A loopback port nothing listens on.
int ClosedPort() {
  // The port is left at 0 by the zero-initialised address, so bind makes the kernel pick a free
  // one and getsockname reads back the number chosen. The socket never listens and is closed
  // before the function returns, so a connection to the port is refused unless another process
  // takes it in between.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the program once per row and compares exit status and error text. The first three rows add
// one setting at a time, which pins the order of the checks: database type first, then host, then
// database name.
TEST(DiscoverCommand, InputErrorsAndExitStatuses) {
  TempDir dir;
  const std::string port = std::to_string(ClosedPort());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{}, 1, "discovery 입력 오류: source.db_type 또는 --db-type 필수\n"},
      {{"--db-type", "mysql"}, 1, "discovery 입력 오류: source.host 또는 --host 필수\n"},
      {{"-db-type=mysql", "-host", "127.0.0.1"}, 1, "discovery 입력 오류: source.database 또는 --database 필수\n"},
      {{"--config", dir / "missing.yaml"}, 1, "discovery 설정 로드 실패: config 파일 읽기 실패: "},
      {{"--db-type", "sqlite", "--host", "127.0.0.1", "--database", "d"},
       1,
       "고객사 DB 연결 실패: 지원하지 않는 DB 타입: sqlite"},
      {{"--db-type", "postgres", "--host", "127.0.0.1", "--port", port, "--database", "d", "--username", "u",
        "--write-config", dir / "c.yaml", "--write-install-bundle", dir / "b.json"},
       1,
       "고객사 DB 연결 실패: "},
      {{"--top", "x"}, 2, ""},
      {{"--no-such-flag"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"discover"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunAgent(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // One error line; the PostgreSQL client library may put a warning of
    // its own in front of it (its password-file notice).
    std::vector<std::string> lines = testutil::SplitLines(r.err);
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("WARNING: ") || l.starts_with("\t"); });
    if (c.status == 1) {
      ASSERT_EQ(lines.size(), 1u) << r.err;
      // SplitLines has taken the line end off, so one is put back here. A prefix that itself ends
      // in a newline must therefore match the whole line, while one without it, such as the
      // connection failure, leaves the rest of the message open.
      EXPECT_THAT(lines[0] + "\n", StartsWith(c.err_prefix));
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    }
    // Status 2 is for a command line that cannot be parsed. The flag list then goes to standard
    // output, and the empty prefix in those rows demands nothing of standard error.
    if (c.status == 2) {
      EXPECT_THAT(r.out, HasSubstr("-write-install-bundle"));
    }
  }
  // The PostgreSQL row names both output files but fails at the connection, so neither file may
  // have been created.
  EXPECT_FALSE(testutil::Exists(dir / "c.yaml"));
  EXPECT_FALSE(testutil::Exists(dir / "b.json"));
  auto help = RunAgent({"discover", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("설치 공통 계약 bundle JSON 출력"));
}

const base::Context kBg = base::Context::Background();

// The database is a separate argument because the MariaDB fixture opens the same server twice,
// first on its default database and then on the one it creates there.
agentx::config::SourceConfig SourceFor(const testdb::Server& srv, const std::string& database) {
  agentx::config::SourceConfig c;
  c.db_type = srv.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres";
  c.host = srv.host;
  c.port = srv.port;
  c.username = srv.user;
  c.password = srv.password;
  c.database = database;
  return c;
}

// A failed ASSERT returns from this helper only. The test is marked as failed, but the caller goes
// on with its next statement.
void Exec(agentx::db::SourceDB& db, const std::string& sql) {
  auto r = db.ExecContext(kBg, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

// A MariaDB database of its own holding a modern queue table and a lookup
// table, dropped afterwards.
class DiscoverMariaDB : public ::testing::Test {
 protected:
  // Without a server this returns early and leaves admin_ null and dbname_ empty, so nothing here
  // may be relied on until the test body has asked for the server itself.
  void SetUp() override {
    auto srv = testdb::Get(testdb::Kind::kMariaDB);
    if (!srv) return;
    srv_ = *srv;
    auto admin = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv_, srv_.database));
    ASSERT_TRUE(admin) << admin.error().Message();
    admin_ = std::move(*admin);
    dbname_ = testdb::UniqueName("kvel_test_disc");
    Exec(*admin_, "CREATE DATABASE " + dbname_ + " CHARACTER SET utf8mb4");
  }
  void TearDown() override {
    // Both checks cover a SetUp that stopped early, since dbname_ is filled in only after the
    // connection succeeded. A failing DROP is ignored and does not fail the test.
    if (admin_ && !dbname_.empty()) (void)admin_->ExecContext(kBg, "DROP DATABASE " + dbname_);
  }
  // Opens a second connection on the new database, because admin_ is connected to the server's
  // default one and the table names below carry no database prefix. It is not part of SetUp, so a
  // test can also run against an empty database.
  void CreateTables() {
    auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv_, dbname_));
    ASSERT_TRUE(db) << db.error().Message();
    Exec(**db,
         "CREATE TABLE msg_queue (id BIGINT PRIMARY KEY, status VARCHAR(10) NOT NULL, msg_type VARCHAR(10) NOT NULL, "
         "phone_no VARCHAR(20) NOT NULL, callback VARCHAR(20) NOT NULL, message TEXT, reserve_time DATETIME)");
    Exec(**db,
         "INSERT INTO msg_queue VALUES (1, 'READY', 'SMS', '01012345678', '0212345678', 'hi', NULL), "
         "(2, 'DONE', 'LMS', '01099998888', '0212345678', 'x', NULL)");
    // A second table without the queue columns; msg_queue must be listed ahead of it.
    Exec(**db, "CREATE TABLE codes (code INT PRIMARY KEY, label VARCHAR(20))");
  }
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {
        "discover",   "--db-type", "mariadb",    "--host",  srv_.host,    "--port",     std::to_string(srv_.port),
        "--database", dbname_,     "--username", srv_.user, "--password", srv_.password};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  testdb::Server srv_;
  // Stays open for the whole test, because it issues both the CREATE DATABASE and the DROP
  // DATABASE.
  std::unique_ptr<agentx::db::SourceDB> admin_;
  std::string dbname_;
};

TEST_F(DiscoverMariaDB, ListBundleAndDraftConfiguration) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kMariaDB);
  CreateTables();
  TempDir dir;
  // An existing configuration file with a narrower mode keeps it.
  testutil::WriteText(dir / "agent.yaml", "old", 0640);
  // Printing and writing are asked for in one run so that the two texts can be compared below. The
  // configuration path is given twice, and the run must still succeed.
  auto r = RunAgent(Args({"--top", "1", "--agent-id", "shop-agent", "--gw-token", "tok-123", "--print-install-bundle",
                          "--write-install-bundle", dir / "bundle.json", "--write-config", dir / "agent.yaml",
                          "--write-config", dir / "agent.yaml"}));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  auto lines = testutil::SplitLines(r.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"고객사 DB 연결 완료")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("component":"discover-db")"));
  EXPECT_EQ(lines[1], "추천 테이블 후보");
  // The score is matched only as digits, so a change in scoring does not break the test. The 6/6
  // counts the six mappings on the following line, from seq to message; reserve_time is a seventh
  // column and is not among them.
  EXPECT_THAT(lines[2], ::testing::MatchesRegex("1\\. msg_queue  score=[0-9]+  coverage=6/6"));
  EXPECT_EQ(lines[3],
            "   필수 매핑: seq=id status=status msg_type=msg_type phone=phone_no callback=callback message=message");
  EXPECT_EQ(lines[4], "{");  // only one candidate listed with --top 1

  const std::string bundle = ReadText(dir / "bundle.json");
  // The file ends without a newline. Standard output carries the same text, then a newline and an
  // empty line before the notice that names the file.
  EXPECT_NE(bundle.back(), '\n');
  EXPECT_THAT(r.out, HasSubstr("\n" + bundle + "\n\ninstall bundle 파일 생성: " + dir / "bundle.json" + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\n초안 설정 파일 생성: " + dir / "agent.yaml" + "\n"));
  EXPECT_THAT(bundle, HasSubstr("\"agent_id\": \"shop-agent\""));
  // The password and the gateway token stay out of the bundle, whereas the draft configuration
  // checked below holds both of them.
  EXPECT_THAT(bundle, Not(HasSubstr(srv.password)));
  EXPECT_THAT(bundle, Not(HasSubstr("tok-123")));
  EXPECT_EQ(FileMode(dir / "bundle.json"), 0644);
  EXPECT_EQ(FileMode(dir / "agent.yaml"), 0640);

  // The draft reads back as the configuration it describes.
  auto cfg = agentx::config::LoadPartial(dir / "agent.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->agent_id, "shop-agent");
  EXPECT_EQ(cfg->table, "msg_queue");
  // The sort column is id, the one mapped to seq in the listing above.
  EXPECT_EQ(cfg->order_by, "id ASC");
  EXPECT_EQ(cfg->gateway.token, "tok-123");
  // No flag sets the gateway port, so this value is a default.
  EXPECT_EQ(cfg->gateway.port, 9090);
  EXPECT_EQ(cfg->source.password, srv.password);
  EXPECT_EQ(cfg->field_map.at("phone"), "phone_no");
  // The raw text is checked too, because the loaded structure cannot show the indentation, a zero
  // duration written out as 0s, or a key that was left out.
  const std::string yaml = ReadText(dir / "agent.yaml");
  EXPECT_THAT(yaml, HasSubstr("gateway:\n    host: "));
  EXPECT_THAT(yaml, HasSubstr("poll_interval: 0s\n"));
  EXPECT_THAT(yaml, Not(HasSubstr("source_id")));

  // A new configuration file is private to its owner.
  auto again = RunAgent(Args({"--write-config", dir / "new.yaml"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(FileMode(dir / "new.yaml"), 0600);
}

// CreateTables is not called, so the database is empty. The two runs tell a search that finds no
// candidates from a named table that does not exist; both exit with 1, but with different
// messages.
TEST_F(DiscoverMariaDB, EmptyDatabaseAndMissingTable) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kMariaDB);
  (void)srv;
  auto r = RunAgent(Args({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "분석 가능한 테이블을 찾지 못했습니다.\n");
  r = RunAgent(Args({"--table", "nope"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("테이블 분석 실패: 테이블을 찾지 못했거나 컬럼 메타데이터 조회 권한이 없습니다(nope)"));
}

// Works in a schema of its own instead of a database and has no fixture, so the body must drop the
// schema itself. The flags use the single-dash name=value form, while the MariaDB tests use double
// dashes and separate words.
TEST(DiscoverPostgres, DetailOfOneTable) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  auto admin = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv, srv.database));
  ASSERT_TRUE(admin) << admin.error().Message();
  const std::string schema = testdb::UniqueName("disc");
  Exec(**admin, "CREATE SCHEMA " + schema);
  Exec(**admin, "CREATE TABLE " + schema +
                    ".tb_kakao_send (cmid BIGINT PRIMARY KEY, send_status VARCHAR(10) NOT NULL, msg_type VARCHAR(4), "
                    "recipient VARCHAR(20) NOT NULL, sender_no VARCHAR(20), contents TEXT, request_time TIMESTAMP)");
  Exec(**admin, "INSERT INTO " + schema +
                    ".tb_kakao_send VALUES (1, 'READY', 'AT', '010', '1588', 'x', NULL), "
                    "(2, 'SENT', 'SMS', '010', '1588', 'y', NULL)");
  TempDir dir;
  // The table name has spaces around it and quotes on its second part. The output must show it
  // without either, as the schema, a dot and tb_kakao_send.
  auto r = RunAgent({"discover", "-db-type=postgres", "-host=" + srv.host, "-port=" + std::to_string(srv.port),
                     "-database=" + srv.database, "-username=" + srv.user, "-password=" + srv.password, "--table",
                     " " + schema + ".\"tb_kakao_send\" ", "--print-install-bundle"});
  (void)admin->get()->ExecContext(kBg, "DROP SCHEMA " + schema + " CASCADE");
  // The schema is dropped before this check because a failing ASSERT leaves the test at once and
  // would skip the cleanup.
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = testutil::SplitLines(r.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "분석 테이블: " + schema + ".tb_kakao_send");
  EXPECT_EQ(lines[2], "커버리지: 6/6");
  EXPECT_EQ(lines[3], "field_map 추천:");
  EXPECT_THAT(r.out, HasSubstr("\n  seq                  -> cmid (score="));
  EXPECT_THAT(r.out, HasSubstr("\nstatus_values 추천:\n  pending="));
  // AT occurs only in the first inserted row, so this line shows that row contents are read and
  // not just column metadata.
  EXPECT_THAT(r.out, HasSubstr("\nmsg_type_values 추천:\n  kakao_alim           -> AT\n"));
  EXPECT_THAT(r.out, HasSubstr("\n샘플 값:\n  msg_type: "));
  EXPECT_THAT(r.out, HasSubstr("\"db_type\": \"postgres\""));
  EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace discover_command_test
}  // namespace
}  // namespace agentcmd
