// What the journal modes cost per row, against the test servers:
//
//   bash scripts/testdb-up.sh DIR && source DIR/testdb.env
//   taskset -c 0-3 build/bench/poller/bench_journal [--rows 20000]
//
// The gateway is kvel-fakegatewayd in its own process (its records do not
// count here). One poller in the final_result_only mode, batch_size 500,
// send_concurrency 32. Three runs per server, each on a fresh table:
//
// - outstanding: the gateway holds every report back, so all rows end sent
//   and unreported; figure: heap bytes in use per outstanding row (the
//   allocator's count, after the poller is paused and idle).
// - settled: reports come at once; the rows are relayed in two halves and
//   the heap in use is taken after each half has been reported, so the
//   growth per row relayed in the second half shows whether anything is
//   kept per row ever relayed. Also journal bytes written (appends and
//   rewrites) and file syncs per row, and rows per second.
// - settled without the hand-over record: the same, with the "dispatched"
//   record switched off, to show what that record costs (rows per second,
//   bytes and syncs per row, side by side in the same run).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own allocator count (its header is not installed here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "testing/testdb/testdb.h"

// Handed to posix_spawn, so the gateway process inherits this program's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using agentx::poller::Poller;
const base::Context kBg = base::Context::Background();

// These two are global so that Die can clean up from any depth of the program. The Gateway class
// keeps the process id current, and it is 0 while no gateway runs.
pid_t g_gateway_pid = 0;
std::string g_tmp_dir;

// Ends the program from any thread. _Exit runs no destructors, so the gateway process and the
// temporary directory are dealt with here by hand.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_journal: %s\n", what.c_str());
  if (g_gateway_pid > 0) {
    kill(g_gateway_pid, SIGTERM);
    int status = 0;
    waitpid(g_gateway_pid, &status, 0);
  }
  if (!g_tmp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_tmp_dir, ec);
  }
  std::_Exit(1);
}

// Heap bytes in use, as the allocator counts them.
int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  malloc_trim(0);
  // mallinfo2 has size_t fields, where the older mallinfo's int fields wrap on large heaps. The
  // result is signed so that two readings can be subtracted even when the heap has shrunk.
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// The real file system, counting what the journal writes.
class CountingFS : public base::FileSystem {
 public:
  // Atomic, so calls from different threads can be counted without a lock.
  std::atomic<int64_t> bytes{0}, syncs{0};
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    return Real().Open(path, flags, mode, fd);
  }
  int WriteAll(int fd, std::string_view data) override {
    // Counted before the write and by the size asked for, so a failed write counts as well.
    bytes.fetch_add(static_cast<int64_t>(data.size()));
    return Real().WriteAll(fd, data);
  }
  int Fsync(int fd) override {
    syncs.fetch_add(1);
    return Real().Fsync(fd);
  }
  int Close(int fd) override { return Real().Close(fd); }
  int Rename(const std::string& from, const std::string& to) override { return Real().Rename(from, to); }
  int Link(const std::string& from, const std::string& to) override { return Real().Link(from, to); }
  int Unlink(const std::string& path) override { return Real().Unlink(path); }
  int SyncDir(const std::string& dir) override {
    // A directory sync goes into the same figure as a file sync, so a rewrite that replaces a file
    // can add more than one.
    syncs.fetch_add(1);
    return Real().SyncDir(dir);
  }

 private:
  static base::FileSystem& Real() { return base::RealFileSystem(); }
};

