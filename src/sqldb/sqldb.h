// Database access for the agent: one connection interface with three drivers
// (MariaDB Connector/C for "mysql"/"mariadb", libpq for "postgres", unixODBC
// for "odbc", used for SQL Server and Oracle) and a connection pool with
// Go database/sql semantics (open and idle limits, lifetime and idle time,
// statistics, transactions pinned to one connection).
//
// Every statement takes a base::Context: when it is cancelled or its deadline
// passes, the running statement is interrupted on the server and the call
// returns the context's own error (base::ErrCanceled() /
// base::ErrDeadlineExceeded(), comparable with base::Is).
//
// Error texts never hold a password or a connection string: the drivers'
// own messages are scrubbed before they are returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sqldb {

using Duration = std::chrono::nanoseconds;
// The same type as base::Time (base/timefmt.h).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---------------------------------------------------------------------------
// Sentinels (compare with base::Is).

// The connection is unusable (lost, killed, broken protocol state). The pool
// discards a connection that returned it. Text: "driver: bad connection";
// a driver's error carrying it reads as the driver's (scrubbed) message.
const base::Error& ErrBadConn();
// Commit/Rollback/statement on a finished transaction:
// "sql: transaction has already been committed or rolled back".
const base::Error& ErrTxDone();
// Any call on a closed pool: "sql: database is closed".
const base::Error& ErrPoolClosed();

// True when err says the connection it came from must not be reused.
inline bool IsBadConn(const base::Error& err) { return err.Is(ErrBadConn()); }

// ---------------------------------------------------------------------------
// Connection settings.

struct TlsOptions {
  bool enabled = false;      // false: plain connection
  bool skip_verify = false;  // encrypt but accept any certificate
  std::string ca_file;       // PEM roots; empty = the system's roots
  std::string server_name;   // expected certificate name; empty = host
};

struct ConnectOptions {
  // "mysql" (also for MariaDB; "mariadb" is accepted as a synonym),
  // "postgres" or "odbc".
  std::string driver;

  std::string host;  // "localhost" is reached over TCP, never the socket
  int port = 0;      // must be set (no driver default is guessed here)
  std::string user;
  std::string password;  // handed to the client API, never spliced into text
  std::string database;  // Oracle: service name
  TlsOptions tls;

  // 0 = none. connect_timeout bounds dialling, TLS and login. read_timeout
  // bounds each wait for the server's answer (MySQL: each read on the wire,
  // as the client library does; PostgreSQL: the wait for a statement's
  // result; ODBC: the statement's query time-out), so it caps statement run
  // time everywhere: set it to 0 where statements may run longer and let
  // the Context bound them. write_timeout is used by MySQL only.
  Duration connect_timeout = std::chrono::seconds(5);
  Duration read_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);

  // ODBC only.
  // "mssql" or "oracle" in production; "postgres" and "mysql" serve the
  // tests (psqlODBC, MariaDB ODBC). Chooses the placeholder form accepted
  // in statements ("@p1", ":1", "$1", "?"), the connection keywords and the
  // default driver.
  std::string odbc_dialect;
  // ODBC driver name (as in odbcinst.ini) or path of the driver .so. Empty:
  // $KVEL_ODBC_MSSQL_DRIVER / $KVEL_ODBC_ORACLE_DRIVER /
  // $KVEL_ODBC_POSTGRES_DRIVER / $KVEL_ODBC_MYSQL_DRIVER, else "FreeTDS",
  // "Oracle", "PostgreSQL Unicode", "MariaDB Unicode".
  std::string odbc_driver;

  // Further connection keywords (libpq keywords, ODBC attributes); values are
  // escaped by the driver's own rules. Not for credentials.
  std::vector<std::pair<std::string, std::string>> extra;
};

// ---------------------------------------------------------------------------
// Values.

struct Bytes {
  std::string data;  // raw bytes
};

