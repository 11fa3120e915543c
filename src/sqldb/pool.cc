// Connection pool with database/sql semantics.
//
// Bookkeeping is under one mutex: `num_open` counts connections that exist
// or are being opened, `free` holds idle ones (most recently used last),
// `waiters` are callers blocked on the open limit, served in arrival order.
// Connections are opened and closed outside the lock.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/thread_name.h"
#include "sqldb/internal.h"
#include "sqldb/pipeline.h"
#include "sqldb/sqldb.h"

namespace sqldb {

namespace {

constexpr int kDefaultMaxIdle = 2;

// A connection that went idle less than this long ago is handed out without
// the Alive() probe. The probe is a system call (a few per cent of a short
// statement's client work), and it only finds a connection the server
// closed while it sat idle; back-to-back statements leave no idle time worth
// probing, and a close that lands in so short a gap is no likelier than one
// that lands while a statement runs, which fails the statement either way.
// A failed statement's connection is always probed before it goes back.
constexpr Duration kProbeIdleAfter = std::chrono::milliseconds(1);

struct PooledConn {
  std::unique_ptr<Conn> conn;
  base::Clock::time_point created;
  base::Clock::time_point returned;  // when it last went idle
};

}  // namespace

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  Connector connector;

  mutable std::mutex mu;
  std::condition_variable cleaner_cv;
  bool closed = false;
  int max_open = 0;
  int max_idle = kDefaultMaxIdle;
  bool max_idle_set = false;
  Duration max_lifetime{0};
  Duration max_idle_time{0};
  int num_open = 0;
  std::deque<PooledConn> free;  // back = most recently returned

  struct Waiter {
    std::optional<PooledConn> conn;  // handed over directly
    bool open_slot = false;          // allowed to open a new connection
    std::optional<base::Error> err;
    bool ready = false;
    std::condition_variable cv;
  };
  std::list<std::shared_ptr<Waiter>> waiters;

  int64_t wait_count = 0;
  Duration wait_duration{0};
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;

  std::jthread cleaner;

  int IdleLimit() const {
    int n = max_idle_set ? max_idle : kDefaultMaxIdle;
    if (n < 0) n = 0;
    if (max_open > 0 && n > max_open) n = max_open;
    return n;
  }

  static bool NeedsProbe(const PooledConn& pc, base::Clock::time_point now) {
    return now - pc.returned >= kProbeIdleAfter;
  }

  bool Expired(const PooledConn& pc, base::Clock::time_point now) const {
    return max_lifetime > Duration::zero() && now - pc.created >= max_lifetime;
  }

