/*
 * Implements the waiting and waking behind events, generations, signals and task groups. The state
 * that waiters test is changed and notified under one mutex, so a waiter cannot miss a change
 * between its test and its sleep. Context waits go through WaitWithContext, which tests the state
 * first: a ready state wins over an ended context. TaskGroup counts running tasks apart from their
 * thread handles, which lets it wait with a bound before it joins.
 */
#include "base/sync.h"

namespace base {

const Error& ErrQueueClosed() {
  static const Error* e = new Error(Error::Sentinel("queue closed"));
  return *e;
}

void Event::Set() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

Status Event::Wait(const Context& ctx) const {
  std::unique_lock lk(mu_);
  if (WaitWithContext(lk, cv_, ctx, [&] { return set_; })) return Ok();
  return Fail(*ctx.Err());
}

bool Event::WaitFor(Clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return set_; });
}

uint64_t Broadcast::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void Broadcast::Notify() {
  std::lock_guard lk(mu_);
  ++gen_;
  cv_.notify_all();
}

Status Broadcast::WaitChange(const Context& ctx, uint64_t seen) const {
  std::unique_lock lk(mu_);
  // A Notify that came after the caller read `seen` is not missed: with seen 3 and gen_ already 4,
  // this returns at once.
  if (WaitWithContext(lk, cv_, ctx, [&] { return gen_ != seen; })) return Ok();
  return Fail(*ctx.Err());
}

bool Broadcast::WaitChangeFor(uint64_t seen, Clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return gen_ != seen; });
}

void Signal::Notify() {
  std::lock_guard lk(mu_);
  pending_ = true;
  cv_.notify_one();
}

bool Signal::TryTake() {
  std::lock_guard lk(mu_);
  bool p = pending_;
  pending_ = false;
  return p;
}

Status Signal::Take(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!WaitWithContext(lk, cv_, ctx, [&] { return pending_; })) return Fail(*ctx.Err());
  pending_ = false;
  return Ok();
}

bool Signal::TakeFor(const Context& ctx, Clock::duration d) {
  std::unique_lock lk(mu_);
  WaitWithContext(
      lk, cv_, ctx, [&] { return pending_; }, Clock::now() + d);
  // The wait's result is not needed: under the lock, pending_ itself tells whether there is a
  // signal to take.
  bool p = pending_;
  pending_ = false;
  return p;
}

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Counted before the thread exists, so JoinWithin cannot find zero while a started task has yet
  // to run.
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard g(mu_);
    --running_;
    cv_.notify_all();
  });
}

void TaskGroup::Join() {
  // A task may start others in the same group while this runs: take the
  // threads again until none is left, so those are joined too.
  std::vector<std::jthread> own;
  for (;;) {
    std::vector<std::jthread> ts;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) break;
      ts.swap(threads_);
    }
    for (auto& t : ts) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        // A task joining its own group cannot join itself; the owner's later
        // Join (or the destructor) does.
        own.push_back(std::move(t));
        continue;
      }
      // Joined with mu_ released, since a task needs mu_ to lower running_ before it can end.
      t.join();
    }
  }
  if (own.empty()) return;
  std::lock_guard lk(mu_);
  for (auto& t : own) threads_.push_back(std::move(t));
}

bool TaskGroup::JoinWithin(const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    if (!WaitWithContext(lk, cv_, ctx, [&] { return running_ == 0; })) return false;
  }
  Join();
  return true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace base
