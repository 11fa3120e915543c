/*
 * Runs the whole relay against a MariaDB or PostgreSQL server and a fake gateway, and judges it by
 * its exit status, its log and the rows it leaves in the table. A test starts the gateway, fills a
 * fresh table through Prepare, turns that configuration into run options and calls RunRelay, on a
 * second thread when the test has to act during the run. The gateway must exist before Prepare,
 * which copies its port into the configuration. The log goes to a memory sink as JSON lines, which
 * the tests parse to check messages and their order.
 */
#include "agentx/relay/agent_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentx/config/config_test_util.h"
#include "agentx/db/source_db.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/support/temp_dir.h"
#include "testing/testdb/testdb.h"

namespace agentx::relay {
namespace {
namespace agent_run_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testdb::Kind;

const base::Context kBg = base::Context::Background();

// Tests the condition before the deadline, so a condition that becomes true during the last sleep
// still counts, and one that is already true passes even with a zero limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Holds what one test shares with the run: a scratch directory, a table of its own, the log sink
// and the gateway. The parameter picks the database server, so each test body runs once per kind.
class AgentRunTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string tmpl = testsupport::TempRoot() + "/kvel-relay-run-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, which is why it gets the string's own
    // writable buffer and why dir_ is set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The handle is still null when a test ended before Prepare. Errors are dropped here because a
    // failed clean-up says nothing about the behaviour under test.
    if (db_) {
      if (!table_.empty()) (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + table_);
      (void)db_->Close();
    }
    std::filesystem::remove_all(dir_);
  }

