// A configuration file larger than any real one is refused before it is
// parsed (the parser's time grows faster than linearly with the keys).
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/config/config.h"
#include "agentx/config/config_test_util.h"

namespace agentx::config {
namespace {
namespace size_limit_test {

using testing::TempDir;

constexpr size_t kLimit = size_t{1} << 20;
const char kTooLarge[] = "config 파일 읽기 실패: 설정 파일이 너무 큽니다: 최대 1 MiB(1048576 바이트)";

// A valid configuration padded with a comment to exactly `size` bytes.
std::string Padded(size_t size) {
  std::string yaml = testing::kValidYAML;
  yaml += "#";
  yaml.append(size - yaml.size() - 1, 'x');
  yaml += "\n";
  return yaml;
}

TEST(SizeLimitTest, PlainAndEncryptedFiles) {
  TempDir dir;
  const std::string key(32, '\x5a');
  ASSERT_TRUE(cfgcrypt::SaveKey(dir.File("agent.key"), key).has_value());
  struct {
    std::string name;
    size_t size;
    bool encrypted;
    bool ok;
  } cases[] = {
      {"plain at the limit", kLimit, false, true},     {"plain one byte over", kLimit + 1, false, false},
      {"encrypted at the limit", kLimit, true, true},  {"encrypted one byte over", kLimit + 1, true, false},
      {"encrypted far over", 3 * kLimit, true, false},
  };
  for (const auto& c : cases) {
    std::string path;
    if (c.encrypted) {
      auto sealed = cfgcrypt::Encrypt(key, Padded(c.size));
      ASSERT_TRUE(sealed.has_value());
      path = dir.Write("agent-config.enc", *sealed);
    } else {
      path = dir.Write("agent-config.yaml", Padded(c.size));
    }
    auto got = LoadPartial(path);
    if (c.ok) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), kTooLarge) << c.name;
    }
  }
}

TEST(SizeLimitTest, HugeFileIsRefusedWithoutReadingIt) {
  TempDir dir;
  const std::string path = dir.Write("agent-config.yaml", testing::kValidYAML);
  ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);  // sparse: costs no disk
  auto got = LoadPartial(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), kTooLarge);
}

}  // namespace size_limit_test
}  // namespace
}  // namespace agentx::config
