/*
 * Runs commands through HandleControlCommand against a real quiesce lifecycle laid over a fake
 * relay, so holding, refusing and resuming are the lifecycle's own behaviour. Each test builds a
 * fresh Rig, sets its switches (stall, fresh_session, doctor_checks), sends commands with Run and
 * then checks both the result and what the fakes recorded. Whole results are compared as text,
 * which pins member names and messages. The last test calls the payload readers directly.
 */
#include "agentx/control/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/json.h"

namespace agentx::control {
namespace {
namespace commands_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Has no deadline of its own, so a deadline recorded by a fake comes from the limit the handler
// set.
const base::Context kBg = base::Context::Background();

// A relay that quiesces at once, or stalls until its context ends (then it
// stays paused: a ticket and an error, as a real partial quiesce).
class FakeQuiescer : public quiesce::RuntimeQuiescer {
 public:
  // Reason and deadline are recorded before any stall, so a test can check them for a failed
  // attempt too.
  quiesce::QuiesceOutcome BeginQuiesce(const base::Context& ctx, std::string_view reason) override {
    std::lock_guard lock(mu_);
    reasons.emplace_back(reason);
    deadline = ctx.Deadline();
    quiesce::Snapshot snap;
    // The counters keep their defaults and the four flags are set, which is the snapshot the drain
    // test expects in its JSON.
    snap.stream_closed = snap.workers_joined = snap.journal_flushed = snap.cursor_flushed = true;
    auto ticket = std::make_shared<quiesce::Ticket>(nullptr, std::vector<uint64_t>{1}, 3, snap);
    if (stall) {
      // Returns only once the context ends, so a stalled relay must be given a limit or the test
      // hangs.
      ctx.Wait();
      return {ticket, base::Fail(*ctx.Err())};
    }
    return {ticket, base::Ok()};
  }
  // Counts calls and takes no lock; the ticket is ignored.
  base::Status Resume(const quiesce::TicketPtr&) override {
    ++resumes;
    return base::Ok();
  }

  std::mutex mu_;
  std::vector<std::string> reasons;
  std::optional<base::Clock::time_point> deadline;
  bool stall = false;
  std::atomic<int> resumes{0};
};

// Member order matters: life takes the address of relay, and its callback reads fresh_session
// through this, so both must be built before it and destroyed after it. The captured this also
// means a Rig must stay where it was built.
struct Rig {
  FakeQuiescer relay;
  std::atomic<bool> fresh_session{true};
  quiesce::RuntimeQuiesceLifecycle life{&relay,
                                        [this](const base::Context& ctx, uint64_t) -> base::Status {
                                          // With fresh_session off, the wait for a session ends
                                          // only with its context, which stands for a Gateway that
                                          // does not come back.
                                          if (fresh_session) return base::Ok();
                                          ctx.Wait();
                                          return base::Fail(*ctx.Err());
                                        },
                                        50ms};
  std::vector<DoctorRequest> doctor_requests;
  std::vector<DoctorCheck> doctor_checks;
  std::optional<base::Clock::time_point> doctor_deadline;
  // Shared with the logger in env, so a test can read back what a handler logged.
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  CommandEnv env;

