// Pool behaviour with scripted connections (no server needed).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "sqldb/internal.h"
#include "sqldb/sqldb.h"

namespace sqldb {
namespace {

using namespace std::chrono_literals;

// Shared record of what the fake connections saw.
struct World {
  // Doubles as the id source: each FakeConn takes the value after its own increment, so the first
  // connection is 1 and the second 2.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> fail_open{false};
  // One-shot: the next Exec to reach its check swaps it back to false, so a single statement
  // fails.
  std::atomic<bool> next_exec_bad{false};
  // Makes Alive() false for all fakes sharing this World, including ones opened later; those still
  // get used because the pool does not probe a connection it has just opened.
  std::atomic<bool> dead_when_idle{false};
};

// Scripted connection that reports its own id as rows_affected, which lets a test tell a reused
// connection from a new one by looking at the result.
class FakeConn : public Conn {
 public:
  // The id is drawn through w_, not the parameter, which has been moved from by then; this relies
  // on w_ being declared before id_.
  explicit FakeConn(std::shared_ptr<World> w) : w_(std::move(w)), id_(++w_->opened) {}
  ~FakeConn() override { Close(); }
  base::Status Ping(const base::Context&) override { return {}; }
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args) override {
    if (auto e = ctx.Err()) return base::Fail(*e);
    // The failure is sticky for this connection: bad_ stays set, so Alive() remains false even
    // though the World flag has been cleared.
    if (w_->next_exec_bad.exchange(false)) {
      bad_ = true;
      return base::Fail(internal::DriverError("lost", true));
    }
    // Leaves bad_ alone, so the pool's probe after the failure still finds the connection alive
    // and puts it back.
    if (sql == "fail") return base::Fail(base::Error("plain failure"));
    return ExecResult{id_};
  }
  base::Result<Rows> Query(const base::Context&, std::string_view, Args) override {
    Rows r;
    r.columns = {"id"};
    r.kinds = {ColumnKind::kInteger};
    r.rows.push_back({std::to_string(id_)});
    return r;
  }
  base::Status Begin(const base::Context&) override {
    in_tx_ = true;
    return {};
  }
  base::Status Commit() override {
    in_tx_ = false;
    return {};
  }
  base::Status Rollback() override {
    in_tx_ = false;
    return {};
  }
  bool Alive() override { return !bad_ && !w_->dead_when_idle; }
  void Close() override {
    // The pool closes explicitly and the destructor closes again; the guard keeps World::closed at
    // one count per connection.
    if (!closed_) {
      closed_ = true;
      ++w_->closed;
    }
  }

 private:
  std::shared_ptr<World> w_;
  int64_t id_;
  bool bad_ = false;
  bool in_tx_ = false;
  bool closed_ = false;
};

Pool::Connector FakeConnector(std::shared_ptr<World> w) {
  return [w](const base::Context&) -> base::Result<std::unique_ptr<Conn>> {
    // Read on each open, so a test can switch failures on and off under a live pool. A refused
    // open builds no FakeConn and leaves `opened` unchanged.
    if (w->fail_open) return base::Fail(base::Error("dial refused"));
    return std::unique_ptr<Conn>(new FakeConn(w));
  };
}

// Polls cond for up to 10 s (the pool's cleaner runs on its own thread).
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the final sleep, so a condition that came true during it still counts.
  return cond();
}

TEST(PoolTest, ReusesIdleConnectionsAndKeepsIdleLimit) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  pool.SetMaxIdleConns(1);
  base::Context ctx;
  ASSERT_TRUE(pool.Exec(ctx, "x").has_value());
  ASSERT_TRUE(pool.Exec(ctx, "x").has_value());
  EXPECT_EQ(w->opened, 1);

  // Two transactions at once need two connections; only one stays idle.
  auto t1 = pool.Begin(ctx);
  // The first transaction took the idle connection, so this one has to open a second.
  auto t2 = pool.Begin(ctx);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(pool.GetStats().in_use, 2);
  ASSERT_TRUE((*t1)->Commit().has_value());
  // The first commit already filled the single idle place, so this connection is closed and
  // counted in max_idle_closed.
  ASSERT_TRUE((*t2)->Commit().has_value());
  Stats s = pool.GetStats();
  EXPECT_EQ(s.open_connections, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.max_idle_closed, 1);
}

