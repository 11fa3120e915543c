/*
 * Checks IsSQLName against a table of accepted and refused names, then HistoryPatternSample both
 * alone and as input to IsSQLName, which is how the configuration rules combine them.
 */
#include "agentx/config/sql_name.h"

#include <gtest/gtest.h>

namespace agentx::config {
namespace {

TEST(SQLNameTest, PlainQuotedAndQualifiedNames) {
  struct Case {
    const char* name;
    int max_parts;
    bool ok;
  };
  // The same "dbo.msg" passes with two parts allowed and fails with one. A dot inside quotes does
  // not split, so "my.schema"."t" counts as two parts.
  const Case cases[] = {
      {"msg_queue", 1, true},
      {" msg_queue ", 1, true},
      {"MSG_2026$x", 1, true},
      {"2026_hist", 1, true},
      {"발송_테이블", 1, true},
      {"dbo.msg", 2, true},
      {"dbo.msg", 1, false},
      {"a.b.c", 2, false},
      {"\"Msg Table\"", 1, true},
      {"`msg-table`", 1, true},
      {"[msg table]", 1, true},
      {"\"my.schema\".\"t\"", 2, true},
      {"", 1, false},
      {"   ", 1, false},
      {"a b", 1, false},
      {"a;b", 1, false},
      {"a--", 1, false},
      {"a/*x*/", 1, false},
      {"a#b", 1, false},
      {"$1", 1, false},
      {"$$x", 1, false},
      {"a.", 2, false},
      {".a", 2, false},
      {"t(a)", 1, false},
      {"a'b", 1, false},
      {"\"a\"\"b\"", 1, false},
      {"\"unclosed", 1, false},
      {"`a` UNION", 1, false},
      {"[a]]", 1, false},
      {"\"\"", 1, false},
      {"\"a\nb\"", 1, false},
      {"a\xa0"
       "b",
       1, false},  // invalid UTF-8
      {"a\xe3\x80\x80"
       "b",
       1, false},  // ideographic space
  };
  for (const Case& c : cases) EXPECT_EQ(IsSQLName(c.name, c.max_parts), c.ok) << c.name;
}

TEST(SQLNameTest, HistoryPatternPlaceholders) {
  EXPECT_EQ(HistoryPatternSample("msg_history_${YYYYMM}"), "msg_history_0");
  // Each placeholder becomes one digit whatever its width, so the adjacent month and day give
  // "00".
  EXPECT_EQ(HistoryPatternSample(" h_${YYYY}_${MM}${DD} "), "h_0_00");
  EXPECT_EQ(HistoryPatternSample("h_${YYYYMM}${YYYYMM}"), "h_00");
  EXPECT_TRUE(IsSQLName(HistoryPatternSample("arc.h_${YYYY}"), 2));
  // An unknown placeholder is left in place, and its brace then fails the name check.
  EXPECT_FALSE(IsSQLName(HistoryPatternSample("h_${HH}"), 2));
}

}  // namespace
}  // namespace agentx::config
