/*
 * Runs a real runner against an in-process fake control plane over plain HTTP and checks both the
 * requests it sends and the JSON lines it logs. The fixture scripts quiet standing answers, and
 * each test pushes the few answers or handlers that matter to it before starting the runner.
 * Heartbeat answers drive everything else: a pending count above zero leads to a claim, a claim
 * leads to handler calls, and each handled command leads to two result posts. Tests wait on
 * request counts or log lines rather than on fixed delays, because the runner works on threads of
 * its own. The encoders and decoders are also called directly where no traffic is needed.
 */
#include "agentx/control/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/support/eventually.h"

namespace agentx::control {
namespace {
namespace runner_test {

using namespace std::chrono_literals;
using fakecontrol::Op;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive enough that finding it in the log text can only mean a leak. TearDown searches for
// it after each test, and two tests plant it in error answers to see it come out as "***".
constexpr const char* kToken = "gw-T0KEN-5ecret";

// A section that passes construction, so a test can spoil one field and know which check answered.
// The durations and the limit also reappear in expectations: 60s and 15s as nanoseconds in the
// start line, 3 as the claim body's limit.
config::ControlConfig Section(const std::string& url) {
  config::ControlConfig c;
  c.enabled = true;
  c.base_url = url;
  c.channel = "pilot";
  c.heartbeat_interval = 60s;
  c.command_interval = 15s;
  c.request_timeout = 5s;
  c.claim_limit = 3;
  return c;
}

// Parsing throws on a malformed body, which fails the test, so a caller gets a real JSON value or
// nothing.
ordered_json Body(const fakecontrol::Request& r) { return ordered_json::parse(r.body); }

class RunnerTest : public ::testing::Test {
 protected:
  // The standing answers announce no work, so a runner that a test leaves alone keeps sending
  // heartbeats and makes no claim. Tests that need commands queue answers or install handlers on
  // top of these.
  void SetUp() override {
    fakecontrol::Options o;
    o.plain_http = true;
    fake_ = std::make_unique<fakecontrol::FakeControlPlane>(o);
    ASSERT_TRUE(fake_->ok());
    fake_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true,"pending_commands":0})"));
    fake_->SetAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"ok":true,"commands":[]})"));
    fake_->SetAnswer(Op::kResult, fakecontrol::JSON(200, R"({"ok":true})"));
  }
  void TearDown() override {
    // The runner goes first: its threads are joined while the server still answers, and nothing
    // can be logged after the text is read below.
    runner_.reset();
    fake_->Stop();
    // The token never reaches a log line.
    EXPECT_THAT(sink_->Text(), Not(HasSubstr(kToken)));
  }

  // The interval passed here sets the real heartbeat cadence through RunnerTuning. The section's
  // own heartbeat_interval must be at least 10s, so it could not give the 20ms ticks the tests
  // use. On failure this records a non-fatal error and returns null, which callers should check
  // before use.
  std::unique_ptr<Runner> Make(config::ControlConfig section, CommandHandler handler = nullptr,
                               std::chrono::nanoseconds interval = 1h, StatusFunc status = nullptr) {
    auto r = NewRunner("agent-7", kToken, "1.0.26", std::move(status), std::move(handler), logger_, section,
                       RunnerTuning{interval});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  // Takes interval before handler, the reverse of Make. It returns void because ASSERT_TRUE needs
  // that, and a failed assertion leaves this helper but not the calling test.
  void Start(std::chrono::nanoseconds interval = 1h, CommandHandler handler = nullptr, StatusFunc status = nullptr) {
    runner_ = Make(Section(fake_->BaseURL()), std::move(handler), interval, std::move(status));
    ASSERT_TRUE(runner_);
    runner_->Start(ctx_);
  }
  // Each sink line must be a complete JSON object. The whole sink is parsed again on each call, so
  // the result is a snapshot that later logging does not change.
  std::vector<ordered_json> LogLines() {
    std::vector<ordered_json> out;
    for (const auto& l : sink_->Lines()) out.push_back(ordered_json::parse(l));
    return out;
  }
  // Gives the earliest line with this message. When several commands finish, the line found
  // belongs to the first of them, which the command test relies on.
  std::optional<ordered_json> Line(std::string_view msg) {
    for (const auto& j : LogLines()) {
      if (j["msg"] == msg) return j;
    }
    return std::nullopt;
  }
  // Log lines are written after the answer they describe has arrived, so a request count alone
  // does not prove that the line exists. Polls every 5ms and gives up after 30s with false,
  // leaving the failure to the caller's assertion.
  bool WaitForLine(std::string_view msg) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Line(msg)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Shared between the logger, which writes to it, and the fixture, which reads it back.
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger_{sink_, base::log::Level::kDebug};
  std::unique_ptr<fakecontrol::FakeControlPlane> fake_;
  // Start hands this to the runner, so a test that wants to cancel must replace it before calling
  // Start.
  base::Context ctx_ = base::Context::Background();
  // Declared last so that it is destroyed before the server, logger and context it uses, even if
  // TearDown did not get to reset it.
  std::unique_ptr<Runner> runner_;
};

