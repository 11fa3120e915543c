// Fakes of the supervisor's collaborators for its tests: a stager that
// "stages" by returning candidates, a process manager and health gate that
// keep a table of pretend children, and a plan resolver over a map. All are
// thread-safe (one mutex each); behaviours are set as values or functions
// before a test drives the supervisor.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agentx/bootstrap/supervisor.h"
#include "agentx/bootstrap/test_fixtures.h"

namespace agentx::bootstrap::testing {

// Depends on nothing but the release, so Resolve and Stage give equal candidates for the same
// release and tests can build the expected one themselves.
inline Candidate CandidateOf(const ReleaseRef& r) {
  return Candidate{r, "/versions/" + r.target_digest + "/payload/kvel-agent", r.child_digest};
}

class FakeStager : public VersionStager {
 public:
  base::Result<Candidate> Resolve(const base::Context&, const ReleaseRef& release) override {
    std::lock_guard lock(mu_);
    if (fail_resolve.count(release.release_id)) return base::Fail(base::NewError("resolve failed"));
    return CandidateOf(release);
  }
  base::Result<Candidate> Stage(const base::Context&, const VerifiedPlan& plan) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed attempts are included.
    ++stages;
    if (fail_stage) return base::Fail(base::NewError("stage failed"));
    return CandidateOf(plan.plan.to);
  }
  std::mutex mu_;
  // Holds release ids. Stage does not look at it and fails only through fail_stage.
  std::set<int64_t> fail_resolve;
  bool fail_stage = false;
  int stages = 0;
};

// A stopped child stays in the table with alive set to false; entries are not removed, which keeps
// pids and nonces unique.
struct FakeChild {
  ProcessIdentity id;
  bool alive = true;
  bool activated = false;
};

// Process manager and health gate in one, as the real one is.
class FakeProcesses : public ProcessManager, public HealthGate {
 public:
  // ---- ProcessManager
  base::Status Activate(const base::Context&, const ProcessIdentity& child) override {
    std::lock_guard lock(mu_);
    // Logged before the lookup and the refusal, so a failed activation shows in the log as well.
    log.push_back("activate " + Name(child));
    FakeChild* c = Find(child);
    if (!c) return base::Fail(base::NewError("no such child"));
    if (fail_activate.count(child.release.release_id)) return base::Fail(base::NewError("activation refused"));
    c->activated = true;
    return base::Ok();
  }
  base::Status CancelHandoff(const base::Context&) override {
    std::lock_guard lock(mu_);
    log.push_back("cancel-handoff");
    return cancel_result;
  }
  base::Result<ProcessIdentity> EnsureActive(const base::Context&, const Candidate& cand) override {
    std::lock_guard lock(mu_);
    // A live child of the same release and digest is returned first, even if its release is in
    // fail_ensure. Its activated flag is left as it was.
    for (FakeChild& c : children) {
      if (c.alive && c.id.release == cand.release && c.id.child_digest == cand.child_digest) {
        log.push_back("ensure-existing " + Name(c.id));
        return c.id;
      }
    }
    if (fail_ensure.count(cand.release.release_id)) {
      log.push_back(fmt::format("ensure-failed r{}", cand.release.release_id));
      return base::Fail(base::NewError("previous start failed"));
    }
    // Unlike a child from StartProbation, this one counts as activated at once.
    FakeChild& c = Start(cand, ++generation_);
    c.activated = true;
    log.push_back("ensure-started " + Name(c.id));
    return c.id;
  }
  base::Status PrepareHandoff(const base::Context&) override {
    std::lock_guard lock(mu_);
    log.push_back("prepare-handoff");
    return prepare_result;
  }
  base::Result<ProcessIdentity> StartProbation(const base::Context&, const Candidate& cand,
                                               const ActivationIntent& intent) override {
    std::lock_guard lock(mu_);
    if (fail_start) return base::Fail(base::NewError("start failed"));
    // The generation must exceed both the last one given out and the one the intent expects: with
    // 2 and 5 it becomes 6, with 7 and 5 it becomes 8.
    generation_ = std::max<int64_t>(generation_ + 1, int64_t(intent.expected_generation) + 1);
    FakeChild& c = Start(cand, generation_);
    log.push_back("probation " + Name(c.id));
    return c.id;
  }
  base::Status Stop(const base::Context&, const ProcessIdentity& child) override {
    std::lock_guard lock(mu_);
    log.push_back("stop " + Name(child));
    // Stopping an unknown or already stopped child still succeeds, and the call is logged either
    // way.
    if (FakeChild* c = Find(child)) c->alive = false;
    return base::Ok();
  }
  base::Status WaitHandoffExit(const base::Context&, const ReleaseRef&) override { return base::Ok(); }
  // The listener has a mutex of its own, so it can be called without holding mu_ and is free to
  // use the process methods.
  void SetHandoffExitListener(std::function<void()> fn) override {
    std::lock_guard lock(listener_mu_);
    exit_listener_ = std::move(fn);
  }
  // Tests: a child ending with the handoff status; false when nobody listens.
  bool FireHandoffExit() {
    std::lock_guard lock(listener_mu_);
    if (!exit_listener_) return false;
    // Runs with listener_mu_ held, so the listener must not call SetHandoffExitListener or
    // FireHandoffExit. In return, once SetHandoffExitListener has returned, the former listener is
    // no longer running through this method.
    exit_listener_();
    return true;
  }

