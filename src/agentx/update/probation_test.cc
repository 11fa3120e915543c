/*
 * Tests the child's half of probation, from the envelope bytes to the sample server. The loading
 * tests start from one valid envelope, break a single rule at a time and compare the exact error
 * text. RecordingSteps stands in for the preparation work and can fail or open the gate at a
 * chosen step. The ReadyTest cases run the child on the test's own thread and a scripted
 * supervisor on a second one, joined before its results are read. They use real sockets and the
 * real clock, while the loading tests pass a fixed time.
 */
#include "agentx/update/probation.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "agentx/update/inbox_fixture.h"
#include "testing/fakesupervisor/probation_peer.h"

namespace agentx::update {
namespace {
namespace probation_test {

using namespace testing;  // NOLINT
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed instant, 1.8 billion seconds after the Unix epoch, so the deadline cases can sit exactly
// on a limit without racing the clock.
const base::Time kNow = base::FromUnixNanos(1'800'000'000'000'000'000);

// The release fields have to agree with each other: release_id repeats the 12 given to
// ValidRelease, and both digests are copied from that release. A case that changes one side alone
// therefore breaks the binding. The deadline of one minute lies well inside the 15 minutes
// allowed.
ProbationEnvelope ValidEnvelope(base::Time now = kNow) {
  ProbationEnvelope e;
  e.schema = std::string(kProbationEnvelopeSchema);
  e.agent_id = "agent-1";
  e.service_id = "svc-1";
  e.instance_root = "/srv/instances/abc";
  e.boot_nonce = Hex64('1');
  e.execution_fence_id = Hex64('2');
  e.process_generation = 3;
  e.current = control::testing::ValidRelease(12, 'f');
  e.release_id = 12;
  e.descriptor_digest = e.current.descriptor_digest;
  e.child_digest = e.current.child_digest;
  e.activation_deadline = control::WireTime::UTC(now + std::chrono::minutes(1));
  e.credential_generation = 2;
  e.bootstrap_version = "1.0.0";
  return e;
}

// The expected agent is always "agent-1", the one ValidEnvelope names, so a case tests a foreign
// agent by editing the envelope.
base::Result<ChildRuntimeContext> Load(const std::string& bytes, base::Time now = kNow) {
  std::istringstream in(bytes);
  return LoadChildRuntimeContext(&in, "agent-1", now);
}
// Reduces a result to one comparable string, so a single table can hold both accepted and refused
// envelopes.
std::string Text(const base::Result<ChildRuntimeContext>& r) { return r ? "" : r.error().Message(); }

TEST(ProbationEnvelope, LoadingChecksEachRuleWithItsText) {
  struct Case {
    const char* name;
    std::function<void(ProbationEnvelope&)> edit;
    const char* want;
  };
  // The deadline window is open below and closed above: a deadline equal to now is refused, now
  // plus 15 minutes is accepted, and one second more is refused. The last three cases pass the
  // binding rules and fail on the release, which has its own text.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"deadline 15 minutes ahead",
       [](auto& e) { e.activation_deadline = control::WireTime::UTC(kNow + std::chrono::minutes(15)); }, ""},
      {"deadline 15 minutes and 1 s ahead",
       [](auto& e) { e.activation_deadline = control::WireTime::UTC(kNow + std::chrono::minutes(15) + seconds(1)); },
       "invalid probation context binding"},
      {"deadline now", [](auto& e) { e.activation_deadline = control::WireTime::UTC(kNow); },
       "invalid probation context binding"},
      {"other agent", [](auto& e) { e.agent_id = "agent-2"; }, "invalid probation context binding"},
      {"boot nonce an identifier, not a digest", [](auto& e) { e.boot_nonce = "boot-1"; },
       "invalid probation context binding"},
      {"root not clean", [](auto& e) { e.instance_root = "/srv/instances/abc/"; }, "invalid probation context binding"},
      {"bootstrap version", [](auto& e) { e.bootstrap_version = "1.0"; }, "invalid probation context binding"},
      {"windows release", [](auto& e) { e.current.os = "windows"; }, "probation release binding mismatch"},
      {"other child", [](auto& e) { e.current.child_digest = Hex64('9'); }, "probation release binding mismatch"},
      {"release rule", [](auto& e) { e.current.version = "1.2"; }, "probation release binding mismatch"},
  };
  for (const auto& c : cases) {
    ProbationEnvelope e = ValidEnvelope();
    c.edit(e);
    auto bytes = EncodeProbationEnvelope(e);
    // Encoding does not apply the rules. Every broken envelope must still encode, or the loader's
    // refusal would not be what is tested.
    ASSERT_TRUE(bytes);
    auto r = Load(*bytes);
    EXPECT_EQ(Text(r), c.want) << c.name;
    // The envelope carries no pid; the loader adds this process's own. The socket path follows
    // from the root and that completed identity, so the supervisor must use the same pid to reach
    // the same address.
    if (r) {
      EXPECT_EQ(r->envelope, e);
      EXPECT_EQ(r->identity.pid, ::getpid());
      EXPECT_EQ(r->identity.boot_nonce, e.boot_nonce);
      EXPECT_EQ(r->socket_path, *ProbationTransportAddress(e.instance_root, r->identity));
    }
  }

