// The whole agent as a process: kvel-agent relaying a fresh table of
// 100,000 pending rows to the fake gateway program, on each test server.
// Prints rows per second from the first send to the last row done, the
// agent's peak resident size and CPU seconds, its context switches per row
// (whole run: how often work moves between threads), its CPU over 10 s with
// nothing to send, and the time from its start to its first poll; next to
// it, in the same run, the merged set-based baseline of the write batcher
// (three writes per message) on a table of the same size.
//
//   bench_agent [--rows 100000] [--idle 10s] [--servers mariadb,postgres]
//
// Needs the test servers' settings (source DIR/testdb.env of
// scripts/testdb-up.sh). The programs are found beside this build
// (KVEL_AGENT_BIN and KVEL_FAKEGW_BIN override them). Build in release mode
// for figures worth comparing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agentx/db/source_db.h"
#include "base/duration.h"
#include "base/flags.h"
#include "bench/batcher/merged_baseline.h"
#include "testing/testdb/testdb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_agent: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Message());
  return std::move(*r);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A child process started with its output in a file.
struct Child {
  pid_t pid = -1;
  Clock::time_point started;
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : env_add) env.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  Child c;
  c.started = Clock::now();
  if (posix_spawn(&c.pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) Die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

// Ends a child and returns its exit status; `usage` (optional) receives what
// the child used over its whole life, all its threads included.
int Stop(const Child& c, int sig = SIGTERM, rusage* usage = nullptr) {
  if (c.pid <= 0) return -1;
  ::kill(c.pid, sig);
  int st = 0;
  rusage ru{};
  ::wait4(c.pid, &st, 0, &ru);
  if (usage != nullptr) *usage = ru;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // Fields after the command: state is [0]; utime and stime are [11], [12].
  if (fields.size() < 13) return -1;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// VmHWM of a process, in MiB.
double PeakRssMiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

size_t FileLines(const std::string& path) {
  std::ifstream f(path);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n'));
}

bool FileHas(const std::string& path, const std::string& needle) {
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return text.find(needle) != std::string::npos;
}

std::string Exe(const char* env, const std::string& fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

struct Server {
  testdb::Server srv;
  std::string kind;  // "mariadb" or "postgres"
  agentx::config::SourceConfig source;
};

std::unique_ptr<agentx::db::SourceDB> Open(const Server& s) {
  return Must(agentx::db::NewSourceDB(base::log::Logger(), s.source), "open " + s.kind);
}

void Exec(agentx::db::SourceDB& db, const std::string& sql) { Must(db.ExecContext(kBg, sql), sql.substr(0, 60)); }

int64_t Count(agentx::db::SourceDB& db, const std::string& sql) {
  auto rows = Must(db.QueryContext(kBg, sql), sql.substr(0, 60));
  return std::stoll(rows.rows.at(0).at(0).value_or("0"));
}

void MakeTable(agentx::db::SourceDB& db, const Server& s, const std::string& table, int64_t rows) {
  (void)db.ExecContext(kBg, "DROP TABLE IF EXISTS " + table);
  const char* ts = s.kind == "postgres" ? "TIMESTAMP NULL" : "DATETIME(6) NULL";
  Exec(db, fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), "
                       "msg_body VARCHAR(2000), msg_type VARCHAR(16), status VARCHAR(16), result_code VARCHAR(16), "
                       "send_result_time {}, report_recv_time {})",
                       table, ts, ts));
  Exec(db, fmt::format("CREATE INDEX {}_status ON {} (status, id)", table, table));
  std::string src = s.kind == "postgres" ? fmt::format("SELECT g FROM generate_series(1, {}) AS g", rows)
                                         : fmt::format("SELECT seq AS g FROM seq_1_to_{}", rows);
  Exec(db, fmt::format("INSERT INTO {} (id, dest_phone, send_phone, msg_body, msg_type, status) "
                       "SELECT g, '01012345678', '0212345678', CONCAT('hello ', g), 'S', '0' FROM ({}) s",
                       table, src));
}

std::string Config(const Server& s, const std::string& table, int port) {
  const auto& c = s.source;
  return fmt::format(R"(agent_id: bench-agent-01
gateway: {{host: 127.0.0.1, port: {}, token: bench-token}}
source: {{db_type: {}, host: {}, port: {}, database: {}, username: {}, password: "{}"}}
table: {}
poll_interval: 100ms
batch_size: 500
order_by: id ASC
field_map: {{seq: id, status: status, msg_type: msg_type, phone: dest_phone, callback: send_phone,
  message: msg_body, result_code: result_code, send_result_time: send_result_time,
  report_recv_time: report_recv_time}}
status_values: {{pending: "0", claimed: "1", sent: "2", done: "3", failed: "4"}}
msg_type_values: {{sms: S, lms: L}}
)",
                     port, s.kind, c.host, c.port, c.database, c.username, c.password, table);
}

