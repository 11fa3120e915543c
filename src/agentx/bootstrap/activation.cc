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

ActivationIntent intentFromPlan(const update::HandoffPlan& plan, uint64_t generation, base::Time created) {
  ActivationIntent i;
  i.Schema = kStateSchema;
  i.ServiceID = plan.ServiceID;
  i.CommandID = plan.CommandID;
  i.FenceID = plan.ExecutionFenceID;
  i.From = plan.From;
  i.To = plan.To;
  i.ExpectedGeneration = generation;
  i.Deadline = UTCOf(plan.ExecutionDeadline);
  i.CreatedAt = Timestamp::UTC(created);
  return i;
}

base::Status validateCandidate(const Candidate& c, const ReleaseRef& release) {
  if (!(c.Release == release) || c.ChildDigest != release.child_digest || c.ChildPath.empty()) {
    return base::Fail(base::NewError("candidate release binding mismatch"));
  }
  return base::Ok();
}

base::Status validateProcess(const ProcessIdentity& p, const Candidate& c) {
  if (p.PID <= 0 || p.Generation <= 0 || !(p.Release == c.Release) ||
      p.DescriptorDigest != c.Release.descriptor_digest || p.ChildDigest != c.ChildDigest ||
      !durable::IsHex64(p.BootNonce)) {
    return base::Fail(base::NewError("process identity binding mismatch"));
  }
  return base::Ok();
}

base::Status Supervisor::Activate(const base::Context& ctx, const VerifiedPlan& vp) {
  std::lock_guard lock(mu_);
  if (!recovered_ || blocked_) return base::Fail(ErrBootstrapBlocked);
  const update::HandoffPlan& plan = vp.Plan;
  if (auto st = update::ValidatePlan(plan); !st) {
    return base::Fail(base::Error::WithCause("invalid or expired verified plan: " + st.error().Message(), st.error()));
  }
  if (plan.ServiceID != service_id_ || !(plan.ExecutionDeadline.time > now_())) {
    return base::Fail(base::NewError("invalid or expired verified plan"));
  }
  auto manifest = store_->CurrentManifest();
  if (!manifest) return base::Fail(manifest.error());
  if (manifest->Generation == 0 || !(manifest->Active == plan.From)) return base::Fail(ErrBootstrapStateConflict);
  if (plan.Operation == "rollback" && (!manifest->Previous || !(*manifest->Previous == plan.To))) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  auto receipt = prepareReceiptLocked(plan.CommandID);
  if (!receipt) return base::Fail(receipt.error());
  if (receipt->FenceID != plan.ExecutionFenceID || receipt->LeaseID != plan.LeaseID ||
      receipt->ChildLeaseEpoch != plan.ChildLeaseEpoch) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  const ActivationIntent intent = intentFromPlan(plan, manifest->Generation, now_());
  if (auto st = store_->WriteIntent(intent); !st) return st;
  std::string entry;
  if (auto latest = store_->LatestTransition(plan.CommandID); latest) {
    entry = latest->Phase;
  } else {
    if (auto t = appendPhase(kPhaseIntentWritten, "", intent, {}); !t) return base::Fail(t.error());
    entry = std::string(kPhaseIntentWritten);
  }
  return resumeActivationLocked(ctx, entry, vp, intent);
}

