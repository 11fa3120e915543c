// Reports of finished commands: which report a locally finished command gets,
// how it is recognised as already settled in the outbox, and the durable
// send used for each of its calls that change state on the control plane.

#include <fmt/format.h>

#include "agentx/bootstrap/errors.h"
#include "agentx/bootstrap/runtime.h"
#include "agentx/control/digest.h"
#include "agentx/control/errors.h"
#include "agentx/release/canonical_json.h"

namespace agentx::bootstrap {
namespace {

// Conflict and expiry are the two errors that count as a final answer for a lease-bound call.
// SendDurable and RuntimeMutationStatus turn them into status 409; other errors leave the outcome
// open.
bool LeaseRefused(const base::Error& e) { return e.Is(control::ErrConflict) || e.Is(control::ErrExpired); }

// The same flag picks key and path, so the two routes get separate outbox entries. Command 42
// ending in succeeded gives supervisor:terminal:42:succeeded on the result route and
// supervisor:reconcile:42:succeeded on the other. ConfirmedTerminal rebuilds these strings to find
// earlier reports, so a changed format would hide entries already queued.
std::string TerminalKey(bool result, int64_t command_id, std::string_view terminal_phase) {
  return fmt::format("supervisor:{}:{}:{}", result ? "terminal" : "reconcile", command_id, terminal_phase);
}

std::string TerminalPath(bool result, int64_t command_id) {
  return fmt::format("/commands/{}/{}", command_id, result ? "result" : "reconcile");
}

}  // namespace

// Local phases describe the switch itself, so a rollback command inverts their meaning: a
// committed switch is reported as rolled_back, and a switch that was undone is reported as failed.
// The expected phase is only a starting value, which ConvergeTerminal replaces once it has
// reported the catch-up phases.
base::Result<TerminalPhases> TerminalReportPhase(std::string_view operation, std::string_view local) {
  const bool rollback = operation == "rollback";
  const std::string expected(kRemoteActivationIntent);
  if (local == kPhaseCommitted) return TerminalPhases{rollback ? "rolled_back" : "succeeded", expected};
  if (local == kPhaseRolledBack) return TerminalPhases{rollback ? "failed" : "rolled_back", expected};
  if (local == kPhaseRollbackFailed) return TerminalPhases{"rollback_failed", expected};
  if (local == kPhaseBlocked) return TerminalPhases{"blocked", expected};
  return base::Fail(base::NewError("local phase is not terminal: " + std::string(local)));
}

nlohmann::ordered_json TerminalPayload(std::string_view local_phase, uint64_t generation) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["local_phase"] = std::string(local_phase);
  p["manifest_generation"] = generation;
  return p;
}

std::string RuntimePayloadDigest(const nlohmann::ordered_json& payload) {
  // The canonical form sorts the keys, drops white space and writes the
  // integers used here in plain decimal.
  auto bytes = release::Canonicalize(payload.dump());
  // If canonicalization fails, the plain dump is hashed instead, so a digest always comes back.
  return control::SHA256Hex(bytes ? *bytes : payload.dump());
}

// Produces an answer only for settled outcomes: 200 with the body, or 409 with the error text when
// a lease-bound call was refused. Any other error stays an error.
base::Result<control::ReplayAnswer> RuntimeMutationStatus(const base::Status& call, bool lease_bound,
                                                          std::string body) {
  if (call) return control::ReplayAnswer{200, std::move(body)};
  if (lease_bound && LeaseRefused(call.error())) return control::ReplayAnswer{409, call.error().Message()};
  return base::Fail(call.error());
}

