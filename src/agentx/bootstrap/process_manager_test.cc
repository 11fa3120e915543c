/*
 * Drives the child process manager through fakes, so no real process is started. A Rig connects a
 * manager to a launcher that hands out fake handles and keeps the envelopes it received, and to a
 * probation control that answers from fields the test sets. A test starts children through the
 * manager, then reaches behind it to end one, change its exit code or spoil a sample, and checks
 * the returned status and the tracked identities. Launches and handles share an index: handles[1]
 * is the second child started in that Rig.
 */
#include "agentx/bootstrap/process_manager.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/bootstrap/errors.h"
#include "agentx/bootstrap/fakes_test_util.h"
#include "agentx/control/digest.h"
#include "base/sync.h"

namespace agentx::bootstrap {
namespace {
namespace process_manager_test {

using namespace testing;

// A child that lives until End() is called, by the test or through Stop(). The exit function runs
// inside End() on the calling thread, so its effects can be checked as soon as End() returns.
// End() may be called again and then tells the function again, which the listener test relies on.
class FakeHandle : public NativeProcessHandle {
 public:
  explicit FakeHandle(int64_t pid) : pid_(pid) {}
  bool Alive() const override { return alive; }
  int64_t PID() const override { return pid_; }
  base::Status Stop(const base::Context&) override {
    ++stops;
    End();
    return base::Ok();
  }
  // Blocks like the real one until the child has ended.
  std::pair<int, base::Status> WaitExit(const base::Context& ctx) override {
    // The code is read only after the wait, so a test may change exit_code between two calls on an
    // ended child and get the new value.
    if (auto st = ended.Wait(ctx); !st) return {-1, base::Fail(st.error())};
    return {exit_code, base::Ok()};
  }
  void OnExit(std::function<void(int)> fn) override { on_exit = std::move(fn); }
  void End() {
    // Cleared before the event is set, so a waiter that wakes up already finds Alive() false.
    alive = false;
    ended.Set();
    if (on_exit) on_exit(exit_code);
  }
  std::function<void(int)> on_exit;
  std::atomic<bool> alive{true};
  base::Event ended;
  int exit_code = 42;
  int stops = 0;

