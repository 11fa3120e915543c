/*
 * Keeps one-shot timers in a map sorted by due time and runs their callbacks one after another on
 * a single background thread.
 */
#include "agentx/control/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace agentx::control {
namespace {

class SystemTimerSource : public TimerSource {
 public:
  SystemTimerSource() : thread_([this](std::stop_token st) { Run(st); }) {}
  ~SystemTimerSource() override {
    // The empty lock between the stop request and the notification means the worker is either
    // already waiting or has yet to check for the stop. The thread member's destructor then joins
    // it.
    thread_.request_stop();
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  void After(std::chrono::nanoseconds d, std::function<void()> fire) override {
    const auto due = std::chrono::steady_clock::now() + d;
    {
      std::lock_guard lock(mu_);
      timers_.emplace(due, std::move(fire));
    }
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lock, st, [&] { return !timers_.empty(); });
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, st, first->first, [&] { return false; });
        continue;
      }
      // Taken out and erased while the lock is held, then run without it, so a slow callback does
      // not block After on other threads.
      auto fire = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  // A multimap, so timers due at the same instant are all kept.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace

std::shared_ptr<TimerSource> NewSystemTimerSource() { return std::make_shared<SystemTimerSource>(); }

}  // namespace agentx::control