// A disabled section is a success that holds a null runner, and its empty URL is not even looked
// at. An enabled one is checked field by field, and the message must match in full.
TEST_F(RunnerTest, Construction) {
  auto off = Section("");
  off.enabled = false;
  auto none = NewRunner("a", kToken, "1", nullptr, nullptr, logger_, off);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  struct Case {
    // Spoils a single field of an otherwise valid section, so the expected message can come from
    // that field's check alone.
    std::function<void(config::ControlConfig&)> change;
    std::string error;
  };
  // The numeric cases sit just outside their limits: 9s against 10s, 4s against 5s, 999ms against
  // 1s and 11 against 10. A blank URL and one made of slashes are both empty in effect but give
  // different messages.
  const Case cases[] = {
      {[](auto& c) { c.base_url = "  "; }, "control.base_url 비어있음"},
      {[](auto& c) { c.base_url = "//"; }, "baseURL 비어있음"},
      {[](auto& c) { c.base_url = "http://192.0.2.1"; }, "control.base_url 형식 오류: http://192.0.2.1"},
      {[](auto& c) { c.channel = "beta"; }, "control.channel 지원하지 않음: beta"},
      {[](auto& c) { c.heartbeat_interval = 9s; }, "control.heartbeat_interval은 10s 이상이어야 함"},
      {[](auto& c) { c.command_interval = 4s; }, "control.command_interval은 5s 이상이어야 함"},
      {[](auto& c) { c.request_timeout = 999ms; }, "control.request_timeout은 1s 이상이어야 함"},
      {[](auto& c) { c.claim_limit = 11; }, "control.claim_limit은 1~10 범위여야 함"},
  };
  for (const auto& c : cases) {
    auto s = Section("https://control.example.com");
    c.change(s);
    auto r = NewRunner("a", kToken, "1", nullptr, nullptr, logger_, s);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // No request was ever sent.
  EXPECT_TRUE(fake_->Requests().empty());
}

// The base URL gets extra trailing slashes and the channel is blank, to show how both are
// normalised: requests still go to "/heartbeat", and the body carries "stable".
TEST_F(RunnerTest, HeartbeatBodyHeadersAndStartLine) {
  StatusFunc status = [](const base::Context&) {
    HeartbeatStatus st;
    st.service_status = "paused";
    st.gateway_ok = true;
    st.journal_pending_count = 4;
    st.last_error = "report_db_failures=1";
    // Nanoseconds since the epoch: 1700000000 seconds is 2023-11-14T22:13:20Z, and the remaining
    // 123000000 ns become the ".123" expected in the body.
    st.last_poll_at = base::FromUnixNanos(1700000000123000000);
    st.capabilities = PlainCapabilities();
    st.raw = ordered_json::parse(R"({"paused_count":1})");
    return st;
  };
  auto section = Section(fake_->BaseURL() + "///");
  section.channel = "  ";
  runner_ = Make(section, nullptr, 1h, status);
  ASSERT_TRUE(runner_);
  runner_->Start(ctx_);
  // The first heartbeat goes at once (the interval here is an hour).
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, 1, 30s));
  auto hb = fake_->RequestsFor(Op::kHeartbeat)[0];
  EXPECT_EQ(hb.path, "/heartbeat");
  EXPECT_EQ(hb.Header("x-agent-id"), "agent-7");
  EXPECT_EQ(hb.Header("x-agent-token"), kToken);
  EXPECT_EQ(hb.Header("content-type"), "application/json");
  // Compared as raw text, so field order is part of the check, not just the values. customer_db_ok
  // was not set by the status function and goes out as false, while update_state comes from the
  // runner and not from the status.
  EXPECT_EQ(hb.body, R"({"version":"1.0.26","channel":"stable","os":"linux","arch":"amd64","service_status":"paused",)"
                     R"("gateway_ok":true,"customer_db_ok":false,"journal_pending_count":4,)"
                     R"("last_error":"report_db_failures=1","update_state":"idle",)"
                     R"("capabilities":{"commands":["doctor","check_update","pause_polling","resume_polling","drain"],)"
                     R"("heartbeat":true,"report_ack_replay":true,"safe_update":false,"update_executor":false},)"
                     R"("raw":{"paused_count":1},"last_poll_at":"2023-11-14T22:13:20.123Z"})");

  // The count above is reached when the request arrives, but this line is written once the answer
  // has been read, so it needs its own wait. The start line is older and must exist by then.
  ASSERT_TRUE(WaitForLine("Agent control heartbeat 완료"));
  auto start = Line("Agent control loop 시작");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["component"], "agent-control");
  EXPECT_EQ((*start)["baseURL"], fake_->BaseURL());
  // The log shows the channel as configured, two spaces, although the heartbeat body above already
  // said "stable".
  EXPECT_EQ((*start)["channel"], "  ");
  // Durations are logged as integer nanoseconds, so 60s is 60000000000. The value is the section's
  // setting, not the one-hour tuning this test runs with.
  EXPECT_EQ((*start)["heartbeatInterval"], 60000000000);
  EXPECT_EQ((*start)["commandInterval"], 15000000000);
  EXPECT_EQ((*start)["claimLimit"], 3);
  auto done = Line("Agent control heartbeat 완료");
  EXPECT_EQ((*done)["level"], "DEBUG");
  EXPECT_EQ((*done)["pendingCommands"], 0);
  EXPECT_EQ((*done)["latestRelease"], "");
}

