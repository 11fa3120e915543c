// The batcher against the test servers (MariaDB merges, PostgreSQL
// pipelines), through a real SourceDB.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agentx/batcher/batcher.h"
#include "agentx/batcher/pipelined_tx.h"
#include "agentx/db/source_db.h"
#include "agentx/dbutil/dialect.h"
#include "testing/testdb/testdb.h"

namespace agentx::batcher {
namespace {
namespace batcher_server_test {

using sqldb::Value;
using testdb::Kind;

const base::Context kBg = base::Context::Background();

class BatcherServerTest : public ::testing::TestWithParam<Kind> {
 protected:
  bool IsMariaDB() const { return GetParam() == Kind::kMariaDB; }

  static config::SourceConfig SourceFor(const testdb::Server& srv) {
    config::SourceConfig c;
    c.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    c.host = srv.host;
    c.port = srv.port;
    c.username = srv.user;
    c.password = srv.password;
    c.database = srv.database;
    return c;
  }

  void Open(const testdb::Server& srv) {
    auto db = db::NewSourceDB(base::log::Logger(), SourceFor(srv));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    table_ = testdb::UniqueName("batch");
    auto r = db_->ExecContext(
        kBg, "CREATE TABLE " + table_ + " (seq INT PRIMARY KEY, status VARCHAR(10) NOT NULL, code VARCHAR(10))");
    ASSERT_TRUE(r) << r.error().Message();
  }

  void TearDown() override {
    if (db_) {
      (void)db_->ExecContext(kBg, "DROP TABLE " + table_);
      (void)db_->Close();
    }
  }

  std::string Q(const std::string& stmt) const {
    return dbutil::NewDialect(IsMariaDB() ? "mariadb" : "postgres").Rebind(stmt);
  }

