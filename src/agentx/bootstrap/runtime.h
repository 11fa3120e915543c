// What the supervisor runs once it has recovered: the loop that speaks to
// the control plane and starts each activation.
//
// After recovery the supervisor task runs `run`: it replays the durable
// outbox of actor "supervisor", then, on a poll ticker, replays again and
// steps every command whose handoff set the agent has completed in the
// handoff inbox; on a heartbeat ticker it reports the active release. A
// runtime step verifies the handoff set, waits until the old child has left
// with its handoff exit (status 42), tells the control plane it took over,
// activates the new release while a maintain task renews the lease and
// heartbeats, and finally reports the command's
// terminal outcome exactly once (ConvergeTerminal). Every state-changing call
// is written to the outbox before it is sent (SendDurable) and settled by a
// receipt, so a crash or a lost answer replays the same request under the
// same idempotency key.
//
// Ownership: the Supervisor owns the runtime and outlives it; the runtime
// keeps a reference to it. Thread-safety: `run` runs on one task and every
// runtime step runs inline in it; only the maintain task runs beside a step
// (renewals and heartbeats). The outbox and the store serialise themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentx/bootstrap/supervisor.h"
#include "agentx/control/outbox.h"
#include "agentx/control/update_client.h"
#include "agentx/control/wire.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::bootstrap {

// Progress phases the runtime reports to the control plane.
inline constexpr std::string_view kRemoteHandoffCommitted = "handoff_committed";
inline constexpr std::string_view kRemoteActivationIntent = "activation_intent";
inline constexpr std::string_view kRemoteProbation = "probation";
inline constexpr std::string_view kRemoteActivationCommitted = "activation_committed";
inline constexpr std::string_view kRemoteStabilizing = "stabilizing";

inline constexpr size_t kMaxInboxEntries = 10000;
inline constexpr int64_t kMaxReadyMarkerSize = 16384;

struct SupervisorCredentialAck {
  std::string token_slot;
  int64_t generation = 0;
  bool operator==(const SupervisorCredentialAck&) const = default;
};

// What one supervisor heartbeat says.
struct SupervisorHeartbeat {
  std::string schema;
  std::string actor;
  std::string service_id;
  int64_t credential_generation = 0;
  SupervisorCredentialAck credential_ack;
  std::string boot_nonce;
  int64_t process_generation = 0;
  std::string bootstrap_version;
  bool safe_update_capable = false;
  bool drain_eligible = false;
  int64_t active_release_id = 0;
  std::string active_release_digest;
  std::optional<int64_t> previous_release_id;
  std::string previous_release_digest;
  std::optional<int64_t> active_command_id;
  uint64_t state_schema = 0;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::string service_status;
  std::string update_state;
  std::map<std::string, bool> capabilities;
  bool operator==(const SupervisorHeartbeat&) const = default;
};

// The supervisor's interface to the control plane.
class SupervisorControl {
 public:
  virtual ~SupervisorControl() = default;
  virtual base::Status Heartbeat(const base::Context& ctx, const SupervisorHeartbeat& hb) = 0;
  virtual base::Status ReconcileTerminal(const base::Context& ctx, const control::TerminalReport& report) = 0;
  virtual base::Result<control::Lease> RenewLease(const base::Context& ctx, std::string_view key,
                                                  const control::LeaseRef& ref) = 0;
  virtual base::Status ReportPhase(const base::Context& ctx, const control::PhaseReport& report) = 0;
  virtual base::Status ReportTerminal(const base::Context& ctx, const control::TerminalReport& report) = 0;
};

// The part of the typed update client that the remote control needs.
class SupervisorUpdateClient {
 public:
  virtual ~SupervisorUpdateClient() = default;
  virtual base::Result<control::RuntimeHeartbeatAck> PostHeartbeat(const base::Context& ctx,
                                                                   const control::RuntimeHeartbeatRequest& r) = 0;
  virtual base::Status ReconcileTerminal(const base::Context& ctx, const control::TerminalReport& report) = 0;
  virtual base::Result<control::Lease> RenewLease(const base::Context& ctx, std::string_view key,
                                                  const control::LeaseRef& ref) = 0;
  virtual base::Status ReportPhase(const base::Context& ctx, const control::PhaseReport& report) = 0;
  virtual base::Status ReportTerminal(const base::Context& ctx, const control::TerminalReport& report) = 0;
};

// The typed update client seen through SupervisorUpdateClient.
std::shared_ptr<SupervisorUpdateClient> SupervisorClientOf(std::shared_ptr<control::UpdateClient> client);

// A thin layer over the update client; the heartbeat is mapped onto the
// typed heartbeat request and its acknowledgement is dropped.
class RemoteSupervisorControl : public SupervisorControl {
 public:
  explicit RemoteSupervisorControl(std::shared_ptr<SupervisorUpdateClient> client) : client(std::move(client)) {}
  base::Status Heartbeat(const base::Context& ctx, const SupervisorHeartbeat& hb) override;
  base::Status ReconcileTerminal(const base::Context& ctx, const control::TerminalReport& report) override;
  base::Result<control::Lease> RenewLease(const base::Context& ctx, std::string_view key,
                                          const control::LeaseRef& ref) override;
  base::Status ReportPhase(const base::Context& ctx, const control::PhaseReport& report) override;
  base::Status ReportTerminal(const base::Context& ctx, const control::TerminalReport& report) override;

