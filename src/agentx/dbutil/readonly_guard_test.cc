#include "agentx/dbutil/readonly_guard.h"

#include <gtest/gtest.h>

namespace agentx::dbutil {
namespace {

TEST(ValidateReadOnlySelectTest, Table) {
  struct Case {
    std::string statement;
    std::string want;  // empty: accepted
  } cases[] = {
      {"SELECT", ""},
      {"  select a from t  ", ""},
      {"SELECT\ta FROM t", ""},
      {"SELECT\na FROM t", ""},
      {"SELECT 'DROP' FROM t", ""},
      {"SELECT updated_at, set_id, locked FROM t", ""},
      {"SELECT a FROM t WHERE x = 'it''s'", ""},
      {"SELECT a FROM t WHERE x = 'it''s UPDATE'", ""},
      {"SELECT a FROM t FOR SHARE", ""},
      {"SELECT \"é\" FROM t", ""},

      {"", "read-only query is empty"},
      {" \t\n", "read-only query is empty"},

      {"SELECT* FROM t", "read-only query must start with SELECT"},
      {"SELECTa FROM t", "read-only query must start with SELECT"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "read-only query must start with SELECT"},
      {"(SELECT 1)", "read-only query must start with SELECT"},
      {"UPDATE t SET a = 1", "read-only query must start with SELECT"},

      {"SELECT 'a;b' FROM t", "read-only query must be a single statement"},
      {"SELECT 1; DROP TABLE t", "read-only query must be a single statement"},
      {"SELECT 1;", "read-only query must be a single statement"},

      {"SELECT 1 -- x", "read-only query must not contain SQL comments"},
      {"SELECT /* x */ 1", "read-only query must not contain SQL comments"},
      {"SELECT 1 */", "read-only query must not contain SQL comments"},
      {"SELECT '--' FROM t", "read-only query must not contain SQL comments"},

      {"SELECT a INTO b FROM t", "read-only query must not use SELECT INTO"},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", "read-only query must not use SELECT INTO"},
      {"SELECT a FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      {"select a from t for  update skip locked", "read-only query must not use FOR UPDATE"},
      // The first word that matches decides.
      {"SELECT a FROM t FOR UPDATE INTO x", "read-only query must not use FOR UPDATE"},
      {"SELECT delete_flag, a INTO b FROM t", "read-only query must not use SELECT INTO"},

      {"SELECT \"update\" FROM t", "read-only query contains disallowed token \"UPDATE\""},
      {"SELECT [set] FROM t", "read-only query contains disallowed token \"SET\""},
      {"SELECT a FROM t WHERE sleep(1) OR exec(x)", "read-only query contains disallowed token \"EXEC\""},
      {"SELECT a FROM t LOCK IN SHARE MODE", "read-only query contains disallowed token \"LOCK\""},
      {"SELECT a FROM t FOR savepoint", "read-only query contains disallowed token \"SAVEPOINT\""},
      {"SELECT 'a' || 'b' Drop", "read-only query contains disallowed token \"DROP\""},
      // A quote left open blanks the rest, so nothing after it is read.
      {"SELECT 'abc DROP", ""},
  };
  for (const auto& c : cases) {
    base::Status st = ValidateReadOnlySelect(c.statement);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.statement << " -> " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.statement;
      EXPECT_EQ(st.error().Message(), c.want) << c.statement;
    }
  }
}

// A quote inside a name, a dollar quote or an escape must not open a literal
// that hides the rest of the statement from the guard: on some server each
// refused row would create a table, lock rows or assign a variable.
TEST(ValidateReadOnlySelectTest, QuotingIsFollowedAsServersDo) {
  struct Case {
    std::string statement;
    std::string want;  // empty: accepted
  } cases[] = {
      // Names quoted for PostgreSQL/ANSI, MySQL and SQL Server.
      {"SELECT 1 AS \"'\" INTO audit_new FROM t", "read-only query must not use SELECT INTO"},
      {"SELECT 1 AS \"'\" FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      {"SELECT 1 AS \"a\"\"'\" FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      {"SELECT 1 AS `'` FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      {"SELECT 1 AS [it's] FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      // Backslash escapes (MySQL, MariaDB; PostgreSQL's E'' strings).
      {"SELECT '\\'' INTO @x", "read-only query must not use SELECT INTO"},
      {"SELECT e'\\'' INTO x", "read-only query must not use SELECT INTO"},
      {"SELECT 'a\\\\' FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      // Dollar quotes; the tag is case-sensitive.
      {"SELECT $$'$$ INTO x FROM t", "read-only query must not use SELECT INTO"},
      {"SELECT $q$'$q$ FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      {"SELECT 1$$'$$ FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      {"SELECT $a$ $A$ ' $a$ FROM t FOR UPDATE", "read-only query must not use FOR UPDATE"},
      // MySQL's # comment and Oracle's alternative quoting.
      {"SELECT 1 FROM t #'\n FOR UPDATE", "read-only query must not use FOR UPDATE"},
      {"SELECT q'{it's}' FROM dual FOR UPDATE", "read-only query must not use FOR UPDATE"},
      // Quoting that cannot be closed in some server's reading: refused.
      {"SELECT 'C:\\' FROM t", "read-only query must be a single statement"},
      {"SELECT \"abc FROM t", "read-only query must be a single statement"},
      {"SELECT $x$ abc FROM t", "read-only query must be a single statement"},
      // Words inside names are still words.
      {"SELECT `delete` FROM t", "read-only query contains disallowed token \"DELETE\""},
      {"SELECT $$drop$$", "read-only query contains disallowed token \"DROP\""},

      {"SELECT \"it's\" FROM t", ""},
      {"SELECT `it's` FROM t", ""},
      {"SELECT [it's] FROM t", ""},
      {"SELECT a FROM t WHERE b = 'it\\'s'", ""},
      {"SELECT \"\\\"'\" FROM t", ""},  // MySQL reads a string; PostgreSQL cannot parse it
      {"SELECT a FROM t WHERE b = 'x\\_y' AND c = 'it''s'", ""},
      {"SELECT $1, a$b$c, $tag$ it's $tag$ FROM t", ""},
      {"SELECT \"a\"\"b\" FROM t WHERE x = E'\\'' ", ""},
      {"SELECT a FROM t WHERE b = '#' AND c = '[' ", ""},
  };
  for (const auto& c : cases) {
    base::Status st = ValidateReadOnlySelect(c.statement);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.statement << " -> " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.statement;
      EXPECT_EQ(st.error().Message(), c.want) << c.statement;
    }
  }
}

TEST(ValidateReadOnlySelectTest, EveryForbiddenWord) {
  for (std::string w : {"SET",    "EXEC",   "LOCK",    "CALL",    "DROP",     "GRANT",    "MERGE",
                        "ALTER",  "BEGIN",  "COMMIT",  "CREATE",  "DELETE",   "UNLOCK",   "UPDATE",
                        "INSERT", "REVOKE", "EXECUTE", "REPLACE", "ROLLBACK", "TRUNCATE", "SAVEPOINT"}) {
    std::string lower;
    for (char c : w) lower += static_cast<char>(c - 'A' + 'a');
    base::Status st = ValidateReadOnlySelect("SELECT a FROM t WHERE " + lower + "(1)");
    ASSERT_FALSE(st.has_value()) << w;
    EXPECT_EQ(st.error().Message(), "read-only query contains disallowed token \"" + w + "\"");
  }
}

TEST(ValidateReadOnlySelectTest, UnicodeWordsAreWholeWords) {
  // A letter outside ASCII joins the word, so "DROPé" is not "DROP".
  EXPECT_TRUE(ValidateReadOnlySelect("SELECT dropé FROM t").has_value());
  // A non-letter separates.
  base::Status st = ValidateReadOnlySelect("SELECT a·drop FROM t");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "read-only query contains disallowed token \"DROP\"");
}

}  // namespace
}  // namespace agentx::dbutil
