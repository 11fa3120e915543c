/*
 * Measures how fast the relay's claim, sent and report writes run when merged per chunk or issued
 * row by row. The merged runs share one path: keys are cut into chunks, each chunk becomes SQL
 * text with its arguments, and a callback executes it, statement by statement or as one batch. The
 * row-by-row run builds its two statements once and walks the keys itself. All of them check
 * affected rows and stop at the first error, leaving earlier chunks committed.
 */
#include "bench/batcher/merged_baseline.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "agentx/dbutil/dialect.h"

namespace bench::batcher {

namespace {

using Clock = std::chrono::steady_clock;
using sqldb::Value;

std::string InList(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// An UPDATE that finds a key in the wrong state still succeeds, only with fewer rows, so the count
// is what reveals it. Duplicate keys fail too: IN (7,7) touches one row where two are wanted.
base::Status Expect(const base::Result<sqldb::ExecResult>& r, int64_t want, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(r.error(), what));
  if (r->rows_affected != want) {
    return base::Fail(base::Errorf("{}: affected {} rows, want {}", what, r->rows_affected, want));
  }
  return base::Ok();
}

}  // namespace

// Arguments go in the order new status, key, expected current status, so a row that has already
// moved on is not matched.
std::string ClaimStatement(const RelayTable& t) {
  return fmt::format("UPDATE {} SET {} = ? WHERE {} = ? AND {} = ?", t.table, t.status_column, t.seq_column,
                     t.status_column);
}

std::string ReportStatement(const RelayTable& t) {
  return fmt::format("UPDATE {} SET {} = ?, {} = ? WHERE {} = ?", t.table, t.status_column, t.code_column,
                     t.seq_column);
}

namespace {

// One chunk's statements: claim, sent and report, each set-based.
struct MergedChunk {
  // `move` serves both claim and sent; the argument lists alone decide which status change it
  // makes.
  std::string move, report;
  std::vector<Value> claim_args, sent_args, report_args;
};

// Arguments must follow the placeholders exactly. For keys 7 and 8 and the default values the
// report binds 7, D, 8, D, then 7, 0000, 8, 0000, then 7, 8: five per key, 2500 for a chunk of
// 500. `part` must not be empty, or the IN list would be.
MergedChunk BuildChunk(const agentx::dbutil::SQLDialect& dialect, const RelayTable& t, std::span<const int64_t> part) {
  const size_t n = part.size();
  MergedChunk c;
  c.move = dialect.Rebind(fmt::format("UPDATE {} SET {} = ? WHERE {} = ? AND {} IN ({})", t.table, t.status_column,
                                      t.status_column, t.seq_column, InList(n)));
  std::string report = fmt::format("UPDATE {} SET {} = CASE {}", t.table, t.status_column, t.seq_column);
  c.claim_args = {t.claimed, t.pending};
  c.sent_args = {t.sent, t.claimed};
  for (int64_t k : part) {
    c.claim_args.emplace_back(k);
    c.sent_args.emplace_back(k);
    report += " WHEN ? THEN ?";
    c.report_args.emplace_back(k);
    c.report_args.emplace_back(t.done);
  }
  // WHERE holds the same keys as the CASE arms, so ELSE is not reached; it keeps the old value
  // where a bare CASE would give NULL.
  report += fmt::format(" ELSE {} END, {} = CASE {}", t.status_column, t.code_column, t.seq_column);
  for (int64_t k : part) {
    report += " WHEN ? THEN ?";
    c.report_args.emplace_back(k);
    c.report_args.emplace_back(t.report_code);
  }
  report += fmt::format(" ELSE {} END WHERE {} IN ({})", t.code_column, t.seq_column, InList(n));
  for (int64_t k : part) c.report_args.emplace_back(k);
  c.report = dialect.Rebind(report);
  return c;
}

// `chunk` must be positive, as it is the loop's step. 1200 keys with a chunk of 500 give parts of
// 500, 500 and 200 and a result of 3600 writes. Building the SQL falls within the timed span.
template <typename RunChunk>
base::Result<Throughput> ForEachChunk(const RelayTable& t, std::span<const int64_t> keys, int chunk, RunChunk run) {
  const auto dialect = agentx::dbutil::NewDialect(t.db_type);
  auto start = Clock::now();
  for (size_t at = 0; at < keys.size(); at += static_cast<size_t>(chunk)) {
    auto part = keys.subspan(at, std::min(keys.size() - at, static_cast<size_t>(chunk)));
    if (auto st = run(BuildChunk(dialect, t, part), static_cast<int64_t>(part.size())); !st) {
      return base::Fail(st.error());
    }
  }
  return Throughput{3 * static_cast<int64_t>(keys.size()), std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

base::Result<Throughput> RunMergedBaseline(agentx::db::SourceDB& db, const RelayTable& t, std::span<const int64_t> keys,
                                           int chunk) {
  const base::Context bg;
  return ForEachChunk(t, keys, chunk, [&](const MergedChunk& c, int64_t want) -> base::Status {
    auto tx = db.BeginWriteTx(bg);
    if (!tx) return base::Fail(tx.error());
    base::Status st = Expect((*tx)->ExecContext(bg, c.move, c.claim_args), want, "merged claim");
    if (st) st = Expect((*tx)->ExecContext(bg, c.move, c.sent_args), want, "merged sent");
    if (st) st = Expect((*tx)->ExecContext(bg, c.report, c.report_args), want, "merged report");
    if (!st) {
      (void)(*tx)->Rollback();
      return st;
    }
    return (*tx)->Commit();
  });
}

base::Result<Throughput> RunMergedBaselineOneTrip(agentx::db::SourceDB& db, const RelayTable& t,
                                                  std::span<const int64_t> keys, int chunk) {
  const base::Context bg;
  return ForEachChunk(t, keys, chunk, [&](const MergedChunk& c, int64_t want) -> base::Status {
    const sqldb::Statement stmts[] = {{c.move, c.claim_args}, {c.move, c.sent_args}, {c.report, c.report_args}};
    auto r = db.DB().ExecBatchTx(bg, stmts);
    if (!r) return base::Fail(base::Wrap(r.error(), "merged (one round trip)"));
    // The commit went out with the batch, so a wrong count here ends the run without undoing the
    // chunk.
    for (const sqldb::ExecResult& one : *r) {
      if (auto st = Expect(one, want, "merged (one round trip)"); !st) return st;
    }
    return base::Ok();
  });
}

base::Result<Throughput> RunOneByOne(agentx::db::SourceDB& db, const RelayTable& t, std::span<const int64_t> keys,
                                     int gathering) {
  const auto dialect = agentx::dbutil::NewDialect(t.db_type);
  const std::string claim = dialect.Rebind(ClaimStatement(t)), report = dialect.Rebind(ReportStatement(t));
  const base::Context bg;
  // Each message costs three writes: 500 gives 166 messages, or 498 writes, per transaction. The
  // floor of 1 keeps the loop advancing when `gathering` is below 3.
  const size_t per_tx = std::max<size_t>(1, static_cast<size_t>(gathering) / 3);
  auto start = Clock::now();
  for (size_t at = 0; at < keys.size(); at += per_tx) {
    auto part = keys.subspan(at, std::min(keys.size() - at, per_tx));
    auto tx = db.BeginWriteTx(bg);
    if (!tx) return base::Fail(tx.error());
    base::Status st;
    for (int64_t k : part) {
      // After a failure `st` stays false, so the remaining passes send nothing more and the first
      // error is the one returned.
      if (st) st = Expect((*tx)->ExecContext(bg, claim, std::vector<Value>{t.claimed, k, t.pending}), 1, "claim");
    }
    for (int64_t k : part) {
      if (st) st = Expect((*tx)->ExecContext(bg, claim, std::vector<Value>{t.sent, k, t.claimed}), 1, "sent");
    }
    for (int64_t k : part) {
      if (st) st = Expect((*tx)->ExecContext(bg, report, std::vector<Value>{t.done, t.report_code, k}), 1, "report");
    }
    if (!st) {
      (void)(*tx)->Rollback();
      return base::Fail(st.error());
    }
    if (auto c = (*tx)->Commit(); !c) return base::Fail(c.error());
  }
  return Throughput{3 * static_cast<int64_t>(keys.size()), std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace bench::batcher
