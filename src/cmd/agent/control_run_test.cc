// `kvel-agent run` with the control plane on: a real database, the fake
// gateway and the fake control plane over plain HTTP on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentx/config/config_test_util.h"
#include "agentx/db/source_db.h"
#include "cmd/agent/run.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/testdb/testdb.h"

namespace agentcmd {
namespace {
namespace control_run_test {

using namespace std::chrono_literals;
using fakecontrol::Op;
using nlohmann::ordered_json;
using testdb::Kind;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBg = base::Context::Background();
// Distinctive enough that finding it in the log text can only mean that the token itself was
// written there.
constexpr const char* kToken = "gw-T0KEN-5ecret";
// These variables override the configuration file, so the fixture clears them before and after
// each test. One inherited from the shell, or left by a case that stopped early, would otherwise
// change what the agent does.
constexpr const char* kControlVars[] = {"AGENT_CONTROL_BASE_URL",         "AGENT_CONTROL_ENABLED",
                                        "AGENT_CONTROL_CHANNEL",          "AGENT_CONTROL_HEARTBEAT_INTERVAL",
                                        "AGENT_CONTROL_COMMAND_INTERVAL", "AGENT_CONTROL_REQUEST_TIMEOUT"};

// Checks the condition first and the clock only after a failure, so a condition that already holds
// succeeds even with a limit of zero. The limit does not interrupt the condition: one that itself
// blocks can make the call last longer.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A loopback port with nothing listening.
int ClosedPort() {
  // The zeroed address leaves the port at 0, which makes bind pick a free one, and getsockname
  // then tells which. The socket never listens and is closed again before the port is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string TempRoot() {
  // An empty TMPDIR counts as unset; otherwise the test directory would be created directly under
  // the root.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : std::filesystem::temp_directory_path().string();
}

// One agent run in the background with its own log.
class AgentProcess {
 public:
  // Fills in the environment before starting the thread, because the run reads it from there.
  // Signal handling is off since the agent shares the test's process and is stopped through the
  // event instead. The heartbeat passed in sets the real pace, far below the 10s minimum that the
  // configuration accepts.
  explicit AgentProcess(std::chrono::nanoseconds heartbeat) {
    env_.log_sink = sink_;
    env_.handle_signals = false;
    env_.control_heartbeat_interval = heartbeat;
    thread_ = std::jthread([this] { status_ = RunAgentWithStopArgs(&stop_, {}, nullptr, env_); });
  }
  ~AgentProcess() { Stop(); }
  // May be called more than once: a later call finds the thread already joined and returns the
  // same status. The destructor relies on this. It must set the event itself, because a jthread
  // only joins on destruction and the run would never learn that it should end.
  int Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  std::vector<ordered_json> Lines() const {
    std::vector<ordered_json> out;
    // Each log line has to be one JSON object; anything else makes parse throw and fails the test.
    for (const auto& l : sink_->Lines()) out.push_back(ordered_json::parse(l));
    return out;
  }
  std::vector<ordered_json> LinesWith(std::string_view msg) const {
    std::vector<ordered_json> out;
    for (auto& l : Lines()) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }
  bool WaitForLine(std::string_view msg, size_t n = 1) const {
    // The wait also ends when the agent has returned, so an early exit doesn't cost the full
    // minute. The lines are therefore counted again afterwards, since the agent ending is not by
    // itself a success.
    return Eventually([&] { return LinesWith(msg).size() >= n || status_ >= 0; }) && LinesWith(msg).size() >= n;
  }
  std::string Text() const { return sink_->Text(); }
  bool Ended() const { return status_ >= 0; }