// Calls the encoder with a default status, which is what an agent with nothing to tell would send:
// service_status falls back to "running", capabilities and raw become empty objects, and
// last_poll_at is left out altogether.
TEST_F(RunnerTest, HeartbeatWithoutStatusFunction) {
  auto body = EncodeHeartbeat("1.2.3", "dev", "rollback", HeartbeatStatus{});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"version":"1.2.3","channel":"dev","os":"linux","arch":"amd64","service_status":"running",)"
                   R"("gateway_ok":false,"customer_db_ok":false,"journal_pending_count":0,"last_error":"",)"
                   R"("update_state":"rollback","capabilities":{},"raw":{}})");
  // A state the encoder does not know is sent as "idle" instead of being passed on or refused,
  // whereas "rollback" above went through unchanged.
  auto odd = EncodeHeartbeat("1.2.3", "dev", "exploded", HeartbeatStatus{});
  EXPECT_THAT(*odd, HasSubstr(R"("update_state":"idle")"));
}

// Ticks fall on a grid from the start; a heartbeat that outlasts several
// ticks is followed by one more at once, and then the grid again.
TEST_F(RunnerTest, HeartbeatTiming) {
  // Long enough to tell grid points apart, short enough that the eight intervals checked below
  // take about 1.2s.
  constexpr auto kInterval = 150ms;
  base::Event release;
  std::atomic<int> seen{0};
  std::vector<base::Clock::time_point> arrivals;
  std::mutex mu;
  fake_->SetHandler(Op::kHeartbeat, [&](const fakecontrol::Request&) {
    {
      // The lock is held just for this block. The third call waits below for up to 30s, and the
      // test must be able to read arrivals[0] meanwhile.
      std::lock_guard lock(mu);
      arrivals.push_back(base::Clock::now());
    }
    if (++seen == 3) release.WaitFor(30s);  // the third one is slow
    return fakecontrol::JSON(200, R"({"pending_commands":0})");
  });
  // Taken before the runner exists, so it is no later than the grid's origin. Each lower bound
  // measured from it therefore holds however slow the machine is.
  const auto start = base::Clock::now();
  Start(kInterval);
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, 3, 30s));
  // Let several ticks fall due while the third heartbeat hangs. The runner's
  // grid begins between `start` and the first arrival (making the runner may
  // take a while on a loaded machine), so the release is timed from that
  // arrival: it then falls after the sixth grid point, wherever the grid
  // began.
  base::Clock::time_point first;
  {
    std::lock_guard lock(mu);
    first = arrivals[0];
  }
  // With 150ms ticks this is 975ms after the first arrival. If each missed tick were queued, the
  // fourth, fifth and sixth heartbeats would follow in a burst right after the release. With one
  // kept tick, just the fourth does, and the fifth waits for at least the seventh grid point at
  // 1050ms.
  std::this_thread::sleep_until(first + 6 * kInterval + kInterval / 2);
  release.Set();
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, 6, 30s));
  // Must come before the lock: the reset joins the runner, which may be waiting for a heartbeat
  // whose handler needs mu, so holding it here would stall both sides.
  runner_.reset();

  std::lock_guard lock(mu);
  ASSERT_GE(arrivals.size(), 6u);
  // Never earlier than the grid: k intervals after the start.
  EXPECT_GE(arrivals[1] - start, kInterval);
  // These checks are lower bounds only. A loaded machine can make a heartbeat late, but nothing
  // except a wrong schedule makes it early.
  EXPECT_GE(arrivals[2] - start, 2 * kInterval);
  // The one kept tick goes at once after the slow heartbeat, then the grid
  // resumes: the fifth is on the first grid point after the release, not
  // another catch-up.
  EXPECT_GE(arrivals[4] - start, 7 * kInterval);
  EXPECT_GE(arrivals[5] - start, 8 * kInterval);
}

