/*
 * Tests how a source section becomes connection options, pool limits and a TLS mode, and which
 * sections are refused with which text. Most cases start from Source(), change a few fields and
 * pass the result to BuildSourceConnection; nothing connects to a database. The messages are
 * compared in full, which also fixes the order of the checks, because several cases break two
 * rules at once. The CAFiles fixture supplies real files for the cases that read a certificate.
 */
#include "agentx/db/connect_options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/certs/test_certs.h"

namespace agentx::db {
namespace {

using std::chrono::minutes;

// Sets only the type, host, database and credentials. Port, pool counts and TLS options keep their
// defaults, so the fallbacks of each type show through.
config::SourceConfig Source(std::string db_type) {
  config::SourceConfig c;
  c.db_type = std::move(db_type);
  c.host = "db.example";
  c.database = "msgdb";
  c.username = "agent";
  c.password = "s3cret";
  return c;
}

// Gives "" on success, so comparing with an expected text also fails when a bad section is
// accepted.
std::string Message(const base::Result<SourceConnection>& r) { return r ? "" : r.error().Message(); }

// Prepares, for each test, a new directory and three paths: a file with a certificate, a PEM file
// without one, and a file that does not exist.
class CAFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testcerts::TempDir::Create("kvel-db-ca");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_.emplace(std::move(*dir));
    auto ca = testcerts::TestCa::Create();
    ASSERT_TRUE(ca);
    // Plain text and a private key stand ahead of the certificate, so the reader has to skip both
    // to find it.
    good_ = Write("ca.pem", "junk before\n" + ca->key_pem() + ca->cert_pem());
    // This is valid PEM that can be read, so the refusal must come from the search for a
    // certificate and not from the file access.
    no_cert_ = Write("key-only.pem", ca->key_pem());
    missing_ = dir_->path() + "/missing.pem";
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_->path() + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is used.
    std::ofstream(path) << text;
    return path;
  }
  // Empty until SetUp has created the directory, since creating it can fail and must be checked
  // there.
  std::optional<testcerts::TempDir> dir_;
  std::string good_, no_cert_, missing_;
};

// Covers the defaults of each supported type without TLS. The table repeats the expected numbers
// rather than reading them from the code, so a changed default has to be changed here too.
TEST(BuildSourceConnectionTest, TypesPortsAndPoolFallbacks) {
  struct Case {
    std::string db_type;
    std::string driver;
    int port;
    int open, idle;
    minutes lifetime;
  } cases[] = {
      {"mysql", "mysql", 3306, 5, 2, minutes(5)},       {"mariadb", "mysql", 3306, 5, 2, minutes(5)},
      {"postgres", "postgres", 5432, 5, 2, minutes(5)}, {"mssql", "odbc", 1433, 3, 1, minutes(10)},
      {"oracle", "odbc", 1521, 2, 1, minutes(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db_type);
    auto r = BuildSourceConnection(Source(c.db_type));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->options.driver, c.driver);
    EXPECT_EQ(r->options.port, c.port);
    EXPECT_EQ(r->options.host, "db.example");
    EXPECT_EQ(r->options.user, "agent");
    EXPECT_EQ(r->options.password, "s3cret");
    EXPECT_EQ(r->options.database, "msgdb");
    EXPECT_FALSE(r->options.tls.enabled);
    EXPECT_EQ(r->pool.max_open_conns, c.open);
    EXPECT_EQ(r->pool.max_idle_conns, c.idle);
    EXPECT_EQ(r->pool.conn_max_lifetime, c.lifetime);
    EXPECT_EQ(r->pool.conn_max_idle_time, minutes(3));
    // Only the ODBC driver serves more than one dialect, so only there is the type passed on.
    if (c.driver == "odbc") {
      EXPECT_EQ(r->options.odbc_dialect, c.db_type);
    }
    // MySQL/MariaDB sessions ask for READ COMMITTED; nothing else is added.
    using Extra = std::vector<std::pair<std::string, std::string>>;
    const Extra want = c.driver == "mysql" ? Extra{{"read_committed", "1"}} : Extra{};
    EXPECT_EQ(r->options.extra, want);
  }
}

