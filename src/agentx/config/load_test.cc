/*
 * Exercises Load and LoadPartial on real files in a temporary directory, both plain YAML and
 * encrypted. Encrypted cases first save a key as agent.key beside the config, because loading
 * takes only the config's path and finds the key there. Failures are mostly compared as whole
 * messages, so a changed prefix or wording breaks these tests. The last test loads the example
 * config.
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/config/config.h"
#include "agentx/config/config_test_util.h"

namespace agentx::config {
namespace {
namespace load_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

const std::string kKey(32, '\x5a');

TEST(LoadTest, PlainFile) {
  TempDir dir;
  const std::string path = dir.Write("agent-config.yaml", testing::kValidYAML);
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->agent_id, "agent-1");
  EXPECT_EQ(c->poll_interval, 500ms);  // defaulted
  EXPECT_EQ(c->source.password, "db-secret");
}

TEST(LoadTest, Failures) {
  TempDir dir;
  const std::string missing = dir.File("none.yaml");
  EXPECT_EQ(LoadPartial(missing).error().Message(),
            "config 파일 읽기 실패: 설정 파일 읽기 실패: open " + missing + ": no such file or directory");

  // A bare 500 has no unit, so it is refused as a duration; the message gives the line and the
  // key.
  const std::string bad = dir.Write("bad.yaml", "poll_interval: 500\n");
  EXPECT_EQ(LoadPartial(bad).error().Message(),
            "config YAML 파싱 실패: yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!int into time.Duration (poll_interval)");

  // LoadPartial skips validation; Load returns the rule's message unprefixed.
  const std::string empty = dir.Write("empty.yaml", "");
  auto partial = LoadPartial(empty);
  ASSERT_TRUE(partial);
  // An empty file still gets plain defaults, here 500 for a batch size of zero.
  EXPECT_EQ(partial->batch_size, 500);
  // The same file fails in Load because agent_id has no default.
  EXPECT_EQ(Load(empty).error().Message(), "agent_id 필수");
}

TEST(LoadTest, EncryptedFileAnyCase) {
  TempDir dir;
  ASSERT_TRUE(cfgcrypt::SaveKey(dir.File("agent.key"), kKey));
  // The extension is matched without regard to case, and all three names use the same key file.
  for (const char* name : {"agent-config.enc", "agent-config.ENC", "agent-config.Enc"}) {
    auto enc = cfgcrypt::Encrypt(kKey, testing::kValidYAML);
    ASSERT_TRUE(enc);
    const std::string path = dir.Write(name, *enc);
    auto c = Load(path);
    ASSERT_TRUE(c) << name << ": " << c.error().Message();
    EXPECT_EQ(c->source.password, "db-secret") << name;
  }
  // ".enc" followed by another extension is a plain file.
  const std::string plain = dir.Write("agent-config.enc.yaml", testing::kValidYAML);
  // Trying to decrypt this plain YAML would fail, so success shows that only the last extension
  // counts.
  EXPECT_TRUE(Load(plain));
}

TEST(LoadTest, EncryptedFailures) {
  TempDir dir;
  auto enc = cfgcrypt::Encrypt(kKey, testing::kValidYAML).value();
  const std::string path = dir.Write("agent-config.enc", enc);

  // Must run before any key is saved, since it expects agent.key to be absent.
  EXPECT_EQ(LoadPartial(path).error().Message(),
            "config 파일 읽기 실패: 암호화 설정 로드 시 키 필요: 키 파일 읽기 실패: open " + dir.File("agent.key") +
                ": no such file or directory");

  // The wrong key has the right length, 32 bytes, so the failure comes from decryption and not
  // from reading the key.
  ASSERT_TRUE(cfgcrypt::SaveKey(dir.File("agent.key"), std::string(32, '\x01')));
  EXPECT_EQ(LoadPartial(path).error().Message(),
            "config 파일 읽기 실패: 복호화 실패 (키 불일치 또는 데이터 손상): cipher: message authentication failed");

  // Restores the right key first, leaving the damaged data as the only cause of the next failure.
  ASSERT_TRUE(cfgcrypt::SaveKey(dir.File("agent.key"), kKey));
  // Flips one bit in the middle of the data; the message is the same as for a wrong key.
  enc[enc.size() / 2] ^= 0x40;
  dir.Write("agent-config.enc", enc);
  EXPECT_EQ(LoadPartial(path).error().Message(),
            "config 파일 읽기 실패: 복호화 실패 (키 불일치 또는 데이터 손상): cipher: message authentication failed");
}

// Decrypted text is secret: a YAML error in it must not quote it.
TEST(LoadTest, DecryptedTextNeverReachesTheError) {
  TempDir dir;
  ASSERT_TRUE(cfgcrypt::SaveKey(dir.File("agent.key"), kKey));
  // Each text fails in its own way with the secret at the point of error: an unknown escape, a
  // list for a text, a second ": " in a plain value, and a word for a number.
  for (const char* yaml : {"source:\n  password: \"hunter2\\q\"\n", "source:\n  password: [hunter2]\n",
                           "gateway:\n  token: hunter2: x\n", "source: {port: hunter2}\n"}) {
    const std::string path = dir.Write("agent-config.enc", cfgcrypt::Encrypt(kKey, yaml).value());
    auto c = LoadPartial(path);
    ASSERT_FALSE(c) << yaml;
    // The prefix shows that decryption worked and that the error came from the YAML step.
    EXPECT_THAT(c.error().Message(), HasSubstr("config YAML 파싱 실패: yaml: ")) << yaml;
    EXPECT_THAT(c.error().Message(), Not(HasSubstr("hunter2"))) << yaml;
  }
}

TEST(LoadTest, ShippedExampleLoads) {
  // Load also validates, so the example has to be a usable config and not just readable YAML.
  auto c = Load(std::string(KVEL_EXAMPLES_DIR) + "/agent-config.yaml");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->source.db_type, "mariadb");
  EXPECT_FALSE(c->control.enabled);
  auto profiles = c->SourceConfigs();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->size(), 1u);
}

}  // namespace load_test
}  // namespace
}  // namespace agentx::config