// A bound argument. A Time is bound as the agent's local wall-clock time
// (the same wall-clock value for every driver; PostgreSQL also receives the
// local offset so that timestamptz columns get the right instant).
class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, int64_t, double, bool, Bytes, Time>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Time t) : v_(t) {}
  template <typename T>
  Value(std::optional<T> o) {
    if (o) *this = Value(std::move(*o));
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using Args = std::span<const Value>;

// One statement of a batch (Tx::ExecBatch): its text and bound arguments.
struct Statement {
  std::string_view sql;
  Args args;
};

// ---------------------------------------------------------------------------
// Results.

struct ExecResult {
  // MySQL/MariaDB: rows matched (CLIENT_FOUND_ROWS), so an UPDATE that sets
  // the same value still counts the row. A zero-row ODBC UPDATE that answers
  // SQL_NO_DATA counts 0.
  int64_t rows_affected = 0;
};

// What a column holds, so that callers can format values by kind.
enum class ColumnKind {
  kText,
  kInteger,
  kDecimal,  // exact text
  kFloat,
  kBool,      // PostgreSQL "t"/"f"
  kDate,      // "2026-01-31"
  kTime,      // time of day
  kDateTime,  // "2026-01-31 09:05:00" or "2026-01-31 09:05:00.123456"
  kBinary,    // raw bytes
  kOther,
};

// A whole result set, every value as text. NULL is nullopt (never "").
// Date/time values read as "YYYY-MM-DD HH:MM:SS" with ".ffffff" only when the
// column carries fractional seconds (fraction as the server shows it; ODBC
// gives six digits when the fraction is not zero); PostgreSQL timestamptz
// keeps its "+hh" offset; DECIMAL is the exact text; binary is raw bytes.
struct Rows {
  std::vector<std::string> columns;
  std::vector<ColumnKind> kinds;  // one per column
  std::vector<std::vector<std::optional<std::string>>> rows;

  // Index of a column by exact name, or -1.
  int ColumnIndex(std::string_view name) const;
};

// ---------------------------------------------------------------------------
// One connection. Not thread-safe: one statement at a time (the Context's
// cancellation may fire from any thread and is handled inside the call).

class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  virtual base::Status Ping(const base::Context& ctx) = 0;
  // "sql" uses the driver's placeholder form ("?" for mysql, "$n" for
  // postgres, the dialect's for odbc). Arguments are bound, never spliced:
  // no argument can change the statement.
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, Args args) = 0;
  virtual base::Status Begin(const base::Context& ctx) = 0;
  virtual base::Status Commit() = 0;
  virtual base::Status Rollback() = 0;
  // Cheap check without a round trip: false when the connection is known to
  // be unusable (a bad-connection error was seen, or the server closed the
  // socket while the connection sat idle).
  virtual bool Alive() = 0;
  virtual void Close() = 0;

 protected:
  Conn() = default;
};

// Opens one connection with the driver named in opts.driver.
base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const ConnectOptions& opts);

// ---------------------------------------------------------------------------
// Pool.

// Go's sql.DBStats.
struct Stats {
  int max_open_connections = 0;  // 0 = unlimited
  int open_connections = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  Duration wait_duration{0};
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;
};

class Pool;

// A transaction pinned to one connection. Not thread-safe. Destroying an
// unfinished Tx rolls it back. The connection goes back to the pool (or is
// discarded when bad) at Commit/Rollback.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {});
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, Args args = {});
  // Runs the statements in order, each with its own affected-row count.
  // Where the driver can (sqldb/pipeline.h), all are sent before any answer
  // is read. The first failure is returned; later statements do not run.
  base::Result<std::vector<ExecResult>> ExecBatch(const base::Context& ctx, std::span<const Statement> stmts);
  // Runs the statement and commits the transaction, in one round trip
  // where the driver can (sqldb/pipeline.h). The Tx is finished afterwards
  // whatever the outcome. When the statement fails nothing of it remains,
  // but what the transaction did before it may have been committed (MySQL
  // sends the COMMIT along): only for transactions that hold nothing else
  // of their own, such as locks taken by a locking read.
  base::Result<ExecResult> ExecCommit(const base::Context& ctx, std::string_view sql, Args args = {});
  // Commit/Rollback on a finished Tx return ErrTxDone(). When the context
  // given to Begin has ended, Commit rolls back and returns its error.
  base::Status Commit();
  base::Status Rollback();

 private:
  friend class Pool;
  struct State;
  explicit Tx(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A pool of connections. Thread-safe; Close() before destruction is optional
// (the destructor closes). Statements on the pool take a connection, run and
// give it back; a connection that returned a bad-connection error is closed.
// An idle connection is checked (Conn::Alive, no round trip) before it is
// reused, so one that the server closed while it sat idle is replaced by a
// fresh one instead of failing the caller; one that went idle less than a
// millisecond ago (back-to-back statements) is reused without the check. A
// statement that did reach the server is never run a second time here.
class Pool {
 public:
  using Connector = std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&)>;

  // Connections are made on demand through `connector`; nothing connects here.
  explicit Pool(Connector connector);
  // Same, with sqldb::Connect(ctx, opts).
  explicit Pool(ConnectOptions opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Go's SetMaxOpenConns / SetMaxIdleConns / SetConnMaxLifetime /
  // SetConnMaxIdleTime. Open n <= 0: unlimited. Idle n <= 0: no idle
  // connection is kept (before any call the idle limit is 2, as in Go); the
  // idle limit never exceeds the open limit. d <= 0: no limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(Duration d);
  void SetConnMaxIdleTime(Duration d);

  base::Status Ping(const base::Context& ctx);
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {});
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, Args args = {});
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx);
  // Runs the statements in order as one transaction of their own, each
  // with its own affected-row count, and commits them. The first failure
  // is returned and nothing of the statements remains. Where the driver
  // pipelines (sqldb/pipeline.h) the whole transaction is one round trip;
  // elsewhere a single statement runs alone (it is its own transaction)
  // and several are Begin, the statements in turn, and Commit.
  base::Result<std::vector<ExecResult>> ExecBatchTx(const base::Context& ctx, std::span<const Statement> stmts);

  Stats GetStats() const;

  // Closes idle connections at once and in-use ones as they come back; later
  // calls return ErrPoolClosed(). Returns the first close error (none today).
  base::Status Close();

 private:
  friend class Tx;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sqldb
