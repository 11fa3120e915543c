/*
 * Drives the batcher against an in-memory fake database and checks how writes are gathered into
 * transactions, merged, answered and counted; the SQL rewrite is then tested alone as plain
 * functions. Most of the concurrent tests hold the first transaction at BEGIN, queue more writes
 * behind it, and watch the Snapshot counters until the queue has the wanted content. They then
 * release the hold and read what the fake recorded. The held write is therefore transaction 1, and
 * the gathering under test is usually transaction 2. The hold must be installed before the first
 * write and released before any result is awaited that depends on it.
 */
#include "agentx/batcher/batcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "agentx/db/fake_source_db.h"
#include "base/sync.h"

namespace agentx::batcher {
namespace {
namespace batcher_test {

using db::FakeSourceDB;
using Kind = FakeSourceDB::Statement::Kind;
using sqldb::Value;

const base::Context kBg = base::Context::Background();

// Arguments bind as new value, key, guard, so the key is args[1]. V({"S", "5", "C"}) moves row 5
// from C to S and matches nothing if the row is not at C.
constexpr const char* kClaim = "UPDATE msg SET status = ? WHERE seq = ? AND status = ?";
// Two values come first, so here the key is args[2], not args[1] as in kClaim. Handlers that look
// at the key depend on this position.
constexpr const char* kReport = "UPDATE msg SET status = ?, code = ? WHERE seq = ?";

std::vector<Value> V(std::initializer_list<Value> v) { return v; }

// Waits (without sleeping blindly) until pred holds.
template <typename Pred>
void Eventually(Pred pred) {
  // 20000 polls of 500 microseconds give a predicate at least ten seconds before the test fails.
  // The predicate is evaluated many times, and once more after the loop, so it must be cheap and
  // must stay true once it has become true.
  for (int i = 0; i < 20000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
  // A fatal assertion returns from this helper alone; the calling test runs on to its next line
  // with the failure recorded.
  ASSERT_TRUE(pred());
}

// Exec statements of one transaction, in the order they ran.
std::vector<FakeSourceDB::Statement> ExecsOf(const FakeSourceDB& fake, int tx) {
  // Keeps the statements of kind kExec, so BEGIN, COMMIT and ROLLBACK records do not disturb the
  // counts. The result's size is the number of statements left after merging, which can be smaller
  // than the number of writes.
  std::vector<FakeSourceDB::Statement> out;
  for (auto& s : fake.Statements()) {
    if (s.kind == Kind::kExec && s.tx == tx) out.push_back(s);
  }
  return out;
}

// A fixture that can hold the batcher's first transaction open at BEGIN, so
// that the writes submitted meanwhile form the next gathering in a known
// order.
class BatcherTest : public ::testing::Test {
 protected:
  void HoldFirstBegin() {
    // exchange returns the old value, so the first BEGIN sees false and waits while later ones
    // pass straight through. The flag is set before the wait starts: a test that sees held_ true
    // knows that the first gathering has been taken from the queue and that its transaction cannot
    // proceed until release_ is set.
    fake_.SetTxHandler([this](Kind kind, int) -> base::Status {
      if (kind == Kind::kBegin && !held_.exchange(true)) (void)release_.Wait(kBg);
      return base::Ok();
    });
  }

  // Submits writes from their own threads in the given order: each is
  // queued before the next is started.
  struct Write {
    WriteMode mode;
    std::string query;
    std::vector<Value> args;
  };
  std::vector<std::future<base::Result<sqldb::ExecResult>>> SubmitInOrder(DBWriteBatcher& b,
                                                                          const std::vector<Write>& writes) {
    std::vector<std::future<base::Result<sqldb::ExecResult>>> out;
    for (const Write& w : writes) {
      // Read before the thread is started; read afterwards, it could already include this write
      // and the wait below would never end. The method also relies on no one else submitting
      // meanwhile, since any accepted write would satisfy the check.
      int64_t before = b.Snapshot().accepted;
      // The write is captured by copy because the callers pass a temporary vector, which is gone
      // once SubmitInOrder has returned, while the threads are still waiting for their answers.
      // The batcher is captured by reference and must outlive the futures.
      out.push_back(std::async(std::launch::async, [&b, w] { return b.Exec(kBg, w.mode, w.query, w.args); }));
      Eventually([&] { return b.Snapshot().accepted > before; });
    }
    return out;
  }

  // The fixture owns the fake, so it outlives the batcher that each test creates as a local and
  // that works through a plain pointer to it.
  FakeSourceDB fake_;
  std::atomic<bool> held_{false};
  base::Event release_;
};

TEST_F(BatcherTest, SingleWriteRunsInItsOwnTransactionWithItsOwnCount) {
  // Seven is a count that the batcher could not produce by assuming one row per write, so seeing
  // it in the answer shows that the database's own count is passed through.
  fake_.SetExecHandler(
      [](std::string_view, sqldb::Args, int) -> base::Result<sqldb::ExecResult> { return sqldb::ExecResult{7}; });
  auto b = NewDBWriteBatcher(&fake_);
  auto args = V({"C", "11", "P"});
  auto r = b->ExecContext(kBg, kClaim, args);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->rows_affected, 7);
  EXPECT_EQ(fake_.Committed(), 1);
  auto s = b->Snapshot();
  EXPECT_EQ(s.accepted, 1);
  EXPECT_EQ(s.completed, 1);
  // By the time the caller has its answer, the write must have left every stage of the ledger. The
  // sum is zero only if no counter stays behind, as counts are not negative.
  EXPECT_EQ(s.queued + s.in_flight + s.transactions, 0);
  EXPECT_EQ(fake_.WriteSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(BatcherTest, GatheringsHoldAtMostBatchSizeWrites) {
  HoldFirstBegin();
  // A linger of zero lets the first write start its transaction without waiting for company, so it
  // is alone in transaction 1. With a linger, some of the later writes could join it and the split
  // below would shift.
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  auto first = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE msg SET a = ? WHERE seq = ?", V({1, 0}));
  });
  Eventually([&] { return held_.load(); });
  std::vector<std::future<base::Result<sqldb::ExecResult>>> rest;
  for (int i = 1; i <= 501; ++i) {
    rest.push_back(std::async(std::launch::async, [&, i] {
      return b->ExecContext(kBg, "UPDATE msg SET a = ? WHERE seq = ?", V({1, i}));
    }));
  }
  // All 501 must be queued before the release. Released earlier, the second gathering could be
  // taken while it is still short of 500, and the number of transactions would depend on timing.
  Eventually([&] { return b->Snapshot().queued == 501; });
  release_.Set();
  ASSERT_TRUE(first.get());
  for (auto& f : rest) ASSERT_TRUE(f.get());
  // One held write, then 501 split as 500 and 1: three transactions with 1, 500 and 1 statements.
  // The 500 share one SQL text and still run as 500 statements, because writes handed over through
  // ExecContext are not merged.
  EXPECT_EQ(fake_.Committed(), 3);
  EXPECT_EQ(ExecsOf(fake_, 1).size(), 1u);
  EXPECT_EQ(ExecsOf(fake_, 2).size(), 500u);
  EXPECT_EQ(ExecsOf(fake_, 3).size(), 1u);
}

// Writes that queued up behind a running transaction have waited already:
// their gathering goes at once instead of lingering for more company. The
// linger here is far longer than the wait below, so a gathering that
// lingered would miss it.
TEST_F(BatcherTest, WritesQueuedBehindATransactionDoNotLinger) {
  HoldFirstBegin();
  auto b = NewDBWriteBatcher(&fake_, 3, std::chrono::hours(1));
  auto write = [&](int seq) {
    return std::async(std::launch::async, [&, seq] {
      return b->ExecContext(kBg, "UPDATE msg SET a = ? WHERE seq = ?", V({1, seq}));
    });
  };
  // Three writes fill the first gathering, so it does not linger either.
  std::vector<std::future<base::Result<sqldb::ExecResult>>> first;
  for (int seq = 1; seq <= 3; ++seq) first.push_back(write(seq));
  Eventually([&] { return held_.load(); });
  std::vector<std::future<base::Result<sqldb::ExecResult>>> behind;
  behind.push_back(write(4));
  behind.push_back(write(5));
  // Two writes are fewer than the batch size of three, so fullness cannot be what sends this
  // gathering off. What remains is the rule under test, that time spent in the queue replaces the
  // linger.
  Eventually([&] { return b->Snapshot().queued == 2; });
  release_.Set();
  for (auto& f : first) ASSERT_TRUE(f.get());
  for (auto& f : behind) {
    // A bounded wait tells a gathering that goes at once from one that lingers; get() by itself
    // would block for the whole hour before it showed the difference.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(f.get());
  }
  EXPECT_EQ(fake_.Committed(), 2);
  EXPECT_EQ(ExecsOf(fake_, 2).size(), 2u);
}

// Under a steady flow, sent records and reports that queued behind a
// transaction wait for company (here for good: the spacing is an hour)
// until the gathering is full, the batcher closes, or a plain write joins.
TEST_F(BatcherTest, BackloggedMergeCandidatesWaitForCompanyUnlessAPlainWriteComes) {
  enum class End { kFill, kClose, kPlainWrite };
  // Each ending gets its own fake, hold and batcher instead of the fixture's, because each needs a
  // fresh first BEGIN to hold and transaction numbers and commit counts that start again.
  for (End end : {End::kFill, End::kClose, End::kPlainWrite}) {
    SCOPED_TRACE(static_cast<int>(end));
    FakeSourceDB fake;
    std::atomic<bool> held{false};
    base::Event release;
    fake.SetTxHandler([&](Kind kind, int) -> base::Status {
      if (kind == Kind::kBegin && !held.exchange(true)) (void)release.Wait(kBg);
      return base::Ok();
    });
    // The third argument, the linger, is zero and the fourth, the spacing, is an hour. The waiting
    // seen below therefore comes from the spacing, not from the linger.
    auto b = NewDBWriteBatcher(&fake, 3, std::chrono::nanoseconds(0), std::chrono::hours(1));
    auto write = [&](WriteMode mode, const char* query, std::vector<Value> args) {
      return std::async(std::launch::async, [&b, mode, query, args] { return b->Exec(kBg, mode, query, args); });
    };
    auto first = write(WriteMode::kPlain, "UPDATE other SET a = ? WHERE k = ?", V({0, 0}));
    Eventually([&] { return held.load(); });
    std::vector<std::future<base::Result<sqldb::ExecResult>>> behind;
    // These two are started without waiting for one another, so either may be queued first. The
    // checks further down count statements and do not look at their order.
    behind.push_back(write(WriteMode::kTransition, kClaim, V({"S", "5", "C"})));
    behind.push_back(write(WriteMode::kExact, kReport, V({"D", "0", "6"})));
    Eventually([&] { return b->Snapshot().queued == 2; });
    release.Set();
    ASSERT_TRUE(first.get());
    // Both taken, and still waiting for a third write.
    Eventually([&] { return b->Snapshot().in_flight == 2; });
    // Just the held transaction has committed. Together with in_flight at 2 this shows the state
    // under test: the writes have left the queue for a gathering, but its transaction has not been
    // committed.
    EXPECT_EQ(fake.Committed(), 1);
    switch (end) {
      case End::kFill:
        behind.push_back(write(WriteMode::kTransition, kClaim, V({"S", "7", "C"})));
        break;
      case End::kClose:
        // Close ends the wait early and is expected to commit the two writes, not to drop them;
        // their futures are checked for success below like those of the other endings.
        ASSERT_TRUE(b->Close());
        break;
      case End::kPlainWrite:
        behind.push_back(write(WriteMode::kPlain, "UPDATE other SET a = ? WHERE k = ?", V({1, 1})));
        break;
    }
    for (auto& f : behind) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().Message();
    }
    // All of them in the second transaction: with the third write, the
    // two transitions merged into one statement beside the report.
    EXPECT_EQ(fake.Committed(), 2);
    // Filled: keys 5 and 7 merge into one transition beside the report, 2 statements. Closed: one
    // transition and one report with no partner, 2 statements. Plain write: transition, report and
    // plain write each stand alone, 3 statements.
    EXPECT_EQ(ExecsOf(fake, 2).size(), end == End::kPlainWrite ? 3u : 2u);
  }
}

TEST_F(BatcherTest, MergesIdenticalWritesAndRunsTheGroupAtItsFirstMember) {
  HoldFirstBegin();
  // The merged report answers 2, which equals its two writes and so needs no rerun. The merged
  // transition has no CASE and answers 1 for two writes, yet each of its callers is still expected
  // to get 1: a transition group's count is not compared with its size.
  fake_.SetExecHandler([](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    return sqldb::ExecResult{q.find("CASE") != std::string_view::npos ? 2 : 1};
  });
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  auto first = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE other SET a = ? WHERE k = ?", V({0, 0}));
  });
  Eventually([&] { return held_.load(); });
  // The order matters, since a merged group runs where its first member stood. Reports 1 and 2
  // surround the plain write and become statement 0, the plain write is statement 1, and the two
  // transitions become statement 2.
  auto f = SubmitInOrder(*b, {
                                 {WriteMode::kExact, kReport, V({"D", "0000", int64_t{1}})},
                                 {WriteMode::kPlain, "UPDATE msg SET x = ? WHERE seq = ?", V({"p", 9})},
                                 {WriteMode::kExact, kReport, V({"F", "E1", int64_t{2}})},
                                 {WriteMode::kTransition, kClaim, V({"S", "5", "C"})},
                                 {WriteMode::kTransition, kClaim, V({"S", "6", "C"})},
                             });
  release_.Set();
  ASSERT_TRUE(first.get());
  for (auto& x : f) {
    auto r = x.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto ex = ExecsOf(fake_, 2);
  ASSERT_EQ(ex.size(), 3u);
  // Both columns differ between the two reports (D and F, 0000 and E1), so both choose their value
  // by key. The ELSE branch keeps the column's present value for a row that no WHEN matches.
  EXPECT_EQ(ex[0].query,
            "UPDATE msg SET status = CASE seq WHEN ? THEN ? WHEN ? THEN ? ELSE status END, code = CASE seq WHEN ? THEN "
            "? WHEN ? THEN ? ELSE code END WHERE seq IN (?,?)");
  EXPECT_EQ(ex[1].query, "UPDATE msg SET x = ? WHERE seq = ?");
  EXPECT_EQ(ex[2].query, "UPDATE msg SET status = ? WHERE (status = ?) IS TRUE AND seq IN (?,?)");
}

TEST_F(BatcherTest, TransitionsWithARepeatedKeyAreNotMergedTogether) {
  HoldFirstBegin();
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  auto first = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE other SET a = ? WHERE k = ?", V({0, 0}));
  });
  Eventually([&] { return held_.load(); });
  auto f = SubmitInOrder(*b, {
                                 {WriteMode::kTransition, kClaim, V({"S", "5", "C"})},  // A
                                 {WriteMode::kTransition, kClaim, V({"S", "5", "C"})},  // B, same key
                                 {WriteMode::kTransition, kClaim, V({"S", "7", "C"})},  // C
                             });
  release_.Set();
  ASSERT_TRUE(first.get());
  for (auto& x : f) ASSERT_TRUE(x.get());
  auto ex = ExecsOf(fake_, 2);
  ASSERT_EQ(ex.size(), 2u);
  // A runs alone and unchanged, because B repeats its key and cannot share its statement. C joins
  // B's group, not A's: had it joined A, the merged statement would stand first. The second
  // statement thus covers keys 5 and 7, and A's write to row 5 still comes before B's.
  EXPECT_EQ(ex[0].query, kClaim);
  EXPECT_EQ(ex[1].query, "UPDATE msg SET status = ? WHERE (status = ?) IS TRUE AND seq IN (?,?)");
}

