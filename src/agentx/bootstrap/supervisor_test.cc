/*
 * Runs the Supervisor through activation, rollback, start-up recovery and handoff receipts, with a
 * real store in a temporary directory and fakes for its collaborators. The directory is the state
 * that outlives a supervisor: calling Start again reopens it and so plays a restart. Prepared goes
 * through start, recovery and handoff preparation in that order, because a plan must carry the
 * fence of the receipt. Tests then set hooks on the fakes to fail a chosen step and compare the
 * recorded phases, the manifest and the children left running.
 */
#include "agentx/bootstrap/supervisor.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/bootstrap/errors.h"
#include "agentx/bootstrap/fakes_test_util.h"
#include "agentx/bootstrap/handoff_set_test_util.h"
#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"

namespace agentx::bootstrap {
namespace {
namespace supervisor_test {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kService = "svc-1";
constexpr int64_t kCommand = 7;

// Flattens the history so one list comparison covers order and codes: phase "rolled_back" with
// code "activation_failed" becomes "rolled_back/activation_failed". Unreadable transitions give an
// empty list.
std::vector<std::string> Phases(Store& s, int64_t id) {
  std::vector<std::string> out;
  if (auto ts = s.Transitions(id); ts) {
    for (const auto& t : *ts) out.push_back(t.phase + (t.error_code.empty() ? "" : "/" + t.error_code));
  }
  return out;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Seeds the root with generation 1, active r1 and no previous release. The recovery test also
  // calls this by hand after replacing the root.
  void SetUp() override {
    auto s = OpenStore(t_->root(), kService);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->SaveManifest(Manifest(kService, 1, r1_, std::nullopt)));
  }