base::Status Supervisor::resumeActivationLocked(const base::Context& ctx, std::string_view entry,
                                                const VerifiedPlan& vp, const ActivationIntent& intent) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto manifest = store_->CurrentManifest();
  if (!manifest) return base::Fail(manifest.error());
  if (manifest->Active == intent.To) return stabilizeActiveLocked(ctx, entry, vp, intent);
  if (!(manifest->Active == intent.From) || manifest->Generation != intent.ExpectedGeneration) {
    return blockLocked("active_release_mismatch", intent);
  }
  const int rank = PhaseRank(entry);

  auto candidate = stager_->Stage(ctx, vp);
  if (!candidate) return base::Fail(candidate.error());
  if (auto st = validateCandidate(*candidate, intent.To); !st) return st;
  if (rank < PhaseRank(kPhaseCandidateStaged)) {
    if (auto t = appendPhase(kPhaseCandidateStaged, "", intent, {}); !t) return base::Fail(t.error());
  }
  auto child = processes_->StartProbation(ctx, *candidate, intent);
  if (!child) return base::Fail(child.error());
  unsettled_child_ = *child;
  if (auto st = validateProcess(*child, *candidate); !st) return st;

  if (auto st = health_->WaitProbation(ctx, *child, intent.Deadline.time); !st) {
    stopChild(ctx, *child);
    return rollbackLocked(ctx, st.error(), vp, intent);
  }
  if (rank < PhaseRank(kPhaseProbationReady)) {
    if (auto t = appendPhase(kPhaseProbationReady, "", intent, *child); !t) return base::Fail(t.error());
  }
  if (auto st = processes_->Activate(ctx, *child); !st) {
    stopChild(ctx, *child);
    return rollbackLocked(ctx, st.error(), vp, intent);
  }
  if (rank < PhaseRank(kPhaseActivated)) {
    if (auto t = appendPhase(kPhaseActivated, "", intent, *child); !t) return base::Fail(t.error());
  }
  ActivationManifest next;
  next.Schema = kStateSchema;
  next.ServiceID = service_id_;
  next.Active = intent.To;
  next.Previous = manifest->Active;
  next.Generation = manifest->Generation + 1;
  next.UpdatedAt = Timestamp::UTC(now_());
  if (auto st = store_->SaveManifest(next); !st) {
    stopChild(ctx, *child);
    return rollbackLocked(ctx, st.error(), vp, intent);
  }
  if (auto t = appendPhase(kPhaseStabilizing, "", intent, *child); !t) return base::Fail(t.error());
  if (auto st = health_->WaitStable(ctx, *child, stabilization_window_); !st) {
    stopChild(ctx, *child);
    return stabilityFailedLocked(ctx, st.error(), vp, intent);
  }
  auto committed = appendPhase(kPhaseCommitted, "", intent, *child);
  if (committed) unsettled_child_.reset();
  if (!committed) return base::Fail(committed.error());
  return base::Ok();
}

base::Status Supervisor::stabilizeActiveLocked(const base::Context& ctx, std::string_view entry, const VerifiedPlan& vp,
                                               const ActivationIntent& intent) {
  ProcessIdentity child;
  auto fail = [&](const base::Error& f) {
    if (!child.empty()) stopChild(ctx, child);
    return rollbackLocked(ctx, f, vp, intent);
  };
  auto candidate = stager_->Resolve(ctx, intent.To);
  if (!candidate) return fail(candidate.error());
  if (auto st = validateCandidate(*candidate, intent.To); !st) return fail(st.error());
  auto ensured = processes_->EnsureActive(ctx, *candidate);
  if (!ensured) return fail(ensured.error());
  child = *ensured;
  unsettled_child_ = child;
  if (auto st = validateProcess(child, *candidate); !st) return fail(st.error());

  const int rank = PhaseRank(entry);
  if (rank < PhaseRank(kPhaseActivated)) {
    if (auto t = appendPhase(kPhaseActivated, "", intent, child); !t) return base::Fail(t.error());
  }
  if (rank < PhaseRank(kPhaseStabilizing)) {
    if (auto t = appendPhase(kPhaseStabilizing, "", intent, child); !t) return base::Fail(t.error());
  }
  if (auto st = health_->WaitStable(ctx, child, stabilization_window_); !st) {
    stopChild(ctx, child);
    return stabilityFailedLocked(ctx, st.error(), vp, intent);
  }
  auto committed = appendPhase(kPhaseCommitted, "", intent, child);
  if (!committed) return base::Fail(committed.error());
  unsettled_child_.reset();
  return base::Ok();
}

base::Status Supervisor::stabilityFailedLocked(const base::Context& ctx, const base::Error& e, const VerifiedPlan& vp,
                                               const ActivationIntent& intent) {
  auto rb = rollbackLocked(ctx, e, vp, intent);
  if (rb || rb.error().Is(e)) return base::Fail(e);
  return base::Fail(*base::Join({e, rb.error()}));
}

