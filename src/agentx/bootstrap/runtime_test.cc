// The control runtime against fakes: settings, the inbox scan, runtime
// steps that commit or roll back, the terminal report and its outbox
// states, lease renewals, heartbeats and the loop's replay rules. The last
// tests run a step through the real update client against the fake control
// plane over HTTPS.
#include "agentx/bootstrap/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/bootstrap/errors.h"
#include "agentx/bootstrap/fakes_test_util.h"
#include "agentx/bootstrap/handoff_set_test_util.h"
#include "agentx/control/digest.h"
#include "agentx/control/errors.h"
#include "base/sync.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/support/eventually.h"

namespace agentx::bootstrap {
namespace {
namespace runtime_test {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kService = "svc-1";
// The expected strings further down spell this id out, as in "supervisor:terminal:7:succeeded" and
// "/commands/7/reconcile", so a new value here means changing those literals too.
constexpr int64_t kCommand = 7;

// Records every call; each method fails with the next queued error of its
// kind, when one is queued.
class FakeControl : public SupervisorControl {
 public:
  // Each method records its call before it asks Next for an error. A call that is made to fail
  // therefore still shows up in the logs, which lets a test tell "sent and refused" from "never
  // sent".
  base::Status Heartbeat(const base::Context&, const SupervisorHeartbeat& hb) override {
    std::lock_guard lock(mu_);
    heartbeats.push_back(hb);
    calls.push_back("heartbeat");
    return Next("heartbeat");
  }
  base::Status ReconcileTerminal(const base::Context&, const control::TerminalReport& r) override {
    std::lock_guard lock(mu_);
    // Reconciles and results share this list, so the list alone does not tell which endpoint was
    // used. The prefix in `calls`, "reconcile" or "result", does.
    terminals.push_back(r);
    calls.push_back("reconcile " + r.terminal_phase);
    return Next("reconcile");
  }
  base::Result<control::Lease> RenewLease(const base::Context&, std::string_view key,
                                          const control::LeaseRef& ref) override {
    std::lock_guard lock(mu_);
    renew_keys.push_back(std::string(key));
    calls.push_back("renew");
    // The key is stored before this early return, so a renewal that fails still leaves its key
    // behind. The retry test depends on that to see the same key twice.
    if (auto st = Next("renew"); !st) return base::Fail(st.error());
    control::Lease l;
    l.lease_owner = "supervisor";
    l.lease_id = ref.lease_id;
    l.lease_epoch = ref.lease_epoch;
    // Both times are constants: issued at 1,800,000,000 s, where the fixture's clock also starts,
    // and expiring 300 s later. They do not follow Advance, so a renewal granted after the clock
    // has moved returns the same expiry as before.
    l.lease_issued_at = control::WireTime::UTC(base::Time(std::chrono::seconds(1'800'000'000)));
    l.lease_expires_at = control::WireTime::UTC(base::Time(std::chrono::seconds(1'800'000'000 + 300)));
    return l;
  }
  base::Status ReportPhase(const base::Context&, const control::PhaseReport& r) override {
    std::lock_guard lock(mu_);
    phases.push_back(r);
    // The log entry joins the expected and the new phase, for example "phase
    // handoff_committed>activation_intent", so one string comparison checks both the step and its
    // order.
    calls.push_back("phase " + r.expected_phase + ">" + r.phase);
    return Next("phase");
  }
  base::Status ReportTerminal(const base::Context&, const control::TerminalReport& r) override {
    std::lock_guard lock(mu_);
    terminals.push_back(r);
    calls.push_back("result " + r.terminal_phase);
    return Next("result");
  }

  // The kind must be one of the strings the methods pass to Next: "heartbeat", "reconcile",
  // "renew", "phase" or "result". An error queued under another name is never taken and the call
  // it was meant for succeeds. Each error is used up by one call, first in, first out.
  void Fail(const std::string& kind, base::Error e) {
    std::lock_guard lock(mu_);
    errors[kind].push_back(std::move(e));
  }
  // Calls other than heartbeats and renewals, which come at any time.
  std::vector<std::string> Mutations() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c != "heartbeat" && c != "renew") out.push_back(c);
    }
    return out;
  }
  // Returns a copy made under the lock, because the loop or the maintain task may append while the
  // test is still looking at the list.
  std::vector<SupervisorHeartbeat> Heartbeats() {
    std::lock_guard lock(mu_);
    return heartbeats;
  }
  std::vector<std::string> RenewKeys() {
    std::lock_guard lock(mu_);
    return renew_keys;
  }

  // Guards all the fields below. While a loop or maintain task runs, the tests go through the
  // locking getters; they read `calls`, `phases` and `terminals` directly only after the step or
  // loop has returned.
  std::mutex mu_;
  std::vector<std::string> calls, renew_keys;
  std::vector<SupervisorHeartbeat> heartbeats;
  std::vector<control::PhaseReport> phases;
  std::vector<control::TerminalReport> terminals;
  std::map<std::string, std::deque<base::Error>> errors;

 private:
  // Callers already hold `mu_`, which is not recursive, so taking it here would deadlock. A kind
  // without a queue gets an empty one from operator[] and so answers Ok.
  base::Status Next(const std::string& kind) {
    auto& q = errors[kind];
    if (q.empty()) return base::Ok();
    // The error is copied out first, since pop_front destroys the element that front() refers to.
    base::Error e = q.front();
    q.pop_front();
    return base::Fail(e);
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Writes manifest generation 1 with r1 active and no previous release. The generations expected
  // later build on it: 1 before an activation, 2 once the update to r2 has committed. A test that
  // swaps the temporary root has to call this again before Start.
  void SetUp() override {
    auto s = OpenStore(t_->root(), kService);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->SaveManifest(Manifest(kService, 1, r1_, std::nullopt)));
  }

  // A complete, valid set of settings, so a test can break one field and know what was refused. No
  // outbox is given, which makes the runtime open its own under the instance root. The intervals
  // are a few milliseconds so that polls, heartbeats and renewals happen within a test.
  SupervisorRuntimeConfig Config() {
    SupervisorRuntimeConfig c;
    c.agent_id = "agent-1";
    c.credential_generation = 3;
    c.boot_nonce = std::string(64, 'b');
    c.process_generation = 1'800'000'000'000;
    c.bootstrap_version = "1.0.28";
    c.channel = "stable";
    c.os = "linux";
    c.arch = "amd64";
    c.control = control_;
    c.poll_interval = std::chrono::milliseconds(10);
    c.heartbeat_interval = std::chrono::milliseconds(20);
    c.lease_renew_interval = std::chrono::milliseconds(10);
    return c;
  }

  // A recovered supervisor (a fresh process over the store on disk) with
  // its runtime.
  std::unique_ptr<Supervisor> Start(SupervisorRuntimeConfig rc, bool keep_children = false) {
    // By default a new fake replaces the old one, with an empty log and no hooks. Hooks such as
    // `probation` must therefore be set after Start, and a log read after a restart covers only
    // the restarted supervisor.
    if (!keep_children) procs_ = std::make_shared<FakeProcesses>();
    auto store = OpenStore(t_->root(), kService);
    EXPECT_TRUE(store) << store.error().Message();
    store_ = *store;
    SupervisorConfig c;
    c.instance_root = t_->root();
    c.service_id = kService;
    c.store = store_;
    c.stager = stager_;
    c.processes = procs_;
    c.health = procs_;
    c.resolver = resolver_;
    c.stabilization_window = std::chrono::seconds(1);
    // The supervisor reads the fixture's clock, so deadlines and expiries pass only when a test
    // calls Advance, however long the test really takes.
    c.now = [this] { return Now(); };
    // The counter goes up on each call and is printed as 64 hexadecimal digits, so every fence
    // drawn in a test is different and the values are the same on each run.
    c.fence = [this]() -> base::Result<std::string> { return fmt::format("{:064x}", ++fences_); };
    c.runtime = [this, rc](Supervisor& s) -> base::Result<std::unique_ptr<ControlLoop>> {
      auto rt = NewSupervisorRuntime(&s, rc);
      if (!rt) return base::Fail(rt.error());
      // The raw pointer is taken before ownership moves to the supervisor. It is valid only as
      // long as that supervisor lives, and the next Start points it at the new runtime.
      rt_ = rt->get();
      return std::unique_ptr<ControlLoop>(std::move(*rt));
    };
    auto s = New(std::move(c));
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. Hence the separate null check below.
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    EXPECT_TRUE((*s)->Recover(ctx_));
    return std::move(*s);
  }

  base::Time Now() const { return base::Time(std::chrono::nanoseconds(now_ns_.load())); }
  // The counter is atomic because a test or a probation hook moves the clock while other tasks may
  // be reading it.
  void Advance(std::chrono::seconds d) { now_ns_ += std::chrono::nanoseconds(d).count(); }

  // A prepared handoff of `command` (r1 -> r2), listed in the resolver and
  // completed in the inbox.
  VerifiedPlan Prepare(Supervisor& s, int64_t command = kCommand, std::string op = "update") {
    auto receipt = s.PrepareHandoff(ctx_, kService, command, "lease-1", 1);
    EXPECT_TRUE(receipt) << receipt.error().Message();
    VerifiedPlan vp;
    // A rollback command swaps the two releases and goes from r2 back to r1. It fits only after an
    // update has made r2 the active release.
    const ReleaseRef& from = op == "rollback" ? r2_ : r1_;
    const ReleaseRef& to = op == "rollback" ? r1_ : r2_;
    // The plan carries the fence that PrepareHandoff just returned, which ties it to this handoff.
    // The deadline tests move the clock only after this call, since the plan is built from the
    // current time.
    vp.plan = PlanFor(kService, command, from, to, receipt ? receipt->fence_id : "", Now(), std::move(op));
    // The plan is listed before the marker is written. A running loop may scan the inbox as soon
    // as the marker exists, and it must then be able to resolve the command.
    resolver_->plans[command] = vp;
    MarkReady(command);
    return vp;
  }

  // The tests vary only the size of the marker; its content is filler. The temporary stream closes
  // at the end of the statement, so the whole file is on disk when the function returns.
  void MarkReady(int64_t command, size_t size = 10) {
    const std::string dir = t_->root() + "/handoff-inbox/" + std::to_string(command);
    fs::create_directories(dir);
    std::ofstream(dir + "/handoff.ready") << std::string(size, 'x');
  }

  // Gives the phases in the order the store returns them. A failed read gives an empty list too,
  // so back() may be used only for a command known to have transitions.
  std::vector<std::string> Phases(int64_t id) {
    std::vector<std::string> out;
    if (auto ts = store_->Transitions(id); ts) {
      for (const auto& t : *ts) out.push_back(t.phase);
    }
    return out;
  }

  // Declared first and so destroyed last, after the store and the fakes that work on this
  // directory. It is held by pointer so that a test can replace the root halfway through.
  std::unique_ptr<TempRoot> t_ = std::make_unique<TempRoot>();
  base::Context ctx_;
  // Starts at the same second as the fake's lease times, so a lease from FakeControl has exactly
  // 300 s left until the first Advance.
  std::atomic<int64_t> now_ns_{std::chrono::nanoseconds(std::chrono::seconds(1'800'000'000)).count()};
  int fences_ = 0;
  ReleaseRef r1_ = Release(1), r2_ = Release(2);
  std::shared_ptr<Store> store_;
  std::shared_ptr<FakeStager> stager_ = std::make_shared<FakeStager>();
  std::shared_ptr<FakeProcesses> procs_ = std::make_shared<FakeProcesses>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeControl> control_ = std::make_shared<FakeControl>();
  SupervisorRuntime* rt_ = nullptr;
};

// ------------------------------------------------------------- settings

TEST_F(RuntimeTest, ConfigChecksAndDefaults) {
  auto s = Start(Config());
  struct Case {
    const char* name;
    std::function<void(SupervisorRuntimeConfig&)> change;
  };
  // Each entry spoils one field of a valid configuration, so a refusal can only come from that
  // field. The message is the same for all of them, which is why the case name is added to each
  // failure.
  const Case bad[] = {
      {"no control", [](auto& c) { c.control = nullptr; }},
      {"agent id", [](auto& c) { c.agent_id = "agent 1"; }},
      {"generation 0", [](auto& c) { c.credential_generation = 0; }},
      {"boot nonce", [](auto& c) { c.boot_nonce = ""; }},
      {"process generation", [](auto& c) { c.process_generation = 0; }},
      {"version 1.02.3", [](auto& c) { c.bootstrap_version = "1.02.3"; }},
      {"channel beta", [](auto& c) { c.channel = "beta"; }},
      {"platform darwin", [](auto& c) { c.os = "darwin"; }},
      {"arch arm64", [](auto& c) { c.arch = "arm64"; }},
  };
  for (const Case& c : bad) {
    auto cfg = Config();
    c.change(cfg);
    auto rt = NewSupervisorRuntime(s.get(), cfg);
    ASSERT_FALSE(rt) << c.name;
    EXPECT_EQ(rt.error().Message(), "invalid supervisor runtime config") << c.name;
  }
  EXPECT_EQ(NewSupervisorRuntime(nullptr, Config()).error().Message(), "invalid supervisor runtime config");

  auto cfg = Config();
  // Zero stands for "use the default" and is not an error; the runtime's own copy of the settings
  // then holds 1 s, 30 s and 60 s.
  cfg.poll_interval = cfg.heartbeat_interval = cfg.lease_renew_interval = Duration::zero();
  auto rt = NewSupervisorRuntime(s.get(), cfg);
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ((*rt)->config().poll_interval, std::chrono::seconds(1));
  EXPECT_EQ((*rt)->config().heartbeat_interval, std::chrono::seconds(30));
  EXPECT_EQ((*rt)->config().lease_renew_interval, std::chrono::seconds(60));
  EXPECT_EQ((*rt)->outbox().dir(), t_->root() + "/control-outbox/supervisor");
  EXPECT_EQ(ModeOf(t_->root() + "/handoff-inbox"), 0700u);
}

TEST_F(RuntimeTest, InboxThatIsALinkIsRefused) {
  fs::create_directories(t_->root());
  fs::create_directories(t_->base() + "/elsewhere");
  // The link is in place before any supervisor exists, and its target is a real directory, so
  // being a link is the only ground for refusal. The supervisor is built by hand here because
  // Start expects success.
  fs::create_symlink(t_->base() + "/elsewhere", t_->root() + "/handoff-inbox");
  auto store = OpenStore(t_->root(), kService);
  SupervisorConfig c;
  c.instance_root = t_->root();
  c.service_id = kService;
  c.store = *store;
  c.stager = stager_;
  c.processes = procs_;
  c.health = procs_;
  c.resolver = resolver_;
  c.stabilization_window = std::chrono::seconds(1);
  c.runtime = SupervisorRuntimeFactory(Config());
  // New calls the runtime factory itself, so the error from opening the inbox comes out of New and
  // no supervisor is returned.
  auto s = New(std::move(c));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unsafe bootstrap directory");
}

// ------------------------------------------------------------ inbox scan

TEST_F(RuntimeTest, ReadyCommandsScanRules) {
  auto s = Start(Config());
  const std::string inbox = t_->root() + "/handoff-inbox";
  // Empties the whole inbox between cases. One bad entry fails the entire scan, so anything left
  // over would hide the result of the next case.
  auto reset = [&] {
    fs::remove_all(inbox);
    fs::create_directories(inbox);
  };
  ASSERT_TRUE(rt_->ReadyCommands());
  EXPECT_TRUE(rt_->ReadyCommands()->empty());

  // The ids are created out of order and must come back sorted as numbers: 3, 12, 50, 100. Sorted
  // as text, 100 would come before 12, and 12 before 3.
  MarkReady(12);
  MarkReady(3);
  MarkReady(100);
  fs::create_directories(inbox + "/40");  // no marker yet: skipped
  MarkReady(41);
  std::ofstream(inbox + "/41/handoff.ready.part") << "x";  // still being written
  MarkReady(50, kMaxReadyMarkerSize);                      // the largest accepted
  EXPECT_THAT(*rt_->ReadyCommands(), ElementsAre(3, 12, 50, 100));

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  // Unlike 40 and 41 above, which are passed over, each of these entries makes the scan return an
  // error and no list at all.
  const Case bad[] = {
      {"plain file", [&] { std::ofstream(inbox + "/5") << "x"; }, "unsafe handoff inbox entry"},
      {"link to dir",
       [&] {
         // The target lies outside the inbox and is an ordinary directory, and "5" is a valid id,
         // so only the link itself can be refused. The marker link below is built the same way,
         // with a one-byte file as its target.
         fs::create_directories(t_->base() + "/d");
         fs::create_directory_symlink(t_->base() + "/d", inbox + "/5");
       },
       "unsafe handoff inbox entry"},
      {"zero", [&] { fs::create_directories(inbox + "/0"); }, "invalid handoff command directory"},
      {"leading zero", [&] { fs::create_directories(inbox + "/007"); }, "invalid handoff command directory"},
      {"sign", [&] { fs::create_directories(inbox + "/+7"); }, "invalid handoff command directory"},
      {"word", [&] { fs::create_directories(inbox + "/abc"); }, "invalid handoff command directory"},
      {"empty marker", [&] { MarkReady(5, 0); }, "unsafe handoff ready marker"},
      {"large marker", [&] { MarkReady(5, kMaxReadyMarkerSize + 1); }, "unsafe handoff ready marker"},
      {"marker link",
       [&] {
         fs::create_directories(inbox + "/5");
         std::ofstream(t_->base() + "/m") << "x";
         fs::create_symlink(t_->base() + "/m", inbox + "/5/handoff.ready");
       },
       "unsafe handoff ready marker"},
  };
  for (const Case& c : bad) {
    reset();
    c.make();
    auto r = rt_->ReadyCommands();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }

  reset();
  // Makes 10,001 directories, one more than kMaxInboxEntries. All names are valid ids and none
  // holds a marker, so the bound counts entries and not ready commands.
  for (int i = 1; i <= int(kMaxInboxEntries) + 1; ++i) ::mkdir((inbox + "/" + std::to_string(i)).c_str(), 0700);
  auto r = rt_->ReadyCommands();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "handoff inbox bound exceeded");
}

// ------------------------------------------------------------ terminal rules

TEST(TerminalRules, MappingAndPayloadDigest) {
  struct Case {
    const char* op;
    const char* local;
    const char* terminal;
  };
  // The outcome depends on the operation as well as on the local phase. A committed rollback did
  // what was asked and is "rolled_back", whereas a rollback that was itself undone is "failed".
  // "rollback_failed" and "blocked" pass through unchanged.
  const Case cases[] = {
      {"update", "committed", "succeeded"},
      {"rollback", "committed", "rolled_back"},
      {"update", "rolled_back", "rolled_back"},
      {"rollback", "rolled_back", "failed"},
      {"update", "rollback_failed", "rollback_failed"},
      {"rollback", "blocked", "blocked"},
  };
  for (const Case& c : cases) {
    auto r = TerminalReportPhase(c.op, c.local);
    ASSERT_TRUE(r) << c.op << " " << c.local;
    EXPECT_EQ(r->terminal, c.terminal) << c.op << " " << c.local;
    // This is only the starting value. After a committed step has reported its catch-up phases,
    // the result goes out with "stabilizing" as the expected phase instead.
    EXPECT_EQ(r->expected, "activation_intent");
  }
  EXPECT_EQ(TerminalReportPhase("update", "stabilizing").error().Message(), "local phase is not terminal: stabilizing");

  // The bytes are written by hand because the digest is taken over them exactly; a space or
  // another key order would give a different hash.
  const std::string bytes = R"({"local_phase":"committed","manifest_generation":2})";
  ASSERT_EQ(bytes.size(), 51u);
  EXPECT_EQ(RuntimePayloadDigest(TerminalPayload("committed", 2)), control::SHA256Hex(bytes));

  EXPECT_EQ(RuntimeMutationStatus(base::Ok(), true, "b")->status, 200);
  // For a lease-bound mutation, expired and conflict become a 409 answer, which can be recorded as
  // a receipt. The same conflict without a lease stays an error, and a stale lease stays one even
  // with the flag set.
  EXPECT_EQ(RuntimeMutationStatus(base::Fail(control::ErrExpired), true, "")->status, 409);
  EXPECT_EQ(RuntimeMutationStatus(base::Fail(control::ErrConflict), true, "")->response, "conflict");
  EXPECT_TRUE(RuntimeMutationStatus(base::Fail(control::ErrConflict), false, "").error().Is(control::ErrConflict));
  EXPECT_TRUE(RuntimeMutationStatus(base::Fail(control::ErrStaleLease), true, "").error().Is(control::ErrStaleLease));
}

TEST_F(RuntimeTest, ActivationGenerationTable) {
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  // Intent generation 5 written straight into a store of its own per case.
  struct Case {
    std::vector<const char*> phases;
    uint64_t want;
  };
  // Every case starts from intent generation 5. Reaching "stabilizing" adds one, so committed
  // gives 6; rolling back from there adds another and gives 7. A rollback straight from
  // "candidate_staged" leaves 5. "rollback_failed" and "blocked" give 6 or 5, depending on whether
  // "stabilizing" was reached.
  const Case cases[] = {
      {{"intent_written", "activated", "stabilizing", "committed"}, 6},
      {{"intent_written", "stabilizing", "rollback_pending", "rolled_back"}, 7},
      {{"intent_written", "candidate_staged", "rollback_pending", "rolled_back"}, 5},
      {{"intent_written", "stabilizing", "rollback_failed"}, 6},
      {{"intent_written", "rollback_failed"}, 5},
      {{"intent_written", "stabilizing", "blocked"}, 6},
      {{"intent_written", "blocked"}, 5},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    update::HandoffPlan p = vp.plan;
    // The cases share one store. Fresh ids, 101 to 107, keep each case's intent and transitions
    // apart from the others.
    p.command_id = ++id;
    ActivationIntent i = Intent(kService, id, p.from, p.to, 5, p.execution_fence_id);
    ASSERT_TRUE(store_->WriteIntent(i));
    for (const char* ph : c.phases) {
      auto t = store_->AppendTransition(Transition(i, ph));
      ASSERT_TRUE(t) << ph << ": " << t.error().Message();
    }
    auto g = rt_->TerminalActivationGeneration(c.phases.back(), p);
    ASSERT_TRUE(g) << id << " " << g.error().Message();
    EXPECT_EQ(*g, c.want) << c.phases.back();
    // The phase asked about must be the last one recorded. The committed case is left out because
    // asking for "committed" is correct there.
    if (std::string(c.phases.back()) != "committed") {
      auto wrong = rt_->TerminalActivationGeneration("committed", p);
      ASSERT_FALSE(wrong) << "the last phase must be the local one";
      EXPECT_TRUE(wrong.error().Is(ErrBootstrapStateConflict));
    }
    update::HandoffPlan other = p;
    other.execution_fence_id = std::string(64, '0');
    EXPECT_TRUE(rt_->TerminalActivationGeneration(c.phases.back(), other).error().Is(ErrBootstrapStateConflict));
    // Starts again from the unchanged plan, so this check differs from the stored intent only in
    // the target release and not in the fence as well.
    other = p;
    other.to = Release(9);
    EXPECT_TRUE(rt_->TerminalActivationGeneration(c.phases.back(), other).error().Is(ErrBootstrapStateConflict));
  }
  update::HandoffPlan none = vp.plan;
  // Ids in the table start at 101, so 99 has no intent, and without one there is no generation to
  // derive.
  none.command_id = 99;
  EXPECT_FALSE(rt_->TerminalActivationGeneration("committed", none)) << "no intent";
}

// ------------------------------------------------------------ runtime steps

TEST_F(RuntimeTest, CommittedStepReportsCatchUpThenResult) {
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  ASSERT_TRUE(s->RuntimeStep(ctx_, kCommand));
  EXPECT_THAT(Phases(kCommand).back(), "committed");
  // Each report expects the phase reported before it, so the order forms a chain from
  // "handoff_committed" to "stabilizing", and the result then expects "stabilizing". Heartbeats
  // and renewals are filtered out because their number depends on timing.
  EXPECT_THAT(control_->Mutations(),
              ElementsAre("phase handoff_committed>activation_intent", "phase activation_intent>probation",
                          "phase probation>activation_committed", "phase activation_committed>stabilizing",
                          "result succeeded"));
  const auto& t = control_->terminals.back();
  EXPECT_EQ(t.expected_phase, "stabilizing");
  EXPECT_EQ(t.idempotency_key, "supervisor:terminal:7:succeeded");
  EXPECT_EQ(t.activation_generation, 2);
  EXPECT_EQ(t.lease_epoch, 2) << "the supervisor's epoch, never the child's";
  EXPECT_EQ(t.credential_generation, 3);
  EXPECT_EQ(t.release_id, 2);
  EXPECT_EQ(t.execution_fence_id, vp.plan.execution_fence_id);
  EXPECT_EQ(t.terminal_payload_hash, control::SHA256Hex(R"({"local_phase":"committed","manifest_generation":2})"));
  const auto& intent = control_->phases.front();
  EXPECT_EQ(intent.idempotency_key, "supervisor:phase:7:activation_intent");
  // Reports carry the generation at the time they are made: 1 here, before activation, and 2 in
  // the result, after the manifest has moved on to r2.
  EXPECT_EQ(intent.activation_generation, 1) << "the manifest in force when reported";
  EXPECT_EQ(intent.evidence.dump(), R"({"local_phase":"activation_intent"})");
  // The maintain task heartbeated with the command under way.
  auto hbs = control_->Heartbeats();
  // No loop runs in this test, so these heartbeats were sent during the step. Afterwards the
  // active command goes back to 0, which stands for none.
  ASSERT_FALSE(hbs.empty());
  EXPECT_EQ(hbs.front().active_command_id, kCommand);
  EXPECT_EQ(hbs.front().update_state, "running");
  EXPECT_EQ(rt_->ActiveCommand(), 0);

  // Every mutation is settled in the outbox; a second step sends nothing.
  auto pending = rt_->outbox().Pending();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  const size_t before = control_->Mutations().size();
  // The terminal report already has a receipt in the outbox, so the step finds the outcome
  // confirmed and returns success without another call.
  ASSERT_TRUE(s->RuntimeStep(ctx_, kCommand));
  EXPECT_EQ(control_->Mutations().size(), before);

  // After a restart the committed command is only converged: no exit wait,
  // no activation.
  auto again = Start(Config());
  ASSERT_TRUE(again->RuntimeStep(ctx_, kCommand));
  EXPECT_EQ(control_->Mutations().size(), before);
  EXPECT_THAT(procs_->Log(), Not(Contains(HasSubstr("probation"))));
}

TEST_F(RuntimeTest, CommittedAfterDeadlineIsReconciled) {
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  // Activating directly commits the release locally without any report, which leaves the whole
  // outcome for ConvergeTerminal to deliver.
  ASSERT_TRUE(s->Activate(ctx_, vp));
  Advance(std::chrono::seconds(601));
  ASSERT_TRUE(rt_->ConvergeTerminal(ctx_, "committed", vp.plan));
  // Past the deadline no catch-up phases are sent, only the reconcile, and it expects
  // "activation_intent". Its key says "reconcile" instead of "terminal", so it has an outbox
  // record of its own, apart from that of an ordinary result.
  EXPECT_THAT(control_->Mutations(), ElementsAre("reconcile succeeded"));
  EXPECT_EQ(control_->terminals.back().expected_phase, "activation_intent");
  EXPECT_EQ(control_->terminals.back().idempotency_key, "supervisor:reconcile:7:succeeded");
  auto rec = rt_->outbox().Lookup(kCommand, "POST", "supervisor:reconcile:7:succeeded");
  ASSERT_TRUE(rec && rec->found && rec->receipt);
  EXPECT_EQ(rec->record.path, "/commands/7/reconcile");
  EXPECT_EQ(rec->record.lease_epoch, 2);
}

TEST_F(RuntimeTest, UnhealthyCandidateRollsBackAndReportsIt) {
  auto s = Start(Config());
  Prepare(*s);
  procs_->probation = [](const base::Context&, const ProcessIdentity&) -> base::Status {
    return base::Fail(base::NewError("never ready"));
  };
  // The step succeeds although the candidate failed, because a rollback that was completed and
  // reported is a proper outcome and not an error of the step.
  ASSERT_TRUE(s->RuntimeStep(ctx_, kCommand));
  EXPECT_EQ(Phases(kCommand).back(), "rolled_back");
  EXPECT_THAT(control_->Mutations(), ElementsAre("phase handoff_committed>activation_intent", "result rolled_back"));
  // The candidate failed in probation before the manifest moved on, so the generation is still 1,
  // and r1 is the only release left active.
  EXPECT_EQ(control_->terminals.back().activation_generation, 1);
  EXPECT_EQ(control_->terminals.back().expected_phase, "activation_intent");
  EXPECT_THAT(procs_->ActiveReleases(), ElementsAre(1));
}

TEST_F(RuntimeTest, TerminalOutboxStates) {
  // A result refused with 410 leaves a 409 receipt: the next converge
  // fails with ErrConflict and sends nothing.
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  // The refusal reaches the step as ErrExpired but is stored as a 409 receipt, so it counts as
  // answered. From then on the receipt decides, and that is why the later converge gives
  // ErrConflict without sending.
  control_->Fail("result", control::ErrExpired);
  auto st = s->RuntimeStep(ctx_, kCommand);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(control::ErrExpired));
  auto rec = rt_->outbox().Lookup(kCommand, "POST", "supervisor:terminal:7:succeeded");
  ASSERT_TRUE(rec && rec->receipt);
  EXPECT_EQ(rec->receipt->http_status, 409);
  const size_t before = control_->Mutations().size();
  EXPECT_TRUE(rt_->ConvergeTerminal(ctx_, "committed", vp.plan).error().Is(control::ErrConflict));
  EXPECT_EQ(control_->Mutations().size(), before);

  // A reconcile refused with 409 is not settled: it stays pending, and a
  // converge says so without sending.
  // (a rollback command back to r1, committed after its deadline).
  const VerifiedPlan late = Prepare(*s, 8, "rollback");
  ASSERT_TRUE(s->Activate(ctx_, late));
  Advance(std::chrono::seconds(601));
  control_->Fail("reconcile", control::ErrConflict);
  // This call uses up the one queued error. The next converge finds a record without a receipt and
  // answers ErrTransportUnknown, and the replay after it succeeds because no error is left in the
  // queue.
  EXPECT_TRUE(rt_->ConvergeTerminal(ctx_, "committed", late.plan).error().Is(control::ErrConflict));
  EXPECT_EQ(control_->Mutations().back(), "reconcile rolled_back");
  auto pending = rt_->outbox().Lookup(8, "POST", "supervisor:reconcile:8:rolled_back");
  ASSERT_TRUE(pending && pending->found);
  EXPECT_FALSE(pending->receipt);
  EXPECT_TRUE(rt_->ConvergeTerminal(ctx_, "committed", late.plan).error().Is(control::ErrTransportUnknown));
  // The replay delivers it; then the outcome is confirmed.
  ASSERT_TRUE(rt_->Replay(ctx_));
  EXPECT_TRUE(rt_->ConvergeTerminal(ctx_, "committed", late.plan));
}

TEST_F(RuntimeTest, SettledReportOfAnotherOutcomeIsAConflict) {
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  ASSERT_TRUE(s->Activate(ctx_, vp));
  // A result settled for generation 9 under this command's key.
  control::TerminalReport r;
  // The report agrees with itself, its payload and hash both being made for generation 9, while
  // the real activation gave generation 2. The conflict therefore comes from comparing it with
  // local state, not from a damaged record.
  r.command_id = kCommand;
  r.actor = "supervisor";
  r.credential_generation = 3;
  r.lease_id = "lease-1";
  r.lease_epoch = 2;
  r.expected_phase = "activation_intent";
  r.terminal_phase = "succeeded";
  r.idempotency_key = "supervisor:terminal:7:succeeded";
  r.execution_fence_id = vp.plan.execution_fence_id;
  r.release_id = 2;
  r.release_digest = r2_.target_digest;
  r.activation_generation = 9;
  r.terminal_payload = TerminalPayload("committed", 9);
  r.terminal_payload_hash = RuntimePayloadDigest(r.terminal_payload);
  control::Mutation m{kCommand,           "POST", "/commands/7/result",       "supervisor",
                      "lease-1",          2,      vp.plan.execution_fence_id, r.idempotency_key,
                      *control::Encode(r)};
  auto q = rt_->outbox().Enqueue(m);
  ASSERT_TRUE(q);
  // Recording a 200 by hand settles the mutation without a call, as if an earlier run had had its
  // answer. The check that no call was made at the end depends on this.
  ASSERT_TRUE(rt_->outbox().RecordReceipt(q->record, 200, ""));
  EXPECT_TRUE(rt_->ConvergeTerminal(ctx_, "committed", vp.plan).error().Is(ErrBootstrapStateConflict));
  EXPECT_TRUE(control_->Mutations().empty());
}

TEST_F(RuntimeTest, BindingMismatchesAreRefused) {
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  struct Case {
    const char* name;
    std::function<void(update::HandoffPlan&)> change;
  };
  // Each case changes one field of a plan that would otherwise be accepted. The changed plan stays
  // listed under command 7, so even the case with id 8 is reached by stepping 7 and fails on the
  // comparison.
  const Case cases[] = {
      {"epoch", [](auto& p) { p.supervisor_lease_epoch = 3; }}, {"agent", [](auto& p) { p.agent_id = "agent-2"; }},
      {"command", [](auto& p) { p.command_id = 8; }},           {"service", [](auto& p) { p.service_id = "svc-2"; }},
      {"channel", [](auto& p) { p.to.channel = "pilot"; }},
  };
  for (const Case& c : cases) {
    VerifiedPlan changed = vp;
    c.change(changed.plan);
    resolver_->plans[kCommand] = changed;
    auto st = s->RuntimeStep(ctx_, kCommand);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "runtime handoff binding mismatch") << c.name;
  }
  // With no plan listed, the step fails earlier, while resolving the handoff set, and wraps that
  // error in its own prefix instead of reporting a mismatch.
  resolver_->plans.erase(kCommand);
  EXPECT_THAT(s->RuntimeStep(ctx_, kCommand).error().Message(), HasSubstr("verify complete handoff set: "));
  EXPECT_TRUE(control_->Mutations().empty());
}

TEST_F(RuntimeTest, IntentReportWithoutAnswerStopsBeforeActivation) {
  auto s = Start(Config());
  Prepare(*s);
  // No answer means the control plane may or may not have taken the report. The step must not
  // activate on that footing; it leaves the one record pending and the local history empty.
  control_->Fail("phase", control::WrapSentinel(control::ErrTransportUnknown, "no answer"));
  auto st = s->RuntimeStep(ctx_, kCommand);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(control::ErrTransportUnknown));
  EXPECT_TRUE(Phases(kCommand).empty()) << "nothing was activated";
  EXPECT_EQ(rt_->outbox().Pending()->size(), 1u) << "the report waits for the replay";
}

// ------------------------------------------------------------ maintain

TEST_F(RuntimeTest, RenewalsUseFreshKeysAndRetryTheSameKey) {
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  control_->Fail("renew", control::WrapSentinel(control::ErrTransportUnknown, "lost"));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Declared before the thread so that it is destroyed after it: the jthread joins first, and the
  // task never writes to a slot that is gone.
  base::ResultSlot<base::Status> done;
  std::jthread task([&, c = ctx] { done.Set(rt_->Maintain(c, vp.plan)); });
  ASSERT_TRUE(testsupport::Eventually([&] { return control_->RenewKeys().size() >= 3; }));
  cancel();
  // Waits under the fixture's context, because `ctx` has just been cancelled.
  auto st = done.Wait(ctx_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << "cancellation ends the task without error";
  auto keys = control_->RenewKeys();
  // The key is made of the command, the lease epoch and a sequence number, here 7, 2 and 1. The
  // number goes up only after a renewal has been answered, so the lost first call is repeated as 1
  // and the third call uses 2.
  EXPECT_EQ(keys[0], "supervisor:renew:7:2:1");
  EXPECT_EQ(keys[1], "supervisor:renew:7:2:1") << "a lost answer is retried under the same key";
  EXPECT_EQ(keys[2], "supervisor:renew:7:2:2");
}

TEST_F(RuntimeTest, LostLeaseCancelsTheActivationAndRollsBack) {
  auto s = Start(Config());
  Prepare(*s);
  // Renewals never get an answer and the lease's known expiry passes while
  // the candidate is in probation.
  for (int i = 0; i < 1000; ++i) control_->Fail("renew", control::WrapSentinel(control::ErrTransportUnknown, "x"));
  procs_->probation = [this](const base::Context& c, const ProcessIdentity&) -> base::Status {
    // The hook moves the clock past the lease's expiry and then blocks until its context ends.
    // Nothing here cancels `ctx_`, so the test gets further only if the step itself cancels the
    // activation.
    Advance(std::chrono::seconds(301));
    c.Wait();
    return base::Fail(*c.Err());
  };
  auto st = s->RuntimeStep(ctx_, kCommand);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Phases(kCommand).back(), "rolled_back");
  EXPECT_EQ(control_->Mutations().back(), "result rolled_back");
}

TEST_F(RuntimeTest, RefusedRenewalEndsTheActivation) {
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  control_->Fail("renew", control::ErrConflict);
  // Called directly on the test's thread with a context that is never cancelled, so it returns
  // only because the refusal ends it. A lost answer, by contrast, would be retried.
  auto st = rt_->Maintain(ctx_, vp.plan);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(control::ErrConflict));
  auto rec = rt_->outbox().Lookup(kCommand, "POST", "supervisor:renew:7:2:1");
  ASSERT_TRUE(rec && rec->receipt);
  EXPECT_EQ(rec->receipt->http_status, 409) << "a refused lease settles the renewal";
}

// ------------------------------------------------------------ heartbeats

TEST_F(RuntimeTest, HeartbeatMapping) {
  auto s = Start(Config());
  ASSERT_TRUE(rt_->Heartbeat(ctx_));
  auto hb = control_->Heartbeats().back();
  EXPECT_FALSE(hb.active_command_id);
  EXPECT_EQ(hb.update_state, "idle");
  EXPECT_FALSE(hb.previous_release_id);
  EXPECT_EQ(hb.service_status, "running");
  EXPECT_EQ(hb.active_release_digest, r1_.target_digest);

  auto req = HeartbeatRequestOf(hb);
  EXPECT_TRUE(req.Validate()) << req.Validate().error().Message();
  auto json = control::Encode(req);
  ASSERT_TRUE(json);
  // Fields without a value are left out of the JSON entirely, not sent as null.
  EXPECT_THAT(*json, Not(HasSubstr("previous_release")));
  EXPECT_THAT(*json, Not(HasSubstr("active_command_id")));
  EXPECT_THAT(*json, Not(HasSubstr("last_error")));
  EXPECT_THAT(*json, HasSubstr(R"("capabilities":{"supervisor_runtime":true})"));
  EXPECT_THAT(*json, HasSubstr(R"("credential_ack":{"token_slot":"current","generation":3})"));

  // Saved straight into the store the supervisor uses, with no activation. The next heartbeat
  // already reports r2 and its predecessor, so the release is looked up per heartbeat and not
  // fixed at start.
  ASSERT_TRUE(store_->SaveManifest(Manifest(kService, 2, r2_, r1_)));
  ASSERT_TRUE(rt_->Heartbeat(ctx_));
  hb = control_->Heartbeats().back();
  EXPECT_EQ(hb.previous_release_id, 1);
  req = HeartbeatRequestOf(hb);
  EXPECT_EQ(req.previous_release_digest, r1_.target_digest);
  EXPECT_EQ(req.version, r2_.version);

  EXPECT_EQ(NewRemoteSupervisorControl(nullptr).error().Message(), "supervisor update client is not configured");
}

// ------------------------------------------------------------ the loop

TEST_F(RuntimeTest, LoopStepsReadyCommandsAndBlocksOnFatalErrors) {
  auto s = Start(Config());
  Prepare(*s);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::ResultSlot<base::Status> done;
  std::jthread loop([&, c = ctx] { done.Set(s->RunWithReady(c, nullptr)); });
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto m = control_->Mutations();
    return !m.empty() && m.back() == "result succeeded";
  }));
  // A second ready command whose plan does not bind blocks the supervisor.
  VerifiedPlan bad = Prepare(*s, 9);
  bad.plan.supervisor_lease_epoch = 5;
  resolver_->plans[9] = bad;
  // The loop's context is still live here, so the wait ends only because the fatal error stops the
  // loop by itself.
  auto st = done.Wait(ctx_);
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().Message(), "runtime handoff binding mismatch");
  EXPECT_TRUE(s->Blocked());
  // The marker of command 7 stays in the inbox and the loop polls every 10 ms, so it keeps finding
  // the command; the count shows that it is reported only once.
  EXPECT_EQ(std::count(control_->calls.begin(), control_->calls.end(), "result succeeded"), 1)
      << "a handled command is not stepped again";
  cancel();
}