  void Insert(int from, int to, const char* status) {
    for (int i = from; i <= to; ++i) {
      auto r = db_->ExecContext(kBg, Q("INSERT INTO " + table_ + " (seq, status) VALUES (?, ?)"),
                                std::vector<Value>{i, status});
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  // "seq:status:code" of every row, in key order.
  std::vector<std::string> Dump() {
    auto rows = db_->QueryContext(kBg, "SELECT seq, status, code FROM " + table_ + " ORDER BY seq");
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (auto& r : rows->rows) out.push_back(*r[0] + ":" + *r[1] + ":" + r[2].value_or(""));
    return out;
  }

  std::string Claim() const { return Q("UPDATE " + table_ + " SET status = ? WHERE seq = ? AND status = ?"); }
  std::string Report() const { return Q("UPDATE " + table_ + " SET status = ?, code = ? WHERE seq = ?"); }

  std::unique_ptr<db::SourceDB> db_;
  std::string table_;
};

// The relay's mix (claim, sent, report per row) from many callers at once:
// every write gets its own row's count and every row ends reported.
TEST_P(BatcherServerTest, RelayWriteMixFromManyCallers) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  constexpr int kRows = 120;
  Insert(1, kRows, "P");
  auto b = NewDBWriteBatcher(db_.get());
  std::vector<std::future<std::string>> workers;
  for (int w = 0; w < 24; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w]() -> std::string {
      for (int seq = w + 1; seq <= kRows; seq += 24) {
        auto c = b->ExecContext(kBg, Claim(), std::vector<Value>{"C", seq, "P"});
        if (!c || c->rows_affected != 1) return "claim " + std::to_string(seq);
        auto s = b->ExecTransitionContext(kBg, Claim(), std::vector<Value>{"S", seq, "C"});
        if (!s || s->rows_affected != 1) return "sent " + std::to_string(seq);
        auto r = b->ExecExactContext(kBg, Report(), std::vector<Value>{"D", "0000", seq});
        if (!r || r->rows_affected != 1) return "report " + std::to_string(seq);
      }
      return "";
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), "");
  auto rows = Dump();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(rows[i], std::to_string(i + 1) + ":D:0000");
  ASSERT_TRUE(b->Flush(kBg));
  auto s = b->Snapshot();
  EXPECT_EQ(s.accepted, 3 * kRows);
  EXPECT_EQ(s.completed, 3 * kRows);
  EXPECT_EQ(db_->WriteSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
}

// Report writes that share a gathering, one naming no row: each caller gets
// its own count, and the others are applied.
TEST_P(BatcherServerTest, ReportForAMissingRowDoesNotFailItsNeighbours) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Insert(1, 3, "S");
  // A gathering of exactly these four: it closes when full, long before the
  // linger ends.
  auto b = NewDBWriteBatcher(db_.get(), 4, std::chrono::minutes(5));
  std::vector<std::future<base::Result<sqldb::ExecResult>>> f;
  for (int seq : {1, 99, 2, 3}) {
    f.push_back(std::async(std::launch::async, [&, seq] {
      return b->ExecExactContext(kBg, Report(), std::vector<Value>{"D", "7000", seq});
    }));
  }
  std::vector<int64_t> counts;
  for (auto& x : f) {
    auto r = x.get();
    ASSERT_TRUE(r) << r.error().Message();
    counts.push_back(r->rows_affected);
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 0, 1, 1}));
  EXPECT_EQ(Dump(), (std::vector<std::string>{"1:D:7000", "2:D:7000", "3:D:7000"}));
}

// One gathering of report writes with shared and own values, keys bound as
// integers and as texts, one naming no row: every row ends with its own
// write's values and every caller gets its own count. With few values among
// many writes the merged statement picks them by value instead of by key.
TEST_P(BatcherServerTest, ReportWritesOfMixedValuesLandOnTheirOwnRows) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  struct W {
    Value key;
    const char* status;
    const char* code;
    int64_t want;
  };
  struct Case {
    const char* name;
    std::vector<W> writes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a value per key",
       {
           {int64_t{1}, "D", "0000", 1},
           {"2", "D", "0000", 1},
           {int64_t{3}, "F", "E1", 1},
           {int64_t{4}, "F", "E1", 1},
           {"5", "D", "7000", 1},
           {int64_t{6}, "X", "9", 1},
           {int64_t{99}, "D", "0000", 0},
       },
       {"1:D:0000", "2:D:0000", "3:F:E1", "4:F:E1", "5:D:7000", "6:X:9"}},
      {"a value per several keys",
       {
           {int64_t{1}, "D", "0000", 1},
           {"2", "D", "7000", 1},
           {int64_t{3}, "D", "0000", 1},
           {int64_t{4}, "D", "0000", 1},
           {int64_t{99}, "D", "7000", 0},
           {"6", "D", "7000", 1},
           {int64_t{5}, "D", "0000", 1},
           {int64_t{7}, "D", "0000", 1},
       },
       {"1:D:0000", "2:D:7000", "3:D:0000", "4:D:0000", "5:D:0000", "6:D:7000", "7:D:0000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->ExecContext(kBg, "DELETE FROM " + table_));
    Insert(1, static_cast<int>(c.want.size()), "S");
    auto b = NewDBWriteBatcher(db_.get(), static_cast<int>(c.writes.size()), std::chrono::minutes(5));
    std::vector<std::future<base::Result<sqldb::ExecResult>>> f;
    for (const W& w : c.writes) {
      f.push_back(std::async(std::launch::async, [&, w] {
        return b->ExecExactContext(kBg, Report(), std::vector<Value>{w.status, w.code, w.key});
      }));
    }
    for (size_t i = 0; i < f.size(); ++i) {
      auto r = f[i].get();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->rows_affected, c.writes[i].want) << i;
    }
    EXPECT_EQ(Dump(), c.want);
  }
}

