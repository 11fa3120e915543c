// What the SourceDB layer (pool, retry rule, write ledger, driver) costs over
// the bare client libraries, measured side by side against the test servers.
//
//   bash scripts/testdb-up.sh DIR && source DIR/testdb.env
//   taskset -c 0-1 build/bench/sourcedb/bench_sourcedb [-ops N] [-rounds N] [-threads N] [N]
//
// Workload on a table of 1000 rows: guarded single-row UPDATEs ("UPDATE t
// SET status = ? WHERE id = ? AND status = ?", each matching one row) and
// point SELECTs by primary key. The direct side sends the same statements
// the way the drivers do: MariaDB Connector/C with the arguments escaped
// into the text (mysql_real_query), libpq with PQexecParams in text mode.
//
// Rounds alternate between the sides (A-B, then B-A). Every round opens
// fresh connections on both sides, so neither side keeps one server backend
// (and its place on the machine's cores) for the whole run; the figure
// reported is the median over the rounds of each round's own ratio, which a
// single lucky or unlucky round cannot move. The second table runs the same
// statements from many threads at once: one connection per thread on the
// direct side, one shared pool of as many connections on the SourceDB side.
#include <libpq-fe.h>
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agentx/db/source_db.h"
#include "agentx/dbutil/dialect.h"
#include "base/flags.h"
#include "base/numbers.h"
#include "testing/testdb/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;
const base::Context kBg = base::Context::Background();
// Rows of the table: 1000, rounded up to a multiple of the thread count so
// that every row belongs to exactly one thread (see Timed).
int64_t g_rows = 1000;
// Untimed point SELECTs on every connection before each timed run.
constexpr int64_t kWarmUp = 50;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_sourcedb: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  int64_t ops = 1000;  // per round and side (per thread in the threaded run)
  int64_t rounds = 15;
  int64_t threads = 32;  // 0 skips the threaded run
};

// A connection of one side. Operation i updates or reads row i % g_rows + 1.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Update(int64_t i) = 0;
  virtual void Select(int64_t i) = 0;
};

// One side: makes `n` connections for a round (fresh ones every time).
using Connect = std::function<std::vector<std::unique_ptr<Conn>>(int n)>;

// The status a row holds before update i and the one it gets. Every row
// flips at each visit, so the guard always matches exactly one row as long
// as the visits of one row are made in order.
std::pair<const char*, const char*> Flip(int64_t i) {
  bool even_visit = (i / g_rows) % 2 == 0;
  return even_visit ? std::pair{"P", "S"} : std::pair{"S", "P"};
}

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Rate and client CPU of one timed run.
struct Sample {
  double ops_per_s = 0;
  double cpu_us_per_op = 0;
};

// Runs `per_thread` operations on each connection, all threads at once.
// Thread t takes the operations base + t, base + t + n, ...: as n divides
// g_rows and every run advances base by a multiple of n, each row is only
// ever visited by one thread of a run, in order.
Sample Timed(std::vector<std::unique_ptr<Conn>>& conns, bool update, int64_t per_thread, int64_t* base) {
  const int64_t n = static_cast<int64_t>(conns.size());
  const int64_t first = *base;
  *base += per_thread * n;
  if (n == 1) {  // on this thread: no hand-off to measure
    for (int64_t k = 0; k < kWarmUp; ++k) conns[0]->Select(k);
    const double cpu = ProcessCPUSeconds();
    const auto start = Clock::now();
    for (int64_t k = 0; k < per_thread; ++k) update ? conns[0]->Update(first + k) : conns[0]->Select(first + k);
    const std::chrono::duration<double> took = Clock::now() - start;
    return {per_thread / took.count(), (ProcessCPUSeconds() - cpu) * 1e6 / per_thread};
  }
  std::latch ready(n), go(1);
  std::vector<std::jthread> threads;
  for (int64_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      // A fresh server session is slow for its first statements (caches,
      // plans); those are not what is measured.
      for (int64_t k = 0; k < kWarmUp; ++k) conns[t]->Select(k);
      ready.count_down();
      go.wait();
      for (int64_t k = 0; k < per_thread; ++k) {
        int64_t i = first + k * n + t;
        update ? conns[t]->Update(i) : conns[t]->Select(i);
      }
    });
  }
  ready.wait();
  const double cpu = ProcessCPUSeconds();
  const auto start = Clock::now();
  go.count_down();
  threads.clear();  // joins
  const std::chrono::duration<double> took = Clock::now() - start;
  const double total = static_cast<double>(per_thread * n);
  return {total / took.count(), (ProcessCPUSeconds() - cpu) * 1e6 / total};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Per round: each side's rate and CPU, and the round's ratio.
