#include "agentx/client/report_pipeline.h"

#include "agentx/client/rpc_error.h"

namespace agentx::client {

using base::Context;
using base::Error;
using base::Status;
using kvel::v1::ReportMessage;

const base::Error& ErrReportGateClosed() {
  static const Error* e = new Error(Error::Sentinel("report receive gate closed"));
  return *e;
}

const base::Error& ErrReportHeld() {
  static const Error* e = new Error(Error::Sentinel("report held for a later delivery"));
  return *e;
}

// One session's queue, guarded by the pipeline's lock.
class ReportPipeline::Queue {
 public:
  explicit Queue(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  std::deque<ReportMessage> items;
  std::condition_variable not_empty, not_full;
};

ReportPipeline::ReportPipeline(int concurrency, int buffer, Deps deps)
    : concurrency_(concurrency > 0 ? concurrency : 1), buffer_(buffer > 0 ? buffer : 4096), deps_(std::move(deps)) {}

template <typename Fn>
bool ReportPipeline::Count(uint64_t g, Fn fn) {
  std::lock_guard lk(mu_);
  if (g != session_) return false;
  fn(counts_);
  WakeDrainers();
  return true;
}

void ReportPipeline::Reopen(uint64_t g) {
  std::lock_guard lk(mu_);
  session_ = g;
  open_ = true;
  counts_ = Counts{};
  errs_.clear();
  held_.clear();  // the gateway replays them on the new session
  changed_.notify_all();
  retry_cv_.notify_all();
}

std::shared_ptr<ReportPipeline::Queue> ReportPipeline::Start(const Context& ctx, std::shared_ptr<FrameWriter> writer,
                                                             uint64_t g, base::TaskGroup& group) {
  auto queue = std::make_shared<Queue>(static_cast<size_t>(buffer_));
  deps_.cursor->ResetTracker();
  // The queue takes reports at once; a worker not yet scheduled finds them
  // when it runs, so the session does not wait for every thread to start.
  for (int w = 1; w <= concurrency_; ++w) {
    group.Go([this, ctx, writer, queue, g, w] { Loop(ctx, writer, queue, g, w); });
  }
  group.Go([this, ctx, writer, g] { RetryLoop(ctx, writer, g); });
  deps_.logger.Info("Report 처리 worker 시작", {{"reportConcurrency", concurrency_}, {"resultBufferSize", buffer_}});
  return queue;
}

Status ReportPipeline::Enqueue(const Context& ctx, Queue* queue, const ReportMessage& report, uint64_t g) {
  if (queue == nullptr) return base::Fail(base::NewError("report 처리 큐가 초기화되지 않음"));
  std::unique_lock lk(mu_);
  if (!open_) return base::Fail(ErrReportGateClosed());
  ++counts_.queued;
  deps_.cursor->Track(report.result_cursor());
  WakeDrainers();
  if (!base::WaitWithContext(lk, queue->not_full, ctx, [&] { return queue->items.size() < queue->capacity; })) {
    if (g == session_ && counts_.queued > 0) --counts_.queued;
    WakeDrainers();
    return base::Fail(*ctx.Err());
  }
  queue->items.push_back(report);
  // A worker woken while this lock is still held would only block on it.
  lk.unlock();
  queue->not_empty.notify_one();
  return base::Ok();
}

void ReportPipeline::Loop(Context ctx, std::shared_ptr<FrameWriter> writer, std::shared_ptr<Queue> queue, uint64_t g,
                          int worker) {
  for (;;) {
    ReportMessage report;
    bool counted = false;
    {
      std::unique_lock lk(mu_);
      if (!base::WaitWithContext(lk, queue->not_empty, ctx, [&] { return !queue->items.empty(); }) || ctx.Done()) {
        return;
      }
      report = std::move(queue->items.front());
      queue->items.pop_front();
      queue->not_full.notify_one();
      if (g == session_) {
        if (counts_.queued > 0) --counts_.queued;
        ++counts_.in_flight;
        counted = true;
        WakeDrainers();
      }
    }
    Process(ctx, *writer, g, worker, report);
    if (counted) {
      Count(g, [](Counts& c) {
        if (c.in_flight > 0) --c.in_flight;
      });
    }
  }
}

void ReportPipeline::Process(const Context& ctx, FrameWriter& writer, uint64_t g, int worker,
                             const ReportMessage& report, int attempts) {
  if (ctx.Done() || !deps_.connected()) return;
  if (deps_.handler) {
    if (auto st = deps_.handler(report); !st) {
      // A report its handler did not apply is not lost: its cursor is not
      // passed, it is tried again while this session lasts, and the gateway
      // delivers it again on the next one. So it neither ends this session
      // (which would stall every report and send behind it) nor fails a
      // drain.
      if (!base::Is(st.error(), ErrReportHeld())) {
        deps_.logger.Warn("Report 처리 실패 - ReportAck 미전송, 재연결 후 replay 예정",
                          {{"traceID", report.trace_id()},
                           {"sourceSeq", report.source_seq()},
                           {"resultCode", report.result_code()},
                           {"telco", report.telco_info()},
                           {"resultCursor", report.result_cursor()},
                           {"lastResultCursor", deps_.cursor->Last()},
                           {"reportWorkerID", worker},
                           {"attempt", attempts + 1},
                           {"error", st.error()}});
      }
      Hold(g, report, attempts + 1);
      return;
    }
  }
  if (ctx.Done() || !deps_.connected()) return;
  const bool counted = Count(g, [](Counts& c) { ++c.acks_pending; });
  SendAck(ctx, writer, g, worker, report, counted);
}

void ReportPipeline::Hold(uint64_t g, const ReportMessage& report, int attempts) {
  auto delay = deps_.retry_initial;
  for (int i = 1; i < attempts && delay < deps_.retry_max; ++i) delay *= 2;
  delay = std::min(delay, deps_.retry_max);
  {
    std::lock_guard lk(mu_);
    if (g != session_) return;
    // Bounded like the queue; what does not fit waits for the replay after
    // the next handshake, as every held report did before retries.
    if (held_.size() >= static_cast<size_t>(buffer_)) return;
    held_.push_back({report, attempts, std::chrono::steady_clock::now() + delay});
  }
  retry_cv_.notify_one();
}

void ReportPipeline::RetryLoop(const Context& ctx, std::shared_ptr<FrameWriter> writer, uint64_t g) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (ctx.Done()) return;
    if (g != session_) {
      // A newer session owns the held reports now; this one only ends.
      (void)base::WaitWithContext(lk, retry_cv_, ctx, [] { return false; });
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<HeldReport> due;
    if (open_) {
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->due <= now) {
          due.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          if (!next || it->due < *next) next = it->due;
          ++it;
        }
      }
    }
    if (due.empty()) {
      // Sleeps without a time limit while nothing is held (or the gate is
      // closed); whoever holds a report or reopens the gate wakes it.
      auto changed = [&, size = held_.size(), open = open_] {
        return g != session_ || held_.size() != size || open_ != open;
      };
      (void)base::WaitWithContext(lk, retry_cv_, ctx, changed, next);
      continue;
    }
    counts_.in_flight += static_cast<int64_t>(due.size());
    lk.unlock();
    for (HeldReport& h : due) {
      Process(ctx, *writer, g, 0, h.report, h.attempts);
      Count(g, [](Counts& c) {
        if (c.in_flight > 0) --c.in_flight;
      });
    }
    lk.lock();
  }
}

