#include "agentx/client/frame_writer.h"

#include <thread>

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
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool Wait() {
    // Another caller is writing this frame right now, which takes a few
    // microseconds: give it the core a few times before sleeping, so that
    // report workers sharing a stream do not pay a sleep and a cross-core
    // wake-up for every acknowledgement.
    for (int i = 0; i < 10 && !ready_.load(std::memory_order_acquire); ++i) std::this_thread::yield();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  std::atomic<bool> ready_{false};  // done_, readable without mu_
};

}  // namespace

FrameWriter::FrameWriter(std::shared_ptr<Transport> stream, std::atomic<int64_t>* sends_in_flight)
    : stream_(std::move(stream)), sends_in_flight_(sends_in_flight) {}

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

void FrameWriter::Enqueue(Entry e) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(e));
    if (writing_) return;
    writing_ = true;
  }
  WriteQueued();
}

void FrameWriter::Finish(Entry& e, bool ok) {
  if (e.is_send && sends_in_flight_ != nullptr) sends_in_flight_->fetch_sub(1);
  if (e.listener) e.listener->OnWritten(ok);
}

void FrameWriter::WriteQueued() {
  std::vector<Entry> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      batch.swap(queue_);
    }
    // The next frame's write is begun before this one is written, so that
    // the buffer hint is only given when a frame really follows.
    const size_t n = batch.size();
    auto begin_from = [&](size_t k) {
      for (; k < n; ++k) {
        Entry& e = batch[k];
        if (!broken_.load() && (!e.listener || e.listener->OnWriteStarting())) return k;
        Finish(e, false);
      }
      return n;
    };
    for (size_t cur = begin_from(0); cur < n;) {
      const size_t next = begin_from(cur + 1);
      const bool ok = !broken_.load() && stream_->Write(batch[cur].frame, next < n);
      if (!ok) broken_.store(true);
      Finish(batch[cur], ok);
      cur = next;
    }
  }
}

}  // namespace agentx::client