struct Series {
  std::vector<double> direct_ops, pooled_ops, ratio, direct_cpu, pooled_cpu;
  void Add(const Sample& d, const Sample& p) {
    direct_ops.push_back(d.ops_per_s);
    pooled_ops.push_back(p.ops_per_s);
    ratio.push_back(p.ops_per_s / d.ops_per_s);
    direct_cpu.push_back(d.cpu_us_per_op);
    pooled_cpu.push_back(p.cpu_us_per_op);
  }
};

// Both operations over `rounds` rounds with `threads` connections per side.
// The sides share the table, so the update counter is shared too: each
// update run continues where the other side's stopped.
std::pair<Series, Series> Measure(const Connect& direct, const Connect& pooled, int threads, const Options& o,
                                  int64_t& update_base) {
  Series upd, sel;
  int64_t select_base = 0;
  for (int64_t r = 0; r < o.rounds; ++r) {
    Sample du, ds, pu, ps;
    auto run = [&](const Connect& side, Sample* u, Sample* s) {
      std::vector<std::unique_ptr<Conn>> conns = side(threads);
      *u = Timed(conns, true, o.ops, &update_base);
      *s = Timed(conns, false, o.ops, &select_base);
    };
    if (r % 2 == 0) {
      run(direct, &du, &ds);
      run(pooled, &pu, &ps);
    } else {
      run(pooled, &pu, &ps);
      run(direct, &du, &ds);
    }
    upd.Add(du, pu);
    sel.Add(ds, ps);
  }
  return {upd, sel};
}

void PrintHeader(const char* title) {
  std::printf("\n%s\n", title);
  std::printf("%-9s %-15s %11s %13s %16s %10s %10s\n", "db", "operation", "direct op/s", "SourceDB op/s",
              "SourceDB/direct", "cpu us/op", "cpu us/op");
  std::printf("%-9s %-15s %11s %13s %16s %10s %10s\n", "", "", "(median)", "(median)", "(median of rounds)", "direct",
              "SourceDB");
}

void Print(const char* db, const char* op, const Series& s) {
  std::printf("%-9s %-15s %11.0f %13.0f %16.3f %10.1f %10.1f\n", db, op, Median(s.direct_ops), Median(s.pooled_ops),
              Median(s.ratio), Median(s.direct_cpu), Median(s.pooled_cpu));
}

agentx::config::SourceConfig SourceFor(const testdb::Server& srv, const char* type, int conns) {
  agentx::config::SourceConfig c;
  c.db_type = type;
  c.host = srv.host;
  c.port = srv.port;
  c.username = srv.user;
  c.password = srv.password;
  c.database = srv.database;
  c.max_open_conns = conns;
  c.max_idle_conns = conns;
  return c;
}

// The SourceDB side: one handle per round whose pool all threads share.
class PooledConn : public Conn {
 public:
  PooledConn(std::shared_ptr<agentx::db::SourceDB> db, const std::string& upd, const std::string& sel)
      : db_(std::move(db)), upd_(upd), sel_(sel) {}
  void Update(int64_t i) override {
    auto [from, to] = Flip(i);
    std::vector<sqldb::Value> args{to, i % g_rows + 1, from};
    auto r = db_->ExecContext(kBg, upd_, args);
    if (!r) Die("SourceDB update: " + r.error().Message());
    if (r->rows_affected != 1) Die(fmt::format("SourceDB update: {} rows changed, 1 expected", r->rows_affected));
  }
  void Select(int64_t i) override {
    std::vector<sqldb::Value> args{i % g_rows + 1};
    auto r = db_->QueryContext(kBg, sel_, args);
    if (!r) Die("SourceDB select: " + r.error().Message());
    if (r->rows.size() != 1) Die(fmt::format("SourceDB select: {} rows, 1 expected", r->rows.size()));
  }

 private:
  std::shared_ptr<agentx::db::SourceDB> db_;
  const std::string& upd_;
  const std::string& sel_;
};

Connect PooledSide(const testdb::Server& srv, const char* type, const std::string& upd, const std::string& sel) {
  return [&srv, type, &upd, &sel](int n) {
    auto opened = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv, type, n));
    if (!opened) Die("SourceDB open: " + opened.error().Message());
    std::shared_ptr<agentx::db::SourceDB> db(std::move(*opened));
    // Open every connection before the clock starts, as the direct side does.
    std::vector<std::unique_ptr<agentx::db::WriteTx>> warm;
    for (int k = 0; k < n; ++k) {
      auto tx = db->BeginWriteTx(kBg);
      if (!tx) Die("SourceDB warm-up: " + tx.error().Message());
      warm.push_back(std::move(*tx));
    }
    for (auto& tx : warm) (void)tx->Rollback();
    std::vector<std::unique_ptr<Conn>> conns;
    for (int k = 0; k < n; ++k) conns.push_back(std::make_unique<PooledConn>(db, upd, sel));
    return conns;
  };
}

