// ODBC through unixODBC: SQL Server (FreeTDS) and Oracle in production;
// psqlODBC and MariaDB ODBC serve the tests.
//
// Statements arrive in the dialect's placeholder form ("@p1", ":1", "$1",
// "?") and are rewritten to "?" outside quoted texts, names and comments;
// arguments are bound in the order the placeholders name them. Texts are
// exchanged as UTF-16 (SQL_C_WCHAR) so that national characters survive any
// server code page.
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "sqldb/drivers.h"
#include "sqldb/internal.h"

namespace sqldb::internal {

namespace {

// The conversions below cast SQLWCHAR buffers to char16_t and back, so the two must have the same
// size. With a 4-byte SQLWCHAR those casts would misread every name, message and text.
static_assert(sizeof(SQLWCHAR) == 2, "unixODBC with 2-byte SQLWCHAR expected");

// Decodes one UTF-8 sequence per pass and re-encodes it as one or two UTF-16 units. Malformed
// input does not fail: it turns into U+FFFD, so the result may differ from the input without an
// error. Open, Run and BindOne use this for everything they send as wide text.
std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    char32_t cp;
    int len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0f;
      len = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the input yields a single U+FFFD for all the bytes that
    // remain, and decoding ends there.
    if (i + len > s.size()) {
      out.push_back(0xfffd);
      break;
    }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc >> 6) != 2) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (!ok) {
      out.push_back(0xfffd);
      // Skips just the lead byte, so the bytes after it are decoded afresh: C3 41 gives U+FFFD
      // followed by "A", and the "A" is not swallowed.
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after
      // the subtraction, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The reverse of ToUTF16; n counts 16-bit units, not bytes. The input needs no terminator, which
// lets callers pass raw driver buffers with a length.
std::string ToUTF8(const char16_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    // A high surrogate counts only together with a low one right after it: D83D DE00 joins to
    // U+1F600 and uses up both units. A surrogate left alone falls to the next branch and becomes
    // U+FFFD, as UTF-8 has no form for it.
    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (cp >= 0xd800 && cp < 0xe000) {
      cp = 0xfffd;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

// One environment handle serves the whole process; the function-local static makes its first use
// safe between threads. A failed allocation is remembered as null as well, so each later Open
// reports the same error instead of trying again.
SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    // The version has to be set before a connection handle is allocated from the environment.
    // Version 3 behaviour also decides which SQLSTATEs and date type codes the driver manager
    // reports, and BadState and KindOf depend on those.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// ODBC connection-string value: plain when it holds nothing special (some
// drivers keep braces around numbers), else braced with "}" doubled.
std::string Brace(std::string_view v) {
  // An empty value is not plain and comes out as "{}". A value such as p}w becomes {p}}w}, where
  // the doubled brace keeps the driver from ending the value early.
  bool plain =
      !v.empty() && v.front() != ' ' && v.back() != ' ' && v.find_first_of(";{}=() ") == std::string_view::npos;
  if (plain) return std::string(v);
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// A libpq conninfo value: single-quoted, with "\" and "'" escaped.
std::string PqQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Rounds up to whole seconds, since ODBC time-outs have no finer unit: 1500 ms gives 2 and 1 ms
// gives 1. Zero is kept for "no limit set", which callers test for, so a short positive limit must
// not round down to it.
long OdbcSeconds(Duration d) {
  if (d <= Duration::zero()) return 0;
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count()));
}

// The text joins all records for the message, while the states stay separate so that BadState can
// judge each one.
struct Diag {
  std::string text;
  std::vector<std::string> states;
};

// Collects up to ten diagnostic records from a handle. Call it right after the failing call and
// before the handle is freed or used again, because the next ODBC call on the handle discards its
// records.
Diag GetDiag(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  for (SQLSMALLINT i = 1; i <= 10; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR msg[1024] = {};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg, 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string st = ToUTF8(reinterpret_cast<const char16_t*>(state), 5);
    // The driver reports the full message length even when it had to cut the text to fit, so the
    // length is clamped to the 1023 units the buffer can hold besides its terminator.
    std::string m = ToUTF8(reinterpret_cast<const char16_t*>(msg), std::min<SQLSMALLINT>(len, 1023));
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ' || m.back() == ';')) m.pop_back();
    if (!d.text.empty()) d.text += "; ";
    d.text += fmt::format("{}: {}", st, m);
    d.states.push_back(st);
  }
  return d;
}

bool BadState(const std::vector<std::string>& states) {
  // Class 08 is the connection's own failure; 57P0x is PostgreSQL's
  // "terminating connection" passed on by psqlODBC.
  for (const auto& s : states) {
    // HYT01 is the connection time-out and 01002 a disconnect error. HYT00, the time-out of a
    // single query, is left out on purpose of this test, so a slow statement alone does not
    // condemn the connection.
    if (s.starts_with("08") || s.starts_with("57P") || s == "HYT01" || s == "01002") return true;
  }
  return false;
}

// Maps ODBC type codes to column kinds, taking both the version 2 and version 3 codes for dates
// and times. GetValue switches on the same result to choose how a column is fetched, so moving a
// code to another kind also changes the text callers receive.
ColumnKind KindOf(SQLSMALLINT t) {
  switch (t) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_GUID:
      return ColumnKind::kText;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return ColumnKind::kInteger;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return ColumnKind::kDecimal;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return ColumnKind::kFloat;
    case SQL_BIT:
      return ColumnKind::kBool;
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return ColumnKind::kDate;
    case SQL_TYPE_TIME:
    case SQL_TIME:
      return ColumnKind::kTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return ColumnKind::kDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return ColumnKind::kBinary;
    default:
      return ColumnKind::kOther;
  }
}

// Names the driver as registered with unixODBC, with an environment variable able to override each
// default. Any dialect not tested here gets the MySQL name; OdbcConnString rejects unknown
// dialects itself further on.
std::string DefaultDriver(const std::string& dialect) {
  if (dialect == "mssql") return EnvOr("KVEL_ODBC_MSSQL_DRIVER", "FreeTDS");
  if (dialect == "oracle") return EnvOr("KVEL_ODBC_ORACLE_DRIVER", "Oracle");
  if (dialect == "postgres") return EnvOr("KVEL_ODBC_POSTGRES_DRIVER", "PostgreSQL Unicode");
  return EnvOr("KVEL_ODBC_MYSQL_DRIVER", "MariaDB Unicode");
}

}  // namespace

