/*
 * Drives the ledger directly, without a database: first the normal path of the counts, then
 * underflows, then waits ended by a finished transaction, a fault or a context. The operations
 * return an optional fault, so EXPECT_FALSE on them means success, while a wait returns a status
 * that is true on success.
 */
#include "agentx/db/write_ledger.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace agentx::db {
namespace {
namespace write_ledger_test {

using Snapshot = std::pair<int64_t, int64_t>;

TEST(WriteLedgerTest, CountsMoveThroughWriteAndTransaction) {
  WriteLedger l;
  l.BeginWrite();
  l.BeginWrite();
  EXPECT_EQ(l.WriteSnapshot(), Snapshot(2, 0));
  // Takes one of the two writes, so (2, 0) becomes (1, 1) and the total stays the same.
  EXPECT_FALSE(l.PromoteWriteToTransaction());
  EXPECT_EQ(l.WriteSnapshot(), Snapshot(1, 1));
  EXPECT_FALSE(l.FinishWrite());
  EXPECT_FALSE(l.FinishTransaction());
  EXPECT_EQ(l.WriteSnapshot(), Snapshot(0, 0));
  EXPECT_FALSE(l.WriteInvariantError());
  EXPECT_TRUE(l.WaitWritesIdle(base::Context::Background()).has_value());
}

TEST(WriteLedgerTest, UnderflowsAreStickyAndChangeNothing) {
  struct Case {
    const char* name;
    // A member pointer lets one loop run each ending operation on a fresh ledger, where both
    // counts are 0 and any end is an underflow.
    std::optional<base::Error> (WriteLedger::*op)();
    const char* text;
  } cases[] = {
      {"finish", &WriteLedger::FinishWrite, "source DB write ledger invariant: inflight write underflow"},
      {"promote", &WriteLedger::PromoteWriteToTransaction,
       "source DB write ledger invariant: inflight write underflow during transaction promotion"},
      {"end tx", &WriteLedger::FinishTransaction, "source DB write ledger invariant: write transaction underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLedger l;
    std::optional<base::Error> fault = (l.*c.op)();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->Message(), c.text);
    EXPECT_EQ(l.WriteSnapshot(), Snapshot(0, 0));
    ASSERT_TRUE(l.WriteInvariantError());
    EXPECT_EQ(l.WriteInvariantError()->Message(), c.text);
    // Idle counts, yet the fault is returned at once, and keeps being.
    for (int i = 0; i < 2; ++i) {
      base::Status st = l.WaitWritesIdle(base::Context::Background());
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.text);
    }
    // Normal bookkeeping goes on after a fault.
    l.BeginWrite();
    // A recorded fault does not block the counts: this end has a matching start, so it reports
    // nothing even though the old fault remains.
    EXPECT_FALSE(l.FinishWrite());
  }
}

TEST(WriteLedgerTest, FaultsAccumulate) {
  WriteLedger l;
  (void)l.FinishWrite();
  (void)l.FinishTransaction();
  ASSERT_TRUE(l.WriteInvariantError());
  // Join puts one message on each line, in the order in which the faults happened.
  EXPECT_EQ(l.WriteInvariantError()->Message(),
            "source DB write ledger invariant: inflight write underflow\n"
            "source DB write ledger invariant: write transaction underflow");
}

TEST(WriteLedgerTest, WaitReturnsWhenTheTransactionEnds) {
  WriteLedger l;
  l.BeginWrite();
  ASSERT_FALSE(l.PromoteWriteToTransaction());
  auto waiter = std::async(std::launch::async, [&] { return l.WaitWritesIdle(base::Context::Background()); });
  // Still waiting after an unrelated write comes and goes.
  l.BeginWrite();
  // Each change wakes the waiter, which finds the transaction still open and goes back to waiting.
  ASSERT_FALSE(l.FinishWrite());
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_FALSE(l.FinishTransaction());
  EXPECT_TRUE(waiter.get().has_value());
}

TEST(WriteLedgerTest, WaitWakesForAFault) {
  WriteLedger l;
  // This write is never finished, so the counts stay at (1, 0) and only the fault can end the
  // wait.
  l.BeginWrite();
  auto waiter = std::async(std::launch::async, [&] { return l.WaitWritesIdle(base::Context::Background()); });
  (void)l.FinishTransaction();
  base::Status st = waiter.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "source DB write ledger invariant: write transaction underflow");
}

TEST(WriteLedgerTest, WaitEndsWithTheContext) {
  WriteLedger l;
  // The open write keeps the ledger busy, so both waits below can end only through their context:
  // one cancelled beforehand, one timing out after 10 ms.
  l.BeginWrite();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status st = l.WaitWritesIdle(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));

  auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
  st = l.WaitWritesIdle(tctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  tcancel();
}

}  // namespace write_ledger_test
}  // namespace
}  // namespace agentx::db
