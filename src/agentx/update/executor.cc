/*
 * Carries one update or rollback command from its claim to the handoff to the supervisor.
 * ExecuteAvailable first replays what is pending in the outbox, then passes a recovered or fresh
 * claim to Run, which downloads, stages, quiesces and commits the handoff under a running lease.
 * Changes are enqueued in the outbox before they are sent and given a receipt afterwards, so an
 * unanswered one can be repeated with its old idempotency key. Until the commit is sent, a failure
 * is reported and quiesced work resumed; after that, an unclear result leads to reconciliation.
 */
#include "agentx/update/executor.h"

#include "agentx/control/errors.h"
#include "agentx/control/rules.h"
#include "base/json.h"
#include "base/text.h"

namespace agentx::update {
namespace {

using control::Claim;

base::Error ExecutorPlain(const char* text) { return base::NewError(text); }

// All three parts must hold: a time with offset zero but without the zulu mark is refused.
bool IsUTC(const control::WireTime& t) { return t.present && t.zulu && t.offset_seconds == 0; }

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The two errors go to different places: err describes the outcome, result becomes the error of
// the execution as a whole. Several reconcile paths set only the first. The claim is copied, so
// the pointer need only be valid during the call.
Execution Outcome(ExecutionDisposition d, const Claim* c, std::optional<base::Error> err,
                  std::optional<base::Error> result = std::nullopt) {
  Execution e;
  e.outcome.disposition = d;
  if (c) e.outcome.claim = *c;
  e.outcome.err = std::move(err);
  e.error = std::move(result);
  return e;
}

// An encoding failure gives an empty body, so the receipt can still be recorded under its status
// code.
std::string Encoded(const base::Result<std::string>& r) { return r ? *r : std::string(); }

}  // namespace

std::string SanitizeExecutionError(const std::optional<base::Error>& err) {
  if (!err) return "";
  // Only these fixed texts leave in a terminal report, never the error's own message. The first
  // matching row wins, and base::Is also finds a sentinel that is wrapped as a cause. An error
  // wrapping ErrBoundExceeded gives "payload bound exceeded", while "claim local binding mismatch"
  // matches no row and gives "update step failed".
  const std::pair<const base::Error*, const char*> table[] = {
      {&control::ErrExpired, "lease expired"},
      {&control::ErrStaleLease, "stale lease"},
      {&control::ErrConflict, "control conflict"},
      {&control::ErrBoundExceeded, "payload bound exceeded"},
      {&control::ErrTransportUnknown, "transport outcome unknown"},
      {&ErrHandoffConflict, "handoff conflict"},
  };
  for (const auto& [sentinel, text] : table) {
    if (base::Is(*err, *sentinel)) return text;
  }
  return "update step failed";
}

// ---- construction ----

ChildExecutor::ChildExecutor(control::UpdateControl* c, control::Outbox* o, HandoffWriter* w, Quiescer* q,
                             BootstrapHandoff* b, ChildExecutorConfig cfg, ExecutorOptions opt)
    : control_(c), outbox_(o), writer_(w), quiescer_(q), bootstrap_(b), cfg_(std::move(cfg)), opt_(std::move(opt)) {}

base::Result<std::unique_ptr<ChildExecutor>> NewChildExecutor(control::UpdateControl* control, control::Outbox* outbox,
                                                              HandoffWriter* writer, Quiescer* quiescer,
                                                              BootstrapHandoff* bootstrap, ChildExecutorConfig cfg,
                                                              ExecutorOptions opt) {
  // The methods below use these pointers without further null checks.
  if (!control || !outbox || !writer || !quiescer || !bootstrap) {
    return base::Fail(base::NewError("child update executor 미구성"));
  }
  const bool ok = control::IsIdentifier(cfg.agent_id) && control::IsIdentifier(cfg.service_id) &&
                  cfg.credential_generation > 0 && control::IsIdentifier(cfg.boot_nonce) &&
                  cfg.process_generation > 0 && cfg.current_state_schema != 0 &&
                  !base::TrimSpace(cfg.channel).empty() && (cfg.os == "linux" || cfg.os == "windows") &&
                  cfg.arch == "amd64" && control::IsVersion(cfg.bootstrap_version);
  if (!ok) return base::Fail(base::NewError("invalid child executor config"));
  if (auto st = ValidateReleaseRef(cfg.current); !st) {
    // The original error is kept as the cause, so callers can still match it behind the longer
    // message.
    return base::Fail(base::Error::WithCause("invalid current release: " + st.error().Message(), st.error()));
  }
  // Run hands the clock and timers to the lease runner as they are, so missing ones are filled in
  // here.
  if (!opt.clock) opt.clock = [] { return base::Now(); };
  if (!opt.timers) opt.timers = control::NewSystemTimerSource();
  return std::unique_ptr<ChildExecutor>(
      new ChildExecutor(control, outbox, writer, quiescer, bootstrap, std::move(cfg), std::move(opt)));
}

base::Result<bool> ChildExecutor::HasPending() {
  auto p = outbox_->Pending();
  if (!p) return base::Fail(p.error());
  return !p->empty();
}

// ---- one execution ----

Execution ChildExecutor::ExecuteAvailable(const base::Context& ctx, bool claim_allowed) {
  // This list is taken before the replay and looked at again after it, when the replay may already
  // have answered its records.
  auto pending = outbox_->Pending();
  if (!pending) return Outcome(DispositionReconcile, nullptr, pending.error());
  std::optional<Claim> replayed;
  bool claim_seen = false;
  if (!pending->empty()) {
    Replayed r = ReplayPending(ctx);
    // A failed replay stops here, before any new claim is taken on top of unsettled records.
    if (!r.status) return Outcome(DispositionReconcile, nullptr, r.status.error());
    for (const auto& rec : *pending) {
      // A handoff or result left over from before means a command was already at or near its end.
      // Even if the replay just settled that record, the caller has to reconcile first, and a
      // claim recovered in the same replay is not run.
      if (EndsWith(rec.path, "/handoff") || EndsWith(rec.path, "/result")) {
        return Outcome(DispositionReconcile, nullptr, std::nullopt);
      }
    }
    replayed = std::move(r.claim);
    claim_seen = r.claim_seen;
  }
  // A recovered claim runs even when claim_allowed is false, because that flag only governs taking
  // a new one.
  if (replayed) return Run(ctx, *replayed);
  // If a claim record was replayed but brought no claim, the answer was that there is none, so a
  // second request is not made in the same call.
  if (claim_seen || !claim_allowed) return Outcome(DispositionNone, nullptr, std::nullopt);
  auto c = TakeClaim(ctx);
  if (!c) {
    // Having nothing to claim is a normal idle result and carries no error; any other failure is
    // set both on the outcome and on the execution.
    if (base::Is(c.error(), control::ErrNoClaim)) return Outcome(DispositionNone, nullptr, std::nullopt);
    return Outcome(DispositionNone, nullptr, c.error(), c.error());
  }
  return Run(ctx, *c);
}

// Takes a claim through all its stages. Work that depends on the lease uses lease_ctx, while
// failure reports, cancelling and convergence use the caller's ctx, so that they do not hang on
// the lease's own context. The reported phases form a chain: claimed, downloading, verified,
// draining, prepared, handoff_pending. Each report names the phase it expects to leave, so the
// order of these calls must stay as it is.
Execution ChildExecutor::Run(const base::Context& ctx, const Claim& c) {
  // For refusals before the first stage, when nothing is staged or quiesced and there is nothing
  // to undo. The report is best effort; the cause is returned either way.
  auto blocked = [&](const base::Error& cause) {
    (void)ReportTerminal(ctx, "blocked", cause, c);
    return Outcome(DispositionNone, &c, cause, cause);
  };
  if (auto st = ValidateClaim(c); !st) return blocked(st.error());
  const control::LeaseRef ref = LeaseRefOf(c);
  // The renewal key is tied to the command and its epoch: command 7 at epoch 3 gives "renew:7:3".
  auto made = control::NewLeaseRunnerForTest(&renewer_, fmt::format("renew:{}:{}", c.id, c.lease.lease_epoch),
                                             opt_.clock, opt_.timers, ref, c.lease);
  if (!made) return blocked(made.error());
  std::unique_ptr<control::LeaseRunner> runner = std::move(*made);
  const base::Context lease_ctx = runner->Start(ctx);
  // Whatever path leaves this function, the lease runner is ended and joined.
  struct StopRunner {
    control::LeaseRunner* r;
    ~StopRunner() {
      // This guard is declared after the runner's owner and so is destroyed before it, which keeps
      // the pointer valid. It also runs after the return value is built, so reports made on a
      // failure path go out before the runner is stopped.
      r->Stop();
      r->Wait();
    }
  } stop{runner.get()};
  // The lease is asked again before each costly or hard to undo step: here, before staging, before
  // quiescing and before preparing the handoff.
  if (auto st = runner->EnsureStageAllowed(); !st) return blocked(st.error());

  // The handle stays null until quiescing has begun; from then on it must be passed, or the
  // quiesced work would not be resumed.
  auto failed = [&](const base::Error& cause, const QuiesceHandlePtr* handle = nullptr) {
    return PreHandoffFailure(ctx, handle, cause, c);
  };
  if (auto st = ReportPhase(lease_ctx, "claimed", "downloading", "", c); !st) return failed(st.error());
  auto bundle = control_->FetchDescriptor(lease_ctx, ref, cfg_.trust_policy);
  if (!bundle) return failed(bundle.error());
  const int64_t bound = cfg_.trust_policy.archive_limits.max_total_bytes;
  // Checked before staging, so an oversized archive is never downloaded. With a bound of 100, a
  // size of 100 passes and 101 fails; a bound below 1 refuses everything. The sentinel stays
  // attached as cause so that the terminal report can name the reason.
  if (bound < 1 || bound < bundle->verified.descriptor.archive.size) {
    return failed(base::Error::WithCause(control::ErrBoundExceeded.Message() + ": active trust policy artifact limit",
                                         control::ErrBoundExceeded));
  }
  if (auto st = ValidateTargetDescriptor(*bundle, c); !st) return failed(st.error());
  if (auto st = runner->EnsureStageAllowed(); !st) return failed(st.error());
  const release::ReleaseDescriptor descriptor = bundle->verified.descriptor;
  // The writer provides the sink and the control client fills it, so the artifact goes straight
  // into the staging area. The staged result is not published until Commit is called on it after
  // the handoff.
  auto staged = writer_->Stage(lease_ctx, c.id, *bundle, [&](control::ByteWriter& out) {
    return control_->DownloadArtifact(lease_ctx, ref, descriptor, out);
  });
  if (!staged) return failed(staged.error());
  if (auto st = ReportPhase(lease_ctx, "downloading", "verified", "", c); !st) return failed(st.error());
  if (auto st = ReportPhase(lease_ctx, "verified", "draining", "", c); !st) return failed(st.error());
  if (auto st = runner->EnsureStageAllowed(); !st) return failed(st.error());

  auto [handle, begun] = quiescer_->BeginQuiesce(lease_ctx, "remote-update");
  // A failed begin may still return a handle. It is then passed on, so that whatever was already
  // quiesced gets resumed.
  if (!begun) return failed(begun.error(), handle ? &handle : nullptr);
  if (!handle) return failed(ExecutorPlain("nil quiesce ticket"));
  {
    // The phase "prepared" may only be reported once the ticket passes this check; a handle
    // without a ticket counts as a failure and is still resumed.
    base::Status zero =
        handle->ticket ? handle->ticket->ValidateZero() : base::Fail(ExecutorPlain("nil quiesce ticket"));
    if (!zero) return failed(zero.error(), &handle);
  }
  if (auto st = ReportPhase(lease_ctx, "draining", "prepared", "", c); !st) return failed(st.error(), &handle);
  if (auto st = runner->EnsureStageAllowed(); !st) return failed(st.error(), &handle);
  auto fence = bootstrap_->PrepareHandoff(lease_ctx, {c.id, c.lease.lease_id, c.lease.lease_epoch});
  if (!fence) return failed(fence.error(), &handle);
  // Checked again because bootstrap_ is an interface and the socket client is only one
  // implementation. No cancel is tried, since the socket client refuses to send one with a
  // malformed fence.
  if (!control::IsIdentifier(*fence)) return failed(ExecutorPlain("invalid local execution fence"), &handle);

  // From here on the supervisor holds a prepared handoff, so a failure must cancel it before the
  // ordinary failure path reports and resumes. The cancel is best effort.
  auto cancel_and_fail = [&](const base::Error& cause) {
    (void)bootstrap_->CancelHandoff(ctx, c.id, *fence);
    return failed(cause, &handle);
  };
  if (auto st = ReportPhase(lease_ctx, "prepared", "handoff_pending", *fence, c); !st) {
    return cancel_and_fail(st.error());
  }
  // Must equal the idempotency key that HandoffRequest builds, as the outbox record, the request
  // and the status query all refer to the same handoff. Command 7 gives "handoff-7" in each.
  const std::string key = "handoff-" + std::to_string(c.id);
  const control::HandoffRequest req = HandoffRequest(c, *fence);
  auto payload = control::Encode(req);
  if (!payload) return cancel_and_fail(payload.error());
  control::Mutation m{c.id,
                      "POST",
                      fmt::format("/commands/{}/handoff", c.id),
                      std::string(control::kActorChild),
                      c.lease.lease_id,
                      c.lease.lease_epoch,
                      *fence,
                      key,
                      *payload};
  // Enqueued before sending, so that an interruption during the commit leaves a record that shows
  // a handoff was under way.
  auto enq = outbox_->Enqueue(m);
  if (!enq) return cancel_and_fail(enq.error());
  // A receipt already stored under this key means the handoff was answered before. It is not sent
  // again; the current owner is asked for instead.
  if (enq->receipt) return ConvergeHandoff(ctx, handle, *staged, *runner, *fence, c, enq->record, key);

  auto receipt = control_->CommitHandoff(lease_ctx, req);
  if (receipt) {
    // The runner must accept the receipt before it is recorded. If either step fails, the commit
    // has still succeeded remotely, so the handoff is neither cancelled nor resumed, but marked
    // unknown and left to reconciliation.
    auto settle = [&]() -> base::Status {
      if (auto st = runner->AcceptHandoff(key, *fence, *receipt); !st) return st;
      auto rc = outbox_->RecordReceipt(enq->record, 200, Encoded(control::Encode(*receipt)));
      if (!rc) return base::Fail(rc.error());
      return base::Ok();
    };
    if (auto st = settle(); !st) {
      (void)bootstrap_->MarkHandoffUnknown(ctx, c.id, *fence);
      return Outcome(DispositionReconcile, &c, st.error());
    }
    return PublishSupervisorOutcome(ctx, *staged, c, *receipt);
  }
  // The commit may or may not have arrived, so cancelling now could undo a handoff the supervisor
  // already owns. The status query decides.
  if (base::Is(receipt.error(), control::ErrTransportUnknown)) {
    return ConvergeHandoff(ctx, handle, *staged, *runner, *fence, c, enq->record, key);
  }
  // A conflict is a definite answer, so the record gets its receipt before the handoff is
  // cancelled.
  if (base::Is(receipt.error(), control::ErrConflict)) {
    (void)outbox_->RecordReceipt(enq->record, 409, "conflict");
  }
  return cancel_and_fail(receipt.error());
}

base::Result<Claim> ChildExecutor::TakeClaim(const base::Context& ctx) {
  // Each new claim gets its own key. A repeat of an unanswered claim does not come through here
  // but through ReplaySend, which reuses the stored request and key.
  auto key = control::NewIdempotencyKey();
  if (!key) return base::Fail(key.error());
  control::ClaimRequest req;
  req.limit = 1;
  req.actor = std::string(control::kActorChild);
  req.credential_generation = cfg_.credential_generation;
  req.claim_idempotency_key = *key;
  req.boot_nonce = cfg_.boot_nonce;
  req.process_generation = cfg_.process_generation;
  req.current_release_id = cfg_.current.release_id;
  req.current_release_digest = cfg_.current.target_digest;
  req.state_schema = cfg_.current_state_schema;
  req.channel = cfg_.channel;
  req.os = cfg_.os;
  req.arch = cfg_.arch;
  req.bootstrap_version = cfg_.bootstrap_version;
  auto payload = control::Encode(req);
  if (!payload) return base::Fail(payload.error());
  // The command id is 0 and the lease fields are empty because neither exists before the claim is
  // granted.
  auto enq = outbox_->Enqueue(
      control::Mutation{0, "POST", "/commands/claim", std::string(control::kActorChild), "", 0, "", *key, *payload});
  if (!enq) return base::Fail(enq.error());
  // A freshly made key cannot have an answer yet, so a stored receipt means the key clashes with
  // an older record.
  if (enq->receipt) return base::Fail(control::ErrOutboxConflict);
  auto c = control_->ClaimUpdate(ctx, req);
  if (!c) {
    if (base::Is(c.error(), control::ErrNoClaim)) {
      // The empty answer is recorded too; otherwise the next run would replay this claim request.
      auto rc = outbox_->RecordReceipt(enq->record, 204, "");
      // Joined so that a caller testing for ErrNoClaim still finds it next to the recording error.
      if (!rc) return base::Fail(*base::Join({control::ErrNoClaim, rc.error()}));
      return base::Fail(control::ErrNoClaim);
    }
    // No receipt is written here, so the request stays pending and a later replay can still
    // recover a claim that was granted but whose answer was lost.
    return base::Fail(c.error());
  }
  // Recorded before the claim is handed out. If that fails the claim is not run now, and the
  // replay asks for it again with the same key.
  auto rc = outbox_->RecordReceipt(enq->record, 200, Encoded(control::Encode(*c)));
  if (!rc) return base::Fail(rc.error());
  return c;
}

// ---- checks ----

base::Status ChildExecutor::ValidateClaim(const Claim& c) const {
  // Operation and command type must agree: "update" goes with "update" or "apply_update", and
  // "rollback" only with "rollback_update".
  const bool kind = (c.operation == "update" && (c.command_type == "update" || c.command_type == "apply_update")) ||
                    (c.operation == "rollback" && c.command_type == "rollback_update");
  // The claim must be for this agent, untouched since it was claimed, and start from exactly the
  // release that is configured as current.
  if (c.id <= 0 || c.agent_id != cfg_.agent_id || !kind || c.phase != "claimed" || c.attempt <= 0 ||
      !control::IsIdentifier(c.command_idempotency_key) || !(c.expected_from == cfg_.current)) {
    return base::Fail(ExecutorPlain("claim local binding mismatch"));
  }
  if (auto st = ValidateReleaseRef(c.target); !st) return st;
  // Only updates must move forward; a rollback may name an older version. An update from 1.4.0 to
  // 1.4.0 compares as 0 and is refused.
  if (c.operation == "update" && ComparePlanSemver(c.target.version, c.expected_from.version) <= 0) {
    return base::Fail(ExecutorPlain("update target version must be strictly greater"));
  }
  // The state schema range includes both ends: with a current schema of 5, a target reading 3 to 5
  // is accepted and one reading 6 to 8 is not.
  if (c.target.channel != cfg_.channel || c.target.os != cfg_.os || c.target.arch != cfg_.arch ||
      cfg_.current_state_schema < c.target.state_read_min || cfg_.current_state_schema > c.target.state_read_max) {
    return base::Fail(ExecutorPlain("claim target compatibility mismatch"));
  }
  const auto& l = c.lease;
  // Expiry must be strictly later than issue, so equal times are refused. The lease is not
  // compared with the current time here; EnsureStageAllowed is asked separately.
  if (l.lease_owner != control::kActorChild || l.lease_id.empty() || l.lease_epoch <= 0 || !IsUTC(l.lease_issued_at) ||
      !IsUTC(l.lease_expires_at) || !(l.lease_expires_at.time > l.lease_issued_at.time)) {
    return base::Fail(control::ErrStaleLease);
  }
  return base::Ok();
}

base::Status ChildExecutor::ValidateTargetDescriptor(const control::DescriptorBundle& b, const Claim& c) const {
  const auto& t = c.target;
  const auto& d = b.verified.descriptor;
  // Ties the fetched descriptor to the claim field by field, before anything is staged. The
  // claim's target digest is matched twice, against the envelope's release digest and against the
  // archive's SHA-256, so both must be the same value. One difference anywhere gives
  // ErrHandoffConflict.
  if (b.envelope.command_id != c.id || b.envelope.release_id != t.release_id ||
      b.envelope.release_digest != t.target_digest || b.envelope.descriptor_digest != t.descriptor_digest ||
      d.version != t.version || d.channel != t.channel || d.os != t.os || d.arch != t.arch ||
      d.archive.sha256 != t.target_digest || d.package_manifest_sha256 != t.manifest_digest ||
      d.child.sha256 != t.child_digest || d.signing_key_id != t.signing_key_id ||
      d.state_schema.write_version != t.state_write_version || d.state_schema.read_min != t.state_read_min ||
      d.state_schema.read_max != t.state_read_max) {
    return base::Fail(ErrHandoffConflict);
  }
  return base::Ok();
}

control::LeaseRef ChildExecutor::LeaseRefOf(const Claim& c) const {
  // Filled by position, so the order has to follow the fields of LeaseRef.
  return control::LeaseRef{c.id,
                           std::string(control::kActorChild),
                           cfg_.credential_generation,
                           c.lease.lease_id,
                           c.lease.lease_epoch,
                           c.target.release_id,
                           c.target.target_digest};
}

control::HandoffRequest ChildExecutor::HandoffRequest(const Claim& c, const std::string& fence) const {
  control::HandoffRequest r;
  r.command_id = c.id;
  r.actor = std::string(control::kActorChild);
  r.credential_generation = cfg_.credential_generation;
  r.lease_id = c.lease.lease_id;
  r.lease_epoch = c.lease.lease_epoch;
  r.expected_phase = "handoff_pending";
  // Kept equal to the key Run builds for the outbox record; change both together.
  r.idempotency_key = "handoff-" + std::to_string(c.id);
  r.proposed_execution_fence_id = fence;
  r.release_id = c.target.release_id;
  r.release_digest = c.target.target_digest;
  r.descriptor_digest = c.target.descriptor_digest;
  r.child_digest = c.target.child_digest;
  r.attempt = c.attempt;
  r.boot_nonce = cfg_.boot_nonce;
  r.process_generation = cfg_.process_generation;
  return r;
}

HandoffPlan ChildExecutor::PlanOf(const Claim& c, const control::HandoffReceipt& r) const {
  // Merges two sources: what was asked for comes from the claim, what was granted comes from the
  // receipt. The plan therefore holds two lease epochs, the child's from the claim and the
  // supervisor's from the receipt, and takes the fence, deadline and handoff key from the receipt
  // as well.
  HandoffPlan p;
  p.schema = std::string(kHandoffPlanSchema);
  p.agent_id = cfg_.agent_id;
  p.service_id = cfg_.service_id;
  p.command_id = c.id;
  p.operation = c.operation;
  p.from = c.expected_from;
  p.to = c.target;
  p.lease_id = c.lease.lease_id;
  p.child_lease_epoch = c.lease.lease_epoch;
  p.supervisor_lease_epoch = r.lease_epoch;
  p.lease_expires_at = c.lease.lease_expires_at;
  p.attempt = c.attempt;
  p.command_idempotency_key = c.command_idempotency_key;
  p.handoff_idempotency_key = r.idempotency_key;
  p.execution_fence_id = r.execution_fence_id;
  p.execution_deadline = r.execution_deadline;
  p.descriptor_digest = c.target.descriptor_digest;
  p.archive_digest = c.target.target_digest;
  p.manifest_digest = c.target.manifest_digest;
  p.child_digest = c.target.child_digest;
  p.signing_key_id = c.target.signing_key_id;
  p.state_write_version = c.target.state_write_version;
  p.state_read_min = c.target.state_read_min;
  p.state_read_max = c.target.state_read_max;
  p.boot_nonce = cfg_.boot_nonce;
  p.process_generation = cfg_.process_generation;
  return p;
}

// ---- durable reports ----

base::Status ChildExecutor::ReportPhase(const base::Context& ctx, std::string_view expected, std::string_view phase,
                                        std::string_view fence, const Claim& c) {
  control::PhaseReport r;
  r.command_id = c.id;
  r.actor = std::string(control::kActorChild);
  r.credential_generation = cfg_.credential_generation;
  r.lease_id = c.lease.lease_id;
  r.lease_epoch = c.lease.lease_epoch;
  r.expected_phase = std::string(expected);
  r.phase = std::string(phase);
  // One key per command and phase, such as "phase:7:verified", so reporting the same phase twice
  // meets the same outbox record.
  r.idempotency_key = fmt::format("phase:{}:{}", c.id, phase);
  r.execution_fence_id = std::string(fence);
  r.release_id = c.target.release_id;
  r.release_digest = c.target.target_digest;
  r.evidence = nlohmann::ordered_json::object();
  auto payload = control::Encode(r);
  if (!payload) return base::Fail(payload.error());
  auto enq =
      outbox_->Enqueue(control::Mutation{c.id, "POST", fmt::format("/commands/{}/progress", c.id), r.actor, r.lease_id,
                                         r.lease_epoch, r.execution_fence_id, r.idempotency_key, *payload});
  if (!enq) return base::Fail(enq.error());
  // An earlier call already got its answer, so nothing is sent again.
  if (enq->receipt) return base::Ok();
  if (auto st = control_->ReportPhase(ctx, r); !st) {
    // A conflict is final and is recorded as 409. Other errors leave the record without a receipt,
    // so a later replay sends it again. The caller gets the error in both cases.
    if (base::Is(st.error(), control::ErrConflict)) (void)outbox_->RecordReceipt(enq->record, 409, "conflict");
    return st;
  }
  if (auto rc = outbox_->RecordReceipt(enq->record, 200, ""); !rc) return base::Fail(rc.error());
  return base::Ok();
}

base::Status ChildExecutor::ReportTerminal(const base::Context& ctx, std::string_view terminal,
                                           const base::Error& cause, const Claim& c) {
  // The cause is reduced to a fixed text first, and only that text goes into the payload.
  const std::string text = SanitizeExecutionError(cause);
  base::JSONWriter pw;
  pw.BeginObject().Field("error", text).EndObject();
  auto payload_text = pw.Finish();
  if (!payload_text) return base::Fail(payload_text.error());
  control::TerminalReport r;
  r.command_id = c.id;
  r.actor = std::string(control::kActorChild);
  r.credential_generation = cfg_.credential_generation;
  r.lease_id = c.lease.lease_id;
  r.lease_epoch = c.lease.lease_epoch;
  r.expected_phase = c.phase;
  r.terminal_phase = std::string(terminal);
  r.idempotency_key = fmt::format("terminal:{}:{}", c.id, terminal);
  r.release_id = c.target.release_id;
  r.release_digest = c.target.target_digest;
  // The same object is built twice, here for the request and above as the text that is hashed, for
  // example {"error":"stale lease"}. A field added to one must be added to the other, or the hash
  // no longer describes the payload.
  r.terminal_payload = nlohmann::ordered_json::object({{"error", text}});
  r.terminal_payload_hash = PlanDigest(*payload_text);
  auto payload = control::Encode(r);
  if (!payload) return base::Fail(payload.error());
  auto enq = outbox_->Enqueue(control::Mutation{c.id, "POST", fmt::format("/commands/{}/result", c.id), r.actor,
                                                r.lease_id, r.lease_epoch, "", r.idempotency_key, *payload});
  if (!enq) return base::Fail(enq.error());
  if (enq->receipt) return base::Ok();
  // Errors here, conflicts included, leave the record without a receipt. A replay sends it again
  // and there answers a conflict with 409.
  if (auto st = control_->ReportTerminal(ctx, r); !st) return st;
  if (auto rc = outbox_->RecordReceipt(enq->record, 200, ""); !rc) return base::Fail(rc.error());
  return base::Ok();
}

// Ends a command that failed before the supervisor took over. The terminal report is best effort
// and its result is ignored, so an unreachable control side does not keep quiesced work from being
// resumed. If resuming fails, both errors are joined and the caller must reconcile; otherwise the
// outcome is none, with the cause attached.
Execution ChildExecutor::PreHandoffFailure(const base::Context& ctx, const QuiesceHandlePtr* handle,
                                           const base::Error& cause, const Claim& c) {
  (void)ReportTerminal(ctx, "failed", cause, c);
  if (handle) {
    if (auto st = quiescer_->ResumeAfterFreshReady(ctx, *handle); !st) {
      base::Error joined = *base::Join({cause, st.error()});
      return Outcome(DispositionReconcile, &c, joined, joined);
    }
  }
  return Outcome(DispositionNone, &c, cause, cause);
}

// ---- convergence and publication ----

Execution ChildExecutor::ConvergeHandoff(const base::Context& ctx, const QuiesceHandlePtr& handle,
                                         const StagedHandoff& staged, control::LeaseRunner& runner,
                                         const std::string& fence, const Claim& c, const control::OutboxRecord& record,
                                         const std::string& key) {
  // The way out whenever ownership cannot be settled: the supervisor is told on a best-effort
  // basis, and the quiesced work is deliberately not resumed here, as the supervisor may already
  // own the command.
  auto unknown = [&](std::optional<base::Error> err) {
    (void)bootstrap_->MarkHandoffUnknown(ctx, c.id, fence);
    return Outcome(DispositionReconcile, &c, std::move(err));
  };
  // Asks with the same key and fence that the commit used, so the answer concerns this very
  // handoff.
  auto status = control_->GetHandoffStatus(ctx, control::HandoffRef{LeaseRefOf(c), key, fence});
  if (!status) return unknown(status.error());
  const std::string body = Encoded(control::Encode(*status));
  // The commit did arrive. The steps are those of a direct success: accept, record, publish.
  if (status->handoff_state == "supervisor_owned") {
    if (auto st = runner.AcceptHandoff(key, fence, *status); !st) return unknown(st.error());
    if (auto rc = outbox_->RecordReceipt(record, 200, body); !rc) return unknown(rc.error());
    return PublishSupervisorOutcome(ctx, staged, c, *status);
  }
  if (status->handoff_state == "child_owned") {
    // Word that the child still owns the command is believed only if every field matches this
    // claim, fence and key. An answer about another lease or epoch proves nothing here and counts
    // as unknown.
    const auto& s = *status;
    if (s.command_id != c.id || s.lease_owner != control::kActorChild || s.lease_id != c.lease.lease_id ||
        s.lease_epoch != c.lease.lease_epoch || s.execution_fence_id != fence || s.release_id != c.target.release_id ||
        s.release_digest != c.target.target_digest || s.idempotency_key != key) {
      return unknown(std::nullopt);
    }
    // The order matters: the record is closed first, then the fence is cancelled, and only then is
    // work resumed. If a step fails, the later ones are skipped and the caller reconciles, so work
    // does not resume while the supervisor could still act on the fence.
    if (auto rc = outbox_->RecordReceipt(record, 409, body); !rc) {
      return Outcome(DispositionReconcile, &c, rc.error());
    }
    if (auto st = bootstrap_->CancelHandoff(ctx, c.id, fence); !st) {
      return Outcome(DispositionReconcile, &c, st.error());
    }
    if (auto st = quiescer_->ResumeAfterFreshReady(ctx, handle); !st) {
      return Outcome(DispositionReconcile, &c, st.error());
    }
    return Outcome(DispositionNone, &c, std::nullopt);
  }
  // A state other than the two above is treated as undecided.
  return unknown(std::nullopt);
}

Execution ChildExecutor::PublishSupervisorOutcome(const base::Context& ctx, const StagedHandoff& staged, const Claim& c,
                                                  const control::HandoffReceipt& r) {
  // Runs only after the supervisor's ownership has been accepted and recorded. A failed commit of
  // the staged files can therefore no longer be cancelled; it is marked unknown for
  // reconciliation.
  auto marker = staged.Commit(ctx, PlanOf(c, r), r);
  if (!marker) {
    (void)bootstrap_->MarkHandoffUnknown(ctx, c.id, r.execution_fence_id);
    return Outcome(DispositionReconcile, &c, marker.error());
  }
  // The only outcome that carries a receipt and a marker along with the claim.
  Execution e = Outcome(DispositionPrepared, &c, std::nullopt);
  e.outcome.receipt = r;
  e.outcome.marker = *marker;
  return e;
}

// ---- replay ----

ChildExecutor::Replayed ChildExecutor::ReplayPending(const base::Context& ctx) {
  Replayed state;
  // The callback writes the recovered claim into the local state by reference, so Replay must have
  // finished its callbacks when it returns.
  state.status = outbox_->Replay(
      ctx, [&](const base::Context& c, const control::OutboxRecord& r) { return ReplaySend(c, r, state); });
  return state;
}

base::Result<control::ReplayAnswer> ChildExecutor::ReplaySend(const base::Context& ctx,
                                                              const control::OutboxRecord& rec, Replayed& state) {
  // An unreadable payload is an error rather than an answer, so the record gets no made-up
  // receipt.
  auto decode_err = [&](const base::Error& e) { return base::Fail(base::Wrap(e, "decode pending outbox payload")); };
  const std::string& path = rec.path;
  if (path == "/commands/claim") {
    control::ClaimRequest req;
    if (auto st = control::Decode(rec.payload, req); !st) return decode_err(st.error());
    // One replay may hold a single claim request. A second is refused before it is sent, since Run
    // handles one claim at a time.
    if (state.claim_seen) return base::Fail(control::ErrOutboxConflict);
    // Set before the call, so ExecuteAvailable knows a claim was asked for even when the answer is
    // that there is none.
    state.claim_seen = true;
    auto c = control_->ClaimUpdate(ctx, req);
    if (!c) {
      if (base::Is(c.error(), control::ErrNoClaim)) return control::ReplayAnswer{204, ""};
      return base::Fail(c.error());
    }
    state.claim = *c;
    return control::ReplayAnswer{200, Encoded(control::Encode(*c))};
  }
  if (EndsWith(path, "/lease/renew")) {
    control::LeaseRenewRequest req;
    if (auto st = control::Decode(rec.payload, req); !st) return decode_err(st.error());
    // The stored payload must agree with the record around it. A mismatch fails the replay instead
    // of renewing a lease under the wrong identity.
    if (req.actor != rec.actor || req.lease_id != rec.lease_id || req.lease_epoch != rec.lease_epoch ||
        req.idempotency_key != rec.idempotency_key) {
      return base::Fail(control::ErrConflict);
    }
    const control::LeaseRef ref{rec.command_id,  req.actor,      req.credential_generation, req.lease_id,
                                req.lease_epoch, req.release_id, req.release_digest};
    auto lease = control_->RenewLease(ctx, ref, req.idempotency_key);
    if (!lease) return base::Fail(lease.error());
    return control::ReplayAnswer{200, Encoded(control::Encode(*lease))};
  }
  // Both endings are needed: "/commands/7/supervisor-progress" has a hyphen before "progress" and
  // so does not end with "/progress".
  if (EndsWith(path, "/progress") || EndsWith(path, "/supervisor-progress")) {
    control::PhaseReport req;
    if (auto st = control::Decode(rec.payload, req); !st) return decode_err(st.error());
    if (auto st = control_->ReportPhase(ctx, req); !st) {
      // Returned as an answer and not as an error, so a final refusal does not fail the whole
      // replay.
      if (base::Is(st.error(), control::ErrConflict)) return control::ReplayAnswer{409, "conflict"};
      return base::Fail(st.error());
    }
    return control::ReplayAnswer{200, ""};
  }
  if (EndsWith(path, "/handoff")) {
    control::HandoffRequest req;
    if (auto st = control::Decode(rec.payload, req); !st) return decode_err(st.error());
    auto r = control_->CommitHandoff(ctx, req);
    if (!r) {
      if (base::Is(r.error(), control::ErrConflict)) {
        // There is no receipt to store after a conflict, so an empty one is encoded to keep the
        // body in the same shape as a success.
        return control::ReplayAnswer{409, Encoded(control::Encode(control::HandoffReceipt{}))};
      }
      return base::Fail(r.error());
    }
    return control::ReplayAnswer{200, Encoded(control::Encode(*r))};
  }
  if (EndsWith(path, "/result")) {
    control::TerminalReport req;
    if (auto st = control::Decode(rec.payload, req); !st) return decode_err(st.error());
    if (auto st = control_->ReportTerminal(ctx, req); !st) {
      if (base::Is(st.error(), control::ErrConflict)) return control::ReplayAnswer{409, "conflict"};
      return base::Fail(st.error());
    }
    return control::ReplayAnswer{200, ""};
  }
  // A path without a handler fails the replay, which ExecuteAvailable turns into a reconcile
  // outcome. A new kind of mutation therefore needs a branch here.
  return base::Fail(base::NewError("unsupported pending outbox path"));
}

// ---- lease renewals ----

base::Result<control::Lease> DurableLeaseRenewer::RenewLease(const base::Context& ctx, const control::LeaseRef& ref,
                                                             std::string_view key) {
  // Gives lease renewals the same enqueue, send and record order as the other changes, so an
  // unanswered renewal can be replayed with its key.
  const auto req = control::LeaseRenewRequest::From(ref, std::string(key));
  auto payload = control::Encode(req);
  if (!payload) return base::Fail(payload.error());
  auto enq = e_->outbox_->Enqueue(control::Mutation{ref.command_id, "POST",
                                                    fmt::format("/commands/{}/lease/renew", ref.command_id), ref.actor,
                                                    ref.lease_id, ref.lease_epoch, "", std::string(key), *payload});
  if (!enq) return base::Fail(enq.error());
  // Sent even when a receipt is already stored, because the caller needs the lease itself; in that
  // case the receipt is left as it is.
  auto lease = e_->control_->RenewLease(ctx, ref, key);
  if (!lease) return base::Fail(lease.error());
  if (!enq->receipt) {
    auto rc = e_->outbox_->RecordReceipt(enq->record, 200, Encoded(control::Encode(*lease)));
    // The renewal counts as failed if it cannot be recorded, although the control side has granted
    // it.
    if (!rc) return base::Fail(rc.error());
  }
  return lease;
}

}  // namespace agentx::update
