// The supervisor at rest: kvel-agent-bootstrap runs one instance whose
// installed release is kvel-fakechild, heartbeating to the fake control plane
// over HTTPS and polling its outbox and handoff inbox every second. Once it
// has written its readiness marker the program measures, over the idle
// window, the supervisor's CPU time (user + system, all threads), its context
// switches and its resident memory (VmRSS and VmHWM), and prints them beside
// the same figures of the child it supervises.
//
// Needs root and a private /run: run it through
// testing/fakesupervisor/private-run.sh. Figures of a sanitizer build are
// dominated by the sanitizer (shadow memory); build without it to measure:
//   cmake -S . -B build-opt -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVEL_DEVELOPMENT_BUILD=ON
//   cmake --build build-opt --target bench_supervisor kvel-agent-bootstrap kvel-fakechild
//   sh testing/fakesupervisor/private-run.sh build-opt/bench/supervisor/bench_supervisor -idle 30s
//
//   bench_supervisor [-idle <duration>]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agentx/bootstrap/process_manager.h"
#include "agentx/bootstrap/ready_marker.h"
#include "agentx/bootstrap/store.h"
#include "agentx/control/digest.h"
#include "base/duration.h"
#include "base/files.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"

// Stages a complete instance in a scratch directory, starts the real supervisor on it and compares
// two /proc snapshots taken on either side of a sleep. The setup order matters: the fake control
// plane, the installed release with its manifest, and the config files must exist before the
// spawn. The snapshots wait for a readiness marker that carries the spawned pid. Up to the spawn,
// main returns at once on failure; after it, failures go into rc so that the supervisor is still
// stopped and reaped.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using agentx::bootstrap::ReleaseRef;
// Used as both uid and gid in the config and as the account named in the setfacl grant, so the
// three stay in step.
constexpr uint32_t kChild = 4247;

// One snapshot of a process. The CPU and switch counts accumulate, so they mean something only as
// a difference of two snapshots; the memory fields are readings that stand alone.
struct Usage {
  double cpu_seconds = 0;
  long ctx_switches = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
};

// Matching the key together with its colon, at the start of the line, keeps a longer key from
// matching. atol skips the padding and stops before the unit, so "VmRSS:   5120 kB" gives 5120. A
// missing file or key gives 0, for example when a thread ended after it was listed.
long StatusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// CPU time and context switches summed over every thread of `pid`.
Usage Measure(pid_t pid) {
  Usage u;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ")", so splitting
  // starts after the last one.
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    // Skipping ") " makes f[0] field 3, hence f[k] is field k + 3: utime is f[11] and stime f[12].
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // After the command: state is field 3, utime 14 and stime 15.
    if (f.size() > 13) u.cpu_seconds = double(std::atol(f[11].c_str()) + std::atol(f[12].c_str())) / double(ticks);
  }
  std::error_code ec;
  // The switch counters in a status file belong to a single thread, so they are added up over the
  // task directory, whereas the times in /proc/<pid>/stat already cover the whole process.
  for (const auto& t : fs::directory_iterator(proc + "/task", ec)) {
    const std::string st = t.path().string() + "/status";
    u.ctx_switches += StatusField(st, "voluntary_ctxt_switches") + StatusField(st, "nonvoluntary_ctxt_switches");
  }
  u.rss_kib = StatusField(proc + "/status", "VmRSS");
  u.hwm_kib = StatusField(proc + "/status", "VmHWM");
  return u;
}

// Returns the exit code instead of exiting, so main's destructors still run and remove the scratch
// directory.
int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_supervisor: %s\n", what.c_str());
  return 1;
}

