/*
 * Serves a Unix stream socket from one background thread and answers request frames with scripted
 * replies. The constructor binds the socket and starts Loop, which hands connections one after
 * another to ServeOne; that records the request and picks the reply under mu_, then wakes
 * WaitForCount. A byte written to stop_pipe_ breaks the idle waits, so Stop can join the thread
 * before it closes the listening socket.
 */
#include "testing/fakesupervisor/fake_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace fakesupervisor {

using agentx::update::Conn;

Reply OK(std::string fence_id) {
  BootstrapIPCResponse r;
  r.schema = std::string(agentx::update::kBootstrapResponseSchema);
  r.ok = true;
  r.fence_id = std::move(fence_id);
  return Reply{r, std::nullopt, false, false};
}

Reply Refuse(std::string error_code) {
  BootstrapIPCResponse r;
  r.schema = std::string(agentx::update::kBootstrapResponseSchema);
  r.error_code = std::move(error_code);
  return Reply{r, std::nullopt, false, false};
}

// The thread starts last, because Loop reads listen_fd_ and stop_pipe_ without a lock. Every early
// return leaves listen_fd_ at -1, so ok() is false and error() tells why.
FakeSupervisor::FakeSupervisor(std::string path) : path_(std::move(path)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (auto st = base::MkdirAll(base::DirOf(path_), 0711); !st) {
    error_ = st.error().Message();
    return;
  }
  ::unlink(path_.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the closing zero, which the zeroed addr supplies: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path_.size() >= sizeof(addr.sun_path)) {
    error_ = "socket path too long";
    return;
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { Loop(); });
}

FakeSupervisor::~FakeSupervisor() {
  Stop();
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void FakeSupervisor::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Nobody reads this byte, so the pipe stays readable and each later WaitReadable returns false
  // too.
  if (stop_pipe_[1] >= 0) {
    const char b = 1;
    (void)!::write(stop_pipe_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
  cv_.notify_all();
}

void FakeSupervisor::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void FakeSupervisor::PushReply(Reply r) {
  std::lock_guard lk(mu_);
  queued_.push_back(std::move(r));
}

std::vector<BootstrapIPCRequest> FakeSupervisor::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeSupervisor::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool FakeSupervisor::WaitReadable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Checked first, so a stop wins over a ready fd.
    if (p[1].revents) return false;
    return true;
  }
}

void FakeSupervisor::Loop() {
  for (;;) {
    if (!WaitReadable(listen_fd_)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeOne(fd);
  }
}

void FakeSupervisor::ServeOne(int fd) {
  Conn conn(fd);
  if (!WaitReadable(fd)) return;
  BootstrapIPCRequest req;
  if (auto st = agentx::update::ReadBootstrapIPCFrame(conn, req); !st) return;  // no answer, as the real one
  Reply reply;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    } else if (handler_) {
      // The handler runs with mu_ held, so it must not call SetHandler, PushReply, Requests or
      // WaitForCount on this object.
      reply = handler_(req);
    } else {
      reply = req.action == agentx::update::kActionPrepareHandoff ? OK("fence-1") : OK();
    }
  }
  // This comes before the answer is written, so WaitForCount can return while the client still
  // waits.
  cv_.notify_all();
  if (reply.silent) {
    // Held open until the client gives up (its end closes) or Stop(); the
    // client's own context must end the call.
    char b;
    while (WaitReadable(fd)) {
      const ssize_t n = ::read(fd, &b, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    return;
  }
  if (reply.close_without_answer) return;
  if (reply.raw) {
    (void)conn.WriteAll(*reply.raw);
    return;
  }
  // A Reply with no field set sends nothing and closes, like close_without_answer.
  if (reply.response) (void)agentx::update::WriteBootstrapIPCFrame(conn, *reply.response);
}

}  // namespace fakesupervisor
