// The relay's throughput while the plain control runner talks to a control
// plane that is healthy, down (nothing listens), slow (every claim hangs
// until its 1 s time-out while heartbeats keep announcing work) or answering
// garbage, beside a run without control, on a fresh table each time. The
// agent runs in this process against the fake gateway and the fake control
// plane (plain HTTP on loopback) with a heartbeat every 100 ms, far more often
// than any configuration allows, so that the control side weighs as much as
// it can. Prints rows per second from the start of the run to the last send,
// and the process's CPU milliseconds and context switches per 1000 rows (the
// fakes run in the same process, alike in every mode).
//
//   bench_agent_control [-rows 3000] [-servers postgres,mariadb]
//
// Needs the test servers' settings (source DIR/testdb.env of
// scripts/testdb-up.sh).
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agentx/config/config.h"
#include "agentx/db/source_db.h"
#include "base/flags.h"
#include "cmd/agent/run.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/testdb/testdb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakecontrol::Op;
const base::Context kBg = base::Context::Background();

// std::exit does not unwind the stack, so destructors of the callers' locals don't run. Anything
// that must be cleaned up has to be cleaned up before this is called.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_agent_control: %s\n", what.c_str());
  std::exit(1);
}

// Takes the agent's log lines and drops them, so that writing logs doesn't add to the measured
// cost.
class NullSink : public base::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// The address is bound with port 0, so the kernel picks a free port, which getsockname then reads
// back. The socket never listens and is closed at once, so connecting to that port is refused.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Usage {
  double cpu_ms = 0;
  long switches = 0;
};

Usage Now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Converts to milliseconds: 1 s and 250000 us give 1250.
  auto ms = [](timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}

// The template only has to decode; RunMode replaces its source and table and fills in the gateway
// port. The column names and status codes do count: they must match the table RunMode creates and
// the '0' its rows start with.
constexpr const char* kYAML = R"(agent_id: bench-control
gateway: {host: 127.0.0.1, token: bench-token}
source: {db_type: postgres, host: 127.0.0.1, database: x}
table: t
field_map: {seq: id, phone: dest_phone, callback: send_phone, message: msg_body, status: status, msg_type: msg_type,
            result_code: result_code}
status_values: {pending: "0", claimed: "1", sent: "2", done: "3", failed: "9"}
msg_type_values: {sms: S, lms: L}
poll_interval: 20ms
)";

struct Figures {
  double seconds = 0;
  Usage used;
};

