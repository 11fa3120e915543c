/*
 * Checks the records of the control exchange and returns success or an error with a fixed text for
 * the group of rules that failed, so the text names a group of fields and not the single bad one.
 * The first failing group ends a check. Records built from others hand the inner parts to those
 * parts' own checks, and reports are first reduced to a lease reference so that they share its
 * rule. Heartbeat answers are judged against the request they answer. The two references can also
 * write themselves into a header list, which they do without checking their values first.
 */
#include "agentx/control/validate.h"

#include "agentx/control/rules.h"

namespace agentx::control {
namespace {

base::Status Refuse(const char* text) { return base::Fail(base::NewError(text)); }

// What every report and handoff bound to a lease needs: a sound lease
// reference, an idempotency key and the phase it expects to find.
template <typename R>
bool BoundToLease(const R& r) {
  // Just the outcome of the lease check is used and its text is dropped, so a bad lease inside a
  // phase report reads "invalid phase report". The expected phase has to be present but is not
  // compared with a list of known phases.
  return r.ToLeaseRef().Validate().has_value() && IsIdentifier(r.idempotency_key) && !r.expected_phase.empty();
}

}  // namespace

base::Status ReleaseRef::Validate() const {
  // The key id has to have the form of a digest too. Read versions form an inclusive range: min 3
  // with max 3 passes, min 4 with max 3 fails. Zero stands for a version that was not given, so it
  // is refused for the write version and for both ends of the range.
  const bool ok = release_id > 0 && IsDigest(target_digest) && IsDigest(descriptor_digest) &&
                  IsDigest(manifest_digest) && IsDigest(child_digest) && IsDigest(signing_key_id) && !version.empty() &&
                  !channel.empty() && !os.empty() && !arch.empty() && state_write_version != 0 && state_read_min != 0 &&
                  state_read_max != 0 && state_read_max >= state_read_min;
  return ok ? base::Ok() : Refuse("invalid release reference");
}

base::Status LeaseRef::Validate() const {
  // A reference left partly at its zero values fails here, because the numbers must be above zero
  // and the lease id must not be empty.
  const bool ok = command_id > 0 && credential_generation > 0 && lease_epoch > 0 && release_id > 0 &&
                  !lease_id.empty() && IsActor(actor) && IsDigest(release_digest);
  return ok ? base::Ok() : Refuse("invalid lease reference");
}

// Goes through SetHeader, which replaces a header of the same name, so calling this twice on one
// list leaves one value per name. Unset numbers are written as "0"; run Validate first.
void LeaseRef::SetHeaders(HeaderList& headers) const {
  SetHeader(headers, "X-Command-Id", std::to_string(command_id));
  SetHeader(headers, "X-Command-Lease-Id", lease_id);
  SetHeader(headers, "X-Command-Lease-Epoch", std::to_string(lease_epoch));
  SetHeader(headers, "X-Release-Id", std::to_string(release_id));
  SetHeader(headers, "X-Release-Digest", release_digest);
  SetHeader(headers, "X-Control-Actor", actor);
  SetHeader(headers, "X-Control-Credential-Generation", std::to_string(credential_generation));
}

base::Status HandoffRef::Validate() const {
  // The lease's own error is passed on, so a caller can see "invalid lease reference" here, while
  // ValidateHandoffRequest folds the same failure into its single text.
  if (auto st = lease.Validate(); !st) return st;
  if (!IsIdentifier(idempotency_key) || proposed_execution_fence_id.empty()) return Refuse("invalid handoff request");
  return base::Ok();
}

void HandoffRef::SetHeaders(HeaderList& headers) const {
  // The lease headers are the same ones a plain lease call sends; the two below are what a handoff
  // adds.
  lease.SetHeaders(headers);
  SetHeader(headers, "X-Idempotency-Key", idempotency_key);
  SetHeader(headers, "X-Execution-Fence-Id", proposed_execution_fence_id);
}

base::Status ClaimRequest::Validate() const {
  // The limit must be exactly 1 and the actor exactly the child: a request for 0 or 2 commands is
  // refused, as is one from another actor. The release fields describe what is running now, so
  // they must be known before a claim can be made.
  const bool ok = limit == 1 && actor == kActorChild && credential_generation > 0 &&
                  IsIdentifier(claim_idempotency_key) && !boot_nonce.empty() && process_generation > 0 &&
                  current_release_id > 0 && IsDigest(current_release_digest) && state_schema != 0 && !channel.empty() &&
                  !os.empty() && !arch.empty() && !bootstrap_version.empty();
  return ok ? base::Ok() : Refuse("invalid claim request");
}

base::Status Claim::Validate(std::string_view client_agent_id) const {
  // The agent id must equal the caller's own, which refuses a claim made out to another agent. A
  // lease must end strictly after it was issued, so equal times fail. The current time is not
  // consulted, so a lease that has already run out still passes.
  const bool ok = id > 0 && agent_id == client_agent_id && !command_type.empty() && !operation.empty() &&
                  !phase.empty() && attempt > 0 && IsIdentifier(command_idempotency_key) &&
                  !execution_fence_id.empty() && lease.lease_owner == kActorChild && !lease.lease_id.empty() &&
                  lease.lease_epoch > 0 && !lease.lease_issued_at.IsZero() && !lease.lease_expires_at.IsZero() &&
                  lease.lease_expires_at.time > lease.lease_issued_at.time;
  if (!ok) return Refuse("invalid claim");
  // The releases are checked after the claim's own fields, the starting one before the target.
  // Both fail with "invalid release reference", so the text does not tell which of them was bad.
  if (auto st = expected_from.Validate(); !st) return st;
  return target.Validate();
}

base::Status ValidateLeaseRenew(const LeaseRef& ref, std::string_view key) {
  // A bad reference keeps its own text, which lets the caller tell it from a bad key.
  if (auto st = ref.Validate(); !st) return st;
  if (!IsIdentifier(key)) return Refuse("invalid lease renew idempotency key");
  return base::Ok();
}

base::Status ValidatePhaseReport(const PhaseReport& r) {
  // The new phase is not compared with the expected one, so a report that names the same phase
  // twice passes.
  return BoundToLease(r) && !r.phase.empty() ? base::Ok() : Refuse("invalid phase report");
}

base::Status ValidateTerminalReport(const TerminalReport& r, std::string_view path) {
  // The path is compared letter by letter: "result" passes, "/result" and "Result" do not. The
  // hash is checked for its form; it is not recomputed from the payload.
  const bool ok = BoundToLease(r) && (path == "result" || path == "reconcile") && !r.terminal_phase.empty() &&
                  IsDigest(r.terminal_payload_hash);
  return ok ? base::Ok() : Refuse("invalid terminal report");
}

base::Status ValidateHandoffRequest(const HandoffRequest& r) {
  // The lease part covers the release digest, so the descriptor and child digests are checked here
  // in addition to it.
  const bool ok = BoundToLease(r) && !r.proposed_execution_fence_id.empty() && IsDigest(r.descriptor_digest) &&
                  IsDigest(r.child_digest) && r.attempt > 0 && !r.boot_nonce.empty() && r.process_generation > 0;
  return ok ? base::Ok() : Refuse("invalid handoff request");
}

base::Status RuntimeHeartbeatRequest::Validate() const {
  // The acknowledged generation must equal the one the heartbeat is sent under: generation 7 with
  // an acknowledgement of 6 is refused as an identity error, even though both numbers are in
  // range.
  const bool identity = schema == kHeartbeatSchema && IsActor(actor) && IsIdentifier(service_id) &&
                        IsIdentifier(boot_nonce) && InSafeRange(credential_generation) &&
                        InSafeRange(process_generation) && IsVersion(bootstrap_version) && IsVersion(version) &&
                        InSafeRange(active_release_id) && IsDigest(active_release_digest) &&
                        InSafeRangeU(state_schema) && IsTokenSlot(credential_ack.token_slot) &&
                        credential_ack.generation == credential_generation;
  if (!identity) return Refuse("invalid runtime heartbeat identity");
  // The previous release is given whole or not at all. Id 12 with no digest fails, and so does a
  // digest with id 0. With both empty the form checks are skipped.
  const bool has_id = previous_release_id != 0, has_digest = !previous_release_digest.empty();
  if (has_id != has_digest || (has_id && (!InSafeRange(previous_release_id) || !IsDigest(previous_release_digest)))) {
    return Refuse("invalid runtime heartbeat previous release");
  }
  // Zero means that no command is active and skips the range check; the writer leaves the member
  // out in that case.
  if (active_command_id != 0 && !InSafeRange(active_command_id)) {
    return Refuse("invalid runtime heartbeat active command");
  }
  if (!IsChannel(channel)) return Refuse("invalid runtime heartbeat channel");
  if (!(os == "linux" || os == "windows") || arch != "amd64") return Refuse("invalid runtime heartbeat platform");
  // Both texts share one error, so it does not tell whether the status or the last error was
  // refused.
  if (!CanonicalBoundedText(service_status, 24, true) || !CanonicalBoundedText(last_error, 2000, false)) {
    return Refuse("invalid runtime heartbeat status");
  }
  if (!InSafeRangeOrZero(journal_pending_count)) return Refuse("invalid runtime heartbeat journal count");
  if (!IsUpdateState(update_state)) return Refuse("invalid runtime heartbeat update state");
  return base::Ok();
}

base::Status RuntimeHeartbeatAck::Validate(const RuntimeHeartbeatRequest& request) const {
  // The member must be read through this->, because the plain name already means the local being
  // initialised on this line. A supervisor's answer may not claim rollout eligibility; for another
  // actor either value is accepted.
  const bool ok = this->ok && actor == request.actor && InSafeRangeOrZero(pending_commands) &&
                  !(request.actor == kActorSupervisor && rollout_eligible);
  if (!ok) return Refuse("runtime heartbeat ACK binding mismatch");
  // An answer without a release is complete. A release that is present is held against the same
  // request.
  if (latest_release) return latest_release->Validate(request);
  return base::Ok();
}

base::Status RuntimeLatestRelease::Validate(const RuntimeHeartbeatRequest& request) const {
  // Channel, system and architecture must equal those the heartbeat reported, so a windows release
  // offered to a linux agent is refused even when it is well formed.
  const bool ok = InSafeRange(id) && IsVersion(version) && channel == request.channel && os == request.os &&
                  arch == request.arch && IsDigest(sha256) && !approved_at.IsZero();
  if (!ok) return Refuse("invalid runtime heartbeat latest release");
  // The size may be absent, and then no range applies.
  if (size_bytes && !InSafeRangeOrZero(*size_bytes)) return Refuse("invalid runtime heartbeat latest release size");
  return base::Ok();
}

base::Status CredentialAckRequest::Validate() const {
  // The slot and generation follow the same rules as the acknowledgement inside a heartbeat, but
  // there is no second generation here to compare with.
  const bool ok = IsActor(actor) && IsTokenSlot(token_slot) && InSafeRange(credential_generation);
  return ok ? base::Ok() : Refuse("invalid credential ACK request");
}

}  // namespace agentx::control
