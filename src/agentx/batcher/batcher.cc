// The batcher's task and its ledger.
//
// Two locks, never held together:
// - `ledger_mu` guards the closed flag, the queue, the counters and the
//   sticky error, so handing a write over and counting it are one step and
//   Flush's target counts every admission finished before it and none half
//   done. The task never holds it while a statement runs, and a caller
//   waiting for room waits on a condition variable with the lock released.
//   (A separate admission lock would only add a second hand-over per write
//   for hundreds of callers.)
// - `waker_mu` guards the waker thread's two lists (answered callers to
//   wake, answered writes whose completion callbacks it still has to run),
//   its busy flag and its stop flag; the task appends to them after a
//   gathering, or answers a small one itself while the waker is idle; the
//   waker takes both lists at once.
#include "agentx/batcher/batcher.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "agentx/batcher/pipelined_tx.h"
#include "base/futex.h"
#include "base/spin_before_sleep.h"
#include "base/sync.h"
#include "base/thread_name.h"

namespace agentx::batcher {

namespace {

using WriteResult = base::Result<sqldb::ExecResult>;

// One queued write and its one-place answer. A caller sleeps on its own
// request's state word, so answering a gathering wakes exactly the callers
// that were answered and asleep, each once.
struct Request {
  static constexpr uint32_t kAnswered = 1, kCallerGone = 2, kSleeping = 4;

  WriteMode mode = WriteMode::kPlain;
  std::string query;
  std::vector<sqldb::Value> args;
  WriteResult result{sqldb::ExecResult{}};
  std::atomic<uint32_t> state{0};
  // Set for a write nobody waits for: it gets the answer instead, together
  // with the submitter's context (ended by then: the context's error).
  DBWriteBatcher::Completion completion;
  std::optional<base::Context> completion_ctx;

  // True when the caller sleeps and must be woken.
  bool Set(WriteResult r) {
    result = std::move(r);
    return (state.fetch_or(kAnswered, std::memory_order_acq_rel) & kSleeping) != 0;
  }
};

using RequestPtr = std::shared_ptr<Request>;

base::Error JoinTwo(const base::Error& a, const base::Status& b) {
  if (b) return a;
  return *base::Join({a, b.error()});
}

}  // namespace

struct DBWriteBatcher::Impl {
  db::WriteTxStarter* starter = nullptr;
  std::unique_ptr<db::WriteTxStarter> own_starter;  // the pipelining adapter, when made
  size_t batch_size = kDefaultWritesPerTransaction;
  std::chrono::nanoseconds linger{0};
  std::chrono::nanoseconds spacing{0};
  // When the last gathering was taken from the queue (task thread only).
  std::chrono::steady_clock::time_point last_start{};

  mutable std::mutex ledger_mu;
  [[no_unique_address]] base::SpinBeforeSleep ledger_spins{ledger_mu};
  std::condition_variable work_cv;     // task: a request arrived or the queue closed
  std::condition_variable room_cv;     // admitters: the queue has room or closed
  std::condition_variable changed_cv;  // Flush: writes answered or a ledger error
  std::deque<RequestPtr> queue;
  bool queue_closed = false;
  // The queue length at which the task wants to be woken: 1 while it waits
  // for a gathering's first write, what fills the gathering while it
  // lingers, never while it runs a transaction. Waking it for every write
  // would cost a context switch per write.
  size_t wake_at = 1;
  int64_t accepted = 0, completed = 0, queued = 0, inflight = 0, transactions = 0;
  std::optional<base::Error> ledger_err;

  // Waking many callers costs a system call each: beyond a few, a helper
  // thread makes them, so the task can go on to the next gathering
  // meanwhile. It also runs the completions of writes nobody waits for.
  std::mutex waker_mu;
  [[no_unique_address]] base::SpinBeforeSleep waker_spins{waker_mu};
  std::condition_variable waker_cv;
  std::vector<RequestPtr> to_wake;      // answered callers asleep
  std::vector<RequestPtr> completions;  // answered writes with completions
  bool waker_stop = false;
  // The waker has work, or is still at the last it took.
  bool waker_busy = false;

