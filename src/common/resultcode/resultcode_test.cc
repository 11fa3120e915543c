/*
 * Checks the fixed success set through IsSuccess, then the three-way result of Classify, where a
 * blank code must stay distinct from a failed one.
 */
#include "common/resultcode/resultcode.h"

#include <gtest/gtest.h>

namespace {

using resultcode::ResultClass;

TEST(ResultCodeTest, FixedSuccessCodes) {
  for (const char* code : {"0", "6", "0000", "1000", "1800", "7830", "7831", "MS03", " 0 ", "\t1000\n"}) {
    EXPECT_TRUE(resultcode::IsSuccess(code)) << code;
  }
  // Codes compare as text, not numbers: "00" fails although "0" and "0000" succeed, and the inner
  // space in "0 0" is not trimmed.
  for (const char* code : {"", "  ", "00", "1", "ms03", "7832", "0 0", "E001"}) {
    EXPECT_FALSE(resultcode::IsSuccess(code)) << code;
  }
}

TEST(ResultCodeTest, ClassifySeparatesMissingFromFailed) {
  const auto& codes = resultcode::SuccessCodes();
  // The last case expects no-break spaces to be trimmed too.
  struct {
    const char* code;
    ResultClass want;
  } cases[] = {{"", ResultClass::kNone},
               {" \t", ResultClass::kNone},
               {" 0000 ", ResultClass::kSuccess},
               {"MS03", ResultClass::kSuccess},
               {"ms03", ResultClass::kFailure},
               {"7001", ResultClass::kFailure},
               {"\u00a00\u00a0", ResultClass::kSuccess}};
  for (const auto& c : cases) EXPECT_EQ(resultcode::Classify(c.code, codes), c.want) << c.code;
}

}  // namespace
