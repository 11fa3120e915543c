/*
 * Table-driven checks of Canonicalize, in which a row pairs an input with either its canonical
 * output or the exact error text. The tables go through RunCases, which also feeds each successful
 * output back in and expects it unchanged. The tables are grouped by concern, from structure and
 * member order through strings and numbers to encoding and grammar errors. The nesting test
 * bypasses RunCases, because it has to choose the stack that the parser runs on.
 */
#include "agentx/release/canonical_json.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/small_stack_test_util.h"

namespace agentx::release {
namespace {
namespace canonical_json_test {

// `want` is compared in full in both modes, so rewording an error message breaks a row just as a
// changed output does. Rows that should succeed leave out the third initializer and rely on its
// default.
struct Case {
  std::string in;
  std::string want;  // canonical output, or the error text when `fails`
  bool fails = false;
};

// An ASSERT_ returns from this helper only, so a row with the wrong outcome ends its table and the
// rows after it go unchecked. A mere text mismatch is an EXPECT_, after which the loop goes on.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = Canonicalize(c.in);
    if (c.fails) {
      // The streamed operands are evaluated only when the assertion fails, so *got is read only if
      // a value is there.
      ASSERT_FALSE(got.has_value()) << "input: " << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want) << "input: " << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << "input: " << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << "input: " << c.in;
      // Canonical output is a fixed point.
      auto again = Canonicalize(*got);
      ASSERT_TRUE(again.has_value()) << *got;
      EXPECT_EQ(*again, *got);
    }
  }
}

// Members are sorted at each depth while array elements keep their order: in the last row y moves
// before z, and inside them c before d and a before b. A bare string or number is accepted as the
// whole input.
TEST(CanonicalizeTest, StructureAndWhiteSpace) {
  RunCases({
      {" { \"b\" : 1 , \"a\" : [ true , null , \"x\" ] } ", R"({"a":[true,null,"x"],"b":1})"},
      {"\t\"only a string\"\r\n", R"("only a string")"},
      {" 42 ", "42"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {R"({"z":{"b":2,"a":1},"y":[{"d":0,"c":false}]})", R"({"y":[{"c":false,"d":0}],"z":{"a":1,"b":2}})"},
  });
}

// The third row covers the other side of the surrogate range: U+D7FF still sorts before a name
// that starts with D83D. The last row shows that the empty name comes first and a prefix before
// the longer name.
TEST(CanonicalizeTest, MemberOrderIsUTF16) {
  // Z, a, aa, z, U+00E9 by code unit; a name above U+FFFF (surrogate D83D)
  // sorts before one at U+E000, unlike byte or code point order.
  RunCases({
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"aa\":4,\"a\":5}", "{\"Z\":3,\"a\":5,\"aa\":4,\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {"{\"\xF0\x9F\x98\x80\":2,\"\xED\x9F\xBF\":1}", "{\"\xED\x9F\xBF\":1,\"\xF0\x9F\x98\x80\":2}"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
  });
}

// The members arrive in descending order and must leave in ascending order. Padding to three
// digits makes text order equal numeric order, so `want` can be built by counting up. The repeated
// k050 stands far from its first occurrence, so comparing neighbours in input order would miss it.
TEST(CanonicalizeTest, LargeObjectsSortAndFindDuplicates) {
  std::string in = "{";
  std::string want = "{";
  for (int i = 99; i >= 0; --i) {
    in += fmt::format("{}\"k{:03}\":{}", i == 99 ? "" : ",", i, i);
  }
  for (int i = 0; i < 100; ++i) want += fmt::format("{}\"k{:03}\":{}", i == 0 ? "" : ",", i, i);
  // Both strings are still without their closing brace here, which lets the failing row append one
  // more member first.
  RunCases({{in + "}", want + "}"}, {in + ",\"k050\":1}", "duplicate object key \"k050\"", true}});
}

TEST(CanonicalizeTest, Strings) {
  RunCases({
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u001F")", R"("\u001f")"},
      {R"("\/")", R"("/")"},
      {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
      {R"("\u0008\u000C\u0000")", R"("\b\f\u0000")"},
      {"\"\x7F \xE2\x80\xA8 \xE2\x80\xA9 <>&\"", "\"\x7F \xE2\x80\xA8 \xE2\x80\xA9 <>&\""},
      {"\"raw\x1F"
       "control\"",
       "invalid character '\\x1f' in string literal", true},
      {R"("bad \x escape")", "invalid character 'x' in string escape code", true},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape", true},
      {R"("open)", "unexpected end of JSON input", true},
  });
}

// Numbers pass through a double, so 9007199254740993, which is 2^53 + 1, comes out as 2^53. Plain
// notation holds from 0.000001 up to below 1e21; outside that an exponent appears. 1e-400
// underflows to an accepted 0, but with a minus sign it becomes negative zero and is refused. 01
// reads as the value 0 followed by a second token 1, hence the trailing error.
TEST(CanonicalizeTest, Numbers) {
  RunCases({
      {"1.0", "1"},
      {"1E2", "100"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"0.00000015", "1.5e-7"},
      {"1.5e-5", "0.000015"},
      {"1.5e7", "15000000"},
      {"123.45", "123.45"},
      {"123e18", "123000000000000000000"},
      {"1e21", "1e+21"},
      {"-1.50", "-1.5"},
      {"9007199254740993", "9007199254740992"},
      {"1e-400", "0"},
      {"0", "0"},
      {"0e10", "0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.1", "0.1"},
      {"-123456789012345678901234567890", "-1.2345678901234568e+29"},
      {"[1.0,2.50,-3e0]", "[1,2.5,-3]"},
      {"-1e-400", "negative zero is forbidden", true},
      {"-0", "negative zero is forbidden", true},
      {"-0.0e5", "negative zero is forbidden", true},
      {"1e400", "invalid JSON number \"1e400\"", true},
      {"-1e400", "invalid JSON number \"-1e400\"", true},
      {"01", "trailing JSON token 1", true},
      {"1.", "unexpected end of JSON input", true},
      {"-x", "invalid character 'x' in numeric literal", true},
      {"[1.e5]", "invalid character 'e' after decimal point in numeric literal", true},
      {"[1e+]", "invalid character ']' in exponent of numeric literal", true},
      {"+1", "invalid character '+' looking for beginning of value", true},
      // Number failures surface only after the whole input was read, and in
      // output order.
      {R"({"b":1e400,"a":-0})", "negative zero is forbidden", true},
  });
}

// A byte-order mark gets its own error only when complete; its first two bytes alone fail as
// broken UTF-8. C0 AF is a two-byte spelling of the slash, 0x2F, and F4 90 80 80 would be 110000,
// one past the last code point.
TEST(CanonicalizeTest, Encoding) {
  RunCases({
      {"\xEF\xBB\xBF{}", "JSON BOM is forbidden", true},
      {"\xEF\xBB\xBF", "JSON BOM is forbidden", true},
      {"\xEF\xBB", "JSON is not valid UTF-8", true},
      {"\"\xC0\xAF\"", "JSON is not valid UTF-8", true},          // overlong
      {"\"\xED\xA0\x80\"", "JSON is not valid UTF-8", true},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "JSON is not valid UTF-8", true},  // above U+10FFFF
      {"\"\xE2\x82\"", "JSON is not valid UTF-8", true},          // truncated
      {"\"\x80\"", "JSON is not valid UTF-8", true},
  });
}

TEST(CanonicalizeTest, SurrogateEscapes) {
  RunCases({
      {R"("\uD800")", "lone high surrogate is forbidden", true},
      {R"("\uD800x")", "lone high surrogate is forbidden", true},
      {R"("\uDC00")", "lone low surrogate is forbidden", true},
      {R"("\uD800\u0041")", "invalid surrogate pair", true},
      {R"("\uD800\uD800")", "invalid surrogate pair", true},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"\"abc\\", "unterminated JSON escape", true},
      // An escaped quote does not end the string, so the escape after it is
      // still checked.
      {R"(["\"\uDC00"])", "lone low surrogate is forbidden", true},
      // Outside strings a backslash is the grammar's business.
      {R"(\uDC00)", "invalid character '\\\\' looking for beginning of value", true},
  });
}

