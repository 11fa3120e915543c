/*
 * Runs statements on a connection pool, repeats a failed one once if a ping fails too, and counts
 * writes in a ledger until they end. The handle, its open transactions and its tracked writes
 * share one State, which owns the pool, the ledger and the health word. Errors from the pool are
 * scrubbed of the password before they are logged or returned. A ledger fault turns a successful
 * write into an error, or is joined to the error the write already has.
 */
#include "agentx/db/source_db.h"

#include <string>
#include <vector>

#include "agentx/db/connect_options.h"

namespace agentx::db {

struct SourceDB::State {
  base::log::Logger logger;
  std::string password;  // only to keep it out of error texts
  std::unique_ptr<sqldb::Pool> pool;
  // One word for health and closing, so that a statement finishing while
  // Close() runs cannot mark a closed handle healthy again.
  enum Health : int { kUnhealthy, kHealthy, kClosed };
  // Unhealthy until the first ping in Open() succeeds. kClosed is final: the two setters below
  // cannot leave it.
  std::atomic<int> health{kUnhealthy};
  WriteLedger ledger;

  bool Closed() const { return health.load() == kClosed; }
  void SetHealthy() {
    // The exchange succeeds from kUnhealthy alone. A plain store could overwrite a kClosed that
    // Close() set in the meantime.
    int expected = kUnhealthy;
    health.compare_exchange_strong(expected, kHealthy);
  }
  void SetUnhealthy() {
    int expected = kHealthy;
    health.compare_exchange_strong(expected, kUnhealthy);
  }

  // The drivers scrub their own texts; this is a second guard, since a
  // password echoed by some server or driver message must never reach a log.
  // The original error is dropped, not kept as a cause (it would carry the
  // password along); only the sentinels callers test for survive.
  base::Error Scrub(const base::Error& err) const {
    // Shorter passwords are not searched for. This also keeps out an empty one, which find() would
    // match at every position, so that the loop below would never end.
    if (password.size() < 4) return err;
    const std::string& text = err.Message();
    if (text.find(password) == std::string::npos) return err;
    std::string clean = text;
    // Resumes behind the three asterisks just written. With password "abcd", the text "x abcd y"
    // matches at 2, becomes "x *** y", and the search goes on from 5.
    for (size_t at = clean.find(password); at != std::string::npos; at = clean.find(password, at + 3)) {
      clean.replace(at, password.size(), "***");
    }
    std::vector<base::Error> kept;
    for (const base::Error* s : {&sqldb::ErrBadConn(), &sqldb::ErrTxDone(), &sqldb::ErrPoolClosed(),
                                 &base::ErrCanceled(), &base::ErrDeadlineExceeded()}) {
      if (err.Is(*s)) kept.push_back(*s);
    }
    if (kept.empty()) return base::Error(std::move(clean));
    return base::Error::WithCauses(std::move(clean), std::move(kept));
  }
};

namespace {

base::Error JoinErrors(const base::Error& first, const std::optional<base::Error>& second) {
  if (!second) return first;
  return *base::Join({first, *second});
}

// A database transaction tied to one ledger entry. The entry is released once, by whichever comes
// first of Commit, Rollback, ExecCommitContext and the destructor.
class TrackedWriteTx : public WriteTx {
 public:
  TrackedWriteTx(std::shared_ptr<SourceDB::State> owner, std::unique_ptr<sqldb::Tx> tx)
      : owner_(std::move(owner)), tx_(std::move(tx)) {}

  ~TrackedWriteTx() override {
    if (!done_.load()) {
      (void)tx_->Rollback();
      (void)Finish();
    }
  }

  // The argument is evaluated first, so the database has answered before End() releases the ledger
  // entry. There is no check of done_ here: a second call reaches the driver, whose error is
  // returned, while the ledger stays as it is.
  base::Status Commit() override { return End(tx_->Commit()); }
  base::Status Rollback() override { return End(tx_->Rollback()); }

  base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view query,
                                              sqldb::Args args) override {
    // Not retried on failure: a repeat on another connection would run outside this transaction.
    auto r = tx_->Exec(ctx, query, args);
    if (!r) return base::Fail(owner_->Scrub(r.error()));
    return r;
  }

  base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view query, sqldb::Args args) override {
    auto r = tx_->Query(ctx, query, args);
    if (!r) return base::Fail(owner_->Scrub(r.error()));
    return r;
  }

  base::Result<sqldb::ExecResult> ExecCommitContext(const base::Context& ctx, std::string_view query,
                                                    sqldb::Args args) override {
    auto r = tx_->ExecCommit(ctx, query, args);
    // Released whether or not the call succeeded; the transaction counts as over either way, and a
    // later destructor does not roll back.
    std::optional<base::Error> fault = Finish();
    if (!r) return base::Fail(JoinErrors(owner_->Scrub(r.error()), fault));
    if (fault) return base::Fail(*fault);
    return r;
  }