  // A supervisor over the store as it is on disk (a fresh process), with
  // fresh pretend children unless `keep_children`.
  std::unique_ptr<Supervisor> Start(bool keep_children = false) {
    // Replacing the fake also drops its log, children and hooks, so a test must set hooks after
    // Start, not before.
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
    // One fake is both process manager and health gate, so its single log shows the order of calls
    // across the two.
    c.health = procs_;
    c.resolver = resolver_;
    c.stabilization_window = std::chrono::seconds(1);
    // Reads the fixture's member on each call, so a test can move time while the supervisor
    // exists.
    c.now = [this] { return now_; };
    // Gives predictable, distinct fences of 64 digits: the first is 63 zeros and a 1. The counter
    // lives in the fixture and keeps counting across restarts.
    c.fence = [this]() -> base::Result<std::string> { return fmt::format("{:064x}", ++fences_); };
    auto s = New(std::move(c));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Also registers the plan with the resolver, where recovery looks it up. Editing the returned
  // copy leaves the registered one as it was.
  VerifiedPlan Plan(int64_t command, ReleaseRef from, ReleaseRef to, std::string fence) {
    VerifiedPlan vp;
    vp.plan = PlanFor(kService, command, from, to, std::move(fence), now_);
    resolver_->plans[command] = vp;
    return vp;
  }

  // Recovered supervisor with a prepared handoff of kCommand (r1 -> r2).
  std::unique_ptr<Supervisor> Prepared(VerifiedPlan* plan) {
    auto s = Start();
    // Needed before Activate, which refuses to run on a supervisor that has not recovered.
    EXPECT_TRUE(s->Recover(ctx_));
    auto receipt = s->PrepareHandoff(ctx_, kService, kCommand, "lease-1", 1);
    EXPECT_TRUE(receipt) << receipt.error().Message();
    *plan = Plan(kCommand, r1_, r2_, receipt->fence_id);
    // Drops the calls made by recovery and preparation, so log expectations cover the activation
    // alone.
    procs_->ClearLog();
    return s;
  }

  // Held by pointer so that the recovery test can swap in an empty root for each case.
  std::unique_ptr<TempRoot> t_ = std::make_unique<TempRoot>();
  base::Context ctx_;
  base::Time now_ = At(1'800'000'000).time;
  int fences_ = 0;
  ReleaseRef r1_ = Release(1), r2_ = Release(2);
  std::shared_ptr<Store> store_;
  std::shared_ptr<FakeStager> stager_ = std::make_shared<FakeStager>();
  std::shared_ptr<FakeProcesses> procs_ = std::make_shared<FakeProcesses>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

// The path without failures: each phase is recorded once, the manifest moves to r2, and the
// command stops being pending.
TEST_F(SupervisorTest, FreshActivationCommits) {
  VerifiedPlan plan;
  auto s = Prepared(&plan);
  ASSERT_TRUE(s->Activate(ctx_, plan));
  EXPECT_THAT(Phases(*store_, kCommand), ElementsAre("intent_written", "candidate_staged", "probation_ready",
                                                     "activated", "stabilizing", "committed"));
  auto ts = *store_->Transitions(kCommand);
  // Sequence numbers start at 1, so the six phases carry 1 to 6.
  for (size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i].sequence, i + 1);
  EXPECT_EQ(ts[1].pid, 0) << "staging concerns no process";
  // Index 2 is probation_ready, the first record made after a child was started.
  EXPECT_GT(ts[2].pid, 0);
  EXPECT_EQ(ts[5].child_digest, r2_.child_digest);
  auto m = *store_->CurrentManifest();
  // The seeded manifest is generation 1 and the switch to r2 adds one.
  EXPECT_EQ(m.generation, 2u);
  EXPECT_EQ(m.active, r2_);
  EXPECT_EQ(*m.previous, r1_);
  EXPECT_THAT(procs_->Log(), ElementsAre("probation r2", "wait-probation r2", "activate r2", "wait-stable r2"));
  // The old child is still tracked by the fake (the real one left with 42).
  EXPECT_THAT(procs_->ActiveReleases(), ElementsAre(1, 2));
  EXPECT_TRUE(store_->PendingCommands().empty());
  EXPECT_TRUE(s->Activate(ctx_, plan).error().Is(ErrBootstrapStateConflict)) << "a second activation";
}

// The gate fails before the manifest is switched, so undoing means stopping the candidate.
// Activate still returns success, so the result has to be read from the recorded phases.
TEST_F(SupervisorTest, ProbationFailureRollsBackWithoutTouchingTheManifest) {
  VerifiedPlan plan;
  auto s = Prepared(&plan);
  procs_->probation = [](const base::Context&, const ProcessIdentity&) -> base::Status {
    return base::Fail(base::NewError("never ready"));
  };
  ASSERT_TRUE(s->Activate(ctx_, plan)) << "a completed rollback reports no error";
  // probation_ready is missing because it is recorded after the gate has passed.
  EXPECT_THAT(Phases(*store_, kCommand),
              ElementsAre("intent_written", "candidate_staged", "rollback_pending/activation_failed",
                          "rolled_back/activation_failed"));
  EXPECT_EQ(store_->CurrentManifest()->generation, 1u);
  EXPECT_THAT(procs_->ActiveReleases(), ElementsAre(1));
  // The final record names the child digest of the release that was kept, not the failed
  // candidate's.
  EXPECT_EQ(store_->LatestTransition(kCommand)->child_digest, r1_.child_digest);
}

// Here the failure comes after the switch, and unlike a probation failure it is returned to the
// caller even though the rollback completes.
TEST_F(SupervisorTest, StabilityFailureRestoresTheOldRelease) {
  VerifiedPlan plan;
  auto s = Prepared(&plan);
  procs_->stable = [](const base::Context&, const ProcessIdentity&) -> base::Status {
    return base::Fail(ErrCandidateStabilizationFailed);
  };
  auto st = s->Activate(ctx_, plan);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCandidateStabilizationFailed));
  EXPECT_THAT(Phases(*store_, kCommand),
              ElementsAre("intent_written", "candidate_staged", "probation_ready", "activated", "stabilizing",
                          "rollback_pending/activation_failed", "rolled_back/activation_failed"));
  auto m = *store_->CurrentManifest();
  // Restoring does not go back to generation 1: the switch to r2 made 2 and the switch back to r1
  // makes 3, with r2 as its previous release.
  EXPECT_EQ(m.generation, 3u);
  EXPECT_EQ(m.active, r1_);
  EXPECT_EQ(*m.previous, r2_);
  EXPECT_THAT(procs_->ActiveReleases(), ElementsAre(1)) << "only the old release's child serves";
}

TEST_F(SupervisorTest, FailedRollbackBlocksTheSupervisor) {
  VerifiedPlan plan;
  auto s = Prepared(&plan);
  procs_->children.clear();  // the old child is gone and cannot come back
  // Makes bringing up release 1 fail, so the rollback has no old child to fall back on.
  procs_->fail_ensure.insert(1);
  procs_->stable = [](const base::Context&, const ProcessIdentity&) -> base::Status {
    return base::Fail(ErrCandidateStabilizationFailed);
  };
  auto st = s->Activate(ctx_, plan);
  ASSERT_FALSE(st);
  // Both errors survive in the result: the one that caused the rollback and, in the message, the
  // one that made the rollback fail.
  EXPECT_TRUE(st.error().Is(ErrCandidateStabilizationFailed));
  EXPECT_THAT(st.error().Message(), HasSubstr("previous start failed"));
  EXPECT_EQ(Phases(*store_, kCommand).back(), "rollback_failed/previous_start_failed");
  EXPECT_TRUE(s->Blocked());
  EXPECT_TRUE(s->Activate(ctx_, plan).error().Is(ErrBootstrapBlocked));
  EXPECT_TRUE(s->PrepareHandoff(ctx_, kService, 8, "lease-1", 1).error().Is(ErrBootstrapBlocked));
  EXPECT_FALSE(fs::exists(t_->state("handoff-locks/8"))) << "a refused prepare creates nothing";
}

// Checks that a rollback runs to its end even though the context given to Activate is already
// cancelled.
TEST_F(SupervisorTest, ShutdownDuringStabilizationRollsBack) {
  VerifiedPlan plan;
  auto s = Prepared(&plan);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  procs_->stable = [cancel = cancel](const base::Context& c, const ProcessIdentity&) -> base::Status {
    cancel();  // the signal arrives during the window
    // The cancel call above comes first, so the context has an error to dereference here.
    return base::Fail(*base::Join({ErrCandidateStabilizationFailed, *c.Err()}));
  };
  EXPECT_FALSE(s->Activate(ctx, plan));
  EXPECT_EQ(Phases(*store_, kCommand).back(), "rolled_back/activation_failed");
  EXPECT_EQ(store_->CurrentManifest()->active, r1_);
  EXPECT_THAT(procs_->ActiveReleases(), ElementsAre(1));
}

TEST_F(SupervisorTest, ActivateRefusals) {
  VerifiedPlan plan;
  {
    // Preparing works before recovery, but activating does not. The receipt stays on disk when
    // this supervisor is destroyed, and the one started below uses it.
    auto s = Start();
    auto receipt = s->PrepareHandoff(ctx_, kService, kCommand, "lease-1", 1);
    plan = Plan(kCommand, r1_, r2_, receipt->fence_id);
    EXPECT_TRUE(s->Activate(ctx_, plan).error().Is(ErrBootstrapBlocked)) << "before recovery";
  }
  auto s = Start();
  ASSERT_TRUE(s->Recover(ctx_));
  struct Case {
    const char* name;
    std::function<void(VerifiedPlan&)> edit;
    std::function<bool(const base::Error&)> want;
  };
  // The two helpers differ in strictness: text compares the whole message, while is matches an
  // error kind whatever its wording.
  auto text = [](std::string want) { return [want](const base::Error& e) { return e.Message() == want; }; };
  auto is = [](const base::Error& want) { return [want](const base::Error& e) { return e.Is(want); }; };
  const Case cases[] = {
      {"other service", [](VerifiedPlan& p) { p.plan.service_id = "svc-2"; }, text("invalid or expired verified plan")},
      {"expired",
       [&](VerifiedPlan& p) {
         // The deadline equals the current time and the lease ended a second earlier. The bare
         // message, with no detail after it, sets this refusal apart from the plan validation case
         // below.
         p.plan.execution_deadline = control::WireTime::UTC(now_);
         p.plan.lease_expires_at = control::WireTime::UTC(now_ - std::chrono::seconds(1));
       },
       text("invalid or expired verified plan")},
      {"invalid plan", [](VerifiedPlan& p) { p.plan.child_lease_epoch = 5; },
       text("invalid or expired verified plan: invalid handoff lease or deadline")},
      {"from is not active", [&](VerifiedPlan& p) { p.plan.from = Release(3, "1.0.5"); },
       is(ErrBootstrapStateConflict)},
      {"rollback without previous", [](VerifiedPlan& p) { p.plan.operation = "rollback"; },
       is(ErrBootstrapStateConflict)},
      {"other fence", [](VerifiedPlan& p) { p.plan.execution_fence_id = std::string(64, 'e'); },
       is(ErrBootstrapStateConflict)},
      {"other lease", [](VerifiedPlan& p) { p.plan.lease_id = "lease-2"; }, is(ErrBootstrapStateConflict)},
      {"never prepared", [](VerifiedPlan& p) { p.plan.command_id = 9; },
       [](const base::Error& e) { return durable::IsNotExist(e); }},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the good plan, so one change is tested at a time.
    VerifiedPlan p = plan;
    c.edit(p);
    auto st = s->Activate(ctx_, p);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(c.want(st.error())) << c.name << ": " << st.error().Message();
  }
  // Holds after all the cases together: a refusal comes before the intent is written, so there is
  // no command for a later recovery to pick up.
  EXPECT_TRUE(store_->PendingCommands().empty()) << "nothing was written";
  EXPECT_FALSE(fs::exists(t_->state("commands/7")));
}

// A supervisor that stopped after each recorded phase: a fresh one resumes
// or undoes the activation, and ends with the active release serving.
TEST_F(SupervisorTest, RecoveryResumesFromEveryPhase) {
  // A case lists the phases written by hand and those recovery must add. For "candidate_staged"
  // two are written, four are added, and release 2 ends up active.
  struct Case {
    const char* name;
    std::vector<std::string_view> recorded;
    bool switched;  // the manifest already names the candidate
    bool deadline_passed;
    std::vector<std::string> then;  // phases recorded by the recovery
    int64_t active;                 // release active afterwards
  };
  const std::vector<Case> cases = {
      {"intent only",
       {},
       false,
       false,
       {"candidate_staged", "probation_ready", "activated", "stabilizing", "committed"},
       2},
      {"intent_written",
       {kPhaseIntentWritten},
       false,
       false,
       {"candidate_staged", "probation_ready", "activated", "stabilizing", "committed"},
       2},
      {"candidate_staged",
       {kPhaseIntentWritten, kPhaseCandidateStaged},
       false,
       false,
       {"probation_ready", "activated", "stabilizing", "committed"},
       2},
      {"probation_ready",
       {kPhaseIntentWritten, kPhaseCandidateStaged, kPhaseProbationReady},
       false,
       false,
       {"activated", "stabilizing", "committed"},
       2},
      {"activated, manifest unchanged",
       {kPhaseIntentWritten, kPhaseCandidateStaged, kPhaseProbationReady, kPhaseActivated},
       false,
       false,
       {"stabilizing", "committed"},
       2},
      {"activated, manifest switched",
       {kPhaseIntentWritten, kPhaseCandidateStaged, kPhaseProbationReady, kPhaseActivated},
       true,
       false,
       {"stabilizing", "committed"},
       2},
      {"stabilizing",
       {kPhaseIntentWritten, kPhaseCandidateStaged, kPhaseProbationReady, kPhaseActivated, kPhaseStabilizing},
       true,
       false,
       {"committed"},
       2},
      {"rollback_pending, switched",
       {kPhaseIntentWritten, kPhaseStabilizing, kPhaseRollbackPending},
       true,
       false,
       {"rolled_back/activation_failed"},
       1},
      {"rollback_pending, unchanged",
       {kPhaseIntentWritten, kPhaseRollbackPending},
       false,
       false,
       {"rolled_back/activation_failed"},
       1},
      {"deadline passed while stabilizing",
       {kPhaseIntentWritten, kPhaseStabilizing},
       true,
       true,
       {"rollback_pending/activation_failed", "rolled_back/activation_failed"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new root, the finished command 7 of the previous case would still be on disk.
    t_ = std::make_unique<TempRoot>();
    SetUp();
    // No handoff is prepared in this test. The fence is simply the same in plan and intent, which
    // is what Recover compares.
    const VerifiedPlan plan = Plan(kCommand, r1_, r2_, std::string(64, 'a'));
    {
      // Confined to a block so that this store is gone before Start opens the same root, as if the
      // first process had died.
      auto store = *OpenStore(t_->root(), kService);
      // Generation 1 is that of the seeded manifest, so the intent fits the state it claims to
      // start from.
      ActivationIntent intent = IntentFromPlan(plan.plan, 1, now_);
      ASSERT_TRUE(store->WriteIntent(intent));
      for (auto phase : c.recorded) {
        auto tr = Transition(intent, phase);
        ASSERT_TRUE(store->AppendTransition(tr));
      }
      if (c.switched) {
        // Repeats by hand the switch an activation makes: generation 2, r2 active, r1 previous.
        ASSERT_TRUE(store->SaveManifest(Manifest(kService, 2, r2_, r1_)));
      }
    }
    base::Time saved = now_;
    // Moved after the intent was written, so its deadline lies in the past and Recover takes the
    // rollback branch.
    if (c.deadline_passed) now_ += std::chrono::seconds(601);
    auto s = Start();
    ASSERT_TRUE(s->Recover(ctx_));
    // Put back so that the next case builds its plan at the same starting time.
    now_ = saved;
    auto phases = Phases(*store_, kCommand);
    // Cuts off the phases written by hand. In "stabilizing" five of six go, leaving "committed".
    std::vector<std::string> added(phases.begin() + long(c.recorded.size()), phases.end());
    EXPECT_EQ(added, c.then);
    EXPECT_EQ(store_->CurrentManifest()->active.release_id, c.active);
    // Start supplied a fake without children, so the one found here was brought up by the
    // recovery.
    EXPECT_THAT(procs_->ActiveReleases(), ElementsAre(c.active));
    EXPECT_TRUE(s->Recovered());
    EXPECT_TRUE(store_->PendingCommands().empty());
  }
}

TEST_F(SupervisorTest, RecoveryBlocksOnForeignStateAndMissingHandoffs) {
  const VerifiedPlan plan = Plan(kCommand, r1_, r2_, std::string(64, 'a'));
  {
    auto store = *OpenStore(t_->root(), kService);
    ActivationIntent intent = IntentFromPlan(plan.plan, 1, now_);
    ASSERT_TRUE(store->WriteIntent(intent));
    ASSERT_TRUE(store->AppendTransition(Transition(intent, kPhaseIntentWritten)));
  }
  // Plan registered the handoff, and this removes it again: the intent is on disk but the resolver
  // can no longer supply its plan.
  resolver_->plans.clear();
  auto s = Start();
  auto st = s->Recover(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBootstrapBlocked));
  // The reason is recorded in the store as well as returned, so it can still be read after this
  // supervisor is gone.
  EXPECT_EQ(Phases(*store_, kCommand).back(), "blocked/handoff_plan_unavailable");
  EXPECT_TRUE(s->Blocked());
  EXPECT_FALSE(s->Recovered());
  // After a restart the block is gone and nothing is pending.
  auto again = Start();
  // The blocked record settles the command, so this recovery has nothing to resume and goes
  // straight to the active child.
  ASSERT_TRUE(again->Recover(ctx_));
  EXPECT_THAT(procs_->ActiveReleases(), ElementsAre(1));
}

// Covers two different checks. In the first part the active release is neither side of the intent,
// in the second the release matches but the generation does not.
TEST_F(SupervisorTest, ForeignManifestBlocks) {
  // The manifest moved on to a release neither side of the intent names.
  const VerifiedPlan plan = Plan(kCommand, r1_, r2_, std::string(64, 'a'));
  {
    auto store = *OpenStore(t_->root(), kService);
    ASSERT_TRUE(store->WriteIntent(IntentFromPlan(plan.plan, 1, now_)));
    // Release 5 takes over at generation 2 while the intent still describes a move from r1 to r2.
    ASSERT_TRUE(store->SaveManifest(Manifest(kService, 2, Release(5), r1_)));
  }
  auto s = Start();
  EXPECT_TRUE(s->Recover(ctx_).error().Is(ErrBootstrapBlocked));
  EXPECT_EQ(Phases(*store_, kCommand).back(), "blocked/active_release_unknown");

  // The manifest names From, but under another generation.
  TempRoot other;
  auto store = *OpenStore(other.root(), kService);
  // Three saves bring r1 back as the active release at generation 3. The intent below was made for
  // generation 1, so comparing releases alone would not notice the change.
  ASSERT_TRUE(store->SaveManifest(Manifest(kService, 1, r1_, std::nullopt)));
  ASSERT_TRUE(store->SaveManifest(Manifest(kService, 2, Release(5), r1_)));
  ASSERT_TRUE(store->SaveManifest(Manifest(kService, 3, r1_, Release(5))));
  ASSERT_TRUE(store->WriteIntent(IntentFromPlan(plan.plan, 1, now_)));
  // Written out because Start is tied to the fixture's root. The fence generator is left out,
  // since recovery does not prepare a handoff.
  SupervisorConfig c;
  c.instance_root = other.root();
  c.service_id = kService;
  c.store = store;
  c.stager = stager_;
  c.processes = procs_;
  c.health = procs_;
  c.resolver = resolver_;
  c.stabilization_window = std::chrono::seconds(1);
  c.now = [this] { return now_; };
  auto s2 = *New(std::move(c));
  EXPECT_TRUE(s2->Recover(ctx_).error().Is(ErrBootstrapBlocked));
  // Reads the local store; the fixture's store_ belongs to the first part.
  EXPECT_EQ(Phases(*store, kCommand).back(), "blocked/active_release_mismatch");
}

TEST_F(SupervisorTest, RecoveryWithNothingPendingBringsUpTheActiveChildBeforeReady) {
  auto s = Start();
  bool ready_called = false;
  // With no control loop configured, RunWithReady waits until its context ends, so the test needs
  // a way to end it.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  procs_->serving = [&](const base::Context&, const ProcessIdentity&) -> base::Status {
    EXPECT_FALSE(ready_called) << "ready only after the serving window";
    return base::Ok();
  };
  auto st = s->RunWithReady(ctx, [&]() -> base::Status {
    ready_called = true;
    // Recovery has finished when ready runs, so the cancellation reaches just the final wait and
    // comes back as the returned error.
    cancel();
    return base::Ok();
  });
  EXPECT_TRUE(ready_called);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  EXPECT_THAT(procs_->Log(), ElementsAre("ensure-started r1", "wait-serving r1"));

  // A child that does not serve: recovery fails closed, no ready.
  auto s2 = Start();
  // Set after Start, which has just replaced the fake and with it the hook from the first half.
  procs_->serving = [](const base::Context&, const ProcessIdentity&) -> base::Status {
    return base::Fail(base::NewError("unhealthy"));
  };
  bool called = false;
  auto failed = s2->RunWithReady(ctx_, [&]() -> base::Status {
    called = true;
    return base::Ok();
  });
  EXPECT_FALSE(called);
  // The prefix shows that the failure came from bringing up the active child, not from a pending
  // command.
  EXPECT_EQ(failed.error().Message(), "bootstrap active child recovery failed: unhealthy");
  EXPECT_TRUE(s2->Blocked());
}

// Follows one receipt through repeat, conflict, cancel, unknown and restart. The steps build on
// each other's files, so their order matters.
TEST_F(SupervisorTest, HandoffReceipts) {
  auto s = Start();
  auto first = s->PrepareHandoff(ctx_, kService, kCommand, "lease-1", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "prepared");
  // Directory and receipt are accessible to their owner alone.
  EXPECT_EQ(ModeOf(t_->state("handoff-locks/7")), 0700u);
  EXPECT_EQ(ModeOf(t_->state("handoff-locks/7/prepared.json")), 0600u);
  auto again = s->PrepareHandoff(ctx_, kService, kCommand, "lease-1", 1);
  ASSERT_TRUE(again);
  // The generator would have returned a different value on a second call, so equal fences prove
  // that the stored receipt was used.
  EXPECT_EQ(again->fence_id, first->fence_id);
  // Just the epoch differs, which is enough to make it another request for the same command.
  EXPECT_TRUE(s->PrepareHandoff(ctx_, kService, kCommand, "lease-1", 2).error().Is(ErrBootstrapStateConflict));
  EXPECT_EQ(s->PrepareHandoff(ctx_, "svc-2", kCommand, "lease-1", 1).error().Message(),
            "invalid prepare handoff request");
  // The space keeps "lease 1" from being an identifier, so the request fails before anything is
  // read or written.
  EXPECT_EQ(s->PrepareHandoff(ctx_, kService, kCommand, "lease 1", 1).error().Message(),
            "invalid prepare handoff request");

  // A fence needs exactly 64 lower-case hexadecimal digits: 63 digits fail here, and 64 capital
  // letters fail below.
  EXPECT_EQ(s->CancelHandoff(ctx_, kCommand, std::string(63, 'a')).error().Message(),
            "invalid handoff state transition");
  EXPECT_EQ(s->CancelHandoff(ctx_, kCommand, std::string(64, 'A')).error().Message(),
            "invalid handoff state transition");
  // This fence is well formed but belongs to no receipt, so it passes the format check and fails
  // on comparison, before cancelled.json is written.
  EXPECT_TRUE(s->CancelHandoff(ctx_, kCommand, std::string(64, 'e')).error().Is(ErrBootstrapStateConflict));
  EXPECT_FALSE(fs::exists(t_->state("handoff-locks/7/cancelled.json")));
  // Command 8 was never prepared, and the missing file shows through as a not-exist error.
  EXPECT_TRUE(durable::IsNotExist(s->CancelHandoff(ctx_, 8, std::string(64, 'e')).error()));
  procs_->ClearLog();
  ASSERT_TRUE(s->CancelHandoff(ctx_, kCommand, first->fence_id));
  EXPECT_THAT(procs_->Log(), ElementsAre("cancel-handoff"));
  // The same cancel at another time is a conflict: the receipt is written once.
  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(s->CancelHandoff(ctx_, kCommand, first->fence_id).error().Is(ErrBootstrapStateConflict));

  // A failing platform preparation writes nothing.
  procs_->prepare_result = base::Fail(base::NewError("policy"));
  EXPECT_EQ(s->PrepareHandoff(ctx_, kService, 9, "lease-1", 1).error().Message(),
            "prepare process handoff policy: policy");
  // Checks the receipt and not its directory, which is created before the process manager is
  // asked.
  EXPECT_FALSE(fs::exists(t_->state("handoff-locks/9/prepared.json")));
  procs_->prepare_result = base::Ok();

  // Works after the cancel because prepared.json is still unchanged, and each mark goes to a file
  // of its own.
  ASSERT_TRUE(s->MarkHandoffUnknown(ctx_, kCommand, first->fence_id));
  EXPECT_TRUE(fs::exists(t_->state("handoff-locks/7/unknown.json")));
  EXPECT_TRUE(s->Blocked());
  EXPECT_TRUE(s->PrepareHandoff(ctx_, kService, 10, "lease-1", 1).error().Is(ErrBootstrapBlocked));
  // After a restart the marked-unknown receipt is ignored.
  auto restarted = Start();
  // The flag is held in memory, so a new supervisor starts with it cleared although unknown.json
  // is still there.
  EXPECT_FALSE(restarted->Blocked());
  ASSERT_TRUE(restarted->Recover(ctx_));
  const VerifiedPlan plan = Plan(kCommand, r1_, r2_, first->fence_id);
  EXPECT_TRUE(restarted->Activate(ctx_, plan)) << "the prepared receipt still binds the plan";

  // An adapter without a supervisor answers with an error instead of following the null pointer.
  UpdateHandoffAdapter nil(nullptr);
  EXPECT_EQ(nil.PrepareHandoff(ctx_, {1, "l", 1}).error().Message(), "bootstrap supervisor is nil");
  UpdateHandoffAdapter adapter(restarted.get());
  // Another command can be prepared after an activation has committed, and the adapter hands back
  // its fence alone.
  auto fence = adapter.PrepareHandoff(ctx_, {11, "lease-9", 3});
  ASSERT_TRUE(fence);
  EXPECT_TRUE(durable::IsHex64(*fence));
}

TEST_F(SupervisorTest, PrepareWriteFailureUndoesThePlatformPreparation) {
  auto s = Start();
  base::FaultyFileSystem faulty;
  // Set up after Start, so opening the store is not affected and the failure falls on writing the
  // receipt.
  faulty.fail_link = EIO;
  base::SetDefaultFileSystem(&faulty);
  auto r = s->PrepareHandoff(ctx_, kService, kCommand, "lease-1", 1);
  // Restored before the first assertion, because a failed ASSERT leaves the test at once and the
  // default would keep pointing at a destroyed local.
  base::SetDefaultFileSystem(nullptr);
  ASSERT_FALSE(r);
  // Recover was not called, so the log holds just the preparation and its undo.
  EXPECT_THAT(procs_->Log(), ElementsAre("prepare-handoff", "cancel-handoff"));
  EXPECT_FALSE(fs::exists(t_->state("handoff-locks/7/prepared.json")));
  // The partly written file has to be gone too, not just the final name.
  EXPECT_FALSE(fs::exists(t_->state("handoff-locks/7/prepared.json.part")));
}

TEST_F(SupervisorTest, NewChecksItsConfiguration) {
  // Builds a new config each time, since New moves from the one it gets. The store is left unset,
  // so New opens one unless a test supplies it.
  auto base_config = [&] {
    SupervisorConfig c;
    c.instance_root = t_->root();
    c.service_id = kService;
    c.stager = stager_;
    c.processes = procs_;
    c.health = procs_;
    c.resolver = resolver_;
    c.stabilization_window = std::chrono::seconds(1);
    return c;
  };
  for (auto edit : std::vector<std::function<void(SupervisorConfig&)>>{
           [](SupervisorConfig& c) { c.instance_root = "rel"; },
           [](SupervisorConfig& c) { c.service_id = "a b"; },
           [](SupervisorConfig& c) { c.service_id = "a/b"; },
           [](SupervisorConfig& c) { c.resolver = nullptr; },
           [](SupervisorConfig& c) { c.stabilization_window = Duration::zero(); },
       }) {
    // One field is broken per round, so each refusal can be traced to a single check.
    auto c = base_config();
    edit(c);
    EXPECT_EQ(New(std::move(c)).error().Message(), "invalid bootstrap supervisor config");
  }
  TempRoot other;
  auto c = base_config();
  // The service id is the same and the roots differ, so it is the root half of the binding check
  // that refuses.
  c.store = *OpenStore(other.root(), kService);
  EXPECT_EQ(New(std::move(c)).error().Message(), "bootstrap store binding mismatch");
  auto ok = base_config();
  EXPECT_TRUE(New(std::move(ok))) << "opens its own store";
}

TEST_F(SupervisorTest, RollbackAfterAStepReturnedStopsTheCandidateFirst) {
  VerifiedPlan plan;
  auto s = Prepared(&plan);
  // A recording failure after the candidate started: the activation returns
  // its error with the candidate's child still running.
  stager_->fail_stage = false;
  procs_->probation = [&](const base::Context&, const ProcessIdentity&) -> base::Status {
    // By now the child is running and staging is recorded, so the first record to fail is the one
    // that follows a passed probation.
    fs::remove_all(t_->state("commands/7"));  // the next AppendTransition fails
    return base::Ok();
  };
  EXPECT_FALSE(s->Activate(ctx_, plan));
  // Both children are running at this point, the state the rollback has to clear up.
  EXPECT_THAT(procs_->LiveReleases(), ElementsAre(1, 2));
  fs::create_directories(t_->state("commands/7"));
  // The store still thinks commands/7 has its files; a rollback writes the
  // next transition (the part of it succeeds since the directory is back).
  auto st = s->Rollback(ctx_, base::NewError("step failed"), plan);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_THAT(procs_->LiveReleases(), ElementsAre(1)) << "the candidate was stopped before the rollback";
}

}  // namespace supervisor_test
}  // namespace
}  // namespace agentx::bootstrap