void Prepare(agentx::db::SourceDB& db, const std::string& table) {
  auto r = db.ExecContext(kBg, "CREATE TABLE " + table + " (id INT PRIMARY KEY, status VARCHAR(10) NOT NULL)");
  if (!r) Die("create table: " + r.error().Message());
  std::string ins = "INSERT INTO " + table + " (id, status) VALUES ";
  for (int64_t id = 1; id <= g_rows; ++id) ins += fmt::format("{}({}, 'P')", id > 1 ? "," : "", id);
  if (auto i = db.ExecContext(kBg, ins); !i) Die("fill table: " + i.error().Message());
}

class MariaConn : public Conn {
 public:
  MariaConn(const testdb::Server& srv, const std::string& table) : table_(table), m_(mysql_init(nullptr)) {
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &tcp);
    if (!mysql_real_connect(m_, srv.host.c_str(), srv.user.c_str(), srv.password.c_str(), srv.database.c_str(),
                            srv.port, nullptr, CLIENT_FOUND_ROWS)) {
      Die(std::string("direct connect: ") + mysql_error(m_));
    }
    mysql_set_character_set(m_, "utf8mb4");
  }
  ~MariaConn() override { mysql_close(m_); }
  void Update(int64_t i) override {
    auto [from, to] = Flip(i);
    std::string q = fmt::format("UPDATE {} SET status = '{}' WHERE id = {} AND status = '{}'", table_, Escape(to),
                                i % g_rows + 1, Escape(from));
    if (mysql_real_query(m_, q.data(), q.size()) != 0) Die(std::string("direct update: ") + mysql_error(m_));
    if (mysql_affected_rows(m_) != 1) Die("direct update: rows changed != 1");
  }
  void Select(int64_t i) override {
    std::string q = fmt::format("SELECT id, status FROM {} WHERE id = {}", table_, i % g_rows + 1);
    if (mysql_real_query(m_, q.data(), q.size()) != 0) Die(std::string("direct select: ") + mysql_error(m_));
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) Die(std::string("direct select: ") + mysql_error(m_));
    if (mysql_num_rows(res) != 1) Die("direct select: rows != 1");
    while (MYSQL_ROW row = mysql_fetch_row(res)) (void)row;
    mysql_free_result(res);
  }

 private:
  std::string Escape(const char* s) {
    std::string out(std::strlen(s) * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(m_, out.data(), s, std::strlen(s)));
    return out;
  }
  const std::string& table_;
  MYSQL* m_;
};

class PgConn : public Conn {
 public:
  PgConn(const testdb::Server& srv, const std::string& upd, const std::string& sel) : upd_(upd), sel_(sel) {
    std::string port = std::to_string(srv.port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* vals[] = {srv.host.c_str(),     port.c_str(), srv.user.c_str(), srv.password.c_str(),
                          srv.database.c_str(), "disable",    nullptr};
    pg_ = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(pg_) != CONNECTION_OK) Die(std::string("direct connect: ") + PQerrorMessage(pg_));
  }
  ~PgConn() override { PQfinish(pg_); }
  void Update(int64_t i) override {
    auto [from, to] = Flip(i);
    std::string id = std::to_string(i % g_rows + 1);
    const char* params[] = {to, id.c_str(), from};
    PGresult* r = PQexecParams(pg_, upd_.c_str(), 3, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("direct update: ") + PQerrorMessage(pg_));
    if (std::string(PQcmdTuples(r)) != "1") Die("direct update: rows changed != 1");
    PQclear(r);
  }
  void Select(int64_t i) override {
    std::string id = std::to_string(i % g_rows + 1);
    const char* params[] = {id.c_str()};
    PGresult* r = PQexecParams(pg_, sel_.c_str(), 1, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(std::string("direct select: ") + PQerrorMessage(pg_));
    if (PQntuples(r) != 1) Die("direct select: rows != 1");
    PQclear(r);
  }

 private:
  const std::string& upd_;
  const std::string& sel_;
  PGconn* pg_ = nullptr;
};

template <typename C, typename... A>
Connect DirectSide(const A&... args) {
  return [&args...](int n) {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int k = 0; k < n; ++k) conns.push_back(std::make_unique<C>(args...));
    return conns;
  };
}

struct Table {
  std::string name, pooled_update, pooled_select;
};

