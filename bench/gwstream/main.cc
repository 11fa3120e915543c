// bench_gwstream: messages per second over one gateway stream, by number of
// unacknowledged messages in flight, driven two ways in the same process:
// the raw gRPC stream ("bare") and GWClient::SendMessage from as many sender
// threads. The ratio is GWClient divided by bare: 1.00x means the client
// costs nothing over the raw stream.
//
// Pin the whole process (client and in-process fake gateway alike) to the
// same few cores; gRPC loopback hand-offs across many cores run slower, and
// unpinned figures vary run to run. Build without sanitizers:
//   taskset -c 0,1 ./bench_gwstream             # 20000 messages per run
//   taskset -c 0,1 ./bench_gwstream -reps 5 100000
#include <cstdio>
#include <string>
#include <vector>

#include "bench/gwstream/bench_args.h"
#include "bench/gwstream/stream_drivers.h"

namespace {

const char kUsage[] =
    "usage: bench_gwstream [flags] [messages]\n"
    "  messages   messages per run, a whole number 1..100000000 (default 20000)\n"
    "Each in-flight level (1, 4, 16, 64) runs both sides -reps times, alternating;\n"
    "the table shows the medians and GWClient/bare.";

}  // namespace

int main(int argc, char** argv) {
  gwstream::BenchArgs args;
  if (auto code = gwstream::ParseBenchArgs(argc, argv, kUsage, &args)) return *code;
  int n = 20000;
  if (args.positional.size() > 1) {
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

  std::printf("messages per run: %d, runs per side: %lld (median shown)\n", n, static_cast<long long>(args.reps));
  std::printf("%-10s  %14s  %14s  %14s\n", "in-flight", "bare stream", "GWClient", "GWClient/bare");
  bool failed = false;
  for (int level : {1, 4, 16, 64}) {
    std::vector<gwstream::RunResult> bare_runs, client_runs;
    for (int64_t rep = 0; rep < args.reps; ++rep) {
      bare_runs.push_back(gwstream::RunBareStream(level, n, gwstream::LimitMs(args)));
      client_runs.push_back(gwstream::RunClientStream(level, n, gwstream::LimitMs(args)));
    }
    const gwstream::RunResult bare = gwstream::Median(bare_runs), client = gwstream::Median(client_runs);
    std::printf("%-10d", level);
    for (const gwstream::RunResult* r : {&bare, &client}) {
      if (r->ok()) {
        std::printf("  %12.0f/s", r->per_sec);
      } else {
        std::printf("  %14s", "failed");
      }
    }
    if (bare.ok() && client.ok()) {
      std::printf("  %13.2fx\n", client.per_sec / bare.per_sec);
    } else {
      std::printf("  %14s\n", "-");
      if (!bare.ok()) std::printf("  bare stream failed: %s\n", bare.error.c_str());
      if (!client.ok()) std::printf("  GWClient failed: %s\n", client.error.c_str());
      failed = true;
    }
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}
