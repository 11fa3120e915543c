#include "agentx/client/frame_writer.h"

#include <algorithm>

namespace agentx::client {

namespace {

// A caller that waits for its own frame.
class Ticket : public WriteListener {
 public:
  void OnWritten(bool ok) override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      ok_ = ok;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
};

}  // namespace

FrameWriter::FrameWriter(std::shared_ptr<Transport> stream, std::atomic<int64_t>* sends_in_flight,
                         std::atomic<int64_t>* sends_written)
    : stream_(std::move(stream)), sends_in_flight_(sends_in_flight), sends_written_(sends_written) {}

bool FrameWriter::Write(kvel::v1::ClientFrame frame) {
  auto ticket = std::make_shared<Ticket>();
  Enqueue(Entry{std::move(frame), ticket, false});
  return ticket->Wait();
}

void FrameWriter::Submit(kvel::v1::ClientFrame frame, std::shared_ptr<WriteListener> listener) {
  if (sends_in_flight_ != nullptr) sends_in_flight_->fetch_add(1);
  Enqueue(Entry{std::move(frame), std::move(listener), true});
}

void FrameWriter::Post(kvel::v1::ClientFrame frame, std::shared_ptr<WriteListener> listener) {
  Enqueue(Entry{std::move(frame), std::move(listener), false});
}

void FrameWriter::PostRun(std::vector<Outgoing> frames) { EnqueueRun(std::move(frames), false); }

void FrameWriter::SubmitRun(std::vector<Outgoing> frames) {
  if (sends_in_flight_ != nullptr) sends_in_flight_->fetch_add(static_cast<int64_t>(frames.size()));
  EnqueueRun(std::move(frames), true);
}

void FrameWriter::EnqueueRun(std::vector<Outgoing> frames, bool is_send) {
  if (frames.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (Outgoing& o : frames) queue_.push_back(Entry{std::move(o.frame), std::move(o.listener), is_send});
    if (writing_) return;
    writing_ = true;
  }
  WriteQueued();
}

void FrameWriter::Enqueue(Entry e) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(e));
    if (writing_) return;
    writing_ = true;
  }
  WriteQueued();
}

void FrameWriter::Finish(Entry& e, Outcome outcome) {
  const bool ok = outcome == Outcome::kWritten;
  if (e.is_send && ok && sends_written_ != nullptr) sends_written_->fetch_add(1);
  if (e.is_send && sends_in_flight_ != nullptr) sends_in_flight_->fetch_sub(1);
  if (!e.listener) return;
  if (outcome == Outcome::kDropped) {
    e.listener->OnDropped();
  } else {
    e.listener->OnWritten(ok);
  }
}

void FrameWriter::WriteQueued() {
  std::vector<Entry> batch;
  // Frames written with the buffer hint: gRPC may still hold them back, so
  // they count as written only once a write without the hint has pushed
  // them out. A send weighs against the rows claimed ahead until its frame
  // has left, and a crash must not find any that never reached the socket.
  std::vector<Entry> held;
  auto release_held = [&] {
    for (Entry& h : held) Finish(h, Outcome::kWritten);
    held.clear();
  };
  // The last write carried the buffer hint and nothing was written after it.
  bool hinted = false;
  for (;;) {
    batch.clear();
    // A stream broken meanwhile pushes nothing out any more: what gRPC did
    // with the frames it took stays unknown, as for any written frame.
    if (broken_.load()) release_held();
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        if (!hinted || broken_.load()) {
          writing_ = false;
          return;
        }
      } else {
        batch.swap(queue_);
      }
    }
    if (batch.empty()) {
      // The frame expected after a hinted write was withdrawn: a ping
      // without the hint sends out what gRPC holds back.
      kvel::v1::ClientFrame ping;
      ping.mutable_ping();
      if (!stream_->Write(ping, false)) broken_.store(true);
      hinted = false;
      release_held();
      continue;
    }
    // The buffer hint is given only when another live frame follows. Looking
    // ahead does not commit that frame: it is committed (OnWriteStarting)
    // just before its own write, so that a frame whose sender gave up while
    // the write before it was stuck is never written, and its sender knows.
    size_t n = batch.size();
    auto live_from = [&](size_t k) {
      for (; k < n; ++k) {
        Entry& e = batch[k];
        if (!broken_.load() && (!e.listener || e.listener->MayStart())) return k;
        Finish(e, Outcome::kDropped);
      }
      return n;
    };
    for (size_t cur = live_from(0); cur < n;) {
      size_t next = live_from(cur + 1);
      if (next == n && n < kLongestRun) {
        // Frames handed over while this run was being written go out with
        // its flush rather than wait for it and take a flush of their own.
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          const auto more = static_cast<std::ptrdiff_t>(std::min(kLongestRun - n, queue_.size()));
          for (auto it = queue_.begin(); it != queue_.begin() + more; ++it) batch.push_back(std::move(*it));
          queue_.erase(queue_.begin(), queue_.begin() + more);
          n = batch.size();
          next = live_from(next);
        }
      }
      Entry& e = batch[cur];
      if (broken_.load() || (e.listener && !e.listener->OnWriteStarting())) {
        Finish(e, Outcome::kDropped);
      } else {
        const bool ok = stream_->Write(e.frame, next < n);
        if (!ok) broken_.store(true);
        hinted = ok && next < n;
        if (hinted) {
          held.push_back(std::move(e));
        } else {
          release_held();
          Finish(e, ok ? Outcome::kWritten : Outcome::kFailed);
        }
      }
      cur = next;
    }
  }
}

}  // namespace agentx::client
