#include "testing/fakegateway/reporter.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fakegateway {

std::shared_ptr<Reporter> Reporter::Create(FakeGateway* gw, std::chrono::nanoseconds delay, std::string result_code,
                                           int log_fd) {
  return std::shared_ptr<Reporter>(new Reporter(gw, delay, std::move(result_code), log_fd));
}

Reporter::Reporter(FakeGateway* gw, std::chrono::nanoseconds delay, std::string result_code, int log_fd)
    : gw_(gw), delay_(delay), result_code_(std::move(result_code)), log_fd_(log_fd) {}

void Reporter::Add(const kvel::v1::CanonicalMessage& msg, std::string trace_id, int session) {
  std::lock_guard lk(mu_);
  const Clock::time_point now = Clock::now();
  if (log_fd_ >= 0) {
    fmt::format_to(std::back_inserter(log_), "{} {}\n", session, msg.source_seq());
    if (stop_) {
      // Nothing else writes it any more.
      WriteLogLocked();
    } else if (!lines_armed_) {
      lines_armed_ = gw_->RunWhenIdle([self = shared_from_this()] { self->WriteLines(); });
    }
  }
  queue_.push_back({msg.source_seq(), std::move(trace_id), now + delay_});
  if (!stop_) ArmLocked(now);
}

void Reporter::Stop() {
  std::lock_guard lk(mu_);
  stop_ = true;
  WriteLogLocked();
}

// A timer that is not the armed one came late or was overtaken by an
// earlier one: it does what is due all the same. The reports are handed
// over under the lock (the gateway never calls back into the Reporter with
// its own lock held), so that they go in cursor order and none after Stop.
void Reporter::Tick(uint64_t tick) {
  std::lock_guard lk(mu_);
  if (tick == armed_tick_) armed_ = false;
  if (stop_) return;
  // The lines first: a report never goes out before its message's line.
  WriteLogLocked();
  const Clock::time_point now = Clock::now();
  std::vector<kvel::v1::ReportMessage> due;
  int64_t cursor = cursor_.load();
  while (!queue_.empty() && queue_.front().due <= now) {
    Pending& p = queue_.front();
    auto report = FakeGateway::MakeReport(std::move(p.source_seq), ++cursor, result_code_);
    report.set_trace_id(std::move(p.trace_id));
    due.push_back(std::move(report));
    queue_.pop_front();
  }
  if (!due.empty()) gw_->AddReplayReports(due);
  cursor_.store(cursor);
  ArmLocked(Clock::now());
}

void Reporter::WriteLines() {
  std::lock_guard lk(mu_);
  lines_armed_ = false;
  if (!stop_) WriteLogLocked();
}

// Makes sure a timer is armed for the first report due.
void Reporter::ArmLocked(Clock::time_point now) {
  if (queue_.empty()) return;
  const Clock::time_point when = queue_.front().due;
  if (armed_ && armed_for_ <= when) return;
  const uint64_t tick = ++ticks_;
  const auto wait = std::max(Clock::duration::zero(), when - now);
  if (!gw_->RunAfter(wait, [self = shared_from_this(), tick] { self->Tick(tick); })) return;
  armed_ = true;
  armed_for_ = when;
  armed_tick_ = tick;
}

void Reporter::WriteLogLocked() {
  if (log_.empty()) return;
  (void)!::write(log_fd_, log_.data(), log_.size());
  log_.clear();
}

}  // namespace fakegateway
