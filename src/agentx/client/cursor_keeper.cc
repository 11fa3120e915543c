#include "agentx/client/cursor_keeper.h"

#include <limits>

#include "base/sync.h"
#include "base/thread_name.h"

namespace agentx::client {

using base::Context;
using base::Error;
using base::Status;

CursorKeeper::CursorKeeper(std::shared_ptr<ResultCursorStore> store, std::shared_ptr<BackgroundTasks> background)
    : store_(std::move(store)), background_(std::move(background)) {
  if (store_) {
    flushed_.store(true);
    const int64_t v = store_->Load();
    last_.store(v);
    target_ = durable_ = v;
  }
}

void CursorKeeper::RaiseLast(int64_t v) {
  int64_t cur = last_.load();
  while (cur < v && !last_.compare_exchange_weak(cur, v)) {
  }
}

void CursorKeeper::ResetTracker() {
  std::lock_guard lk(mu_);
  unacked_.clear();
  acked_.clear();
}

void CursorKeeper::Track(int64_t cursor) {
  if (cursor <= 0) return;
  std::lock_guard lk(mu_);
  if (cursor > last_.load()) unacked_.insert(cursor);
}

void CursorKeeper::MarkAcked(int64_t cursor, uint64_t g) {
  if (cursor <= 0) return;
  bool start_writer = false;
  {
    std::lock_guard lk(mu_);
    const int64_t stored = last_.load();
    // Entries at or below the stored value hold nothing back any more (a
    // replay of reports an older session's writer has stored since).
    unacked_.erase(unacked_.begin(), unacked_.upper_bound(stored));
    acked_.erase(acked_.begin(), acked_.upper_bound(stored));
    if (cursor <= stored) return;
    auto it = unacked_.find(cursor);
    if (it == unacked_.end()) return;  // not taken by this session
    unacked_.erase(it);
    acked_.insert(cursor);
    // Cover acknowledged cursors only up to the lowest one still open,
    // whatever order they arrived or were acknowledged in.
    const int64_t lowest_open = unacked_.empty() ? std::numeric_limits<int64_t>::max() : *unacked_.begin();
    auto covered_end = acked_.lower_bound(lowest_open);
    if (covered_end == acked_.begin()) return;
    const int64_t watermark = *std::prev(covered_end);
    acked_.erase(acked_.begin(), covered_end);
    if (watermark <= stored) return;
    if (!store_) {
      RaiseLast(watermark);
      flushed_.store(false);
      return;
    }
    if (target_ < watermark) target_ = watermark;
    if (durable_ >= target_) {
      flushed_.store(writers_.empty() && !err_.has_value());
      return;
    }
    auto w = writers_.find(g);
    if (w != writers_.end()) {
      // The running writer of this generation picks the new target up.
      if (w->second < target_) w->second = target_;
      flushed_.store(false);
      changed_.notify_all();
      return;
    }
    writers_[g] = target_;
    flushed_.store(false);
    changed_.notify_all();
    start_writer = true;
  }
  if (!start_writer) return;
  const bool counted = hooks_.add_pending ? hooks_.add_pending(g) : false;
  background_->Go([this, g, counted] {
    base::NameThisThread("cursor-store");
    RunWriter(g, counted);
  });
}

bool CursorKeeper::FlushedLocked() const {
  const bool error_outstanding = err_.has_value() && durable_ < err_target_;
  return writers_.empty() && durable_ >= target_ && !error_outstanding;
}

void CursorKeeper::RunWriter(uint64_t g, bool counted) {
  for (;;) {
    int64_t t = 0;
    {
      std::lock_guard lk(mu_);
      int64_t& target = writers_[g];
      if (target < target_) target = target_;
      t = target;
    }
    Status st = store_->Store(Context::Background(), t);
    const auto stored_at = std::chrono::steady_clock::now();
    std::unique_lock lk(mu_);
    if (!st) {
      writers_.erase(g);
      std::optional<Error> err = st.error();
      if (durable_ >= t) {
        err.reset();
      } else if (t >= err_target_) {
        err_ = err;
        err_target_ = t;
      }
      // Once this writer is erased a Flush may return and the keeper go
      // away, so nothing of it is touched after the unlock.
      auto finish = hooks_.finish;
      flushed_.store(FlushedLocked());
      changed_.notify_all();
      lk.unlock();
      if (finish) finish(g, counted, err, t);
      return;
    }
    RaiseLast(t);
    if (durable_ < t) durable_ = t;
    if (err_ && durable_ >= err_target_) {
      err_.reset();
      err_target_ = 0;
    }
    changed_.notify_all();
    // Let acknowledgements gather before the next write; this writer stays
    // registered meanwhile, so a later acknowledgement of this generation
    // only raises its target. A Flush cuts the pause short.
    pause_.wait_until(lk, stored_at + store_interval_, [&] { return urgent_ > 0; });
    int64_t& target = writers_[g];
    if (target < target_) target = target_;
    if (t >= target) {
      writers_.erase(g);
      auto finish = hooks_.finish;
      flushed_.store(FlushedLocked());
      changed_.notify_all();
      lk.unlock();
      if (finish) finish(g, counted, std::nullopt, t);
      return;
    }
  }
}

void CursorKeeper::BeginHurry() {
  std::lock_guard lk(mu_);
  ++urgent_;
  pause_.notify_all();
}

void CursorKeeper::EndHurry() {
  std::lock_guard lk(mu_);
  --urgent_;
}

Status CursorKeeper::Flush(const Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!store_) {
    flushed_.store(false);
    return base::Fail(base::NewError("result cursor store required for quiesce"));
  }
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (!writers_.empty()) {
        flushed_.store(false);
        ++urgent_;
        pause_.notify_all();
        const bool idle = base::WaitWithContext(lk, changed_, ctx, [&] { return writers_.empty(); });
        --urgent_;
        if (!idle) return base::Fail(*ctx.Err());
      }
      if (durable_ < target_) {
        flushed_.store(false);
        if (err_ && durable_ < err_target_) return base::Fail(*err_);
        return base::Fail(
            base::Errorf("result cursor durability invariant 위반: durable={} target={} writers=0", durable_, target_));
      }
    }
    if (auto st = store_->Flush(ctx); !st) {
      flushed_.store(false);
      return st;
    }
    std::lock_guard lk(mu_);
    if (FlushedLocked()) {
      flushed_.store(true);
      return base::Ok();
    }
    flushed_.store(false);
  }
}

}  // namespace agentx::client
