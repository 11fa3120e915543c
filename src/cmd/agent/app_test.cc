/*
 * Checks the command dispatch at two levels. The DispatchTest cases call Dispatch in this process
 * with a table of recorders, so they see which entry ran and with which arguments. The ProgramTest
 * cases mostly start the built binary through a shell and compare its exit status and output,
 * while the operator help check sends its questions through the production table in this process.
 */
#include "cmd/agent/app.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent/usage.h"
#include "testing/support/temp_dir.h"

namespace agentcmd {
namespace {

// One recorded handler call: the table entry that ran and the arguments it was given.
struct Call {
  std::string command;
  std::vector<std::string> args;
};

// Fills each table entry with a recorder that appends to the caller's vector, which must outlive
// the table. The recorders return 7, a status Dispatch never produces itself, so seeing 7 proves
// that the handler's result was passed through.
Commands Recording(std::vector<Call>* calls) {
  auto rec = [calls](std::string name) {
    // The name is captured by value because the parameter of rec is gone by the time the recorder
    // runs.
    return [calls, name](const std::vector<std::string>& args) {
      calls->push_back({name, args});
      return 7;
    };
  };
  Commands c;
  c.run = rec("run");
  c.setup = rec("setup");
  c.doctor = rec("doctor");
  c.test_poll = rec("test-poll");
  c.show_config = rec("show-config");
  c.edit_config = rec("edit-config");
  c.encrypt_config = rec("encrypt-config");
  c.decrypt_config = rec("decrypt-config");
  c.install_service = rec("install-service");
  c.uninstall_service = rec("uninstall-service");
  c.service_status = rec("service-status");
  c.discover = rec("discover");
  c.onboard = rec("onboard");
  return c;
}

// Besides the plain words, the cases pin the fallbacks: {"foo", "bar"} runs the relay with "bar"
// dropped, "RUN" and "Version" show that case matters, and the envelope flag reaches the relay
// only when it follows "run".
TEST(DispatchTest, FirstWordDecides) {
  struct Case {
    std::vector<std::string> argv;
    std::string command;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{}, "run", {}},
      {{"run"}, "run", {}},
      {{"run", "--probation-envelope-stdin"}, "run", {"--probation-envelope-stdin"}},
      {{"run", "x", "y"}, "run", {"x", "y"}},
      {{"foo", "bar"}, "run", {}},
      {{"RUN"}, "run", {}},
      {{"Version"}, "run", {}},
      {{"--probation-envelope-stdin"}, "run", {}},
      {{"uninstall-service", "--name", "x"}, "uninstall-service", {"--name", "x"}},
      {{"setup", "--output", "a.yaml"}, "setup", {"--output", "a.yaml"}},
      {{"doctor"}, "doctor", {}},
      {{"test-poll", "--limit", "5"}, "test-poll", {"--limit", "5"}},
      {{"show-config"}, "show-config", {}},
      {{"edit-config"}, "edit-config", {}},
      {{"encrypt-config"}, "encrypt-config", {}},
      {{"decrypt-config"}, "decrypt-config", {}},
      {{"install-service"}, "install-service", {}},
      {{"service-status"}, "service-status", {}},
      {{"discover", "--top", "3"}, "discover", {"--top", "3"}},
      {{"onboard"}, "onboard", {}},
  };
  for (const auto& tc : cases) {
    std::vector<Call> calls;
    EXPECT_EQ(Dispatch(tc.argv, Recording(&calls)), 7);
    // Stops the test here on a wrong count, since the next lines index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, tc.command);
    EXPECT_EQ(calls[0].args, tc.args);
  }
}

// The output is captured only to keep it out of the test log; what counts is the status and that
// no recorder ran.
TEST(DispatchTest, PrintingWordsCallNothing) {
  for (const char* word : {"help", "-h", "--help", "version", "--version", "windows-service"}) {
    std::vector<Call> calls;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = Dispatch({word}, Recording(&calls));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, std::string(word) == "windows-service" ? 1 : 0) << word;
    EXPECT_TRUE(calls.empty()) << word;
  }
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, while "a\n\n" gives "a" and an
// empty one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The status is the exit code, or -1 when the shell did not exit normally.
struct ProcessResult {
  int status;
  std::string out, err;
};

// Runs the built program with a shell so that exact stdout, stderr and the
// exit status can be checked.
ProcessResult RunProgram(const std::string& args, const std::string& env = "") {
  // mkdtemp writes the chosen name over the trailing X characters, so it needs a writable string.
  std::string dir_template = testsupport::TempRoot() + "/kvel-agent-test-XXXXXX";
  std::string dir = mkdtemp(dir_template.data());
  // The env text goes in front of the binary as a shell assignment, so it applies to this one
  // command. The arguments are not quoted, so the shell splits them at spaces, and input from
  // /dev/null ends at once.
  std::string cmd = env + " " + KVEL_AGENT_BINARY + " " + args + " </dev/null >" + dir + "/out 2>" + dir + "/err";
  int raw = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // Both files are read here, before the directory is removed below.
  ProcessResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
  std::system(("rm -rf " + dir).c_str());
  return r;
}

// The expected text is kept in a file of its own, written from the product's
// documentation, so that an edit of the text in the code shows up here.
std::string ExpectedUsage() {
  // A file that cannot be opened yields an empty string, not an error; the line count in UsageText
  // catches that.
  std::ifstream f(std::string(KVEL_SOURCE_DIR) + "/src/cmd/agent/testdata/usage.txt", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ProgramTest, UsageText) {
  const std::string want = ExpectedUsage();
  ASSERT_EQ(Lines(want).size(), 61u) << "testdata/usage.txt is missing or cut";
  for (const char* word : {"help", "-h", "--help"}) {
    ProcessResult r = RunProgram(word);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want) << word;
  }
}

TEST(ProgramTest, VersionText) {
  for (const char* word : {"version", "--version"}) {
    ProcessResult r = RunProgram(word);
    EXPECT_EQ(r.status, 0);
    // The expected text uses the program's own constants, so this checks the layout; the literal
    // below pins the version number and has to change along with kVersion.
    EXPECT_EQ(r.out, std::string("kvel-agent ") + kVersion + "\ncommit: " + kCommit + "\nbuilt:  " + kBuildTime + "\n");
  }
  EXPECT_EQ(Lines(RunProgram("version").out)[0], "kvel-agent 1.0.26");
}

TEST(ProgramTest, WindowsServiceRefused) {
  ProcessResult r = RunProgram("windows-service");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "windows-service 명령은 Windows에서만 지원됩니다.\n");
}

