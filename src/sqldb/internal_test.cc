// Placeholder scanning, time text forms and message scrubbing.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "sqldb/internal.h"

namespace sqldb::internal {
namespace {

using namespace std::chrono_literals;

// One row of the table below: a statement, the rules to scan it by and the expected outcome. The
// name is printed on failure to tell the rows apart.
struct SplitCase {
  const char* name;
  const char* sql;
  PlaceholderStyle style;
  bool mysql_quotes;
  std::string rebuilt;  // placeholders shown as <n>
};

// Joins the pieces again with each number in its gap, so one string comparison checks both the
// cuts and the numbers. parts[0] exists even for a statement without placeholders.
std::string Rebuild(const Split& s) {
  std::string out = s.parts[0];
  for (size_t i = 0; i < s.params.size(); ++i) {
    out += "<" + std::to_string(s.params[i]) + ">" + s.parts[i + 1];
  }
  return out;
}

TEST(SplitPlaceholdersTest, FindsPlaceholdersOnlyOutsideQuotesAndComments) {
  // The rows pair real placeholders with lookalikes: in quotes, names and comments, inside
  // @@ROWCOUNT, or with letters attached as in @p1x. The oversized number must come out as the
  // largest int and not wrap round to a valid argument.
  const SplitCase cases[] = {
      {"mysql plain", "SELECT a FROM t WHERE s = ? AND b = ?", PlaceholderStyle::kQuestion, true,
       "SELECT a FROM t WHERE s = <1> AND b = <2>"},
      {"mysql quotes", R"(SELECT '?', "?", `?`, 'it\'s ?', ? -- ?
# ?
/* ? */ FROM t)",
       PlaceholderStyle::kQuestion, true, "SELECT '?', \"?\", `?`, 'it\\'s ?', <1> -- ?\n# ?\n/* ? */ FROM t"},
      {"mssql numbered", "SELECT TOP (@p2) a FROM [t @p1] WHERE s = @p1 AND x = '@p3' AND @@ROWCOUNT > 0 AND v = @p10",
       PlaceholderStyle::kAtP, false,
       "SELECT TOP (<2>) a FROM [t @p1] WHERE s = <1> AND x = '@p3' AND @@ROWCOUNT > 0 AND v = <10>"},
      {"mssql not a placeholder", "SELECT @pa, @p1x, 'it''s @p1'", PlaceholderStyle::kAtP, false,
       "SELECT @pa, @p1x, 'it''s @p1'"},
      {"oracle", "SELECT a FROM t WHERE s = :1 AND d = ':2' FETCH FIRST :2 ROWS ONLY", PlaceholderStyle::kColon, false,
       "SELECT a FROM t WHERE s = <1> AND d = ':2' FETCH FIRST <2> ROWS ONLY"},
      {"postgres", "SELECT $2::text, '$1', $q$ $1 $q$, E'\\' $1', $1", PlaceholderStyle::kDollar, false,
       "SELECT <2>::text, '$1', $q$ $1 $q$, E'\\' $1', <1>"},
      {"question outside mysql", "SELECT '?' || ?", PlaceholderStyle::kQuestion, false, "SELECT '?' || <1>"},
      {"placeholders at both ends", "?-?/?", PlaceholderStyle::kQuestion, true, "<1>-<2>/<3>"},
      {"number too large matches nothing", "SELECT $99999999999, $1", PlaceholderStyle::kDollar, false,
       "SELECT <2147483647>, <1>"},
  };
  for (const auto& c : cases) {
    auto s = SplitPlaceholders(c.sql, c.style, c.mysql_quotes);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(Rebuild(*s), c.rebuilt) << c.name;
  }
}

TEST(SplitPlaceholdersTest, ScanReportsEachPlaceholdersPlaceAndReusesTheVector) {
  std::vector<Placeholder> found = {{1, 2, 3}};  // left over from an earlier statement
  // Holds a question mark, a colon number and a quoted question mark, so each style has exactly
  // one match and must ignore the others' marks.
  std::string_view sql = "UPDATE t SET s = ? WHERE id = :1 AND x = '?'";
  ASSERT_TRUE(ScanPlaceholders(sql, PlaceholderStyle::kColon, false, &found).has_value());
  // A size of 1 also proves that the old entry was dropped and not added to.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(sql.substr(found[0].begin, found[0].end - found[0].begin), ":1");
  EXPECT_EQ(found[0].param, 1);
  ASSERT_TRUE(ScanPlaceholders(sql, PlaceholderStyle::kQuestion, true, &found).has_value());
  ASSERT_EQ(found.size(), 1u);
  // find returns the first question mark, the one outside the quotes.
  EXPECT_EQ(found[0].begin, sql.find('?'));
  EXPECT_EQ(found[0].end, found[0].begin + 1);
}

TEST(SplitPlaceholdersTest, RefusesUnterminatedQuotes) {
  // An unclosed quote would otherwise let a placeholder hide in it.
  for (const char* sql : {"SELECT 'abc ?", "SELECT /* ?", "SELECT \"x ?"}) {
    // Each text puts the question mark behind an opening that never closes; the whole statement
    // has to fail, not just yield no placeholders.
    EXPECT_FALSE(SplitPlaceholders(sql, PlaceholderStyle::kQuestion, true).has_value()) << sql;
  }
}

TEST(LocalWallClockTest, FormatsLocalTimeWithTrimmedFraction) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards `old` is only
  // compared with null.
  std::string saved = old ? old : "";
  // In this notation the sign is reversed: "KST-9" lies nine hours ahead of UTC.
  setenv("TZ", "KST-9", 1);
  // localtime_r is not required to reread TZ by itself, so the change is applied explicitly, here
  // and after restoring it.
  tzset();
  // 2026-01-31 00:05:00 UTC = 09:05:00 in UTC+9.
  Time t = Time(std::chrono::seconds(1769817900));
  EXPECT_EQ(LocalWallClock(t, false), "2026-01-31 09:05:00");
  // The digits 789 are cut off; rounding would have given .123457.
  EXPECT_EQ(LocalWallClock(t + 123456789ns, false), "2026-01-31 09:05:00.123456");
  EXPECT_EQ(LocalWallClock(t + 120ms, false), "2026-01-31 09:05:00.12");
  EXPECT_EQ(LocalWallClock(t + 999ns, false), "2026-01-31 09:05:00");
  EXPECT_EQ(LocalWallClock(t, true), "2026-01-31 09:05:00+09:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ScrubTest, RemovesPasswordAndConnectionString) {
  ConnectOptions o;
  o.password = "s3cret pw";
  // Contains the password as well, so the second check below shows that the whole string is
  // replaced before the password is looked for.
  std::string cs = "DRIVER={x};PWD={s3cret pw};";
  EXPECT_EQ(Scrub("bad login for s3cret pw here", o), "bad login for *** here");
  EXPECT_EQ(Scrub("cannot parse DRIVER={x};PWD={s3cret pw};", o, cs), "cannot parse [connection string]");
  // Two characters fall under the rule for short passwords: the "ab" in "about" must survive and
  // only the quoted one is hidden.
  o.password = "ab";
  EXPECT_EQ(Scrub("about password='ab'", o), "about password='***'");
}

// Feeds values full of separators into the builder and checks that each stays inside its own
// keyword, then does the same for extra keywords and for the Oracle form.
TEST(OdbcConnStringTest, ValuesCannotAddKeywords) {
  ConnectOptions o;
  o.driver = "odbc";
  o.host = "db.example.com";
  o.port = 1433;
  o.user = "app";
  // Unescaped, the brace would close the value early and the rest would be read as a separate
  // Encryption setting.
  o.password = "p;w}d;Encryption=off";
  o.database = "msg";
  o.tls.enabled = true;
  o.tls.ca_file = "/etc/ca dir/ca.pem";
  o.odbc_driver = "FreeTDS";
  o.odbc_dialect = "mssql";
  auto cs = OdbcConnString(o);
  ASSERT_TRUE(cs.has_value());
  // The value stands in braces and its own closing brace is doubled, so the semicolons are plain
  // text.
  EXPECT_NE(cs->find("PWD={p;w}}d;Encryption=off};"), std::string::npos) << *cs;
  EXPECT_NE(cs->find("Encryption=require;"), std::string::npos) << *cs;
  // This path holds a space and is put in braces; the plain path in the next test is written bare.
  EXPECT_NE(cs->find("cafile={/etc/ca dir/ca.pem};"), std::string::npos) << *cs;
  EXPECT_NE(cs->find("Port=1433;"), std::string::npos) << *cs;

  // Extra keywords never carry credentials or TLS switches.
  o.extra = {{"PWD", "zz"}, {"Encryption", "none"}, {"APP", "kvel"}};
  cs = OdbcConnString(o);
  ASSERT_TRUE(cs.has_value());
  // The extra PWD must neither replace the real password nor be appended after it.
  EXPECT_EQ(cs->find("PWD=zz"), std::string::npos);
  EXPECT_EQ(cs->find("Encryption=none"), std::string::npos);
  EXPECT_NE(cs->find("APP=kvel;"), std::string::npos);

  o.odbc_dialect = "oracle";
  o.extra.clear();
  // Oracle's address is built from nested parentheses, so this name could add a second HOST. It is
  // refused outright, not escaped.
  o.database = "svc)(HOST=evil";
  EXPECT_FALSE(OdbcConnString(o).has_value());
  o.database = "ORCL";
  cs = OdbcConnString(o);
  ASSERT_TRUE(cs.has_value());
  // TLS is still enabled from above, which is why the protocol is TCPS.
  EXPECT_NE(cs->find("(PROTOCOL=TCPS)(HOST=db.example.com)(PORT=1433)"), std::string::npos) << *cs;

  // A dialect the builder does not know gives an error, not a guessed string.
  o.odbc_dialect = "db2";
  EXPECT_FALSE(OdbcConnString(o).has_value());
}

// Passes the system bundle by hand through the two-argument form, so the outcome does not depend
// on the files of the machine running the test.
TEST(OdbcConnStringTest, VerifiedSQLServerTLSNeedsACABundle) {
  ConnectOptions o;
  o.driver = "odbc";
  o.odbc_dialect = "mssql";
  o.odbc_driver = "FreeTDS";
  o.host = "db.example.com";
  o.port = 1433;
  o.tls.enabled = true;
  // No CA file and no system bundle: refused rather than unverified.
  auto cs = OdbcConnString(o, "");
  ASSERT_FALSE(cs.has_value());
  EXPECT_EQ(cs.error().Message(), "odbc: no CA bundle to verify the server certificate; set tls_ca_file");
  // The system bundle, or a named CA file, is used to verify.
  cs = OdbcConnString(o, "/etc/ssl/certs/ca-certificates.crt");
  ASSERT_TRUE(cs.has_value());
  EXPECT_NE(cs->find("cafile=/etc/ssl/certs/ca-certificates.crt;"), std::string::npos) << *cs;
  o.tls.ca_file = "/srv/ca.pem";
  // The empty system bundle shows that the named file is enough by itself.
  cs = OdbcConnString(o, "");
  ASSERT_TRUE(cs.has_value());
  EXPECT_NE(cs->find("cafile=/srv/ca.pem;"), std::string::npos) << *cs;
  // Skipping verification needs no bundle.
  o.tls.ca_file.clear();
  o.tls.skip_verify = true;
  cs = OdbcConnString(o, "");
  ASSERT_TRUE(cs.has_value());
  // Not even an empty cafile keyword may appear.
  EXPECT_EQ(cs->find("cafile"), std::string::npos) << *cs;
}

TEST(InterrupterTest, RunsOnlyWhenTheContextEndsWhileArmed) {
  base::Context bg;
  // Atomic because fn increments it on another thread.
  std::atomic<int> runs{0};
  {
    Interrupter i(bg, [&] { ++runs; });
    // A background context never ends, so nothing is registered and Finish returns false at once.
    EXPECT_FALSE(i.Armed());
    EXPECT_FALSE(i.Finish());
  }
  auto [ctx, cancel] = base::WithCancel(bg);
  {
    Interrupter i(ctx, [&] { ++runs; });
    EXPECT_TRUE(i.Armed());
    cancel();
    EXPECT_TRUE(i.Finish());  // waits for fn to finish
    // Can be read without further waiting because Finish returns only after fn is done. The
    // destructor's second Finish must not run fn again.
    EXPECT_EQ(runs, 1);
  }
  {
    // Armed after the end: runs at once.
    Interrupter i(ctx, [&] { ++runs; });
    // The context was cancelled in the block above, so registering the callback is enough to start
    // fn.
    EXPECT_TRUE(i.Finish());
    EXPECT_EQ(runs, 2);
  }
}

}  // namespace
}  // namespace sqldb::internal
