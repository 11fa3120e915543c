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

#include "bench/gwstream/bench_args.h"
#include "bench/gwstream/side_by_side.h"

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
  const bool ok = gwstream::PrintSideBySide({1, 4, 16, 64}, n, args.reps, gwstream::LimitMs(args));
  return ok ? 0 : 1;
}
