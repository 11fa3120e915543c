// The poller's side of a lossless quiesce: pause generations, poll claims,
// waiting for idleness, the durable flush and the quiesce snapshot.
#include <fmt/format.h>

#include "agentx/poller/poller.h"
#include "base/sync.h"

namespace agentx::poller {

uint64_t Poller::BeginPause(std::string_view reason) {
  std::lock_guard lk(pause_mu_);
  if (!paused_.load()) {
    ++pause_generation_;
    paused_.store(true);
    logger_.Warn("폴링 일시정지", {{"reason", reason}, {"generation", pause_generation_}});
  }
  return pause_generation_;
}

bool Poller::BeginPollClaim() {
  std::lock_guard lk(pause_mu_);
  if (paused_.load()) return false;
  ++active_poll_claims_;
  idle_changed_.notify_all();
  return true;
}

void Poller::EndPollClaim() {
  std::lock_guard lk(pause_mu_);
  if (active_poll_claims_ > 0) {
    --active_poll_claims_;
  } else {
    base::Error err("poll claim counter underflow");
    pause_invariant_err_ = pause_invariant_err_ ? *base::Join({*pause_invariant_err_, err}) : err;
  }
  idle_changed_.notify_all();
}

base::Status Poller::WaitIdle(const base::Context& ctx, uint64_t generation) {
  std::unique_lock lk(pause_mu_);
  for (;;) {
    if (!paused_.load() || pause_generation_ != generation) {
      return base::Fail(base::Error("poller pause generation 불일치"));
    }
    if (pause_invariant_err_) return base::Fail(*pause_invariant_err_);
    if (active_poll_claims_ == 0) return base::Ok();
    const uint64_t gen = pause_generation_;
    const int64_t claims = active_poll_claims_.load();
    bool changed = base::WaitWithContext(lk, idle_changed_, ctx, [&] {
      return !paused_.load() || pause_generation_ != gen || active_poll_claims_ != claims ||
             pause_invariant_err_.has_value();
    });
    if (!changed) return base::Fail(*ctx.Err());
  }
}

base::Status Poller::AcquireGeneration(uint64_t generation) {
  pause_mu_.lock();
  if (paused_.load() && pause_generation_ == generation) return base::Ok();
  const uint64_t current = pause_generation_;
  pause_mu_.unlock();
  return base::Fail(base::Errorf("stale poller resume generation={} current={}", generation, current));
}

void Poller::CommitGeneration() {
  paused_.store(false);
  idle_changed_.notify_all();
}

void Poller::ReleaseGeneration() { pause_mu_.unlock(); }

base::Status Poller::ResumeGeneration(uint64_t generation) {
  if (auto st = AcquireGeneration(generation); !st) return st;
  CommitGeneration();
  ReleaseGeneration();
  logger_.Info("폴링 재개", {{"generation", generation}});
  return base::Ok();
}

base::Status Poller::Resume() {
  uint64_t generation;
  {
    std::lock_guard lk(pause_mu_);
    if (!paused_.load()) return base::Ok();
    generation = pause_generation_;
  }
  return ResumeGeneration(generation);
}

base::Status Poller::Flush(const base::Context& ctx) {
  {
    std::lock_guard lk(pause_mu_);
    if (pause_invariant_err_) return base::Fail(*pause_invariant_err_);
  }
  {
    // Sent records still being retried are tried once more now, and waited
    // for: a process that ends without them would send those rows again.
    std::unique_lock lk(settle_mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [key, item] : settle_) item.due = std::min(item.due, now);
    settle_cv_.notify_all();
    while (!settle_.empty() || settle_busy_ != 0) {
      if (ctx.Done()) {
        return base::Fail(base::Errorf("GW 전송 완료 기록 미완료: count={}: {}", settle_.size(), ctx.Err()->Message()));
      }
      settle_cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
  }
  if (auto st = batcher::FlushWrites(write_batcher_.get(), ctx); !st) return st;
  if (journal_) {
    if (auto st = journal_->Flush(ctx); !st) return st;
  }
  journal_flushed_.store(true);
  return base::Ok();
}

quiesce::Snapshot Poller::QuiesceSnapshot() {
  quiesce::Snapshot s;
  // No pause_mu_ here: a resume holds it across calls.
  s.poll_claims = active_poll_claims_.load();
  batcher::LedgerSnapshot l = batcher::SnapshotOf(write_batcher_.get());
  s.db_queued = l.queued;
  s.db_in_flight = l.in_flight;
  s.db_transactions = l.transactions;
  s.journal_flushed = journal_ == nullptr || journal_flushed_.load();
  s.claims_held = HeldClaimCount();
  return s;
}

}  // namespace agentx::poller
