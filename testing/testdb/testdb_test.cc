// The env-file reader and the unique names.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"
#include "testing/testdb/testdb.h"

namespace testdb {
namespace {

TEST(TestDBTest, ReadsTheEnvFileWrittenByTheScript) {
  // The file is read once per process, so this test owns it: it runs only
  // when the environment does not already name one.
  if (getenv("KVEL_TEST_DB_ENV") || getenv("KVEL_TEST_MARIADB_HOST")) {
    GTEST_SKIP() << "a real test database is configured";
  }
  testsupport::TempDir tmp("kvel-testdb");
  const std::string path = tmp / "testdb.env";
  {
    std::ofstream out(path);
    out << "# comment\n"
        << "export KVEL_TEST_MARIADB_HOST=127.0.0.1\n"
        << "export KVEL_TEST_MARIADB_PORT=3307\n"
        << "export KVEL_TEST_MARIADB_USER=kvel\n"
        << "export KVEL_TEST_MARIADB_PASSWORD=x\\ sslmode=disable\\ \\'q\\'\n"
        << "export KVEL_TEST_MARIADB_CA='/etc/kvel/a dir/ca.pem'\n";
  }
  setenv("KVEL_TEST_DB_ENV", path.c_str(), 1);
  auto srv = Get(Kind::kMariaDB);
  ASSERT_TRUE(srv.has_value());
  EXPECT_EQ(srv->port, 3307);
  EXPECT_EQ(srv->password, "x sslmode=disable 'q'");
  EXPECT_EQ(srv->ca_file, "/etc/kvel/a dir/ca.pem");
  EXPECT_FALSE(Get(Kind::kPostgres).has_value());
  sqldb::ConnectOptions o = TlsOptions(*srv);
  EXPECT_EQ(o.driver, "mysql");
  EXPECT_TRUE(o.tls.enabled);
  unsetenv("KVEL_TEST_DB_ENV");
}

TEST(TestDBTest, UniqueNamesAreValidIdentifiersThatDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string n = UniqueName("My-Table");
    EXPECT_TRUE(seen.insert(n).second) << n;
    EXPECT_LE(n.size(), 60u);
    for (char c : n) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << n;
  }
  EXPECT_EQ(UniqueName("9x").rfind("t9x_", 0), 0u);
}

}  // namespace
}  // namespace testdb