  std::shared_ptr<SupervisorUpdateClient> client;
};

// "supervisor update client is not configured" without a client.
base::Result<std::shared_ptr<RemoteSupervisorControl>> NewRemoteSupervisorControl(
    std::shared_ptr<SupervisorUpdateClient> client);

// The typed heartbeat request a supervisor heartbeat becomes.
control::RuntimeHeartbeatRequest HeartbeatRequestOf(const SupervisorHeartbeat& hb);

struct SupervisorRuntimeConfig {
  std::string agent_id;
  int64_t credential_generation = 0;
  std::string boot_nonce;
  int64_t process_generation = 0;
  std::string bootstrap_version;
  std::string channel;
  std::string os;
  std::string arch;
  std::shared_ptr<SupervisorControl> control;
  std::shared_ptr<control::Outbox> outbox;  // none: actor "supervisor" under the instance root
  Duration poll_interval{0};                // 0 or less: 1 s
  Duration heartbeat_interval{0};           // 0 or less: 30 s
  Duration lease_renew_interval{0};         // 0 or less: 60 s
};

// Makes one control-plane call and returns the answer body to record.
using DurableSender = std::function<base::Result<std::string>()>;

class SupervisorRuntime : public ControlLoop {
 public:
  SupervisorRuntime(const SupervisorRuntime&) = delete;
  SupervisorRuntime& operator=(const SupervisorRuntime&) = delete;

  base::Status Run(const base::Context& ctx) override;
  base::Status Step(const base::Context& ctx, int64_t command_id) override { return RuntimeStep(ctx, command_id); }

  base::Status Replay(const base::Context& ctx);
  base::Result<std::vector<int64_t>> ReadyCommands() const;
  base::Status RuntimeStep(const base::Context& ctx, int64_t id);
  base::Status Maintain(const base::Context& ctx, const update::HandoffPlan& plan);
  base::Status Heartbeat(const base::Context& ctx);
  std::string NextRenewKey(const update::HandoffPlan& plan);
  base::Result<control::Lease> Renew(const base::Context& ctx, const std::string& key, const update::HandoffPlan& plan);
  base::Status ReportPhase(const base::Context& ctx, std::string_view expected, std::string_view phase,
                           const update::HandoffPlan& plan);

  // Terminal outcome reporting.
  base::Status ConvergeTerminal(const base::Context& ctx, std::string_view local_phase,
                                const update::HandoffPlan& plan);
  base::Result<uint64_t> TerminalActivationGeneration(std::string_view local_phase,
                                                      const update::HandoffPlan& plan) const;
  base::Result<bool> ConfirmedTerminal(std::string_view local_phase, std::string_view terminal_phase,
                                       uint64_t generation, const update::HandoffPlan& plan) const;
  base::Status SendDurable(bool lease_bound, const DurableSender& sender, const control::Mutation& m);

  const SupervisorRuntimeConfig& config() const { return config_; }
  control::Outbox& outbox() { return *outbox_; }
  int64_t ActiveCommand() const { return active_command_.load(); }

 private:
  friend base::Result<std::unique_ptr<SupervisorRuntime>> NewSupervisorRuntime(Supervisor* supervisor,
                                                                               SupervisorRuntimeConfig config);
  SupervisorRuntime(Supervisor& supervisor, std::string root, SupervisorRuntimeConfig config);
  base::Result<control::ReplayAnswer> ReplaySend(const base::Context& ctx, const control::OutboxRecord& record);
  base::Status StepLocked(const base::Context& ctx, int64_t id, const VerifiedPlan& vp);

  Supervisor& supervisor_;
  const std::string instance_root_;
  SupervisorRuntimeConfig config_;
  std::shared_ptr<SupervisorControl> control_;
  std::shared_ptr<control::Outbox> outbox_;
  std::atomic<uint64_t> renew_sequence_{0};
  std::atomic<int64_t> active_command_{0};
};

// Checks the settings ("invalid supervisor runtime config"), fills the
// interval defaults, opens the outbox when none is given and makes sure the
// handoff inbox exists.
base::Result<std::unique_ptr<SupervisorRuntime>> NewSupervisorRuntime(Supervisor* supervisor,
                                                                      SupervisorRuntimeConfig config);

// The factory New takes: builds the runtime of the supervisor it is given.
ControlLoopFactory SupervisorRuntimeFactory(SupervisorRuntimeConfig config);

// ---- terminal outcome helpers

struct TerminalPhases {
  std::string terminal;  // what the control plane is told
  std::string expected;  // the last progress phase reported
};
// "local phase is not terminal: %s" for a phase outside the four.
base::Result<TerminalPhases> TerminalReportPhase(std::string_view operation, std::string_view local_phase);
// {"local_phase":..., "manifest_generation":...}
nlohmann::ordered_json TerminalPayload(std::string_view local_phase, uint64_t generation);
// SHA-256 (hexadecimal) of the payload's sorted, compact JSON bytes.
std::string RuntimePayloadDigest(const nlohmann::ordered_json& payload);
// The replay adapter: success is 200 with the body; a lease refusal of a
// lease-bound mutation is 409 with the error's text; anything else is the
// error itself.
base::Result<control::ReplayAnswer> RuntimeMutationStatus(const base::Status& call, bool lease_bound, std::string body);

}  // namespace agentx::bootstrap
