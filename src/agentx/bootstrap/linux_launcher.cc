// The Linux launcher and process handle.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "agentx/bootstrap/process_manager.h"
#include "base/files.h"
#include "base/sync.h"

namespace agentx::bootstrap {
namespace {

class LinuxProcessHandle : public NativeProcessHandle {
 public:
  explicit LinuxProcessHandle(pid_t pid) : pid_(pid) {}

  bool Alive() const override { return !done_.IsSet(); }
  int64_t PID() const override { return pid_; }

  base::Status Stop(const base::Context& ctx) override {
    (void)::kill(-pid_, SIGTERM);
    if (done_.Wait(ctx)) return base::Ok();
    (void)::kill(-pid_, SIGKILL);
    (void)done_.Wait(base::Context::Background());
    return base::Fail(*ctx.Err());
  }

  std::pair<int, base::Status> WaitExit(const base::Context& ctx) override {
    if (auto st = done_.Wait(ctx); !st) return {-1, base::Fail(st.error())};
    std::lock_guard lock(mu_);
    if (wait_error_) return {-1, base::Fail(*wait_error_)};
    return {CodeLocked(), base::Ok()};
  }

  void OnExit(std::function<void(int code)> fn) override {
    int code = 0;
    {
      std::lock_guard lock(mu_);
      if (!reaped_) {
        on_exit_ = std::move(fn);
        return;
      }
      code = CodeLocked();
    }
    if (fn) fn(code);
  }

  // The waiter: reaps the child, stores the result, signals done, then
  // tells the exit callback.
  void Reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    std::function<void(int)> on_exit;
    int code = 0;
    {
      std::lock_guard lock(mu_);
      if (r < 0) {
        wait_error_ = base::Errorf("wait: {}", base::ErrnoText(errno));
      } else {
        status_ = status;
      }
      reaped_ = true;
      code = CodeLocked();
      on_exit.swap(on_exit_);
    }
    done_.Set();
    if (on_exit) on_exit(code);
  }

 private:
  int CodeLocked() const {
    if (wait_error_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }

  const pid_t pid_;
  std::mutex mu_;
  int status_ = 0;
  bool reaped_ = false;
  std::optional<base::Error> wait_error_;
  std::function<void(int)> on_exit_;
  base::Event done_;
};

// Forks every child from one thread that lives as long as the launcher:
// the parent-death signal is tied to the thread that forked, so a child
// forked from a short-lived thread would be killed when that thread ends.
class LinuxLauncher : public NativeProcessLauncher {
 public:
  LinuxLauncher(uint32_t uid, uint32_t gid, std::vector<std::string> env)
      : uid_(uid), gid_(gid), env_(std::move(env)), forker_([this](std::stop_token st) { ForkLoop(st); }) {}
  // Children still running are killed (their process groups) so that every
  // waiter ends and is joined here: no thread outlives the launcher, and
  // none waits on a child for ever.
  ~LinuxLauncher() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    forker_.request_stop();
    forker_.join();
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) {
      if (w.handle->Alive()) (void)::kill(-pid_t(w.handle->PID()), SIGKILL);
    }
    for (auto& w : waiters) w.thread.join();
  }

  base::Result<std::shared_ptr<NativeProcessHandle>> Start(const base::Context&, const Candidate& candidate,
                                                           const update::ProbationEnvelope& envelope) override {
    auto bytes = update::EncodeProbationEnvelope(envelope);
    if (!bytes) return base::Fail(bytes.error());
    // The envelope goes into the pipe before the fork, so nothing ever
    // waits on a child that does not read it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: {}", base::ErrnoText(errno)));
    if (bytes->size() > size_t(::fcntl(fds[1], F_GETPIPE_SZ))) {
      ::close(fds[0]);
      ::close(fds[1]);
      return base::Fail(base::NewError("probation envelope exceeds the pipe"));
    }
    ssize_t w = ::write(fds[1], bytes->data(), bytes->size());
    ::close(fds[1]);
    if (w != ssize_t(bytes->size())) {
      ::close(fds[0]);
      return base::Fail(base::Errorf("write probation envelope: {}", base::ErrnoText(errno)));
    }
    auto result = std::make_shared<std::pair<pid_t, int>>(-1, 0);  // pid, errno
    base::Event forked;
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&, stdin_fd = fds[0]] {
        *result = Spawn(candidate.child_path, stdin_fd);
        forked.Set();
      });
    }
    cv_.notify_all();
    (void)forked.Wait(base::Context::Background());
    ::close(fds[0]);
    if (result->first < 0) return base::Fail(base::PathError("fork/exec", candidate.child_path, result->second));
    auto handle = std::make_shared<LinuxProcessHandle>(result->first);
    std::lock_guard lock(mu_);
    // Waiters of children already reaped are done: join them now rather
    // than keep their threads' stacks until the launcher goes.
    std::erase_if(waiters_, [](Waiter& w) {
      if (w.handle->Alive()) return false;
      w.thread.join();
      return true;
    });
    waiters_.push_back(Waiter{handle, std::jthread([handle] { handle->Reap(); })});
    return std::shared_ptr<NativeProcessHandle>(handle);
  }

 private:
  void ForkLoop(std::stop_token st) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
      if (st.stop_requested()) {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
      }
    }
  }

  // fork + exec; in the child only async-signal-safe calls. An exec
  // failure is reported back through a close-on-exec pipe.
  std::pair<pid_t, int> Spawn(const std::string& path, int stdin_fd) {
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("run"),
                               const_cast<char*>("--probation-envelope-stdin"), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ::close(errpipe[0]);
      ::close(errpipe[1]);
      return {-1, e};
    }
    if (pid == 0) {
      auto fail = [&](int e) {
        (void)!::write(errpipe[1], &e, sizeof e);
        _exit(127);
      };
      if (::setpgid(0, 0) != 0) fail(errno);
      if (::dup2(stdin_fd, 0) < 0) fail(errno);
      // Signal dispositions and the mask go back to their defaults.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
      if (::setgroups(0, nullptr) != 0) fail(errno);
      if (::setresgid(gid_, gid_, gid_) != 0) fail(errno);
      if (::setresuid(uid_, uid_, uid_) != 0) fail(errno);
      // Changing credentials clears the parent-death signal, so it is set
      // only now, as the child account; a supervisor that died before this
      // point is caught by the parent check.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) _exit(127);
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      ::execve(path.c_str(), argv.data(), envp.data());
      fail(errno);
    }
    ::close(errpipe[1]);
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(errpipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    if (n == sizeof child_errno) {
      int status;
      ::waitpid(pid, &status, 0);
      return {-1, child_errno};
    }
    return {pid, 0};
  }

  const uint32_t uid_, gid_;
  const std::vector<std::string> env_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::function<void()>> queue_;
  struct Waiter {
    std::shared_ptr<LinuxProcessHandle> handle;
    std::jthread thread;  // reaps the handle's child
  };
  std::vector<Waiter> waiters_;
  std::jthread forker_;
};

}  // namespace

base::Result<std::shared_ptr<NativeProcessLauncher>> NewLinuxLauncher(uint32_t uid, uint32_t gid,
                                                                      const std::string& config_path) {
  if (uid == 0 || gid == 0) return base::Fail(base::NewError("Linux child UID/GID must be non-root"));
  auto env = ChildProcessEnvironment(config_path);
  if (!env) return base::Fail(env.error());
  return std::shared_ptr<NativeProcessLauncher>(std::make_shared<LinuxLauncher>(uid, gid, std::move(*env)));
}

}  // namespace agentx::bootstrap