 private:
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  RunEnvironment env_;
  base::Event stop_;
  // Stays at -1 while the run is going on; a value of 0 or more means that it has returned.
  std::atomic<int> status_{-1};
  // Declared last, so it is destroyed first, before the event, environment and log sink that the
  // thread uses.
  std::jthread thread_;
};

// SetUp starts the fake gateway and control plane, then a test calls Prepare to create the table
// and write the configuration, and only then constructs an AgentProcess, which finds its settings
// through the process environment. The agent is a local of the test body, so it has stopped before
// TearDown takes the servers and the table away.
class ControlRunTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string tmpl = TempRoot() + "/kvel-control-run-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so the directory name is copied only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* v : kControlVars) ::unsetenv(v);
    ::setenv("AGENT_LOG_LEVEL", "debug", 1);
    ::setenv("AGENT_INSTANCE_ROOT", dir_.c_str(), 1);
    auto gw = fakegateway::FakeGateway::Start();
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    fakecontrol::Options o;
    o.plain_http = true;
    control_ = std::make_unique<fakecontrol::FakeControlPlane>(o);
    ASSERT_TRUE(control_->ok());
    // The standing answers: heartbeats succeed and announce no work, so the runner has no reason
    // to claim anything until a test queues something else.
    control_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true,"pending_commands":0})"));
    control_->SetAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"ok":true,"commands":[]})"));
    control_->SetAnswer(Op::kResult, fakecontrol::JSON(200, R"({"ok":true})"));
  }
  void TearDown() override {
    for (const char* v : kControlVars) ::unsetenv(v);
    ::unsetenv("AGENT_LOG_LEVEL");
    ::unsetenv("AGENT_INSTANCE_ROOT");
    ::unsetenv("AGENT_CONFIG");
    // Each part is checked first, because SetUp may have stopped halfway or the test may have
    // ended before Prepare opened the database.
    if (control_) control_->Stop();
    if (gw_) gw_->Stop();
    if (db_) {
      if (!table_.empty()) (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + table_);
      (void)db_->Close();
    }
    std::filesystem::remove_all(dir_);
  }

  agentx::config::SourceConfig SourceFor(const testdb::Server& srv) {
    agentx::config::SourceConfig c;
    c.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    c.host = srv.host;
    c.port = srv.port;
    c.username = srv.user;
    c.password = srv.password;
    c.database = srv.database;
    return c;
  }
  void Exec(const std::string& sql) {
    // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes
    // on with its next statement.
    auto r = db_->ExecContext(kBg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  int64_t Count(const std::string& where) {
    auto r = db_->QueryContext(kBg, "SELECT COUNT(*) FROM " + table_ + " WHERE " + where);
    EXPECT_TRUE(r) << r.error().Message();
    // The value -1 can't equal any expected count, so a failed query also fails the comparison
    // that follows.
    return r ? std::stoll(*r->rows.at(0).at(0)) : -1;
  }
  void AddRows(int from, int to) {
    // Adds the ids from..to, both included, in a single INSERT with status '0' and no result code.
    // The range must not be empty, as VALUES with nothing behind it is no valid SQL; Prepare
    // checks for that before calling.
    std::string sql = "INSERT INTO " + table_ + " VALUES ";
    for (int i = from; i <= to; ++i) {
      sql +=
          fmt::format("{}({}, '01012345678', '0212345678', 'hello {}', 'S', '0', NULL)", i == from ? "" : ", ", i, i);
    }
    Exec(sql);
  }

  // A table of `rows` pending messages and a configuration for it, written
  // to AGENT_CONFIG; `edit` changes it before it is written.
  void Prepare(const testdb::Server& srv, int rows,
               const std::function<void(agentx::config::Config&)>& edit = nullptr) {
    auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // Each call creates a new table and forgets the name of the previous one. A test that calls
    // Prepare repeatedly has to drop the old table first, since TearDown only knows the last.
    table_ = testdb::UniqueName("ctl_msg");
    Exec("CREATE TABLE " + table_ +
         " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), msg_body VARCHAR(200),"
         " msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16))");
    if (rows > 0) AddRows(1, rows);

    agentx::config::Config cfg = agentx::config::testing::ValidConfig();
    cfg.agent_id = "shop-07";
    cfg.source = SourceFor(srv);
    cfg.table = table_;
    cfg.field_map["result_code"] = "result_code";
    cfg.gateway.host = "127.0.0.1";
    cfg.gateway.port = gw_->Port();
    cfg.gateway.token = kToken;
    // Short poll and reconnect times keep the tests quick and make a wait of half a second cover
    // many polls.
    cfg.poll_interval = 30ms;
    cfg.reconnect.initial_delay = 20ms;
    cfg.reconnect.max_delay = 100ms;
    cfg.control.enabled = true;
    // The extra slash makes sure that a base URL ending in one still leads to the right request
    // paths.
    cfg.control.base_url = control_->BaseURL() + "/";
    cfg.control.channel = "pilot";
    // Runs after all other assignments, so a test can override any of them, and before the file is
    // written.
    if (edit) edit(cfg);
    const std::string path = dir_ + "/agent-config.yaml";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before an agent can read it.
    std::ofstream(path) << agentx::config::EncodeYAML(cfg);
    ::setenv("AGENT_CONFIG", path.c_str(), 1);
  }

  // Hands the runner these commands at its next heartbeat.
  void Issue(const std::string& commands) {
    // The claim answer is queued before the heartbeat that announces it. The other way round, a
    // heartbeat could slip in between and the claim would get the standing empty list. Queued
    // answers are used once, after which the standing ones apply again. The announced count stays
    // 1 even for a list of five, as it only has to be nonzero.
    control_->PushAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"ok":true,"commands":)" + commands + "}"));
    control_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true,"pending_commands":1})"));
  }
  // The final result reported for a command (waits for it).
  std::optional<ordered_json> FinalResult(int64_t id) {
    // Reports with status running are passed over, so the result is the command's outcome. It
    // stays empty if none arrives within a minute. Command ids must be unique within a test, or an
    // earlier result would be found.
    std::optional<ordered_json> found;
    Eventually([&] {
      for (const auto& r : control_->RequestsFor(Op::kResult)) {
        if (r.command_id != id) continue;
        auto body = ordered_json::parse(r.body);
        if (body["status"] != "running") found = body;
      }
      return found.has_value();
    });
    return found;
  }
  ordered_json LastHeartbeat() {
    auto hb = control_->RequestsFor(Op::kHeartbeat);
    return hb.empty() ? ordered_json() : ordered_json::parse(hb.back().body);
  }
  // Waits for `n` more heartbeats and returns the last one.
  ordered_json NextHeartbeat(size_t n = 1) {
    // The count is taken before waiting, so heartbeats already received don't satisfy the wait.
    // The body returned is the latest one, which may be newer than the nth.
    const size_t seen = control_->Count(Op::kHeartbeat);
    EXPECT_TRUE(control_->WaitForCount(Op::kHeartbeat, seen + n, 30s));
    return LastHeartbeat();
  }

  std::string dir_, table_;
  std::unique_ptr<agentx::db::SourceDB> db_;
  std::unique_ptr<fakegateway::FakeGateway> gw_;
  std::unique_ptr<fakecontrol::FakeControlPlane> control_;
};

