// Reading and claiming rows of the message table, the guarded status
// updates, and the in-memory bookkeeping of claims and cached rows,
// including giving old claims back.
#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "agentx/poller/poller.h"
#include "base/text.h"

namespace agentx::poller {
namespace {

int64_t NowNanos() { return base::UnixNanos(base::Now()); }

// Claims given back to pending per write, and the limit of each write.
constexpr size_t kReleaseChunk = 500;
// A write that lost a deadlock or serialization conflict is run again.
constexpr int kConflictAttempts = 4;
constexpr auto kConflictBackoff = std::chrono::milliseconds(20);
constexpr auto kReleaseChunkLimit = std::chrono::seconds(10);
// Page reads one chunk claim may make to fill itself.
constexpr int kCandidatePagesPerClaim = 4;
// Pages of keys a page read passes over at most after another agent was met
// (see NoteCandidatesAbandoned).
constexpr int kMostSkippedPages = 4;

bool IsContextError(const base::Error& err) {
  return err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded());
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool Poller::SupportsAtomicBatchClaim() const {
  if (UsesJournalPolicy() || tx_starter_ == nullptr) return false;
  std::string t = base::ToLowerASCII(base::TrimSpace(cfg_.source.db_type));
  if (t == "mysql" || t == "mariadb") return true;
  // Every server claims in chunks from the candidates of a plain read (see
  // ClaimFromCandidates; the pipeline claims several chunks of a page at
  // once). On PostgreSQL only the pipeline takes them; a single sender
  // claims row by row there.
  return IsPostgres() && SendConcurrency() >= 2;
}

bool Poller::IsPostgres() const { return base::ToLowerASCII(base::TrimSpace(cfg_.source.db_type)) == "postgres"; }

base::Result<Poller::FetchedRows> Poller::FetchPendingForProcessing(const base::Context& ctx) {
  if (SupportsAtomicBatchClaim()) {
    auto rows = FetchAndClaimPendingAtomic(ctx);
    if (!rows) return base::Fail(rows.error());
    return FetchedRows{*rows, true};
  }
  auto rows = FetchPending(ctx);
  if (!rows) return base::Fail(rows.error());
  return FetchedRows{*rows, false};
}

base::Result<std::shared_ptr<const sqldb::Rows>> Poller::FetchPending(const base::Context& ctx, bool keys_only,
                                                                      int skip) {
  const bool keyset = SupportsPendingKeyset(cfg_, *mapper_);
  const std::string previous = keyset ? pending_scan_cursor_ : std::string();
  PendingQuery q =
      keys_only ? BuildPendingKeysQueryAfter(cfg_, *mapper_, dialect_, EffectiveBatchSize(cfg_), previous, false, skip)
                : BuildFetchPendingQueryAfter(cfg_, *mapper_, dialect_, EffectiveBatchSize(cfg_), previous);
  if (UsesJournalPolicy()) {
    // Before the SELECT: a clear that lands after this point may concern a
    // row the SELECT still sees as pending.
    std::lock_guard lk(claimed_mu_);
    cleared_since_fetch_.clear();
  }
  auto rows = source_db_->QueryContext(ctx, q.sql, q.args);
  if (!rows) return base::Fail(rows.error());
  auto shared = std::make_shared<const sqldb::Rows>(std::move(*rows));
  NoteKeyKind(*shared);
  if (keyset) AdvancePendingScanCursor(previous, *shared);
  return shared;
}

base::Result<std::shared_ptr<const sqldb::Rows>> Poller::FetchAndClaimPendingAtomic(const base::Context& ctx,
                                                                                    int limit) {
  if (tx_starter_ == nullptr) return base::Fail(base::Error("atomic batch claim transaction 지원 없음"));
  const int want = limit > 0 ? limit : EffectiveBatchSize(cfg_);
  // On MariaDB too: a locking read that walks the status index meets, at the
  // front of the pending entries, the entries of rows just claimed (changed
  // but not yet purged), and checks each against the row itself; under a
  // steady flow that made each claim cost the server about ten times a
  // read that looks its keys up by the primary key.
  return ClaimFromCandidates(ctx, want);
}

sqldb::Value Poller::KeyArg(std::string_view key) const {
  if (integer_keys_.load(std::memory_order_relaxed) && !key.empty()) {
    int64_t n = 0;
    const char* end = key.data() + key.size();
    auto [at, ec] = std::from_chars(key.data(), end, n);
    if (ec == std::errc() && at == end) {
      // Only the one way the server itself writes the number: "007", "-0"
      // and the like stay texts and are compared as the server did before.
      char buf[24];
      auto printed = std::to_chars(buf, buf + sizeof buf, n);
      if (std::string_view(buf, static_cast<size_t>(printed.ptr - buf)) == key) return n;
    }
  }
  return std::string(key);
}

void Poller::NoteKeyKind(const sqldb::Rows& rows) {
  const int col = rows.ColumnIndex(seq_col_);
  if (col < 0 || static_cast<size_t>(col) >= rows.kinds.size()) return;
  integer_keys_.store(rows.kinds[static_cast<size_t>(col)] == sqldb::ColumnKind::kInteger, std::memory_order_relaxed);
}

base::Result<std::shared_ptr<const sqldb::Rows>> Poller::ClaimLocked(const base::Context& ctx, const PendingQuery& q,
                                                                     const ClaimAdmission& admit) {
  auto tx = tx_starter_->BeginWriteTx(ctx);
  if (!tx) return base::Fail(tx.error());

  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<const sqldb::Rows>> {
    auto rb = (*tx)->Rollback();
    if (!rb) return base::Fail(*base::Join({err, rb.error()}));
    return base::Fail(std::move(err));
  };

  auto rows = (*tx)->QueryContext(ctx, q.sql, q.args);
  if (!rows) return fail(rows.error());
  auto shared = std::make_shared<const sqldb::Rows>(std::move(*rows));
  NoteKeyKind(*shared);
  const size_t n = shared->rows.size();
  // The rows are only locked so far: a rollback, or the connection dropping
  // with the process, leaves them pending. So they only count against what
  // a crash may strand from here on, and the caller may hold the claim
  // back until there is room for them.
  if (admit && n > 0 && !admit(n)) {
    auto rb = (*tx)->Rollback();
    if (!rb) return base::Fail(rb.error());
    return std::shared_ptr<const sqldb::Rows>();
  }
  if (n == 0) {
    if (auto c = (*tx)->Commit(); !c) return base::Fail(c.error());
    return shared;
  }
  std::vector<sqldb::Value> args;
  args.reserve(n + 2);
  args.emplace_back(mapper_->ClaimedValue());
  args.emplace_back(mapper_->PendingValue());
  std::vector<std::string> marks;
  marks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string key(base::TrimSpace(RowKey(*shared, i)));
    if (key.empty()) return fail(base::Error("atomic batch claim source seq 비어있음"));
    args.push_back(KeyArg(key));
    marks.emplace_back("?");
  }
  // The status test stays out of the index conditions, as in the
  // locking read (see CandidateClaimQuery).
  std::string update = dialect_.Rebind(fmt::format("UPDATE {} SET {} = ? WHERE ({} = ?) IS TRUE AND {} IN ({})",
                                                   cfg_.table, status_col_, status_col_, seq_col_, Join(marks, ",")));
  // In the claim map before the update goes out with its commit: a commit
  // whose answer was lost (the server went away) may still have claimed
  // the rows, and only recovery, which works from this map, can give them
  // back then.
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(RowKey(*shared, i));
    MarkClaimed(keys.back());
  }
  // One exchange for the update and the commit: the transaction holds
  // nothing but the locks of the read, so a failed update commits nothing.
  auto res = (*tx)->ExecCommitContext(ctx, update, args);
  if (!res) {
    // A definite refusal claimed nothing; a lost answer may have.
    if (!IsContextError(res.error()) && !sqldb::IsBadConn(res.error())) {
      for (const auto& key : keys) ClearClaimed(key);
    }
    return base::Fail(res.error());
  }
  if (res->rows_affected != static_cast<int64_t>(n)) {
    // Committed already: the rows it did claim go back to pending at once.
    (void)ReturnToPending(keys);
    return base::Fail(base::Errorf("atomic batch claim affected_rows={} want={}", res->rows_affected, n));
  }
  last_claim_at_.store(NowNanos());
  return shared;
}

