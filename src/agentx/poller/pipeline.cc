// The continuous relay of a busy table. The polling task reads (and, with
// page claims, claims) rows while the rows read before are still waiting
// for their acknowledgements; a fixed set of workers takes them in order.
// Nothing waits for the last acknowledgement of one page before the next
// read: a page only has to be nearly handed out.
//
// A worker's part of a row ends with handing its frame to the gateway
// client; the send then waits without a thread. A worker finding several
// claimed rows waiting takes a few at once and hands their frames over
// together, which the stream writes with one flush instead of one each. At
// most `window` rows are between being taken and being done, whatever the
// number of workers. An acknowledgement outside the journal modes is
// finished on the thread that received it (claim map, sent write handed to
// the batcher); any other answer goes to a queue the workers empty before
// they take new rows.
//
// How far ahead of the senders rows are claimed is what a crash can strand
// in the claimed state, so it is kept to about one round of the senders.
// Per-row claims are submitted at most `window` rows ahead of the row being
// taken. Page claims run as several transactions at once, each on its own
// slice of the keys a plain page read found. A claim first locks its rows
// (the slow part under load), which strands nothing: the server rolls the
// transaction back when the connection drops. Only then does it wait at the
// gate, and sets them claimed and commits. So the locking reads overlap
// with each other and with the senders, and only the writes are paced by
// the senders.
//
// The gate counts every row a crash would leave claimed and never sent:
// the rows not yet taken, those of claims being written, and those taken
// whose frame the stream has not taken yet. A claim passes while these and
// its own rows fit in two windows. Frames normally go out as soon as their
// rows are taken, so in steady state claims run up to a further round
// ahead and the senders find rows waiting whenever a slot frees; when the
// stream stops taking frames, the taken rows fill the difference and the
// claims stop at the same two windows.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "agentx/poller/poller.h"
#include "base/spin_before_sleep.h"
#include "base/sync.h"

namespace agentx::poller {
namespace {

int64_t PipelineNowNanos() { return base::UnixNanos(base::Now()); }

}  // namespace

class Poller::Pipeline {
 public:
  using ClaimOutcome = std::optional<base::Result<bool>>;

  // One read's rows. Every row is handled once by one sender; the page is
  // dropped as soon as its last row was handled.
  struct Page {
    FetchedRows batch;
    base::Context ctx;  // the read's deadline; ends early when the run stops
    base::CancelFunc cancel;
    // The same deadline for its claims, which a stopping run leaves to
    // finish: a claim cut short has an unknown outcome and would be held
    // until recovery instead of being given back at once.
    base::Context claim_ctx;
    base::CancelFunc claim_cancel;
    size_t first = 0;  // ordinal of its first row in the run
    size_t n = 0;
    // Per-row claims: each row's answer (nullopt: never started).
    std::unique_ptr<base::ResultSlot<ClaimOutcome>[]> outcomes;
    std::unique_ptr<char[]> taken;  // written by the row's sender only
    std::atomic<int> claimed{0};
    size_t handled = 0;  // guarded by the pipeline's mu_
  };

