/*
 * Exercises the handoff IPC layer from the bottom up: socket addresses derived by hashing,
 * length-prefixed frames, the JSON messages, the probation identity and its one-way gate, and then
 * the bootstrap client. Frame tests push raw bytes into one end of a socketpair and read the
 * other, so malformed input needs no server. The client is first driven through a Recorder, which
 * feeds it queued replies without a socket, and later meets a FakeSupervisor on real Unix sockets.
 * Two tests skip themselves, one unless the process is root and one unless KVEL_PRIVATE_RUN is
 * set.
 */
#include "agentx/update/ipc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "agentx/control/digest.h"
#include "agentx/update/bootstrap_client.h"
#include "agentx/update/test_fixtures.h"
#include "testing/fakesupervisor/fake_supervisor.h"

namespace agentx::update {
namespace {
namespace ipc_test {

using namespace testing;  // NOLINT

// Success becomes the empty string, so comparing the result with an expected message also fails
// when a call that should be refused succeeds.
std::string Text(const base::Status& st) { return st ? "" : st.error().Message(); }

// A connected pair of stream sockets.
std::pair<Conn, Conn> Pair() {
  // A stream socket keeps no message boundaries, so the reader has to find the end of a message
  // from its length prefix, as on a real connection.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Conn(fds[0]), Conn(fds[1])};
}

// Puts a four-byte big-endian length in front of the body. The length is a separate argument so
// that a test can announce more than it delivers: Frame("{}", 10) yields 00 00 00 0A and then only
// two bytes.
std::string Frame(std::string_view body, uint32_t n) {
  // Each cast keeps the low eight bits of the shifted value, so 16385 (0x4001) becomes 00 00 40
  // 01.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(body);
}
std::string Frame(std::string_view body) { return Frame(body, static_cast<uint32_t>(body.size())); }

TEST(SocketPaths, DerivedFromPrefixRootAndBinding) {
  auto p = LinuxIPCAddress("bootstrap", "/srv/inst", "svc-1");
  ASSERT_TRUE(p);
  // The hashed text is the three parts joined by NUL bytes, which keeps pairs such as "ab" + "c"
  // and "a" + "bc" apart. The NULs are appended as single chars because a C string literal would
  // be cut off at the first one.
  std::string material = "bootstrap";
  material += '\0';
  material += "/srv/inst";
  material += '\0';
  material += "svc-1";
  EXPECT_EQ(*p, "/run/welm-agent/bootstrap-" + control::SHA256Hex(material) + ".sock");
  EXPECT_EQ(*BootstrapIPCAddress("/srv/inst", "svc-1"), *p);

  // LinuxIPCAddress does not tidy the root but refuses one with a trailing slash, a relative one,
  // one with a "." component and an empty one. The last pair has a good root and fails on its
  // empty binding.
  for (auto [root, binding] : {std::pair{"/srv/inst/", "svc-1"}, std::pair{"srv/inst", "svc-1"},
                               std::pair{"/srv/./inst", "svc-1"}, std::pair{"", "svc-1"}, std::pair{"/srv", ""}}) {
    EXPECT_EQ(LinuxIPCAddress("bootstrap", root, binding).error().Message(), "invalid Linux IPC address binding")
        << root;
  }
  EXPECT_EQ(BootstrapIPCAddress("/srv/inst", "svc 1").error().Message(), "invalid bootstrap IPC service binding");

  IPCIdentity id = ValidIdentity();
  // The trailing slash is accepted here, unlike in LinuxIPCAddress, and the expected hash below
  // uses "/srv/inst" without it: the root is cleaned before it is hashed.
  auto a = ProbationTransportAddress("/srv/inst/", id);
  ASSERT_TRUE(a);
  std::string pm = "probation";
  pm += '\0';
  pm += "/srv/inst";
  pm += '\0';
  pm += "4242";
  // Numbers enter the hash as decimal text, and each part is preceded by its own NUL.
  for (std::string part : {std::string("3"), std::string("12"), Hex64('b'), Hex64('d')}) {
    pm += '\0';
    pm += part;
  }
  EXPECT_EQ(*a, "/run/welm-agent/probation-" + control::SHA256Hex(pm) + ".sock");
  // The boot nonce is not part of the hash, so identities that differ only there share one
  // address, while another pid moves it. The address alone therefore cannot tell two boot nonces
  // apart.
  IPCIdentity other_nonce = id;
  other_nonce.boot_nonce = "boot-2";
  EXPECT_EQ(*ProbationTransportAddress("/srv/inst", other_nonce), *a);
  IPCIdentity other_pid = id;
  other_pid.pid = 4243;
  EXPECT_NE(*ProbationTransportAddress("/srv/inst", other_pid), *a);
  IPCIdentity zero_gen = id;
  zero_gen.process_generation = 0;
  EXPECT_EQ(ProbationTransportAddress("/srv/inst", zero_gen).error().Message(), "invalid probation transport binding");
  EXPECT_EQ(ProbationTransportAddress("srv", id).error().Message(), "invalid probation transport binding");
}

TEST(Frames, RoundTripAndBounds) {
  auto [a, b] = Pair();
  // The aggregate is filled by position: schema, service_id, action, command_id, lease_id,
  // lease_epoch, fence_id.
  BootstrapIPCRequest req{std::string(kBootstrapRequestSchema), "svc-1", "prepare_handoff", 7, "lease-1", 1, ""};
  ASSERT_TRUE(WriteBootstrapIPCFrame(a, req));
  BootstrapIPCRequest got;
  ASSERT_TRUE(ReadBootstrapIPCFrame(b, got));
  EXPECT_EQ(got, req);

  // Longest body accepted, one more refused before its body is read.
  const std::string at_bound = R"({"schema":")" + std::string(kMaxFrameBytes - 13, 'x') + R"("})";
  // The JSON around the value takes 13 bytes, 11 before it and 2 after, so a value of
  // kMaxFrameBytes - 13 lands exactly on the bound.
  ASSERT_EQ(at_bound.size(), kMaxFrameBytes);
  // The whole frame is written before anything reads it on this same thread, so the test relies on
  // the socket buffer being able to hold it.
  ASSERT_TRUE(a.WriteAll(Frame(at_bound)));
  // ReadFrame returns the body without the length and does not judge the schema, which is why a
  // run of x's gets through.
  auto body = ReadFrame(b);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, at_bound);

  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // The length 16385 case sends no body and still expects the bound error, which shows that the
  // length is judged first: a reader that went on to the body would report "unexpected EOF". The
  // two "not canonical" cases hold the right members and differ from the accepted form only in
  // spacing or order.
  const Case cases[] = {
      {"length 16385", Frame("", 16385), "bootstrap IPC frame exceeds bound"},
      {"length 0", Frame("", 0), "bootstrap IPC frame exceeds bound"},
      {"space after colon", Frame(R"({"ok": true,"schema":"welm-agent-bootstrap-ipc-response/v1"})"),
       "bootstrap IPC frame is not canonical"},
      {"members out of order", Frame(R"({"schema":"welm-agent-bootstrap-ipc-response/v1","ok":true})"),
       "bootstrap IPC frame is not canonical"},
      {"extra member", Frame(R"({"detail":"x","ok":true,"schema":"welm-agent-bootstrap-ipc-response/v1"})"),
       "invalid bootstrap IPC JSON"},
      {"wrong kind", Frame(R"({"ok":"yes","schema":"welm-agent-bootstrap-ipc-response/v1"})"),
       "invalid bootstrap IPC JSON"},
      {"not an object", Frame(R"([1])"), "invalid bootstrap IPC JSON"},
      {"short length", std::string("\0\0", 2), "unexpected EOF"},
      {"short body", Frame("{}", 10), "unexpected EOF"},
      {"nothing", "", "EOF"},
  };
  for (const auto& c : cases) {
    auto [w, r] = Pair();
    ASSERT_TRUE(w.WriteAll(c.bytes));
    // Ending the write side turns a truncated frame into an end of stream; without it the read
    // would wait for bytes that never come. A stream that ends before its first byte gives "EOF",
    // one that ends part way gives "unexpected EOF".
    w.Shutdown();
    BootstrapIPCResponse resp;
    EXPECT_EQ(Text(ReadBootstrapIPCFrame(r, resp)), c.want) << c.name;
  }

