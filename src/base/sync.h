// Small synchronisation primitives, each waitable together with a Context.
//
// A wait that ends because the context ended returns the context's error.
// All members are thread-safe unless a comment says otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Waits on `cv` under `lk` until `pred` holds or `ctx` ends (or `until`
// passes). Returns true when pred holds.
template <typename Pred>
bool WaitWithContext(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Context& ctx, Pred pred,
                     std::optional<Clock::time_point> until = std::nullopt) {
  std::mutex* m = lk.mutex();
  for (;;) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    if (until && Clock::now() >= *until) return false;
    // The callback takes the same mutex, so a wake-up cannot be lost between
    // checking the context and sleeping. It is registered and unregistered
    // with the mutex released: OnDone runs it at once on this thread when the
    // context has just ended, and unregistering waits for a callback that is
    // running elsewhere, which may be waiting for the mutex.
    lk.unlock();
    CancelCallback cb = ctx.OnDone([m, &cv] {
      std::lock_guard g(*m);
      cv.notify_all();
    });
    lk.lock();
    bool timed_out = false;
    while (!pred() && !ctx.Done()) {
      if (!until) {
        cv.wait(lk);
      } else if (cv.wait_until(lk, *until) == std::cv_status::timeout) {
        timed_out = true;
        break;
      }
    }
    lk.unlock();
    cb.Reset();
    lk.lock();
    // The state may have moved while the mutex was released: look again.
    if (timed_out) return pred();
  }
}

// Set once; wakes every waiter. Never reset.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // Ok once set; the context's error when it ends first.
  Status Wait(const Context& ctx) const;
  // True when set before the time passed.
  bool WaitFor(Clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A notification that is fired and renewed: waiters take the current
// generation and wait for it to move on.
class Broadcast {
 public:
  uint64_t Generation() const;
  void Notify();
  // Waits until the generation differs from `seen`.
  Status WaitChange(const Context& ctx, uint64_t seen) const;
  // Same, bounded; true when it changed.
  bool WaitChangeFor(uint64_t seen, Clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t gen_ = 0;
};

// Capacity-one signal: signals before a take coalesce into one wake-up.
class Signal {
 public:
  void Notify();
  // Takes a pending signal without waiting.
  bool TryTake();
  // Waits for a signal and takes it.
  Status Take(const Context& ctx);
  // Same, bounded: true when a signal was taken.
  bool TakeFor(const Context& ctx, Clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Bounded FIFO with close. After Close, Push fails and Pop drains what is
// left, then reports closed.
extern const Error& ErrQueueClosed();  // "queue closed"

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full. Fails with ErrQueueClosed() or the context's error.
  Status Push(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    bool ok = WaitWithContext(lk, not_full_, ctx, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return Fail(ErrQueueClosed());
    if (!ok) return Fail(*ctx.Err());
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return Ok();
  }
  // Never blocks; false when full or closed.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Blocks while empty and open. Fails with ErrQueueClosed() once closed
  // and drained, or with the context's error.
  Result<T> Pop(const Context& ctx) {
    std::unique_lock lk(mu_);
    bool ok = WaitWithContext(lk, not_empty_, ctx, [&] { return closed_ || !q_.empty(); });
    if (!q_.empty()) {
      T v = std::move(q_.front());
      q_.pop_front();
      not_full_.notify_one();
      return v;
    }
    if (closed_) return Fail(ErrQueueClosed());
    (void)ok;
    return Fail(*ctx.Err());
  }
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

// One-shot result slot: the first Set wins, every waiter sees it.
template <typename T>
class ResultSlot {
 public:
  bool Set(T v) {
    std::lock_guard lk(mu_);
    if (v_) return false;
    v_.emplace(std::move(v));
    cv_.notify_all();
    return true;
  }
  bool HasValue() const {
    std::lock_guard lk(mu_);
    return v_.has_value();
  }
  // The value, or the context's error when it ends first.
  Result<T> Wait(const Context& ctx) const {
    std::unique_lock lk(mu_);
    if (!WaitWithContext(lk, cv_, ctx, [&] { return v_.has_value(); })) return Fail(*ctx.Err());
    return *v_;
  }
  std::optional<T> WaitFor(Clock::duration d) const {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return v_.has_value(); });
    return v_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> v_;
};

// Starts tasks on their own threads and joins them.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far, and those they start in this group
  // while the join runs.
  void Join();
  // Waits for every task until the context ends; true when all ended.
  // Tasks still running are joined later by Join or the destructor.
  bool JoinWithin(const Context& ctx);
  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::jthread> threads_;
  size_t running_ = 0;
};

}  // namespace base
