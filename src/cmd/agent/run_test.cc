/*
 * Starts the agent's run in-process against configuration files in a scratch directory and judges
 * it by its exit status and its captured JSON log. The file path, log level and control switch
 * travel through process environment variables, which outlive a test, so the fixture resets them.
 * Nothing listens on the configured database port, so even a good start ends with status 1. At the
 * default log level the banner plus one error marks an early refusal, while a configuration
 * summary between them shows that the start got as far as the database.
 */
#include "cmd/agent/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/update/probation.h"
#include "testing/support/temp_dir.h"

namespace agentcmd {
namespace {

using nlohmann::ordered_json;

// Sets no poll interval, batch size or concurrency, so the summary test sees the defaults for
// those. The token and the password both contain the word secret, which lets one search of the log
// catch either. LoadFailures edits this text by exact substring, so rewording a line here has to
// be matched there.
constexpr const char* kValidConfig = R"(agent_id: shop-01
gateway:
  host: gw.example.com
  port: 9443
  token: gw-secret-token
source:
  db_type: mariadb
  host: 127.0.0.1
  port: 1
  database: sms
  username: relay
  password: db-secret-password
table: msg_queue
field_map:
  seq: id
  status: status
  msg_type: msg_type
  phone: phone
  callback: callback
  message: message
status_values: {pending: "0", claimed: "1", sent: "2", done: "3", failed: "4"}
static_msg_type: sms
reconnect:
  initial_delay: 1.5s
  max_delay: 1m30s
)";

class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testsupport::TempRoot() + "/kvel-run-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    unsetenv("AGENT_LOG_LEVEL");
    unsetenv("AGENT_CONTROL_ENABLED");
    setenv("AGENT_INSTANCE_ROOT", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("AGENT_CONFIG");
    unsetenv("AGENT_LOG_LEVEL");
    unsetenv("AGENT_INSTANCE_ROOT");
    std::system(("rm -rf " + dir_).c_str());
  }
  // Returns once the file is closed: the temporary stream is destroyed at the end of its
  // statement, so a run given the returned path reads complete contents. Binary mode keeps
  // encrypted bytes unchanged, and an existing file of that name is replaced.
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // Runs with AGENT_CONFIG=path and returns the status and the log lines.
  int Run(const std::string& path, std::vector<ordered_json>* lines, std::vector<std::string> args = {},
          std::istream* envelope_in = nullptr) {
    setenv("AGENT_CONFIG", path.c_str(), 1);
    auto sink = std::make_shared<base::log::MemorySink>();
    RunEnvironment env;
    env.log_sink = sink;
    int code = RunAgentWithStopArgs(nullptr, args, envelope_in, env);
    raw_ = sink->Text();
    // Appends, so a caller that reuses its vector clears it between runs. A line that is not valid
    // JSON makes parse throw, which fails the test.
    for (const auto& l : sink->Lines()) lines->push_back(ordered_json::parse(l));
    return code;
  }
  std::string dir_, raw_;
};

TEST_F(RunTest, LogsBannerAndLoadedConfiguration) {
  std::vector<ordered_json> lines;
  EXPECT_EQ(Run(Write("agent-config.yaml", kValidConfig), &lines), 1);
  ASSERT_EQ(lines.size(), 3u) << raw_;

  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["msg"], "=== Kvel Agent 시작 ===");
  EXPECT_EQ(lines[0]["version"], "1.0.26");

  const ordered_json& loaded = lines[1];
  EXPECT_EQ(loaded["msg"], "설정 로드 완료");
  // ordered_json keeps members in the order they were logged, so this comparison pins the field
  // order as well as the names; plain nlohmann::json would sort the keys.
  std::vector<std::string> keys;
  for (auto it = loaded.begin(); it != loaded.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "agentID", "gateway", "source", "sourceProfiles",
                                            "tables", "pollInterval", "batchSize", "sendConcurrency",
                                            "reportConcurrency", "reconnect"}));
  EXPECT_EQ(loaded["agentID"], "shop-01");
  EXPECT_EQ(loaded["gateway"], "gw.example.com:9443");
  EXPECT_EQ(loaded["source"], "mariadb@127.0.0.1:1/sms");
  EXPECT_EQ(loaded["sourceProfiles"], 1);
  EXPECT_EQ(loaded["tables"], ordered_json::array({"msg_queue"}));
  // The interval is logged as integer nanoseconds: 500000000 is 500 ms, the default applied
  // because the file gives none.
  EXPECT_EQ(loaded["pollInterval"], 500000000);
  EXPECT_EQ(loaded["batchSize"], 500);
  EXPECT_EQ(loaded["sendConcurrency"], 32);
  EXPECT_EQ(loaded["reportConcurrency"], 32);
  EXPECT_EQ(loaded["reconnect"], "init=1.5s max=1m30s mult=2.0 jitter=0.2");

  // Nothing listens on port 1: the run ends at the database step.
  EXPECT_EQ(lines[2]["level"], "ERROR");
  EXPECT_EQ(lines[2]["msg"], "고객사 DB 연결 실패");
  // Secrets never reach the log.
  EXPECT_EQ(raw_.find("secret"), std::string::npos);
}