// A locking read that orders and limits the pending rows of the whole table
// sorts every one of them before it can lock the first when the planner
// does not walk an index in that order (a locking read has no top-N sort):
// on a table without statistics that is 140 ms a claim at 50,000 pending
// rows. So the rows are found by a plain read of a page (whose top-N sort
// stays cheap) and claimed in chunks from that page's keys: the locking
// read then sorts no more than the keys it is given, skips the rows another
// agent holds or took, and a page read by several agents at once is shared
// among them instead of fought over.
base::Result<std::shared_ptr<const sqldb::Rows>> Poller::ClaimFromCandidates(const base::Context& ctx, int want) {
  const size_t wanted = static_cast<size_t>(std::max(1, want));
  std::shared_ptr<sqldb::Rows> out;
  int pages = 0;
  bool drained = false;  // a page came back short: nothing more for now
  while (out == nullptr || out->rows.size() < wanted) {
    // Candidates older than a restart of the scan would be claimed ahead of
    // the rows it is meant to find first.
    if (candidates_cursor_ != pending_scan_cursor_) candidates_.clear();
    if (candidate_pos_ >= candidates_.size()) {
      // A few pages at most: without a scan cursor every read starts at the
      // front, where rows other agents are claiming stay visible.
      if (drained || pages == kCandidatePagesPerClaim) break;
      ++pages;
      candidates_.clear();
      candidate_pos_ = 0;
      auto page = FetchCandidatePage(ctx);
      if (!page) return base::Fail(page.error());
      candidates_cursor_ = pending_scan_cursor_;
      const size_t n = (*page)->rows.size();
      drained = n < static_cast<size_t>(EffectiveBatchSize(cfg_));
      for (size_t i = 0; i < n; ++i) {
        std::string key(base::TrimSpace(RowKey(**page, i)));
        if (!key.empty()) candidates_.push_back(std::move(key));
      }
      if (candidates_.empty()) break;
    }
    const size_t need = wanted - (out ? out->rows.size() : 0);
    // Room for the rows other agents take from the same page.
    const size_t span = std::min(candidates_.size() - candidate_pos_, std::max<size_t>(4 * need, 64));
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(candidate_pos_);
    PendingQuery q =
        CandidateClaimQuery(std::span<const std::string>(first, first + static_cast<std::ptrdiff_t>(span)), need);
    auto rows = ClaimLocked(ctx, q);
    if (!rows) return base::Fail(rows.error());
    const sqldb::Rows& got = **rows;
    size_t next = candidate_pos_ + span;
    if (got.rows.size() >= need && !got.rows.empty()) {
      // The limit stopped the read: the candidates after its last row were
      // not looked at yet.
      const std::string last(base::TrimSpace(RowKey(got, got.rows.size() - 1)));
      for (size_t i = candidate_pos_; i < candidate_pos_ + span; ++i) {
        if (candidates_[i] == last) {
          next = i + 1;
          break;
        }
      }
    }
    candidate_pos_ = next;
    if (out == nullptr) {
      out = std::make_shared<sqldb::Rows>(got);
    } else {
      for (const auto& r : got.rows) out->rows.push_back(r);
    }
  }
  if (out == nullptr) out = std::make_shared<sqldb::Rows>();
  return std::shared_ptr<const sqldb::Rows>(std::move(out));
}