// With tickers that never come due in the test's time, only the old
// child's handoff exit can bring the scan that steps the command; once the
// loop ends it listens no more.
TEST_F(RuntimeTest, HandoffExitScansTheInboxAtOnce) {
  auto cfg = Config();
  cfg.poll_interval = cfg.heartbeat_interval = std::chrono::hours(1);
  auto s = Start(cfg);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::ResultSlot<base::Status> done;
  std::jthread loop([&, c = ctx] { done.Set(s->RunWithReady(c, nullptr)); });
  // With an hour between ticks, this can only be a heartbeat sent at start-up. It tells the test
  // that the loop is running before the command is prepared.
  ASSERT_TRUE(testsupport::Eventually([&] { return !control_->Heartbeats().empty(); }));
  Prepare(*s);
  ASSERT_TRUE(procs_->FireHandoffExit());
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto m = control_->Mutations();
    return !m.empty() && m.back() == "result succeeded";
  }));
  EXPECT_EQ(Phases(kCommand).back(), "committed");
  // Wake-ups given while nothing is ready do no harm.
  ASSERT_TRUE(procs_->FireHandoffExit());
  ASSERT_TRUE(procs_->FireHandoffExit());
  cancel();
  auto st = done.Wait(ctx_);
  ASSERT_TRUE(st);
  // The loop returns the cancellation as its error, whereas Maintain treats a cancelled context as
  // a normal end.
  EXPECT_TRUE(st->error().Is(base::ErrCanceled()));
  EXPECT_EQ(std::count(control_->calls.begin(), control_->calls.end(), "result succeeded"), 1);
  EXPECT_FALSE(procs_->FireHandoffExit()) << "the listener is removed when the loop ends";
}