TEST_P(ControlRunTest, CommandsActOnTheRunningRelay) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Prepare(srv, 20);
  // The first heartbeat is refused with the token echoed back.
  control_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(401, std::string("unknown token ") + kToken));
  AgentProcess agent(100ms);
  ASSERT_TRUE(gw_->WaitForSends(20, 60s)) << agent.Text();
  ASSERT_TRUE(agent.WaitForLine("Agent control heartbeat 완료")) << agent.Text();

  // Heartbeats: the relay's own state, a claim only when work is announced.
  ordered_json hb = NextHeartbeat();
  // Index 0 is the heartbeat that was refused; the agent identifies itself in the headers from the
  // very first request.
  auto first = control_->RequestsFor(Op::kHeartbeat)[0];
  EXPECT_EQ(first.Header("x-agent-id"), "shop-07");
  EXPECT_EQ(first.Header("x-agent-token"), kToken);
  EXPECT_EQ(hb["version"], "1.0.26");
  EXPECT_EQ(hb["channel"], "pilot");
  EXPECT_EQ(hb["service_status"], "running");
  EXPECT_EQ(hb["gateway_ok"], true);
  EXPECT_EQ(hb["customer_db_ok"], true);
  EXPECT_EQ(hb["update_state"], "idle");
  EXPECT_EQ(hb["capabilities"]["update_executor"], false);
  // The gateway counts a message before the relay's own statistics have to show it, so each
  // attempt waits for a fresh heartbeat until the figure reaches 20.
  ASSERT_TRUE(Eventually([&] { return NextHeartbeat()["raw"]["pollers"][0]["sent_messages"] == 20; }));
  EXPECT_EQ(LastHeartbeat()["raw"]["gw_client"]["messages_sent"], 20);
  EXPECT_NE(LastHeartbeat()["last_poll_at"], nullptr);
  // Every heartbeat so far announced zero commands or was refused, so no claim may have been made.
  EXPECT_EQ(control_->Count(Op::kClaim), 0u);

  // Drain: the relay really stops; rows added meanwhile wait.
  Issue(R"([{"id":11,"command_type":"drain","payload":{"timeout_seconds":20,"reason":"maintenance"}}])");
  auto drained = FinalResult(11);
  ASSERT_TRUE(drained) << agent.Text();
  EXPECT_EQ((*drained)["status"], "succeeded") << drained->dump();
  // The snapshot shows what lossless means here: no send and no database operation is left open,
  // the cursor is written out and the stream is closed. The timeout is the 20 seconds from the
  // payload, given back as a duration.
  auto& dr = (*drained)["result"];
  EXPECT_EQ(dr["message"], "lossless quiesce completed");
  EXPECT_EQ(dr["timeout"], "20s");
  EXPECT_EQ(dr["command_type"], "drain");
  EXPECT_EQ(dr["snapshot"]["StreamClosed"], true);
  EXPECT_EQ(dr["snapshot"]["CursorFlushed"], true);
  EXPECT_EQ(dr["snapshot"]["Sends"], 0);
  EXPECT_EQ(dr["snapshot"]["DBInFlight"], 0);
  ASSERT_TRUE(Eventually([&] { return gw_->LiveSessionCount() == 0; }));
  // SessionCount is a running total, while LiveSessionCount has dropped to 0. An unchanged total
  // later on therefore proves that nobody reconnected in between.
  const int sessions = gw_->SessionCount();
  AddRows(21, 30);
  hb = NextHeartbeat(5);  // half a second: many poll intervals
  EXPECT_EQ(hb["service_status"], "paused");
  EXPECT_EQ(hb["gateway_ok"], false);
  EXPECT_EQ(gw_->Sends().size(), 20u);
  // Rows 21 to 30 are still in their initial status, so the paused relay has not even claimed
  // them.
  EXPECT_EQ(Count("status = '0'"), 10);
  EXPECT_EQ(gw_->SessionCount(), sessions);  // nothing reconnects

  // A second quiesce while one is held is refused.
  Issue(R"([{"id":12,"command_type":"pause_polling"}])");
  // The refusal has to leave the first drain in force, which is why the resume below still finds
  // something to resume.
  auto paused = FinalResult(12);
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["status"], "failed");
  EXPECT_EQ((*paused)["result"]["error_code"], "PAUSE_TIMEOUT");
  EXPECT_EQ((*paused)["result"]["error"], "quiesce already active");

  // Resume: a fresh gateway session, and the waiting rows go.
  Issue(R"([{"id":13,"command_type":"resume_polling"}])");
  auto resumed = FinalResult(13);
  ASSERT_TRUE(resumed) << agent.Text();
  EXPECT_EQ((*resumed)["status"], "succeeded");
  EXPECT_EQ((*resumed)["result"]["message"], "polling resumed on fresh Gateway session");
  ASSERT_TRUE(gw_->WaitForSends(30, 60s)) << agent.Text();
  EXPECT_GT(gw_->SessionCount(), sessions);
  // Waits for two heartbeats, because the first may have been put together before the resume took
  // effect.
  EXPECT_EQ(NextHeartbeat(2)["service_status"], "running");

  // The doctor, the refused update commands and an unknown type, claimed
  // together and run in order.
  Issue(R"([{"id":14,"command_type":"doctor","payload":{"timeout_seconds":5}},
            {"id":15,"command_type":"apply_update","payload":{"version":"9.9.9"}},
            {"id":16,"command_type":"rollback_update"},
            {"id":17,"command_type":"Drain"},
            {"id":18,"command_type":"check_update"}])");
  auto doctor = FinalResult(14);
  ASSERT_TRUE(doctor) << agent.Text();
  auto& d = (*doctor)["result"];
  ASSERT_TRUE(d["counts"].is_object()) << doctor->dump();
  // The three counts have to add up to the number of checks listed, so no check may carry a status
  // outside them.
  int64_t total = 0;
  for (const char* k : {"pass", "warn", "fail"}) {
    ASSERT_TRUE(d["counts"].contains(k)) << doctor->dump();
    total += d["counts"][k].get<int64_t>();
  }
  ASSERT_TRUE(d["checks"].is_array());
  EXPECT_EQ(total, static_cast<int64_t>(d["checks"].size()));
  EXPECT_GT(d["counts"]["pass"].get<int64_t>(), 0);
  // Whether some check fails depends on the machine, so no fixed verdict is expected. Instead the
  // parts must agree: one or more failures mean has_fail, status failed and the error code, and
  // none means succeeded.
  const bool has_fail = d["counts"]["fail"].get<int64_t>() > 0;
  EXPECT_EQ(d["has_fail"], has_fail);
  EXPECT_EQ((*doctor)["status"], has_fail ? "failed" : "succeeded");
  if (has_fail) {
    EXPECT_EQ(d["error_code"], "DOCTOR_FAIL");
  }
  bool db_passed = false;  // the doctor reached the database on a handle of its own
  for (const auto& c : d["checks"]) {
    EXPECT_TRUE(c.contains("name") && c.contains("status") && c.contains("message") && c.contains("detail"));
    db_passed = db_passed || (c["name"] == "DB" && c["status"] == "PASS");
  }
  EXPECT_TRUE(db_passed) << doctor->dump();
  // Both commands that would change the installed version are refused and logged. The check_update
  // command only reports, so it succeeds, and the log holds exactly two such lines.
  for (int64_t id : {15, 16}) {
    auto refused = FinalResult(id);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], "failed");
    EXPECT_EQ((*refused)["result"]["error_code"], "UPDATE_EXECUTOR_NOT_ENABLED");
  }
  // Command types are matched with their case: Drain is unknown although drain worked above.
  auto unknown = FinalResult(17);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["result"]["error_code"], "UNSUPPORTED_COMMAND");
  EXPECT_EQ((*unknown)["result"]["message"], "unsupported command_type: Drain");
  auto check = FinalResult(18);
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["status"], "succeeded");
  EXPECT_EQ((*check)["result"]["version"], "1.0.26");
  EXPECT_EQ(agent.LinesWith("안전하지 않은 원격 업데이트 명령 차단").size(), 2u);

  // None of them stopped the relay.
  AddRows(31, 35);
  ASSERT_TRUE(gw_->WaitForSends(35, 60s)) << agent.Text();
  EXPECT_EQ(agent.Stop(), 0);
  // Stopping a relay that is running performs one quiesce of its own; the drain and resume before
  // it don't count towards this line.
  EXPECT_EQ(agent.LinesWith("lossless shutdown quiesce 완료").size(), 1u);

  // The token never reached a log line; the refused heartbeat shows it masked.
  EXPECT_THAT(agent.Text(), Not(HasSubstr(kToken)));
  auto failed = agent.LinesWith("Agent control heartbeat 실패");
  ASSERT_FALSE(failed.empty());
  // The server's answer is kept for diagnosis, with only the token inside it replaced.
  EXPECT_EQ(failed[0]["error"], "HTTP 401: unknown token ***");
  EXPECT_EQ(failed[0]["component"], "agent-control");
}

