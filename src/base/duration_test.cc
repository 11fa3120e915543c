/*
 * Checks parsing and formatting of durations against tables of exact values and exact error texts,
 * then feeds formatted text back through the parser. The tables lean on the edges of int64_t, on
 * fractions longer than the parser can hold, and on bytes that are escaped in error messages.
 * Parsed results are compared as raw nanosecond counts, so a rounding error of a single nanosecond
 * shows.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

// The positive limit is one smaller in magnitude than the negative one, so the tables test each
// end separately.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The long fractions reach the parser's cut-off. In "0.100000000000000000000h" nineteen digits are
// kept, giving f = 10^18 and scale = 10^19, and the rest are skipped; f * (3.6e12 / scale) is then
// 3.6e11 ns, or 6 minutes. Rows that end at kMin pass only because of their minus sign: 2^63
// without it is rejected.
TEST(ParseDuration, AcceptsGoForms) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {"1.s", 1s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5m", 90s},
      {"1m30s", 90s},
      {"-1.5h", -90min},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      // More than nine fraction digits, and fractions of hours that need
      // nanosecond accuracy.
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // 1<<53+1 does not fit a double.
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"-9223372036s854ms775us808ns", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stop here on an error: reading the count of a failed result would be undefined.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// The overflow rows leave the parser at different points. "9223372036854775810ns" fails while its
// digits are read, "3000000h" when the hours are checked before scaling, and
// "9223372036854775808ns" at the very end, since 2^63 is allowed until the sign turns out to be
// positive. The errors quote the whole input, sign included, even after part of it has been
// consumed.
TEST(ParseDuration, RejectsWithGoTexts) {
  const struct {
    // A view rather than a C string, because one row holds a zero byte that would end the text
    // early.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-1.5", R"(time: missing unit in duration "-1.5")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      // The time package's own quoting: every non-ASCII or control byte
      // as \x.., quotes and backslashes escaped.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {std::string_view("1\n\0", 3), R"(time: unknown unit "\x0a\x00" in duration "1\x0a\x00")"},
      // Overflow.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Rows on either side of a unit change show how the unit is chosen: 999ns stays in nanoseconds,
// 1100ns moves to microseconds as 1.1. From one minute up the smaller fields are kept even when
// zero, as in "1h0m0s".
TEST(FormatDuration, MatchesGoString) {
  const struct {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {2us, "2\u00b5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {60s, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3400ms, "1h2m3.4s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-90min, "-1h30m0s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

TEST(FormatDuration, RoundTripsThroughParse) {
  for (int64_t ns :
       {int64_t{1}, int64_t{1234}, int64_t{1234567}, int64_t{61000000001}, int64_t{-7200000000000}, kMax, kMin}) {
    auto back = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace base
