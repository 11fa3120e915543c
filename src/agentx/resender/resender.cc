/*
 * Applies a failed Kakao report to its source row and, when that row asks for one, adds a
 * text-message row in the same transaction. ApplyFailedReport drives the rest: it checks the hold,
 * reads the row under a lock, runs the caller's UPDATE, then turns the values read before that
 * UPDATE into an INSERT through the Determine helpers and BuildInsertQuery. Column names come from
 * the configured field map, and the INSERT leaves out keys that have no mapping. Workers share the
 * hold under backoff_mu_ and the counters as atomics; a refusal by the resend table sets the hold,
 * and a committed INSERT lifts it.
 */
#include "agentx/resender/resender.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"

namespace agentx::resender {

namespace {

// Gateway result codes that never call for a fallback.
bool NeverResent(std::string_view code) { return code.empty() || code == "0" || code == "1000" || code == "1800"; }

std::string Upper(std::string_view s) { return base::ToUpperASCII(s); }

// An empty type counts as disabled, so a row whose kakao_failover column is unmapped or unset gets
// its report applied but no fallback.
bool Disabled(std::string_view type) { return type.empty() || type == "N" || type == "0"; }

// The original row's columns a fallback is built from, besides the status.
constexpr std::string_view kRowKeys[] = {
    "kakao_failover", "kakao_alt_msg", "message", "phone",      "callback",   "title",      "bill_id",    "sender_code",
    "extra_1",        "extra_2",       "extra_3", "file_name1", "file_name2", "file_name3", "file_name4", "file_name5"};

// Looks a column up by the name the configuration gives it; servers that
// fold unquoted names (PostgreSQL to lower case) are matched regardless of
// case.
Resender::Lookup RowLookup(const sqldb::Rows& rows) {
  // The lambda keeps a reference to `rows` and returns views into it, so the result set must
  // outlive both the lookup and every view taken from it. At least one row is required, because
  // front() is read unchecked; ApplyFailedReport returns early on an empty result.
  return [&rows](std::string_view column) -> std::string_view {
    const auto& values = rows.rows.front();
    int idx = rows.ColumnIndex(column);
    if (idx < 0) {
      for (size_t i = 0; i < rows.columns.size(); ++i) {
        if (base::ToUpperASCII(rows.columns[i]) == base::ToUpperASCII(column)) {
          idx = static_cast<int>(i);
          break;
        }
      }
    }
    // An unknown column, a short row and an unset value all come back as an empty view, so callers
    // cannot tell them apart from an empty string.
    if (idx < 0 || static_cast<size_t>(idx) >= values.size() || !values[idx]) return {};
    return *values[idx];
  };
}

}  // namespace

// One static object serves all callers, so a held report can be recognised by finding this error
// among the causes.
const base::Error& ErrResendHeld() {
  static const base::Error kErr = base::Error::Sentinel("카카오 Failover 재전송 보류");
  return kErr;
}

Resender::Resender(const config::Config& cfg, db::WriteTxStarter* db, const base::log::Logger& logger,
                   ResenderOptions opts)
    : cfg_(cfg),
      db_(db),
      dialect_(cfg.source.db_type),
      logger_(logger.With({{"component", "resender"}})),
      opts_(std::move(opts)) {}

// The pointer leads into cfg_, so it stays usable as long as the Resender lives and the map is
// left unchanged.
const std::string* Resender::Mapped(std::string_view key) const {
  auto it = cfg_.field_map.find(std::string(key));
  return it == cfg_.field_map.end() ? nullptr : &it->second;
}

const std::string& Resender::ResendTable() const {
  return cfg_.kakao_failover.resend_table.empty() ? cfg_.table : cfg_.kakao_failover.resend_table;
}

std::chrono::steady_clock::time_point Resender::Now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

// The NeverResent codes win even over a configured list that names them. A non-empty list then
// decides alone; without one, a code needs a leading 7 and at least four characters, so "7305" is
// due while "730" and "3005" are not.
bool Resender::ResendDue(std::string_view code) const {
  if (NeverResent(code)) return false;
  const auto& codes = cfg_.kakao_failover.failover_codes;
  if (!codes.empty()) return std::find(codes.begin(), codes.end(), code) != codes.end();
  return code.size() >= 4 && code.front() == '7';
}

// L and B select the long form, and anything else falls to the short one. With type "b" and no
// "lms" entry in msg_type_values the result is "L".
std::string Resender::DetermineResendMsgType(std::string_view failover_type) const {
  std::string t = Upper(failover_type);
  const bool lms = t == "L" || t == "B";
  auto it = cfg_.msg_type_values.find(lms ? "lms" : "sms");
  if (it != cfg_.msg_type_values.end()) return it->second;
  return lms ? "L" : "S";
}

// A and B prefer the alternative text but fall back to the original message when that column is
// unmapped or empty, so B means long form with alternative text and L long form with the original
// text.
std::string Resender::DetermineResendContent(const Lookup& col, std::string_view failover_type) const {
  std::string t = Upper(failover_type);
  if (t == "A" || t == "B") {
    if (const std::string* alt = Mapped("kakao_alt_msg")) {
      std::string_view v = col(*alt);
      if (!v.empty()) return std::string(v);
    }
  }
  if (const std::string* msg = Mapped("message")) return std::string(col(*msg));
  return "";
}

InsertQuery Resender::BuildInsertQuery(std::string_view table, const Lookup& col, std::string_view msg_type,
                                       std::string_view content, std::string_view source_seq) const {
  std::vector<std::string> columns;
  InsertQuery q;
  // Column and argument are appended together, which keeps the nth "?" matched to the nth value.
  auto add = [&](const std::string& column, std::string_view value) {
    columns.push_back(column);
    q.args.emplace_back(value);
  };
  auto from_row = [&](std::string_view key, bool only_when_set) {
    const std::string* c = Mapped(key);
    if (!c) return;
    std::string_view v = col(*c);
    // Optional columns without a value are left out of the INSERT, so the table's own default
    // applies. Phone and callback are passed with false and are written even when empty.
    if (only_when_set && v.empty()) return;
    add(*c, v);
  };
  from_row("phone", false);
  from_row("callback", false);
  if (const std::string* c = Mapped("message")) add(*c, content);
  if (const std::string* c = Mapped("msg_type")) add(*c, msg_type);
  if (const std::string* c = Mapped("status")) add(*c, cfg_.status_values.pending);
  for (std::string_view key : {"title", "bill_id", "sender_code", "extra_1", "extra_2", "extra_3", "file_name1",
                               "file_name2", "file_name3", "file_name4", "file_name5"}) {
    from_row(key, true);
  }
  if (const std::string* c = Mapped("k_oriseq")) add(*c, source_seq);
  if (const std::string* c = Mapped("k_resyes")) add(*c, "Y");

  std::string names, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + columns[i];
    marks += i ? ", ?" : "?";
  }
  q.query = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks);
  return q;
}

