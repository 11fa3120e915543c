// Keeps one claimed update command's lease alive while the agent prepares
// the update, refuses further stages when too little lease is left, and
// stops renewing once the supervisor has taken the command over.
//
// One runner per claimed command. Start, EnsureStageAllowed, AcceptHandoff,
// Stop and Wait are meant for the executor's task; the runner's own task
// renews in the background. The renewer is called without any lock held
// and must outlive the runner. A renewal that ends without an HTTP answer is
// repeated with the same idempotency key, at most once a second, until the
// lease has run out. Any other failure is final: it is latched and the
// lease-bound context returned by Start is cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agentx/control/timer.h"
#include "agentx/control/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace agentx::control {

class LeaseRenewer {
 public:
  virtual ~LeaseRenewer() = default;
  virtual base::Result<Lease> RenewLease(const base::Context& ctx, const LeaseRef& ref, std::string_view key) = 0;
};

// Below this much remaining lease no new stage starts.
inline constexpr std::chrono::seconds kLeaseStageMargin{30};

class LeaseRunner {
 public:
  ~LeaseRunner();  // Stop, then Wait
  LeaseRunner(const LeaseRunner&) = delete;
  LeaseRunner& operator=(const LeaseRunner&) = delete;

  // The first call starts renewing and returns the lease-bound context (a
  // child of `parent`); later calls return the same context.
  base::Context Start(const base::Context& parent);
  // Whether one more stage may start: ErrStaleLease after the handoff, a
  // failure already latched, or ErrExpired with 30 s or less of our lease left.
  base::Status EnsureStageAllowed();
  // Takes the control plane's receipt of the committed handoff.
  base::Status AcceptHandoff(std::string_view key, std::string_view fence_id, const HandoffReceipt& receipt);
  void Stop();
  void Wait();

 private:
  friend base::Result<std::unique_ptr<LeaseRunner>> NewLeaseRunnerForTest(LeaseRenewer*, std::string, LeaseClock,
                                                                          std::shared_ptr<TimerSource>, LeaseRef,
                                                                          Lease);
  // Timer and stop signalling, shared with pending timer callbacks so they
  // may outlive the runner. Its mutex is never held together with mu_.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;
    bool fired = false;
    bool stopped = false;
  };

  LeaseRunner(LeaseRenewer* renewer, std::string key, LeaseClock now, std::shared_ptr<TimerSource> after, LeaseRef ref,
              Lease lease);
  void Loop();
  void Arm(std::chrono::nanoseconds d);
  void Fail(const base::Error& err);
  void CloseStop();

  std::mutex mu_;
  LeaseRenewer* const renewer_;
  const LeaseRef ref_;
  Lease lease_;
  std::string key_;
  const LeaseClock now_;
  const std::shared_ptr<TimerSource> after_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::once_flag once_;
  base::Event done_;
  bool started_ = false;
  std::optional<base::Error> err_;
  bool supervisor_owned_ = false;
  std::string accepted_key_;    // of the accepted handoff
  std::string accepted_fence_;  // of the accepted handoff
  std::jthread task_;
};

// Builds a runner (tests pass virtual time; production passes base::Now and
// NewSystemTimerSource()). `first_key` is used by the first renewal.
base::Result<std::unique_ptr<LeaseRunner>> NewLeaseRunnerForTest(LeaseRenewer* renewer, std::string first_key,
                                                                 LeaseClock now, std::shared_ptr<TimerSource> after,
                                                                 LeaseRef ref, Lease lease);

// The lease sentinel a renewal error stands for: ErrStaleLease, ErrConflict,
// ErrExpired, ErrBoundExceeded or ErrTransportUnknown (bare), tested in that
// order; anything else counts as an unknown outcome
// ("transport unknown: lease renew").
base::Error NormalizeLeaseRenewError(const base::Error& err);

// ErrStaleLease unless `lease` belongs to `ref` with UTC times in order.
base::Status ValidateRunnerLease(const LeaseRef& ref, const Lease& lease);
// How long until two thirds of the lease period have passed (0 when due).
std::chrono::nanoseconds RenewalDelay(base::Time now, const Lease& lease);

}  // namespace agentx::control
