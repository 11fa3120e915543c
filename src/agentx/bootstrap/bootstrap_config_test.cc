/*
 * Runs the loader on real files in a temporary root and checks the values or the exact error it
 * returns. The fixture writes a good token and builds a valid YAML text; each case then changes
 * one thing, so a refusal can be traced to that change. The first test covers defaults and path
 * cleaning, the second refused values, the third the file checks and the limits of the token.
 */
#include "agentx/bootstrap/bootstrap_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "agentx/bootstrap/test_fixtures.h"
#include "base/files.h"

namespace agentx::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// 44 bytes of printable ASCII, inside the 32 to 512 the loader accepts.
const std::string kToken = "tok_" + std::string(40, 'x');

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_.base() + "/config");
    PutToken(kToken, 0600);
  }
  // The chmod after the write sets the exact mode, whatever the umask did to the one given at
  // creation.
  void PutToken(const std::string& token, mode_t mode) {
    (void)base::WriteFileAtomic(token_path_, token, mode);
    ::chmod(token_path_.c_str(), mode);
  }
  // A valid document whose base_root is unclean on purpose, to exercise the cleaning. extra_top
  // lands before control: and must end with a newline; extra_control is appended inside control,
  // so its lines need the two-space indent.
  std::string Yaml(const std::string& extra_top = "", const std::string& extra_control = "") {
    return "schema: welm-agent-bootstrap-config/v1\n"
           "agent_id: agent-1\n"
           "service_id: svc-1\n"
           "base_root: /srv//agent/\n"
           "service_name: agent\n"
           "child_identity: kvel-agent\n"
           "child_config_path: /srv/agent/config/agent-config.yaml\n"
           "child_uid: 4243\n"
           "child_gid: 4243\n" +
           extra_top +
           "control:\n"
           "  base_url: https://control.example.test\n"
           "  supervisor_token_file: " +
           token_path_ +
           "\n"
           "  credential_generation: 3\n" +
           extra_control;
  }
  base::Result<LoadedBootstrapConfig> Load(const std::string& yaml) {
    (void)base::WriteFileAtomic(config_path_, yaml);
    return LoadBootstrapConfig(config_path_);
  }

  // Must stay first: the two paths below are initialised from it, and members are built in order
  // of declaration.
  TempRoot t_;
  std::string config_path_ = t_.base() + "/config/bootstrap.yaml";
  std::string token_path_ = t_.base() + "/config/supervisor.token";
};

TEST_F(ConfigTest, DefaultsAndCleanPaths) {
  auto c = Load(Yaml());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->token.get(), kToken);
  EXPECT_EQ(c->config.base_root, "/srv/agent");
  EXPECT_EQ(c->config.bootstrap_service_name, "agent-Bootstrap");
  EXPECT_EQ(c->config.stabilization_window, std::chrono::minutes(2));
  EXPECT_EQ(c->config.control.channel, "stable");
  EXPECT_EQ(c->config.control.request_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->config.control.artifact_timeout, std::chrono::minutes(15));
  EXPECT_EQ(c->config.control.poll_interval, std::chrono::seconds(1));
  EXPECT_EQ(c->config.control.heartbeat_interval, std::chrono::seconds(30));
  EXPECT_EQ(c->config.control.lease_renew_interval, std::chrono::seconds(30));
  EXPECT_EQ(c->config.child_uid, 4243u);
  // 30m is the largest window accepted, and 1m30s shows that a compound duration is read as 90
  // seconds.
  auto exact = Load(Yaml("stabilization_window: 30m\n", "  request_timeout: 1m30s\n"));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->config.control.request_timeout, std::chrono::seconds(90));
}

