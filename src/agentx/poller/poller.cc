#include "agentx/poller/poller.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "agentx/client/send_ack_error.h"
#include "agentx/config/config.h"
#include "agentx/db/connect_options.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace agentx::poller {
namespace {

using Clock = base::Clock;

constexpr auto kDefaultPollInterval = std::chrono::milliseconds(500);
constexpr auto kDefaultPollTimeout = std::chrono::seconds(10);
constexpr auto kDefaultClaimedRecovery = std::chrono::minutes(5);
// Workers of a pipeline over page claims, whatever the window of sends.
constexpr int kPageClaimWorkers = 4;
// Retries of a sent record that did not commit.
constexpr std::chrono::nanoseconds kSettleFirstBackoff = std::chrono::milliseconds(50);
constexpr std::chrono::nanoseconds kSettleMaxBackoff = std::chrono::seconds(5);

int64_t PollerNowNanos() { return base::UnixNanos(base::Now()); }

// Non-positive intervals would make the loop spin or never poll; fall back
// to the documented defaults instead.
Clock::duration PositiveOr(base::Duration d, Clock::duration fallback) {
  return d > base::Duration::zero() ? std::chrono::duration_cast<Clock::duration>(d) : fallback;
}

class GWClientGateway final : public Gateway {
 public:
  explicit GWClientGateway(client::GWClient* gw) : gw_(gw) {}
  bool IsConnected() const override { return gw_->IsConnected(); }
  base::Status SendMessage(const kvel::v1::CanonicalMessage& msg) override { return gw_->SendMessage(msg); }
  void SendMessageAsync(const kvel::v1::CanonicalMessage& msg, SendDone done) override {
    gw_->SendMessageAsync(msg, std::move(done));
  }
  void SendMessageAsyncTracked(const kvel::v1::CanonicalMessage& msg, FrameLeft left, SendDone done) override {
    gw_->SendMessageAsync(msg, std::move(done), std::move(left));
  }
  void SendMessagesTracked(std::vector<TrackedSend> sends) override {
    std::vector<client::GWClient::AsyncSend> out;
    out.reserve(sends.size());
    for (TrackedSend& s : sends) out.push_back({s.msg, std::move(s.done), std::move(s.left)});
    gw_->SendMessagesAsync(std::move(out));
  }
  bool SenderIdentityRequiredPerMessage() const override { return gw_->SenderIdentityRequiredPerMessage(); }
  std::string SenderIdentityColumn() const override { return gw_->SenderIdentityColumn(); }