  Rig() {
    env.lifecycle = &life;
    env.version = "1.0.26";
    env.logger = base::log::Logger(sink, base::log::Level::kDebug);
    // Keeps the request and the deadline for later checks and answers with whatever doctor_checks
    // holds at the time of the call.
    env.doctor = [this](const base::Context& ctx, const DoctorRequest& req) {
      doctor_requests.push_back(req);
      doctor_deadline = ctx.Deadline();
      return doctor_checks;
    };
  }
  // The payload is JSON text; the default "null" parses to a null value and so exercises the
  // defaults. The id 9 shows up in the default quiesce reasons.
  CommandResult Run(std::string type, std::string payload = "null", int64_t id = 9, const base::Context& ctx = kBg) {
    Command c;
    c.id = id;
    c.command_type = std::move(type);
    c.payload = ordered_json::parse(payload);
    return HandleControlCommand(ctx, env, c);
  }
};

// Top-level members come out sorted, so expected texts list them alphabetically whatever order a
// handler added them in; the nested snapshot keeps its field order. A result that cannot be
// written gives its error text, which then shows in the failed comparison.
std::string Text(const ordered_json& j) {
  auto t = base::MarshalOrdered(SortedMembers(j));
  return t ? *t : t.error().Message();
}

TEST(ControlCommandsTest, DrainHoldsTheRelayUntilResume) {
  Rig r;
  CommandResult drained = r.Run("drain");
  ASSERT_TRUE(drained.ok) << Text(drained.result);
  // No time-out was sent, so the default of 60s is reported, as "1m0s".
  EXPECT_EQ(Text(drained.result),
            R"({"message":"lossless quiesce completed","ok":true,)"
            R"("snapshot":{"PollClaims":0,"Sends":0,"SendAckWaiters":0,"DBQueued":0,"DBInFlight":0,)"
            R"("DBTransactions":0,"ReportsQueued":0,"ReportsInFlight":0,"ReportAcksPending":0,)"
            R"("StreamClosed":true,"WorkersJoined":true,"JournalFlushed":true,"CursorFlushed":true},)"
            R"("timeout":"1m0s"})");
  EXPECT_EQ(r.relay.reasons.back(), "remote drain command 9");
  // Success does not release the relay: it stays held until resume_polling.
  EXPECT_TRUE(r.life.IsQuiescing());

  // A second quiesce while one is held is refused with the lifecycle's text.
  CommandResult again = r.Run("pause_polling");
  EXPECT_FALSE(again.ok);
  // The code says time-out although nothing was waited for; the "error" text is what shows the
  // refusal.
  EXPECT_EQ(again.result["error_code"], "PAUSE_TIMEOUT");
  EXPECT_EQ(again.result["error"], "quiesce already active");
  CommandResult drain_again = r.Run("drain");
  EXPECT_EQ(drain_again.result["error_code"], "DRAIN_TIMEOUT");
  EXPECT_EQ(drain_again.result["error_message"], "DRAIN_TIMEOUT");
  EXPECT_EQ(drain_again.result["error"], "quiesce already active");

  CommandResult resumed = r.Run("resume_polling");
  ASSERT_TRUE(resumed.ok) << Text(resumed.result);
  EXPECT_EQ(Text(resumed.result), R"({"message":"polling resumed on fresh Gateway session","ok":true})");
  EXPECT_FALSE(r.life.IsQuiescing());
  // Exactly one resume reached the relay, so the two refused quiesces did not release the first
  // hold.
  EXPECT_EQ(r.relay.resumes.load(), 1);

  // Nothing left to resume.
  CommandResult nothing = r.Run("resume_polling");
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(Text(nothing.result), R"({"error":"resume 가능한 quiesce ticket 없음","error_code":"RESUME_REJECTED",)"
                                  R"("error_message":"RESUME_REJECTED","ok":false})");
}

TEST(ControlCommandsTest, QuiesceTimeoutsAndRecovery) {
  struct Case {
    std::string type;
    std::string payload;
    std::string timeout_text;
    base::Duration bound;
  };
  // Covers both keys and their order of reading. The text "2m" under timeout_seconds gets an "s"
  // appended and becomes two milliseconds, the one bound short enough to stall on.
  const Case cases[] = {
      {"drain", R"({"timeout_seconds": 30})", "30s", 30s},
      {"drain", R"({"timeout": "2m"})", "2m0s", 2min},
      {"drain", R"({"timeout": 90})", "1m0s", 60s},  // a bare number has no unit: the default
      {"drain", R"({"timeout_seconds": "2m"})", "2ms", 2ms},
      {"pause_polling", R"({"timeout_seconds": 1.5, "reason": "  maintenance "})", "1.5s", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Rig r;
    r.relay.stall = c.bound < 1s;  // only the short ones really wait
    // Taken before the call, so the handler's deadline must lie between this reading plus the
    // bound and a reading after the call plus the bound. That checks the limit without waiting for
    // it.
    const auto before = base::Clock::now();
    CommandResult out = r.Run(c.type, c.payload);
    ASSERT_TRUE(r.relay.deadline);
    EXPECT_GE(*r.relay.deadline, before + c.bound);
    EXPECT_LE(*r.relay.deadline, base::Clock::now() + c.bound);
    EXPECT_EQ(out.result["timeout"], c.timeout_text);
    // The padded reason arrives trimmed.
    if (c.type == "pause_polling") {
      EXPECT_EQ(r.relay.reasons.back(), "maintenance");
    }
    if (!r.relay.stall) {
      EXPECT_TRUE(out.ok);
      continue;
    }
    EXPECT_FALSE(out.ok);
    // The drain code can be fixed here because the 2ms drain is the only case that stalls; the
    // 1.5s pause succeeds above.
    EXPECT_EQ(out.result["error_code"], "DRAIN_TIMEOUT");
    EXPECT_EQ(out.result["message"], "lossless quiesce failed");
    EXPECT_EQ(out.result["error"], "context deadline exceeded");
    // A failed drain puts the relay back to work on a fresh session.
    EXPECT_FALSE(r.life.IsQuiescing());
    EXPECT_EQ(r.relay.resumes.load(), 1);
  }
}

TEST(ControlCommandsTest, FailedPauseStaysHeldAndFailedRecoveryIsReported) {
  Rig r;
  // The relay stalls until the 20ms limit ends the context, so the pause fails with a ticket still
  // in hand.
  r.relay.stall = true;
  CommandResult paused = r.Run("pause_polling", R"({"timeout": "20ms"})", 4);
  EXPECT_FALSE(paused.ok);
  EXPECT_EQ(Text(paused.result),
            R"({"error":"context deadline exceeded","error_code":"PAUSE_TIMEOUT","error_message":"PAUSE_TIMEOUT",)"
            R"("message":"lossless pause failed","ok":false,"timeout":"20ms"})");
  // A pause words its default reason without "drain", and the id is the 4 passed to Run.
  EXPECT_EQ(r.relay.reasons.back(), "remote command 4");
  EXPECT_TRUE(r.life.IsQuiescing());  // held until a resume
  // Unlike a failed drain, a failed pause makes no attempt to resume the relay.
  EXPECT_EQ(r.relay.resumes.load(), 0);

  // A drain whose own recovery cannot find a fresh session reports both.
  Rig d;
  d.relay.stall = true;
  // Makes the automatic recovery fail as well: first the quiesce runs out of time, then the wait
  // for a fresh session does.
  d.fresh_session = false;
  CommandResult drained = d.Run("drain", R"({"timeout": "20ms"})");
  // The first part is the quiesce's own error, the second that of the recovery; both happen to
  // have the same text.
  EXPECT_EQ(drained.result["error"],
            "context deadline exceeded; automatic quiesce recovery failed: "
            "context deadline exceeded");
  // Without a fresh session the recovery cannot release the hold, so a later resume still has
  // something to act on.
  EXPECT_TRUE(d.life.IsQuiescing());

  // Resume waits for the fresh session within the handler's own context.
  auto [ctx, cancel] = base::WithTimeout(kBg, 30ms);
  // The session is still missing and the resume handler sets no limit, so the 30ms context is what
  // ends this wait.
  CommandResult resumed = d.Run("resume_polling", "null", 5, ctx);
  cancel();
  EXPECT_EQ(resumed.result["error_code"], "RESUME_REJECTED");
  EXPECT_EQ(resumed.result["error"], "context deadline exceeded");
}

TEST(ControlCommandsTest, WithoutLifecycle) {
  Rig r;
  // Cleared after the Rig has wired it, so the three lifecycle commands must notice the null
  // pointer before using it.
  r.env.lifecycle = nullptr;
  EXPECT_EQ(Text(r.Run("drain").result),
            R"({"error_code":"DRAIN_NOT_CONFIGURED","error_message":"DRAIN_NOT_CONFIGURED",)"
            R"("message":"quiesce lifecycle not configured","ok":false})");
  EXPECT_EQ(r.Run("pause_polling").result["error_code"], "PAUSE_NOT_CONFIGURED");
  // Resume gives the codes alone, without the "message" that drain and pause add.
  EXPECT_EQ(Text(r.Run("resume_polling").result),
            R"({"error_code":"RESUME_NOT_CONFIGURED","error_message":"RESUME_NOT_CONFIGURED","ok":false})");
}

TEST(ControlCommandsTest, Doctor) {
  Rig r;
  r.doctor_checks = {{"Config", "PASS", "ok", ""}, {"GatewayDial", "WARN", "slow", "120ms"}};
  const auto before = base::Clock::now();
  // Uses loose types on purpose: a text "YES", a number 1 and a padded path must read as true,
  // true and the trimmed path.
  CommandResult ok = r.Run("doctor", R"({"timeout_seconds": 3, "skip_gateway": "YES", "check_runtime_write": 1,
                                         "log_dir": " /var/log/kvel "})");
  ASSERT_TRUE(ok.ok) << Text(ok.result);
  // One WARN beside one PASS still leaves the command ok.
  EXPECT_EQ(Text(ok.result), R"({"checks":[{"detail":"","message":"ok","name":"Config","status":"PASS"},)"
                             R"({"detail":"120ms","message":"slow","name":"GatewayDial","status":"WARN"}],)"
                             R"("counts":{"fail":0,"pass":1,"warn":1},"has_fail":false,"ok":true})");
  ASSERT_EQ(r.doctor_requests.size(), 1u);
  const DoctorRequest& req = r.doctor_requests[0];
  EXPECT_EQ(req.timeout, 3s);
  EXPECT_EQ(req.dry_run_limit, 10);
  EXPECT_TRUE(req.skip_gateway);
  EXPECT_TRUE(req.check_runtime_write);
  EXPECT_EQ(req.log_dir, "/var/log/kvel");
  // The doctor gets its time-out and five seconds more.
  ASSERT_TRUE(r.doctor_deadline);
  // 3s from the payload plus 5s of grace makes 8s, measured from before and after the call.
  EXPECT_GE(*r.doctor_deadline, before + 8s);
  EXPECT_LE(*r.doctor_deadline, base::Clock::now() + 8s);

  // Defaults, and a failing check.
  r.doctor_checks.push_back({"SourceDB", "FAIL", "refused", "dial tcp"});
  // The same Rig is used again, so the new FAIL joins the two earlier checks: three in the list
  // and one of each status. The null payload also brings the 15s default and both switches off.
  CommandResult failed = r.Run("doctor");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.result["error_code"], "DOCTOR_FAIL");
  EXPECT_EQ(failed.result["has_fail"], true);
  EXPECT_EQ(failed.result["counts"], ordered_json::parse(R"({"fail":1,"pass":1,"warn":1})"));
  EXPECT_EQ(failed.result["checks"].size(), 3u);
  EXPECT_EQ(r.doctor_requests.back().timeout, 15s);
  EXPECT_FALSE(r.doctor_requests.back().skip_gateway);
  EXPECT_FALSE(r.doctor_requests.back().check_runtime_write);
  EXPECT_EQ(r.doctor_requests.back().log_dir, "");
}

TEST(ControlCommandsTest, VersionUpdateAndUnknownCommands) {
  Rig r;
  CommandResult check = r.Run("check_update");
  EXPECT_TRUE(check.ok);
  // Pins the whole answer, including that the version is the one set in the environment and that
  // no update executor is offered.
  EXPECT_EQ(Text(check.result),
            R"({"message":"agent control plane is reachable","note":"release availability is evaluated by the )"
            R"(server heartbeat response","ok":true,"update_executor":false,"version":"1.0.26"})");

  for (const char* type : {"apply_update", "prepare_update", "rollback_update"}) {
    // The version in the payload appears nowhere in the refusal, which is the same text for the
    // three types.
    CommandResult refused = r.Run(type, R"({"version":"9.9.9"})", 12);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(Text(refused.result),
              R"({"error_code":"UPDATE_EXECUTOR_NOT_ENABLED","error_message":"UPDATE_EXECUTOR_NOT_ENABLED",)"
              R"("message":"binary self-update executor is intentionally disabled in this Agent build","ok":false,)"
              R"("reason":"drain/checksum/backup/restart/post-doctor/rollback path must be enabled as a separate )"
              R"(approved release"})");
    // The sink gathers entries over the whole loop, so the type in the expected text is what ties
    // the entry to this round.
    EXPECT_THAT(r.sink->Text(),
                HasSubstr(std::string(R"("msg":"안전하지 않은 원격 업데이트 명령 차단","commandID":12,)") +
                          "\"commandType\":\"" + type + "\""));
  }
  EXPECT_FALSE(r.life.IsQuiescing());
  EXPECT_TRUE(r.relay.reasons.empty());  // none of them touched the relay

  // Wrong case and a leading blank count as unknown, and the type is echoed unchanged in the
  // message.
  for (const char* type : {"Drain", "DOCTOR", "reboot", " drain"}) {
    CommandResult unknown = r.Run(type);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.result["error_code"], "UNSUPPORTED_COMMAND");
    EXPECT_EQ(unknown.result["message"], std::string("unsupported command_type: ") + type);
  }
  // Shows that "Drain" and " drain" were not taken for a drain.
  EXPECT_TRUE(r.relay.reasons.empty());
}

