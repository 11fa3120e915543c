// The write batcher against the test servers, with the relay's write mix:
// per message a claim (plain write), a sent write (transition) and a report
// write (exact), from many callers at once so that gatherings fill up to
// 500 writes. In the same run and on the same rows it measures the same
// single-row statements one round trip at a time (500 writes per
// transaction) and the merged set-based baseline (one set-based statement
// per step), and prints writes per second and the ratios batcher / merged.
//
// The merged baseline comes in three forms: the same callers and gatherings
// with every group merged (the batcher handed "?" statements and a
// transaction that rebinds them, so it merges on every database: like for
// like, the ratio isolates pipelined single statements against merged
// ones), and one thread running set-based statements directly, 500 writes
// (one gathering) or 500 messages (1,500 writes, the poller's batch) per
// transaction. On MariaDB the relay claims rows with its
// batch claim, outside the batcher; the "relay mix" line does the same (one
// claim UPDATE per 500 rows in its own transaction, then sent and report
// through the batcher), beside the line with all three writes through it.
// The "asynchronous submissions" line hands the same writes over with
// ExecAsync, as many messages on the way as there are callers but no
// thread waiting per write (as the poller hands over its claims and sent
// writes); on MariaDB it runs the relay mix, on PostgreSQL all three. On
// PostgreSQL, where a gathering costs the batcher one round trip (begin and
// commit travel with its statements, which are prepared once per session),
// the merged baseline is also measured that way (its statements' texts
// repeat from chunk to chunk, so they are prepared once too), so that the
// ratio does not credit the batcher with round trips, parsing and planning
// the baseline need not have done.
//
//   bash scripts/testdb-up.sh DIR && source DIR/testdb.env
//   taskset -c 0-3 build/bench/batcher/bench_batcher [-rows 20000] [-callers 500] [-rounds 5] [-db both]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <semaphore>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agentx/batcher/batcher.h"
#include "agentx/db/source_db.h"
#include "agentx/dbutil/dialect.h"
#include "base/flags.h"
#include "base/sync.h"
#include "bench/batcher/merged_baseline.h"
#include "testing/testdb/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::batcher::RelayTable;
using bench::batcher::Throughput;
using sqldb::Value;

const base::Context kBg;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_batcher: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().Message()));
  return std::move(*r);
}