// Works out the manifest generation to report from the stored intent and transitions. With an
// expected generation of 7, a commit gives 8, a rollback after the switch gives 9 (forward and
// back), a rollback before it gives 7, and a blocked or failed rollback gives 8 or 7 depending on
// whether the switch happened.
base::Result<uint64_t> SupervisorRuntime::TerminalActivationGeneration(std::string_view local,
                                                                       const update::HandoffPlan& p) const {
  Store& store = supervisor_.store();
  auto intent = store.Intent(p.command_id);
  if (!intent) return base::Fail(intent.error());
  // The stored intent must belong to this very plan; a different fence or release pair, or a zero
  // generation, would make the sum below meaningless.
  if (intent->fence_id != p.execution_fence_id || !(intent->from == p.from) || !(intent->to == p.to) ||
      intent->expected_generation == 0) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  auto transitions = store.Transitions(p.command_id);
  if (!transitions) return base::Fail(transitions.error());
  // The caller's phase must be the last one recorded, so a report can't run ahead of or behind the
  // local history.
  if (transitions->empty() || transitions->back().phase != local) return base::Fail(ErrBootstrapStateConflict);
  bool switched = false;
  for (const auto& t : *transitions) {
    // Either phase anywhere in the history proves the switch took place, even if later transitions
    // undid it.
    if (t.phase == kPhaseStabilizing || t.phase == kPhaseCommitted) switched = true;
  }
  const uint64_t g = intent->expected_generation;
  uint64_t add = 0;
  if (local == kPhaseCommitted) {
    add = 1;  // the committed transition itself means the manifest moved
  } else if (local == kPhaseRolledBack) {
    add = switched ? 2 : 0;
  } else if (local == kPhaseRollbackFailed || local == kPhaseBlocked) {
    add = switched ? 1 : 0;
  } else {
    return base::Fail(ErrBootstrapStateConflict);
  }
  // Checked before adding, because unsigned overflow would wrap to a small generation.
  if (g > UINT64_MAX - add) return base::Fail(ErrBootstrapStateConflict);
  return g + add;
}

// Returns true when a matching report was accepted and false when neither route has an entry. A
// refused or unanswered entry becomes an error instead, which stops ConvergeTerminal before it
// queues another report.
base::Result<bool> SupervisorRuntime::ConfirmedTerminal(std::string_view local, std::string_view terminal,
                                                        uint64_t generation, const update::HandoffPlan& p) const {
  const std::string digest = RuntimePayloadDigest(TerminalPayload(local, generation));
  bool refused = false, pending = false;
  for (bool result : {true, false}) {
    const std::string key = TerminalKey(result, p.command_id, terminal);
    const std::string path = TerminalPath(result, p.command_id);
    auto found = outbox_->Lookup(p.command_id, "POST", key);
    if (!found) return base::Fail(found.error());
    if (!found->found) continue;
    // No receipt means the outcome is unknown, but the other route may still hold an accepted
    // report, so the search goes on.
    if (!found->receipt) {
      pending = true;
      continue;
    }
    if (found->receipt->http_status == 409) {
      refused = true;
      continue;
    }
    const control::OutboxRecord& rec = found->record;
    control::TerminalReport r;
    bool ok = found->receipt->http_status >= 200 && found->receipt->http_status <= 299 && rec.path == path &&
              rec.actor == control::kActorSupervisor && rec.lease_id == p.lease_id &&
              rec.lease_epoch == p.supervisor_lease_epoch && rec.execution_fence_id == p.execution_fence_id &&
              static_cast<bool>(control::Decode(rec.payload, r));
    // The decoded report is read only if the checks above passed. The sign test precedes the cast
    // so a negative generation can't turn into a huge one, and the payload is hashed again rather
    // than trusting its stored hash. The stabilizing phase is accepted only for a commit, the one
    // case where ConvergeTerminal sends it.
    ok = ok && r.command_id == p.command_id && r.actor == control::kActorSupervisor && r.credential_generation > 0 &&
         r.lease_id == p.lease_id && r.lease_epoch == p.supervisor_lease_epoch && r.terminal_phase == terminal &&
         r.idempotency_key == key && r.execution_fence_id == p.execution_fence_id && r.release_id == p.to.release_id &&
         r.release_digest == p.to.target_digest && r.activation_generation >= 0 &&
         static_cast<uint64_t>(r.activation_generation) == generation && r.terminal_payload_hash == digest &&
         r.terminal_payload.is_object() && RuntimePayloadDigest(r.terminal_payload) == digest &&
         (r.expected_phase == kRemoteActivationIntent ||
          (r.expected_phase == kRemoteStabilizing && local == kPhaseCommitted));
    if (!ok) return base::Fail(ErrBootstrapStateConflict);
    return true;
  }
  // Refusal outranks an unknown outcome when the two routes differ.
  if (refused) return base::Fail(control::ErrConflict);
  if (pending) return base::Fail(control::ErrTransportUnknown);
  return false;
}