TEST(PoolTest, OpenLimitMakesCallersWaitAndCountsWaits) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  pool.SetMaxOpenConns(1);
  base::Context bg;
  auto tx = pool.Begin(bg);
  ASSERT_TRUE(tx.has_value());

  // A caller with a short deadline gives up with the context's error.
  auto [short_ctx, cancel] = base::WithTimeout(bg, 50ms);
  // The transaction holds the only slot, so this call queues, times out and removes itself from
  // the waiters. Its wait stays counted, which is why the next wait brings wait_count to 2.
  auto r = pool.Exec(short_ctx, "x");
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));

  // A waiting caller gets the connection as soon as the transaction ends.
  base::Event started;
  std::atomic<int64_t> got{0};
  std::thread waiter([&] {
    started.Set();
    auto e = pool.Exec(bg, "x");
    got = e ? e->rows_affected : -1;
  });
  started.Wait(bg);
  // The count rises under the same lock that queues the waiter, so once it reads 2 the commit
  // below is sure to find someone to hand the connection to.
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().wait_count == 2; }));
  ASSERT_TRUE((*tx)->Commit().has_value());
  waiter.join();
  EXPECT_EQ(got, 1);  // the same (only) connection
  Stats s = pool.GetStats();
  EXPECT_EQ(s.max_open_connections, 1);
  EXPECT_EQ(s.open_connections, 1);
  EXPECT_EQ(s.wait_count, 2);
  EXPECT_GT(s.wait_duration.count(), 0);
  EXPECT_EQ(w->opened, 1);
}

TEST(PoolTest, BadConnectionIsDiscardedAndPlainErrorIsNot) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  base::Context ctx;
  auto r = pool.Exec(ctx, "fail");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsBadConn(r.error()));
  EXPECT_EQ(pool.GetStats().open_connections, 1);

  w->next_exec_bad = true;
  r = pool.Exec(ctx, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsBadConn(r.error()));
  EXPECT_EQ(r.error().Message(), "lost");
  EXPECT_EQ(pool.GetStats().open_connections, 0);
  EXPECT_EQ(w->closed, 1);

  auto again = pool.Exec(ctx, "x");
  ASSERT_TRUE(again.has_value());
  // Ids start at 1 and the lost connection had that one, so 2 proves a new open.
  EXPECT_EQ(again->rows_affected, 2);  // a fresh connection
}

TEST(PoolTest, DeadIdleConnectionIsReplacedBeforeUse) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  base::Context ctx;
  ASSERT_TRUE(pool.Exec(ctx, "x").has_value());
  w->dead_when_idle = true;
  // A connection that went idle a moment ago is reused unprobed; one idle
  // for a few milliseconds is always probed (sleep_for waits at least that
  // long, so this holds on any machine).
  std::this_thread::sleep_for(5ms);
  // Every connection reports dead now; the pool must still try a new one
  // and hand it out (Alive is checked only on reuse).
  auto r = pool.Exec(ctx, "x");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->rows_affected, 2);
  EXPECT_EQ(w->closed, 1);  // the dead idle one
}

TEST(PoolTest, FailedStatementProbesItsConnectionAtOnce) {
  // After any failure the connection is probed before it goes back, so a
  // lost one is never handed out again, however soon the next call comes.
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  base::Context ctx;
  ASSERT_TRUE(pool.Exec(ctx, "x").has_value());
  w->dead_when_idle = true;
  // If more than 1 ms has passed, the idle connection is probed, found dead and replaced first.
  // Either way the failing one is closed afterwards, so opened and closed match at 1 and 1 or at 2
  // and 2.
  auto r = pool.Exec(ctx, "fail");  // usually on the unprobed idle one
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsBadConn(r.error()));
  EXPECT_EQ(pool.GetStats().open_connections, 0);
  EXPECT_EQ(w->closed.load(), w->opened.load());
}

TEST(PoolTest, IdleTimeAndLifetimeCloseIdleConnections) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  // The cleaner wakes at half the limit, here 50 ms, which is also its shortest interval.
  pool.SetConnMaxIdleTime(100ms);
  base::Context ctx;
  ASSERT_TRUE(pool.Exec(ctx, "x").has_value());
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().max_idle_time_closed == 1; }));
  EXPECT_EQ(pool.GetStats().open_connections, 0);

  // Shares the World with the first pool, but the statistics checked below are kept per pool.
  Pool pool2(FakeConnector(w));
  pool2.SetConnMaxLifetime(100ms);
  ASSERT_TRUE(pool2.Exec(ctx, "x").has_value());
  ASSERT_TRUE(Eventually([&] { return pool2.GetStats().max_lifetime_closed == 1; }));
  EXPECT_EQ(pool2.GetStats().open_connections, 0);
  EXPECT_EQ(pool2.GetStats().max_idle_time_closed, 0);
}

