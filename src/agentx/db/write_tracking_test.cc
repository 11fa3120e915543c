// The narrow interfaces, the absent tracker and the fake handle that other
// modules test against.
#include "agentx/db/write_tracking.h"

#include <gtest/gtest.h>

#include <future>

#include "agentx/db/fake_source_db.h"
#include "base/sync.h"

namespace agentx::db {
namespace {
namespace write_tracking_test {

using Snapshot = std::pair<int64_t, int64_t>;

// A null tracker must answer every free function as an idle one. A real tracker with w still open
// then gets the same cancelled ctx and must fail, so it is the null pointer that lets the first
// wait succeed.
TEST(WriteTrackingTest, AbsentTrackerIsIdleAndClean) {
  const MutationTracker* absent = nullptr;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // even an ended context: nothing to wait for
  EXPECT_TRUE(WaitWritesIdle(absent, ctx));
  // The pair holds single writes in flight, then open write transactions; a begun transaction
  // reads as (0, 1).
  EXPECT_EQ(WriteSnapshot(absent), Snapshot(0, 0));
  EXPECT_FALSE(WriteInvariantError(absent));

  FakeSourceDB db;
  TrackedWrite w = db.TrackWrite();
  EXPECT_EQ(WriteSnapshot(&db), Snapshot(1, 0));
  base::Status st = WaitWritesIdle(&db, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
}

// The first count goes 2, 2, 1, 0: a move keeps it, assigning over b ends one write, the first
// Finish ends the other, and the second Finish changes nothing.
TEST(WriteTrackingTest, TrackedWriteCountsOnceWhateverEndsIt) {
  FakeSourceDB db;
  {
    TrackedWrite a = db.TrackWrite();
    TrackedWrite b = db.TrackWrite();
    EXPECT_EQ(db.WriteSnapshot(), Snapshot(2, 0));
    TrackedWrite moved = std::move(a);  // still one write
    EXPECT_EQ(db.WriteSnapshot(), Snapshot(2, 0));
    b = std::move(moved);  // b's own write ends here
    EXPECT_EQ(db.WriteSnapshot(), Snapshot(1, 0));
    EXPECT_FALSE(b.Finish());
    EXPECT_FALSE(b.Finish());
    EXPECT_EQ(db.WriteSnapshot(), Snapshot(0, 0));
  }
  // All three handles are destroyed by now. The moves emptied a and moved, and b had finished, so
  // none of them may lower the count again.
  EXPECT_EQ(db.WriteSnapshot(), Snapshot(0, 0));
  EXPECT_FALSE(db.WriteInvariantError());
  EXPECT_FALSE(TrackedWrite().Finish());
}

TEST(FakeSourceDBTest, ExecInFlightHoldsTheQuiesce) {
  FakeSourceDB db;
  base::Event entered, release;
  // Parks the call inside the handler, on the exec thread, so the test can look while the write is
  // in flight.
  db.SetExecHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    entered.Set();
    (void)release.Wait(base::Context::Background());
    return sqldb::ExecResult{3};
  });
  SourceDBClient& client = db;
  auto exec = std::async(std::launch::async, [&] {
    return client.ExecContext(base::Context::Background(), "UPDATE t SET s = ?", std::vector<sqldb::Value>{"x"});
  });
  // Without this wait the snapshot could run before the other thread has started its write, and
  // read (0, 0).
  ASSERT_TRUE(entered.Wait(base::Context::Background()));
  EXPECT_EQ(db.WriteSnapshot(), Snapshot(1, 0));
  auto idle = std::async(std::launch::async, [&] { return db.WaitWritesIdle(base::Context::Background()); });
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Must come before exec.get(), which would otherwise block forever on the parked handler.
  release.Set();
  auto r = exec.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows_affected, 3);
  EXPECT_TRUE(idle.get());
  ASSERT_EQ(db.Statements().size(), 1u);
  EXPECT_EQ(db.Statements()[0].query, "UPDATE t SET s = ?");
  EXPECT_EQ(db.Statements()[0].args.size(), 1u);
  EXPECT_EQ(db.Statements()[0].tx, 0);
}

TEST(FakeSourceDBTest, TransactionsAreCountedAndFailuresScripted) {
  FakeSourceDB db;
  WriteTxStarter& starter = db;
  auto tx = starter.BeginWriteTx(base::Context::Background());
  ASSERT_TRUE(tx);
  EXPECT_EQ(db.WriteSnapshot(), Snapshot(0, 1));
  ASSERT_TRUE((*tx)->ExecContext(base::Context::Background(), "UPDATE a"));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_FALSE((*tx)->Rollback());  // already ended: not counted again
  EXPECT_EQ(db.WriteSnapshot(), Snapshot(0, 0));
  EXPECT_EQ(db.Committed(), 1);
  EXPECT_EQ(db.RolledBack(), 0);

  const base::Error refused("begin refused");
  db.SetTxHandler([&](FakeSourceDB::Statement::Kind kind, int) -> base::Status {
    if (kind == FakeSourceDB::Statement::Kind::kBegin) return base::Fail(refused);
    return base::Ok();
  });
  auto failed = starter.BeginWriteTx(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(refused));
  // A refused begin must leave nothing counted, or a later idle wait would have no end to wait
  // for.
  EXPECT_EQ(db.WriteSnapshot(), Snapshot(0, 0));

  db.SetTxHandler(nullptr);
  {
    // Dropped with neither Commit nor Rollback, so destroying the handle has to roll back and
    // lower the count.
    auto abandoned = starter.BeginWriteTx(base::Context::Background());
    ASSERT_TRUE(abandoned);
  }
  EXPECT_EQ(db.RolledBack(), 1);
  EXPECT_EQ(db.WriteSnapshot(), Snapshot(0, 0));
  EXPECT_FALSE(db.WriteInvariantError());
}

TEST(FakeSourceDBTest, InjectedFaultIsSticky) {
  FakeSourceDB db;
  // No write is open here, so the wait fails because of the fault alone, and reading the error
  // first does not clear it.
  db.InjectLedgerFault();
  MutationTracker& tracker = db;
  ASSERT_TRUE(tracker.WriteInvariantError());
  base::Status st = tracker.WaitWritesIdle(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "source DB write ledger invariant: injected by test");
}

}  // namespace write_tracking_test
}  // namespace
}  // namespace agentx::db
