// bench_gwstream: messages per second over one gateway stream, by number of
// unacknowledged messages in flight. Each column is one way of driving the
// stream; they run side by side in one process so their ratio is meaningful.
//
// Pin the whole process (client and in-process fake gateway alike) to the
// same few cores; gRPC loopback hand-offs across many cores run slower, and
// unpinned figures vary run to run:
//   taskset -c 0,1 ./bench_gwstream            # default 20000 messages
//   taskset -c 0,1 ./bench_gwstream 100000     # more messages per cell
// Build without sanitizers for figures worth comparing.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/gwstream/bare_stream.h"

namespace {

struct Column {
  const char* name;
  std::function<double(int concurrency, int n)> run;
};

}  // namespace

int main(int argc, char** argv) {
  int n = 20000;
  if (argc > 1) n = std::atoi(argv[1]);
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s [messages per cell]\n", argv[0]);
    return 2;
  }

  // Further columns (e.g. the same load through the gateway client) go here.
  const std::vector<Column> columns = {
      {"bare stream", gwstream::RunBareStream},
  };
  const int levels[] = {1, 4, 16, 64};

  std::printf("messages per cell: %d\n", n);
  std::printf("%-10s", "in-flight");
  for (const Column& c : columns) std::printf("  %16s", c.name);
  if (columns.size() > 1) std::printf("  %10s", "ratio");
  std::printf("\n");
  for (int level : levels) {
    std::printf("%-10d", level);
    std::vector<double> rates;
    for (const Column& c : columns) {
      rates.push_back(c.run(level, n));
      std::printf("  %12.0f/s  ", rates.back());
      std::fflush(stdout);
    }
    if (rates.size() > 1 && rates[0] > 0) std::printf("  %9.2fx", rates.back() / rates[0]);
    std::printf("\n");
  }
  return 0;
}
