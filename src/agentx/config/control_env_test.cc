/*
 * Tests the environment overrides of the control section, mostly through an in-memory lookup
 * instead of the process environment. Apply runs one set of variables against a starting section
 * and hands back the changed section, the captured log text and the returned status, so a test can
 * check any of the three. Two tests are tables of cases, one for the validation after enabling and
 * one for each variable's parsing and limits. The last test alone goes through the real
 * environment.
 */
#include "agentx/config/control_env.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace agentx::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup Lookup() const {
    // The lambda holds a pointer to this Env, so the Env must outlive the lookup it returns.
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Control is off here, and claim_limit stays 0 because no defaults are applied. The three
// durations meet their minimums and differ from the values the override cases set, so a kept value
// can be told from a replaced one.
ControlConfig FileControl() {
  ControlConfig c;
  c.base_url = "https://file.example.test";
  c.channel = "stable";
  c.heartbeat_interval = 60s;
  c.command_interval = 15s;
  c.request_timeout = 5s;
  return c;
}

struct Result {
  ControlConfig control;
  std::string log;
  base::Status status;
};

// The section is taken by value, so a caller's copy is not changed and the outcome is seen only in
// the result. The logger runs at debug level, so a case that expects an empty log also catches
// lines below WARN.
Result Apply(const std::map<std::string, std::string>& vars, ControlConfig start = FileControl()) {
  Env env{vars};
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger(sink, base::log::Level::kDebug);
  base::Status st = ApplyControlEnv(start, logger, env.Lookup());
  return {start, sink->Text(), st};
}

// A control section that was never validated (control was off in the file)
// is validated once the environment turns control on.
TEST(ControlEnvTest, EnablingFromTheEnvironmentValidatesTheSection) {
  ControlConfig off = FileControl();
  // FileControl leaves this at 0, outside the accepted 1 to 10; without a valid value the "valid"
  // case would be refused for its claim limit.
  off.claim_limit = 3;
  // The file function edits the starting section before the variables are applied, standing for
  // what the configuration file held.
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::function<void(ControlConfig&)> file;
    std::string want;  // "" = accepted
  } cases[] = {
      {"valid", {{"AGENT_CONTROL_BASE_URL", "https://x.test"}}, [](ControlConfig&) {}, ""},
      {"bad channel",
       {{"AGENT_CONTROL_BASE_URL", "https://x.test"}},
       [](ControlConfig& c) { c.channel = "nightly"; },
       "control.channel 지원하지 않음: nightly"},
      {"claim limit",
       {{"AGENT_CONTROL_ENABLED", "true"}},
       [](ControlConfig& c) { c.claim_limit = 50; },
       "control.claim_limit은 1~10 범위여야 함"},
      {"half a binding",
       {{"AGENT_CONTROL_ENABLED", "on"}},
       [](ControlConfig& c) { c.credential_generation = 3; },
       "control child_token 필수"},
      {"no base url",
       {{"AGENT_CONTROL_ENABLED", "1"}},
       [](ControlConfig& c) { c.base_url = " "; },
       "control.enabled=true일 때 control.base_url 필수"},
      // Not enabled by the environment: nothing to check here.
      {"stays off", {}, [](ControlConfig& c) { c.channel = "nightly"; }, ""},
      {"turned off", {{"AGENT_CONTROL_ENABLED", "false"}}, [](ControlConfig& c) { c.channel = "nightly"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's edit does not leak into the next.
    ControlConfig start = off;
    c.file(start);
    Result r = Apply(c.vars, start);
    if (c.want.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Message();
    } else {
      // This has to stop the test on an accepted status, because the next line reads an error that
      // would not be there.
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().Message(), c.want);
    }
  }
  // Already enabled in the file: the load validated it.
  ControlConfig on = off;
  // With enabled already true the call returns before ValidateControl, so even a channel that the
  // "bad channel" case sees refused is accepted here.
  on.enabled = true;
  on.channel = "nightly";
  EXPECT_TRUE(Apply({{"AGENT_CONTROL_BASE_URL", "https://x.test"}}, on).status);
}