TEST_F(RunnerTest, ClaimsOnlyAfterPendingCommandsAndCoalesces) {
  // Quiet heartbeats never claim.
  Start(20ms);
  // Five quiet answers are enough chances for a wrong claim to show up before the count is
  // checked.
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, 5, 30s));
  EXPECT_EQ(fake_->Count(Op::kClaim), 0u);
  runner_.reset();

  // Three heartbeats announce work while the first claim pass is still
  // running: one more pass follows, not two.
  fake_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":0})"));
  // Queued answers are used up before the standing one, so the second runner's first three
  // heartbeats announce work and later ones are quiet.
  for (int i = 0; i < 3; ++i) fake_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":3})"));
  base::Event release;
  // Counts keep growing across both runners of this test. Read after the first has been joined,
  // this is a fixed base for the second one's heartbeats.
  const size_t before = fake_->Count(Op::kHeartbeat);
  fake_->SetHandler(Op::kClaim, [&](const fakecontrol::Request&) {
    // Holds just the first claim. This relies on a request being counted before its handler runs,
    // so the first call sees 1.
    if (fake_->Count(Op::kClaim) == 1) release.WaitFor(30s);
    return fakecontrol::JSON(200, R"({"commands":[]})");
  });
  Start(20ms);
  // The fourth heartbeat goes only after the third one's answer was taken.
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, before + 4, 30s));
  // By now all three announcements have been taken in while the first pass hangs. The first one
  // started that pass, and the other two must merge into a single follow-up.
  release.Set();
  ASSERT_TRUE(fake_->WaitForCount(Op::kClaim, 2, 30s));
  // Four more heartbeats give a wrong third pass time to appear. Checking right after the second
  // claim would prove nothing.
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, before + 8, 30s));
  EXPECT_EQ(fake_->Count(Op::kClaim), 2u);
  for (const auto& c : fake_->RequestsFor(Op::kClaim)) {
    EXPECT_EQ(c.body, R"({"limit":3})");
    EXPECT_EQ(c.Header("x-agent-token"), kToken);
  }
}

