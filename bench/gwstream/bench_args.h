// Command line shared by the gateway benchmarks: strict numbers, a help text
// naming every argument, and the two flags every run takes.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"

namespace gwstream {

struct BenchArgs {
  int64_t reps = 3;
  base::Duration limit = std::chrono::minutes(2);
  std::vector<std::string> positional;
};

// A whole decimal number in [min, max], nothing else around it.
inline std::optional<int64_t> StrictInt(std::string_view s, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

// Parses the flags; prints the usage on standard output for -h/-help (exit
// 0) and on standard error after a bad argument (exit 2). `usage` names the
// positional arguments.
inline std::optional<int> ParseBenchArgs(int argc, char** argv, const std::string& usage, BenchArgs* out) {
  base::FlagSet fs(argv[0]);
  fs.Int("reps", &out->reps, out->reps, "runs of each side per cell, alternating; the median is shown (odd, 1..99)");
  fs.Duration("timeout", &out->limit, out->limit, "limit of one run; a run past it fails with its reason");
  fs.SetOutput(&std::cerr);
  fs.Usage = [&] {
    fs.Output() << usage << "\nflags:\n";
    fs.PrintDefaults();
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "-h" || a == "-help" || a == "--help" || a == "--h") {
      fs.SetOutput(&std::cout);
      break;
    }
  }
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
  if (out->reps < 1 || out->reps > 99 || out->reps % 2 == 0) {
    std::cerr << "-reps must be odd, 1..99\n";
    return 2;
  }
  if (out->limit <= base::Duration::zero()) {
    std::cerr << "-timeout must be above 0\n";
    return 2;
  }
  out->positional = fs.Args();
  return std::nullopt;
}

inline std::chrono::milliseconds LimitMs(const BenchArgs& a) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(a.limit);
}

}  // namespace gwstream