  // Takes a connection: an idle one, a new one, or one handed over after a
  // wait. Never holds the lock while opening or closing.
  base::Result<PooledConn> Acquire(const base::Context& ctx) {
    for (;;) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      std::vector<std::unique_ptr<Conn>> to_close;
      std::unique_lock<std::mutex> lk(mu);
      if (closed) return base::Fail(ErrPoolClosed());
      auto now = base::Clock::now();
      std::optional<PooledConn> got;
      while (!free.empty()) {
        PooledConn pc = std::move(free.back());
        free.pop_back();
        if (Expired(pc, now)) {
          ++max_lifetime_closed;
          --num_open;
          to_close.push_back(std::move(pc.conn));
          continue;
        }
        got = std::move(pc);
        break;
      }
      if (got) {
        lk.unlock();
        for (auto& c : to_close) c->Close();
        if (NeedsProbe(*got, now) && !got->conn->Alive()) {
          Discard(std::move(got->conn));
          continue;
        }
        return std::move(*got);
      }
      if (max_open <= 0 || num_open < max_open) {
        ++num_open;
        lk.unlock();
        for (auto& c : to_close) c->Close();
        to_close.clear();
        return OpenNew(ctx);
      }
      // At the open limit: wait for a connection or a free slot.
      auto w = std::make_shared<Waiter>();
      waiters.push_back(w);
      ++wait_count;
      auto start = base::Clock::now();
      // The callback takes the lock, so it is registered and unregistered
      // with the lock released.
      lk.unlock();
      for (auto& c : to_close) c->Close();
      to_close.clear();
      base::CancelCallback cb = ctx.OnDone([this, w] {
        std::lock_guard<std::mutex> g(mu);
        w->cv.notify_all();
      });
      lk.lock();
      w->cv.wait(lk, [&] { return w->ready || ctx.Done(); });
      wait_duration += base::Clock::now() - start;
      bool ready = w->ready;
      if (!ready) waiters.remove(w);
      lk.unlock();
      cb.Reset();
      if (!ready) return base::Fail(*ctx.Err());
      if (w->err) return base::Fail(*w->err);
      if (w->open_slot) return OpenNew(ctx);
      PooledConn pc = std::move(*w->conn);
      now = base::Clock::now();
      if (Expired(pc, now)) {
        {
          std::lock_guard<std::mutex> g(mu);
          ++max_lifetime_closed;
        }
        Discard(std::move(pc.conn));
        continue;
      }
      if (NeedsProbe(pc, now) && !pc.conn->Alive()) {
        Discard(std::move(pc.conn));
        continue;
      }
      return pc;
    }
  }

  // num_open already counts the slot being filled.
  base::Result<PooledConn> OpenNew(const base::Context& ctx) {
    auto c = connector(ctx);
    if (!c) {
      ReleaseSlot();
      return base::Fail(c.error());
    }
    auto now = base::Clock::now();
    return PooledConn{std::move(*c), now, now};
  }

  // A slot was freed (a connection closed or an open failed): let the first
  // waiter open a new connection in it.
  void ReleaseSlot() {
    std::lock_guard<std::mutex> lk(mu);
    --num_open;
    if (!closed && !waiters.empty() && (max_open <= 0 || num_open < max_open)) {
      auto w = waiters.front();
      waiters.pop_front();
      ++num_open;
      w->open_slot = true;
      w->ready = true;
      w->cv.notify_all();
    }
  }

  void Discard(std::unique_ptr<Conn> c) {
    if (c) c->Close();
    ReleaseSlot();
  }

  // Gives a connection back; `bad` closes it.
  void Release(PooledConn pc, bool bad) {
    if (bad || !pc.conn) {
      Discard(std::move(pc.conn));
      return;
    }
    std::unique_lock<std::mutex> lk(mu);
    auto now = base::Clock::now();
    if (closed) {
      --num_open;
      lk.unlock();
      pc.conn->Close();
      return;
    }
    if (Expired(pc, now)) {
      ++max_lifetime_closed;
      lk.unlock();
      Discard(std::move(pc.conn));
      return;
    }
    if (!waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      pc.returned = now;
      w->conn = std::move(pc);
      w->ready = true;
      w->cv.notify_all();
      return;
    }
    if (static_cast<int>(free.size()) < IdleLimit()) {
      pc.returned = now;
      free.push_back(std::move(pc));
      return;
    }
    ++max_idle_closed;
    --num_open;
    lk.unlock();
    pc.conn->Close();
  }

  // Closes idle connections beyond the limits; runs on the cleaner thread.
  void CleanOnce() {
    std::vector<std::unique_ptr<Conn>> to_close;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto now = base::Clock::now();
      for (auto it = free.begin(); it != free.end();) {
        if (Expired(*it, now)) {
          ++max_lifetime_closed;
        } else if (max_idle_time > Duration::zero() && now - it->returned >= max_idle_time) {
          ++max_idle_time_closed;
        } else {
          ++it;
          continue;
        }
        to_close.push_back(std::move(it->conn));
        it = free.erase(it);
        --num_open;
      }
    }
    for (auto& c : to_close) c->Close();
    // Freed slots may let waiters open new connections.
    for (size_t i = 0; i < to_close.size(); ++i) {
      std::lock_guard<std::mutex> lk(mu);
      if (closed || waiters.empty() || (max_open > 0 && num_open >= max_open)) break;
      auto w = waiters.front();
      waiters.pop_front();
      ++num_open;
      w->open_slot = true;
      w->ready = true;
      w->cv.notify_all();
    }
  }

  // Runs fn on a pooled connection; a bad-connection error discards it.
  template <typename Fn>
  auto WithConn(const base::Context& ctx, Fn fn) -> decltype(fn(std::declval<Conn&>())) {
    auto pc = Acquire(ctx);
    if (!pc) return base::Fail(pc.error());
    auto r = fn(*pc->conn);
    bool bad = !r && (IsBadConn(r.error()) || !pc->conn->Alive());
    Release(std::move(*pc), bad);
    return r;
  }

  // Starts (or re-times) the cleaner when a lifetime or idle time is set.
  void StartCleaner(std::unique_lock<std::mutex>& lk) {
    cleaner_cv.notify_all();
    if (cleaner.joinable() || closed) return;
    if (max_lifetime <= Duration::zero() && max_idle_time <= Duration::zero()) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    (void)lk;
    cleaner = std::jthread([weak](std::stop_token stop) {
      base::NameThisThread("db-pool-clean");
      for (;;) {
        auto self = weak.lock();
        if (!self) return;
        Duration interval;
        {
          std::unique_lock<std::mutex> l(self->mu);
          if (self->closed || stop.stop_requested()) return;
          Duration d{0};
          if (self->max_lifetime > Duration::zero()) d = self->max_lifetime;
          if (self->max_idle_time > Duration::zero() && (d == Duration::zero() || self->max_idle_time < d)) {
            d = self->max_idle_time;
          }
          if (d == Duration::zero()) d = std::chrono::seconds(60);
          interval = std::clamp<Duration>(d / 2, std::chrono::milliseconds(50), std::chrono::seconds(30));
          self->cleaner_cv.wait_for(l, interval, [&] { return self->closed || stop.stop_requested(); });
          if (self->closed || stop.stop_requested()) return;
        }
        self->CleanOnce();
      }
    });
  }
};