base::Status SupervisorRuntime::ConvergeTerminal(const base::Context& ctx, std::string_view local,
                                                 const update::HandoffPlan& p) {
  auto phases = TerminalReportPhase(p.operation, local);
  if (!phases) return base::Fail(phases.error());
  auto generation = TerminalActivationGeneration(local, p);
  if (!generation) return base::Fail(generation.error());
  auto confirmed = ConfirmedTerminal(local, phases->terminal, *generation, p);
  if (!confirmed) return base::Fail(confirmed.error());
  if (*confirmed) return base::Ok();

  std::string expected = phases->expected;
  // Only a commit still within its deadline walks the remote phases forward, in order; the first
  // failure returns before the terminal report is queued.
  if (p.execution_deadline.time > supervisor_.now() && local == kPhaseCommitted) {
    const std::pair<std::string_view, std::string_view> catch_up[] = {
        {kRemoteActivationIntent, kRemoteProbation},
        {kRemoteProbation, kRemoteActivationCommitted},
        {kRemoteActivationCommitted, kRemoteStabilizing},
    };
    for (const auto& [from, to] : catch_up) {
      if (auto st = ReportPhase(ctx, from, to, p); !st) return st;
    }
    expected = std::string(kRemoteStabilizing);
  }

  const nlohmann::ordered_json payload = TerminalPayload(local, *generation);
  // The clock is read again after the catch-up calls, so the deadline may have passed meanwhile.
  // This one value then selects key, path, control call and lease binding together.
  const bool result = p.execution_deadline.time > supervisor_.now();
  control::TerminalReport r;
  r.command_id = p.command_id;
  r.actor = std::string(control::kActorSupervisor);
  r.credential_generation = config_.credential_generation;
  r.lease_id = p.lease_id;
  r.lease_epoch = p.supervisor_lease_epoch;
  r.expected_phase = expected;
  r.terminal_phase = phases->terminal;
  r.idempotency_key = TerminalKey(result, p.command_id, phases->terminal);
  r.execution_fence_id = p.execution_fence_id;
  r.release_id = p.to.release_id;
  r.release_digest = p.to.target_digest;
  r.activation_generation = static_cast<int64_t>(*generation);
  r.terminal_payload = payload;
  r.terminal_payload_hash = RuntimePayloadDigest(payload);

  control::Mutation m;
  m.command_id = p.command_id;
  m.method = "POST";
  m.path = TerminalPath(result, p.command_id);
  m.actor = std::string(control::kActorSupervisor);
  m.lease_id = p.lease_id;
  m.lease_epoch = p.supervisor_lease_epoch;
  m.execution_fence_id = p.execution_fence_id;
  // Must equal the key inside the report, since ConfirmedTerminal compares both.
  m.idempotency_key = r.idempotency_key;
  auto body = control::Encode(r);
  if (!body) return base::Fail(body.error());
  m.payload = *body;
  return SendDurable(
      result,
      [&]() -> base::Result<std::string> {
        auto st = result ? control_->ReportTerminal(ctx, r) : control_->ReconcileTerminal(ctx, r);
        if (!st) return base::Fail(st.error());
        return std::string();
      },
      m);
}

// Queues the mutation before sending, so an interrupted call leaves a trace in the outbox. An
// entry that already has a receipt is answered from it without calling the sender.
base::Status SupervisorRuntime::SendDurable(bool lease_bound, const DurableSender& sender, const control::Mutation& m) {
  auto queued = outbox_->Enqueue(m);
  if (!queued) return base::Fail(queued.error());
  if (queued->receipt) {
    if (queued->receipt->http_status == 409) return base::Fail(control::ErrConflict);
    return base::Ok();
  }
  auto body = sender();
  if (!body) {
    // Only a lease refusal is recorded as final. After other errors the entry keeps no receipt,
    // and ConfirmedTerminal reports it as ErrTransportUnknown.
    if (lease_bound && LeaseRefused(body.error())) {
      (void)outbox_->RecordReceipt(queued->record, 409, body.error().Message());
    }
    return base::Fail(body.error());
  }
  // A failure here is returned even though the call succeeded, because without the receipt the
  // outbox can't show that it is settled.
  if (auto rc = outbox_->RecordReceipt(queued->record, 200, *body); !rc) return base::Fail(rc.error());
  return base::Ok();
}

}  // namespace agentx::bootstrap
