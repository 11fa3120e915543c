// ReportPipeline: the delivery reports of a session, from the receive task
// through the workers to the ReportAck, and the receive gate a quiesce uses.
//
// Owned by GWClient. Per session: Start creates the session's queue and its
// workers; the receive task calls Enqueue; the workers call the handler and
// queue the ReportAck on the session's FrameWriter without waiting for it;
// whichever thread writes the ack then hands the cursor to the CursorKeeper
// (a failed write leaves the cursor where it is; the receive task ends the
// session when it reads the stream's end). A report still queued when its session ends is
// dropped with the queue; the gateway replays it after the next handshake.
// - CloseGate stops taking reports (later ones are dropped unhandled) and
//   returns the gate generation, raised by each close that finds it open.
// - Drain(g) returns once the reports taken before the close are handled,
//   acknowledged and their cursor writes finished, with this session's
//   report errors; "report gate generation 불일치" once the gate is reopened
//   or closed under another generation.
// - Reopen(g), by a connect attempt only, opens the gate for session g and
//   clears the counts and the errors.
// Counts and errors belong to one session generation; work of an older one
// leaves them alone. Held reports belong to one session too; they are retried
// only while the gate is open (a quiesce writes no customer rows), a retry
// running counts as in flight, and a held report alone keeps no drain
// waiting (its cursor stays behind it). One lock, taken before the
// CursorKeeper's (Track).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agentx/client/cursor_keeper.h"
#include "agentx/client/frame_writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/spin_before_sleep.h"
#include "base/sync.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::client {

// Applies one delivery report. On success the client acknowledges it; on an
// error it sends nothing back and holds the report: while the session lasts
// it is applied again after a back-off (doubling up to a limit), and the
// gateway replays it after the next handshake if the session ends first.
// Up to report_concurrency workers, and one retry task, call it at once; the
// client puts no time limit on it.
using ReportHandler = std::function<base::Status(const kvel::v1::ReportMessage&)>;

// Applies several reports at once, as one database write where it can, and
// returns one outcome per report in the same order; each outcome means what
// a ReportHandler's would. A missing outcome counts as a failure.
using ReportBatchHandler = std::function<std::vector<base::Status>(std::span<const kvel::v1::ReportMessage>)>;

// The fixed error of a report taken while the report gate is closed.
const base::Error& ErrReportGateClosed();  // "report receive gate closed"

// A handler error whose tree holds this one leaves its report unacknowledged
// but keeps the session and counts as no drain error: the handler has logged
// the cause itself and backs off on its own, and the gateway delivers the
// report again later.
const base::Error& ErrReportHeld();  // "report held for a later delivery"

class ReportPipeline {
 public:
  struct Deps {
    ReportHandler handler;
    base::log::Logger logger;
    CursorKeeper* cursor = nullptr;
    std::function<bool()> connected;  // the client's state is connected
    // Back-off of a held report: the first retry after `retry_initial`,
    // each later one twice as long, at most `retry_max`.
    std::chrono::nanoseconds retry_initial = std::chrono::seconds(1);
    std::chrono::nanoseconds retry_max = std::chrono::seconds(30);
    // When set, it takes the place of `handler`: a worker takes every report
    // queued (up to `max_batch`), applies them in one call and queues their
    // acknowledgements as one run of frames. Only a few workers take
    // batches, so that reports arriving while they are busy gather in the
    // queue instead of waking a thread each.
    ReportBatchHandler batch_handler = nullptr;
    size_t max_batch = 500;
  };
  // Workers that take batches, whatever the concurrency asks for.
  static constexpr int kBatchWorkers = 2;
  class Queue;
  struct Counts {
    int64_t queued = 0, in_flight = 0, acks_pending = 0;
  };

  ReportPipeline(int concurrency, int buffer, Deps deps);
  ReportPipeline(const ReportPipeline&) = delete;
  ReportPipeline& operator=(const ReportPipeline&) = delete;

  void Reopen(uint64_t g);
  // Starts session g's workers in `group` and returns its queue.
  std::shared_ptr<Queue> Start(const base::Context& ctx, std::shared_ptr<FrameWriter> writer, uint64_t g,
                               base::TaskGroup& group);
  // Waits only while the queue is full; ErrReportGateClosed when closed.
  base::Status Enqueue(const base::Context& ctx, Queue* queue, const kvel::v1::ReportMessage& report, uint64_t g);

  uint64_t CloseGate();
  base::Status Drain(const base::Context& ctx, uint64_t generation);
  Counts Snapshot() const;
  // Reports of the current session waiting for a retry.
  int64_t Held() const;

  // The CursorKeeper's writer bookkeeping (see its hooks).
  bool AddWriterPending(uint64_t g);
  // True when g is still the current session.
  bool FinishWriter(uint64_t g, bool counted, const std::optional<base::Error>& err);

 private:
  void Loop(base::Context ctx, std::shared_ptr<FrameWriter> writer, std::shared_ptr<Queue> queue, uint64_t g,
            int worker);
  // One report taken with the failed applications it had before.
  struct Taken {
    kvel::v1::ReportMessage report;
    int attempts = 0;
  };
  void Process(const base::Context& ctx, FrameWriter& writer, uint64_t g, int worker, std::vector<Taken>& taken);
  // The handlers' outcomes, one per report.
  std::vector<base::Status> Apply(const std::vector<Taken>& taken);
  void RetryLoop(const base::Context& ctx, std::shared_ptr<FrameWriter> writer, uint64_t g);
  // Keeps a report whose handler failed for a later retry in session g.
  void Hold(uint64_t g, const kvel::v1::ReportMessage& report, int attempts);
  // Hands the acknowledgements to the writer as one run, without waiting
  // for it; each one's outcome is settled by AckWritten on the thread that
  // writes it, and the last of the run stops counting them as pending.
  void SendAcks(const base::Context& ctx, FrameWriter& writer, uint64_t g, int worker,
                std::vector<const kvel::v1::ReportMessage*> reports, bool counted);
  class AckRun;
  class AckWritten;
  void AddError(uint64_t g, const base::Error& err);
  // Applies `fn` to the counts when g is current; wakes the drainers.
  template <typename Fn>
  bool Count(uint64_t g, Fn fn);
  // Only a closed gate has drainers; with mu_ held.
  void WakeDrainers() {
    if (!open_) changed_.notify_all();
  }

  const int concurrency_;
  const int buffer_;
  const int workers_;  // worker tasks per session
  const size_t take_;  // reports a worker takes at once
  const Deps deps_;

  mutable std::mutex mu_;
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::condition_variable changed_;
  bool open_ = true;
  uint64_t gate_generation_ = 0;
  uint64_t session_ = 0;
  Counts counts_;
  std::vector<base::Error> errs_;

  struct HeldReport {
    kvel::v1::ReportMessage report;
    int attempts = 0;  // failed applications so far
    std::chrono::steady_clock::time_point due;
  };
  std::deque<HeldReport> held_;  // of session_, in arrival order
  std::condition_variable retry_cv_;
};

}  // namespace agentx::client
