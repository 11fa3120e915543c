// The supervisor's sockets: the bootstrap IPC server and the probation
// controller, driven by peers running as the child's uid (forked and
// switched), as root and as a third uid. Needs root and a private /run
// (private-run.sh); skips otherwise.

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agentx/release/canonical_json.h"
#include "agentx/update/ipc_listener.h"
#include "agentx/update/ipc_server.h"
#include "agentx/update/probation_controller.h"
#include "agentx/update/test_fixtures.h"
#include "base/files.h"
#include "testing/support/connect_as.h"

namespace agentx::update {
namespace {
namespace ipc_server_test {

namespace fs = std::filesystem;
constexpr uint32_t kChildUID = 4243;
constexpr uint32_t kChildGID = 4243;
constexpr uint32_t kStrangerUID = 4244;

// The tests below delete /run/welm-agent outright, so being root is not enough: the environment
// must also say that /run is private.
bool PrivateRun() { return std::getenv("KVEL_PRIVATE_RUN") != nullptr && ::geteuid() == 0; }
// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper, and the test would go on.
#define REQUIRE_PRIVATE_RUN() \
  if (!PrivateRun()) GTEST_SKIP() << "needs root and a private /run: run through private-run.sh"

// The length is given apart from the body, so a test can announce any length it likes. The top
// byte goes first: 16385 is 0x4001 and becomes the bytes 00 00 40 01.
std::string Frame(std::string_view body, uint32_t n) {
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(body);
}

// A process running `fn` as `uid` (gid kChildGID, no supplementary groups);
// its exit status is fn's result. `fn` runs in a forked copy of this process,
// so it is only used where no other thread runs at the fork (the probation
// controller has none); beside a serving thread, see Exchange.
class Peer {
 public:
  Peer(uint32_t uid, std::function<int()> fn) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      // The groups are changed first, because a process that has given up uid 0 may no longer
      // change them. Status 90 marks a failed switch and stays clear of ScriptedChild's 10 to 15.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kChildGID) != 0 || (uid != 0 && ::setuid(uid) != 0)) _exit(90);
      // _exit ends the copy right here, so it neither returns into the test that forked it nor
      // runs the exit handlers inherited from the parent.
      _exit(fn());
    }
  }
  ~Peer() {
    // A child may still be paused or blocked in a read, so it is killed and then reaped. After an
    // earlier Wait the pid may already belong to another process and must not be signalled.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // Death by a signal is kept apart from ordinary exit codes the way shells do it: SIGKILL,
    // number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // At most all but the last byte is copied, and the struct starts zeroed, so the path is
  // terminated whatever its length.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, so the reason connect failed is carried across it.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Connects as `uid`, sends `bytes` and reads the answer frame's body: 0
// with the body in *out, 1 when the server closed without answering, 2 on
// other failures. Only the connect runs in a child (the server's thread runs
// meanwhile, so a child must not allocate); the exchange runs here.
int Exchange(const std::string& path, uint32_t uid, const std::string& bytes, std::string* out) {
  const int fd = testsupport::ConnectUnixAs(path, uid, kChildGID);
  if (fd < 0) return fd == -EACCES ? 1 : 2;  // the socket's mode already keeps strangers out
  Conn c(fd);
  // A server that closes without answering may leave our unread request
  // behind, which the kernel answers with a reset instead of an end.
  if (!c.WriteAll(bytes)) return 1;
  auto body = ReadFrame(c);
  if (!body) {
    const std::string& m = body.error().Message();
    // Both texts mean that the server closed without an answer. Other failures give 2, so a
    // malformed answer cannot pass for a refusal.
    return m == "EOF" || m == "read unix: connection reset by peer" ? 1 : 2;
  }
  *out = *body;
  return 0;
}

// Writes each call down as one line and replies with fixed results. Comparing the lines in order
// also shows which requests were refused before they reached the handler.
class RecordingHandler : public BootstrapHandoff {
 public:
  base::Status CancelHandoff(const base::Context&, int64_t id, std::string_view fence) override {
    calls.push_back("cancel " + std::to_string(id) + " " + std::string(fence));
    return base::Ok();
  }
  base::Status MarkHandoffUnknown(const base::Context&, int64_t id, std::string_view fence) override {
    calls.push_back("unknown " + std::to_string(id) + " " + std::string(fence));
    // This text must not show up at the peer, which is to see "operation_failed" and nothing else.
    return base::Fail(base::NewError("secret detail"));
  }
  base::Result<std::string> PrepareHandoff(const base::Context&, const PrepareHandoffRequest& r) override {
    calls.push_back("prepare " + std::to_string(r.command_id) + " " + r.lease_id + " " + std::to_string(r.epoch));
    return fence;
  }
  std::vector<std::string> calls;
  std::string fence = std::string(64, 'f');
};

// Builds a well-framed request from any field values, including combinations the server must
// refuse. The frame itself is in order, so such a refusal comes from Handle and is answered.
std::string Request(std::string action, int64_t command, std::string lease, int64_t epoch, std::string fence,
                    std::string service = "svc-1") {
  BootstrapIPCRequest r{std::string(kBootstrapRequestSchema), service, action, command, lease, epoch, fence};
  auto body = EncodeMessage(r);
  // ReadFrame refuses a body that is not canonical, and the server then closes without an answer,
  // so the encoded text has to be brought into canonical form first.
  std::string canon = *release::Canonicalize(*body);
  return Frame(canon, uint32_t(canon.size()));
}

// Takes the runtime directory through its states in turn: absent, present with another mode, owned
// by another user, and replaced by a link. Each step builds on what the one before left in place.
TEST(IPCRuntimeDirectory, OwnerModeAndLinks) {
  REQUIRE_PRIVATE_RUN();
  fs::remove_all("/run/welm-agent");
  ASSERT_TRUE(EnsureLinuxIPCRuntimeRoot());
  struct stat st;
  ASSERT_EQ(::lstat("/run/welm-agent", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ::chmod("/run/welm-agent", 0755);
  // The directory exists now, so mkdir fails with EEXIST, which is accepted, and the later chmod
  // brings 0755 back to 0711.
  ASSERT_TRUE(EnsureLinuxIPCRuntimeRoot());
  ::lstat("/run/welm-agent", &st);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::chown("/run/welm-agent", kChildUID, 0), 0);
  EXPECT_EQ(EnsureLinuxIPCRuntimeRoot().error().Message(), "bootstrap IPC runtime directory must be root-owned");
  fs::remove_all("/run/welm-agent");
  fs::create_directory("/run/elsewhere");
  // The link leads to a real directory and is refused all the same, because lstat looks at the
  // link and not at its target.
  fs::create_directory_symlink("/run/elsewhere", "/run/welm-agent");
  EXPECT_EQ(EnsureLinuxIPCRuntimeRoot().error().Message(), "unsafe bootstrap IPC runtime directory");
  fs::remove("/run/welm-agent");
  fs::remove_all("/run/elsewhere");
}

// Each test starts without a runtime directory, so creating the listener has to make it.
class BootstrapServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateRun()) GTEST_SKIP() << "needs root and a private /run: run through private-run.sh";
    fs::remove_all("/run/welm-agent");
  }
  std::unique_ptr<BootstrapIPCServer> Build() {
    BootstrapIPCServerConfig c{"/srv/instance", "svc-1", kChildUID, kChildGID, "", &handler_};
    auto s = NewBootstrapIPCServer(c);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  RecordingHandler handler_;
};

TEST_F(BootstrapServerTest, SocketFileAndEndpointRules) {
  const std::string path = *BootstrapIPCAddress("/srv/instance", "svc-1");
  {
    auto s = Build();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, kChildUID);
    EXPECT_EQ(st.st_gid, kChildGID);
  }
  EXPECT_FALSE(fs::exists(path)) << "closing removes the socket file";
  // A socket left by an earlier run is replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // The bind relies on the runtime directory the first server left behind. It creates a socket
  // file that stays when the descriptor is closed, just as after a process that died.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // The temporary server is destroyed at the end of this statement and takes its socket file with
  // it, which frees the path for the regular file below.
  EXPECT_TRUE(Build());
  // A regular file or a link is never replaced.
  (void)base::WriteFileAtomic(path, "x");
  BootstrapIPCServerConfig c{"/srv/instance", "svc-1", kChildUID, kChildGID, "", &handler_};
  EXPECT_EQ(NewBootstrapIPCServer(c).error().Message(), "unsafe existing bootstrap IPC endpoint");
  fs::remove(path);
  fs::create_symlink("/etc/passwd", path);
  EXPECT_EQ(NewBootstrapIPCServer(c).error().Message(), "unsafe existing bootstrap IPC endpoint");
  fs::remove(path);

