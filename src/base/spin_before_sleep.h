// Mutexes that spin a little before they sleep, for locks held only for a
// few steps by several busy threads at once.
//
// A plain std::mutex sleeps in the kernel as soon as it finds the lock
// taken, and its owner then pays a system call to wake it on release: two
// context switches, each of which may have to wait for a free core, for a
// wait of a fraction of a microsecond. glibc's adaptive kind retries for a
// short, bounded while instead (spin-wait hints, no yields) and sleeps only
// when the owner holds the lock longer. The mutex stays a std::mutex, so
// std::condition_variable and std::unique_lock take it as before.
#pragma once

#include <pthread.h>

#include <mutex>

namespace base {

// Declared right after the mutex it serves, which it makes adaptive while
// the mutex is still unused:
//   std::mutex mu_;
//   [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
class SpinBeforeSleep {
 public:
  explicit SpinBeforeSleep(std::mutex& mu) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_destroy(mu.native_handle());
    pthread_mutex_init(mu.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
  }
};

}  // namespace base
