// The poller's side of a lossless quiesce: its pause gate (poll claims,
// generations, waiting for idleness), the durable flush and the quiesce
// snapshot.
#include <fmt/format.h>

#include "agentx/poller/poller.h"

namespace agentx::poller {

quiesce::PauseGate::Texts Poller::PauseTexts() {
  return {.generation_mismatch = "poller pause generation 불일치",
          .work_underflow = "poll claim counter underflow",
          .stale_generation = [](uint64_t requested, uint64_t current) {
            return fmt::format("stale poller resume generation={} current={}", requested, current);
          }};
}

uint64_t Poller::BeginPause(std::string_view reason) {
  const quiesce::PauseGate::PauseResult r = pause_gate_.Pause();
  if (r.started) logger_.Warn("폴링 일시정지", {{"reason", reason}, {"generation", r.generation}});
  return r.generation;
}

bool Poller::BeginPollClaim() { return pause_gate_.BeginWork(); }

void Poller::EndPollClaim() { pause_gate_.EndWork(); }

base::Status Poller::WaitIdle(const base::Context& ctx, uint64_t generation) {
  return pause_gate_.WaitIdle(ctx, generation);
}

base::Status Poller::AcquireGeneration(uint64_t generation) { return pause_gate_.Acquire(generation); }

void Poller::CommitGeneration() { pause_gate_.Commit(); }

void Poller::ReleaseGeneration() { pause_gate_.Release(); }

base::Status Poller::ResumeGeneration(uint64_t generation) {
  if (auto st = pause_gate_.Resume(generation); !st) return st;
  logger_.Info("폴링 재개", {{"generation", generation}});
  return base::Ok();
}

base::Status Poller::Resume() {
  const std::optional<uint64_t> generation = pause_gate_.PausedGeneration();
  if (!generation) return base::Ok();
  return ResumeGeneration(*generation);
}

base::Status Poller::Flush(const base::Context& ctx) {
  if (auto st = pause_gate_.CheckInvariant(); !st) return st;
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
  // The gate's count is read without its lock, which a resume may hold
  // across calls.
  s.poll_claims = pause_gate_.InFlight();
  batcher::LedgerSnapshot l = batcher::SnapshotOf(write_batcher_.get());
  s.db_queued = l.queued;
  s.db_in_flight = l.in_flight;
  s.db_transactions = l.transactions;
  s.journal_flushed = journal_ == nullptr || journal_flushed_.load();
  s.claims_held = HeldClaimCount();
  return s;
}

}  // namespace agentx::poller