// A failing statement in the middle fails the whole gathering and applies
// nothing; the next gathering works on a healthy connection.
TEST_P(BatcherServerTest, FailingStatementFailsTheGatheringAsAWhole) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Insert(1, 3, "P");
  auto b = NewDBWriteBatcher(db_.get(), 3, std::chrono::minutes(5));
  std::vector<std::future<base::Result<sqldb::ExecResult>>> f;
  // seq 2 is set to NULL, which the column refuses.
  for (int seq : {1, 2, 3}) {
    f.push_back(std::async(std::launch::async, [&, seq] {
      Value v = seq == 2 ? Value() : Value("C");
      return b->ExecContext(kBg, Claim(), std::vector<Value>{v, seq, "P"});
    }));
  }
  for (auto& x : f) EXPECT_FALSE(x.get());
  EXPECT_EQ(Dump(), (std::vector<std::string>{"1:P:", "2:P:", "3:P:"}));
  b = NewDBWriteBatcher(db_.get());  // a lone write must not wait out the long linger
  auto again = b->ExecContext(kBg, Claim(), std::vector<Value>{"C", 1, "P"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->rows_affected, 1);
  EXPECT_EQ(db_->WriteSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
}

// The transactions the batcher runs on the handle's pool: the one-exchange
// form commits whole or leaves nothing, a commit never reports success for
// writes that did not take effect, and every transaction is counted in the
// handle's ledger until it ends.
TEST_P(BatcherServerTest, PipelinedTransactionCommitsWholeOrReportsItsFailure) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Insert(1, 3, "P");
  auto starter = NewPipelinedStarter(db_.get());
  const std::string claim = Claim();
  std::vector<Value> c1{"C", 1, "P"}, c2{"C", 2, "P"}, refused{Value(), 1, "C"}, c3{"C", 3, "P"};
  std::vector<sqldb::Statement> good{{claim, c1}, {claim, c2}}, failing{{claim, c3}, {claim, refused}};
  const auto idle = std::pair<int64_t, int64_t>{0, 0};

  struct Case {
    std::string name;
    std::function<base::Status(PipelinedWriteTx&)> run;  // before Commit
    bool commits;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"batch with its commit",
       [&](PipelinedWriteTx& tx) -> base::Status {
         auto r = tx.ExecBatchCommit(kBg, good);
         if (!r) return base::Fail(r.error());
         EXPECT_EQ((*r)[1].rows_affected, 1);
         return base::Ok();
       },
       true,
       {"1:C:", "2:C:", "3:P:"}},
      {"failing batch with its commit",
       [&](PipelinedWriteTx& tx) -> base::Status {
         EXPECT_FALSE(tx.ExecBatchCommit(kBg, failing));
         return base::Ok();
       },
       false,
       {"1:C:", "2:C:", "3:P:"}},
      {"single statement with its commit",
       [&](PipelinedWriteTx& tx) -> base::Status {
         const sqldb::Statement one{claim, c3};
         auto r = tx.ExecBatchCommit(kBg, std::span(&one, 1));
         if (!r) return base::Fail(r.error());
         EXPECT_EQ((*r)[0].rows_affected, 1);
         return base::Ok();
       },
       true,
       {"1:C:", "2:C:", "3:C:"}},
      {"failing single statement with its commit",
       [&](PipelinedWriteTx& tx) -> base::Status {
         const std::vector<Value> refused3{Value(), 3, "C"};
         const sqldb::Statement one{claim, refused3};
         EXPECT_FALSE(tx.ExecBatchCommit(kBg, std::span(&one, 1)));
         return base::Ok();
       },
       false,
       {"1:C:", "2:C:", "3:C:"}},
      {"statement, then a batch that may no longer commit alone",
       [&](PipelinedWriteTx& tx) -> base::Status {
         auto r = tx.ExecContext(kBg, claim, c3);
         if (!r) return base::Fail(r.error());
         auto late = tx.ExecBatchCommit(kBg, good);
         EXPECT_FALSE(late);
         if (!late) {
           EXPECT_TRUE(base::Is(late.error(), sqldb::ErrTxDone())) << late.error().Message();
         }
         return base::Ok();
       },
       true,
       {"1:C:", "2:C:", "3:C:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = starter->BeginWriteTx(kBg);
    ASSERT_TRUE(tx) << tx.error().Message();
    auto* pipe = dynamic_cast<PipelinedWriteTx*>(tx->get());
    ASSERT_NE(pipe, nullptr);
    EXPECT_NE(db_->WriteSnapshot(), idle);
    ASSERT_TRUE(c.run(*pipe));
    base::Status commit = pipe->Commit();
    EXPECT_EQ(commit.has_value(), c.commits) << (commit ? "" : commit.error().Message());
    EXPECT_FALSE(pipe->Commit());
    EXPECT_EQ(db_->WriteSnapshot(), idle);
    EXPECT_EQ(Dump(), c.after);
  }
}

// A gathering made only of claimed-to-sent writes becomes one statement
// that is the whole transaction: rows still claimed move, a row no longer
// claimed stays as it is, every caller gets one row, and a statement that
// fails leaves every row as it was and fails every caller.
TEST_P(BatcherServerTest, GatheringOfOneMergedTransitionIsItsOwnTransaction) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Insert(1, 2, "C");
  Insert(3, 3, "P");
  Insert(4, 6, "C");
  struct Case {
    std::string name;
    Value to;
    std::vector<int> seqs;
    bool ok;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"claimed rows move, the pending one stays",
       "S",
       {1, 2, 3},
       true,
       {"1:S:", "2:S:", "3:P:", "4:C:", "5:C:", "6:C:"}},
      {"refused value", Value(), {4, 5, 6}, false, {"1:S:", "2:S:", "3:P:", "4:C:", "5:C:", "6:C:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A gathering of exactly these writes: it closes when full.
    auto b = NewDBWriteBatcher(db_.get(), static_cast<int>(c.seqs.size()), std::chrono::minutes(5));
    std::vector<std::future<base::Result<sqldb::ExecResult>>> f;
    for (int seq : c.seqs) {
      f.push_back(std::async(std::launch::async, [&, seq] {
        return b->ExecTransitionContext(kBg, Claim(), std::vector<Value>{c.to, seq, "C"});
      }));
    }
    for (auto& x : f) {
      auto r = x.get();
      ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->rows_affected, 1);
      }
    }
    EXPECT_EQ(Dump(), c.after);
    ASSERT_TRUE(b->Flush(kBg));
    EXPECT_EQ(b->Snapshot().completed, static_cast<int64_t>(c.seqs.size()));
    EXPECT_EQ(db_->WriteSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
  }
}

