/*
 * Checks encryption, key storage and path handling against real files in throwaway directories.
 * Error texts are compared in full, so rewording a message or its wrapped cause fails here. Most
 * cases share one fixed key, and the raw helpers bypass the tested functions, so what lands on
 * disk is judged independently of the loaders.
 */
#include "agentx/cfgcrypt/cfgcrypt.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentx::cfgcrypt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs this mutable copy.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgcrypt-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteRaw(const std::string& path, const std::string& data) {
  // The temporary stream flushes and closes at the end of this statement, so the bytes can be read
  // back on return.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file-type bits, so a regular file's 0100600 compares equal to 0600.
  return st.st_mode & 0777;
}

const std::string kKey(32, '\x42');

TEST(CfgCryptTest, RoundTripUsesFreshNonces) {
  const std::string plain = "agent_id: a1\nsource:\n  password: hunter2\n";
  auto a = Encrypt(kKey, plain);
  auto b = Encrypt(kKey, plain);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), plain.size() + 28);
  // Same key and same text: only the nonce drawn in each call makes the outputs differ, and GCM
  // loses its protection when a nonce repeats under one key.
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, Not(HasSubstr("hunter2")));
  EXPECT_EQ(Decrypt(kKey, *a).value(), plain);
  EXPECT_EQ(Decrypt(kKey, *b).value(), plain);
}

TEST(CfgCryptTest, EmptyPlaintextIs28Bytes) {
  auto enc = Encrypt(kKey, "");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), 28u);
  EXPECT_EQ(Decrypt(kKey, *enc).value(), "");
}

TEST(CfgCryptTest, DecryptFailures) {
  const std::string auth = "복호화 실패 (키 불일치 또는 데이터 손상): cipher: message authentication failed";
  auto enc = Encrypt(kKey, "hello config").value();
  std::string wrong_key(32, '\x43');
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string want;
  };
  // Only input shorter than the nonce gets the length message. 20 bytes pass that check but leave
  // 8 after the nonce, less than a tag, and count as an authentication failure like a wrong key.
  std::vector<Case> cases = {
      {"wrong key", wrong_key, enc, auth},
      {"11 bytes", kKey, std::string(11, 'x'), "암호문이 너무 짧음: 11 (최소: 12)"},
      {"20 bytes", kKey, std::string(20, 'x'), auth},
      {"truncated tag", kKey, enc.substr(0, enc.size() - 1), auth},
      {"short key", std::string(31, 'k'), enc, "AES 블록 생성 실패: crypto/aes: invalid key size 31"},
  };
  // One flipped bit anywhere (nonce, ciphertext, tag) breaks authentication.
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, enc.size() - 17, enc.size() - 1}) {
    // The sealed text is 12 + 12 + 16 = 40 bytes, so the positions are the first and last nonce
    // byte (0, 11), the first and last ciphertext byte (12, 23) and the last tag byte (39). Each
    // turn damages a new copy, so flips never add up.
    std::string t = enc;
    t[pos] ^= 0x01;
    cases.push_back({"flipped bit", kKey, t, auth});
  }
  for (const Case& c : cases) {
    auto got = Decrypt(c.key, c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(Encrypt(std::string(33, 'k'), "x").error().Message(),
            "AES 블록 생성 실패: crypto/aes: invalid key size 33");
}

TEST(CfgCryptTest, KeyFiles) {
  TempDir dir;
  const std::string path = dir.File("agent.key");

  auto gen = GenerateKey();
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->size(), 32u);
  EXPECT_NE(*gen, GenerateKey().value());

  EXPECT_EQ(SaveKey(path, std::string(31, 'k')).error().Message(), "잘못된 키 크기: 31 (필요: 32)");
  EXPECT_FALSE(std::filesystem::exists(path)) << "a refused key must not touch the file";

  // An existing, wider file is truncated and narrowed to 0600.
  WriteRaw(path, std::string(100, 'z'));
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveKey(path, kKey));
  EXPECT_EQ(ModeOf(path), 0600u);
  // Without truncation 68 of the old 100 bytes would follow the key, and LoadKey would refuse the
  // file.
  EXPECT_EQ(ReadRaw(path), kKey);
  EXPECT_EQ(LoadKey(path).value(), kKey);

  for (size_t n : {31u, 33u}) {
    WriteRaw(path, std::string(n, 'k'));
    EXPECT_EQ(LoadKey(path).error().Message(), "잘못된 키 크기: " + std::to_string(n) + " (필요: 32)");
  }
  const std::string missing = dir.File("none.key");
  EXPECT_EQ(LoadKey(missing).error().Message(), "키 파일 읽기 실패: open " + missing + ": no such file or directory");
}