  Pipeline(Poller& p, const base::Context& ctx, JobPool& senders, size_t workers, JobPool* claim_jobs, size_t window,
           JobPool* page_claim_jobs = nullptr)
      : p_(p),
        senders_(senders),
        claim_jobs_(claim_jobs),
        page_claim_jobs_(page_claim_jobs),
        window_(std::max<size_t>(1, window)),
        strand_cap_(2 * window_),
        workers_(std::clamp<size_t>(workers, 1, window_)),
        room_wake_(std::max<size_t>(1, window_ / 8)),
        cork_(std::max<size_t>(1, window_ / 4)),
        lazy_(page_claim_jobs != nullptr),
        help_at_(lazy_ ? std::max<size_t>(1, window_ / 2) : kHelpAt) {
    auto [rctx, cancel] = base::WithCancel(ctx);
    ctx_ = rctx;
    cancel_ = cancel;
  }
  ~Pipeline() { Finish(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  const base::Context& Context() const { return ctx_; }

  // Polling task: hands a read's rows to the senders.
  // `committed`: rows of a page claim that were counted as committing.
  std::shared_ptr<Page> Add(FetchedRows batch, base::Context page_ctx, base::CancelFunc cancel, base::Context claim_ctx,
                            base::CancelFunc claim_cancel, size_t committed = 0) {
    auto page = std::make_shared<Page>();
    page->claim_ctx = std::move(claim_ctx);
    page->claim_cancel = std::move(claim_cancel);
    page->n = batch.rows->rows.size();
    page->batch = std::move(batch);
    page->ctx = std::move(page_ctx);
    page->cancel = std::move(cancel);
    page->taken.reset(new char[page->n]());
    if (!page->batch.claimed) page->outcomes.reset(new base::ResultSlot<ClaimOutcome>[page->n]);
    size_t start = 0;
    {
      std::lock_guard lk(mu_);
      committing_ -= committed;
      page->first = added_;
      added_ += page->n;
      pages_.push_back(page);
      // Workers join as rows come, up to their number; they stay until the
      // run ends. A run that finds nothing wakes none of them.
      if (!lazy_) {
        const size_t wanted = std::min(workers_, added_ - handled_);
        if (wanted > started_) start = wanted - started_;
        started_ += start;
        if (idle_workers_ > 0) rows_cv_.notify_one();
      } else if (page->n > 0) {
        // Claimed rows cost their worker only the mapping and the frame:
        // one worker takes a small page alone, and another joins only when
        // rows pile up (a trickle then wakes one thread per page, not one
        // per row).
        if (started_ == 0) {
          start = 1;
          ++started_;
        } else if (CanTakeLocked()) {
          WakeWorkerLocked();
        }
        if (HelpWantedLocked()) start += HelpLocked();
      }
    }
    for (size_t w = 0; w < start; ++w) senders_.Submit([this] { Work(); });
    return page;
  }

  // Polling task: waits until at most `backlog` rows are still to be taken
  // by a sender. False when the run stopped first.
  bool WaitBacklog(size_t backlog) {
    return WaitFor([&] { return added_ - next_ <= backlog; });
  }
  // Polling task: waits until every row added was handled.
  bool WaitHandled() {
    return WaitFor([&] { return handled_ == added_; });
  }
  // Polling task: waits until every row added has its claim answered.
  bool WaitClaimsAnswered() {
    if (!WaitBacklog(0)) return false;
    if (claim_jobs_ != nullptr) claim_jobs_->Wait();
    return !Stopped();
  }

  size_t Backlog() {
    std::lock_guard lk(mu_);
    return added_ - next_;
  }

  // Polling task: waits until fewer than `most` page claims run and the
  // gate could let one more through. False when the run stopped first.
  bool WaitClaimRoom(size_t most) {
    return WaitFor([&] { return page_claims_running_ < most && added_ - next_ + committing_ < strand_cap_; });
  }
  // Polling task: waits until no page claim runs (also when stopped).
  void WaitPageClaims() { page_claims_.Wait(); }
  // Whether no claimed row waits, no claim is under way and every taken
  // row's frame has left: the senders have caught up with the table.
  bool CaughtUp() {
    std::lock_guard lk(mu_);
    return page_claims_running_ == 0 && StrandableLocked() == 0;
  }
  size_t StrandCap() const { return strand_cap_; }
  // Rows all page claims of the run committed so far.
  size_t PageClaimed() {
    std::lock_guard lk(mu_);
    return page_claimed_;
  }
  // Page claims that got fewer rows than keys they were given: the others
  // were taken or are held elsewhere (another agent works the same page).
  size_t ShortClaims() {
    std::lock_guard lk(mu_);
    return short_claims_;
  }
  // Whether a page claim failed (its error was logged): the run ends.
  bool PageClaimFailed() {
    std::lock_guard lk(mu_);
    return page_claim_failed_;
  }

  // Polling task: claims what it can of `keys` on a claim thread (or on
  // this one when `here`) and hands the rows to the senders. `limit` bounds
  // each read and each claim's wait for its commit.
  void StartPageClaim(std::vector<std::string> keys, base::Clock::duration limit, bool here = false) {
    uint64_t seq = 0;
    {
      std::lock_guard lk(mu_);
      ++page_claims_running_;
      seq = claims_started_++;
    }
    page_claims_.Add();
    if (here) {
      RunPageClaim(seq, keys, limit);
      page_claims_.Done();
      return;
    }
    page_claim_jobs_->Submit([this, keys = std::move(keys), limit, seq] {
      RunPageClaim(seq, keys, limit);
      page_claims_.Done();
    });
  }

  bool Stopped() {
    std::lock_guard lk(mu_);
    return stopped_ || ctx_.Done();
  }

  // Polling task: no further rows. Waits until the senders handled every
  // row added (or stopped), and until every claim and sent write handed off
  // has its answer; then gives back the claims no sender used, and the
  // claims of sends that certainly never left.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    // A page claim still running either commits into a page the senders
    // take or is rolled back; none is left behind the senders' exit.
    page_claims_.Wait();
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    rows_cv_.notify_all();
    senders_.Wait();
    if (claim_jobs_ != nullptr) claim_jobs_->Wait();
    handed_off_.Wait();
    sent_writes_.Wait();
    std::vector<std::string> release = std::move(release_);
    for (const auto& page : pages_) {
      Unused(*page, &release);
      page->cancel();
      page->claim_cancel();
    }
    pages_.clear();
    cancel_();
    p_.ReleaseClaims(release);
    std::vector<std::string> unsent;
    {
      std::lock_guard lk(p_.unsent_mu_);
      unsent.swap(p_.unsent_);
    }
    p_.ReleaseClaims(unsent);
  }

 private:
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu_);
    waiting_ = [&] { return pred(); };
    const bool ok = base::WaitWithContext(lk, room_cv_, ctx_, [&] { return stopped_ || pred(); });
    waiting_ = nullptr;
    return ok && !stopped_;
  }

