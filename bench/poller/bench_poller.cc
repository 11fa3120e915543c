// Relay throughput of one poller, from pending to done, against the test
// servers, next to a merged set-based baseline measured in the same run.
//
//   bash scripts/testdb-up.sh DIR && source DIR/testdb.env
//   taskset -c 0-3 build/bench/poller/bench_poller [--rows 100000]
//
// The gateway is kvel-fakegatewayd in its own process (so its records do not
// count in our memory), acknowledging every message and reporting it at
// once. The poller runs as the agent runs it: transition_column mode,
// batch_size 500, send_concurrency 32, report_concurrency 32 (MariaDB:
// locking batch claim; PostgreSQL: one guarded claim per row through the
// write batcher). A row is done when its report has been written.
//
// The baseline is the write-batcher benchmark's merged set-based run (the
// same three writes per message as one statement per step for 500 rows),
// counted in messages per second. Figures: rows per second for both, the
// ratio, the resident set size sampled along the poller run (peak at the
// end), and per row relayed: the CPU time of this process (the poller and
// its gateway client) and of the gateway process, and this process's
// context switches, which show how often the relay hands work between
// threads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agentx/client/gw_client.h"
#include "agentx/db/source_db.h"
#include "agentx/fieldmap/mapper.h"
#include "agentx/poller/poller.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/sync.h"
#include "bench/batcher/merged_baseline.h"
#include "testing/support/temp_dir.h"
#include "testing/testdb/testdb.h"

// POSIX leaves this declaration to the program; Gateway passes it on so that the child inherits
// our environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using agentx::poller::Poller;
const base::Context kBg = base::Context::Background();
// Keep this equal to the batch_size set in RunPoller, or the ratio compares runs with different
// batch sizes.
constexpr int kChunk = 500;

// main registers the same defaults with its flags, so a change here has to be made there too.
// gateway_bin stays empty until then.
struct Settings {
  int64_t rows = 20000;
  int64_t baseline_rows = 20000;
  std::string servers = "mariadb,postgres";
  std::string gateway_bin;
  base::Duration timeout = std::chrono::minutes(10);
  int64_t send_concurrency = 32;
  int64_t report_concurrency = 32;
};

// The fake gateway process while one runs, so that a failure never leaves
// it behind.
pid_t g_gateway_pid = 0;
std::string g_tmp_dir;  // removed on every exit

// Leaves through _Exit, which runs no destructors, because the poller thread may still be running
// and a joinable std::thread must not be destroyed. ~Gateway therefore never runs on this path,
// and the child and the directory are cleaned up by hand here.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_poller: %s\n", what.c_str());
  if (g_gateway_pid > 0) {
    kill(g_gateway_pid, SIGTERM);
    int status = 0;
    // Waits for the child to end before the directory holding its port file is deleted.
    waitpid(g_gateway_pid, &status, 0);
  }
  if (!g_tmp_dir.empty()) {
    // The error_code overload keeps a failed removal from throwing on the way out.
    std::error_code ec;
    std::filesystem::remove_all(g_tmp_dir, ec);
  }
  std::_Exit(1);
}

// CPU seconds (user + system) and context switches of this process.
struct Usage {
  double cpu_s = 0;
  int64_t switches = 0;
};
// The counters run from process start and cover all threads, so only the difference between two
// calls is meaningful. The gateway child is not included.
Usage SelfUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  // Adds voluntary switches (a thread blocked) and involuntary ones (a thread was preempted).
  return {secs(ru.ru_utime) + secs(ru.ru_stime), static_cast<int64_t>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// CPU seconds (user + system) of another process, from /proc/PID/stat.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields can
  // only be counted from the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the command: the state is [0]; utime and stime are [11] and [12].
  if (fields.size() < 13) return 0;
  // Both fields are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give 3.0
  // s. Times shorter than a tick do not show.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident and peak resident set size in MiB, from /proc/self/status.
std::pair<double, double> RSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    // The value follows the six-character label in kB, and stod skips the padding and stops at the
    // unit: 204800 kB becomes 200 MiB. A label that is not found leaves 0.
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6)) / 1024.0;
  }
  return {rss, hwm};
}

