/*
 * Checks FlagSet from the outside: what a command line leaves in the bound variables, in Args()
 * and on the output stream. Parse cases run from tables, and each row gets a new Fixture, because
 * parsed values stay in the bound variables. The Fixture binds its flags to its own members and
 * sends output to a string stream, so a test parses first and then reads those members. Error
 * texts and the usage layout are compared literally, down to tabs and spaces.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

using namespace std::chrono_literals;

// The flags every parse case sees.
struct Fixture {
  // Keeps raw pointers to `out` and to the variables below, so a Fixture has to stay at one
  // address while its flags are in use.
  FlagSet fs{"test"};
  std::ostringstream out;
  // The starting values of `s`, `n` and `d` differ from the defaults given in the constructor
  // ("def", 7, 5s). The row with no arguments therefore fails if a definition does not store its
  // default at once.
  bool b = false;
  std::string s;
  int64_t n = 0;
  Duration d{};
  std::vector<std::string> seen;

  Fixture() {
    fs.SetOutput(&out);
    fs.Bool("b", &b, false, "a bool");
    fs.String("s", &s, "def", "a string");
    fs.Int("n", &n, 7, "a number");
    fs.Duration("d", &d, 5s, "a duration");
    // Refusing "bad" gives the error table a failing callback; other values are collected in the
    // order they arrive.
    fs.Func("f", "collects", [this](std::string_view v) -> Status {
      if (v == "bad") return Fail(Error("not that one"));
      seen.emplace_back(v);
      return Ok();
    });
  }
};

TEST(FlagSet, ParsesLikeGoFlag) {
  // A row lists the arguments, then the expected value of every bound variable, then what Args()
  // must hold. Flags a row does not mention are expected at their defaults. Integer rows show the
  // base rules: "010" is octal 8, "0_17" is octal too (1*8+7 = 15), and "-0b101" is -5.
  const struct {
    std::vector<std::string> args;
    bool b;
    std::string s;
    int64_t n;
    Duration d;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "def", 7, 5s, {}},
      {{"-b", "-s", "x", "rest"}, true, "x", 7, 5s, {"rest"}},
      {{"--b", "--s=x", "--n", "9"}, true, "x", 9, 5s, {}},
      {{"-b=false"}, false, "def", 7, 5s, {}},
      {{"-b=1", "-b=F"}, false, "def", 7, 5s, {}},
      // A bool takes its value only after '='.
      {{"-b", "false"}, true, "def", 7, 5s, {"false"}},
      // The last repeat wins.
      {{"-s", "a", "-s=b", "--s", "c"}, false, "c", 7, 5s, {}},
      // A value that looks like a flag is still the value.
      {{"-s", "-b"}, false, "-b", 7, 5s, {}},
      {{"-s="}, false, "", 7, 5s, {}},
      {{"-s=a=b"}, false, "a=b", 7, 5s, {}},
      // Parsing stops at the first non-flag, at "-", and after "--".
      {{"a", "-b"}, false, "def", 7, 5s, {"a", "-b"}},
      {{"-b", "-", "-n", "1"}, true, "def", 7, 5s, {"-", "-n", "1"}},
      {{"--", "-b"}, false, "def", 7, 5s, {"-b"}},
      {{"-b", "--", "--"}, true, "def", 7, 5s, {"--"}},
      {{"-b", ""}, true, "def", 7, 5s, {""}},
      // Integers take Go's prefixes, signs and underscores.
      {{"-n", "0x1F"}, false, "def", 31, 5s, {}},
      {{"-n=-0b101"}, false, "def", -5, 5s, {}},
      {{"-n", "010"}, false, "def", 8, 5s, {}},
      {{"-n", "0o17"}, false, "def", 15, 5s, {}},
      {{"-n", "0x_1_0"}, false, "def", 16, 5s, {}},
      {{"-n", "1_000"}, false, "def", 1000, 5s, {}},
      {{"-n", "0_17"}, false, "def", 15, 5s, {}},
      {{"-n", "-0XfF"}, false, "def", -255, 5s, {}},
      {{"-n", "+3"}, false, "def", 3, 5s, {}},
      {{"-n", "0"}, false, "def", 0, 5s, {}},
      {{"-n", "-9223372036854775808"}, false, "def", INT64_MIN, 5s, {}},
      {{"-d", "1m30s"}, false, "def", 7, 90s, {}},
      {{"-d=-1.5h"}, false, "def", 7, -90min, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    // Brackets around each argument keep an empty one visible in a failure message, as in [-b][].
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    // ASSERT, not EXPECT: the checks below mean nothing after a failed parse. The streamed text is
    // evaluated only on failure, so error() is read only when there is one.
    ASSERT_TRUE(st.has_value()) << joined << ": " << st.error().Message();
    EXPECT_TRUE(f.fs.Parsed());
    EXPECT_EQ(f.b, c.b) << joined;
    EXPECT_EQ(f.s, c.s) << joined;
    EXPECT_EQ(f.n, c.n) << joined;
    EXPECT_EQ(f.d, c.d) << joined;
    EXPECT_EQ(f.fs.Args(), c.rest) << joined;
    // A successful parse must write nothing.
    EXPECT_EQ(f.out.str(), "") << joined;
  }
}

TEST(FlagSet, IsSetOnlyForGivenFlags) {
  Fixture f;
  // Both flags are given values equal to their defaults, so IsSet can't be answered by comparing a
  // value with its default; it has to depend on the flag having been given.
  ASSERT_TRUE(f.fs.Parse({"-b=false", "--s", "def"}).has_value());
  EXPECT_TRUE(f.fs.IsSet("b"));
  EXPECT_TRUE(f.fs.IsSet("s"));
  EXPECT_FALSE(f.fs.IsSet("n"));
  EXPECT_FALSE(f.fs.IsSet("nope"));
}

TEST(FlagSet, FuncSeesEveryValue) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"-f", "a", "--f=b"}).has_value());
  // Unlike the scalar flags, where the last repeat replaces the earlier ones, the callback runs
  // for each occurrence in command-line order.
  EXPECT_EQ(f.seen, (std::vector<std::string>{"a", "b"}));
}

TEST(FlagSet, ErrorsCarryGoTextsAndPrintUsage) {
  // Here `want` is the whole message. Flags are named with one dash even when given with two
  // ("--x=1" reports -x), and values appear quoted and escaped. The row of twenty nines followed
  // by x expects a range error, so overflow has to be noticed before the bad character.
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-b", "-nope", "-s", "x"}, "flag provided but not defined: -nope"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"-n", "x"}, R"(invalid value "x" for flag -n: parse error)"},
      {{"-n", "1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n", "_1"}, R"(invalid value "_1" for flag -n: parse error)"},
      {{"-n", "1_"}, R"(invalid value "1_" for flag -n: parse error)"},
      {{"-n", "+"}, R"(invalid value "+" for flag -n: parse error)"},
      {{"-n", "1e3"}, R"(invalid value "1e3" for flag -n: parse error)"},
      {{"-n", "99999999999999999999x"}, R"(invalid value "99999999999999999999x" for flag -n: value out of range)"},
      {{"-n", "0x"}, R"(invalid value "0x" for flag -n: parse error)"},
      {{"-n", "08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"-n", ""}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-d", "10"}, R"(invalid value "10" for flag -d: parse error)"},
      {{"-d", "한글"}, "invalid value \"한글\" for flag -d: parse error"},
      {{"-s", "a", "-d=\x01"}, R"(invalid value "\x01" for flag -d: parse error)"},
      {{"-f", "bad"}, R"(invalid value "bad" for flag -f: not that one)"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      {{"--=b"}, "bad flag syntax: --=b"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(Is(st.error(), ErrHelp()));
    // The message comes first, then the usage. -b leads the list because flags are sorted by name;
    // only this beginning is compared, as PrintDefaultsMatchesGo covers the full layout.
    EXPECT_TRUE(f.out.str().starts_with(std::string(c.want) + "\nUsage of test:\n  -b\ta bool\n")) << f.out.str();
  }
}

TEST(FlagSet, HelpWordsPrintUsageAndReturnErrHelp) {
  for (const char* word : {"-h", "-help", "--help", "--h", "-help=1"}) {
    Fixture f;
    // The help word sits between two valid flags: parsing must end there, which is why `s` is
    // still "def" below even though "-s x" follows.
    auto st = f.fs.Parse({"-b", word, "-s", "x"});
    ASSERT_FALSE(st.has_value()) << word;
    EXPECT_TRUE(Is(st.error(), ErrHelp())) << word;
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_TRUE(f.out.str().starts_with("Usage of test:\n")) << f.out.str();
    EXPECT_EQ(f.s, "def");
  }

  // A program that defines -h gets it as an ordinary flag.
  FlagSet fs("p");
  bool h = false;
  fs.Bool("h", &h, false, "hosts");
  std::ostringstream out;
  fs.SetOutput(&out);
  ASSERT_TRUE(fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);

  // A custom Usage replaces the default text.
  Fixture f;
  f.fs.Usage = [&f] { f.out << "custom\n"; };
  auto st = f.fs.Parse({"-help"});
  ASSERT_FALSE(st.has_value());
  // The exact match also shows that help writes no error message of its own before the usage.
  EXPECT_EQ(f.out.str(), "custom\n");
}

TEST(FlagSet, PrintDefaultsMatchesGo) {
  FlagSet fs("agent");
  std::ostringstream out;
  fs.SetOutput(&out);
  bool b = false, verbose = false;
  std::string config, name, quoted;
  int64_t n = 0, retries = 0;
  Duration timeout{}, zero{};
  double ratio = 0;
  // Flags are defined out of order to show the sorting. A one-letter flag without a type word
  // keeps its usage on the same line after a tab; the others put it on the next line. Defaults
  // equal to the type's zero value (false, "", 0, 0s) are left out.
  fs.Bool("b", &b, false, "a bool");
  fs.Bool("verbose", &verbose, true, "be loud");
  fs.String("config", &config, "/etc/kvel/agent.yaml", "path of the `file` to read");
  fs.String("name", &name, "", "a name");
  fs.String("quoted", &quoted, "a \"b\"\t한", "odd default");
  fs.Int("n", &n, 0, "count");
  // Only the first backquoted word names the value; the second pair stays in the text as written.
  // The lone backquote of -z below names nothing, so the type word "duration" is shown.
  fs.Int("retries", &retries, 3, "how many `times`, `not this`");
  fs.Duration("timeout", &timeout, 30s, "wait\nthis long");
  fs.Duration("z", &zero, 0s, "no `default");
  fs.Float64("ratio", &ratio, 0.5, "a ratio");
  fs.BoolFunc("trace", "turn tracing on", [](std::string_view) { return Ok(); });
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -b\ta bool\n"
            "  -config file\n"
            "    \tpath of the file to read (default \"/etc/kvel/agent.yaml\")\n"
            "  -n int\n"
            "    \tcount\n"
            "  -name string\n"
            "    \ta name\n"
            "  -quoted string\n"
            "    \todd default (default \"a \\\"b\\\"\\t한\")\n"
            "  -ratio float\n"
            "    \ta ratio (default 0.5)\n"
            "  -retries times\n"
            "    \thow many times, `not this` (default 3)\n"
            "  -timeout duration\n"
            "    \twait\n"
            "    \tthis long (default 30s)\n"
            "  -trace\n"
            "    \tturn tracing on\n"
            "  -verbose\n"
            "    \tbe loud (default true)\n"
            "  -z duration\n"
            "    \tno `default\n");
}

TEST(FlagSet, SetLookupAndRedefinition) {
  Fixture f;
  // Set works without a Parse call and counts as giving the flag.
  ASSERT_TRUE(f.fs.Set("n", "12").has_value());
  EXPECT_EQ(f.n, 12);
  EXPECT_TRUE(f.fs.IsSet("n"));
  auto st = f.fs.Set("zz", "1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no such flag -zz");
  ASSERT_NE(f.fs.Lookup("d"), nullptr);
  // The default is kept as text, in the form the duration prints itself.
  EXPECT_EQ(f.fs.Lookup("d")->default_value, "5s");
  EXPECT_EQ(f.fs.Lookup("zz"), nullptr);
  bool again = false;
  EXPECT_THROW(f.fs.Bool("b", &again, false, ""), std::logic_error);
}

}  // namespace
}  // namespace base