  base::Event done;        // the task ended
  base::Event waker_done;  // and every completion has run
  std::thread task;
  std::thread waker;

  static constexpr size_t kMaxShapes = 64;
  std::unordered_map<std::string, std::optional<UpdateShape>> shapes;  // task thread only

  static constexpr size_t kWakeDirectly = 2;
  // The most completions the task runs itself (see Answer): after a
  // gathering nothing waits behind, and after one that writes wait behind.
  static constexpr size_t kRunDirectly = 32;
  static constexpr size_t kRunDirectlyBehind = 16;

  // The batcher whose completions this thread is running as its task: a
  // write they queue is admitted past the queue's capacity, since waiting
  // for room there would wait for this very thread.
  static thread_local const Impl* answering;

  void RunWaker() {
    std::vector<RequestPtr> wake, ready;
    for (;;) {
      bool stop = false;
      {
        std::unique_lock lk(waker_mu);
        waker_busy = false;
        waker_cv.wait(lk, [&] { return waker_stop || !to_wake.empty() || !completions.empty(); });
        wake.swap(to_wake);
        ready.swap(completions);
        waker_busy = true;
        stop = waker_stop && wake.empty() && ready.empty();
      }
      for (RequestPtr& r : wake) base::FutexWake(r->state);
      wake.clear();
      RunCompletions(ready);
      if (stop) {
        waker_done.Set();
        return;
      }
    }
  }

  static void RunCompletions(std::vector<RequestPtr>& ready) {
    for (RequestPtr& r : ready) {
      DBWriteBatcher::Completion done = std::move(r->completion);
      std::optional<base::Error> ended;
      if (r->completion_ctx) ended = r->completion_ctx->Err();
      if (ended) {
        done(base::Fail(*ended));
      } else {
        done(std::move(r->result));
      }
      r.reset();
    }
    ready.clear();
  }

  void StopWaker() {
    std::lock_guard lk(waker_mu);
    waker_stop = true;
    waker_cv.notify_one();
  }

  // --- ledger (under ledger_mu) ---

  void RecordInvariantLocked(const std::string& what) {
    base::Error e(fmt::format("DB write ledger invariant: {}", what));
    ledger_err = ledger_err ? *base::Join({*ledger_err, e}) : e;
    changed_cv.notify_all();
  }

  RequestPtr StartLocked() {
    RequestPtr r = std::move(queue.front());
    queue.pop_front();
    if (queued < 1) {
      RecordInvariantLocked("queued underflow while starting DB write");
    } else {
      --queued;
    }
    ++inflight;
    return r;
  }

  void TransactionBegan() {
    std::lock_guard lk(ledger_mu);
    ++transactions;
  }

  void TransactionEnded() {
    std::lock_guard lk(ledger_mu);
    if (transactions <= 0) {
      RecordInvariantLocked("transaction underflow while finishing DB write");
    } else {
      --transactions;
    }
    changed_cv.notify_all();
  }