  // Under mu_: wakes the polling task when what it waits for came true.
  void WakePollingTask() {
    if (waiting_ && waiting_()) room_cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      room_cv_.notify_one();
      gate_cv_.notify_all();
    }
    cancel_();
    rows_cv_.notify_all();
  }

  // Claims of a page that its senders did not use: still ours to give back.
  void Unused(const Page& page, std::vector<std::string>* out) const {
    for (size_t i = 0; i < page.n; ++i) {
      if (page.taken[i]) continue;
      bool held = page.batch.claimed;
      if (page.outcomes) {
        auto out_i = page.outcomes[i].WaitFor(std::chrono::nanoseconds::zero());
        held = out_i && *out_i && **out_i && ***out_i;
      }
      if (held) out->push_back(p_.RowKey(*page.batch.rows, i));
    }
  }

  std::shared_ptr<Page> PageOf(size_t ordinal) const {
    for (const auto& page : pages_) {
      if (ordinal >= page->first && ordinal < page->first + page->n) return page;
    }
    return nullptr;
  }

  // Submits the per-row claims up to (not including) ordinal `upto`.
  void Feed(size_t upto) {
    std::vector<std::pair<std::shared_ptr<Page>, size_t>> due;
    {
      std::lock_guard lk(mu_);
      upto = std::min(upto, added_);
      for (; fed_ < upto; ++fed_) {
        auto page = PageOf(fed_);
        if (page && page->outcomes) due.emplace_back(page, fed_ - page->first);
      }
    }
    for (auto& [page, i] : due) {
      const std::string key = p_.RowKey(*page->batch.rows, i);
      if (claim_jobs_ == nullptr) {
        if (page->ctx.Done()) {
          page->outcomes[i].Set(std::nullopt);
          continue;
        }
        handed_off_.Add();
        p_.ClaimPendingAsync(page->claim_ctx, key, [this, page, i](base::Result<bool> r) {
          page->outcomes[i].Set(std::move(r));
          handed_off_.Done();
        });
        continue;
      }
      claim_jobs_->Submit([this, page, i, key] {
        if (page->ctx.Done()) {
          page->outcomes[i].Set(std::nullopt);
          return;
        }
        page->outcomes[i].Set(p_.ClaimPending(page->claim_ctx, key));
      });
    }
  }

  // Page claims keep the order they were started in (the order of their
  // keys): they are let through to be written, and their rows are handed
  // to the senders, one after the other. Every claim passes each turn once,
  // whatever became of it; a turn passed ahead of time is kept until the
  // claims before it passed theirs.
  struct Turn {
    uint64_t next = 0;
    std::set<uint64_t> early;
  };
  // Under mu_.
  void PassTurnLocked(Turn& t, uint64_t seq) {
    if (seq != t.next) {
      t.early.insert(seq);
      return;
    }
    ++t.next;
    while (!t.early.empty() && *t.early.begin() == t.next) {
      t.early.erase(t.early.begin());
      ++t.next;
    }
    gate_cv_.notify_all();
  }

  // Under mu_: the rows a crash now would leave claimed and unsent (see
  // the top of this file).
  size_t StrandableLocked() const { return added_ - next_ + committing_ + unwritten_.load(); }
  // Under mu_: whether a claim of n rows fits beside them. A claim larger
  // than the gate allows (never asked for) goes alone.
  bool FitsLocked(size_t n) const {
    const size_t ahead = StrandableLocked();
    return ahead + n <= strand_cap_ || ahead == 0;
  }

  // Under mu_: wakes the claims at the gate when the one whose turn it is
  // now fits.
  void WakeGateLocked() {
    auto it = gate_waiting_.find(admit_turn_.next);
    if (it == gate_waiting_.end()) return;
    if (FitsLocked(it->second)) gate_cv_.notify_all();
  }

  // A taken row's frame is no longer waiting to be written (or the row
  // needs no send): it no longer counts at the gate. Any thread, no lock
  // held. A claim at the gate registers before it looks at the count, so
  // either it sees this decrement or this sees it waiting.
  void FrameLeft() {
    unwritten_.fetch_sub(1);
    if (gate_waiters_.load() == 0) return;
    std::lock_guard lk(mu_);
    WakeGateLocked();
  }

  // A claim holding n rows locked: waits for its turn and until they fit
  // at the gate. False (the claim is rolled back) when the run stops or
  // `ctx` ends first.
  bool AdmitCommit(uint64_t seq, size_t n, const base::Context& ctx, bool short_claim) {
    std::unique_lock lk(mu_);
    if (short_claim) ++short_claims_;
    gate_waiting_[seq] = n;
    gate_waiters_.fetch_add(1);
    const bool ok = base::WaitWithContext(lk, gate_cv_, ctx, [&] {
      if (stopped_) return true;
      return admit_turn_.next == seq && FitsLocked(n);
    });
    gate_waiters_.fetch_sub(1);
    gate_waiting_.erase(seq);
    PassTurnLocked(admit_turn_, seq);
    if (!ok || stopped_) return false;
    committing_ += n;
    return true;
  }

  void RunPageClaim(uint64_t seq, const std::vector<std::string>& keys, base::Clock::duration limit) {
    // The page's context ends early when the run stops; the claim's own
    // runs to its answer (see RunPipeline), but a claim not yet written is
    // simply rolled back then.
    auto [pctx, pcancel] = base::WithTimeout(ctx_, limit);
    auto [cctx, ccancel] = base::WithTimeout(base::WithoutCancel(ctx_), limit);
    size_t admitted = 0;
    bool at_gate = false;
    const PendingQuery q = p_.CandidateClaimQuery(keys, keys.size());
    auto rows = p_.ClaimLocked(cctx, q, [&](size_t n) {
      at_gate = true;
      // Known as short as soon as its rows are locked: a claim after this
      // one may end before it, and the next one is started knowing this.
      if (!AdmitCommit(seq, n, pctx, n < keys.size())) return false;
      admitted = n;
      return true;
    });
    std::unique_lock lk(mu_);
    // Its transaction is over: the next claim may start while this one
    // waits for the claims before it to hand their rows over.
    --page_claims_running_;
    WakePollingTask();
    if (!at_gate && rows && *rows != nullptr && (*rows)->rows.size() < keys.size()) ++short_claims_;
    if (!at_gate) PassTurnLocked(admit_turn_, seq);
    if (!rows || *rows == nullptr || (*rows)->rows.empty()) {
      const bool failed = !rows && !pctx.Done();
      committing_ -= admitted;
      if (failed) page_claim_failed_ = true;
      PassTurnLocked(add_turn_, seq);
      WakeGateLocked();
      WakePollingTask();
      lk.unlock();
      if (failed) p_.logger_.Warn("폴링 조회 실패", {{"error", rows.error()}});
      pcancel();
      ccancel();
      return;
    }
    const size_t n = (*rows)->rows.size();
    page_claimed_ += n;
    // The claims before this one were let through first: each is being
    // written or has ended, so this wait is short.
    gate_cv_.wait(lk, [&] { return add_turn_.next == seq; });
    lk.unlock();
    p_.logger_.Debug("미처리 메시지 조회", {{"count", static_cast<int64_t>(n)}});
    Add(FetchedRows{*rows, true}, pctx, pcancel, cctx, ccancel, admitted);
    lk.lock();
    PassTurnLocked(add_turn_, seq);
  }

  // An answered send whose finishing may wait (a database or journal
  // write): left to the workers.
  struct Answer {
    std::shared_ptr<Page> page;
    std::shared_ptr<OutgoingRow> row;
    base::Status sent;
  };

  // Rows taken by a worker and not yet done (being prepared, in flight, or
  // answered and not yet finished).
  size_t BusyLocked() const { return next_ - handled_; }
  // Under mu_: whether enough rows wait to be taken, and enough slots are
  // free, for another worker to be worth its wake-up. With claimed pages
  // that is half a window of each: claims now keep more than a window of
  // rows waiting whenever the senders are busy, and a worker woken for the
  // one slot an acknowledgement freed would find it taken by the worker
  // already running.
  bool HelpWantedLocked() const {
    if (!CanTakeLocked() || added_ - next_ < help_at_) return false;
    return window_ - BusyLocked() >= (lazy_ ? help_at_ : kHelpAt);
  }
  // Under mu_: wakes an idle worker, or else counts one more to be started
  // (the caller submits it after releasing mu_); returns how many to start.
  size_t HelpLocked() {
    if (idle_workers_ > 0) {
      WakeWorkerLocked();
      return 0;
    }
    if (!lazy_ || started_ >= workers_) return 0;
    ++started_;
    return 1;
  }
  bool CanTakeLocked() const { return !stopped_ && next_ < added_ && BusyLocked() < window_; }
  // Under mu_: whether rows wait and enough slots are free that an idle
  // worker should come for them. Only once a few slots are free: a worker
  // then fills them in one go instead of waking for every acknowledgement
  // (fewer are taken by a worker lingering on the rows, see Work). The
  // workers already being woken will take what a worker takes at once
  // (a cork of claimed rows, else one row), so only the slots beyond those
  // count.
  bool RoomWantedLocked() const {
    return CanTakeLocked() && window_ - BusyLocked() >= room_wake_ + waking_ * (lazy_ ? cork_ : 1);
  }
  // Under mu_: wakes an idle worker unless every idle one has been woken
  // already and is still on its way. A wake-up costs the waker a system
  // call and the woken thread a switch; waking the same sleepers again for
  // every acknowledgement of a burst only brings more of them to find the
  // rows taken.
  void WakeWorkerLocked() {
    if (idle_workers_ <= waking_) return;
    ++waking_;
    rows_cv_.notify_one();
  }

  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!answers_.empty()) {
        Answer a = std::move(answers_.front());
        answers_.pop_front();
        lk.unlock();
        if (!p_.FinishRow(a.page->ctx, *a.row, a.sent, &sent_writes_)) Stop();
        RowDone(std::move(a.page));
        lk.lock();
        continue;
      }
      if (CanTakeLocked()) {
        // Claimed rows: the worker takes a few of those waiting at once and
        // hands their frames over together, so they go out with one flush.
        const size_t first = next_;
        const size_t n = lazy_ ? std::min({cork_, added_ - next_, window_ - BusyLocked()}) : 1;
        next_ += n;
        if (lazy_) unwritten_.fetch_add(n);
        std::vector<std::shared_ptr<Page>> pages;
        pages.reserve(n);
        for (size_t i = 0; i < n; ++i) pages.push_back(PageOf(first + i));
        WakePollingTask();
        WakeGateLocked();
        // Another worker helps when a good deal more can be taken.
        const size_t help = HelpWantedLocked() ? HelpLocked() : 0;
        lk.unlock();
        for (size_t w = 0; w < help; ++w) senders_.Submit([this] { Work(); });
        Begin(std::move(pages), first);
        lk.lock();
        continue;
      }
      // Every row taken is done, and no further one will be taken.
      if (BusyLocked() == 0 && (stopped_ || (closed_ && next_ >= added_))) return;
      ++idle_workers_;
      if (next_ < added_ && !stopped_ && !lingering_) {
        // Rows wait for slots. Acknowledgements wake a worker only once a
        // few slots are free; should the other sends stay unanswered, the
        // fewer slots left free are taken after a short while all the same.
        lingering_ = true;
        rows_cv_.wait_for(lk, kSlotLinger);
        lingering_ = false;
      } else {
        rows_cv_.wait(lk);
      }
      --idle_workers_;
      if (waking_ > 0) --waking_;
    }
  }

  // A worker's part of the rows from ordinal `first` on (one page each):
  // each row up to its send, then the sends together, left running.
  void Begin(std::vector<std::shared_ptr<Page>> pages, size_t first) {
    std::vector<std::shared_ptr<OutgoingRow>> rows;  // the messages outlive the hand-over
    std::vector<Gateway::TrackedSend> sends;
    rows.reserve(pages.size());
    sends.reserve(pages.size());
    for (size_t k = 0; k < pages.size(); ++k) {
      std::shared_ptr<Page> page = pages[k];
      std::shared_ptr<OutgoingRow> row = Prepare(std::move(pages[k]), first + k);
      if (!row) continue;
      auto answered = [this, page = std::move(page), row](base::Status sent) mutable {
        Answered(std::move(page), std::move(row), std::move(sent));
      };
      rows.push_back(row);
      sends.push_back(Gateway::TrackedSend{&row->msg, [this] { FrameLeft(); }, std::move(answered)});
    }
    if (sends.empty()) return;
    // Per-row claims: nothing counts at the gate.
    if (!lazy_) {
      for (Gateway::TrackedSend& send : sends) p_.gw_->SendMessageAsync(*send.msg, std::move(send.done));
      return;
    }
    // Page claims: each row counts at the gate until its frame left.
    if (sends.size() == 1) {
      Gateway::TrackedSend& send = sends.front();
      return p_.gw_->SendMessageAsyncTracked(*send.msg, std::move(send.left), std::move(send.done));
    }
    p_.gw_->SendMessagesTracked(std::move(sends));
  }

  // One row: its claim's answer (per-row claims), then the row up to its
  // send; the row to send, or nothing when it was handled without one.
  std::shared_ptr<OutgoingRow> Prepare(std::shared_ptr<Page> page, size_t ordinal) {
    if (!page) return NotSent(nullptr);
    const size_t i = ordinal - page->first;
    if (page->ctx.Done()) {
      Stop();
      return NotSent(std::move(page));
    }
    const sqldb::Rows& rows = *page->batch.rows;
    bool pre_claimed = page->batch.claimed;
    if (page->outcomes) {
      Feed(ordinal + window_ + 1);
      ClaimOutcome out = *page->outcomes[i].Wait(base::Context::Background());
      if (!out) return NotSent(std::move(page));
      const std::string key = p_.RowKey(rows, i);
      if (!*out) {
        p_.logger_.Warn("claimed 갱신 실패", {{"seq", key}, {"error", out->error()}});
        p_.fail_count_.fetch_add(1);
        return NotSent(std::move(page));
      }
      if (!**out) {
        p_.logger_.Debug("다른 프로세스가 이미 점유한 row 스킵", {{"seq", key}});
        return NotSent(std::move(page));
      }
      p_.MarkClaimed(key);
      p_.last_claim_at_.store(PipelineNowNanos());
      pre_claimed = true;
    }
    auto row = std::make_shared<OutgoingRow>();
    bool taken = false;
    const RowStep step = p_.PrepareRow(page->ctx, rows, i, pre_claimed, page->claimed, &taken, row.get());
    page->taken[i] = taken;
    if (step != RowStep::kSend) {
      if (step == RowStep::kStop) Stop();
      return NotSent(std::move(page));
    }
    return row;
  }

  // A taken row that needs no send after all.
  std::shared_ptr<OutgoingRow> NotSent(std::shared_ptr<Page> page) {
    if (lazy_) FrameLeft();
    RowDone(std::move(page));
    return nullptr;
  }

  // The gateway's answer, on whichever thread learned it.
  void Answered(std::shared_ptr<Page> page, std::shared_ptr<OutgoingRow> row, base::Status sent) {
    p_.NoteAnswered(row->key, sent.has_value());
    // The hand-off waits only when the batcher's queue is full; far below
    // that, it is safe on a thread that must never wait for the database.
    if (p_.FinishesWithoutWaiting(sent) && sent_writes_.Count() < kInlineSentWrites) {
      (void)p_.FinishRow(page->ctx, *row, sent, &sent_writes_);
      return RowDone(std::move(page));
    }
    std::lock_guard lk(mu_);
    answers_.push_back(Answer{std::move(page), std::move(row), std::move(sent)});
    WakeWorkerLocked();
  }

  // One row is done with. The pipeline may be gone as soon as mu_ is
  // released here (the last row of a finishing run), so every wake-up is
  // given under it.
  void RowDone(std::shared_ptr<Page> page) {
    std::shared_ptr<Page> done;
    {
      std::lock_guard lk(mu_);
      ++handled_;
      if (page && ++page->handled == page->n) {
        Unused(*page, &release_);
        pages_.erase(std::find(pages_.begin(), pages_.end(), page));
        done = page;
      }
      WakePollingTask();
      if (BusyLocked() == 0 && (stopped_ || closed_)) {
        rows_cv_.notify_all();
      } else if (RoomWantedLocked()) {
        WakeWorkerLocked();
      }
    }
    if (done) {
      done->cancel();
      done->claim_cancel();
    }
  }

  Poller& p_;
  JobPool& senders_;
  JobPool* const claim_jobs_;
  JobPool* const page_claim_jobs_;
  const size_t window_;
  // Page claims: rows the gate lets a crash strand at most.
  const size_t strand_cap_;
  const size_t workers_;
  const size_t room_wake_;  // free slots that wake an idle worker
  const size_t cork_;       // claimed rows a worker takes at once, at most
  static constexpr size_t kHelpAt = 4;
  // Workers are started one at a time, as rows pile up (claimed pages), or
  // as many as there are rows (rows whose worker waits for their claim).
  const bool lazy_;
  const size_t help_at_;  // rows waiting to be taken that call another worker
  base::Context ctx_;
  base::CancelFunc cancel_;
  PendingCount handed_off_;   // claims without a waiting thread
  PendingCount sent_writes_;  // sent writes handed to the batcher, unanswered
  PendingCount page_claims_;  // page claims submitted and not yet ended
  static constexpr int64_t kInlineSentWrites = batcher::kQueueCapacity / 4;
  bool finished_ = false;  // polling task only

  std::mutex mu_;
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::condition_variable rows_cv_;  // idle workers wait for rows, room or answers
  std::condition_variable room_cv_;  // the polling task waits for room
  std::function<bool()> waiting_;    // what the polling task waits for
  std::deque<std::shared_ptr<Page>> pages_;
  size_t added_ = 0;    // rows added so far (ordinals below are taken or due)
  size_t next_ = 0;     // next ordinal to hand to a sender
  size_t fed_ = 0;      // per-row claims submitted below this ordinal
  size_t handled_ = 0;  // rows done with
  size_t started_ = 0;  // worker loops submitted
  size_t idle_workers_ = 0;
  size_t waking_ = 0;       // idle workers woken that have not run yet
  bool lingering_ = false;  // an idle worker sleeps at most kSlotLinger
  static constexpr auto kSlotLinger = std::chrono::milliseconds(2);
  std::deque<Answer> answers_;
  // Page claims: rows admitted to be written and not yet added, claims
  // running, the claims waiting to be written, the turns, rows committed
  // in this run, and whether one failed.
  size_t committing_ = 0;
  // Rows taken whose frame has not left yet (written under mu_ or by
  // FrameLeft), and claims waiting at the gate.
  std::atomic<size_t> unwritten_{0};
  std::atomic<size_t> gate_waiters_{0};
  size_t page_claims_running_ = 0;           // started, transaction not yet over
  std::map<uint64_t, size_t> gate_waiting_;  // claim's turn -> its rows
  uint64_t claims_started_ = 0;
  Turn admit_turn_, add_turn_;
  std::condition_variable gate_cv_;
  size_t page_claimed_ = 0;
  size_t short_claims_ = 0;
  bool page_claim_failed_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  std::vector<std::string> release_;  // unused claims of pages already dropped
};