 private:
  int64_t pid_;
};

// Records the envelope and the handle of each launch in step, so envelopes[i] belongs to
// handles[i]. Pids count up from 100: the third child of a Rig has pid 102.
class FakeLauncher : public NativeProcessLauncher {
 public:
  base::Result<std::shared_ptr<NativeProcessHandle>> Start(const base::Context&, const Candidate&,
                                                           const update::ProbationEnvelope& e) override {
    envelopes.push_back(e);
    auto h = std::make_shared<FakeHandle>(next_pid++);
    handles.push_back(h);
    return std::shared_ptr<NativeProcessHandle>(h);
  }
  int64_t next_pid = 100;
  std::vector<update::ProbationEnvelope> envelopes;
  std::vector<std::shared_ptr<FakeHandle>> handles;
};

// Gives the same sample on each call until the test changes it, and counts the calls so that a
// test can tell how often the manager probed.
class FakeControl : public update::ProbationControl {
 public:
  base::Status Activate(const base::Context&, const update::IPCIdentity&) override { return base::Ok(); }
  base::Result<update::StabilitySample> Sample(const base::Context&, const update::IPCIdentity&) override {
    ++samples;
    return sample;
  }
  base::Status WaitReady(const base::Context& ctx, const update::IPCIdentity&, base::Time) override {
    if (!never_ready) return ready;
    // Nobody sets this event, so the wait returns only once the context has ended. That is why
    // ctx.Err() can be dereferenced below.
    base::Event never;
    (void)never.Wait(ctx);
    return base::Fail(*ctx.Err());
  }
  int samples = 0;
  bool never_ready = false;  // WaitReady returns only when its context ends
  update::StabilitySample sample{true, true, true};
  base::Status ready = base::Ok();
};

// Keeps its own references to the launcher and the control, so a test can steer them after the
// manager has taken its copy of the configuration. The manager is declared last and is therefore
// released first.
struct Rig {
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<NativeProcessManager> pm;
  Rig() {
    NativeProcessConfig c;
    // The doubled and trailing slashes are deliberate input: the layout must come out under
    // /srv/kvel.
    c.instance_root = "/srv//kvel/";
    c.agent_id = "agent-1";
    c.service_id = "svc-1";
    c.child_identity = "kvel-agent";
    c.child_config_path = "/srv/kvel/agent-config.yaml";
    c.child_uid = 4243;
    c.child_gid = 4243;
    c.credential_generation = 3;
    c.bootstrap_version = "1.0.28";
    c.launcher = launcher;
    c.control = control;
    c.stop_timeout = std::chrono::seconds(1);
    // Short, so that the test with a 5 ms window is not held up by the default interval of 250 ms.
    c.probe_interval = std::chrono::milliseconds(1);
    pm = *NewNativeProcessManager(c);
  }
};

// Builds an intent for the service id that Rig configures. The expected number feeds the child's
// generation: 5 leads to generation 6 in the test below.
ActivationIntent IntentTo(const ReleaseRef& to, uint64_t expected, base::Time deadline) {
  auto i = Intent("svc-1", 7, Release(1), to, expected);
  i.deadline = Timestamp::UTC(deadline);
  return i;
}

TEST(InstanceLayout, DerivedFromTheAgentId) {
  auto l = ResolveInstanceLayout("/srv//kvel/", "agent-1");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->root, "/srv/kvel/instances/" + control::SHA256Hex("agent-1"));
  EXPECT_EQ(l->versions, l->root + "/versions");
  // One case per reason: a relative root, an empty agent id, and an id of 129 characters.
  for (auto [root, agent] :
       {std::pair<std::string, std::string>{"srv", "a"}, {"/srv", ""}, {"/srv", std::string(129, 'a')}}) {
    EXPECT_EQ(ResolveInstanceLayout(root, agent).error().Message(), "invalid instance layout identity");
  }
}

TEST(ChildAccount, PrivilegedNamesAndEnvironment) {
  // Case and surrounding blanks do not hide a privileged name. An empty name and one with a
  // control character are refused too.
  for (const char* n : {"root", " ROOT ", "Local System", "NT AUTHORITY\\SYSTEM", "Administrators", "", "a\tb"}) {
    EXPECT_TRUE(PrivilegedChildIdentity(n)) << n;
  }
  EXPECT_TRUE(PrivilegedChildIdentity(std::string(129, 'a')));
  // The whole name is compared, so "rooted" passes although it begins with "root".
  for (const char* n : {"rooted", "kvel-agent"}) EXPECT_FALSE(PrivilegedChildIdentity(n)) << n;
  // Comparing the vectors checks the order and that nothing else gets into the environment.
  EXPECT_EQ(*ChildProcessEnvironment("/srv/a.yaml"),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KVEL_AGENT_PROBATION=1",
                                      "AGENT_CONFIG=/srv/a.yaml"}));
  // Relative, not clean, ending in a slash, and empty.
  for (const char* p : {"a.yaml", "/srv/../a.yaml", "/srv/", ""}) {
    EXPECT_EQ(ChildProcessEnvironment(p).error().Message(), "invalid child config path") << p;
  }
  // A uid of 0 is enough for the refusal, although the gid here is not 0.
  EXPECT_EQ(NewLinuxLauncher(0, 5, "/a").error().Message(), "Linux child UID/GID must be non-root");
}

