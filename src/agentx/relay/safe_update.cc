/*
 * Connects the relay to the update machinery, first through a staged gateway activation and then
 * through a runtime that sends heartbeats and executes updates. activateAgentProbation lets the
 * child context run the probation steps, waits for the gate, and only then opens the gateway's
 * workers. newProductionSafeUpdateRuntime checks that configuration, child envelope and build
 * agree, builds the executor with its collaborators, and wraps them in callbacks. The quiescer
 * adapter lets the executor pause and resume the relay through the shared lifecycle. Each stage
 * returns an error as soon as one of its checks fails.
 */
#include "agentx/relay/safe_update.h"

#include "agentx/control/heartbeat_status.h"
#include "agentx/control/outbox.h"
#include "agentx/control/update_client.h"
#include "agentx/relay/plain_control.h"
#include "agentx/release/embedded.h"
#include "agentx/update/bootstrap_client.h"
#include "agentx/update/inbox.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::relay {
namespace {

using namespace std::chrono_literals;

base::Error Plain(const char* text) { return base::NewError(text); }
// Puts the context before the cause's message, as in "open update outbox: ...", and keeps the
// cause itself attached to the new error.
base::Error Wrapped(const char* context, const base::Error& cause) {
  return base::Error::WithCause(std::string(context) + ": " + cause.Message(), cause);
}

// Wraps the coordinator's ticket for the executor.
class LifecycleTicket : public update::QuiesceTicket {
 public:
  explicit LifecycleTicket(quiesce::TicketPtr t) : ticket(std::move(t)) {}
  base::Status ValidateZero() const override { return quiesce::TicketValidateZero(ticket); }
  // Kept reachable so that ResumeAfterFreshReady can compare it with the ticket the lifecycle
  // holds.
  quiesce::TicketPtr ticket;
};

}  // namespace

// Member order matters: the executor is built on raw pointers to the client, outbox, writer,
// quiescer and ipc. Being last, it is destroyed first, while they still exist.
struct SafeUpdateRuntimeParts {
  std::shared_ptr<control::UpdateClient> client;
  std::unique_ptr<control::Outbox> outbox;
  std::unique_ptr<update::HandoffWriter> writer;
  std::unique_ptr<update::BootstrapIPCClient> ipc;
  std::unique_ptr<childQuiescerAdapter> quiescer;
  std::unique_ptr<update::ChildExecutor> executor;
};

// Compares three views of the same installation: the configuration, the envelope handed to the
// child, and the running build. It only reads its inputs, so a refusal leaves no state behind.
base::Status validateSafeUpdateBindings(const config::Config* cfg, const update::ChildRuntimeContext* child,
                                        std::string_view build_version) {
  // A token of only whitespace counts as missing, and the generation must be at least 1. The null
  // tests come first because every later check dereferences both pointers.
  if (!cfg || !child || !cfg->control.enabled || base::TrimSpace(cfg->control.child_token).empty() ||
      cfg->control.credential_generation <= 0) {
    return base::Fail(Plain("safe update control credential is not configured"));
  }
  const std::string& root = cfg->control.trusted_instance_root;
  // The root must be absolute and already in the form Clean returns, because it is compared with
  // the envelope's root as plain text.
  if (root.empty() || root[0] != '/' || base::Clean(root) != root || root != child->envelope.instance_root) {
    return base::Fail(Plain("safe update instance root binding mismatch"));
  }
  // An empty channel means "stable", so a configuration that names none matches only an envelope
  // on "stable".
  const std::string channel = cfg->control.channel.empty() ? "stable" : cfg->control.channel;
  if (cfg->control.credential_generation != child->envelope.credential_generation ||
      channel != child->envelope.current.channel) {
    return base::Fail(Plain("safe update control binding mismatch"));
  }
  const auto& cur = child->envelope.current;
  // The version must equal the build's exactly, and linux on amd64 is the one accepted platform.
  if (cur.version != build_version || cur.os != "linux" || cur.arch != "amd64") {
    return base::Fail(Plain("safe update binary release binding mismatch"));
  }
  return base::Ok();
}