// Two agents on one table. A claim that lost its row to the other agent
// matches nothing, yet on PostgreSQL it keeps the row locked until its own
// transaction ends; were a gathering's writes run while it still fills, that
// lock would outlive the write and the owner's next write on the row (its
// sent write) could deadlock against the rest of the gathering.
TEST_P(BatcherServerTest, LostClaimDoesNotHoldUpTheOwnersNextWrites) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Insert(1, 3, "P");
  sqldb::Pool admin(testdb::Options(srv));
  auto b1 = admin.Begin(kBg);  // the other agent claims row 1, not yet committed
  ASSERT_TRUE(b1) << b1.error().Message();
  ASSERT_TRUE((*b1)->Exec(kBg, Claim(), std::vector<Value>{"C", 1, "P"}));

  auto a = NewDBWriteBatcher(db_.get(), 3, std::chrono::minutes(5));  // this agent's gathering of three
  auto a1 = std::async(std::launch::async, [&] {
    return a->ExecContext(kBg, Claim(), std::vector<Value>{"C", 1, "P"});
  });
  // Give a claim that runs early the time to reach the row lock.
  const std::string waiting =
      IsMariaDB()
          ? "SELECT ID FROM information_schema.PROCESSLIST WHERE STATE LIKE '%lock%' AND INFO LIKE '%" + table_ + "%'"
          : "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%" + table_ +
                "%' AND pid <> pg_backend_pid()";
  for (int i = 0; i < 60; ++i) {
    auto r = admin.Query(kBg, waiting);
    if (r && !r->rows.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE((*b1)->Commit());

  // The other agent goes on: claims row 2, then writes row 1 as sent.
  auto b2 = admin.Begin(kBg);
  ASSERT_TRUE(b2) << b2.error().Message();
  ASSERT_TRUE((*b2)->Exec(kBg, Claim(), std::vector<Value>{"C", 2, "P"}));
  auto b_sent = std::async(std::launch::async, [&]() -> std::string {
    auto r = (*b2)->Exec(kBg, Claim(), std::vector<Value>{"S", 1, "C"});
    if (!r) {
      (void)(*b2)->Rollback();
      return "sent write: " + r.error().Message();
    }
    if (auto c = (*b2)->Commit(); !c) return "commit: " + c.error().Message();
    return "rows=" + std::to_string(r->rows_affected);
  });
  auto a2 = std::async(std::launch::async, [&] {
    return a->ExecContext(kBg, Claim(), std::vector<Value>{"C", 2, "P"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto a3 = a->ExecContext(kBg, Claim(), std::vector<Value>{"C", 3, "P"});

  EXPECT_EQ(b_sent.get(), "rows=1");
  auto r1 = a1.get();
  auto r2 = a2.get();
  ASSERT_TRUE(r1) << r1.error().Message();
  ASSERT_TRUE(r2) << r2.error().Message();
  ASSERT_TRUE(a3) << a3.error().Message();
  EXPECT_EQ(r1->rows_affected, 0);  // lost to the other agent
  EXPECT_EQ(r2->rows_affected, 0);
  EXPECT_EQ(a3->rows_affected, 1);
  EXPECT_EQ(Dump(), (std::vector<std::string>{"1:S:", "2:C:", "3:C:"}));
  ASSERT_TRUE(a->Close());
}

// The gathering's connection is killed while one of its writes waits on a
// row lock: every caller gets an error and nothing is applied.
TEST_P(BatcherServerTest, ConnectionKilledInTheMiddleOfAGathering) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  Open(srv);
  Insert(1, 3, "P");
  sqldb::Pool admin(testdb::Options(srv));
  auto locker = admin.Begin(kBg);
  ASSERT_TRUE(locker) << locker.error().Message();
  auto lock = (*locker)->Query(kBg, "SELECT seq FROM " + table_ + " WHERE seq = 2 FOR UPDATE");
  ASSERT_TRUE(lock) << lock.error().Message();

  auto b = NewDBWriteBatcher(db_.get(), 3, std::chrono::minutes(5));
  std::vector<std::future<base::Result<sqldb::ExecResult>>> f;
  for (int seq : {1, 2, 3}) {
    f.push_back(std::async(std::launch::async, [&, seq] {
      return b->ExecContext(kBg, Claim(), std::vector<Value>{"C", seq, "P"});
    }));
  }
  // Find the session that waits on the lock and end it. The locker's own
  // session is left out by its id: just after its SELECT returns, MariaDB
  // may still list that statement for it.
  auto own = (*locker)->Query(kBg, IsMariaDB() ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()");
  ASSERT_TRUE(own && !own->rows.empty() && own->rows[0][0]);
  const std::string locker_id = *own->rows[0][0];
  std::string find =
      IsMariaDB() ? "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + table_ +
                        "%' AND ID <> CONNECTION_ID() AND ID <> " + locker_id + " AND INFO NOT LIKE '%PROCESSLIST%'"
                  : "SELECT pid FROM pg_stat_activity WHERE query LIKE '%" + table_ +
                        "%' AND wait_event_type = 'Lock' AND pid <> pg_backend_pid() AND pid <> " + locker_id;
  std::string victim;
  for (int i = 0; i < 2000 && victim.empty(); ++i) {
    auto rows = admin.Query(kBg, find);
    ASSERT_TRUE(rows) << rows.error().Message();
    if (!rows->rows.empty() && rows->rows[0][0])
      victim = *rows->rows[0][0];
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(victim.empty());
  auto killed = admin.Exec(kBg, IsMariaDB() ? "KILL " + victim : "SELECT pg_terminate_backend(" + victim + ")");
  ASSERT_TRUE(killed) << killed.error().Message();
  for (auto& x : f) EXPECT_FALSE(x.get());
  ASSERT_TRUE((*locker)->Rollback());
  EXPECT_EQ(Dump(), (std::vector<std::string>{"1:P:", "2:P:", "3:P:"}));
  // The pool replaces the lost connection.
  b = NewDBWriteBatcher(db_.get());
  auto again = b->ExecContext(kBg, Claim(), std::vector<Value>{"C", 2, "P"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->rows_affected, 1);
  EXPECT_EQ(db_->WriteSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Servers, BatcherServerTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace batcher_server_test
}  // namespace
}  // namespace agentx::batcher