// Follows the generation through three launches. Expected 5 gives 6, EnsureActive takes the next
// number, 7, and expected 3 would give 4 but gets 8, because numbers never go backwards within a
// manager.
TEST(NativeProcessManager, GenerationsEnvelopeAndReuse) {
  Rig r;
  const ReleaseRef rel = Release(2);
  const base::Time now = base::Now();
  auto a = r.pm->StartProbation(base::Context(), CandidateOf(rel), IntentTo(rel, 5, now + std::chrono::hours(2)));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->generation, 6);
  // This reference points into the launcher's vector, which may move its elements on the next
  // launch, so use it only before EnsureActive below.
  const update::ProbationEnvelope& e = r.launcher->envelopes.back();
  // The intent allows two hours. The bound is computed after the launch, so the time the launch
  // took cannot make the check fail.
  EXPECT_LE(e.activation_deadline.time, base::Now() + std::chrono::minutes(15)) << "capped at 15 minutes";
  EXPECT_EQ(e.instance_root, r.pm->layout().root);
  EXPECT_EQ(e.boot_nonce, a->boot_nonce);
  EXPECT_EQ(e.execution_fence_id, std::string(64, '9'));
  EXPECT_EQ(e.current, rel);

  auto b = r.pm->EnsureActive(base::Context(), CandidateOf(Release(3)));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->generation, 7);
  auto c = r.pm->StartProbation(base::Context(), CandidateOf(rel), IntentTo(rel, 3, now + std::chrono::minutes(1)));
  EXPECT_EQ(c->generation, 8);

  // A live child of the candidate is reused; nothing new starts.
  const size_t started = r.launcher->envelopes.size();
  // The whole identity must match, nonce and generation included, not just the release.
  EXPECT_EQ(*r.pm->EnsureActive(base::Context(), CandidateOf(Release(3))), *b);
  EXPECT_EQ(r.launcher->envelopes.size(), started);
  // A dead one is passed over and stays tracked.
  r.launcher->handles[1]->End();
  // handles[1] was the child of b, with pid 101, so the replacement gets pid 103. The four tracked
  // entries are a, b, c and d.
  auto d = r.pm->EnsureActive(base::Context(), CandidateOf(Release(3)));
  EXPECT_NE(d->pid, b->pid);
  EXPECT_EQ(r.pm->Tracked().size(), 4u);

  // An expected number of 0 is refused.
  EXPECT_EQ(r.pm->StartProbation(base::Context(), CandidateOf(rel), IntentTo(rel, 0, now + std::chrono::minutes(1)))
                .error()
                .Message(),
            "invalid probation launch");
  // The candidate is Release(2) but the intent names Release(4), so the two do not belong
  // together.
  EXPECT_EQ(
      r.pm->StartProbation(base::Context(), CandidateOf(rel), IntentTo(Release(4), 1, now + std::chrono::minutes(1)))
          .error()
          .Message(),
      "invalid probation launch: candidate release binding mismatch");
}