// Starts a quiesce and wraps the lifecycle's ticket for the executor. A failed quiesce still
// returns a handle, with the ticket if the lifecycle gave one, so the caller must check the status
// and not just the handle.
std::pair<update::QuiesceHandlePtr, base::Status> childQuiescerAdapter::BeginQuiesce(const base::Context& ctx,
                                                                                     std::string_view reason) {
  if (!lifecycle_) return {nullptr, base::Fail(Plain("runtime quiesce lifecycle is not configured"))};
  quiesce::QuiesceOutcome out = lifecycle_->BeginQuiesce(ctx, reason);
  auto handle = std::make_shared<update::QuiesceTicketHandle>();
  if (out.ticket) handle->ticket = std::make_shared<LifecycleTicket>(out.ticket);
  return {handle, out.status};
}

base::Status childQuiescerAdapter::ResumeAfterFreshReady(const base::Context& ctx,
                                                         const update::QuiesceHandlePtr& handle) {
  // Recovers the concrete ticket. A null handle, an empty one or a ticket of another type all end
  // as null and are refused.
  auto* t = handle ? dynamic_cast<LifecycleTicket*>(handle->ticket.get()) : nullptr;
  if (!t || !t->ticket || !lifecycle_) return base::Fail(Plain("invalid runtime quiesce ticket"));
  // Compares ticket identity, so a ticket from an earlier quiesce cannot resume a later one.
  if (lifecycle_->HeldTicket() != t->ticket) return base::Fail(Plain("runtime quiesce ticket binding mismatch"));
  return lifecycle_->Resume(ctx);
}

base::Status agentProbationSteps::CheckDatabaseReadOnly(const base::Context& ctx) {
  if (!db_) return base::Fail(Plain("probation database is not configured"));
  return db_->HealthCheck(ctx);
}

base::Status agentProbationSteps::CheckGatewayReady(const base::Context&) {
  if (!gw_) return base::Fail(Plain("probation Gateway is not configured"));
  // The connection is made on the session context, not on the context passed to this step, so a
  // session that has already ended is reported before any connect is tried.
  if (auto err = session_.Err()) return base::Fail(Wrapped("probation Gateway session context is not live", *err));
  if (auto st = gw_->ConnectProbation(session_); !st) return st;
  // The state wanted here is halfway open: GatewayReady is true while IsConnected and
  // ReportWorkersReady are both still false. Either of those being true means the gateway went
  // past probation.
  if (!gw_->GatewayReady() || gw_->IsConnected() || gw_->ReportWorkersReady()) {
    return base::Fail(Plain("Gateway probation mutation boundary violation"));
  }
  return base::Ok();
}

// Starts no worker despite its name; it checks again that the gateway is still in the halfway
// state that CheckGatewayReady left.
base::Status agentProbationSteps::PrepareReportWorker(const base::Context&) {
  if (!gw_ || !gw_->GatewayReady() || gw_->IsConnected() || gw_->ReportWorkersReady()) {
    return base::Fail(Plain("Gateway report worker opened before activation"));
  }
  return base::Ok();
}

