// The whole agent as a process: kvel-agent relaying a fresh table of pending
// rows to the fake gateway program, on each test server, beside the two
// ceilings measured in the same run (bench/agent/ceilings.h): what one
// stream to that gateway program carries, and what the table takes from
// set-based statements on one connection. Each figure is the median of the
// rounds; rounds alternate which server goes first and whether the agent or
// the ceilings run first. Beside each rate: CPU microseconds and voluntary
// and involuntary context switches per row, of the agent (its whole life less
// the idle and low-load stretches), of the thin client (this process) and of
// the fake gateway process. Then: the agent at low load (a trickle of rows
// after the backlog), several agents on one table (each with its own fake
// gateway; rows sent twice are counted; how busy the whole machine was),
// resident memory, idle CPU and the time from start to first poll.
//
//   bench_agent [-rows 100000] [-rounds 3] [-agents 4] [-low-rate 500]
//               [-low-for 5s] [-idle 10s] [-servers mariadb,postgres]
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "agentx/db/source_db.h"
#include "base/duration.h"
#include "base/flags.h"
#include "bench/agent/ceilings.h"
#include "testing/testdb/testdb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

// Every child still running, so that a run that gives up leaves none behind
// (an orphaned agent would go on claiming rows of the next run's table).
std::vector<pid_t>& LiveChildren() {
  static std::vector<pid_t> pids;
  return pids;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_agent: %s\n", what.c_str());
  for (pid_t pid : LiveChildren()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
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
  LiveChildren().push_back(c.pid);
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
  std::erase(LiveChildren(), c.pid);
  if (usage != nullptr) *usage = ru;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Whole text of a file, empty when it cannot be read. A process that exits
// between the open and the read of its /proc file makes the read fail with
// ESRCH, which the stream buffer throws rather than reports.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream f(path);
  try {
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::string text = ReadWhole(fmt::format("/proc/{}/stat", pid));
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

// A database server's process and every child of it (a PostgreSQL backend
// is a process of its own; MariaDB has threads only).
std::vector<pid_t> ServerProcesses(pid_t pid) {
  if (pid <= 0) return {};
  std::vector<pid_t> out{pid};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = ReadWhole(e.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == std::to_string(pid)) out.push_back(std::stoi(name));
  }
  return out;
}

// CPU seconds of a database server, all its processes.
double ServerCpuSeconds(pid_t pid) {
  double sum = 0;
  for (pid_t p : ServerProcesses(pid)) sum += std::max(0.0, CpuSeconds(p));
  return sum;
}

// Seconds the threads of a process spent ready to run but not running,
// over their lives (the second field of each thread's schedstat): woken up
// or preempted, waiting for a core. Every hand-over between threads and
// every answer costs that much beyond the work itself, and it grows as the
// machine fills up. Threads that ended are not counted.
double RunQueueSeconds(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(ReadWhole(e.path() / "schedstat"));
    double run_ns = 0, wait_ns = 0;
    if (in >> run_ns >> wait_ns) sum += wait_ns / 1e9;
  }
  return sum;
}

// The same for a database server, all its processes.
double ServerRunQueueSeconds(pid_t pid) {
  double sum = 0;
  for (pid_t p : ServerProcesses(pid)) sum += RunQueueSeconds(p);
  return sum;
}

// Jiffies of the whole machine since boot: all of them, and those spent
// idle (idle and iowait), from the first line of /proc/stat.
struct MachineTicks {
  double total = 0, idle = 0;
};
MachineTicks ReadMachineTicks() {
  std::istringstream in(ReadWhole("/proc/stat"));
  std::string cpu;
  in >> cpu;
  MachineTicks t;
  double v = 0;
  for (int i = 0; i < 10 && in >> v; ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;
  }
  return t;
}

// Share of the machine's CPU time that was busy between two readings.
int Cores() { return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

double BusyShare(const MachineTicks& from, const MachineTicks& to) {
  const double total = to.total - from.total;
  return total > 0 ? 1.0 - (to.idle - from.idle) / total : 0;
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

bool FileHas(const std::string& path, const std::string& needle) {
  return ReadWhole(path).find(needle) != std::string::npos;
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
  // A customer's message table has statistics; a table filled a moment ago
  // has none until the server's own analyze comes round, and until then
  // PostgreSQL read the whole table for dozens of statements at the start
  // of each run, the agent's and the ceiling's alike.
  if (s.kind == "postgres") {
    Exec(db, "ANALYZE " + table);
  } else {
    (void)Must(db.QueryContext(kBg, "ANALYZE TABLE " + table), "analyze");
  }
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

// Context switches of every live thread of a process (threads that ended
// are not counted: use it only across a stretch where threads persist).
std::pair<int64_t, int64_t> LiveSwitches(pid_t pid) {
  int64_t vol = 0, invol = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(e.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) vol += std::stoll(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) invol += std::stoll(line.substr(27));
    }
  }
  return {vol, invol};
}

bench::agent::Usage ProcUsage(pid_t pid) {
  auto [v, i] = LiveSwitches(pid);
  return {CpuSeconds(pid), v, i};
}

double RssMiB(pid_t pid, const char* key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  }
  return -1;
}

struct Gateway {
  Child child;
  int port = 0;
  std::string sends;
};

Gateway StartGateway(const std::string& gw_bin, const std::string& dir, const std::string& name) {
  Gateway g;
  const std::string port_file = dir + "/" + name + ".port";
  g.sends = dir + "/" + name + ".sends";
  std::filesystem::remove(port_file);
  std::filesystem::remove(g.sends);
  g.child = Spawn({gw_bin, "--port-file", port_file, "--sends-log", g.sends, "--report-delay", "5ms"}, {},
                  dir + "/" + name + ".log");
  auto deadline = Clock::now() + 20s;
  while (!std::filesystem::exists(port_file) || std::filesystem::file_size(port_file) == 0) {
    if (Clock::now() > deadline) Die("the fake gateway did not start");
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream(port_file) >> g.port;
  return g;
}

// Every source_seq the gateway saw, with how often.
int64_t DuplicateSends(const std::vector<std::string>& logs, int64_t* total) {
  std::unordered_map<std::string, int> seen;
  *total = 0;
  for (const auto& path : logs) {
    std::ifstream f(path);
    std::string session, seq;
    while (f >> session >> seq) {
      ++seen[seq];
      ++*total;
    }
  }
  int64_t dups = 0;
  for (const auto& [seq, n] : seen) dups += n - 1;
  return dups;
}

struct AgentFigures {
  double rows_per_s = 0, peak_rss_mib = 0, rss_quarter_mib = 0, rss_end_mib = 0, idle_cpu_s = 0, first_poll_s = 0,
         relay_s = 0;
  bench::agent::Usage relay;       // whole life minus the idle stretch and the low-load phase
  bench::agent::Usage low;         // the low-load phase
  bench::agent::Usage all_agents;  // every agent, whole life (several agents)
  double server_cpu_s = 0;         // the database server from first send to last row done
  double machine_busy = 0;         // share of all cores busy over that stretch, whoever used them
  // Time the agents' threads and the server's spent waiting for a core over
  // that stretch.
  double agents_wait_s = 0, server_wait_s = 0;
  int64_t low_rows = 0;
  int64_t sends = 0, duplicates = 0;
  int exit_status = -1;
};

struct AgentOptions {
  int64_t rows = 0;
  int agents = 1;
  std::chrono::nanoseconds idle{};
  int low_rate = 0;  // rows per second fed after the backlog; 0: no low-load phase
  std::chrono::nanoseconds low_for{};
};

void Feed(agentx::db::SourceDB& db, const std::string& table, int64_t from, int64_t n) {
  std::string values;
  for (int64_t id = from; id < from + n; ++id) {
    if (!values.empty()) values += ",";
    values += fmt::format("({},'01012345678','0212345678','hello {}','S','0')", id, id);
  }
  const std::string sql =
      fmt::format("INSERT INTO {} (id, dest_phone, send_phone, msg_body, msg_type, status) VALUES {}", table, values);
  // The agent's locking claim may pick this insert as a deadlock victim.
  for (int attempt = 1;; ++attempt) {
    auto r = db.ExecContext(kBg, sql);
    if (r) return;
    if (attempt == 20) Die("feed: " + r.error().Message());
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
  }
}

// Waits until every row of `table` is done. The check is a read that stops
// at the first open row it finds: counting the open rows on every check
// walked the whole status index, which at 100 checks a second cost the
// servers as much as the agent's own claim reads and made every figure
// beside it (the agent's rate, the servers' CPU per row) a figure of this
// wait. `each` (optional) is given the number of open rows now and then (at
// most every 200 ms) until it returns false.
void WaitAllDone(agentx::db::SourceDB& db, const std::string& table, const std::string& log,
                 const std::function<bool(int64_t open)>& each = nullptr) {
  // Rows never reopen once done, so the first open row's key only grows:
  // each check starts from the last one found instead of walking every
  // row done since the start (the primary key range, not the whole table).
  std::string lowest_open = "0";
  bool counting = static_cast<bool>(each);
  auto next_count = Clock::now();
  auto deadline = Clock::now() + 30min;
  for (;;) {
    if (counting && Clock::now() >= next_count) {
      counting =
          each(Count(db, fmt::format("SELECT COUNT(*) FROM {} WHERE id >= {} AND status <> '3'", table, lowest_open)));
      next_count = Clock::now() + 200ms;
    }
    auto open = Must(db.QueryContext(kBg, fmt::format("SELECT id FROM {} WHERE id >= {} AND status <> '3' ORDER BY id "
                                                      "LIMIT 1",
                                                      table, lowest_open)),
                     "open rows");
    if (open.rows.empty()) return;
    lowest_open = open.rows[0].at(0).value_or("0");
    if (Clock::now() > deadline) Die("the relay did not finish; see " + log);
    std::this_thread::sleep_for(10ms);
  }
}

// One or more agents on one table, each with its own fake gateway.
AgentFigures RunAgents(const Server& s, const AgentOptions& o, const std::string& dir, const std::string& agent_bin,
                       const std::string& gw_bin) {
  auto db = Open(s);
  const std::string table = fmt::format("bench_agent_{}", s.kind);
  MakeTable(*db, s, table, o.rows);

  std::vector<Gateway> gws;
  std::vector<Child> agents;
  std::vector<std::string> logs, sends;
  for (int a = 0; a < o.agents; ++a) {
    gws.push_back(StartGateway(gw_bin, dir, fmt::format("gw{}", a)));
    sends.push_back(gws.back().sends);
    const std::string cfg_path = fmt::format("{}/agent{}.yaml", dir, a);
    std::string cfg = Config(s, table, gws.back().port);
    if (a > 0) {
      size_t at = cfg.find("bench-agent-01");
      cfg.replace(at, 14, fmt::format("bench-agent-{:02}", a + 1));
    }
    std::ofstream(cfg_path) << cfg;
    const std::string data = fmt::format("{}/data{}", dir, a);
    std::filesystem::remove_all(data);
    logs.push_back(fmt::format("{}/agent{}.log", dir, a));
    agents.push_back(
        Spawn({agent_bin, "run"}, {"AGENT_CONFIG=" + cfg_path, "AGENT_INSTANCE_ROOT=" + data}, logs.back()));
  }
  AgentFigures f;
  auto deadline = Clock::now() + 60s;
  while (!FileHas(logs[0], "\"msg\":\"폴링 시작\"")) {
    if (Clock::now() > deadline) Die("the agent did not start polling; see " + logs[0]);
    std::this_thread::sleep_for(1ms);
  }
  f.first_poll_s = Seconds(Clock::now() - agents[0].started);
  // The sends log is written in runs: the first run marks the first send.
  auto any_sent = [&] {
    for (const auto& p : sends) {
      std::error_code ec;
      if (std::filesystem::file_size(p, ec) > 0 && !ec) return true;
    }
    return false;
  };
  while (!any_sent()) std::this_thread::sleep_for(1ms);
  auto first_send = Clock::now();
  const double server_before = ServerCpuSeconds(s.srv.pid);
  const MachineTicks machine_before = ReadMachineTicks();
  auto agents_waited = [&] {
    double sum = 0;
    for (const auto& a : agents) sum += RunQueueSeconds(a.pid);
    return sum;
  };
  const double agents_wait_before = agents_waited();
  const double server_wait_before = ServerRunQueueSeconds(s.srv.pid);
  bool quarter = false;
  WaitAllDone(*db, table, logs[0], [&](int64_t open) {
    if (!quarter && open <= o.rows * 3 / 4) {
      quarter = true;
      f.rss_quarter_mib = RssMiB(agents[0].pid, "VmRSS:");
    }
    return !quarter;
  });
  f.relay_s = Seconds(Clock::now() - first_send);
  f.server_cpu_s = ServerCpuSeconds(s.srv.pid) - server_before;
  f.machine_busy = BusyShare(machine_before, ReadMachineTicks());
  f.agents_wait_s = agents_waited() - agents_wait_before;
  f.server_wait_s = ServerRunQueueSeconds(s.srv.pid) - server_wait_before;
  f.rows_per_s = static_cast<double>(o.rows) / f.relay_s;
  f.rss_end_mib = RssMiB(agents[0].pid, "VmRSS:");

  const bench::agent::Usage idle_before = ProcUsage(agents[0].pid);
  std::this_thread::sleep_for(o.idle);
  const bench::agent::Usage idle_used = ProcUsage(agents[0].pid) - idle_before;
  f.idle_cpu_s = idle_used.cpu_s;

  bench::agent::Usage low_used;
  if (o.low_rate > 0 && o.low_for.count() > 0) {
    // A trickle: a small insert every 20 ms, then wait for the last rows.
    const int64_t per_tick = std::max<int64_t>(1, o.low_rate / 50);
    const auto ticks = static_cast<int64_t>(std::chrono::duration<double>(o.low_for).count() * 50);
    const bench::agent::Usage low_before = ProcUsage(agents[0].pid);
    int64_t next = o.rows + 1;
    auto at = Clock::now();
    for (int64_t t = 0; t < ticks; ++t) {
      Feed(*db, table, next, per_tick);
      next += per_tick;
      at += 20ms;
      std::this_thread::sleep_until(at);
    }
    WaitAllDone(*db, table, logs[0]);
    low_used = ProcUsage(agents[0].pid) - low_before;
    f.low = low_used;
    f.low_rows = next - o.rows - 1;
  }
  f.peak_rss_mib = PeakRssMiB(agents[0].pid);
  rusage usage{};
  f.exit_status = Stop(agents[0], SIGTERM, &usage);
  f.all_agents = bench::agent::Usage::Of(usage);
  for (size_t a = 1; a < agents.size(); ++a) {
    rusage other{};
    Stop(agents[a], SIGTERM, &other);
    const bench::agent::Usage u = bench::agent::Usage::Of(other);
    f.all_agents = {f.all_agents.cpu_s + u.cpu_s, f.all_agents.voluntary + u.voluntary,
                    f.all_agents.involuntary + u.involuntary};
  }
  f.relay = bench::agent::Usage::Of(usage) - idle_used - low_used;
  for (auto& g : gws) Stop(g.child);
  f.duplicates = DuplicateSends(sends, &f.sends);
  (void)db->ExecContext(kBg, "DROP TABLE IF EXISTS " + table);
  (void)db->Close();
  return f;
}

// CPU time of the whole machine (every core, every process) per relayed row.
double MachineMicrosPerRow(const AgentFigures& f, double rows) {
  return f.machine_busy * Cores() * f.relay_s * 1e6 / rows;
}

struct CeilingFigures {
  bench::agent::RunFigures run;
  bench::agent::Usage gateway;  // the fake gateway process, whole life
};

CeilingFigures GatewayCeiling(int64_t rows, int window, const std::string& dir, const std::string& gw_bin) {
  Gateway g = StartGateway(gw_bin, dir, "gw-ceiling");
  auto r = bench::agent::RunGatewayCeiling(g.port, rows, window);
  rusage ru{};
  Stop(g.child, SIGTERM, &ru);
  if (!r) Die(r.error().Message());
  return {*r, bench::agent::Usage::Of(ru)};
}

struct DatabaseCeilingFigures {
  bench::agent::RunFigures run;
  double server_cpu_s = 0;  // the database server process over the run
};

DatabaseCeilingFigures DatabaseCeiling(const Server& s, int64_t rows) {
  auto db = Open(s);
  const std::string table = fmt::format("bench_agent_ceiling_{}", s.kind);
  MakeTable(*db, s, table, rows);
  const double server_before = ServerCpuSeconds(s.srv.pid);
  auto r = bench::agent::RunDatabaseCeiling(*db, {.kind = s.kind, .table = table}, rows);
  const double server_used = ServerCpuSeconds(s.srv.pid) - server_before;
  (void)db->ExecContext(kBg, "DROP TABLE IF EXISTS " + table);
  (void)db->Close();
  if (!r) Die(r.error().Message());
  return {*r, server_used};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One printed row: a rate with what it cost per row.
struct Row {
  std::vector<double> rate, cpu_us, vol, invol;
  void Add(double per_s, const bench::agent::Usage& u, double rows) {
    rate.push_back(per_s);
    cpu_us.push_back(u.cpu_s * 1e6 / rows);
    vol.push_back(static_cast<double>(u.voluntary) / rows);
    invol.push_back(static_cast<double>(u.involuntary) / rows);
  }
  void Print(const std::string& name) const {
    std::printf("  %-46s %10.0f rows/s %9.1f us %7.2f %7.2f\n", name.c_str(), Median(rate), Median(cpu_us), Median(vol),
                Median(invol));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 0, rounds = 0, window = 0, agents_max = 0, low_rate = 0;
  base::Duration idle{}, low_for{};
  std::string servers;
  base::FlagSet fs("bench_agent");
  fs.Int("rows", &rows, 100000, "rows in the relayed table");
  fs.Int("rounds", &rounds, 3, "rounds per server (medians are printed)");
  fs.Int("window", &window, 32, "in-flight window of the gateway ceiling (the agent's send_concurrency)");
  fs.Int("agents", &agents_max, 1, "also run 2 and 4 agents on one table when 4 (2 when 2)");
  fs.Int("low-rate", &low_rate, 500, "rows per second of the low-load phase (0: none)");
  fs.Duration("low-for", &low_for, 5s, "length of the low-load phase");
  fs.Duration("idle", &idle, 10s, "how long the idle CPU is measured");
  fs.String("servers", &servers, "mariadb,postgres", "which test servers");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  std::filesystem::path build = self.parent_path().parent_path().parent_path();
  const std::string agent_bin = Exe("KVEL_AGENT_BIN", (build / "src/cmd/agent/kvel-agent").string());
  const std::string gw_bin = Exe("KVEL_FAKEGW_BIN", (build / "testing/fakegatewayd/kvel-fakegatewayd").string());
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl_s = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/kvel-bench-agent-XXXXXX";
  std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) Die("mkdtemp");
  const std::string dir = tmpl.data();

  std::vector<Server> srvs;
  for (const char* kind : {"mariadb", "postgres"}) {
    if (servers.find(kind) == std::string::npos) continue;
    const auto k = std::string(kind) == "postgres" ? testdb::Kind::kPostgres : testdb::Kind::kMariaDB;
    auto srv = testdb::Get(k);
    if (!srv) Die(testdb::MissingMessage(k));
    Server s{*srv, kind, {}};
    s.source.db_type = kind;
    s.source.host = srv->host;
    s.source.port = srv->port;
    s.source.username = srv->user;
    s.source.password = srv->password;
    s.source.database = srv->database;
    srvs.push_back(std::move(s));
  }

  struct PerServer {
    Row agent, agent_low, gw_client, gw_process, database, multi_agents[3];
    std::vector<double> ratio, first_poll, idle_cpu, rss_quarter, rss_end, peak_rss, multi[3], server_cpu_us[3],
        ceiling_server_cpu_us, machine_busy[3], machine_us[3], machine_bound[3], agents_wait_us[3], server_wait_us[3];
    int exit_status = 0;
    int64_t duplicates = 0;
  };
  std::map<std::string, PerServer> per;
  std::vector<int> agent_counts = {1};
  if (agents_max >= 2) agent_counts.push_back(2);
  if (agents_max >= 4) agent_counts.push_back(4);
  const double n = static_cast<double>(rows);
  AgentOptions base_opts{rows, 1, idle, static_cast<int>(low_rate), low_for};
  for (int64_t r = 0; r < rounds; ++r) {
    // Alternate which server, and which of agent and ceilings, goes first.
    std::vector<Server*> order;
    for (auto& s : srvs) order.push_back(&s);
    if (r % 2) std::reverse(order.begin(), order.end());
    for (Server* s : order) {
      PerServer& p = per[s->kind];
      std::fprintf(stderr, "bench_agent: round %lld, %s\n", static_cast<long long>(r + 1), s->kind.c_str());
      auto run_agent = [&] {
        AgentFigures f = RunAgents(*s, base_opts, dir, agent_bin, gw_bin);
        p.agent.Add(f.rows_per_s, f.relay, n);
        p.server_cpu_us[0].push_back(f.server_cpu_s * 1e6 / n);
        p.machine_busy[0].push_back(f.machine_busy);
        p.machine_us[0].push_back(MachineMicrosPerRow(f, n));
        p.agents_wait_us[0].push_back(f.agents_wait_s * 1e6 / n);
        p.server_wait_us[0].push_back(f.server_wait_s * 1e6 / n);
        if (f.low_rows > 0) p.agent_low.Add(0, f.low, static_cast<double>(f.low_rows));
        p.first_poll.push_back(f.first_poll_s);
        p.idle_cpu.push_back(f.idle_cpu_s);
        p.rss_quarter.push_back(f.rss_quarter_mib);
        p.rss_end.push_back(f.rss_end_mib);
        p.peak_rss.push_back(f.peak_rss_mib);
        p.exit_status = std::max(p.exit_status, f.exit_status);
        p.duplicates += f.duplicates;
        std::fprintf(stderr, "bench_agent:   agent %.0f rows/s, %.1f us CPU per row\n", f.rows_per_s,
                     f.relay.cpu_s * 1e6 / n);
        return f.rows_per_s;
      };
      auto run_ceilings = [&] {
        CeilingFigures g = GatewayCeiling(rows, static_cast<int>(window), dir, gw_bin);
        p.gw_client.Add(g.run.rows_per_s, g.run.usage, n);
        p.gw_process.Add(g.run.rows_per_s, g.gateway, n);
        auto d = DatabaseCeiling(*s, rows);
        p.database.Add(d.run.rows_per_s, d.run.usage, n);
        p.ceiling_server_cpu_us.push_back(d.server_cpu_s * 1e6 / n);
        std::fprintf(stderr, "bench_agent:   gateway ceiling %.0f rows/s, database ceiling %.0f rows/s\n",
                     g.run.rows_per_s, d.run.rows_per_s);
        return std::min(g.run.rows_per_s, d.run.rows_per_s);
      };
      double agent_rate = 0, lower = 0;
      if (r % 2 == 0) {
        agent_rate = run_agent();
        lower = run_ceilings();
      } else {
        lower = run_ceilings();
        agent_rate = run_agent();
      }
      p.ratio.push_back(agent_rate / lower);
      for (size_t i = 1; i < agent_counts.size(); ++i) {
        AgentOptions o = base_opts;
        o.agents = agent_counts[i];
        o.low_rate = 0;
        o.idle = std::chrono::nanoseconds(0);
        AgentFigures f = RunAgents(*s, o, dir, agent_bin, gw_bin);
        p.multi[i].push_back(f.rows_per_s / agent_rate);
        p.multi_agents[i].Add(f.rows_per_s, f.all_agents, n);
        p.server_cpu_us[i].push_back(f.server_cpu_s * 1e6 / n);
        p.machine_busy[i].push_back(f.machine_busy);
        p.machine_us[i].push_back(MachineMicrosPerRow(f, n));
        p.agents_wait_us[i].push_back(f.agents_wait_s * 1e6 / n);
        p.server_wait_us[i].push_back(f.server_wait_s * 1e6 / n);
        if (f.machine_busy > 0) p.machine_bound[i].push_back(f.rows_per_s / f.machine_busy / agent_rate);
        std::fprintf(stderr, "bench_agent:   %d agents %.0f rows/s (%.2f x), %lld sent twice, machine %.0f%% busy\n",
                     o.agents, f.rows_per_s, f.rows_per_s / agent_rate, static_cast<long long>(f.duplicates),
                     100 * f.machine_busy);
        p.duplicates += f.duplicates;
      }
    }
  }

  std::printf("kvel-agent as a process, %lld rows, fake gateway reports after 5 ms, %lld rounds (medians)\n",
              static_cast<long long>(rows), static_cast<long long>(rounds));
  std::printf("  %-46s %17s %9s %7s %7s\n", "", "rate", "CPU/row", "vol/row", "inv/row");
  for (const auto& s : srvs) {
    const PerServer& p = per[s.kind];
    std::printf("%s\n", s.kind.c_str());
    p.agent.Print("agent: first send to last row done");
    p.gw_client.Print(fmt::format("gateway ceiling (thin client, window {})", window));
    p.gw_process.Print("  the fake gateway process in that run");
    p.database.Print("database ceiling (set-based, one connection)");
    std::printf("  %-46s %10.2f\n", "agent / lower ceiling", Median(p.ratio));
    if (!p.agent_low.cpu_us.empty()) {
      std::printf("  %-46s %17s %9.1f us %7.2f %7.2f\n", fmt::format("agent at low load ({} rows/s)", low_rate).c_str(),
                  "", Median(p.agent_low.cpu_us), Median(p.agent_low.vol), Median(p.agent_low.invol));
    }
    for (size_t i = 1; i < agent_counts.size(); ++i) {
      std::printf("  %-46s %10.2f x\n", fmt::format("{} agents on one table / one agent", agent_counts[i]).c_str(),
                  Median(p.multi[i]));
      p.multi_agents[i].Print(fmt::format("  {} agents: rate, all agents' CPU per row", agent_counts[i]));
    }
    for (size_t i = 0; i < agent_counts.size(); ++i) {
      std::printf("  %-46s %10.1f us\n",
                  fmt::format("database server CPU per row, {} agent(s)", agent_counts[i]).c_str(),
                  Median(p.server_cpu_us[i]));
    }
    for (size_t i = 0; i < agent_counts.size(); ++i) {
      std::printf("  %-46s %10.0f %%\n",
                  fmt::format("machine CPU busy (all cores), {} agent(s)", agent_counts[i]).c_str(),
                  100 * Median(p.machine_busy[i]));
    }
    // Agents, servers and fake gateways share this machine's cores: what
    // every process together spends per row bounds what several agents can
    // reach here, whatever they do. The bound is the rate the machine would
    // give with every core busy at that cost per row.
    for (size_t i = 0; i < agent_counts.size(); ++i) {
      std::printf("  %-46s %10.1f us\n",
                  fmt::format("machine CPU per row (all processes), {} agent(s)", agent_counts[i]).c_str(),
                  Median(p.machine_us[i]));
    }
    // A pipeline bound by its round trips slows down as the machine fills
    // up even where no process uses more CPU per row: each hand-over waits
    // longer for a core.
    for (size_t i = 0; i < agent_counts.size(); ++i) {
      std::printf("  %-46s %10.1f us (agents) %.1f us (server)\n",
                  fmt::format("waiting for a core per row, {} agent(s)", agent_counts[i]).c_str(),
                  Median(p.agents_wait_us[i]), Median(p.server_wait_us[i]));
    }
    for (size_t i = 1; i < agent_counts.size(); ++i) {
      std::printf("  %-46s %10.2f x\n",
                  fmt::format("{} agents if all {} cores were busy / one agent", agent_counts[i], Cores()).c_str(),
                  Median(p.machine_bound[i]));
    }
    std::printf("  %-46s %10.1f us\n", "database server CPU per row, database ceiling",
                Median(p.ceiling_server_cpu_us));
    std::printf("  %-46s %10lld\n", "rows sent twice (all runs)", static_cast<long long>(p.duplicates));
    std::printf("  %-46s %10.1f / %.1f / %.1f MiB\n", "agent resident at 1/4, at end, peak", Median(p.rss_quarter),
                Median(p.rss_end), Median(p.peak_rss));
    std::printf("  %-46s %10.3f s\n", fmt::format("agent CPU while idle for {}", base::FormatDuration(idle)).c_str(),
                Median(p.idle_cpu));
    std::printf("  %-46s %10.3f s\n", "start to first poll", Median(p.first_poll));
    std::printf("  %-46s %10d\n", "agent exit status after SIGTERM (worst)", p.exit_status);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