std::string Resender::BuildOriginalQuery() const {
  std::vector<std::string> columns;
  auto add = [&](std::string_view key) {
    const std::string* c = Mapped(key);
    // Two keys may be mapped to the same column; it is selected once.
    if (c && std::find(columns.begin(), columns.end(), *c) == columns.end()) columns.push_back(*c);
  };
  add("status");
  for (std::string_view key : kRowKeys) add(key);
  const std::string* seq = Mapped("seq");
  const std::string seq_col = seq ? *seq : "seq";
  // With nothing mapped the SELECT list would be empty and the statement invalid, so the key
  // column stands in.
  if (columns.empty()) columns.push_back(seq_col);
  std::string names;
  for (size_t i = 0; i < columns.size(); ++i) names += (i ? ", " : "") + columns[i];
  // The row lock keeps two deliveries of one report apart: the second reads
  // the row only once the first has committed (or rolled back).
  if (cfg_.source.db_type == "mssql") {
    // SQL Server takes the row lock through table hints, where the other dialects use FOR UPDATE.
    return fmt::format("SELECT {} FROM {} WITH (UPDLOCK, ROWLOCK) WHERE {} = ?", names, cfg_.table, seq_col);
  }
  return fmt::format("SELECT {} FROM {} WHERE {} = ? FOR UPDATE", names, cfg_.table, seq_col);
}