  void Answer(std::vector<RequestPtr>& batch, std::vector<WriteResult> results) {
    const int64_t n = static_cast<int64_t>(batch.size());
    bool idle = false;  // no write waits for the task
    {
      std::lock_guard lk(ledger_mu);
      idle = queue.empty();
      if (inflight < n) {
        RecordInvariantLocked(
            fmt::format("inflight underflow while completing DB writes: inflight={} completed={}", inflight, n));
        inflight = 0;
      } else {
        inflight -= n;
      }
      completed += n;
      if (completed > accepted) {
        RecordInvariantLocked(
            fmt::format("completed DB writes exceed accepted writes: completed={} accepted={}", completed, accepted));
      }
      changed_cv.notify_all();
    }
    std::vector<RequestPtr> sleepers, ready;
    for (size_t i = 0; i < batch.size(); ++i) {
      // A write with a completion has no caller waiting on it.
      const bool has_completion = static_cast<bool>(batch[i]->completion);
      if (batch[i]->Set(std::move(results[i]))) sleepers.push_back(batch[i]);
      if (has_completion) ready.push_back(batch[i]);
    }
    if (ready.empty() && sleepers.size() <= kWakeDirectly) {
      for (RequestPtr& r : sleepers) base::FutexWake(r->state);
      return;
    }
    std::unique_lock lk(waker_mu);
    // A small gathering (a trickle of rows) is answered by the task itself:
    // handing it to the waker would cost two thread switches for a few short
    // callbacks. That holds also when writes queued behind it (at a trickle
    // the next one usually has): they have waited a whole transaction
    // already, and a few callbacks more hold them up little; only a larger
    // gathering with writes behind it goes to the waker, so that the next
    // transaction starts at once. Only while the waker is idle, so that
    // completions still run one after another, in order. The task is the
    // waker's only source of work, so it stays idle.
    const size_t run_directly = idle ? kRunDirectly : kRunDirectlyBehind;
    if (!waker_busy && sleepers.size() <= kWakeDirectly && ready.size() <= run_directly) {
      lk.unlock();
      for (RequestPtr& r : sleepers) base::FutexWake(r->state);
      answering = this;
      RunCompletions(ready);
      answering = nullptr;
      return;
    }
    to_wake.insert(to_wake.end(), sleepers.begin(), sleepers.end());
    completions.insert(completions.end(), ready.begin(), ready.end());
    waker_busy = true;
    waker_cv.notify_one();
  }

  void AnswerAll(std::vector<RequestPtr>& batch, const base::Error& err) {
    Answer(batch, std::vector<WriteResult>(batch.size(), WriteResult(std::unexpected(err))));
  }

  // --- admission ---

  base::Result<RequestPtr> Admit(const base::Context& ctx, WriteMode mode, std::string_view query, sqldb::Args args,
                                 DBWriteBatcher::Completion completion = nullptr) {
    auto req = std::make_shared<Request>();
    if (completion) {
      req->completion = std::move(completion);
      req->completion_ctx = ctx;
    }
    req->mode = mode;
    req->query.assign(query);
    req->args.assign(args.begin(), args.end());
    for (;;) {
      {
        std::lock_guard lk(ledger_mu);
        if (queue_closed) return base::Fail(base::Error(std::string(kErrClosedText)));
        if (auto e = ctx.Err()) return base::Fail(*e);
        if (queue.size() < static_cast<size_t>(kQueueCapacity) || answering == this) {
          queue.push_back(req);
          ++accepted;
          ++queued;
          if (queue.size() >= wake_at) work_cv.notify_one();
          return req;
        }
      }
      // Full: wait for the task to take something, then try again.
      std::unique_lock lk(ledger_mu);
      base::WaitWithContext(lk, room_cv, ctx,
                            [&] { return queue_closed || queue.size() < static_cast<size_t>(kQueueCapacity); });
      if (!queue_closed && ctx.Done()) return base::Fail(*ctx.Err());
    }
  }

  // --- the task ---

