/*
 * Plays the listening side of one connection in blocking steps, each started by the caller, with
 * no thread of its own. AcceptReady comes first: it stores the connection in conn_, and Send then
 * writes and reads frames on it. Failures come back as an empty optional without a reason.
 */
#include "testing/fakesupervisor/probation_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace fakesupervisor {

ProbationPeer::ProbationPeer(std::string path) : path_(std::move(path)) {
  (void)base::MkdirAll(base::DirOf(path_), 0711);
  ::unlink(path_.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // This and the failure below leave listen_fd_ at -1, which ok() reports and which keeps the
  // destructor from removing a file at path_.
  if (path_.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
}

ProbationPeer::~ProbationPeer() {
  Close();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

void ProbationPeer::Close() { conn_.Shutdown(); }

bool ProbationPeer::WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::optional<ProbationWireMessage> ProbationPeer::AcceptReady(std::chrono::milliseconds timeout) {
  if (!WaitReadable(listen_fd_, timeout)) return std::nullopt;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  conn_ = agentx::update::Conn(fd);
  // Each of the two waits gets the whole timeout: with 500 ms they can take up to 1000 ms
  // together.
  if (!WaitReadable(fd, timeout)) return std::nullopt;
  ProbationWireMessage m;
  if (!agentx::update::ReadBootstrapIPCFrame(conn_, m)) return std::nullopt;
  return m;
}

std::optional<ProbationWireMessage> ProbationPeer::Send(const ProbationWireMessage& m, bool want_answer,
                                                        std::chrono::milliseconds timeout) {
  if (!agentx::update::WriteBootstrapIPCFrame(conn_, m)) return std::nullopt;
  // An empty result has several meanings: the write failed, no answer was wanted, or none came in
  // time or could be read. With want_answer false it does not show whether the write worked.
  if (!want_answer || !WaitReadable(conn_.fd(), timeout)) return std::nullopt;
  ProbationWireMessage answer;
  if (!agentx::update::ReadBootstrapIPCFrame(conn_, answer)) return std::nullopt;
  return answer;
}

ProbationWireMessage ProbationPeer::ReadyAnswer(const IPCIdentity& id) {
  ProbationWireMessage m = Request("ready", id);
  m.ok = true;
  return m;
}

ProbationWireMessage ProbationPeer::Request(const char* action, const IPCIdentity& id) {
  ProbationWireMessage m;
  m.schema = std::string(agentx::update::kProbationIPCSchema);
  m.action = action;
  m.identity = id;
  return m;
}

}  // namespace fakesupervisor
