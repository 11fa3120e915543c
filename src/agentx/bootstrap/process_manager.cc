/*
 * Launches child processes for a release, checks their readiness and health over a control
 * channel, and tracks them by pid. StartProbation only launches; the caller then moves the child
 * on with WaitProbation, Activate and WaitStable or WaitServing, while EnsureActive launches,
 * waits and activates in one call. Every launch draws a fresh nonce, and later calls must present
 * the exact identity that launch returned. handles_ and identities_ share the same pid keys and
 * change together under mu_; the generation counter is atomic and the exit listener has its own
 * lock.
 */
#include "agentx/bootstrap/process_manager.h"

#include <algorithm>
#include <thread>

#include "agentx/bootstrap/errors.h"
#include "agentx/control/digest.h"
#include "agentx/control/rules.h"
#include "agentx/durable/secret.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::bootstrap {
namespace {

// A child exiting with this code signals a handoff: it fires the exit listener and lets
// WaitHandoffExit succeed. Other codes do neither.
constexpr int kHandoffExitCode = 42;

base::Error ProcessManagerPlain(std::string_view text) { return base::NewError(std::string(text)); }

update::IPCIdentity ProbationIdentity(const ProcessIdentity& p) {
  return update::IPCIdentity{p.boot_nonce,        p.pid,         p.generation, p.release.release_id,
                             p.descriptor_digest, p.child_digest};
}

// Tags every failed health check with the same error, joining the underlying cause when there is
// one.
base::Error StabilityFailed(std::optional<base::Error> cause) {
  if (!cause) return ErrCandidateStabilizationFailed;
  return *base::Join({ErrCandidateStabilizationFailed, *cause});
}

}  // namespace

// Paths are only computed here, not created. The base must be absolute, so the layout does not
// depend on the working directory.
base::Result<InstanceLayout> ResolveInstanceLayout(std::string_view base_root, std::string_view agent_id) {
  if (base_root.empty() || base_root[0] != '/' || !IsIdentifier(agent_id)) {
    return base::Fail(ProcessManagerPlain("invalid instance layout identity"));
  }
  InstanceLayout l;
  // Hashing the id gives one path component of fixed length, so two agents under the same base
  // root get separate trees.
  l.root = base::Join({base::Clean(base_root), "instances", control::SHA256Hex(agent_id)});
  l.runtime = base::Join({l.root, "runtime"});
  l.state = base::Join({l.root, "state"});
  l.versions = base::Join({l.root, "versions"});
  l.logs = base::Join({l.root, "logs"});
  l.outbox = base::Join({l.root, "outbox"});
  return l;
}

