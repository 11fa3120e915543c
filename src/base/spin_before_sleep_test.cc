#include "base/spin_before_sleep.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Guarded {
  std::mutex mu;
  [[no_unique_address]] SpinBeforeSleep mu_spins{mu};
  std::condition_variable cv;
  int turn = 0;  // guarded by mu
};

// The mutex is made again as glibc's adaptive kind, and still serves a
// condition variable: two threads pass a turn back and forth, each waiting
// for the other, so that every hand-over goes through a wait and a notify.
TEST(SpinBeforeSleepTest, AdaptiveMutexStillServesConditionVariables) {
  Guarded g;
  EXPECT_EQ(g.mu.native_handle()->__data.__kind & 0x7f, PTHREAD_MUTEX_ADAPTIVE_NP);
  constexpr int kRounds = 2000;
  auto play = [&](int me) {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lk(g.mu);
      g.cv.wait(lk, [&] { return g.turn % 2 == me; });
      ++g.turn;
      g.cv.notify_one();
    }
  };
  std::jthread other(play, 1);
  play(0);
  other.join();
  std::lock_guard lk(g.mu);
  EXPECT_EQ(g.turn, 2 * kRounds);
}

}  // namespace
}  // namespace base
