// The activation state machine of the Supervisor.

#include "agentx/bootstrap/errors.h"
#include "agentx/bootstrap/supervisor.h"
#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"

namespace agentx::bootstrap {
namespace {

Timestamp UTCOf(const control::WireTime& t) { return Timestamp{t.time, t.present, true}; }

// Joins a first error with a second one that may be absent.
base::Error JoinWith(const base::Error& first, const std::optional<base::Error>& second) {
  if (!second) return first;
  return *base::Join({first, *second});
}

}  // namespace

// Ties the plan to the manifest generation seen at the start. ResumeActivationLocked later
// compares expected_generation with the manifest, so a change made in between is noticed instead
// of overwritten.
ActivationIntent IntentFromPlan(const update::HandoffPlan& plan, uint64_t generation, base::Time created) {
  ActivationIntent i;
  i.schema = kStateSchema;
  i.service_id = plan.service_id;
  i.command_id = plan.command_id;
  i.fence_id = plan.execution_fence_id;
  i.from = plan.from;
  i.to = plan.to;
  i.expected_generation = generation;
  i.deadline = UTCOf(plan.execution_deadline);
  i.created_at = Timestamp::UTC(created);
  return i;
}

// The child digest is compared on its own as well as through the release, because the candidate
// carries a separate copy and ValidateProcess later checks the running child against that copy.
base::Status ValidateCandidate(const Candidate& c, const ReleaseRef& release) {
  if (!(c.release == release) || c.child_digest != release.child_digest || c.child_path.empty()) {
    return base::Fail(base::NewError("candidate release binding mismatch"));
  }
  return base::Ok();
}

// Run right after a child is started or found running, before its identity goes into a transition
// that names it as the working child. A pid or generation of zero or below is refused, as is a
// boot nonce that IsHex64 rejects.
base::Status ValidateProcess(const ProcessIdentity& p, const Candidate& c) {
  if (p.pid <= 0 || p.generation <= 0 || !(p.release == c.release) ||
      p.descriptor_digest != c.release.descriptor_digest || p.child_digest != c.child_digest ||
      !durable::IsHex64(p.boot_nonce)) {
    return base::Fail(base::NewError("process identity binding mismatch"));
  }
  return base::Ok();
}

// Checks the plan against the clock, the manifest and the prepare receipt before anything is
// written, then stores the intent and hands over to ResumeActivationLocked. The mutex is held to
// the end, health waits included, so other calls that take mu_ wait that long.
base::Status Supervisor::Activate(const base::Context& ctx, const VerifiedPlan& vp) {
  std::lock_guard lock(mu_);
  if (!recovered_ || blocked_) return base::Fail(ErrBootstrapBlocked);
  const update::HandoffPlan& plan = vp.plan;
  if (auto st = update::ValidatePlan(plan); !st) {
    return base::Fail(base::Error::WithCause("invalid or expired verified plan: " + st.error().Message(), st.error()));
  }
  // The deadline must lie strictly ahead: one equal to now_() is already expired.
  if (plan.service_id != service_id_ || !(plan.execution_deadline.time > now_())) {
    return base::Fail(base::NewError("invalid or expired verified plan"));
  }
  auto manifest = store_->CurrentManifest();
  if (!manifest) return base::Fail(manifest.error());
  if (manifest->generation == 0 || !(manifest->active == plan.from)) return base::Fail(ErrBootstrapStateConflict);
  // A rollback plan may only go to the release the manifest names as previous, so without a
  // previous one it is refused.
  if (plan.operation == "rollback" && (!manifest->previous || !(*manifest->previous == plan.to))) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  auto receipt = PrepareReceiptLocked(plan.command_id);
  if (!receipt) return base::Fail(receipt.error());
  // The receipt found under the command id must carry the same fence, lease and epoch as the plan;
  // the command id alone is not enough.
  if (receipt->fence_id != plan.execution_fence_id || receipt->lease_id != plan.lease_id ||
      receipt->child_lease_epoch != plan.child_lease_epoch) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  const ActivationIntent intent = IntentFromPlan(plan, manifest->generation, now_());
  // Stored before the first transition, since Rollback loads the intent by command id and cannot
  // work without it.
  if (auto st = store_->WriteIntent(intent); !st) return st;
  std::string entry;
  // A command that already has transitions goes on from its latest phase; a new one gets its first
  // record here.
  if (auto latest = store_->LatestTransition(plan.command_id); latest) {
    entry = latest->phase;
  } else {
    if (auto t = AppendPhase(kPhaseIntentWritten, "", intent, {}); !t) return base::Fail(t.error());
    entry = std::string(kPhaseIntentWritten);
  }
  return ResumeActivationLocked(ctx, entry, vp, intent);
}

// The entry phase decides only which transitions are still to be appended, not which steps run.
// With entry at kPhaseCandidateStaged, for example, Stage is called again but its phase is not
// recorded twice. The caller must hold mu_.
base::Status Supervisor::ResumeActivationLocked(const base::Context& ctx, std::string_view entry,
                                                const VerifiedPlan& vp, const ActivationIntent& intent) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto manifest = store_->CurrentManifest();
  if (!manifest) return base::Fail(manifest.error());
  // The manifest already names the target, so the switch was saved earlier: probation is skipped
  // and only stabilization remains.
  if (manifest->active == intent.to) return StabilizeActiveLocked(ctx, entry, vp, intent);
  // Neither the target nor the untouched starting point is active, so it is unclear what to undo;
  // the supervisor blocks rather than rolls back.
  if (!(manifest->active == intent.from) || manifest->generation != intent.expected_generation) {
    return BlockLocked("active_release_mismatch", intent);
  }
  const int rank = PhaseRank(entry);

