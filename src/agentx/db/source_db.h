// The agent's handle on the customer's database.
//
// One SourceDB wraps one connection pool for a `source` section, with a
// health flag, a single retry of a statement after a lost connection, and a
// write ledger that counts every write statement and write transaction in
// flight (the quiesce waits on it). Every member may be called from any
// thread at once. A WriteTx keeps the handle's pool and ledger alive, but
// Close() ends the pool for every transaction still open.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agentx/config/config.h"
#include "agentx/db/write_ledger.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sqldb/sqldb.h"

namespace agentx::db {

// A write transaction counted in the ledger. Statements run inside the
// transaction; they are neither retried nor counted on their own. Not
// thread-safe: one statement at a time. Destroying an unfinished WriteTx
// rolls it back and ends its count.
class WriteTx {
 public:
  virtual ~WriteTx() = default;
  // Each ends the transaction and its count (the count only once); the
  // database's error is joined with a ledger fault, if any.
  virtual base::Status Commit() = 0;
  virtual base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                                      sqldb::Args args = {}) = 0;
  virtual base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query,
                                                 sqldb::Args args = {}) = 0;
  virtual base::Status Rollback() = 0;
};

class SourceDB {
 public:
  struct State;  // shared with open transactions

  ~SourceDB();
  SourceDB(const SourceDB&) = delete;
  SourceDB& operator=(const SourceDB&) = delete;

  // Not counted in the ledger. After a failure whose ping fails too, the
  // query runs once more at once.
  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query, sqldb::Args args = {});
  // Counted as one write; retried like QueryContext. A ledger fault found
  // when the write ends is returned (joined to the statement's error).
  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query, sqldb::Args args = {});
  // Counted from the call until Commit/Rollback; never retried.
  base::Result<std::unique_ptr<WriteTx>> BeginWriteTx(const base::Context& ctx);

  // Pings; sets or clears the health flag.
  base::Status HealthCheck(const base::Context& ctx);
  bool IsHealthy() const;
  sqldb::Stats Stats() const;
  sqldb::Pool& DB();
  // Clears the health flag for good and closes the pool.
  base::Status Close();

  // The write ledger (the quiesce's view).
  base::Status WaitWritesIdle(const base::Context& ctx) const;
  std::pair<int64_t, int64_t> WriteSnapshot() const;
  std::optional<base::Error> WriteInvariantError() const;

 private:
  friend base::Result<std::unique_ptr<SourceDB>> NewSourceDBWithConnector(const base::log::Logger&,
                                                                          const config::SourceConfig&,
                                                                          sqldb::Pool::Connector);
  explicit SourceDB(std::shared_ptr<State> state) : state_(std::move(state)) {}

  template <typename T, typename Op>
  base::Result<T> RunWithRetry(const base::Context& ctx, Op op, std::string_view lost_msg,
                               std::string_view recovered_msg);

  std::shared_ptr<State> state_;
};

// Opens, configures and pings the pool for `cfg`; on an error nothing is
// left open. The handle starts healthy.
base::Result<std::unique_ptr<SourceDB>> NewSourceDB(const base::log::Logger& logger, const config::SourceConfig& cfg);

// Same, with connections made by `connector` instead of the client for
// cfg.db_type (cfg is still checked in full). A seam for tests.
base::Result<std::unique_ptr<SourceDB>> NewSourceDBWithConnector(const base::log::Logger& logger,
                                                                 const config::SourceConfig& cfg,
                                                                 sqldb::Pool::Connector connector);

}  // namespace agentx::db
