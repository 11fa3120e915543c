// kvel-fakegatewayd: the fake gateway as a process, for the demo, the crash
// and fault runs and the agent benchmark.
//
//   kvel-fakegatewayd --port-file F [--sends-log F] [--summary F]
//                     [--report-delay 20ms] [--report-code 0000]
//
// It accepts every session, acknowledges every message and, after the
// report delay, delivers a report for it (kept for replay until the agent
// acknowledges it, so a report it did not acknowledge comes again after its
// next handshake). Every send is appended to the sends log as
// "<session> <source_seq>" lines so a test can look for duplicates while it
// runs. The lines are written in runs within a millisecond, never after the
// reports they lead to: the crash runs judge from this log whether a run has
// settled, so it must not wait for the report delay. The program
// keeps counts, not the frames themselves, so it costs little per message.
//
// Signals: SIGUSR1 drops the newest stream; SIGUSR2 toggles a stall (no
// frame read or written); SIGTERM/SIGINT write the summary (JSON) and exit 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/flags.h"
#include "testing/fakegateway/fake_gateway.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  std::string source_seq;
  std::string trace_id;
  Clock::time_point due;
};

// Delivers the reports and writes the sends log from the gateway's serving
// thread (FakeGateway::RunAfter), between the frames of the stream: no thread
// of its own to wake per message, and the reports it queues go out in the
// same runs of writes as the acknowledgements. One timer at a time is armed;
// it writes the lines within a millisecond, before any report they lead to,
// and delivers every report that is due in one go. The gateway must be
// stopped before the Reporter goes.
class Reporter {
 public:
  Reporter(fakegateway::FakeGateway* gw, std::chrono::nanoseconds delay, std::string code, int log_fd)
      : gw_(gw), delay_(delay), code_(std::move(code)), log_fd_(log_fd) {}

  // From the acknowledgement policy.
  void Add(const kvel::v1::CanonicalMessage& m, std::string trace_id, int session) {
    std::lock_guard lk(mu_);
    if (log_fd_ >= 0) {
      fmt::format_to(std::back_inserter(log_), "{} {}\n", session, m.source_seq());
      // Once stopped no timer writes it: the line goes now.
      if (stop_) WriteLogLocked();
    }
    queue_.push_back({m.source_seq(), std::move(trace_id), Clock::now() + delay_});
    if (!armed_ && !stop_) ArmLocked();
  }
  // Writes the lines not yet written; no report is delivered after it.
  void Stop() {
    std::lock_guard lk(mu_);
    stop_ = true;
    WriteLogLocked();
  }
  int64_t Delivered() const { return cursor_.load(); }

 private:
  // Lines wait at most this long for the timer that writes them.
  static constexpr std::chrono::nanoseconds kLogLag = std::chrono::milliseconds(1);

  // The timer is armed while it runs, so that only one delivers at a time
  // and the cursors go out in order.
  void Tick() {
    std::vector<kvel::v1::ReportMessage> due;
    {
      std::lock_guard lk(mu_);
      if (stop_) {
        armed_ = false;
        return;
      }
      WriteLogLocked();
      const Clock::time_point now = Clock::now();
      int64_t cursor = cursor_.load();
      while (!queue_.empty() && queue_.front().due <= now) {
        Pending& p = queue_.front();
        auto report = fakegateway::FakeGateway::MakeReport(std::move(p.source_seq), ++cursor, code_);
        report.set_trace_id(std::move(p.trace_id));
        due.push_back(std::move(report));
        queue_.pop_front();
      }
      cursor_.store(cursor);
    }
    if (!due.empty()) gw_->AddReplayReports(due);
    std::lock_guard lk(mu_);
    armed_ = false;
    if (!stop_ && (!queue_.empty() || !log_.empty())) ArmLocked();
  }

  void ArmLocked() {
    const Clock::time_point now = Clock::now();
    std::chrono::nanoseconds wait = std::chrono::nanoseconds::max();
    if (!queue_.empty()) wait = std::max(std::chrono::nanoseconds::zero(), queue_.front().due - now);
    if (!log_.empty()) wait = std::min(wait, kLogLag);
    armed_ = gw_->RunAfter(wait, [this] { Tick(); });
  }

  void WriteLogLocked() {
    if (log_.empty()) return;
    (void)!::write(log_fd_, log_.data(), log_.size());
    log_.clear();
  }

  fakegateway::FakeGateway* gw_;
  const std::chrono::nanoseconds delay_;
  const std::string code_;
  const int log_fd_;
  std::mutex mu_;
  std::string log_;  // sends log lines not yet written
  std::deque<Pending> queue_;
  bool armed_ = false;
  bool stop_ = false;
  std::atomic<int64_t> cursor_{0};
};

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << data;
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file, sends_log, summary_file, report_code;
  base::Duration report_delay{};
  base::FlagSet fs("kvel-fakegatewayd");
  fs.String("port-file", &port_file, "", "file that receives the listening port");
  fs.String("sends-log", &sends_log, "", "append one line per received message");
  fs.String("summary", &summary_file, "", "JSON counts written at exit");
  fs.Duration("report-delay", &report_delay, std::chrono::milliseconds(20), "delay between a send and its report");
  fs.String("report-code", &report_code, "0000", "result code of every report");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  // Signals are taken by a waiting thread, never by handlers.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakegateway::Options options;
  options.keep_records = false;
  options.forget_acknowledged_reports = true;
  // One thread serves the stream, the acknowledgements, the reports and the
  // log alike.
  options.serving_threads = 1;
  auto started = fakegateway::FakeGateway::Start(options);
  if (!started) {
    std::cerr << "fake gateway: " << started.error().Message() << "\n";
    return 1;
  }
  auto gw = std::move(*started);
  int log_fd = -1;
  if (!sends_log.empty()) {
    log_fd = ::open(sends_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::perror("sends log");
      return 1;
    }
  }
  Reporter reporter(gw.get(), report_delay, report_code, log_fd);
  std::atomic<int64_t> sends{0};
  gw->SetAckPolicy([&](const kvel::v1::CanonicalMessage& m) {
    int64_t n = sends.fetch_add(1) + 1;
    std::string trace = fmt::format("gw-{}", n);
    reporter.Add(m, trace, gw->SessionCount());
    kvel::v1::SendResponse r;
    r.set_source_seq(m.source_seq());
    r.set_trace_id(trace);
    r.set_result_code(0);
    return fakegateway::AckDecision::Respond(r);
  });

  if (!port_file.empty() && !WriteFileAtomically(port_file, fmt::format("{}\n", gw->Port()))) {
    std::perror("port file");
    gw->Stop();
    return 1;
  }
  std::cout << "fake gateway listening on " << gw->Address() << std::endl;

  bool stalled = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      gw->DropStream();
      std::cout << "dropped the stream" << std::endl;
    } else if (sig == SIGUSR2) {
      stalled = !stalled;
      gw->SetStalled(stalled);
      std::cout << (stalled ? "stalled" : "unstalled") << std::endl;
    } else {
      break;
    }
  }
  reporter.Stop();
  int64_t acks = gw->ReportAckCount();
  int sessions = gw->SessionCount();
  gw->Stop();
  std::string summary = fmt::format(R"({{"sends":{},"reports":{},"report_acks":{},"sessions":{}}})", sends.load(),
                                    reporter.Delivered(), acks, sessions);
  if (!summary_file.empty()) WriteFileAtomically(summary_file, summary + "\n");
  std::cout << summary << std::endl;
  if (log_fd >= 0) ::close(log_fd);
  return 0;
}
