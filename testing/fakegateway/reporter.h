// The reports and the sends log of a long-lived fake gateway (the gateway
// program): for every message the gateway acknowledges, a report once the
// report delay has passed (kept for replay, FakeGateway::AddReplayReports)
// and a "<session> <source_seq>" line in the sends log.
//
// Both are done on the gateway's first serving thread (FakeGateway::RunAfter
// and RunWhenIdle), between the frames of its streams: no thread of its own
// to wake per message, and the reports go out in the same runs of writes as
// the acknowledgements. The lines of a burst of messages are written in one
// go once the thread has taken the burst in, never after the reports they
// lead to and without waiting for the report delay; the reports that are due
// go out together, in cursor order.
//
// Threading: Add, Stop and Delivered may be called from any thread (Add
// typically from the ack policy), but not with a lock of the gateway held.
// The gateway must outlive the Reporter's use; a timer still pending holds
// the Reporter, so the Reporter may go first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "kvel/v1/kvel.pb.h"
#include "testing/fakegateway/fake_gateway.h"

namespace fakegateway {

class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  // `log_fd` < 0: no sends log. The descriptor stays the caller's.
  static std::shared_ptr<Reporter> Create(FakeGateway* gw, std::chrono::nanoseconds delay, std::string result_code,
                                          int log_fd);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // One acknowledged message of `session`; `trace_id` becomes its report's.
  void Add(const kvel::v1::CanonicalMessage& msg, std::string trace_id, int session);
  // Writes the lines not yet written; no report is delivered after it, and
  // the line of a message added later is written at once.
  void Stop();
  // Reports handed to the gateway so far (the last result cursor).
  int64_t Delivered() const { return cursor_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::string source_seq;
    std::string trace_id;
    Clock::time_point due;
  };

  Reporter(FakeGateway* gw, std::chrono::nanoseconds delay, std::string result_code, int log_fd);
  void Tick(uint64_t tick);
  void WriteLines();
  void ArmLocked(Clock::time_point now);
  void WriteLogLocked();

  FakeGateway* const gw_;
  const std::chrono::nanoseconds delay_;
  const std::string result_code_;
  const int log_fd_;
  std::mutex mu_;
  std::string log_;  // lines not yet written
  std::deque<Pending> queue_;
  // The timer armed for the first thing due; a timer it overtook finds its
  // work done when it fires.
  bool armed_ = false;
  Clock::time_point armed_for_;
  uint64_t armed_tick_ = 0, ticks_ = 0;
  bool lines_armed_ = false;  // a RunWhenIdle call will write the lines
  bool stop_ = false;
  std::atomic<int64_t> cursor_{0};
};

}  // namespace fakegateway