 private:
  client::GWClient* gw_;
};

// Go's zero time.Time, which our clock type cannot hold, as a log value.
// t + d without overflowing for absurdly long configured intervals.
Clock::time_point After(Clock::time_point t, Clock::duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

base::log::Value TimeValue(int64_t unix_nanos) {
  if (unix_nanos == 0) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(base::FromUnixNanos(unix_nanos));
}

base::Time TimeOf(int64_t unix_nanos) { return unix_nanos == 0 ? base::Time{} : base::FromUnixNanos(unix_nanos); }

}  // namespace

std::shared_ptr<Gateway> GatewayOf(client::GWClient* gw) { return std::make_shared<GWClientGateway>(gw); }

std::string MsgTypeKey(int msg_type) {
  const auto& keys = config::kStandardMsgTypeKeys;
  if (msg_type < 0 || static_cast<size_t>(msg_type) >= keys.size()) return "sms";
  return std::string(keys[static_cast<size_t>(msg_type)]);
}

std::optional<std::string> CheckSenderIdentityCode(std::string_view code) {
  if (code.size() != 9) return "메시지별 직접입력 발급계정의 모든 발송에는 식별코드 숫자 9자리가 필요합니다";
  for (char c : code) {
    if (c < '0' || c > '9') return "메시지별 직접입력 발급계정의 발신사업자 식별코드는 숫자 9자리여야 합니다";
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<Poller>> NewPoller(const config::Config& cfg, db::SourceDB* db, client::GWClient* gw,
                                                std::shared_ptr<const fieldmap::Mapper> mapper,
                                                std::shared_ptr<validator::Validator> validator,
                                                std::shared_ptr<KakaoResender> resender, base::log::Logger logger,
                                                PollerOptions opts) {
  if (cfg.UsesJournalPolicy() && !opts.table_lock) {
    // A connection of its own, so the lock lives exactly as long as it.
    auto conn = db::BuildSourceConnection(cfg.source);
    if (!conn) return base::Fail(base::Wrap(conn.error(), "journal 테이블 잠금 준비 실패"));
    auto lock = NewSQLTableLock(cfg.source.db_type, cfg.source.database + "." + cfg.table,
                                [o = conn->options](const base::Context& ctx) { return sqldb::Connect(ctx, o); });
    if (!lock) return base::Fail(base::Wrap(lock.error(), "journal 테이블 잠금 준비 실패"));
    opts.table_lock = std::move(*lock);
  }
  return NewPollerWithSeams(cfg, DBHandles{db, db}, gw ? GatewayOf(gw) : nullptr, std::move(mapper),
                            std::move(validator), std::move(resender), std::move(logger), std::move(opts));
}

base::Result<std::unique_ptr<Poller>> NewPollerWithSeams(const config::Config& cfg, DBHandles db,
                                                         std::shared_ptr<Gateway> gw,
                                                         std::shared_ptr<const fieldmap::Mapper> mapper,
                                                         std::shared_ptr<validator::Validator> validator,
                                                         std::shared_ptr<KakaoResender> resender,
                                                         base::log::Logger logger, PollerOptions opts) {
  if (db.client == nullptr || db.starter == nullptr || gw == nullptr || mapper == nullptr) {
    return base::Fail(base::Error("poller: database, gateway and mapper are required"));
  }
  std::unique_ptr<Poller> p(new Poller(cfg, db, std::move(gw), std::move(mapper), std::move(validator),
                                       std::move(resender), std::move(logger), opts));
  if (cfg.UsesJournalPolicy()) {
    journal::JournalOptions jopts = opts.journal;
    if (jopts.logger.Enabled(base::log::Level::kError) == false) jopts.logger = p->logger_;
    auto j = journal::NewStateJournal(cfg.state_policy.journal_path, cfg.agent_id, cfg.table,
                                      cfg.state_policy.journal_compact_every, jopts);
    if (!j) {
      (void)p->Close();
      return base::Fail(base::Wrap(j.error(), "state journal 초기화 실패"));
    }
    p->journal_ = std::move(*j);
    p->table_lock_ = opts.table_lock;
    p->RestoreJournalClaims();
    p->logger_.Info("Agent state journal 활성화", {{"path", p->journal_->Path()},
                                                   {"activeClaims", static_cast<int64_t>(p->journal_->Active().size())},
                                                   {"compactEvery", cfg.state_policy.journal_compact_every}});
  }
  return p;
}

Poller::Poller(const config::Config& cfg, DBHandles db, std::shared_ptr<Gateway> gw,
               std::shared_ptr<const fieldmap::Mapper> mapper, std::shared_ptr<validator::Validator> validator,
               std::shared_ptr<KakaoResender> resender, base::log::Logger logger, PollerOptions opts)
    : cfg_(cfg),
      source_db_(db.client),
      tx_starter_(db.starter),
      gw_(std::move(gw)),
      mapper_(std::move(mapper)),
      dialect_(cfg.source.db_type),
      logger_(logger.With({{"component", "poller"}})),
      validator_(std::move(validator)),
      resender_(std::move(resender)),
      opts_(std::move(opts)),
      has_row_cache_(cfg.UsesJournalPolicy()),
      status_col_(mapper_->StatusColumn()),
      seq_col_(mapper_->SeqColumn()),
      result_code_col_(mapper_->ResultCodeColumn()),
      status_update_sql_(dialect_.Rebind(
          fmt::format("UPDATE {} SET {} = ? WHERE {} = ? AND {} = ?", cfg_.table, status_col_, seq_col_, status_col_))),
      msg_type_col_(mapper_->OptionalColumn("msg_type")) {
  // On MySQL and MariaDB, gatherings held back under a steady flow cost one
  // agent about a tenth of its rate (measured against sending each as soon
  // as the one before ended) for a few us of CPU per row: there they go at
  // once. The other servers keep the fewer, larger transactions.
  const std::string db_type = base::ToLowerASCII(base::TrimSpace(cfg_.source.db_type));
  const bool mysql_family = db_type == "mysql" || db_type == "mariadb";
  write_batcher_ =
      batcher::NewDBWriteBatcher(tx_starter_, opts_.batcher_batch_size, opts_.batcher_linger,
                                 mysql_family ? std::chrono::nanoseconds::zero() : batcher::kDefaultBacklogSpacing);
  settle_thread_ = std::jthread([this](std::stop_token stop) {
    base::NameThisThread("sent-settle");
    SettleLoop(stop);
  });
}

Poller::~Poller() { (void)Close(); }

base::Status Poller::Close() {
  closed_.store(true);  // ends a report's journal retries early
  std::vector<base::Error> errs;
  if (settle_thread_.joinable()) {
    settle_thread_.request_stop();
    settle_thread_.join();
    std::lock_guard lk(settle_mu_);
    if (!settle_.empty()) {
      logger_.Error("GW 전송 완료 기록 미완료 claim 잔존",
                    {{"count", static_cast<int64_t>(settle_.size())}, {"firstSeq", settle_.begin()->first}});
    }
  }
  if (auto st = batcher::CloseWrites(write_batcher_.get()); !st) errs.push_back(st.error());
  if (journal_) {
    if (auto st = journal_->Close(); !st) errs.push_back(st.error());
  }
  if (table_lock_) table_lock_->Unlock();
  if (auto joined = base::Join(errs)) return base::Fail(*joined);
  return base::Ok();
}

int Poller::SendConcurrency() const { return cfg_.send_concurrency < 1 ? 1 : cfg_.send_concurrency; }

int Poller::SendWorkers() const {
  const int conc = SendConcurrency();
  // A row claimed on its own, or recorded in the journal before its send,
  // keeps its worker waiting on that step: one worker per slot of the
  // window. Rows of a page claim cost their worker only the mapping and the
  // frame, and a few workers keep every slot busy.
  if (UsesJournalPolicy() || !SupportsAtomicBatchClaim()) return conc;
  return std::min(conc, kPageClaimWorkers);
}

std::string Poller::GatewaySourceSeq(const std::string& key) const {
  if (!cfg_.source_seq_prefix.empty() && !key.empty()) return cfg_.source_seq_prefix + key;
  return key;
}

void Poller::Start(const base::Context& ctx) {
  const int conc = SendConcurrency();
  const Clock::duration poll_interval = PositiveOr(cfg_.poll_interval, kDefaultPollInterval);
  const Clock::duration poll_timeout = PositiveOr(cfg_.poll_timeout, kDefaultPollTimeout);
  const Clock::duration recovery_interval = PositiveOr(cfg_.claimed_recovery, kDefaultClaimedRecovery);
  const bool status_on = cfg_.status_log_interval > base::Duration::zero();
  const Clock::duration status_interval = status_on ? cfg_.status_log_interval : Clock::duration::zero();
  const int batch = EffectiveBatchSize(cfg_);
  logger_.Info("폴링 시작", {{"table", cfg_.table},
                             {"interval", cfg_.poll_interval},
                             {"batchSize", cfg_.batch_size},
                             {"sendConcurrency", conc},
                             {"statePolicy", cfg_.state_policy.mode},
                             {"pollTimeout", cfg_.poll_timeout},
                             {"claimedRecovery", cfg_.claimed_recovery},
                             {"claimedMaxAge", cfg_.claimed_max_age},
                             {"statusLogInterval", cfg_.status_log_interval}});

  // The pipeline's senders and, in the journal modes, the threads of its
  // per-row claims (journal writes wait for their group commit); status
  // writes go to the batcher without a waiting thread. All kept for the
  // whole Start rather than made and joined per page.
  std::unique_ptr<JobPool> row_jobs;
  if (conc >= 2 && UsesJournalPolicy()) row_jobs = std::make_unique<JobPool>(std::min(4 * conc, 256), "row-claim");
  row_jobs_ = row_jobs.get();
  std::unique_ptr<JobPool> senders;
  if (conc >= 2) senders = std::make_unique<JobPool>(SendWorkers(), "send-worker");
  sender_jobs_ = senders.get();
  std::unique_ptr<JobPool> page_claims;
  // Threads for the claims in their transactions and for claims done ahead
  // of their turn that wait to hand their rows over.
  if (conc >= 2 && SupportsAtomicBatchClaim())
    page_claims = std::make_unique<JobPool>(2 * PageClaimsAtOnce(), "page-claim");
  page_claim_jobs_ = page_claims.get();

  Clock::time_point now = Clock::now();
  Clock::time_point next_poll = now;
  Clock::time_point next_recovery = After(now, recovery_interval);
  Clock::time_point next_status = status_on ? After(now, status_interval) : Clock::time_point::max();
  for (;;) {
    Clock::time_point wake = std::min({next_poll, next_recovery, next_status});
    if (ctx.WaitUntil(wake)) break;
    now = Clock::now();
    if (now >= next_status) {
      LogStatusSnapshot();
      next_status = After(now, status_interval);
    }
    if (now >= next_recovery) {
      if (BeginPollClaim()) {
        RecoverClaimed(ctx);
        EndPollClaim();
      }
      next_recovery = After(Clock::now(), recovery_interval);
    }
    if (now >= next_poll) {
      next_poll = After(Clock::now(), poll_interval);
      if (!IsPaused() && gw_->IsConnected() && HoldTableLock(ctx) && BeginPollClaim()) {
        bool again = false;
        if (sender_jobs_ != nullptr) {
          // Hands the polling task back when the recovery or the status log
          // is due; a busy table goes on at once afterwards.
          again = RunPipeline(ctx, poll_timeout, std::min(next_recovery, next_status));
        } else {
          auto [pctx, cancel] = base::WithTimeout(ctx, poll_timeout);
          PollOutcome out = Poll(pctx);
          const bool ended = pctx.Done();
          cancel();
          // A full batch means more is waiting: go again at once, but only
          // when this poll got somewhere, so a page of rows that are all
          // held elsewhere cannot make the loop spin.
          again = !ended && gw_->IsConnected() && out.fetched >= batch && out.progressed;
        }
        EndPollClaim();
        next_poll = again ? Clock::now() : After(Clock::now(), poll_interval);
      }
    }
  }
  sender_jobs_ = nullptr;
  senders.reset();
  page_claim_jobs_ = nullptr;
  page_claims.reset();
  row_jobs_ = nullptr;
  row_jobs.reset();
  LogStats();
  logger_.Info("폴링 종료");
}

Poller::PollOutcome Poller::Poll(const base::Context& ctx) {
  poll_count_.fetch_add(1);
  last_poll_at_.store(PollerNowNanos());
  auto fetched = FetchPendingForProcessing(ctx);
  if (!fetched) {
    if (!ctx.Done()) logger_.Warn("폴링 조회 실패", {{"error", fetched.error()}});
    return {};
  }
  const sqldb::Rows& rows = *fetched->rows;
  const size_t n = rows.rows.size();
  last_fetch_count_.store(static_cast<int64_t>(n));
  if (n == 0) return {};
  logger_.Debug("미처리 메시지 조회", {{"count", static_cast<int64_t>(n)}});
  std::atomic<int> claimed{0};
  for (size_t i = 0; i < n; ++i) {
    bool taken = false;
    if (ProcessRowWithClaim(ctx, rows, i, fetched->claimed, claimed, nullptr, &taken)) continue;
    // Rows of a batch claim that the stopped batch did not reach go back
    // to pending now rather than after claimed_max_age.
    if (fetched->claimed) {
      std::vector<std::string> rest;
      for (size_t j = taken ? i + 1 : i; j < n; ++j) rest.push_back(RowKey(rows, j));
      ReleaseClaims(rest);
    }
    break;
  }
  std::vector<std::string> unsent;
  {
    std::lock_guard lk(unsent_mu_);
    unsent.swap(unsent_);
  }
  // These frames never reached the stream: no need to wait for recovery.
  ReleaseClaims(unsent);
  return {static_cast<int>(n), claimed.load() > 0};
}

bool Poller::HoldTableLock(const base::Context& ctx) {
  if (!table_lock_) return true;
  if (table_lock_->Held()) return true;
  if (table_lock_held_) {
    table_lock_held_ = false;
    logger_.Error("journal 테이블 잠금 상실, 다시 획득할 때까지 폴링 중지", {{"table", cfg_.table}});
  }
  auto [lctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto got = table_lock_->TryLock(lctx);
  cancel();
  if (got && *got) {
    table_lock_held_ = true;
    logger_.Info("journal 테이블 잠금 획득", {{"table", cfg_.table}});
    return true;
  }
  if (ctx.Done()) return false;
  // Logged at the first refusal and then once a minute; tried every poll.
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_lock_error_log_) {
    next_lock_error_log_ = now + std::chrono::minutes(1);
    std::vector<base::log::Attr> attrs = {
        {"table", cfg_.table},
        {"journalPath", journal_ ? journal_->Path() : std::string()},
        {"action", "같은 테이블을 journal 정책으로 폴링하는 다른 Agent를 중지하십시오"}};
    if (!got) attrs.push_back({"error", got.error()});
    logger_.Log(base::log::Level::kError, "다른 Agent가 같은 테이블을 폴링 중, 잠금이 풀릴 때까지 폴링 대기", attrs);
  }
  return false;
}

std::string Poller::RowKey(const sqldb::Rows& rows, size_t index) const {
  return std::string(fieldmap::Row(rows.columns, rows.rows[index]).Text(seq_col_));
}

void Poller::ReleaseClaims(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  int64_t released = 0;
  if (UsesJournalPolicy()) {
    auto results = ClearJournalAll(keys);
    for (size_t i = 0; i < keys.size(); ++i) {
      // Until its clear is durable the key stays claimed: the journal
      // still holds it active, so nobody could claim it anyway.
      if (!results[i]) {
        logger_.Warn("Agent state journal clear 실패", {{"seq", keys[i]}, {"error", results[i].error()}});
        continue;
      }
      ClearClaimed(keys[i]);
      ClearCachedRow(keys[i]);
      ++released;
    }
  } else {
    const int before = ActiveClaimCount();
    (void)ReturnToPending(keys);
    released = before - ActiveClaimCount();
  }
  if (released > 0) {
    // The scan has already moved past these keys; start it over so they are
    // found by the next poll rather than after a full pass.
    pending_scan_cursor_.clear();
    logger_.Info("중단된 배치의 미발송 claimed 반환", {{"releasedCount", released}});
  }
}

bool Poller::ProcessRowWithClaim(const base::Context& ctx, const sqldb::Rows& rows, size_t index, bool already_claimed,
                                 std::atomic<int>& claimed, PendingCount* sent_writes, bool* taken) {
  OutgoingRow out;
  switch (PrepareRow(ctx, rows, index, already_claimed, claimed, taken, &out)) {
    case RowStep::kStop:
      return false;
    case RowStep::kDone:
      return true;
    case RowStep::kSend:
      break;
  }
  base::Status sent = gw_->SendMessage(out.msg);
  NoteAnswered(out.key, sent.has_value());
  return FinishRow(ctx, out, sent, sent_writes);
}

Poller::RowStep Poller::PrepareRow(const base::Context& ctx, const sqldb::Rows& rows, size_t index,
                                   bool already_claimed, std::atomic<int>& claimed, bool* taken, OutgoingRow* out) {
  if (ctx.Done()) {
    logger_.Debug("폴링 사이클 중단 (타임아웃/취소)");
    return RowStep::kStop;
  }
  if (!gw_->IsConnected()) {
    logger_.Warn("배치 처리 중 GW 연결 끊김, 남은 건 스킵", {{"batchSize", static_cast<int64_t>(rows.rows.size())}});
    return RowStep::kStop;
  }
  const auto& values = rows.rows[index];
  fieldmap::Row row(rows.columns, values);
  const std::string key(row.Text(seq_col_));
  *taken = true;

  if (!already_claimed) {
    auto ok = ClaimPending(ctx, key);
    if (!ok) {
      logger_.Warn("claimed 갱신 실패", {{"seq", key}, {"error", ok.error()}});
      fail_count_.fetch_add(1);
      return RowStep::kDone;
    }
    if (!*ok) {
      logger_.Debug("다른 프로세스가 이미 점유한 row 스킵", {{"seq", key}});
      return RowStep::kDone;
    }
    MarkClaimed(key);
    last_claim_at_.store(PollerNowNanos());
  }
  claimed.fetch_add(1);

  // A row that cannot be sent is written as failed; the batch stops when
  // even that write did not happen.
  auto fail_row = [&](std::string_view reason, bool validation) {
    if (!MarkClaimedFailed(ctx, key, reason)) return RowStep::kStop;
    if (validation) validate_fail_.fetch_add(1);
    fail_count_.fetch_add(1);
    return RowStep::kDone;
  };

  auto mapped = mapper_->RowToProto(row, cfg_.agent_id);
  if (!mapped) {
    logger_.Warn("필드 매핑 실패", {{"seq", key}, {"error", mapped.error()}});
    return fail_row("필드 매핑 실패", false);
  }
  kvel::v1::CanonicalMessage& msg = *mapped;
  // The mapper copied the key already; only a profile prefix changes it.
  if (!cfg_.source_seq_prefix.empty()) msg.set_source_seq(GatewaySourceSeq(key));

  if (gw_->SenderIdentityRequiredPerMessage()) {
    if (auto reason = CheckSenderIdentityCode(msg.sender_code())) {
      logger_.Warn("발신사업자 식별코드 검증 실패", {{"seq", key}, {"error", *reason}});
      return fail_row(*reason, true);
    }
    msg.set_sender_identity_column(gw_->SenderIdentityColumn());
  }

  if (validator_) {
    validator_->Normalize(&msg);
    if (auto verr = validator_->Validate(msg)) {
      logger_.Warn("메시지 검증 실패", {{"seq", key}, {"error", verr->Text()}});
      return fail_row("메시지 검증 실패", true);
    }
  }

  if (auto column = InvalidUTF8Column(row, msg)) {
    logger_.Warn(
        "메시지 검증 실패",
        {{"seq", key}, {"column", *column}, {"error", fmt::format("[{}:INVALID_UTF8] UTF-8이 아닌 값", *column)}});
    return fail_row("메시지 검증 실패", true);
  }

  RememberRow(key, rows, index);
  if (UsesJournalPolicy() && opts_.record_dispatch) {
    // Durable before the frame may leave: after a crash a claim without
    // this record is known never to have reached the gateway.
    if (auto st = RecordJournalDispatched(key); !st) {
      logger_.Error("Agent state journal 전송 시작 기록 실패", {{"seq", key}, {"error", st.error()}});
      NoteUnsent(key);
      fail_count_.fetch_add(1);
      return RowStep::kStop;
    }
  }
  {
    std::lock_guard lk(claimed_mu_);
    sending_.insert(key);
  }
  out->key = key;
  out->msg = std::move(msg);
  return RowStep::kSend;
}

void Poller::NoteAnswered(const std::string& key, bool acked) {
  std::lock_guard lk(claimed_mu_);
  // Acknowledged: from here on this row must never be sent again. Marked
  // before the send stops shielding the claim from recovery.
  if (acked) acked_.insert(key);
  sending_.erase(key);
}

bool Poller::FinishRow(const base::Context& ctx, const OutgoingRow& out, const base::Status& sent,
                       PendingCount* sent_writes) {
  const std::string& key = out.key;
  const kvel::v1::CanonicalMessage& msg = out.msg;
  if (!sent) {
    logger_.Warn("GW 전송 실패", {{"seq", key}, {"error", sent.error()}});
    if (auto refusal = client::PermanentSendAckError(sent.error())) {
      logger_.Warn("GW 영구 거부로 고객 DB 실패 처리", {{"seq", key}, {"errorCode", refusal->code}});
      if (!MarkClaimedFailed(ctx, key, "GW 영구 거부: " + refusal->code)) return false;
      validate_fail_.fetch_add(1);
      fail_count_.fetch_add(1);
      return true;
    }
    if (client::CertainlyNotWritten(sent.error())) NoteUnsent(key);
    fail_count_.fetch_add(1);
    return true;
  }

  last_send_at_.store(PollerNowNanos());
  if (validator_) validator_->RegisterSent(msg.phone(), msg.message());

  if (!UsesJournalPolicy()) {
    // The outcome of the sent write never stops the batch, so it may run
    // while this worker goes on with the next row.
    sent_count_.fetch_add(1);
    if (sent_writes) {
      WriteSentAsync(key, sent_writes);
    } else {
      WriteSent(key);
    }
    return true;
  }
  const std::string type_key = MsgTypeKey(static_cast<int>(msg.msg_type()));
  if (auto st = RecordJournalSent(key, type_key); !st) {
    logger_.Error("Agent state journal sent 기록 실패",
                  {{"seq", key},
                   {"error", st.error()},
                   {"note",
                    "이미 Gateway 전송은 성공했으므로 프로세스 재시작 전까지 in-memory claim으로 중복 pickup을 "
                    "막습니다"}});
    Settle(key, type_key);
    fail_count_.fetch_add(1);
    return false;
  }
  bool settled_meanwhile = false;
  {
    std::lock_guard lk(claimed_mu_);
    acked_.erase(key);
    settled_meanwhile = !claimed_at_.contains(key);
  }
  // Its report settled the row while this record was written: the record
  // must not leave the key active.
  if (settled_meanwhile) (void)ClearJournal(key);
  logger_.Debug("final_result_only 정책: 고객사 status/result 컬럼 sent 중간 갱신 생략", {{"seq", key}});
  sent_count_.fetch_add(1);
  return true;
}

void Poller::WriteSent(const std::string& key) {
  FinishWriteSent(key,
                  UpdateStatusFrom(base::Context::Background(), key, mapper_->ClaimedValue(), mapper_->SentValue()));
}

void Poller::WriteSentAsync(const std::string& key, PendingCount* pending) {
  pending->Add();
  UpdateStatusFromAsync(base::Context::Background(), key, mapper_->ClaimedValue(), mapper_->SentValue(),
                        [this, key, pending](base::Result<bool> changed) {
                          FinishWriteSent(key, changed);
                          pending->Done();
                        });
}

void Poller::FinishWriteSent(const std::string& key, const base::Result<bool>& changed) {
  if (!changed) {
    // The write is guarded by the claimed value, so trying it again until
    // it commits is harmless; a row left claimed would be sent again.
    logger_.Warn("sent 갱신 실패", {{"seq", key}, {"error", changed.error()}});
    Settle(key, "");
    return;
  }
  // A row no longer claimed was settled by its report meanwhile; either way
  // nothing of it is ours to give back.
  if (!*changed) logger_.Warn("sent 갱신 스킵: claimed 상태가 아님", {{"seq", key}});
  ClearClaimed(key);
}

void Poller::NoteUnsent(const std::string& key) {
  std::lock_guard lk(unsent_mu_);
  unsent_.push_back(key);
}

void Poller::Settle(const std::string& key, std::string msg_type_key) {
  {
    std::lock_guard lk(settle_mu_);
    auto [it, inserted] = settle_.try_emplace(key);
    if (inserted) {
      it->second.msg_type_key = std::move(msg_type_key);
      it->second.backoff = kSettleFirstBackoff;
    }
    it->second.due = std::chrono::steady_clock::now() + it->second.backoff;
  }
  settle_cv_.notify_all();
}

bool Poller::SettleOnce(const std::string& key, const std::string& msg_type_key) {
  {
    // Settled by its report meanwhile: nothing left to record.
    std::lock_guard lk(claimed_mu_);
    if (!acked_.contains(key)) return true;
  }
  if (!UsesJournalPolicy()) {
    auto changed = UpdateStatusFrom(base::Context::Background(), key, mapper_->ClaimedValue(), mapper_->SentValue());
    if (!changed) {
      logger_.Warn("sent 갱신 재시도 실패", {{"seq", key}, {"error", changed.error()}});
      return false;
    }
    ClearClaimed(key);
    return true;
  }
  if (auto st = RecordJournalSent(key, msg_type_key); !st) {
    logger_.Warn("Agent state journal sent 기록 재시도 실패", {{"seq", key}, {"error", st.error()}});
    return false;
  }
  bool cleared_meanwhile = false;
  {
    std::lock_guard lk(claimed_mu_);
    cleared_meanwhile = acked_.erase(key) == 0 || !claimed_at_.contains(key);
  }
  // A report that settled the row while this record was written must not
  // leave it active in the journal.
  if (cleared_meanwhile) (void)ClearJournal(key);
  return true;
}

void Poller::SettleLoop(std::stop_token stop) {
  std::unique_lock lk(settle_mu_);
  for (;;) {
    if (stop.stop_requested()) return;
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    std::string key;
    SettleItem item;
    for (const auto& [k, it] : settle_) {
      if (it.due <= now) {
        key = k;
        item = it;
        break;
      }
      next = std::min(next, it.due);
    }
    if (key.empty()) {
      if (next == std::chrono::steady_clock::time_point::max()) {
        settle_cv_.wait(lk, stop, [&] { return !settle_.empty(); });
      } else {
        settle_cv_.wait_until(lk, stop, next, [] { return false; });
      }
      continue;
    }
    ++settle_busy_;
    lk.unlock();
    const bool done = SettleOnce(key, item.msg_type_key);
    lk.lock();
    --settle_busy_;
    auto it = settle_.find(key);
    if (it != settle_.end()) {
      if (done) {
        settle_.erase(it);
      } else {
        it->second.backoff = std::min(2 * it->second.backoff, kSettleMaxBackoff);
        it->second.due = std::chrono::steady_clock::now() + it->second.backoff;
      }
    }
    settle_cv_.notify_all();
  }
}

std::optional<std::string> Poller::InvalidUTF8Column(const fieldmap::Row& row,
                                                     const kvel::v1::CanonicalMessage& msg) const {
  // Nearly every row is valid throughout: check its values once, and look
  // for the first offending column by name only when one of them is not.
  if (!std::all_of(row.AllValues().begin(), row.AllValues().end(),
                   [](const std::optional<std::string>& v) { return !v || base::ValidUTF8(*v); })) {
    for (const std::string& column : mapper_->SelectColumns()) {
      if (!base::ValidUTF8(row.Text(column))) return column;
    }
  }
  // What the mapper built itself (a protobuf string must be UTF-8 or the
  // gateway ends the stream).
  static const std::vector<const google::protobuf::FieldDescriptor*> kTextFields = [] {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    const auto* desc = kvel::v1::CanonicalMessage::descriptor();
    for (int i = 0; i < desc->field_count(); ++i) {
      if (desc->field(i)->type() == google::protobuf::FieldDescriptor::TYPE_STRING) fields.push_back(desc->field(i));
    }
    return fields;
  }();
  const auto* refl = msg.GetReflection();
  std::string scratch;
  for (const auto* f : kTextFields) {
    if (f->is_repeated()) {
      for (int j = 0; j < refl->FieldSize(msg, f); ++j) {
        if (!base::ValidUTF8(refl->GetRepeatedStringReference(msg, f, j, &scratch))) return std::string(f->name());
      }
    } else if (!base::ValidUTF8(refl->GetStringReference(msg, f, &scratch))) {
      return std::string(f->name());
    }
  }
  return std::nullopt;
}

int64_t Poller::HeldClaimCount() const {
  std::lock_guard lk(claimed_mu_);
  return static_cast<int64_t>(UsesJournalPolicy() ? acked_.size() : claimed_at_.size());
}

bool Poller::MarkClaimedFailed(const base::Context& ctx, const std::string& key, std::string_view reason) {
  const bool journal = UsesJournalPolicy();
  const std::string& from = journal ? mapper_->PendingValue() : mapper_->ClaimedValue();
  auto changed = UpdateFailureFrom(ctx, key, from, mapper_->FailedValue());
  if (!changed) {
    logger_.Warn(journal ? "final_result_only 실패 결과 반영 실패" : "failed 상태 반영 실패",
                 {{"seq", key}, {"reason", reason}, {"error", changed.error()}});
    return false;
  }
  if (!*changed) {
    logger_.Warn(journal ? "final_result_only 실패 결과 반영 스킵: pending 상태가 아님"
                         : "failed 상태 반영 스킵: claimed 상태가 아님",
                 {{"seq", key}, {"reason", reason}});
    return false;
  }
  (void)ClearInFlight(key);
  return true;
}

StatsSnapshot Poller::Snapshot() const {
  StatsSnapshot s;
  s.poll_cycles = poll_count_.load();
  s.sent_messages = sent_count_.load();
  s.failures = fail_count_.load();
  s.reports_processed = report_count_.load();
  s.report_db_failures = report_db_fail_.load();
  s.claimed_recovered = recovery_count_.load();
  s.validation_fails = validate_fail_.load();
  s.last_fetch_count = last_fetch_count_.load();
  s.claimed_in_memory = ActiveClaimCount();
  s.last_poll_at = TimeOf(last_poll_at_.load());
  s.last_claim_at = TimeOf(last_claim_at_.load());
  s.last_send_at = TimeOf(last_send_at_.load());
  s.last_report_at = TimeOf(last_report_at_.load());
  s.last_report_db_update_at = TimeOf(last_report_db_update_at_.load());
  s.last_report_db_failure_at = TimeOf(last_report_db_failure_at_.load());
  s.report_rows_gone = report_rows_gone_.load();
  return s;
}

void Poller::LogStats() const {
  StatsSnapshot s = Snapshot();
  logger_.Info("Poller 통계", {{"pollCycles", s.poll_cycles},
                               {"sentMessages", s.sent_messages},
                               {"failures", s.failures},
                               {"reportsProcessed", s.reports_processed},
                               {"reportDBFailures", s.report_db_failures},
                               {"claimedRecovered", s.claimed_recovered},
                               {"validationFails", s.validation_fails},
                               {"paused", IsPaused()},
                               {"claimedInMemory", s.claimed_in_memory},
                               {"lastPollAt", TimeValue(last_poll_at_.load())},
                               {"lastClaimAt", TimeValue(last_claim_at_.load())},
                               {"lastSendAt", TimeValue(last_send_at_.load())},
                               {"lastReportAt", TimeValue(last_report_at_.load())},
                               {"lastReportDBUpdateAt", TimeValue(last_report_db_update_at_.load())},
                               {"lastReportDBFailureAt", TimeValue(last_report_db_failure_at_.load())},
                               {"reportRowsGone", s.report_rows_gone}});
}

void Poller::LogStatusSnapshot() const {
  StatsSnapshot s = Snapshot();
  logger_.Info("Poller 상태", {{"pollCycles", s.poll_cycles},
                               {"lastFetchCount", s.last_fetch_count},
                               {"sentMessages", s.sent_messages},
                               {"failures", s.failures},
                               {"reportsProcessed", s.reports_processed},
                               {"reportDBFailures", s.report_db_failures},
                               {"claimedInMemory", s.claimed_in_memory},
                               {"claimedRecovered", s.claimed_recovered},
                               {"validationFails", s.validation_fails},
                               {"paused", IsPaused()},
                               {"lastPollAt", TimeValue(last_poll_at_.load())},
                               {"lastClaimAt", TimeValue(last_claim_at_.load())},
                               {"lastSendAt", TimeValue(last_send_at_.load())},
                               {"lastReportAt", TimeValue(last_report_at_.load())},
                               {"lastReportDBUpdateAt", TimeValue(last_report_db_update_at_.load())},
                               {"lastReportDBFailureAt", TimeValue(last_report_db_failure_at_.load())},
                               {"reportRowsGone", s.report_rows_gone}});
}

}  // namespace agentx::poller
