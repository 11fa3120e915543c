// Artifact download benchmark: the typed update client streams a generated
// artifact (200 MiB by default) from the fake control plane over TLS on
// loopback into a hashing, discarding writer, alternating round by round
// with `curl -s -o /dev/null` of the same URL. The server runs in a child
// process, so the client's peak resident size is its own. Every process is
// pinned to the same CPUs.
//
// Prints per tool the MB/s and the CPU seconds per GB (medians of the
// rounds; on a busy machine the CPU figure holds better than the rate), the
// client/curl ratio and the peak resident size. Build without sanitizers:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVEL_DEVELOPMENT_BUILD=ON && cmake --build build-rel
//   --target bench_control
//
// The client hashes what it receives (curl does not): on a helper thread
// when it may use three or more CPUs, else inline. The figures are given for
// two CPU counts: 2 (server, client and hashing share two cores) and 4.
//
//   bench_control [-size-mib N] [-rounds N] [-cpus N[,N...]]
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agentx/control/test_records.h"
#include "agentx/control/update_client.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return 0;
}

// Counts the bytes and drops them: the client hashes them itself.
class DiscardWriter : public agentx::control::ByteWriter {
 public:
  base::Status Write(std::string_view b) override {
    bytes += static_cast<int64_t>(b.size());
    return base::Ok();
  }
  int64_t bytes = 0;
};

void Pin(int cpus) {
  if (cpus <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < cpus; ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Runs the server in a child; returns its pid and writes its port.
pid_t StartServer(const testcerts::TestPkiFiles& files, int64_t size, int* port) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    fakecontrol::FakeControlPlane fake({files.server_cert_file, files.server_key_file, ""});
    fake.SetAnswer(fakecontrol::Op::kArtifact, fakecontrol::Generated(size));
    const int p = fake.port();
    (void)!write(up[1], &p, sizeof p);
    char c;
    (void)!read(down[0], &c, 1);  // until the parent closes its end
    fake.Stop();
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  if (read(up[0], port, sizeof *port) != sizeof *port) return -1;
  close(up[0]);
  // down[1] stays open in the parent for the child's lifetime; it closes at exit.
  return pid;
}

double CPUSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double SelfCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return CPUSeconds(ru);
}

struct CurlRun {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

CurlRun RunCurl(const std::string& url, const std::string& ca_file) {
  CurlRun r;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca_file.c_str(), "-H", "X-Agent-Id: bench", "-H",
           "X-Agent-Token: bench-token", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu_seconds = CPUSeconds(ru);
  r.max_rss_kib = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ArgText(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (a.starts_with("-")) a.erase(0, 1);
    if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
    if (a == name && i + 1 < argc) return argv[i + 1];
  }
  return def;
}

int64_t ArgValue(int argc, char** argv, const std::string& name, int64_t def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (a.starts_with("-")) a.erase(0, 1);
    if (a.rfind(name + "=", 0) == 0) return std::strtoll(a.c_str() + name.size() + 1, nullptr, 10);
    if (a == name && i + 1 < argc) return std::strtoll(argv[i + 1], nullptr, 10);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::printf("usage: bench_control [-size-mib N] [-rounds N] [-cpus N]\n");
      return 0;
    }
  }
  const int64_t size = ArgValue(argc, argv, "size-mib", 200) << 20;
  const int rounds = static_cast<int>(ArgValue(argc, argv, "rounds", 3));
  std::vector<int> cpu_counts;
  {
    const std::string list = ArgText(argc, argv, "cpus", "2,4");
    for (size_t pos = 0; pos <= list.size();) {
      const size_t comma = std::min(list.find(',', pos), list.size());
      cpu_counts.push_back(std::atoi(list.substr(pos, comma - pos).c_str()));
      pos = comma + 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  auto pki = testcerts::GenerateTestPki();
  auto files = testcerts::WriteTestPkiFiles(*pki);
  if (!files) {
    std::fprintf(stderr, "certificates: %s\n", files.error().Message().c_str());
    return 1;
  }
  agentx::release::ReleaseDescriptor desc;
  desc.archive.size = size;
  desc.archive.sha256 = fakecontrol::PatternSHA256(size);
  std::printf("artifact download, %lld MiB over TLS on loopback, median of %d rounds\n",
              static_cast<long long>(size >> 20), rounds);
  std::printf("%-6s %-32s %10s %12s %16s\n", "CPUs", "tool", "MB/s", "CPU s/GB", "peak RSS (MiB)");
  const double gb = static_cast<double>(size) / 1e9;

  for (int cpus : cpu_counts) {
    Pin(cpus);  // the server child and curl inherit it
    int port = 0;
    const pid_t server = StartServer(*files, size, &port);
    if (server <= 0) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const std::string url = base + "/commands/7/artifact";
    auto client = agentx::control::NewUpdateClientWithConfig(base, "bench", "bench-token", files->ca_file, "", {},
                                                             std::chrono::minutes(15), 0);
    if (!client) {
      std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
      return 1;
    }
    const long rss_before = StatusKiB("VmRSS:");
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu, ratios;
    long curl_rss = 0;
    for (int i = 0; i < rounds; ++i) {
      DiscardWriter w;
      const double cpu_start = SelfCPUSeconds();
      const auto start = Clock::now();
      auto r =
          (*client)->DownloadArtifact(base::Context::Background(), agentx::control::testing::ValidLeaseRef(), desc, w);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (!r) {
        std::fprintf(stderr, "download: %s\n", r.error().Message().c_str());
        return 1;
      }
      ours.push_back(static_cast<double>(size) / 1e6 / secs);
      ours_cpu.push_back((SelfCPUSeconds() - cpu_start) / gb);
      CurlRun c = RunCurl(url, files->ca_file);
      if (!c.ok) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
      }
      theirs.push_back(static_cast<double>(size) / 1e6 / c.seconds);
      theirs_cpu.push_back(c.cpu_seconds / gb);
      ratios.push_back(c.seconds / secs);
      curl_rss = std::max(curl_rss, c.max_rss_kib);
    }
    const long peak = StatusKiB("VmHWM:");
    kill(server, SIGTERM);
    rusage server_ru{};
    wait4(server, nullptr, 0, &server_ru);
    const double a = Median(ours), b = Median(theirs);
    std::printf("%-6d %-32s %10.1f %12.3f %16.1f\n", cpus, "UpdateClient::DownloadArtifact", a, Median(ours_cpu),
                peak / 1024.0);
    std::printf("%-6d %-32s %10.1f %12.3f %16.1f\n", cpus, "curl -o /dev/null", b, Median(theirs_cpu),
                curl_rss / 1024.0);
    // The server's start-up counts in its total; beside the transfers it is small.
    std::printf("%-6d %-32s %10s %12.3f\n", cpus, "fake control plane (mean)", "",
                CPUSeconds(server_ru) / (2.0 * rounds * gb));
    std::printf(
        "%-6d client/curl throughput %.3f (goal >= 0.90), median of the rounds' own ratios %.3f; "
        "client resident growth %.1f MiB\n",
        cpus, a / b, Median(ratios), (peak - rss_before) / 1024.0);
  }
  return 0;
}