PendingQuery Poller::CandidateClaimQuery(std::span<const std::string> keys, size_t limit) const {
  PendingQuery q;
  q.args.reserve(keys.size() + 2);
  q.args.emplace_back(mapper_->PendingValue());
  std::vector<std::string> marks;
  marks.reserve(keys.size());
  for (const auto& key : keys) {
    q.args.emplace_back(key);
    marks.emplace_back("?");
  }
  // The status test is kept out of the index conditions: given "status =
  // ? AND seq IN (...)", a planner without statistics walks every pending
  // entry of a (status, seq) index to find the keys (12 ms at 50,000
  // pending rows) instead of looking them up by the primary key.
  q.sql = dialect_.Rebind(fmt::format("SELECT {} FROM {} WHERE ({} = ?) IS TRUE AND {} IN ({}) ORDER BY {}",
                                      fmt::join(mapper_->SelectColumns(), ", "), cfg_.table, mapper_->StatusColumn(),
                                      mapper_->SeqColumn(), Join(marks, ","), cfg_.order_by));
  q.args.emplace_back(static_cast<int64_t>(limit));
  q.sql = dialect_.BuildSelectWithLimit(q.sql, static_cast<int>(q.args.size())) + " FOR UPDATE SKIP LOCKED";
  return q;
}