  auto candidate = stager_->Stage(ctx, vp);
  if (!candidate) return base::Fail(candidate.error());
  if (auto st = ValidateCandidate(*candidate, intent.to); !st) return st;
  if (rank < PhaseRank(kPhaseCandidateStaged)) {
    if (auto t = AppendPhase(kPhaseCandidateStaged, "", intent, {}); !t) return base::Fail(t.error());
  }
  auto child = processes_->StartProbation(ctx, *candidate, intent);
  if (!child) return base::Fail(child.error());
  // Remembered before validation and the later appends, because those return without stopping the
  // child. RollbackLocked can then still find and stop it.
  unsettled_child_ = *child;
  if (auto st = ValidateProcess(*child, *candidate); !st) return st;

  if (auto st = health_->WaitProbation(ctx, *child, intent.deadline.time); !st) {
    StopChild(ctx, *child);
    return RollbackLocked(ctx, st.error(), vp, intent);
  }
  if (rank < PhaseRank(kPhaseProbationReady)) {
    if (auto t = AppendPhase(kPhaseProbationReady, "", intent, *child); !t) return base::Fail(t.error());
  }
  if (auto st = processes_->Activate(ctx, *child); !st) {
    StopChild(ctx, *child);
    return RollbackLocked(ctx, st.error(), vp, intent);
  }
  if (rank < PhaseRank(kPhaseActivated)) {
    if (auto t = AppendPhase(kPhaseActivated, "", intent, *child); !t) return base::Fail(t.error());
  }
  // Saved only after the child was activated, so a failure up to here leaves the manifest naming
  // the old release. The generation rises by one, say from 7 to 8, and the old release becomes
  // previous, the one a rollback plan may name.
  ActivationManifest next;
  next.schema = kStateSchema;
  next.service_id = service_id_;
  next.active = intent.to;
  next.previous = manifest->active;
  next.generation = manifest->generation + 1;
  next.updated_at = Timestamp::UTC(now_());
  if (auto st = store_->SaveManifest(next); !st) {
    StopChild(ctx, *child);
    return RollbackLocked(ctx, st.error(), vp, intent);
  }
  // Needs no rank check, unlike the phases above: this point is reached only when this call has
  // just saved the manifest.
  if (auto t = AppendPhase(kPhaseStabilizing, "", intent, *child); !t) return base::Fail(t.error());
  if (auto st = health_->WaitStable(ctx, *child, stabilization_window_); !st) {
    StopChild(ctx, *child);
    return StabilityFailedLocked(ctx, st.error(), vp, intent);
  }
  auto committed = AppendPhase(kPhaseCommitted, "", intent, *child);
  // The child counts as settled only once the commit is recorded; if the append fails it stays
  // known to a later rollback.
  if (committed) unsettled_child_.reset();
  if (!committed) return base::Fail(committed.error());
  return base::Ok();
}

