// Release trust benchmarks, each measured side by side with a baseline in
// the same run:
//   1. Canonicalize on a 1 MiB document, beside nlohmann::json::parse plus a
//      compact dump() of the same bytes.
//   2. VerifyChildArchive of a ~100 MiB TAR-in-gzip child archive read from a
//      file, beside `sha256sum` plus `tar -tzf` of that file.
// Prints MB/s, the ratio to the baseline and the peak resident set size.
// Build without sanitizers for figures:
//   cmake -S . -B build-opt -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVEL_DEVELOPMENT_BUILD=ON && cmake --build build-opt
//   --target bench_release
//
//   bench_release [--archive-mib N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentx/release/artifact.h"
#include "agentx/release/canonical_json.h"
#include "testing/releasekit/package.h"
#include "testing/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A document shaped like the system's records: objects with ids, digests,
// versions, times, Korean text, numbers of every form and some nesting.
std::string Document(size_t target) {
  std::mt19937_64 rng(7);
  std::string s = "[";
  int i = 0;
  while (s.size() < target) {
    if (i > 0) s += ",";
    s += fmt::format(
        R"({{"schema":"welm-agent-outbox-record/v1","seq":{},"command_id":{},"agent_id":"agent-{:04}",)"
        R"("digest":"{:016x}{:016x}{:016x}{:016x}","ratio":{},"small":{}e-9,"big":{}e21,)"
        R"("message":"배송 알림 {} \"quoted\" \\ slash / tab\t","ok":{},"none":null,)"
        R"("release":{{"version":"1.{}.{}","state":{{"write":2,"read_min":1,"read_max":2}},"tags":["a","b","c"]}},)"
        R"("created_at":"2026-09-08T06:39:{:02}.{:03}Z"}})",
        i, rng() % 100000, i % 10000, rng(), rng(), rng(), rng(), (rng() % 100000) / 1000.0, rng() % 1000, rng() % 7, i,
        i % 2 == 0 ? "true" : "false", i % 30, i % 100, i % 60, i % 1000);
    ++i;
  }
  s += "]";
  return s;
}

template <typename F>
double MBps(size_t bytes, F&& f) {
  f();  // warm up
  int rounds = 0;
  auto start = Clock::now();
  do {
    f();
    ++rounds;
  } while (Seconds(start) < 2.0);
  return static_cast<double>(bytes) * rounds / Seconds(start) / 1e6;
}

void BenchCanonicalize() {
  const std::string doc = Document(1 << 20);
  size_t sink = 0;
  double ours = MBps(doc.size(), [&] {
    auto out = agentx::release::Canonicalize(doc);
    if (!out) std::abort();
    sink += out->size();
  });
  double base = MBps(doc.size(), [&] {
    auto j = nlohmann::json::parse(doc);
    sink += j.dump().size();
  });
  std::printf("canonical JSON, %zu-byte document\n", doc.size());
  std::printf("  %-40s %10.1f MB/s\n", "Canonicalize", ours);
  std::printf("  %-40s %10.1f MB/s\n", "nlohmann parse + compact dump", base);
  std::printf("  %-40s %10.2f (goal >= 1.00)\n", "ratio", ours / base);
  if (sink == 0) std::puts("");
}

// A child binary that compresses like a real one: mostly dense, partly text.
std::string ChildBytes(size_t size) {
  std::mt19937_64 rng(11);
  std::string s(size, '\0');
  for (size_t off = 0; off < size; off += 4096) {
    size_t n = std::min<size_t>(4096, size - off);
    if ((off / 4096) % 4 == 3) {
      for (size_t i = 0; i < n; ++i) s[off + i] = "kvel agent symbol table entry "[i % 30];
    } else {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[off + i], &v, 8);
      }
    }
  }
  return s;
}

double RunShell(const std::string& cmd) {
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "baseline command failed: %s\n", cmd.c_str());
  return Seconds(start);
}

void BenchVerify(size_t archive_mib) {
  releasekit::PackageSpec spec;
  spec.key = releasekit::KeyFromLabel("bench");
  spec.child = ChildBytes(archive_mib * 1024 * 1024 * 4 / 3);
  spec.tar.level = 1;
  releasekit::Package p = releasekit::BuildPackage(spec);
  const size_t child_size = spec.child.size();
  spec.child.clear();
  spec.child.shrink_to_fit();
  auto policy = agentx::release::ParseTrustPolicy(releasekit::PolicyDocument(1, {{spec.key, "active"}}).dump());
  agentx::release::VerifiedDescriptor vd;
  vd.descriptor = *agentx::release::ParseReleaseDescriptor(p.descriptor);

  std::string dir = testsupport::TempRoot() + "/kvel-bench-release-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  const std::string path = std::string(dir) + "/" + p.archive_filename;
  {
    std::ofstream f(path, std::ios::binary);
    f << p.archive;
  }
  const size_t size = p.archive.size();
  p.archive.clear();
  p.archive.shrink_to_fit();
  // Warm the page cache for both sides.
  RunShell("cat '" + path + "' > /dev/null");

  // Each verification runs in a child process, so that its peak resident
  // set is measured apart from the memory that built the package.
  double best_ours = 1e9, best_base = 1e9;
  long verify_rss_mib = 0;
  for (int round = 0; round < 3; ++round) {
    int pipefd[2];
    if (pipe(pipefd) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      agentx::release::FileReaderAt src(fd);
      auto start = Clock::now();
      auto art = agentx::release::VerifyChildArchive(src, static_cast<int64_t>(size), vd, *policy);
      double took = Seconds(start);
      if (!art) {
        std::fprintf(stderr, "verification failed: %s\n", art.error().Message().c_str());
        _exit(1);
      }
      if (write(pipefd[1], &took, sizeof took) != sizeof took) _exit(1);
      _exit(0);
    }
    close(pipefd[1]);
    double took = 0;
    bool got = read(pipefd[0], &took, sizeof took) == sizeof took;
    close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    best_ours = std::min(best_ours, took);
    verify_rss_mib = std::max(verify_rss_mib, ru.ru_maxrss / 1024);
    best_base =
        std::min(best_base, RunShell("sha256sum '" + path + "' > /dev/null && tar -tzf '" + path + "' > /dev/null"));
  }
  std::printf("child archive verification, %.1f MiB archive\n", static_cast<double>(size) / (1 << 20));
  std::printf("  %-40s %10.1f MB/s  (%.3f s)\n", "VerifyChildArchive", size / best_ours / 1e6, best_ours);
  std::printf("  %-40s %10.1f MB/s  (%.3f s)\n", "sha256sum + tar -tzf", size / best_base / 1e6, best_base);
  std::printf("  %-40s %10.2f (goal <= 1.50)\n", "time ratio", best_ours / best_base);
  std::printf("  %-40s %10ld MiB (archive %.0f MiB + members %.0f MiB held in memory)\n",
              "peak resident set of the verification", verify_rss_mib, static_cast<double>(size) / (1 << 20),
              static_cast<double>(child_size) / (1 << 20));
  RunShell("rm -rf '" + std::string(dir) + "'");
}

}  // namespace

int main(int argc, char** argv) {
  size_t archive_mib = 100;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--archive-mib") archive_mib = std::strtoul(argv[i + 1], nullptr, 10);
  }
  BenchCanonicalize();
  BenchVerify(archive_mib);
  return 0;
}