int64_t ReportPipeline::Held() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(held_.size());
}

// The outcome of one ReportAck write: the cursor moves only once the
// acknowledgement is on the wire; a failed write ends the session so that
// the gateway replays the report. Either way the ack stops counting as
// pending only now, so a drain still covers it.
class ReportPipeline::AckWritten final : public WriteListener {
 public:
  AckWritten(ReportPipeline* pipeline, Context ctx, uint64_t g, int worker, const ReportMessage& report, bool counted)
      : pipeline_(pipeline),
        ctx_(std::move(ctx)),
        g_(g),
        worker_(worker),
        counted_(counted),
        trace_id_(report.trace_id()),
        source_seq_(report.source_seq()),
        cursor_(report.result_cursor()) {}

  void OnWritten(bool ok) override {
    const Deps& deps = pipeline_->deps_;
    if (ok) {
      deps.cursor->MarkAcked(cursor_, g_);
      if (deps.logger.Enabled(base::log::Level::kDebug)) {
        deps.logger.Debug("ReportAck 전송 완료", {{"traceID", trace_id_},
                                                  {"sourceSeq", source_seq_},
                                                  {"resultCursor", cursor_},
                                                  {"lastResultCursor", deps.cursor->Last()},
                                                  {"reportWorkerID", worker_}});
      }
    } else {
      // A failed write on a gRPC stream means the stream is over; its status
      // belongs to the reader.
      Error err = ErrEOF();
      deps.logger.Warn("ReportAck 전송 실패 - 커서 미전진, 재연결 후 replay 예정",
                       {{"traceID", trace_id_},
                        {"sourceSeq", source_seq_},
                        {"resultCursor", cursor_},
                        {"lastResultCursor", deps.cursor->Last()},
                        {"error", err}});
      if (!ctx_.Done()) deps.end_session(g_, base::Wrap(err, "ReportAck 전송 실패"));
      pipeline_->AddError(g_, base::Errorf("ReportAck 처리 실패: result_cursor={}", cursor_));
    }
    if (counted_) {
      pipeline_->Count(g_, [](Counts& c) {
        if (c.acks_pending > 0) --c.acks_pending;
      });
    }
  }