// Returns true for any name a child must not run under, so empty, over-long (more than 128 bytes)
// and control-character names count as privileged too.
bool PrivilegedChildIdentity(std::string_view name) {
  std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty() || trimmed.size() > 128) return true;
  // Control characters, also the C1 range in UTF-8 (U+0080..U+009F).
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < trimmed.size()) {
      const unsigned char d = static_cast<unsigned char>(trimmed[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  // Spaces are dropped and ASCII letters lowered before the comparison, so "Local System" becomes
  // "localsystem" and is refused. Only whole names match: "systemd" passes.
  std::string folded;
  for (char c : trimmed) {
    if (c == ' ') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  for (std::string_view p : {"root", "localsystem", "system", "ntauthority\\system", "administrator", "administrators",
                             "localservice", "networkservice"}) {
    if (folded == p) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> ChildProcessEnvironment(const std::string& config_path) {
  // Requiring the path to equal its cleaned form refuses spellings such as "/etc/a/../b". An
  // embedded NUL would cut the variable short once it is passed as a C string.
  if (config_path.empty() || config_path[0] != '/' || base::Clean(config_path) != config_path ||
      config_path.find('\0') != std::string::npos) {
    return base::Fail(ProcessManagerPlain("invalid child config path"));
  }
  return std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KVEL_AGENT_PROBATION=1",
                                  "AGENT_CONFIG=" + config_path};
}

// Resolving the layout first also validates instance_root and agent_id, which is why the larger
// check below leaves them out.
base::Result<std::shared_ptr<NativeProcessManager>> NewNativeProcessManager(NativeProcessConfig c) {
  auto layout = ResolveInstanceLayout(c.instance_root, c.agent_id);
  if (!layout) return base::Fail(layout.error());
  if (!IsIdentifier(c.service_id) || c.credential_generation <= 0 || !control::IsVersion(c.bootstrap_version) ||
      PrivilegedChildIdentity(c.child_identity) || !c.control || !c.launcher || c.stop_timeout <= Duration::zero()) {
    return base::Fail(ProcessManagerPlain("invalid or privileged child process config"));
  }
  // A missing interval gets a default, unlike stop_timeout, which must be given. A zero interval
  // would make the health loop spin.
  if (c.probe_interval <= Duration::zero()) c.probe_interval = std::chrono::milliseconds(250);
  return std::shared_ptr<NativeProcessManager>(new NativeProcessManager(std::move(c), std::move(*layout)));
}

base::Result<std::shared_ptr<NativeProcessManager>> NewPlatformProcessManager(NativeProcessConfig c) {
  // A launcher supplied by the caller is kept; the uid, gid and config path are used here only to
  // build the Linux one.
  if (!c.launcher) {
    auto l = NewLinuxLauncher(c.child_uid, c.child_gid, c.child_config_path);
    if (!l) return base::Fail(l.error());
    c.launcher = *l;
  }
  return NewNativeProcessManager(std::move(c));
}

// Null when the launcher has no handoff policy, in which case preparing and cancelling a handoff
// succeed without doing anything. The pointer is borrowed from config_.launcher.
HandoffPolicyController* NativeProcessManager::Policy() const {
  return dynamic_cast<HandoffPolicyController*>(config_.launcher.get());
}

base::Status NativeProcessManager::PrepareHandoff(const base::Context& ctx) {
  if (auto* p = Policy()) return p->PrepareHandoff(ctx);
  return base::Ok();
}

base::Status NativeProcessManager::CancelHandoff(const base::Context& ctx) {
  if (auto* p = Policy()) return p->Restore(ctx);
  return base::Ok();
}

// Returns a generation above both the caller's expected one and every value the counter has
// reached. With expected 7, a counter at 3 jumps to 8, while a counter at 10 gives 11. A failed
// exchange reloads cur, so the loop ends once another thread has moved the counter to 8 or beyond.
int64_t NativeProcessManager::ProbationGeneration(uint64_t expected) {
  const int64_t g = int64_t(expected) + 1;
  int64_t cur = next_generation_.load();
  while (cur < g) {
    if (next_generation_.compare_exchange_weak(cur, g)) return g;
  }
  return ++next_generation_;
}

int64_t NativeProcessManager::NextGeneration() {
  int64_t g = ++next_generation_;
  // Generations must stay positive because BoundHandle rejects the rest, so a wrapped counter
  // restarts at 1.
  if (g <= 0) {
    next_generation_ = 1;
    g = 1;
  }
  return g;
}

// Shared by StartProbation and EnsureActive. The child is entered in the maps only after it is
// seen alive, so a failed launch leaves nothing tracked.
base::Result<ProcessIdentity> NativeProcessManager::Launch(const base::Context& ctx, const Candidate& candidate,
                                                           const std::string& fence, base::Time deadline,
                                                           int64_t generation) {
  auto nonce = durable::RandomHex32();
  if (!nonce) return base::Fail(nonce.error());
  update::ProbationEnvelope e;
  e.schema = std::string(update::kProbationEnvelopeSchema);
  e.agent_id = config_.agent_id;
  e.service_id = config_.service_id;
  e.instance_root = layout_.root;
  e.boot_nonce = *nonce;
  e.execution_fence_id = fence;
  e.process_generation = generation;
  e.release_id = candidate.release.release_id;
  e.descriptor_digest = candidate.release.descriptor_digest;
  e.child_digest = candidate.child_digest;
  e.activation_deadline = control::WireTime::UTC(deadline);
  e.current = candidate.release;
  e.credential_generation = config_.credential_generation;
  e.bootstrap_version = config_.bootstrap_version;
  auto handle = config_.launcher->Start(ctx, candidate, e);
  if (!handle) return base::Fail(handle.error());
  std::shared_ptr<NativeProcessHandle> h = *handle;
  // Cleanup must still run when the caller's context is already cancelled, so it uses a detached
  // context bounded by stop_timeout.
  const base::Context steady = base::WithoutCancel(ctx);
  if (!h || h->PID() <= 0 || !h->Alive()) {
    if (h) (void)h->Stop(base::WithTimeout(steady, config_.stop_timeout).first);
    return base::Fail(ProcessManagerPlain("candidate process failed to start"));
  }
  // The callback holds its own reference to the listener state rather than to the manager, so it
  // stays valid if the child exits after the manager is gone.
  h->OnExit([listener = exit_listener_](int code) {
    if (code != kHandoffExitCode) return;
    std::lock_guard lock(listener->mu);
    if (listener->fn) listener->fn();
  });
  ProcessIdentity id{
      h->PID(), generation, candidate.release, candidate.release.descriptor_digest, candidate.child_digest, *nonce};
  {
    std::lock_guard lock(mu_);
    // A pid that is still tracked keeps its existing entry; the new child is stopped and the
    // launch reports a conflict.
    if (!handles_.count(id.pid)) {
      handles_[id.pid] = h;
      identities_[id.pid] = id;
      return id;
    }
  }
  (void)h->Stop(base::WithTimeout(steady, config_.stop_timeout).first);
  return base::Fail(ErrBootstrapStateConflict);
}

base::Result<ProcessIdentity> NativeProcessManager::StartProbation(const base::Context& ctx, const Candidate& candidate,
                                                                   const ActivationIntent& intent) {
  if (auto st = ValidateCandidate(candidate, intent.to); !st) {
    return base::Fail(base::Error::WithCause("invalid probation launch: " + st.error().Message(), st.error()));
  }
  const base::Time now = base::Now();
  if (intent.service_id != config_.service_id || intent.expected_generation == 0 || !(intent.deadline.time > now)) {
    return base::Fail(ProcessManagerPlain("invalid probation launch"));
  }
  // Caps probation at 15 minutes: an intent 40 minutes ahead is cut to 15, one 5 minutes ahead is
  // kept.
  const base::Time deadline = std::min(intent.deadline.time, now + std::chrono::minutes(15));
  return Launch(ctx, candidate, intent.fence_id, deadline, ProbationGeneration(intent.expected_generation));
}

// Reuses a live tracked child with the same release and child digest. Otherwise it launches one
// and gives it 60 seconds to become ready, stopping it if waiting or activation fails.
base::Result<ProcessIdentity> NativeProcessManager::EnsureActive(const base::Context& ctx, const Candidate& candidate) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, id] : identities_) {
      if (id.release == candidate.release && id.child_digest == candidate.child_digest && handles_[pid]->Alive()) {
        return id;
      }
    }
  }
  const int64_t generation = NextGeneration();
  auto fence = durable::RandomHex32();
  if (!fence) return base::Fail(fence.error());
  const base::Time deadline = base::Now() + std::chrono::seconds(60);
  auto id = Launch(ctx, candidate, *fence, deadline, generation);
  if (!id) return id;
  auto st = WaitProbation(ctx, *id, deadline);
  if (st) st = Activate(ctx, *id);
  if (!st) {
    (void)Stop(ctx, *id);
    return base::Fail(st.error());
  }
  return id;
}

