// Poller: the relay loop of a single configured message table.
//
// Each gateway session runs Start() as its polling task: on a timer it
// selects waiting rows, claims them, maps and checks each one, sends it on
// the gateway stream and records the outcome (status column, or the state
// journal in the journal modes). Delivery reports come in through
// HandleReport() or HandleReports() from the gateway client's report workers. The poller is
// also a quiesce barrier: a pause stops new poll cycles, WaitIdle waits for
// the running one, Flush makes its writes and journal durable.
//
// Ownership: the poller owns its write batcher, state journal, claim map and
// row cache. The database handle and the gateway must outlive it; Close()
// must run after every Start() has returned (the destructor closes too).
//
// Threading: Start() runs on one task at a time; HandleReport() on any
// number of report workers at once; Snapshot(), the barrier methods, Pause,
// Resume and IsPaused from any thread. Locks: claimed_mu_ (also guarding
// cleared_since_fetch_) and row_cache_mu_
// are never held together nor across a database or journal call; the pause
// gate's lock is only taken for bookkeeping, never around row work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentx/batcher/batcher.h"
#include "agentx/client/gw_client.h"
#include "agentx/config/config.h"
#include "agentx/db/source_db.h"
#include "agentx/db/write_tracking.h"
#include "agentx/dbutil/dialect.h"
#include "agentx/fieldmap/mapper.h"
#include "agentx/journal/journal.h"
#include "agentx/pendingquery/pending_query.h"
#include "agentx/poller/job_pool.h"
#include "agentx/poller/table_lock.h"
#include "agentx/quiesce/barriers.h"
#include "agentx/quiesce/pause_gate.h"
#include "agentx/resender/resender.h"
#include "agentx/validator/validator.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/spin_before_sleep.h"
#include "base/timefmt.h"
#include "kvel/v1/kvel.pb.h"
#include "sqldb/sqldb.h"

namespace agentx::poller {

// What the poller needs of the gateway session client. GatewayOf adapts a
// GWClient; tests may supply their own.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual bool IsConnected() const = 0;
  // Blocks until the gateway acknowledged the message or refused it.
  virtual base::Status SendMessage(const kvel::v1::CanonicalMessage& msg) = 0;
  // The same without holding the caller: `done` runs once with what
  // SendMessage would return, on whichever thread learns the outcome (maybe
  // this one, before the call returns). It must be short and never wait for
  // the gateway. The default sends on the calling thread.
  using SendDone = std::function<void(base::Status)>;
  virtual void SendMessageAsync(const kvel::v1::CanonicalMessage& msg, SendDone done) { done(SendMessage(msg)); }
  // SendMessageAsync that also tells when the frame stopped waiting to be
  // written: `left` runs once, when the stream took the frame or, at the
  // latest, just before `done`. The default only knows the answer.
  using FrameLeft = std::function<void()>;
  virtual void SendMessageAsyncTracked(const kvel::v1::CanonicalMessage& msg, FrameLeft left, SendDone done) {
    SendMessageAsync(msg, [left = std::move(left), done = std::move(done)](base::Status sent) {
      left();
      done(std::move(sent));
    });
  }
  // Several SendMessageAsyncTracked in order, handed over together so that
  // their frames may go out as one run. Each message must live until the
  // call returns.
  struct TrackedSend {
    const kvel::v1::CanonicalMessage* msg = nullptr;
    FrameLeft left;
    SendDone done;
  };
  virtual void SendMessagesTracked(std::vector<TrackedSend> sends) {
    for (TrackedSend& s : sends) SendMessageAsyncTracked(*s.msg, std::move(s.left), std::move(s.done));
  }
  virtual bool SenderIdentityRequiredPerMessage() const = 0;
  virtual std::string SenderIdentityColumn() const = 0;
};

// `gw` must outlive the adapter.
std::shared_ptr<Gateway> GatewayOf(client::GWClient* gw);