struct AgentFigures {
  double rows_per_s = 0, peak_rss_mib = 0, cpu_s = 0, idle_cpu_s = 0, first_poll_s = 0, relay_s = 0;
  double switches_per_row = 0;  // over the agent's whole life
  int exit_status = -1;
};

AgentFigures RunAgent(const Server& s, int64_t rows, std::chrono::nanoseconds idle, const std::string& dir,
                      const std::string& agent_bin, const std::string& gw_bin) {
  auto db = Open(s);
  const std::string table = fmt::format("bench_agent_{}", s.kind);
  MakeTable(*db, s, table, rows);

  const std::string port_file = dir + "/gw.port", sends = dir + "/gw.sends";
  std::filesystem::remove(port_file);
  std::filesystem::remove(sends);
  Child gw =
      Spawn({gw_bin, "--port-file", port_file, "--sends-log", sends, "--report-delay", "5ms"}, {}, dir + "/gw.log");
  auto deadline = Clock::now() + 20s;
  while (!std::filesystem::exists(port_file) || std::filesystem::file_size(port_file) == 0) {
    if (Clock::now() > deadline) Die("the fake gateway did not start");
    std::this_thread::sleep_for(10ms);
  }
  int port = 0;
  std::ifstream(port_file) >> port;
  const std::string cfg_path = dir + "/agent.yaml";
  std::ofstream(cfg_path) << Config(s, table, port);
  std::filesystem::remove_all(dir + "/data");

  const std::string log = dir + "/agent.log";
  Child agent = Spawn({agent_bin, "run"}, {"AGENT_CONFIG=" + cfg_path, "AGENT_INSTANCE_ROOT=" + dir + "/data"}, log);
  AgentFigures f;
  deadline = Clock::now() + 60s;
  while (!FileHas(log, "\"msg\":\"폴링 시작\"")) {
    if (Clock::now() > deadline) Die("the agent did not start polling; see " + log);
    std::this_thread::sleep_for(1ms);
  }
  f.first_poll_s = Seconds(Clock::now() - agent.started);
  while (FileLines(sends) == 0) std::this_thread::sleep_for(1ms);
  auto first_send = Clock::now();
  const std::string open_rows = fmt::format("SELECT COUNT(*) FROM {} WHERE status <> '3'", table);
  deadline = Clock::now() + 30min;
  while (Count(*db, open_rows) != 0) {
    if (Clock::now() > deadline) Die("the relay did not finish; see " + log);
    std::this_thread::sleep_for(20ms);
  }
  f.relay_s = Seconds(Clock::now() - first_send);
  f.rows_per_s = static_cast<double>(rows) / f.relay_s;
  f.cpu_s = CpuSeconds(agent.pid);
  double before = CpuSeconds(agent.pid);
  std::this_thread::sleep_for(idle);
  f.idle_cpu_s = CpuSeconds(agent.pid) - before;
  f.peak_rss_mib = PeakRssMiB(agent.pid);
  rusage usage{};
  f.exit_status = Stop(agent, SIGTERM, &usage);
  f.switches_per_row = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw) / static_cast<double>(rows);
  Stop(gw);
  (void)db->ExecContext(kBg, "DROP TABLE IF EXISTS " + table);
  (void)db->Close();
  return f;
}

