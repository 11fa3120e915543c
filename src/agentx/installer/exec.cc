/*
 * Runs one external program to its end and hands back its output or a Go-style error. LookPath
 * turns the name into a path; RunProgram then prepares arguments, environment and descriptors,
 * forks, and learns from a status pipe whether the exec succeeded. A single poll loop feeds
 * standard input and drains the output until end of file or the deadline, after which the child is
 * reaped and its fate turned into a result. Everything the child needs is built before the fork,
 * because it may not allocate memory afterwards.
 */
#include "agentx/installer/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace agentx::installer {
namespace {

// Null means there is no wording for the signal, and RunProgram then prints the number, so SIGINT
// becomes "signal: 2".
const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return nullptr;
  }
}

// Owns one descriptor, with -1 for none. Close resets the field, so an early Close followed by the
// destructor closes only once. Don't copy a holder: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    // Directories usually carry execute permission too, so access alone isn't enough and the
    // regular-file test is needed. stat follows symbolic links, so a link to a program counts.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  if (name.empty()) return "";
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  size_t start = 0;
  // The "<=" keeps a trailing empty element: "/bin:" has size 5, so after "/bin" start is 5 and
  // one more pass yields "", which stands for the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir.assign(1, '.');
    const std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

base::Result<ExecResult> RunProgram(const ExecRequest& req, std::string* partial) {
  const std::string exe = LookPath(req.program);
  if (exe.empty()) {
    return base::Fail(base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(req.program)));
  }
  // execve wants writable char pointers, so the environment is copied here. envp points into this
  // copy and argv into req; both must stay unchanged until the fork.
  std::vector<std::string> env_store = req.env.value_or(std::vector<std::string>{});
  std::vector<char*> argv{const_cast<char*>(req.program.c_str())};
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** child_env = req.env ? envp.data() : environ;

  // Stays at -1 when stdin_null is set, which leaves both holders below empty and keeps the poll
  // loop from watching an input.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2];
  // A socket rather than a pipe for standard input: a child that exits
  // before reading everything must not raise SIGPIPE in the installer.
  if (!req.stdin_null && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0) {
    return base::Fail(base::PathError("socketpair", exe, errno));
  }
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  // Close-on-exec matters with several threads: a program started by another thread would
  // otherwise inherit the write end and hold off end of file here. dup2 clears the flag on the
  // child's 0, 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", exe, errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  int null_fd = -1;
  if (req.stdin_null) {
    null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return base::Fail(base::PathError("open", "/dev/null", errno));
  }
  Fd null_holder{null_fd};
  int err_fd = -1;
  if (!req.combine_output) {
    err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (err_fd < 0) return base::Fail(base::PathError("open", "/dev/null", errno));
  }
  Fd err_holder{err_fd};
  // A failed exec reports its errno through this pipe.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", exe, errno));
  Fd st_r{status_pipe[0]}, st_w{status_pipe[1]};

  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::PathError("fork/exec", exe, errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::dup2(req.stdin_null ? null_fd : in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(req.combine_output ? out_pipe[1] : err_fd, 2);
    int e = 0;
    if (req.identity) {
      // Groups go first and the user last, since after setuid the process no longer has the
      // privilege to change groups. A failure here skips the exec and travels through the status
      // pipe like an exec error.
      if (::setgroups(0, nullptr) != 0 || ::setgid(req.identity->second) != 0 || ::setuid(req.identity->first) != 0) {
        e = errno;
      }
    }
    if (e == 0) {
      ::execve(exe.c_str(), argv.data(), child_env);
      e = errno;
    }
    [[maybe_unused]] ssize_t w = ::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so a kill of the group never misses
  // The parent must drop its copies of the child's ends. With st_w open the read below would never
  // see end of file, and with out_w open neither would the poll loop.
  in_r.Close();
  out_w.Close();
  st_w.Close();
  null_holder.Close();
  err_holder.Close();

  int exec_errno = 0;
  // Blocks until the exec closes the pipe, giving 0 bytes and so no error, or until the child
  // writes its errno. The time-out starts counting only after this.
  if (::read(st_r.fd, &exec_errno, sizeof exec_errno) != sizeof exec_errno) exec_errno = 0;
  st_r.Close();

  const auto deadline =
      req.timeout ? std::chrono::steady_clock::now() + *req.timeout : std::chrono::steady_clock::time_point::max();
  std::string out;
  size_t written = 0;
  if (req.stdin_data.empty()) in_w.Close();
  // Non-blocking, because a blocked send would stop the draining of output while the child, stuck
  // on a full output pipe, stops reading its input.
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  bool timed_out = false;
  while (out_r.fd >= 0) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (req.timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The cast to milliseconds truncates, so 1.7 ms left counts as 1; adding 1 waits 2 ms rather
      // than waking early. The cap fits poll's int, and a longer wait simply goes round again.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    const int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event leads to a read, a hang-up included, so data still in the pipe is collected before
    // the read of 0 closes it.
    if (fds[0].revents != 0) {
      char buf[8192];
      const ssize_t got = ::read(out_r.fd, buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_r.Close();
      }
    }
    if (n > 1 && fds[1].revents != 0) {
      const ssize_t w = ::send(in_w.fd, req.stdin_data.data() + written, req.stdin_data.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that has stopped reading makes send fail with EPIPE. That only ends the feeding;
      // its output is still collected.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == req.stdin_data.size()) in_w.Close();
    }
  }
  in_w.Close();
  // The negative pid addresses the whole process group, so helpers the child started in that group
  // die too.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (partial != nullptr) *partial = out;
  // This order matters. A failed exec also exits with 127 and would otherwise read as "exit status
  // 127"; a timed-out child may itself have exited with 0 while a descendant held the output open.
  if (exec_errno != 0) return base::Fail(base::PathError("fork/exec", exe, exec_errno));
  if (timed_out) return base::Fail(base::NewError("signal: killed"));
  if (WIFSIGNALED(status)) {
    const char* name = SignalName(WTERMSIG(status));
    return base::Fail(name ? base::Errorf("signal: {}", name) : base::Errorf("signal: {}", WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
  }
  return ExecResult{std::move(out)};
}

}  // namespace agentx::installer