// Agents on one table each read pages from the front of the pending keys
// with a cursor of their own, so they keep meeting: one agent's claims come
// back short on the page another is claiming, it leaves the rest of that
// page and reads the next one, where the other arrives a moment later, and
// so on: every agent read every page and lost a claim on most of them.
// After such a meeting the next read passes over a page of keys, which the
// agent it met takes when it gets there, and over twice as many after each
// further meeting in a row (up to kMostSkippedPages), so that the agents
// settle on pages of their own. What a skip passes over that nobody takes
// is found once the scan starts over, as the rest of an abandoned page is:
// at the latest when it reaches the end of the pending rows.
void Poller::NoteCandidatesAbandoned() {
  skip_pages_ = std::clamp(2 * skip_pages_, 1, kMostSkippedPages);
  skip_due_ = true;
  left_behind_ = true;
}

base::Result<std::shared_ptr<const sqldb::Rows>> Poller::FetchCandidatePage(const base::Context& ctx) {
  const int batch = EffectiveBatchSize(cfg_);
  // A page read that met nobody since ends the run of skips.
  if (!std::exchange(skip_due_, false)) skip_pages_ = 0;
  if (skip_pages_ > 0 && SupportsPendingKeyset(cfg_, *mapper_) && SupportsPendingSkip(dialect_)) {
    const std::string before = pending_scan_cursor_;
    auto page = ReadCandidatePage(ctx, skip_pages_ * batch);
    if (!page || (*page)->rows.size() >= static_cast<size_t>(batch)) return page;
    // Less than a page beyond the keys passed over: near the end of the
    // pending rows, where the skipped keys are most of what is left. They
    // are read instead, as without a skip.
    pending_scan_cursor_ = before;
    left_behind_ = true;
    skip_pages_ = 0;
  }
  return ReadCandidatePage(ctx, 0);
}

base::Result<std::shared_ptr<const sqldb::Rows>> Poller::ReadCandidatePage(const base::Context& ctx, int skip) {
  const bool keyset = SupportsPendingKeyset(cfg_, *mapper_);
  // The integer-key form casts to BIGINT, which only PostgreSQL reads.
  if (key_form_ == KeyForm::kInteger && keyset && IsPostgres()) {
    const std::string previous = pending_scan_cursor_;
    PendingQuery q =
        BuildPendingKeysQueryAfter(cfg_, *mapper_, dialect_, EffectiveBatchSize(cfg_), previous, true, skip);
    auto rows = source_db_->QueryContext(ctx, q.sql, q.args);
    if (rows) {
      auto shared = std::make_shared<const sqldb::Rows>(std::move(*rows));
      AdvancePendingScanCursor(previous, *shared);
      return shared;
    }
    if (ctx.Done()) return base::Fail(rows.error());
    // A key column this form does not suit after all: the plain form from
    // now on.
    logger_.Warn("정수 키 범위 조회 실패, 일반 조회로 전환", {{"error", rows.error()}});
    key_form_ = KeyForm::kPlain;
  }
  // Keys only: the claim reads the rows, and a page of keys is read from
  // the status index alone where it holds them.
  auto page = FetchPending(ctx, true, skip);
  if (page && key_form_ == KeyForm::kUnknown && keyset && !(*page)->rows.empty()) {
    const int col = (*page)->ColumnIndex(seq_col_);
    const bool integer = col >= 0 && static_cast<size_t>(col) < (*page)->kinds.size() &&
                         (*page)->kinds[static_cast<size_t>(col)] == sqldb::ColumnKind::kInteger;
    key_form_ = integer ? KeyForm::kInteger : KeyForm::kPlain;
  }
  return page;
}

