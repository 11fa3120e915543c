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
// runs. The report thread writes the lines in runs as soon as it can, never
// after the reports they lead to: the crash runs judge from this log whether
// a run has settled, so it must not wait for the report delay. The program
// keeps counts, not the frames themselves, so it costs little per message.
//
// Signals: SIGUSR1 drops the newest stream; SIGUSR2 toggles a stall (no
// frame read or written); SIGTERM/SIGINT write the summary (JSON) and exit 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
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

class Reporter {
 public:
  Reporter(fakegateway::FakeGateway* gw, std::chrono::nanoseconds delay, std::string code, int log_fd)
      : gw_(gw), delay_(delay), code_(std::move(code)), log_fd_(log_fd) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Reporter() { Stop(); }

  // Every report has the same delay, so only a message that finds the queue
  // empty changes when the thread must wake up.
  void Add(const kvel::v1::CanonicalMessage& m, std::string trace_id, int session) {
    std::lock_guard lk(mu_);
    // The first line not yet written wakes the thread too.
    const bool wake = queue_.empty() || (log_fd_ >= 0 && log_.empty());
    if (log_fd_ >= 0) fmt::format_to(std::back_inserter(log_), "{} {}\n", session, m.source_seq());
    queue_.push_back({m.source_seq(), std::move(trace_id), Clock::now() + delay_});
    if (wake) cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    WriteLogLocked();
  }
  int64_t Delivered() const { return cursor_.load(); }

 private:
  // Delivers every report that is due in one go, so that a busy gateway
  // writes them as one run of frames rather than one wake-up each.
  void Run() {
    std::unique_lock lk(mu_);
    std::vector<kvel::v1::ReportMessage> due;
    while (!stop_) {
      if (!log_.empty()) {
        std::string log;
        log.swap(log_);
        lk.unlock();
        (void)!::write(log_fd_, log.data(), log.size());
        lk.lock();
        continue;
      }
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (now < queue_.front().due) {
        cv_.wait_until(lk, queue_.front().due);
        continue;
      }
      due.clear();
      int64_t cursor = cursor_.load();
      while (!queue_.empty() && queue_.front().due <= now) {
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        auto report = fakegateway::FakeGateway::MakeReport(std::move(p.source_seq), ++cursor, code_);
        report.set_trace_id(std::move(p.trace_id));
        due.push_back(std::move(report));
      }
      std::string log;
      log.swap(log_);
      lk.unlock();
      if (!log.empty()) (void)!::write(log_fd_, log.data(), log.size());
      cursor_.store(cursor);
      gw_->AddReplayReports(due);
      lk.lock();
    }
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
  std::string log_;  // sends log lines not yet written
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool stop_ = false;
  std::atomic<int64_t> cursor_{0};
  std::thread thread_;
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
