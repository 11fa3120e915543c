// The supervisor core: the activation state machine that drives one
// verified handoff plan to exactly one recorded outcome, start-up recovery,
// and the handoff receipts that bind a later plan to its execution fence.
//
// The machine does no process or file work itself; it drives four
// collaborators (a version stager, a process manager, a health gate and a
// plan resolver) and records every phase in the activation store before the
// next one begins, so a supervisor that dies at any moment resumes or undoes
// the activation when it starts again.
//
// Thread-safety: one mutex serialises every activation, rollback, recovery
// and receipt operation, and is held through the waits on child processes
// (probation, the stabilisation window). The collaborators are called with
// it held; they must not call back into the Supervisor. The store's own lock
// is taken only inside it. Collaborators must outlive the Supervisor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentx/bootstrap/records.h"
#include "agentx/bootstrap/store.h"
#include "agentx/release/artifact.h"
#include "agentx/update/bootstrap_client.h"
#include "agentx/update/plan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::bootstrap {

using Duration = std::chrono::nanoseconds;

// A handoff set that passed every check.
struct VerifiedPlan {
  update::HandoffPlan plan;
  release::VerifiedArtifact artifact;
};

// A staged release ready to start.
struct Candidate {
  ReleaseRef release;
  std::string child_path;    // <instance root>/versions/<target digest>/payload/kvel-agent
  std::string child_digest;  // computed when resolved
  bool operator==(const Candidate&) const = default;
};

// One started child.
struct ProcessIdentity {
  int64_t pid = 0;
  int64_t generation = 0;
  ReleaseRef release;
  std::string descriptor_digest;
  std::string child_digest;
  std::string boot_nonce;
  bool empty() const { return pid == 0; }
  bool operator==(const ProcessIdentity&) const = default;
};

class VersionStager {
 public:
  virtual ~VersionStager() = default;
  virtual base::Result<Candidate> Resolve(const base::Context& ctx, const ReleaseRef& release) = 0;
  virtual base::Result<Candidate> Stage(const base::Context& ctx, const VerifiedPlan& plan) = 0;
};

class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  virtual base::Status Activate(const base::Context& ctx, const ProcessIdentity& child) = 0;
  virtual base::Status CancelHandoff(const base::Context& ctx) = 0;
  virtual base::Result<ProcessIdentity> EnsureActive(const base::Context& ctx, const Candidate& candidate) = 0;
  virtual base::Status PrepareHandoff(const base::Context& ctx) = 0;
  virtual base::Result<ProcessIdentity> StartProbation(const base::Context& ctx, const Candidate& candidate,
                                                       const ActivationIntent& intent) = 0;
  virtual base::Status Stop(const base::Context& ctx, const ProcessIdentity& child) = 0;
  virtual base::Status WaitHandoffExit(const base::Context& ctx, const ReleaseRef& release) = 0;
  // Installs the function called, on any thread, each time a child of this
  // manager ends with the handoff exit status; nullptr removes it. Once the
  // call that removes it returns, the old function is not running and is
  // never called again. Managers that cannot tell ignore it.
  virtual void SetHandoffExitListener(std::function<void()> listener) { (void)listener; }
};

class HealthGate {
 public:
  virtual ~HealthGate() = default;
  virtual base::Status WaitProbation(const base::Context& ctx, const ProcessIdentity& child, base::Time deadline) = 0;
  virtual base::Status WaitServing(const base::Context& ctx, const ProcessIdentity& child, Duration window) = 0;
  virtual base::Status WaitStable(const base::Context& ctx, const ProcessIdentity& child, Duration window) = 0;
};

class PlanResolver {
 public:
  virtual ~PlanResolver() = default;
  virtual base::Result<VerifiedPlan> ResolvePlan(const base::Context& ctx, int64_t command_id) = 0;
};

// What the supervisor runs after it has recovered and reported ready: the
// control runtime. New builds it from the runtime settings.
class ControlLoop {
 public:
  virtual ~ControlLoop() = default;
  virtual base::Status Run(const base::Context& ctx) = 0;
  // One runtime step for one ready command.
  virtual base::Status Step(const base::Context& ctx, int64_t command_id);
};

class Supervisor;
// Builds the control loop of `supervisor` (which outlives it).
using ControlLoopFactory = std::function<base::Result<std::unique_ptr<ControlLoop>>(Supervisor& supervisor)>;

// What New needs. Required: instance_root (absolute), service_id
// (identifier), stager, processes, health, resolver, a window above 0.
struct SupervisorConfig {
  std::string instance_root;
  std::string service_id;
  std::shared_ptr<Store> store;  // none: opened here
  std::shared_ptr<VersionStager> stager;
  std::shared_ptr<ProcessManager> processes;
  std::shared_ptr<HealthGate> health;
  std::shared_ptr<PlanResolver> resolver;
  Duration stabilization_window{0};
  std::function<base::Time()> now;                   // none: the wall clock
  std::function<base::Result<std::string>()> fence;  // none: RandomFence
  ControlLoopFactory runtime;                        // none: no control plane
};

inline constexpr std::string_view kReceiptPrepared = "prepared";
inline constexpr std::string_view kReceiptCancelled = "cancelled";
inline constexpr std::string_view kReceiptUnknown = "unknown";

