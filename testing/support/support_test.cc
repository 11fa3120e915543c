#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/connect_as.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace testsupport {
namespace {

TEST(TempDirTest, LivesUnderTmpdirAndTakesItsContentsAlong) {
  const char* tmpdir = ::getenv("TMPDIR");
  ASSERT_TRUE(tmpdir && *tmpdir) << "the test runs with a private TMPDIR";
  std::string kept;
  {
    TempDir dir("kvel-support");
    kept = dir.path();
    EXPECT_EQ(std::filesystem::path(kept).parent_path(), std::filesystem::path(tmpdir));
    EXPECT_EQ(std::filesystem::path(kept).filename().string().rfind("kvel-support-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(dir / "a/b");
    std::ofstream(dir / "a/b/f") << "x";
    EXPECT_EQ(dir / "a", kept + "/a");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDirTest, TwoDirectoriesNeverShareAName) {
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

TEST(EventuallyTest, ReturnsOnceTheConditionHolds) {
  std::atomic<bool> done{false};
  std::jthread worker([&] { done = true; });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

TEST(EventuallyTest, GivesUpAtTheDeadlineAndTriesOnceMoreThere) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Eventually(
      [&] {
        ++calls;
        return false;
      },
      std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_GE(calls, 2);
}

// The server sees the account in the connection's credentials; every
// failing step comes back as its errno, and nothing of the child remains.
TEST(ConnectUnixAsTest, PeerIsTheAccountAndFailuresCarryTheirCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  constexpr uid_t kNobody = 65534;
  TempDir dir("kvel-connect-as");
  // Other accounts may pass through to the sockets.
  ASSERT_EQ(::chmod(std::filesystem::path(dir.path()).parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  auto listen_on = [](const std::string& path, mode_t mode, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    ::chmod(path.c_str(), mode);
    return fd;
  };
  const int open_fd = listen_on(dir / "open.sock", 0666, true);
  const int closed_fd = listen_on(dir / "owner-only.sock", 0600, true);
  const int deaf_fd = listen_on(dir / "deaf.sock", 0666, false);
  struct Case {
    const char* name;
    std::string path;
    uid_t uid;
    gid_t gid;
    int want;  // 0: connected
  };
  const Case cases[] = {
      {"another account", dir / "open.sock", kNobody, kNobody, 0},
      {"root with another group", dir / "open.sock", 0, kNobody, 0},
      {"kept out by the mode", dir / "owner-only.sock", kNobody, kNobody, -EACCES},
      {"nobody listens", dir / "deaf.sock", kNobody, kNobody, -ECONNREFUSED},
      {"no such socket", dir / "missing.sock", kNobody, kNobody, -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectUnixAs(c.path, c.uid, c.gid);
    if (c.want != 0) {
      EXPECT_EQ(fd, c.want);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(-fd);
    const int served = ::accept(open_fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ucred cred{};
    socklen_t len = sizeof cred;
    ASSERT_EQ(::getsockopt(served, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    EXPECT_EQ(cred.uid, c.uid);
    EXPECT_EQ(cred.gid, c.gid);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The connection is ours now: bytes go both ways.
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(::read(served, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ::close(served);
    ::close(fd);
  }
  // The children were reaped: none is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (int fd : {open_fd, closed_fd, deaf_fd}) ::close(fd);
}

}  // namespace
}  // namespace testsupport
