// The relay's pending SELECT, shared with the operator tools that must run
// exactly the statement the poller runs (dry-run poll, doctor).
//
// Table, column names, order_by and where_extra are configuration, inserted
// as written; every value (status, cursor, limit) is a bound argument.
// where_extra is wrapped in parentheses so that an OR inside it cannot widen
// the status condition; that holds for a where_extra that
// config::ValidateWhereExtra accepts (Config::Validate applies it; a caller
// holding an unvalidated configuration checks it first). Pure functions: safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/dbutil/dialect.h"
#include "agentx/fieldmap/mapper.h"
#include "sqldb/sqldb.h"

namespace agentx::pendingquery {

// A statement in the dialect's placeholder form with its bound arguments.
struct PendingQuery {
  std::string sql;
  std::vector<sqldb::Value> args;
};

// The SELECT of rows waiting to be sent: status = pending, sequence key
// above `cursor` when the trimmed cursor is not empty, send time reached
// when send_time_column is set, then where_extra; ordered by order_by and
// limited to `limit` rows (the last argument). A limit below 1 is raised
// to 1, since no database accepts a negative row limit.
PendingQuery BuildFetchPendingQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                         const dbutil::SQLDialect& dialect, int limit, std::string_view cursor);

// The same rows for a sequence column of 64-bit integers or narrower,
// with the key range closed on both sides (from the smallest 64-bit value
// when there is no cursor, up to the largest). A planner without
// statistics on the table estimates a closed range as a handful of rows
// and walks an index in key order, where for the open form it reads every
// pending row and sorts them; with statistics both forms get one plan.
PendingQuery BuildIntegerKeyPendingQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                              const dbutil::SQLDialect& dialect, int limit, std::string_view cursor);

// The sequence keys alone of the rows that BuildFetchPendingQueryAfter
// reads (BuildIntegerKeyPendingQueryAfter with `integer_range`), in the
// same order: the candidates of a claim, which reads the rows themselves.
// Where an index holds the status and the key, the server reads that
// index alone.
//
// `skip` above 0 passes over that many of those keys first (OFFSET), on
// the servers whose limit is a LIMIT clause (MySQL, MariaDB, PostgreSQL);
// the others always read from the cursor on.
PendingQuery BuildPendingKeysQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                        const dbutil::SQLDialect& dialect, int limit, std::string_view cursor,
                                        bool integer_range, int skip = 0);

// Whether BuildPendingKeysQueryAfter can skip keys on this server.
bool SupportsPendingSkip(const dbutil::SQLDialect& dialect);

// The same SELECT locking what it returns and skipping rows locked by
// someone else (MySQL/MariaDB batch claim).
PendingQuery BuildLockingPendingQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                           const dbutil::SQLDialect& dialect, int limit, std::string_view cursor);

// True when order_by is exactly "<sequence column> ASC" (any case, any
// white space between): only then can a fetch continue after the last key
// it saw. Otherwise callers pass an empty cursor.
bool SupportsPendingKeyset(const config::Config& cfg, const fieldmap::Mapper& mapper);

// Rows of the table (within where_extra) that hold the claimed value. In
// the status-column mode a process only ever returns its own claims to
// pending, so rows claimed by a process that has ended stay so until an
// operator acts; the run and the doctor report them with this statement.
PendingQuery BuildClaimedRowsQuery(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                   const dbutil::SQLDialect& dialect);
struct ClaimedRows {
  int64_t count = 0;
  std::string first_key, last_key;  // smallest and largest sequence key
};
// Reads the single row that BuildClaimedRowsQuery returns.
base::Result<ClaimedRows> ReadClaimedRows(const sqldb::Rows& rows);

// The batch size the relay uses: batch_size, or 500 when it is not above 0.
int EffectiveBatchSize(const config::Config& cfg);

}  // namespace agentx::pendingquery