  const std::string good = *EncodeProbationEnvelope(ValidEnvelope());
  std::string extra = good;
  // Position 1 is just after the opening brace, so the result stays well-formed JSON and only the
  // unknown member can be at fault.
  extra.insert(1, R"("a":1,)");
  std::string wrong_kind = good;
  // The 22 characters replaced are the quoted name (20), the colon and the digit 3. The number
  // becomes a string and nothing else changes. If the encoder wrote the member differently, find
  // would fail and replace would throw.
  wrong_kind.replace(wrong_kind.find(R"("process_generation":3)"), 22, R"("process_generation":"3")");
  struct Raw {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // These show three separate refusals: by size, by JSON shape, and by form. A leading space or a
  // trailing newline is still valid JSON, so those two get past parsing and fail only because the
  // bytes are not the canonical ones.
  const Raw raws[] = {
      {"empty", "", "invalid probation context size"},
      {"trailing newline", good + "\n", "probation context is not canonical"},
      {"spaced", " " + good, "probation context is not canonical"},
      {"unknown member", extra, "invalid probation context JSON"},
      {"wrong kind", wrong_kind, "invalid probation context JSON"},
      {"array", "[]", "invalid probation context JSON"},
  };
  for (const auto& r : raws) EXPECT_EQ(Text(Load(r.bytes)), r.want) << r.name;

  // Exactly 65536 bytes are read whole; one more is refused. The instance
  // root is the one member that may grow.
  ProbationEnvelope big = ValidEnvelope();
  const size_t base = good.size();
  // The added text is one slash plus the filler, so the size is base + 1 + (65536 - base - 1) =
  // 65536. With a base of 1000 the filler would be 64535 characters. The assertion on the size
  // below also catches an encoder that escapes any of them.
  big.instance_root += "/" + std::string(kMaxProbationEnvelopeBytes - base - 1, 'r');
  auto at = *EncodeProbationEnvelope(big);
  ASSERT_EQ(at.size(), kMaxProbationEnvelopeBytes);
  EXPECT_EQ(Text(Load(at)), "");
  big.instance_root += "r";
  EXPECT_EQ(Text(Load(*EncodeProbationEnvelope(big))), "invalid probation context size");

  // The stream holds a good envelope, so the refusal comes from the agent id, which contains a
  // space. A null stream gives the same text.
  std::istringstream in(good);
  EXPECT_EQ(Text(LoadChildRuntimeContext(&in, "agent 1", kNow)), "invalid probation context input");
  EXPECT_EQ(Text(LoadChildRuntimeContext(nullptr, "agent-1", kNow)), "invalid probation context input");
}

TEST(ProbationLaunch, Arguments) {
  std::istringstream in("");
  auto none = ParseProbationLaunch({}, &in, "agent-1");
  // No arguments is a success that holds no context, which a caller must tell apart from a
  // failure.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The flag must appear exactly once and alone; repeating it is refused just like an unknown
  // argument.
  for (auto args : {std::vector<std::string>{"--probation-envelope-stdin", "--probation-envelope-stdin"},
                    std::vector<std::string>{"--probation"}}) {
    EXPECT_EQ(ParseProbationLaunch(args, &in, "agent-1").error().Message(), "invalid agent run arguments");
  }
  EXPECT_EQ(ParseProbationLaunch({"--probation-envelope-stdin"}, nullptr, "agent-1").error().Message(),
            "probation launch input is not configured");
  // With the flag and a stream both present the loader takes over, and its own error text comes
  // back unchanged.
  EXPECT_EQ(ParseProbationLaunch({"--probation-envelope-stdin"}, &in, "agent-1").error().Message(),
            "invalid probation context size");
}

// Steps that record their order and may open the gate or fail.
class RecordingSteps : public ProbationSteps {
 public:
  std::vector<std::string> order;
  // Names the step that fails, as the short name passed to Do. Left unset it matches no step.
  std::string fail_at;
  std::string open_at;
  // Must be the same gate that RunProbation is given, or open_at has no visible effect. While it
  // is null open_at is ignored.
  std::shared_ptr<ProbationGate> gate;