// Zero gets through construction, unlike 11, and is raised to 1 in the request body, so the runner
// does not ask for zero commands.
TEST_F(RunnerTest, ClaimLimitZeroAsksForOne) {
  fake_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":1})"));
  auto s = Section(fake_->BaseURL());
  s.claim_limit = 0;
  runner_ = Make(s);
  runner_->Start(ctx_);
  ASSERT_TRUE(fake_->WaitForCount(Op::kClaim, 1, 30s));
  EXPECT_EQ(fake_->RequestsFor(Op::kClaim)[0].body, R"({"limit":1})");
}

// Follows a claimed batch from decoding to the last report: which entries are run, in which order,
// and how the reported state changes around them.
TEST_F(RunnerTest, RunsCommandsInOrderAndReportsEach) {
  fake_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":4})"));
  // Of the five entries, the ones with id 0, an empty command_type, or null in place of an object
  // are passed over without a report. Commands 7 and 8 remain, each giving a "running" post and a
  // final one, hence the four results awaited below. Unknown keys such as "extra" do no harm.
  fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"ok":true,"commands":[
      {"id":0,"command_type":"drain"},
      {"id":5,"command_type":""},
      null,
      {"id":7,"agent_id":"agent-7","command_type":"doctor","payload":{"timeout":"3s"},"status":"claimed",
       "requested_at":"2026-01-01T00:00:00Z","extra":[1,2]},
      {"id":8,"command_type":"check_update","payload":null}]})"));
  // Filled on a runner thread without a lock. The test reads it after the waits below have shown
  // that both handler calls are over.
  std::vector<Command> handled;
  base::Event release;
  std::vector<std::string> states;
  CommandHandler handler = [&](const base::Context&, const Command& c) {
    handled.push_back(c);
    if (c.id == 7) {
      // The control plane sees "running" while the command runs.
      release.WaitFor(30s);
      CommandResult r;
      r.ok = true;
      // The handler tries to set version and command_type itself. The runner's own values must
      // win, and zeta before alpha shows that the reported keys are sorted.
      r.result = ordered_json::parse(R"({"ok":true,"version":"forged","command_type":"forged","zeta":1,"alpha":2})");
      return r;
    }
    // With ok false and a null result the runner must still send an object, so the last report
    // carries just command_type and version.
    return CommandResult{false, nullptr};  // no result object at all
  };
  Start(20ms, handler);
  ASSERT_TRUE(fake_->WaitForCount(Op::kResult, 1, 30s));
  // While command 7 runs, heartbeats carry "running".
  const size_t seen = fake_->Count(Op::kHeartbeat);
  // Waits for a fresh heartbeat, because those counted so far may have been built before the
  // command started.
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, seen + 1, 30s));
  EXPECT_EQ(Body(fake_->RequestsFor(Op::kHeartbeat).back())["update_state"], "running");
  release.Set();
  ASSERT_TRUE(fake_->WaitForCount(Op::kResult, 4, 30s));
  // Written after the final report's answer has been read. Its first occurrence belongs to command
  // 7, which is the one looked up at the end.
  ASSERT_TRUE(WaitForLine("Agent control command 처리 완료"));

  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].id, 7);
  EXPECT_EQ(handled[0].agent_id, "agent-7");
  EXPECT_EQ(handled[0].command_type, "doctor");
  EXPECT_EQ(handled[0].payload, ordered_json::parse(R"({"timeout":"3s"})"));
  EXPECT_EQ(handled[0].status, "claimed");
  EXPECT_EQ(handled[0].requested_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(handled[1].id, 8);
  EXPECT_TRUE(handled[1].payload.is_null());

  auto results = fake_->RequestsFor(Op::kResult);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].path, "/commands/7/result");
  EXPECT_EQ(
      results[0].body,
      R"({"status":"running","result":{"command_type":"doctor","message":"command started","version":"1.0.26"}})");
  EXPECT_EQ(results[1].path, "/commands/7/result");
  // Shows the merge: the forged strings are replaced, the handler's other keys are kept, and the
  // result is in alphabetical order.
  EXPECT_EQ(results[1].body,
            R"({"status":"succeeded","result":{"alpha":2,"command_type":"doctor","ok":true,"version":"1.0.26",)"
            R"("zeta":1}})");
  EXPECT_EQ(results[2].path, "/commands/8/result");
  EXPECT_EQ(results[3].body, R"({"status":"failed","result":{"command_type":"check_update","version":"1.0.26"}})");
  EXPECT_EQ(results[3].Header("x-agent-token"), kToken);

  // Back to idle once the result is reported.
  ASSERT_TRUE(fake_->WaitForCount(Op::kResult, 4, 30s));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A heartbeat sent around the last report may still carry the earlier state, so each round waits
  // for a new one until "idle" shows up or 30s pass. Command 8 failed, yet the state is idle,
  // since its result was delivered.
  while (Body(fake_->RequestsFor(Op::kHeartbeat).back())["update_state"] != "idle") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    const size_t now = fake_->Count(Op::kHeartbeat);
    ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, now + 1, 30s));
  }
  EXPECT_EQ(runner_->UpdateState(), "idle");
  auto done = Line("Agent control command 처리 완료");
  EXPECT_EQ((*done)["commandID"], 7);
  EXPECT_EQ((*done)["commandType"], "doctor");
  EXPECT_EQ((*done)["status"], "succeeded");
}