size_t Poller::PageClaimRows() const {
  // Three quarters of a window: two claims keep a round and a half of rows
  // coming, and a claim's statements, commit and hand-over are paid for by
  // more rows than with half a window.
  return std::max<size_t>(1, static_cast<size_t>(SendConcurrency()) * 3 / 4);
}

int Poller::PageClaimsAtOnce() const {
  // Each claim holds a connection while it runs; leave most of a small
  // pool to the writes and reports.
  const int open = cfg_.source.max_open_conns;
  if (open <= 0) return kPageClaimsAtOnce;
  return std::clamp(open / 3, 1, kPageClaimsAtOnce);
}

bool Poller::RunPageClaims(const base::Context& ctx, base::Clock::duration poll_timeout,
                           base::Clock::time_point yield_at) {
  const size_t window = static_cast<size_t>(SendConcurrency());
  const bool keyset = SupportsPendingKeyset(cfg_, *mapper_);
  const size_t batch = static_cast<size_t>(EffectiveBatchSize(cfg_));
  const size_t chunk = PageClaimRows();
  const size_t at_once = static_cast<size_t>(PageClaimsAtOnce());
  Pipeline pl(*this, ctx, *sender_jobs_, static_cast<size_t>(SendWorkers()), nullptr, window, page_claim_jobs_);
  bool more = false;
  bool drained = false;  // the last page read came back short
  bool read_before = false;
  size_t claimed_at_read = 0;
  size_t short_seen = 0;  // short claims already acted on
  for (;;) {
    if (!pl.WaitClaimRoom(at_once) || pl.PageClaimFailed()) break;
    if (candidates_cursor_ != pending_scan_cursor_) candidates_.clear();
    if (candidate_pos_ >= candidates_.size()) {
      if (drained) break;
      if (!keyset && read_before) {
        // Without a scan cursor every read starts at the front: read again
        // only when the claims of the last page got somewhere, or a page
        // of rows held elsewhere would be read again and again.
        pl.WaitPageClaims();
        if (pl.PageClaimed() == claimed_at_read || pl.PageClaimFailed()) break;
      }
      poll_count_.fetch_add(1);
      last_poll_at_.store(PipelineNowNanos());
      auto [rctx, rcancel] = base::WithTimeout(pl.Context(), poll_timeout);
      auto page = FetchCandidatePage(rctx);
      const bool cut = rctx.Done();
      rcancel();
      if (!page) {
        if (!cut) logger_.Warn("폴링 조회 실패", {{"error", page.error()}});
        break;
      }
      candidates_.clear();
      candidate_pos_ = 0;
      candidates_cursor_ = pending_scan_cursor_;
      read_before = true;
      claimed_at_read = pl.PageClaimed();
      const size_t n = (*page)->rows.size();
      last_fetch_count_.store(static_cast<int64_t>(n));
      drained = n < batch;
      for (size_t i = 0; i < n; ++i) {
        std::string key(base::TrimSpace(RowKey(**page, i)));
        if (!key.empty()) candidates_.push_back(std::move(key));
      }
      if (candidates_.empty()) break;
    }
    // Each claim gets a slice of its own: claims of one agent never skip
    // each other's rows. A claim that came back short met another agent
    // working the same page (each reads from the front of the pending rows
    // with a cursor of its own): this one leaves the rest of the page to
    // it and reads on, so that the agents spread over the table instead of
    // fighting over one slice after the other. What they leave behind is
    // found once the scan starts over.
    if (const size_t shorts = pl.ShortClaims(); shorts != short_seen) {
      short_seen = shorts;
      if (keyset && !drained) {
        candidate_pos_ = candidates_.size();
        NoteCandidatesAbandoned();
        continue;
      }
    }
    const size_t rest = candidates_.size() - candidate_pos_;
    size_t take = std::min(chunk, rest);
    // A trickle: the last page is short and the senders have caught up, so
    // its rows go in one claim (the gate allows that many at once) instead
    // of a statement and a commit for every half window of them.
    if (drained && rest > take && rest <= pl.StrandCap() && pl.CaughtUp()) take = rest;
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(candidate_pos_);
    // The last claim of the last page: the run would only wait for it
    // next, so this thread runs it instead of waking a claim thread and
    // being woken by it.
    const bool last = drained && candidate_pos_ + take == candidates_.size();
    pl.StartPageClaim(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(take)), poll_timeout, last);
    candidate_pos_ += take;
    if (pl.Stopped() || IsPaused() || !gw_->IsConnected()) break;
    if (table_lock_ && !table_lock_->Held()) break;
    if (base::Clock::now() >= yield_at) {
      more = true;
      break;
    }
  }
  // The claims under way end first: their rows go to the senders.
  pl.WaitPageClaims();
  const bool stopped = pl.Stopped();
  pl.Finish();
  return more && !stopped && !ctx.Done() && gw_->IsConnected();
}