TEST_F(BatcherTest, ExactGroupWithAWrongCountGivesEveryWriteItsOwnCount) {
  HoldFirstBegin();
  // Key 2 names no row.
  fake_.SetExecHandler([](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
    // Three reports are merged but the statement claims two rows. That mismatch is what tells the
    // batcher that some key matched nothing, though not which one.
    if (q.find(" IN (") != std::string_view::npos) return sqldb::ExecResult{2};
    // Reached when the reports run again one at a time, where key 2 answers 0. std::get throws for
    // another type, so the report keys in this test must be bound as int64_t.
    if (q == kReport) return sqldb::ExecResult{std::get<int64_t>(args[2].get()) == 2 ? 0 : 1};
    return sqldb::ExecResult{1};
  });
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  auto first = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE other SET a = ? WHERE k = ?", V({0, 0}));
  });
  Eventually([&] { return held_.load(); });
  auto f = SubmitInOrder(*b, {
                                 {WriteMode::kExact, kReport, V({"D", "0", int64_t{1}})},
                                 {WriteMode::kTransition, kClaim, V({"S", "9", "C"})},
                                 {WriteMode::kExact, kReport, V({"D", "0", int64_t{2}})},
                                 {WriteMode::kExact, kReport, V({"D", "0", int64_t{3}})},
                             });
  release_.Set();
  ASSERT_TRUE(first.get());
  std::vector<int64_t> counts;
  for (auto& x : f) {
    auto r = x.get();
    ASSERT_TRUE(r) << r.error().Message();
    counts.push_back(r->rows_affected);
  }
  // Answers follow the order of submission: report 1, the transition, report 2, report 3. The
  // merged count of 2 is given to no one; it serves only to start the single reruns.
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1, 0, 1}));
  // The hold and one gathering, with no rollback: the reruns happen inside the same transaction as
  // the merged statement. Repeating a report on a row it has already changed sets the same values
  // again.
  EXPECT_EQ(fake_.Committed(), 2);
  EXPECT_EQ(fake_.RolledBack(), 0);
}

