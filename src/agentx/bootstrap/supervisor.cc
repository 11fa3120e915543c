// Construction, start-up recovery and handoff receipts of the Supervisor.

#include "agentx/bootstrap/supervisor.h"

#include "agentx/bootstrap/errors.h"
#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"
#include "base/path.h"

namespace agentx::bootstrap {
namespace {

// The cause's text is repeated in the message and the cause itself is attached. A cause "policy"
// under the prefix "prepare process handoff policy: " reads "prepare process handoff policy:
// policy".
base::Error SupervisorPrefixed(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(std::string(prefix) + cause.Message(), cause);
}

}  // namespace

base::Result<std::string> RandomFence() { return durable::RandomHex32(); }

// Checks nothing itself, which is why it is private and reached through New. The root is stored in
// cleaned form, and an unset clock or fence generator is replaced here so later calls can use both
// without testing them.
Supervisor::Supervisor(SupervisorConfig c)
    : instance_root_(base::Clean(c.instance_root)),
      service_id_(c.service_id),
      store_(std::move(c.store)),
      stager_(std::move(c.stager)),
      processes_(std::move(c.processes)),
      health_(std::move(c.health)),
      resolver_(std::move(c.resolver)),
      stabilization_window_(c.stabilization_window),
      now_(c.now ? std::move(c.now) : std::function<base::Time()>(base::Now)),
      fence_(c.fence ? std::move(c.fence) : std::function<base::Result<std::string>()>(RandomFence)) {}

// Validates first, then opens or checks the store, then builds the object, so a bad config fails
// before OpenStore is called.
base::Result<std::unique_ptr<Supervisor>> New(SupervisorConfig config) {
  if (config.instance_root.empty() || config.instance_root[0] != '/' || !IsIdentifier(config.service_id) ||
      !config.stager || !config.processes || !config.health || !config.resolver ||
      config.stabilization_window <= Duration::zero()) {
    return base::Fail(base::NewError("invalid bootstrap supervisor config"));
  }
  if (!config.store) {
    auto store = OpenStore(config.instance_root, config.service_id);
    if (!store) return base::Fail(store.error());
    config.store = *store;
  }
  // Applies to a store passed in and to one opened above. Both roots are cleaned before comparing,
  // so two spellings of the same path still match.
  if (config.store->ServiceID() != config.service_id ||
      base::Clean(config.store->InstanceRoot()) != base::Clean(config.instance_root)) {
    return base::Fail(base::NewError("bootstrap store binding mismatch"));
  }
  // The factory is taken out before the config is moved away. It runs last because it receives a
  // reference to the finished Supervisor; if it fails, the unique_ptr destroys that Supervisor
  // again.
  ControlLoopFactory runtime = std::move(config.runtime);
  std::unique_ptr<Supervisor> s(new Supervisor(std::move(config)));
  if (runtime) {
    auto loop = runtime(*s);
    if (!loop) return base::Fail(loop.error());
    s->runtime_ = std::move(*loop);
  }
  return s;
}

base::Status ControlLoop::Step(const base::Context&, int64_t) {
  return base::Fail(base::NewError("supervisor runtime is not configured"));
}

// Takes no lock: the loop holds a reference to this Supervisor, and operations such as
// PrepareHandoff lock the non-recursive mutex themselves.
base::Status Supervisor::RuntimeStep(const base::Context& ctx, int64_t command_id) {
  if (!runtime_) return base::Fail(base::NewError("supervisor runtime is not configured"));
  return runtime_->Step(ctx, command_id);
}

bool Supervisor::Blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

bool Supervisor::Recovered() const {
  std::lock_guard lock(mu_);
  return recovered_;
}

void Supervisor::Block() {
  std::lock_guard lock(mu_);
  blocked_ = true;
}

// Runs strictly in the order recover, ready, control loop; a failure in one stage keeps the next
// from starting. Without a control loop it waits for the context to end and returns that context's
// error, so this path has no success result.
base::Status Supervisor::RunWithReady(const base::Context& ctx, const std::function<base::Status()>& ready) {
  if (auto st = Recover(ctx); !st) return st;
  if (ready) {
    if (auto st = ready(); !st) return st;
  }
  if (runtime_) return runtime_->Run(ctx);
  ctx.Wait();
  return base::Fail(*ctx.Err());
}

// Settles the pending commands one by one, then brings up the child of whichever release the
// manifest names afterwards. The mutex is held throughout, including the wait for the child to
// serve.
base::Status Supervisor::Recover(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // Cleared first, so an early return leaves Recovered() false even if a former call had
  // succeeded.
  recovered_ = false;
  if (auto m = store_->CurrentManifest(); !m) {
    blocked_ = true;
    return base::Fail(SupervisorPrefixed("bootstrap active manifest unavailable: ", m.error()));
  }
  for (int64_t id : store_->PendingCommands()) {
    // Cancellation between commands returns without setting blocked_, since it says nothing about
    // the recorded state.
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto intent = store_->Intent(id);
    if (!intent) {
      blocked_ = true;
      return base::Fail(intent.error());
    }
    // Stays empty when an intent was written but no transition followed, which is a valid point to
    // resume from.
    std::string entry;
    if (auto latest = store_->LatestTransition(id); latest) entry = latest->phase;

    auto plan = resolver_->ResolvePlan(ctx, id);
    // The resolved plan must agree with the recorded intent on command, releases and fence,
    // otherwise a different handoff would be continued under this command's records.
    if (!plan || plan->plan.command_id != id || plan->plan.service_id != service_id_ ||
        !(plan->plan.from == intent->from) || !(plan->plan.to == intent->to) ||
        plan->plan.execution_fence_id != intent->fence_id) {
      return BlockLocked("handoff_plan_unavailable", *intent);
    }
    // Read again for each command, because settling an earlier one may have switched the active
    // release.
    auto manifest = store_->CurrentManifest();
    if (!manifest) return base::Fail(manifest.error());
    if (!(manifest->active == intent->from) && !(manifest->active == intent->to)) {
      return BlockLocked("active_release_unknown", *intent);
    }
    // A deadline equal to the current time already counts as passed. A rollback that was begun is
    // finished whatever the deadline says, so an activation being undone is not resumed.
    if (!(intent->deadline.time > now_()) || entry == kPhaseRollbackPending) {
      if (auto st = RollbackLocked(ctx, ErrBootstrapRollbackRequired, *plan, *intent); !st) return st;
      continue;
    }
    if (auto st = ResumeActivationLocked(ctx, entry, *plan, *intent); !st) {
      // A terminal latest phase means the outcome is on record, so the error is returned without
      // blocking here. If the phase is unreadable or not terminal, the outcome is open and the
      // supervisor blocks.
      auto latest = store_->LatestTransition(id);
      if (!latest || !IsTerminalPhase(latest->phase)) blocked_ = true;
      return st;
    }
  }
  // The commands above may have changed the active release, so the manifest read at the start is
  // not reused.
  auto manifest = store_->CurrentManifest();
  if (!manifest) {
    blocked_ = true;
    return base::Fail(manifest.error());
  }
  auto fail = [&](const base::Error& e) {
    blocked_ = true;
    return base::Fail(SupervisorPrefixed("bootstrap active child recovery failed: ", e));
  };
  auto candidate = stager_->Resolve(ctx, manifest->active);
  if (!candidate) return fail(candidate.error());
  // The candidate is checked against the manifest before a process is requested for it, and the
  // process against the candidate before its health is awaited.
  if (auto st = ValidateCandidate(*candidate, manifest->active); !st) return fail(st.error());
  auto child = processes_->EnsureActive(ctx, *candidate);
  if (!child) return fail(child.error());
  if (auto st = ValidateProcess(*child, *candidate); !st) return fail(st.error());
  if (auto st = health_->WaitServing(ctx, *child, stabilization_window_); !st) return fail(st.error());
  // A flag set before this call is not cleared by it. Such a supervisor brings up the active child
  // but still reports ErrBootstrapBlocked and stays unrecovered.
  recovered_ = !blocked_;
  if (blocked_) return base::Fail(ErrBootstrapBlocked);
  return base::Ok();
}

// ---------------------------------------------------------------- receipts

std::string Supervisor::ReceiptDir(int64_t command_id) const {
  return base::Join({store_->HandoffLocksDir(), std::to_string(command_id)});
}

// Expects the caller to hold mu_. The fields are compared with the service and with the command
// whose directory was read, so a receipt copied from another command is reported as corrupt state.
base::Result<PrepareReceipt> Supervisor::PrepareReceiptLocked(int64_t command_id) {
  PrepareReceipt r;
  if (auto st = ReadCanonicalState(base::Join({ReceiptDir(command_id), "prepared.json"}), r); !st) {
    return base::Fail(st.error());
  }
  if (r.schema != kStateSchema || r.service_id != service_id_ || r.command_id != command_id ||
      r.state != kReceiptPrepared || !durable::IsHex64(r.fence_id)) {
    return base::Fail(ErrBootstrapStateCorrupt);
  }
  return r;
}

// Repeatable: the first call writes the receipt with a new fence, and an identical later call
// returns that stored receipt instead of generating another fence.
base::Result<PrepareReceipt> Supervisor::PrepareHandoff(const base::Context& ctx, std::string_view service_id,
                                                        int64_t command_id, std::string_view lease_id, int64_t epoch) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (service_id != service_id_ || command_id < 1 || !IsIdentifier(lease_id) || epoch < 1) {
    return base::Fail(base::NewError("invalid prepare handoff request"));
  }
  std::lock_guard lock(mu_);
  // Tested before the directory is created, so a refused request leaves nothing on disk.
  if (blocked_) return base::Fail(ErrBootstrapBlocked);
  const std::string dir = ReceiptDir(command_id);
  if (auto st = EnsureBootstrapDirectory(dir); !st) return base::Fail(st.error());
  const std::string path = base::Join({dir, "prepared.json"});
  PrepareReceipt stored;
  auto read = ReadCanonicalState(path, stored);
  // Only a missing file leads on to a new receipt. Any other read error is returned, so an
  // unreadable receipt is not passed over in favour of a second fence.
  if (!read && !durable::IsNotExist(read.error())) return base::Fail(read.error());
  if (read) {
    if (stored.service_id != service_id || stored.command_id != command_id || stored.lease_id != lease_id ||
        stored.child_lease_epoch != epoch || stored.state != kReceiptPrepared) {
      return base::Fail(ErrBootstrapStateConflict);
    }
    // The stored receipt may come from an earlier process, so the process manager is prepared
    // again.
    if (auto st = processes_->PrepareHandoff(ctx); !st) {
      return base::Fail(SupervisorPrefixed("prepare process handoff policy: ", st.error()));
    }
    return stored;
  }
  auto fence = fence_();
  if (!fence) return base::Fail(SupervisorPrefixed("generate execution fence: ", fence.error()));
  // The generator can be supplied by the config. A fence of another form would be written here and
  // then rejected by PrepareReceiptLocked as corrupt.
  if (!durable::IsHex64(*fence)) return base::Fail(base::NewError("generated execution fence is invalid"));
  PrepareReceipt r;
  r.schema = kStateSchema;
  r.service_id = service_id_;
  r.command_id = command_id;
  r.lease_id = std::string(lease_id);
  r.child_lease_epoch = epoch;
  r.fence_id = *fence;
  r.state = std::string(kReceiptPrepared);
  r.created_at = Timestamp::UTC(now_());
  // Encoded before the process manager is touched, so an encoding failure leaves nothing to undo.
  auto bytes = CanonicalState(r);
  if (!bytes) return base::Fail(bytes.error());
  if (auto st = processes_->PrepareHandoff(ctx); !st) {
    return base::Fail(SupervisorPrefixed("prepare process handoff policy: ", st.error()));
  }
  if (auto st = WriteBootstrapImmutable(path, *bytes); !st) {
    // Undone under a background context, because the caller's context may have ended by now. If
    // the undo fails as well, both errors are reported.
    auto undo = processes_->CancelHandoff(base::Context::Background());
    if (undo) return base::Fail(st.error());
    return base::Fail(*base::Join({st.error(), undo.error()}));
  }
  return r;
}

