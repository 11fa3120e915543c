/*
 * Maps a driver name to the function that opens its connection, and holds the shared error
 * sentinels and the lookup of a column by name.
 */
#include "sqldb/sqldb.h"

#include "sqldb/drivers.h"
#include "sqldb/internal.h"

namespace sqldb {

const base::Error& ErrBadConn() {
  // Built once, on the first call, so every caller gets a reference to the same object.
  static const base::Error e = base::Error::Sentinel("driver: bad connection");
  return e;
}

const base::Error& ErrTxDone() {
  static const base::Error e = base::Error::Sentinel("sql: transaction has already been committed or rolled back");
  return e;
}

const base::Error& ErrPoolClosed() {
  static const base::Error e = base::Error::Sentinel("sql: database is closed");
  return e;
}

int Rows::ColumnIndex(std::string_view name) const {
  // With duplicate column names the leftmost one wins.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const ConnectOptions& opts) {
  // An ended context is reported before the driver name is even looked at.
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (opts.driver == "mysql" || opts.driver == "mariadb") return internal::ConnectMySQL(ctx, opts);
  if (opts.driver == "postgres") return internal::ConnectPostgres(ctx, opts);
  if (opts.driver == "odbc") return internal::ConnectODBC(ctx, opts);
  return base::Fail(base::Errorf("sql: unknown driver \"{}\"", opts.driver));
}

}  // namespace sqldb