Table MakeTable(const testdb::Server& srv, const char* type) {
  auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv, type, 1));
  if (!db) Die(std::string(type) + ": SourceDB open: " + db.error().Message());
  Table t;
  t.name = testdb::UniqueName("bench_src");
  Prepare(**db, t.name);
  auto d = agentx::dbutil::NewDialect(type);
  t.pooled_update = d.Rebind("UPDATE " + t.name + " SET status = ? WHERE id = ? AND status = ?");
  t.pooled_select = d.Rebind("SELECT id, status FROM " + t.name + " WHERE id = ?");
  (void)(*db)->Close();
  return t;
}

void DropTable(const testdb::Server& srv, const char* type, const Table& t) {
  auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv, type, 1));
  if (db) (void)(*db)->ExecContext(kBg, "DROP TABLE " + t.name);
}

struct Results {
  std::string db;
  std::pair<Series, Series> one, many;
};

Results Bench(const testdb::Server& srv, const char* type, const Options& o) {
  Table t = MakeTable(srv, type);
  const std::string pg_upd = "UPDATE " + t.name + " SET status = $1 WHERE id = $2 AND status = $3";
  const std::string pg_sel = "SELECT id, status FROM " + t.name + " WHERE id = $1";
  Connect direct =
      std::string(type) == "postgres" ? DirectSide<PgConn>(srv, pg_upd, pg_sel) : DirectSide<MariaConn>(srv, t.name);
  Connect pooled = PooledSide(srv, type, t.pooled_update, t.pooled_select);
  int64_t update_base = 0;  // carried over, so each row keeps its visit order
  Results r{type, Measure(direct, pooled, 1, o, update_base), {}};
  if (o.threads > 0) r.many = Measure(direct, pooled, static_cast<int>(o.threads), o, update_base);
  DropTable(srv, type, t);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  base::FlagSet fs("bench_sourcedb");
  fs.SetOutput(&std::cout);
  fs.Int("ops", &o.ops, o.ops, "operations per round and side (per thread in the threaded run)");
  fs.Int("rounds", &o.rounds, o.rounds, "rounds; each reconnects both sides, the median round counts");
  fs.Int("threads", &o.threads, o.threads, "threads of the shared-pool run (0 skips it)");
  fs.Usage = [&] {
    std::cout << "usage: bench_sourcedb [-ops N] [-rounds N] [-threads N] [N]\n"
                 "Compares SourceDB with the bare MariaDB and PostgreSQL clients on the servers named by\n"
                 "testdb.env (scripts/testdb-up.sh). Ratios are SourceDB op/s divided by direct op/s:\n"
                 "above 1 SourceDB is faster, below 1 slower.\n";
    fs.PrintDefaults();
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
  // The older form "bench_sourcedb N" still sets the operations per round.
  if (fs.NArg() == 1) {
    auto n = base::ParseInt(fs.Arg(0));
    if (!n) Die("invalid operation count \"" + fs.Arg(0) + "\" (see -help)");
    o.ops = *n;
  } else if (fs.NArg() > 1) {
    Die("unexpected argument \"" + fs.Arg(1) + "\" (see -help)");
  }
  if (o.ops < 1 || o.ops > 10'000'000) Die("-ops must be between 1 and 10000000");
  if (o.rounds < 1 || o.rounds > 1000) Die("-rounds must be between 1 and 1000");
  if (o.threads < 0 || o.threads > 256) Die("-threads must be between 0 and 256");
  if (o.threads > 0) g_rows = (g_rows + o.threads - 1) / o.threads * o.threads;

  auto maria = testdb::Get(testdb::Kind::kMariaDB);
  auto pg = testdb::Get(testdb::Kind::kPostgres);
  if (!maria && !pg) Die("no test database configured (source DIR/testdb.env from scripts/testdb-up.sh)");

  std::vector<Results> all;
  if (maria) all.push_back(Bench(*maria, "mariadb", o));
  if (pg) all.push_back(Bench(*pg, "postgres", o));

  PrintHeader(fmt::format("one thread: {} operations per round, {} rounds", o.ops, o.rounds).c_str());
  for (const Results& r : all) {
    Print(r.db.c_str(), "guarded UPDATE", r.one.first);
    Print(r.db.c_str(), "point SELECT", r.one.second);
  }
  if (o.threads > 0) {
    PrintHeader(fmt::format("{} threads: {} operations per thread and round, {} rounds; direct: a connection per "
                            "thread, SourceDB: one pool of {} shared by all",
                            o.threads, o.ops, o.rounds, o.threads)
                    .c_str());
    for (const Results& r : all) {
      Print(r.db.c_str(), "guarded UPDATE", r.many.first);
      Print(r.db.c_str(), "point SELECT", r.many.second);
    }
  }
  std::printf(
      "\nSourceDB/direct: SourceDB op/s divided by direct op/s in the same round; cpu us/op: client\n"
      "CPU (user + system, whole process) per operation.\n");
  return 0;
}