TEST(PoolTest, ExpiredConnectionIsNotHandedOut) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  base::Context ctx;
  auto tx = pool.Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  // Set while the connection is in use, where the cleaner cannot reach it because it scans only
  // idle ones; the expiry is therefore found when Commit releases it.
  pool.SetConnMaxLifetime(1ns);
  ASSERT_TRUE((*tx)->Commit().has_value());  // expired on return: closed
  EXPECT_EQ(pool.GetStats().open_connections, 0);
  EXPECT_GE(pool.GetStats().max_lifetime_closed, 1);
}

TEST(PoolTest, TransactionEndsOnceAndRollsBackWhenDropped) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  base::Context ctx;
  {
    auto tx = pool.Begin(ctx);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(ctx, "x").has_value());
    ASSERT_TRUE((*tx)->Commit().has_value());
    // The first Commit gave the connection back to the pool, so later calls must stop at the done
    // flag before touching it.
    auto again = (*tx)->Commit();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(base::Is(again.error(), ErrTxDone()));
    auto rb = (*tx)->Rollback();
    ASSERT_FALSE(rb.has_value());
    EXPECT_TRUE(base::Is(rb.error(), ErrTxDone()));
    auto ex = (*tx)->Exec(ctx, "x");
    ASSERT_FALSE(ex.has_value());
    EXPECT_TRUE(base::Is(ex.error(), ErrTxDone()));
  }
  {
    auto tx = pool.Begin(ctx);
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(pool.GetStats().in_use, 1);
  }  // dropped without an end: rolled back, connection returned
  // The destructor's rollback succeeded, so the connection went back to the idle list instead of
  // being closed.
  EXPECT_EQ(pool.GetStats().in_use, 0);
  EXPECT_EQ(pool.GetStats().idle, 1);
}

TEST(PoolTest, TransactionWhoseContextEndedDoesNotCommit) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  base::Context bg;
  auto [ctx, cancel] = base::WithCancel(bg);
  auto tx = pool.Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  cancel();
  // Commit takes no context; it checks the one kept from Begin, rolls back and returns that
  // context's error.
  auto st = (*tx)->Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_EQ(pool.GetStats().in_use, 0);
}

TEST(PoolTest, OpenFailureFreesTheSlotAndCloseRefusesLaterCalls) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  // With one slot and a context that never ends, a slot leaked by the failed open would leave the
  // second Exec waiting forever.
  pool.SetMaxOpenConns(1);
  base::Context ctx;
  w->fail_open = true;
  auto r = pool.Exec(ctx, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial refused");
  EXPECT_EQ(pool.GetStats().open_connections, 0);
  w->fail_open = false;
  ASSERT_TRUE(pool.Exec(ctx, "x").has_value());

  ASSERT_TRUE(pool.Close().has_value());
  EXPECT_EQ(w->closed, 1);
  auto after = pool.Query(ctx, "x");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), ErrPoolClosed()));
}

TEST(PoolTest, CloseWakesWaiters) {
  auto w = std::make_shared<World>();
  Pool pool(FakeConnector(w));
  pool.SetMaxOpenConns(1);
  base::Context bg;
  auto tx = pool.Begin(bg);
  ASSERT_TRUE(tx.has_value());
  // Written by the waiter thread and read only after join(), so it needs no lock.
  std::optional<base::Error> err;
  std::thread waiter([&] {
    auto r = pool.Exec(bg, "x");
    if (!r) err = r.error();
  });
  // Without this, Close could run first and the call would be refused on entry, never exercising
  // the wake-up.
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().wait_count == 1; }));
  ASSERT_TRUE(pool.Close().has_value());
  waiter.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, ErrPoolClosed()));
  // Close leaves connections in use alone, so the transaction can still end; releasing into a
  // closed pool then closes its connection and brings the open count to 0.
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_EQ(pool.GetStats().open_connections, 0);
}

}  // namespace
}  // namespace sqldb
