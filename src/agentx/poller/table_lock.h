// TableLock: keeps a second agent off a message table whose claims live in
// this agent's state journal. In the journal modes the rows of a table stay
// pending until their report, so only one agent may poll a table at a time.
//
// The lock is the database's own advisory lock, held on a connection of its
// own (never a pooled one): pg_try_advisory_lock on PostgreSQL, GET_LOCK on
// MySQL/MariaDB, sp_getapplock (session owner) on SQL Server and
// DBMS_LOCK.REQUEST on Oracle. The server releases it when that connection
// ends, so a crashed agent never leaves it behind.
//
// Threading: one caller at a time (the polling task, and Close after it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sqldb/sqldb.h"

namespace agentx::poller {

class TableLock {
 public:
  virtual ~TableLock() = default;
  // Takes the lock without waiting for it. True when it is held now, false
  // when another session holds it.
  virtual base::Result<bool> TryLock(const base::Context& ctx) = 0;
  // Cheap check that the lock taken is still ours (its connection lives).
  virtual bool Held() = 0;
  // Gives the lock back (closing its connection); harmless when not held.
  virtual void Unlock() = 0;
};

using LockConnector = std::function<base::Result<std::unique_ptr<sqldb::Conn>>(const base::Context&)>;

// The statements of one server type: the lock and unlock statements take the
// name (or, PostgreSQL and Oracle, the number) as their one argument, and the
// lock statement answers one row whose first value tells whether it is held.
struct LockStatements {
  std::string lock, unlock;
  sqldb::Value key;
  // Whether the lock statement's answer means "held".
  std::function<bool(const std::optional<std::string>&)> granted;
};

// For db_type (trimmed, lower-cased: "postgres", "mysql", "mariadb",
// "mssql", "oracle") and the name naming the table (database and table).
base::Result<LockStatements> LockStatementsFor(std::string_view db_type, std::string_view name);

// A lock over connections made by `connect` for db_type; `name` identifies
// the table (the database and table names).
base::Result<std::unique_ptr<TableLock>> NewSQLTableLock(std::string_view db_type, std::string_view name,
                                                         LockConnector connect);

}  // namespace agentx::poller