TEST(BatcherFailures, EveryWriteOfTheGatheringGetsTheError) {
  using TxFault = std::function<base::Status(Kind, int tx, int begins)>;
  // Each case adds one fault to the second transaction, while the first always succeeds. The fault
  // function also gets the number of BEGINs so far, so that a case can pick a BEGIN by its place
  // in the sequence.
  struct Case {
    const char* name;
    TxFault fault;
    std::string want;  // the whole error text of each write
    int committed, rolled_back;
  };
  const base::Status ok = base::Ok();
  std::vector<Case> cases = {
      {"statement", [&](Kind, int, int) { return ok; }, "boom", 1, 1},
      {"statement and rollback",
       [](Kind k, int tx, int) -> base::Status {
         if (k == Kind::kRollback && tx == 2) return base::Fail(base::Error("rollback lost"));
         // When the rollback fails too, the callers get both errors joined by a newline, the
         // statement's first. The attempt still counts as a rollback in the fake, hence 1.
         return base::Ok();
       },
       "boom\nrollback lost", 1, 1},
      {"begin",
       [](Kind k, int, int begins) -> base::Status {
         // The second BEGIN fails, so no transaction exists to roll back: the counts stay at one
         // commit, from the held write, and no rollback.
         if (k == Kind::kBegin && begins == 2) return base::Fail(base::Error("no connection"));
         return base::Ok();
       },
       "no connection", 1, 0},
      {"commit",
       [](Kind k, int tx, int) -> base::Status {
         // The statements have all succeeded and just the commit fails, yet every write must
         // report the error. No rollback is expected after a failed commit.
         if (k == Kind::kCommit && tx == 2) return base::Fail(base::Error("commit lost"));
         return base::Ok();
       },
       "commit lost", 2, 0},  // the fake counts the failed commit too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSourceDB fake;
    base::Event release;
    std::atomic<int> begins{0};
    fake.SetTxHandler([&](Kind k, int tx) -> base::Status {
      // The counter goes up before the wait, so begins at 1 tells the test that the first
      // transaction is held. Statements, commits and rollbacks pass the present count on without
      // changing it.
      int n = k == Kind::kBegin ? ++begins : begins.load();
      if (k == Kind::kBegin && n == 1) (void)release.Wait(kBg);
      return c.fault(k, tx, n);
    });
    fake.SetExecHandler([&](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
      // Only the middle write's query contains "bad", so a healthy statement precedes the failing
      // one and another follows it. Both neighbours must still get "boom", as neither has taken
      // effect after the rollback.
      if (c.want.starts_with("boom") && q.find("bad") != std::string_view::npos) {
        return base::Fail(base::Error("boom"));
      }
      return sqldb::ExecResult{1};
    });
    auto b = NewDBWriteBatcher(&fake, 500, std::chrono::nanoseconds(0));
    auto first = std::async(std::launch::async, [&] {
      return b->ExecContext(kBg, "UPDATE hold SET a = ? WHERE k = ?", V({0, 0}));
    });
    Eventually([&] { return begins.load() == 1; });
    std::vector<std::future<base::Result<sqldb::ExecResult>>> f;
    for (const char* q :
         {"UPDATE msg SET a = ? WHERE k = ?", "UPDATE bad SET a = ? WHERE k = ?", "UPDATE msg SET b = ? WHERE k = ?"}) {
      int64_t before = b->Snapshot().accepted;
      f.push_back(std::async(std::launch::async, [&, q] { return b->ExecContext(kBg, q, V({1, 2})); }));
      Eventually([&] { return b->Snapshot().accepted > before; });
    }
    release.Set();
    ASSERT_TRUE(first.get());
    for (auto& x : f) {
      auto r = x.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(fake.Committed(), c.committed);
    EXPECT_EQ(fake.RolledBack(), c.rolled_back);
    auto s = b->Snapshot();
    EXPECT_EQ(s.accepted, 4);
    // Four accepted are the held write and the three behind it. A failed write counts as completed
    // as well; otherwise the ledger would show it as outstanding and a later Flush could wait for
    // it forever.
    EXPECT_EQ(s.completed, 4);
    EXPECT_EQ(s.transactions, 0);
    EXPECT_FALSE(s.invariant_error);
    EXPECT_EQ(fake.WriteSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
  }
}

TEST_F(BatcherTest, CallerContextBoundsOnlyTheWaiting) {
  HoldFirstBegin();
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  // Ended before admission: nothing counted.
  auto [dead, kill] = base::WithCancel(kBg);
  // The context ends before the call, so the refusal must come before the write is counted. The
  // single commit checked at the end also proves that this write did not run.
  kill();
  auto r0 = b->ExecContext(dead, "UPDATE msg SET a = ? WHERE k = ?", V({1, 1}));
  ASSERT_FALSE(r0);
  EXPECT_TRUE(base::Is(r0.error(), base::ErrCanceled()));
  EXPECT_EQ(b->Snapshot().accepted, 0);

  // Ended after admission: the caller gets the context's error, the write
  // still runs, and Flush waits for it.
  auto [ctx, cancel] = base::WithCancel(kBg);
  auto f = std::async(std::launch::async, [&, c = ctx] {
    return b->ExecContext(c, "UPDATE msg SET a = ? WHERE k = ?", V({1, 2}));
  });
  // The cancellation has to come after admission. held_ being true means the write is already in a
  // transaction, the point from which its caller can give up but the write can no longer be
  // withdrawn.
  Eventually([&] { return held_.load(); });
  cancel();
  auto r1 = f.get();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::Is(r1.error(), base::ErrCanceled()));
  // BEGIN is still held, so the write cannot finish within 20 milliseconds. Flush running into its
  // deadline shows that an abandoned write still counts as outstanding; once released, the next
  // Flush succeeds.
  auto [short_ctx, stop] = base::WithTimeout(kBg, std::chrono::milliseconds(20));
  auto fl = b->Flush(short_ctx);
  ASSERT_FALSE(fl);
  EXPECT_TRUE(base::Is(fl.error(), base::ErrDeadlineExceeded()));
  release_.Set();
  ASSERT_TRUE(b->Flush(kBg));
  EXPECT_EQ(fake_.Committed(), 1);
  EXPECT_EQ(b->Snapshot().completed, 1);
}

// Writes handed over without waiting: they share gatherings with waiting
// callers, each completion gets its own write's answer (also a failed
// gathering's error), a completion may queue the next write, and Close
// returns only after every completion ran.
TEST_F(BatcherTest, AsynchronousWritesGetTheirOwnAnswersAndMayChain) {
  HoldFirstBegin();
  fake_.SetExecHandler([](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
    if (q.find("bad") != std::string_view::npos) return base::Fail(base::Error("boom"));
    // The key is the count, so that each answer shows whose it is.
    if (auto* k = std::get_if<int64_t>(&args[1].get())) return sqldb::ExecResult{*k};
    return sqldb::ExecResult{1};
  });
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  auto first = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE hold SET a = ? WHERE k = ?", V({0, int64_t{1}}));
  });
  Eventually([&] { return held_.load(); });

  std::mutex mu;
  std::vector<std::pair<std::string, base::Result<sqldb::ExecResult>>> got;
  // The returned completion refers to mu and got instead of copying them, and it runs on a thread
  // of the batcher. Both must therefore live until Close has returned.
  auto record = [&](std::string name) {
    return [&, name](base::Result<sqldb::ExecResult> r) {
      std::lock_guard lk(mu);
      got.emplace_back(name, std::move(r));
    };
  };
  b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({1, int64_t{2}}), record("two"));
  // Its completion queues a follow-up write, which can only run later.
  b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({1, int64_t{3}}),
               [&](base::Result<sqldb::ExecResult> r) {
                 // The lock is taken and freed inside this call, before the follow-up is handed
                 // over. Were it still held, a follow-up answered on this same thread would block
                 // on the mutex.
                 record("three")(std::move(r));
                 b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE msg SET b = ? WHERE k = ?", V({1, int64_t{5}}),
                              record("five, chained"));
               });
  auto waiting = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE msg SET c = ? WHERE k = ?", V({1, int64_t{4}}));
  });
  // The queue holds two, three and the waiting caller's write. The release waits for all of them
  // so that asynchronous and blocking writes share transaction 2, which the count of 3 statements
  // confirms at the end.
  Eventually([&] { return b->Snapshot().queued == 3; });
  EXPECT_TRUE(got.empty());
  release_.Set();
  ASSERT_TRUE(first.get());
  auto w = waiting.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rows_affected, 4);
  ASSERT_TRUE(b->Flush(kBg));
  // The chained write must have been answered before "six" is queued. Otherwise both could land in
  // one gathering, and the chained write would be rolled back and answered "boom" too.
  Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 3;
  });
  // A gathering that fails answers every asynchronous write with its error.
  b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE bad SET a = ? WHERE k = ?", V({1, int64_t{6}}), record("six"));
  ASSERT_TRUE(b->Close());
  // Every completion has run by the time Close returned.
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<std::string, int64_t>> want = {{"two", 2}, {"three", 3}, {"five, chained", 5}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    ASSERT_TRUE(got[i].second) << got[i].second.error().Message();
    EXPECT_EQ(got[i].second->rows_affected, want[i].second);
  }
  EXPECT_EQ(got[3].first, "six");
  ASSERT_FALSE(got[3].second);
  EXPECT_EQ(got[3].second.error().Message(), "boom");
  // hold | two, three, waiting | chained | bad (rolled back)
  EXPECT_EQ(fake_.Committed(), 3);
  EXPECT_EQ(fake_.RolledBack(), 1);
  EXPECT_EQ(ExecsOf(fake_, 2).size(), 3u);
  auto snap = b->Snapshot();
  // The held write, two, three, the waiting caller's, the chained one and six. The chained write
  // is counted like any other, although it was handed over from inside a completion.
  EXPECT_EQ(snap.accepted, 6);
  EXPECT_EQ(snap.completed, 6);
  EXPECT_FALSE(snap.invariant_error);
}

