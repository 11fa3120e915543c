#include "agentx/client/report_pipeline.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "agentx/client/rpc_error.h"
#include "base/thread_name.h"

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
  // Workers waiting for reports, and whether one of them was woken and has
  // not taken any yet: a burst of reports wakes one worker, which takes them
  // together, instead of one worker per report.
  size_t idle = 0;
  bool waking = false;
};

ReportPipeline::ReportPipeline(int concurrency, int buffer, Deps deps)
    : concurrency_(concurrency > 0 ? concurrency : 1),
      buffer_(buffer > 0 ? buffer : 4096),
      workers_(deps.batch_handler ? std::min(concurrency_, kBatchWorkers) : concurrency_),
      take_(deps.batch_handler ? std::max<size_t>(1, deps.max_batch) : 1),
      deps_(std::move(deps)) {}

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
  for (int w = 1; w <= workers_; ++w) {
    group.Go([this, ctx, writer, queue, g, w] {
      base::NameThisThread(fmt::format("report-{}", w));
      Loop(ctx, writer, queue, g, w);
    });
  }
  group.Go([this, ctx, writer, g] {
    base::NameThisThread("report-retry");
    RetryLoop(ctx, writer, g);
  });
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
  const bool wake = queue->idle > 0 && !queue->waking;
  if (wake) queue->waking = true;
  // A worker woken while this lock is still held would only block on it.
  lk.unlock();
  if (wake) queue->not_empty.notify_one();
  return base::Ok();
}

void ReportPipeline::Loop(Context ctx, std::shared_ptr<FrameWriter> writer, std::shared_ptr<Queue> queue, uint64_t g,
                          int worker) {
  std::vector<Taken> taken;
  for (;;) {
    taken.clear();
    bool counted = false;
    {
      std::unique_lock lk(mu_);
      ++queue->idle;
      const bool woke = base::WaitWithContext(lk, queue->not_empty, ctx, [&] { return !queue->items.empty(); });
      --queue->idle;
      if (!woke || ctx.Done()) return;
      // Whoever takes reports answers the last wake-up: a later report
      // wakes a worker again.
      queue->waking = false;
      while (!queue->items.empty() && taken.size() < take_) {
        taken.push_back(Taken{std::move(queue->items.front()), 0});
        queue->items.pop_front();
      }
      // What this worker left behind goes to an idle one at once.
      if (!queue->items.empty() && queue->idle > 0) {
        queue->waking = true;
        queue->not_empty.notify_one();
      }
      queue->not_full.notify_one();
      if (g == session_) {
        const auto n = static_cast<int64_t>(taken.size());
        counts_.queued = std::max<int64_t>(0, counts_.queued - n);
        counts_.in_flight += n;
        counted = true;
        WakeDrainers();
      }
    }
    const auto n = static_cast<int64_t>(taken.size());
    Process(ctx, *writer, g, worker, taken);
    if (counted) {
      Count(g, [n](Counts& c) { c.in_flight = std::max<int64_t>(0, c.in_flight - n); });
    }
  }
}

std::vector<Status> ReportPipeline::Apply(const std::vector<Taken>& taken) {
  std::vector<Status> out;
  out.reserve(taken.size());
  if (deps_.batch_handler) {
    std::vector<ReportMessage> reports;
    reports.reserve(taken.size());
    for (const Taken& t : taken) reports.push_back(t.report);
    out = deps_.batch_handler(std::span<const ReportMessage>(reports));
    out.resize(taken.size(), base::Fail(base::NewError("report batch handler gave no outcome")));
    return out;
  }
  for (const Taken& t : taken) out.push_back(deps_.handler ? deps_.handler(t.report) : base::Ok());
  return out;
}

void ReportPipeline::Process(const Context& ctx, FrameWriter& writer, uint64_t g, int worker,
                             std::vector<Taken>& taken) {
  if (ctx.Done() || !deps_.connected() || taken.empty()) return;
  std::vector<Status> outcomes = Apply(taken);
  std::vector<const ReportMessage*> applied;
  applied.reserve(taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    const ReportMessage& report = taken[i].report;
    if (outcomes[i]) {
      applied.push_back(&report);
      continue;
    }
    // A report its handler did not apply is not lost: its cursor is not
    // passed, it is tried again while this session lasts, and the gateway
    // delivers it again on the next one. So it neither ends this session
    // (which would stall every report and send behind it) nor fails a
    // drain.
    const Error& err = outcomes[i].error();
    if (!base::Is(err, ErrReportHeld())) {
      deps_.logger.Warn("Report 처리 실패 - ReportAck 미전송, 재연결 후 replay 예정",
                        {{"traceID", report.trace_id()},
                         {"sourceSeq", report.source_seq()},
                         {"resultCode", report.result_code()},
                         {"telco", report.telco_info()},
                         {"resultCursor", report.result_cursor()},
                         {"lastResultCursor", deps_.cursor->Last()},
                         {"reportWorkerID", worker},
                         {"attempt", taken[i].attempts + 1},
                         {"error", err}});
    }
    Hold(g, report, taken[i].attempts + 1);
  }
  if (applied.empty() || ctx.Done() || !deps_.connected()) return;
  const auto n = static_cast<int64_t>(applied.size());
  const bool counted = Count(g, [n](Counts& c) { c.acks_pending += n; });
  SendAcks(ctx, writer, g, worker, std::move(applied), counted);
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
    // With a batch handler the due reports go as one batch; otherwise one
    // at a time, as a worker takes them.
    std::vector<Taken> taken;
    for (size_t i = 0; i < due.size(); ++i) {
      taken.push_back(Taken{std::move(due[i].report), due[i].attempts});
      if (taken.size() < take_ && i + 1 < due.size()) continue;
      const auto n = static_cast<int64_t>(taken.size());
      Process(ctx, *writer, g, 0, taken);
      Count(g, [n](Counts& c) { c.in_flight = std::max<int64_t>(0, c.in_flight - n); });
      taken.clear();
    }
    lk.lock();
  }
}

