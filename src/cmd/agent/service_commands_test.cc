// install-service, uninstall-service and service-status, run as the built
// program against a fake systemctl first on PATH and a scratch unit
// directory.
#include <gtest/gtest.h>

// Options are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>

#include "cmd/agent/operator_test_util.h"
#include "testing/fakesystemctl/fake_systemctl.h"

namespace agentcmd {
namespace {
namespace service_commands_test {

using testutil::FileMode;
using testutil::ProcResult;
using testutil::ReadText;
using testutil::RunAgent;
using testutil::SplitLines;
using testutil::TempDir;
using testutil::WriteText;

std::string ConfigYAML(const std::string& agent_id) {
  return "agent_id: \"" + agent_id +
         "\"\n"
         "gateway:\n  host: gw.example.test\n  token: t\n"
         "source:\n  db_type: mysql\n  host: 127.0.0.1\n  port: 3306\n  database: d\n  username: u\n"
         "table: q\n"
         "field_map:\n  seq: id\n  status: st\n  msg_type: mt\n  phone: dest\n  callback: cb\n  message: body\n"
         "status_values:\n  pending: P\n  claimed: C\n  sent: S\n  done: D\n  failed: F\n"
         "msg_type_values:\n  sms: \"1\"\n  lms: \"2\"\n  mms: \"3\"\n";
}

// Runs the built program in the work directory, where the default configuration name resolves,
// with two redirections: the scratch bin directory leads PATH, so systemctl means the fake, and
// the unit directory variable points to units. The tests then look at the process output, the
// files in units and the fake's call log.
class ServiceCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "units");
    std::filesystem::create_directories(dir_ / "work");
    // This ID gives the service name msg-agent-01 in the tests that pass no name: letters are
    // lowered, and the underscore and the dot become hyphens.
    WriteText(dir_ / "work/agent-config.yaml", ConfigYAML("Msg_Agent.01"));
    Fake({});
  }
  // Can be called again in mid-test to change the outcome of a verb; earlier entries in calls.log
  // stay, which UninstallTwiceSucceeds counts on. A failed ASSERT here leaves this helper, not the
  // calling test.
  void Fake(const fakesystemctl::Behaviour& b) {
    ASSERT_TRUE(fakesystemctl::Install(dir_ / "bin", dir_ / "calls.log", b).has_value());
  }
  ProcResult Run(std::vector<std::string> args) {
    const char* path = std::getenv("PATH");
    return RunAgent(args, {.cwd = dir_ / "work",
                           .env = {"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                   "KVEL_AGENT_SYSTEMD_UNIT_DIR=" + (dir_ / "units")}});
  }
  std::vector<std::string> Calls() { return fakesystemctl::Calls(dir_ / "calls.log"); }
  // The unit's working directory, and also the text before the tab in the logged systemctl calls,
  // although the program itself is started in work.
  std::string ExeDir() { return std::filesystem::path(KVEL_AGENT_BINARY).parent_path().string(); }

  TempDir dir_;
};

TEST_F(ServiceCommandsTest, InstallWritesTheUnitAndRunsSystemctl) {
  auto r = Run({"install-service"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string unit_path = dir_ / "units/msg-agent-01.service";
  EXPECT_EQ(r.out,
            "[1] systemd unit 파일 생성\n"
            "    -> " +
                unit_path +
                " 생성 완료\n"
                "[2] systemctl daemon-reload\n    -> 완료\n"
                "[3] systemctl enable msg-agent-01\n    -> 완료\n"
                "[4] systemctl start msg-agent-01\n    -> 서비스 시작 완료\n"
                "\n서비스 설치 완료! 상태 확인: agent service-status\n");
  const std::string unit = ReadText(unit_path);
  // The configuration path in the unit is absolute because the service starts in the executable's
  // directory: the run's relative default, agent-config.yaml, would be looked up there instead of
  // in work.
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Kvel Messaging Gateway Agent\n"
            "After=network.target msg-agent-01-bootstrap.service\n"
            "Wants=network-online.target\n"
            "Requires=msg-agent-01-bootstrap.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=welm-agent\n"
            "WorkingDirectory=" +
                ExeDir() +
                "\n"
                "ExecStart=" KVEL_AGENT_BINARY
                " run\n"
                "Environment=AGENT_CONFIG=" +
                (dir_ / "work/agent-config.yaml") +
                "\n"
                "Restart=always\n"
                "RestartSec=5\n"
                "LimitNOFILE=65535\n"
                "\n"
                "# 로그 설정\n"
                "StandardOutput=journal\n"
                "StandardError=journal\n"
                "SyslogIdentifier=msg-agent-01\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  // Blank lines count and the final newline adds no entry: 6 lines up to the first gap, 10 for the
  // service settings with their gap, 5 for logging with its gap and 2 for install make 23.
  EXPECT_EQ(SplitLines(unit).size(), 23u);
  EXPECT_EQ(FileMode(unit_path), 0644u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{ExeDir() + "\tdaemon-reload", ExeDir() + "\tenable msg-agent-01",
                                               ExeDir() + "\tstart msg-agent-01"}));
}

TEST_F(ServiceCommandsTest, NameAndUserOptions) {
  // Covers two accepted spellings: two dashes with a separate value, and one dash with an equals
  // sign.
  auto r = Run({"install-service", "--name", "kvel@one", "-user=svc-kvel"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unit = ReadText(dir_ / "units/kvel@one.service");
  EXPECT_NE(unit.find("\nUser=svc-kvel\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRequires=kvel@one-bootstrap.service\n"), std::string::npos);
}

TEST_F(ServiceCommandsTest, PrivilegedAndUnsafeValuesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const std::string privileged = "서비스 설치 실패: Agent service user must be dedicated and non-privileged\n";
  // User names are matched after trimming and without regard to case, and Windows system accounts
  // are refused too. A line break would otherwise add a section or a directive to the unit file, a
  // leading hyphen would look like an option to systemctl, and slashes could lead out of the unit
  // directory. A space in the configuration path would split the Environment line, where systemd
  // separates assignments by spaces.
  const std::vector<Case> cases = {
      {{"--user", "root"}, privileged},
      {{"--user", "  Root  "}, privileged},
      {{"--user", "NT AUTHORITY\\SYSTEM"}, privileged},
      {{"--user", "Local System"}, privileged},
      {{"--name", "../../tmp/evil"}, "서비스 설치 실패: 서비스 이름이 올바르지 않습니다: "},
      {{"--name", "a/b"}, "서비스 설치 실패: 서비스 이름이 올바르지 않습니다: "},
      {{"--name", ".."}, "서비스 설치 실패: 서비스 이름이 올바르지 않습니다: "},
      {{"--name", "."}, "서비스 설치 실패: 서비스 이름이 올바르지 않습니다: "},
      {{"--name", "-Hevil"}, "서비스 설치 실패: 서비스 이름이 올바르지 않습니다: "},
      {{"--name", "x\n[Service]"}, "서비스 설치 실패: 서비스 이름이 올바르지 않습니다: "},
      {{"--user", "svc\nExecStartPre=/bin/sh"}, "서비스 설치 실패: User 값에 제어 문자가 있습니다"},
      {{"--config", "my config.yaml"}, "서비스 설치 실패: 설정 파일 경로에 공백이 있습니다: "},
  };
  // The file exists with a full configuration, so the refusal comes from the space in its path and
  // not from a failed load.
  WriteText(dir_ / "work/my config.yaml", ConfigYAML("a"));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"install-service"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, since neither the unit directory nor the log is emptied between
  // cases: a trace left by any case would show.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "units"));
  EXPECT_TRUE(Calls().empty());
  // Removal never takes a path out of the unit directory either.
  auto r = Run({"uninstall-service", "--name", "../units2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("서비스 제거 실패: 서비스 이름이 올바르지 않습니다: ", 0), 0u) << r.err;
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceCommandsTest, FailedStepStopsTheInstallationWithItsCause) {
  Fake({.fail_verb = "enable", .fail_status = 1, .fail_output = "Failed to enable unit: boom"});
  auto r = Run({"install-service"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "서비스 설치 실패: enable 실패: systemctl enable msg-agent-01: exit status 1 "
            "(output: Failed to enable unit: boom)\n");
  // Nothing is rolled back: the unit written before the failing step stays. The two calls are
  // daemon-reload and the failing enable; start is not reached.
  EXPECT_TRUE(testutil::Exists(dir_ / "units/msg-agent-01.service"));
  EXPECT_EQ(Calls().size(), 2u);

  // The unit directory cannot be written.
  auto r2 =
      RunAgent({"install-service"},
               {.cwd = dir_ / "work",
                .env = {"PATH=" + (dir_ / "bin") + ":/usr/bin:/bin", "KVEL_AGENT_SYSTEMD_UNIT_DIR=/nonexistent"}});
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(r2.err.rfind("서비스 설치 실패: unit 파일 생성 실패 (root 권한 필요): open /nonexistent/", 0), 0u)
      << r2.err;
}

TEST_F(ServiceCommandsTest, UninstallTwiceSucceeds) {
  ASSERT_EQ(Run({"install-service"}).status, 0);
  // Set up after the installation, the failing stop shows that uninstall carries on past that
  // status and still prints the step as done. The second round below also finds the unit file
  // already gone, with the same output.
  Fake({.fail_verb = "stop", .fail_status = 5, .fail_output = "not loaded"});
  const std::string expected =
      "[1] systemctl stop msg-agent-01\n    -> 정지 완료\n"
      "[2] systemctl disable msg-agent-01\n    -> 비활성화 완료\n"
      "[3] unit 파일 삭제: " +
      (dir_ / "units/msg-agent-01.service") +
      "\n    -> 삭제 완료\n"
      "[4] systemctl daemon-reload\n    -> 완료\n"
      "\n서비스 제거 완료\n";
  for (int i = 0; i < 2; ++i) {
    auto r = Run({"uninstall-service"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(testutil::Exists(dir_ / "units/msg-agent-01.service"));
  }
  auto calls = Calls();
  // Three calls from the installation, then stop, disable and daemon-reload in each of two rounds.
  // Index 3 opens the first round and index 5 closes it.
  ASSERT_EQ(calls.size(), 3u + 6u);
  EXPECT_EQ(calls[3], ExeDir() + "\tstop msg-agent-01");
  EXPECT_EQ(calls[5], ExeDir() + "\tdaemon-reload");
}

TEST_F(ServiceCommandsTest, StatusShowsTheToolsReport) {
  auto r = Run({"service-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "서비스 상태: msg-agent-01\n\n* msg-agent-01.service - fake unit\n     Active: fake\n");
  // systemctl status exits with 3 for a unit that is not running. The command still shows the
  // report, but turns the code into its own status 1 and names the 3 on standard error.
  Fake({.status_exit = 3});
  r = Run({"service-status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "서비스 상태: msg-agent-01\n\n* msg-agent-01.service - fake unit\n     Active: fake\n");
  EXPECT_EQ(r.err, "상태 확인 실패: exit status 3\n");
}

TEST_F(ServiceCommandsTest, SettingsFailuresAndCommandLine) {
  for (const char* cmd : {"install-service", "uninstall-service", "service-status"}) {
    auto r = Run({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find("서비스 이름 (기본: agent_id 기반)"), std::string::npos);
    r = Run({cmd, "--bogus"});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, "flag provided but not defined: -bogus\n");

    // This file passes loading; the refusal comes from the next step, where an agent_id written
    // wholly in Hangul yields no usable instance root.
    WriteText(dir_ / "work/korean.yaml", ConfigYAML("한글"));
    r = Run({cmd, "--config", "korean.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "실행 데이터 경로 확인 실패: agent_id로 instance root를 만들 수 없음\n") << cmd;

    WriteText(dir_ / "work/invalid.yaml", "agent_id: x\n");
    r = Run({cmd, "--config", "invalid.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("설정 로드 실패: ", 0), 0u) << cmd << r.err;
  }
  // None of the twelve runs, four for each command, gets as far as systemctl.
  EXPECT_TRUE(Calls().empty());
}

}  // namespace service_commands_test
}  // namespace
}  // namespace agentcmd