// The MySQL client gets read and write limits of 10 seconds. PostgreSQL keeps the connect limit,
// but its read limit is zero, meaning none.
TEST(BuildSourceConnectionTest, TimeoutsPerClient) {
  auto my = BuildSourceConnection(Source("mariadb"));
  ASSERT_TRUE(my);
  EXPECT_EQ(my->options.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(my->options.read_timeout, std::chrono::seconds(10));
  EXPECT_EQ(my->options.write_timeout, std::chrono::seconds(10));
  auto pg = BuildSourceConnection(Source("postgres"));
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->options.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(pg->options.read_timeout, sqldb::Duration::zero());
}

// Configured values win over the defaults of the type, except that the idle count is still capped.
TEST(BuildSourceConnectionTest, ConfiguredPortAndLimits) {
  config::SourceConfig c = Source("postgres");
  c.port = 6543;
  c.max_open_conns = 20;
  c.max_idle_conns = 50;
  auto r = BuildSourceConnection(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->options.port, 6543);
  EXPECT_EQ(r->pool.max_open_conns, 20);
  EXPECT_EQ(r->pool.max_idle_conns, 20);  // never above the open limit
  c.max_open_conns = 1;
  // An idle count of 0 selects the PostgreSQL fallback of 2, which the open limit of 1 then cuts
  // to 1. The cap therefore has to come after the fallback.
  c.max_idle_conns = 0;
  EXPECT_EQ(BuildSourceConnection(c)->pool.max_idle_conns, 1);
}

// Type names are matched exactly: other case, a leading blank, an alias and the empty string are
// all refused, and the message repeats the name unchanged.
TEST(BuildSourceConnectionTest, UnsupportedTypeNamedAsWritten) {
  for (std::string t : {"MySQL", " mysql", "postgresql", "", "sqlite"}) {
    EXPECT_EQ(Message(BuildSourceConnection(Source(t))),
              "지원하지 않는 DB 타입: " + t + " (mysql, mariadb, mssql, oracle, postgres 지원)");
  }
}

// The values hold quotes, blanks and text that looks like connection options. They must come out
// unchanged, and "sslmode=disable" in the password must not lower the TLS mode.
TEST(BuildSourceConnectionTest, CredentialsStayInTheirFields) {
  config::SourceConfig c = Source("postgres");
  c.username = "u ser' host=evil";
  c.password = "x sslmode=disable";
  c.database = "d/b?x=1";
  c.use_tls = true;
  auto r = BuildSourceConnection(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->options.user, c.username);
  EXPECT_EQ(r->options.password, c.password);
  EXPECT_EQ(r->options.database, c.database);
  EXPECT_TRUE(r->options.tls.enabled);
  EXPECT_EQ(r->tls_mode, "verify-full");
  EXPECT_TRUE(r->options.extra.empty());
}

TEST(BuildSourceConnectionTest, TLSOptionsWithoutUseTLS) {
  const std::string want =
      "source.use_tls가 false인데 TLS 옵션(tls_ca_file/tls_skip_verify/tls_server_name)이 설정되어 있습니다. "
      "이대로는 평문으로 접속됩니다";
  config::SourceConfig c = Source("mysql");
  // One stray TLS option is enough for the refusal, even though it would only matter with TLS on.
  c.tls_skip_verify = true;
  EXPECT_EQ(Message(BuildSourceConnection(c)), want);
  // Checked before the type.
  c.db_type = "nosuch";
  EXPECT_EQ(Message(BuildSourceConnection(c)), want);
}

// Takes one configuration through three steps that build on each other: plain TLS, then without
// verification, then with a server name. Only the last needs a named configuration.
TEST(BuildSourceConnectionTest, MySQLTLSModes) {
  config::SourceConfig c = Source("mysql");
  c.use_tls = true;
  auto verified = BuildSourceConnection(c);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->tls_mode, "true");
  EXPECT_TRUE(verified->options.tls.enabled);
  EXPECT_FALSE(verified->options.tls.skip_verify);

  c.tls_skip_verify = true;
  auto skip = BuildSourceConnection(c);
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->tls_mode, "skip-verify");
  EXPECT_TRUE(skip->options.tls.skip_verify);

  c.tls_server_name = "db.internal";
  auto named = BuildSourceConnection(c);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->tls_mode.starts_with("kvel-source-"));
  EXPECT_EQ(named->tls_mode.size(), std::string("kvel-source-").size() + 12);
  EXPECT_EQ(named->options.tls.server_name, "db.internal");
  // Choosing a named configuration must not lose the skip flag set in the step before.
  EXPECT_TRUE(named->options.tls.skip_verify);
  // Building again from equal settings must give an equal name.
  EXPECT_EQ(BuildSourceConnection(c)->tls_mode, named->tls_mode);
  // Every field of the key changes the name.
  config::SourceConfig other = c;
  other.tls_skip_verify = false;
  EXPECT_NE(SourceTLSName(other), named->tls_mode);
  // Resets to the original before each edit, so each comparison differs from it in exactly one
  // field.
  other = c;
  other.port = 3307;
  EXPECT_NE(SourceTLSName(other), named->tls_mode);
  other = c;
  other.db_type = "mariadb";
  EXPECT_NE(SourceTLSName(other), named->tls_mode);
}

