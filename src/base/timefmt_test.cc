/*
 * Checks the time formatters and the RFC 3339 parser against exact strings and instants. Cases
 * that read the local zone run in a fixture that saves TZ before the body and restores it
 * afterwards. Such a body calls UseZone first and formats second, because the zone is process-wide
 * state. Parser cases are tables: one compares instant, offset and the "Z" flag, the other the
 * full error text.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace base {
namespace {

using namespace std::chrono;

// The day starts at midnight UTC, whatever zone is in force, so 20h on 16 December is already
// 05:00 on the 17th in Seoul.
Time At(year_month_day ymd, nanoseconds since_midnight) { return Time(sys_days(ymd)) + since_midnight; }

// Runs a test body under a given TZ and puts the old one back.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the text, since the pointer from getenv may not survive the setenv in UseZone. With
    // TZ unset, saved_ stays empty, which differs from a TZ set to an empty string.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone and localtime_r need not look at TZ again, so without this
    // call the next test could still run in the old zone.
    tzset();
  }
  // Prefers the zoneinfo name; falls back to the POSIX form when the
  // database is missing.
  static void UseZone(const char* name, const char* posix) {
    // POSIX zone strings count hours west of UTC, the reverse of the printed offset: "KST-9"
    // prints as +09:00 and "NST3:30" as -03:30.
    const bool have = std::filesystem::exists(std::string("/usr/share/zoneinfo/") + name);
    setenv("TZ", have ? name : posix, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Nine different non-zero fraction digits, so cut, trimmed and full fractions all give different
// texts. The instant is 18:16:49 in Seoul.
const Time kSample = At(2026y / 12 / 16, 9h + 16min + 49s + 123456789ns);

TEST_F(TimeZoneTest, LogTimeHasThreeTruncatedDigitsAndLocalOffset) {
  UseZone("Asia/Seoul", "KST-9");
  EXPECT_EQ(FormatLogTime(kSample), "2026-12-16T18:16:49.123+09:00");
  // One nanosecond before local midnight: rounding to milliseconds would carry into 17 December,
  // truncation stays at 23:59:59.999.
  EXPECT_EQ(FormatLogTime(At(2026y / 12 / 16, 14h + 59min + 59s + 999999999ns)), "2026-12-16T23:59:59.999+09:00");
  EXPECT_EQ(FormatLogTime(At(2026y / 12 / 16, 15h)), "2026-12-17T00:00:00.000+09:00");

  UseZone("UTC", "UTC0");
  EXPECT_EQ(FormatLogTime(kSample), "2026-12-16T09:16:49.123Z");
  // Before 1970 the fraction still counts forward from the second.
  EXPECT_EQ(FormatLogTime(FromUnixNanos(-500000000)), "1969-12-31T23:59:59.500Z");

  // A negative offset that is not a whole hour: 09:16 less 3:30 is 05:46, and the sign is written
  // once, for hours and minutes together.
  UseZone("America/St_Johns", "NST3:30");
  EXPECT_EQ(FormatLogTime(kSample), "2026-12-16T05:46:49.123-03:30");
}

TEST_F(TimeZoneTest, RFC3339) {
  UseZone("Asia/Seoul", "KST-9");
  // The default stays in UTC although the process zone is Seoul.
  EXPECT_EQ(FormatRFC3339(kSample), "2026-12-16T09:16:49Z");
  EXPECT_EQ(FormatRFC3339(kSample, false), "2026-12-16T18:16:49+09:00");
  // One zone with two offsets: December gives -05:00, July gives -04:00, so the offset has to be
  // looked up for the instant being formatted and not once per process.
  UseZone("America/New_York", "EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(FormatRFC3339(kSample, false), "2026-12-16T04:16:49-05:00");
  EXPECT_EQ(FormatRFC3339(At(2026y / 7 / 1, 12h), false), "2026-07-01T08:00:00-04:00");
  EXPECT_EQ(FormatRFC3339(FromUnixNanos(0)), "1970-01-01T00:00:00Z");
}

// Needs no fixture because the output is in UTC. The 1ns case shows that only trailing zeros go:
// the eight leading ones must stay.
TEST(FormatRFC3339Nano, TrimsTrailingZeros) {
  const struct {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {0ns, "2026-12-16T09:16:49Z"},
      {123456789ns, "2026-12-16T09:16:49.123456789Z"},
      {120000000ns, "2026-12-16T09:16:49.12Z"},
      {1ns, "2026-12-16T09:16:49.000000001Z"},
      {500000000ns, "2026-12-16T09:16:49.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(2026y / 12 / 16, 9h + 16min + 49s + c.frac)), c.want);
  }
  // One nanosecond before the epoch belongs to second -1 with fraction 999999999; division that
  // rounds toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
}

TEST_F(TimeZoneTest, GoTimeString) {
  UseZone("Asia/Seoul", "KST-9");
  EXPECT_EQ(FormatGoTimeString(kSample), "2026-12-16 18:16:49.123456789 +0900 KST");
  EXPECT_EQ(FormatGoTimeString(At(2026y / 12 / 16, 9h)), "2026-12-16 18:00:00 +0900 KST");
  UseZone("UTC", "UTC0");
  // This form writes a zero offset as "+0000 UTC", not as "Z", and its offset has no colon.
  EXPECT_EQ(FormatGoTimeString(At(2026y / 12 / 16, 9h + 500ms)), "2026-12-16 09:00:00.5 +0000 UTC");
  UseZone("America/New_York", "EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(FormatGoTimeString(kSample), "2026-12-16 04:16:49.123456789 -0500 EST");
}

TEST_F(TimeZoneTest, ExtremeInstantsFormat) {
  UseZone("Asia/Seoul", "KST-9");
  // 23:47:16 UTC plus nine hours is past what int64 nanoseconds can hold, so adding the zone
  // offset to the Time itself would overflow.
  EXPECT_EQ(FormatLogTime(FromUnixNanos(INT64_MAX)), "2262-04-12T08:47:16.854+09:00");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(INT64_MAX)), "2262-04-11T23:47:16.854775807Z");
  // INT64_MIN is -9223372036.854775808 seconds. Rounded down that is second -9223372037 with
  // 0.145224192 left over.
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(INT64_MIN)), "1677-09-21T00:12:43.145224192Z");
}

TEST_F(TimeZoneTest, RFC3339NanoLocal) {
  UseZone("Asia/Seoul", "KST-9");
  EXPECT_EQ(FormatRFC3339NanoLocal(kSample), "2026-12-16T18:16:49.123456789+09:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(At(2026y / 12 / 16, 9h + 100ms)), "2026-12-16T18:00:00.1+09:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(At(2026y / 12 / 16, 9h)), "2026-12-16T18:00:00+09:00");
  UseZone("UTC", "UTC0");
  EXPECT_EQ(FormatRFC3339NanoLocal(At(2026y / 12 / 16, 9h + 500ms)), "2026-12-16T09:00:00.5Z");
}

TEST_F(TimeZoneTest, FormatLocal) {
  UseZone("Asia/Seoul", "KST-9");
  // 20:00 UTC is 05:00 the next day in Seoul, so the date part has to come from local time too.
  EXPECT_EQ(FormatLocal(At(2026y / 12 / 16, 20h), "%Y%m%d-%H%M%S"), "20261217-050000");
}

TEST(Now, IsWallClock) {
  const auto sys = system_clock::now();
  const Time now = Now();
  // The wide margin allows for a slow machine, yet still catches a wrong epoch or a wrong unit.
  EXPECT_LT(abs(now - time_point_cast<nanoseconds>(sys)), minutes(1));
}

TEST_F(TimeZoneTest, ParseRFC3339Accepts) {
  UseZone("Asia/Seoul", "KST-9");  // parsing must not depend on the local zone
  // The offset is in seconds east of UTC and is subtracted to get the instant: 03:46:49 at -05:30
  // is 09:16:49Z. The flag tells "Z" from "+00:00", which both have offset 0.
  const struct {
    const char* in;
    Time want;
    int offset;
    bool zulu;
  } cases[] = {
      {"2026-12-16T09:16:49Z", At(2026y / 12 / 16, 9h + 16min + 49s), 0, true},
      {"2026-12-16T09:16:49.123456789Z", kSample, 0, true},
      {"2026-12-16T18:16:49.123456789+09:00", kSample, 9 * 3600, false},
      {"2026-12-16T18:16:49,123456789+09:00", kSample, 9 * 3600, false},
      {"2026-12-16T09:16:49.1234567891Z", kSample, 0, true},  // past nanoseconds: dropped
      {"2026-12-16T09:16:49.1Z", At(2026y / 12 / 16, 9h + 16min + 49s + 100ms), 0, true},
      {"2026-12-16T09:16:49+00:00", At(2026y / 12 / 16, 9h + 16min + 49s), 0, false},
      {"2026-12-16T04:16:49-05:00", At(2026y / 12 / 16, 9h + 16min + 49s), -5 * 3600, false},
      {"2026-12-16T03:46:49-05:30", At(2026y / 12 / 16, 9h + 16min + 49s), -(5 * 3600 + 1800), false},
      {"2026-12-16T9:16:49Z", At(2026y / 12 / 16, 9h + 16min + 49s), 0, true},  // one-digit hour
      {"2024-02-29T00:00:00Z", At(2024y / 2 / 29, 0s), 0, true},
      {"1900-01-01T00:00:00Z", At(1900y / 1 / 1, 0s), 0, true},
      {"2262-04-11T23:47:16.854775807Z", FromUnixNanos(INT64_MAX), 0, true},
      {"1969-12-31T23:59:59.5Z", FromUnixNanos(-500000000), 0, true},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Stops at the first refused input, because the checks below read a value that would not be
    // there.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->time, c.want) << c.in;
    EXPECT_EQ(got->offset_seconds, c.offset) << c.in;
    EXPECT_EQ(got->zulu, c.zulu) << c.in;
  }
}

TEST(ParseRFC3339, RejectsWithGoTexts) {
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  // Syntax errors quote the rest of the input from the failing element and the layout element
  // expected there; range errors and extra text leave the layout out. The case ending in 854775808
  // is one nanosecond past the largest Time.
  const struct {
    const char* in;
    std::string want;  // after `parsing time "<in>"`
  } cases[] = {
      {"", layout + R"(cannot parse "" as "2006")"},
      {"x", layout + R"(cannot parse "x" as "2006")"},
      {"20x6-12-16T09:16:49Z", layout + R"(cannot parse "20x6-12-16T09:16:49Z" as "2006")"},
      {"2026/12/16T09:16:49Z", layout + R"(cannot parse "/12/16T09:16:49Z" as "-")"},
      {"2026-1-16T09:16:49Z", layout + R"(cannot parse "1-16T09:16:49Z" as "01")"},
      {"2026-12-16", layout + R"(cannot parse "" as "T")"},
      {"2026-12-16 09:16:49Z", layout + R"(cannot parse " 09:16:49Z" as "T")"},
      {"2026-12-16Tx:16:49Z", layout + R"(cannot parse "x:16:49Z" as "15")"},
      {"2026-12-16T09:6:49Z", layout + R"(cannot parse "6:49Z" as "04")"},
      {"2026-12-16T09:16:49", layout + R"(cannot parse "" as "Z07:00")"},
      {"2026-12-16T09:16:49z", layout + R"(cannot parse "z" as "Z07:00")"},
      {"2026-12-16T09:16:49+0900", layout + R"(cannot parse "+0900" as "Z07:00")"},
      {"2026-12-16T09:16:49.Z", layout + R"(cannot parse ".Z" as "Z07:00")"},
      {"2026-12-16T09:16:49*09:00", layout + R"(cannot parse "*09:00" as "Z07:00")"},
      {"2026-13-16T09:16:49Z", ": month out of range"},
      {"2026-00-16T09:16:49Z", ": month out of range"},
      {"2026-02-29T09:16:49Z", ": day out of range"},
      {"2026-12-00T09:16:49Z", ": day out of range"},
      {"2026-12-16T24:00:00Z", ": hour out of range"},
      {"2026-12-16T09:60:00Z", ": minute out of range"},
      {"2026-12-16T09:16:60Z", ": second out of range"},
      {"2026-12-16T09:16:49+25:00", ": time zone offset hour out of range"},
      {"2026-12-16T09:16:49+09:61", ": time zone offset minute out of range"},
      {"2026-12-16T09:16:49Zjunk", R"(: extra text: "junk")"},
      {"2026-12-16T09:16:49+09:00\n", R"(: extra text: "\x0a")"},
      // Beyond what int64 nanoseconds since 1970 can hold (about 1678-2262).
      {"0000-01-01T00:00:00Z", ": time out of range"},
      {"2262-04-11T23:47:16.854775808Z", ": time out of range"},
      {"9999-12-31T23:59:59Z", ": time out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    std::string quoted = c.in;
    // The message shows the input in escaped form. A final newline is the one character in this
    // table that needs it, so nothing else is escaped here.
    if (quoted.ends_with('\n')) quoted.replace(quoted.size() - 1, 1, "\\x0a");
    EXPECT_EQ(got.error().Message(), "parsing time \"" + quoted + "\"" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
