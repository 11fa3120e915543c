// bench_gwclient: the gateway client's throughput.
//
// 1. Messages per second through GWClient::SendMessage (send, wait for the
//    acknowledgement) with 1..64 senders, beside the bare gRPC stream with
//    as many messages in flight, in the same run (median of three
//    alternating runs each); the ratio is client/bare.
// 2. Reports per second through the report workers with the durable result
//    cursor (every acknowledged report moves the cursor), and the cursor
//    writes that took, plus raw ResultCursorStore writes per second.
//
// Pin the process to the same few cores and build without sanitizers:
//   taskset -c 0,1 ./bench_gwclient            # 20000 messages per cell
//   taskset -c 0,1 ./bench_gwclient 100000
//   taskset -c 0,1 ./bench_gwclient 20000 64   # one sender level only
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agentx/client/gw_client.h"
#include "base/files.h"
#include "bench/gwstream/bare_stream.h"
#include "testing/fakegateway/fake_gateway.h"

namespace {

using agentx::client::GWClient;
using agentx::client::GWClientOptions;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string TempDir() {
  char tmpl[] = "/tmp/kvel-bench-gwc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  return tmpl;
}

// Messages per second through SendMessage with `senders` concurrent callers.
double RunClientSends(int senders, int n) {
  auto gw = fakegateway::FakeGateway::Start();
  if (!gw) return 0;
  GWClientOptions o;
  o.addr = (*gw)->Address();
  o.agent_id = "bench";
  o.token = "bench-token";
  GWClient client(o, nullptr, base::log::Logger());
  if (!client.Connect(base::Context())) return 0;
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      kvel::v1::CanonicalMessage m;
      m.set_agent_id("bench");
      m.set_phone("01012345678");
      m.set_callback("0212345678");
      m.set_message("benchmark message body");
      for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        m.set_source_seq("seq-" + std::to_string(i));
        if (!client.SendMessage(m)) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = Seconds(Clock::now() - start);
  (void)client.Close();
  if (failed.load() > 0) return 0;
  return n / secs;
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
};

ReportFigures RunReports(int workers, int n) {
  ReportFigures out;
  auto gw = fakegateway::FakeGateway::Start();
  if (!gw) return out;
  std::string dir = TempDir();
  CountingFS fs;
  auto store = agentx::client::NewResultCursorStore(dir + "/result-cursor", &fs);
  if (!store) return out;
  GWClientOptions o;
  o.addr = (*gw)->Address();
  o.agent_id = "bench";
  o.token = "bench-token";
  o.cursor_store = *store;
  o.report_concurrency = workers;
  std::atomic<int64_t> applied{0};
  {
    GWClient client(o, [&](const kvel::v1::ReportMessage&) -> base::Status {
      applied.fetch_add(1);
      return base::Ok();
    }, base::log::Logger());
    if (!client.Connect(base::Context())) return out;
    auto start = Clock::now();
    for (int i = 1; i <= n; ++i) {
      (*gw)->PushReport(fakegateway::FakeGateway::MakeReport("r-" + std::to_string(i), i));
    }
    while (client.LastResultCursor() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    out.reports_per_sec = n / Seconds(Clock::now() - start);
    out.cursor_writes = fs.renames.load();
    (void)client.Close();
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return out;
}

double RunStoreWrites(int n) {
  std::string dir = TempDir();
  auto store = agentx::client::NewResultCursorStore(dir + "/result-cursor");
  if (!store) return 0;
  auto start = Clock::now();
  for (int i = 1; i <= n; ++i) {
    if (!(*store)->Store(base::Context(), i)) return 0;
  }
  double rate = n / Seconds(Clock::now() - start);
  std::system(("rm -rf '" + dir + "'").c_str());
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 20000;
  if (argc > 1) n = std::atoi(argv[1]);
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s [messages per cell]\n", argv[0]);
    return 2;
  }

  std::printf("1. sends with acknowledgement, %d messages per cell\n", n);
  std::printf("%-10s  %14s  %14s  %8s\n", "in-flight", "bare stream", "GWClient", "ratio");
  // Loopback figures swing with whatever else the cores do: alternate the
  // two sides three times and compare their medians.
  auto median3 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<int> levels = {1, 4, 16, 64};
  if (argc > 2) levels = {std::atoi(argv[2])};  // one level only, for quick comparisons
  for (int level : levels) {
    std::vector<double> bare_runs, client_runs;
    for (int rep = 0; rep < 3; ++rep) {
      bare_runs.push_back(gwstream::RunBareStream(level, n));
      client_runs.push_back(RunClientSends(level, n));
    }
    double bare = median3(bare_runs), client = median3(client_runs);
    std::printf("%-10d  %12.0f/s  %12.0f/s  %7.2fx\n", level, bare, client, bare > 0 ? client / bare : 0.0);
    std::fflush(stdout);
  }

  const int reports = n;
  std::printf("\n2. reports through the workers with the durable cursor, %d reports per cell\n", reports);
  std::printf("%-8s  %14s  %14s  %16s\n", "workers", "reports", "cursor writes", "reports/write");
  for (int workers : {1, 4}) {
    ReportFigures f = RunReports(workers, reports);
    std::printf("%-8d  %12.0f/s  %14lld  %16.1f\n", workers, f.reports_per_sec,
                static_cast<long long>(f.cursor_writes),
                f.cursor_writes > 0 ? static_cast<double>(reports) / f.cursor_writes : 0.0);
    std::fflush(stdout);
  }
  const int writes = 2000;
  std::printf("\nResultCursorStore.Store (write, fsync, rename, dir fsync): %.0f writes/s over %d writes\n",
              RunStoreWrites(writes), writes);
  return 0;
}