base::Status Supervisor::rollbackLocked(const base::Context& ctx, std::optional<base::Error> cause,
                                        const VerifiedPlan& /*vp*/, const ActivationIntent& intent) {
  const std::string code = cause ? "activation_failed" : "";
  auto latest = store_->LatestTransition(intent.CommandID);
  if (!latest || latest->Phase != kPhaseRollbackPending) {
    if (auto t = appendPhase(kPhaseRollbackPending, code, intent, {}); !t) return base::Fail(t.error());
  }
  // Once begun, undoing goes on to the last step whatever happens to ctx.
  const base::Context steady = base::WithoutCancel(ctx);
  // A candidate child left running by a step that returned early goes
  // first, so the previous release's child is the only activated one.
  if (unsettled_child_ && unsettled_child_->Release == intent.To) stopChild(steady, *unsettled_child_);
  unsettled_child_.reset();

  ProcessIdentity child;
  std::optional<base::Error> failure;
  auto candidate = stager_->Resolve(steady, intent.From);
  if (!candidate) {
    failure = candidate.error();
  } else if (auto st = validateCandidate(*candidate, intent.From); !st) {
    failure = st.error();
  } else if (auto ensured = processes_->EnsureActive(steady, *candidate); !ensured) {
    failure = ensured.error();
  } else {
    child = *ensured;
    if (auto st = validateProcess(child, *candidate); !st) {
      failure = st.error();
    } else if (auto manifest = store_->CurrentManifest(); !manifest) {
      failure = manifest.error();
    } else if (manifest->Active == intent.To) {
      ActivationManifest back;
      back.Schema = kStateSchema;
      back.ServiceID = service_id_;
      back.Active = intent.From;
      back.Previous = manifest->Active;
      back.Generation = manifest->Generation + 1;
      back.UpdatedAt = Timestamp::UTC(now_());
      if (auto saved = store_->SaveManifest(back); !saved) failure = saved.error();
    } else if (!(manifest->Active == intent.From)) {
      failure = ErrBootstrapStateConflict;
    }
  }
  if (failure) {
    blocked_ = true;
    auto t = appendPhase(kPhaseRollbackFailed, "previous_start_failed", intent, child);
    return base::Fail(JoinWith(*failure, t ? std::nullopt : std::optional<base::Error>(t.error())));
  }
  auto t = appendPhase(kPhaseRolledBack, code, intent, child);
  if (!t) return base::Fail(t.error());
  return base::Ok();
}

base::Status Supervisor::Rollback(const base::Context& ctx, std::optional<base::Error> cause, const VerifiedPlan& vp) {
  std::lock_guard lock(mu_);
  auto intent = store_->Intent(vp.Plan.CommandID);
  if (!intent) return base::Fail(intent.error());
  return rollbackLocked(ctx, std::move(cause), vp, *intent);
}

base::Status Supervisor::blockLocked(std::string_view code, const ActivationIntent& intent) {
  blocked_ = true;
  auto t = appendPhase(kPhaseBlocked, code, intent, {});
  return base::Fail(JoinWith(ErrBootstrapBlocked, t ? std::nullopt : std::optional<base::Error>(t.error())));
}

base::Result<ActivationTransition> Supervisor::appendPhase(std::string_view phase, std::string_view code,
                                                           const ActivationIntent& intent,
                                                           const ProcessIdentity& child) {
  ActivationTransition t;
  t.Schema = kStateSchema;
  t.ServiceID = service_id_;
  t.CommandID = intent.CommandID;
  t.FenceID = intent.FenceID;
  t.Phase = std::string(phase);
  t.From = intent.From;
  t.To = intent.To;
  t.PID = child.PID;
  t.ProcessGeneration = child.Generation;
  t.ChildDigest = child.ChildDigest;
  t.ErrorCode = std::string(code);
  t.OccurredAt = Timestamp::UTC(now_());
  return store_->AppendTransition(std::move(t));
}

void Supervisor::stopChild(const base::Context& ctx, const ProcessIdentity& child) {
  // A stop on the way to a rollback gives the child its polite stop time
  // even when the caller's context has ended (a shutdown signal).
  (void)processes_->Stop(base::WithoutCancel(ctx), child);
  if (unsettled_child_ && *unsettled_child_ == child) unsettled_child_.reset();
}

}  // namespace agentx::bootstrap