TEST(CanonicalizeTest, GrammarAndTrailingErrors) {
  RunCases({
      {"", "unexpected end of JSON input", true},
      {" \n\t ", "unexpected end of JSON input", true},
      {R"({"a":1,"\u0061":2})", "duplicate object key \"a\"", true},
      {R"({"a\"b":1,"a\"b":2})", "duplicate object key \"a\\\"b\"", true},
      {"[1,2", "unterminated array", true},
      {"[1,", "unterminated array", true},
      {"[", "unterminated array", true},
      {"[1}", "unterminated array", true},
      {"[1,}", "unterminated array", true},
      {R"({"a":1)", "unterminated object", true},
      {"{", "unterminated object", true},
      {R"({"a":1])", "unterminated object", true},
      {R"({"a":1,)", "unterminated object", true},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", true},
      {"[1,]", "invalid character ']' looking for beginning of value", true},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", true},
      {R"({"a" 1})", "invalid character '1' after object key", true},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", true},
      {"[1 2]", "invalid character '2' after array element", true},
      {"tru", "unexpected end of JSON input", true},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", true},
      {"{}{}", "trailing JSON token {", true},
      {"{} []", "trailing JSON token [", true},
      {R"({} "s\n")", "trailing JSON token s\n", true},
      {"{} 12.5x", "trailing JSON token 12.5", true},
      {"{} true", "trailing JSON token true", true},
      {"{} null", "trailing JSON token <nil>", true},
      {"[-0] 1", "trailing JSON token 1", true},
      {"{} x", "trailing JSON: invalid character 'x' looking for beginning of value", true},
      {"{}]", "trailing JSON: invalid character ']' looking for beginning of value", true},
      {R"({} "open)", "trailing JSON: unexpected end of JSON input", true},
      {"{} nul", "trailing JSON: unexpected end of JSON input", true},
  });
}

// Run on a small thread stack, where any recursion per level would overflow.
TEST(CanonicalizeTest, DeepNestingDoesNotExhaustTheStack) {
  // Both inputs are already canonical, so the expected output is the input itself.
  const size_t depth = 1'000'000;
  std::string in(depth, '[');
  in.append(depth, ']');
  std::string objs;
  for (size_t i = 0; i < 200'000; ++i) objs += "{\"a\":";
  objs += "1";
  objs.append(200'000, '}');
  // The results are produced inside the lambda but checked after it, so the optionals give them a
  // place to live and keep the assertions off the small stack.
  std::optional<base::Result<std::string>> got, got2, bad;
  ASSERT_TRUE(base::RunOnSmallStack(base::kSmallStackBytes, [&] {
    got = Canonicalize(in);
    got2 = Canonicalize(objs);
    bad = Canonicalize(std::string(depth, '['));
  }));
  ASSERT_TRUE(got->has_value()) << (*got).error().Message();
  EXPECT_EQ(**got, in);
  ASSERT_TRUE(got2->has_value());
  EXPECT_EQ(**got2, objs);

  // Unclosed: fails cleanly.
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ((*bad).error().Message(), "unterminated array");
}

}  // namespace canonical_json_test
}  // namespace
}  // namespace agentx::release