  // This configuration passes the server's own checks; the refusal comes from the listener
  // factory, which looks at the uid before it touches the file system.
  c.allowed_uid = 0;
  EXPECT_EQ(NewBootstrapIPCServer(c).error().Message(), "bootstrap IPC child UID must be non-root");
  c.allowed_uid = kChildUID;
  // A null handler is caught before any listener is made, so the message is the server's own.
  c.handler = nullptr;
  EXPECT_EQ(NewBootstrapIPCServer(c).error().Message(), "invalid bootstrap IPC server config");
}

// An idle Accept sleeps until its context ends and then returns the
// context's error: a deadline that passes while it waits, a context ended
// before the call, or one cancelled by another thread.
TEST_F(BootstrapServerTest, IdleAcceptEndsWithItsContext) {
  const std::string path = std::string(kIPCRuntimeDir) + "/accept-test.sock";
  auto listener = NewBootstrapIPCListener(path, kChildUID, kChildGID);
  ASSERT_TRUE(listener) << listener.error().Message();
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    auto conn = (*listener)->Accept(ctx);
    cancel();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Is(base::ErrDeadlineExceeded())) << conn.error().Message();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The context has ended before Accept is called, so the Err check at the top of the loop
    // returns without polling.
    cancel();
    auto conn = (*listener)->Accept(ctx);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Is(base::ErrCanceled()));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The cancel may land before Accept starts to poll or during the sleep, and both must give the
    // same error. The jthread is joined at the end of the block.
    std::jthread canceller([c = cancel] { c(); });
    auto conn = (*listener)->Accept(ctx);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Is(base::ErrCanceled()));
  }
  ASSERT_TRUE((*listener)->Close());
  EXPECT_FALSE(fs::exists(path));
  // Close has set the descriptor to -1, so this returns at once; with a background context it
  // would otherwise wait for a peer.
  EXPECT_EQ((*listener)->Accept(base::Context::Background()).error().Message(), "use of closed network connection");
}

