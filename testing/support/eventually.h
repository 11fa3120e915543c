// Waiting in tests for a condition another thread or process brings about.
//
// Eventually polls `cond` until it holds or `timeout` passes, and says which:
// tests wait for what they need instead of sleeping a guessed time. The
// timeout is generous (a loaded CI machine is slow); a passing test returns as
// soon as the condition holds. `cond` runs on the calling thread only.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

inline constexpr std::chrono::milliseconds kDefaultWait{30000};

// True as soon as `cond()` is true; false when it was still false after
// `timeout` (it is tried once more at the deadline).
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kDefaultWait);

}  // namespace testsupport