// A stop while a drain holds the relay: no second quiesce, status 0, and the
// runner's threads end with the run.
TEST_P(ControlRunTest, StopWhileDrained) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Prepare(srv, 5);
  AgentProcess agent(100ms);
  ASSERT_TRUE(gw_->WaitForSends(5, 60s)) << agent.Text();
  Issue(R"([{"id":21,"command_type":"drain"}])");
  auto drained = FinalResult(21);
  ASSERT_TRUE(drained) << agent.Text();
  ASSERT_EQ((*drained)["status"], "succeeded");
  // A resume that cannot finish (the gateway is gone) is cut short by the stop.
  gw_->Stop();
  Issue(R"([{"id":22,"command_type":"resume_polling"}])");
  // The first claim fetched the drain, so the second shows that the runner has asked for the
  // resume before the stop is given.
  ASSERT_TRUE(control_->WaitForCount(Op::kClaim, 2, 30s));
  EXPECT_EQ(agent.Stop(), 0);
  // Neither outcome may be logged, since the relay is already quiet and the shutdown must not try
  // to quiesce it again.
  EXPECT_TRUE(agent.LinesWith("lossless shutdown quiesce 완료").empty());
  EXPECT_TRUE(agent.LinesWith("lossless shutdown quiesce 실패").empty());
  EXPECT_EQ(agent.LinesWith("=== Kvel Agent 종료 완료 ===").size(), 1u);
}