// Owns the gateway process. The constructor returns only once the port is known and otherwise ends
// the program through Die; the destructor stops and reaps the child. g_gateway_pid mirrors pid_
// for Die and has room for one process, so only one Gateway may exist at a time.
class Gateway {
 public:
  Gateway(const std::string& bin, const std::string& dir) {
    port_file_ = dir + "/gw.port";
    // Each server's run uses the same directory, so a file left by the previous gateway would hand
    // out a port nobody listens on any more.
    std::filesystem::remove(port_file_);
    std::vector<std::string> args = {bin, "--port-file", port_file_, "--report-delay", "0s"};
    // posix_spawn wants a null-terminated array of mutable pointers. They point into args, which
    // must not change before the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Keeps the child's standard output out of the results table; its standard error still reaches
    // ours.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) Die(fmt::format("cannot start {}: {}", bin, std::strerror(rc)));
    g_gateway_pid = pid_;
    // Up to 1000 tries 10 ms apart, so the gateway has about 10 s to write its port.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(port_file_);
      int port = 0;
      if (in >> port && port > 0) {
        addr_ = fmt::format("127.0.0.1:{}", port);
        return;
      }
      int status = 0;
      // With WNOHANG the call gives 0 while the child runs. Getting its pid back means it has
      // ended and is now reaped, so both ids are cleared first: Die must not signal a number the
      // system may already have given to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = g_gateway_pid = 0;
        Die("fake gateway ended at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die("fake gateway did not write its port");
  }
  ~Gateway() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      g_gateway_pid = 0;
    }
  }
  const std::string& Addr() const { return addr_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::string port_file_;
  std::string addr_;
};

// Used for the handle opened in main and for the poller's own config, so both describe the same
// database. The idle limit equals the open limit, so connections are not dropped merely for being
// idle above a lower limit.
agentx::config::SourceConfig SourceFor(const testdb::Server& srv) {
  agentx::config::SourceConfig c;
  c.db_type = srv.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres";
  c.host = srv.host;
  c.port = srv.port;
  c.username = srv.user;
  c.password = srv.password;
  c.database = srv.database;
  c.max_open_conns = 80;
  c.max_idle_conns = 80;
  return c;
}

// For statements that must succeed: a failure ends the program. Only the first 60 characters are
// shown, since an INSERT here carries up to 1000 rows.
void Exec(agentx::db::SourceDB& db, const std::string& q) {
  auto r = db.ExecContext(kBg, q);
  if (!r) Die(fmt::format("{}: {}", q.substr(0, 60), r.error().Message()));
}

// Creates and fills a table whose ids run from 1 to rows without gaps, which Baseline relies on
// when it builds its keys. Each row starts with status '0', and the result columns stay NULL. The
// caller drops the table.
std::string MakeTable(agentx::db::SourceDB& db, bool maria, int64_t rows) {
  std::string name = testdb::UniqueName("benchpoll");
  // PostgreSQL has no DATETIME type.
  const char* ts = maria ? "DATETIME(6) NULL" : "TIMESTAMP NULL";
  Exec(db, fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), "
                       "msg_body VARCHAR(200), msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16), "
                       "telco VARCHAR(16), report_recv_time {})",
                       name, ts));
  // One INSERT per 1000 rows: 2500 rows go in as 1-1000, 1001-2000 and 2001-2500.
  for (int64_t first = 1; first <= rows; first += 1000) {
    std::string q = "INSERT INTO " + name + " (id, dest_phone, send_phone, msg_body, msg_type, status) VALUES ";
    for (int64_t id = first; id < first + 1000 && id <= rows; ++id) {
      if (id > first) q += ",";
      q += fmt::format("({},'01012345678','0212345678','benchmark message {}','S','0')", id, id);
    }
    Exec(db, q);
  }
  return name;
}

