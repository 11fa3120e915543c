/*
 * Moves finished rows from the source table into a history table named after the local date, on a
 * timer. Start waits for each tick and calls Tick, which enters the pause gate, runs ArchiveOnce
 * under a time limit and leaves the gate. ArchiveOnce selects keys and hands them to
 * TransferBatch, which locks, copies and deletes them in one transaction; if that fails, it goes
 * row by row and remembers the keys that fail. Those keys are kept without a lock, so cycles must
 * not overlap. The remaining methods pass pause and resume requests to the same gate.
 */
#include "agentx/archiver/archiver.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/sync.h"

namespace agentx::archiver {

namespace {

// Covers the whole cycle, including the row-by-row fallback. Rows committed before the limit stay
// moved.
constexpr auto kCycleLimit = std::chrono::seconds(60);
// A row left behind is tried again after this many cycles (the cause may
// have been mended meanwhile); at most this many are remembered.
constexpr int64_t kSkippedRetryCycles = 10;
constexpr size_t kSkippedRowsKept = 10000;

// A missing key gives an empty string, which would end up as the column name in the SQL below. The
// field map has to name both status and seq.
std::string FieldOr(const config::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Puts text before the cause's message and keeps the cause attached, so nested calls read from the
// outermost step inwards.
base::Error Wrapped(const base::Error& cause, std::string text) {
  return base::Error::WithCause(fmt::format("{}: {}", text, cause.Message()), cause);
}

}  // namespace

// Scans the pattern once from left to right, replacing known tokens and copying everything else,
// unknown tokens included. tm_year counts from 1900 and tm_mon from 0, so 130 and 2 turn
// "log_${YYYYMM}" into "log_203003".
std::string HistoryTableName(std::string_view pattern, const std::tm& tm) {
  const std::string yyyy = fmt::format("{:04d}", tm.tm_year + 1900);
  const std::string mm = fmt::format("{:02d}", tm.tm_mon + 1);
  const std::string dd = fmt::format("{:02d}", tm.tm_mday);
  // Each key includes its closing brace, so ${YYYY} cannot match the start of ${YYYYMM} and the
  // order of the entries does not matter.
  const std::pair<std::string_view, std::string> table[] = {
      {"${YYYYMM}", yyyy + mm}, {"${YYYY}", yyyy}, {"${MM}", mm}, {"${DD}", dd}};
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    bool replaced = false;
    for (const auto& [key, value] : table) {
      // substr stops at the end of the pattern, so a token cut off there compares unequal and is
      // copied as text.
      if (pattern.substr(i, key.size()) == key) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += pattern[i++];
  }
  return out;
}

// The dialect and both column names are read from cfg_, as the parameter has been moved from by
// then. cfg_ must therefore stay declared before them in the class.
Archiver::Archiver(config::Config cfg, db::SourceDBClient* client, db::WriteTxStarter* txs, base::log::Logger logger)
    : cfg_(std::move(cfg)),
      client_(client),
      txs_(txs),
      dialect_(cfg_.source.db_type),
      logger_(std::move(logger)),
      status_col_(FieldOr(cfg_.field_map, "status")),
      seq_col_(FieldOr(cfg_.field_map, "seq")) {}

std::unique_ptr<Archiver> NewArchiver(const config::Config& cfg, db::SourceDBClient* client, db::WriteTxStarter* txs,
                                      const base::log::Logger& logger) {
  return std::make_unique<Archiver>(cfg, client, txs, logger.With({{"component", "archiver"}}));
}

std::chrono::nanoseconds Archiver::Interval() const {
  // Defaults fill only an unset interval; a negative one would spin.
  return cfg_.history.interval > std::chrono::nanoseconds::zero() ? cfg_.history.interval : std::chrono::hours(1);
}

// Has to be positive: WithoutSkipped shortens the key list to this size, and a negative value
// would become a huge one there.
int Archiver::BatchSize() const { return cfg_.history.batch_size > 0 ? cfg_.history.batch_size : 500; }

// Returns moved rows, cycles and failures, in that order. Each is loaded separately, so during a
// running cycle the three may not belong to the same moment.
std::tuple<int64_t, int64_t, int64_t> Archiver::ArchiveStats() const {
  return {archive_count_.load(), cycle_count_.load(), failure_count_.load()};
}

// Blocks the caller until the context ends. The first cycle runs one full interval after the
// start, not at once.
void Archiver::Start(const base::Context& ctx) {
  const config::HistoryConfig& h = cfg_.history;
  if (!h.enabled) {
    logger_.Debug("History archive 비활성화");
    return;
  }
  const auto interval = Interval();
  logger_.Info("History archive 루프 시작", {{"interval", interval},
                                             {"tablePattern", h.table_pattern},
                                             {"batchSize", BatchSize()},
                                             {"includeFailed", h.include_failed}});
  auto next = base::Clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    Tick(ctx);
    next += interval;
    // Like a ticker, ticks missed during a slow cycle are dropped.
    auto now = base::Clock::now();
    // With an interval of 10 s, a cycle due at 10 that ends at 35 would next be due at 20; that
    // has passed, so the next one is set to 45.
    if (next <= now) next = now + interval;
  }
  auto [moved, cycles, failures] = ArchiveStats();
  logger_.Info("Archiver 통계", {{"archivedRecords", moved}, {"archiveCycles", cycles}, {"failures", failures}});
  logger_.Info("Archive 루프 종료");
}

// Returns false only when the gate refuses the cycle. A cycle that ran and failed is logged and
// counted but still returns true.
bool Archiver::Tick(const base::Context& ctx) {
  if (!BeginArchiveCycle()) return false;
  auto [cctx, cancel] = base::WithTimeout(ctx, kCycleLimit);
  if (auto st = ArchiveOnce(cctx); !st) {
    logger_.Warn("Archive 사이클 실패", {{"error", st.error()}});
    failure_count_.fetch_add(1);
  }
  cancel();
  // Pairs with the successful BeginArchiveCycle above. An early return added in between would
  // leave the cycle counted as in flight.
  EndArchiveCycle();
  return true;
}

// The parentheses are needed because KeyCondition puts this after an AND. Without them the OR
// would match every failed row, whatever its key, and the DELETE would use that condition.
std::string Archiver::StatusCondition() const {
  if (cfg_.history.include_failed) return fmt::format("({} = ? OR {} = ?)", status_col_, status_col_);
  return fmt::format("{} = ?", status_col_);
}

// Must give as many values as StatusCondition has placeholders, in the same order: done, then
// failed.
std::vector<sqldb::Value> Archiver::StatusArgs() const {
  std::vector<sqldb::Value> args{cfg_.status_values.done};
  if (cfg_.history.include_failed) args.emplace_back(cfg_.status_values.failed);
  return args;
}

// Reads the lowest keys first. The limit is bound after the status values, so its parameter is
// number 2, or number 3 when failed rows are included.
base::Result<std::vector<std::string>> Archiver::FetchDoneSeqs(const base::Context& ctx, int limit) {
  std::vector<sqldb::Value> args = StatusArgs();
  std::string sql = dialect_.Rebind(
      fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", seq_col_, cfg_.table, StatusCondition(), seq_col_));
  sql = dialect_.BuildSelectWithLimit(sql, static_cast<int>(args.size()) + 1);
  args.emplace_back(limit);
  auto rows = client_->QueryContext(ctx, sql, args);
  if (!rows) return base::Fail(Wrapped(rows.error(), "완료건 조회 실패"));
  std::vector<std::string> keys;
  keys.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    // A row without a key could not be addressed by the later IN list, so one NULL fails the whole
    // fetch.
    if (row.empty() || !row[0]) {
      return base::Fail(Wrapped(Wrapped(base::NewError("NULL key"), "row scan 실패"), "완료건 조회 실패"));
    }
    keys.push_back(*row[0]);
  }
  return keys;
}

// Fills args in the order of the placeholders, keys first and then status values. Keys 7 and 9
// with failed rows included give "IN (?, ?) AND (... OR ...)" and four values. Testing the status
// again leaves out rows that changed since they were selected. The key list must not be empty,
// since "IN ()" is not valid SQL in the supported form.
std::string Archiver::KeyCondition(const std::vector<std::string>& keys, std::vector<sqldb::Value>* args) const {
  std::string list;
  args->clear();
  args->reserve(keys.size() + 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ", ";
    list += "?";
    args->emplace_back(keys[i]);
  }
  for (auto& v : StatusArgs()) args->push_back(std::move(v));
  return fmt::format("{} IN ({}) AND {}", seq_col_, list, StatusCondition());
}

// Returns the number of rows moved, which may be lower than the number of keys. Copy and delete
// share one transaction, so an error return before the commit leaves the source rows in place.
base::Result<int64_t> Archiver::TransferBatch(const base::Context& ctx, const std::string& history_table,
                                              const std::vector<std::string>& keys) {
  auto tx = txs_->BeginWriteTx(ctx);
  if (!tx) return base::Fail(Wrapped(tx.error(), "트랜잭션 시작 실패"));
  // Destroying an unfinished transaction rolls it back.
  std::unique_ptr<db::WriteTx> t = std::move(*tx);

  // Lock the rows first: a report replayed onto a done row now waits until
  // the move is committed (and then finds no row) instead of changing a row
  // that has already been copied in its old version and is then deleted.
  std::vector<sqldb::Value> args;
  std::string where = KeyCondition(keys, &args);
  // SQL Server has no FOR UPDATE clause; the UPDLOCK hint holds the row locks until the
  // transaction ends instead.
  std::string lock =
      cfg_.source.db_type == "mssql"
          ? fmt::format("SELECT {} FROM {} WITH (UPDLOCK, ROWLOCK) WHERE {}", seq_col_, cfg_.table, where)
          : fmt::format("SELECT {} FROM {} WHERE {} FOR UPDATE", seq_col_, cfg_.table, where);
  auto locked_rows = t->QueryContext(ctx, dialect_.Rebind(lock), args);
  if (!locked_rows) return base::Fail(Wrapped(locked_rows.error(), "이관 대상 잠금 실패"));
  std::vector<std::string> locked;
  for (const auto& row : locked_rows->rows) {
    if (!row.empty() && row[0]) locked.push_back(*row[0]);
  }
  if (locked.empty()) {
    // Every selected row changed its status since: nothing to move.
    if (auto st = t->Commit(); !st) return base::Fail(Wrapped(st.error(), "트랜잭션 커밋 실패"));
    return 0;
  }
  // From here on only the locked keys count. If five were asked for and one has changed its
  // status, want is 4, and the copy and the delete must each report 4.
  const int64_t want = static_cast<int64_t>(locked.size());
  where = KeyCondition(locked, &args);

  // SELECT * matches columns by position, so the history table needs the same columns in the same
  // order as the source table.
  auto ins = t->ExecContext(
      ctx, dialect_.Rebind(fmt::format("INSERT INTO {} SELECT * FROM {} WHERE {}", history_table, cfg_.table, where)),
      args);
  if (!ins) return base::Fail(Wrapped(ins.error(), fmt::format("INSERT INTO {} 실패", history_table)));
  auto del = t->ExecContext(ctx, dialect_.Rebind(fmt::format("DELETE FROM {} WHERE {}", cfg_.table, where)), args);
  if (!del) return base::Fail(Wrapped(del.error(), fmt::format("DELETE FROM {} 실패", cfg_.table)));
  if (ins->rows_affected != want || del->rows_affected != want) {
    // The locked rows cannot change; a difference means the statements did
    // not address what was locked. Move nothing.
    return base::Fail(
        base::Errorf("이관 건수 불일치: locked={} copied={} deleted={}", want, ins->rows_affected, del->rows_affected));
  }
  if (auto st = t->Commit(); !st) return base::Fail(Wrapped(st.error(), "트랜잭션 커밋 실패"));
  return want;
}

// Tells a broken history table from a bad row. The condition 1 = 0 copies nothing, yet the
// database still has to resolve the table and match its columns. Success does not mean that each
// row will fit: a duplicate key, for instance, goes unnoticed here.
base::Status Archiver::ProbeHistoryTable(const base::Context& ctx, const std::string& history_table) {
  auto tx = txs_->BeginWriteTx(ctx);
  if (!tx) return base::Fail(tx.error());
  std::unique_ptr<db::WriteTx> t = std::move(*tx);
  auto probe = t->ExecContext(
      ctx, fmt::format("INSERT INTO {} SELECT * FROM {} WHERE 1 = 0", history_table, cfg_.table), sqldb::Args{});
  (void)t->Rollback();
  if (!probe) return base::Fail(probe.error());
  return base::Ok();
}

// Expired entries are dropped before the filter runs, so their keys pass in the same cycle. A row
// skipped in cycle 5 is held back through cycle 14 and tried again in cycle 15.
std::vector<std::string> Archiver::WithoutSkipped(std::vector<std::string> keys) {
  const int64_t cycle = cycle_count_.load();
  std::erase_if(skipped_, [cycle](const auto& e) { return cycle - e.second >= kSkippedRetryCycles; });
  std::erase_if(keys, [this](const std::string& k) { return skipped_.contains(k); });
  // The select asked for extra rows to make up for skipped ones; when fewer of those turned up,
  // the list is cut back to one batch.
  if (static_cast<int>(keys.size()) > BatchSize()) keys.resize(BatchSize());
  return keys;
}

base::Status Archiver::ArchiveOnce(const base::Context& ctx) {
  cycle_count_.fetch_add(1);
  // Skipped rows keep their status and are selected again. With a batch of 500 and 3 skipped rows
  // this asks for 503, so they cannot crowd out rows that can still move.
  auto fetched = FetchDoneSeqs(ctx, BatchSize() + static_cast<int>(skipped_.size()));
  if (!fetched) return base::Fail(fetched.error());
  std::vector<std::string> keys = WithoutSkipped(std::move(*fetched));
  if (keys.empty()) return base::Ok();

  // The date is taken once, so all rows of a cycle go to the same table even if midnight passes
  // meanwhile.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string history_table = HistoryTableName(cfg_.history.table_pattern, local);

  int64_t moved = 0;
  int64_t skipped = 0;
  auto batch = TransferBatch(ctx, history_table, keys);
  if (batch) {
    moved = *batch;
  } else {
    base::Error err = Wrapped(batch.error(), fmt::format("배치 이관 실패 ({})", history_table));
    // A history table that cannot take any row (missing, other columns)
    // fails the cycle as a whole; otherwise some rows are at fault, and
    // moving them one at a time leaves only those behind.
    if (ctx.Done() || !ProbeHistoryTable(ctx, history_table)) return base::Fail(err);
    if (keys.size() > 1) {
      logger_.Warn("Archive 배치 이관 실패: row 단위로 이관합니다",
                   {{"historyTable", history_table}, {"rows", static_cast<int64_t>(keys.size())}, {"error", err}});
    }
    for (const std::string& key : keys) {
      // With a single key the failed batch already was the attempt for that row, so its result is
      // reused. Moving from batch is fine as the loop then runs only once.
      auto one = keys.size() == 1 ? std::move(batch) : TransferBatch(ctx, history_table, {key});
      if (one) {
        moved += *one;
        continue;
      }
      // An ended context is not the row's fault, so the row is not marked as skipped. Rows moved
      // so far are committed and have to be counted before leaving.
      if (ctx.Done()) {
        archive_count_.fetch_add(moved);
        return base::Fail(Wrapped(one.error(), fmt::format("배치 이관 실패 ({})", history_table)));
      }
      ++skipped;
      SkipRow(key, history_table, one.error());
    }
  }
  // fetch_add returns the value before the addition, so moved is added again to get the new total.
  int64_t total = archive_count_.fetch_add(moved) + moved;
  if (skipped == 0) {
    logger_.Info("Archive 사이클 완료",
                 {{"transferred", moved}, {"historyTable", history_table}, {"totalArchived", total}});
  } else {
    logger_.Info(
        "Archive 사이클 완료",
        {{"transferred", moved}, {"historyTable", history_table}, {"totalArchived", total}, {"skipped", skipped}});
  }
  // Skipped rows do not fail the cycle; they show up in SkippedRows() and not in the failure
  // count.
  return base::Ok();
}

// Counts failed attempts, not distinct rows: a row that fails again on its retry adds one more.
// Once the map is full, a failing row is still logged and counted but not remembered, so the next
// cycle may select it again.
void Archiver::SkipRow(const std::string& key, const std::string& history_table, const base::Error& err) {
  const int64_t total = skipped_count_.fetch_add(1) + 1;
  if (skipped_.size() < kSkippedRowsKept) skipped_[key] = cycle_count_.load();
  logger_.Warn("Archive row 이관 실패: 원본 row를 그대로 두고 다음 row로 진행합니다",
               {{"seq", key},
                {"historyTable", history_table},
                {"error", Wrapped(err, fmt::format("배치 이관 실패 ({})", history_table))},
                {"skippedRows", total}});
}

int64_t Archiver::SkippedRows() const { return skipped_count_.load(); }

// --- Quiesce barrier -------------------------------------------------------

quiesce::PauseGate::Texts Archiver::PauseTexts() {
  return {.generation_mismatch = "archiver generation 불일치",
          .work_underflow = "archive active counter underflow",
          .stale_generation = [](uint64_t, uint64_t) { return std::string("stale archiver generation"); }};
}

// Tick calls this before any database work; false means that the cycle must not start.
bool Archiver::BeginArchiveCycle() { return pause_gate_.BeginWork(); }

void Archiver::EndArchiveCycle() { pause_gate_.EndWork(); }

base::Status Archiver::AcquireGeneration(uint64_t generation) { return pause_gate_.Acquire(generation); }

// The reason is only logged by the pollers.
uint64_t Archiver::BeginPause(std::string_view) { return pause_gate_.Pause().generation; }

void Archiver::CommitGeneration() { pause_gate_.Commit(); }

// The archiver buffers nothing between cycles, as each move is committed in its own transaction.
// What is left to check is the context and the gate's own bookkeeping.
base::Status Archiver::Flush(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return pause_gate_.CheckInvariant();
}

quiesce::Snapshot Archiver::QuiesceSnapshot() {
  quiesce::Snapshot s;
  // Running cycles are reported as poll claims. The journal counts as flushed because the archiver
  // keeps none.
  s.poll_claims = pause_gate_.InFlight();
  s.journal_flushed = true;
  return s;
}

void Archiver::ReleaseGeneration() { pause_gate_.Release(); }

base::Status Archiver::ResumeGeneration(uint64_t generation) { return pause_gate_.Resume(generation); }

base::Status Archiver::WaitIdle(const base::Context& ctx, uint64_t generation) {
  return pause_gate_.WaitIdle(ctx, generation);
}

}  // namespace agentx::archiver
