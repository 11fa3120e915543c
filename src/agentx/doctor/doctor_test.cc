/*
 * Checks the doctor's pieces one by one: time parsing and formatting, remedy texts, the TCP dial,
 * the where_extra check, report printing and the directory probe. Most tests compare complete
 * strings, so a change of wording in a remedy has to be made here as well. The time and gateway
 * tests change environment variables of the whole process and clear them at the end. The dial test
 * uses real sockets and name lookup, and the probe test a real temporary directory.
 */
#include "agentx/doctor/doctor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "agentx/config/config_test_util.h"
#include "agentx/doctor/internal.h"
#include "testing/support/temp_dir.h"

namespace agentx::doctor {
namespace {

// Pins the host zone to Seoul, which is +09:00 at the tested dates, so that texts without a zone
// give the same result on any machine. tzset makes the C library take over the changed TZ.
class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();
  }
  // Removes TZ instead of restoring an earlier value, so later tests run in the system's default
  // zone.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(LocalZone, DatabaseClockTextForms) {
  struct Case {
    std::string text, formatted;
  };
  // Each text is parsed and formatted again. The offset written in the text must survive, the
  // fraction is dropped, and a text without a zone gets the host's +09:00. The fraction of twelve
  // digits shows that digits beyond nanoseconds are accepted.
  const std::vector<Case> ok = {
      {"2024-05-01T09:30:00.25+09:00", "2024-05-01T09:30:00+09:00"},
      {"2024-05-01T00:30:00Z", "2024-05-01T00:30:00Z"},
      {"2024-05-01 09:30:00.25 +0900 KST", "2024-05-01T09:30:00+09:00"},
      {"2024-05-01 09:30:00.123456789123 +0900 KST", "2024-05-01T09:30:00+09:00"},
      {"2024-05-01 09:30:00 -0230 NST", "2024-05-01T09:30:00-02:30"},
      {"2024-05-01 09:30:00.25+09:00", "2024-05-01T09:30:00+09:00"},
      {"2024-05-01 00:30:00Z", "2024-05-01T00:30:00Z"},
      {" 2024-05-01 09:30:00.250000 ", "2024-05-01T09:30:00+09:00"},  // host zone
      {"2024-05-01 09:30:00", "2024-05-01T09:30:00+09:00"},
  };
  for (const auto& c : ok) {
    auto t = ParseDBTimeString(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(FormatZoned(*t), c.formatted) << c.text;
  }
  // The same instant written in two ways: 09:30 in the host zone less nine hours is 00:30 UTC.
  // Only time is compared, as the offsets differ.
  auto a = ParseDBTimeString("2024-05-01 09:30:00");
  auto b = ParseDBTimeString("2024-05-01T00:30:00Z");
  EXPECT_EQ(a->time, b->time);

  // Near misses, in order: "T" without a zone, hour 24, a day February lacks, no date at all, a
  // compact offset without its abbreviation, a month of one digit, and a compact offset directly
  // after the time.
  for (const char* bad : {"2024-05-01T09:30:00", "2024-05-01 24:00:00", "2024-02-30 09:00:00", "yesterday",
                          "2024-05-01 09:30:00 +0900", "2024-5-01 09:30:00", "2024-05-01 09:30:00+0900"}) {
    auto t = ParseDBTimeString(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    // The error repeats the refused text in quotes, so the operator sees what the database
    // returned.
    EXPECT_EQ(t.error().Message(), std::string("unsupported DB time value \"") + bad + "\"");
  }
  // PostgreSQL's own form for timestamptz.
  auto pg = ParseDriverTime("2024-05-01 00:30:00.5+00");
  // The hours-only offset is accepted by ParseDriverTime but not by ParseDBTimeString.
  ASSERT_TRUE(pg.has_value());
  EXPECT_EQ(FormatZoned(*pg), "2024-05-01T00:30:00Z");
}

TEST(DoctorTest, SkewIsRoundedToTheSecond) {
  using namespace std::chrono;
  // 301 s is 5 * 60 + 1. The next two cases lie on either side of rounding: 499 ms falls to 0 and
  // 1500 ms, exactly halfway, rises to 2 s.
  EXPECT_EQ(FormatSkew(seconds(301)), "5m1s");
  EXPECT_EQ(FormatSkew(milliseconds(499)), "0s");
  EXPECT_EQ(FormatSkew(milliseconds(1500)), "2s");
  EXPECT_EQ(FormatSkew(seconds(45)), "45s");
  EXPECT_EQ(FormatSkew(hours(1)), "1h0m0s");
}

// The remedy depends on the error text, the database type and whether TLS is already on, so the
// cases vary these three. The original message has to stay in front of the remedy.
TEST(DoctorTest, SourceDatabaseRemediesByTypeAndCause) {
  config::SourceConfig plain;
  plain.db_type = "postgres";
  const std::string pg_refusal =
      "FATAL: no pg_hba.conf entry for host \"10.0.0.1\", user \"u\", database \"d\", SSL off";
  EXPECT_EQ(
      DiagnoseSourceDBError(pg_refusal, plain),
      pg_refusal +
          "  |  처방: 이 DB는 TLS 접속만 허용합니다. source.use_tls: true를 추가하십시오. 켠 뒤에도 인증서 오류가 나면 "
          "다음을 확인하십시오. CA 파일을 받을 수 있으면 source.tls_ca_file에 그 경로를 지정하십시오. 그래도 접속해야 "
          "하면 source.tls_ca_file을 지우고 source.tls_skip_verify: true를 지정하십시오(postgres는 CA 파일이 남아 "
          "있으면 검증을 건너뛰지 않습니다. 통신은 암호화되지만 중간자 공격은 막지 못합니다).");
  // With TLS already on, advice to turn it on would be useless, so the same refusal comes back
  // unchanged.
  config::SourceConfig tls = plain;
  tls.use_tls = true;
  EXPECT_EQ(DiagnoseSourceDBError(pg_refusal, tls), pg_refusal);

  config::SourceConfig mysql;
  mysql.db_type = "mysql";
  EXPECT_NE(DiagnoseSourceDBError("Connections using insecure transport are prohibited", mysql)
                .find("source.use_tls: true를 추가하십시오"),
            std::string::npos);

  // A name mismatch calls for tls_server_name. mssql is told to set it, whereas the postgres case
  // below must be told that the option is not supported there.
  config::SourceConfig mssql;
  mssql.db_type = "mssql";
  mssql.use_tls = true;
  EXPECT_EQ(
      DiagnoseSourceDBError("x509: certificate is valid for db1, not db2", mssql),
      "x509: certificate is valid for db1, not db2  |  처방: 서버 인증서의 이름이 접속 host와 다릅니다. "
      "source.tls_server_name에 인증서상 이름을 지정하십시오. 그래도 접속해야 하면 source.tls_skip_verify: true를 "
      "지정해 검증만 건너뛰십시오(통신은 암호화되지만 중간자 공격은 막지 못합니다).");
  // Reuses the postgres config that already has use_tls set; without TLS this case would not match
  // the mssql one above.
  tls.db_type = "postgres";
  EXPECT_NE(DiagnoseSourceDBError("certificate is valid for a", tls)
                .find("postgres는 source.tls_server_name을 지원하지 않습니다."),
            std::string::npos);

  // An unknown issuer would normally call for a CA file, but for oracle the remedy says to remove
  // that setting and offers tls_skip_verify as the last resort.
  config::SourceConfig oracle;
  oracle.db_type = "oracle";
  oracle.use_tls = true;
  EXPECT_EQ(
      DiagnoseSourceDBError("x509: certificate signed by unknown authority", oracle),
      "x509: certificate signed by unknown authority  |  처방: 서버 인증서를 신뢰할 수 없습니다. oracle는 "
      "source.tls_ca_file을 지원하지 않습니다(지정하면 시작이 중단됩니다). 이 값을 지우고 담당자에게 문의하십시오. "
      "그래도 접속해야 하면 source.tls_skip_verify: true를 지정해 검증만 건너뛰십시오(통신은 암호화되지만 중간자 "
      "공격은 막지 못합니다).");
  // For a type outside the four above, the text ends with the advice to ask the contact person and
  // does not mention tls_skip_verify.
  config::SourceConfig other;
  other.db_type = "sqlite";
  other.use_tls = true;
  EXPECT_EQ(DiagnoseSourceDBError("unknown authority", other),
            "unknown authority  |  처방: 서버 인증서를 신뢰할 수 없습니다. sqlite는 source.tls_ca_file을 지원하지 "
            "않습니다(지정하면 시작이 중단됩니다). 이 값을 지우고 담당자에게 문의하십시오.");
  // A message that matches no known cause gets no remedy.
  EXPECT_EQ(DiagnoseSourceDBError("Access denied", mysql), "Access denied");
}

TEST(DoctorTest, GatewayRemedies) {
  ::unsetenv("KVEL_PUBLIC_IP_ECHO_URL");
  // The variable has to be unset first, because the time-out remedy below contains this command in
  // full.
  EXPECT_EQ(PublicIPCommand(), "curl -s https://api.ipify.org");
  // A time-out suggests a blocked route or an unregistered source address, so this remedy names
  // the address dialled and the command that shows the public one.
  EXPECT_EQ(DiagnoseGatewayError("gw:9", "dial tcp 10.1.1.1:9: i/o timeout"),
            "dial tcp 10.1.1.1:9: i/o timeout  |  처방: 두 가지를 확인하십시오. (1) 이 서버에서 gw:9 아웃바운드가 열려 "
            "있는지 (2) 게이트웨이는 등록된 출발지 IP만 허용하므로 이 서버의 공인 IP를 담당자에게 전달해 등록이 "
            "필요합니다. 확인 명령: curl -s https://api.ipify.org");
  EXPECT_EQ(DiagnoseGatewayError("a:1", "dial tcp 127.0.0.1:1: connect: connection refused"),
            "dial tcp 127.0.0.1:1: connect: connection refused  |  처방: 주소에는 닿았으나 해당 포트가 응답하지 "
            "않습니다. gateway.host와 gateway.port 설정값을 담당자와 확인하십시오.");
  EXPECT_EQ(DiagnoseGatewayError("a:1", "dial tcp: lookup nohost: no such host"),
            "dial tcp: lookup nohost: no such host  |  처방: 게이트웨이 주소를 이름으로 풀지 못했습니다. 이 서버의 DNS "
            "설정과 gateway.host 오타를 확인하십시오.");
  // A cause without a remedy passes through unchanged.
  EXPECT_EQ(DiagnoseGatewayError("a:1", "dial tcp 1.2.3.4:1: connect: network is unreachable"),
            "dial tcp 1.2.3.4:1: connect: network is unreachable");

  ::setenv("KVEL_PUBLIC_IP_ECHO_URL", "https://ip.example.test/plain", 1);
  // A plain https URL from the environment replaces the default service.
  EXPECT_EQ(PublicIPCommand(), "curl -s https://ip.example.test/plain");
  ::setenv("KVEL_PUBLIC_IP_ECHO_URL", "https://x.test/$(reboot)", 1);
  // The value contains shell characters, and the operator will paste the command into a shell, so
  // it is ignored and the default is used.
  EXPECT_EQ(PublicIPCommand(), "curl -s https://api.ipify.org");
  ::unsetenv("KVEL_PUBLIC_IP_ECHO_URL");
}

TEST(DoctorTest, DialFailsCleanlyWithinItsTime) {
  base::Context bg;
  // A port nobody listens on.
  auto refused = DialTCP(bg, "127.0.0.1:1", std::chrono::seconds(2));
  ASSERT_FALSE(refused.has_value());
  // The complete text matters, since DiagnoseGatewayError picks its remedy by the words
  // "connection refused".
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  // Without a reachable name server the lookup may end in its time limit
  // instead of an answer; either way it ends and carries a remedy.
  auto unknown = DialTCP(bg, "nohost.invalid:9090", std::chrono::seconds(3));
  ASSERT_FALSE(unknown.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message is left open, because it
  // depends on whether the resolver answers or runs out of time.
  EXPECT_EQ(unknown.error().Message().rfind("dial tcp: lookup nohost.invalid: ", 0), 0u) << unknown.error().Message();
  EXPECT_NE(DiagnoseGatewayError("x", unknown.error().Message()).find("  |  처방: "), std::string::npos)
      << unknown.error().Message();
  // An ended context stops the dial at once with a time-out.
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(0));
  // The context has no time left while the dial's own limit is 5 s, so the result shows that the
  // shorter of the two decides. The address is from a block reserved for documentation.
  auto late = DialTCP(ctx, "192.0.2.1:9", std::chrono::seconds(5));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Message().find("i/o timeout"), std::string::npos) << late.error().Message();
  cancel();
}

// The doctor refuses a where_extra the relay would refuse, before the
// read-only guard (which cannot see it) gets to pass it; the text itself is
// not repeated.
TEST(DoctorTest, WhereExtraThatCouldLeaveItsParentheses) {
  struct Case {
    const char* where;
    std::string_view status;
  };
  // The second text has as many opening as closing parentheses but closes one before opening it,
  // so counting alone would not catch it. The third leaves a quote open.
  const Case cases[] = {
      {"prio = 1 OR prio = 2", kPass},
      {"k3y = 1) OR (1 = 1", kFail},
      {"note = 'k3y", kFail},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::testing::ValidConfig();
    cfg.where_extra = c.where;
    std::vector<Check> got;
    CheckRuntimeNotes(cfg, [&](std::string_view status, std::string name, std::string msg, std::string detail) {
      got.push_back({std::move(name), std::string(status), std::move(msg), std::move(detail)});
    });
    // A valid config must yield this one finding and no other note, so got[0] is the WhereExtra
    // check.
    ASSERT_EQ(got.size(), 1u) << c.where;
    EXPECT_EQ(got[0].name, "WhereExtra");
    EXPECT_EQ(got[0].status, c.status) << c.where << ": " << got[0].detail;
    if (c.status == kFail) {
      // "k3y" is a marker placed in both refused texts; finding it in the detail would mean that
      // the condition was repeated in the report.
      EXPECT_EQ(got[0].detail.find("k3y"), std::string::npos) << got[0].detail;
    }
  }
}

TEST(DoctorTest, DisplayNamesAndCounts) {
  // Only the part before the bracket is translated and the profile suffix is kept. Names without a
  // translation stay as they are, and so does "[DB]", which has nothing in front of its bracket.
  EXPECT_EQ(DisplayName("FieldMap[a]"), "컬럼 매핑[a]");
  EXPECT_EQ(DisplayName("DB"), "데이터베이스");
  EXPECT_EQ(DisplayName("StateJournal[x]"), "StateJournal[x]");
  EXPECT_EQ(DisplayName("WhereExtra"), "WhereExtra");
  EXPECT_EQ(DisplayName("[DB]"), "[DB]");
  Result r;
  // An empty result still lists all three statuses with 0.
  EXPECT_EQ(r.Counts(), (std::map<std::string, int>{{"FAIL", 0}, {"PASS", 0}, {"WARN", 0}}));
  r.checks = {{"A", "PASS", "", ""}, {"B", "WARN", "", ""}};
  // A WARN alone does not count as a failure.
  EXPECT_FALSE(r.HasFail());
  r.checks.push_back({"C", "FAIL", "", ""});
  EXPECT_TRUE(r.HasFail());
}

// Messages from database drivers may contain line breaks and tabs, which would break up the
// report's layout.
TEST(DoctorTest, PrintKeepsEachCheckOnItsLines) {
  Result r;
  r.checks = {{"DB", "FAIL", "데이터베이스 연결 실패",
               "connection refused\n\tIs the server running on that host?\n  |  처방: 서버 확인"},
              {"Gateway", "PASS", "ok\nsecond", ""}};
  std::ostringstream out;
  Print(out, config::testing::ValidConfig(), r);
  const std::string text = out.str();
  // The line breaks, together with the tab or blanks next to them, shrink to one blank, while the
  // two plain blanks after "|" remain. The detail goes on a line of its own, indented by seven
  // blanks.
  EXPECT_NE(text.find("[FAIL] 데이터베이스: 데이터베이스 연결 실패\n"
                      "       connection refused Is the server running on that host? |  처방: 서버 확인\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[PASS] 게이트웨이 연결: ok second\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\t'), std::string::npos) << text;
}

TEST(DoctorTest, DirectoryWriteProbe) {
  std::string tmpl = testsupport::TempRoot() + "/kvel-doctor-probe-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  EXPECT_TRUE(ProbeDirWritable(dir).has_value());
  // The probe must leave nothing behind in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  auto missing = ProbeDirWritable(dir + "/nope");
  ASSERT_FALSE(missing.has_value());
  // Here the file could not even be created, so the error must not look like a cleanup failure,
  // which the LogDir check would soften to a WARN.
  EXPECT_EQ(missing.error().As<ProbeCleanupError>(), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agentx::doctor
