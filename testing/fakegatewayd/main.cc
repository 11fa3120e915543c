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
// runs. The lines are written in runs as soon as a burst of messages is
// taken in, never after the reports they lead to: the crash runs judge from
// this log whether a run has settled, so it must not wait for the report
// delay (fakegateway::Reporter).
// The program keeps counts, not the frames themselves, so it costs little per
// message.
//
// Signals: SIGUSR1 drops the newest stream; SIGUSR2 toggles a stall (no
// frame read or written); SIGTERM/SIGINT write the summary (JSON) and exit 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/flags.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/fakegateway/reporter.h"

namespace {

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
  auto reporter = fakegateway::Reporter::Create(gw.get(), report_delay, report_code, log_fd);
  std::atomic<int64_t> sends{0};
  gw->SetAckPolicy([&](const kvel::v1::CanonicalMessage& m) {
    int64_t n = sends.fetch_add(1) + 1;
    std::string trace = fmt::format("gw-{}", n);
    reporter->Add(m, trace, gw->SessionCount());
    kvel::v1::SendResponse r;
    r.set_source_seq(m.source_seq());
    r.set_trace_id(trace);
    r.set_result_code(0);
    return fakegateway::AckDecision::Respond(std::move(r));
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
  reporter->Stop();
  int64_t acks = gw->ReportAckCount();
  int sessions = gw->SessionCount();
  gw->Stop();
  std::string summary = fmt::format(R"({{"sends":{},"reports":{},"report_acks":{},"sessions":{}}})", sends.load(),
                                    reporter->Delivered(), acks, sessions);
  if (!summary_file.empty()) WriteFileAtomically(summary_file, summary + "\n");
  std::cout << summary << std::endl;
  if (log_fd >= 0) ::close(log_fd);
  return 0;
}