std::optional<base::Error> Resender::HeldByBackoff(const kvel::v1::ReportMessage& report) {
  std::lock_guard lk(backoff_mu_);
  // Once the hold has run out, backoff_ keeps its value, so the next try goes through but a
  // further refusal still doubles the wait.
  if (backoff_.count() == 0 || Now() >= held_until_) return std::nullopt;
  ++held_since_warn_;
  held_count_.fetch_add(1);
  (void)report;
  return base::Error::WithCauses("카카오 Failover 재전송 보류: 직전 resend table 실패 후 재시도 대기 중",
                                 {ErrResendHeld()});
}

base::Error Resender::ResendTableRefused(const kvel::v1::ReportMessage& report, const base::Error& cause) {
  const int64_t failures = insert_fail_count_.fetch_add(1) + 1;
  base::Error err = base::Wrap(cause, "카카오 Failover INSERT 실패");
  std::lock_guard lk(backoff_mu_);
  const auto now = Now();
  // With the default options successive refusals wait 1, 2, 4, 8, 16, 32 and then 60 seconds,
  // since 64 is capped. Each refusal doubles the wait, including those of workers already past the
  // hold check.
  backoff_ = backoff_.count() == 0 ? opts_.backoff_initial : std::min(backoff_ * 2, opts_.backoff_max);
  held_until_ = now + backoff_;
  ++held_since_warn_;
  held_count_.fetch_add(1);
  // With the defaults, if a report arrives just as each hold ends, refusals at 0, 1, 3, 7, 15 and
  // 31 seconds log only the first and the last. The last one's heldReports covers everything held
  // since the first, itself included.
  if (now >= next_warn_) {
    logger_.Warn("카카오 Failover INSERT 실패: ReportAck 보류, 재전달 시 재시도", {{"originalSeq", report.source_seq()},
                                                                                   {"table", ResendTable()},
                                                                                   {"resultCode", report.result_code()},
                                                                                   {"error", err},
                                                                                   {"insertFailures", failures},
                                                                                   {"heldReports", held_since_warn_},
                                                                                   {"retryAfter", backoff_}});
    next_warn_ = now + opts_.warn_interval;
    held_since_warn_ = 0;
  }
  return base::Error::WithCauses(err.Message(), {err, ErrResendHeld()});
}

void Resender::ResendTableWorked() {
  std::lock_guard lk(backoff_mu_);
  // Zero lifts the hold at once, even if held_until_ is still ahead, because HeldByBackoff tests
  // it first. The warning timer is left alone, so a table that keeps failing and recovering is
  // still logged at the limited rate.
  backoff_ = std::chrono::milliseconds(0);
}

