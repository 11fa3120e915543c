#include "testing/support/eventually.h"

#include <algorithm>
#include <thread>

namespace testsupport {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // Short pauses first so a quick condition is seen quickly, then longer
  // ones so a slow one does not keep a core busy.
  std::chrono::microseconds pause{200};
  for (;;) {
    if (cond()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds{20000});
  }
}

}  // namespace testsupport