// Owns one gateway process: the constructor returns only once the process has published its port,
// and the destructor ends it and waits for it. Only one may live at a time, because the port file
// and g_gateway_pid are shared by all of them.
class Gateway {
 public:
  Gateway(const std::string& bin, const std::string& dir, const std::string& report_delay) {
    port_file_ = dir + "/gw.port";
    // Successive gateways use the same path, so a file left by the previous one would give the
    // loop below a dead port.
    std::filesystem::remove(port_file_);
    std::vector<std::string> args = {bin, "--port-file", port_file_, "--report-delay", report_delay};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // array has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 is the child's standard output: discarding it keeps the gateway's text out of
    // the result table, while its standard error stays visible.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) Die(fmt::format("cannot start {}: {}", bin, std::strerror(rc)));
    g_gateway_pid = pid_;
    // 1000 tries 10 ms apart give the gateway about ten seconds to start.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(port_file_);
      int port = 0;
      // A file that is missing or still empty yields no number, and the loop tries again.
      if (in >> port && port > 0) {
        addr_ = fmt::format("127.0.0.1:{}", port);
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has already reaped the child, so both ids are cleared: its number may be
        // reused, and Die must not signal it.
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
      // Waiting after the signal reaps the child and makes sure it is gone before the next run
      // starts its own.
      waitpid(pid_, &status, 0);
      g_gateway_pid = 0;
    }
  }
  const std::string& Addr() const { return addr_; }

 private:
  pid_t pid_ = 0;
  std::string port_file_;
  std::string addr_;
};

// Serves both the connection the benchmark prepares its tables with and the source settings in the
// poller's configuration, so both reach the same database.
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

void Exec(agentx::db::SourceDB& db, const std::string& q) {
  auto r = db.ExecContext(kBg, q);
  // Only the first 60 characters of the statement are shown, since an insert can carry a thousand
  // rows.
  if (!r) Die(fmt::format("{}: {}", q.substr(0, 60), r.error().Message()));
}

// Inserts the ids first to last, both included, at most 1000 per statement: 1 to 2500 becomes
// 1-1000, 1001-2000 and 2001-2500. Nothing happens when last is below first.
void InsertRows(agentx::db::SourceDB& db, const std::string& table, int64_t first, int64_t last) {
  for (int64_t from = first; from <= last; from += 1000) {
    std::string q = "INSERT INTO " + table + " (id, dest_phone, send_phone, msg_body, msg_type, status) VALUES ";
    for (int64_t id = from; id < from + 1000 && id <= last; ++id) {
      if (id > from) q += ",";
      q += fmt::format("({},'01012345678','0212345678','benchmark message {}','S','0')", id, id);
    }
    Exec(db, q);
  }
}

// The caller has to drop the table. The three columns that InsertRows leaves out start as NULL.
std::string MakeTable(agentx::db::SourceDB& db, bool maria) {
  std::string name = testdb::UniqueName("benchjrnl");
  const char* ts = maria ? "DATETIME(6) NULL" : "TIMESTAMP NULL";
  Exec(db, fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), "
                       "msg_body VARCHAR(200), msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16), "
                       "telco VARCHAR(16), report_recv_time {})",
                       name, ts));
  return name;
}

struct Settings {
  int64_t rows = 20000;
  std::string servers = "mariadb,postgres";
  std::string gateway_bin;
  base::Duration timeout = std::chrono::minutes(10);
};