  // ---- HealthGate
  base::Status WaitProbation(const base::Context& ctx, const ProcessIdentity& child, base::Time) override {
    std::function<base::Status(const base::Context&, const ProcessIdentity&)> f;
    {
      std::lock_guard lock(mu_);
      log.push_back("wait-probation " + Name(child));
      // The function is copied under the lock and called after it is released, so it may block or
      // call back into this fake. The deadline is ignored, and with no function set the wait
      // succeeds at once. WaitServing and WaitStable work the same way.
      f = probation;
    }
    return f ? f(ctx, child) : base::Ok();
  }
  base::Status WaitServing(const base::Context& ctx, const ProcessIdentity& child, Duration) override {
    std::function<base::Status(const base::Context&, const ProcessIdentity&)> f;
    {
      std::lock_guard lock(mu_);
      log.push_back("wait-serving " + Name(child));
      f = serving;
    }
    return f ? f(ctx, child) : base::Ok();
  }
  base::Status WaitStable(const base::Context& ctx, const ProcessIdentity& child, Duration) override {
    std::function<base::Status(const base::Context&, const ProcessIdentity&)> f;
    {
      std::lock_guard lock(mu_);
      log.push_back("wait-stable " + Name(child));
      f = stable;
    }
    return f ? f(ctx, child) : base::Ok();
  }

  // ---- inspection
  // Release ids of the live, activated children.
  std::vector<int64_t> ActiveReleases() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (const FakeChild& c : children) {
      if (c.alive && c.activated) out.push_back(c.id.release.release_id);
    }
    return out;
  }
  // Release ids of the live children, activated or not.
  std::vector<int64_t> LiveReleases() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (const FakeChild& c : children) {
      if (c.alive) out.push_back(c.id.release.release_id);
    }
    return out;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log;
  }
  // Forgets the log only; the children and the generation stay.
  void ClearLog() {
    std::lock_guard lock(mu_);
    log.clear();
  }

  std::mutex mu_;
  std::mutex listener_mu_;
  std::function<void()> exit_listener_;
  // Grows only in Start. Growth may move the elements, so references and pointers into it must not
  // be kept past the locked section that got them.
  std::vector<FakeChild> children;
  std::vector<std::string> log;
  std::set<int64_t> fail_ensure;
  std::set<int64_t> fail_activate;
  bool fail_start = false;
  base::Status prepare_result = base::Ok();
  base::Status cancel_result = base::Ok();
  // Each takes the place of one wait and sees the caller's context, so a test can fail a phase or
  // hold it until cancelled.
  std::function<base::Status(const base::Context&, const ProcessIdentity&)> probation, serving, stable;

 private:
  static std::string Name(const ProcessIdentity& id) { return fmt::format("r{}", id.release.release_id); }
  // Matches the whole identity, not just the release, and finds stopped children too. The caller
  // must hold mu_.
  FakeChild* Find(const ProcessIdentity& id) {
    for (FakeChild& c : children) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
  // The caller must hold mu_. Pid and nonce come from the table size: the first child gets pid
  // 1000 and a nonce of 63 zeros and a 1, the second 1001 and a final 2. Two children of one
  // release therefore never compare equal.
  FakeChild& Start(const Candidate& cand, int64_t generation) {
    FakeChild c;
    c.id.pid = 1000 + int64_t(children.size());
    c.id.generation = generation;
    c.id.release = cand.release;
    c.id.descriptor_digest = cand.release.descriptor_digest;
    c.id.child_digest = cand.child_digest;
    c.id.boot_nonce = fmt::format("{:064x}", children.size() + 1);
    children.push_back(c);
    return children.back();
  }
  // The last generation given out, shared by EnsureActive and StartProbation; the first child
  // started by EnsureActive in a new fake gets 1.
  int64_t generation_ = 0;
};

class FakeResolver : public PlanResolver {
 public:
  base::Result<VerifiedPlan> ResolvePlan(const base::Context&, int64_t command_id) override {
    std::lock_guard lock(mu_);
    auto it = plans.find(command_id);
    // An id without a plan is an error, so a test makes a plan unavailable simply by leaving it
    // out of the map.
    if (it == plans.end()) return base::Fail(base::NewError("handoff set missing"));
    return it->second;
  }
  std::mutex mu_;
  std::map<int64_t, VerifiedPlan> plans;
};

}  // namespace agentx::bootstrap::testing
