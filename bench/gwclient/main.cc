// bench_gwclient: the gateway client's throughput.
//
// 1. Messages per second through GWClient::SendMessage (send, wait for the
//    acknowledgement) with 1..64 sender threads, beside the bare gRPC stream
//    with as many messages in flight, in the same run: -reps alternating
//    runs of each side, medians shown. The ratio is GWClient divided by
//    bare (1.00x: the client costs nothing over the raw stream).
// 2. Reports per second through the report workers with the durable result
//    cursor (every acknowledged report moves the cursor), the cursor writes
//    that took, and raw ResultCursorStore writes per second (2000 writes, or
//    one per message when fewer messages are asked for).
//
// Every run ends within -timeout; a failed run prints its reason and the
// program exits with 1.
//
// Pin the process to the same few cores and build without sanitizers:
//   taskset -c 0,1 ./bench_gwclient            # 20000 messages per run
//   taskset -c 0,1 ./bench_gwclient 100000
//   taskset -c 0,1 ./bench_gwclient -reps 5 20000 64   # one in-flight level
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agentx/client/gw_client.h"
#include "base/files.h"
#include "bench/gwstream/bench_args.h"
#include "bench/gwstream/side_by_side.h"
#include "bench/gwstream/stream_drivers.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/support/temp_dir.h"

namespace {

using agentx::client::GWClient;
using agentx::client::GWClientOptions;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: bench_gwclient [flags] [messages [in-flight]]\n"
    "  messages   messages per send run and reports per report run, a whole\n"
    "             number 1..100000000 (default 20000)\n"
    "  in-flight  run only this many concurrent senders, 1..1024 (default: the\n"
    "             levels 1, 4, 16 and 64)";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string TempDir() {
  std::string tmpl = testsupport::TempRoot() + "/kvel-bench-gwc-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// A FileSystem that counts cursor file replacements.
class CountingFS : public base::FaultyFileSystem {
 public:
  int Rename(const std::string& from, const std::string& to) override {
    renames.fetch_add(1);
    return base::FaultyFileSystem::Rename(from, to);
  }
  std::atomic<int64_t> renames{0};
};

struct ReportFigures {
  double reports_per_sec = 0;
  int64_t cursor_writes = 0;
  std::string error;
};

ReportFigures RunReports(int workers, int n, std::chrono::milliseconds limit) {
  ReportFigures out;
  auto gw = fakegateway::FakeGateway::Start();
  if (!gw) {
    out.error = "fake gateway: " + gw.error().Message();
    return out;
  }
  std::string dir = TempDir();
  if (dir.empty()) {
    out.error = "no temporary directory";
    return out;
  }
  CountingFS fs;
  auto store = agentx::client::NewResultCursorStore(dir + "/result-cursor", &fs);
  if (!store) {
    out.error = "cursor store: " + store.error().Message();
    return out;
  }
  GWClientOptions o;
  o.addr = (*gw)->Address();
  o.agent_id = "bench";
  o.token = "bench-token";
  o.cursor_store = *store;
  o.report_concurrency = workers;
  {
    GWClient client(
        o, [](const kvel::v1::ReportMessage&) -> base::Status { return base::Ok(); }, base::log::Logger());
    if (auto st = client.Connect(base::Context()); !st) {
      out.error = "connect: " + st.error().Message();
    } else {
      const auto start = Clock::now();
      for (int i = 1; i <= n; ++i) {
        (*gw)->PushReport(fakegateway::FakeGateway::MakeReport("r-" + std::to_string(i), i));
      }
      while (client.LastResultCursor() < n && Clock::now() - start < limit && client.IsConnected()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (client.LastResultCursor() >= n) {
        out.reports_per_sec = n / Seconds(Clock::now() - start);
        out.cursor_writes = fs.renames.load();
      } else {
        out.error = fmt::format("cursor at {} of {} {}", client.LastResultCursor(), n,
                                client.IsConnected() ? "when the run's limit passed" : "when the session ended");
      }
    }
    (void)client.Close();
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return out;
}

gwstream::RunResult RunStoreWrites(int n) {
  std::string dir = TempDir();
  if (dir.empty()) return {0, "no temporary directory"};
  gwstream::RunResult out;
  auto store = agentx::client::NewResultCursorStore(dir + "/result-cursor");
  if (!store) {
    out.error = store.error().Message();
  } else {
    const auto start = Clock::now();
    for (int i = 1; i <= n && out.ok(); ++i) {
      if (auto st = (*store)->Store(base::Context(), i); !st) out.error = st.error().Message();
    }
    if (out.ok()) out.per_sec = n / Seconds(Clock::now() - start);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  gwstream::BenchArgs args;
  if (auto code = gwstream::ParseBenchArgs(argc, argv, kUsage, &args)) return *code;
  int n = 20000;
  std::vector<int> levels = {1, 4, 16, 64};
  if (args.positional.size() > 2) {
    std::fprintf(stderr, "too many arguments\n%s\n", kUsage);
    return 2;
  }
  if (!args.positional.empty()) {
    auto v = gwstream::StrictInt(args.positional[0], 1, 100000000);
    if (!v) {
      std::fprintf(stderr, "messages: not a whole number in 1..100000000: \"%s\"\n", args.positional[0].c_str());
      return 2;
    }
    n = static_cast<int>(*v);
  }
  if (args.positional.size() > 1) {
    auto v = gwstream::StrictInt(args.positional[1], 1, 1024);
    if (!v) {
      std::fprintf(stderr, "in-flight: not a whole number in 1..1024: \"%s\"\n", args.positional[1].c_str());
      return 2;
    }
    levels = {static_cast<int>(*v)};
  }
  const auto limit = gwstream::LimitMs(args);
  bool failed = false;

  std::printf("1. sends with acknowledgement, %d messages per run, %lld runs per side (median shown)\n", n,
              static_cast<long long>(args.reps));
  if (!gwstream::PrintSideBySide(levels, n, args.reps, limit)) failed = true;

  std::printf("\n2. reports through the workers with the durable cursor, %d reports per run\n", n);
  std::printf("%-8s  %14s  %14s  %24s\n", "workers", "reports", "cursor writes", "reports/cursor write");
  for (int workers : {1, 4}) {
    ReportFigures f = RunReports(workers, n, limit);
    if (!f.error.empty()) {
      std::printf("%-8d  failed: %s\n", workers, f.error.c_str());
      failed = true;
    } else {
      std::printf("%-8d  %12.0f/s  %14lld  %24.1f\n", workers, f.reports_per_sec,
                  static_cast<long long>(f.cursor_writes),
                  f.cursor_writes > 0 ? static_cast<double>(n) / f.cursor_writes : 0.0);
    }
    std::fflush(stdout);
  }
  // Each write waits for two syncs: a small run (a smoke test's) keeps the
  // count of its messages instead of taking many seconds here.
  const int writes = std::min(2000, n);
  gwstream::RunResult w = RunStoreWrites(writes);
  if (w.ok()) {
    std::printf("\nResultCursorStore.Store (write, fsync, rename, dir fsync): %.0f writes/s over %d writes\n",
                w.per_sec, writes);
  } else {
    std::printf("\nResultCursorStore.Store failed: %s\n", w.error.c_str());
    failed = true;
  }
  return failed ? 1 : 0;
}
