/*
 * Writes shell scripts named systemctl, backed in one of two ways. Install bakes a fixed behaviour
 * into the script itself, while ServiceManager's script execs a separate manager program with the
 * state, unit and log paths as options. ServiceManager::Systemctl runs that same program directly,
 * so both routes share the state directory and the call log. PrivateMounts is independent of them
 * and changes what the calling thread sees in the file system.
 */
#include "testing/fakesystemctl/fake_systemctl.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "fmt/format.h"
#include "testing/fakesystemctl/manager/manager.h"

namespace fakesystemctl {
namespace {

// Single-quoted for the shell.
std::string ShellQuote(const std::string& s) {
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

base::Status Install(const std::string& bin_dir, const std::string& log_path, const Behaviour& b) {
  // The call is logged before the verb is tested, so failing calls appear in the log too. The -n
  // test keeps an empty fail_verb from matching a call without arguments, where $1 is empty as
  // well.
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "printf '%s\\t%s\\n' \"$(pwd)\" \"$*\" >> {0}\n"
      "if [ -n {1} ] && [ \"$1\" = {1} ]; then printf '%s\\n' {2} >&2; exit {3}; fi\n"
      "if [ \"$1\" = status ]; then\n"
      "  echo \"* $2.service - fake unit\"\n"
      "  echo \"     Active: fake\"\n"
      "  exit {4}\n"
      "fi\n"
      "exit 0\n",
      ShellQuote(log_path), ShellQuote(b.fail_verb), ShellQuote(b.fail_output), b.fail_status, b.status_exit);
  const std::string path = bin_dir + "/systemctl";
  if (auto st = base::WriteFileAtomic(path, script, 0755); !st) return st;
  // chmod is not subject to the umask, so the script ends up executable whatever mode the write
  // gave it.
  if (::chmod(path.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

std::vector<std::string> Calls(const std::string& log_path) {
  std::ifstream in(log_path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string ManagerProgram() { return KVEL_FAKE_SYSTEMCTL_PROGRAM; }

base::Result<std::unique_ptr<ServiceManager>> ServiceManager::Create(const std::string& root,
                                                                     const std::string& unit_dir) {
  std::unique_ptr<ServiceManager> m(new ServiceManager());
  m->bin_dir_ = root + "/bin";
  m->state_dir_ = root + "/state";
  m->unit_dir_ = unit_dir;
  m->log_path_ = root + "/calls.log";
  // mkdir makes one level only, so root must come first and its parent must exist; directories
  // already there are accepted.
  for (const std::string& dir : {root, m->bin_dir_, m->state_dir_, m->state_dir_ + "/faults"}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", dir, errno));
  }
  // exec makes the manager's exit status the script's own, and "$@" keeps arguments with blanks in
  // one piece.
  const std::string script =
      fmt::format("#!/bin/sh\nexec {} --state-dir={} --unit-dir={} --log={} \"$@\"\n", ShellQuote(ManagerProgram()),
                  ShellQuote(m->state_dir_), ShellQuote(m->unit_dir_), ShellQuote(m->log_path_));
  const std::string path = m->bin_dir_ + "/systemctl";
  if (auto st = base::WriteFileAtomic(path, script, 0755); !st) return base::Fail(st.error());
  manager::BindToOwner(m->state_dir_);
  if (::chmod(path.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return m;
}

ServiceManager::~ServiceManager() { StopAll(); }

int ServiceManager::Systemctl(const std::vector<std::string>& args, std::string* out) const {
  // The command line is made before the fork: the test may run other threads
  // (a fake gateway, say), and one of them may hold the allocator's lock at
  // that moment, which a child that allocated would wait for for ever.
  const std::string program = ManagerProgram();
  std::vector<std::string> words = {program, "--state-dir=" + state_dir_, "--unit-dir=" + unit_dir_,
                                    "--log=" + log_path_};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Output is read to its end before waitpid, since a child that fills the pipe would block for
  // ever if nobody read. The end comes only when each process holding the write end has closed it,
  // hence the close above.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = text;
  // -1 stands for a child killed by a signal as well as for a failed pipe; 127 is what the child
  // returns when execv fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

base::Status ServiceManager::SetFault(const std::string& key, int count, int status, const std::string& output) const {
  return base::WriteFileAtomic(state_dir_ + "/faults/" + key, fmt::format("{} {}\n{}", count, status, output), 0644);
}

void ServiceManager::ClearFault(const std::string& key) const { ::unlink((state_dir_ + "/faults/" + key).c_str()); }

long ServiceManager::MainPID(const std::string& unit) const { return manager::MainPID(state_dir_, unit); }

void ServiceManager::StopAll() const { manager::StopAll(state_dir_); }

std::vector<std::string> ServiceManager::Calls() const { return fakesystemctl::Calls(log_path_); }

base::Result<std::unique_ptr<PrivateMounts>> PrivateMounts::Enter() {
  if (::unshare(CLONE_NEWNS) != 0) return base::Fail(base::PathError("unshare", "mount namespace", errno));
  // Without this, mounts made here could spread to the parent namespace where / is a shared mount.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(base::PathError("mount", "/", errno));
  }
  return std::unique_ptr<PrivateMounts>(new PrivateMounts());
}

base::Status PrivateMounts::Bind(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::Fail(base::PathError("mount", target, errno));
  }
  mounted_.push_back(target);
  return base::Ok();
}

base::Status PrivateMounts::Tmpfs(const std::string& target, mode_t mode) {
  // The octal format turns 0755 into mode=755, the form tmpfs reads.
  const std::string options = fmt::format("mode={:o}", mode);
  if (::mount("kvel-test", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return base::Fail(base::PathError("mount", target, errno));
  }
  mounted_.push_back(target);
  return base::Ok();
}

PrivateMounts::~PrivateMounts() {
  // Latest first, so a bind whose source lies on an earlier tmpfs goes before it; MNT_DETACH works
  // even while a mount is busy.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

}  // namespace fakesystemctl
