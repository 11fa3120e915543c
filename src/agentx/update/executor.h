// What the agent does, under its supervisor, to update itself: a pass takes
// an update command (or picks up one whose outbox records are unanswered),
// renews its lease, puts the checked release into the handoff inbox, quiesces the
// relay, has the supervisor prepare the handoff, commits it to the control
// plane and publishes the plan and ready marker.
//
// Every state-changing control-plane call is first recorded in the child
// outbox and closed by a receipt; after a crash or a missing answer, the next
// pass starts by replaying whatever is still open.
//
// Thread-safety: only one caller may be inside ExecuteAvailable; the
// lease runner's renewals run beside it and write through the same outbox,
// which serialises its writes. All collaborators must outlive the executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agentx/control/lease_runner.h"
#include "agentx/control/outbox.h"
#include "agentx/control/timer.h"
#include "agentx/control/update_client.h"
#include "agentx/control/wire.h"
#include "agentx/release/trust_policy.h"
#include "agentx/update/bootstrap_client.h"
#include "agentx/update/inbox.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::update {

// A quiesce in force. ValidateZero requires every counter of its snapshot
// to be zero.
class QuiesceTicket {
 public:
  virtual ~QuiesceTicket() = default;
  virtual base::Status ValidateZero() const = 0;
};

// What BeginQuiesce hands back: it may wrap no ticket at all (a quiesce
// that failed to begin), and is still what a resume is asked with.
struct QuiesceTicketHandle {
  std::shared_ptr<QuiesceTicket> ticket;
};
using QuiesceHandlePtr = std::shared_ptr<QuiesceTicketHandle>;

// The relay's quiesce as the executor sees it.
class Quiescer {
 public:
  virtual ~Quiescer() = default;
  // The handle (possibly null) and the error of beginning.
  virtual std::pair<QuiesceHandlePtr, base::Status> BeginQuiesce(const base::Context& ctx, std::string_view reason) = 0;
  virtual base::Status ResumeAfterFreshReady(const base::Context& ctx, const QuiesceHandlePtr& handle) = 0;
};

struct ChildExecutorConfig {
  std::string agent_id;
  std::string service_id;
  int64_t credential_generation = 0;
  std::string boot_nonce;
  int64_t process_generation = 0;
  control::ReleaseRef current;
  uint64_t current_state_schema = 0;
  std::string channel;
  std::string os;
  std::string arch;
  std::string bootstrap_version;
  release::TrustPolicy trust_policy;
};

enum ExecutionDisposition : int {
  DispositionNone = 0,       // nothing prepared; the agent runs on
  DispositionPrepared = 1,   // handoff committed, marker written: stop with 42
  DispositionReconcile = 2,  // a command's state is not known here: stop executing
};

struct ExecutionOutcome {
  ExecutionDisposition disposition = DispositionNone;
  control::Claim claim;                            // id 0 when there was none
  std::optional<control::HandoffReceipt> receipt;  // with DispositionPrepared
  std::optional<ReadyMarker> marker;               // with DispositionPrepared
  std::optional<base::Error> err;
};

// The outcome and the error result of one execution.
struct Execution {
  ExecutionOutcome outcome;
  std::optional<base::Error> error;
};

// Test seams of the lease runner: clock and timers (production: the system's).
struct ExecutorOptions {
  control::LeaseClock clock;
  std::shared_ptr<control::TimerSource> timers;
};

class ChildExecutor;

// The lease runner's renewer: every renewal is recorded in the outbox first.
class DurableLeaseRenewer : public control::LeaseRenewer {
 public:
  explicit DurableLeaseRenewer(ChildExecutor* e) : e_(e) {}
  base::Result<control::Lease> RenewLease(const base::Context& ctx, const control::LeaseRef& ref,
                                          std::string_view key) override;

 private:
  ChildExecutor* e_;
};