// A completion may queue more writes than the queue holds, wherever it runs
// (the task answers a lone write itself): it must not wait for room that
// only the thread running it could make.
TEST_F(BatcherTest, CompletionMayQueueMoreWritesThanTheQueueHolds) {
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  // Ten more than the capacity, so the completion cannot finish by filling the queue and stopping
  // there, whatever value the capacity has.
  const int more = kQueueCapacity + 10;
  std::atomic<int> answered{0};
  base::Event queued;
  b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({1, int64_t{1}}),
               [&](base::Result<sqldb::ExecResult> r) {
                 ASSERT_TRUE(r);
                 for (int i = 0; i < more; ++i) {
                   b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({2, int64_t{i}}),
                                [&](base::Result<sqldb::ExecResult> r) {
                                  if (r) ++answered;
                                });
                 }
                 queued.Set();
               });
  // Set after the last follow-up has been handed over. Without this wait, Flush or Close could run
  // while the completion is still queueing, and some follow-ups would be refused instead of
  // answered.
  ASSERT_TRUE(queued.Wait(kBg));
  ASSERT_TRUE(b->Flush(kBg));
  ASSERT_TRUE(b->Close());
  // Exact without further waiting, because Close returns after the completions have run. The
  // ledger shows one more than this: the write whose completion queued the others.
  EXPECT_EQ(answered.load(), more);
  auto snap = b->Snapshot();
  EXPECT_EQ(snap.accepted, more + 1);
  EXPECT_EQ(snap.completed, snap.accepted);
  EXPECT_FALSE(snap.invariant_error);
}

