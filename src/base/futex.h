// A 32-bit word to sleep on, for a thread that waits for one answer from
// another: the waiter sleeps in the kernel until the word changes and is
// woken by the thread that changes it. Unlike std::atomic::wait of
// libstdc++ 12 it never spins or yields first (on a shared machine the
// yields cost more context switches than the sleeps they save).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace base {

// Sleeps while `*word` holds `expected`; may return early (a wake-up or a
// signal): callers look again and wait again.
inline void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes up to `n` threads sleeping on `word`.
inline void FutexWake(std::atomic<uint32_t>& word, int n = 1) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

}  // namespace base
