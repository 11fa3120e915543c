/*
 * Implements a real and a hand-moved clock over the same kind of timer table, and a sleep that
 * works with either. Schedule files a callback under the clock's mutex; the timer thread or
 * Advance takes due entries out, unlocks and runs them, so a callback may itself schedule or
 * cancel. SleepUntil joins a timer and a context callback into one wake-up.
 */
#include "agentx/client/clock.h"

#include <thread>

#include "base/thread_name.h"
#include "base/timefmt.h"

namespace agentx::client {

// The id breaks ties between equal due times, so such timers run in the order they were added.
// Both maps must change together.
uint64_t TimerTable::Add(TimePoint when, std::function<void()> fn) {
  const uint64_t id = next_id_++;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  by_id_.emplace(id, when);
  return id;
}

bool TimerTable::Remove(uint64_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  timers_.erase(std::make_pair(it->second, id));
  by_id_.erase(it);
  return true;
}

// Callers take an empty result to mean that nothing is due, so a scheduled function must not
// itself be empty.
std::function<void()> TimerTable::TakeDue(TimePoint now) {
  if (timers_.empty() || timers_.begin()->first.first > now) return nullptr;
  auto node = timers_.extract(timers_.begin());
  by_id_.erase(node.key().second);
  return std::move(node.mapped());
}

std::optional<TimePoint> TimerTable::Earliest() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

namespace {

// One thread for every timer of the process; the callbacks only wake
// someone, so they never hold each other up for long.
class RealClock : public Clock {
 public:
  TimePoint Now() override { return base::Clock::now(); }
  int64_t UnixNanos() override { return base::UnixNanos(base::Now()); }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] {
        base::NameThisThread("gw-timer");
        Run();
      }).detach();
    }
    const uint64_t id = table_.Add(when, std::move(fn));
    // Wake the thread only when it would sleep past the new timer. Timers
    // are mostly cancelled long before they fall due, and a cancel leaves the
    // thread asleep, so a steady stream of sends rarely wakes it.
    if (when < wake_at_) {
      // Lowered at once, so that with 5 s just armed a timer for 7 s sends no second wake-up.
      wake_at_ = when;
      changed_.notify_one();
    }
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::lock_guard lk(mu_);
    // False does not mean the callback has finished: its entry leaves the table before it runs.
    return table_.Remove(id);
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto fn = table_.TakeDue(base::Clock::now())) {
        lk.unlock();
        fn();
        // Destroys the captures while unlocked, as their destructors may call back into this
        // clock.
        fn = nullptr;
        lk.lock();
        continue;
      }
      if (auto next = table_.Earliest()) {
        wake_at_ = *next;
        // No predicate is needed: after any wake-up, even a spurious one or one for a cancelled
        // timer, the loop looks at the table again.
        changed_.wait_until(lk, *next);
      } else {
        wake_at_ = TimePoint::max();
        changed_.wait(lk);
      }
      wake_at_ = TimePoint::min();  // awake: no need to be woken
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  TimePoint wake_at_ = TimePoint::max();
  TimerTable table_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

bool SleepUntil(Clock& clock, const base::Context& ctx, TimePoint when) {
  if (ctx.Done()) return true;
  if (clock.Now() >= when) return false;
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
  };
  // Shared with the callbacks, because cancelling a timer does not wait for one already running,
  // which may ring after this function returns.
  auto wake = std::make_shared<Wake>();
  auto ring = [wake] {
    {
      std::lock_guard lk(wake->mu);
      wake->due = true;
    }
    wake->cv.notify_all();
  };
  ScopedTimer timer(&clock, when, ring);
  // A clock moved past `when` between the look above and the arming would
  // never run this timer.
  if (clock.Now() >= when) return ctx.Done();
  base::CancelCallback on_done = ctx.OnDone(ring);
  std::unique_lock lk(wake->mu);
  wake->cv.wait(lk, [&] { return wake->due; });
  // Both endings ring alike, so the context decides; it wins when both have happened.
  return ctx.Done();
}

ManualClock::ManualClock() : start_(base::Clock::now()), now_(start_), wall_start_ns_(base::UnixNanos(base::Now())) {}

TimePoint ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

int64_t ManualClock::UnixNanos() {
  std::lock_guard lk(mu_);
  return wall_start_ns_ + std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - start_).count();
}

void ManualClock::StepWall(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  wall_start_ns_ += d.count();
}

uint64_t ManualClock::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const uint64_t id = table_.Add(when, std::move(fn));
  changed_.notify_all();
  return id;
}

bool ManualClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  const bool removed = table_.Remove(id);
  changed_.notify_all();
  return removed;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  // Time jumps to its end first, so a timer due at 1 s sees 2.5 s during an advance of 2.5 s, and
  // one it arms for 1.6 s still runs in this call.
  now_ += std::chrono::duration_cast<base::Clock::duration>(d);
  while (auto fn = table_.TakeDue(now_)) {
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
  changed_.notify_all();
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lk(mu_);
  return table_.size();
}

bool ManualClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return table_.size() >= n; });
}

}  // namespace agentx::client