  // The name is recorded before anything can fail, so a failing step is the last entry in order.
  // Opening the gate comes before the failure check, so one step could do both.
  base::Status Do(const char* name) {
    order.push_back(name);
    if (open_at == name && gate) {
      (void)gate->Ready(gate->identity());
      (void)gate->Activate(gate->identity());
    }
    if (fail_at == name) return base::Fail(base::Errorf("{} failed", name));
    return base::Ok();
  }
  base::Status CheckDatabaseReadOnly(const base::Context&) override { return Do("db"); }
  base::Status CheckGatewayReady(const base::Context&) override { return Do("gateway"); }
  base::Status LoadConfig(const base::Context&) override { return Do("config"); }
  base::Status LoadCursor(const base::Context&) override { return Do("cursor"); }
  base::Status LoadJournal(const base::Context&) override { return Do("journal"); }
  base::Status LoadSecrets(const base::Context&) override { return Do("secrets"); }
  base::Status PrepareReportWorker(const base::Context&) override { return Do("worker"); }
};

TEST(RunProbation, FixedOrderAndTheMutationLock) {
  base::Context ctx;
  RecordingSteps steps;
  auto gate = std::make_shared<ProbationGate>(ValidIdentity());
  ASSERT_TRUE(RunProbation(ctx, gate, &steps, ValidIdentity()));
  // The run order is not the order in which the interface declares the steps: configuration comes
  // first, and the database and gateway checks come after the local loads.
  EXPECT_EQ(steps.order,
            (std::vector<std::string>{"config", "secrets", "journal", "cursor", "db", "gateway", "worker"}));

  // The gate from the first run is used again, which works because a successful preparation leaves
  // it closed. The last entry being "db" shows that the gateway and worker steps were not reached.
  RecordingSteps failing;
  failing.fail_at = "db";
  EXPECT_EQ(RunProbation(ctx, gate, &failing, ValidIdentity()).error().Message(), "db failed");
  EXPECT_EQ(failing.order.back(), "db");

  RecordingSteps opening;
  // This run needs its own gate, because the step opens it for good and the cases below still need
  // the first one closed.
  opening.gate = std::make_shared<ProbationGate>(ValidIdentity());
  opening.open_at = "cursor";
  EXPECT_EQ(RunProbation(ctx, opening.gate, &opening, ValidIdentity()).error().Message(),
            "probation preparation opened mutation capability");
  // The same gate is now open before the first step, and a set of steps that does nothing wrong is
  // refused with a different text. The two texts tell an open gate on entry from one opened during
  // preparation.
  EXPECT_EQ(RunProbation(ctx, opening.gate, &steps, ValidIdentity()).error().Message(),
            "probation mutation lock is open");

  IPCIdentity other = ValidIdentity();
  // A change of pid alone makes it another identity.
  other.pid = 1;
  EXPECT_TRUE(base::Is(RunProbation(ctx, gate, &steps, other).error(), ErrProbationIdentityMismatch));
  EXPECT_EQ(RunProbation(ctx, nullptr, &steps, ValidIdentity()).error().Message(), "probation is not configured");
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(RunProbation(done, gate, &steps, ValidIdentity()).error(), base::ErrCanceled()));
}

// Holds what the socket tests share: a temporary directory for the socket, the recorded steps and
// a dial counter. A child from Child() captures this fixture in its dial function, so it must not
// outlive the test.
class ReadyTest : public ::testing::Test {
 protected:
  // A child context whose socket lives in our TMPDIR.
  ChildRuntimeContext Child(std::chrono::milliseconds window = std::chrono::milliseconds(60000)) {
    // The real clock is needed here, since ReadyAndWaitActivate takes no time argument and
    // measures the deadline itself.
    ProbationEnvelope e = ValidEnvelope(base::Now());
    e.activation_deadline =
        control::WireTime::UTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now() + window));
    auto c = Load(*EncodeProbationEnvelope(e), base::Now());
    EXPECT_TRUE(c) << Text(c);
    // Replaces the address derived from the envelope's root, which need not exist on the test
    // machine.
    c->socket_path = dir_.path + "/probation.sock";
    c->dial = [this](const base::Context& ctx, const std::string& path) {
      ++dials_;
      return DialBootstrapIPC(ctx, path);
    };
    return *c;
  }
  static std::pair<StabilitySample, base::Status> Healthy(const base::Context&) {
    // The values are mixed rather than all default, so a sample lost or reset on the way would be
    // noticed.
    return {StabilitySample{true, true, false}, base::Ok()};
  }

  TempDir dir_;
  RecordingSteps steps_;
  // Atomic because the supervisor thread polls it while the child's dial function counts up.
  std::atomic<int> dials_{0};
  base::Context ctx_;
};

