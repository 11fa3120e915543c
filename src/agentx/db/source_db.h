// SourceDB: the relay's shared connection pool to the customer's database.
//
// Statements that fail while a ping fails too are run once more, since a
// pooled connection may have died while idle. Writes are counted so that a
// quiesce knows when the database has stopped changing. Any thread may call
// any member. A WriteTx keeps the handle's state alive, but Close() ends the
// pool under it. After Close() every statement fails at once with
// sqldb::ErrPoolClosed() and the handle never reports healthy again.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agentx/config/config.h"
#include "agentx/db/write_tracking.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sqldb/sqldb.h"

namespace agentx::db {

class SourceDB final : public SourceDBClient, public WriteTxStarter, public WriteTracker {
 public:
  struct State;  // shared with open transactions

  ~SourceDB();
  SourceDB(const SourceDB&) = delete;
  SourceDB& operator=(const SourceDB&) = delete;

  // Not counted in the ledger. After a failure whose ping fails too, the
  // query runs once more at once.
  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query,
                                         sqldb::Args args = {}) override;
  // Counted as one write; retried like QueryContext. A ledger fault found
  // when the write ends is returned (joined to the statement's error).
  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                              sqldb::Args args = {}) override;
  // Counted from the call until Commit/Rollback; never retried.
  base::Result<std::unique_ptr<WriteTx>> BeginWriteTx(const base::Context& ctx) override;

  // Pings; sets or clears the health flag.
  base::Status HealthCheck(const base::Context& ctx);
  bool IsHealthy() const;
  sqldb::Stats Stats() const;
  sqldb::Pool& DB();
  // Clears the health flag for good and closes the pool.
  base::Status Close();

  // The write ledger (the quiesce's view).
  base::Status WaitWritesIdle(const base::Context& ctx) const override;
  std::pair<int64_t, int64_t> WriteSnapshot() const override;
  std::optional<base::Error> WriteInvariantError() const override;
  TrackedWrite TrackWrite() override;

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