// Down (nothing listens), slow (every call hangs until its time-out) and
// garbage (answers that are not what was asked): the rows flow all the same.
// The figures are printed beside a run without control.
TEST_P(ControlRunTest, ControlPlaneTroubleNeverHoldsUpTheRelay) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  constexpr int kRows = 300;
  // `edit` changes the configuration before it is written, and `script` sets the server's answers
  // before the agent starts. An empty `failure` marks the mode in which the control loop must not
  // start at all.
  struct Mode {
    std::string name;
    std::function<void(agentx::config::Config&)> edit;
    std::function<void()> script;
    std::string failure;  // a log line the mode must produce
  };
  const int closed = ClosedPort();
  // The order matters, because standing answers last from one mode to the next. The first two
  // leave them alone, slow replaces heartbeat and claim, and garbage then replaces both again.
  const std::vector<Mode> modes = {
      {"off", [](auto& c) { c.control.enabled = false; }, [] {}, ""},
      {"down", [closed](auto& c) { c.control.base_url = fmt::format("http://127.0.0.1:{}", closed); }, [] {},
       "Agent control heartbeat 실패"},
      {"slow", [](auto& c) { c.control.request_timeout = 1s; },
       [this] {
         // Heartbeats announce work; every claim hangs until its time-out.
         control_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":5})"));
         control_->SetAnswer(Op::kClaim, fakecontrol::Silent());
       },
       "Agent control command claim 실패"},
      {"garbage", [](auto&) {},
       [this] {
         control_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, "\x01\x02 not json"));
         // The queued answer is used before the standing one, so the first heartbeat announces
         // work and leads to a claim, whose command has a text as its id. Later heartbeats get the
         // unreadable body.
         control_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":2})"));
         control_->SetAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"commands":[{"id":"x"}]})"));
       },
       "Agent control heartbeat 실패"},
  };
  std::string figures;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    // Prepare is about to replace the table name, so the table of the previous mode is dropped
    // now. On the first pass there is no database handle yet.
    if (db_) (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + table_);
    Prepare(srv, kRows, m.edit);
    m.script();
    const auto start = std::chrono::steady_clock::now();
    // The fake gateway keeps its list of sends across modes, so the target is 300 more than it
    // holds now.
    const size_t before = gw_->Sends().size();
    AgentProcess agent(100ms);
    ASSERT_TRUE(gw_->WaitForSends(before + kRows, 120s)) << agent.Text();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!m.failure.empty()) {
      EXPECT_TRUE(agent.WaitForLine(m.failure)) << agent.Text();
    } else {
      EXPECT_TRUE(agent.LinesWith("Agent control loop 시작").empty());
    }
    EXPECT_EQ(agent.Stop(), 0);
    // Counted once the agent has ended and no longer writes to the table: all 300 rows must have
    // reached status '2', not merely been sent.
    EXPECT_EQ(Count("status = '2'"), kRows);
    EXPECT_THAT(agent.Text(), Not(HasSubstr(kToken)));
    // No mode delivers a usable command, so nothing may be reported as executed, not even for the
    // malformed one.
    EXPECT_EQ(control_->Count(Op::kResult), 0u);
    figures += fmt::format("  control {:8} {} rows sent in {:6.0f} ms\n", m.name, kRows,
                           std::chrono::duration<double, std::milli>(elapsed).count());
  }
  std::printf("relay with the control plane in trouble (start to last send):\n%s", figures.c_str());
}