// The merged set-based baseline of the write-batcher benchmark on a fresh
// table of the same shape, in rows (messages) per second.
double Baseline(agentx::db::SourceDB& db, bool maria, int64_t rows) {
  std::string table = MakeTable(db, maria, rows);
  bench::batcher::RelayTable t;
  t.db_type = maria ? "mariadb" : "postgres";
  t.table = table;
  t.seq_column = "id";
  t.status_column = "status";
  t.code_column = "result_code";
  // The status values of our table, one digit each (assign(1, c) keeps GCC
  // 12's -Wrestrict false alarm on one-character literals quiet).
  t.pending.assign(1, '0');
  t.claimed.assign(1, '1');
  t.sent.assign(1, '2');
  t.done.assign(1, '3');
  std::vector<int64_t> keys;
  for (int64_t id = 1; id <= rows; ++id) keys.push_back(id);
  auto r = bench::batcher::RunMergedBaseline(db, t, keys, kChunk);
  if (!r) Die("baseline: " + r.error().Message());
  Exec(db, "DROP TABLE " + table);
  return r->PerSecond() / 3;  // three writes per message
}

// The per-row costs are differences over the run divided by the row count. The rss entries rise in
// percent and end with 100; a very quick run can finish before every earlier mark was taken.
struct PollerFigures {
  double rows_per_sec = 0;
  double cpu_us_per_row = 0, gateway_cpu_us_per_row = 0, switches_per_row = 0;
  std::vector<std::pair<int, double>> rss;  // (percent done, MiB)
};