class ChildExecutor {
 public:
  ChildExecutor(const ChildExecutor&) = delete;
  ChildExecutor& operator=(const ChildExecutor&) = delete;

  // Runs one pass at most. `claim_allowed` gates only new claims; a command
  // recovered by the replay is carried on regardless.
  Execution ExecuteAvailable(const base::Context& ctx, bool claim_allowed);
  Execution ExecuteOnce(const base::Context& ctx) { return ExecuteAvailable(ctx, true); }
  // Whether the outbox holds records without receipt.
  base::Result<bool> HasPending();

  const ChildExecutorConfig& config() const { return cfg_; }

 private:
  friend base::Result<std::unique_ptr<ChildExecutor>> NewChildExecutor(control::UpdateControl*, control::Outbox*,
                                                                       HandoffWriter*, Quiescer*, BootstrapHandoff*,
                                                                       ChildExecutorConfig, ExecutorOptions);
  friend class DurableLeaseRenewer;
  ChildExecutor(control::UpdateControl* c, control::Outbox* o, HandoffWriter* w, Quiescer* q, BootstrapHandoff* b,
                ChildExecutorConfig cfg, ExecutorOptions opt);

  struct Replayed {
    std::optional<control::Claim> claim;
    bool claim_seen = false;
    base::Status status;
  };

  Execution Run(const base::Context& ctx, const control::Claim& claim);
  base::Result<control::Claim> TakeClaim(const base::Context& ctx);
  base::Status ValidateClaim(const control::Claim& c) const;
  base::Status ValidateTargetDescriptor(const control::DescriptorBundle& b, const control::Claim& c) const;
  control::LeaseRef LeaseRefOf(const control::Claim& c) const;
  control::HandoffRequest HandoffRequest(const control::Claim& c, const std::string& fence) const;
  HandoffPlan PlanOf(const control::Claim& c, const control::HandoffReceipt& r) const;

  base::Status ReportPhase(const base::Context& ctx, std::string_view expected, std::string_view phase,
                           std::string_view fence, const control::Claim& c);
  base::Status ReportTerminal(const base::Context& ctx, std::string_view terminal, const base::Error& cause,
                              const control::Claim& c);
  Execution PreHandoffFailure(const base::Context& ctx, const QuiesceHandlePtr* handle, const base::Error& cause,
                              const control::Claim& c);
  Execution ConvergeHandoff(const base::Context& ctx, const QuiesceHandlePtr& handle, const StagedHandoff& staged,
                            control::LeaseRunner& runner, const std::string& fence, const control::Claim& c,
                            const control::OutboxRecord& record, const std::string& key);
  Execution PublishSupervisorOutcome(const base::Context& ctx, const StagedHandoff& staged, const control::Claim& c,
                                     const control::HandoffReceipt& r);
  Replayed ReplayPending(const base::Context& ctx);
  base::Result<control::ReplayAnswer> ReplaySend(const base::Context& ctx, const control::OutboxRecord& r,
                                                 Replayed& state);

  control::UpdateControl* const control_;
  control::Outbox* const outbox_;
  HandoffWriter* const writer_;
  Quiescer* const quiescer_;
  BootstrapHandoff* const bootstrap_;
  const ChildExecutorConfig cfg_;
  const ExecutorOptions opt_;
  DurableLeaseRenewer renewer_{this};
};

// Checks that all five collaborators are present ("child update executor
// 미구성"), the configuration ("invalid child executor config") and the
// current release ("invalid current release: <cause>").
base::Result<std::unique_ptr<ChildExecutor>> NewChildExecutor(control::UpdateControl* control, control::Outbox* outbox,
                                                              HandoffWriter* writer, Quiescer* quiescer,
                                                              BootstrapHandoff* bootstrap, ChildExecutorConfig config,
                                                              ExecutorOptions options = {});

// The only error texts that leave the agent in a terminal report.
std::string SanitizeExecutionError(const std::optional<base::Error>& err);

}  // namespace agentx::update
