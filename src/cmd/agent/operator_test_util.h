// Helpers for tests that run the built kvel-agent program: a scratch
// directory, a run with captured output, and a run inside a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace agentcmd::testutil {

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvel-ops-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct RunOptions {
  std::string cwd;               // empty: the test's own
  std::vector<std::string> env;  // "K=V" added to (or replacing in) the environment
  std::string input;             // standard input
};

struct ProcResult {
  int status = -1;
  std::string out, err;
};

inline std::vector<char*> MakeEnv(const std::vector<std::string>& extra, std::vector<std::string>& storage) {
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == key;
    if (!replaced) storage.push_back(kv);
  }
  for (const auto& x : extra) storage.push_back(x);
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  return envp;
}

// Runs the agent program with `args`; waits for it to end.
inline ProcResult RunAgent(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  TempDir io;
  WriteText(io / "in", opts.input);
  std::vector<std::string> env_storage;
  std::vector<char*> envp = MakeEnv(opts.env, env_storage);
  std::vector<std::string> argv_storage = {KVEL_AGENT_BINARY};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string in = io / "in", out = io / "out", err = io / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fi = ::open(in.c_str(), O_RDONLY);
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
}

// The agent program on a pseudo-terminal: everything the terminal showed
// (its echo included) and the exit status. Whenever the program waits at a
// prompt (its output ends in ": "), the next entry of `lines` is typed and
// Enter pressed; once they run out, each prompt gets Ctrl-D (end of input).
inline ProcResult RunAgentOnPty(const std::vector<std::string>& args, const std::vector<std::string>& lines,
                                const RunOptions& opts = {}) {
  std::vector<std::string> env_storage;
  std::vector<char*> envp = MakeEnv(opts.env, env_storage);
  std::vector<std::string> argv_storage = {KVEL_AGENT_BINARY};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string screen;
  size_t typed = 0, answered_at = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 40) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has ended
      screen.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (screen.size() > answered_at && screen.size() >= 2 && screen.compare(screen.size() - 2, 2, ": ") == 0) {
      answered_at = screen.size();
      std::string keys = typed < lines.size() ? lines[typed++] + "\r" : std::string(1, '\x04');
      (void)!::write(master, keys.data(), keys.size());
    }
  }
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  ::close(master);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, screen, ""};
}

}  // namespace agentcmd::testutil
