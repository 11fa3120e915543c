#include "testing/testdb/testdb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace testdb {

namespace {

// Undoes the quoting of bash's printf %q and of plain '...'/"..." values.
std::string Unquote(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '\'') {
      size_t end = v.find('\'', i + 1);
      if (end == std::string_view::npos) end = v.size();
      out.append(v.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
    } else {
      out += c;
    }
  }
  return out;
}

const std::map<std::string, std::string>& EnvFile() {
  static const std::map<std::string, std::string> vars = [] {
    std::map<std::string, std::string> m;
    const char* path = std::getenv("KVEL_TEST_DB_ENV");
    if (!path || !*path) return m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = line;
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (l.empty() || l.front() == '#') continue;
      if (l.starts_with("export ")) l.remove_prefix(7);
      size_t eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      m[std::string(l.substr(0, eq))] = Unquote(l.substr(eq + 1));
    }
    return m;
  }();
  return vars;
}

const char* Prefix(Kind kind) { return kind == Kind::kMariaDB ? "MARIADB" : "POSTGRES"; }

}  // namespace

std::string Setting(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  const auto& m = EnvFile();
  auto it = m.find(name);
  return it == m.end() ? "" : it->second;
}

bool Required() { return Setting("KVEL_REQUIRE_TEST_DB") == "1"; }

std::string WrongCA() { return Setting("KVEL_TEST_WRONG_CA"); }

std::optional<Server> Get(Kind kind) {
  std::string p = fmt::format("KVEL_TEST_{}_", Prefix(kind));
  Server s;
  s.kind = kind;
  s.host = Setting(p + "HOST");
  std::string port = Setting(p + "PORT");
  s.user = Setting(p + "USER");
  s.password = Setting(p + "PASSWORD");
  s.database = Setting(p + "DATABASE");
  s.ca_file = Setting(p + "CA");
  std::string pid = Setting(p + "PID");
  if (s.host.empty() || port.empty() || s.user.empty()) return std::nullopt;
  s.port = std::atoi(port.c_str());
  s.pid = std::atoi(pid.c_str());
  if (s.port <= 0) return std::nullopt;
  return s;
}

std::string MissingMessage(Kind kind) {
  return fmt::format(
      "no test {} configured: run `bash scripts/testdb-up.sh DIR; source DIR/testdb.env` "
      "(KVEL_TEST_{}_HOST/PORT/USER/PASSWORD/DATABASE/CA or KVEL_TEST_DB_ENV)",
      kind == Kind::kMariaDB ? "MariaDB" : "PostgreSQL", Prefix(kind));
}

sqldb::ConnectOptions Options(const Server& srv) {
  sqldb::ConnectOptions o;
  o.driver = srv.kind == Kind::kMariaDB ? "mysql" : "postgres";
  o.host = srv.host;
  o.port = srv.port;
  o.user = srv.user;
  o.password = srv.password;
  o.database = srv.database;
  o.connect_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  return o;
}

sqldb::ConnectOptions TlsOptions(const Server& srv) {
  sqldb::ConnectOptions o = Options(srv);
  o.tls.enabled = true;
  o.tls.ca_file = srv.ca_file;
  return o;
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const uint32_t salt = [] {
    std::random_device rd;
    return rd();
  }();
  std::string p;
  for (char c : prefix) {
    if (p.size() >= 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      p += c;
    else if (c >= 'A' && c <= 'Z')
      p += static_cast<char>(c - 'A' + 'a');
    else
      p += '_';
  }
  if (p.empty() || (p[0] >= '0' && p[0] <= '9')) p = "t" + p;
  return fmt::format("{}_{}_{}_{:06x}", p, static_cast<long>(getpid()), counter.fetch_add(1) + 1, salt & 0xffffff);
}

}  // namespace testdb