  config::SourceConfig SourceFor(const testdb::Server& srv) {
    config::SourceConfig c;
    c.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    c.host = srv.host;
    c.port = srv.port;
    c.username = srv.user;
    c.password = srv.password;
    c.database = srv.database;
    return c;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which carries on with its next
  // statement.
  void Exec(const std::string& sql) {
    auto r = db_->ExecContext(kBg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  int64_t Count(const std::string& where) {
    auto r = db_->QueryContext(kBg, "SELECT COUNT(*) FROM " + table_ + " WHERE " + where);
    EXPECT_TRUE(r) << r.error().Message();
    // -1 can equal no real row count, so a failed query never satisfies a comparison with an
    // expected count.
    return r ? std::stoll(*r->rows.at(0).at(0)) : -1;
  }

  // A table of `rows` pending messages on the server, and a configuration
  // for it with fast timers.
  config::Config Prepare(const testdb::Server& srv, int rows) {
    auto db = db::NewSourceDB(base::log::Logger(), SourceFor(srv));
    EXPECT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // The name is stored before the table is created, so TearDown drops the table even when a
    // later step of the set-up fails.
    table_ = testdb::UniqueName("run_msg");
    Exec("CREATE TABLE " + table_ +
         " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), msg_body VARCHAR(200),"
         " msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16))");
    // One INSERT carries all the rows: for two rows the tuples are "(1, ...), (2, ...)", with the
    // comma written before every tuple but the first. `rows` must be at least 1, since VALUES
    // without a tuple is not valid SQL.
    std::string sql = "INSERT INTO " + table_ + " VALUES ";
    for (int i = 1; i <= rows; ++i) {
      sql += fmt::format("{}({}, '01012345678', '0212345678', 'hello {}', 'S', '0', NULL)", i == 1 ? "" : ", ", i, i);
    }
    Exec(sql);

    config::Config cfg = config::testing::ValidConfig();
    cfg.source = SourceFor(srv);
    cfg.table = table_;
    cfg.field_map["result_code"] = "result_code";
    cfg.gateway.host = "127.0.0.1";
    cfg.gateway.port = gw_->Port();
    // Timers in milliseconds keep polling and reconnecting quick enough that the waits in the
    // tests are spent on the behaviour itself.
    cfg.poll_interval = 30ms;
    cfg.reconnect.initial_delay = 20ms;
    cfg.reconnect.max_delay = 100ms;
    cfg.ApplyDefaults();
    return cfg;
  }

  RelayRunOptions Options(const config::Config& cfg) {
    RelayRunOptions o;
    o.cfg = cfg;
    auto profiles = cfg.SourceConfigs();
    EXPECT_TRUE(profiles) << profiles.error().Message();
    // The profiles are worked out from the configuration as it is now. A test that changes o.cfg
    // afterwards does not change them and has to edit o.profiles as well if both matter.
    o.profiles = *profiles;
    o.logger = base::log::Logger(sink_, base::log::Level::kInfo);
    std::string path = dir_ + "/data/result-cursor";
    // The path is captured by value because the run calls this function after Options has
    // returned.
    o.cursor_path = [path] { return base::Result<std::string>(path); };
    o.handle_signals = false;
    return o;
  }

  std::vector<ordered_json> Lines() {
    std::vector<ordered_json> out;
    for (const auto& l : sink_->Lines()) out.push_back(ordered_json::parse(l));
    return out;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& j : Lines()) out.push_back(j["msg"]);
    return out;
  }
  // Gives the first record with this message, or nothing when it was never logged, so callers
  // check the result before reading fields from it.
  std::optional<ordered_json> Line(std::string_view msg) {
    for (const auto& j : Lines()) {
      if (j["msg"] == msg) return j;
    }
    return std::nullopt;
  }

  std::string dir_, table_;
  std::unique_ptr<db::SourceDB> db_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  std::unique_ptr<fakegateway::FakeGateway> gw_;
};

TEST_P(AgentRunTest, RelaysEveryRowAndStopsInOrder) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto gw = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(gw) << gw.error().Message();
  gw_ = std::move(*gw);
  config::Config cfg = Prepare(srv, 40);
  cfg.control.enabled = true;  // no base URL: no runner, logged, relay goes on
  base::Event stop;
  auto opts = Options(cfg);
  opts.stop = &stop;

  // -1 is not an exit status of RunRelay, so it cannot be mistaken for a finished run.
  std::atomic<int> status{-1};
  std::jthread run([&] { status = RunRelay(opts); });
  ASSERT_TRUE(gw_->WaitForSends(40, 60s));
  for (const auto& m : gw_->Sends()) {
    // The report's number is the row's own id, so the 40 reports carry 1 to 40. That is what makes
    // 40 the expected cursor at the end.
    ASSERT_TRUE(gw_->PushReport(fakegateway::FakeGateway::MakeReport(m.source_seq(), std::stoll(m.source_seq()))));
  }
  ASSERT_TRUE(Eventually([&] { return Count("status = '3'") == 40; })) << sink_->Text();
  // Stopping only after the gateway has seen every acknowledgement makes the later checks of the
  // cursor and the counters independent of timing.
  ASSERT_TRUE(gw_->WaitForReportAcks(40, 30s));
  stop.Set();
  run.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(gw_->Sends().size(), 40u);

  auto control = Line("Agent control 초기화 실패: 관제 없이 발송을 계속합니다");
  ASSERT_TRUE(control);
  EXPECT_EQ((*control)["level"], "ERROR");
  EXPECT_EQ((*control)["error"], "control.base_url 비어있음");

  // The stop lines, in order, and nothing after the final banner.
  auto msgs = Messages();
  // Only the four stop messages are kept, so other lines logged between them cannot disturb the
  // comparison of their order.
  std::vector<std::string> tail;
  for (const auto& m : msgs) {
    if (m == "서비스 종료 요청 수신" || m == "lossless shutdown quiesce 완료" || m == "Agent 통계" ||
        m == "=== Kvel Agent 종료 완료 ===") {
      tail.push_back(m);
    }
  }
  EXPECT_THAT(tail, ::testing::ElementsAre("서비스 종료 요청 수신", "lossless shutdown quiesce 완료", "Agent 통계",
                                           "=== Kvel Agent 종료 완료 ==="))
      << sink_->Text();
  EXPECT_EQ(msgs.back(), "=== Kvel Agent 종료 완료 ===");
  auto stats = Line("Agent 통계");
  EXPECT_EQ((*stats)["messagesSent"], 40);
  EXPECT_EQ((*stats)["reportsRecvd"], 40);

  // The durable cursor covers every acknowledged report.
  std::ifstream cursor(dir_ + "/data/result-cursor");
  std::string text;
  std::getline(cursor, text);
  EXPECT_EQ(text, "40");
}

// A row whose frame reached the gateway without an acknowledgement stays
// claimed until claimed_max_age; a shutdown meanwhile must not call itself
// lossless nor exit 0, since nobody would give that row back.
TEST_P(AgentRunTest, ShutdownWithARowStillClaimedFailsAndExitsOne) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto gw = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(gw) << gw.error().Message();
  gw_ = std::move(*gw);
  config::Config cfg = Prepare(srv, 10);
  // One row at a time: row 3 is the only one whose frame may have reached
  // the gateway unacknowledged.
  cfg.send_concurrency = 1;
  // exchange lets just the first frame of row 3 break the stream. Were the row sent again, that
  // frame would be accepted and counted below as a second send.
  std::atomic<bool> dropped{false};
  gw_->SetAckPolicy([&](const kvel::v1::CanonicalMessage& m) {
    if (m.source_seq() == "3" && !dropped.exchange(true)) {
      return fakegateway::AckDecision::DropStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
    }
    return fakegateway::AckDecision::Accept();
  });
  base::Event stop;
  auto opts = Options(cfg);
  opts.stop = &stop;
  // Row 3 stays claimed, so this quiesce cannot succeed; 10 s instead of the default 60 s bounds
  // the wait for that failure.
  opts.shutdown_quiesce_limit = 10s;
  std::atomic<int> status{-1};
  std::jthread run([&] { status = RunRelay(opts); });
  // Declared after the thread, so it is destroyed first: a failed ASSERT sets the stop before the
  // jthread's destructor joins, which would otherwise wait for a run that nobody ends.
  struct StopOnExit {
    base::Event& stop;
    ~StopOnExit() { stop.Set(); }
  } stop_on_exit{stop};
  // Nine of the ten rows are acknowledged and reach '2', some of them over a new session, while
  // row 3 remains at '1'.
  ASSERT_TRUE(Eventually([&] { return Count("status = '2'") == 9; })) << sink_->Text();
  EXPECT_EQ(Count("id = 3 AND status = '1'"), 1);
  stop.Set();
  run.join();
  EXPECT_EQ(status.load(), 1);
  auto msgs = Messages();
  EXPECT_THAT(msgs, ::testing::Contains("lossless shutdown quiesce 실패"));
  EXPECT_THAT(msgs, ::testing::Not(::testing::Contains("lossless shutdown quiesce 완료")));
  auto failed = Line("lossless shutdown quiesce 실패");
  ASSERT_TRUE(failed);
  EXPECT_THAT(std::string((*failed)["error"]), ::testing::HasSubstr("ClaimsHeld:1"));
  EXPECT_EQ(msgs.back(), "=== Kvel Agent 종료 완료 ===");
  int sends_of_3 = 0;
  for (const auto& m : gw_->Sends()) sends_of_3 += m.source_seq() == "3";
  EXPECT_EQ(sends_of_3, 1);
}