// Relays a fresh table from start to finish, takes the figures while poller and gateway are still
// up, then shuts down and checks the table. The table is dropped only after that check.
PollerFigures RunPoller(agentx::db::SourceDB& db, const testdb::Server& srv, const Settings& s,
                        const std::string& tmp) {
  const bool maria = srv.kind == testdb::Kind::kMariaDB;
  std::string table = MakeTable(db, maria, s.rows);
  agentx::config::Config cfg;
  cfg.agent_id = "bench-agent";
  cfg.source = SourceFor(srv);
  cfg.table = table;
  // Maps the agent's field names to the columns MakeTable creates; the two must be changed
  // together.
  cfg.field_map = {{"seq", "id"},
                   {"phone", "dest_phone"},
                   {"callback", "send_phone"},
                   {"message", "msg_body"},
                   {"status", "status"},
                   {"msg_type", "msg_type"},
                   {"result_code", "result_code"},
                   {"telco_info", "telco"},
                   {"report_recv_time", "report_recv_time"}};
  // The first value must match the status MakeTable inserts, and the fourth the "3" that the
  // closing check expects.
  cfg.status_values = {"0", "1", "2", "3", "9"};
  cfg.msg_type_values = {{"sms", "S"}, {"lms", "L"}};
  cfg.batch_size = 500;
  cfg.send_concurrency = static_cast<int>(s.send_concurrency);
  cfg.report_concurrency = static_cast<int>(s.report_concurrency);
  cfg.poll_interval = std::chrono::milliseconds(50);
  cfg.order_by = "id ASC";
  cfg.ApplyDefaults();

  // Declared before the client, so the gateway is stopped after the client has been destroyed.
  Gateway gw(s.gateway_bin, tmp);
  base::log::Logger quiet;  // discards
  // Client and poller need each other: the client's callback calls the poller, and NewPoller takes
  // the client. The callback captures this pointer by reference, and it is filled in before
  // Connect, so no report can meet a null pointer.
  Poller* poller_ptr = nullptr;
  agentx::client::GWClientOptions o;
  o.addr = gw.Addr();
  o.agent_id = cfg.agent_id;
  o.token = "bench-token";
  o.report_concurrency = cfg.report_concurrency;
  auto client = std::make_unique<agentx::client::GWClient>(
      o, [&](const kvel::v1::ReportMessage& r) { return poller_ptr->HandleReport(r); }, quiet);
  auto mapper = std::make_shared<agentx::fieldmap::Mapper>(cfg, quiet);
  auto poller = agentx::poller::NewPoller(cfg, &db, client.get(), mapper, nullptr, nullptr, quiet);
  if (!poller) Die(poller.error().Message());
  poller_ptr = poller->get();

  auto [ctx, cancel] = base::WithCancel(kBg);
  // Connecting comes before the clock and the counters start, so its cost is not part of the
  // figures.
  if (auto st = client->Connect(ctx); !st) Die("connect: " + st.error().Message());
  PollerFigures f;
  const Usage usage_before = SelfUsage();
  const double gateway_cpu_before = ProcessCpuSeconds(gw.Pid());
  auto start = Clock::now();
  // Start occupies its own thread until ctx is cancelled; this thread only watches the counters.
  std::thread loop([&, ctx = ctx] { poller_ptr->Start(ctx); });
  int next_mark = 25;
  const auto deadline = start + s.timeout;
  double sent_at = 0;
  for (;;) {
    auto snap = poller_ptr->Snapshot();
    int64_t done = snap.reports_processed;
    // Zero means not yet recorded. The time is used only by the trace output below.
    if (sent_at == 0 && snap.sent_messages >= s.rows) {
      sent_at = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Leaves before the mark test, so the 100 % entry comes only from the push after the loop.
    if (done >= s.rows) break;
    // Whole-number form of done / rows >= mark / 100: with 20000 rows the 25 % mark is due at
    // 5000. Each round takes at most one mark.
    if (done * 100 >= next_mark * s.rows) {
      f.rss.push_back({next_mark, RSS().first});
      next_mark += 25;
    }
    if (Clock::now() > deadline) Die(fmt::format("timed out after {} of {} rows", done, s.rows));
    // The end is noticed up to about 2 ms late, and these wake-ups count in this process's context
    // switches.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Taken before the other readings, so that their cost does not lengthen the run.
  std::chrono::duration<double> took = Clock::now() - start;
  f.rows_per_sec = s.rows / took.count();
  const Usage usage_after = SelfUsage();
  const double rows = static_cast<double>(s.rows);
  f.cpu_us_per_row = (usage_after.cpu_s - usage_before.cpu_s) * 1e6 / rows;
  f.switches_per_row = static_cast<double>(usage_after.switches - usage_before.switches) / rows;
  // Has to be read while the gateway still runs, because its /proc entry goes away with it.
  f.gateway_cpu_us_per_row = (ProcessCpuSeconds(gw.Pid()) - gateway_cpu_before) * 1e6 / rows;
  if (getenv("BENCH_POLLER_TRACE")) {
    fmt::print(stderr, "all sent after {:.2f}s, all reported after {:.2f}s, polls {}\n", sent_at, took.count(),
               poller_ptr->Snapshot().poll_cycles);
  }
  // Sampled before the shutdown, while client and poller still hold their memory.
  f.rss.push_back({100, RSS().first});
  // The order matters: the loop thread uses poller and client, so it is stopped and joined before
  // either is closed. The poller is then freed ahead of the client, whose raw pointer it was
  // given.
  cancel();
  loop.join();
  (void)client->Close();
  (void)poller_ptr->Close();
  poller->reset();
  // The loop above ended on a counter; this confirms in the table itself that every row reached
  // the done status.
  auto remaining = db.QueryContext(kBg, "SELECT status, COUNT(*) FROM " + table + " GROUP BY status");
  if (!remaining) Die(remaining.error().Message());
  for (const auto& r : remaining->rows) {
    // A NULL status turns into an empty string and so fails the run too.
    if (r[0].value_or("") != "3") {
      Die(fmt::format("{} rows left with status {} after the run", r[1].value_or("?"), r[0].value_or("NULL")));
    }
  }
  Exec(db, "DROP TABLE " + table);
  return f;
}

// Finds the gateway relative to this executable, whatever the working directory:
// /b/bench/poller/bench_poller gives /b/testing/fakegatewayd/kvel-fakegatewayd. argv0 serves only
// if /proc/self/exe cannot be resolved.
std::string DefaultGatewayBin(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) self = argv0;
  return (self.parent_path() / "../../testing/fakegatewayd/kvel-fakegatewayd").lexically_normal().string();
}

}  // namespace