// Completions run in the order of their writes, whether the task answers a
// small gathering itself or hands a larger one to its helper: a small
// gathering answered while the helper is still at the completions of the
// one before waits its turn. The first completion of the larger gathering
// holds on until the small one has committed.
TEST_F(BatcherTest, CompletionsKeepTheirOrderWhicheverThreadRunsThem) {
  HoldFirstBegin();
  // The batch size of 20 is what splits the 23 queued writes into a full gathering, keys 1 to 20,
  // and a small one, keys 21 to 23.
  auto b = NewDBWriteBatcher(&fake_, 20, std::chrono::nanoseconds(0));
  auto hold = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE hold SET a = ? WHERE k = ?", V({0, int64_t{0}}));
  });
  Eventually([&] { return held_.load(); });

  std::mutex mu;
  std::vector<int64_t> order;
  auto record = [&](int64_t k) {
    std::lock_guard lk(mu);
    order.push_back(k);
  };
  struct Case {
    int64_t first, count;
  };
  // A gathering of a full batch with writes queued behind it, then a small
  // one with nothing behind it.
  for (Case c : {Case{1, 20}, Case{21, 3}}) {
    for (int64_t k = c.first; k < c.first + c.count; ++k) {
      b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({1, k}),
                   [&, k](base::Result<sqldb::ExecResult> r) {
                     EXPECT_TRUE(r);
                     if (k == 1) {
                       // Three commits are the hold, the 20 and the 3, so key 1's completion stays
                       // here until the small gathering is committed and ready to be answered. If
                       // that gathering were answered straight away, 21 to 23 would be recorded
                       // before 1. The loop is bounded to about ten seconds so that a failure
                       // cannot hang the test.
                       for (int i = 0; i < 20000 && fake_.Committed() < 3; ++i) {
                         std::this_thread::sleep_for(std::chrono::microseconds(500));
                       }
                     }
                     record(k);
                   });
    }
  }
  // Released before all 23 are queued, the gatherings could be cut at other places, and the small
  // one might not follow a full one.
  Eventually([&] { return b->Snapshot().queued == 23; });
  release_.Set();
  ASSERT_TRUE(hold.get());
  ASSERT_TRUE(b->Flush(kBg));
  ASSERT_TRUE(b->Close());
  std::vector<int64_t> want(23);
  std::iota(want.begin(), want.end(), int64_t{1});
  std::lock_guard lk(mu);
  EXPECT_EQ(order, want);
  EXPECT_EQ(fake_.Committed(), 3);
}

// Refused writes are answered at once on the caller's thread and leave no
// trace; a context that ends after the hand-over gives its error to the
// completion while the write itself still commits.
TEST_F(BatcherTest, AsynchronousRefusalsAndEndedContexts) {
  HoldFirstBegin();
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  const std::thread::id me = std::this_thread::get_id();

  auto [dead, kill] = base::WithCancel(kBg);
  kill();
  // Plain variables without a lock are enough, as the completion is expected to run inside
  // ExecAsync on this thread. The check right after the call, with no waiting, depends on that.
  std::optional<base::Result<sqldb::ExecResult>> r0;
  std::thread::id r0_on;
  b->ExecAsync(dead, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({1, 1}),
               [&](base::Result<sqldb::ExecResult> r) {
                 r0 = std::move(r);
                 r0_on = std::this_thread::get_id();
               });
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(r0_on, me);
  ASSERT_FALSE(*r0);
  EXPECT_TRUE(base::Is(r0->error(), base::ErrCanceled()));
  EXPECT_EQ(b->Snapshot().accepted, 0);

  auto [ctx, cancel] = base::WithCancel(kBg);
  // Unlike the refusal above, this answer comes later and from another thread, so it needs a slot
  // that can be waited on.
  base::ResultSlot<base::Result<sqldb::ExecResult>> r1;
  b->ExecAsync(ctx, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({1, 2}),
               [&](base::Result<sqldb::ExecResult> r) { r1.Set(std::move(r)); });
  Eventually([&] { return held_.load(); });
  // Cancelled while BEGIN is held and before the release, so the context has certainly ended when
  // the transaction commits. The answer is the cancellation, not the row count.
  cancel();
  release_.Set();
  auto got = r1.Wait(kBg);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(base::Is(got->error(), base::ErrCanceled()));
  // Read directly after the answer arrives, so the completion is expected no earlier than the
  // commit, even though it reports a cancelled context.
  EXPECT_EQ(fake_.Committed(), 1);

  ASSERT_TRUE(b->Close());
  std::optional<base::Result<sqldb::ExecResult>> r2;
  b->ExecAsync(kBg, WriteMode::kPlain, "UPDATE msg SET a = ? WHERE k = ?", V({1, 3}),
               [&](base::Result<sqldb::ExecResult> r) { r2 = std::move(r); });
  ASSERT_TRUE(r2.has_value());
  ASSERT_FALSE(*r2);
  EXPECT_EQ(r2->error().Message(), kErrClosedText);
  EXPECT_EQ(b->Snapshot().accepted, 1);
}

TEST_F(BatcherTest, CloseRunsWhatIsQueuedAndRefusesTheRest) {
  HoldFirstBegin();
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  ASSERT_TRUE(b->Flush(kBg));  // nothing accepted: at once
  auto f1 = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE msg SET a = ? WHERE k = ?", V({1, 1}));
  });
  Eventually([&] { return held_.load(); });
  auto f2 = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE msg SET a = ? WHERE k = ?", V({1, 2}));
  });
  Eventually([&] { return b->Snapshot().queued == 1; });
  // Close needs its own thread, because it cannot return while the first transaction is held, and
  // this thread still has to do the releasing.
  auto closing = std::async(std::launch::async, [&] { return b->Close(); });
  // Close waits for the queued write; new writes are refused meanwhile. (The
  // probe's context has ended, so it is never admitted while still open.)
  auto [dead, kill] = base::WithCancel(kBg);
  kill();
  Eventually([&] {
    // While the batcher is open, this probe gets the cancellation error; once closing has begun,
    // it gets the closed text. The closed state is therefore checked before the context, and the
    // change of text shows the moment from which writes are refused.
    auto r = b->ExecContext(dead, "UPDATE msg SET a = ? WHERE k = ?", V({1, 3}));
    return !r && r.error().Message() == kErrClosedText;
  });
  release_.Set();
  ASSERT_TRUE(closing.get());
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());
  EXPECT_EQ(fake_.Committed(), 2);
  // Closing again succeeds at once, so an owner need not remember whether it has closed the
  // batcher already.
  ASSERT_TRUE(b->Close());
}

