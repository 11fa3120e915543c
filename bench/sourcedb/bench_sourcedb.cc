// What the SourceDB layer (pool, retry rule, write ledger, driver) costs over
// the bare client libraries, measured side by side against the test servers.
//
//   bash scripts/testdb-up.sh DIR && source DIR/testdb.env
//   taskset -c 0-1 build/bench/sourcedb/bench_sourcedb [iterations]
//
// Workload, one thread, on a table of 1000 rows: guarded single-row UPDATEs
// ("UPDATE t SET status = ? WHERE id = ? AND status = ?", each matching one
// row) and point SELECTs by primary key. The direct side sends the same
// statements the way the drivers do: MariaDB Connector/C with the arguments
// escaped into the text (mysql_real_query), libpq with PQexecParams in text
// mode. Short rounds alternate between the two sides; the best round of
// each side counts.
#include <libpq-fe.h>
#include <mysql.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agentx/db/source_db.h"
#include "agentx/dbutil/dialect.h"
#include "testing/testdb/testdb.h"

namespace {

using Clock = std::chrono::steady_clock;
const base::Context kBg = base::Context::Background();
constexpr int kRows = 1000;
constexpr int kRounds = 15;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_sourcedb: %s\n", what.c_str());
  std::exit(1);
}

// One side of the comparison: runs operation i (0-based) or dies.
struct Side {
  std::function<void(int)> update;
  std::function<void(int)> select;
};

// The status a row holds before update i and the one it gets. Every row
// flips at each visit, so the guard always matches exactly one row.
std::pair<const char*, const char*> Flip(int i) {
  bool even_visit = (i / kRows) % 2 == 0;
  return even_visit ? std::pair{"P", "S"} : std::pair{"S", "P"};
}

double ThreadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Best wall-clock rate and least client CPU per operation over the rounds.
struct Best {
  double ops = 0;
  double cpu_us = 1e18;
};

void Round(const std::function<void(int)>& op, int n, int* offset, Best* best) {
  auto start = Clock::now();
  double cpu = ThreadCPUSeconds();
  for (int i = 0; i < n; ++i) op((*offset)++);
  std::chrono::duration<double> took = Clock::now() - start;
  best->ops = std::max(best->ops, n / took.count());
  best->cpu_us = std::min(best->cpu_us, (ThreadCPUSeconds() - cpu) * 1e6 / n);
}

struct Figures {
  Best direct, pooled;
};

// Alternating rounds; each side keeps its own running index so that every
// UPDATE finds its guard. Both sides share the table, so the update index
// must be kept in step: the sides take turns on a shared counter.
std::pair<Figures, Figures> Measure(Side& direct, Side& pooled, int n) {
  Figures upd, sel;
  int update_index = 0, select_index = 0;
  // Short rounds in A-B-B-A order, so that load from elsewhere on the
  // machine hits both sides alike.
  for (int r = 0; r < kRounds; ++r) {
    bool direct_first = r % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == direct_first) {
        Round(direct.update, n, &update_index, &upd.direct);
        Round(direct.select, n, &select_index, &sel.direct);
      } else {
        Round(pooled.update, n, &update_index, &upd.pooled);
        Round(pooled.select, n, &select_index, &sel.pooled);
      }
    }
  }
  return {upd, sel};
}

void Print(const char* db, const char* op, const Figures& f) {
  double ratio = f.pooled.ops / f.direct.ops;
  std::printf("%-9s %-15s %11.0f %13.0f %7.3f %+8.1f%% %10.1f %10.1f\n", db, op, f.direct.ops, f.pooled.ops, ratio,
              (1.0 / ratio - 1) * 100, f.direct.cpu_us, f.pooled.cpu_us);
}

agentx::config::SourceConfig SourceFor(const testdb::Server& srv, const char* type) {
  agentx::config::SourceConfig c;
  c.db_type = type;
  c.host = srv.host;
  c.port = srv.port;
  c.username = srv.user;
  c.password = srv.password;
  c.database = srv.database;
  return c;
}

Side PooledSide(agentx::db::SourceDB& db, const std::string& table, const agentx::dbutil::SQLDialect& d) {
  std::string upd = d.Rebind("UPDATE " + table + " SET status = ? WHERE id = ? AND status = ?");
  std::string sel = d.Rebind("SELECT id, status FROM " + table + " WHERE id = ?");
  return Side{
      [&db, upd](int i) {
        auto [from, to] = Flip(i);
        std::vector<sqldb::Value> args{to, i % kRows + 1, from};
        auto r = db.ExecContext(kBg, upd, args);
        if (!r || r->rows_affected != 1) Die("pooled update: " + (r ? std::string("rows != 1") : r.error().Message()));
      },
      [&db, sel](int i) {
        std::vector<sqldb::Value> args{i % kRows + 1};
        auto r = db.QueryContext(kBg, sel, args);
        if (!r || r->rows.size() != 1) Die("pooled select: " + (r ? std::string("rows != 1") : r.error().Message()));
      },
  };
}

void Prepare(agentx::db::SourceDB& db, const std::string& table, bool mariadb) {
  auto r = db.ExecContext(kBg, "CREATE TABLE " + table + " (id INT PRIMARY KEY, status VARCHAR(10) NOT NULL)");
  if (!r) Die("create: " + r.error().Message());
  std::string ins = "INSERT INTO " + table + " (id, status) VALUES ";
  for (int id = 1; id <= kRows; ++id) ins += fmt::format("{}({}, 'P')", id > 1 ? "," : "", id);
  if (auto i = db.ExecContext(kBg, ins); !i) Die("fill: " + i.error().Message());
  (void)mariadb;
}