// The connection string for the dialect's driver. Holds the password: it
// goes only into SQLDriverConnect, and every driver message is scrubbed of it.
base::Result<std::string> OdbcConnString(const ConnectOptions& o) { return OdbcConnString(o, SystemCABundle()); }

// Builds the string from the given options and CA path; the environment matters only when no
// driver name is set. The system bundle is used just where the options name no CA file.
base::Result<std::string> OdbcConnString(const ConnectOptions& o, const std::string& system_ca) {
  const std::string& d = o.odbc_dialect;
  std::string drv = o.odbc_driver.empty() ? DefaultDriver(d) : o.odbc_driver;
  std::string s = "DRIVER=" + Brace(drv) + ";";
  // Every value passes through Brace here, so a ";" in a password or database name cannot start a
  // new key.
  auto add = [&](std::string_view k, std::string_view v) { s += fmt::format("{}={};", k, Brace(v)); };
  const auto& t = o.tls;
  std::string ca = t.ca_file.empty() ? system_ca : t.ca_file;
  long ct = OdbcSeconds(o.connect_timeout);
  if (d == "mssql") {
    // When the certificate name differs from the host, both are needed: host "h1" with server name
    // "sql1" gives Server=sql1;Address=h1. Otherwise the host fills both roles.
    if (t.enabled && !t.server_name.empty() && t.server_name != o.host) {
      add("Server", t.server_name);  // the name the certificate must carry
      add("Address", o.host);
    } else {
      add("Server", o.host);
    }
    add("Port", std::to_string(o.port));
    add("Database", o.database);
    add("UID", o.user);
    add("PWD", o.password);
    add("TDS_Version", "7.4");
    add("ClientCharset", "UTF-8");
    // A zero time-out leaves the key out, so the driver's own default applies.
    if (ct) add("Timeout", std::to_string(ct));
    if (t.enabled) {
      add("Encryption", "require");
      // FreeTDS checks the certificate only against a CA file it is given:
      // without one, "verified" TLS would accept any server.
      if (!t.skip_verify) {
        if (ca.empty()) {
          return base::Fail(base::Error("odbc: no CA bundle to verify the server certificate; set tls_ca_file"));
        }
        add("cafile", ca);
      }
    } else {
      add("Encryption", "off");
    }
  } else if (d == "oracle") {
    // Host and service name sit inside a TNS descriptor, where parentheses
    // and "=" would add or change its parts.
    for (const std::string* v : {&o.host, &o.database}) {
      // Brace protects only the outer connection string. Inside the descriptor there is no
      // escaping, so such names are refused rather than quoted.
      if (v->find_first_of("()=\\\"' ") != std::string::npos) {
        return base::Fail(base::Error("odbc: oracle host or service name holds a character that is not allowed"));
      }
    }
    std::string proto = t.enabled ? "TCPS" : "TCP";
    std::string sec;
    if (t.enabled && t.skip_verify) sec = "(SECURITY=(SSL_SERVER_DN_MATCH=FALSE))";
    // The descriptor holds parentheses and "=", so Brace wraps it as a whole. CONNECT_TIMEOUT has
    // to carry a number here and falls back to 5 seconds when none is set.
    add("DBQ", fmt::format("(DESCRIPTION=(CONNECT_TIMEOUT={})(ADDRESS=(PROTOCOL={})(HOST={})(PORT={}))"
                           "(CONNECT_DATA=(SERVICE_NAME={})){})",
                           ct ? ct : 5, proto, o.host, o.port, o.database, sec));
    add("UID", o.user);
    add("PWD", o.password);
  } else if (d == "postgres") {
    add("Servername", o.host);
    add("Port", std::to_string(o.port));
    add("Database", o.database);
    add("UID", o.user);
    add("PWD", o.password);
    // The communication log would write statements (and more) to files.
    add("CommLog", "0");
    add("Debug", "0");
    // The login time-out becomes libpq's connect_timeout inside the driver.
    std::string pq = "client_encoding=UTF8";
    if (!t.enabled) {
      add("SSLmode", "disable");
    } else if (t.skip_verify) {
      // "require" encrypts without checking who answers, while "verify-full" below checks both the
      // certificate chain and the host name.
      add("SSLmode", "require");
    } else {
      add("SSLmode", "verify-full");
      pq += " sslrootcert=" + PqQuote(ca);
    }
    // This value is quoted twice, once for each reader: PqQuote guards the path for libpq, and
    // Brace then wraps the whole text because of its spaces and "=". The inner quoting must come
    // first.
    add("pqopt", pq);
  } else if (d == "mysql") {
    add("SERVER", o.host);
    add("PORT", std::to_string(o.port));
    add("DATABASE", o.database);
    add("UID", o.user);
    add("PWD", o.password);
    add("CHARSET", "utf8mb4");
    // With this option an UPDATE reports the rows it matched, even those that already held the new
    // values, and that count is what Exec returns.
    add("OPTION", "2");  // found rows
    add("TCPIP", "1");
    if (ct) add("CONN_TIMEOUT", std::to_string(ct));
    if (long r = OdbcSeconds(o.read_timeout)) add("READ_TIMEOUT", std::to_string(r));
    if (long w = OdbcSeconds(o.write_timeout)) add("WRITE_TIMEOUT", std::to_string(w));
    if (t.enabled) {
      add("FORCETLS", "1");
      if (!t.skip_verify) {
        if (!ca.empty()) add("SSLCA", ca);
        add("SSLVERIFY", "1");
      }
    }
  } else {
    return base::Fail(base::Errorf("odbc: unknown dialect \"{}\" (mssql, oracle, postgres, mysql)", d));
  }
  for (const auto& [k, v] : o.extra) {
    // Credentials and TLS come only from the fields above.
    std::string lk;
    // Drivers ignore the case of keywords, so the test is made on a lower-cased copy; "Pwd" and
    // "PWD" are both caught.
    for (char c : k) lk += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lk == "uid" || lk == "pwd" || lk == "driver" || lk == "dsn" || lk == "filedsn" || lk == "savefile" ||
        lk.find("ssl") != std::string::npos || lk == "encryption" || lk == "pqopt") {
      // The option is dropped without an error, so a caller who sets one of these keys in extra
      // sees no effect.
      continue;
    }
    add(k, v);
  }
  return s;
}