TEST_P(AgentRunTest, RetryLimitEndsTheRunWithoutQuiesce) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto gw = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(gw) << gw.error().Message();
  gw_ = std::move(*gw);
  config::Config cfg = Prepare(srv, 1);
  gw_->SetAuthReply(fakegateway::AuthReply::Refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token")));
  // With a limit of 2 the first refusal is followed by a wait and the second ends the root
  // context. The run therefore ends by itself and needs neither a stop event nor a second thread.
  cfg.reconnect.max_retries = 2;
  EXPECT_EQ(RunRelay(Options(cfg)), 0);
  auto msgs = Messages();
  EXPECT_THAT(msgs, ::testing::Contains("GW 최대 재시도 횟수 초과, Agent 종료"));
  EXPECT_THAT(msgs, ::testing::Contains("종료 컨텍스트 수신"));
  EXPECT_THAT(msgs, ::testing::Not(::testing::Contains("lossless shutdown quiesce 완료")));
  EXPECT_EQ(msgs.back(), "=== Kvel Agent 종료 완료 ===");
  // No session was ever authenticated, so the row was never claimed and is still pending.
  EXPECT_EQ(Count("status = '0'"), 1);
}

TEST_P(AgentRunTest, StartupFailuresEndWithStatusOne) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  auto gw = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(gw) << gw.error().Message();
  gw_ = std::move(*gw);
  config::Config cfg = Prepare(srv, 1);

  // `breaks` spoils one part of otherwise good options, and `msg` is the line that must then be
  // the last one logged.
  struct Case {
    std::string name;
    std::function<void(RelayRunOptions&)> breaks;
    std::string msg;
  };
  std::vector<Case> cases = {
      {"database", [](RelayRunOptions& o) { o.cfg.source.password = "wrong-password"; }, "고객사 DB 연결 실패"},
      {"cursor path",
       [](RelayRunOptions& o) {
         o.cursor_path = [] { return base::Result<std::string>(base::Fail(base::NewError("no root"))); };
       },
       "result cursor 경로 결정 실패"},
      {"cursor store",
       [this](RelayRunOptions& o) {
         std::filesystem::create_directories(dir_ + "/bad");
         // The temporary stream is closed at the end of the statement, so the contents are on file
         // before the run opens it.
         std::ofstream(dir_ + "/bad/result-cursor") << "garbage\n";
         o.cursor_path = [this] { return base::Result<std::string>(dir_ + "/bad/result-cursor"); };
       },
       "result cursor store 초기화 실패"},
      {"poller",
       [this](RelayRunOptions& o) {
         // The journal's directory is a file: the journal cannot open.
         std::ofstream(dir_ + "/not-a-dir") << "x";
         for (auto& p : o.profiles) {
           p.state_policy.mode = "final_result_only";
           p.state_policy.journal_path = dir_ + "/not-a-dir/journal";
         }
       },
       "Poller 초기화 실패"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case keeps the lines of earlier cases out of the checks on the last
    // message.
    sink_ = std::make_shared<base::log::MemorySink>();
    auto o = Options(cfg);
    c.breaks(o);
    EXPECT_EQ(RunRelay(o), 1);
    auto msgs = Messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), c.msg) << sink_->Text();
    EXPECT_EQ(Lines().back()["level"], "ERROR");
    // The database case fails with this password in use, and the logged error must not repeat it.
    EXPECT_EQ(sink_->Text().find("wrong-password"), std::string::npos);
  }
  EXPECT_EQ(gw_->SessionCount(), 0);  // nothing ever connected
}

INSTANTIATE_TEST_SUITE_P(Servers, AgentRunTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace agent_run_test
}  // namespace
}  // namespace agentx::relay
