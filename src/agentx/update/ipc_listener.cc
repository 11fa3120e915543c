/*
 * Sets up a unix socket that one user id may use, hands out its connections and limits how long an
 * exchange over one may last. Setup goes in a fixed order: runtime directory, leftover socket,
 * bind and listen, then owner and mode; the listener object exists before those last two, so its
 * Close undoes a failure there. Waiting polls the socket together with an eventfd, which lets an
 * ending context break the sleep. The deadline guard only refers to its connection, which must
 * therefore outlive the guard.
 */
#include "agentx/update/ipc_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/path.h"

namespace agentx::update {
namespace {

base::Error IpcListenerPlain(std::string_view text) { return base::NewError(std::string(text)); }

base::Error Wrapped(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(std::string(prefix) + ": " + cause.Message(), cause);
}

class LinuxIPCListener : public IPCListener {
 public:
  LinuxIPCListener(int fd, std::string path, uint32_t uid) : fd_(fd), path_(std::move(path)), uid_(uid) {}
  ~LinuxIPCListener() override { (void)Close(); }

  base::Result<Conn> Accept(const base::Context& ctx) override {
    if (fd_ < 0) return base::Fail(IpcListenerPlain("use of closed network connection"));
    // Sleeps until a peer connects or the context ends: the context's end
    // is signalled through an eventfd, so an idle listener never wakes.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::Fail(base::Errorf("accept unix {}: eventfd: {}", path_, base::ErrnoText(errno)));
    // Nothing reads the eventfd back, so it stays readable once written and the poll cannot miss
    // an end that falls between the Err check and the sleep.
    base::CancelCallback on_done = ctx.OnDone([wake] {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    auto result = acceptUntil(ctx, wake);
    // Unregistered before wake is closed; otherwise a context ending later would write to a closed
    // descriptor, or to whatever had taken over its number.
    on_done.Reset();
    ::close(wake);
    return result;
  }

  base::Status Close() override {
    // A repeated call does nothing, which lets the destructor call Close after an explicit one.
    if (fd_ < 0) return base::Ok();
    std::optional<base::Error> close_err;
    if (::close(fd_) != 0) close_err = base::Errorf("close unix {}: {}", path_, base::ErrnoText(errno));
    // Cleared even when close failed: Linux has released the number by then, and a second close
    // could hit another file.
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT && !close_err) {
      return base::Fail(base::PathError("remove", path_, errno));
    }
    if (close_err) return base::Fail(*close_err);
    return base::Ok();
  }

 private:
  base::Result<Conn> acceptUntil(const base::Context& ctx, int wake) {
    for (;;) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) return base::Fail(base::Errorf("accept unix {}: {}", path_, base::ErrnoText(errno)));
      // A wake alone leads back to the Err check above, which ends the loop. When both are ready,
      // the waiting connection is taken first.
      if (r <= 0 || (p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return base::Fail(base::Errorf("accept unix {}: {}", path_, base::ErrnoText(errno)));
      }
      // Conn owns the descriptor from here on, so each path below that does not return it closes
      // it.
      Conn conn(c);
      struct ucred cred;
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return base::Fail(base::Errorf("read peer credentials: {}", base::ErrnoText(errno)));
      }
      // The kernel recorded this uid when the peer connected, so a later change of user on its
      // side makes no difference.
      if (cred.uid != uid_) continue;  // closed without an answer
      return conn;
    }
  }

  int fd_;
  const std::string path_;
  const uint32_t uid_;
};

}  // namespace

base::Status EnsureLinuxIPCRuntimeRoot() {
  const std::string dir(kIPCRuntimeDir);
  int r;
  do {
    r = ::mkdir(dir.c_str(), 0711);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EEXIST) {
    return base::Fail(Wrapped("create bootstrap IPC runtime directory", base::PathError("mkdir", dir, errno)));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(IpcListenerPlain("unsafe bootstrap IPC runtime directory"));
  }
  if (st.st_uid != 0) return base::Fail(IpcListenerPlain("bootstrap IPC runtime directory must be root-owned"));
  // The umask cuts the mode given to mkdir (077 would leave 0700) and an existing directory keeps
  // its old one, so the exact mode is set here.
  if (::chmod(dir.c_str(), 0711) != 0) {
    return base::Fail(Wrapped("protect bootstrap IPC runtime directory", base::PathError("chmod", dir, errno)));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<IPCListener>> NewBootstrapIPCListener(const std::string& path, uint32_t allowed_uid,
                                                                   uint32_t allowed_gid) {
  if (allowed_uid == 0) return base::Fail(IpcListenerPlain("bootstrap IPC child UID must be non-root"));
  if (base::Dir(path) != kIPCRuntimeDir)
    return base::Fail(IpcListenerPlain("bootstrap IPC runtime directory is not fixed"));
  if (auto st = EnsureLinuxIPCRuntimeRoot(); !st) return base::Fail(st.error());
  struct stat st;
  if (::lstat(std::string(kIPCRuntimeDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(IpcListenerPlain("bootstrap IPC runtime directory must already be protected"));
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(IpcListenerPlain("unsafe existing bootstrap IPC endpoint"));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  } else if (errno != ENOENT) {
    return base::Fail(base::PathError("lstat", path, errno));
  }

  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the copy below includes the closing NUL: of the 108
  // bytes Linux gives sun_path, a path can use 107.
  if (path.size() >= sizeof addr.sun_path) return base::Fail(base::Errorf("listen unix {}: path too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("listen unix {}: {}", path, base::ErrnoText(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("listen unix {}: {}", path, base::ErrnoText(e)));
  }
  auto listener = std::make_unique<LinuxIPCListener>(fd, path, allowed_uid);
  int r;
  do {
    r = ::fchownat(AT_FDCWD, path.c_str(), allowed_uid, allowed_gid, AT_SYMLINK_NOFOLLOW);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    (void)listener->Close();
    return base::Fail(base::PathError("chown", path, e));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    (void)listener->Close();
    return base::Fail(base::PathError("chmod", path, e));
  }
  return std::unique_ptr<IPCListener>(std::move(listener));
}

ExchangeDeadline::ExchangeDeadline(const base::Context& ctx, std::chrono::nanoseconds bound, Conn& conn)
    : parent_(ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, bound);
  ctx_ = c;
  cancel_ = cancel;
  callback_ = ctx_.OnDone([&conn] { conn.Shutdown(); });
}

ExchangeDeadline::~ExchangeDeadline() {
  // The callback goes first: cancel_ ends ctx_, which would otherwise shut down a connection the
  // caller may still need, as ServeOne does for its answer.
  callback_.Reset();
  cancel_();
}

bool ExchangeDeadline::Expired() const { return ctx_.Done() && !parent_.Done(); }

}  // namespace agentx::update