// Each case starts from FileControl with control off. The checks pair a stored value with a silent
// log, or a kept value with a warning: "1m30s" gives 90s without a log line, while "30" has no
// unit, so 60s stays and the parse error is logged.
TEST(ControlEnvTest, Overrides) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::function<bool(const ControlConfig&)> check;
    std::string log;  // fragment expected in the log, or "" for no log line
  };
  const Case cases[] = {
      {"nothing set",
       {},
       [](const ControlConfig& c) { return !c.enabled && c.base_url == "https://file.example.test"; },
       ""},
      {"blank values ignored",
       {{"AGENT_CONTROL_BASE_URL", "  "}, {"AGENT_CONTROL_ENABLED", " "}, {"AGENT_CONTROL_HEARTBEAT_INTERVAL", ""}},
       [](const ControlConfig& c) { return !c.enabled && c.heartbeat_interval == 60s; },
       ""},
      {"base url turns control on",
       {{"AGENT_CONTROL_BASE_URL", " https://env.example.test "}},
       [](const ControlConfig& c) { return c.enabled && c.base_url == "https://env.example.test"; },
       ""},
      {"enabled 0 wins over the url",
       {{"AGENT_CONTROL_BASE_URL", "https://x"}, {"AGENT_CONTROL_ENABLED", "0"}},
       [](const ControlConfig& c) { return !c.enabled && c.base_url == "https://x"; },
       ""},
      {"Yes with blanks", {{"AGENT_CONTROL_ENABLED", " Yes "}}, [](const ControlConfig& c) { return c.enabled; }, ""},
      {"ON", {{"AGENT_CONTROL_ENABLED", "ON"}}, [](const ControlConfig& c) { return c.enabled; }, ""},
      {"unknown word",
       {{"AGENT_CONTROL_ENABLED", "enable"}},
       [](const ControlConfig& c) { return !c.enabled; },
       R"("msg":"AGENT_CONTROL_ENABLED 값 무시","value":"enable")"},
      {"channel",
       {{"AGENT_CONTROL_CHANNEL", " pilot "}},
       [](const ControlConfig& c) { return c.channel == "pilot"; },
       ""},
      {"unsupported channel kept out",
       {{"AGENT_CONTROL_CHANNEL", "beta"}},
       [](const ControlConfig& c) { return c.channel == "stable"; },
       R"("msg":"AGENT_CONTROL_CHANNEL 값 무시")"},
      {"heartbeat with two units",
       {{"AGENT_CONTROL_HEARTBEAT_INTERVAL", "1m30s"}},
       [](const ControlConfig& c) { return c.heartbeat_interval == 90s; },
       ""},
      {"heartbeat bare number",
       {{"AGENT_CONTROL_HEARTBEAT_INTERVAL", "30"}},
       [](const ControlConfig& c) { return c.heartbeat_interval == 60s; },
       R"("msg":"AGENT_CONTROL_HEARTBEAT_INTERVAL 파싱 실패","value":"30","error":"time: missing unit)"},
      {"heartbeat below its limit",
       {{"AGENT_CONTROL_HEARTBEAT_INTERVAL", "5s"}},
       [](const ControlConfig& c) { return c.heartbeat_interval == 60s; },
       R"("msg":"AGENT_CONTROL_HEARTBEAT_INTERVAL 값 무시","value":"5s")"},
      {"command interval",
       {{"AGENT_CONTROL_COMMAND_INTERVAL", "5s"}},
       [](const ControlConfig& c) { return c.command_interval == 5s; },
       ""},
      {"command interval garbage",
       {{"AGENT_CONTROL_COMMAND_INTERVAL", "soon"}},
       [](const ControlConfig& c) { return c.command_interval == 15s; },
       R"("msg":"AGENT_CONTROL_COMMAND_INTERVAL 파싱 실패")"},
      {"command interval below",
       {{"AGENT_CONTROL_COMMAND_INTERVAL", "4.9s"}},
       [](const ControlConfig& c) { return c.command_interval == 15s; },
       R"("msg":"AGENT_CONTROL_COMMAND_INTERVAL 값 무시")"},
      {"request timeout",
       {{"AGENT_CONTROL_REQUEST_TIMEOUT", "2500ms"}},
       [](const ControlConfig& c) { return c.request_timeout == 2500ms; },
       ""},
      {"request timeout garbage",
       {{"AGENT_CONTROL_REQUEST_TIMEOUT", "1x"}},
       [](const ControlConfig& c) { return c.request_timeout == 5s; },
       R"("msg":"AGENT_CONTROL_REQUEST_TIMEOUT 파싱 실패")"},
      {"request timeout below",
       {{"AGENT_CONTROL_REQUEST_TIMEOUT", "500ms"}},
       [](const ControlConfig& c) { return c.request_timeout == 5s; },
       R"("msg":"AGENT_CONTROL_REQUEST_TIMEOUT 값 무시")"},
  };
  for (const Case& tc : cases) {
    // The status is not checked in this table. Cases that turn control on do so with claim_limit
    // 0, which the validation refuses, yet the overrides are already in the returned section by
    // then.
    Result r = Apply(tc.vars);
    EXPECT_TRUE(tc.check(r.control)) << tc.name;
    if (tc.log.empty()) {
      EXPECT_EQ(r.log, "") << tc.name;
    } else {
      // The level and the message are matched separately, so the fragments in the table need not
      // repeat the level.
      EXPECT_THAT(r.log, HasSubstr(R"("level":"WARN")")) << tc.name;
      EXPECT_THAT(r.log, HasSubstr(tc.log)) << tc.name;
    }
  }
}

// An override that turns control on leaves the file's unvalidated values;
// ValidateControl lets the caller check them before building a runner.
TEST(ControlEnvTest, EnabledByEnvironmentStillNeedsValidValues) {
  ControlConfig start = FileControl();
  // Below the 10s minimum, but set as a file value, so the duration override never looks at it.
  // claim_limit is 0 here as well, so the expected message also fixes that the heartbeat rule is
  // reported ahead of the claim limit.
  start.heartbeat_interval = 1s;
  Result r = Apply({{"AGENT_CONTROL_ENABLED", "true"}}, start);
  ASSERT_TRUE(r.control.enabled);
  EXPECT_EQ(ValidateControl(r.control).error().Message(), "control.heartbeat_interval은 10s 이상이어야 함");
}

// Covers the overload without a lookup, and with it the getenv path that the other tests bypass.
// The variable is removed before the expectation, so it does not carry over into tests that run
// later in the same process.
TEST(ControlEnvTest, ReadsTheProcessEnvironment) {
  ::setenv("AGENT_CONTROL_CHANNEL", "dev", 1);
  ControlConfig c = FileControl();
  // Other AGENT_CONTROL_ variables set in the test's own environment are read here too, which is
  // why only the channel is compared.
  ApplyControlEnv(c, base::log::Logger());
  ::unsetenv("AGENT_CONTROL_CHANNEL");
  EXPECT_EQ(c.channel, "dev");
}

}  // namespace
}  // namespace agentx::config