int64_t ReportPipeline::Held() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(held_.size());
}

// One run of acknowledgements: once every frame of it has its outcome, the
// run stops counting as pending (so a drain covers the whole run).
class ReportPipeline::AckRun {
 public:
  AckRun(ReportPipeline* pipeline, uint64_t g, size_t n, bool counted)
      : pipeline_(pipeline), g_(g), n_(static_cast<int64_t>(n)), counted_(counted), left_(n_) {}
  void OneDone() {
    if (left_.fetch_sub(1) != 1 || !counted_) return;
    pipeline_->Count(g_, [n = n_](Counts& c) { c.acks_pending = std::max<int64_t>(0, c.acks_pending - n); });
  }

 private:
  ReportPipeline* const pipeline_;
  const uint64_t g_;
  const int64_t n_;
  const bool counted_;
  std::atomic<int64_t> left_;
};

// The outcome of one ReportAck write: the cursor moves only once the
// acknowledgement is on the wire; a failed write ends the session so that
// the gateway replays the report.
class ReportPipeline::AckWritten final : public WriteListener {
 public:
  AckWritten(ReportPipeline* pipeline, std::shared_ptr<AckRun> run, Context ctx, uint64_t g, int worker,
             const ReportMessage& report)
      : pipeline_(pipeline),
        run_(std::move(run)),
        ctx_(std::move(ctx)),
        g_(g),
        worker_(worker),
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
      // A failed write on a gRPC stream means the stream is over. Its end
      // belongs to the reader: frames the gateway sent before its status
      // (acknowledgements of messages it took in) may still wait to be read,
      // and ending the session here would fail their senders as unanswered,
      // so their rows would be sent a second time.
      Error err = ErrEOF();
      deps.logger.Warn("ReportAck 전송 실패 - 커서 미전진, 재연결 후 replay 예정",
                       {{"traceID", trace_id_},
                        {"sourceSeq", source_seq_},
                        {"resultCursor", cursor_},
                        {"lastResultCursor", deps.cursor->Last()},
                        {"error", err}});
      pipeline_->AddError(g_, base::Errorf("ReportAck 처리 실패: result_cursor={}", cursor_));
    }
    run_->OneDone();
  }

 private:
  ReportPipeline* const pipeline_;
  const std::shared_ptr<AckRun> run_;
  const Context ctx_;
  const uint64_t g_;
  const int worker_;
  const std::string trace_id_, source_seq_;
  const int64_t cursor_;
};

void ReportPipeline::SendAcks(const Context& ctx, FrameWriter& writer, uint64_t g, int worker,
                              std::vector<const ReportMessage*> reports, bool counted) {
  if (ctx.Done() || !deps_.connected()) {
    for (const ReportMessage* r : reports) {
      AddError(g, base::Errorf("ReportAck 처리 실패: result_cursor={}", r->result_cursor()));
    }
    if (counted) {
      const auto n = static_cast<int64_t>(reports.size());
      Count(g, [n](Counts& c) { c.acks_pending = std::max<int64_t>(0, c.acks_pending - n); });
    }
    return;
  }
  auto run = std::make_shared<AckRun>(this, g, reports.size(), counted);
  std::vector<FrameWriter::Outgoing> frames;
  frames.reserve(reports.size());
  for (const ReportMessage* r : reports) {
    FrameWriter::Outgoing& out = frames.emplace_back();
    kvel::v1::ReportAck* ack = out.frame.mutable_report_ack();
    ack->set_trace_id(r->trace_id());
    ack->set_source_seq(r->source_seq());
    ack->set_result_code(0);
    ack->set_result_cursor(r->result_cursor());
    out.listener = std::make_shared<AckWritten>(this, run, ctx, g, worker, *r);
  }
  writer.PostRun(std::move(frames));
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