base::Result<ProductionSafeUpdate> newProductionSafeUpdateRuntime(
    const config::Config& cfg, const update::ChildRuntimeContext& child, quiesce::RuntimeQuiesceLifecycle* lifecycle,
    client::GWClient* gateway, db::SourceDB* database, const std::vector<poller::Poller*>& pollers,
    std::string_view build_version, const base::log::Logger& logger) {
  // Runs before anything is opened, so a binding mismatch costs no outbox, writer or IPC client.
  if (auto st = validateSafeUpdateBindings(&cfg, &child, build_version); !st) return base::Fail(st.error());
  auto trust = release::Embedded();
  if (!trust) return base::Fail(Wrapped("load embedded update trust", trust.error()));
  const auto& env = child.envelope;
  const auto& c = cfg.control;
  // Shared because the result carries the parts to the caller, while some callbacks below reach
  // them through raw pointers. On an early return they are released here.
  auto parts = std::make_shared<SafeUpdateRuntimeParts>();
  // The size limit comes from the embedded trust policy, not from the configuration.
  auto client = control::NewUpdateClientWithConfig(c.base_url, cfg.agent_id, c.child_token, c.tls_ca_file,
                                                   c.tls_server_name, c.request_timeout, c.artifact_timeout,
                                                   trust->policy.archive_limits.max_total_bytes);
  if (!client) return base::Fail(Wrapped("construct typed update client", client.error()));
  parts->client = *client;
  auto outbox = control::NewActorOutbox(env.instance_root, control::kActorChild);
  if (!outbox) return base::Fail(Wrapped("open update outbox", outbox.error()));
  parts->outbox = std::move(*outbox);
  auto writer = update::NewHandoffWriter(env.instance_root, trust->policy);
  if (!writer) return base::Fail(Wrapped("construct handoff writer", writer.error()));
  parts->writer = std::move(*writer);
  // A zero or negative request timeout becomes 5 seconds for the IPC client.
  const std::chrono::nanoseconds timeout = c.request_timeout > 0ns ? c.request_timeout : 5s;
  auto ipc = update::NewBootstrapIPCClient(env.instance_root, env.service_id, timeout);
  if (!ipc) return base::Fail(Wrapped("construct bootstrap IPC client", ipc.error()));
  parts->ipc = std::move(*ipc);
  parts->quiescer = std::make_unique<childQuiescerAdapter>(lifecycle);
  update::ChildExecutorConfig ec;
  ec.agent_id = cfg.agent_id;
  ec.service_id = env.service_id;
  ec.credential_generation = env.credential_generation;
  ec.boot_nonce = env.boot_nonce;
  ec.process_generation = env.process_generation;
  // Release details are taken from the envelope, which the validation above has matched against
  // the build's version and the configured channel.
  ec.current = env.current;
  ec.current_state_schema = env.current.state_write_version;
  ec.channel = env.current.channel;
  ec.os = env.current.os;
  ec.arch = env.current.arch;
  ec.bootstrap_version = env.bootstrap_version;
  ec.trust_policy = trust->policy;
  auto executor = update::NewChildExecutor(parts->client.get(), parts->outbox.get(), parts->writer.get(),
                                           parts->quiescer.get(), parts->ipc.get(), std::move(ec));
  if (!executor) return base::Fail(Wrapped("construct child update executor", executor.error()));
  parts->executor = std::move(*executor);

  update::SafeUpdateRuntimeSettings s;
  // Holds its own share of the client, unlike the two executor callbacks that follow.
  s.heartbeat = [client = parts->client](const base::Context& ctx, const control::RuntimeHeartbeatRequest& r) {
    return client->PostHeartbeat(ctx, r);
  };
  // The raw executor pointer is valid only while the parts live, so they must be kept as long as
  // the runtime can call this or has_pending.
  s.execute = [e = parts->executor.get()](const base::Context& ctx, bool allowed) {
    return e->ExecuteAvailable(ctx, allowed);
  };
  s.has_pending = [e = parts->executor.get()] { return e->HasPending(); };
  // Filled from the same envelope fields as the executor's configuration, so heartbeats and the
  // executor present one identity: service, nonce, generations and release.
  control::RuntimeHeartbeatRequest& t = s.heartbeat_template;
  t.actor = std::string(control::kActorChild);
  t.service_id = env.service_id;
  t.credential_generation = env.credential_generation;
  t.boot_nonce = env.boot_nonce;
  t.process_generation = env.process_generation;
  t.bootstrap_version = env.bootstrap_version;
  t.safe_update_capable = true;
  t.active_release_id = env.current.release_id;
  t.active_release_digest = env.current.target_digest;
  t.state_schema = env.current.state_write_version;
  t.credential_ack = control::RuntimeCredentialAck{"current", env.credential_generation};
  t.version = env.current.version;
  t.channel = env.current.channel;
  t.os = env.current.os;
  t.arch = env.current.arch;
  t.capabilities = {{"heartbeat", true}, {"safe_update", true}, {"update_executor", true}, {"report_ack_replay", true}};
  // The same status the plain runner reports; its capabilities and raw
  // counters are not part of the typed heartbeat.
  s.status = [sources = RelayHeartbeatSources(gateway, database, pollers)](const base::Context& ctx) {
    return RuntimeStatusOf(control::BuildControlHeartbeat(ctx, sources));
  };
  // A null gateway reads as not ready, so the callback can be called without one.
  s.gateway_ready = [gateway] { return gateway && gateway->GatewayReady(); };
  // Without a lifecycle there can be no quiesce in progress, so draining is allowed; otherwise it
  // is refused while one runs.
  s.drain_eligible = [lifecycle] { return lifecycle == nullptr || !lifecycle->IsQuiescing(); };
  // Intervals that are zero or negative take defaults: 60 seconds for heartbeats and, below, 15
  // seconds for commands.
  s.heartbeat_interval = c.heartbeat_interval > 0ns ? c.heartbeat_interval : std::chrono::nanoseconds(60s);
  s.command_interval = c.command_interval > 0ns ? c.command_interval : std::chrono::nanoseconds(15s);
  s.logger = logger;
  auto runtime = update::NewSafeUpdateRuntime(std::move(s));
  if (!runtime) return base::Fail(runtime.error());
  // Returns the parts beside the runtime, which keeps the executor behind the callbacks alive.
  return ProductionSafeUpdate{*runtime, parts};
}

