#include "common/resultcode/resultcode.h"

#include <gtest/gtest.h>

namespace {

TEST(ResultCodeTest, FixedSuccessCodes) {
  for (const char* code : {"0", "6", "0000", "1000", "1800", "7830", "7831", "MS03", " 0 ", "\t1000\n"}) {
    EXPECT_TRUE(resultcode::IsSuccess(code)) << code;
  }
  for (const char* code : {"", "  ", "00", "1", "ms03", "7832", "0 0", "E001"}) {
    EXPECT_FALSE(resultcode::IsSuccess(code)) << code;
  }
}

}  // namespace