TEST(ControlCommandsTest, PayloadReaders) {
  const ordered_json p = ordered_json::parse(R"({
    "text": "  hello ", "blank": "   ", "nil": "<nil>", "null": null, "t": true, "f": false,
    "int": 30, "frac": 1.5, "million": 1000000, "tiny": 0.00001, "zero": 0, "neg": -2,
    "yes": " Yes ", "off": "OFF", "maybe": "maybe", "list": [1, "a"], "obj": {"a": 1}
  })");
  struct StringCase {
    const char* key;
    const char* want;
  };
  // Blank, "<nil>", null and absent members give the default; numbers come out in shortest form,
  // so 1000000 reads "1e+06", and lists and objects as compact JSON.
  const StringCase strings[] = {
      {"text", "hello"}, {"blank", "dflt"}, {"nil", "dflt"},        {"null", "dflt"},      {"absent", "dflt"},
      {"t", "true"},     {"f", "false"},    {"int", "30"},          {"frac", "1.5"},       {"million", "1e+06"},
      {"tiny", "1e-05"}, {"neg", "-2"},     {"list", R"([1,"a"])"}, {"obj", R"({"a":1})"},
  };
  for (const auto& c : strings) EXPECT_EQ(PayloadString(p, c.key, "dflt"), c.want) << c.key;
  // A null payload and an array have no members to look up, so the default comes back without an
  // error.
  EXPECT_EQ(PayloadString(ordered_json(), "text", "d"), "d");
  EXPECT_EQ(PayloadString(ordered_json::parse("[1]"), "text", "d"), "d");

  struct BoolCase {
    const char* key;
    bool def;
    bool want;
  };
  // Where the value must decide, the default is its opposite; where the default must stand, the
  // two are equal. "maybe" is tried with both defaults to show that it is not simply read as
  // false.
  const BoolCase bools[] = {
      {"t", false, true},   {"f", true, false},     {"int", false, true},   {"zero", true, false},
      {"yes", false, true}, {"off", true, false},   {"maybe", true, true},  {"maybe", false, false},
      {"list", true, true}, {"absent", true, true}, {"null", false, false},
  };
  for (const auto& c : bools) EXPECT_EQ(PayloadBool(p, c.key, c.def), c.want) << c.key << " " << c.def;

  struct DurationCase {
    const char* payload;
    base::Duration want;
  };
  // The 7s default equals no parsed value, so a fallback is easy to tell apart. "x" becomes "xs",
  // does not parse and yields to "1m30s", while a valid 5 under timeout_seconds wins over "1h".
  const DurationCase durations[] = {
      {R"({"timeout_seconds": 30})", 30s},
      {R"({"timeout_seconds": "2m"})", 2ms},
      {R"({"timeout_seconds": "x", "timeout": "1m30s"})", 90s},
      {R"({"timeout_seconds": 5, "timeout": "1h"})", 5s},
      {R"({"timeout": "1.5m"})", 90s},
      {R"({"timeout": 90})", 7s},
      {R"({"timeout": "-3s"})", -3s},  // no bounds
      {R"({})", 7s},
      {"null", 7s},
  };
  for (const auto& c : durations) {
    EXPECT_EQ(PayloadDuration(ordered_json::parse(c.payload), "timeout", 7s), c.want) << c.payload;
  }
}

}  // namespace commands_test
}  // namespace
}  // namespace agentx::control