void BenchMariaDB(const testdb::Server& srv, int n) {
  auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv, "mariadb"));
  if (!db) Die("open: " + db.error().Message());
  std::string table = testdb::UniqueName("bench_src");
  Prepare(**db, table, true);

  MYSQL* m = mysql_init(nullptr);
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
  if (!mysql_real_connect(m, srv.host.c_str(), srv.user.c_str(), srv.password.c_str(), srv.database.c_str(), srv.port,
                          nullptr, CLIENT_FOUND_ROWS)) {
    Die(std::string("mysql connect: ") + mysql_error(m));
  }
  mysql_set_character_set(m, "utf8mb4");
  auto escape = [m](const char* s) {
    std::string out(std::strlen(s) * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(m, out.data(), s, std::strlen(s)));
    return out;
  };
  Side direct{
      [&](int i) {
        auto [from, to] = Flip(i);
        std::string q = fmt::format("UPDATE {} SET status = '{}' WHERE id = {} AND status = '{}'", table, escape(to),
                                    i % kRows + 1, escape(from));
        if (mysql_real_query(m, q.data(), q.size()) != 0 || mysql_affected_rows(m) != 1) {
          Die(std::string("direct update: ") + mysql_error(m));
        }
      },
      [&](int i) {
        std::string q = fmt::format("SELECT id, status FROM {} WHERE id = {}", table, i % kRows + 1);
        if (mysql_real_query(m, q.data(), q.size()) != 0) Die(std::string("direct select: ") + mysql_error(m));
        MYSQL_RES* res = mysql_store_result(m);
        if (!res || mysql_num_rows(res) != 1) Die("direct select: rows != 1");
        while (MYSQL_ROW row = mysql_fetch_row(res)) (void)row;
        mysql_free_result(res);
      },
  };
  Side pooled = PooledSide(**db, table, agentx::dbutil::NewDialect("mariadb"));
  auto [upd, sel] = Measure(direct, pooled, n);
  Print("mariadb", "guarded UPDATE", upd);
  Print("mariadb", "point SELECT", sel);
  mysql_close(m);
  (void)(*db)->ExecContext(kBg, "DROP TABLE " + table);
  (void)(*db)->Close();
}

void BenchPostgres(const testdb::Server& srv, int n) {
  auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(srv, "postgres"));
  if (!db) Die("open: " + db.error().Message());
  std::string table = testdb::UniqueName("bench_src");
  Prepare(**db, table, false);

  std::string port = std::to_string(srv.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* vals[] = {srv.host.c_str(),     port.c_str(), srv.user.c_str(), srv.password.c_str(),
                        srv.database.c_str(), "disable",    nullptr};
  PGconn* pg = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(pg) != CONNECTION_OK) Die(std::string("pg connect: ") + PQerrorMessage(pg));
  std::string upd = "UPDATE " + table + " SET status = $1 WHERE id = $2 AND status = $3";
  std::string sel = "SELECT id, status FROM " + table + " WHERE id = $1";
  Side direct{
      [&](int i) {
        auto [from, to] = Flip(i);
        std::string id = std::to_string(i % kRows + 1);
        const char* params[] = {to, id.c_str(), from};
        PGresult* r = PQexecParams(pg, upd.c_str(), 3, nullptr, params, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_COMMAND_OK || std::string(PQcmdTuples(r)) != "1") {
          Die(std::string("direct update: ") + PQerrorMessage(pg));
        }
        PQclear(r);
      },
      [&](int i) {
        std::string id = std::to_string(i % kRows + 1);
        const char* params[] = {id.c_str()};
        PGresult* r = PQexecParams(pg, sel.c_str(), 1, nullptr, params, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
          Die(std::string("direct select: ") + PQerrorMessage(pg));
        }
        PQclear(r);
      },
  };
  Side pooled = PooledSide(**db, table, agentx::dbutil::NewDialect("postgres"));
  auto [u, s] = Measure(direct, pooled, n);
  Print("postgres", "guarded UPDATE", u);
  Print("postgres", "point SELECT", s);
  PQfinish(pg);
  (void)(*db)->ExecContext(kBg, "DROP TABLE " + table);
  (void)(*db)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (n <= 0) Die("iterations must be positive");
  auto maria = testdb::Get(testdb::Kind::kMariaDB);
  auto pg = testdb::Get(testdb::Kind::kPostgres);
  if (!maria && !pg) Die("no test database configured (source DIR/testdb.env from scripts/testdb-up.sh)");
  std::printf("%d operations per round, best of %d rounds, one thread\n", n, kRounds);
  std::printf("%-9s %-15s %11s %13s %7s %9s %10s %10s\n", "db", "operation", "direct op/s", "SourceDB op/s", "ratio",
              "overhead", "cpu us/op", "cpu us/op");
  std::printf("%-9s %-15s %11s %13s %7s %9s %10s %10s\n", "", "", "", "", "", "(time)", "direct", "SourceDB");
  if (maria) BenchMariaDB(*maria, n);
  if (pg) BenchPostgres(*pg, n);
  return 0;
}
