// Coordinator: drains every barrier of the relay in a fixed order and
// resumes them together.
//
// The barriers are borrowed: they must outlive the coordinator. One
// operation (quiesce or resume) runs at a time; a second one started
// meanwhile fails at once instead of waiting. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "agentx/quiesce/barriers.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::quiesce {

// A quiesce's answer: a ticket (none when the operation never started) and
// the error, if any. A ticket comes back with an error too: the barriers
// stay paused and the ticket is what resumes them.
struct QuiesceOutcome {
  TicketPtr ticket;
  base::Status status;
};

// What the lifecycle needs of a coordinator; tests give a fake.
class RuntimeQuiescer {
 public:
  virtual ~RuntimeQuiescer() = default;
  virtual QuiesceOutcome BeginQuiesce(const base::Context& ctx, std::string_view reason) = 0;
  virtual base::Status Resume(const TicketPtr& ticket) = 0;
};

class Coordinator : public RuntimeQuiescer {
 public:
  // `pollers`: pollers first, then archivers. `gateway` may be null (every
  // quiesce then fails as not configured); null trackers are skipped.
  Coordinator(std::vector<PollerBarrier*> pollers, GatewayBarrier* gateway, std::vector<MutationTracker*> trackers);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Brings everything to rest, each wait bounded by `ctx`. Should a step
  // fail, the gateway session still gets closed and the barriers remain paused.
  QuiesceOutcome BeginQuiesce(const base::Context& ctx, std::string_view reason) override;
  // Restarts the barriers in two steps, and only once a session newer than
  // the drained one is up.
  base::Status Resume(const TicketPtr& ticket) override;
  // Resumes with a fresh ticket made of the given generations.
  base::Status ResumeGeneration(std::vector<uint64_t> generations, uint64_t drained_stream_generation);

  // The sum of every barrier's state now.
  Snapshot TakeSnapshot();

 private:
  bool BeginOperation();
  void EndOperation();
  base::Status Drain(const base::Context& ctx, std::string_view reason, std::vector<uint64_t>& generations);
  base::Status ResumeLocked(Ticket& ticket);

  const std::vector<PollerBarrier*> pollers_;
  GatewayBarrier* const gateway_;
  const std::vector<MutationTracker*> trackers_;

  std::mutex mu_;
  bool running_ = false;  // mu_
};

}  // namespace agentx::quiesce