// A full queue: a caller waits for room without blocking the task, and one
// whose context ends while it waits leaves no trace in the ledger.
TEST_F(BatcherTest, FullQueueMakesCallersWaitForRoom) {
  HoldFirstBegin();
  auto b = NewDBWriteBatcher(&fake_, 500, std::chrono::nanoseconds(0));
  auto first = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE hold SET a = ? WHERE k = ?", V({0, 0}));
  });
  Eventually([&] { return held_.load(); });
  // Fill the queue with writes whose callers stop waiting at once.
  std::vector<std::thread> fillers;
  std::atomic<bool> full{false};
  for (int t = 0; t < 8; ++t) {
    fillers.emplace_back([&] {
      while (!full.load()) {
        // The task is held, so an admitted write stays queued after its caller has timed out, and
        // each round can add one more. Once the queue is full, a caller waits for room until its
        // 200 microseconds are over and adds nothing.
        auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::microseconds(200));
        (void)b->ExecContext(ctx, "UPDATE msg SET a = ? WHERE k = ?", V({1, 2}));
        if (b->Snapshot().queued >= kQueueCapacity) full = true;
      }
    });
  }
  for (auto& t : fillers) t.join();
  // Taken after the fillers have been joined, so accepted can no longer move by itself and the
  // comparisons below measure just the two writes that follow.
  const auto before = b->Snapshot();
  ASSERT_EQ(before.queued, kQueueCapacity);

  auto [ctx, cancel] = base::WithCancel(kBg);
  auto waiting = std::async(std::launch::async, [&, c = ctx] {
    return b->ExecContext(c, "UPDATE msg SET a = ? WHERE k = ?", V({1, 3}));
  });
  // Still pending after 50 milliseconds: a full queue makes the caller wait instead of refusing it
  // with an error.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_EQ(b->Snapshot().accepted, before.accepted);

  // One that waits with a live context gets in once the task takes writes.
  auto patient = std::async(std::launch::async, [&] {
    return b->ExecContext(kBg, "UPDATE msg SET a = ? WHERE k = ?", V({1, 4}));
  });
  release_.Set();
  ASSERT_TRUE(first.get());
  auto pr = patient.get();
  ASSERT_TRUE(pr) << pr.error().Message();
  ASSERT_TRUE(b->Flush(kBg));
  auto after = b->Snapshot();
  // Exactly one more than before: the patient caller's write. The cancelled one is missing from
  // the count because writes are counted on admission to the queue, not on arrival.
  EXPECT_EQ(after.accepted, before.accepted + 1);
  EXPECT_EQ(after.completed, after.accepted);
  EXPECT_FALSE(after.invariant_error);
}

TEST(BatcherMissing, EveryOperationAcceptsAMissingBatcher) {
  // Without a database there is no batcher, and the free functions below accept that null. A write
  // then fails with an error, since it cannot be carried out, while flushing and closing succeed,
  // as nothing is outstanding.
  EXPECT_EQ(NewDBWriteBatcher(nullptr), nullptr);
  auto r = ExecWrite(nullptr, kBg, WriteMode::kExact, kReport, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DB write batcher 없음");
  EXPECT_TRUE(FlushWrites(nullptr, kBg));
  EXPECT_TRUE(CloseWrites(nullptr));
  auto s = SnapshotOf(nullptr);
  EXPECT_EQ(s.queued + s.in_flight + s.transactions, 0);
}

// --- the set-based rewrite ---

TEST(ParseUpdateShape, AcceptsOnlyThePlaceholderForm) {
  struct Case {
    const char* q;
    bool ok;
  };
  // Accepted are keywords in either case, loose spacing, backticks and a schema prefix, but a
  // lower-case "and" before the guard is refused. Numbered placeholders must count up from $1 in
  // the order they appear and may not be mixed with "?". A refused text is no error; the write
  // just cannot be merged.
  const Case cases[] = {
      {"UPDATE msg SET status = ? WHERE seq = ? AND status = ?", true},
      {"  update `db`.`msg` set a=?, b = ? where seq = ?  ", true},
      {"UPDATE s.msg SET a = ? WHERE seq = ?", true},
      {"UPDATE \"msg\" SET a = ? WHERE seq = ?", false},
      {"UPDATE [msg] SET a = ? WHERE seq = ?", false},
      {"UPDATE msg SET a = ? WHERE seq = ? and status = ?", false},
      {"UPDATE msg SET a = $1 WHERE seq = $2", true},
      {"UPDATE msg SET a = $2 WHERE seq = $1", false},
      {"UPDATE msg SET a = ? WHERE seq = $2", false},
      {"UPDATE msg SET a = $1 WHERE seq = ?", false},
      {"UPDATE msg SET a = 'x' WHERE seq = ?", false},
      {"UPDATE msg SET a = ? WHERE seq = ? AND b = ? AND c = ?", false},
      {"UPDATE msg SET a = ? WHERE seq >= ?", false},
      {"DELETE FROM msg WHERE seq = ?", false},
      {"UPDATE  SET a = ? WHERE seq = ?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUpdateShape(c.q).has_value(), c.ok) << c.q;
  auto s = ParseUpdateShape("UPDATE msg SET status = ? WHERE seq = ? AND status = ?");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->table, "msg");
  EXPECT_EQ(s->set_columns, std::vector<std::string>{"status"});
  EXPECT_EQ(s->key_column, "seq");
  EXPECT_EQ(s->guard_column, "status");
  // False because a guard follows the key. This separates the transition form from the report
  // form, whose WHERE names the key alone.
  EXPECT_FALSE(s->single_condition);
}

// Integers get a "#" so that 7 and the text "7" can be told apart. Nulls, times and bytes all
// become "?", so for those a comparison shows the position of an argument but not its value.
std::vector<std::string> Texts(const std::vector<Value>& args) {
  std::vector<std::string> out;
  for (const Value& v : args) {
    if (auto* s = std::get_if<std::string>(&v.get()))
      out.push_back(*s);
    else if (auto* i = std::get_if<int64_t>(&v.get()))
      out.push_back("#" + std::to_string(*i));
    else
      out.push_back("?");
  }
  return out;
}

TEST(BuildSetBasedWrite, BuildsTheMergedStatementsAndArguments) {
  auto a1 = V({"D1", "C1", "k1"}), a2 = V({"D2", "C2", "k2"});
  std::vector<WriteRef> exact = {{WriteMode::kExact, kReport, a1}, {WriteMode::kExact, kReport, a2}};
  auto e = BuildSetBasedWrite(exact);
  ASSERT_TRUE(e);
  // Three runs of arguments: key and value pairs for status, the same for code, then the key list.
  // Two writes of two columns bind 4 + 4 + 2 = 10 values, with each key bound three times.
  EXPECT_EQ(Texts(e->args), (std::vector<std::string>{"k1", "D1", "k2", "D2", "k1", "C1", "k2", "C2", "k1", "k2"}));

  auto t1 = V({"S", "k1", "C"}), t2 = V({"S", "k2", "C"}), t3 = V({"S", "k3", "C"});
  std::vector<WriteRef> tr = {
      {WriteMode::kTransition, kClaim, t1}, {WriteMode::kTransition, kClaim, t2}, {WriteMode::kTransition, kClaim, t3}};
  auto t = BuildSetBasedWrite(tr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->query, "UPDATE msg SET status = ? WHERE (status = ?) IS TRUE AND seq IN (?,?,?)");
  // The guard moves ahead of the keys: a write binds value, key, guard, while the merged text has
  // value, guard, keys. The arguments must be rearranged with it, or "C" would be taken for a key.
  EXPECT_EQ(Texts(t->args), (std::vector<std::string>{"S", "C", "k1", "k2", "k3"}));

  // PostgreSQL's numbered form stays numbered, in the order of the arguments.
  const std::string pg_report = "UPDATE msg SET status = $1, code = $2 WHERE seq = $3";
  std::vector<WriteRef> pg_exact = {{WriteMode::kExact, pg_report, a1}, {WriteMode::kExact, pg_report, a2}};
  auto pe = BuildSetBasedWrite(pg_exact);
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->query,
            "UPDATE msg SET status = CASE seq WHEN $1 THEN $2 WHEN $3 THEN $4 ELSE status END, code = CASE seq WHEN $5 "
            "THEN $6 WHEN $7 THEN $8 ELSE code END WHERE seq IN ($9,$10)");
  EXPECT_EQ(Texts(pe->args), Texts(e->args));
  const std::string pg_claim = "UPDATE msg SET status = $1 WHERE seq = $2 AND status = $3";
  std::vector<WriteRef> pg_tr = {{WriteMode::kTransition, pg_claim, t1}, {WriteMode::kTransition, pg_claim, t2}};
  auto pt = BuildSetBasedWrite(pg_tr);
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->query, "UPDATE msg SET status = $1 WHERE (status = $2) IS TRUE AND seq IN ($3,$4)");
}