// Without a handler a claimed command is not dropped but reported as failed with a reason. The
// test also separates the two reports: a refused "running" post changes nothing, while a refused
// final post leaves the state "failed".
TEST_F(RunnerTest, WithoutHandlerAndFailedReport) {
  fake_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":1})"));
  fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"commands":[{"id":3,"command_type":"drain"}]})"));
  fake_->PushAnswer(Op::kResult, fakecontrol::JSON(500, "down"));                         // "running": ignored
  // The token is planted in the error text to see it masked in the logged error below.
  fake_->PushAnswer(Op::kResult, fakecontrol::JSON(503, std::string("busy ") + kToken));  // the final report
  Start(20ms);
  ASSERT_TRUE(WaitForLine("Agent control command result 보고 실패"));
  auto results = fake_->RequestsFor(Op::kResult);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].body,
            R"({"status":"failed","result":{"command_type":"drain","error_message":"command handler not configured",)"
            R"("version":"1.0.26"}})");
  auto line = Line("Agent control command result 보고 실패");
  EXPECT_EQ((*line)["level"], "WARN");
  EXPECT_EQ((*line)["commandID"], 3);
  EXPECT_EQ((*line)["commandType"], "drain");
  EXPECT_EQ((*line)["status"], "failed");
  EXPECT_EQ((*line)["error"], "HTTP 503: busy ***");
  // The state stays "failed" until the next command; nothing is retried.
  const size_t seen = fake_->Count(Op::kHeartbeat);
  // Two more heartbeats, since the next one to arrive may have been built before the failure was
  // recorded.
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, seen + 2, 30s));
  EXPECT_EQ(Body(fake_->RequestsFor(Op::kHeartbeat).back())["update_state"], "failed");
  EXPECT_EQ(fake_->Count(Op::kResult), 2u);
}

