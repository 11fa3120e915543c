/*
 * Checks the text helpers against fixed tables of inputs and the exact text, rune or verdict
 * expected. The inputs gather around the edges where a result changes: valid against malformed
 * UTF-8, printable against escaped, plain digits against an exponent. Several failure messages
 * pass the input through Quote, so that invisible characters and bad bytes can be read.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

using namespace std::string_view_literals;

// An invalid sequence is escaped byte by byte, not as a whole: the truncated \xe2\x82 in front of
// 한 gives two \x escapes, and 한 itself stays raw.
TEST(Quote, MatchesStrconvQuote) {
  const struct {
    // A string_view, so that a case can hold a NUL: the sv literal keeps its length of 1, where a
    // plain "\x00" would end at once and be empty.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"'", R"("'")"},
      {"\x00"sv, R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII stays raw.
      {"한글", "\"한글\""},
      {"\u263a", "\"\u263a\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD is printable
      // Non-printable runes: \u for the BMP, \U beyond.
      {"\u0080", R"("\u0080")"},
      {"\u00ad", R"("\u00ad")"},                                  // soft hyphen (format)
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},  // spaces other than ' '
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\ue000", R"("\ue000")"},  // private use
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},
      // Invalid UTF-8: each bad byte as \x.., valid neighbours unchanged.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated
      {"\xe2\x82한", "\"\\xe2\\x82한\""},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// Of the spaces tried here only the plain one counts as printable. A surrogate and a value past
// U+10FFFF must be refused too, since a char32_t can hold both.
TEST(IsPrint, FollowsGoCategories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_TRUE(IsPrint(U'\u00a1'));
  EXPECT_TRUE(IsPrint(U'가'));
  EXPECT_TRUE(IsPrint(U'\u0301'));      // combining mark
  EXPECT_TRUE(IsPrint(U'\U0001FAE8'));  // new in Unicode 15
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x7f));
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_FALSE(IsPrint(U'\u00ad'));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));
}

// The cases sit on both sides of each switch to an exponent: 999999 has decimal exponent 5 and
// stays plain, 1e6 has 6 and changes; 0.0001 has -4 and stays plain, 1e-5 changes.
TEST(FormatFloat, MatchesGoPercentV) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100000.0, "100000"},
      {999999.0, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {12345678.0, "1.2345678e+07"},
      {123456789.0, "1.23456789e+08"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // Compared as text, which tells -0 from 0 and lets the NaN case match, as NaN never equals
    // itself as a number.
    EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  }
}

// The trim must take multi-byte spaces whole and stop at a bad byte: in " \xffx\xff " the blanks
// go and both \xff bytes stay.
TEST(TrimSpace, UsesGoWhiteSpace) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t a b \r\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085x\u2028\u2029", "x"},
      {"\u1680\u2000\u200ax\u202f\u205f", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\u180e", "x\u180e"},  // no longer white space since Unicode 6.3
      {" \xffx\xff ", "\xffx\xff"},
      {" \xc2", "\xc2"},  // a truncated U+0085 is not space
      {"한 글", "한 글"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

// Blanks are folded only where they touch a line break: those inside "keeps  inner\tblanks" stay,
// while "trailing blank \n next" loses the ones around the break. Two breaks in a row still give
// one space.
TEST(OneLine, FoldsLineBreaks) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"  padded\n", "padded"},
      {"connection refused\n\tIs the server running on that host?",
       "connection refused Is the server running on that host?"},
      {"first\r\nsecond\n\nthird", "first second third"},
      {"keeps  inner\tblanks", "keeps  inner\tblanks"},
      {"trailing blank \n next", "trailing blank next"},
      {"한글 오류\n\t다음 줄", "한글 오류 다음 줄"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::OneLine(c.in), c.want) << base::Quote(c.in);
}

TEST(IsGoSpace, Table) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsGoSpace(r)) << static_cast<uint32_t>(r);
  }
  // kRuneError belongs here: a bad byte decodes to it, and such a byte must not pass for white
  // space.
  for (char32_t r : {U'\0', U'a', U'\u001c', U'\u200b', U'\u180e', U'\ufeff', kRuneError}) {
    EXPECT_FALSE(IsGoSpace(r)) << static_cast<uint32_t>(r);
  }
}

// The size separates three results that share kRuneError: 0 at the end of the text, 1 for a bad
// byte, 3 for a real U+FFFD in the input.
TEST(DecodeRune, Table) {
  const struct {
    std::string_view in;
    char32_t rune;
    int size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\x00"sv, 0, 1},
      {"\u00e9", 0xE9, 2},
      {"한", 0xD55C, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xef\xbf\xbd", kRuneError, 3},
      {"\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},      // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},  // overlong
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
  EXPECT_EQ(DecodeRune("a한", 1).rune, 0xD55Cu);
}

TEST(UTF8, ValidCountRepairAppend) {
  // Long ASCII stretches are skipped a word at a time: the cases put the
  // first non-ASCII byte before, on and after a word's edge.
  const struct {
    std::string_view in;
    bool want;
  } valid_cases[] = {
      {"", true},
      {"a한\U0001F600", true},
      {"a\xff", false},
      {"\xed\xa0\x80", false},
      {"0123456789abcdef", true},
      {"0123456\xff", false},
      {"01234567\xff", false},
      {"0123456789abcdef\xff", false},
      {"0123456한 and more ASCII text", true},
      {"0123456\xed\x95", false},
      {"0123456789abcde\xed\x95", false},
      {"01234567한01234567", true},
      {"01234567\xc0\xaf"
       "01234567",
       false},
      {"0123456789abcdef0123456789abcdef\x80", false},
  };
  for (const auto& c : valid_cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a한\U0001F600"), 3u);
  // Split in two because \x82a would be read as a single hex escape. The two bytes of the
  // truncated sequence and the 'a' make 3.
  EXPECT_EQ(RuneCount("\xe2\x82"
                      "a"),
            3u);  // each bad byte counts once

  // A run counts as one however many bytes it has: \xc0\xaf gives one U+FFFD. An empty replacement
  // deletes the run, and a real U+FFFD is valid text that "?" must not replace.
  const struct {
    std::string_view in, repl, want;
  } repairs[] = {
      {"abc", "\uFFFD", "abc"},
      {"a\xff"
       "b\xc0\xaf"
       "c\xff",
       "\uFFFD", "a\uFFFDb\uFFFDc\uFFFD"},
      {"\xed\xa0\x80", "abc", "abc"},
      {"\xf0\x80\x80\xaf", "\u263a", "\u263a"},
      {"\xff\xfe", "", ""},
      {"\uFFFD", "?", "\uFFFD"},
  };
  for (const auto& c : repairs) {
    EXPECT_EQ(ToValidUTF8(c.in, c.repl), c.want) << Quote(c.in);
  }

  // The first four runes need one, two, three and four bytes; the surrogate and the value past
  // U+10FFFF each append U+FFFD instead.
  std::string s;
  for (char32_t r :
       {char32_t{'A'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(s, r);
  }
  EXPECT_EQ(s, "A\u00e9\u20ac\U0001F600\uFFFD\uFFFD");
}

// Equal text may differ in byte length, so sizes cannot be compared first: the Kelvin sign takes
// three bytes and its match k one.
TEST(EqualFold, FollowsGoSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"sender_key", "SENDER_KEY", true},
      {"senderKey", "SENDERKEY", true},
      {"\u017fender_key", "sender_key", true},            // long s
      {"\u212a_template_code", "k_template_code", true},  // Kelvin sign
      {"\u03c3\u03c2", "\u03a3\u03a3", true},             // sigma, final sigma
      {"stra\u00dfe", "STRA\u1e9eE", true},
      {"\u0130", "i", false},  // dotted capital I folds only to itself
      {"\u0131", "I", false},
      {"\u00e9", "\u00c9", true},
      {"ab", "abc", false},
      {"a", "b", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(ASCIICase, LeavesNonASCIIAlone) {
  // Ä keeps its case here, as only ASCII letters are mapped.
  EXPECT_EQ(ToLowerASCII("HeLLo-Ä한"), "hello-Ä한");
  EXPECT_EQ(ToUpperASCII("HeLLo-ä한"), "HELLO-ä한");
}

}  // namespace
}  // namespace base