// Finishes an activation whose manifest is already saved. It resolves the release instead of
// staging it and has EnsureActive supply the child, then waits the whole stabilization window,
// even if an earlier run had begun it.
base::Status Supervisor::StabilizeActiveLocked(const base::Context& ctx, std::string_view entry, const VerifiedPlan& vp,
                                               const ActivationIntent& intent) {
  ProcessIdentity child;
  // Captures child by reference: it is empty until EnsureActive succeeds, so earlier failures roll
  // back without a stop.
  auto fail = [&](const base::Error& f) {
    if (!child.empty()) StopChild(ctx, child);
    return RollbackLocked(ctx, f, vp, intent);
  };
  auto candidate = stager_->Resolve(ctx, intent.to);
  if (!candidate) return fail(candidate.error());
  if (auto st = ValidateCandidate(*candidate, intent.to); !st) return fail(st.error());
  auto ensured = processes_->EnsureActive(ctx, *candidate);
  if (!ensured) return fail(ensured.error());
  child = *ensured;
  unsettled_child_ = child;
  if (auto st = ValidateProcess(child, *candidate); !st) return fail(st.error());

  const int rank = PhaseRank(entry);
  if (rank < PhaseRank(kPhaseActivated)) {
    if (auto t = AppendPhase(kPhaseActivated, "", intent, child); !t) return base::Fail(t.error());
  }
  if (rank < PhaseRank(kPhaseStabilizing)) {
    if (auto t = AppendPhase(kPhaseStabilizing, "", intent, child); !t) return base::Fail(t.error());
  }
  if (auto st = health_->WaitStable(ctx, child, stabilization_window_); !st) {
    StopChild(ctx, child);
    return StabilityFailedLocked(ctx, st.error(), vp, intent);
  }
  auto committed = AppendPhase(kPhaseCommitted, "", intent, child);
  if (!committed) return base::Fail(committed.error());
  unsettled_child_.reset();
  return base::Ok();
}

// The caller gets the stability error even when the rollback succeeds. A different rollback error
// is joined to it, so neither is lost.
base::Status Supervisor::StabilityFailedLocked(const base::Context& ctx, const base::Error& e, const VerifiedPlan& vp,
                                               const ActivationIntent& intent) {
  auto rb = RollbackLocked(ctx, e, vp, intent);
  if (rb || rb.error().Is(e)) return base::Fail(e);
  return base::Fail(*base::Join({e, rb.error()}));
}