// Control switched on only by the environment over a file section that was
// never checked: the start goes on (the runner refuses the section later and
// the relay runs without control).
TEST_F(RunTest, ControlTurnedOnByEnvironmentDoesNotStopTheStart) {
  setenv("AGENT_CONTROL_ENABLED", "true", 1);
  std::vector<ordered_json> lines;
  EXPECT_EQ(Run(Write("agent-config.yaml", kValidConfig), &lines), 1);
  // Cleared before the first ASSERT, which would leave the test on failure; TearDown does not
  // clear this variable.
  unsetenv("AGENT_CONTROL_ENABLED");
  ASSERT_EQ(lines.size(), 3u) << raw_;
  EXPECT_EQ(lines[1]["msg"], "설정 로드 완료");
  EXPECT_EQ(lines[2]["msg"], "고객사 DB 연결 실패");  // nothing listens on port 1
}

TEST_F(RunTest, EncryptedConfiguration) {
  auto key = agentx::cfgcrypt::GenerateKey();
  ASSERT_TRUE(key);
  ASSERT_TRUE(agentx::cfgcrypt::SaveKey(dir_ + "/agent.key", *key));
  auto enc = agentx::cfgcrypt::Encrypt(*key, kValidConfig);
  ASSERT_TRUE(enc);
  std::vector<ordered_json> lines;
  EXPECT_EQ(Run(Write("agent-config.ENC", *enc), &lines), 1);
  ASSERT_GE(lines.size(), 2u) << raw_;
  EXPECT_EQ(lines[1]["msg"], "설정 로드 완료");
  EXPECT_EQ(lines[1]["agentID"], "shop-01");

  // The wrong key: the load fails and nothing of the plaintext shows.
  auto other = agentx::cfgcrypt::GenerateKey();
  // Overwrites the key but leaves the encrypted file from the first half, so the key is the one
  // thing that changed.
  ASSERT_TRUE(agentx::cfgcrypt::SaveKey(dir_ + "/agent.key", *other));
  lines.clear();
  EXPECT_EQ(Run(dir_ + "/agent-config.ENC", &lines), 1);
  ASSERT_EQ(lines.size(), 2u) << raw_;
  EXPECT_EQ(lines[1]["msg"], "설정 로드 실패");
  EXPECT_EQ(raw_.find("secret"), std::string::npos);
  // The agent ID is searched for too, since an error quoting decrypted text could reveal it
  // without containing the word secret.
  EXPECT_EQ(raw_.find("shop-01"), std::string::npos);
}

TEST_F(RunTest, LoadFailures) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Replaces the first match. The searched text has to exist in kValidConfig: otherwise find gives
  // npos and replace throws std::out_of_range.
  auto with = [](std::string from, std::string to) {
    std::string y = kValidConfig;
    y.replace(y.find(from), from.size(), to);
    return y;
  };
  // The tilde is YAML's null, so a null host is reported like a missing one. A delay of 15 has no
  // unit and is refused; its empty error text means that the loop checks the failure but not its
  // wording.
  const Case cases[] = {
      {with("agent_id: shop-01", "agent_id: \"\""), "agent_id 필수"},
      {with("table: msg_queue", "table: \"\""), "table 필수"},
      {with("host: gw.example.com", "host: ~"), "gateway.host 필수"},
      {with("initial_delay: 1.5s", "initial_delay: 15"), ""},
  };
  for (const auto& c : cases) {
    std::vector<ordered_json> lines;
    std::string path = Write("bad.yaml", c.yaml);
    EXPECT_EQ(Run(path, &lines), 1);
    ASSERT_EQ(lines.size(), 2u) << raw_;
    EXPECT_EQ(lines[1]["level"], "ERROR");
    EXPECT_EQ(lines[1]["msg"], "설정 로드 실패");
    EXPECT_EQ(lines[1]["path"], path);
    if (!c.error.empty()) {
      EXPECT_EQ(lines[1]["error"], c.error);
    }
  }
}