class Supervisor {
 public:
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // ---- the activation state machine
  base::Status Activate(const base::Context& ctx, const VerifiedPlan& plan);
  base::Status Rollback(const base::Context& ctx, std::optional<base::Error> cause, const VerifiedPlan& plan);

  // ---- start-up
  base::Status RunWithReady(const base::Context& ctx, const std::function<base::Status()>& ready);
  base::Status Recover(const base::Context& ctx);

  // ---- handoff receipts
  base::Result<PrepareReceipt> PrepareHandoff(const base::Context& ctx, std::string_view service_id, int64_t command_id,
                                              std::string_view lease_id, int64_t epoch);
  base::Status CancelHandoff(const base::Context& ctx, int64_t command_id, std::string_view fence_id);
  base::Status MarkHandoffUnknown(const base::Context& ctx, int64_t command_id, std::string_view fence_id);

  // ---- read by the control runtime and tests
  Store& store() { return *store_; }
  const std::string& ServiceID() const { return service_id_; }
  PlanResolver& resolver() { return *resolver_; }
  ProcessManager& processes() { return *processes_; }
  base::Time now() const { return now_(); }
  bool Blocked() const;
  bool Recovered() const;
  // Sets the blocked flag (under the mutex).
  void Block();
  // One step of the control runtime for a ready command; "supervisor
  // runtime is not configured" without a runtime.
  base::Status RuntimeStep(const base::Context& ctx, int64_t command_id);

 private:
  friend base::Result<std::unique_ptr<Supervisor>> New(SupervisorConfig config);
  explicit Supervisor(SupervisorConfig config);

  base::Status ResumeActivationLocked(const base::Context& ctx, std::string_view entry, const VerifiedPlan& plan,
                                      const ActivationIntent& intent);
  base::Status StabilizeActiveLocked(const base::Context& ctx, std::string_view entry, const VerifiedPlan& plan,
                                     const ActivationIntent& intent);
  base::Status RollbackLocked(const base::Context& ctx, std::optional<base::Error> cause, const VerifiedPlan& plan,
                              const ActivationIntent& intent);
  base::Result<ActivationTransition> AppendPhase(std::string_view phase, std::string_view code,
                                                 const ActivationIntent& intent, const ProcessIdentity& child);
  base::Status BlockLocked(std::string_view code, const ActivationIntent& intent);
  // After a stop of the candidate's child the state machine ran into E:
  // roll back with E as the cause and report E (and a rollback failure).
  base::Status StabilityFailedLocked(const base::Context& ctx, const base::Error& e, const VerifiedPlan& plan,
                                     const ActivationIntent& intent);
  base::Result<PrepareReceipt> PrepareReceiptLocked(int64_t command_id);
  base::Status MarkHandoff(const base::Context& ctx, int64_t command_id, std::string_view fence_id,
                           std::string_view state);
  std::string ReceiptDir(int64_t command_id) const;
  void StopChild(const base::Context& ctx, const ProcessIdentity& child);

  const std::string instance_root_;
  const std::string service_id_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<VersionStager> stager_;
  const std::shared_ptr<ProcessManager> processes_;
  const std::shared_ptr<HealthGate> health_;
  const std::shared_ptr<PlanResolver> resolver_;
  const Duration stabilization_window_;
  const std::function<base::Time()> now_;
  const std::function<base::Result<std::string>()> fence_;
  std::unique_ptr<ControlLoop> runtime_;

  mutable std::mutex mu_;
  bool recovered_ = false;  // guarded by mu_
  bool blocked_ = false;    // guarded by mu_
  // A started child of a candidate that no recorded outcome has settled
  // yet (a step returned its error before rolling back). A later rollback
  // stops it first, so at most one activated child serves. Guarded by mu_.
  std::optional<ProcessIdentity> unsettled_child_;
};

base::Result<std::unique_ptr<Supervisor>> New(SupervisorConfig config);

// 32 random bytes as 64 lower-case hexadecimal digits.
base::Result<std::string> RandomFence();

// The intent an activation of `plan` records.
ActivationIntent IntentFromPlan(const update::HandoffPlan& plan, uint64_t generation, base::Time created);
// "candidate release binding mismatch".
base::Status ValidateCandidate(const Candidate& candidate, const ReleaseRef& release);
// "process identity binding mismatch".
base::Status ValidateProcess(const ProcessIdentity& child, const Candidate& candidate);

// The handler of the bootstrap socket: forwards to the supervisor.
class UpdateHandoffAdapter : public update::BootstrapHandoff {
 public:
  explicit UpdateHandoffAdapter(Supervisor* supervisor) : supervisor_(supervisor) {}
  base::Status CancelHandoff(const base::Context& ctx, int64_t command_id, std::string_view fence_id) override;
  base::Status MarkHandoffUnknown(const base::Context& ctx, int64_t command_id, std::string_view fence_id) override;
  base::Result<std::string> PrepareHandoff(const base::Context& ctx,
                                           const update::PrepareHandoffRequest& request) override;

 private:
  Supervisor* supervisor_;
};

}  // namespace agentx::bootstrap
