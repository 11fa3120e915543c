/*
 * Sets names on threads and reads them back through pthread, including one of 19 bytes that must
 * come back as its first 15.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(NameThisThreadTest, NameIsShownAndCutToTheKernelLimit) {
  struct Case {
    std::string given, shown;
  };
  const Case cases[] = {
      {"kvel-send", "kvel-send"},
      {"exactly-15-char", "exactly-15-char"},
      {"longer-than-fifteen", "longer-than-fif"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    // A fresh thread per case leaves the test runner's own name alone; the join makes `shown`
    // ready to read.
    std::thread([&] {
      base::NameThisThread(c.given);
      char buf[64] = {};
      ASSERT_EQ(pthread_getname_np(pthread_self(), buf, sizeof(buf)), 0);
      shown = buf;
    }).join();
    EXPECT_EQ(shown, c.shown) << c.given;
  }
}

}  // namespace
}  // namespace base