// Exit codes: 0 after a run or the help text, 2 for bad arguments, 1 through Die. A server that is
// not available is skipped and does not change the code.
int main(int argc, char** argv) {
  Settings s;
  base::FlagSet fs("bench_poller");
  fs.SetOutput(&std::cout);
  fs.Int("rows", &s.rows, 20000, "rows relayed per server (e.g. 100000 for the memory run)");
  fs.Int("baseline-rows", &s.baseline_rows, 20000, "rows of the merged baseline per server");
  fs.String("servers", &s.servers, "mariadb,postgres", "comma-separated: mariadb, postgres");
  fs.String("gateway", &s.gateway_bin, DefaultGatewayBin(argv[0]), "path of kvel-fakegatewayd");
  fs.Int("send-concurrency", &s.send_concurrency, 32, "row workers of the poller (1..128)");
  fs.Int("report-concurrency", &s.report_concurrency, 32, "report workers of the gateway client (1..128)");
  fs.Duration("timeout", &s.timeout, std::chrono::minutes(10), "give up a run after this long");
  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return base::Is(parsed.error(), base::ErrHelp()) ? 0 : 2;
  if (!fs.Args().empty()) {
    std::cerr << "bench_poller: unexpected argument " << fs.Args()[0] << "\n";
    return 2;
  }
  // The row counts are divisors later, and the upper limits keep the narrowing to int in RunPoller
  // lossless.
  if (s.rows < 1 || s.baseline_rows < 1 || s.timeout <= base::Duration::zero() || s.send_concurrency < 1 ||
      s.send_concurrency > 128 || s.report_concurrency < 1 || s.report_concurrency > 128) {
    std::cerr << "bench_poller: --rows, --baseline-rows and --timeout must be positive, --send-concurrency and "
                 "--report-concurrency 1..128\n";
    return 2;
  }
  // Servers run in the order given, and one named twice runs twice.
  std::vector<testdb::Kind> kinds;
  std::stringstream list(s.servers);
  for (std::string item; std::getline(list, item, ',');) {
    if (item == "mariadb") {
      kinds.push_back(testdb::Kind::kMariaDB);
    } else if (item == "postgres") {
      kinds.push_back(testdb::Kind::kPostgres);
    } else {
      std::cerr << "bench_poller: unknown server " << item << "\n";
      return 2;
    }
  }
  if (!std::filesystem::exists(s.gateway_bin))
    Die("no fake gateway at " + s.gateway_bin + " (build kvel-fakegatewayd)");
  // Without this, writing to a socket the other side has closed would kill the process; now the
  // write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  std::string tmpl = testsupport::TempRoot() + "/bench-poller-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  std::string tmp = tmpl;
  // From here on Die removes the directory as well.
  g_tmp_dir = tmp;

  fmt::print("rows per server: {} (baseline {}), batch 500, send concurrency {}, report concurrency {}\n", s.rows,
             s.baseline_rows, s.send_concurrency, s.report_concurrency);
  fmt::print("{:<10} {:>14} {:>16} {:>7}   {:<22} {:>10} {:>10} {:>10}\n", "server", "poller rows/s", "baseline rows/s",
             "ratio", "RSS MiB at 25/50/75/100 %", "CPU us/row", "gw us/row", "csw/row");
  for (testdb::Kind kind : kinds) {
    const char* name = kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres";
    auto srv = testdb::Get(kind);
    if (!srv) {
      fmt::print("{:<10} skipped: {}\n", name, testdb::MissingMessage(kind));
      continue;
    }
    auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(*srv));
    if (!db) Die(db.error().Message());
    // The baseline runs first in the same process, so the poller's memory figures include whatever
    // it left allocated.
    double baseline = Baseline(**db, kind == testdb::Kind::kMariaDB, s.baseline_rows);
    PollerFigures f = RunPoller(**db, *srv, s, tmp);
    std::string rss;
    for (auto [pct, mib] : f.rss) rss += fmt::format("{}{:.0f}", rss.empty() ? "" : " / ", mib);
    fmt::print("{:<10} {:>14.0f} {:>16.0f} {:>6.0f}%   {:<22} {:>10.0f} {:>10.0f} {:>10.1f}\n", name, f.rows_per_sec,
               baseline, 100.0 * f.rows_per_sec / baseline, rss, f.cpu_us_per_row, f.gateway_cpu_us_per_row,
               f.switches_per_row);
    (void)(*db)->Close();
  }
  // The high-water mark covers the whole process life: all servers run, baselines included.
  fmt::print("peak RSS {:.0f} MiB\n", RSS().second);
  std::filesystem::remove_all(tmp);
  return 0;
}
