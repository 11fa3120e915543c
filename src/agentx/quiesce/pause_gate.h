// The pause gate of a quiescing barrier (the poll loop, the history
// archiver): units of work start only while the gate is open, each pause
// opens a new numbered generation, and only that generation may lift it.
//
// Thread-safety: every method may be called from any thread. Acquire returns
// holding the gate's lock on success; Commit may then be called, and Release
// must follow on the same thread. While it is held, BeginWork and Pause
// block, which is what lets a coordinator check several gates before it
// opens any of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace agentx::quiesce {

class PauseGate {
 public:
  // The owner's error texts.
  struct Texts {
    // WaitIdle for a generation that is no longer the paused one.
    std::string generation_mismatch;
    // EndWork without a matching BeginWork.
    std::string work_underflow;
    // Acquire for a generation that is not the paused one.
    std::function<std::string(uint64_t requested, uint64_t current)> stale_generation;
  };

  struct PauseResult {
    uint64_t generation = 0;
    bool started = false;  // false: the gate was already paused
  };

  explicit PauseGate(Texts texts);
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  // Closes the gate under a new generation unless it is already closed; the
  // generation in force either way.
  PauseResult Pause();

  // A unit of work: false when paused (the unit is skipped). EndWork ends a
  // unit that BeginWork admitted; one too many is recorded as a sticky
  // bookkeeping error rather than going below zero.
  bool BeginWork();
  void EndWork();

  // Blocks until no admitted unit is running, as long as `generation` stays
  // the paused one; fails with the mismatch text once it is not, with the
  // bookkeeping error, or with the context's error.
  base::Status WaitIdle(const base::Context& ctx, uint64_t generation);

  // Two-step resume: Acquire checks that `generation` is the paused one and
  // keeps the lock; Commit opens the gate; Release drops the lock.
  base::Status Acquire(uint64_t generation);
  void Commit();
  void Release();
  // Acquire + Commit + Release.
  base::Status Resume(uint64_t generation);

  // The paused generation, or none when open.
  std::optional<uint64_t> PausedGeneration() const;
  // Lock-free reads: they never wait behind a held Acquire.
  bool Paused() const { return paused_.load(); }
  int64_t InFlight() const { return in_flight_.load(); }
  // The recorded bookkeeping error, if any.
  base::Status CheckInvariant() const;

 private:
  const Texts texts_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // any change of the fields below
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> in_flight_{0};         // written under mu_
  uint64_t generation_ = 0;                   // mu_
  std::optional<base::Error> invariant_err_;  // mu_
};

}  // namespace agentx::quiesce
