// The table both gateway benchmarks print: the bare gRPC stream beside
// GWClient at each number of messages in flight, as medians of alternating
// runs and their ratio.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/gwstream/stream_drivers.h"

namespace gwstream {

// Prints the table's header and one row per level, `reps` runs of each side
// of `n` messages, alternating so drift hits both alike. A failed side
// prints its reason under its row. Returns false if any run failed.
inline bool PrintSideBySide(const std::vector<int>& levels, int n, int64_t reps, std::chrono::milliseconds limit) {
  std::printf("%-10s  %14s  %14s  %14s\n", "in-flight", "bare stream", "GWClient", "GWClient/bare");
  bool all_ok = true;
  for (int level : levels) {
    std::vector<RunResult> bare_runs, client_runs;
    for (int64_t rep = 0; rep < reps; ++rep) {
      bare_runs.push_back(RunBareStream(level, n, limit));
      client_runs.push_back(RunClientStream(level, n, limit));
    }
    const RunResult bare = Median(bare_runs), client = Median(client_runs);
    std::printf("%-10d", level);
    for (const RunResult* r : {&bare, &client}) {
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
      all_ok = false;
    }
    std::fflush(stdout);
  }
  return all_ok;
}

}  // namespace gwstream
