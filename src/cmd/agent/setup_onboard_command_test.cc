// `kvel-agent setup` and `kvel-agent onboard` driven as an operator would:
// on a pseudo-terminal and with a closed standard input, against the
// PostgreSQL test server, with the mapping-assist fake answering well,
// failing or not configured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentx/config/config.h"
#include "agentx/db/source_db.h"
#include "cmd/agent/operator_test_util.h"
#include "testing/fakemapping/fake_mapping.h"
#include "testing/testdb/testdb.h"

namespace agentcmd {
namespace {
namespace setup_onboard_command_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FileMode;
using testutil::ReadText;
using testutil::RunAgent;
using testutil::RunAgentOnPty;
using testutil::RunOptions;
using testutil::TempDir;

const base::Context kBg = base::Context::Background();

// Binds with port zero, so the kernel picks a free port, reads that port back and closes the
// socket. Nothing listens there afterwards, so a dial to it is refused, which the gateway and
// database failure cases count on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // In and out: getsockname takes the buffer size from it and writes the address length back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order. Without ntohs a little-endian host would read 8080
  // (0x1F90) as 36895 (0x901F).
  return ntohs(a.sin_port);
}

// The program with standard input on /dev/null inside a network namespace
// of its own (nothing it dials leaves it); nullopt when namespaces cannot
// be made here (not root).
std::optional<testutil::ProcResult> RunIsolatedWithClosedInput(const std::vector<std::string>& args,
                                                               const std::string& cwd) {
  // Holds the two output files outside cwd, so a test can check cwd for what the program itself
  // wrote. It lives until the return value has been built from those files.
  TempDir io;
  const std::string out = io / "out", err = io / "err";
  // Owns the argument text. The pointers in argv are taken only once this vector is full, because
  // a later insertion could move the strings. Both are built before the fork, which leaves the
  // child nothing to allocate.
  std::vector<std::string> argv_storage = {KVEL_AGENT_BINARY};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child reports its own failures by exit status: 125 for no namespace, 126 for chdir, 127
    // for exec. It must leave with _exit, since a plain exit would run the test program's exit
    // handlers and flush its copied buffers a second time.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(125);
    // Reading /dev/null gives end of file at once, which is how the closed input reaches the
    // prompts.
    int fi = ::open("/dev/null", O_RDONLY);
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // Only 125 means that the isolation could not be set up, and the caller then skips the test.
  // Every other status is a result to check.
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == 125) return std::nullopt;
  // A child ended by a signal yields -1, which no real exit status can equal, so a crash cannot
  // pass for an expected failure.
  return testutil::ProcResult{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
}

TEST(SetupCommand, ClosedInputFailsInStepTwoAndWritesNothing) {
  TempDir dir;
  auto r = RunIsolatedWithClosedInput({"setup", "--output", "x.yaml"}, dir.path());
  if (!r) GTEST_SKIP() << "no network namespace (needs root)";
  EXPECT_EQ(r->status, 1) << r->out << r->err;
  EXPECT_THAT(r->err, ::testing::StartsWith("Setup 실패: Step 2 (DB) 실패: DB 연결 실패 (입력 종료): DB "));
  // Standard error must hold one line in all, so the step, the cause and the database error have
  // to be joined rather than printed separately.
  EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1);
  EXPECT_FALSE(testutil::Exists(dir / "x.yaml"));
  // Step 1 took its defaults and the banner names the usual file.
  EXPECT_THAT(r->out, HasSubstr("5단계 설정을 통해 agent-config.yaml을 생성합니다."));
  // The prompts run together on one line because no typed newline is echoed between them.
  EXPECT_THAT(r->out, HasSubstr("  GW 호스트 [gw.kvel.io]:   GW 포트 [9090]:   GW 인증 토큰:   TLS 사용 (y/N): "));
  EXPECT_THAT(r->out, HasSubstr("  !! DB 접속 실패: "));
  // With the input ended nobody can answer a retry question, so the first failed connection has to
  // be final instead of looping.
  EXPECT_THAT(r->out, Not(HasSubstr("다시 입력하시겠습니까?")));

