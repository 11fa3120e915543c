/*
 * Runs the cancellation tree behind Context: each state ends once, by a cancel function, its
 * parent or its deadline, and all three go through ContextState::Cancel. That call records the
 * error, wakes waiters and runs the callbacks; a child hangs on its parent as one such callback,
 * so an end travels down the tree on the cancelling thread. A single background thread fires
 * deadlines from a sorted table. The table's mutex may be taken while a state's mutex is held, but
 * not the other way round.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread_name.h"

namespace base {

// Allocated once and never freed, so the reference stays valid during process exit, when the
// detached deadline thread may still be running.
const Error& ErrCanceled() {
  static const Error* e = new Error(Error::Sentinel("context canceled"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::Sentinel("context deadline exceeded"));
  return *e;
}

namespace internal {

struct ContextState;

// One thread that fires every pending deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  using Key = std::pair<Clock::time_point, uint64_t>;
  Key Add(Clock::time_point when, std::weak_ptr<ContextState> s);
  // An unknown key is ignored, so this may be called after the thread has already taken the entry.
  // The thread is not woken.
  void Remove(const Key& k) {
    std::lock_guard lk(mu_);
    entries_.erase(k);
  }

 private:
  DeadlineTimer() {
    std::thread([this] {
      NameThisThread("ctx-deadlines");
      Loop();
    }).detach();
  }
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  // Sorted by time, so the first entry is the next to fire. The weak pointers keep a pending
  // deadline from holding an abandoned context alive.
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  // Second half of the key: keeps two contexts with the same deadline from sharing one entry.
  uint64_t next_ = 1;
  // When the thread wakes by itself; min while it is awake.
  Clock::time_point wake_at_ = Clock::time_point::min();
};

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback now running outside the lock, or 0 for none; real ids start at 1.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // The child's entry in its parent's callbacks. It holds the parent's state alive, while the
  // parent's callback refers to the child only weakly.
  CancelCallback parent_reg;
  std::optional<DeadlineTimer::Key> timer_key;

  ~ContextState() {
    if (timer_key) DeadlineTimer::Get().Remove(*timer_key);
  }

  // The first call wins; later ones change nothing and may return while the first is still running
  // callbacks. Callbacks run on this thread in order of registration and without the lock, so they
  // may use this context again.
  void Cancel(const Error& e, std::optional<Error> why) {
    CancelCallback reg;
    std::optional<DeadlineTimer::Key> tk;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cause = why ? std::move(why) : std::optional<Error>(e);
      // Taken out under the lock but released after it. Reset may wait for the parent's callback
      // on another thread, and that callback needs this same mutex to cancel us, so resetting
      // under the lock could deadlock.
      reg = std::move(parent_reg);
      tk = timer_key;
      timer_key.reset();
      cv.notify_all();
    }
    if (tk) DeadlineTimer::Get().Remove(*tk);
    reg.Reset();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        // The loop ends because OnDone adds no callbacks once err is set.
        if (callbacks.empty()) {
          running_id = 0;
          cv.notify_all();
          return;
        }
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lk(mu);
        running_id = 0;
        cv.notify_all();
      }
    }
  }

  // A callback still in the map is erased and never runs. One running on another thread is waited
  // for; one that unregisters itself must not wait, as it would wait for its own return.
  void Unregister(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id)) return;
    if (running_id == id && running_thread != std::this_thread::get_id()) {
      cv.wait(lk, [&] { return running_id != id; });
    }
  }
};

DeadlineTimer::Key DeadlineTimer::Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
  std::lock_guard lk(mu_);
  Key k{when, next_++};
  entries_.emplace(k, std::move(s));
  // Wake the thread only when it would sleep past this deadline. A removed
  // deadline leaves it asleep until that time, so a deadline set and
  // cancelled again and again (one per poll) seldom wakes it.
  if (when < wake_at_) {
    // Recorded at once, so a later deadline added before the thread reacts does not notify it
    // again.
    wake_at_ = when;
    cv_.notify_all();
  }
  return k;
}

void DeadlineTimer::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (entries_.empty()) {
      // With max here, the next Add of any ordinary deadline wakes the thread.
      wake_at_ = Clock::time_point::max();
      cv_.wait(lk);
      wake_at_ = Clock::time_point::min();
      continue;
    }
    auto it = entries_.begin();
    // A copy: the entry may be removed while we sleep.
    const Clock::time_point when = it->first.first;
    if (Clock::now() < when) {
      wake_at_ = when;
      cv_.wait_until(lk, when);
      wake_at_ = Clock::time_point::min();  // awake: looks at the table again
      continue;
    }
    // The entry leaves the table before the lock is dropped, since the iterator may not outlive
    // it. The lock must be dropped because Cancel may call Remove, which takes the same mutex.
    std::weak_ptr<ContextState> w = std::move(it->second);
    entries_.erase(it);
    lk.unlock();
    // Nothing happens if the context is already gone. Callbacks run on this thread, so a slow one
    // delays the other deadlines.
    if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded(), std::nullopt);
    lk.lock();
  }
}

}  // namespace internal

using internal::ContextState;

CancelCallback& CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    // Drops the old registration first, waiting if its callback is running elsewhere, before
    // taking over the new one.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void CancelCallback::Reset() {
  if (state_) {
    // Emptied before the call, so a nested or repeated Reset does nothing, while the local pointer
    // keeps the state alive during a wait.
    auto s = std::move(state_);
    state_.reset();
    s->Unregister(id_);
  }
}

Context::Context() = default;

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // fixed at creation
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(state_->mu);
  // The condition is tested before sleeping, so an ended context gives true even when t has
  // passed.
  state_->cv.wait_until(lk, t, [&] { return state_->err.has_value(); });
  return state_->err.has_value();
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
}

CancelCallback Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lk(state_->mu);
    // The test and the insertion share one lock: either Cancel finds the callback in the map, or
    // the end is seen here and fn runs below. It cannot fall between the two.
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelCallback(state_, id);
    }
  }
  fn();
  return {};
}

struct ContextFactory {
  static std::shared_ptr<ContextState> NewChild(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto s = std::make_shared<ContextState>();
    auto pd = parent.Deadline();
    // A deadline inherited from the parent ends this context through the
    // parent's cancellation, so a child is never done before its parent; only
    // a deadline earlier than the parent's gets a timer of its own.
    const bool own_timer = deadline && (!pd || *deadline < *pd);
    // A parent at one hour and a child asking for two gives a child deadline of one hour and no
    // timer; a child asking for one minute gets its own.
    if (pd && (!deadline || *pd <= *deadline)) deadline = pd;
    s->deadline = deadline;
    if (parent.state_) {
      std::weak_ptr<ContextState> w = s;
      std::shared_ptr<ContextState> p = parent.state_;
      // If the parent has already ended, this runs at once and the child has ended before NewChild
      // returns. The parent's error is copied under its lock and the lock released before the
      // child is cancelled, so two state locks are not held together.
      CancelCallback reg = parent.OnDone([w, p] {
        auto c = w.lock();
        if (!c) return;
        std::optional<Error> e, why;
        {
          std::lock_guard lk(p->mu);
          e = p->err;
          why = p->cause;
        }
        c->Cancel(e ? *e : ErrCanceled(), why);
      });
      std::lock_guard lk(s->mu);
      // If the child has ended meanwhile, reg is dropped instead. It was declared before the lock
      // and so is destroyed after it is released, which matters because that may wait for a
      // callback that needs this mutex.
      if (!s->err) s->parent_reg = std::move(reg);
    }
    if (own_timer && !s->err) {
      if (*deadline <= Clock::now()) {
        s->Cancel(ErrDeadlineExceeded(), std::nullopt);
      } else {
        auto key = internal::DeadlineTimer::Get().Add(*deadline, s);
        std::lock_guard lk(s->mu);
        // The child may end between Add and this lock. Cancel then found no key to remove, so the
        // entry is taken out here.
        if (!s->err) {
          s->timer_key = key;
        } else {
          internal::DeadlineTimer::Get().Remove(key);
        }
      }
    }
    return s;
  }
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = ContextFactory::NewChild(parent, std::nullopt);
  return {ContextFactory::Make(s), [s] { s->Cancel(ErrCanceled(), std::nullopt); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = ContextFactory::NewChild(parent, std::nullopt);
  return {ContextFactory::Make(s), [s](std::optional<Error> cause) { s->Cancel(ErrCanceled(), std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = ContextFactory::NewChild(parent, deadline);
  return {ContextFactory::Make(s), [s] { s->Cancel(ErrCanceled(), std::nullopt); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  // A zero or negative timeout gives a deadline already reached, so the context is returned ended.
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context(); }

}  // namespace base