double MergedMessagesPerSecond(const Server& s, int64_t rows) {
  auto db = Open(s);
  const std::string table = fmt::format("bench_agent_merged_{}", s.kind);
  (void)db->ExecContext(kBg, "DROP TABLE IF EXISTS " + table);
  Exec(*db, fmt::format("CREATE TABLE {} (seq BIGINT PRIMARY KEY, status VARCHAR(16), code VARCHAR(16))", table));
  std::string src = s.kind == "postgres" ? fmt::format("SELECT g FROM generate_series(1, {}) AS g", rows)
                                         : fmt::format("SELECT seq AS g FROM seq_1_to_{}", rows);
  Exec(*db, fmt::format("INSERT INTO {} (seq, status) SELECT g, 'P' FROM ({}) s", table, src));
  std::vector<int64_t> keys(static_cast<size_t>(rows));
  std::iota(keys.begin(), keys.end(), 1);
  bench::batcher::RelayTable t{.db_type = s.kind, .table = table};
  auto r = Must(bench::batcher::RunMergedBaseline(*db, t, keys), "merged baseline");
  (void)db->ExecContext(kBg, "DROP TABLE IF EXISTS " + table);
  (void)db->Close();
  return r.PerSecond() / 3;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 0;
  base::Duration idle{};
  std::string servers;
  base::FlagSet fs("bench_agent");
  fs.Int("rows", &rows, 100000, "rows in the relayed table");
  fs.Duration("idle", &idle, 10s, "how long the idle CPU is measured");
  fs.String("servers", &servers, "mariadb,postgres", "which test servers");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  std::filesystem::path build = self.parent_path().parent_path().parent_path();
  const std::string agent_bin = Exe("KVEL_AGENT_BIN", (build / "src/cmd/agent/kvel-agent").string());
  const std::string gw_bin = Exe("KVEL_FAKEGW_BIN", (build / "testing/fakegatewayd/kvel-fakegatewayd").string());
  char tmpl[] = "/tmp/kvel-bench-agent-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  const std::string dir = tmpl;

  std::printf("kvel-agent as a process, %lld rows, fake gateway reports after 5 ms\n", static_cast<long long>(rows));
  for (const char* kind : {"mariadb", "postgres"}) {
    if (servers.find(kind) == std::string::npos) continue;
    auto srv = testdb::Get(std::string(kind) == "postgres" ? testdb::Kind::kPostgres : testdb::Kind::kMariaDB);
    if (!srv)
      Die(testdb::MissingMessage(std::string(kind) == "postgres" ? testdb::Kind::kPostgres : testdb::Kind::kMariaDB));
    Server s{*srv, kind, {}};
    s.source.db_type = kind;
    s.source.host = srv->host;
    s.source.port = srv->port;
    s.source.username = srv->user;
    s.source.password = srv->password;
    s.source.database = srv->database;

    AgentFigures f = RunAgent(s, rows, idle, dir, agent_bin, gw_bin);
    double merged = MergedMessagesPerSecond(s, rows);
    std::printf("%s\n", kind);
    std::printf("  %-52s %12.0f rows/s  (%.1f s)\n", "agent: first send to last row done", f.rows_per_s, f.relay_s);
    std::printf("  %-52s %12.0f msgs/s\n", "merged set-based baseline (3 writes per message)", merged);
    std::printf("  %-52s %11.1f %%\n", "agent / merged baseline", 100.0 * f.rows_per_s / merged);
    std::printf("  %-52s %12.1f MiB\n", "agent peak resident size", f.peak_rss_mib);
    std::printf("  %-52s %12.2f s\n", "agent CPU for the relay (user + system)", f.cpu_s);
    std::printf("  %-52s %12.3f s\n", fmt::format("agent CPU while idle for {}", base::FormatDuration(idle)).c_str(),
                f.idle_cpu_s);
    std::printf("  %-52s %12.1f\n", "agent context switches per row (whole run)", f.switches_per_row);
    std::printf("  %-52s %12.3f s\n", "start to first poll", f.first_poll_s);
    std::printf("  %-52s %12d\n", "agent exit status after SIGTERM", f.exit_status);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
