// For tests: run a function on a thread with a deliberately small stack, so
// that unbounded recursion over hostile input crashes the test instead of
// passing quietly on the main thread's large stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace base {

// Runs `fn` to completion on a new thread whose stack is `stack_bytes` long
// and joins it. False when the thread could not be started. `fn` should only
// compute and store its results; assertions belong to the calling thread.
inline bool RunOnSmallStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

// The stack size the deep-input tests use: far below the 8 MiB default, in
// the range of the smallest worker stacks a host might configure.
inline constexpr size_t kSmallStackBytes = 256 * 1024;

}  // namespace base