 private:
  base::Status End(base::Status db_status) {
    std::optional<base::Error> fault = Finish();
    if (!db_status) return base::Fail(JoinErrors(owner_->Scrub(db_status.error()), fault));
    if (fault) return base::Fail(*fault);
    return base::Ok();
  }

  // Only the first end of the transaction counts.
  std::optional<base::Error> Finish() {
    if (done_.exchange(true)) return std::nullopt;
    return owner_->ledger.FinishTransaction();
  }

  // Declared before tx_ so that it is destroyed after it: the driver's transaction goes away while
  // the State, and with it the pool, still exists.
  std::shared_ptr<SourceDB::State> owner_;
  std::unique_ptr<sqldb::Tx> tx_;
  std::atomic<bool> done_{false};
};

base::Status Open(const base::log::Logger& logger, const config::SourceConfig& cfg, const PoolSettings& limits,
                  std::unique_ptr<sqldb::Pool> pool, SourceDB::State* state) {
  // The limits are set before the ping, which is the first use of the pool.
  pool->SetMaxOpenConns(limits.max_open_conns);
  pool->SetMaxIdleConns(limits.max_idle_conns);
  pool->SetConnMaxLifetime(limits.conn_max_lifetime);
  pool->SetConnMaxIdleTime(limits.conn_max_idle_time);
  state->pool = std::move(pool);

  // No deadline of its own: the connect time-out bounds it.
  if (auto st = state->pool->Ping(base::Context::Background()); !st) {
    base::Error cause = state->Scrub(st.error());
    (void)state->pool->Close();
    return base::Fail(base::Wrap(cause, "DB Ping 실패"));
  }
  // A plain store is enough, since no other thread has the State yet.
  state->health.store(SourceDB::State::kHealthy);
  logger.Info("고객사 DB 연결 완료", {{"type", cfg.db_type},
                                      {"host", cfg.host},
                                      {"database", cfg.database},
                                      {"maxOpenConns", state->pool->GetStats().max_open_connections},
                                      {"maxIdleConns", cfg.max_idle_conns}});
  return base::Ok();
}

}  // namespace

SourceDB::~SourceDB() = default;

base::Result<std::unique_ptr<SourceDB>> NewSourceDBWithConnector(const base::log::Logger& logger,
                                                                 const config::SourceConfig& cfg,
                                                                 sqldb::Pool::Connector connector) {
  base::Result<SourceConnection> conn = BuildSourceConnection(cfg);
  if (!conn) return base::Fail(conn.error());
  auto state = std::make_shared<SourceDB::State>();
  state->logger = logger;
  // Set before Open(), because Scrub() needs it if the first ping fails.
  state->password = cfg.password;
  std::unique_ptr<sqldb::Pool> pool =
      connector ? std::make_unique<sqldb::Pool>(std::move(connector)) : std::make_unique<sqldb::Pool>(conn->options);
  if (auto st = Open(logger, cfg, conn->pool, std::move(pool), state.get()); !st) return base::Fail(st.error());
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<SourceDB>(new SourceDB(std::move(state)));
}

base::Result<std::unique_ptr<SourceDB>> NewSourceDB(const base::log::Logger& logger, const config::SourceConfig& cfg) {
  return NewSourceDBWithConnector(logger, cfg, nullptr);
}

// Calls `op` once, or twice if the first failure is followed by a failed ping. Both calls happen
// before this returns, so `op` may capture the caller's arguments by reference.
template <typename T, typename Op>
base::Result<T> SourceDB::RunWithRetry(const base::Context& ctx, Op op, std::string_view lost_msg,
                                       std::string_view recovered_msg) {
  State& st = *state_;
  if (st.Closed()) return base::Fail(sqldb::ErrPoolClosed());
  base::Result<T> first = op();
  if (first) {
    st.SetHealthy();
    return first;
  }
  base::Error err = st.Scrub(first.error());
  // A statement that its own caller cancelled or timed out says nothing
  // about the connection; pinging with that context would only fail too and
  // report a healthy database as lost.
  if (ctx.Done()) return base::Fail(err);
  // Closing the handle is not a lost connection: nothing to retry.
  if (st.Closed()) return base::Fail(err);
  base::Status ping = st.pool->Ping(ctx);
  // The connection works, so the statement itself was at fault, for example by a syntax error. It
  // is not repeated, and the health flag stays as it was.
  if (ping) return base::Fail(err);

  st.SetUnhealthy();
  st.logger.Warn(lost_msg, {{"error", err}, {"pingError", st.Scrub(ping.error())}});
  // The second result is final. If it fails too, the handle stays unhealthy until a later
  // statement or health check succeeds.
  base::Result<T> again = op();
  if (!again) return base::Fail(st.Scrub(again.error()));
  st.SetHealthy();
  st.logger.Info(recovered_msg);
  return again;
}