  // The sending side has checks of its own, with a single text for all three: an empty body, a
  // body past the bound, and an object that names a member twice.
  auto [w, r] = Pair();
  EXPECT_EQ(Text(WriteFrame(w, "")), "invalid bootstrap IPC frame");
  EXPECT_EQ(Text(WriteFrame(w, R"({"a":")" + std::string(kMaxFrameBytes, 'x') + R"("})")),
            "invalid bootstrap IPC frame");
  EXPECT_EQ(Text(WriteFrame(w, R"({"a":1,"a":2})")), "invalid bootstrap IPC frame");
}

TEST(Messages, MembersLeftOutByAction) {
  // The two actions use different members: prepare carries the lease and no fence, cancel the
  // fence and no lease. The unused ones are empty or zero here and must vanish from the encoded
  // text.
  BootstrapIPCRequest prepare{std::string(kBootstrapRequestSchema), "svc-1", "prepare_handoff", 7, "lease-1", 1, ""};
  BootstrapIPCRequest cancel{std::string(kBootstrapRequestSchema), "svc-1", "cancel_handoff", 7, "", 0, "fence-1"};
  // EncodeMessage puts schema first, which is not the order a frame needs: the Frames table
  // refuses a response with schema ahead of ok as not canonical. This text should not be taken for
  // the bytes on the wire.
  EXPECT_EQ(
      *EncodeMessage(prepare),
      R"({"schema":"welm-agent-bootstrap-ipc-request/v1","service_id":"svc-1","action":"prepare_handoff","command_id":7,"lease_id":"lease-1","lease_epoch":1})");
  EXPECT_EQ(
      *EncodeMessage(cancel),
      R"({"schema":"welm-agent-bootstrap-ipc-request/v1","service_id":"svc-1","action":"cancel_handoff","command_id":7,"fence_id":"fence-1"})");
  // A false ok stays in the text, while the empty fence and error code are dropped.
  BootstrapIPCResponse failed{std::string(kBootstrapResponseSchema), false, "", ""};
  EXPECT_EQ(*EncodeMessage(failed), R"({"schema":"welm-agent-bootstrap-ipc-response/v1","ok":false})");

  // Here a false ok is left out, unlike in the bootstrap response above, whereas the sample is
  // written in full although its three flags are false.
  ProbationWireMessage ready{std::string(kProbationIPCSchema), "ready", ValidIdentity(), false, {}, ""};
  const std::string text = *EncodeMessage(ready);
  EXPECT_NE(text.find(R"("sample":{"process_alive":false,"gateway_ready":false,"heartbeat_ack":false})"),
            std::string::npos);
  EXPECT_EQ(text.find("\"ok\""), std::string::npos);
  auto [a, b] = Pair();
  ASSERT_TRUE(WriteBootstrapIPCFrame(a, ready));
  ProbationWireMessage back;
  ASSERT_TRUE(ReadBootstrapIPCFrame(b, back));
  EXPECT_EQ(back, ready);
  EXPECT_TRUE(ValidProbationRequest("ready", back, ValidIdentity()));
  EXPECT_FALSE(ValidProbationResponse("ready", back, ValidIdentity()));
  // Setting ok turns the same message into a valid response to "ready". An error code made only of
  // blanks does not spoil it, but the action has to match the one asked about, so it fails for
  // "activate".
  back.ok = true;
  back.error_code = " \t";
  EXPECT_TRUE(ValidProbationResponse("ready", back, ValidIdentity()));
  EXPECT_FALSE(ValidProbationResponse("activate", back, ValidIdentity()));
}

TEST(Identity, ValidateAndMatch) {
  EXPECT_TRUE(ValidIdentity().Validate());
  // Each edit spoils a single field of a valid identity, so the refusal can be put down to that
  // field. The digest built from 'D' is there for its upper case.
  const std::function<void(IPCIdentity&)> bad[] = {
      [](auto& i) { i.boot_nonce = ""; },           [](auto& i) { i.pid = 0; },
      [](auto& i) { i.process_generation = -1; },   [](auto& i) { i.release_id = 0; },
      [](auto& i) { i.child_digest = Hex64('D'); }, [](auto& i) { i.descriptor_digest = "b"; },
  };
  for (const auto& edit : bad) {
    IPCIdentity id = ValidIdentity();
    edit(id);
    EXPECT_EQ(Text(id.Validate()), "invalid probation IPC identity");
    EXPECT_FALSE(id.Matches(ValidIdentity()));
  }
  EXPECT_TRUE(ValidIdentity().Matches(ValidIdentity()));
}

// The gate takes two steps in a fixed order, Ready and then Activate, each once and each with the
// identity the gate was built for. Refused calls use nothing up: after the early Activate and the
// Ready with pid 1, the proper Ready still succeeds.
TEST(ProbationGate, OneWayOnceOnly) {
  IPCIdentity other = ValidIdentity();
  other.pid = 1;
  ProbationGate g(ValidIdentity());
  EXPECT_EQ(Text(g.Activate(ValidIdentity())), "probation IPC ready is required before activation");
  EXPECT_FALSE(g.ReadyAccepted());
  EXPECT_TRUE(base::Is(g.Ready(other).error(), ErrProbationIdentityMismatch));
  EXPECT_TRUE(g.Ready(ValidIdentity()));
  // Ready alone does not open polling; that takes the activation below.
  EXPECT_FALSE(g.AllowsPolling());
  EXPECT_TRUE(base::Is(g.Ready(ValidIdentity()).error(), ErrProbationReadyConsumed));
  EXPECT_TRUE(base::Is(g.Activate(other).error(), ErrProbationIdentityMismatch));
  EXPECT_TRUE(g.Activate(ValidIdentity()));
  EXPECT_TRUE(g.Activated() && g.AllowsPolling() && g.AllowsCustomerMutation() && g.AllowsReportAck());
  EXPECT_TRUE(base::Is(g.Activate(ValidIdentity()).error(), ErrProbationActivationConsumed));
  // Ready stays spent after activation, so the gate cannot be taken through its steps a second
  // time.
  EXPECT_EQ(Text(g.Ready(ValidIdentity())), "probation IPC ready already consumed");
}

// ---- client over a scripted exchange ----

struct Recorder {
  std::vector<BootstrapIPCRequest> requests;
  std::vector<BootstrapIPCResponse> replies;
  // The returned function keeps a pointer to this Recorder, so the Recorder must stay in place and
  // outlive the client that was given it.
  BootstrapExchange fn() {
    return [this](const base::Context& ctx, const std::string&,
                  const BootstrapIPCRequest& r) -> base::Result<BootstrapIPCResponse> {
      // The client is built with a timeout; this checks that it reaches the exchange as a deadline
      // on the context.
      EXPECT_TRUE(ctx.Deadline().has_value());
      requests.push_back(r);
      // Calling front() on an empty vector is undefined, so a test has to queue one reply for each
      // request it expects the client to send.
      BootstrapIPCResponse resp = replies.front();
      replies.erase(replies.begin());
      return resp;
    };
  }
};

BootstrapIPCResponse Resp(bool ok, std::string fence = "", std::string code = "",
                          std::string schema = std::string(kBootstrapResponseSchema)) {
  return BootstrapIPCResponse{std::move(schema), ok, std::move(fence), std::move(code)};
}

TEST(BootstrapClient, ConfigAndPathDerivation) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_TRUE(NewBootstrapIPCClient("/srv/inst", "svc-1", seconds(60)));
  // The first case is one nanosecond past the 60 seconds accepted above, so the upper limit is
  // inclusive; zero lies outside the range. The durations are all spelled as nanoseconds because
  // the tuples in the list must share one type.
  for (auto [root, svc, to] :
       {std::tuple{"/srv/inst", "svc-1", nanoseconds(seconds(60)) + nanoseconds(1)},
        std::tuple{"/srv/inst", "svc-1", nanoseconds(0)}, std::tuple{"srv/inst", "svc-1", nanoseconds(seconds(1))},
        std::tuple{"", "svc-1", nanoseconds(seconds(1))}, std::tuple{"/srv/inst", "svc 1", nanoseconds(seconds(1))}}) {
    EXPECT_EQ(NewBootstrapIPCClient(root, svc, to).error().Message(), "invalid bootstrap IPC client config");
  }
  // A trailing slash makes no difference to the client, so two ways of writing the same root lead
  // to the same socket.
  auto a = NewBootstrapIPCClient("/srv/inst/", "svc-1", seconds(5));
  auto b = NewBootstrapIPCClient("/srv/inst", "svc-1", seconds(5));
  EXPECT_EQ((*a)->SocketPath(), (*b)->SocketPath());
  EXPECT_EQ((*a)->SocketPath(), *BootstrapIPCAddress("/srv/inst", "svc-1"));
}

TEST(BootstrapClient, AcceptanceRuleAndRequests) {
  Recorder rec;
  auto c = NewBootstrapIPCClient("/srv/inst", "svc-1", std::chrono::seconds(5), rec.fn());
  ASSERT_TRUE(c);
  base::Context ctx;
  struct Case {
    BootstrapIPCResponse resp;
    const char* want;
  };
  // A reply is accepted only with the right schema, ok set and no error code. A code is reported
  // even when ok is true, and without one the text falls back to operation_failed. The fence is
  // judged after that, since Resp(false) also has an empty fence and yet reports operation_failed;
  // an empty fence or one with a space is then refused.
  const Case cases[] = {
      {Resp(true, "fence-9"), ""},
      {Resp(false), "bootstrap IPC operation_failed"},
      {Resp(false, "", "busy"), "bootstrap IPC busy"},
      {Resp(true, "fence-9", "late"), "bootstrap IPC late"},
      {Resp(true, "fence-9", "", "welm-agent-bootstrap-ipc-response/v2"), "bootstrap IPC operation_failed"},
      {Resp(true, ""), "invalid bootstrap execution fence"},
      {Resp(true, "fence 9"), "invalid bootstrap execution fence"},
  };
  for (const auto& cs : cases) {
    rec.replies = {cs.resp};
    auto r = (*c)->PrepareHandoff(ctx, {7, "lease-1", 2});
    EXPECT_EQ(r ? "" : r.error().Message(), cs.want);
    if (r) {
      EXPECT_EQ(*r, "fence-9");
    }
  }
  ASSERT_FALSE(rec.requests.empty());
  EXPECT_EQ(rec.requests[0], (BootstrapIPCRequest{std::string(kBootstrapRequestSchema), "svc-1", "prepare_handoff", 7,
                                                  "lease-1", 2, ""}));

  rec.requests.clear();
  // The first reply carries a fence that cancel has no use for and the second carries none. Both
  // count as success, so unlike prepare these calls do not judge the fence in the reply.
  rec.replies = {Resp(true, "ignored"), Resp(true)};
  EXPECT_TRUE((*c)->CancelHandoff(ctx, 7, "fence-9"));
  EXPECT_TRUE((*c)->MarkHandoffUnknown(ctx, 7, "fence-9"));
  EXPECT_EQ(rec.requests[0], (BootstrapIPCRequest{std::string(kBootstrapRequestSchema), "svc-1", "cancel_handoff", 7,
                                                  "", 0, "fence-9"}));
  EXPECT_EQ(rec.requests[1].action, "mark_handoff_unknown");

  // Refused before anything is sent.
  const size_t sent = rec.requests.size();
  // A zero command id, a lease id with a space and a zero epoch are each refused on their own. No
  // replies are queued at this point, because none of these calls may reach the exchange.
  EXPECT_EQ((*c)->PrepareHandoff(ctx, {0, "lease-1", 2}).error().Message(), "invalid prepare handoff request");
  EXPECT_EQ((*c)->PrepareHandoff(ctx, {7, "lease 1", 2}).error().Message(), "invalid prepare handoff request");
  EXPECT_EQ((*c)->PrepareHandoff(ctx, {7, "lease-1", 0}).error().Message(), "invalid prepare handoff request");
  EXPECT_EQ(Text((*c)->CancelHandoff(ctx, 7, "")), "invalid bootstrap IPC call");
  EXPECT_EQ(Text((*c)->MarkHandoffUnknown(ctx, 0, "fence-9")), "invalid bootstrap IPC call");
  EXPECT_EQ(rec.requests.size(), sent);
}

// ---- real sockets ----

// A directory of our own for socket files outside /run.
std::string SocketDir() {
  // An unset or empty TMPDIR falls back to the current directory. mkdtemp replaces the six X's
  // inside the buffer it is given, so pattern itself holds the finished name afterwards.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : ".") + "/sockXXXXXX";
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

TEST(SocketExchange, AnswersTimeoutsAndBadFrames) {
  const std::string dir = SocketDir();
  const std::string path = dir + "/b.sock";
  {
    // The supervisor lives only inside this block: the last check of the test expects its socket
    // file to be gone.
    fakesupervisor::FakeSupervisor sup(path);
    ASSERT_TRUE(sup.ok()) << sup.error();
    BootstrapIPCRequest req{std::string(kBootstrapRequestSchema), "svc-1", "prepare_handoff", 7, "lease-1", 1, ""};
    base::Context bg;
    auto r = PlatformRoundTrip(bg, path, req);
    ASSERT_TRUE(r) << r.error().Message();
    // No reply was queued, so this fence is the fake supervisor's default answer.
    EXPECT_EQ(r->fence_id, "fence-1");
    ASSERT_EQ(sup.Requests().size(), 1u);
    EXPECT_EQ(sup.Requests()[0], req);

    // A supervisor that never answers: the call's deadline closes the
    // connection and returns the context's error.
    sup.PushReply(fakesupervisor::Reply{std::nullopt, std::nullopt, true, false});
    auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(100));
    r = PlatformRoundTrip(ctx, path, req);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));

