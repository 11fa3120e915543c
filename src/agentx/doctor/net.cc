/*
 * Opens a TCP connection to a host and port within one deadline and reports why it failed. DialTCP
 * fixes the deadline, Resolve turns the name into a list of socket addresses, and Connect tries
 * them in turn until one answers. That same deadline covers the lookup and every attempt, so a
 * slow lookup leaves less time to connect. No socket is handed back: the result is a status, and
 * its texts are matched again when the operator's advice is chosen.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "agentx/doctor/doctor.h"
#include "base/files.h"
#include "fmt/format.h"

namespace agentx::doctor {
namespace {

using Clock = std::chrono::steady_clock;

// addrs and lens run in parallel: lens[i] is the length to pass with addrs[i]. A non-zero
// gai_error means the lookup finished but failed.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  int gai_error = 0;
};

// Name lookup cannot be bounded by itself, so it runs on a detached thread;
// past the deadline we give up on it and let the thread end in its own time.
std::optional<Resolved> Resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Resolved result;
  };
  // The thread holds its own reference and copies of host and port, so the mutex and result
  // outlive a caller that has already timed out.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Resolved r;
    r.gai_error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      sockaddr_storage ss{};
      // The address is copied out because the list is freed before the caller reads the result.
      std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
      r.addrs.push_back(ss);
      r.lens.push_back(a->ai_addrlen);
    }
    if (list) ::freeaddrinfo(list);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // An empty optional means time ran out; a failed lookup still returns a value, with gai_error
  // set.
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return std::nullopt;
  return shared->result;
}

std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

// One connection attempt; "" on success, else the failure text.
std::string Connect(const sockaddr_storage& ss, socklen_t len, Clock::time_point deadline) {
  const std::string target = AddrText(ss);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("dial tcp {}: socket: {}", target, base::ErrnoText(errno));
  // Closes the socket on each return below, success included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return "";
  // On a non-blocking socket EINPROGRESS means the handshake is under way; other errors are final.
  if (errno != EINPROGRESS) return fmt::format("dial tcp {}: connect: {}", target, base::ErrnoText(errno));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fmt::format("dial tcp {}: i/o timeout", target);
    pollfd p{fd, POLLOUT, 0};
    // Waits in slices of at most one second and recomputes the rest each time: with 2500 ms left
    // it polls for about 1000, 1000 and 500. A remainder under 1 ms truncates to 0 and counts as a
    // timeout.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("dial tcp {}: poll: {}", target, base::ErrnoText(errno));
    if (n == 0) continue;
    // Poll also wakes when the connection fails, so SO_ERROR decides between success and failure.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err == 0) return "";
    return fmt::format("dial tcp {}: connect: {}", target, base::ErrnoText(err));
  }
}

}  // namespace

base::Status DialTCP(const base::Context& ctx, const std::string& addr, base::Duration timeout) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // The earlier of the caller's timeout and the context's deadline wins.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Splits at the last colon, so "gw.example:7000" gives host "gw.example" and port "7000".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("dial tcp {}: missing port in address", addr));
  const std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  auto resolved = Resolve(host, port, deadline);
  if (!resolved) return base::Fail(base::Errorf("dial tcp: lookup {}: i/o timeout", host));
  if (resolved->gai_error != 0) {
    const int e = resolved->gai_error;
    std::string why = e == EAI_NONAME || e == EAI_NODATA ? "no such host"
                      : e == EAI_AGAIN                   ? "server misbehaving"
                      : e == EAI_SERVICE                 ? "unknown port"
                                                         : std::string(::gai_strerror(e));
    return base::Fail(base::Errorf("dial tcp: lookup {}: {}", host, why));
  }
  std::string first_error;
  for (size_t i = 0; i < resolved->addrs.size(); ++i) {
    std::string e = Connect(resolved->addrs[i], resolved->lens[i], deadline);
    if (e.empty()) return base::Ok();
    // The first failure is the one reported, even when later addresses fail differently.
    if (first_error.empty()) first_error = e;
    if (Clock::now() >= deadline) break;
  }
  if (first_error.empty()) first_error = fmt::format("dial tcp: lookup {}: no such host", host);
  return base::Fail(base::NewError(first_error));
}

}  // namespace agentx::doctor
