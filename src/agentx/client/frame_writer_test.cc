// What a frame writer tells the senders of a run of frames, against a
// transport that records every write handed to it.
#include "agentx/client/frame_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace agentx::client {
namespace {

struct WriteSeen {
  std::string what;  // the message's source_seq, or "ping"
  bool more;         // written with the buffer hint
};

class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::string fail_on) : fail_on_(std::move(fail_on)) {}
  bool Write(const kvel::v1::ClientFrame& frame, bool more) override {
    std::lock_guard lk(mu_);
    const std::string what = frame.has_ping() ? "ping" : frame.send().source_seq();
    writes_.push_back(WriteSeen{what, more});
    return what != fail_on_;
  }
  std::vector<WriteSeen> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  const std::string fail_on_;
  std::mutex mu_;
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
