/*
 * Counts work in flight and stops new work under numbered pauses. After Pause, BeginWork refuses
 * and WaitIdle waits for the count to reach zero. Resuming has separate phases so that a caller
 * can lock several gates before lifting one: Acquire checks the generation and keeps the lock,
 * Commit lifts the pause, Release unlocks.
 */
#include "agentx/quiesce/pause_gate.h"

#include <utility>

#include "base/sync.h"

namespace agentx::quiesce {

PauseGate::PauseGate(Texts texts) : texts_(std::move(texts)) {}

PauseGate::PauseResult PauseGate::Pause() {
  std::lock_guard lk(mu_);
  PauseResult r;
  if (!paused_.load()) {
    ++generation_;
    paused_.store(true);
    r.started = true;
    changed_.notify_all();
  }
  // A repeated pause returns the same generation with `started` left unset.
  r.generation = generation_;
  return r;
}

bool PauseGate::BeginWork() {
  std::lock_guard lk(mu_);
  if (paused_.load()) return false;
  in_flight_.fetch_add(1);
  changed_.notify_all();
  return true;
}

void PauseGate::EndWork() {
  std::lock_guard lk(mu_);
  if (in_flight_.load() > 0) {
    in_flight_.fetch_sub(1);
  } else {
    // The count stays at 0 and the error is kept for good; further ones are joined to it.
    base::Error err(texts_.work_underflow);
    invariant_err_ = invariant_err_ ? *base::Join({*invariant_err_, err}) : err;
  }
  changed_.notify_all();
}

base::Status PauseGate::WaitIdle(const base::Context& ctx, uint64_t generation) {
  std::unique_lock lk(mu_);
  std::optional<base::Status> result;
  base::WaitWithContext(lk, changed_, ctx, [&] {
    // A lost pause is reported ahead of a recorded error, and that error ahead of idleness.
    if (!paused_.load() || generation_ != generation) {
      result = base::Fail(base::Error(texts_.generation_mismatch));
    } else if (invariant_err_) {
      result = base::Fail(*invariant_err_);
    } else if (in_flight_.load() == 0) {
      result = base::Ok();
    }
    return result.has_value();
  });
  if (result) return *result;
  return base::Fail(*ctx.Err());
}

base::Status PauseGate::Acquire(uint64_t generation) {
  // Stays locked on success; the caller must then call Release.
  mu_.lock();
  if (paused_.load() && generation_ == generation) return base::Ok();
  const uint64_t current = generation_;
  mu_.unlock();
  return base::Fail(base::Error(texts_.stale_generation(generation, current)));
}

void PauseGate::Commit() {
  // Needs the lock taken by Acquire.
  paused_.store(false);
  changed_.notify_all();
}

void PauseGate::Release() { mu_.unlock(); }

base::Status PauseGate::Resume(uint64_t generation) {
  if (auto st = Acquire(generation); !st) return st;
  Commit();
  Release();
  return base::Ok();
}

std::optional<uint64_t> PauseGate::PausedGeneration() const {
  std::lock_guard lk(mu_);
  if (!paused_.load()) return std::nullopt;
  return generation_;
}

base::Status PauseGate::CheckInvariant() const {
  std::lock_guard lk(mu_);
  if (invariant_err_) return base::Fail(*invariant_err_);
  return base::Ok();
}

}  // namespace agentx::quiesce