// Gate for every call that takes an identity. The full comparison means an old identity whose pid
// was reused is refused, since its nonce differs. The returned shared pointer keeps the handle
// usable after mu_ is released.
base::Result<std::shared_ptr<NativeProcessHandle>> NativeProcessManager::BoundHandle(const ProcessIdentity& child) {
  if (child.pid <= 0 || child.generation <= 0 || child.descriptor_digest != child.release.descriptor_digest ||
      !durable::IsHex64(child.boot_nonce)) {
    return base::Fail(ProcessManagerPlain("process identity binding mismatch"));
  }
  std::lock_guard lock(mu_);
  auto it = identities_.find(child.pid);
  if (it == identities_.end() || !(it->second == child)) return base::Fail(ErrBootstrapStateConflict);
  return handles_[child.pid];
}

base::Status NativeProcessManager::WaitProbation(const base::Context& ctx, const ProcessIdentity& child,
                                                 base::Time deadline) {
  auto h = BoundHandle(child);
  if (!h) return base::Fail(h.error());
  // A child that has ended can never report ready: its exit ends the wait
  // at once instead of leaving the service without a child until the
  // deadline.
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  std::jthread watcher([&, c = wait_ctx] {
    (void)(*h)->WaitExit(c);
    cancel();
  });
  auto st = config_.control->WaitReady(wait_ctx, ProbationIdentity(child), deadline);
  // Cancelling before the join releases the watcher when the child is still running; otherwise the
  // join would last until the child exits.
  cancel();
  watcher.join();
  // The caller's own context is checked so that its cancellation is not reported as an early child
  // exit.
  if (!st && !(*h)->Alive() && !ctx.Err()) {
    return base::Fail(
        base::Error::WithCause("probation child exited before it reported ready: " + st.error().Message(), st.error()));
  }
  return st;
}

base::Status NativeProcessManager::Activate(const base::Context& ctx, const ProcessIdentity& child) {
  if (auto h = BoundHandle(child); !h) return base::Fail(h.error());
  return config_.control->Activate(ctx, ProbationIdentity(child));
}