  auto help = RunAgent({"setup", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("생성할 설정 파일 경로"));
  // Status 2 marks a command line that cannot be parsed, while 1 marks a command that started and
  // failed. InputErrors below keeps the same split for onboard.
  EXPECT_EQ(RunAgent({"setup", "--bogus"}).status, 2);
}

agentx::config::SourceConfig SourceFor(const testdb::Server& srv) {
  agentx::config::SourceConfig c;
  c.db_type = "postgres";
  c.host = srv.host;
  c.port = srv.port;
  c.username = srv.user;
  c.password = srv.password;
  c.database = srv.database;
  return c;
}

// A schema of its own on the PostgreSQL test server with a complete queue
// table and a table that lacks most required columns; dropped afterwards.
class PostgresTables : public ::testing::Test {
 protected:
  // Without a server it returns early and db_ stays null, which TearDown checks. Otherwise db_
  // must be set before the first Exec, which runs on it.
  void SetUp() override {
    auto srv = testdb::Get(testdb::Kind::kPostgres);
    if (!srv) return;
    srv_ = *srv;
    auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv_));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    schema_ = testdb::UniqueName("onbcmd");
    Exec("CREATE SCHEMA " + schema_);
    Exec("CREATE TABLE " + schema_ +
         ".msg_queue (id BIGINT PRIMARY KEY, status VARCHAR(10) NOT NULL, msg_type VARCHAR(10) NOT NULL, "
         "phone_no VARCHAR(20) NOT NULL, callback VARCHAR(20) NOT NULL, message TEXT, sender_key VARCHAR(40), "
         "template_code VARCHAR(30))");
    // One row for each of the five statuses, over three message types. Row 1 is the one with a
    // realistic phone number and Korean text; later tests search for these in screens, records and
    // requests, so changing them means changing those checks too.
    Exec("INSERT INTO " + schema_ +
         ".msg_queue (id, status, msg_type, phone_no, callback, message) VALUES (1, 'READY', 'SMS', '01012345678', "
         "'0212345678', '안녕하세요 고객님'), "
         "(2, 'PROC', 'LMS', '01099998888', '0212345678', 'b'), (3, 'SENT', 'MMS', '010', '02', 'c'), "
         "(4, 'DONE', 'SMS', '010', '02', 'd'), (5, 'FAIL', 'SMS', '010', '02', 'e')");
    Exec("CREATE TABLE " + schema_ + ".notes (note_id INT PRIMARY KEY, phone VARCHAR(20), body TEXT)");
  }
  void TearDown() override {
    // CASCADE removes both tables with the schema. The result is dropped on purpose, so a failed
    // cleanup does not fail a test that passed.
    if (db_ && !schema_.empty()) (void)db_->ExecContext(kBg, "DROP SCHEMA " + schema_ + " CASCADE");
  }
  // A failure here is fatal, so googletest does not run a test body whose SetUp failed in one of
  // these statements.
  void Exec(const std::string& sql) {
    auto r = db_->ExecContext(kBg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Puts the connection flags first and the caller's flags after them, so each test spells out
  // only what it varies.
  std::vector<std::string> Onboard(std::vector<std::string> extra) const {
    std::vector<std::string> a = {
        "onboard",    "--db-type",   "postgres",   "--host",  srv_.host,    "--port",     std::to_string(srv_.port),
        "--database", srv_.database, "--username", srv_.user, "--password", srv_.password};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Adds the two mapping variables after the caller's own, giving its users the same pair. The
  // mapping-assist test builds its options by hand because it needs the fake's address there.
  RunOptions In(const std::string& cwd, std::vector<std::string> env = {}) const {
    RunOptions o;
    o.cwd = cwd;
    o.env = std::move(env);
    o.env.push_back("KVEL_MAPPING_SERVICE_URL=");
    o.env.push_back("KVEL_MAPPING_SERVICE_KEY=");
    return o;
  }

  testdb::Server srv_;
  std::unique_ptr<agentx::db::SourceDB> db_;
  std::string schema_;
};

// A whole setup on a terminal ends in a configuration that test-poll takes.
TEST_F(PostgresTables, SetupOnATerminalWritesAConfigurationTestPollAccepts) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  (void)srv;
  TempDir dir;
  const std::string gw_port = std::to_string(ClosedPort());
  // One entry per prompt, in the order asked; an empty entry accepts the default. A prompt added,
  // removed or moved in the program shifts every later answer, so this list has to change with it.
  std::vector<std::string> answers = {"127.0.0.1",
                                      gw_port,
                                      "gw-token-secret-1",
                                      "n",  // step 1
                                      "3",
                                      srv.host,
                                      std::to_string(srv.port),
                                      srv.database,
                                      srv.user,
                                      srv.password,  // step 2
                                      "0",
                                      schema_ + ".msg_queue",  // step 3
                                      "n",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",  // step 4: mapping, statuses
                                      "y",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",  // msg types kept
                                      "",
                                      "500ms",
                                      "50",
                                      "(status = 'x'",
                                      "id > 0",  // step 5
                                      "y"};
  auto r = RunAgentOnPty({"setup", "--output", "my.yaml"}, answers, In(dir.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& screen = r.out;
  // The pseudo-terminal turns each newline into a carriage return and newline, hence \r\n here,
  // where the tests without a terminal expect \n.
  EXPECT_THAT(screen, HasSubstr("Step 1/5: GW(게이트웨이) 연결 설정\r\n" + std::string(40, '-')));
  EXPECT_THAT(screen, HasSubstr("GW 연결 테스트 (127.0.0.1:" + gw_port + ")"));
  EXPECT_THAT(screen, HasSubstr("  !! GW 연결 실패: dial tcp 127.0.0.1:" + gw_port + ": connect: connection refused"));
  EXPECT_THAT(screen, HasSubstr("  -> DB 접속 성공"));
  EXPECT_THAT(screen, HasSubstr("    [필수] phone              -> phone_no             score="));
  // The condition with the unclosed parenthesis is refused and asked for again, so "id > 0"
  // answers the same prompt a second time and is the one saved.
  EXPECT_THAT(screen, HasSubstr("  !! WHERE 조건 거부: "));
  EXPECT_THAT(screen, HasSubstr("  폴링 주기:      500ms\r\n  배치 크기:      50\r\n"));
  EXPECT_THAT(screen, HasSubstr("  WHERE 조건:    id > 0\r\n"));
  EXPECT_THAT(screen, HasSubstr("  -> 설정 파일 저장 완료: my.yaml"));
  // Secrets were typed without echo and are never shown.
  EXPECT_THAT(screen, Not(HasSubstr("gw-token-secret-1")));
  EXPECT_THAT(screen, Not(HasSubstr(srv.password)));

  // The file holds the gateway token and the database password, so only its owner may read it.
  EXPECT_EQ(FileMode(dir / "my.yaml"), 0600);
  auto cfg = agentx::config::Load(dir / "my.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message() << "\n" << ReadText(dir / "my.yaml");
  // The default id matches the table name without its schema and with a hyphen for the underscore:
  // msg_queue gives agent-msg-queue.
  EXPECT_EQ(cfg->agent_id, "agent-msg-queue");
  EXPECT_EQ(cfg->gateway.token, "gw-token-secret-1");
  EXPECT_EQ(cfg->table, schema_ + ".msg_queue");
  EXPECT_EQ(cfg->order_by, "id ASC");
  EXPECT_EQ(cfg->where_extra, "id > 0");
  EXPECT_EQ(cfg->batch_size, 50);

  auto poll = RunAgent({"test-poll", "--config", dir / "my.yaml"});
  EXPECT_EQ(poll.status, 0) << poll.out << poll.err;
}

TEST_F(PostgresTables, OnboardRefusesBlockingIssuesWithoutForce) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  (void)srv;
  TempDir dir;
  // --yes answers the questions but does not override a blocking issue; that takes --force. The
  // refusal must come before either file is written, as the two checks for absent files show.
  auto r = RunAgent(Onboard({"--yes", "--table", schema_ + ".notes"}), In(dir.path()));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n승인 전 확인 필요:\n  - 필수 필드 누락: "));
  EXPECT_THAT(r.out, HasSubstr("\n위 항목은 --force 없이는 설정 파일을 생성하지 않습니다.\n"));
  EXPECT_THAT(r.out, HasSubstr("자동 매핑 보조를 사용할 수 없어 기본 후보만 표시합니다.\n"));
  EXPECT_FALSE(testutil::Exists(dir / "agent-config.yaml"));
  EXPECT_FALSE(testutil::Exists(dir / "onboarding-review.json"));

  // With --force the same table is written without a question.
  r = RunAgent(Onboard({"--yes", "--force", "--skip-test-poll", "--table", schema_ + ".notes"}),
               In(dir.path(), {"USER=ops-kim"}));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(FileMode(dir / "agent-config.yaml"), 0600);
  EXPECT_EQ(FileMode(dir / "onboarding-review.json"), 0644);
  auto record = nlohmann::json::parse(ReadText(dir / "onboarding-review.json"));
  // With --yes nobody is asked for a name, so the approver comes from USER.
  EXPECT_EQ(record["approved_by"], "ops-kim");
  EXPECT_EQ(record["table"], schema_ + ".notes");
  EXPECT_EQ(record["config_path"], "agent-config.yaml");
  EXPECT_FALSE(record.contains("manual_changes"));
  EXPECT_FALSE(record.contains("ai_assist"));
  EXPECT_THAT(r.out, HasSubstr("\n다음 단계:\n  AGENT_CONFIG=agent-config.yaml agent run\n"));
}

TEST_F(PostgresTables, OnboardOnATerminalWithEditsOverwriteAndDryRun) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  (void)srv;
  TempDir dir;
  // Mode 0640 differs from the 0600 of a newly made file, so the later mode check proves that
  // overwriting keeps the existing permissions.
  testutil::WriteText(dir / "agent-config.yaml", "old: true\n", 0640);
  std::vector<std::string> answers = {"y", "3"};  // edit, message types
  for (const char* code : {"SMS", "LMS", "MMS", "AT", "AI", "FT", "FI", "FW", "BB", "BF"}) answers.push_back(code);
  // 6 leaves the edit menu. The rest follows the order of the declined-overwrite test: no edit,
  // approve, name, overwrite. The spaces around the name must be trimmed, since the record is
  // expected to say "kim".
  for (const char* a : {"6", "n", "y", "  kim  ", "y"}) answers.push_back(a);
  auto r = RunAgentOnPty(Onboard({"--table", schema_ + ".msg_queue"}), answers, In(dir.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("=== 자동 매핑 승인 화면 ==="));
  EXPECT_THAT(r.out, HasSubstr("샘플 row 미리보기(전화번호 마스킹, 메시지 축약):"));
  // The mask keeps two digits at each end: the 11 digits of 01012345678 become 2 digits, 7 stars
  // and 2 digits.
  EXPECT_THAT(r.out, HasSubstr("phone_no=01*******78"));
  // The review screen shows phone numbers masked (the dry run's own report
  // after it shows rows as they are).
  EXPECT_THAT(r.out.substr(0, r.out.find("test-poll dry-run")), Not(HasSubstr("01012345678")));
  EXPECT_THAT(r.out, HasSubstr("agent-config.yaml 파일이 이미 있습니다. 덮어쓰시겠습니까? (y/N): "));
  EXPECT_THAT(r.out, HasSubstr("승인된 설정으로 test-poll dry-run을 실행합니다."));
  EXPECT_EQ(FileMode(dir / "agent-config.yaml"), 0640);
  auto record = nlohmann::json::parse(ReadText(dir / "onboarding-review.json"));
  EXPECT_EQ(record["version"], "v1");
  EXPECT_EQ(record["approved_by"], "kim");
  EXPECT_EQ(record["db"]["type"], "postgres");
  EXPECT_FALSE(record["db"].contains("password"));
  EXPECT_THAT(record["config_hash"].get<std::string>(), ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));
  EXPECT_EQ(record["read_only"]["query_guard"], "ValidateReadOnlySelect");
  ASSERT_TRUE(record.contains("manual_changes"));
  // Stays false unless the field appears among the changes, so a missing entry fails too. AI is
  // the fifth of the ten codes typed.
  bool saw_kakao_alim_image = false;
  for (const auto& c : record["manual_changes"]) {
    EXPECT_EQ(c["section"], "msg_type_values");
    if (c["field"] == "kakao_alim_image") saw_kakao_alim_image = c["after"] == "AI";
  }
  EXPECT_TRUE(saw_kakao_alim_image);
  const std::string text = ReadText(dir / "onboarding-review.json");
  EXPECT_THAT(text, Not(HasSubstr(srv.password)));
  // The length counts characters, not bytes: eight Hangul syllables and a space make 9, though
  // they take 25 bytes in UTF-8.
  EXPECT_THAT(text, HasSubstr("[text 9 chars] 안녕하세요 고객님"));
}

TEST_F(PostgresTables, OnboardDeclinedOverwritesEndCleanly) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  (void)srv;
  TempDir dir;
  testutil::WriteText(dir / "agent-config.yaml", "old: true\n");
  testutil::WriteText(dir / "onboarding-review.json", "{}");
  // Declining the configuration's overwrite keeps it.
  auto r = RunAgentOnPty(Onboard({"--force", "--table", schema_ + ".msg_queue"}), {"n", "y", "", "n"}, In(dir.path()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("설정 생성이 취소되었습니다."));
  EXPECT_EQ(ReadText(dir / "agent-config.yaml"), "old: true\n");
  // Declining the review record's overwrite keeps the new configuration and
  // skips the dry run.
  r = RunAgentOnPty(Onboard({"--force", "--table", schema_ + ".msg_queue"}), {"n", "y", "", "y", "n"}, In(dir.path()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("승인 이력 파일 생성이 취소되었습니다."));
  EXPECT_THAT(r.out, Not(HasSubstr("test-poll dry-run")));
  EXPECT_NE(ReadText(dir / "agent-config.yaml"), "old: true\n");
  EXPECT_EQ(ReadText(dir / "onboarding-review.json"), "{}");
}

TEST_F(PostgresTables, OnboardWithTheMappingAssistService) {
  KVEL_TESTDB_SERVER(srv, testdb::Kind::kPostgres);
  (void)srv;
  fakemapping::FakeMappingService svc;
  const struct {
    std::string name;
    fakemapping::Reply reply;
    bool applied;
  } cases[] = {
      {"answers", fakemapping::JSONReply(200, R"({"summary":"좋습니다","questions":["done 값 확인?"]})"), true},
      {"fails", fakemapping::JSONReply(500, R"({"error":"boom"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.SetDefaultReply(c.reply);
    // A new directory for each case, so no file of the previous one raises an overwrite question.
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.env = {"KVEL_MAPPING_SERVICE_URL=" + svc.URL(), "KVEL_MAPPING_SERVICE_KEY=k-123"};
    auto r = RunAgent(Onboard({"--yes", "--force", "--skip-test-poll", "--table", schema_ + ".msg_queue"}), o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto record = nlohmann::json::parse(ReadText(dir / "onboarding-review.json"));
    if (c.applied) {
      EXPECT_THAT(r.out, HasSubstr("자동 매핑 보조 결과를 후보에 반영했습니다.\n"));
      EXPECT_EQ(record["ai_assist"]["applied"], true);
      EXPECT_EQ(record["ai_assist"]["summary"], "좋습니다");
      EXPECT_EQ(record["ai_assist"]["questions"][0], "done 값 확인?");
    } else {
      // A failing service is no error for onboarding: the status stays 0, the notice goes to
      // standard error and the HTTP code is kept from the operator.
      EXPECT_THAT(r.err, HasSubstr("자동 매핑 보조를 사용할 수 없어 기본 후보로 계속합니다.\n"));
      EXPECT_THAT(r.err, Not(HasSubstr("500")));
      EXPECT_FALSE(record.contains("ai_assist"));
    }
  }
  // What the service received: sanitised samples only, never message text.
  auto requests = svc.Requests();
  // The fake serves both cases and its requests add up. Two in all means one per run, so the 500
  // reply was not retried.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers["x-api-key"], "k-123");
  EXPECT_THAT(requests[0].body, Not(HasSubstr("안녕하세요")));
  EXPECT_THAT(requests[0].body, Not(HasSubstr("01012345678")));
  // Switched off, no request is made.
  TempDir dir;
  RunOptions o;
  o.cwd = dir.path();
  o.env = {"KVEL_MAPPING_SERVICE_URL=" + svc.URL(), "KVEL_MAPPING_SERVICE_KEY=k-123"};
  auto r = RunAgent(
      Onboard({"--yes", "--force", "--skip-test-poll", "--mapping-assist=false", "--table", schema_ + ".msg_queue"}),
      o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc.Requests().size(), 2u);
}

TEST(OnboardCommand, InputErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"onboard"}, 1, "onboard 입력 오류: source.db_type 또는 --db-type 필수\n"},
      {{"onboard", "--config", "/nonexistent/x.yaml"}, 1, "onboard 설정 로드 실패: config 파일 읽기 실패: "},
      {{"onboard", "--db-type", "postgres", "--host", "127.0.0.1", "--port", std::to_string(ClosedPort()), "--database",
        "d"},
       1,
       "고객사 DB 연결 실패: "},
      {{"onboard", "--top=x"}, 2, ""},
      {{"onboard", "--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = RunAgent(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The PostgreSQL client library may print a warning of its own first.
    std::string err = r.err;
    // Drops only a leading warning line. If that line had no newline, npos + 1 wraps to 0 and the
    // text stays whole.
    if (err.starts_with("WARNING: ")) err = err.substr(err.find('\n') + 1);
    EXPECT_THAT(err, ::testing::StartsWith(c.err));
  }
}

}  // namespace setup_onboard_command_test
}  // namespace
}  // namespace agentcmd
