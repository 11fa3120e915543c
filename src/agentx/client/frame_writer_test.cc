// What a frame writer tells the senders of a run of frames, against a
// transport that records every write handed to it.
#include "agentx/client/frame_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agentx::client {
namespace {

struct WriteSeen {
  std::string what;  // the message's source_seq, or "ping"
  bool more;         // written with the buffer hint
};

class RecordingTransport final : public Transport {
 public:
  // `hold`: the write of this frame stays inside the transport until
  // Release.
  explicit RecordingTransport(std::string fail_on, std::string hold = "")
      : fail_on_(std::move(fail_on)), hold_(std::move(hold)) {}
  bool Write(const kvel::v1::ClientFrame& frame, bool more) override {
    std::unique_lock lk(mu_);
    const std::string what = frame.has_ping() ? "ping" : frame.send().source_seq();
    writes_.push_back(WriteSeen{what, more});
    cv_.notify_all();
    if (what == hold_) cv_.wait(lk, [&] { return released_; });
    return what != fail_on_;
  }
  std::vector<WriteSeen> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  void WaitForWrites(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return writes_.size() >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string fail_on_, hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<WriteSeen> writes_;
};

// Notes its outcome and what the transport had been handed by then.
class Listener final : public WriteListener {
 public:
  Listener(RecordingTransport& t, bool withdraw) : t_(t), withdraw_(withdraw) {}
  bool OnWriteStarting() override { return !withdraw_; }
  void OnWritten(bool ok) override {
    told = true;
    ok_ = ok;
    writes_then = t_.Writes();
  }
  bool told = false, ok_ = false;
  std::vector<WriteSeen> writes_then;

 private:
  RecordingTransport& t_;
  const bool withdraw_;
};

kvel::v1::ClientFrame Send(const std::string& seq) {
  kvel::v1::ClientFrame f;
  f.mutable_send()->set_source_seq(seq);
  return f;
}

TEST(FrameWriterTest, FramesHandedOverWhileARunIsWrittenGoOutWithItsFlush) {
  // A run of two frames is being written (the first one sits in the
  // transport) when more are handed over: they join the run, which is
  // flushed once after the last of them, up to the longest run; the rest
  // start the next run. Nobody is told a frame was written before a write
  // without the hint.
  struct Case {
    const char* name;
    int handed_over;              // frames handed over meanwhile
    std::vector<size_t> flushes;  // positions of the writes without the hint
  };
  constexpr size_t kLongest = 64;
  const Case cases[] = {
      {"one frame", 1, {2}},
      {"a few frames", 5, {6}},
      {"more than a run takes", 100, {kLongest - 1, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<RecordingTransport>("", "a");
    FrameWriter w(t);
    std::vector<std::shared_ptr<Listener>> ls;
    auto run_of = [&](std::vector<std::string> seqs) {
      std::vector<FrameWriter::Outgoing> run;
      for (const std::string& seq : seqs) {
        ls.push_back(std::make_shared<Listener>(*t, false));
        run.push_back(FrameWriter::Outgoing{Send(seq), ls.back()});
      }
      return run;
    };
    std::thread first([&, run = run_of({"a", "b"})]() mutable { w.SubmitRun(std::move(run)); });
    t->WaitForWrites(1);
    std::vector<std::string> later;
    for (int i = 0; i < c.handed_over; ++i) later.push_back(std::to_string(i));
    w.SubmitRun(run_of(later));
    t->Release();
    first.join();
    const auto writes = t->Writes();
    ASSERT_EQ(writes.size(), static_cast<size_t>(2 + c.handed_over));
    std::vector<size_t> flushes;
    for (size_t i = 0; i < writes.size(); ++i) {
      if (!writes[i].more) flushes.push_back(i);
    }
    EXPECT_EQ(flushes, c.flushes);
    for (const auto& l : ls) {
      ASSERT_TRUE(l->told);
      EXPECT_TRUE(l->ok_);
      EXPECT_FALSE(l->writes_then.back().more);
    }
  }
}

TEST(FrameWriterTest, AFrameHeldBackByTheBufferHintCountsAsWrittenOnlyOnceAWritePushedItOut) {
  // A send's frame "left" is what lets further rows be claimed: one still
  // in gRPC's buffer would be lost by a crash with the rows claimed after
  // it. Three message frames handed over as one run.
  struct Case {
    const char* name;
    std::string withdrawn;  // its sender gives up just before its write
    std::string fail_on;    // the transport refuses this frame
    std::vector<bool> ok;   // outcome told for frames 1, 2, 3
  };
  const Case cases[] = {
      {"whole run", "", "", {true, true, true}},
      {"last frame withdrawn: a ping pushes the run out", "3", "", {true, true, false}},
      {"a write fails: the ones before it went to gRPC", "", "2", {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<RecordingTransport>(c.fail_on);
    FrameWriter w(t);
    std::vector<std::shared_ptr<Listener>> ls;
    std::vector<FrameWriter::Outgoing> run;
    for (const std::string seq : {"1", "2", "3"}) {
      ls.push_back(std::make_shared<Listener>(*t, seq == c.withdrawn));
      run.push_back(FrameWriter::Outgoing{Send(seq), ls.back()});
    }
    w.SubmitRun(std::move(run));
    for (size_t i = 0; i < ls.size(); ++i) {
      SCOPED_TRACE(i + 1);
      ASSERT_TRUE(ls[i]->told);
      EXPECT_EQ(ls[i]->ok_, c.ok[i]);
      if (!ls[i]->ok_ || !c.fail_on.empty()) continue;
      // Told only after a write without the hint, at or after its own.
      const auto& seen = ls[i]->writes_then;
      ASSERT_FALSE(seen.empty());
      EXPECT_FALSE(seen.back().more) << "told while its frame could still be held back after " << seen.back().what;
    }
    // Nothing is ever left held back at the end of a run.
    const auto writes = t->Writes();
    ASSERT_FALSE(writes.empty());
    if (c.fail_on.empty()) {
      EXPECT_FALSE(writes.back().more);
    }
  }
}

}  // namespace
}  // namespace agentx::client