namespace {

// One connection that owns its handle. Open must succeed before anything else works; after that,
// statements go through Run and transactions switch autocommit off and on. Once bad_ is set it
// stays set, and further work is refused. The class takes no lock, so calls on one object must not
// overlap.
class OdbcConn final : public Conn {
 public:
  OdbcConn(ConnectOptions opts, std::string cs) : opts_(std::move(opts)), cs_(std::move(cs)) {
    const auto& d = opts_.odbc_dialect;
    // The question-mark style also covers any other dialect name, but OdbcConnString has already
    // refused unknown ones when the object comes from ConnectODBC.
    style_ = d == "mssql"      ? PlaceholderStyle::kAtP
             : d == "oracle"   ? PlaceholderStyle::kColon
             : d == "postgres" ? PlaceholderStyle::kDollar
                               : PlaceholderStyle::kQuestion;
  }
  ~OdbcConn() override { Close(); }

  // Allocates the handle, sets the time-outs and connects. On failure the handle is freed and
  // reset to null, so Close has nothing left to do.
  base::Status Open(const base::Context& ctx) {
    if (!Env()) return base::Fail(base::Error("odbc: cannot allocate the environment"));
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Env(), &dbc_))) {
      dbc_ = SQL_NULL_HDBC;
      return base::Fail(base::Error("odbc: cannot allocate a connection handle"));
    }
    Duration ct = opts_.connect_timeout;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<Duration>(*dl - base::Clock::now());
      // The login limit is the shorter of the option and the time left: 10 s with 3 s left gives 3
      // s. A deadline already past gives 1 s, since zero or less would come out of OdbcSeconds as
      // "no limit".
      if (ct <= Duration::zero() || left < ct) ct = std::max<Duration>(left, std::chrono::seconds(1));
    }
    if (long s = OdbcSeconds(ct)) {
      // The login time-out only has effect when set before connecting. ODBC takes integer
      // attributes in the pointer argument itself, hence the cast of a number to a pointer.
      SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(s), 0);
    }
    if (long r = OdbcSeconds(opts_.read_timeout)) {
      SQLSetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(r), 0);
    }
    std::u16string w = ToUTF16(cs_);
    SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(w.data()),
                                     static_cast<SQLSMALLINT>(w.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    // The wide copy of the connection string held the password.
    std::fill(w.begin(), w.end(), u'\0');
    if (!SQL_SUCCEEDED(rc)) {
      // The diagnostics belong to the handle, so they are read before it is freed.
      Diag d = GetDiag(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      dbc_ = SQL_NULL_HDBC;
      // If the context has ended, its error is returned in place of the driver's message, so
      // callers see a cancellation as such.
      if (auto e = ctx.Err()) return base::Fail(*e);
      return base::Fail(
          DriverError(Scrub(fmt::format("odbc: connect: {}", d.text.empty() ? "failed" : d.text), opts_, cs_), true));
    }
    connected_ = true;
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return {};
  }

  // Runs a trivial query through the same path as other statements, so a lost connection also
  // marks bad_. Oracle gets its own text because a SELECT there traditionally needs a FROM clause.
  base::Status Ping(const base::Context& ctx) override {
    const char* sql = opts_.odbc_dialect == "oracle" ? "SELECT 1 FROM DUAL" : "SELECT 1";
    auto r = Run(ctx, sql, {}, false, true);
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args) override {
    auto r = Run(ctx, sql, args, false, false);
    if (!r) return base::Fail(r.error());
    return ExecResult{r->affected};
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, Args args) override {
    auto r = Run(ctx, sql, args, true, false);
    if (!r) return base::Fail(r.error());
    return std::move(r->rows);
  }

  // Sends no BEGIN: with autocommit off, ODBC opens a transaction at the next statement, and it
  // lasts until EndTx.
  base::Status Begin(const base::Context& ctx) override {
    if (auto e = Usable(ctx); !e) return e;
    SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_DBC, dbc_, "begin"));
    return {};
  }
  base::Status Commit() override { return EndTx(SQL_COMMIT); }
  base::Status Rollback() override { return EndTx(SQL_ROLLBACK); }

  // Asks the driver for the last known state of the link, which need not involve a round trip;
  // Ping is the stronger test. If the driver cannot answer, the connection counts as alive.
  bool Alive() override {
    if (bad_ || !connected_) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE) {
      bad_ = true;
      return false;
    }
    return true;
  }

  // May be called repeatedly, and the destructor relies on that. A connected handle must be
  // disconnected before it can be freed, and connected_ tells whether that step applies.
  void Close() override {
    if (dbc_ != SQL_NULL_HDBC) {
      if (connected_) SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      dbc_ = SQL_NULL_HDBC;
      connected_ = false;
    }
  }

 private:
  struct RunResult {
    int64_t affected = 0;
    Rows rows;
  };

  // Holds one bound argument: its ODBC description, a buffer for each possible C type, and the
  // length indicator. BindOne fills the buffer that matches ctype and Ptr finds it again. The
  // defaults describe a NULL sent as a one-character VARCHAR.
  struct Param {
    SQLSMALLINT ctype = SQL_C_CHAR;
    SQLSMALLINT sqltype = SQL_VARCHAR;
    SQLULEN size = 1;
    SQLSMALLINT digits = 0;
    std::u16string wtext;
    std::string bytes;
    int64_t i = 0;
    double d = 0;
    unsigned char bit = 0;
    SQL_TIMESTAMP_STRUCT ts{};
    SQLLEN ind = 0;
  };

  base::Status Usable(const base::Context& ctx) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (!connected_ || bad_) return base::Fail(DriverError("sql: connection is already closed", true));
    return {};
  }

  // Turns the diagnostics of a failed call into an error and sets bad_ when a state shows the
  // connection itself is lost. The message is scrubbed because drivers may quote parts of the
  // connection string.
  base::Error HandleError(SQLSMALLINT type, SQLHANDLE h, std::string_view what) {
    Diag d = GetDiag(type, h);
    bool bad = BadState(d.states);
    if (bad) bad_ = true;
    return DriverError(Scrub(fmt::format("odbc: {}: {}", what, d.text.empty() ? "failed" : d.text), opts_, cs_), bad);
  }

  // Takes no context, so a transaction can still be ended after the caller's context was
  // cancelled.
  base::Status EndTx(SQLSMALLINT how) {
    if (!connected_ || bad_) return base::Fail(DriverError("sql: connection is already closed", true));
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
    std::optional<base::Error> err;
    // The error is captured before the attribute call below, which would replace the diagnostics
    // on the same handle. HandleError may also set bad_, and autocommit is then left alone.
    if (!SQL_SUCCEEDED(rc)) err = HandleError(SQL_HANDLE_DBC, dbc_, how == SQL_COMMIT ? "commit" : "rollback");
    if (!bad_) {
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    if (err) return base::Fail(*err);
    return {};
  }

  // Copies the value into the Param and picks its C and SQL types by the variant's alternative. No
  // statement handle is needed, so a bad argument is reported before anything reaches the driver.
  static base::Status BindOne(Param& p, const Value& v) {
    struct V {
      Param& p;
      base::Status operator()(std::monostate) {
        // The null indicator is all a NULL needs: ctype keeps its default, for which Ptr returns
        // no buffer.
        p.ind = SQL_NULL_DATA;
        return {};
      }
      base::Status operator()(const std::string& s) {
        p.wtext = ToUTF16(s);
        p.ctype = SQL_C_WCHAR;
        p.sqltype = p.wtext.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        // The size counts UTF-16 units and the indicator counts bytes: U+1F600 has size 2 and
        // indicator 4. An empty text declares size 1 but indicator 0, so it is sent as zero length
        // and not as NULL. Beyond 4000 units the long type is declared, the limit of NVARCHAR(n)
        // on SQL Server.
        p.size = std::max<SQLULEN>(1, p.wtext.size());
        p.ind = static_cast<SQLLEN>(p.wtext.size() * sizeof(char16_t));
        return {};
      }
      base::Status operator()(int64_t i) {
        p.i = i;
        p.ctype = SQL_C_SBIGINT;
        p.sqltype = SQL_BIGINT;
        p.size = 19;
        p.ind = sizeof(int64_t);
        return {};
      }
      base::Status operator()(double d) {
        if (!std::isfinite(d)) return base::Fail(base::Error("odbc: NaN or infinite float argument"));
        p.d = d;
        p.ctype = SQL_C_DOUBLE;
        p.sqltype = SQL_DOUBLE;
        p.size = 15;
        p.ind = sizeof(double);
        return {};
      }
      base::Status operator()(bool b) {
        p.bit = b ? 1 : 0;
        p.ctype = SQL_C_BIT;
        p.sqltype = SQL_BIT;
        p.size = 1;
        p.ind = 1;
        return {};
      }
      base::Status operator()(const Bytes& b) {
        p.bytes = b.data;
        p.ctype = SQL_C_BINARY;
        // SQL Server's VARBINARY(n) ends at 8000 bytes, so larger values are declared as the long
        // type.
        p.sqltype = p.bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
        p.size = std::max<SQLULEN>(1, p.bytes.size());
        p.ind = static_cast<SQLLEN>(p.bytes.size());
        return {};
      }
      base::Status operator()(Time t) {
        struct tm tm {};
        long nanos = 0;
        LocalParts(t, &tm, &nanos);
        p.ts.year = static_cast<SQLSMALLINT>(tm.tm_year + 1900);
        p.ts.month = static_cast<SQLUSMALLINT>(tm.tm_mon + 1);
        p.ts.day = static_cast<SQLUSMALLINT>(tm.tm_mday);
        p.ts.hour = static_cast<SQLUSMALLINT>(tm.tm_hour);
        p.ts.minute = static_cast<SQLUSMALLINT>(tm.tm_min);
        p.ts.second = static_cast<SQLUSMALLINT>(tm.tm_sec);
        // The ODBC field counts nanoseconds, so the value is cut to microseconds but kept in that
        // unit: 123456789 becomes 123456000.
        p.ts.fraction = static_cast<SQLUINTEGER>((nanos / 1000) * 1000);  // microseconds
        p.ctype = SQL_C_TYPE_TIMESTAMP;
        p.sqltype = SQL_TYPE_TIMESTAMP;
        p.digits = p.ts.fraction ? 6 : 0;
        // The size is the length of the printed form: 19 characters for date and time to the
        // second, and 26 with a point and six digits.
        p.size = p.ts.fraction ? 26 : 19;
        p.ind = sizeof(SQL_TIMESTAMP_STRUCT);
        return {};
      }
    };
    return std::visit(V{p}, v.get());
  }

  // Returns addresses inside the Param itself, so the object must not move or be changed between
  // binding and execution.
  static void* Ptr(Param& p) {
    switch (p.ctype) {
      case SQL_C_WCHAR:
        return p.wtext.data();
      case SQL_C_SBIGINT:
        return &p.i;
      case SQL_C_DOUBLE:
        return &p.d;
      case SQL_C_BIT:
        return &p.bit;
      case SQL_C_BINARY:
        return p.bytes.data();
      case SQL_C_TYPE_TIMESTAMP:
        return &p.ts;
      default:
        return nullptr;
    }
  }

  // The common path of Ping, Exec and Query: rewrite the placeholders, convert the arguments,
  // bind, execute, then read rows if wanted. Argument mistakes return before a statement handle
  // exists.
  base::Result<RunResult> Run(const base::Context& ctx, std::string_view sql, Args args, bool want_rows,
                              bool discard_rows) {
    if (auto e = Usable(ctx); !e) return base::Fail(e.error());
    auto split = SplitPlaceholders(sql, style_, style_ == PlaceholderStyle::kQuestion);
    if (!split) return base::Fail(split.error());
    // The parts surround the placeholders, so there is one more part than parameters. With "@p"
    // style, "a=@p2 OR b=@p1 OR c=@p2" becomes "a=? OR b=? OR c=?" with parameters 2, 1, 2, and
    // the second argument is bound twice.
    std::string text = split->parts[0];
    for (size_t i = 0; i < split->params.size(); ++i) {
      int n = split->params[i];
      if (n < 1 || static_cast<size_t>(n) > args.size()) {
        return base::Fail(base::Errorf("sql: placeholder {} has no argument ({} given)", n, args.size()));
      }
      text += "?";
      text += split->parts[i + 1];
    }
    // Only the question-mark style demands an exact count. Numbered styles may leave arguments
    // unused, as the loop above checks only that each number has an argument.
    if (style_ == PlaceholderStyle::kQuestion && split->params.size() != args.size()) {
      return base::Fail(base::Errorf("sql: expected {} arguments, got {}", split->params.size(), args.size()));
    }
    // Sized once and not resized afterwards, because the driver keeps pointers into these elements
    // from binding until execution.
    std::vector<Param> params(split->params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (auto st = BindOne(params[i], args[split->params[i] - 1]); !st) return base::Fail(st.error());
    }

    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return base::Fail(HandleError(SQL_HANDLE_DBC, dbc_, "statement"));
    }
    // Frees the statement on every way out. It is declared after params, so the handle goes before
    // the buffers bound to it.
    struct Free {
      SQLHSTMT h;
      ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
    } free_stmt{st};
    if (long r = OdbcSeconds(opts_.read_timeout)) {
      SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(r), 0);
    }
    for (size_t i = 0; i < params.size(); ++i) {
      Param& p = params[i];
      // Binding passes addresses only; the driver reads the values and indicators at execution.
      // ODBC numbers parameters from 1, and a NULL's negative indicator must not be passed as a
      // buffer length.
      SQLRETURN rc = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.ctype, p.sqltype, p.size,
                                      p.digits, Ptr(p), p.ind > 0 ? p.ind : 0, &p.ind);
      if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "bind"));
    }

    std::u16string wsql = ToUTF16(text);
    // The callback uses st, so this object has to be declared after free_stmt: it is then
    // destroyed first, while the handle is still valid.
    Interrupter intr(ctx, [st] { SQLCancel(st); });
    SQLRETURN rc = SQLExecDirectW(st, reinterpret_cast<SQLWCHAR*>(wsql.data()), static_cast<SQLINTEGER>(wsql.size()));
    RunResult out;
    std::optional<base::Error> err;
    if (rc == SQL_NO_DATA) {
      out.affected = 0;  // a searched UPDATE/DELETE that touched nothing
    } else if (!SQL_SUCCEEDED(rc)) {
      err = HandleError(SQL_HANDLE_STMT, st, "exec");
    } else {
      SQLLEN count = 0;
      // Drivers report -1 when the count is unknown, as is common for a SELECT; that leaves
      // affected at 0.
      if (SQL_SUCCEEDED(SQLRowCount(st, &count)) && count > 0) out.affected = count;
      SQLSMALLINT ncols = 0;
      SQLNumResultCols(st, &ncols);
      if (ncols > 0) {
        if (want_rows) {
          if (auto e = ReadRows(st, ncols, &out.rows); !e) err = e.error();
        } else if (!discard_rows) {
          // An Exec that produced rows: nothing to read.
        }
      }
      SQLCloseCursor(st);
    }
    // An interruption outranks the statement's own outcome: even a result already read is dropped
    // and the context's error returned.
    if (intr.Finish()) {
      // The driver may leave the connection mid-answer after a cancel.
      if (!Alive()) bad_ = true;
      return base::Fail(CtxErr(ctx));
    }
    if (err) return base::Fail(*err);
    return out;
  }

  // Describes the columns first, then fetches row by row into memory, so a large result is held
  // whole. A failure midway returns an error and Run discards the rows read so far.
  base::Status ReadRows(SQLHSTMT st, SQLSMALLINT ncols, Rows* rows) {
    std::vector<SQLSMALLINT> types(ncols);
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
      SQLWCHAR name[512] = {};
      SQLSMALLINT nlen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLRETURN rc = SQLDescribeColW(st, c, name, 512, &nlen, &type, &size, &digits, &nullable);
      if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "describe"));
      rows->columns.push_back(ToUTF8(reinterpret_cast<const char16_t*>(name), std::min<SQLSMALLINT>(nlen, 511)));
      rows->kinds.push_back(KindOf(type));
      types[c - 1] = type;
    }
    for (;;) {
      SQLRETURN rc = SQLFetch(st);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "fetch"));
      std::vector<std::optional<std::string>> row(ncols);
      // Columns are read from left to right, since many drivers allow SQLGetData only in ascending
      // order.
      for (SQLSMALLINT c = 1; c <= ncols; ++c) {
        auto v = GetValue(st, c, types[c - 1]);
        if (!v) return base::Fail(v.error());
        row[c - 1] = std::move(*v);
      }
      rows->rows.push_back(std::move(row));
    }
    return {};
  }

  // Returns a value as text, or an empty optional for SQL NULL, which keeps NULL apart from an
  // empty string. Dates and floats are formatted here so that their form does not depend on the
  // driver; integers, decimals, booleans and times arrive as the driver's own text.
  base::Result<std::optional<std::string>> GetValue(SQLHSTMT st, SQLSMALLINT c, SQLSMALLINT type) {
    SQLLEN ind = 0;
    switch (KindOf(type)) {
      case ColumnKind::kDateTime: {
        SQL_TIMESTAMP_STRUCT ts{};
        SQLRETURN rc = SQLGetData(st, c, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
        if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "read"));
        if (ind == SQL_NULL_DATA) return std::optional<std::string>();
        std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", ts.year, ts.month, ts.day, ts.hour,
                                    ts.minute, ts.second);
        // The fraction is in nanoseconds and printed as six digits: 5000000 gives ".005000".
        // Anything below a microsecond adds no suffix.
        if (ts.fraction / 1000 != 0) s += fmt::format(".{:06d}", ts.fraction / 1000);
        return std::optional<std::string>(std::move(s));
      }
      case ColumnKind::kDate: {
        SQL_DATE_STRUCT d{};
        SQLRETURN rc = SQLGetData(st, c, SQL_C_TYPE_DATE, &d, sizeof d, &ind);
        if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "read"));
        if (ind == SQL_NULL_DATA) return std::optional<std::string>();
        return std::optional<std::string>(fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day));
      }
      case ColumnKind::kFloat: {
        // REAL is read as a float so that to_chars finds the shortest text for that precision: 0.1
        // stays "0.1", where widening to double would print 0.10000000149011612.
        if (type == SQL_REAL) {
          float f = 0;
          SQLRETURN rc = SQLGetData(st, c, SQL_C_FLOAT, &f, sizeof f, &ind);
          if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "read"));
          if (ind == SQL_NULL_DATA) return std::optional<std::string>();
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof buf, f);
          return std::optional<std::string>(std::string(buf, r.ptr));
        }
        double d = 0;
        SQLRETURN rc = SQLGetData(st, c, SQL_C_DOUBLE, &d, sizeof d, &ind);
        if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "read"));
        if (ind == SQL_NULL_DATA) return std::optional<std::string>();
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return std::optional<std::string>(std::string(buf, r.ptr));
      }
      case ColumnKind::kBinary:
        return GetChunks(st, c, SQL_C_BINARY);
      case ColumnKind::kText:
      case ColumnKind::kOther:
        return GetChunks(st, c, SQL_C_WCHAR);
      default:
        return GetChunks(st, c, SQL_C_CHAR);
    }
  }

  // Reads a value of any length in pieces.
  base::Result<std::optional<std::string>> GetChunks(SQLHSTMT st, SQLSMALLINT c, SQLSMALLINT ctype) {
    std::string raw;
    char buf[8192];
    // Drivers end character pieces with a terminator that takes up buffer space but is not counted
    // in the indicator; binary pieces have none.
    const size_t term = ctype == SQL_C_WCHAR ? 2 : ctype == SQL_C_CHAR ? 1 : 0;
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(st, c, ctype, buf, sizeof buf, &ind);
      // The previous piece already held the last of the value.
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return base::Fail(HandleError(SQL_HANDLE_STMT, st, "read"));
      if (ind == SQL_NULL_DATA) return std::optional<std::string>();
      size_t got;
      // The indicator gives the bytes still left before this call, not those delivered. A wide
      // text of 10000 bytes first reports 10000, of which 8190 fit beside the terminator; the
      // second call reports 1810 and ends the loop.
      if (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) + term > sizeof buf) {
        got = sizeof buf - term;
        if (term == 2) got -= got % 2;
      } else {
        got = static_cast<size_t>(ind);
      }
      raw.append(buf, got);
      if (rc == SQL_SUCCESS) break;
      // SQL_SUCCESS_WITH_INFO: truncated (01004), more to come.
      if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) + term <= sizeof buf) break;
    }
    // Converted only once all pieces are joined, because a surrogate pair can be split between two
    // of them and each half alone would become U+FFFD.
    if (ctype == SQL_C_WCHAR) {
      return std::optional<std::string>(ToUTF8(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2));
    }
    return std::optional<std::string>(std::move(raw));
  }

  ConnectOptions opts_;
  // Kept after connecting because Scrub needs it to clean later driver messages; it contains the
  // password.
  std::string cs_;
  PlaceholderStyle style_;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  bool bad_ = false;
};

}  // namespace

// Builds the string, then opens the connection. If Open fails, the unique_ptr destroys the object,
// and callers receive either an open connection or an error.
base::Result<std::unique_ptr<Conn>> ConnectODBC(const base::Context& ctx, const ConnectOptions& opts) {
  auto cs = OdbcConnString(opts);
  if (!cs) return base::Fail(cs.error());
  auto c = std::make_unique<OdbcConn>(opts, std::move(*cs));
  if (auto st = c->Open(ctx); !st) return base::Fail(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace sqldb::internal