// First checks the decoders alone, then sends similar answers to a live runner to see that it logs
// each failure and keeps its schedule.
TEST_F(RunnerTest, GarbageAnswersAreLoggedAndSurvived) {
  struct Case {
    Op op;
    std::string body;
    std::string error;
  };
  // Covers text that is not JSON and values of the wrong type at several depths. A number in
  // quotes, a fraction where an integer belongs and an array as payload are all refused. The texts
  // are matched as substrings, so a message may say more.
  const Case cases[] = {
      {Op::kHeartbeat, "garbage", "응답 JSON 파싱 실패: invalid character 'g' looking for beginning of value"},
      {Op::kHeartbeat, R"({"pending_commands":"3"})", "응답 JSON 파싱 실패: json: cannot unmarshal string"},
      {Op::kHeartbeat, R"({"pending_commands":1.5})", "응답 JSON 파싱 실패: json: cannot unmarshal number"},
      {Op::kHeartbeat, R"({"latest_release":{"version":7}})", "응답 JSON 파싱 실패: json: cannot unmarshal number"},
      {Op::kClaim, R"({"commands":"all"})", "응답 JSON 파싱 실패: json: cannot unmarshal string"},
      {Op::kClaim, R"({"commands":[{"id":"1"}]})", "응답 JSON 파싱 실패: json: cannot unmarshal string"},
      {Op::kClaim, R"({"commands":[{"id":1,"payload":[1]}]})", "응답 JSON 파싱 실패: json: cannot unmarshal array"},
      {Op::kClaim, R"({"commands":[1]})", "응답 JSON 파싱 실패: json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.op == Op::kHeartbeat) {
      auto a = DecodeHeartbeatAnswer(c.body);
      ASSERT_FALSE(a);
      EXPECT_THAT(a.error().Message(), HasSubstr(c.error));
    } else {
      auto a = DecodeClaimAnswer(c.body);
      ASSERT_FALSE(a);
      EXPECT_THAT(a.error().Message(), HasSubstr(c.error));
    }
  }
  // Unknown keys are ignored, and a null size_bytes stays unset instead of becoming 0.
  auto release = DecodeHeartbeatAnswer(
      R"({"ok":true,"pending_commands":2,"latest_release":{"id":4,"version":"1.1.0","size_bytes":null,"x":{}}})");
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(release->pending_commands, 2);
  ASSERT_TRUE(release->release);
  EXPECT_EQ(release->release->version, "1.1.0");
  EXPECT_FALSE(release->release->size_bytes);
  // A bare null is accepted as an answer, unlike the garbage text above.
  EXPECT_TRUE(DecodeHeartbeatAnswer("null"));

  // Live: garbage, an error page and a redirect are logged, and the runner
  // keeps going.
  fake_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, "garbage"));
  // The redirect is not followed. It is logged as an HTTP 307 failure with nothing after the
  // colon, since it brings no detail.
  fake_->PushAnswer(Op::kHeartbeat, fakecontrol::Redirect(307, "https://elsewhere.example/"));
  fake_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":1})"));
  // Each claim answer is paired with the heartbeat queued before it that announces work: the
  // truncated JSON with the third heartbeat, the 401 with the fourth. That pairing fixes the order
  // of the four logged errors.
  fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(200, "{\"commands\":"));
  fake_->PushAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":1})"));
  fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(401, std::string("token ") + kToken + " revoked"));
  Start(20ms);
  ASSERT_TRUE(fake_->WaitForCount(Op::kClaim, 2, 30s));
  // Four heartbeats are scripted, so the fifth to seventh show that the loop outlived all four
  // failures.
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, 7, 30s));
  // A failure is logged after its answer arrived, so the last warning may
  // trail the request count.
  std::vector<std::string> errors;
  // Starts from an empty list each time, because Eventually may call it repeatedly and leftovers
  // would be counted twice.
  auto collect = [&] {
    errors.clear();
    for (const auto& l : LogLines()) {
      if (l["msg"] == "Agent control heartbeat 실패" || l["msg"] == "Agent control command claim 실패") {
        EXPECT_EQ(l["level"], "WARN");
        errors.push_back(l["error"]);
      }
    }
    return errors.size() >= 4;
  };
  EXPECT_TRUE(testsupport::Eventually(collect));
  // Demands exactly these four errors in this order, so an additional warning fails the test as
  // well.
  EXPECT_THAT(errors,
              ::testing::ElementsAre("응답 JSON 파싱 실패: invalid character 'g' looking for beginning of value",
                                     "HTTP 307: ", "응답 JSON 파싱 실패: unexpected end of JSON input",
                                     "HTTP 401: token *** revoked"));
  EXPECT_EQ(fake_->Count(Op::kResult), 0u);
}

// The fake accepts the heartbeat but does not answer, so the runner is stopped in the middle of a
// request rather than between ticks.
TEST_F(RunnerTest, StopsWithItsContext) {
  fake_->SetAnswer(Op::kHeartbeat, fakecontrol::Silent());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  Start(20ms);
  ASSERT_TRUE(fake_->WaitForCount(Op::kHeartbeat, 1, 30s));
  cancel();
  runner_.reset();  // joins: the hanging heartbeat ends with the context
  // Still one: the cancelled heartbeat was neither retried nor followed by the tick that came due
  // after 20ms.
  EXPECT_EQ(fake_->Count(Op::kHeartbeat), 1u);
}

}  // namespace runner_test
}  // namespace
}  // namespace agentx::control
