/*
 * Runs one child program to its end, streams its output to a callback and turns its exit into a
 * Status. RunProcess resolves the name with LookPath, checks the directory, spawns the child on a
 * pipe, drains the pipe to end of file and only then reaps the child. Waiting before draining
 * could hang, since a child blocks once the pipe is full.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agentx/service/service.h"
#include "base/files.h"
#include "fmt/format.h"

extern char** environ;

namespace agentx::service {
namespace {

// The program's path as a PATH search finds it (a name with a "/" is taken
// as it is), or empty.
std::string LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  // The test is <= so that an empty PATH, or an empty entry after a final colon, still gets a
  // pass. For "/bin:" the second pass starts at 5, the size, and yields an empty entry, which
  // stands for the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir.assign(1, '.');  // assign(1, c): GCC 12 warns falsely on a 1-char literal
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

base::Status RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                        const std::function<void(std::string_view)>& sink) {
  const std::string exe = LookPath(program);
  if (exe.empty()) {
    return base::Fail(base::Errorf("exec: {}: executable file not found in $PATH", "\"" + program + "\""));
  }
  if (!dir.empty()) {
    struct stat st {};
    // Checked up front so that a bad directory is reported by its own path; a chdir that fails in
    // the child would surface as a spawn error naming the program.
    if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("chdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::PathError("chdir", dir, ENOTDIR));
  }
  int fds[2];
  // Close-on-exec drops the child's copies of both pipe ends, while the duplicates on 1 and 2
  // survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", program, errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Fail(base::PathError("fork/exec", exe, rc));
  }
  char buf[4096];
  // The parent's write end is closed by now, so read returns 0 once no process holds that end any
  // more.
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::PathError("wait", exe, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  if (WIFEXITED(status)) return base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
  // sigabbrev_np leaves out the SIG prefix: a child ended by SIGKILL reads "signal: KILL".
  const char* name = WIFSIGNALED(status) ? ::sigabbrev_np(WTERMSIG(status)) : nullptr;
  return base::Fail(base::Errorf("signal: {}", name ? name : "unknown"));
}

}  // namespace agentx::service