// Leaves prepared.json untouched and writes a second file beside it, "cancelled.json" or
// "unknown.json", copied from the prepared receipt with a new state and time.
base::Status Supervisor::MarkHandoff(const base::Context& ctx, int64_t command_id, std::string_view fence_id,
                                     std::string_view state) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (command_id < 1 || !durable::IsHex64(fence_id) || (state != kReceiptCancelled && state != kReceiptUnknown)) {
    return base::Fail(base::NewError("invalid handoff state transition"));
  }
  std::lock_guard lock(mu_);
  auto receipt = PrepareReceiptLocked(command_id);
  if (!receipt) return base::Fail(receipt.error());
  if (receipt->fence_id != fence_id) return base::Fail(ErrBootstrapStateConflict);
  PrepareReceipt copy = *receipt;
  copy.state = std::string(state);
  // The time is part of the written bytes, so repeating the same mark later produces different
  // content.
  copy.created_at = Timestamp::UTC(now_());
  auto bytes = CanonicalState(copy);
  if (!bytes) return base::Fail(bytes.error());
  return WriteBootstrapImmutable(base::Join({ReceiptDir(command_id), std::string(state) + ".json"}), *bytes);
}

// The cancellation is recorded before the process manager restores its policy; without a matching
// receipt the policy is not touched.
base::Status Supervisor::CancelHandoff(const base::Context& ctx, int64_t command_id, std::string_view fence_id) {
  if (auto st = MarkHandoff(ctx, command_id, fence_id, kReceiptCancelled); !st) return st;
  if (auto st = processes_->CancelHandoff(ctx); !st) {
    return base::Fail(SupervisorPrefixed("restore process handoff policy: ", st.error()));
  }
  return base::Ok();
}

