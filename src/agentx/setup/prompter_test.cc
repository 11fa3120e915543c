/*
 * Checks the Prompter's answers together with the exact text it prints, using string streams in
 * place of a console. The cases concentrate on the edges: blank and unusable answers, input that
 * ends early, and lines around kMaxLine. With no terminal behind the streams, the secret questions
 * are tested for their values and prompts, not for echo.
 */
#include "agentx/setup/prompter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace agentx::setup {
namespace {

// The streams precede the Prompter because it holds references to them.
struct Session {
  explicit Session(std::string input) : in(std::move(input)), p(in, out) {}
  std::istringstream in;
  std::ostringstream out;
  Prompter p;
};

TEST(PrompterTest, AnswersDefaultsAndEndOfInput) {
  // Two lines for three questions: one is trimmed, one is blank, and the third question finds no
  // line.
  Session s("  typed  \n\n");
  EXPECT_EQ(s.p.ReadString("이름", "def"), "typed");
  EXPECT_EQ(s.p.ReadString("이름", "def"), "def");
  EXPECT_FALSE(s.p.AtEOF());
  EXPECT_EQ(s.p.ReadString("이름", "def"), "def");  // no line left
  EXPECT_TRUE(s.p.AtEOF());
  EXPECT_EQ(s.p.ReadStringRequired("필수"), "");
  EXPECT_EQ(s.p.ReadPassword("비밀번호"), "");
  // The required question left no prompt here, since its loop does not start once the input has
  // ended; the password prompt is still printed.
  EXPECT_EQ(s.out.str(), "  이름 [def]:   이름 [def]:   이름 [def]:   비밀번호: ");
}

TEST(PrompterTest, ChoicesConfirmationsAndNumbers) {
  const std::vector<std::string> options = {"a", "b", "c"};
  struct Case {
    std::string answer;
    size_t choice;
  };
  // The default is index 2, so every answer outside 1 to 3 gives 2, while "2" gives index 1.
  for (const Case& c : std::vector<Case>{{"2", 1}, {"", 2}, {"0", 2}, {"4", 2}, {"-1", 2}, {"x", 2}, {"1", 0}}) {
    Session s(c.answer + "\n");
    EXPECT_EQ(s.p.ReadChoice("번호", options, 2), c.choice) << c.answer;
    EXPECT_EQ(s.out.str(), "    1. a\n    2. b\n  * 3. c\n  번호 [3]: ");
  }
  struct Yes {
    std::string answer;
    bool def, result;
  };
  // "ok" is not blank, so it means no even where the default is yes.
  for (const Yes& c : std::vector<Yes>{{"y", false, true},
                                       {"YES", false, true},
                                       {"", true, true},
                                       {"", false, false},
                                       {"ok", true, false},
                                       {"n", true, false}}) {
    Session s(c.answer + "\n");
    EXPECT_EQ(s.p.Confirm("계속?", c.def), c.result) << c.answer;
    EXPECT_EQ(s.out.str(), c.def ? "  계속? (Y/n): " : "  계속? (y/N): ");
  }
  Session n("-7\n12x\n+3\n");
  EXPECT_EQ(n.p.ReadInt("n", 5), -7);
  EXPECT_EQ(n.p.ReadInt("n", 5), 5);
  EXPECT_EQ(n.p.ReadInt("n", 5), 3);
}

TEST(PrompterTest, RequiredAsksAgainAndLinesAreBounded) {
  // The first line is empty once its carriage return is dropped and the second once trimmed, hence
  // two reminders.
  Session s("\r\n \nvalue\r\n");
  EXPECT_EQ(s.p.ReadStringRequired("필수"), "value");
  EXPECT_EQ(s.out.str(), "  필수:     (필수 항목입니다)\n  필수:     (필수 항목입니다)\n  필수: ");

  // A line past the limit ends the dialogue as the end of the input does.
  Session big(std::string(Prompter::kMaxLine, 'x') + "\nnext\n");
  EXPECT_EQ(big.p.ReadString("x", "d"), "d");
  EXPECT_TRUE(big.p.AtEOF());
  // One byte less than the limit plus the line feed fills it exactly and is accepted.
  Session fits(std::string(Prompter::kMaxLine - 1, 'x') + "\n");
  EXPECT_EQ(fits.p.ReadString("x", "d").size(), Prompter::kMaxLine - 1);
}

TEST(PrompterTest, SecretKeepsTheStoredValue) {
  Session s("\nnew-token\n");
  EXPECT_EQ(s.p.ReadSecret("토큰", "ab*de", "abcde"), "abcde");
  EXPECT_EQ(s.p.ReadSecret("토큰", "ab*de", "abcde"), "new-token");
  // No line is left, so the empty current value comes back; an empty mask also drops the brackets.
  EXPECT_EQ(s.p.ReadSecret("토큰", "", ""), "");
  EXPECT_EQ(s.out.str(), "  토큰 [ab*de]:   토큰 [ab*de]:   토큰: ");
}

TEST(PrompterTest, HeadersResultsAndLineEnds) {
  Session s("last line without end\r");
  s.p.StepHeader(2, 5, "고객사 DB 연결 설정");
  s.p.Result(true, "DB 접속 성공");
  s.p.Result(false, "DB 접속 실패: x");
  EXPECT_EQ(s.p.ReadString("q", ""), "last line without end");
  // The unfinished last line was a valid answer, so the end shows only at the next read.
  EXPECT_FALSE(s.p.AtEOF());
  EXPECT_EQ(s.p.ReadString("q", "d"), "d");
  EXPECT_TRUE(s.p.AtEOF());
  EXPECT_EQ(s.out.str(), "\nStep 2/5: 고객사 DB 연결 설정\n" + std::string(40, '-') +
                             "\n  -> DB 접속 성공\n  !! DB 접속 실패: x\n  q:   q [d]: ");
  // A line of exactly the limit without its line feed is too long as well;
  // everything after it is never read.
  Session big(std::string(Prompter::kMaxLine, 'x'));
  EXPECT_EQ(big.p.ReadString("x", "d"), "d");
  EXPECT_TRUE(big.p.AtEOF());
  EXPECT_EQ(big.p.ReadStringRequired("y"), "");
  // After the end each default is returned unchanged, so both are tried.
  EXPECT_FALSE(big.p.Confirm("z", false));
  EXPECT_TRUE(big.p.Confirm("z", true));
}

}  // namespace
}  // namespace agentx::setup