// Runs one mode from an empty table to its removal. The order matters: the rows and both fakes
// must be there before the agent starts, and the agent must have stopped before the fakes and the
// table go.
Figures RunMode(const testdb::Server& srv, const std::string& mode, int rows) {
  // These settings serve twice: for the handle that creates, fills and drops the table here, and
  // for the agent's own configuration.
  agentx::config::SourceConfig source;
  source.db_type = srv.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres";
  source.host = srv.host;
  source.port = srv.port;
  source.username = srv.user;
  source.password = srv.password;
  source.database = srv.database;
  auto db = agentx::db::NewSourceDB(base::log::Logger(), source);
  if (!db) Die("database: " + db.error().Message());
  const std::string table = testdb::UniqueName("bench_ctl");
  auto exec = [&](const std::string& sql) {
    if (auto r = (*db)->ExecContext(kBg, sql); !r) Die(sql.substr(0, 60) + ": " + r.error().Message());
  };
  exec("CREATE TABLE " + table +
       " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), msg_body VARCHAR(200),"
       " msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16))");
  // Inserts up to 1000 rows per statement. For 2500 rows the statements cover 1 to 1000, 1001 to
  // 2000 and 2001 to 2500.
  for (int from = 1; from <= rows; from += 1000) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (int i = from; i < from + 1000 && i <= rows; ++i) {
      sql +=
          fmt::format("{}({}, '01012345678', '0212345678', 'hello {}', 'S', '0', NULL)", i == from ? "" : ", ", i, i);
    }
    exec(sql);
  }

  auto gw = fakegateway::FakeGateway::Start();
  if (!gw) Die("fake gateway: " + gw.error().Message());
  fakecontrol::Options co;
  co.plain_http = true;
  fakecontrol::FakeControlPlane control(co);
  // These are the healthy answers: heartbeats announce no commands and claims return an empty
  // list. The slow and garbage modes replace them below.
  control.SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true,"pending_commands":0})"));
  control.SetAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"ok":true,"commands":[]})"));

  auto cfg = agentx::config::DecodeYAML(kYAML);
  if (!cfg) Die("configuration: " + cfg.error().Message());
  cfg->ApplyDefaults();
  // Assigned after decoding and defaults, so that the template's placeholder values cannot win
  // over the real server and table.
  cfg->source = source;
  cfg->table = table;
  cfg->gateway.port = (*gw)->Port();
  cfg->control.enabled = mode != "off";
  cfg->control.base_url = control.BaseURL();
  // The fake control plane still runs in this mode, but the agent is pointed at a port where
  // nothing answers.
  if (mode == "down") cfg->control.base_url = fmt::format("http://127.0.0.1:{}", ClosedPort());
  if (mode == "slow") {
    cfg->control.request_timeout = 1s;
    // The heartbeat stays quick and reports five pending commands, which gives the agent a reason
    // to claim, while the claim itself gets no answer. The shorter time-out sets how long each
    // such claim lasts.
    control.SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"pending_commands":5})"));
    control.SetAnswer(Op::kClaim, fakecontrol::Silent());
  }
  // The status is still 200, so the request succeeds as HTTP and only the reading of its body can
  // fail.
  if (mode == "garbage") control.SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, "\x01 not json"));

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-agent-control-XXXXXX";
  // mkdtemp overwrites the trailing X characters in place, so afterwards dir holds the name of the
  // directory it created.
  if (::mkdtemp(dir.data()) == nullptr) Die("mkdtemp");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the agent starts. The environment variables are also set before that thread exists, and each
  // run overwrites the values of the one before.
  std::ofstream(dir + "/agent-config.yaml") << agentx::config::EncodeYAML(*cfg);
  ::setenv("AGENT_CONFIG", (dir + "/agent-config.yaml").c_str(), 1);
  ::setenv("AGENT_INSTANCE_ROOT", dir.c_str(), 1);
  ::setenv("AGENT_LOG_LEVEL", "error", 1);

  agentcmd::RunEnvironment env;
  env.log_sink = std::make_shared<NullSink>();
  // The agent is only a thread of this process here, so it leaves signals alone and is ended
  // through the stop event.
  env.handle_signals = false;
  env.control_heartbeat_interval = 100ms;
  base::Event stop;
  // Sampled after the table is filled and the fakes are up, so that only the agent's start and its
  // relaying are counted.
  const Usage before = Now();
  const auto start = Clock::now();
  // The thread holds references to stop and env, so it must be joined before this function
  // returns.
  std::thread run([&] { agentcmd::RunAgentWithStopArgs(&stop, {}, nullptr, env); });
  // A time-out is only remembered here, so that the shutdown and clean-up below still happen.
  const bool all = (*gw)->WaitForSends(static_cast<size_t>(rows), std::chrono::minutes(10));
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken before the agent is told to stop, so its shutdown is not charged to the rows.
  const Usage after = Now();
  f.used = {after.cpu_ms - before.cpu_ms, after.switches - before.switches};
  stop.Set();
  run.join();
  control.Stop();
  (*gw)->Stop();
  exec("DROP TABLE " + table);
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
  // Checked last because Die exits at once; by now the table and the directory are gone.
  if (!all) Die(mode + ": not every row was sent");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_agent_control");
  int64_t rows = 0;
  std::string servers;
  flags.Int("rows", &rows, 3000, "rows per run");
  flags.String("servers", &servers, "postgres,mariadb", "test servers to use");
  if (!flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  std::vector<std::string> names;
  // Splits at commas. For "postgres,mariadb" the first comma is at 8, giving "postgres" and moving
  // pos to 9; no further comma is found, so the end, 16, is used, and pos becomes 17, which ends
  // the loop.
  for (size_t pos = 0; pos <= servers.size();) {
    const size_t comma = std::min(servers.find(',', pos), servers.size());
    names.push_back(servers.substr(pos, comma - pos));
    pos = comma + 1;
  }
  for (const auto& name : names) {
    const testdb::Kind kind = name == "mariadb" ? testdb::Kind::kMariaDB : testdb::Kind::kPostgres;
    auto srv = testdb::Get(kind);
    if (!srv) Die(testdb::MissingMessage(kind));
    std::printf("%s, %lld rows per run, heartbeat every 100 ms\n", std::string(name).c_str(),
                static_cast<long long>(rows));
    std::printf("  %-8s %10s %14s %18s\n", "control", "rows/s", "cpu ms/1k rows", "ctx switches/1k");
    // The run without control comes first, so the lines under it can be read against it.
    for (const char* mode : {"off", "healthy", "down", "slow", "garbage"}) {
      Figures f = RunMode(*srv, mode, static_cast<int>(rows));
      // Scales totals to 1000 rows: with 3000 rows the factor is a third, so 4500 switches print
      // as 1500.
      const double per_k = 1000.0 / static_cast<double>(rows);
      std::printf("  %-8s %10.0f %14.1f %18.0f\n", mode, static_cast<double>(rows) / f.seconds, f.used.cpu_ms * per_k,
                  static_cast<double>(f.used.switches) * per_k);
    }
  }
  return 0;
}
