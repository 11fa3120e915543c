#include "testing/fakesystemctl/fake_systemctl.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "testing/fakesystemctl/manager/manager.h"
#include "testing/fakesystemctl/manager/unit_file.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace fakesystemctl {
namespace {

using testsupport::Eventually;

// The temporary stream is closed at the end of its statement, so the text is on file before chmod
// sets the mode, which the umask does not touch.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string Read(const std::string& path) {
  // A missing file reads as empty, which lets callers poll for a file that is not there yet.
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// KEY=value lines of a facts file the test service writes.
std::map<std::string, std::string> Facts(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    // Split at the first = only, so a value may hold more of them; lines without one are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

bool Alive(long pid) {
  // 0 and negative pids are refused first, because kill would take them as process groups.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which may itself hold blanks or parentheses, hence
  // the search for the last one: in "42 (sh) Z 1" it is at index 6 and the state at 8. A zombie
  // still accepts signal 0 but counts as ended here.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A service that records who and where it is, starts a child that would
// outlive it, and waits.
constexpr const char* kService =
    "#!/bin/sh\n"
    "out=\"$1\"\n"
    "sleep 1000 &\n"
    "{ echo \"pid=$$\"; echo \"child=$!\"; echo \"uid=$(id -u)\"; echo \"cwd=$(pwd)\"; env; } > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n"
    "wait\n";

// Gives each test its own unit directory and manager; a fatal failure in SetUp keeps the test body
// from running.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "units").c_str(), 0755);
    auto m = ServiceManager::Create(dir_ / "fake", dir_ / "units");
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    Write(dir_ / "svc.sh", kService, 0755);
  }

  std::string Unit(const std::string& name) const { return dir_ / "units/" + name; }

  // The result holds standard output and standard error together, so error texts can be compared
  // as well.
  std::string Run(const std::vector<std::string>& args, int* status = nullptr) const {
    std::string out;
    const int s = manager_->Systemctl(args, &out);
    if (status) *status = s;
    return out;
  }

  // Declared before manager_ and so destroyed after it: units are stopped while their state
  // directory still exists.
  testsupport::TempDir dir_{"fakesystemctl"};
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ManagerTest, StartRunsExecStartWithDropInsAndStopEndsEverything) {
  // /bin/false must not run, because the drop-in replaces it. The leading - on EnvironmentFile
  // marks the file as optional and comes back below as ignore_errors=yes.
  Write(Unit("agent.service"),
        "[Unit]\nDescription=test\nRequires=b.service\nWants=\nAfter=network.target b.service\n"
        "[Service]\nExecStart=/bin/false\n"
        "Environment=\"GREETING=hello world\" AGENT_CONFIG=/etc/agent/config.yaml\n"
        "EnvironmentFile=-" +
            (dir_ / "env") +
            "\n"
            "WorkingDirectory=" +
            dir_.path() +
            "\nRestart=on-failure\nRestartSec=5\n"
            "[Install]\nWantedBy=multi-user.target\n");
  Write(dir_ / "env", "# comment\nFROM_FILE='yes'\n");
  ::mkdir(Unit("agent.service.d").c_str(), 0755);
  // The empty ExecStart clears the command from the main file; without it the unit would have two
  // commands, which a simple service refuses. Environment adds up instead.
  Write(Unit("agent.service.d/50-x.conf"), "[Service]\nExecStart=\nExecStart=\"" + (dir_ / "svc.sh") + "\" \"" +
                                               (dir_ / "facts") + "\"\nEnvironment=EXTRA=1\n");

  int status = -1;
  // A name without a suffix means the .service unit, and 3 is the status for a unit that is not
  // active.
  Run({"is-active", "--quiet", "agent"}, &status);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(Run({"start", "agent"}, &status), "");
  ASSERT_EQ(status, 0);
  // The service writes under a temporary name and renames it, so the first non-empty read has the
  // whole file.
  ASSERT_TRUE(Eventually([&] { return !Facts(dir_ / "facts").empty(); }));
  auto facts = Facts(dir_ / "facts");
  const long main_pid = manager_->MainPID("agent");
  // The pid is the script's own $$, so the match shows that MainPID is the service itself and not
  // a helper around it.
  EXPECT_EQ(std::to_string(main_pid), facts["pid"]);
  EXPECT_EQ(facts["cwd"], dir_.path());
  EXPECT_EQ(facts["GREETING"], "hello world");
  EXPECT_EQ(facts["EXTRA"], "1");
  EXPECT_EQ(facts["FROM_FILE"], "yes");
  EXPECT_EQ(facts["AGENT_CONFIG"], "/etc/agent/config.yaml");
  EXPECT_EQ(facts["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(facts.count("TMPDIR"), 0u) << "the service must not inherit the caller's environment";

  Run({"is-active", "--quiet", "agent.service"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Run({"is-active", "agent"}), "active\n");
  // A second start of a running unit changes nothing.
  Run({"start", "agent"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(manager_->MainPID("agent"), main_pid);

  // The unit sets no start limit, so 5 and 10s are the defaults; RestartSec=5 is shown as 5s, and
  // an unknown property prints an empty line.
  const std::map<std::string, std::string> want = {
      {"MainPID", std::to_string(main_pid)},
      {"ActiveState", "active"},
      {"FragmentPath", Unit("agent.service")},
      {"DropInPaths", Unit("agent.service.d/50-x.conf")},
      {"WorkingDirectory", dir_.path()},
      {"User", ""},
      {"Environment", "\"GREETING=hello world\" AGENT_CONFIG=/etc/agent/config.yaml EXTRA=1"},
      {"EnvironmentFiles", (dir_ / "env") + " (ignore_errors=yes)"},
      {"Requires", "b.service"},
      {"Wants", ""},
      {"After", "network.target b.service"},
      {"UnitFileState", "disabled"},
      {"Restart", "on-failure"},
      {"RestartUSec", "5s"},
      {"StartLimitBurst", "5"},
      {"StartLimitIntervalUSec", "10s"},
      {"NoSuchProperty", ""},
  };
  for (const auto& [prop, value] : want) {
    EXPECT_EQ(Run({"show", "agent", "--property=" + prop, "--value", "--no-pager"}), value + "\n") << prop;
  }
  const std::string exec = Run({"show", "agent", "--property=ExecStart", "--value"});
  EXPECT_TRUE(exec.starts_with("{ path=" + (dir_ / "svc.sh") + " ; argv[]=" + (dir_ / "svc.sh") + " " +
                               (dir_ / "facts") + " ; "))
      << exec;

  Run({"stop", "agent"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Alive(main_pid));
  EXPECT_FALSE(Alive(std::stol(facts["child"]))) << "stop must end the processes below the main one";
  EXPECT_EQ(Run({"is-active", "agent"}, &status), "inactive\n");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(manager_->MainPID("agent"), 0);

  auto calls = manager_->Calls();
  ASSERT_FALSE(calls.empty());
  // The log line starts with the working directory, so only the part from the tab on is compared.
  EXPECT_TRUE(calls.front().ends_with("\tis-active --quiet agent")) << calls.front();
}

// The first start loads the unit; a drop-in written later stays unseen until daemon-reload, even
// after a stop.
TEST_F(ManagerTest, StartUsesTheConfigurationOfTheLastReload) {
  Write(Unit("agent.service"), "[Service]\nExecStart=" + (dir_ / "svc.sh") + " " + (dir_ / "first") + "\n");
  int status = -1;
  Run({"start", "agent"}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(Eventually([&] { return !Facts(dir_ / "first").empty(); }));
  Run({"stop", "agent"});

  ::mkdir(Unit("agent.service.d").c_str(), 0755);
  Write(Unit("agent.service.d/99-x.conf"),
        "[Service]\nExecStart=\nExecStart=" + (dir_ / "svc.sh") + " " + (dir_ / "second") + "\n");
  EXPECT_EQ(Run({"show", "agent", "--property=DropInPaths", "--value"}), "\n") << "not reloaded yet";
  Run({"daemon-reload"}, &status);
  EXPECT_EQ(status, 0);
  Run({"start", "agent"}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(Eventually([&] { return !Facts(dir_ / "second").empty(); }));
  Run({"stop", "agent"});

  // A unit without a file cannot start or stop; two ExecStart lines are a
  // bad setting for a simple service.
  EXPECT_EQ(Run({"start", "missing"}, &status), "Failed to start missing.service: Unit missing.service not found.\n");
  EXPECT_EQ(status, 5);
  Run({"stop", "missing"}, &status);
  EXPECT_EQ(status, 5);
  // This unit is new to the manager and is read without a reload. Its status 1 differs from the 5
  // for a unit with no file.
  Write(Unit("two.service"), "[Service]\nExecStart=/bin/true\nExecStart=/bin/true\n");
  Run({"start", "two"}, &status);
  EXPECT_EQ(status, 1);
}

TEST_F(ManagerTest, RestartPolicyAndStartLimit) {
  Write(dir_ / "once.sh", "#!/bin/sh\necho run >> \"$1\"\nexit 1\n", 0755);
  // The limit of 3 starts within 60 s counts the first one too: one manual start and two restarts
  // 20 ms apart give three runs, and the next restart is refused, which leaves the unit failed.
  Write(Unit("flaky.service"), "[Unit]\nStartLimitBurst=3\nStartLimitIntervalSec=60\n[Service]\nExecStart=" +
                                   (dir_ / "once.sh") + " " + (dir_ / "runs") + "\nRestart=always\nRestartSec=20ms\n");
  int status = -1;
  Run({"start", "flaky"}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(Eventually([&] { return Run({"is-active", "flaky"}) == "failed\n"; }));
  EXPECT_EQ(Read(dir_ / "runs"), "run\nrun\nrun\n");
  EXPECT_EQ(Run({"show", "flaky", "--property=SubState", "--value"}), "failed\n");

  // Without a restart policy a failing service ends failed after one run,
  // and a clean exit ends inactive.
  Write(Unit("plain.service"), "[Service]\nExecStart=" + (dir_ / "once.sh") + " " + (dir_ / "plain") + "\n");
  Run({"start", "plain"}, &status);
  ASSERT_TRUE(Eventually([&] { return Run({"is-active", "plain"}) == "failed\n"; }));
  EXPECT_EQ(Read(dir_ / "plain"), "run\n");
  Write(Unit("clean.service"), "[Service]\nExecStart=/bin/true\n");
  Run({"start", "clean"}, &status);
  ASSERT_TRUE(Eventually([&] { return Run({"show", "clean", "--property=SubState", "--value"}) == "dead\n"; }));

  // Stopping a unit that waits for its restart ends the wait.
  Write(Unit("slow.service"),
        "[Service]\nExecStart=" + (dir_ / "once.sh") + " " + (dir_ / "slow") + "\nRestart=always\nRestartSec=1h\n");
  Run({"start", "slow"}, &status);
  // With RestartSec=1h the unit stays in activating far longer than the test runs, so stop meets
  // it there.
  ASSERT_TRUE(Eventually([&] { return Run({"is-active", "slow"}) == "activating\n"; }));
  Run({"stop", "slow"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Run({"is-active", "slow"}), "inactive\n");
}

TEST_F(ManagerTest, FaultsAndEnablement) {
  Write(Unit("agent.service"), "[Service]\nExecStart=/bin/sleep 1000\n[Install]\nWantedBy=multi-user.target\n");
  Write(Unit("static.service"), "[Service]\nExecStart=/bin/sleep 1000\n");
  int status = -1;
  // The key names the full unit, though the call below says just agent.
  ASSERT_TRUE(manager_->SetFault("start@agent.service", 1, 4, "boom\n"));
  ASSERT_TRUE(manager_->SetFault("show:MainPID", -1, 1, "no bus\n"));
  EXPECT_EQ(Run({"start", "agent"}, &status), "boom\n");
  EXPECT_EQ(status, 4);
  EXPECT_EQ(Run({"is-active", "agent"}), "inactive\n");
  Run({"start", "agent"}, &status);
  EXPECT_EQ(status, 0) << "a fault of count 1 hits once";
  Run({"show", "agent", "--property=MainPID", "--value"}, &status);
  EXPECT_EQ(status, 1);
  Run({"show", "agent", "--property=MainPID", "--value"}, &status);
  EXPECT_EQ(status, 1) << "a fault of count -1 stays";
  manager_->ClearFault("show:MainPID");
  // The unit has been running since the second start, so its pid cannot be 0.
  EXPECT_NE(Run({"show", "agent", "--property=MainPID", "--value"}), "0\n");

  EXPECT_EQ(Run({"show", "agent", "--property=UnitFileState", "--value"}), "disabled\n");
  Run({"enable", "agent"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Run({"show", "agent", "--property=UnitFileState", "--value"}), "enabled\n");
  Run({"disable", "agent"}, &status);
  EXPECT_EQ(Run({"show", "agent", "--property=UnitFileState", "--value"}), "disabled\n");
  // Without an [Install] section enable succeeds but the state stays static.
  Run({"enable", "static"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Run({"show", "static", "--property=UnitFileState", "--value"}), "static\n");
  Run({"enable", "missing"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Run({"show", "missing", "--property=UnitFileState", "--value"}), "\n");
  manager_->StopAll();
  EXPECT_EQ(manager_->MainPID("agent"), 0);
}

TEST_F(ManagerTest, UnitsEndWithTheProcessThatSetTheManagerUp) {
  Write(Unit("orphan.service"), "[Service]\nExecStart=/bin/sleep 1000\nRestart=always\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child sets up a manager of its own and leaves through _exit, so no destructor runs and
  // nothing stops the unit explicitly.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // A test process that dies without its clean-up.
    auto m = ServiceManager::Create(dir_ / "owned", dir_ / "units");
    long pid = 0;
    if (m && (*m)->Systemctl({"start", "orphan"}) == 0) pid = (*m)->MainPID("orphan");
    [[maybe_unused]] ssize_t w = ::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a hang.
  long pid = 0;
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(owner, &status, 0);
  ASSERT_GT(pid, 0);
  // Restart=always must not bring the unit back, so the recorded state is checked besides the old
  // pid.
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  EXPECT_TRUE(Eventually([&] { return manager::MainPID(dir_ / "owned/state", "orphan") == 0; }));
}

TEST(PrivateMounts, UnitsUnderTheSystemDirectoryRunAsTheirUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace; CI runs as root";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account named nobody";
  // Copied out, since getpwnam returns static storage that a later lookup may overwrite.
  const uid_t nobody_uid = nobody->pw_uid;
  auto mounts = PrivateMounts::Enter();
  ASSERT_TRUE(mounts) << mounts.error().Message();
  // /srv becomes an empty tmpfs inside this namespace, and /etc/systemd/system then shows a
  // directory on it; the bind goes second because its source is made on the tmpfs.
  ASSERT_TRUE((*mounts)->Tmpfs("/srv"));
  ASSERT_EQ(::mkdir("/srv/units", 0755), 0);
  ASSERT_TRUE((*mounts)->Bind("/srv/units", PrivateMounts::kSystemUnitDir));
  Write("/srv/svc.sh", kService, 0755);
  ::mkdir("/srv/out", 0777);
  ::chmod("/srv/out", 0777);
  Write("/etc/systemd/system/agent.service",
        "[Service]\nExecStart=/srv/svc.sh /srv/out/facts\nUser=nobody\nWorkingDirectory=/srv/out\n");
  // Written through the bind target and read through the source, which shows both are one
  // directory.
  EXPECT_EQ(Read("/srv/units/agent.service").empty(), false);
  {
    // This scope ends the manager before the mounts holding its state go away.
    auto m = ServiceManager::Create("/srv/fake", PrivateMounts::kSystemUnitDir);
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_EQ((*m)->Systemctl({"start", "agent"}), 0);
    ASSERT_TRUE(Eventually([&] { return !Facts("/srv/out/facts").empty(); }))
        << Read("/srv/fake/state/units/agent.service/output.log");
    auto facts = Facts("/srv/out/facts");
    EXPECT_EQ(facts["uid"], std::to_string(nobody_uid));
    EXPECT_EQ(facts["USER"], "nobody");
    EXPECT_EQ(facts["cwd"], "/srv/out");
  }  // the manager stops its units
}

TEST(UnitFile, WordsAndTimespans) {
  struct Case {
    std::string in;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"a b  c", std::vector<std::string>{"a", "b", "c"}},
      {"\"/srv/a b/x\" run --config \"/c\"", std::vector<std::string>{"/srv/a b/x", "run", "--config", "/c"}},
      {"\"tab\\there\" '\\x41\\u00e9'", std::vector<std::string>{"tab\there", "A\xc3\xa9"}},
      {"a\"b c\"d", std::vector<std::string>{"ab cd"}},
      {"\"open", std::nullopt},
      {"bad\\q", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(manager::SplitWords(c.in), c.want) << c.in;

  // Values are in microseconds and a bare number means seconds: 1min 30s is 90 s, so 90000000.
  EXPECT_EQ(manager::ParseTimespan("5s"), 5000000);
  EXPECT_EQ(manager::ParseTimespan("5"), 5000000);
  EXPECT_EQ(manager::ParseTimespan("1min 30s"), 90000000);
  EXPECT_EQ(manager::ParseTimespan("250ms"), 250000);
  EXPECT_EQ(manager::ParseTimespan("soon"), std::nullopt);
  EXPECT_EQ(manager::FormatTimespan(100000), "100ms");
  EXPECT_EQ(manager::FormatTimespan(90000000), "1min 30s");
  EXPECT_EQ(manager::FormatTimespan(0), "0");
}

TEST(Scripted, RecordsCallsAndFailsTheScriptedVerb) {
  testsupport::TempDir dir("scripted");
  Behaviour b;
  b.fail_verb = "stop";
  b.fail_status = 3;
  ASSERT_TRUE(Install(dir.path(), dir / "log", b));
  EXPECT_EQ(::system((dir / "systemctl").append(" daemon-reload").c_str()), 0);
  // system returns a wait status and not the plain 3, so only non-zero is checked.
  EXPECT_NE(::system((dir / "systemctl").append(" stop x 2>/dev/null").c_str()), 0);
  auto calls = Calls(dir / "log");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].ends_with("\tstop x"));
}

}  // namespace
}  // namespace fakesystemctl