TEST(BuildSourceConnectionTest, SourceTLSNameIsSHA256OfTheKey) {
  // Built without Source(), so the unset fields take part as they are: port 0, two empty TLS texts
  // and "false", as in the key below.
  config::SourceConfig c;
  c.db_type = "mysql";
  c.host = "h";
  c.database = "d";
  // sha256("mysql|h|0|d|||false") begins a76468a178bb.
  EXPECT_EQ(SourceTLSName(c), "kvel-source-a76468a178bb");
}

// Walks through the three modes, then the two refusals. The skip flag set on the way stays on for
// both.
TEST(BuildSourceConnectionTest, PostgresSSLModesAndRefusals) {
  config::SourceConfig c = Source("postgres");
  EXPECT_EQ(BuildSourceConnection(c)->tls_mode, "disable");
  c.use_tls = true;
  EXPECT_EQ(BuildSourceConnection(c)->tls_mode, "verify-full");
  c.tls_skip_verify = true;
  auto req = BuildSourceConnection(c);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->tls_mode, "require");
  EXPECT_TRUE(req->options.tls.skip_verify);

  // A server name is refused by itself, so it is cleared again before the CA file is tried;
  // otherwise its text would come first.
  c.tls_server_name = "x";
  EXPECT_EQ(Message(BuildSourceConnection(c)),
            "postgres는 tls_server_name을 지원하지 않습니다. host를 인증서와 같은 이름으로 지정하십시오");
  c.tls_server_name.clear();
  c.tls_ca_file = "/nonexistent/ca.pem";  // refused before the file is read
  EXPECT_EQ(Message(BuildSourceConnection(c)),
            "postgres에서는 tls_skip_verify와 tls_ca_file을 함께 쓸 수 없습니다. 검증을 건너뛰려면 tls_ca_file을 "
            "지우고, CA로 검증하려면 tls_skip_verify를 끄십시오");
}

// The two ODBC types treat TLS options differently: Oracle ignores a server name and refuses a CA
// file, while SQL Server takes the name.
TEST(BuildSourceConnectionTest, OracleAndSQLServerTLS) {
  config::SourceConfig o = Source("oracle");
  o.use_tls = true;
  o.tls_server_name = "ignored.example";
  auto r = BuildSourceConnection(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->options.tls.enabled);
  EXPECT_EQ(r->options.tls.server_name, "");
  // The path does not exist, yet the Oracle text is expected: the option is refused without
  // opening the file.
  o.tls_ca_file = "/nonexistent/ca.pem";
  EXPECT_EQ(Message(BuildSourceConnection(o)),
            "oracle은 tls_ca_file을 지원하지 않습니다. wallet 방식이 필요하면 담당자와 협의가 필요합니다");

  config::SourceConfig m = Source("mssql");
  m.use_tls = true;
  m.tls_skip_verify = true;
  m.tls_server_name = "sql.internal";
  auto ms = BuildSourceConnection(m);
  ASSERT_TRUE(ms);
  EXPECT_TRUE(ms->options.tls.skip_verify);
  EXPECT_EQ(ms->options.tls.server_name, "sql.internal");
}

// Runs the same three files through each type that accepts a CA file, as they share one check.
TEST_F(CAFiles, CAFileIsReadAndMustHoldACertificate) {
  for (std::string type : {"mysql", "postgres", "mssql"}) {
    SCOPED_TRACE(type);
    config::SourceConfig c = Source(type);
    c.use_tls = true;
    c.tls_ca_file = good_;
    auto r = BuildSourceConnection(c);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->options.tls.ca_file, good_);

    c.tls_ca_file = missing_;
    // The message of the failed read is embedded whole, so the path appears twice.
    EXPECT_EQ(Message(BuildSourceConnection(c)),
              "tls_ca_file을 읽을 수 없습니다(" + missing_ + "): open " + missing_ + ": no such file or directory");
    c.tls_ca_file = no_cert_;
    EXPECT_EQ(Message(BuildSourceConnection(c)), "tls_ca_file에 유효한 PEM 인증서가 없습니다: " + no_cert_);
  }
}

// A CA file without a server name is enough to need a named configuration. Verification stays on,
// and the certificate has to match the configured host.
TEST_F(CAFiles, MySQLWithCAFileGetsANamedConfigurationForTheHost) {
  config::SourceConfig c = Source("mariadb");
  c.use_tls = true;
  c.tls_ca_file = good_;
  auto r = BuildSourceConnection(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tls_mode, SourceTLSName(c));
  EXPECT_EQ(r->options.tls.server_name, "db.example");
  EXPECT_FALSE(r->options.tls.skip_verify);
}

}  // namespace
}  // namespace agentx::db