void Poller::WarnClaimedLeftBehind(const base::Context& ctx) {
  if (UsesJournalPolicy()) return;
  auto [qctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  PendingQuery q = BuildClaimedRowsQuery(cfg_, *mapper_, dialect_);
  auto rows = source_db_->QueryContext(qctx, q.sql, q.args);
  cancel();
  base::Result<ClaimedRows> found = rows ? ReadClaimedRows(*rows) : base::Fail(rows.error());
  if (!found) {
    logger_.Warn("claimed row 점검 실패", {{"error", found.error()}});
    return;
  }
  if (found->count == 0) return;
  logger_.Warn("이전 실행이 남긴 claimed row 발견 (자동 복구 대상 아님)",
               {{"count", found->count},
                {"firstSeq", found->first_key},
                {"lastSeq", found->last_key},
                {"claimedValue", mapper_->ClaimedValue()},
                {"action",
                 "이 테이블을 처리하는 다른 Agent가 없다면 발송 여부를 확인한 뒤 해당 row의 status를 pending 값으로 "
                 "되돌리십시오"}});
}

void Poller::AdvancePendingScanCursor(const std::string& previous, const sqldb::Rows& rows) {
  if (!rows.rows.empty()) {
    pending_scan_cursor_ = RowKey(rows, rows.rows.size() - 1);
    // The end of the pending rows, with keys left behind on the way (see
    // NoteCandidatesAbandoned): the next read starts over. Waiting for a
    // read that finds nothing new could take for ever while new rows keep
    // coming.
    if (left_behind_ && rows.rows.size() < static_cast<size_t>(EffectiveBatchSize(cfg_))) {
      pending_scan_cursor_.clear();
      left_behind_ = false;
    }
    return;
  }
  if (previous.empty()) return;
  // At the end of the scan: start over, unless so many claims are held that
  // the rows at the front are probably ours and would only be skipped again.
  // In the journal modes rows waiting for their report stay pending for
  // good, so only claims not yet sent count: a row put back to pending
  // behind the cursor must be found however many reports are outstanding.
  const int64_t held = UsesJournalPolicy() ? UnsentClaimCount() : ActiveClaimCount();
  if (held < EffectiveBatchSize(cfg_)) {
    pending_scan_cursor_.clear();
    left_behind_ = false;
  }
}

base::Result<bool> Poller::ClaimPending(const base::Context& ctx, const std::string& key) {
  if (!UsesJournalPolicy()) {
    // The key goes into the claim map before the claim is submitted: a
    // claim that commits after we stopped waiting must still be found by
    // recovery. Only a definite answer takes it out again.
    MarkClaimed(key);
    auto changed = UpdateStatusFrom(ctx, key, mapper_->PendingValue(), mapper_->ClaimedValue());
    if (!changed) {
      if (!IsContextError(changed.error()) || !ctx.Done()) ClearClaimed(key);
      return base::Fail(changed.error());
    }
    if (!*changed) ClearClaimed(key);
    return *changed;
  }
  if (IsClaimed(key)) return false;
  if (journal_->Get(key).has_value()) return false;
  {
    // Settled (or released) after this row was read: what we hold is stale.
    std::lock_guard lk(claimed_mu_);
    if (cleared_since_fetch_.contains(key)) return false;
  }
  if (auto st = RecordJournalClaimed(key); !st) {
    // The journal writes the records of a failed group again ahead of its
    // next one, so this claim may still land. Hold the key as an already
    // stale claim: the next recovery pass gives it back once the journal
    // can write, instead of leaving it active there and held by nobody.
    std::lock_guard lk(claimed_mu_);
    claimed_at_[key] = base::Time{};
    return base::Fail(st.error());
  }
  return true;
}

void Poller::ClaimPendingAsync(const base::Context& ctx, const std::string& key,
                               std::function<void(base::Result<bool>)> done) {
  // As ClaimPending: in the claim map before the write is handed over.
  MarkClaimed(key);
  UpdateStatusFromAsync(ctx, key, mapper_->PendingValue(), mapper_->ClaimedValue(),
                        [this, ctx, key, done = std::move(done)](base::Result<bool> changed) {
                          if (!changed) {
                            if (!IsContextError(changed.error()) || !ctx.Done()) ClearClaimed(key);
                          } else if (!*changed) {
                            ClearClaimed(key);
                          }
                          done(std::move(changed));
                        });
}

base::Result<sqldb::ExecResult> Poller::ExecWrite(const base::Context& ctx, batcher::WriteMode mode,
                                                  std::string_view query, sqldb::Args args) {
  return batcher::ExecWrite(write_batcher_.get(), ctx, mode, query, args);
}

bool Poller::IsWriteConflictError(const base::Error& err) {
  const std::string& m = err.Message();
  for (std::string_view mark : {"(SQLSTATE 40001)", "(SQLSTATE 40P01)", "Error 1213 ", "Error 1205 ", "(40001)"}) {
    if (m.find(mark) != std::string::npos) return true;
  }
  return false;
}

base::Result<sqldb::ExecResult> Poller::ExecWriteRetryingConflicts(const base::Context& ctx, batcher::WriteMode mode,
                                                                   std::string_view query, sqldb::Args args) {
  auto res = ExecWrite(ctx, mode, query, args);
  for (int attempt = 1; attempt < kConflictAttempts && !res && IsWriteConflictError(res.error()); ++attempt) {
    if (ctx.WaitFor(attempt * kConflictBackoff)) break;
    res = ExecWrite(ctx, mode, query, args);
  }
  return res;
}

base::Result<bool> Poller::UpdateStatusFrom(const base::Context& ctx, const std::string& key, const std::string& from,
                                            const std::string& to) {
  const std::string& q = status_update_sql_;
  const sqldb::Value args[] = {to, KeyArg(key), from};
  const bool transition = to == mapper_->SentValue() && from == mapper_->ClaimedValue();
  auto res = ExecWrite(ctx, transition ? batcher::WriteMode::kTransition : batcher::WriteMode::kPlain, q, args);
  if (!res) return base::Fail(res.error());
  return res->rows_affected > 0;
}

void Poller::UpdateStatusFromAsync(const base::Context& ctx, const std::string& key, const std::string& from,
                                   const std::string& to, std::function<void(base::Result<bool>)> done) {
  if (!write_batcher_) {
    done(base::Fail(base::Error(std::string(batcher::kErrMissingText))));
    return;
  }
  const std::string& q = status_update_sql_;
  const sqldb::Value args[] = {to, KeyArg(key), from};
  const bool transition = to == mapper_->SentValue() && from == mapper_->ClaimedValue();
  write_batcher_->ExecAsync(ctx, transition ? batcher::WriteMode::kTransition : batcher::WriteMode::kPlain, q, args,
                            [done = std::move(done)](base::Result<sqldb::ExecResult> res) {
                              if (!res) return done(base::Fail(res.error()));
                              done(res->rows_affected > 0);
                            });
}

base::Result<bool> Poller::UpdateFailureFrom(const base::Context& ctx, const std::string& key, const std::string& from,
                                             const std::string& failed) {
  std::string value(base::TrimSpace(failed));
  if (value.empty()) value = "9999";
  std::vector<std::string> items;
  std::string status(base::TrimSpace(status_col_));
  std::string result(base::TrimSpace(result_code_col_));
  if (!status.empty()) items.push_back(status + " = ?");
  if (!result.empty() && result != status) items.push_back(result + " = ?");
  if (items.empty()) return base::Fail(base::Error("결과 반영 컬럼 없음"));
  std::vector<sqldb::Value> args;
  for (size_t i = 0; i < items.size(); ++i) args.emplace_back(value);
  args.push_back(KeyArg(key));
  args.emplace_back(from);
  std::string q = dialect_.Rebind(
      fmt::format("UPDATE {} SET {} WHERE {} = ? AND {} = ?", cfg_.table, Join(items, ", "), seq_col_, status_col_));
  auto res = ExecWrite(ctx, batcher::WriteMode::kPlain, q, args);
  if (!res) return base::Fail(res.error());
  return res->rows_affected > 0;
}

void Poller::RecoverClaimed(const base::Context& ctx) {
  if (cfg_.claimed_max_age <= base::Duration::zero()) return;
  auto [wctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  const base::Time cutoff = base::Now() - cfg_.claimed_max_age;
  std::vector<std::string> stale;
  {
    std::lock_guard lk(claimed_mu_);
    for (const auto& [key, at] : claimed_at_) {
      // An acknowledged send waits for its sent record, never for a resend;
      // one still waiting for its answer is not stale either.
      if (at < cutoff && !acked_.contains(key) && !sending_.contains(key)) stale.push_back(key);
    }
  }
  // std::map already orders the keys by bytes.
  if (stale.empty()) {
    cancel();
    return;
  }

  if (!UsesJournalPolicy()) {
    const int64_t sum = ReturnToPending(stale);
    if (sum > 0) {
      int64_t total = recovery_count_.fetch_add(sum) + sum;
      logger_.Info("claimed 상태 복구 완료", {{"recoveredCount", sum}, {"totalRecovery", total}});
    }
    cancel();
    return;
  }

  int64_t cleared = 0, waiting = 0;
  std::vector<std::string> release;
  for (const std::string& key : stale) {
    auto rec = journal_->Get(key);
    if (rec && rec->state == journal::kStateSentToGateway) {
      ++waiting;
      continue;
    }
    release.push_back(key);
  }
  auto results = ClearJournalAll(release);
  for (size_t i = 0; i < release.size(); ++i) {
    // The claim is kept until its clear is durable: the journal still
    // holds the key active, and a forgotten claim would never be retried.
    if (!results[i]) {
      logger_.Warn("Agent state journal clear 실패", {{"seq", release[i]}, {"error", results[i].error()}});
      continue;
    }
    ClearClaimed(release[i]);
    ClearCachedRow(release[i]);
    ++cleared;
  }
  if (cleared > 0) {
    recovery_count_.fetch_add(cleared);
    pending_scan_cursor_.clear();
  }
  logger_.Warn("final_result_only/external_journal stale claimed 정리",
               {{"clearedCount", cleared},
                {"waitingReportCount", waiting},
                {"note",
                 "sent_to_gateway 상태는 Report replay를 기다리며 유지하고, 전송 전 claimed만 재시도 가능하게 "
                 "해제합니다"}});
  cancel();
}

// --- Claim map and row cache ---

void Poller::MarkClaimed(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lk(claimed_mu_);
  claimed_at_[key] = base::Now();
}

void Poller::ClearClaimed(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lk(claimed_mu_);
  claimed_at_.erase(key);
  acked_.erase(key);
}

int64_t Poller::ReturnToPending(const std::vector<std::string>& keys) {
  int64_t changed = 0;
  for (size_t from = 0; from < keys.size(); from += kReleaseChunk) {
    const size_t to = std::min(keys.size(), from + kReleaseChunk);
    std::vector<sqldb::Value> args;
    args.reserve(to - from + 2);
    args.emplace_back(mapper_->PendingValue());
    args.emplace_back(mapper_->ClaimedValue());
    std::vector<std::string> marks;
    for (size_t i = from; i < to; ++i) {
      args.push_back(KeyArg(keys[i]));
      marks.emplace_back("?");
    }
    std::string q = dialect_.Rebind(fmt::format("UPDATE {} SET {} = ? WHERE {} = ? AND {} IN ({})", cfg_.table,
                                                status_col_, status_col_, seq_col_, Join(marks, ",")));
    // Each chunk has its own limit: the poll's deadline is often what
    // stopped the batch, and many chunks must not share one.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReleaseChunkLimit);
    auto res = ExecWrite(ctx, batcher::WriteMode::kPlain, q, args);
    cancel();
    if (!res) {
      // Recovery finds them later: the keys stay in the claim map.
      logger_.Warn("claimed 복구 실패",
                   {{"seq", keys[from]}, {"count", static_cast<int64_t>(to - from)}, {"error", res.error()}});
      continue;
    }
    for (size_t i = from; i < to; ++i) ClearClaimed(keys[i]);
    if (res->rows_affected > 0) changed += res->rows_affected;
  }
  return changed;
}

bool Poller::IsClaimed(std::string_view key) const {
  if (key.empty()) return false;
  std::lock_guard lk(claimed_mu_);
  return claimed_at_.find(key) != claimed_at_.end();
}

int Poller::ActiveClaimCount() const {
  std::lock_guard lk(claimed_mu_);
  return static_cast<int>(claimed_at_.size());
}

void Poller::RememberRow(const std::string& key, const sqldb::Rows& rows, size_t index) {
  if (!has_row_cache_ || key.empty() || msg_type_col_.empty()) return;
  // Only what a report may read back (see msg_type_col_): a whole row per
  // outstanding message would cost kilobytes each.
  SourceRow copy;
  const auto& values = rows.rows[index];
  for (size_t c = 0; c < rows.columns.size() && c < values.size(); ++c) {
    if (rows.columns[c] == msg_type_col_) copy[rows.columns[c]] = values[c] ? *values[c] : std::string();
  }
  std::lock_guard lk(row_cache_mu_);
  row_cache_[key] = std::move(copy);
}

std::optional<SourceRow> Poller::CachedRow(const std::string& key) const {
  if (!has_row_cache_ || key.empty()) return std::nullopt;
  std::lock_guard lk(row_cache_mu_);
  auto it = row_cache_.find(key);
  if (it == row_cache_.end()) return std::nullopt;
  return it->second;
}

void Poller::ClearCachedRow(const std::string& key) {
  if (!has_row_cache_ || key.empty()) return;
  std::lock_guard lk(row_cache_mu_);
  row_cache_.erase(key);
}

base::Status Poller::ClearInFlight(const std::string& key) {
  if (auto st = ClearJournal(key); !st) return st;
  ClearClaimed(key);
  ClearCachedRow(key);
  return base::Ok();
}

base::Status Poller::ClearInFlightRetrying(const std::string& key) {
  auto st = ClearInFlight(key);
  if (st || !UsesJournalPolicy()) return st;
  const auto deadline = std::chrono::steady_clock::now() + opts_.report_journal_retry;
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(20);
  while (!st && !closed_.load()) {
    if (std::chrono::steady_clock::now() + backoff > deadline) break;
    logger_.Warn("Agent state journal clear 재시도 대기", {{"seq", key}, {"delay", backoff}, {"error", st.error()}});
    std::this_thread::sleep_for(backoff);
    backoff = std::min<std::chrono::nanoseconds>(2 * backoff, std::chrono::seconds(2));
    st = ClearInFlight(key);
  }
  return st;
}

// --- Journal steps ---

base::Status Poller::RecordJournalClaimed(const std::string& key) {
  if (!journal_) return base::Ok();
  journal_flushed_.store(false);
  return journal_->RecordClaimed(key);
}

base::Status Poller::RecordJournalSent(const std::string& key, std::string_view msg_type_key) {
  if (!journal_) return base::Ok();
  journal_flushed_.store(false);
  return journal_->RecordSent(key, msg_type_key);
}

base::Status Poller::RecordJournalDispatched(const std::string& key) {
  if (!journal_) return base::Ok();
  journal_flushed_.store(false);
  return journal_->RecordDispatched(key);
}

std::vector<base::Status> Poller::ClearJournalAll(const std::vector<std::string>& keys) {
  if (!journal_ || keys.empty()) return std::vector<base::Status>(keys.size());
  journal_flushed_.store(false);
  {
    std::lock_guard lk(claimed_mu_);
    for (const auto& key : keys) {
      if (!key.empty()) cleared_since_fetch_.insert(key);
    }
  }
  return journal_->ClearAll(keys);
}

int64_t Poller::UnsentClaimCount() const { return journal_ ? journal_->UnsentCount() : 0; }

base::Status Poller::ClearJournal(const std::string& key) {
  if (!journal_ || key.empty()) return base::Ok();
  journal_flushed_.store(false);
  {
    std::lock_guard lk(claimed_mu_);
    cleared_since_fetch_.insert(key);
  }
  return journal_->Clear(key);
}

void Poller::RestoreJournalClaims() {
  if (!journal_) return;
  auto active = journal_->Active();
  if (active.empty()) return;
  // A claim whose hand-over was never recorded never reached the gateway:
  // it goes back at once instead of after claimed_max_age.
  std::vector<std::string> unsent;
  for (const auto& [key, rec] : active) {
    if (rec.state == journal::kStateClaimed && rec.dispatch_tracked) unsent.push_back(key);
  }
  auto results = ClearJournalAll(unsent);
  int64_t released = 0;
  for (size_t i = 0; i < unsent.size(); ++i) {
    if (results[i]) {
      active.erase(unsent[i]);
      ++released;
    } else {
      logger_.Warn("Agent state journal clear 실패", {{"seq", unsent[i]}, {"error", results[i].error()}});
    }
  }
  if (released > 0) {
    logger_.Info(
        "Agent state journal 미전송 claim 즉시 해제",
        {{"releasedCount", released}, {"note", "GW 전송 시작 기록이 없는 claim은 재시작 즉시 다시 발송합니다"}});
  }
  if (active.empty()) return;
  {
    std::lock_guard lk(claimed_mu_);
    const base::Time now = base::Now();
    for (const auto& [key, rec] : active) {
      claimed_at_[key] = rec.updated_at == base::Time{} ? now : rec.updated_at;
    }
  }
  logger_.Warn("Agent state journal active claim 복원",
               {{"activeClaims", static_cast<int64_t>(active.size())},
                {"note",
                 "final_result_only/external_journal 정책에서는 고객사 pending 상태를 유지하므로 journal "
                 "기준으로 중복 pickup을 차단합니다"}});
}

}  // namespace agentx::poller
