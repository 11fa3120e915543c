// Time seams of the lease runner: a clock and a source of one-shot timers,
// so tests can drive renewals in virtual time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/timefmt.h"

namespace agentx::control {

using LeaseClock = std::function<base::Time()>;

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // Runs `fire` once, on some other thread, after `d` has passed (at once
  // when `d` is 0 or less). `fire` must be cheap and must not call back
  // into the source.
  virtual void After(std::chrono::nanoseconds d, std::function<void()> fire) = 0;
};

// Real timers on one background thread owned by the returned object; timers
// still pending when it is destroyed never fire.
std::shared_ptr<TimerSource> NewSystemTimerSource();

}  // namespace agentx::control