TEST_F(ReadyTest, ReadyActivateThenSamples) {
  ChildRuntimeContext child = Child();
  std::unique_ptr<fakesupervisor::ProbationPeer> peer;
  std::optional<ProbationWireMessage> ready, activated, sample;
  std::thread supervisor([&] {
    // The socket appears only after the child has tried a few times.
    while (dials_ < 3) std::this_thread::yield();
    peer = std::make_unique<fakesupervisor::ProbationPeer>(child.socket_path);
    ready = peer->AcceptReady(seconds(10));
    if (!ready) return;
    // The false means that no reply is awaited: after this answer the child sends nothing and
    // waits for the activate request.
    peer->Send(fakesupervisor::ProbationPeer::ReadyAnswer(child.identity), false, seconds(1));
    activated = peer->Send(fakesupervisor::ProbationPeer::Request("activate", child.identity), true, seconds(10));
    sample = peer->Send(fakesupervisor::ProbationPeer::Request("sample", child.identity), true, seconds(10));
  });
  auto gate = child.ReadyAndWaitActivate(ctx_, &steps_, Healthy);
  // Joining comes before any assertion. The thread writes ready, activated and sample, and a
  // failed assertion would otherwise return with the thread still joinable, which ends the
  // program.
  supervisor.join();
  ASSERT_TRUE(gate) << gate.error().Message();
  EXPECT_TRUE((*gate)->Activated() && (*gate)->AllowsPolling());
  EXPECT_EQ(steps_.order.size(), 7u);
  ASSERT_TRUE(ready && activated && sample);
  EXPECT_TRUE(ValidProbationRequest("ready", *ready, child.identity));
  // The ready message and the activate answer carry a default sample; real values travel only in
  // answers to sample requests.
  EXPECT_EQ(ready->sample, StabilitySample{});
  EXPECT_TRUE(ValidProbationResponse("activate", *activated, child.identity));
  EXPECT_EQ(activated->sample, StabilitySample{});
  EXPECT_TRUE(ValidProbationResponse("sample", *sample, child.identity));
  EXPECT_EQ(sample->sample, (StabilitySample{true, true, false}));
  EXPECT_GE(dials_.load(), 3);

  // A sample request for someone else ends the server without an answer.
  IPCIdentity other = child.identity;
  other.pid += 1;
  EXPECT_FALSE(peer->Send(fakesupervisor::ProbationPeer::Request("sample", other), true, seconds(10)));
}

TEST_F(ReadyTest, AFailedSampleIsAnsweredAsSuch) {
  ChildRuntimeContext child = Child();
  // The peer listens before the child starts dialing, unlike in the test above, so the thread
  // needs no wait.
  fakesupervisor::ProbationPeer peer(child.socket_path);
  std::optional<ProbationWireMessage> sample;
  std::thread supervisor([&] {
    if (!peer.AcceptReady(seconds(10))) return;
    peer.Send(fakesupervisor::ProbationPeer::ReadyAnswer(child.identity), false, seconds(1));
    peer.Send(fakesupervisor::ProbationPeer::Request("activate", child.identity), true, seconds(10));
    sample = peer.Send(fakesupervisor::ProbationPeer::Request("sample", child.identity), true, seconds(10));
  });
  // The sampler reports values and a failure together. The answer must then have ok unset and the
  // code "sample_failed", yet still carry the values as measured.
  auto gate = child.ReadyAndWaitActivate(ctx_, &steps_, [](const base::Context&) {
    return std::pair{StabilitySample{true, false, false}, base::Status(base::Fail(base::NewError("no heartbeat")))};
  });
  supervisor.join();
  ASSERT_TRUE(gate);
  ASSERT_TRUE(sample);
  EXPECT_FALSE(sample->ok);
  EXPECT_EQ(sample->error_code, "sample_failed");
  EXPECT_EQ(sample->sample, (StabilitySample{true, false, false}));
}

