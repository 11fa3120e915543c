// How a `source` section becomes connection settings and pool limits.
//
// Credentials and names travel as separate fields of sqldb::ConnectOptions
// and reach each client through its API, so no value (a password holding
// " sslmode=disable", a user name holding "@") can change another option.
#pragma once

#include <chrono>
#include <string>

#include "agentx/config/config.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace agentx::db {

// Pool limits of one database type after the fallbacks for counts <= 0.
struct PoolSettings {
  int max_open_conns = 0;
  int max_idle_conns = 0;  // never above max_open_conns
  std::chrono::nanoseconds conn_max_lifetime{0};
  std::chrono::nanoseconds conn_max_idle_time{0};
};

// The connection settings of `cfg` plus what the handle logs and tests see.
struct SourceConnection {
  sqldb::ConnectOptions options;
  PoolSettings pool;
  // MySQL/MariaDB with TLS: "true", "skip-verify" or the configuration name
  // "kvel-source-<12 hex>"; PostgreSQL: the sslmode ("disable",
  // "verify-full", "require"); SQL Server and Oracle: empty.
  std::string tls_mode;
};

// Checks the TLS settings of `cfg` for its db_type (reading a given CA file)
// and builds the connection settings. Errors carry the fixed Korean texts and
// never a credential.
base::Result<SourceConnection> BuildSourceConnection(const config::SourceConfig& cfg);

// Pool limits for a db_type compared exactly; the fallbacks of unknown types
// are MySQL's.
PoolSettings PoolSettingsFor(const config::SourceConfig& cfg);

// Stable name of a MySQL TLS configuration: equal settings, equal name.
std::string SourceTLSName(const config::SourceConfig& cfg);

// Reads `path` and requires at least one PEM certificate in it.
base::Status LoadCAPool(const std::string& path);

}  // namespace agentx::db