TEST(CfgCryptTest, EnsureKeyCreatesOnceAndNeverReplaces) {
  TempDir dir;
  const std::string path = dir.File("agent.key");
  auto first = EnsureKey(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(ModeOf(path), 0600u);
  auto second = EnsureKey(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(ReadRaw(path), first->key);

  // A damaged key file has to surface as an error: a silent replacement would leave files
  // encrypted under the old key unreadable.
  WriteRaw(path, "short");
  EXPECT_EQ(EnsureKey(path).error().Message(), "잘못된 키 크기: 5 (필요: 32)");
  EXPECT_EQ(ReadRaw(path), "short");
}

// Runs racing to create the key all end up with the one key on disk, so a
// file encrypted by any of them can be decrypted.
TEST(CfgCryptTest, ConcurrentEnsureKeyAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    // A new directory each round, because the race exists only while the key file is absent.
    TempDir dir;
    const std::string path = dir.File("agent.key");
    constexpr int kRuns = 8;
    // Every slot starts as a failure, so a run that stored nothing is caught below. Each thread
    // writes its own slot, which needs no lock.
    std::vector<base::Result<EnsuredKey>> got(kRuns, base::Fail(base::NewError("not run")));
    std::atomic<int> ready{0};
    {
      // jthread joins in its destructor, so leaving this scope waits for every run before the
      // results are read.
      std::vector<std::jthread> runs;
      for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
          // Spinning until all eight have arrived releases them together, so that their calls are
          // likely to overlap.
          ++ready;
          while (ready.load() < kRuns) std::this_thread::yield();
          got[i] = EnsureKey(path);
        });
      }
    }
    int created = 0;
    for (const auto& r : got) {
      ASSERT_TRUE(r) << r.error().Message();
      // Comparing with the disk catches a loser of the race that returns the key it generated
      // instead of the winner's.
      EXPECT_EQ(r->key, ReadRaw(path));
      created += r->created ? 1 : 0;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(ModeOf(path), 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")), {}), 1);
  }
}

TEST(CfgCryptTest, EncryptDecryptFiles) {
  TempDir dir;
  const std::string src = dir.File("agent-config.yaml");
  const std::string dst = dir.File("agent-config.enc");
  WriteRaw(src, "agent_id: a1\n");
  ASSERT_TRUE(EncryptFile(kKey, src, dst));
  EXPECT_EQ(ModeOf(dst), 0644u);
  EXPECT_EQ(ReadRaw(dst).size(), 13u + 28u);
  EXPECT_EQ(DecryptFile(kKey, dst).value(), "agent_id: a1\n");

  const std::string missing = dir.File("missing.yaml");
  EXPECT_EQ(EncryptFile(kKey, missing, dst).error().Message(),
            "소스 파일 읽기 실패: open " + missing + ": no such file or directory");
  EXPECT_EQ(DecryptFile(kKey, missing).error().Message(),
            "암호화 파일 읽기 실패: open " + missing + ": no such file or directory");
}

TEST(CfgCryptTest, PathRules) {
  // Only the last extension counts, so conf.enc.yaml is plain and maps to conf.enc.enc, and the
  // dot in agent.d, before the last slash, starts no extension. EncPath keeps the directory as
  // spelled, while KeyPath tidies it: dir//sub/./c.enc gives dir/sub/agent.key.
  struct {
    std::string path;
    bool encrypted;
    std::string enc_path;
    std::string key_path;
  } cases[] = {
      {"agent-config.yaml", false, "agent-config.enc", "agent.key"},
      {"agent-config.enc", true, "agent-config.enc", "agent.key"},
      {"AGENT-CONFIG.ENC", true, "AGENT-CONFIG.enc", "agent.key"},
      {"/etc/agent/config.Enc", true, "/etc/agent/config.enc", "/etc/agent/agent.key"},
      {"conf.enc.yaml", false, "conf.enc.enc", "agent.key"},
      {"/etc/agent.d/config", false, "/etc/agent.d/config.enc", "/etc/agent.d/agent.key"},
      {"dir//sub/./c.enc", true, "dir//sub/./c.enc", "dir/sub/agent.key"},
      {"/c.enc", true, "/c.enc", "/agent.key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEncrypted(c.path), c.encrypted) << c.path;
    EXPECT_EQ(EncPath(c.path), c.enc_path) << c.path;
    EXPECT_EQ(KeyPath(c.path), c.key_path) << c.path;
  }
}

TEST(CfgCryptTest, LoadConfigData) {
  TempDir dir;
  const std::string key_path = dir.File("agent.key");
  const std::string plain_path = dir.File("agent-config.yaml");
  const std::string enc_path = dir.File("agent-config.ENC");
  const std::string text = "source:\n  password: hunter2\n";
  WriteRaw(plain_path, text);
  ASSERT_TRUE(SaveKey(key_path, kKey));
  ASSERT_TRUE(EncryptFile(kKey, plain_path, enc_path));

  EXPECT_EQ(LoadConfigData(plain_path, key_path).value(), text);
  EXPECT_EQ(LoadConfigData(enc_path, key_path).value(), text);

  // An encrypted name is never read as plain text, even without a key.
  auto no_key = LoadConfigData(enc_path, dir.File("other.key"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "암호화 설정 로드 시 키 필요: 키 파일 읽기 실패: open " + dir.File("other.key") +
                                          ": no such file or directory");

  // Replaces the key but not the ciphertext, so loading gets as far as authentication and fails
  // there.
  ASSERT_TRUE(SaveKey(key_path, std::string(32, '\x07')));
  auto wrong = LoadConfigData(enc_path, key_path);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "복호화 실패 (키 불일치 또는 데이터 손상): cipher: message authentication failed");

  EXPECT_EQ(LoadConfigData(dir.File("none.yaml"), key_path).error().Message(),
            "설정 파일 읽기 실패: open " + dir.File("none.yaml") + ": no such file or directory");
}

}  // namespace
}  // namespace agentx::cfgcrypt