base::Status Supervisor::MarkHandoffUnknown(const base::Context& ctx, int64_t command_id, std::string_view fence_id) {
  if (auto st = MarkHandoff(ctx, command_id, fence_id, kReceiptUnknown); !st) return st;
  // MarkHandoff has released the mutex by now, and Block takes it again. If the record could not
  // be written, the flag is not set.
  Block();
  return base::Ok();
}

// ---------------------------------------------------------------- adapter

namespace {
base::Error NilSupervisor() { return base::NewError("bootstrap supervisor is nil"); }
}  // namespace

base::Status UpdateHandoffAdapter::CancelHandoff(const base::Context& ctx, int64_t command_id,
                                                 std::string_view fence_id) {
  if (supervisor_ == nullptr) return base::Fail(NilSupervisor());
  return supervisor_->CancelHandoff(ctx, command_id, fence_id);
}

base::Status UpdateHandoffAdapter::MarkHandoffUnknown(const base::Context& ctx, int64_t command_id,
                                                      std::string_view fence_id) {
  if (supervisor_ == nullptr) return base::Fail(NilSupervisor());
  return supervisor_->MarkHandoffUnknown(ctx, command_id, fence_id);
}

// Passes the supervisor's own service id, so the service check inside cannot fail on this path.
// The caller receives just the fence out of the whole receipt.
base::Result<std::string> UpdateHandoffAdapter::PrepareHandoff(const base::Context& ctx,
                                                               const update::PrepareHandoffRequest& request) {
  if (supervisor_ == nullptr) return base::Fail(NilSupervisor());
  auto r =
      supervisor_->PrepareHandoff(ctx, supervisor_->ServiceID(), request.command_id, request.lease_id, request.epoch);
  if (!r) return base::Fail(r.error());
  return r->fence_id;
}

}  // namespace agentx::bootstrap