    // The second member of Reply holds raw bytes to send. The members of this frame are in order,
    // so what gets it refused is the unknown "z".
    sup.PushReply(fakesupervisor::Reply{std::nullopt, Frame(R"({"ok":true,"schema":"x","z":1})"), false, false});
    EXPECT_EQ(PlatformRoundTrip(bg, path, req).error().Message(), "invalid bootstrap IPC JSON");
    // With the last flag set the supervisor hangs up without sending a byte, which the caller sees
    // as a plain "EOF".
    sup.PushReply(fakesupervisor::Reply{std::nullopt, std::nullopt, false, true});
    EXPECT_EQ(PlatformRoundTrip(bg, path, req).error().Message(), "EOF");
  }
  // The dial fails before any request is needed, so an empty one will do.
  auto r = PlatformRoundTrip(base::Context(), path, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial bootstrap IPC: dial unix " + path + ": connect: no such file or directory");
  ::rmdir(dir.c_str());
}

// A listener owned by another user stands in for a stranger who bound the
// supervisor's path: the agent must not take a fence from it.
TEST(SocketExchange, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string dir = SocketDir();
  const std::string path = dir + "/stranger.sock";
  // The child sends one byte once it is listening, which keeps the parent from dialing too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: only system calls until it is killed. It binds while still
    // root (our TMPDIR is private) and listens as the other user: the peer
    // credentials a client sees are those of the listen call.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // The group ids have to change first: once the user ids are no longer root, the process has
    // lost the right to change its groups.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    // The child must not return from here, or it would carry on running the remaining tests as a
    // second copy of the process.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char b;
  // If the child exits early, its end of the pipe closes and the read returns 0. That works only
  // because the parent has closed its own write end; otherwise this would wait forever.
  const bool listening = ::read(ready[0], &b, 1) == 1;
  ::close(ready[0]);
  if (listening) {
    auto c = DialBootstrapIPC(base::Context(), path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "dial bootstrap IPC: peer credential mismatch");
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  // Checked only after the child is killed and reaped and its files are removed, because a failed
  // ASSERT leaves the function at once.
  ASSERT_TRUE(listening) << "stranger could not listen";
}

// Only the presence of the variable counts, so an empty value or "0" switches the test on as well.
bool PrivateRun() { return std::getenv("KVEL_PRIVATE_RUN") != nullptr; }

TEST(BootstrapClient, TalksToTheSupervisorOnTheDerivedPath) {
  if (!PrivateRun()) GTEST_SKIP() << "needs a private /run (root, mount namespace): run through private-run.sh";
  // The client comes first because it derives the path on which the supervisor must then listen.
  // No exchange function is passed, so the calls go over the real socket.
  auto c = NewBootstrapIPCClient("/srv/inst", "svc-1", std::chrono::seconds(5));
  ASSERT_TRUE(c);
  fakesupervisor::FakeSupervisor sup((*c)->SocketPath());
  ASSERT_TRUE(sup.ok()) << sup.error();
  sup.PushReply(fakesupervisor::OK("fence-42"));
  base::Context ctx;
  auto fence = (*c)->PrepareHandoff(ctx, {7, "lease-1", 1});
  ASSERT_TRUE(fence) << fence.error().Message();
  EXPECT_EQ(*fence, "fence-42");
  sup.PushReply(fakesupervisor::Refuse());
  EXPECT_EQ(Text((*c)->CancelHandoff(ctx, 7, "fence-42")), "bootstrap IPC operation_failed");
  // The refused cancel is counted too: it reached the supervisor, unlike the calls that the client
  // itself turns down.
  ASSERT_EQ(sup.Requests().size(), 2u);
  EXPECT_EQ(sup.Requests()[1].fence_id, "fence-42");
}

}  // namespace ipc_test
}  // namespace
}  // namespace agentx::update