// A private copy of a fetched row: column name (as the driver names it) to
// text, NULL as "".
using SourceRow = resender::RowMap;
using KakaoResender = resender::KakaoResender;
// The pending SELECT is built by its own module (the operator tools share
// it without linking the relay); the poller names its parts unqualified.
using pendingquery::BuildClaimedRowsQuery;
using pendingquery::BuildFetchPendingQueryAfter;
using pendingquery::BuildIntegerKeyPendingQueryAfter;
using pendingquery::BuildLockingPendingQueryAfter;
using pendingquery::BuildPendingKeysQueryAfter;
using pendingquery::ClaimedRows;
using pendingquery::EffectiveBatchSize;
using pendingquery::PendingQuery;
using pendingquery::ReadClaimedRows;
using pendingquery::SupportsPendingKeyset;
using pendingquery::SupportsPendingSkip;

// Counters and last-event times of one poller, read at one moment (each
// value on its own; they are not a consistent cut). Times are the zero time
// when the event never happened.
struct StatsSnapshot {
  int64_t poll_cycles = 0;
  int64_t sent_messages = 0;
  int64_t failures = 0;
  int64_t reports_processed = 0;
  int64_t report_db_failures = 0;
  int64_t claimed_recovered = 0;
  int64_t validation_fails = 0;
  int64_t last_fetch_count = 0;
  int claimed_in_memory = 0;
  base::Time last_poll_at{};
  base::Time last_claim_at{};
  base::Time last_send_at{};
  base::Time last_report_at{};
  base::Time last_report_db_update_at{};
  base::Time last_report_db_failure_at{};
  // Reports acknowledged although their row no longer exists in the table.
  int64_t report_rows_gone = 0;
};

// Seams and tuning for tests and benchmarks; defaults are production.
struct PollerOptions {
  journal::JournalOptions journal;
  int batcher_batch_size = batcher::kDefaultWritesPerTransaction;
  std::chrono::nanoseconds batcher_linger = batcher::kDefaultLinger;
  // Limit of one report application.
  std::chrono::nanoseconds report_timeout = std::chrono::seconds(5);
  // Journal modes: how long a report keeps retrying a clear record that its
  // journal could not write (a full disk), with backoff, before it is left
  // unacknowledged.
  std::chrono::nanoseconds report_journal_retry = std::chrono::seconds(10);
  // Journal modes: a "dispatched" record before each send, so that a
  // restart can give back at once the claims that never left. Off only to
  // measure what the record costs.
  bool record_dispatch = true;
  // Journal modes: the lock that keeps other agents off the table. NewPoller
  // makes the database's own when none is given; NewPollerWithSeams uses
  // none unless given.
  std::shared_ptr<TableLock> table_lock;
};

// The customer database as the poller uses it: single statements, and
// write transactions (batch claim and write batcher). Both must outlive the
// poller; db::SourceDB is both.
struct DBHandles {
  db::SourceDBClient* client = nullptr;
  db::WriteTxStarter* starter = nullptr;
};

class Poller final : public quiesce::PollerBarrier {
 public:
  ~Poller() override;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Runs the poll loop for the current gateway connection until ctx is done.
  // One Start at a time: the next session's call comes after this returned.
  void Start(const base::Context& ctx);

  // Stores a delivery outcome in the customer's table and forgets the
  // in-flight state of that key; success means the gateway may get its ack.
  // When the update matches nothing and a lookup by key finds no such row
  // (deleted or archived), the outcome is acked anyway, with a warning and
  // the report_rows_gone counter.
  base::Status HandleReport(const kvel::v1::ReportMessage& report);
  // The same for several reports at once, one outcome per report in order:
  // their writes share one gathering of the write batcher.
  std::vector<base::Status> HandleReports(std::span<const kvel::v1::ReportMessage> reports);

  StatsSnapshot Snapshot() const;

  // Closes the write batcher, then the journal; both errors joined. Call it
  // after the last Start returned; repeating it is harmless.
  base::Status Close();

  // --- Quiesce barrier ---
  base::Status AcquireGeneration(uint64_t generation) override;
  uint64_t BeginPause(std::string_view reason) override;
  void CommitGeneration() override;
  base::Status Flush(const base::Context& ctx) override;
  quiesce::Snapshot QuiesceSnapshot() override;
  void ReleaseGeneration() override;
  base::Status ResumeGeneration(uint64_t generation) override;
  base::Status WaitIdle(const base::Context& ctx, uint64_t generation) override;

  // A poll cycle or recovery pass runs inside a claim; refused while paused.
  bool BeginPollClaim();
  void EndPollClaim();
  void Pause(std::string_view reason) { (void)BeginPause(reason); }
  base::Status Resume();
  bool IsPaused() const { return pause_gate_.Paused(); }