TEST_F(RuntimeTest, StartupReplayRules) {
  // An outbox record the supervisor never writes ends the loop before any
  // heartbeat.
  {
    auto s = Start(Config());
    // The record is well formed but has a path the supervisor has no sender for. Replay cannot
    // deliver it, so the loop stops with an error; that is why it can be run on the test's own
    // thread.
    control::Mutation m{7, "POST", "/commands/7/handoff", "supervisor", "", 0, "", "k-1", "{}"};
    ASSERT_TRUE(rt_->outbox().Enqueue(m));
    auto st = s->RunWithReady(ctx_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unsupported supervisor outbox path");
    EXPECT_TRUE(control_->Heartbeats().empty());
  }
  // A pending report that gets no answer does not stop the start; the loop
  // heartbeats and ends with its context.
  t_ = std::make_unique<TempRoot>();
  SetUp();
  auto s = Start(Config());
  const VerifiedPlan vp = Prepare(*s);
  // Two errors are queued in this part. The first makes ReportPhase fail and leaves its record
  // pending; the second meets the replay at start-up, which has to carry on despite it.
  control_->Fail("phase", control::WrapSentinel(control::ErrTransportUnknown, "x"));
  ASSERT_FALSE(rt_->ReportPhase(ctx_, "handoff_committed", "activation_intent", vp.plan));
  control_->Fail("phase", control::WrapSentinel(control::ErrTransportUnknown, "x"));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::ResultSlot<base::Status> done;
  std::jthread loop([&, c = ctx] { done.Set(rt_->Run(c)); });
  ASSERT_TRUE(testsupport::Eventually([&] { return !control_->Heartbeats().empty(); }));
  cancel();
  auto st = done.Wait(ctx_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->error().Is(base::ErrCanceled()));
}

// ------------------------------------------------- over HTTPS, for real

TEST_F(RuntimeTest, StepOverHttpsSendsEveryRequestInOrder) {
  auto pki = testcerts::GenerateTestPki();
  ASSERT_TRUE(pki);
  auto files = testcerts::WriteTestPkiFiles(*pki);
  ASSERT_TRUE(files);
  fakecontrol::FakeControlPlane fake(fakecontrol::Options{files->server_cert_file, files->server_key_file, ""});
  ASSERT_TRUE(fake.ok());
  fake.SetAnswer(fakecontrol::Op::kHeartbeat,
                 fakecontrol::JSON(200, R"({"ok":true,"actor":"supervisor","pending_commands":0})"));
  fake.SetAnswer(fakecontrol::Op::kSupervisorProgress, fakecontrol::JSON(200, "{}"));
  // Answers 201 on purpose. The client hands back only success or an error, so the exact status is
  // lost on the way and the receipt is written as 200.
  fake.SetAnswer(fakecontrol::Op::kResult, fakecontrol::JSON(201, "{}"));
  auto client = control::NewUpdateClientWithConfig(fake.BaseURL(), "agent-1", "sv-token", files->ca_file, "",
                                                   std::chrono::seconds(5), std::chrono::seconds(5), 0);
  ASSERT_TRUE(client) << client.error().Message();
  auto remote = NewRemoteSupervisorControl(SupervisorClientOf(*client));
  ASSERT_TRUE(remote);
  auto cfg = Config();
  cfg.control = *remote;
  cfg.lease_renew_interval = std::chrono::hours(1);  // renewals have their own tests
  auto s = Start(cfg);
  const VerifiedPlan vp = Prepare(*s);
  ASSERT_TRUE(s->RuntimeStep(ctx_, kCommand));

  std::vector<std::string> seen;
  for (const auto& r : fake.Requests()) {
    // Heartbeats are checked for the command id and then skipped, because how many fall between
    // the other requests depends on timing.
    if (r.op == fakecontrol::Op::kHeartbeat) {
      EXPECT_THAT(r.body, HasSubstr(R"("active_command_id":7)"));
      continue;
    }
    seen.push_back(r.path);
    // Every state-changing request carries the supervisor's lease epoch, 2, in its headers, along
    // with the actor and the token given to the client.
    EXPECT_EQ(r.Header("x-command-lease-epoch"), "2");
    EXPECT_EQ(r.Header("x-control-actor"), "supervisor");
    EXPECT_EQ(r.Header("x-agent-token"), "sv-token");
  }
  EXPECT_THAT(seen,
              ElementsAre("/commands/7/supervisor-progress", "/commands/7/supervisor-progress",
                          "/commands/7/supervisor-progress", "/commands/7/supervisor-progress", "/commands/7/result"));
  auto results = fake.RequestsFor(fakecontrol::Op::kResult);
  ASSERT_EQ(results.size(), 1u);
  auto body = nlohmann::json::parse(results[0].body);
  EXPECT_EQ(body["idempotency_key"], "supervisor:terminal:7:succeeded");
  EXPECT_EQ(body["terminal_payload_hash"],
            control::SHA256Hex(R"({"local_phase":"committed","manifest_generation":2})"));
  auto rec = rt_->outbox().Lookup(kCommand, "POST", "supervisor:terminal:7:succeeded");
  ASSERT_TRUE(rec && rec->receipt);
  EXPECT_EQ(rec->receipt->http_status, 200) << "a 201 is recorded as 200";
  (void)vp;
  fake.Stop();
}

}  // namespace runtime_test
}  // namespace
}  // namespace agentx::bootstrap
