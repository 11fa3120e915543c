/*
 * Names the calling thread, cut to 15 bytes so the kernel accepts it.
 */
#include "base/thread_name.h"

#include <pthread.h>

namespace base {

void NameThisThread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof(buf) - 1);
  (void)pthread_setname_np(pthread_self(), buf);
}

}  // namespace base