Pool::Pool(Connector connector) : impl_(std::make_shared<Impl>()) { impl_->connector = std::move(connector); }

Pool::Pool(ConnectOptions opts)
    : Pool(Connector([opts = std::move(opts)](const base::Context& ctx) { return Connect(ctx, opts); })) {}

Pool::~Pool() {
  Close();
  std::jthread t;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    t = std::move(impl_->cleaner);
  }
  if (t.joinable()) {
    t.request_stop();
    impl_->cleaner_cv.notify_all();
    t.join();
  }
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->max_open = n > 0 ? n : 0;
    while (static_cast<int>(impl_->free.size()) > impl_->IdleLimit()) {
      to_close.push_back(std::move(impl_->free.front().conn));
      impl_->free.pop_front();
      --impl_->num_open;
      ++impl_->max_idle_closed;
    }
  }
  for (auto& c : to_close) c->Close();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->max_idle_set = true;
    impl_->max_idle = n > 0 ? n : 0;
    while (static_cast<int>(impl_->free.size()) > impl_->IdleLimit()) {
      to_close.push_back(std::move(impl_->free.front().conn));
      impl_->free.pop_front();
      --impl_->num_open;
      ++impl_->max_idle_closed;
    }
  }
  for (auto& c : to_close) c->Close();
}

void Pool::SetConnMaxLifetime(Duration d) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->max_lifetime = d > Duration::zero() ? d : Duration::zero();
  impl_->StartCleaner(lk);
}

void Pool::SetConnMaxIdleTime(Duration d) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->max_idle_time = d > Duration::zero() ? d : Duration::zero();
  impl_->StartCleaner(lk);
}

base::Status Pool::Ping(const base::Context& ctx) {
  return impl_->WithConn(ctx, [&](Conn& c) { return c.Ping(ctx); });
}

