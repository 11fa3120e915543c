// Where an instance's files live, and how its agent children are run.
//
// NativeProcessManager runs a release's agent program without privileges
// (the launch itself is a NativeProcessLauncher's job), takes it through
// probation over a ProbationControl, checks that it stays healthy, notices
// when an old child exits with 42 to hand over, and ends children. It
// remembers its own children by pid and numbers them from 0 afresh in each
// supervisor process.
//
// Thread-safety: callable from any thread. Its mutex covers only the child
// table; no launch, probation exchange, sample, wait or stop runs under it. The launcher and the
// probation control must outlive the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentx/bootstrap/supervisor.h"
#include "agentx/update/probation.h"
#include "agentx/update/probation_controller.h"

namespace agentx::bootstrap {

struct InstanceLayout {
  std::string root, runtime, state, versions, logs, outbox;
};

// <base root>/instances/<sha256 of the agent id>; "invalid instance layout
// identity" for a relative base root or an agent id outside the pattern.
base::Result<InstanceLayout> ResolveInstanceLayout(std::string_view base_root, std::string_view agent_id);

// One started child process.
class NativeProcessHandle {
 public:
  virtual ~NativeProcessHandle() = default;
  // True until the child has been waited for; never blocks.
  virtual bool Alive() const = 0;
  virtual int64_t PID() const = 0;
  // SIGTERM to the process group, then SIGKILL when `ctx` ends first (its
  // error is returned then).
  virtual base::Status Stop(const base::Context& ctx) = 0;
  // The exit code (-1 for a death by signal); -1 and the context's error
  // when it ends first.
  virtual std::pair<int, base::Status> WaitExit(const base::Context& ctx) = 0;
  // Calls `fn` with the exit code (-1 for a death by signal or a failed
  // wait) once the child has been waited for: at once on this thread when it
  // already has, else on the thread that waited. One function per handle;
  // handles that cannot tell never call it.
  virtual void OnExit(std::function<void(int code)> fn) { (void)fn; }
};

class NativeProcessLauncher {
 public:
  virtual ~NativeProcessLauncher() = default;
  virtual base::Result<std::shared_ptr<NativeProcessHandle>> Start(const base::Context& ctx, const Candidate& candidate,
                                                                   const update::ProbationEnvelope& envelope) = 0;
};

// Optional capability of a launcher (none on Linux).
class HandoffPolicyController {
 public:
  virtual ~HandoffPolicyController() = default;
  virtual base::Status PrepareHandoff(const base::Context& ctx) = 0;
  virtual base::Status Restore(const base::Context& ctx) = 0;
};

struct NativeProcessConfig {
  std::string instance_root;  // the base root the layout is derived from
  std::string agent_id;
  std::string service_id;
  std::string child_identity;     // account name; never a privileged one
  std::string child_config_path;  // absolute and clean
  uint32_t child_uid = 0;
  uint32_t child_gid = 0;
  std::string service_name;
  int64_t credential_generation = 0;
  std::string bootstrap_version;
  std::shared_ptr<NativeProcessLauncher> launcher;
  std::shared_ptr<update::ProbationControl> control;
  Duration stop_timeout{0};
  Duration probe_interval{0};  // 0 or less: 250 ms
};

// True when the name is refused as the child's account.
bool PrivilegedChildIdentity(std::string_view name);

class NativeProcessManager : public ProcessManager, public HealthGate {
 public:
  // Children may outlive the manager; their exits are no longer told.
  ~NativeProcessManager() override;
  // ---- ProcessManager
  base::Status Activate(const base::Context& ctx, const ProcessIdentity& child) override;
  base::Status CancelHandoff(const base::Context& ctx) override;
  base::Result<ProcessIdentity> EnsureActive(const base::Context& ctx, const Candidate& candidate) override;
  base::Status PrepareHandoff(const base::Context& ctx) override;
  base::Result<ProcessIdentity> StartProbation(const base::Context& ctx, const Candidate& candidate,
                                               const ActivationIntent& intent) override;
  base::Status Stop(const base::Context& ctx, const ProcessIdentity& child) override;
  base::Status WaitHandoffExit(const base::Context& ctx, const ReleaseRef& release) override;
  void SetHandoffExitListener(std::function<void()> listener) override;
  // ---- HealthGate
  base::Status WaitProbation(const base::Context& ctx, const ProcessIdentity& child, base::Time deadline) override;
  base::Status WaitServing(const base::Context& ctx, const ProcessIdentity& child, Duration window) override;
  base::Status WaitStable(const base::Context& ctx, const ProcessIdentity& child, Duration window) override;

  const InstanceLayout& layout() const { return layout_; }
  // Tests: the tracked identities.
  std::vector<ProcessIdentity> Tracked() const;

 private:
  friend base::Result<std::shared_ptr<NativeProcessManager>> NewNativeProcessManager(NativeProcessConfig);
  NativeProcessManager(NativeProcessConfig c, InstanceLayout layout)
      : config_(std::move(c)), layout_(std::move(layout)) {}

  base::Result<ProcessIdentity> Launch(const base::Context& ctx, const Candidate& candidate, const std::string& fence,
                                       base::Time deadline, int64_t generation);
  base::Result<std::shared_ptr<NativeProcessHandle>> BoundHandle(const ProcessIdentity& child);
  base::Status WaitHealthy(const base::Context& ctx, const ProcessIdentity& child, Duration window, bool need_ack);
  int64_t ProbationGeneration(uint64_t expected);
  int64_t NextGeneration();
  HandoffPolicyController* Policy() const;

  const NativeProcessConfig config_;
  const InstanceLayout layout_;
  std::atomic<int64_t> next_generation_{0};
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<NativeProcessHandle>> handles_;
  std::map<int64_t, ProcessIdentity> identities_;
  // Shared with the exit callbacks of the handles, which may outlive the
  // manager: they reach the listener only through it.
  struct ExitListener {
    std::mutex mu;
    std::function<void()> fn;
  };
  const std::shared_ptr<ExitListener> exit_listener_ = std::make_shared<ExitListener>();
};

base::Result<std::shared_ptr<NativeProcessManager>> NewNativeProcessManager(NativeProcessConfig config);
// Builds the Linux launcher when none is given, then as above.
base::Result<std::shared_ptr<NativeProcessManager>> NewPlatformProcessManager(NativeProcessConfig config);

// The child's whole environment, in order; "invalid child config path".
base::Result<std::vector<std::string>> ChildProcessEnvironment(const std::string& config_path);

// The Linux launcher: argv "run --probation-envelope-stdin", exactly the
// three environment entries, the envelope on standard input without a
// trailing newline, user and group switched with no supplementary groups,
// its own process group, SIGKILL as parent-death signal. Children are forked
// from one thread that lives as long as the launcher, since the
// parent-death signal follows the thread that forked. "Linux child UID/GID
// must be non-root".
base::Result<std::shared_ptr<NativeProcessLauncher>> NewLinuxLauncher(uint32_t uid, uint32_t gid,
                                                                      const std::string& config_path);

}  // namespace agentx::bootstrap