base::Result<sqldb::Rows> SourceDB::QueryContext(const base::Context& ctx, std::string_view query, sqldb::Args args) {
  return RunWithRetry<sqldb::Rows>(
      ctx, [&] { return state_->pool->Query(ctx, query, args); }, "DB 쿼리 실패 (연결 끊김 감지)",
      "DB 재연결 후 쿼리 성공");
}

base::Result<sqldb::ExecResult> SourceDB::ExecContext(const base::Context& ctx, std::string_view query,
                                                      sqldb::Args args) {
  if (state_->Closed()) return base::Fail(sqldb::ErrPoolClosed());
  // One count spans both attempts and the ping between them, so that a waiting quiesce cannot see
  // the ledger idle before a retry.
  state_->ledger.BeginWrite();
  base::Result<sqldb::ExecResult> r = RunWithRetry<sqldb::ExecResult>(
      ctx, [&] { return state_->pool->Exec(ctx, query, args); }, "DB Exec 실패 (연결 끊김 감지)",
      "DB 재연결 후 Exec 성공");
  std::optional<base::Error> fault = state_->ledger.FinishWrite();
  if (!fault) return r;
  if (!r) return base::Fail(JoinErrors(r.error(), fault));
  // The statement did succeed in the database here; the caller gets the fault instead of the row
  // count.
  return base::Fail(*fault);
}

base::Result<std::unique_ptr<WriteTx>> SourceDB::BeginWriteTx(const base::Context& ctx) {
  State& st = *state_;
  if (st.Closed()) return base::Fail(sqldb::ErrPoolClosed());
  // Counted as a write before the pool is asked, so the time spent waiting for a connection is
  // covered. A failed begin takes the count back; a successful one turns it into a transaction.
  st.ledger.BeginWrite();
  base::Result<std::unique_ptr<sqldb::Tx>> tx = st.pool->Begin(ctx);
  if (!tx) {
    std::optional<base::Error> fault = st.ledger.FinishWrite();
    return base::Fail(JoinErrors(st.Scrub(tx.error()), fault));
  }
  if (std::optional<base::Error> fault = st.ledger.PromoteWriteToTransaction()) {
    // No TrackedWriteTx owns this transaction yet, so it has to be rolled back here.
    base::Status rb = (*tx)->Rollback();
    return base::Fail(rb ? *fault : JoinErrors(*fault, st.Scrub(rb.error())));
  }
  return std::unique_ptr<WriteTx>(std::make_unique<TrackedWriteTx>(state_, std::move(*tx)));
}

base::Status SourceDB::HealthCheck(const base::Context& ctx) {
  State& st = *state_;
  // Closing is not a database fault worth a warning.
  if (st.Closed()) return base::Fail(base::Wrap(sqldb::ErrPoolClosed(), "DB 헬스체크 실패"));
  // A ping that fails because `ctx` ran out also clears the health flag; RunWithRetry, in
  // contrast, leaves the flag alone once its context is done.
  base::Status ping = st.pool->Ping(ctx);
  if (ping) {
    st.SetHealthy();
    return base::Ok();
  }
  base::Error err = st.Scrub(ping.error());
  st.SetUnhealthy();
  st.logger.Warn("DB 헬스체크 실패", {{"error", err}});
  return base::Fail(base::Wrap(err, "DB 헬스체크 실패"));
}

bool SourceDB::IsHealthy() const { return state_->health.load() == State::kHealthy; }

sqldb::Stats SourceDB::Stats() const { return state_->pool->GetStats(); }

// Statements sent straight to the pool bypass the ledger, the retry and the scrubbing of errors.
sqldb::Pool& SourceDB::DB() { return *state_->pool; }

base::Status SourceDB::Close() {
  // Marked closed before the pool is, so that statements failing because of the close find
  // Closed() true and are neither retried nor logged as a lost connection.
  state_->health.store(State::kClosed);
  return state_->pool->Close();
}

base::Status SourceDB::WaitWritesIdle(const base::Context& ctx) const { return state_->ledger.WaitWritesIdle(ctx); }

std::pair<int64_t, int64_t> SourceDB::WriteSnapshot() const { return state_->ledger.WriteSnapshot(); }

std::optional<base::Error> SourceDB::WriteInvariantError() const { return state_->ledger.WriteInvariantError(); }

// An aliasing pointer: it points at the ledger but shares ownership of the whole State, so a
// tracked write may outlive this SourceDB.
TrackedWrite SourceDB::TrackWrite() { return TrackedWrite(std::shared_ptr<WriteLedger>(state_, &state_->ledger)); }

}  // namespace agentx::db
