// GWClient: delivery reports (queue and workers, ReportAck), the contiguous
// acknowledgement watermark, the coalescing result cursor writer, and the
// report gate, drain and flush that a quiesce uses.
#include <deque>
#include <latch>
#include <limits>

#include <fmt/format.h>

#include "agentx/client/gw_client.h"
#include "agentx/client/rpc_error.h"

namespace agentx::client {

using base::Context;
using base::Error;
using base::Status;
using kvel::v1::ReportMessage;

// The object is allocated once and never freed, so the reference stays valid for threads that
// still run during static destruction.
const base::Error& ErrReportGateClosed() {
  static const Error* e = new Error(Error::Sentinel("report receive gate closed"));
  return *e;
}

// The session's report queue: the receive task waits only when it is full.
class GWClient::ReportQueue {
 public:
  // The capacity must be at least 1: with 0 the condition in Push never holds and each push waits
  // until its context ends.
  explicit ReportQueue(size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full, which is how slow handlers hold back the receive task. It
  // fails only when `ctx` ends before there is room, and the report is then not queued.
  Status Push(const Context& ctx, const ReportMessage& report) {
    std::unique_lock lk(mu_);
    if (!base::WaitWithContext(lk, not_full_, ctx, [&] { return items_.size() < capacity_; })) return base::Fail(*ctx.Err());
    items_.push_back(report);
    not_empty_.notify_one();
    return base::Ok();
  }

  // The next report; nothing once `ctx` has ended (what is left is dropped
  // with the queue and delivered again after the next handshake).
  std::optional<ReportMessage> Pop(const Context& ctx) {
    std::unique_lock lk(mu_);
    // The second look at the context matters when reports are still queued: the wait may succeed
    // although the session has ended, and such a report must not reach the handler.
    if (!base::WaitWithContext(lk, not_empty_, ctx, [&] { return !items_.empty(); }) || ctx.Done()) return std::nullopt;
    ReportMessage r = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return r;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<ReportMessage> items_;
};

// The generation, the open flag and the zeroed counts change under one lock, so nobody can see the
// new session with the old counts. Workers of an older session then fail their generation check
// and no longer touch the counts. Errors collected for the old session are dropped here as well.
void GWClient::ReopenReportGateLocked(uint64_t g) {
  std::lock_guard lk(report_gate_mu_);
  report_session_generation_ = g;
  report_gate_open_ = true;
  reports_queued_ = reports_in_flight_ = report_acks_pending_ = 0;
  report_drain_errs_.clear();
  report_gate_cv_.notify_all();
}

// Forgets which cursors are open or acknowledged, but leaves last_result_cursor_ as it is.
// Tracking for the new session starts from that stored position.
void GWClient::ResetReportAckTracker() {
  std::lock_guard lk(report_ack_mu_);
  report_unacked_.clear();
  report_acked_.clear();
}

// Each worker holds its own copies of the stream and queue pointers, so both outlive a replacement
// of report_queue_ by a later session.
void GWClient::StartReportWorkersLocked(const Context& ctx, std::shared_ptr<Transport> stream, uint64_t g) {
  workers_joined_.store(false);
  report_workers_ready_.store(false);
  const int size = opts_.result_buffer_size;
  auto queue = std::make_shared<ReportQueue>(static_cast<size_t>(size));
  report_queue_ = queue;
  ResetReportAckTracker();
  const int n = opts_.report_concurrency;
  std::shared_ptr<base::TaskGroup> rwg;
  {
    // The lock covers only the copy of the pointer. The workers are started, and waited for,
    // without it.
    std::lock_guard lc(lifecycle_mu_);
    rwg = report_wg_;
  }
  // Returns only when all workers are running. The latch is shared because a worker may still be
  // inside count_down when the wait ends and this function returns.
  auto started = std::make_shared<std::latch>(n);
  for (int w = 1; w <= n; ++w) {
    rwg->Go([this, ctx, stream, queue, g, w, started] {
      started->count_down();
      ReportLoop(ctx, stream, queue, g, w);
    });
  }
  started->wait();
  logger_.Info("Report 처리 worker 시작", {{"reportConcurrency", n}, {"resultBufferSize", size}});
}

Status GWClient::EnqueueReport(const Context& ctx, ReportQueue* queue, const ReportMessage& report, uint64_t g) {
  if (queue == nullptr) return base::Fail(base::NewError("report 처리 큐가 초기화되지 않음"));
  {
    std::lock_guard lk(report_gate_mu_);
    // The gate check and the count share one critical section. A report is therefore either
    // refused or already counted when CloseReportReceiveGate returns, and a later drain cannot
    // miss it, even while it waits for room in the queue.
    if (!report_gate_open_) return base::Fail(ErrReportGateClosed());
    ++reports_queued_;
    const int64_t cursor = report.result_cursor();
    if (cursor > 0) {
      // Lock order is report_gate_mu_ first, then report_ack_mu_. Taking them the other way round
      // elsewhere could deadlock.
      std::lock_guard ak(report_ack_mu_);
      // Tracking starts before the report is queued, so a fast worker finds the cursor when it
      // marks it acknowledged. Cursors already covered by the stored one are left out.
      if (cursor > last_result_cursor_.load()) report_unacked_.insert(cursor);
    }
    report_gate_cv_.notify_all();
  }
  // A failed push takes back the count, but only if the session is still the same. The cursor
  // stays in report_unacked_, so the watermark cannot pass a report that was never handled.
  if (auto st = queue->Push(ctx, report); !st) {
    std::lock_guard lk(report_gate_mu_);
    if (g == report_session_generation_ && reports_queued_ > 0) --reports_queued_;
    report_gate_cv_.notify_all();
    return st;
  }
  return base::Ok();
}

void GWClient::ReportLoop(Context ctx, std::shared_ptr<Transport> stream, std::shared_ptr<ReportQueue> queue,
                          uint64_t g, int worker) {
  for (;;) {
    std::optional<ReportMessage> report = queue->Pop(ctx);
    if (!report) return;
    bool counted = false;
    {
      std::lock_guard lk(report_gate_mu_);
      // Counts belong to one session; a worker of an older one leaves the
      // newer session's counts alone.
      if (g == report_session_generation_) {
        // Queued turns into in flight in one step under the lock; otherwise a drain could see all
        // counts at zero while this report is still in hand.
        if (reports_queued_ > 0) --reports_queued_;
        ++reports_in_flight_;
        counted = true;
        report_gate_cv_.notify_all();
      }
    }
    ProcessReport(ctx, *stream, g, worker, *report);
    if (counted) {
      std::lock_guard lk(report_gate_mu_);
      if (g == report_session_generation_ && reports_in_flight_ > 0) --reports_in_flight_;
      report_gate_cv_.notify_all();
    }
  }
}

// The order is handler, acknowledgement, watermark. If the acknowledgement fails after the handler
// succeeded, the report is delivered again later, so the handler must cope with seeing the same
// report twice.
void GWClient::ProcessReport(const Context& ctx, Transport& stream, uint64_t g, int worker,
                             const ReportMessage& report) {
  if (ctx.Done() || State() != ConnState::kConnected) return;
  if (report_handler_) {
    if (auto st = report_handler_(report); !st) {
      // Recorded before the disconnect: once a newer session has reopened the gate, an error of
      // generation `g` would be ignored.
      SetReportDrainError(g, st.error());
      logger_.Warn("Report 처리 실패 - ReportAck 미전송, 재연결 후 replay 예정",
                   {{"traceID", report.trace_id()},
                    {"sourceSeq", report.source_seq()},
                    {"resultCode", report.result_code()},
                    {"telco", report.telco_info()},
                    {"resultCursor", report.result_cursor()},
                    {"lastResultCursor", last_result_cursor_.load()},
                    {"reportWorkerID", worker},
                    {"error", st.error()}});
      if (!ctx.Done()) DisconnectGeneration(g, base::Wrap(st.error(), "Report handler 실패"));
      return;
    }
  }
  // The handler may have run for a long time, so the session is checked again before anything is
  // written to its stream.
  if (ctx.Done() || State() != ConnState::kConnected) return;
  bool counted = false;
  {
    std::lock_guard lk(report_gate_mu_);
    if (g == report_session_generation_) {
      // Raised while the worker's in-flight count is still held, so the sum a drain looks at does
      // not touch zero between handling and acknowledging.
      ++report_acks_pending_;
      counted = true;
      report_gate_cv_.notify_all();
    }
  }
  if (SendReportAck(ctx, stream, g, report)) {
    // Must stay behind the successful write. Moving the cursor first would let the stored position
    // pass a report the gateway has no acknowledgement for.
    MarkResultAcked(report.result_cursor(), g);
    if (logger_.Enabled(base::log::Level::kDebug)) {
      logger_.Debug("ReportAck 전송 완료", {{"traceID", report.trace_id()},
                                             {"sourceSeq", report.source_seq()},
                                             {"resultCursor", report.result_cursor()},
                                             {"lastResultCursor", last_result_cursor_.load()},
                                             {"reportWorkerID", worker}});
    }
  } else {
    SetReportDrainError(g, base::Errorf("ReportAck 처리 실패: result_cursor={}", report.result_cursor()));
  }
  if (counted) {
    std::lock_guard lk(report_gate_mu_);
    if (g == report_session_generation_ && report_acks_pending_ > 0) --report_acks_pending_;
    report_gate_cv_.notify_all();
  }
}

// Returns true only if the frame was written. A session that has already ended gives false without
// a further disconnect; a failed write ends generation `g` itself.
bool GWClient::SendReportAck(const Context& ctx, Transport& stream, uint64_t g, const ReportMessage& report) {
  if (ctx.Done() || State() != ConnState::kConnected) return false;
  kvel::v1::ClientFrame frame;
  kvel::v1::ReportAck* ack = frame.mutable_report_ack();
  ack->set_trace_id(report.trace_id());
  ack->set_source_seq(report.source_seq());
  ack->set_result_code(0);
  ack->set_result_cursor(report.result_cursor());
  if (WriteFrame(stream, frame)) return true;
  Error err = ErrEOF();
  logger_.Warn("ReportAck 전송 실패 - 커서 미전진, 재연결 후 replay 예정",
               {{"traceID", report.trace_id()},
                {"sourceSeq", report.source_seq()},
                {"resultCursor", report.result_cursor()},
                {"lastResultCursor", last_result_cursor_.load()},
                {"error", err}});
  if (!ctx.Done()) DisconnectGeneration(g, base::Wrap(err, "ReportAck 전송 실패"));
  return false;
}

void GWClient::MarkResultAcked(int64_t cursor, uint64_t g) {
  if (cursor <= 0) return;
  int64_t watermark = 0;
  {
    std::lock_guard lk(report_ack_mu_);
    const int64_t durable = last_result_cursor_.load();
    // Entries at or below the stored cursor hold nothing back any more (a
    // replay of reports an older session's writer has since stored).
    report_unacked_.erase(report_unacked_.begin(), report_unacked_.upper_bound(durable));
    report_acked_.erase(report_acked_.begin(), report_acked_.upper_bound(durable));
    // A cursor of 0 or less, one already stored, or one marked before has nothing left to advance,
    // so repeats end here or at the lookup below.
    if (cursor <= durable) return;
    auto it = report_unacked_.find(cursor);
    if (it == report_unacked_.end()) return;  // not taken by this session
    report_unacked_.erase(it);
    report_acked_.insert(cursor);
    // The gateway replays only what lies beyond the stored cursor, so the
    // watermark may cover an acknowledged cursor only when no tracked report
    // at or below it is still unacknowledged, whatever the arrival order.
    const int64_t lowest_open =
        report_unacked_.empty() ? std::numeric_limits<int64_t>::max() : *report_unacked_.begin();
    // Example with stored cursor 4 and open reports 5, 7 and 9: acknowledging 7 first leaves 5 as
    // the lowest open one, nothing acknowledged lies below it, and the method returns.
    // Acknowledging 5 then makes 9 the lowest open one, both 5 and 7 are covered, and the
    // watermark becomes 7.
    auto covered_end = report_acked_.lower_bound(lowest_open);
    if (covered_end == report_acked_.begin()) return;
    watermark = *std::prev(covered_end);
    report_acked_.erase(report_acked_.begin(), covered_end);
    if (watermark <= durable) return;
    if (!opts_.cursor_store) {
      int64_t cur = last_result_cursor_.load();
      // Moves the cursor only upwards. A failed exchange reloads `cur`, so the loop ends if
      // another thread has already gone past the watermark.
      while (cur < watermark && !last_result_cursor_.compare_exchange_weak(cur, watermark)) {
      }
      cursor_flushed_.store(false);
      return;
    }
  }
  // Runs after report_ack_mu_ is released, so two workers may arrive with their watermarks in
  // reverse order. The callee keeps the larger one.
  ScheduleCursorPersistence(watermark, g);
}

// The caller holds cursor_mu_. A failed store counts as outstanding until a target at least as
// high has been stored: a failure at 12 is settled by a later success at 15, not by one at 10.
bool GWClient::CursorFlushedLocked() const {
  const bool error_outstanding = cursor_flush_err_.has_value() && cursor_durable_target_ < cursor_error_target_;
  return cursor_writers_.empty() && cursor_durable_target_ >= cursor_target_ && !error_outstanding;
}

// Keeps at most one writer per generation and merges requests into it. If the writer is storing 5
// while 6, 7 and 8 arrive, only its target rises, and its next store goes straight to 8.
void GWClient::ScheduleCursorPersistence(int64_t target, uint64_t g) {
  {
    std::lock_guard lk(cursor_mu_);
    if (cursor_target_ < target) cursor_target_ = target;
    if (cursor_durable_target_ >= cursor_target_) {
      cursor_flushed_.store(cursor_writers_.empty() && !cursor_flush_err_.has_value());
      return;
    }
    auto it = cursor_writers_.find(g);
    if (it != cursor_writers_.end()) {
      if (it->second < cursor_target_) {
        it->second = cursor_target_;
        cursor_flushed_.store(false);
        cursor_cv_.notify_all();
      }
      return;
    }
    // The entry is made before the task starts, so calls in between find a writer to raise instead
    // of starting a second one, and Flush already waits for it.
    cursor_writers_[g] = cursor_target_;
    cursor_flushed_.store(false);
    cursor_cv_.notify_all();
  }
  // The writer gets its own pending count before ProcessReport gives up the one for the
  // acknowledgement, so a drain also covers the store. `counted` tells the writer whether there is
  // a count to give back.
  const bool counted = AddCursorWriterPending(g);
  background_->Go([this, g, counted] { RunCursorWriter(g, counted); });
}

bool GWClient::AddCursorWriterPending(uint64_t g) {
  std::lock_guard lk(report_gate_mu_);
  if (g != report_session_generation_) return false;
  ++report_acks_pending_;
  report_gate_cv_.notify_all();
  return true;
}

void GWClient::RunCursorWriter(uint64_t g, bool counted) {
  for (;;) {
    int64_t t = 0;
    {
      std::lock_guard lk(cursor_mu_);
      int64_t& target = cursor_writers_[g];
      if (target < cursor_target_) target = cursor_target_;
      t = target;
    }
    // No lock is held during the store, so acknowledgements can go on raising the target. The
    // background context keeps the end of a session from cancelling a write in progress.
    Status st = opts_.cursor_store->Store(Context::Background(), t);
    std::unique_lock lk(cursor_mu_);
    if (!st) {
      // A failed writer does not retry. With its entry gone, a later acknowledgement can start a
      // new one.
      cursor_writers_.erase(g);
      std::optional<Error> err = st.error();
      // A writer of another generation may have stored this position or a higher one meanwhile;
      // the failure then no longer matters and is not reported.
      if (cursor_durable_target_ >= t) {
        err.reset();
      } else if (t >= cursor_error_target_) {
        cursor_flush_err_ = err;
        cursor_error_target_ = t;
      }
      cursor_flushed_.store(CursorFlushedLocked());
      cursor_cv_.notify_all();
      lk.unlock();
      FinishCursorWriter(g, counted, err, t);
      return;
    }
    // Only a position the store has accepted becomes the last cursor, and a slower writer with a
    // lower one cannot move it back.
    int64_t cur = last_result_cursor_.load();
    while (cur < t && !last_result_cursor_.compare_exchange_weak(cur, t)) {
    }
    if (cursor_durable_target_ < t) cursor_durable_target_ = t;
    if (cursor_flush_err_ && cursor_durable_target_ >= cursor_error_target_) {
      cursor_flush_err_.reset();
      cursor_error_target_ = 0;
    }
    int64_t& target = cursor_writers_[g];
    if (target < cursor_target_) target = cursor_target_;
    // The target may have grown during the store: with 5 stored and 8 wanted, the loop runs again.
    // The comparison and the removal share one lock, so no request can raise an entry that is just
    // about to go.
    if (t >= target) {
      cursor_writers_.erase(g);
      cursor_flushed_.store(CursorFlushedLocked());
      cursor_cv_.notify_all();
      // Released first because FinishCursorWriter takes report_gate_mu_ and may end the session;
      // neither should happen under cursor_mu_.
      lk.unlock();
      FinishCursorWriter(g, counted, std::nullopt, t);
      return;
    }
    cursor_cv_.notify_all();
  }
}

// Settles the pending count and adds the error in one step, so a drain woken by the last count
// also sees why the store failed. For an older generation it changes nothing and ends no session.
void GWClient::FinishCursorWriter(uint64_t g, bool counted, std::optional<Error> err, int64_t target) {
  bool current = false;
  {
    std::lock_guard lk(report_gate_mu_);
    current = g == report_session_generation_;
    if (current) {
      if (counted) {
        if (report_acks_pending_ > 0) {
          --report_acks_pending_;
        } else {
          report_drain_errs_.push_back(base::NewError("cursor writer pending counter underflow"));
        }
      }
      if (err) report_drain_errs_.push_back(*err);
      report_gate_cv_.notify_all();
    }
  }
  if (err && current) {
    logger_.Warn("result cursor 영속화 실패", {{"target", target}, {"error", *err}});
    DisconnectGeneration(g, base::Wrap(*err, "result cursor 영속화 실패"));
  }
}

void GWClient::SetReportDrainError(uint64_t g, const Error& err) {
  std::lock_guard lk(report_gate_mu_);
  if (g != report_session_generation_) return;
  report_drain_errs_.push_back(err);
  report_gate_cv_.notify_all();
}

// Closing twice is harmless: only the first call raises the number, say from 3 to 4, and the
// second returns 4 again. The result is what DrainBeforeGate expects.
uint64_t GWClient::CloseReportReceiveGate() {
  std::lock_guard lk(report_gate_mu_);
  if (report_gate_open_) {
    report_gate_open_ = false;
    ++report_gate_generation_;
    report_gate_cv_.notify_all();
  }
  return report_gate_generation_;
}

Status GWClient::DrainBeforeGate(const Context& ctx, uint64_t generation) {
  std::unique_lock lk(report_gate_mu_);
  for (;;) {
    // A reopened gate, or one closed again under a new number, means the counts may belong to
    // other reports, so the drain fails instead of answering for them.
    if (report_gate_open_ || report_gate_generation_ != generation) {
      return base::Fail(base::NewError("report gate generation 불일치"));
    }
    if (reports_queued_ == 0 && reports_in_flight_ == 0 && report_acks_pending_ == 0) {
      // Errors are not cleared by reading them; another drain of the same session reports them
      // again until the gate is reopened.
      if (auto joined = base::Join(report_drain_errs_)) return base::Fail(*joined);
      return base::Ok();
    }
    const bool changed = base::WaitWithContext(lk, report_gate_cv_, ctx, [&] {
      return report_gate_open_ || report_gate_generation_ != generation ||
             (reports_queued_ == 0 && reports_in_flight_ == 0 && report_acks_pending_ == 0);
    });
    if (!changed) return base::Fail(*ctx.Err());
  }
}

// Succeeds only when no writer runs, the highest requested cursor is stored and the store itself
// has flushed. Without a cursor store it fails.
Status GWClient::Flush(const Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!opts_.cursor_store) {
    cursor_flushed_.store(false);
    return base::Fail(base::NewError("result cursor store required for quiesce"));
  }
  for (;;) {
    {
      std::unique_lock lk(cursor_mu_);
      if (!cursor_writers_.empty()) {
        cursor_flushed_.store(false);
        if (!base::WaitWithContext(lk, cursor_cv_, ctx, [&] { return cursor_writers_.empty(); })) return base::Fail(*ctx.Err());
      }
      // With no writer left, a target that is still not durable will not become so by waiting, so
      // the stored error is returned, or an invariant error if there is none.
      if (cursor_durable_target_ < cursor_target_) {
        cursor_flushed_.store(false);
        if (cursor_flush_err_ && cursor_durable_target_ < cursor_error_target_) return base::Fail(*cursor_flush_err_);
        return base::Fail(base::Errorf("result cursor durability invariant 위반: durable={} target={} writers=0",
                                       cursor_durable_target_, cursor_target_));
      }
    }
    if (auto st = opts_.cursor_store->Flush(ctx); !st) {
      cursor_flushed_.store(false);
      return st;
    }
    std::lock_guard lk(cursor_mu_);
    // The store was flushed without cursor_mu_, so a new writer may have started meanwhile. In
    // that case the loop waits for it and flushes again.
    if (CursorFlushedLocked()) {
      cursor_flushed_.store(true);
      return base::Ok();
    }
    cursor_flushed_.store(false);
  }
}

}  // namespace agentx::client
