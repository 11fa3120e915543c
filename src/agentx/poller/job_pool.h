// A fixed set of threads running blocking jobs, so that a caller can hand
// off work that waits (a database write) and go on with the next item.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/spin_before_sleep.h"

namespace agentx::poller {

// Thread-safe. Jobs run in submission order as threads become free. The
// destructor runs what is queued and joins the threads.
class JobPool {
 public:
  // Its threads carry `name` in thread listings.
  JobPool(int threads, std::string_view name);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  void Submit(std::function<void()> job);
  // Returns once every job submitted before the call has finished.
  void Wait();

 private:
  void Run();

  std::mutex mu_;
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::condition_variable work_cv_, idle_cv_;
  std::deque<std::function<void()>> jobs_;
  int64_t unfinished_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

// Counts work handed off without a thread of its own (asynchronous
// writes), so that whoever handed it off can wait until all of it ended.
// Thread-safe.
class PendingCount {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }
  int64_t Count() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::condition_variable cv_;
  int64_t n_ = 0;
};

}  // namespace agentx::poller