  void Run() {
    bool ran = false;  // a gathering was flushed just before this one
    for (;;) {
      std::vector<RequestPtr> batch;
      {
        std::unique_lock lk(ledger_mu);
        // Writes that queued up while the last transaction ran have waited
        // for company already, as long as that transaction took: lingering
        // again would only hold their callers (a sender waiting for its
        // claim, a report waiting for its acknowledgement) up further. Only
        // a gathering that starts on an idle batcher lingers (writes
        // admitted before this task first ran did not wait for anything).
        const bool backlogged = ran && !queue.empty();
        wake_at = 1;
        work_cv.wait(lk, [&] { return !queue.empty() || queue_closed; });
        if (queue.empty()) break;
        batch.push_back(StartLocked());
        if (backlogged && spacing.count() > 0) {
          // Under a steady flow each gathering costs the server a begin, a
          // commit and a statement per kind of write, however few rows it
          // holds: a gathering of merge candidates alone (sent records and
          // reports, which nobody needs at once: a send's slot is free at its
          // acknowledgement) is held until `spacing` after the last one
          // began, so that it carries that cost for more rows. A plain write
          // (a claim a sender waits for) sends it off at once.
          const size_t fill = std::min(batch_size, kBacklogFill);
          const auto until = last_start + spacing;
          auto candidates = [&] {
            for (const RequestPtr& r : batch) {
              if (r->mode == WriteMode::kPlain) return false;
            }
            return true;
          };
          while (batch.size() < fill && !queue_closed && candidates()) {
            while (batch.size() < fill && !queue.empty()) batch.push_back(StartLocked());
            if (batch.size() >= fill || queue_closed || !candidates()) break;
            wake_at = fill - batch.size();
            if (work_cv.wait_until(lk, until) == std::cv_status::timeout) break;
          }
        } else if (!backlogged && linger.count() > 0 && batch_size > 1) {
          auto until = std::chrono::steady_clock::now() + linger;
          while (batch.size() < batch_size) {
            while (batch.size() < batch_size && !queue.empty()) batch.push_back(StartLocked());
            if (batch.size() >= batch_size || queue_closed) break;
            wake_at = batch_size - batch.size();
            if (work_cv.wait_until(lk, until) == std::cv_status::timeout) break;
          }
        }
        while (batch.size() < batch_size && !queue.empty()) batch.push_back(StartLocked());
        wake_at = std::numeric_limits<size_t>::max();
      }
      last_start = std::chrono::steady_clock::now();
      room_cv.notify_all();
      FlushGathering(batch);
      ran = true;
    }
    StopWaker();
    done.Set();
  }

  // Runs the pending single writes of `idx` in order (pipelined when the
  // transaction can); their results go to `results`. `whole`: they are the
  // whole gathering, so where the transaction pipelines they are sent with
  // its begin and commit in one exchange (Commit then only ends it).
  base::Status RunSingles(const base::Context& ctx, db::WriteTx& tx, std::vector<RequestPtr>& batch,
                          std::vector<size_t>& idx, std::vector<WriteResult>& results, bool whole = false) {
    if (idx.empty()) return base::Ok();
    auto* pipe = dynamic_cast<PipelinedWriteTx*>(&tx);
    if (pipe && (whole || idx.size() > 1)) {
      std::vector<sqldb::Statement> stmts;
      stmts.reserve(idx.size());
      for (size_t i : idx) stmts.push_back({batch[i]->query, batch[i]->args});
      auto r = whole ? pipe->ExecBatchCommit(ctx, stmts) : pipe->ExecBatch(ctx, stmts);
      if (!r) return base::Fail(r.error());
      for (size_t k = 0; k < idx.size(); ++k) results[idx[k]] = (*r)[k];
    } else {
      for (size_t i : idx) {
        auto r = tx.ExecContext(ctx, batch[i]->query, batch[i]->args);
        if (!r) return base::Fail(r.error());
        results[i] = *r;
      }
    }
    idx.clear();
    return base::Ok();
  }