  const config::Config& Config() const { return cfg_; }
  // The profile id plus ":" when the configuration lists sources, else "".
  const std::string& SourceSeqPrefix() const { return cfg_.source_seq_prefix; }

  // --- Building blocks, public for tests and the operator tools ---
  // The UPDATE of one report, its arguments, the row key and the status
  // value written.
  struct ReportUpdate {
    std::string query;
    std::vector<sqldb::Value> args;
    std::string key;
    std::string target_status;
  };
  base::Result<ReportUpdate> BuildReportUpdate(const kvel::v1::ReportMessage& report, base::Time now) const;
  std::string CustomerStatusValue(const kvel::v1::ReportMessage& report, bool success, std::string_view key) const;
  bool IsClaimed(std::string_view key) const;
  int ActiveClaimCount() const;
  // Status-column mode, before the first poll: rows already holding the
  // claimed value were left by another process, which may have died. They
  // are not returned to pending (only their owner could know they were not
  // sent), but they are never left unmentioned: one warning with their
  // count and key range. Nothing in the journal modes.
  void WarnClaimedLeftBehind(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Poller>> NewPollerWithSeams(
      const config::Config&, DBHandles, std::shared_ptr<Gateway>, std::shared_ptr<const fieldmap::Mapper>,
      std::shared_ptr<validator::Validator>, std::shared_ptr<KakaoResender>, base::log::Logger, PollerOptions);

  Poller(const config::Config& cfg, DBHandles db, std::shared_ptr<Gateway> gw,
         std::shared_ptr<const fieldmap::Mapper> mapper, std::shared_ptr<validator::Validator> validator,
         std::shared_ptr<KakaoResender> resender, base::log::Logger logger, PollerOptions opts);

  // A batch of fetched rows sharing one column list.
  struct FetchedRows {
    std::shared_ptr<const sqldb::Rows> rows;
    bool claimed = false;  // claimed already by the batch claim
  };
  struct PollOutcome {
    int fetched = 0;
    bool progressed = false;  // at least one row was claimed here
  };

  // fetch.cc
  bool UsesJournalPolicy() const { return journal_ != nullptr; }
  bool SupportsAtomicBatchClaim() const;
  base::Result<FetchedRows> FetchPendingForProcessing(const base::Context& ctx);
  // `keys_only`: the sequence column alone (the candidates of a claim,
  // which reads the rows themselves).
  // `skip`: keys passed over first (see BuildPendingKeysQueryAfter).
  base::Result<std::shared_ptr<const sqldb::Rows>> FetchPending(const base::Context& ctx, bool keys_only = false,
                                                                int skip = 0);
  // The locking claim of at most `limit` rows (batch_size when not given).
  base::Result<std::shared_ptr<const sqldb::Rows>> FetchAndClaimPendingAtomic(const base::Context& ctx, int limit = 0);
  // Asked with the number of rows a claim's locking read holds, before they
  // are set claimed; false rolls the claim back (nothing of it remains).
  using ClaimAdmission = std::function<bool(size_t)>;
  // One claim transaction: the locking read q, then its rows set claimed.
  // With `admit`, the claim waits for its consent; a claim rolled back on
  // its refusal returns no rows object (null).
  base::Result<std::shared_ptr<const sqldb::Rows>> ClaimLocked(const base::Context& ctx, const PendingQuery& q,
                                                               const ClaimAdmission& admit = nullptr);
  // The locking read of at most `limit` of `keys` still pending, skipping
  // rows locked elsewhere.
  PendingQuery CandidateClaimQuery(std::span<const std::string> keys, size_t limit) const;
  // Up to `want` rows claimed from the keys of plain page reads.
  base::Result<std::shared_ptr<const sqldb::Rows>> ClaimFromCandidates(const base::Context& ctx, int want);
  // The page read of ClaimFromCandidates: FetchPending, or its integer-key
  // form once a read showed the key column holds integers.
  base::Result<std::shared_ptr<const sqldb::Rows>> FetchCandidatePage(const base::Context& ctx);
  // One page read of FetchCandidatePage, `skip` keys past the cursor.
  base::Result<std::shared_ptr<const sqldb::Rows>> ReadCandidatePage(const base::Context& ctx, int skip);
  // The rest of the last page read was left because another agent works
  // it: the next page read passes over a page or more of keys.
  void NoteCandidatesAbandoned();
  bool IsPostgres() const;
  void AdvancePendingScanCursor(const std::string& previous, const sqldb::Rows& rows);
  base::Result<bool> ClaimPending(const base::Context& ctx, const std::string& key);
  base::Result<bool> UpdateStatusFrom(const base::Context& ctx, const std::string& key, const std::string& from,
                                      const std::string& to);
  // The same write handed to the batcher without waiting; `done` runs on the
  // batcher's answering thread (see DBWriteBatcher::ExecAsync).
  void UpdateStatusFromAsync(const base::Context& ctx, const std::string& key, const std::string& from,
                             const std::string& to, std::function<void(base::Result<bool>)> done);
  // ClaimPending for the status-column modes, without waiting.
  void ClaimPendingAsync(const base::Context& ctx, const std::string& key,
                         std::function<void(base::Result<bool>)> done);
  base::Result<bool> UpdateFailureFrom(const base::Context& ctx, const std::string& key, const std::string& from,
                                       const std::string& failed);
  base::Result<sqldb::ExecResult> ExecWrite(const base::Context& ctx, batcher::WriteMode mode, std::string_view query,
                                            sqldb::Args args);
  // ExecWrite, tried again (a few times, within ctx) when its gathering
  // failed on a deadlock or a serialization conflict with another agent.
  base::Result<sqldb::ExecResult> ExecWriteRetryingConflicts(const base::Context& ctx, batcher::WriteMode mode,
                                                             std::string_view query, sqldb::Args args);
  // Whether a write failed on a deadlock or serialization conflict.
  static bool IsWriteConflictError(const base::Error& err);
  static constexpr int kReportConflictAttempts = 4;
  static constexpr std::chrono::milliseconds kReportConflictBackoff{20};
  void RecoverClaimed(const base::Context& ctx);

  // Claim map and row cache.
  void MarkClaimed(const std::string& key);
  void ClearClaimed(const std::string& key);
  void RememberRow(const std::string& key, const sqldb::Rows& rows, size_t index);
  std::optional<SourceRow> CachedRow(const std::string& key) const;
  void ClearCachedRow(const std::string& key);
  base::Status ClearInFlight(const std::string& key);
  // ClearInFlight, tried again with backoff while the journal cannot write
  // (up to report_journal_retry).
  base::Status ClearInFlightRetrying(const std::string& key);
  // Journal modes: whether this poller may poll its table now, taking the
  // table lock when it does not hold it yet.
  bool HoldTableLock(const base::Context& ctx);

  // Journal steps (nothing without a journal).
  base::Status RecordJournalClaimed(const std::string& key);
  base::Status RecordJournalSent(const std::string& key, std::string_view msg_type_key);
  base::Status RecordJournalDispatched(const std::string& key);
  base::Status ClearJournal(const std::string& key);
  // Clears submitted together (one group where they fit); one result each.
  std::vector<base::Status> ClearJournalAll(const std::vector<std::string>& keys);
  // Claims in the journal's "claimed" state: not yet handed to the stream.
  int64_t UnsentClaimCount() const;
  void RestoreJournalClaims();

  // poller.cc
  // One read and its rows on the polling task (send_concurrency below 2).
  PollOutcome Poll(const base::Context& ctx);
  // pipeline.cc: reads and sends on the senders until the table has no full
  // page left, the run stops, the poller pauses, or `yield_at` passed (true
  // then when more rows are waiting).
  class Pipeline;
  bool RunPipeline(const base::Context& ctx, base::Clock::duration poll_timeout, base::Clock::time_point yield_at);
  // RunPipeline with page claims: plain page reads of candidate keys on the
  // polling task, claims of slices of them on the page claim threads.
  bool RunPageClaims(const base::Context& ctx, base::Clock::duration poll_timeout, base::Clock::time_point yield_at);
  // Rows one page claim asks for, and how many run at once. Two keep the
  // senders fed while a claim waits on the server; more only held locks
  // that other agents' claims then skipped, and cost every agent CPU.
  size_t PageClaimRows() const;
  int PageClaimsAtOnce() const;
  static constexpr int kPageClaimsAtOnce = 2;
  bool ProcessRowWithClaim(const base::Context& ctx, const sqldb::Rows& rows, size_t index, bool already_claimed,
                           std::atomic<int>& claimed, PendingCount* sent_writes, bool* taken);
  // A row's work is split at its send: PrepareRow claims (unless done
  // already), maps and checks the row and records its dispatch; the send
  // is the caller's; NoteAnswered and FinishRow take the gateway's answer.
  struct OutgoingRow {
    std::string key;
    kvel::v1::CanonicalMessage msg;
  };
  enum class RowStep : uint8_t {
    kStop,  // the run must stop (nothing of this row is in flight)
    kDone,  // handled without a send (skipped or written as failed)
    kSend,  // `out` is to be sent now; the key is shielded from recovery
  };
  RowStep PrepareRow(const base::Context& ctx, const sqldb::Rows& rows, size_t index, bool already_claimed,
                     std::atomic<int>& claimed, bool* taken, OutgoingRow* out);
  // The answer's bookkeeping in the claim map: cheap, takes only
  // claimed_mu_, so it may run on the thread that learned the answer.
  void NoteAnswered(const std::string& key, bool acked);
  // Whether FinishRow of this answer only hands work off (it may then run
  // on the answering thread): an acknowledgement outside the journal modes
  // with `sent_writes` given.
  bool FinishesWithoutWaiting(const base::Status& sent) const { return sent.has_value() && !UsesJournalPolicy(); }
  // What the answer comes to; false when the run must stop.
  bool FinishRow(const base::Context& ctx, const OutgoingRow& row, const base::Status& sent, PendingCount* sent_writes);
  std::string RowKey(const sqldb::Rows& rows, size_t index) const;
  // A key as the writes that name it bind it: an integer when the key
  // column was read as an integer column and the text is an integer
  // written the plain way (no sign, zero or space in front), so the
  // server compares numbers instead of converting text per row; otherwise
  // the text itself.
  sqldb::Value KeyArg(std::string_view key) const;
  // Learns the key column's kind from a read of the table.
  void NoteKeyKind(const sqldb::Rows& rows);
  // Returns claims of this poll that no worker processed to pending.
  // Polling task only (it resets the scan cursor).
  void ReleaseClaims(const std::vector<std::string>& keys);
  // The claimed-to-sent write of an acknowledged row. It runs on a context
  // of its own (the poll's may end any moment) and, when it fails, is handed
  // to the settle task, which retries it until it commits.
  void WriteSent(const std::string& key);
  // WriteSent without a waiting thread; counted in `pending` until done.
  void WriteSentAsync(const std::string& key, PendingCount* pending);
  void FinishWriteSent(const std::string& key, const base::Result<bool>& changed);

  // Acknowledged sends. From the ack until their sent record (status write,
  // or the journal's "sent_to_gateway") is durable, a key is in acked_:
  // recovery never returns it to pending, and the settle task retries the
  // record with backoff. Guarded by claimed_mu_.
  void Settle(const std::string& key, std::string msg_type_key);
  void SettleLoop(std::stop_token stop);
  // One attempt of a settle item; true when its record is durable.
  bool SettleOnce(const std::string& key, const std::string& msg_type_key);
  // Keys that a process ending now would leave in need of an operator or
  // a resend: every claim in the status-column modes, acknowledged sends
  // not yet recorded in the journal modes.
  int64_t HeldClaimCount() const;
  // Sets the claimed rows among `keys` back to pending, a chunk of rows per
  // write with a limit of its own; forgets the claims of every chunk that
  // committed. Returns the rows changed. Status-column modes only.
  int64_t ReturnToPending(const std::vector<std::string>& keys);
  // A send that certainly never reached the stream: its claim is given
  // back when the poll ends.
  void NoteUnsent(const std::string& key);
  // The first selected column (or else message field) whose text is not
  // UTF-8: such a row can never be sent.
  std::optional<std::string> InvalidUTF8Column(const fieldmap::Row& row, const kvel::v1::CanonicalMessage& msg) const;
  bool MarkClaimedFailed(const base::Context& ctx, const std::string& key, std::string_view reason);
  std::string GatewaySourceSeq(const std::string& key) const;
  int SendConcurrency() const;
  void LogStats() const;
  void LogStatusSnapshot() const;

  // report.cc
  std::string RawSourceSeq(const std::string& source_seq) const;
  std::string StandardMsgTypeForSeq(std::string_view key) const;
  base::Status HandleFailoverReport(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                    const ReportUpdate& u);
  // A report whose row is proven absent: warned, counted and acknowledged.
  bool FailoverDue(const kvel::v1::ReportMessage& report) const;
  // What a report's write came to: settles the row or says why not.
  base::Status FinishReport(const base::Context& ctx, const kvel::v1::ReportMessage& report, const ReportUpdate& u,
                            base::Result<sqldb::ExecResult> res);
  base::Status SettleVanishedReport(const kvel::v1::ReportMessage& report, const ReportUpdate& u);
  // A report written into its row: the journal's claim is cleared.
  base::Status SettleAppliedReport(const kvel::v1::ReportMessage& report, const ReportUpdate& u, int64_t rows_affected);
  void RecordReportDBFailure(const kvel::v1::ReportMessage* report, std::string_view key,
                             std::string_view target_status, const base::Error& err);
  base::Result<bool> ReportRowGone(const base::Context& ctx, const std::string& key);

  // The columns a report writes, in the statement's order, and where each
  // value comes from. The text depends only on whether the report carries a
  // telco and a report time, so the four forms are worked out once.
  enum class ReportValue : uint8_t { kStatus, kResultCode, kTelco, kSendTime, kRecvTime };
  struct ReportForm {
    std::string query;  // empty when no column is mapped
    std::vector<ReportValue> values;
  };
  const ReportForm& ReportFormFor(bool telco, bool report_time) const;

  // Fixed after construction.
  const config::Config cfg_;
  db::SourceDBClient* const source_db_;
  db::WriteTxStarter* const tx_starter_;
  const std::shared_ptr<Gateway> gw_;
  const std::shared_ptr<const fieldmap::Mapper> mapper_;
  const dbutil::SQLDialect dialect_;
  const base::log::Logger logger_;
  const std::shared_ptr<validator::Validator> validator_;
  const std::shared_ptr<KakaoResender> resender_;
  const PollerOptions opts_;
  const bool has_row_cache_;
  const std::string status_col_, seq_col_, result_code_col_;
  // The guarded status change of one row (to, key, from), written on the
  // thread that reads acknowledgements for every row sent: built once.
  const std::string status_update_sql_;
  // What the row cache keeps of a row: the message-type column, the one
  // value a report may need when the journal has no type for its key.
  const std::string msg_type_col_;

  mutable std::once_flag report_forms_once_;
  mutable ReportForm report_forms_[4];

  mutable std::mutex row_cache_mu_;
  std::map<std::string, SourceRow, std::less<>> row_cache_;
  mutable std::mutex claimed_mu_;
  [[no_unique_address]] base::SpinBeforeSleep claimed_mu_spins_{claimed_mu_};
  std::map<std::string, base::Time, std::less<>> claimed_at_;
  // Journal modes: keys cleared since the current fetch began. The rows of a
  // fetch stay pending in the table until their report, so a report applied
  // between the SELECT and the journal claim would otherwise let the row be
  // claimed and sent a second time. Reset at each fetch (one fetch at a time).
  std::set<std::string, std::less<>> cleared_since_fetch_;  // guarded by claimed_mu_
  std::set<std::string, std::less<>> acked_;                // guarded by claimed_mu_
  // Keys whose send is waiting for the gateway's answer: recovery leaves
  // them alone however old their claim. Today recovery runs on the polling
  // task between polls, never beside a send of its own poller; this keeps
  // that true should the two ever overlap (a claimed_max_age shorter than
  // the acknowledgement wait must not put a row in flight back to pending).
  std::set<std::string, std::less<>> sending_;  // guarded by claimed_mu_

  // Sent records waiting for another try (see acked_), by key.
  struct SettleItem {
    std::string msg_type_key;
    std::chrono::nanoseconds backoff{};
    std::chrono::steady_clock::time_point due{};
  };
  std::mutex settle_mu_;
  std::condition_variable_any settle_cv_;
  std::map<std::string, SettleItem, std::less<>> settle_;  // guarded by settle_mu_
  int settle_busy_ = 0;                                    // attempts running; guarded by settle_mu_
  std::jthread settle_thread_;

  std::mutex unsent_mu_;
  std::vector<std::string> unsent_;  // guarded by unsent_mu_

  std::unique_ptr<journal::StateJournal> journal_;
  std::shared_ptr<TableLock> table_lock_;  // journal modes; polling task and Close only
  bool table_lock_held_ = false;           // polling task only
  std::chrono::steady_clock::time_point next_lock_error_log_{};
  std::unique_ptr<batcher::DBWriteBatcher> write_batcher_;
  std::string pending_scan_cursor_;  // polling task only
  // Page claims: keys of the last page read, the next one to look at, and
  // the scan cursor that read left (polling task only).
  std::vector<std::string> candidates_;
  size_t candidate_pos_ = 0;
  std::string candidates_cursor_;
  // Pages the next page read passes over (see NoteCandidatesAbandoned),
  // and whether it is to (polling task only).
  int skip_pages_ = 0;
  bool skip_due_ = false;
  // Keys were left behind the scan cursor since the scan last started over
  // (polling task only).
  bool left_behind_ = false;
  // Whether the page reads may use the integer-key form: unknown until a
  // read shows the key column's kind, off for good after that form failed.
  enum class KeyForm : uint8_t { kUnknown, kInteger, kPlain };
  KeyForm key_form_ = KeyForm::kUnknown;
  // The key column was last read as an integer column (any thread).
  std::atomic<bool> integer_keys_{false};
  JobPool* row_jobs_ = nullptr;  // set by Start for its own duration
  // The workers of the pipeline, kept for a whole Start (send_concurrency
  // of 2 or more); see SendWorkers.
  JobPool* sender_jobs_ = nullptr;
  // The threads of the pipeline's page claims (set by Start when the
  // pipeline claims pages).
  JobPool* page_claim_jobs_ = nullptr;
  int SendWorkers() const;

  // Pause barrier: a poll claim is a unit of work of the gate.
  static quiesce::PauseGate::Texts PauseTexts();
  quiesce::PauseGate pause_gate_{PauseTexts()};
  std::atomic<bool> journal_flushed_{false};

  std::atomic<int64_t> poll_count_{0}, sent_count_{0}, fail_count_{0}, report_count_{0}, report_db_fail_{0},
      recovery_count_{0}, validate_fail_{0}, report_rows_gone_{0};
  std::atomic<int64_t> last_poll_at_{0}, last_claim_at_{0}, last_send_at_{0}, last_report_at_{0},
      last_report_db_update_at_{0}, last_report_db_failure_at_{0};
  std::atomic<int64_t> last_fetch_count_{0};
  std::atomic<bool> closed_{false};
};

// Builds the poller of one profile: dialect, write batcher (500 writes,
// 1 ms linger) and, in a journal mode, the state journal with its active
// claims restored ("state journal 초기화 실패: ..." when it cannot be
// opened). `db` and `gw` must outlive the poller. The validator and the
// resender are optional.
base::Result<std::unique_ptr<Poller>> NewPoller(const config::Config& cfg, db::SourceDB* db, client::GWClient* gw,
                                                std::shared_ptr<const fieldmap::Mapper> mapper,
                                                std::shared_ptr<validator::Validator> validator,
                                                std::shared_ptr<KakaoResender> resender, base::log::Logger logger,
                                                PollerOptions opts = {});

// The same over any database handles and gateway (tests, benchmarks).
base::Result<std::unique_ptr<Poller>> NewPollerWithSeams(const config::Config& cfg, DBHandles db,
                                                         std::shared_ptr<Gateway> gw,
                                                         std::shared_ptr<const fieldmap::Mapper> mapper,
                                                         std::shared_ptr<validator::Validator> validator,
                                                         std::shared_ptr<KakaoResender> resender,
                                                         base::log::Logger logger, PollerOptions opts = {});

// The standard type key of a sent message's gateway type ("sms" for 0 and
// for anything outside 0..9).
std::string MsgTypeKey(int msg_type);

// "" when `code` is nine ASCII digits, else the operator-facing reason.
std::optional<std::string> CheckSenderIdentityCode(std::string_view code);

}  // namespace agentx::poller
