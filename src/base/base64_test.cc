/*
 * Tests the encoder and decoder against each other and against fixed texts, in both alphabets,
 * with and without padding. The refusal table also fixes the byte offset of each error, since
 * callers see it in the message.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Runs each vector in both directions, so an error made alike by encoder and decoder would still
// show against the fixed text.
TEST(Base64, EncodesRFC4648Vectors) {
  const struct {
    std::string_view in;
    const char* padded;
    const char* raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.padded);
    EXPECT_EQ(Base64Encode(c.in, kStd, false), c.raw);
    // The fallback "<error>" equals none of the inputs, so a failed decode shows up as a mismatch,
    // even for the empty vector.
    EXPECT_EQ(Base64Decode(c.padded).value_or("<error>"), c.in);
    EXPECT_EQ(Base64Decode(c.raw, kStd, false).value_or("<error>"), c.in);
  }
  // These three bytes split into 62, 63, 62 and 63, the two values on which the alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf", kURL), "-_-_");
  // Two bytes leave a third character with two unused bits: 0xFB 0xFF gives 62, 63 and 60, and 60
  // is '8'.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kURL, false), "-_8");
}

TEST(Base64, RoundTripsEveryByteInEveryForm) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base64Alphabet a : {kStd, kURL}) {
    for (bool pad : {true, false}) {
      for (size_t len = 0; len <= 5; ++len) {
        // Even values of len give len bytes and odd ones len + 3, so the lengths are 0, 4, 2, 6, 4
        // and 8. They cover each remainder modulo three. The start moves back from 250 to 215, so
        // the slices stay inside the string.
        const std::string data = all.substr(250 - len * 7, len + 3 * (len % 2));
        auto back = Base64Decode(Base64Encode(data, a, pad), a, pad);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(*back, data);
      }
      // 256 bytes are 85 full groups and one byte over, so the long input also ends in a partial
      // group.
      auto back = Base64Decode(Base64Encode(all, a, pad), a, pad);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, all);
    }
  }
}

// Each row should fail at exactly the given offset. Most faults are reported at the offending
// character, but a group that is cut short is reported at its start, as in "Zm9vYg", which gives
// 4. For unused bits the offset counts back from the end of the group, so "Zh==" gives 2 and the
// unpadded "Zh" gives 0.
TEST(Base64, StrictDecodingRefuses) {
  const struct {
    std::string_view in;
    Base64Alphabet alphabet;
    bool pad;
    int byte;  // the offset in "illegal base64 data at input byte N"
  } cases[] = {
      // Wrong or missing padding.
      {"Zg", kStd, true, 0},
      {"Zm9vYg", kStd, true, 4},
      {"Zg=", kStd, true, 3},
      {"Zg=x", kStd, true, 2},
      {"Z===", kStd, true, 1},
      {"=", kStd, true, 0},
      {"====", kStd, true, 0},
      {"Zg===", kStd, true, 4},
      {"Zg==Zg==", kStd, true, 4},
      {"Zm8=Zm8=", kStd, true, 4},
      {"Z", kStd, true, 0},
      // Padding where none belongs.
      {"Zg==", kStd, false, 2},
      {"Zm8=", kStd, false, 3},
      {"Z", kStd, false, 0},
      {"Zm9vY", kStd, false, 4},
      // Characters outside the alphabet, line breaks included.
      {"Zm9v\nYmFy", kStd, true, 4},
      {"Zm9vYmFy\n", kStd, true, 8},
      {"\r\nZm9v", kStd, true, 0},
      {"Zm9v YmFy", kStd, true, 4},
      {"Zm9v-_-_", kStd, true, 4},
      {"+/+/", kURL, true, 0},
      {"Zm\x80v", kStd, true, 2},
      // Non-zero bits past the last byte.
      {"Zh==", kStd, true, 2},
      {"Zm9=", kStd, true, 3},
      {"Zh", kStd, false, 0},
      {"Zm9", kStd, false, 2},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in, c.alphabet, c.pad);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.byte)) << c.in;
  }
}

TEST(Base64, URLAlphabet) {
  // Undoes the URL cases encoded above, with the two-byte value in both its raw and its padded
  // form.
  EXPECT_EQ(Base64Decode("-_-_", kURL).value_or("<error>"), "\xfb\xff\xbf");
  EXPECT_EQ(Base64Decode("-_8", kURL, false).value_or("<error>"), "\xfb\xff");
  EXPECT_EQ(Base64Decode("-_8=", kURL).value_or("<error>"), "\xfb\xff");
}

}  // namespace
}  // namespace base
