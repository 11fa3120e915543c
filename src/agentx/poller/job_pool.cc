/*
 * Worker threads take jobs from one queue under a mutex that is released while a job runs, and a
 * count of queued and running jobs tells waiters when the pool is idle.
 */
#include "agentx/poller/job_pool.h"

#include <string>

#include "base/thread_name.h"

namespace agentx::poller {

JobPool::JobPool(int threads, std::string_view name) {
  // Without at least one thread, submitted jobs would never run and Wait would block forever.
  if (threads < 1) threads = 1;
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name = std::string(name)] {
      base::NameThisThread(name);
      Run();
    });
  }
}

JobPool::~JobPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  threads_.clear();  // joins after the queue is empty
}

void JobPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    ++unfinished_;
  }
  work_cv_.notify_one();
}

void JobPool::Wait() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return unfinished_ == 0; });
}

void JobPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
    // Counted down after the job returns, not when it leaves the queue, so Wait covers running
    // jobs too.
    if (--unfinished_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace agentx::poller