  // The parsed form of a mergeable text, nullptr for a text of another
  // form. The writes of one poller use a handful of texts, so each is
  // parsed once instead of in every gathering. Task thread only.
  const UpdateShape* ShapeOf(const std::string& query) {
    auto it = shapes.find(query);
    if (it == shapes.end()) {
      if (shapes.size() >= kMaxShapes) shapes.clear();
      it = shapes.emplace(query, ParseUpdateShape(query)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // Runs the walk over the gathering inside `tx`. Writes that may merge are
  // indexed by mode and text once, so the walk stays linear when nothing
  // merges (dialects without "?" placeholders).
  // `recount`: exact writes whose counts are still to be learnt (CountRows)
  // once the transaction has ended.
  base::Status RunGathering(const base::Context& ctx, db::WriteTx& tx, std::vector<RequestPtr>& batch,
                            std::vector<WriteResult>& results, std::vector<size_t>& recount) {
    const size_t n = batch.size();
    struct Peers {
      std::vector<size_t> members;  // in queue order
      bool mergeable = true;        // false once the text is known not to parse
    };
    std::unordered_map<std::string_view, Peers> peers[3];
    for (size_t i = 0; i < n; ++i) {
      if (batch[i]->mode != WriteMode::kPlain) {
        peers[static_cast<int>(batch[i]->mode)][batch[i]->query].members.push_back(i);
      }
    }
    std::vector<bool> taken(n, false);
    std::vector<size_t> singles;
    for (size_t i = 0; i < n; ++i) {
      if (taken[i]) continue;
      const Request& r = *batch[i];
      if (r.mode != WriteMode::kPlain) {
        Peers& p = peers[static_cast<int>(r.mode)][r.query];
        const UpdateShape* shape = p.mergeable ? ShapeOf(r.query) : nullptr;
        if (shape == nullptr) p.mergeable = false;
        std::vector<size_t> members;
        if (p.mergeable) {
          for (size_t j : p.members) {
            if (j >= i && !taken[j]) members.push_back(j);
          }
        }
        if (members.size() >= 2) {
          std::vector<WriteRef> refs;
          refs.reserve(members.size());
          for (size_t m : members) refs.push_back({batch[m]->mode, batch[m]->query, batch[m]->args});
          if (auto merged = BuildSetBasedWrite(*shape, refs)) {
            auto* pipe = dynamic_cast<PipelinedWriteTx*>(&tx);
            // An exact group alone goes out this way only where that saves
            // the server its begin and commit statements ("?" drivers).
            // PostgreSQL runs them in the statement's exchange anyway: there
            // it only made report gatherings quicker, hence smaller and more
            // numerous, and cost the server more per row.
            const bool lone = r.mode == WriteMode::kTransition || !shape->numbered;
            if (pipe != nullptr && members.size() == n && lone) {
              // The whole gathering is this one statement: it is sent as the
              // whole transaction (one exchange with its begin and commit
              // where the driver pipelines, a statement of its own where it
              // does not). A transition's count is not looked at; an exact
              // group that did not change one row per key has its members'
              // rows counted afterwards (see CountRows).
              const sqldb::Statement whole{merged->query, merged->args};
              auto res = pipe->ExecBatchCommit(ctx, std::span(&whole, 1));
              if (!res) return base::Fail(res.error());
              if (r.mode == WriteMode::kExact &&
                  (res->empty() || res->front().rows_affected != static_cast<int64_t>(n))) {
                recount = members;
              }
              for (size_t m : members) results[m] = sqldb::ExecResult{1};
              return base::Ok();
            }
            if (auto st = RunSingles(ctx, tx, batch, singles, results); !st) return st;
            auto res = tx.ExecContext(ctx, merged->query, merged->args);
            if (!res) return base::Fail(res.error());
            for (size_t m : members) taken[m] = true;
            const auto want = static_cast<int64_t>(members.size());
            if (r.mode == WriteMode::kExact && res->rows_affected != want) {
              // Some key named no row (or more than one): give every member
              // its own count by running them singly in this transaction.
              // The statements set fixed values by key alone, so running
              // them again after the merged one changes nothing more.
              singles = members;
              if (auto st = RunSingles(ctx, tx, batch, singles, results); !st) return st;
            } else {
              for (size_t m : members) results[m] = sqldb::ExecResult{1};
            }
            continue;
          }
        }
      }
      taken[i] = true;
      singles.push_back(i);
    }
    // Every write still pending means no merged statement ran before.
    return RunSingles(ctx, tx, batch, singles, results, singles.size() == n);
  }

  // The count of each of these exact writes, already committed by a merged
  // statement whose total fell short or over: the rows its key names,
  // counted by the server's own comparison (as the write alone would have
  // matched them). Reading instead of running the writes again leaves alone
  // whatever another writer changed since.
  base::Status CountRows(const base::Context& ctx, std::vector<RequestPtr>& batch, const std::vector<size_t>& idx,
                         std::vector<WriteResult>& results) {
    auto shape = ParseUpdateShape(batch[idx.front()]->query);
    if (!shape) return base::Fail(base::Error("DB write batcher: merged write lost its form"));
    const std::string q =
        "SELECT COUNT(*) FROM " + shape->table + " WHERE " + shape->key_column + (shape->numbered ? " = $1" : " = ?");
    auto tx = starter->BeginWriteTx(ctx);
    if (!tx) return base::Fail(tx.error());
    TransactionBegan();
    base::Status st = base::Ok();
    for (size_t i : idx) {
      const sqldb::Value key = batch[i]->args.back();
      auto rows = (*tx)->QueryContext(ctx, q, std::span(&key, 1));
      int64_t n = -1;
      if (rows && rows->rows.size() == 1 && !rows->rows[0].empty() && rows->rows[0][0]) {
        const std::string& text = *rows->rows[0][0];
        auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || at != text.data() + text.size()) n = -1;
      }
      if (rows && n < 0) rows = base::Fail(base::Error("DB write batcher: unreadable row count"));
      if (!rows) {
        st = base::Fail(rows.error());
        break;
      }
      results[i] = sqldb::ExecResult{n};
    }
    base::Status end = st ? (*tx)->Commit() : (*tx)->Rollback();
    tx->reset();
    TransactionEnded();
    if (!st) return st;
    return end;
  }

  void FlushGathering(std::vector<RequestPtr>& batch) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTransactionLimit);
    auto tx = starter->BeginWriteTx(ctx);
    if (!tx) {
      cancel();
      AnswerAll(batch, tx.error());
      return;
    }
    TransactionBegan();
    std::vector<WriteResult> results(batch.size(), WriteResult(sqldb::ExecResult{}));
    std::vector<size_t> recount;
    base::Status run = RunGathering(ctx, **tx, batch, results, recount);
    if (!run) {
      base::Status rb = (*tx)->Rollback();
      tx->reset();
      TransactionEnded();
      cancel();
      AnswerAll(batch, JoinTwo(run.error(), rb));
      return;
    }
    base::Status commit = (*tx)->Commit();
    tx->reset();
    TransactionEnded();
    if (commit && !recount.empty()) {
      // The writes took effect; only their callers' counts are unknown. A
      // caller told of a failure here replays a write that changes nothing.
      commit = CountRows(ctx, batch, recount, results);
    }
    cancel();
    if (!commit) {
      AnswerAll(batch, commit.error());
      return;
    }
    Answer(batch, std::move(results));
  }
};

thread_local const DBWriteBatcher::Impl* DBWriteBatcher::Impl::answering = nullptr;

DBWriteBatcher::DBWriteBatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DBWriteBatcher::~DBWriteBatcher() {
  (void)Close();
  if (impl_->task.joinable()) impl_->task.join();
  if (impl_->waker.joinable()) impl_->waker.join();
}

base::Result<sqldb::ExecResult> DBWriteBatcher::Exec(const base::Context& ctx, WriteMode mode, std::string_view query,
                                                     sqldb::Args args) {
  auto admitted = impl_->Admit(ctx, mode, query, args);
  if (!admitted) return base::Fail(admitted.error());
  RequestPtr req = std::move(*admitted);
  if (!(req->state.load(std::memory_order_acquire) & Request::kAnswered)) {
    // The callback owns what it touches: it may run after this call returned.
    base::CancelCallback cb = ctx.OnDone([r = req] {
      if (r->state.fetch_or(Request::kCallerGone, std::memory_order_acq_rel) & Request::kSleeping) {
        base::FutexWake(r->state);
      }
    });
    for (;;) {
      uint32_t s = req->state.load(std::memory_order_acquire);
      if (s & Request::kAnswered) break;
      if (s & Request::kCallerGone) return base::Fail(*ctx.Err());
      if (!(s & Request::kSleeping)) {
        if (!req->state.compare_exchange_weak(s, s | Request::kSleeping, std::memory_order_acq_rel)) continue;
        s |= Request::kSleeping;
      }
      base::FutexWait(req->state, s);
    }
  }
  return req->result;
}

void DBWriteBatcher::ExecAsync(const base::Context& ctx, WriteMode mode, std::string_view query, sqldb::Args args,
                               Completion done) {
  if (!done) done = [](base::Result<sqldb::ExecResult>) {};
  // The request keeps its own copy of the completion; ours answers a refusal.
  auto admitted = impl_->Admit(ctx, mode, query, args, done);
  if (!admitted) done(base::Fail(admitted.error()));
}

base::Status DBWriteBatcher::Flush(const base::Context& ctx) {
  Impl& im = *impl_;
  int64_t target;
  {
    std::lock_guard lk(im.ledger_mu);
    target = im.accepted;
  }
  std::unique_lock lk(im.ledger_mu);
  bool ok = base::WaitWithContext(lk, im.changed_cv, ctx, [&] { return im.ledger_err || im.completed >= target; });
  if (im.ledger_err) return base::Fail(*im.ledger_err);
  if (!ok) return base::Fail(*ctx.Err());
  return base::Ok();
}

LedgerSnapshot DBWriteBatcher::Snapshot() const {
  const Impl& im = *impl_;
  std::lock_guard lk(im.ledger_mu);
  return LedgerSnapshot{im.accepted, im.completed, im.queued, im.inflight, im.transactions, im.ledger_err};
}

base::Status DBWriteBatcher::Close() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.ledger_mu);
    im.queue_closed = true;
    im.work_cv.notify_all();
    im.room_cv.notify_all();
  }
  (void)im.done.Wait(base::Context::Background());
  (void)im.waker_done.Wait(base::Context::Background());
  return base::Ok();
}