base::Result<ExecResult> Pool::Exec(const base::Context& ctx, std::string_view sql, Args args) {
  return impl_->WithConn(ctx, [&](Conn& c) { return c.Exec(ctx, sql, args); });
}

base::Result<Rows> Pool::Query(const base::Context& ctx, std::string_view sql, Args args) {
  return impl_->WithConn(ctx, [&](Conn& c) { return c.Query(ctx, sql, args); });
}

base::Result<std::vector<ExecResult>> Pool::ExecBatchTx(const base::Context& ctx, std::span<const Statement> stmts) {
  if (stmts.empty()) return std::vector<ExecResult>{};
  auto pc = impl_->Acquire(ctx);
  if (!pc) return base::Fail(pc.error());
  Conn& c = *pc->conn;
  // Set when the connection may have been left inside the transaction.
  bool stuck = false;
  auto run = [&]() -> base::Result<std::vector<ExecResult>> {
    if (auto* p = dynamic_cast<PipelineConn*>(&c)) return p->ExecPipelineTx(ctx, stmts);
    if (stmts.size() == 1) {
      // One statement is a transaction of its own: run alone it commits or
      // fails as a whole, without the extra round trip of a commit.
      auto r = c.Exec(ctx, stmts[0].sql, stmts[0].args);
      if (!r) return base::Fail(r.error());
      return std::vector<ExecResult>{*r};
    }
    if (auto st = c.Begin(ctx); !st) {
      stuck = ctx.Done();
      return base::Fail(st.error());
    }
    auto r = ExecStatements(c, ctx, stmts);
    // As Tx::Commit: a context that ended meanwhile rolls back.
    if (r && ctx.Done()) r = base::Fail(*ctx.Err());
    if (!r) {
      if (auto rb = c.Rollback(); !rb) {
        stuck = true;
        return base::Fail(*base::Join({r.error(), rb.error()}));
      }
      return r;
    }
    if (auto st = c.Commit(); !st) return base::Fail(st.error());
    return r;
  };
  auto r = run();
  bool bad = stuck || (!r && (IsBadConn(r.error()) || !c.Alive()));
  impl_->Release(std::move(*pc), bad);
  return r;
}

Stats Pool::GetStats() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Stats s;
  s.max_open_connections = impl_->max_open;
  s.open_connections = impl_->num_open;
  s.idle = static_cast<int>(impl_->free.size());
  s.in_use = impl_->num_open - s.idle;
  s.wait_count = impl_->wait_count;
  s.wait_duration = impl_->wait_duration;
  s.max_idle_closed = impl_->max_idle_closed;
  s.max_idle_time_closed = impl_->max_idle_time_closed;
  s.max_lifetime_closed = impl_->max_lifetime_closed;
  return s;
}

base::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    for (auto& pc : impl_->free) to_close.push_back(std::move(pc.conn));
    impl_->num_open -= static_cast<int>(impl_->free.size());
    impl_->free.clear();
    for (auto& w : impl_->waiters) {
      w->err = ErrPoolClosed();
      w->ready = true;
      w->cv.notify_all();
    }
    impl_->waiters.clear();
    impl_->cleaner_cv.notify_all();
  }
  for (auto& c : to_close) c->Close();
  return {};
}

// ---------------------------------------------------------------------------
// Tx

struct Tx::State {
  std::shared_ptr<Pool::Impl> pool;
  PooledConn pc;
  base::Context ctx;
  bool done = false;
  bool bad = false;

  void Finish() {
    done = true;
    pool->Release(std::move(pc), bad);
  }
  void Note(const base::Error& e) {
    if (IsBadConn(e)) bad = true;
  }
};

Tx::Tx(std::unique_ptr<State> s) : s_(std::move(s)) {}

Tx::~Tx() {
  if (s_ && !s_->done) (void)Rollback();
}