// One poller with its client and gateway, on a fresh table.
class Relay {
 public:
  Relay(agentx::db::SourceDB& db, const testdb::Server& srv, const Settings& s, const std::string& tmp,
        const std::string& report_delay, bool record_dispatch)
      : db_(db), s_(s), gw_(s.gateway_bin, tmp, report_delay) {
    const bool maria = srv.kind == testdb::Kind::kMariaDB;
    table_ = MakeTable(db, maria);
    cfg_.agent_id = "bench-agent";
    cfg_.source = SourceFor(srv);
    cfg_.table = table_;
    // The right-hand names are the columns MakeTable creates; the two have to change together.
    cfg_.field_map = {{"seq", "id"},
                      {"phone", "dest_phone"},
                      {"callback", "send_phone"},
                      {"message", "msg_body"},
                      {"status", "status"},
                      {"msg_type", "msg_type"},
                      {"result_code", "result_code"},
                      {"telco_info", "telco"},
                      {"report_recv_time", "report_recv_time"}};
    // The first value, "0", is the status InsertRows gives its rows, and "S" below is their
    // message type.
    cfg_.status_values = {"0", "1", "2", "3", "9"};
    cfg_.msg_type_values = {{"sms", "S"}, {"lms", "L"}};
    cfg_.batch_size = 500;
    cfg_.send_concurrency = 32;
    cfg_.report_concurrency = 32;
    cfg_.poll_interval = std::chrono::milliseconds(50);
    cfg_.order_by = "id ASC";
    cfg_.state_policy.mode = "final_result_only";
    // The table name is unique to the run, so each run starts with a journal of its own and no
    // records from an earlier one.
    cfg_.state_policy.journal_path = tmp + "/" + table_ + ".jsonl";
    cfg_.ApplyDefaults();

    agentx::client::GWClientOptions o;
    o.addr = gw_.Addr();
    o.agent_id = cfg_.agent_id;
    o.token = "bench-token";
    o.report_concurrency = cfg_.report_concurrency;
    // The handler follows poller_, which is still null here. The poller needs the client to be
    // built, so the client comes first and is connected only at the end of the constructor.
    client_ = std::make_unique<agentx::client::GWClient>(
        o, [this](const kvel::v1::ReportMessage& r) { return poller_->HandleReport(r); }, quiet_);
    agentx::poller::PollerOptions popts;
    // Sends the journal's file work through the counter, from which RunSettled takes bytes and
    // syncs per row.
    popts.journal.fs = &fs_;
    popts.record_dispatch = record_dispatch;
    auto mapper = std::make_shared<agentx::fieldmap::Mapper>(cfg_, quiet_);
    auto poller = agentx::poller::NewPoller(cfg_, &db, client_.get(), mapper, nullptr, nullptr, quiet_, popts);
    if (!poller) Die(poller.error().Message());
    poller_ = std::move(*poller);
    auto [ctx, cancel] = base::WithCancel(kBg);
    ctx_ = ctx;
    cancel_ = cancel;
    // Connecting comes last because reports may arrive from this point on and the handler needs
    // poller_ to be set.
    if (auto st = client_->Connect(ctx_); !st) Die("connect: " + st.error().Message());
  }

  ~Relay() {
    // The order matters: the polling loop ends first, then the client that calls into the poller,
    // then the poller itself, and the table is dropped when nothing uses it any more.
    Stop();
    (void)client_->Close();
    (void)poller_->Close();
    poller_.reset();
    Exec(db_, "DROP TABLE " + table_);
  }

