// A supervised update under load: kvel-agent-bootstrap runs the real
// kvel-agent (as a child account made for the run) relaying a test
// database table to the fake gateway program while two rows arrive every
// 20 ms, and switches it to the next agent build through the fake control
// plane. Prints the relay's pause across the update (the last send of the
// old child to the first send of the new one, and the longest gap between
// two sends during the update), how long the update took, then the
// supervisor's CPU, context switches and resident memory over an idle
// window after it.
//
// Needs root, the test databases' settings (testdb.env) and a private /run:
//   sh testing/fakesupervisor/private-run.sh build-opt/bench/supervisor/bench_supervised_update -idle 30s
// Figures of a sanitizer build are dominated by the sanitizer.
//
//   bench_supervised_update [-idle <duration>] [-db mariadb|postgres] [-log <file>]
// (-log keeps the supervisor's and its children's output there.)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "supervised_rig.h"
#include "testing/support/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Usage {
  double cpu_seconds = 0;
  long ctx_switches = 0;
  long rss_kib = 0;
};

long StatusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// CPU time and context switches over every thread of `pid`, and its RSS.
Usage Measure(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() > 13) {
      u.cpu_seconds = double(std::atol(f[11].c_str()) + std::atol(f[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
    }
  }
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(proc + "/task", ec)) {
    const std::string st = t.path().string() + "/status";
    u.ctx_switches += StatusField(st, "voluntary_ctxt_switches") + StatusField(st, "nonvoluntary_ctxt_switches");
  }
  u.rss_kib = StatusField(proc + "/status", "VmRSS");
  return u;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_supervised_update: %s\n", what.c_str());
  return 1;
}

std::string Sibling(const std::string& rel) {
  return (fs::canonical("/proc/self/exe").parent_path() / rel).lexically_normal().string();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::chrono::nanoseconds idle = 10s;
  testdb::Kind kind = testdb::Kind::kMariaDB;
  std::string log_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-idle") {
      auto d = base::ParseDuration(value);
      if (!d) return Fail("bad -idle");
      idle = *d;
    } else if (flag == "-log") {
      log_file = value;
    } else if (flag == "-db") {
      kind = value == "postgres" ? testdb::Kind::kPostgres : testdb::Kind::kMariaDB;
    } else {
      return Fail("unknown flag " + flag);
    }
  }
  auto db = testdb::Get(kind);
  if (!db) {
    if (testdb::Required()) return Fail(testdb::MissingMessage(kind));
    std::printf("bench_supervised_update: skipped (%s)\n", testdb::MissingMessage(kind).c_str());
    return 0;
  }
  e2e::RigOptions o;
  o.db = *db;
  o.agent_binary = Sibling("../../src/cmd/agent/kvel-agent");
  o.next_agent_binary = Sibling("../../src/cmd/agent-bootstrap/e2e/kvel-agent-next");
  o.current_version = KVEL_VERSION;
  o.next_version = KVEL_NEXT_VERSION;
  o.bootstrap_binary = Sibling("../../src/cmd/agent-bootstrap/kvel-agent-bootstrap");
  o.gateway_binary = Sibling("../../testing/fakegatewayd/kvel-fakegatewayd");
  o.devset_key = KVEL_SOURCE_DIR "/testing/releasekit/devset/release-active.pem";
  e2e::SupervisedRig rig(o);
  if (auto st = rig.Prepare(); !st) {
    if (rig.Skip()) {
      std::printf("bench_supervised_update: skipped (%s)\n", st.error().Message().c_str());
      return 0;
    }
    return Fail(st.error().Message());
  }
  if (auto st = rig.StartSupervisor(); !st) return Fail(st.error().Message());
  if (auto st = rig.AddRows(1, 40); !st) return Fail(st.error().Message());
  if (!testsupport::Eventually([&] { return rig.CountStatus("3") == 40; }, 120s)) {
    return Fail("the first rows were not relayed");
  }

  // The update with rows flowing.
  rig.StartInserting(40);
  const auto sessions_before = [&] {
    std::set<std::string> s;
    for (const auto& send : rig.Sends()) s.insert(send.session);
    return s;
  }();
  const auto offered = Clock::now();
  rig.Offer();
  auto supervisor_calls = [&](fakecontrol::Op op) {
    size_t n = 0;
    for (const auto& r : rig.control().RequestsFor(op)) n += r.Header("x-control-actor") == "supervisor";
    return n;
  };
  if (!testsupport::Eventually(
          [&] {
            return supervisor_calls(fakecontrol::Op::kResult) + supervisor_calls(fakecontrol::Op::kReconcile) > 0;
          },
          300s)) {
    return Fail("no outcome was reported:\n" + rig.OutputText());
  }
  const auto outcome = Clock::now();
  const int target = rig.LastRow() + 40;
  testsupport::Eventually([&] { return rig.LastRow() >= target; }, 60s);
  const int last = rig.StopInserting();
  if (!testsupport::Eventually([&] { return rig.CountStatus("3") == last; }, 120s)) {
    return Fail("not every row was relayed after the update");
  }
  if (supervisor_calls(fakecontrol::Op::kResult) == 0) return Fail("the update did not commit");

  // The pause: the old child's last send to the new child's first, and
  // the longest gap between sends once the update was offered.
  const auto sends = rig.Sends();
  std::optional<Clock::time_point> old_last, new_first;
  Clock::duration longest{0};
  std::optional<Clock::time_point> prev;
  for (const auto& s : sends) {
    if (sessions_before.count(s.session)) {
      old_last = s.seen;
    } else if (!new_first) {
      new_first = s.seen;
    }
    if (s.seen >= offered && prev) longest = std::max(longest, s.seen - *prev);
    prev = s.seen;
  }
  const auto counts = rig.SendCounts();
  int repeated = 0;
  for (const auto& [seq, n] : counts) repeated += n > 1;

  // The supervisor at rest after the update.
  const pid_t sup = rig.supervisor_pid();
  const Usage a = Measure(sup);
  std::this_thread::sleep_for(idle);  // the measured idle window
  const Usage b = Measure(sup);
  const double idle_s = std::chrono::duration<double>(idle).count();

  std::printf("supervised update with rows flowing (%s, %d rows, 2 rows per 20 ms)\n",
              kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres", last);
  std::printf("  %-44s %10.1f ms\n", "relay pause (old child last -> new first)",
              old_last && new_first ? Ms(*new_first - *old_last) : -1.0);
  std::printf("  %-44s %10.1f ms\n", "longest gap between sends during the update", Ms(longest));
  std::printf("  %-44s %10.1f ms\n", "offer -> supervisor's result", Ms(outcome - offered));
  std::printf("  %-44s %10zu / %d (repeated %d)\n", "rows sent", counts.size(), last, repeated);
  std::printf("supervisor idle after the update (%.1f s window)\n", idle_s);
  std::printf("  %-44s %10.3f %% of a core\n", "CPU", 100.0 * (b.cpu_seconds - a.cpu_seconds) / idle_s);
  std::printf("  %-44s %10.1f per s\n", "context switches", double(b.ctx_switches - a.ctx_switches) / idle_s);
  std::printf("  %-44s %10.1f MiB\n", "resident memory (VmRSS)", double(b.rss_kib) / 1024.0);
  if (!log_file.empty()) std::ofstream(log_file) << rig.OutputText();
  if (counts.size() != size_t(last) || repeated != 0) return Fail("rows lost or repeated");
  return 0;
}
