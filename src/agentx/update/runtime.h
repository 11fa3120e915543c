// The safe-update runtime a supervised agent runs beside the relay: one
// task posts typed heartbeats, another runs the update executor when a
// heartbeat permits it or unanswered outbox records wait, and
// StabilitySample serves the supervisor's health checks.
//
// Start hands back a queue that yields at most one execution outcome (a
// prepared handoff or one that needs reconciliation) and is then closed.
// The tasks stop once Start's context is cancelled or after the outcome is
// handed over; they hold the runtime alive themselves (shared ownership), so
// nothing needs joining at shutdown.
//
// Thread-safety: StabilitySample may be called from any thread; the rest is
// driven by the runtime's own tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentx/control/wire.h"
#include "agentx/update/executor.h"
#include "agentx/update/identity.h"
#include "agentx/update/probation.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"

namespace agentx::update {

// The agent's status as the heartbeat reports it.
struct RuntimeStatus {
  std::string service_status = "running";
  bool gateway_ok = false;
  bool customer_db_ok = false;
  int64_t journal_pending_count = 0;
  std::optional<control::WireTime> last_poll_at;
  std::optional<control::WireTime> last_report_replay_at;
  std::string last_error;
};

struct SafeUpdateRuntimeSettings {
  std::function<base::Result<control::RuntimeHeartbeatAck>(const base::Context&,
                                                           const control::RuntimeHeartbeatRequest&)>
      heartbeat;
  std::function<Execution(const base::Context&, bool claim_allowed)> execute;
  std::function<base::Result<bool>()> has_pending;
  control::RuntimeHeartbeatRequest heartbeat_template;
  std::function<RuntimeStatus(const base::Context&)> status;
  std::function<bool()> gateway_ready;
  std::function<bool()> drain_eligible;  // always true when missing
  std::chrono::nanoseconds heartbeat_interval{0};
  std::chrono::nanoseconds command_interval{0};
  std::optional<base::log::Logger> logger;  // the default logger when missing
};

using OutcomeQueue = base::BoundedQueue<ExecutionOutcome>;

class SafeUpdateRuntime : public std::enable_shared_from_this<SafeUpdateRuntime> {
 public:
  explicit SafeUpdateRuntime(SafeUpdateRuntimeSettings s);
  SafeUpdateRuntime(const SafeUpdateRuntime&) = delete;
  SafeUpdateRuntime& operator=(const SafeUpdateRuntime&) = delete;

  // Starts the heartbeat, executor and joiner tasks; a second call returns
  // a closed queue and starts nothing.
  std::shared_ptr<OutcomeQueue> Start(const base::Context& ctx);
  // Waits for the first heartbeat result, then: alive, the gateway state and
  // whether the last heartbeat was acknowledged.
  base::Result<StabilitySample> Sample(const base::Context& ctx);

  std::string UpdateState() const;
  bool HeartbeatAcknowledged() const { return heartbeat_ack_.load(); }

 private:
  void HeartbeatLoop(const base::Context& ctx);
  std::optional<ExecutionOutcome> ExecutorLoop(const base::Context& ctx);
  void RecordAck(const base::Result<control::RuntimeHeartbeatAck>& ack);
  control::RuntimeHeartbeatRequest BuildRequest(const base::Context& ctx);
  void SetState(const char* s);

  const SafeUpdateRuntimeSettings s_;
  const base::log::Logger logger_;
  std::atomic<bool> heartbeat_ack_{false};
  std::atomic<bool> eligible_{false};
  std::atomic<int64_t> pending_{0};
  std::atomic<bool> started_{false};
  mutable std::mutex state_mu_;
  std::string state_ = "idle";
  base::Event observed_;
  std::once_flag observe_once_;
  base::Signal wake_;
  std::mutex mu_;
  int64_t command_id_ = 0;  // mu_
};

// "safe update runtime is not fully configured" when a required setting is
// missing or an interval is not above 0.
base::Result<std::shared_ptr<SafeUpdateRuntime>> NewSafeUpdateRuntime(SafeUpdateRuntimeSettings s);

}  // namespace agentx::update