TEST_F(RunTest, LaunchArgumentsCheckedAfterConfiguration) {
  std::string good = Write("agent-config.yaml", kValidConfig);
  std::vector<ordered_json> lines;
  EXPECT_EQ(Run(good, &lines, {"--bogus"}), 1);
  ASSERT_EQ(lines.size(), 2u) << raw_;
  EXPECT_EQ(lines[1]["msg"], "probation 실행 입력 검증 실패");
  EXPECT_EQ(lines[1]["error"], "invalid agent run arguments");

  // With both the arguments and the configuration wrong, the configuration
  // error is the one logged.
  lines.clear();
  EXPECT_EQ(Run(dir_ + "/missing.yaml", &lines, {"--bogus"}), 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["msg"], "설정 로드 실패");
}

// A supervised start reads its envelope from standard input; a bad one
// stops the start with the exact cause.
TEST_F(RunTest, ProbationEnvelopeFromStandardInput) {
  using agentx::update::ProbationEnvelope;
  // A complete envelope, used as it is for the good start and altered for two of the cases. Its
  // agent_id equals the one in kValidConfig, and the current release repeats release ID 3 and the
  // descriptor and child digests of the outer fields.
  ProbationEnvelope e;
  e.schema = std::string(agentx::update::kProbationEnvelopeSchema);
  e.agent_id = "shop-01";
  e.service_id = "svc-1";
  e.instance_root = "/srv/instances/shop";
  e.boot_nonce = std::string(64, '1');
  e.execution_fence_id = std::string(64, '2');
  e.process_generation = 1;
  e.release_id = 3;
  e.descriptor_digest = std::string(64, 'b');
  e.child_digest = std::string(64, 'd');
  e.activation_deadline = agentx::control::WireTime::UTC(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now() + std::chrono::minutes(1)));
  e.current = agentx::control::ReleaseRef{3,
                                          "1.0.26",
                                          "stable",
                                          "linux",
                                          "amd64",
                                          std::string(64, 'a'),
                                          e.descriptor_digest,
                                          std::string(64, 'c'),
                                          e.child_digest,
                                          std::string(64, 'e'),
                                          1,
                                          1,
                                          1};
  e.credential_generation = 1;
  e.bootstrap_version = "1.0.0";
  const std::string good = *agentx::update::EncodeProbationEnvelope(e);
  ProbationEnvelope other = e;
  other.agent_id = "shop-02";
  struct Case {
    const char* name;
    std::optional<std::string> input;  // none: no standard input at all
    const char* want;
  };
  // The newline case holds the same JSON value as the good envelope but not the same bytes, so it
  // is refused as not canonical. An empty stream and no stream fail differently: the first is a
  // size error, the second means no input was configured.
  const Case cases[] = {
      {"empty", "", "invalid probation context size"},
      {"not canonical", good + "\n", "probation context is not canonical"},
      {"unknown member", "{\"a\":1}", "invalid probation context JSON"},
      {"another agent's", *agentx::update::EncodeProbationEnvelope(other), "invalid probation context binding"},
      {"no input", std::nullopt, "probation launch input is not configured"},
  };
  std::string path = Write("agent-config.yaml", kValidConfig);
  for (const auto& c : cases) {
    std::vector<ordered_json> lines;
    std::istringstream in(c.input.value_or(""));
    EXPECT_EQ(Run(path, &lines, {"--probation-envelope-stdin"}, c.input ? &in : nullptr), 1) << c.name;
    ASSERT_EQ(lines.size(), 2u) << raw_;
    EXPECT_EQ(lines[1]["msg"], "probation 실행 입력 검증 실패") << c.name;
    EXPECT_EQ(lines[1]["error"], c.want) << c.name;
  }
  // A good envelope passes; this start then stops at the unreachable database.
  std::vector<ordered_json> lines;
  std::istringstream in(good);
  EXPECT_EQ(Run(path, &lines, {"--probation-envelope-stdin"}, &in), 1);
  ASSERT_GE(lines.size(), 3u) << raw_;
  EXPECT_EQ(lines.back()["msg"], "고객사 DB 연결 실패");
}

TEST_F(RunTest, LogLevelFromEnvironment) {
  std::string good = Write("agent-config.yaml", kValidConfig);
  setenv("AGENT_LOG_LEVEL", "  Warning ", 1);
  std::vector<ordered_json> lines;
  EXPECT_EQ(Run(good, &lines), 1);
  ASSERT_EQ(lines.size(), 1u) << raw_;  // only the ERROR line; no banner at WARN
  EXPECT_EQ(lines[0]["level"], "ERROR");

  // An unknown name falls back to the INFO level that RunAgentWithStopArgs passes to ParseLevel,
  // so all three lines return.
  setenv("AGENT_LOG_LEVEL", "verbose", 1);
  lines.clear();
  EXPECT_EQ(Run(good, &lines), 1);
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
}  // namespace agentcmd
