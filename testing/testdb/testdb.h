// Test databases for the test suites: the connection settings of the servers
// that scripts/testdb-up.sh started, read from the KVEL_TEST_* environment
// variables or from the file named by KVEL_TEST_DB_ENV (the testdb.env that
// the script writes).
//
// A test that needs a server starts with
//   KVEL_TESTDB_SERVER(srv, testdb::Kind::kMariaDB);
// which skips the test when no such server is configured, or fails it when
// KVEL_REQUIRE_TEST_DB=1 (as on CI). Tests that run in parallel (several test
// binaries share one server) name their tables with UniqueName().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sqldb/sqldb.h"

namespace testdb {

enum class Kind { kMariaDB, kPostgres };

struct Server {
  Kind kind = Kind::kMariaDB;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca_file;  // the test CA that signed the server certificate
  int pid = 0;          // the server process (for tests that must stop it: don't)
};

// The configured server of that kind, or nullopt.
std::optional<Server> Get(Kind kind);

// KVEL_REQUIRE_TEST_DB=1: a missing server fails instead of skipping.
bool Required();

// A CA that signed nothing the servers present (for refusal tests), or "".
std::string WrongCA();

// A variable's value from the environment, else from the env file, else "".
std::string Setting(const std::string& name);

// Connection options for srv without TLS: driver "mysql" or "postgres",
// time-outs of 5 s to connect and 30 s to read or write.
sqldb::ConnectOptions Options(const Server& srv);
// The same with TLS verified against the test CA.
sqldb::ConnectOptions TlsOptions(const Server& srv);

// A name unique across processes and calls: prefix + "_" + pid + "_" +
// counter + "_" + random hex, lower case, at most 60 characters.
std::string UniqueName(std::string_view prefix);

// Message for a missing server ("set KVEL_TEST_MARIADB_* ...").
std::string MissingMessage(Kind kind);

}  // namespace testdb

// Declares `const testdb::Server& var` or ends the test (skip or failure).
#define KVEL_TESTDB_SERVER(var, kind)                 \
  auto var##_maybe_ = ::testdb::Get(kind);            \
  if (!var##_maybe_) {                                \
    if (::testdb::Required()) {                       \
      FAIL() << ::testdb::MissingMessage(kind);       \
    } else {                                          \
      GTEST_SKIP() << ::testdb::MissingMessage(kind); \
    }                                                 \
  }                                                   \
  const ::testdb::Server& var = *var##_maybe_
