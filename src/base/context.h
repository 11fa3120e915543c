// Cancellation contexts: a tree of handles that end by cancel or deadline.
//
// A Context is a cheap, copyable handle on shared state; every copy sees the
// same end. Err() is empty while the context is live and then holds exactly
// kCanceled ("context canceled") or kDeadlineExceeded ("context deadline
// exceeded"). A child ends when its parent ends. Blocking calls take a
// Context and either wait with it (WaitFor/WaitUntil, or the primitives of
// sync.h) or register an OnDone callback that interrupts the call.
// All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// Sentinels returned by Context::Err().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

namespace internal {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed or reset. After Reset()
// returns, the callback is not running (unless Reset is called from inside
// the callback itself) and will not run.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::shared_ptr<internal::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CancelCallback(CancelCallback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  CancelCallback& operator=(CancelCallback&& o) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  // Empty while live; kCanceled or kDeadlineExceeded once ended.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The cause given to a CancelCauseFunc, else Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs fn once when the context ends: at once on this thread when it has
  // already ended, otherwise on the thread that ends it. Keep the returned
  // handle alive for as long as fn may run.
  [[nodiscard]] CancelCallback OnDone(std::function<void()> fn) const;

  // Identity of the underlying state (for tests and logging).
  const void* id() const { return state_.get(); }

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;  // null for background
};

// Cancels the context it came with (and its children). Safe to call many
// times and from any thread; calls after the first do nothing.
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(std::optional<Error> cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A context that keeps nothing of the parent's end: it never ends.
Context WithoutCancel(const Context& parent);

}  // namespace base