TEST_F(ReadyTest, BadAnswersEndProbation) {
  struct Case {
    const char* name;
    std::function<void(ProbationWireMessage& ack, ProbationWireMessage& activate)> edit;
    const char* want;
  };
  // The first four cases damage the ready acknowledgement and the last two the activate request
  // that follows a good one, which the expected text shows. A true ok does not excuse an error
  // code, and a request may not carry ok at all.
  const Case cases[] = {
      {"ready not ok", [](auto& a, auto&) { a.ok = false; }, "invalid probation Ready acknowledgement"},
      {"ready for another pid", [](auto& a, auto&) { a.identity.pid += 1; }, "invalid probation Ready acknowledgement"},
      {"ready answered as activate", [](auto& a, auto&) { a.action = "activate"; },
       "invalid probation Ready acknowledgement"},
      {"ready with an error code", [](auto& a, auto&) { a.error_code = "busy"; },
       "invalid probation Ready acknowledgement"},
      {"activate carrying ok", [](auto&, auto& r) { r.ok = true; }, "invalid probation Activate request"},
      {"sample instead of activate", [](auto&, auto& r) { r.action = "sample"; }, "invalid probation Activate request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRuntimeContext child = Child();
    // Each round binds the same socket path again, which works because the previous round's peer
    // is destroyed when its iteration ends.
    fakesupervisor::ProbationPeer peer(child.socket_path);
    ProbationWireMessage ack = fakesupervisor::ProbationPeer::ReadyAnswer(child.identity);
    ProbationWireMessage act = fakesupervisor::ProbationPeer::Request("activate", child.identity);
    c.edit(ack, act);
    std::thread supervisor([&] {
      if (!peer.AcceptReady(seconds(10))) return;
      peer.Send(ack, false, seconds(1));
      // In the first four cases the child may already have given up when this is sent, so the
      // result is ignored and no reply is awaited.
      peer.Send(act, false, seconds(1));
    });
    auto gate = child.ReadyAndWaitActivate(ctx_, &steps_, Healthy);
    supervisor.join();
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().Message(), c.want);
  }
}

TEST_F(ReadyTest, ASupervisorThatNeverActivatesOrNeverListens) {
  {
    ChildRuntimeContext child = Child();
    fakesupervisor::ProbationPeer peer(child.socket_path);
    std::thread supervisor([&] {
      if (!peer.AcceptReady(seconds(10))) return;
      peer.Send(fakesupervisor::ProbationPeer::ReadyAnswer(child.identity), false, seconds(1));
      peer.Close();  // gives up on the child
    });
    auto gate = child.ReadyAndWaitActivate(ctx_, &steps_, Healthy);
    supervisor.join();
    ASSERT_FALSE(gate);
    // A connection closed before activation gets the same text as a wrong activate request.
    EXPECT_EQ(gate.error().Message(), "invalid probation Activate request");
  }
  // Nobody listens: the child fails at its deadline, not before.
  ChildRuntimeContext child = Child(milliseconds(300));
  // Read back from the loaded envelope, so the check below uses the very deadline the child works
  // with.
  const auto deadline = child.envelope.activation_deadline.time;
  auto gate = child.ReadyAndWaitActivate(ctx_, &steps_, Healthy);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().Message(), "probation IPC deadline exceeded");
  EXPECT_GE(base::Now(), deadline);
  EXPECT_GT(dials_.load(), 1);

  // The agent's run gives a context that ends at that same deadline: the
  // failure still names the dial, whichever of the two is noticed first.
  for (int i = 0; i < 5; ++i) {
    ChildRuntimeContext bounded = Child(milliseconds(200));
    const auto at = bounded.envelope.activation_deadline.time;
    // The envelope's deadline is in base::Time while the context wants base::Clock, so the time
    // left is carried over: with 200 ms to go, the context ends 200 ms after the clock's current
    // reading. Both limits then fall almost together, and the loop repeats the race five times to
    // give either one a chance to be noticed first.
    auto [dctx, dcancel] = base::WithDeadline(
        ctx_, base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(at - base::Now()));
    auto failed = bounded.ReadyAndWaitActivate(dctx, &steps_, Healthy);
    dcancel();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "probation IPC deadline exceeded");
  }
}

}  // namespace probation_test
}  // namespace
}  // namespace agentx::update