bool Poller::RunPipeline(const base::Context& ctx, base::Clock::duration poll_timeout,
                         base::Clock::time_point yield_at) {
  if (page_claim_jobs_ != nullptr) return RunPageClaims(ctx, poll_timeout, yield_at);
  const size_t window = static_cast<size_t>(SendConcurrency());
  const bool keyset = SupportsPendingKeyset(cfg_, *mapper_);
  const size_t batch = static_cast<size_t>(EffectiveBatchSize(cfg_));
  Pipeline pl(*this, ctx, *sender_jobs_, static_cast<size_t>(SendWorkers()), row_jobs_, window);
  bool more = false;
  for (;;) {
    poll_count_.fetch_add(1);
    last_poll_at_.store(PipelineNowNanos());
    auto [pctx, pcancel] = base::WithTimeout(pl.Context(), poll_timeout);
    auto rows = FetchPending(pctx);
    if (!rows) {
      if (!pctx.Done()) logger_.Warn("폴링 조회 실패", {{"error", rows.error()}});
      pcancel();
      break;
    }
    const size_t n = (*rows)->rows.size();
    last_fetch_count_.store(static_cast<int64_t>(n));
    if (n == 0) {
      pcancel();
      break;
    }
    logger_.Debug("미처리 메시지 조회", {{"count", static_cast<int64_t>(n)}});
    // Claims started before a shutdown run to their answer (within the poll
    // limit) so that Finish knows which rows it holds and gives them back;
    // one cut short could have been written without the agent knowing.
    auto [cctx, ccancel] = base::WithTimeout(base::WithoutCancel(ctx), poll_timeout);
    auto page = pl.Add(FetchedRows{*rows, false}, pctx, pcancel, cctx, ccancel);
    if (n < batch) break;  // nothing more waiting for now
    if (!keyset) {
      // Without a scan cursor every read starts at the front: go on only
      // when this page got somewhere, or a page of rows held elsewhere
      // would be read again and again.
      if (!pl.WaitHandled() || page->claimed.load() == 0) break;
    } else if (UsesJournalPolicy()) {
      // A read forgets which keys were settled since the one before (see
      // cleared_since_fetch_): the claims of earlier rows come first.
      if (!pl.WaitClaimsAnswered()) break;
    }
    if (!pl.WaitBacklog(window)) break;
    if (pl.Stopped() || IsPaused() || !gw_->IsConnected()) break;
    // The journal modes poll only while they hold the table's lock.
    if (table_lock_ && !table_lock_->Held()) break;
    if (base::Clock::now() >= yield_at) {
      more = true;
      break;
    }
  }
  const bool stopped = pl.Stopped();
  pl.Finish();
  return more && !stopped && !ctx.Done() && gw_->IsConnected();
}

}  // namespace agentx::poller
