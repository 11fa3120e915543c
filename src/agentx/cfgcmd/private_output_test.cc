// decrypt-config --output and edit-config write the plain token and password:
// never through a link planted at the path, never readable by others.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agentx/cfgcmd/cfgcmd.h"
#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/config/config.h"

namespace agentx::cfgcmd {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/cfgcmd-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

const char kPlain[] =
    "agent_id: sec-test\n"
    "gateway:\n  host: gw.example.test\n  port: 9443\n  token: \"tok-SECRET\"\n"
    "source:\n  db_type: postgres\n  host: 127.0.0.1\n  port: 5432\n  database: msgdb\n"
    "  username: agent\n  password: \"pw-SECRET\"\n"
    "table: msg_queue\n"
    "field_map:\n  seq: id\n  status: st\n  msg_type: mt\n  phone: dest\n  callback: cb\n  message: body\n"
    "status_values:\n  pending: P\n  claimed: C\n  sent: S\n  done: D\n  failed: F\n";

// What stands at the output path before the command writes, and what the
// file there must look like afterwards.
struct Planted {
  std::string name;
  bool symlink;      // a link to a world-readable victim file
  mode_t existing;   // else an existing file of this mode (0: none)
  mode_t want_mode;  // mode of the written file
};

const Planted kPlanted[] = {
    {"symlink to a readable file", true, 0, 0600},
    {"world-readable file", false, 0644, 0640},
    {"group-readable file", false, 0640, 0640},
    {"no file", false, 0, 0600},
};

TEST(PrivateOutputTest, DecryptConfigOutput) {
  for (const auto& c : kPlanted) {
    TempDir dir;
    ASSERT_TRUE(cfgcrypt::EnsureKey(dir / "agent.key").has_value());
    Write(dir / "agent-config.yaml", kPlain, 0600);
    auto key = cfgcrypt::LoadKey(dir / "agent.key");
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(cfgcrypt::EncryptFile(*key, dir / "agent-config.yaml", dir / "agent-config.enc").has_value());
    const std::string out_path = dir / "out.yaml";
    Write(dir / "victim", "victim", 0644);
    if (c.symlink) fs::create_symlink(dir / "victim", out_path);
    if (c.existing != 0) Write(out_path, "old", c.existing);

    std::ostringstream out, err;
    EXPECT_EQ(RunDecryptConfig({"--config", dir / "agent-config.enc", "--output", out_path}, out, err), 0)
        << c.name << ": " << err.str();
    EXPECT_EQ(Read(dir / "victim"), "victim") << c.name;
    EXPECT_FALSE(fs::is_symlink(out_path)) << c.name;
    EXPECT_EQ(Read(out_path), kPlain) << c.name;
    EXPECT_EQ(Mode(out_path), c.want_mode) << c.name;
  }
}

TEST(PrivateOutputTest, EditConfigSave) {
  for (const auto& c : kPlanted) {
    if (c.existing == 0 && !c.symlink) continue;  // the editor needs a file to load
    TempDir dir;
    const std::string path = dir / "agent-config.yaml";
    Write(dir / "victim", kPlain, 0644);
    if (c.symlink) {
      fs::create_symlink(dir / "victim", path);
    } else {
      Write(path, kPlain, c.existing);
    }
    auto cfg = config::LoadPartial(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    std::istringstream in("");  // end of input: save and leave
    std::ostringstream out;
    Prompter p(in, out);
    auto st = EditConfig(*cfg, path, p);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(Read(dir / "victim"), kPlain) << c.name;
    EXPECT_FALSE(fs::is_symlink(path)) << c.name;
    EXPECT_NE(Read(path).find("pw-SECRET"), std::string::npos) << c.name;
    EXPECT_EQ(Mode(path), c.want_mode) << c.name;
  }
}

}  // namespace
}  // namespace agentx::cfgcmd