base::Result<FailoverOutcome> Resender::ApplyFailedReport(const base::Context& ctx,
                                                          const kvel::v1::ReportMessage& report, std::string_view key,
                                                          const ReportWrite& update) {
  // Checked before a transaction is opened and before the row's failover type is known, so during
  // a hold every report handed in here waits.
  if (auto held = HeldByBackoff(report)) return base::Fail(*held);
  const std::string& code = report.result_code();
  const std::string& seq = report.source_seq();

  auto begun = db_->BeginWriteTx(ctx);
  if (!begun) return base::Fail(base::Wrap(begun.error(), "카카오 Failover 트랜잭션 시작 실패"));
  std::unique_ptr<db::WriteTx> tx = std::move(*begun);
  // Rolled back on every way out that does not commit.
  struct RollbackUnlessDone {
    db::WriteTx* tx;
    bool done = false;
    // The guard is declared after `tx` and so is destroyed first, while its raw pointer is still
    // valid.
    ~RollbackUnlessDone() {
      if (!done) (void)tx->Rollback();
    }
  } guard{tx.get()};

  const sqldb::Value key_arg[] = {std::string(key)};
  auto original = tx->QueryContext(ctx, dialect_.Rebind(BuildOriginalQuery()), key_arg);
  if (!original) return base::Fail(base::Wrap(original.error(), "카카오 Failover 원본 row 조회 실패"));
  if (original->rows.empty()) {
    const int64_t gone = gone_count_.fetch_add(1) + 1;
    logger_.Warn("카카오 Failover 원본 row 없음: 재전송 등록 불가",
                 {{"originalSeq", seq}, {"table", cfg_.table}, {"resultCode", code}, {"originalsGone", gone}});
    return FailoverOutcome::kOriginalGone;
  }
  const Lookup col = RowLookup(*original);

  // Must follow the read above: the status comparison further down needs the value from before
  // this UPDATE. The query is not rebound, since its markers already fit the database.
  auto written = tx->ExecContext(ctx, update.query, update.args);
  if (!written) return base::Fail(base::Wrap(written.error(), "결과 반영 실패"));

  auto commit = [&]() -> base::Status {
    // Set before the attempt, so a failed Commit is not followed by a Rollback.
    guard.done = true;
    if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "트랜잭션 커밋 실패"));
    return base::Ok();
  };

  std::string type;
  if (const std::string* c = Mapped("kakao_failover")) type = col(*c);
  if (Disabled(type)) {
    // Skipping the fallback still commits, or the report's UPDATE would be rolled back with it.
    if (auto st = commit(); !st) return base::Fail(st.error());
    skip_count_.fetch_add(1);
    logger_.Debug("카카오 Failover 스킵: failover 타입 비활성", {{"seq", seq}, {"type", type}});
    return FailoverOutcome::kApplied;
  }

  // The report and its fallback commit together, so a row that already
  // holds this report's status had its fallback registered with it.
  bool registered = false;
  if (const std::string* st = Mapped("status")) {
    // Both sides are trimmed so that padding from a fixed-width column, such as "4  " against "4",
    // does not hide a match.
    registered = base::TrimSpace(col(*st)) == base::TrimSpace(update.target_status);
  }
  const std::string& table = ResendTable();
  if (!registered) {
    if (const std::string* oriseq = Mapped("k_oriseq")) {
      // Only the k_oriseq column is sure to exist in a resend table of its own.
      std::string q = fmt::format("SELECT {} FROM {} WHERE {} = ?", *oriseq, table, *oriseq);
      const sqldb::Value args[] = {seq};
      auto found = tx->QueryContext(ctx, dialect_.Rebind(q), args);
      // This query reads the resend table, so its failure starts the hold just as a failed INSERT
      // does. Failures of the original read, the UPDATE or the commit return plain errors and
      // leave the hold alone.
      if (!found) return base::Fail(ResendTableRefused(report, found.error()));
      registered = !found->rows.empty();
    }
  }
  if (registered) {
    if (auto st = commit(); !st) return base::Fail(st.error());
    skip_count_.fetch_add(1);
    logger_.Debug("카카오 Failover 스킵: 이미 재전송 등록됨", {{"seq", seq}});
    return FailoverOutcome::kApplied;
  }

  std::string msg_type = DetermineResendMsgType(type);
  std::string content = DetermineResendContent(col, type);
  InsertQuery q = BuildInsertQuery(table, col, msg_type, content, seq);
  std::vector<sqldb::Value> args(q.args.begin(), q.args.end());
  if (auto r = tx->ExecContext(ctx, dialect_.Rebind(q.query), args); !r) {
    return base::Fail(ResendTableRefused(report, r.error()));
  }
  if (auto st = commit(); !st) return base::Fail(st.error());
  // Reached only after a successful commit, so an INSERT that was later rolled back cannot lift
  // the hold.
  ResendTableWorked();
  resend_count_.fetch_add(1);
  logger_.Info(
      "카카오 Failover 재전송 등록",
      {{"originalSeq", seq}, {"failoverType", type}, {"newMsgType", msg_type}, {"table", table}, {"resultCode", code}});
  return FailoverOutcome::kApplied;
}

std::pair<int64_t, int64_t> Resender::ResendStats() const { return {resend_count_.load(), skip_count_.load()}; }

ResendStatsSnapshot Resender::Stats() const {
  // The values follow the field order of ResendStatsSnapshot. Each counter is loaded on its own,
  // so a snapshot taken while workers run may mix moments.
  return {resend_count_.load(), skip_count_.load(), gone_count_.load(), insert_fail_count_.load(), held_count_.load()};
}

}  // namespace agentx::resender