// Runs a real server on its own thread and sends it one connection after another, each with a uid,
// raw bytes and the expected outcome. An answered failure (0 with the failed body) is told apart
// from a silent close (1): the first comes from Handle, the second from the uid check, the frame
// layer or the read bound.
TEST_F(BootstrapServerTest, ServesOneRequestPerConnectionToTheChildOnly) {
  auto server = Build();
  // Shortens the wait for the silent peer, which would otherwise take the default 5 seconds.
  server->SetRequestBound(std::chrono::milliseconds(300));
  const std::string path = server->path();
  base::Context root;
  auto [ctx, cancel] = base::WithCancel(root);
  base::Status served;
  // The thread works on its own copy of the context. It writes `served` when Serve returns, so the
  // test may read that only after the join.
  std::thread loop([&, c = ctx] { served = server->Serve(c); });

  struct Case {
    const char* name;
    uint32_t uid;
    std::string bytes;
    int want;          // Exchange's result
    std::string body;  // the answer when want == 0
    bool open_mode = false;
  };
  const std::string failed =
      R"({"error_code":"operation_failed","ok":false,"schema":"welm-agent-bootstrap-ipc-response/v1"})";
  // The order counts: the last case shows that the loop is free again after the silent peer. 16385
  // is one byte over the frame limit, while 22 and 8 are the true lengths of their bodies, so
  // those two are refused for their content and not their length.
  const std::vector<Case> cases = {
      {"prepare", kChildUID, Request("prepare_handoff", 7, "lease-1", 2, ""), 0,
       R"({"fence_id":")" + std::string(64, 'f') + R"(","ok":true,"schema":"welm-agent-bootstrap-ipc-response/v1"})"},
      {"cancel", kChildUID, Request("cancel_handoff", 7, "", 0, "fence-1"), 0,
       R"({"ok":true,"schema":"welm-agent-bootstrap-ipc-response/v1"})"},
      {"handler failure, text kept inside", kChildUID, Request("mark_handoff_unknown", 7, "", 0, "fence-1"), 0, failed},
      {"prepare with a fence", kChildUID, Request("prepare_handoff", 7, "lease-1", 2, "f"), 0, failed},
      {"cancel with an epoch", kChildUID, Request("cancel_handoff", 7, "", 1, "f"), 0, failed},
      {"command 0", kChildUID, Request("cancel_handoff", 0, "", 0, "f"), 0, failed},
      {"unknown action", kChildUID, Request("reboot", 7, "", 0, "f"), 0, failed},
      {"foreign service", kChildUID, Request("cancel_handoff", 7, "", 0, "f", "svc-2"), 0, failed},
      {"frame too long", kChildUID, Frame(std::string(16385, ' '), 16385), 1, ""},
      {"unknown key", kChildUID, Frame(R"({"schema":"x","zzz":1})", 22), 1, ""},
      {"not canonical", kChildUID, Frame(R"({ "a":1})", 8), 1, ""},
      {"root is a stranger", 0, Request("cancel_handoff", 7, "", 0, "fence-1"), 1, ""},
      {"another uid", kStrangerUID, Request("cancel_handoff", 7, "", 0, "fence-1"), 1, ""},
      // Even past the socket's mode, the peer's uid decides.
      {"another uid through an open mode", kStrangerUID, Request("cancel_handoff", 7, "", 0, "fence-1"), 1, "", true},
      {"silent peer is bounded", kChildUID, "", 1, ""},
      {"served after the silent one", kChildUID, Request("cancel_handoff", 8, "", 0, "fence-2"), 0,
       R"({"ok":true,"schema":"welm-agent-bootstrap-ipc-response/v1"})"},
  };
  for (const Case& c : cases) {
    // The mode is set afresh for every case, so the 0666 of one does not carry over to the next.
    SCOPED_TRACE(c.name);
    ::chmod(path.c_str(), c.open_mode ? 0666 : 0600);
    std::string got;
    EXPECT_EQ(Exchange(path, c.uid, c.bytes, &got), c.want);
    if (c.want == 0) {
      EXPECT_EQ(got, c.body);
    }
  }
  // Four requests got this far; those with a wrong field, service, frame or uid left no line. The
  // order holds because one connection is served at a time.
  EXPECT_EQ(handler_.calls, (std::vector<std::string>{"prepare 7 lease-1 2", "cancel 7 fence-1", "unknown 7 fence-1",
                                                      "cancel 8 fence-2"}));
  // A fence outside the identifier pattern fails the prepare.
  handler_.fence = "bad fence";
  auto r = server->Handle(
      ctx, BootstrapIPCRequest{std::string(kBootstrapRequestSchema), "svc-1", "prepare_handoff", 9, "lease-1", 1, ""});
  EXPECT_EQ(r.error().Message(), "prepare handoff failed");

  // The cancel has to come before the join, since Serve returns only when its context ends or
  // accepting fails.
  cancel();
  loop.join();
  EXPECT_TRUE(served.error().Is(base::ErrCanceled()));
  EXPECT_FALSE(fs::exists(path));
}