// A numbered transition's key list comes in a few lengths, filled with its
// last key, so that its texts recur; "?" lists keep their own length.
TEST(BuildSetBasedWrite, NumberedTransitionKeyListsComeInFewLengths) {
  const std::string pg_claim = "UPDATE msg SET status = $1 WHERE seq = $2 AND status = $3";
  struct Case {
    size_t keys;
    size_t listed;  // numbered
  };
  // The expected lengths are powers of two and one and a half times those. 5 keys go up to 6 and
  // 17 to 24; 100 is past 96 and so goes to 128. A count that is already such a length, such as 2,
  // 3 or 4, is not padded.
  const std::vector<Case> cases = {{2, 2},   {3, 3},   {4, 4},     {5, 6},     {7, 8},    {9, 12},
                                   {13, 16}, {17, 24}, {100, 128}, {250, 256}, {500, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(PaddedKeyCount(c.keys), c.listed);
    std::vector<std::vector<Value>> args;
    for (size_t i = 0; i < c.keys; ++i) args.push_back(V({"S", static_cast<int64_t>(i + 1), "C"}));
    for (const std::string& text : {pg_claim, std::string(kClaim)}) {
      const bool numbered = text == pg_claim;
      std::vector<WriteRef> group;
      for (const auto& a : args) group.push_back({WriteMode::kTransition, text, a});
      auto t = BuildSetBasedWrite(group);
      ASSERT_TRUE(t);
      const size_t listed = numbered ? c.listed : c.keys;
      std::string want_list;
      for (size_t i = 0; i < listed; ++i) {
        if (i) want_list += ',';
        // Numbering starts at $3 because $1 and $2 are taken by the new value and the guard.
        want_list += numbered ? "$" + std::to_string(i + 3) : "?";
      }
      EXPECT_TRUE(t->query.ends_with("IS TRUE AND seq IN (" + want_list + ")")) << t->query;
      std::vector<std::string> want_args{"S", "C"};
      // For 5 keys listed as 6 this gives #1 #2 #3 #4 #5 #5. Naming the last key twice in an IN
      // list matches the same rows, so padding changes the text but not the effect.
      for (size_t i = 0; i < listed; ++i) want_args.push_back("#" + std::to_string(std::min(i, c.keys - 1) + 1));
      EXPECT_EQ(Texts(t->args), want_args);
    }
  }
}

TEST(BuildSetBasedWrite, RefusesGroupsItCannotMergeSafely) {
  auto ok = V({"S", "k1", "C"});
  auto same_key = V({"S", "k1", "C"});
  auto other_guard = V({"S", "k2", "X"});
  auto other_value = V({"F", "k2", "C"});
  auto short_args = V({"S", "k2"});
  // The integer 1 and the text "1" are different keys to the rewrite, so a group holding both
  // merges. The repeated-key check still has to find a second integer 1 when a text key stands
  // between the two.
  auto int_key = V({"S", int64_t{1}, "C"});
  auto text_key = V({"S", "1", "C"});
  auto other_int_key = V({"S", int64_t{2}, "C"});
  struct Case {
    const char* name;
    std::vector<WriteRef> group;
    bool merged;
  };
  // A merged transition has a single placeholder for the new value and one for the guard, so
  // members that differ in either cannot share it. A group of one gains nothing, a plain write has
  // not agreed to be merged, and an exact write must have the key as its only condition.
  std::vector<Case> cases = {
      {"one write", {{WriteMode::kTransition, kClaim, ok}}, false},
      {"repeated key", {{WriteMode::kTransition, kClaim, ok}, {WriteMode::kTransition, kClaim, same_key}}, false},
      {"other guard", {{WriteMode::kTransition, kClaim, ok}, {WriteMode::kTransition, kClaim, other_guard}}, false},
      {"other value", {{WriteMode::kTransition, kClaim, ok}, {WriteMode::kTransition, kClaim, other_value}}, false},
      {"argument count", {{WriteMode::kTransition, kClaim, ok}, {WriteMode::kTransition, kClaim, short_args}}, false},
      {"plain mode", {{WriteMode::kPlain, kClaim, ok}, {WriteMode::kPlain, kClaim, other_guard}}, false},
      {"keys of two types",
       {{WriteMode::kTransition, kClaim, int_key}, {WriteMode::kTransition, kClaim, text_key}},
       true},
      {"repeated integer key",
       {{WriteMode::kTransition, kClaim, int_key},
        {WriteMode::kTransition, kClaim, other_int_key},
        {WriteMode::kTransition, kClaim, int_key}},
       false},
      {"integer key repeated beside a text key",
       {{WriteMode::kTransition, kClaim, int_key},
        {WriteMode::kTransition, kClaim, text_key},
        {WriteMode::kTransition, kClaim, int_key}},
       false},
      {"exact with two conditions", {{WriteMode::kExact, kClaim, ok}, {WriteMode::kExact, kClaim, other_guard}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildSetBasedWrite(c.group).has_value(), c.merged) << c.name;
}

// The merged report write: a column every write sets to the same value is
// a plain assignment, only the others choose their value by key.
TEST(BuildSetBasedWrite, ChoosesByKeyOnlyTheColumnsWhoseValuesDiffer) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::vector<Value>> writes;
    std::string want_query;
    std::vector<std::string> want_args;
  };
  const std::string pg_report = "UPDATE msg SET status = $1, code = $2 WHERE seq = $3";
  const std::string kThree = "UPDATE msg SET a = ?, b = ?, c = ? WHERE seq = ?";
  // The two times are one microsecond apart, the smallest step used here, to show that such a
  // difference already makes them separate values.
  const sqldb::Time t1{std::chrono::seconds(1700000000)}, t2 = t1 + std::chrono::microseconds(1);
  // One shared value is assigned directly. Several values get a branch per value if there are at
  // most one per four writes, otherwise a branch per key. With 8 writes, 2 values meet the limit
  // (2 x 4 = 8) and 3 do not (12). In the numbered case the branch per value binds 19 arguments,
  // where a branch per key would bind 25. Value branches stand in the order in which the values
  // first appear.
  const std::vector<Case> cases = {
      {"same values",
       kReport,
       {V({"D", "0", int64_t{1}}), V({"D", "0", int64_t{2}}), V({"D", "0", int64_t{3}})},
       "UPDATE msg SET status = ?, code = ? WHERE seq IN (?,?,?)",
       {"D", "0", "#1", "#2", "#3"}},
      {"same values, numbered",
       pg_report,
       {V({"D", "0", "k1"}), V({"D", "0", "k2"})},
       "UPDATE msg SET status = $1, code = $2 WHERE seq IN ($3,$4)",
       {"D", "0", "k1", "k2"}},
      {"one column differs",
       kReport,
       {V({"D", "1", "k1"}), V({"D", "2", "k2"})},
       "UPDATE msg SET status = ?, code = CASE seq WHEN ? THEN ? WHEN ? THEN ? ELSE code END WHERE seq IN (?,?)",
       {"D", "k1", "1", "k2", "2", "k1", "k2"}},
      {"one column differs, numbered",
       pg_report,
       {V({"D", "1", "k1"}), V({"E", "1", "k2"})},
       "UPDATE msg SET status = CASE seq WHEN $1 THEN $2 WHEN $3 THEN $4 ELSE status END, code = $5 WHERE seq IN "
       "($6,$7)",
       {"k1", "D", "k2", "E", "1", "k1", "k2"}},
      {"a value of another type is another value",
       kReport,
       {V({"D", "7", "k1"}), V({"D", int64_t{7}, "k2"})},
       "UPDATE msg SET status = ?, code = CASE seq WHEN ? THEN ? WHEN ? THEN ? ELSE code END WHERE seq IN (?,?)",
       {"D", "k1", "7", "k2", "#7", "k1", "k2"}},
      {"few values among many writes: a branch per value",
       kReport,
       {V({"D", "1", "k1"}), V({"D", "2", "k2"}), V({"D", "1", "k3"}), V({"D", "1", "k4"}), V({"D", "2", "k5"}),
        V({"D", "1", "k6"}), V({"D", "2", "k7"}), V({"D", "1", "k8"})},
       "UPDATE msg SET status = ?, code = CASE WHEN seq IN (?,?,?,?,?) THEN ? WHEN seq IN (?,?,?) THEN ? ELSE code "
       "END WHERE seq IN (?,?,?,?,?,?,?,?)",
       {"D", "k1", "k3", "k4", "k6", "k8", "1", "k2", "k5", "k7", "2", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}},
      {"few values among many writes, numbered",
       pg_report,
       {V({"D", "1", "k1"}), V({"E", "1", "k2"}), V({"D", "1", "k3"}), V({"D", "1", "k4"}), V({"E", "1", "k5"}),
        V({"D", "1", "k6"}), V({"D", "1", "k7"}), V({"D", "1", "k8"})},
       "UPDATE msg SET status = CASE WHEN seq IN ($1,$2,$3,$4,$5,$6) THEN $7 WHEN seq IN ($8,$9) THEN $10 ELSE status "
       "END, code = $11 WHERE seq IN ($12,$13,$14,$15,$16,$17,$18,$19)",
       {"k1", "k3", "k4", "k6", "k7", "k8", "D", "k2", "k5", "E", "1", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}},
      {"more than one value per four writes: a branch per key",
       kReport,
       {V({"D", "1", "k1"}), V({"D", "2", "k2"}), V({"D", "3", "k3"}), V({"D", "1", "k4"}), V({"D", "1", "k5"}),
        V({"D", "1", "k6"}), V({"D", "1", "k7"}), V({"D", "1", "k8"})},
       "UPDATE msg SET status = ?, code = CASE seq WHEN ? THEN ? WHEN ? THEN ? WHEN ? THEN ? WHEN ? THEN ? WHEN ? THEN "
       "? WHEN ? THEN ? WHEN ? THEN ? WHEN ? THEN ? ELSE code END WHERE seq IN (?,?,?,?,?,?,?,?)",
       {"D",  "k1", "1",  "k2", "2",  "k3", "3",  "k4", "1",  "k5", "1",  "k6", "1",
        "k7", "1",  "k8", "1",  "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}},
      {"equal times, nulls and bytes are one value each",
       kThree,
       {V({t1, nullptr, sqldb::Bytes{"ab"}, "k1"}), V({t1, nullptr, sqldb::Bytes{"ab"}, "k2"})},
       "UPDATE msg SET a = ?, b = ?, c = ? WHERE seq IN (?,?)",
       {"?", "?", "?", "k1", "k2"}},
      {"times, a null and bytes that differ are chosen by key",
       kThree,
       {V({t1, nullptr, sqldb::Bytes{"ab"}, "k1"}), V({t2, "x", sqldb::Bytes{"ac"}, "k2"})},
       "UPDATE msg SET a = CASE seq WHEN ? THEN ? WHEN ? THEN ? ELSE a END, b = CASE seq WHEN ? THEN ? WHEN ? THEN ? "
       "ELSE b END, c = CASE seq WHEN ? THEN ? WHEN ? THEN ? ELSE c END WHERE seq IN (?,?)",
       {"k1", "?", "k2", "?", "k1", "?", "k2", "x", "k1", "?", "k2", "?", "k1", "k2"}},
  };
  for (const Case& c : cases) {
    std::vector<WriteRef> group;
    for (const auto& w : c.writes) group.push_back({WriteMode::kExact, c.query, w});
    auto got = BuildSetBasedWrite(group);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->query, c.want_query) << c.name;
    // For times, nulls and bytes the arguments show just "?", so whether two of them were taken as
    // equal is proved by the query: a plain assignment if they were, a CASE if not.
    EXPECT_EQ(Texts(got->args), c.want_args) << c.name;
  }
}

}  // namespace batcher_test
}  // namespace
}  // namespace agentx::batcher