base::Status NativeProcessManager::WaitStable(const base::Context& ctx, const ProcessIdentity& child, Duration window) {
  return WaitHealthy(ctx, child, window, true);
}

base::Status NativeProcessManager::WaitServing(const base::Context& ctx, const ProcessIdentity& child,
                                               Duration window) {
  return WaitHealthy(ctx, child, window, false);
}

// Samples the child until the window has passed, and one bad sample fails the whole wait. Only
// WaitStable also demands a heartbeat acknowledgement.
base::Status NativeProcessManager::WaitHealthy(const base::Context& ctx, const ProcessIdentity& child, Duration window,
                                               bool need_ack) {
  if (window < Duration::zero()) return base::Fail(ProcessManagerPlain("invalid stabilization window"));
  const auto end = base::Clock::now() + window;
  for (;;) {
    // Looked up again on each round, so a child stopped or replaced during the window fails the
    // wait.
    auto h = BoundHandle(child);
    if (!h) return base::Fail(StabilityFailed(h.error()));
    if (!(*h)->Alive()) return base::Fail(StabilityFailed(std::nullopt));
    auto sample = config_.control->Sample(ctx, ProbationIdentity(child));
    if (!sample) return base::Fail(StabilityFailed(sample.error()));
    if (!sample->process_alive || !sample->gateway_ready || (need_ack && !sample->heartbeat_ack)) {
      return base::Fail(StabilityFailed(std::nullopt));
    }
    // Tested after the sample, so even a zero window needs one good sample.
    if (base::Clock::now() >= end) break;
    if (ctx.WaitFor(config_.probe_interval)) return base::Fail(*ctx.Err());
  }
  // The handoff policy is restored only once the child has proved healthy, and failing to restore
  // it fails the wait.
  if (auto* p = Policy()) {
    if (auto st = p->Restore(ctx); !st) {
      return base::Fail(StabilityFailed(
          base::Error::WithCause("restore process handoff policy: " + st.error().Message(), st.error())));
    }
  }
  return base::Ok();
}

base::Status NativeProcessManager::WaitHandoffExit(const base::Context& ctx, const ReleaseRef& release) {
  if (auto st = ValidateReleaseRef(release); !st) return st;
  std::shared_ptr<NativeProcessHandle> h;
  int64_t pid = 0;
  {
    std::lock_guard lock(mu_);
    int matches = 0;
    for (const auto& [p, id] : identities_) {
      if (id.release == release) {
        ++matches;
        pid = p;
        h = handles_[p];
      }
    }
    // The release must identify exactly one child; with none or several there is no telling whose
    // exit to wait for.
    if (matches != 1) return base::Fail(ErrBootstrapStateConflict);
  }
  auto [code, st] = h->WaitExit(ctx);
  if (!st) return st;
  if (code != kHandoffExitCode) return base::Fail(base::Errorf("child exit code {} is not handoff", code));
  std::lock_guard lock(mu_);
  auto it = handles_.find(pid);
  // The lock was released during the wait, so the entry may have been removed or its pid reused.
  // Only the handle that was waited on may be erased.
  if (it == handles_.end() || it->second != h || !(identities_[pid].release == release)) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  handles_.erase(pid);
  identities_.erase(pid);
  return base::Ok();
}

NativeProcessManager::~NativeProcessManager() {
  // Clearing the callback under the lock waits for one already running and keeps later exits from
  // calling into a destroyed owner.
  std::lock_guard lock(exit_listener_->mu);
  exit_listener_->fn = nullptr;
}

void NativeProcessManager::SetHandoffExitListener(std::function<void()> listener) {
  std::lock_guard lock(exit_listener_->mu);
  exit_listener_->fn = std::move(listener);
}

base::Status NativeProcessManager::Stop(const base::Context& ctx, const ProcessIdentity& child) {
  auto h = BoundHandle(child);
  if (!h) return base::Fail(h.error());
  auto [stop_ctx, cancel] = base::WithTimeout(ctx, config_.stop_timeout);
  auto st = (*h)->Stop(stop_ctx);
  cancel();
  // The child is forgotten even if stopping it failed; the returned status still carries that
  // failure.
  std::lock_guard lock(mu_);
  handles_.erase(child.pid);
  identities_.erase(child.pid);
  return st;
}

// Returns a copy. A child that has exited stays listed until Stop or WaitHandoffExit removes it.
std::vector<ProcessIdentity> NativeProcessManager::Tracked() const {
  std::lock_guard lock(mu_);
  std::vector<ProcessIdentity> out;
  for (const auto& [pid, id] : identities_) out.push_back(id);
  return out;
}

}  // namespace agentx::bootstrap