void Must(const base::Status& s, std::string_view what) {
  if (!s) Die(fmt::format("{}: {}", what, s.error().Message()));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

agentx::config::SourceConfig SourceFor(const testdb::Server& srv) {
  agentx::config::SourceConfig c;
  c.db_type = srv.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres";
  c.host = srv.host;
  c.port = srv.port;
  c.username = srv.user;
  c.password = srv.password;
  c.database = srv.database;
  return c;
}

// Write transactions of the handle whose statements are rebound for the
// database on their way in (for the merged baseline, see Bench::Mode).
class MergingStarter final : public agentx::db::WriteTxStarter {
 public:
  MergingStarter(agentx::db::SourceDB* db, agentx::dbutil::SQLDialect dialect)
      : db_(db), dialect_(std::move(dialect)) {}

  base::Result<std::unique_ptr<agentx::db::WriteTx>> BeginWriteTx(const base::Context& ctx) override {
    auto tx = db_->BeginWriteTx(ctx);
    if (!tx) return base::Fail(tx.error());
    return std::unique_ptr<agentx::db::WriteTx>(std::make_unique<Tx>(std::move(*tx), &dialect_));
  }

 private:
  class Tx final : public agentx::db::WriteTx {
   public:
    Tx(std::unique_ptr<agentx::db::WriteTx> tx, const agentx::dbutil::SQLDialect* d) : tx_(std::move(tx)), d_(d) {}
    base::Status Commit() override { return tx_->Commit(); }
    base::Status Rollback() override { return tx_->Rollback(); }
    base::Result<sqldb::ExecResult> ExecContext(const base::Context& ctx, std::string_view q, sqldb::Args a) override {
      return tx_->ExecContext(ctx, d_->Rebind(q), a);
    }
    base::Result<sqldb::Rows> QueryContext(const base::Context& ctx, std::string_view q, sqldb::Args a) override {
      return tx_->QueryContext(ctx, d_->Rebind(q), a);
    }

   private:
    std::unique_ptr<agentx::db::WriteTx> tx_;
    const agentx::dbutil::SQLDialect* d_;
  };

  agentx::db::SourceDB* db_;
  agentx::dbutil::SQLDialect dialect_;
};

struct Bench {
  agentx::db::SourceDB* db;
  RelayTable t;
  std::vector<int64_t> keys;

  void Reset() {
    auto r = db->ExecContext(kBg, fmt::format("UPDATE {} SET status = 'P', code = NULL", t.table));
    Must(r.has_value() ? base::Ok() : base::Status(base::Fail(r.error())), "reset");
  }

  void Verify(std::string_view side) {
    auto rows = Must(
        db->QueryContext(kBg, fmt::format("SELECT COUNT(*) FROM {} WHERE status = 'D' AND code = '0000'", t.table)),
        "verify");
    std::string n = rows.rows.at(0).at(0).value_or("0");
    if (n != std::to_string(keys.size())) Die(fmt::format("{}: {} of {} rows reported", side, n, keys.size()));
  }

  // Claims rows in chunks of 500 with one set-based UPDATE each (as the
  // batch claim does) and hands the keys on; closes `out` at the end.
  void ClaimInChunks(base::BoundedQueue<int64_t>& out, std::atomic<bool>& failed, std::string& failure,
                     std::mutex& failure_mu) {
    const auto dialect = agentx::dbutil::NewDialect(t.db_type);
    for (size_t at = 0; at < keys.size() && !failed; at += 500) {
      size_t n = std::min<size_t>(500, keys.size() - at);
      std::string q = fmt::format("UPDATE {} SET status = ? WHERE status = ? AND seq IN (", t.table);
      std::vector<Value> args{t.claimed, t.pending};
      for (size_t i = 0; i < n; ++i) {
        q += i ? ",?" : "?";
        args.emplace_back(keys[at + i]);
      }
      q += ")";
      auto tx = db->BeginWriteTx(kBg);
      base::Result<sqldb::ExecResult> r = tx ? (*tx)->ExecContext(kBg, dialect.Rebind(q), args)
                                             : base::Result<sqldb::ExecResult>(base::Fail(tx.error()));
      base::Status c = r && r->rows_affected == static_cast<int64_t>(n) ? (*tx)->Commit() : base::Ok();
      if (!r || r->rows_affected != static_cast<int64_t>(n) || !c) {
        std::lock_guard lk(failure_mu);
        failed = true;
        failure = !tx  ? "batch claim begin: " + tx.error().Message()
                  : !r ? "batch claim: " + r.error().Message()
                  : !c ? "batch claim commit: " + c.error().Message()
                       : fmt::format("batch claim affected {} of {}", r->rows_affected, n);
        break;
      }
      for (size_t i = 0; i < n; ++i) (void)out.Push(kBg, keys[at + i]);
    }
    out.Close();
  }

  enum class Mode {
    kAll,       // all three writes through the batcher, as built (claims plain)
    kRelayMix,  // claims by one set-based UPDATE per 500 rows, as MariaDB's batch claim
    kMerged,    // all three through the batcher, every group merged (baseline)
  };

  Throughput RunBatcher(int callers, Mode mode) {
    const bool claims_through_batcher = mode != Mode::kRelayMix;
    const auto dialect = agentx::dbutil::NewDialect(t.db_type);
    // The merged baseline hands the batcher "?" statements, so that it merges
    // them on every database, and rebinds them below it.
    MergingStarter merging(db, dialect);
    auto b =
        mode == Mode::kMerged ? agentx::batcher::NewDBWriteBatcher(&merging) : agentx::batcher::NewDBWriteBatcher(db);
    // In the baseline, claims and sent writes both merge as transitions; a
    // second blank keeps their texts apart, so that each kind forms its own
    // group (a group must share its new and guard values).
    std::string claim_text = bench::batcher::ClaimStatement(t);
    if (mode == Mode::kMerged) claim_text.replace(claim_text.find(" WHERE "), 7, "  WHERE ");
    const std::string sent = mode == Mode::kMerged ? bench::batcher::ClaimStatement(t) : dialect.Rebind(claim_text);
    const std::string claim = mode == Mode::kMerged ? claim_text : dialect.Rebind(claim_text);
    const std::string report =
        mode == Mode::kMerged ? bench::batcher::ReportStatement(t) : dialect.Rebind(bench::batcher::ReportStatement(t));
    const auto claim_mode =
        mode == Mode::kMerged ? agentx::batcher::WriteMode::kTransition : agentx::batcher::WriteMode::kPlain;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failure_mu;
    base::BoundedQueue<int64_t> claimed(keys.size() + 1);
    auto start = Clock::now();
    std::vector<std::thread> ts;
    if (!claims_through_batcher) {
      ts.emplace_back([&] { ClaimInChunks(claimed, failed, failure, failure_mu); });
    }
    for (int c = 0; c < callers; ++c) {
      ts.emplace_back([&] {
        auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::minutes(2));
        for (;;) {
          int64_t k = 0;
          if (claims_through_batcher) {
            size_t i = next.fetch_add(1);
            if (i >= keys.size() || failed.load()) break;
            k = keys[i];
          } else {
            auto got = claimed.Pop(ctx);
            if (!got || failed.load()) break;
            k = *got;
          }
          auto fail = [&](std::string_view what, const base::Result<sqldb::ExecResult>& r) {
            std::lock_guard lk(failure_mu);
            failed = true;
            failure = fmt::format("{} {}: {}", what, k,
                                  r ? fmt::format("affected {}", r->rows_affected) : r.error().Message());
          };
          if (claims_through_batcher) {
            auto r1 = b->Exec(ctx, claim_mode, claim, std::vector<Value>{t.claimed, k, t.pending});
            if (!r1 || r1->rows_affected != 1) return fail("claim", r1);
          }
          auto r2 = b->ExecTransitionContext(ctx, sent, std::vector<Value>{t.sent, k, t.claimed});
          if (!r2 || r2->rows_affected != 1) return fail("sent", r2);
          auto r3 = b->ExecExactContext(ctx, report, std::vector<Value>{t.done, t.report_code, k});
          if (!r3 || r3->rows_affected != 1) return fail("report", r3);
        }
        cancel();
      });
    }
    for (auto& th : ts) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    (void)b->Close();
    if (failed) Die("batcher: " + failure);
    return Throughput{3 * static_cast<int64_t>(keys.size()), secs};
  }

  // The same writes handed over with ExecAsync: one feeding thread keeps up
  // to `outstanding` messages on the way, each message's next write queued
  // from the completion of the one before (no thread waits per write).
  Throughput RunBatcherAsync(int outstanding, Mode mode) {
    const bool claims_through_batcher = mode != Mode::kRelayMix;
    const auto dialect = agentx::dbutil::NewDialect(t.db_type);
    auto b = agentx::batcher::NewDBWriteBatcher(db);
    const std::string stmt = dialect.Rebind(bench::batcher::ClaimStatement(t));
    const std::string report = dialect.Rebind(bench::batcher::ReportStatement(t));
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failure_mu;
    std::counting_semaphore<> slots(outstanding);
    std::atomic<int64_t> finished{0};
    base::BoundedQueue<int64_t> claimed(keys.size() + 1);
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::minutes(2));
    auto start = Clock::now();
    std::thread claimer;
    if (!claims_through_batcher) claimer = std::thread([&] { ClaimInChunks(claimed, failed, failure, failure_mu); });

    auto check = [&](std::string_view what, int64_t k, const base::Result<sqldb::ExecResult>& r) {
      if (r && r->rows_affected == 1) return true;
      std::lock_guard lk(failure_mu);
      failed = true;
      failure =
          fmt::format("{} {}: {}", what, k, r ? fmt::format("affected {}", r->rows_affected) : r.error().Message());
      return false;
    };
    auto end_message = [&] {
      finished.fetch_add(1);
      slots.release();
    };
    auto send_report = [&](int64_t k) {
      b->ExecAsync(ctx, agentx::batcher::WriteMode::kExact, report, std::vector<Value>{t.done, t.report_code, k},
                   [&, k](base::Result<sqldb::ExecResult> r) {
                     check("report", k, r);
                     end_message();
                   });
    };
    auto send_sent = [&](int64_t k) {
      b->ExecAsync(ctx, agentx::batcher::WriteMode::kTransition, stmt, std::vector<Value>{t.sent, k, t.claimed},
                   [&, k](base::Result<sqldb::ExecResult> r) {
                     if (check("sent", k, r)) return send_report(k);
                     end_message();
                   });
    };
    int64_t started = 0;
    for (size_t i = 0; !failed.load(); ++i) {
      int64_t k = 0;
      if (claims_through_batcher) {
        if (i >= keys.size()) break;
        k = keys[i];
      } else {
        auto got = claimed.Pop(ctx);
        if (!got) break;
        k = *got;
      }
      slots.acquire();
      ++started;
      if (claims_through_batcher) {
        b->ExecAsync(ctx, agentx::batcher::WriteMode::kPlain, stmt, std::vector<Value>{t.claimed, k, t.pending},
                     [&, k](base::Result<sqldb::ExecResult> r) {
                       if (check("claim", k, r)) return send_sent(k);
                       end_message();
                     });
      } else {
        send_sent(k);
      }
    }
    for (int i = 0; i < outstanding; ++i) slots.acquire();  // every message ended
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (claimer.joinable()) claimer.join();
    cancel();
    (void)b->Close();
    if (failed) Die("batcher (asynchronous): " + failure);
    if (finished.load() != started) Die("batcher (asynchronous): messages lost");
    return Throughput{3 * static_cast<int64_t>(keys.size()), secs};
  }
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("bench_batcher");
  int64_t rows = 0, callers = 0, rounds = 0;
  std::string which;
  fs.Int("rows", &rows, 20000, "messages per run (three writes each)");
  fs.Int("callers", &callers, 500, "concurrent callers of the batcher");
  fs.Int("rounds", &rounds, 5, "rounds; each runs every side once, and the medians count");
  fs.String("db", &which, "both", "servers to measure: both, mariadb or postgres");
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "-h" || a == "-help" || a == "--help" || a == "--h") fs.SetOutput(&std::cout);
  }
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
  if (fs.NArg() != 0) {
    std::fprintf(stderr, "bench_batcher: unexpected argument %s\n", fs.Arg(0).c_str());
    return 2;
  }
  if (rows <= 0 || callers <= 0 || rounds <= 0 || (which != "both" && which != "mariadb" && which != "postgres")) {
    std::fprintf(stderr, "bench_batcher: -rows, -callers and -rounds must be above 0, -db both|mariadb|postgres\n");
    return 2;
  }

  std::vector<testdb::Kind> kinds;
  if (which != "postgres") kinds.push_back(testdb::Kind::kMariaDB);
  if (which != "mariadb") kinds.push_back(testdb::Kind::kPostgres);

  std::printf("workload: %lld messages x (claim, sent, report) = %lld writes per run, %lld callers, %lld rounds\n",
              static_cast<long long>(rows), static_cast<long long>(3 * rows), static_cast<long long>(callers),
              static_cast<long long>(rounds));
  for (testdb::Kind kind : kinds) {
    auto srv = testdb::Get(kind);
    if (!srv) Die(testdb::MissingMessage(kind));
    auto cfg = SourceFor(*srv);
    cfg.max_open_conns = 5;
    cfg.max_idle_conns = 2;
    auto db = Must(agentx::db::NewSourceDB(base::log::Logger(), cfg), "open");
    Bench bench{db.get(), RelayTable{.db_type = cfg.db_type, .table = testdb::UniqueName("bench_batch")}, {}};
    if (auto r = db->ExecContext(kBg, fmt::format("CREATE TABLE {} (seq BIGINT PRIMARY KEY, status VARCHAR(10) NOT "
                                                  "NULL, code VARCHAR(10))",
                                                  bench.t.table));
        !r) {
      Die("create table: " + r.error().Message());
    }
    for (int64_t at = 1; at <= rows; at += 1000) {
      std::string ins = fmt::format("INSERT INTO {} (seq, status) VALUES ", bench.t.table);
      for (int64_t k = at; k < at + 1000 && k <= rows; ++k) {
        ins += fmt::format("{}({}, 'P')", k == at ? "" : ",", k);
        bench.keys.push_back(k);
      }
      if (auto r = db->ExecContext(kBg, ins); !r) Die("insert: " + r.error().Message());
    }
    const bool maria = kind == testdb::Kind::kMariaDB;
    // Per round, every side runs once on the same rows, back to back; the
    // medians of the rounds count, and the ratios are taken within a round,
    // so that load from elsewhere on the machine touches both sides alike.
    std::vector<double> async_side, ratio_async, merged_one_trip, ratio_one_trip, ratio_one_trip_async;
    std::vector<double> all, mix, one, merged_through, merged_gathering, merged_batch, ratio_through, ratio_main,
        ratio_batch, ratio_all;
    for (int64_t round = 0; round < rounds; ++round) {
      bench.Reset();
      all.push_back(bench.RunBatcher(static_cast<int>(callers), Bench::Mode::kAll).PerSecond());
      bench.Verify("batcher");
      if (maria) {
        bench.Reset();
        mix.push_back(bench.RunBatcher(static_cast<int>(callers), Bench::Mode::kRelayMix).PerSecond());
        bench.Verify("batcher relay mix");
      }
      bench.Reset();
      async_side.push_back(
          bench.RunBatcherAsync(static_cast<int>(callers), maria ? Bench::Mode::kRelayMix : Bench::Mode::kAll)
              .PerSecond());
      bench.Verify("batcher (asynchronous)");
      bench.Reset();
      merged_through.push_back(bench.RunBatcher(static_cast<int>(callers), Bench::Mode::kMerged).PerSecond());
      bench.Verify("merged through the batcher");
      bench.Reset();
      merged_gathering.push_back(
          Must(bench::batcher::RunMergedBaseline(*db, bench.t, bench.keys, 500 / 3), "merged").PerSecond());
      bench.Verify("merged");
      if (!maria) {
        // PostgreSQL: the baseline given the batcher's single round trip per
        // transaction too.
        bench.Reset();
        merged_one_trip.push_back(
            Must(bench::batcher::RunMergedBaselineOneTrip(*db, bench.t, bench.keys, 500 / 3), "merged").PerSecond());
        bench.Verify("merged (one round trip)");
      }
      bench.Reset();
      merged_batch.push_back(
          Must(bench::batcher::RunMergedBaseline(*db, bench.t, bench.keys, 500), "merged").PerSecond());
      bench.Verify("merged");
      bench.Reset();
      one.push_back(Must(bench::batcher::RunOneByOne(*db, bench.t, bench.keys, 500), "one-by-one").PerSecond());
      bench.Verify("one-by-one");
      const double main_side = maria ? mix.back() : all.back();
      ratio_through.push_back(all.back() / merged_through.back());
      ratio_main.push_back(main_side / merged_gathering.back());
      ratio_batch.push_back(main_side / merged_batch.back());
      ratio_all.push_back(all.back() / merged_gathering.back());
      ratio_async.push_back(async_side.back() / merged_gathering.back());
      if (!maria) {
        ratio_one_trip.push_back(all.back() / merged_one_trip.back());
        ratio_one_trip_async.push_back(async_side.back() / merged_one_trip.back());
      }
    }
    (void)db->ExecContext(kBg, "DROP TABLE " + bench.t.table);
    std::printf("\n%s (medians of %lld rounds)\n", cfg.db_type.c_str(), static_cast<long long>(rounds));
    std::printf("  %-58s %10.0f writes/s\n", "batcher, all three writes through it", Median(all));
    if (maria) std::printf("  %-58s %10.0f writes/s\n", "batcher, relay mix (claims by the batch claim)", Median(mix));
    std::printf("  %-58s %10.0f writes/s\n",
                maria ? "batcher, relay mix, asynchronous submissions" : "batcher, asynchronous submissions",
                Median(async_side));
    std::printf("  %-58s %10.0f writes/s\n", "same statements, one round trip each, 500 writes/tx", Median(one));
    std::printf("  %-58s %10.0f writes/s\n", "merged set-based through the same gatherings and callers",
                Median(merged_through));
    std::printf("  %-58s %10.0f writes/s\n", "merged set-based, 500 writes/tx (one gathering)",
                Median(merged_gathering));
    if (!maria) {
      std::printf("  %-58s %10.0f writes/s\n", "merged set-based, 500 writes/tx, prepared, one round trip",
                  Median(merged_one_trip));
    }
    std::printf("  %-58s %10.0f writes/s\n", "merged set-based, 500 messages/tx (1,500 writes)", Median(merged_batch));
    std::printf("  %-58s %9.1f %%\n", "batcher (all three) / merged through the same gatherings",
                100.0 * Median(ratio_through));
    std::printf("  %-58s %9.1f %%\n",
                maria ? "batcher (relay mix) / merged (500 writes/tx)" : "batcher / merged (500 writes/tx)",
                100.0 * Median(ratio_main));
    std::printf("  %-58s %9.1f %%\n",
                maria ? "batcher (relay mix) / merged (500 messages/tx)" : "batcher / merged (500 messages/tx)",
                100.0 * Median(ratio_batch));
    if (maria)
      std::printf("  %-58s %9.1f %%\n", "batcher (all three) / merged (500 writes/tx)", 100.0 * Median(ratio_all));
    std::printf("  %-58s %9.1f %%\n",
                maria ? "batcher (relay mix, asynchronous) / merged (500 writes/tx)"
                      : "batcher (asynchronous) / merged (500 writes/tx)",
                100.0 * Median(ratio_async));
    if (!maria) {
      std::printf("  %-58s %9.1f %%\n", "batcher / merged (500 writes/tx, prepared, one trip)",
                  100.0 * Median(ratio_one_trip));
      std::printf("  %-58s %9.1f %%\n", "batcher (asynchronous) / merged (prepared, one trip)",
                  100.0 * Median(ratio_one_trip_async));
    }
    std::fflush(stdout);
    (void)db->Close();
  }
  return 0;
}