// Returns to intent.from: stops the candidate's child, gets the previous release running, and only
// then corrects the manifest. Success means that the previous release is back, whatever the cause
// was. The caller must hold mu_.
base::Status Supervisor::RollbackLocked(const base::Context& ctx, std::optional<base::Error> cause,
                                        const VerifiedPlan& /*vp*/, const ActivationIntent& intent) {
  const std::string code = cause ? "activation_failed" : "";
  // A rollback that was interrupted after this record can be run again without recording it twice.
  auto latest = store_->LatestTransition(intent.command_id);
  if (!latest || latest->phase != kPhaseRollbackPending) {
    if (auto t = AppendPhase(kPhaseRollbackPending, code, intent, {}); !t) return base::Fail(t.error());
  }
  // Once begun, undoing goes on to the last step whatever happens to ctx.
  const base::Context steady = base::WithoutCancel(ctx);
  // A candidate child left running by a step that returned early goes
  // first, so the previous release's child is the only activated one.
  if (unsettled_child_ && unsettled_child_->release == intent.to) StopChild(steady, *unsettled_child_);
  unsettled_child_.reset();

  ProcessIdentity child;
  // The first failure ends the chain below, so the manifest is not touched unless the previous
  // release's child is running and validated.
  std::optional<base::Error> failure;
  auto candidate = stager_->Resolve(steady, intent.from);
  if (!candidate) {
    failure = candidate.error();
  } else if (auto st = ValidateCandidate(*candidate, intent.from); !st) {
    failure = st.error();
  } else if (auto ensured = processes_->EnsureActive(steady, *candidate); !ensured) {
    failure = ensured.error();
  } else {
    child = *ensured;
    if (auto st = ValidateProcess(child, *candidate); !st) {
      failure = st.error();
    } else if (auto manifest = store_->CurrentManifest(); !manifest) {
      // Written back only if the switch had been saved. The generation still goes up: a switch
      // from 7 to 8 is undone as 9, so an intent expecting 7 no longer matches.
      failure = manifest.error();
    } else if (manifest->active == intent.to) {
      ActivationManifest back;
      back.schema = kStateSchema;
      back.service_id = service_id_;
      back.active = intent.from;
      back.previous = manifest->active;
      back.generation = manifest->generation + 1;
      back.updated_at = Timestamp::UTC(now_());
      if (auto saved = store_->SaveManifest(back); !saved) failure = saved.error();
    } else if (!(manifest->active == intent.from)) {
      failure = ErrBootstrapStateConflict;
    }
  }
  // With no confirmed return to the previous release, blocked_ makes further Activate calls fail
  // at once. It is set before the append, so it holds even if the record cannot be written.
  if (failure) {
    blocked_ = true;
    auto t = AppendPhase(kPhaseRollbackFailed, "previous_start_failed", intent, child);
    return base::Fail(JoinWith(*failure, t ? std::nullopt : std::optional<base::Error>(t.error())));
  }
  auto t = AppendPhase(kPhaseRolledBack, code, intent, child);
  if (!t) return base::Fail(t.error());
  return base::Ok();
}

// Only the command id is taken from the plan; the releases to undo come from the stored intent.
base::Status Supervisor::Rollback(const base::Context& ctx, std::optional<base::Error> cause, const VerifiedPlan& vp) {
  std::lock_guard lock(mu_);
  auto intent = store_->Intent(vp.plan.command_id);
  if (!intent) return base::Fail(intent.error());
  return RollbackLocked(ctx, std::move(cause), vp, *intent);
}

// Always returns a failure, with the append error joined if the record could not be written
// either.
base::Status Supervisor::BlockLocked(std::string_view code, const ActivationIntent& intent) {
  blocked_ = true;
  auto t = AppendPhase(kPhaseBlocked, code, intent, {});
  return base::Fail(JoinWith(ErrBootstrapBlocked, t ? std::nullopt : std::optional<base::Error>(t.error())));
}

// Callers without a child to name pass an empty identity, whose fields are copied as they are.
base::Result<ActivationTransition> Supervisor::AppendPhase(std::string_view phase, std::string_view code,
                                                           const ActivationIntent& intent,
                                                           const ProcessIdentity& child) {
  ActivationTransition t;
  t.schema = kStateSchema;
  t.service_id = service_id_;
  t.command_id = intent.command_id;
  t.fence_id = intent.fence_id;
  t.phase = std::string(phase);
  t.from = intent.from;
  t.to = intent.to;
  t.pid = child.pid;
  t.process_generation = child.generation;
  t.child_digest = child.child_digest;
  t.error_code = std::string(code);
  t.occurred_at = Timestamp::UTC(now_());
  return store_->AppendTransition(std::move(t));
}

void Supervisor::StopChild(const base::Context& ctx, const ProcessIdentity& child) {
  // A stop on the way to a rollback gives the child its polite stop time
  // even when the caller's context has ended (a shutdown signal).
  (void)processes_->Stop(base::WithoutCancel(ctx), child);
  // RollbackLocked passes the content of unsettled_child_ itself as child, so child must not be
  // read after this reset.
  if (unsettled_child_ && *unsettled_child_ == child) unsettled_child_.reset();
}

}  // namespace agentx::bootstrap
