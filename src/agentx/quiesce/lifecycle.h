// RuntimeQuiesceLifecycle: the agent-wide gate in front of the coordinator;
// it remembers whether the relay is held still at the moment.
//
// One quiesce at a time; while one is in force, connection attempts made
// through ConnectIfAllowed are refused unless a resume has allowed
// reconnection; the ticket is held here and resumed only after a later
// gateway session than the one drained has become ready. BeginQuiesce (an
// update or a drain) resumes by itself when the quiesce fails; BeginPause (a
// pause or a shutdown) leaves a failed quiesce in force.
//
// Locks, always taken in this order: op_mu_ (whole operation), connect_gate_
// (held alone while a quiesce starts; held jointly around each connection
// attempt), mu_ (the held ticket). The executor must outlive the lifecycle.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "agentx/quiesce/coordinator.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::quiesce {

// Waits until a gateway session newer than the generation is ready.
using FreshReadyWaiter = std::function<base::Status(const base::Context&, uint64_t)>;

class RuntimeQuiesceLifecycle {
 public:
  // `recovery_timeout` <= 0 means 10 s.
  RuntimeQuiesceLifecycle(RuntimeQuiescer* executor, FreshReadyWaiter wait_fresh_ready,
                          std::chrono::nanoseconds recovery_timeout);
  RuntimeQuiesceLifecycle(const RuntimeQuiesceLifecycle&) = delete;
  RuntimeQuiesceLifecycle& operator=(const RuntimeQuiesceLifecycle&) = delete;

  // Recovering: a failed quiesce is resumed on a fresh session at once.
  QuiesceOutcome BeginQuiesce(const base::Context& ctx, std::string_view reason) { return Begin(ctx, reason, true); }
  // Not recovering: a failed quiesce stays in force until Resume.
  QuiesceOutcome BeginPause(const base::Context& ctx, std::string_view reason) { return Begin(ctx, reason, false); }

  // Resumes the held ticket once a fresh session is ready (reconnection is
  // allowed meanwhile); waits at most as long as `ctx`.
  base::Status Resume(const base::Context& ctx);

  // Calls `connect` once if no quiesce is in force. Returns (false, ok)
  // when it was not allowed to, else (true, whatever `connect` returned).
  std::pair<bool, base::Status> ConnectIfAllowed(const std::function<base::Status()>& connect);

  bool IsQuiescing() const { return quiescing_.load(); }
  bool ReconnectAllowed() const { return reconnect_allowed_.load(); }
  TicketPtr HeldTicket() const;

 private:
  QuiesceOutcome Begin(const base::Context& ctx, std::string_view reason, bool recover);
  base::Status ResumeTicket(const base::Context& ctx, const TicketPtr& ticket);

  RuntimeQuiescer* const executor_;
  const FreshReadyWaiter wait_fresh_ready_;
  const std::chrono::nanoseconds recovery_timeout_;

  std::atomic<bool> quiescing_{false};
  std::atomic<bool> reconnect_allowed_{false};
  std::mutex op_mu_;
  std::shared_mutex connect_gate_;
  mutable std::mutex mu_;
  TicketPtr ticket_;  // mu_
};

}  // namespace agentx::quiesce
