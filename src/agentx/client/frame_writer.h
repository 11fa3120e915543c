// FrameWriter: the only way frames reach one session's stream after it is
// opened (Auth, messages, report acknowledgements, pings).
//
// A gRPC stream takes one writer at a time. Rather than making every caller
// queue on a lock, a caller that finds nobody writing becomes the writer and
// writes whatever is queued, its own frame and those handed over meanwhile,
// with one flush per run of frames; a caller that finds a writer at work
// leaves its frame in the queue. Frames queued while a run is being written
// join it before its last write (up to a bound), so that they leave with its
// flush instead of waiting for it and taking one of their own. One writer belongs to one stream, so a frame
// queued for one session can never be written on the next one.
//
// A frame whose write never began is never written later: its listener may
// withdraw it (OnWriteStarting, asked just before that frame's own write),
// and after a failed write the frames still queued are dropped unwritten.
//
// A frame written with the buffer hint (more of the run follows) is told it
// was written only once a write without the hint pushed it out: until then
// gRPC may still hold it, and a listener counting on the frame having left
// the process must not hear otherwise.
//
// Thread-safety: every member may be called from any thread. Listeners are
// told the outcome on the writing thread with no lock held. The writer owns
// a reference to its transport; Abort may run while a write is blocked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "agentx/client/transport.h"
#include "base/spin_before_sleep.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::client {

// Told once whether its frame was written.
class WriteListener {
 public:
  virtual ~WriteListener() = default;
  // Just before the frame's write begins; false withdraws the frame, which
  // is then dropped unwritten (OnWritten(false) follows). Once a write
  // began the frame may have reached the peer, whatever its outcome.
  virtual bool OnWriteStarting() { return true; }
  // Whether the frame would still be written; asked without committing it,
  // to decide whether a frame follows the one being written.
  virtual bool MayStart() { return true; }
  virtual void OnWritten(bool ok) = 0;
  // The frame was dropped without a write of its own: withdrawn, or left
  // behind a failed write.
  virtual void OnDropped() { OnWritten(false); }
};

class FrameWriter {
 public:
  // `sends_in_flight` (optional) counts message frames queued or being
  // written; `sends_written` (optional) those the stream took.
  explicit FrameWriter(std::shared_ptr<Transport> stream, std::atomic<int64_t>* sends_in_flight = nullptr,
                       std::atomic<int64_t>* sends_written = nullptr);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Writes `frame` and returns whether it went out; when another caller is
  // writing, waits until that caller has written this frame too.
  bool Write(kvel::v1::ClientFrame frame);
  // Queues a message frame for `listener` and returns as soon as the frame
  // is someone else's to write (or, as the writer, once the queue is empty).
  void Submit(kvel::v1::ClientFrame frame, std::shared_ptr<WriteListener> listener);
  // The same for a frame that is not a message (not counted as a send).
  void Post(kvel::v1::ClientFrame frame, std::shared_ptr<WriteListener> listener);
  // Queues several frames that are not messages at once, in order, so that
  // they go out as one run with a single flush.
  struct Outgoing {
    kvel::v1::ClientFrame frame;
    std::shared_ptr<WriteListener> listener;
  };
  void PostRun(std::vector<Outgoing> frames);
  // The same for message frames: a sender holding several frames hands
  // them over together, so that they go out with one flush instead of one
  // each.
  void SubmitRun(std::vector<Outgoing> frames);
  // Cancels the stream: a blocked write returns, every later one fails.
  void Abort() { stream_->Cancel(); }
  Transport& stream() const { return *stream_; }

 private:
  struct Entry {
    kvel::v1::ClientFrame frame;
    std::shared_ptr<WriteListener> listener;
    bool is_send = false;
  };
  void Enqueue(Entry e);
  void EnqueueRun(std::vector<Outgoing> frames, bool is_send);
  void WriteQueued();
  // A run grows by the frames handed over while it is written up to this
  // many frames; then it is flushed and the others start the next one.
  static constexpr size_t kLongestRun = 64;
  enum class Outcome { kWritten, kFailed, kDropped };
  void Finish(Entry& e, Outcome outcome);

  const std::shared_ptr<Transport> stream_;
  std::atomic<int64_t>* const sends_in_flight_;
  std::atomic<int64_t>* const sends_written_;
  std::mutex mu_;  // guards queue_ and writing_ only, never held while writing
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::vector<Entry> queue_;
  bool writing_ = false;
  // A write failed: the stream is over, and later frames are dropped
  // without a write being started for them.
  std::atomic<bool> broken_{false};
};

}  // namespace agentx::client