base::Result<std::unique_ptr<Tx>> Pool::Begin(const base::Context& ctx) {
  auto pc = impl_->Acquire(ctx);
  if (!pc) return base::Fail(pc.error());
  if (auto st = pc->conn->Begin(ctx); !st) {
    bool bad = IsBadConn(st.error()) || !pc->conn->Alive() || ctx.Done();
    impl_->Release(std::move(*pc), bad);
    return base::Fail(st.error());
  }
  auto s = std::make_unique<Tx::State>();
  s->pool = impl_;
  s->pc = std::move(*pc);
  s->ctx = ctx;
  return std::unique_ptr<Tx>(new Tx(std::move(s)));
}

base::Result<ExecResult> Tx::Exec(const base::Context& ctx, std::string_view sql, Args args) {
  if (s_->done) return base::Fail(ErrTxDone());
  if (auto e = s_->ctx.Err()) {
    (void)Rollback();
    return base::Fail(*e);
  }
  auto r = s_->pc.conn->Exec(ctx, sql, args);
  if (!r) s_->Note(r.error());
  return r;
}

base::Result<Rows> Tx::Query(const base::Context& ctx, std::string_view sql, Args args) {
  if (s_->done) return base::Fail(ErrTxDone());
  if (auto e = s_->ctx.Err()) {
    (void)Rollback();
    return base::Fail(*e);
  }
  auto r = s_->pc.conn->Query(ctx, sql, args);
  if (!r) s_->Note(r.error());
  return r;
}

base::Result<std::vector<ExecResult>> Tx::ExecBatch(const base::Context& ctx, std::span<const Statement> stmts) {
  if (s_->done) return base::Fail(ErrTxDone());
  if (auto e = s_->ctx.Err()) {
    (void)Rollback();
    return base::Fail(*e);
  }
  auto r = ExecStatements(*s_->pc.conn, ctx, stmts);
  if (!r) s_->Note(r.error());
  return r;
}

base::Result<ExecResult> Tx::ExecCommit(const base::Context& ctx, std::string_view sql, Args args) {
  if (s_->done) return base::Fail(ErrTxDone());
  auto* both = dynamic_cast<CommitPipelineConn*>(s_->pc.conn.get());
  if (both == nullptr || s_->ctx.Done()) {
    auto r = Exec(ctx, sql, args);
    if (!r) {
      if (!s_->done) (void)Rollback();
      return r;
    }
    if (auto st = Commit(); !st) return base::Fail(st.error());
    return r;
  }
  auto r = both->ExecCommit(ctx, sql, args);
  if (!r) {
    s_->Note(r.error());
    if (!s_->bad) {
      // Whatever is left open of the transaction.
      if (auto rb = s_->pc.conn->Rollback(); !rb) s_->bad = true;
    }
  }
  s_->Finish();
  return r;
}

base::Status Tx::Commit() {
  if (s_->done) return base::Fail(ErrTxDone());
  if (auto e = s_->ctx.Err()) {
    // The transaction's context ended: it is rolled back, not committed.
    if (!s_->bad) {
      auto st = s_->pc.conn->Rollback();
      if (!st) s_->bad = true;
    }
    s_->Finish();
    return base::Fail(*e);
  }
  base::Status st;
  if (s_->bad) {
    st = base::Fail(internal::DriverError("sql: connection lost inside the transaction", true));
  } else {
    st = s_->pc.conn->Commit();
    if (!st) s_->Note(st.error());
  }
  s_->Finish();
  return st;
}

base::Status Tx::Rollback() {
  if (s_->done) return base::Fail(ErrTxDone());
  base::Status st;
  if (s_->bad) {
    st = base::Fail(internal::DriverError("sql: connection lost inside the transaction", true));
  } else {
    st = s_->pc.conn->Rollback();
    if (!st) s_->bad = true;  // a connection that cannot roll back is not reused
  }
  s_->Finish();
  return st;
}

}  // namespace sqldb
