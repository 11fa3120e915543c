/*
 * Pins the exact results and error messages of the systemd text helpers, mostly through tables of
 * input and expected output. Parsers are checked on accepted forms and on input they must refuse;
 * the escapers and the drop-in are compared byte for byte, so a change in spacing, escape width or
 * line order fails here. The tests call the functions directly and need no running systemd.
 */
#include "agentx/installer/systemd_parse.h"

#include <gtest/gtest.h>

namespace agentx::installer {
namespace {
namespace systemd_parse_test {

using List = std::vector<std::string>;

TEST(SplitQuotedFields, QuotesEscapesAndBlanks) {
  struct Case {
    std::string in;
    TextList want;
  };
  // The less obvious rows: a carriage return does not separate fields, empty quotes yield no
  // field, and an invalid byte turns into U+FFFD. The last three expect an absent list, not an
  // empty one.
  const Case cases[] = {
      {"one 'two three' four", List{"one", "two three", "four"}},
      {"'say \"hi\"'", List{"say \"hi\""}},
      {"a\\ b", List{"a b"}},
      {"a\"b c\"d", List{"ab cd"}},
      {"  x\t\ty\nz  ", List{"x", "y", "z"}},
      {"a\rb", List{"a\rb"}},
      {"'' \"\" x", List{"x"}},
      {"\"a\\\"b\"", List{"a\"b"}},
      {"\xff", List{"\xEF\xBF\xBD"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"''", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SplitQuotedFields(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // One case for each way to end early: an open single quote, an open double quote after other
  // text, and a backslash with nothing behind it.
  for (std::string bad : {"'open", "a \"b", "trailing\\"}) {
    auto got = SplitQuotedFields(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "unterminated quoted field");
  }
}

TEST(ParseSystemdExecStart, BothForms) {
  const std::string argv_form =
      "{ path=/opt/a/kvel-agent ; argv[]=/opt/a/kvel-agent run ; ignore_errors=no ; start_time=[n/a] ; "
      "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";
  // The braced form, the plain form and a plain form with stray whitespace must all give the same
  // program and arguments.
  for (const std::string& v :
       {argv_form, std::string("/opt/a/kvel-agent run"), std::string("  /opt/a/kvel-agent  run\n")}) {
    auto got = ParseSystemdExecStart(v);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(got->program, "/opt/a/kvel-agent");
    EXPECT_EQ(got->arguments, TextList(List{"run"}));
  }
  auto bare = ParseSystemdExecStart("/opt/a/kvel-agent");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->arguments, std::nullopt);
  // Here path= and argv[] differ on purpose, showing that the program is taken from argv[]. Quotes
  // keep the blank in both the program and the last argument.
  auto quoted = ParseSystemdExecStart("{ path=/x ; argv[]=\"/opt/my agent/kvel-agent\" run --flag 'a b' ; x=y }");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->program, "/opt/my agent/kvel-agent");
  EXPECT_EQ(quoted->arguments, TextList(List{"run", "--flag", "a b"}));

  struct Bad {
    std::string in;
    const char* want;
  };
  // The message tells which form was being read: the "argv" ending appears only once "argv[]=" was
  // found. An unclosed quote gives the same message as a relative program, since the splitter's
  // own error is replaced.
  const Bad bad[] = {
      {"", "systemd ExecStart is empty"},
      {" \n", "systemd ExecStart is empty"},
      {"kvel-agent run", "invalid systemd ExecStart"},
      {"'/opt/a run", "invalid systemd ExecStart"},
      {"{ path=/x ; argv[]= ; }", "invalid systemd ExecStart argv"},
      {"{ path=/x ; argv[]=agent run ; }", "invalid systemd ExecStart argv"},
      {"{ argv[]='/x run ; }", "invalid systemd ExecStart argv"},
  };
  for (const auto& b : bad) {
    auto got = ParseSystemdExecStart(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().Message(), b.want) << b.in;
  }
}

TEST(SystemdEnvironment, FilesPathsAndLookup) {
  EXPECT_EQ(ParseSystemdEnvironmentFiles("-/etc/default/agent (ignore_errors=yes)"), List{"/etc/default/agent"});
  // Covers order, a repeated path and a relative entry in one go. The extra parentheses around the
  // list stop the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(ParseSystemdEnvironmentFiles("/b (ignore_errors=no) /a (ignore_errors=no) rel /a"), (List{"/a", "/b"}));
  // Input that cannot be split gives an empty list, just as empty input does.
  EXPECT_EQ(ParseSystemdEnvironmentFiles("'unclosed"), List{});
  EXPECT_EQ(ParseSystemdEnvironmentFiles(""), List{});

  // The doubled slash makes the match below depend on path cleaning; a plain text comparison would
  // miss it.
  const List env{"A=1", "AGENT_CONFIG=/etc/agent//config.yaml"};
  EXPECT_TRUE(ContainsEnvironmentPath(env, "AGENT_CONFIG", "/etc/agent/config.yaml"));
  EXPECT_FALSE(ContainsEnvironmentPath(env, "AGENT_CONFIG", "/etc/agent/other.yaml"));
  EXPECT_FALSE(
      ContainsEnvironmentPath({"XAGENT_CONFIG=/etc/agent/config.yaml"}, "AGENT_CONFIG", "/etc/agent/config.yaml"));

  auto deps = UniqueStrings({"b.service", "a.service", "", "a.service", "network.target"});
  EXPECT_EQ(deps, (List{"a.service", "b.service", "network.target"}));
  EXPECT_EQ(UniqueStrings({}), List{});
}

TEST(SystemdQuote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  };
  // Escape widths follow the kind of character: two digits for ASCII controls and invalid bytes,
  // four up to U+FFFF and eight beyond. Printable text outside ASCII stays as it is.
  const Case cases[] = {
      {"/opt/kvel agent/bin", "\"/opt/kvel agent/bin\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space is not printable
      {"\xc2\x85", "\"\\u0085\""},              // a C1 control
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a format character beyond the BMP
      {"/srv/에이전트", "\"/srv/에이전트\""},
      {"\xff/x", "\"\\xff/x\""},
      {"%$", "\"%$\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.in), c.want) << c.in;
}

TEST(SystemdPathValue, EscapesBytesOutsideTheSafeSet) {
  EXPECT_EQ(*SystemdPathValue("/srv/agent data"), "/srv/agent\\x20data");
  EXPECT_EQ(*SystemdPathValue("/srv/agent%1"), "/srv/agent\\x251");
  // The backslash and each of the three UTF-8 bytes of 에 are escaped one by one.
  EXPECT_EQ(*SystemdPathValue("/a\\b/에"), "/a\\x5cb/\\xec\\x97\\x90");
  EXPECT_EQ(*SystemdPathValue("/run/welm-agent"), "/run/welm-agent");
  EXPECT_EQ(*SystemdPathValue("/A-z_0.9:/"), "/A-z_0.9:/");
  // The explicit length of 4 keeps the NUL inside the string; without it the text would end after
  // "/a".
  for (std::string bad : {std::string(""), std::string("srv/agent"), std::string("/a\0b", 4)}) {
    auto got = SystemdPathValue(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid systemd absolute path");
  }
}

TEST(LinuxBootstrapMainPID, NonNegativeDecimal) {
  EXPECT_EQ(*LinuxBootstrapMainPID("0"), 0);
  EXPECT_EQ(*LinuxBootstrapMainPID(" 4242\n"), 4242);
  EXPECT_EQ(*LinuxBootstrapMainPID("9223372036854775807"), INT64_MAX);
  // "9223372036854775808" has 19 digits, so it passes the length limit and is refused only by the
  // range check, one above the INT64_MAX accepted earlier.
  for (std::string bad : {"", "-1", "12a", "0x10", "9223372036854775808", "1 2"}) {
    auto got = LinuxBootstrapMainPID(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid Linux bootstrap MainPID");
  }
}

TEST(SupervisorDropIn, ExactLines) {
  // The blank in the root shows both escapings side by side: it stays a blank inside the quoted
  // command words and becomes \x20 in the path lines.
  auto got = SupervisorDropIn("/srv/kvel base/instances/ab", "/srv/kvel base");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "[Service]\n"
            "ExecStart=\n"
            "ExecStart=\"/srv/kvel base/instances/ab/bin/kvel-agent-bootstrap\" run --config "
            "\"/srv/kvel base/instances/ab/config/bootstrap.yaml\"\n"
            "User=root\n"
            "Group=root\n"
            "WorkingDirectory=/srv/kvel\\x20base/instances/ab\n"
            "ReadWritePaths=/srv/kvel\\x20base /run/welm-agent\n"
            "Restart=always\n"
            "RestartSec=5s\n");
  // Either root being relative is enough to fail the whole call.
  EXPECT_FALSE(SupervisorDropIn("relative", "/srv"));
  EXPECT_FALSE(SupervisorDropIn("/srv/i", "relative"));
}

}  // namespace systemd_parse_test
}  // namespace
}  // namespace agentx::installer