TEST(NativeProcessManager, BindingHealthAndHandoffExit) {
  Rig r;
  const ReleaseRef rel = Release(2);
  auto id =
      *r.pm->StartProbation(base::Context(), CandidateOf(rel), IntentTo(rel, 1, base::Now() + std::chrono::minutes(1)));
  // Same pid, different nonce. A pid alone must not be enough to signal a process, since the
  // system can give the number to another one.
  auto other = id;
  other.boot_nonce = std::string(64, 'e');
  EXPECT_TRUE(r.pm->Stop(base::Context(), other).error().Is(ErrBootstrapStateConflict));
  EXPECT_EQ(r.launcher->handles[0]->stops, 0) << "nothing signalled";

  ASSERT_TRUE(r.pm->WaitServing(base::Context(), id, Duration::zero()));
  EXPECT_EQ(r.control->samples, 1) << "a window of 0 takes one sample";
  // From here on, samples lack the heartbeat acknowledgement. WaitServing accepts that and
  // WaitStable does not, which is the difference between the two.
  r.control->sample.heartbeat_ack = false;
  EXPECT_TRUE(r.pm->WaitServing(base::Context(), id, std::chrono::milliseconds(5)));
  EXPECT_TRUE(r.pm->WaitStable(base::Context(), id, Duration::zero()).error().Is(ErrCandidateStabilizationFailed));
  EXPECT_EQ(r.pm->WaitStable(base::Context(), id, -std::chrono::seconds(1)).error().Message(),
            "invalid stabilization window");
  r.launcher->handles[0]->End();
  // The same samples passed above while the child lived, so the failure comes from its exit.
  EXPECT_TRUE(r.pm->WaitServing(base::Context(), id, Duration::zero()).error().Is(ErrCandidateStabilizationFailed));

  // Only 42 counts as a handoff. Code 0 leaves the entry in place, so the wait can be repeated; 42
  // drops it, and a third wait finds no child of this release.
  r.launcher->handles[0]->exit_code = 0;
  EXPECT_EQ(r.pm->WaitHandoffExit(base::Context(), rel).error().Message(), "child exit code 0 is not handoff");
  EXPECT_EQ(r.pm->Tracked().size(), 1u) << "the entry stays";
  r.launcher->handles[0]->exit_code = 42;
  ASSERT_TRUE(r.pm->WaitHandoffExit(base::Context(), rel));
  EXPECT_TRUE(r.pm->Tracked().empty());
  EXPECT_TRUE(r.pm->WaitHandoffExit(base::Context(), rel).error().Is(ErrBootstrapStateConflict));

  (void)r.pm->StartProbation(base::Context(), CandidateOf(rel),
                             IntentTo(rel, 1, base::Now() + std::chrono::minutes(1)));
  (void)r.pm->StartProbation(base::Context(), CandidateOf(rel),
                             IntentTo(rel, 1, base::Now() + std::chrono::minutes(1)));
  // Both children are alive and the context never ends, so the manager has to refuse the ambiguous
  // release before it waits, or this test would hang.
  EXPECT_TRUE(r.pm->WaitHandoffExit(base::Context(), rel).error().Is(ErrBootstrapStateConflict)) << "two children";

  // A child that never becomes ready in EnsureActive is stopped and forgotten.
  Rig r2;
  // The launch itself succeeds here and only readiness fails, so the manager has a live child to
  // clean up.
  r2.control->ready = base::Fail(base::ErrDeadlineExceeded());
  EXPECT_TRUE(r2.pm->EnsureActive(base::Context(), CandidateOf(rel)).error().Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(r2.launcher->handles[0]->stops, 1);
  EXPECT_TRUE(r2.pm->Tracked().empty());
}

// The listener hears of handoff exits only, and nothing once removed, even
// from a handle that outlives its manager.
TEST(NativeProcessManager, HandoffExitListener) {
  const ReleaseRef rel = Release(2);
  // Declared outside the block, like the counter, so that both survive the Rig.
  std::shared_ptr<FakeHandle> late;
  int heard = 0;
  {
    Rig r;
    r.pm->SetHandoffExitListener([&] { ++heard; });
    // Two of the five codes are 42, hence the count of 2 below.
    for (int code : {0, 42, -1, 42, 1}) {
      auto id = r.pm->StartProbation(base::Context(), CandidateOf(rel),
                                     IntentTo(rel, 1, base::Now() + std::chrono::minutes(1)));
      ASSERT_TRUE(id) << id.error().Message();
      // Must be set before End(), which passes it to the exit function.
      r.launcher->handles.back()->exit_code = code;
      r.launcher->handles.back()->End();
    }
    EXPECT_EQ(heard, 2);
    ASSERT_TRUE(r.pm->StartProbation(base::Context(), CandidateOf(rel),
                                     IntentTo(rel, 1, base::Now() + std::chrono::minutes(1))));
    late = r.launcher->handles.back();
    r.pm->SetHandoffExitListener(nullptr);
    // This child ended with 42 in the loop. Ending it again would raise the count to 3 if the
    // listener were still in place.
    r.launcher->handles[1]->End();
    EXPECT_EQ(heard, 2) << "removed";
    // Listening again gives the last check its meaning: the remaining child has the default code
    // 42, so only the manager's end keeps the count at 2.
    r.pm->SetHandoffExitListener([&] { ++heard; });
  }
  late->End();  // the manager is gone: nothing to tell, nothing touched
  EXPECT_EQ(heard, 2);
}

// A probation child that ends before it reported ready ends the wait at
// once, with the probation control's error as the cause; one that stays up
// waits for the probation control.
TEST(NativeProcessManager, ProbationEndsWhenTheChildExits) {
  Rig r;
  // With the control silent and the deadline an hour away, only the child's exit can end the wait.
  r.control->never_ready = true;
  const ReleaseRef rel = Release(2);
  auto id =
      *r.pm->StartProbation(base::Context(), CandidateOf(rel), IntentTo(rel, 1, base::Now() + std::chrono::hours(1)));
  // The exit may come before the wait begins or during it, and the result must be the same.
  std::jthread exits([&] { r.launcher->handles[0]->End(); });
  auto st = r.pm->WaitProbation(base::Context(), id, base::Now() + std::chrono::hours(1));
  ASSERT_FALSE(st);
  // The control's own error is a cancellation although the caller's context was never cancelled,
  // so the manager must have cancelled the context it gave to the control.
  EXPECT_EQ(st.error().Message(), "probation child exited before it reported ready: context canceled");
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));

  Rig r2;
  r2.control->never_ready = true;
  auto id2 =
      *r2.pm->StartProbation(base::Context(), CandidateOf(rel), IntentTo(rel, 1, base::Now() + std::chrono::hours(1)));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  st = r2.pm->WaitProbation(ctx, id2, base::Now() + std::chrono::hours(1));
  cancel();
  ASSERT_FALSE(st);
  // No prefix about an exited child here: the error of the context comes through as it is.
  EXPECT_EQ(st.error().Message(), "context deadline exceeded") << "a living child's wait ends only with its context";
  EXPECT_TRUE(r2.launcher->handles[0]->alive);
}

}  // namespace process_manager_test
}  // namespace
}  // namespace agentx::bootstrap