 private:
  ReportPipeline* const pipeline_;
  const Context ctx_;
  const uint64_t g_;
  const int worker_;
  const bool counted_;
  const std::string trace_id_, source_seq_;
  const int64_t cursor_;
};

void ReportPipeline::SendAck(const Context& ctx, FrameWriter& writer, uint64_t g, int worker,
                             const ReportMessage& report, bool counted) {
  if (ctx.Done() || !deps_.connected()) {
    AddError(g, base::Errorf("ReportAck 처리 실패: result_cursor={}", report.result_cursor()));
    if (counted) {
      Count(g, [](Counts& c) {
        if (c.acks_pending > 0) --c.acks_pending;
      });
    }
    return;
  }
  kvel::v1::ClientFrame frame;
  kvel::v1::ReportAck* ack = frame.mutable_report_ack();
  ack->set_trace_id(report.trace_id());
  ack->set_source_seq(report.source_seq());
  ack->set_result_code(0);
  ack->set_result_cursor(report.result_cursor());
  writer.Post(std::move(frame), std::make_shared<AckWritten>(this, ctx, g, worker, report, counted));
}

void ReportPipeline::AddError(uint64_t g, const Error& err) {
  std::lock_guard lk(mu_);
  if (g != session_) return;
  errs_.push_back(err);
  WakeDrainers();
}

bool ReportPipeline::AddWriterPending(uint64_t g) {
  return Count(g, [](Counts& c) { ++c.acks_pending; });
}

bool ReportPipeline::FinishWriter(uint64_t g, bool counted, const std::optional<Error>& err) {
  std::lock_guard lk(mu_);
  if (g != session_) return false;
  if (counted) {
    if (counts_.acks_pending > 0) {
      --counts_.acks_pending;
    } else {
      errs_.push_back(base::NewError("cursor writer pending counter underflow"));
    }
  }
  if (err) errs_.push_back(*err);
  WakeDrainers();
  return true;
}

uint64_t ReportPipeline::CloseGate() {
  std::lock_guard lk(mu_);
  if (open_) {
    open_ = false;
    ++gate_generation_;
    changed_.notify_all();
    retry_cv_.notify_all();
  }
  return gate_generation_;
}

Status ReportPipeline::Drain(const Context& ctx, uint64_t generation) {
  std::unique_lock lk(mu_);
  auto idle = [&] { return counts_.queued == 0 && counts_.in_flight == 0 && counts_.acks_pending == 0; };
  for (;;) {
    if (open_ || gate_generation_ != generation) {
      return base::Fail(base::NewError("report gate generation 불일치"));
    }
    if (idle()) {
      if (auto joined = base::Join(errs_)) return base::Fail(*joined);
      return base::Ok();
    }
    const bool changed =
        base::WaitWithContext(lk, changed_, ctx, [&] { return open_ || gate_generation_ != generation || idle(); });
    if (!changed) return base::Fail(*ctx.Err());
  }
}

ReportPipeline::Counts ReportPipeline::Snapshot() const {
  std::lock_guard lk(mu_);
  return counts_;
}

}  // namespace agentx::client
