/*
 * Runs Installer::Install against a fake systemctl and inspects the unit file it leaves behind.
 * The fixture gives each test its own directory with the fake program, a call log and a units
 * directory, and puts the fake first on PATH, where RunProcess looks up "systemctl". One test
 * covers replacing a symbolic link, the other goes through a table of values that must be refused
 * or escaped.
 */
#include "agentx/service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/fakesystemctl/fake_systemctl.h"

namespace agentx::service {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/service-XXXXXX";
    // mkdtemp fills in the X characters inside tmpl and returns a pointer to that same buffer; the
    // assignment copies the text before tmpl goes away.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // "/" binds tighter than "+", so an expression such as dir_ / "bin" + ":" joins the path first
  // and then appends the colon.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// systemctl runs in the working directory, so it must exist.
Config BaseConfig(const std::string& work_dir) {
  Config c;
  c.ServiceName = "msg-agent";
  c.ExePath = "/opt/kvel/kvel-agent";
  c.ConfigPath = "/etc/kvel/agent-config.yaml";
  c.WorkDir = work_dir;
  // Fills User, Description and the bootstrap name, which Install needs in order to pass its
  // checks.
  return NormalizeConfig(c);
}

// systemctl is the fake, first on PATH, for the whole test binary.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directories(dir_ / "bin"));
    ASSERT_TRUE(fs::create_directories(dir_ / "units"));
    ASSERT_TRUE(fakesystemctl::Install(dir_ / "bin", dir_ / "calls.log").has_value());
    // PATH belongs to the whole process, so the old value is kept for TearDown to put back. It
    // also stays behind the fake's directory in the new value.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (dir_ / "bin" + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(ServiceTest, UnitIsWrittenAsANewFileNeverThroughALink) {
  // A masked unit is a link to /dev/null; here a link to a file we can watch.
  const std::string unit = dir_ / "units/msg-agent.service";
  // The temporary stream closes at the end of the statement, so the text is on disk before Install
  // runs.
  std::ofstream(dir_ / "target") << "masked";
  chmod((dir_ / "target").c_str(), 0600);
  fs::create_symlink(dir_ / "target", unit);

  std::ostringstream out;
  Installer inst(BaseConfig(dir_ / "units"), out, dir_ / "units");
  auto st = inst.Install();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Read(dir_ / "target"), "masked");
  struct stat t {};
  ASSERT_EQ(lstat((dir_ / "target").c_str(), &t), 0);
  EXPECT_EQ(t.st_mode & 07777, 0600u);  // the link's target was not chmodded
  struct stat u {};
  // lstat does not follow links: a regular file here proves that the link itself was replaced.
  ASSERT_EQ(lstat(unit.c_str(), &u), 0);
  EXPECT_TRUE(S_ISREG(u.st_mode));
  EXPECT_EQ(u.st_mode & 07777, 0644u);
  EXPECT_EQ(Read(unit), RenderUnit(BaseConfig(dir_ / "units")));
}

TEST_F(ServiceTest, ValuesThatWouldChangeTheUnitAreRefusedOrEscaped) {
  // Each case overrides one Config field through a member pointer and names either the exact error
  // or the line expected in the unit. In "agent %H %%" each percent sign is doubled by itself,
  // which gives "agent %%H %%%%".
  struct {
    std::string name;
    std::string Config::*field;
    std::string value;
    std::string want_error;  // empty: installed
    std::string want_line;   // the line the value must give
  } cases[] = {
      {"uid 0", &Config::User, "0", "Agent service user must be dedicated and non-privileged", ""},
      {"uid 0 with zeros", &Config::User, " 000 ", "Agent service user must be dedicated and non-privileged", ""},
      {"root", &Config::User, "Root", "Agent service user must be dedicated and non-privileged", ""},
      {"a plain uid", &Config::User, "1001", "", "User=1001\n"},
      {"trailing backslash joins the next line", &Config::User, "svc\\", "User 값이 역슬래시(\\)로 끝납니다", ""},
      {"trailing backslash in the description", &Config::Description, "agent \\",
       "Description 값이 역슬래시(\\)로 끝납니다", ""},
      {"specifier in the description", &Config::Description, "agent %H %%", "", "Description=agent %%H %%%%\n"},
      {"specifier in the user", &Config::User, "svc%u", "", "User=svc%%u\n"},
      {"specifier in the working directory", &Config::WorkDir, dir_ / "w%i", "", "WorkingDirectory=" + dir_ / "w%%i\n"},
      {"specifier and variable in the program", &Config::ExePath, "/opt/%n/$HOME/kvel-agent", "",
       "ExecStart=/opt/%%n/$$HOME/kvel-agent run\n"},
      {"specifier in the configuration path", &Config::ConfigPath, "/etc/%h.yaml", "",
       "Environment=AGENT_CONFIG=/etc/%%h.yaml\n"},
  };
  // One case uses this as its WorkDir, and RunProcess refuses a directory that does not exist. On
  // disk the name has a single "%"; only the unit doubles it.
  ASSERT_TRUE(fs::create_directories(dir_ / "w%i"));
  for (const auto& c : cases) {
    Config cfg = BaseConfig(dir_ / "units");
    cfg.*c.field = c.value;
    std::ostringstream out;
    Installer inst(cfg, out, dir_ / "units");
    auto st = inst.Install();
    const std::string unit = dir_ / "units/msg-agent.service";
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
      // Holds only if the checks come before the write and the previous case has removed its unit,
      // as the end of the loop does.
      EXPECT_FALSE(fs::exists(unit)) << c.name;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    // The newline in front ties the match to the start of a line, and want_line brings its own at
    // the end, so the whole line must agree.
    EXPECT_NE(Read(unit).find("\n" + c.want_line), std::string::npos) << c.name << "\n" << Read(unit);
    fs::remove(unit);
  }
}

}  // namespace
}  // namespace agentx::service