// --------------------------------------------------------------- probation

IPCIdentity Identity() {
  // Fixed values, so that the test and the forked child derive the same socket path and compare
  // equal identities.
  return IPCIdentity{std::string(64, 'b'), 4242, 3, 12, std::string(64, 'd'), std::string(64, 'c')};
}

// The child's end, scripted: connect, send ready (or `ready_override`),
// then answer `answers` requests in order ("ok", "fail", "silent", "bye").
int ScriptedChild(const std::string& path, const IPCIdentity& id, std::vector<std::string> answers,
                  bool ready_with_ok = false) {
  int fd = -1;
  // The child may start before the socket exists, so it keeps trying: 400 tries 25 ms apart make
  // about 10 seconds.
  for (int i = 0; i < 400 && fd < 0; ++i) {
    fd = Dial(path);
    if (fd < 0) ::usleep(25000);  // the child's own retry cadence
  }
  if (fd < 0) return 10;
  Conn c(fd);
  ProbationWireMessage ready = ProbationRequest("ready", id);
  // A request must not carry "ok", so setting it here turns the message into one the supervisor
  // has to refuse.
  ready.ok = ready_with_ok;
  if (!WriteBootstrapIPCFrame(c, ready)) return 11;
  ProbationWireMessage m;
  if (!ReadBootstrapIPCFrame(c, m)) return 12;
  if (!ValidProbationResponse("ready", m, id)) return 13;
  for (const std::string& a : answers) {
    if (a == "bye") return 0;
    if (!ReadBootstrapIPCFrame(c, m)) return 14;
    if (a == "silent") {
      ::pause();
      return 0;
    }
    // The answer repeats the action and identity of the request, as ValidProbationResponse
    // demands. "ok" remains false unless the script says otherwise.
    ProbationWireMessage out = ProbationRequest(m.action, id);
    if (a == "ok") {
      out.ok = true;
      if (m.action == "sample") out.sample = StabilitySample{true, true, false};
    } else {
      out.error_code = "sample_failed";
    }
    if (!WriteBootstrapIPCFrame(c, out)) return 15;
  }
  // Keeps the connection open after the last answer; exiting at once would look to the supervisor
  // like a child that died.
  char b;
  (void)!::read(fd, &b, 1);  // until the supervisor closes
  return 0;
}

class ProbationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateRun()) GTEST_SKIP() << "needs root and a private /run: run through private-run.sh";
    fs::remove_all("/run/welm-agent");
    auto c = NewProbationController({"/srv/instance", kChildUID, kChildGID, ""});
    ASSERT_TRUE(c);
    controller_ = std::move(*c);
    controller_->SetExchangeBound(std::chrono::milliseconds(300));
    // Derived by the test itself, so it can dial the socket and check when its file exists.
    path_ = *ProbationTransportAddress("/srv/instance", Identity());
  }
  // Turns an offset from now into the absolute time WaitReady takes; a negative one gives a
  // deadline already past.
  base::Time In(int ms) { return base::Now() + std::chrono::milliseconds(ms); }
  std::unique_ptr<ProbationController> controller_;
  std::string path_;
  base::Context ctx_;
};

// Follows one child from ready through activation to samples, with the calls that come too early
// or twice in between. The script holds four answers: the first goes to Activate, the other three
// to the samples that reach the child.
TEST_F(ProbationTest, ReadyActivateAndSamples) {
  const IPCIdentity id = Identity();
  Peer child(kChildUID, [&] { return ScriptedChild(path_, id, {"ok", "ok", "fail", "silent"}); });
  ASSERT_TRUE(controller_->WaitReady(ctx_, id, In(10000)));
  EXPECT_FALSE(fs::exists(path_)) << "the socket exists only while waiting";
  EXPECT_TRUE(controller_->WaitReady(ctx_, id, In(10000)).error().Is(ErrProbationReadyConsumed));
  // Refused without asking the child. Had the request gone out, it would have used up the "ok"
  // meant for Activate, and the later steps would be off by one.
  EXPECT_TRUE(controller_->Sample(ctx_, id).error().Is(ErrProbationReadyRequired));
  ASSERT_TRUE(controller_->Activate(ctx_, id));
  EXPECT_TRUE(controller_->Activate(ctx_, id).error().Is(ErrProbationActivationConsumed));
  auto s = controller_->Sample(ctx_, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (StabilitySample{true, true, false}));
  // The child answers in time but with an error code and without "ok", so the answer is refused
  // while the connection stays usable for the next sample.
  EXPECT_EQ(controller_->Sample(ctx_, id).error().Message(), "invalid probation health sample") << "sample_failed";
  // A child that stops answering holds the caller only for the bound.
  auto start = std::chrono::steady_clock::now();
  auto silent = controller_->Sample(ctx_, id);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "probation IPC sample answer timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(controller_->Sample(ctx_, id)) << "the connection is gone after a timeout";
  IPCIdentity other = id;
  // Only the nonce differs. The socket path does not depend on it, so the comparison of identities
  // is what has to catch this.
  other.boot_nonce = std::string(64, 'e');
  EXPECT_TRUE(controller_->Sample(ctx_, other).error().Is(ErrProbationIdentityMismatch));
}