std::unique_ptr<DBWriteBatcher> NewDBWriteBatcher(db::WriteTxStarter* starter, int batch_size,
                                                  std::chrono::nanoseconds linger, std::chrono::nanoseconds spacing) {
  if (!starter) return nullptr;
  auto impl = std::make_shared<DBWriteBatcher::Impl>();
  if (auto* source = dynamic_cast<db::SourceDB*>(starter)) {
    impl->own_starter = NewPipelinedStarter(source);
    impl->starter = impl->own_starter.get();
  } else {
    impl->starter = starter;
  }
  impl->batch_size = batch_size <= 0 ? kDefaultWritesPerTransaction : static_cast<size_t>(batch_size);
  impl->linger = linger.count() < 0 ? std::chrono::nanoseconds(0) : linger;
  impl->spacing = spacing.count() < 0 ? std::chrono::nanoseconds(0) : spacing;
  impl->waker = std::thread([im = impl.get()] {
    base::NameThisThread("batch-waker");
    im->RunWaker();
  });
  impl->task = std::thread([im = impl.get()] {
    base::NameThisThread("batch-writer");
    im->Run();
  });
  return std::unique_ptr<DBWriteBatcher>(new DBWriteBatcher(std::move(impl)));
}

base::Result<sqldb::ExecResult> ExecWrite(DBWriteBatcher* b, const base::Context& ctx, WriteMode mode,
                                          std::string_view query, sqldb::Args args) {
  if (!b) return base::Fail(base::Error(std::string(kErrMissingText)));
  return b->Exec(ctx, mode, query, args);
}

base::Status FlushWrites(DBWriteBatcher* b, const base::Context& ctx) {
  if (!b) return base::Ok();
  return b->Flush(ctx);
}

base::Status CloseWrites(DBWriteBatcher* b) {
  if (!b) return base::Ok();
  return b->Close();
}

LedgerSnapshot SnapshotOf(const DBWriteBatcher* b) {
  if (!b) return {};
  return b->Snapshot();
}

}  // namespace agentx::batcher