  void Insert(int64_t first, int64_t last) { InsertRows(db_, table_, first, last); }
  void Start() {
    // Polling runs on its own thread so that the caller can watch the counters. Call this once per
    // Relay: assigning to a thread that is still joinable ends the program.
    loop_ = std::thread([this] { poller_->Start(ctx_); });
  }
  // Called by the run functions and again by the destructor; the second call finds nothing to
  // join.
  void Stop() {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }
  // Waits until `pred` holds for the poller's counters.
  template <typename Pred>
  void WaitFor(const char* what, Pred pred) {
    // The time allowed starts anew with each call, and running out of it ends the whole program,
    // not just this run.
    const auto deadline = Clock::now() + s_.timeout;
    while (!pred(poller_->Snapshot())) {
      if (Clock::now() > deadline) Die(fmt::format("timed out waiting for {}", what));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The heap in use while the poller is paused and idle.
  int64_t QuietHeap() {
    // The heap is read between WaitIdle and the resume, so rows being worked on do not blur the
    // figure. The generation number ties the wait and the resume to this very pause.
    uint64_t g = poller_->BeginPause("bench");
    if (auto st = poller_->WaitIdle(kBg, g); !st) Die(st.error().Message());
    int64_t heap = HeapInUse();
    if (auto st = poller_->ResumeGeneration(g); !st) Die(st.error().Message());
    return heap;
  }
  CountingFS& FS() { return fs_; }

 private:
  // The two references are not owned, so the database and the settings must outlive the Relay.
  agentx::db::SourceDB& db_;
  const Settings& s_;
  // Members are destroyed in reverse order, so the gateway process outlives the client and the
  // poller that depend on it.
  Gateway gw_;
  std::string table_;
  agentx::config::Config cfg_;
  base::log::Logger quiet_;
  // Declared before poller_, whose journal options hold a pointer to it.
  CountingFS fs_;
  std::unique_ptr<agentx::client::GWClient> client_;
  std::unique_ptr<Poller> poller_;
  base::Context ctx_ = kBg;
  base::CancelFunc cancel_;
  std::thread loop_;
};

struct Settled {
  double rows_per_sec = 0;
  double heap_growth_per_row = 0;
  double bytes_per_row = 0, syncs_per_row = 0;
};

// Relays 2 x half rows with reports at once.
Settled RunSettled(agentx::db::SourceDB& db, const testdb::Server& srv, const Settings& s, const std::string& tmp,
                   bool record_dispatch) {
  Relay r(db, srv, s, tmp, "0s", record_dispatch);
  // An odd count is rounded down: 5001 rows give halves of 2500 and 5000 relayed rows, so the
  // figures below divide by 2 * half and not by s.rows.
  const int64_t half = std::max<int64_t>(1, s.rows / 2);
  r.Insert(1, half);
  auto start = Clock::now();
  r.Start();
  r.WaitFor("the first half", [&](const auto& snap) { return snap.reports_processed >= half; });
  // By now the buffers, pools and connections of a running poller are in place, so the second
  // reading differs mainly by what the further rows leave behind.
  const int64_t heap1 = r.QuietHeap();
  r.Insert(half + 1, 2 * half);
  r.WaitFor("the second half", [&](const auto& snap) { return snap.reports_processed >= 2 * half; });
  // Taken before the second heap reading, so that pause stays out of the time. The first reading
  // and the second insert are inside it, with and without the record alike.
  std::chrono::duration<double> took = Clock::now() - start;
  const int64_t heap2 = r.QuietHeap();
  r.Stop();
  Settled out;
  const double rows = static_cast<double>(2 * half);
  out.rows_per_sec = rows / took.count();
  // With halves of 10000 rows, a heap going from 50000000 to 50240000 bytes gives 24 bytes per
  // row; a heap that shrank gives a negative figure.
  out.heap_growth_per_row = static_cast<double>(heap2 - heap1) / static_cast<double>(half);
  out.bytes_per_row = static_cast<double>(r.FS().bytes.load()) / rows;
  out.syncs_per_row = static_cast<double>(r.FS().syncs.load()) / rows;
  return out;
}

// Heap bytes per row sent and waiting for its report.
double RunOutstanding(agentx::db::SourceDB& db, const testdb::Server& srv, const Settings& s, const std::string& tmp) {
  // The one-hour report delay is far longer than the default ten-minute wait, so the rows stay
  // unreported while the heap is measured.
  Relay r(db, srv, s, tmp, "1h", true);
  r.Insert(1, s.rows);
  // Read after the insert and the connection but before polling starts, so the difference holds
  // what sending the rows adds.
  const int64_t before = r.QuietHeap();
  r.Start();
  r.WaitFor("every row sent", [&](const auto& snap) { return snap.sent_messages >= s.rows; });
  const int64_t after = r.QuietHeap();
  r.Stop();
  return static_cast<double>(after - before) / static_cast<double>(s.rows);
}

// Finds the gateway next to this program in the build tree: from build/bench/poller/bench_journal
// the two steps up lead to build/testing/fakegatewayd/kvel-fakegatewayd. If the running program's
// path cannot be resolved, argv0 is used instead.
std::string DefaultGatewayBin(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) self = argv0;
  return (self.parent_path() / "../../testing/fakegatewayd/kvel-fakegatewayd").lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  base::FlagSet fs("bench_journal");
  fs.SetOutput(&std::cout);
  fs.Int("rows", &s.rows, 20000, "rows per run and server");
  fs.String("servers", &s.servers, "mariadb,postgres", "comma-separated: mariadb, postgres");
  fs.String("gateway", &s.gateway_bin, DefaultGatewayBin(argv[0]), "path of kvel-fakegatewayd");
  fs.Duration("timeout", &s.timeout, std::chrono::minutes(10), "give up a run after this long");
  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return base::Is(parsed.error(), base::ErrHelp()) ? 0 : 2;
  // RunSettled needs one row for each half, hence at least 2.
  if (!fs.Args().empty() || s.rows < 2 || s.timeout <= base::Duration::zero()) {
    std::cerr << "bench_journal: --rows must be at least 2 and --timeout positive\n";
    return 2;
  }
  std::vector<testdb::Kind> kinds;
  std::stringstream list(s.servers);
  // Servers run in the order given, and one named twice runs twice. An empty item between two
  // commas is refused as unknown.
  for (std::string item; std::getline(list, item, ',');) {
    if (item == "mariadb") {
      kinds.push_back(testdb::Kind::kMariaDB);
    } else if (item == "postgres") {
      kinds.push_back(testdb::Kind::kPostgres);
    } else {
      std::cerr << "bench_journal: unknown server " << item << "\n";
      return 2;
    }
  }
  if (!std::filesystem::exists(s.gateway_bin)) Die("no fake gateway at " + s.gateway_bin);
  // Without this, writing to a connection whose other end has gone would kill the program instead
  // of returning an error.
  signal(SIGPIPE, SIG_IGN);

  const char* tmpdir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so tmpl holds the
  // real path afterwards.
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/bench-journal-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  // From here on Die removes the directory as well.
  g_tmp_dir = tmpl;

  fmt::print("rows per run: {}, final_result_only, batch 500, send concurrency 32\n", s.rows);
  fmt::print("{:<9} {:>12} {:>12} | {:>9} {:>11} {:>9} | {:>9} {:>11} {:>9} {:>7}\n", "", "outstanding", "growth per",
             "rows/s", "journal B", "syncs", "rows/s", "journal B", "syncs", "rows/s");
  fmt::print("{:<9} {:>12} {:>12} | {:^31} | {:^31} {:>7}\n", "server", "B/row", "row relayed", "with hand-over record",
             "without it", "ratio");
  for (testdb::Kind kind : kinds) {
    const char* name = kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres";
    auto srv = testdb::Get(kind);
    // A server that is not available is shown as skipped and does not change the exit code.
    if (!srv) {
      fmt::print("{:<9} skipped: {}\n", name, testdb::MissingMessage(kind));
      continue;
    }
    auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(*srv));
    if (!db) Die(db.error().Message());
    // The three runs follow one another, each with its own table, journal and gateway, and share
    // only the database handle and the directory.
    const double outstanding = RunOutstanding(**db, *srv, s, g_tmp_dir);
    const Settled with = RunSettled(**db, *srv, s, g_tmp_dir, true);
    const Settled without = RunSettled(**db, *srv, s, g_tmp_dir, false);
    fmt::print("{:<9} {:>12.0f} {:>12.1f} | {:>9.0f} {:>11.0f} {:>9.2f} | {:>9.0f} {:>11.0f} {:>9.2f} {:>6.0f}%\n",
               name, outstanding, with.heap_growth_per_row, with.rows_per_sec, with.bytes_per_row, with.syncs_per_row,
               without.rows_per_sec, without.bytes_per_row, without.syncs_per_row,
               100.0 * with.rows_per_sec / without.rows_per_sec);
    (void)(*db)->Close();
  }
  // Each run has already stopped its gateway and closed its journal, so nothing uses the directory
  // any more.
  std::filesystem::remove_all(g_tmp_dir);
  return 0;
}
