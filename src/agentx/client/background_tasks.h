// Tasks that outlive the call that started them, counted so that their
// owner can wait for all of them before it goes away. The bookkeeping is
// shared with the threads, so a thread never touches its owner after it has
// counted itself out.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace agentx::client {

class BackgroundTasks {
 public:
  void Go(std::function<void()> fn) {
    auto st = state_;
    {
      std::lock_guard lk(st->mu);
      ++st->running;
    }
    std::thread([st, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // captured state goes before the owner may
      std::lock_guard lk(st->mu);
      if (--st->running == 0) st->cv.notify_all();
    }).detach();
  }
  void Wait() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace agentx::client