TEST_F(ConfigTest, Refusals) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  // The windows lie just outside the limits: 999ms below 1s, and 30m1s above 30m. Texts that fail
  // in the decoder are matched by prefix only, since the rest carries line numbers and details.
  const std::vector<Case> cases = {
      {"window too short", Yaml("stabilization_window: 999ms\n"), "invalid bootstrap config binding"},
      {"window too long", Yaml("stabilization_window: 30m1s\n"), "invalid bootstrap config binding"},
      {"bare number", Yaml("stabilization_window: 120\n"), "decode bootstrap config: "},
      {"misspelled key", Yaml("servce_name: x\n"), "decode bootstrap config: "},
      {"unknown control key", Yaml("", "  proxy: x\n"), "decode bootstrap config: "},
      {"two documents", Yaml() + "---\nschema: x\n", "bootstrap config must contain one document"},
      {"bootstrap service same as service", Yaml("bootstrap_service_name: AGENT\n"),
       "invalid bootstrap config binding"},
      {"channel beta", Yaml("", "  channel: beta\n"), "invalid bootstrap config binding"},
      {"plain http", Yaml() + "", "invalid bootstrap config binding"},
      {"relative CA", Yaml("", "  tls_ca_file: ca.pem\n"), "bootstrap CA path must be absolute"},
      {"uid not a number", Yaml("child_sid: x\nchild_uid: x\n"), "decode bootstrap config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = c.yaml;
    // The URL is part of the fixed text, so this case is made by editing the finished document.
    if (std::string(c.name) == "plain http") {
      yaml.replace(yaml.find("https://"), 8, "http://");
    }
    if (std::string(c.name) == "uid not a number") {
      // Yaml already holds a child_uid line. Its 16 characters are removed so that the bad value,
      // not a duplicate key, causes the refusal.
      yaml.replace(yaml.find("child_uid: 4243\n"), 16, "");
    }
    auto got = Load(yaml);
    ASSERT_FALSE(got);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    // Checked for each case: the token must not show up in an error text.
    EXPECT_EQ(got.error().Message().find(kToken), std::string::npos);
  }
  auto relative_root = Yaml();
  // Replaces the 12 characters of the root by a relative path, which the defaults leave alone and
  // validation refuses.
  relative_root.replace(relative_root.find("/srv//agent/"), 12, "srv/agent");
  EXPECT_EQ(Load(relative_root).error().Message(), "invalid bootstrap config binding");
  EXPECT_EQ(LoadBootstrapConfig("config/bootstrap.yaml").error().Message(), "bootstrap config path must be absolute");
}

TEST_F(ConfigTest, FilesAndTokens) {
  (void)base::WriteFileAtomic(config_path_, std::string(65537, '#'));
  // One byte over the limit. The content is a YAML comment, so without the size check the error
  // would be a decode error instead.
  EXPECT_EQ(LoadBootstrapConfig(config_path_).error().Message(), "unsafe or oversized bootstrap file");
  (void)base::WriteFileAtomic(config_path_, "");
  EXPECT_EQ(LoadBootstrapConfig(config_path_).error().Message(), "unsafe or oversized bootstrap file");
  (void)base::WriteFileAtomic(t_.base() + "/real.yaml", Yaml());
  fs::remove(config_path_);
  // The link leads to a valid config, so the refusal comes from the link itself and not from the
  // content.
  fs::create_symlink(t_.base() + "/real.yaml", config_path_);
  EXPECT_EQ(LoadBootstrapConfig(config_path_).error().Message(), "unsafe or oversized bootstrap file");
  fs::remove(config_path_);
  fs::create_directory(config_path_);
  EXPECT_EQ(LoadBootstrapConfig(config_path_).error().Message(), "unsafe or oversized bootstrap file");
  // Clears the directory away so that Load can write a regular file at this path again.
  fs::remove(config_path_);

  struct Case {
    std::string token;
    mode_t mode;
    const char* want;  // nullptr: accepted
  };
  // Each bad token breaks one rule: 31 bytes is one short, and the ones with a space, a newline or
  // non-ASCII bytes are long enough. '~' is 0x7e, the highest byte allowed, so 512 of them test
  // both upper limits. 513 bytes fail earlier, in the bounded read, hence the other message.
  const std::vector<Case> cases = {
      {kToken, 0640, "supervisor token file permissions must be 0600"},
      {kToken, 0400, nullptr},
      {std::string(31, 'a'), 0600, "invalid supervisor token"},
      {kToken + "\n", 0600, "invalid supervisor token"},
      {"tok en" + std::string(30, 'a'), 0600, "invalid supervisor token"},
      {"t\xc3\xa9" + std::string(30, 'a'), 0600, "invalid supervisor token"},
      {std::string(512, '~'), 0600, nullptr},
      {std::string(513, '~'), 0600, "unsafe or oversized bootstrap file"},
  };
  for (const Case& c : cases) {
    // Each case starts without the token file left by the one before, whose mode may be read-only.
    fs::remove(token_path_);
    PutToken(c.token, c.mode);
    auto got = Load(Yaml());
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace agentx::bootstrap