// The ".." parts are resolved as text against the program's directory: build-opt/bench/supervisor
// plus ../../src/cmd becomes build-opt/src/cmd.
std::string SiblingProgram(const std::string& self, const std::string& rel) {
  return (fs::path(self).parent_path() / rel).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::nanoseconds idle = std::chrono::seconds(10);
  // Arguments are read in pairs; a last one without a value is not looked at, so a bare -idle
  // leaves the 10 s default.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-idle") {
      auto d = base::ParseDuration(argv[i + 1]);
      if (!d) return Fail("bad -idle");
      idle = *d;
    }
  }
  if (::geteuid() != 0 || std::getenv("KVEL_PRIVATE_RUN") == nullptr) {
    std::printf("bench_supervisor: skipped (needs root and a private /run: run through private-run.sh)\n");
    return 0;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string program = SiblingProgram(self, "../../src/cmd/agent-bootstrap/kvel-agent-bootstrap");
  const std::string fakechild = SiblingProgram(self, "../../testing/fakechild/kvel-fakechild");

  const char* tmp_env = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so tmpl holds the real path only after the call.
  std::string tmpl = std::string(tmp_env && *tmp_env ? tmp_env : ".") + "/bench-supervisor-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp");
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  ::chmod(dir.c_str(), 0711);
  // The child account must reach its program below TMPDIR; directories
  // above it are not ours to open.
  for (fs::path p = fs::path(dir).parent_path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st;
    // On a directory the execute bit for others is the right to pass through: 0711 has it, 0700
    // does not.
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
      if (p == fs::path(dir).parent_path()) {
        ::chmod(p.c_str(), st.st_mode | 0001);  // TMPDIR itself is the run's own
        continue;
      }
      std::printf("bench_supervisor: skipped (%s is not passable for another account)\n", p.c_str());
      return 0;
    }
  }
  // This deletes the instance state under /run, which is why the private /run is checked above.
  fs::remove_all("/run/welm-agent");

  auto pki = testcerts::GenerateTestPki();
  if (!pki) return Fail("test pki");
  auto files = testcerts::WriteTestPkiFiles(*pki);
  if (!files) return Fail("test pki files");
  fakecontrol::FakeControlPlane fake(fakecontrol::Options{files->server_cert_file, files->server_key_file, ""});
  if (!fake.ok()) return Fail("fake control plane");
  // Set before the spawn, so the first heartbeat already finds this answer.
  fake.SetAnswer(fakecontrol::Op::kHeartbeat,
                 fakecontrol::JSON(200, R"({"ok":true,"actor":"supervisor","pending_commands":0})"));

  const std::string base = dir + "/srv";
  auto layout = agentx::bootstrap::ResolveInstanceLayout(base, "agent-1");
  if (!layout) return Fail(layout.error().Message());
  const std::string root = layout->root;
  auto child_bytes = base::ReadFile(fakechild);
  if (!child_bytes) return Fail("read " + fakechild);
  ReleaseRef r;
  r.release_id = 1;
  r.version = "1.1.0";
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.target_digest = std::string(64, 'a');
  r.descriptor_digest = std::string(64, 'd');
  r.manifest_digest = std::string(64, 'e');
  // Computed from the same file that is copied into the payload below, so the digest in the
  // manifest matches the installed program.
  r.child_digest = agentx::control::SHA256Hex(*child_bytes);
  r.signing_key_id = std::string(64, 'f');
  r.state_write_version = r.state_read_min = r.state_read_max = 1;
  const std::string payload = root + "/versions/" + r.target_digest + "/payload";
  fs::create_directories(payload);
  fs::copy_file(fakechild, payload + "/kvel-agent");
  ::chmod((payload + "/kvel-agent").c_str(), 0755);
  // Walks up from the payload to the root inclusive: payload, its digest directory, versions,
  // root. Each parent path is shorter, so the length test ends the walk.
  for (std::string d = payload; d.size() >= root.size(); d = fs::path(d).parent_path()) {
    ::chmod(d.c_str(), 0700);
    // Must follow the chmod: on a file with an ACL, chmod rewrites the mask, and 0700 would cancel
    // the child account's grant.
    if (std::system(fmt::format("setfacl -m u:{}:x '{}'", kChild, d).c_str()) != 0) return Fail("setfacl");
  }
  for (std::string d = fs::path(root).parent_path(); d.size() >= base.size(); d = fs::path(d).parent_path()) {
    ::chmod(d.c_str(), 0711);
  }
  {
    // The block ends the store's lifetime before the supervisor starts on the same root. The
    // service id must agree here, in the manifest and in the config.
    auto store = agentx::bootstrap::OpenStore(root, "svc-1");
    if (!store) return Fail(store.error().Message());
    agentx::bootstrap::ActivationManifest m;
    m.schema = 1;
    m.service_id = "svc-1";
    m.active = r;
    m.generation = 1;
    m.updated_at = agentx::bootstrap::Timestamp::Now();
    if (auto st = (*store)->SaveManifest(m); !st) return Fail(st.error().Message());
  }
  const std::string child_config = dir + "/agent-config.yaml";
  const std::string token = dir + "/supervisor.token";
  const std::string config = dir + "/bootstrap.yaml";
  (void)base::WriteFileAtomic(child_config, "report=/dev/null\n", 0644);
  (void)base::WriteFileAtomic(token, "supervisor-token-0123456789abcdef", 0600);
  (void)base::WriteFileAtomic(
      config,
      fmt::format("schema: welm-agent-bootstrap-config/v1\nagent_id: agent-1\nservice_id: svc-1\nbase_root: {}\n"
                  "service_name: agent\nchild_identity: kvel-agent\nchild_config_path: {}\nchild_uid: {}\n"
                  "child_gid: {}\nstabilization_window: 1s\ncontrol:\n  base_url: {}\n  channel: stable\n"
                  "  supervisor_token_file: {}\n  credential_generation: 3\n  tls_ca_file: {}\n"
                  "  tls_server_name: localhost\n",
                  base, child_config, kChild, kChild, fake.BaseURL(), token, files->ca_file),
      0600);

  // av points into these strings, so args must stay alive and unchanged until the spawn.
  std::vector<std::string> args = {program, "run", "--config", config};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return Fail("spawn " + program);

  int rc = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t child = 0;
  for (;;) {
    auto marker = agentx::bootstrap::ReadRuntimeReadyMarker(root);
    // Comparing the pid keeps a marker written by some other process from counting as ready.
    if (marker && marker->process_id == pid) break;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the process; zero keeps the shutdown below from signalling or
      // waiting for that pid again. On a timeout pid stays set, so the supervisor is still
      // terminated.
      pid = 0;
      rc = Fail("the supervisor ended before it was ready");
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      rc = Fail("the supervisor was not ready within 60 s");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a file another process writes
  }
  if (rc == 0) {
    // The child is the one process in the supervisor's children list.
    std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    kids >> child;
    // A children file lists what that one thread started, so when the main thread's is empty the
    // other threads' files are searched.
    if (child == 0) {
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream c(t.path().string() + "/children");
        if (c >> child) break;
      }
    }
    // Both snapshots take the supervisor first and the child second, so the two windows are about
    // equally long. Without a child the zero Usage is not printed.
    const Usage s0 = Measure(pid), c0 = child ? Measure(child) : Usage{};
    const size_t beats0 = fake.Count(fakecontrol::Op::kHeartbeat);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(idle);  // the measured idle window
    // The elapsed time is measured because sleep_for may sleep longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage s1 = Measure(pid), c1 = child ? Measure(child) : Usage{};
    std::printf("supervisor idle over %.1f s (heartbeats sent: %zu)\n", wall,
                fake.Count(fakecontrol::Op::kHeartbeat) - beats0);
    std::printf("%-12s %12s %14s %12s %12s %12s\n", "process", "cpu_ms", "cpu_%_of_core", "ctxsw", "rss_MiB",
                "peak_MiB");
    auto row = [&](const char* name, const Usage& a, const Usage& b) {
      // CPU time advances in clock ticks: at 100 ticks per second one tick is 10 ms, or 0.1 % of a
      // core over 10 s, so a short window gives coarse figures. Memory is taken from the later
      // snapshot.
      const double cpu = b.cpu_seconds - a.cpu_seconds;
      std::printf("%-12s %12.1f %14.3f %12ld %12.1f %12.1f\n", name, cpu * 1000, 100 * cpu / wall,
                  b.ctx_switches - a.ctx_switches, b.rss_kib / 1024.0, b.hwm_kib / 1024.0);
    };
    row("supervisor", s0, s1);
    if (child) row("child", c0, c1);
    std::printf("goals: supervisor idle CPU near zero, resident memory under 20 MiB (optimised build)\n");
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An earlier failure keeps its own message; otherwise a death by signal or a nonzero exit code
    // fails the run even though the figures are already printed.
    if (rc == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) rc = Fail("the supervisor did not exit 0");
  }
  // Stopped after the supervisor is reaped, so the control plane stays reachable during its
  // shutdown.
  fake.Stop();
  return rc;
}