// Copies the fields the typed heartbeat shares with the control status. The two times are
// optional: an absent one leaves the output at its default instead of turning into a made-up time.
update::RuntimeStatus RuntimeStatusOf(const control::HeartbeatStatus& st) {
  update::RuntimeStatus out;
  out.service_status = st.service_status;
  out.gateway_ok = st.gateway_ok;
  out.customer_db_ok = st.customer_db_ok;
  out.journal_pending_count = st.journal_pending_count;
  if (st.last_poll_at) out.last_poll_at = control::WireTime::UTC(*st.last_poll_at);
  if (st.last_report_replay_at) out.last_report_replay_at = control::WireTime::UTC(*st.last_report_replay_at);
  out.last_error = st.last_error;
  return out;
}

// Takes the gateway from probation to full operation. The order is fixed: run the steps and wait
// for the gate, confirm the gateway is still closed, activate it, then confirm it opened. The
// first context covers the wait; the second is the one the gateway session is opened on.
base::Status activateAgentProbation(const base::Context& probation_ctx, const base::Context& session_ctx,
                                    const update::ChildRuntimeContext* child, client::GWClient* gateway,
                                    update::ProbationSampler sampler, db::SourceDB* database) {
  if (!child || !gateway || !sampler || !database)
    return base::Fail(Plain("agent probation runtime is not configured"));
  // Lives on this stack frame, so the pointer passed below is good only until this function
  // returns.
  agentProbationSteps steps(gateway, session_ctx, database);
  auto gate = child->ReadyAndWaitActivate(probation_ctx, &steps, std::move(sampler));
  if (!gate) return base::Fail(gate.error());
  // A gate that arrives is not enough: it must report itself activated, and the gateway must not
  // have opened its connection or workers during the wait.
  if (!*gate || !(*gate)->Activated() || gateway->IsConnected() || gateway->ReportWorkersReady()) {
    return base::Fail(Plain("invalid bootstrap activation boundary"));
  }
  if (auto st = gateway->ActivateProbation(); !st) return st;
  // A successful return from ActivateProbation is not taken as proof; both flags must have changed
  // from false to true.
  if (!gateway->IsConnected() || !gateway->ReportWorkersReady()) {
    return base::Fail(Plain("Gateway activation did not open runtime workers"));
  }
  return base::Ok();
}

}  // namespace agentx::relay