// Environment overrides: applied in order and held to the limits.
TEST_P(ControlRunTest, EnvironmentOverrides) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::function<void(agentx::config::Config&)> edit;
    std::vector<std::string> warnings;  // log messages expected at WARN
    std::string construction_error;     // "Agent control 초기화 실패" with this error; empty: a runner starts
    bool runner = true;
    std::string channel;
    // Zero means that the logged interval is not compared.
    int64_t heartbeat_ns = 0;
    int64_t command_ns = 0;
  };
  const std::string url = control_->BaseURL();
  // In the first case the address is trimmed and turns control on. The 5s heartbeat is under the
  // limit and is ignored, leaving 60s, or 60000000000 ns. The value 1m30s is accepted as
  // 90000000000 ns, and a bare 2 fails to parse for lack of a unit. In the second case the address
  // turns control on and the switch, applied after it, turns it off again.
  const std::vector<Case> cases = {
      {"turned on by the base URL, limits held",
       {{"AGENT_CONTROL_BASE_URL", "  " + url + " "},
        {"AGENT_CONTROL_CHANNEL", "dev"},
        {"AGENT_CONTROL_HEARTBEAT_INTERVAL", "5s"},
        {"AGENT_CONTROL_COMMAND_INTERVAL", "1m30s"},
        {"AGENT_CONTROL_REQUEST_TIMEOUT", "2"}},
       [](auto& c) {
         c.control.enabled = false;
         c.control.base_url = "";
       },
       {"AGENT_CONTROL_HEARTBEAT_INTERVAL 값 무시", "AGENT_CONTROL_REQUEST_TIMEOUT 파싱 실패"},
       "",
       true,
       "dev",
       60000000000,
       90000000000},
      {"switched off after the base URL",
       {{"AGENT_CONTROL_BASE_URL", url}, {"AGENT_CONTROL_ENABLED", "0"}},
       nullptr,
       {},
       "",
       false,
       ""},
      {"switched on, any case",
       {{"AGENT_CONTROL_ENABLED", " Yes "}, {"AGENT_CONTROL_CHANNEL", "beta"}},
       [&](auto& c) {
         // The address is already in the file, so only the switch is missing. It is accepted with
         // spaces and capitals, while the unknown channel is ignored with a warning and pilot
         // stays.
         c.control.enabled = false;
         c.control.base_url = url;
       },
       {"AGENT_CONTROL_CHANNEL 값 무시"},
       "",
       true,
       "pilot",
       60000000000,
       15000000000},
      {"an unknown switch word changes nothing",
       {{"AGENT_CONTROL_ENABLED", "maybe"}},
       nullptr,
       {"AGENT_CONTROL_ENABLED 값 무시"},
       "",
       true,
       "pilot",
       0,
       0},
      {"turned on over a file section out of limits",
       {{"AGENT_CONTROL_ENABLED", "on"}},
       [&](auto& c) {
         c.control.enabled = false;
         c.control.base_url = url;
         // This interval does no harm while control is off. Once the environment switches it on,
         // the limit applies, and a bad value from the file is a start-up error, not a warning
         // with a fallback.
         c.control.heartbeat_interval = 1s;
       },
       {},
       "control.heartbeat_interval은 10s 이상이어야 함",
       false,
       ""},
      {"plain http beyond this host",
       {{"AGENT_CONTROL_BASE_URL", "http://192.0.2.10:8080/api"}},
       nullptr,
       {},
       "control.base_url 형식 오류: http://192.0.2.10:8080/api",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (db_) (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + table_);
    Prepare(srv, 3, c.edit);
    // Set before the agent starts and removed only after it has stopped, so the environment
    // doesn't change under a running agent. If an assertion ends the loop early, TearDown removes
    // the variables.
    for (const auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
    const size_t heartbeats = control_->Count(Op::kHeartbeat);
    const size_t sends = gw_->Sends().size();
    AgentProcess agent(100ms);
    // The relay runs whatever happened to control.
    ASSERT_TRUE(gw_->WaitForSends(sends + 3, 60s)) << agent.Text();
    // Makes sure that this run has sent a heartbeat, which the channel check at the end of the
    // loop body looks up.
    if (c.runner) {
      ASSERT_TRUE(control_->WaitForCount(Op::kHeartbeat, heartbeats + 1, 30s));
    }
    EXPECT_EQ(agent.Stop(), 0);
    for (const auto& [k, v] : c.env) ::unsetenv(k);

    for (const auto& w : c.warnings) {
      auto lines = agent.LinesWith(w);
      ASSERT_EQ(lines.size(), 1u) << w << "\n" << agent.Text();
      EXPECT_EQ(lines[0]["level"], "WARN");
    }
    auto failure = agent.LinesWith("Agent control 초기화 실패: 관제 없이 발송을 계속합니다");
    // A control plane that can't be set up costs exactly one log line, and the messages above were
    // sent regardless. Plain http is accepted for the loopback server of the other cases but is an
    // error for another host.
    if (!c.construction_error.empty()) {
      ASSERT_EQ(failure.size(), 1u) << agent.Text();
      EXPECT_EQ(failure[0]["error"], c.construction_error);
    } else {
      EXPECT_TRUE(failure.empty()) << agent.Text();
    }
    auto started = agent.LinesWith("Agent control loop 시작");
    if (!c.runner) {
      EXPECT_TRUE(started.empty());
      EXPECT_EQ(control_->Count(Op::kHeartbeat), heartbeats);
      continue;
    }
    ASSERT_EQ(started.size(), 1u) << agent.Text();
    EXPECT_EQ(started[0]["channel"], c.channel);
    // The logged interval is the configured one, 60s for example, although this agent really beats
    // every 100ms.
    if (c.heartbeat_ns != 0) {
      EXPECT_EQ(started[0]["heartbeatInterval"], c.heartbeat_ns);
    }
    if (c.command_ns != 0) {
      EXPECT_EQ(started[0]["commandInterval"], c.command_ns);
    }
    // The server keeps the heartbeats of all cases, so the count taken before the start is the
    // index of this run's first one.
    EXPECT_EQ(ordered_json::parse(control_->RequestsFor(Op::kHeartbeat)[heartbeats].body)["channel"], c.channel);
  }
}

// Runs each test once per database server; the generator gives the instances readable names in
// place of index numbers.
INSTANTIATE_TEST_SUITE_P(Servers, ControlRunTest, ::testing::Values(Kind::kPostgres, Kind::kMariaDB),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace control_run_test
}  // namespace
}  // namespace agentcmd