// Asking an operator command for help is a success: exit status 0, the
// usage on standard output. A command this build does not carry yet is
// left out until it lands. Each command is asked through the production
// command table in this process (a program start per question costs more
// than the question); one question goes through the program itself.
TEST(ProgramTest, OperatorCommandHelpExitsZero) {
  const Commands commands = DefaultCommands();
  int checked = 0;
  for (const char* word :
       {"setup", "doctor", "test-poll", "show-config", "edit-config", "encrypt-config", "decrypt-config",
        "install-service", "uninstall-service", "service-status", "discover", "onboard"}) {
    for (const char* help : {"--help", "-h"}) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const int status = Dispatch({word, help}, commands);
      std::fflush(stdout);
      std::fflush(stderr);
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      // Only this exact message skips a command; any other text on standard error goes on to the
      // checks.
      if (err == std::string(word) + ": not available in this build\n") continue;
      ++checked;
      EXPECT_EQ(status, 0) << word << " " << help << "\n" << err;
      EXPECT_NE(out, "") << word << " " << help;
    }
  }
  // Without this the test would pass even if each command had been skipped.
  EXPECT_GT(checked, 0);

  ProcessResult r = RunProgram("setup --help");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out, "");
}

// The start line is logged before the config is loaded, so a failed load leaves exactly two lines.
// Matching parts of them leaves their other fields free to vary.
TEST(ProgramTest, BareStartWithMissingConfigFails) {
  ProcessResult r = RunProgram("", "AGENT_CONFIG=/nonexistent/agent-config.yaml");
  EXPECT_EQ(r.status, 1);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[0].find("\"msg\":\"=== Kvel Agent 시작 ===\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"level\":\"ERROR\",\"msg\":\"설정 로드 실패\",\"path\":\"/nonexistent/agent-config.yaml\""),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace agentcmd