TEST_F(ProbationTest, RefusedReadiesAndDeadlines) {
  const IPCIdentity id = Identity();
  // A deadline already past is refused before any socket is made, as the next line confirms.
  EXPECT_EQ(controller_->WaitReady(ctx_, id, In(-1)).error().Message(), "invalid probation Ready binding");
  EXPECT_FALSE(fs::exists(path_));
  // No child runs here, so the wait lasts its full 300 ms and has to remove the socket file when
  // it gives up.
  auto late = controller_->WaitReady(ctx_, id, In(300));
  EXPECT_TRUE(late.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_FALSE(fs::exists(path_));
  {
    // The child connects and sends a well-formed ready whose only fault is the "ok" a request may
    // not have.
    Peer child(kChildUID, [&] { return ScriptedChild(path_, id, {}, /*ready_with_ok=*/true); });
    EXPECT_EQ(controller_->WaitReady(ctx_, id, In(10000)).error().Message(), "invalid probation Ready request");
  }
  {
    // Connected but silent: bounded by the exchange bound, not the deadline.
    Peer child(kChildUID, [&] {
      int fd = -1;
      for (int i = 0; i < 400 && fd < 0; ++i) {
        fd = Dial(path_);
        if (fd < 0) ::usleep(25000);
      }
      ::pause();
      return 0;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(controller_->WaitReady(ctx_, id, In(60000)).error().Message(), "invalid probation Ready request");
    // The limit lies well below the 60-second deadline and well above the 300 ms bound, with room
    // for the child's dialling, so it tells which of the two ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  // A child that exits after ready: activation fails on reading.
  Peer child(kChildUID, [&] { return ScriptedChild(path_, id, {"bye"}); });
  // The failed waits above must not have used up this identity's ready, or this call would be
  // refused.
  ASSERT_TRUE(controller_->WaitReady(ctx_, id, In(10000)));
  // Waiting for the exit first makes sure that the child's end is closed before Activate runs, so
  // the failure is a lost connection and not a timeout.
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(controller_->Activate(ctx_, id).error().Message(), "invalid probation Activate acknowledgement");
}

}  // namespace ipc_server_test
}  // namespace
}  // namespace agentx::update
