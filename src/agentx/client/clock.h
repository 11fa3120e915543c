// The client's source of time. Every time limit of the client (send and
// acknowledgement deadlines, the Ready wait, keepalive ticks, the fresh-ready
// poll) reads the time and arms its timers here, so tests can swap in a
// ManualClock and move time by hand instead of sleeping.
//
// Thread-safety: every member may be called from any thread. Timer callbacks
// run on a thread of the clock (the system clock's timer thread, or the
// caller of ManualClock::Advance) with no lock of the clock held; they must
// be short and never block, since they delay every other timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace agentx::client {

using TimePoint = base::Clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines.
  virtual TimePoint Now() = 0;
  // Wall time in Unix nanoseconds, for what the log shows.
  virtual int64_t UnixNanos() = 0;
  // Runs `fn` once when the clock reaches `when`; returns an id for Cancel.
  virtual uint64_t Schedule(TimePoint when, std::function<void()> fn) = 0;
  // Drops a timer that has not run; false when it already ran (or is running).
  virtual bool Cancel(uint64_t id) = 0;
};

// The real clock, shared by the whole process (never destroyed).
Clock& SystemClock();

// Waits until `clock` reaches `when` or `ctx` ends; true when `ctx` ended.
bool SleepUntil(Clock& clock, const base::Context& ctx, TimePoint when);

// A timer that is cancelled when it goes out of scope.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  ScopedTimer(Clock* clock, TimePoint when, std::function<void()> fn)
      : clock_(clock), id_(clock->Schedule(when, std::move(fn))) {}
  ScopedTimer(ScopedTimer&& o) noexcept : clock_(std::exchange(o.clock_, nullptr)), id_(o.id_) {}
  ScopedTimer& operator=(ScopedTimer&& o) noexcept {
    if (this != &o) {
      Reset();
      clock_ = std::exchange(o.clock_, nullptr);
      id_ = o.id_;
    }
    return *this;
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ~ScopedTimer() { Reset(); }
  void Reset() {
    if (clock_ != nullptr) clock_->Cancel(id_);
    clock_ = nullptr;
  }

 private:
  Clock* clock_ = nullptr;
  uint64_t id_ = 0;
};

// Shared bookkeeping of pending timers, ordered by due time then by id.
class TimerTable {
 public:
  uint64_t Add(TimePoint when, std::function<void()> fn);
  bool Remove(uint64_t id);
  // Takes out the earliest timer due at or before `now`.
  std::function<void()> TakeDue(TimePoint now);
  std::optional<TimePoint> Earliest() const;
  size_t size() const { return by_id_.size(); }

 private:
  uint64_t next_id_ = 1;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, TimePoint> by_id_;
};

// A clock that moves only when told to (tests).
class ManualClock : public Clock {
 public:
  ManualClock();
  TimePoint Now() override;
  int64_t UnixNanos() override;
  uint64_t Schedule(TimePoint when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

  // Moves the time forward and runs, on this thread and in due order, every
  // timer that falls due (also those that fall due by being armed meanwhile).
  void Advance(std::chrono::nanoseconds d);
  // Steps the wall clock alone (an operator or NTP setting the time): the
  // monotonic time and the timers do not move.
  void StepWall(std::chrono::nanoseconds d);
  size_t PendingTimers();
  // Waits (in real time, up to `limit`) until at least `n` timers are armed:
  // lets a test know that a task has reached its wait before moving time.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const TimePoint start_;
  TimePoint now_;
  int64_t wall_start_ns_;
  TimerTable table_;
};

}  // namespace agentx::client
