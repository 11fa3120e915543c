// MySQL / MariaDB through MariaDB Connector/C, text protocol.
//
// Arguments are turned into literals on the client (escaped for the
// connection's character set and SQL mode, bytes as hexadecimal), so that
// every result comes back in the server's own text form: DATETIME as
// "2026-01-31 09:05:00[.ffffff]", DECIMAL exact, binary raw.
// mysql.h must come first: the other client headers use its types.
#include <mysql.h>

#include <errmsg.h>
#include <ma_pvio.h>
#include <mysqld_error.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "sqldb/drivers.h"
#include "sqldb/internal.h"
#include "sqldb/pipeline.h"

namespace sqldb::internal {

namespace {

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

unsigned int Seconds(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned int>(std::max<int64_t>(1, s));
}

bool IsBadConnErrno(unsigned int no) {
  switch (no) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SSL_CONNECTION_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case CR_MALFORMED_PACKET:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_SERVER_SHUTDOWN:
    case 1927:  // ER_CONNECTION_KILLED
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

ColumnKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInteger;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnKind::kDecimal;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kDate;
    case MYSQL_TYPE_TIME:
      return ColumnKind::kTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::kDateTime;
    case MYSQL_TYPE_BIT:
      return ColumnKind::kBinary;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR:
      return f.charsetnr == 63 ? ColumnKind::kBinary : ColumnKind::kText;
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return ColumnKind::kText;
    default:
      return ColumnKind::kOther;
  }
}

// Mirror of Connector/C's st_ma_pvio_tls (ma_tls.h, which cannot be included
// on its own): the TLS container that holds the OpenSSL handle.
struct PvioTls {
  void* data;
  MARIADB_PVIO* pvio;
  void* ssl;
};

// Checks the server's certificate against `name` (a DNS name or an IP
// address) after the chain was verified against the configured roots.
std::optional<std::string> CheckPeer(MYSQL* m, const std::string& name) {
  auto* tls = m->net.pvio ? static_cast<PvioTls*>(m->net.pvio->ctls) : nullptr;
  if (!tls || !tls->ssl) return "TLS was not established";
  SSL* ssl = static_cast<SSL*>(tls->ssl);
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    return fmt::format("x509: certificate verification failed: {}", X509_verify_cert_error_string(vr));
  }
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "x509: server presented no certificate";
  int ok = X509_check_ip_asc(cert, name.c_str(), 0);
  if (ok == -2) {  // not an IP address: a host name
    ok = X509_check_host(cert, name.data(), name.size(), 0, nullptr);
  }
  X509_free(cert);
  if (ok != 1) return fmt::format("x509: certificate is not valid for {}", name);
  return std::nullopt;
}

class MySQLConn final : public Conn, public CommitPipelineConn {
 public:
  MySQLConn(MYSQL* m, ConnectOptions opts) : m_(m), opts_(std::move(opts)) { thread_id_ = mysql_thread_id(m_); }
  ~MySQLConn() override { Close(); }

  static base::Result<MYSQL*> Open(const base::Context& ctx, const ConnectOptions& o, bool verify_name_check) {
    LibraryInit();
    MYSQL* m = mysql_init(nullptr);
    if (!m) return base::Fail(base::Error("mysql: out of memory"));
    Duration ct = o.connect_timeout;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<Duration>(*d - base::Clock::now());
      if (ct <= Duration::zero() || left < ct) ct = std::max(left, Duration(std::chrono::seconds(1)));
    }
    unsigned int cts = Seconds(ct), rts = Seconds(o.read_timeout), wts = Seconds(o.write_timeout);
    unsigned int proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    if (cts) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &cts);
    if (rts) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &rts);
    if (wts) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &wts);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    my_bool off = 0;
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
    std::string ca;
    if (o.tls.enabled) {
      my_bool on = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
      if (!o.tls.skip_verify) {
        ca = o.tls.ca_file.empty() ? SystemCABundle() : o.tls.ca_file;
        if (!ca.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca.c_str());
        // The client checks the name only against the host it dialled; a
        // different expected name is checked by CheckPeer below.
        my_bool verify = verify_name_check ? 1 : 0;
        mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        if (!verify_name_check) {
          // The name is checked only after the login, so the login must not
          // hand the password itself to a server that may turn out to be
          // the wrong one: challenge-response methods only.
          mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, "mysql_native_password,client_ed25519");
        }
      } else {
        my_bool verify = 0;
        mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
      }
    }
    for (const auto& [k, v] : o.extra) {
      if (k == "init_command") mysql_optionsv(m, MYSQL_INIT_COMMAND, v.c_str());
    }
    unsigned long flags = CLIENT_FOUND_ROWS;
    if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            o.database.empty() ? nullptr : o.database.c_str(), static_cast<unsigned int>(o.port),
                            nullptr, flags)) {
      unsigned int no = mysql_errno(m);
      std::string msg = Scrub(fmt::format("Error {} ({}): {}", no, mysql_sqlstate(m), mysql_error(m)), o);
      mysql_close(m);
      if (auto e = ctx.Err()) return base::Fail(*e);
      return base::Fail(DriverError(std::move(msg), true));
    }
    if (o.tls.enabled && !o.tls.skip_verify) {
      std::string name = o.tls.server_name.empty() ? o.host : o.tls.server_name;
      if (auto bad = CheckPeer(m, name)) {
        mysql_close(m);
        return base::Fail(DriverError(*bad, true));
      }
    }
    for (const auto& [k, v] : o.extra) {
      // "read_committed" = "1": see UseReadCommitted.
      if (k == "read_committed" && v == "1") UseReadCommitted(m);
    }
    return m;
  }

  // Switches the session to READ COMMITTED, where InnoDB locks the rows a
  // statement changes but not the gaps around them in the indexes it
  // walked. A server that writes its binary log by statement refuses writes
  // at that level, so there the session keeps the server's default.
  static void UseReadCommitted(MYSQL* m) {
    static constexpr std::string_view kProbe = "SELECT @@GLOBAL.log_bin, @@SESSION.binlog_format";
    if (mysql_real_query(m, kProbe.data(), kProbe.size()) != 0) return;
    MYSQL_RES* res = mysql_store_result(m);
    if (res == nullptr) return;
    bool by_statement = true;
    if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && mysql_num_fields(res) == 2) {
      const bool log_bin = row[0] != nullptr && std::string_view(row[0]) == "1";
      const bool statement = row[1] != nullptr && base::ToUpperASCII(row[1]) == "STATEMENT";
      by_statement = log_bin && statement;
    }
    mysql_free_result(res);
    if (by_statement) return;
    static constexpr std::string_view kSet = "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
    (void)mysql_real_query(m, kSet.data(), kSet.size());
  }

  base::Status Ping(const base::Context& ctx) override {
    if (auto e = Usable(ctx); !e) return e;
    Interrupter intr(ctx, [this] { Shutdown(); });
    int rc = mysql_ping(m_);
    if (intr.Finish()) {
      bad_ = true;
      return base::Fail(CtxErr(ctx));
    }
    if (rc != 0) return base::Fail(LastError());
    return {};
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args) override {
    auto r = Run(ctx, sql, args, false);
    if (!r) return base::Fail(r.error());
    return ExecResult{r->affected};
  }

  // The statement and the COMMIT (behind the opening, when that is still
  // due) are sent together and answered in turn. The server runs the
  // COMMIT whatever became of the statement; a failed statement is undone
  // by the server itself, so only what came before it is committed.
  base::Result<ExecResult> ExecCommit(const base::Context& ctx, std::string_view sql, Args args) override {
    if (auto e = Usable(ctx); !e) return base::Fail(e.error());
    auto text = Interpolate(sql, args);
    if (!text) return base::Fail(text.error());
    const bool begin = std::exchange(begin_due_, false);
    // Cut, not KILL QUERY: a kill that caught the statement would let the
    // COMMIT behind it run.
    Interrupter intr(ctx, [this] { Shutdown(); });
    int rc = begin ? mysql_send_query(m_, kBegin.data(), kBegin.size()) : 0;
    if (rc == 0) rc = mysql_send_query(m_, text->data(), text->size());
    if (rc == 0) rc = mysql_send_query(m_, kCommit.data(), kCommit.size());
    if (text_.capacity() > kKeepText) std::string().swap(text_);
    std::optional<base::Error> err;
    if (rc != 0) {
      err = LastError();
      Shutdown();
    } else if (begin && mysql_read_query_result(m_) != 0) {
      // What follows ran outside a transaction: the connection is not
      // trusted again.
      err = LastError();
      Shutdown();
    }
    int64_t affected = 0;
    if (!err) {
      if (mysql_read_query_result(m_) != 0) {
        err = LastError();
      } else if (MYSQL_RES* res = mysql_store_result(m_)) {
        mysql_free_result(res);
      } else {
        affected = static_cast<int64_t>(mysql_affected_rows(m_));
      }
      // The COMMIT's answer, whatever the statement's was.
      if (!bad_ && mysql_read_query_result(m_) != 0 && !err) err = LastError();
    }
    if (intr.Finish()) return base::Fail(CtxErr(ctx));
    if (err) return base::Fail(*err);
    return ExecResult{affected};
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, Args args) override {
    auto r = Run(ctx, sql, args, true);
    if (!r) return base::Fail(r.error());
    return std::move(r->rows);
  }

  // The transaction is opened with its first statement: both are sent
  // before either answer is read, so a transaction costs no round trip of
  // its own. One that runs no statement never reaches the server at all.
  base::Status Begin(const base::Context& ctx) override {
    if (auto e = Usable(ctx); !e) return e;
    begin_due_ = true;
    return {};
  }
  base::Status Commit() override {
    if (std::exchange(begin_due_, false)) return Usable(base::Context::Background());
    return Simple("COMMIT");
  }
  base::Status Rollback() override {
    if (std::exchange(begin_due_, false)) return Usable(base::Context::Background());
    return Simple("ROLLBACK");
  }

  bool Alive() override {
    if (bad_ || !m_) return false;
    int fd = mysql_get_socket(m_);
    if (fd < 0) return false;
    // An idle connection has nothing to read; anything readable is the
    // server closing it (EOF or a final error packet).
    struct pollfd p {
      fd, POLLIN, 0
    };
    int rc = ::poll(&p, 1, 0);
    if (rc != 0) {
      bad_ = true;
      return false;
    }
    return true;
  }

  void Close() override {
    std::lock_guard<std::mutex> lk(close_mu_);
    if (m_) {
      mysql_close(m_);
      m_ = nullptr;
    }
  }

 private:
  struct RunResult {
    int64_t affected = 0;
    Rows rows;
  };

  base::Status Usable(const base::Context& ctx) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (!m_ || bad_) return base::Fail(DriverError("sql: connection is already closed", true));
    return {};
  }

  base::Error LastError() {
    unsigned int no = mysql_errno(m_);
    bool bad = IsBadConnErrno(no);
    if (bad) bad_ = true;
    return DriverError(Scrub(fmt::format("Error {} ({}): {}", no, mysql_sqlstate(m_), mysql_error(m_)), opts_), bad);
  }

  base::Status Simple(const char* sql) {
    auto r = Run(base::Context::Background(), sql, {}, false);
    if (!r) return base::Fail(r.error());
    return {};
  }

  // Stops the connection's running statement from a second connection; when
  // that cannot be done, cuts the socket so the blocked call returns.
  void Interrupt() {
    ConnectOptions o = opts_;
    o.connect_timeout = std::chrono::seconds(5);
    auto killer = Open(base::Context::Background(), o, o.tls.server_name.empty());
    if (killer) {
      std::string q = fmt::format("KILL QUERY {}", thread_id_);
      int rc = mysql_real_query(*killer, q.data(), q.size());
      mysql_close(*killer);
      if (rc == 0) return;
    }
    Shutdown();
  }

  void Shutdown() {
    std::lock_guard<std::mutex> lk(close_mu_);
    if (m_) {
      int fd = mysql_get_socket(m_);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    bad_ = true;
  }

  // The statement's text with the arguments as literals, built in text_
  // (kept across statements, so a steady workload allocates nothing here).
  base::Result<std::string_view> Interpolate(std::string_view sql, Args args) {
    if (args.empty()) return sql;
    if (auto st = ScanPlaceholders(sql, PlaceholderStyle::kQuestion, true, &holes_); !st) {
      return base::Fail(st.error());
    }
    if (holes_.size() != args.size()) {
      return base::Fail(base::Errorf("sql: expected {} arguments, got {}", holes_.size(), args.size()));
    }
    text_.clear();
    size_t from = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      text_.append(sql.substr(from, holes_[i].begin - from));
      if (auto st = AppendLiteral(args[i]); !st) return base::Fail(st.error());
      from = holes_[i].end;
    }
    text_.append(sql.substr(from));
    return std::string_view(text_);
  }

  base::Status AppendLiteral(const Value& v) {
    struct V {
      MySQLConn* self;
      std::string& out;
      base::Status operator()(std::monostate) {
        out += "NULL";
        return {};
      }
      base::Status operator()(const std::string& s) {
        size_t at = out.size();
        out.resize(at + s.size() * 2 + 3);
        out[at] = '\'';
        unsigned long n = mysql_real_escape_string(self->m_, out.data() + at + 1, s.data(), s.size());
        if (n == static_cast<unsigned long>(-1)) {
          out.resize(at);
          return base::Fail(base::Error("sql: text argument cannot be escaped"));
        }
        out.resize(at + 1 + n);
        out += '\'';
        return {};
      }
      base::Status operator()(int64_t i) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, i);
        out.append(buf, r.ptr);
        return {};
      }
      base::Status operator()(double d) {
        auto s = FormatDouble(d);
        if (!s) return base::Fail(base::Error("sql: NaN or infinite float argument"));
        out += *s;
        return {};
      }
      base::Status operator()(bool b) {
        out += b ? '1' : '0';
        return {};
      }
      base::Status operator()(const Bytes& b) {
        static const char* hex = "0123456789ABCDEF";
        out.reserve(out.size() + b.data.size() * 2 + 3);
        out += "X'";
        for (unsigned char c : b.data) {
          out += hex[c >> 4];
          out += hex[c & 15];
        }
        out += '\'';
        return {};
      }
      base::Status operator()(Time t) {
        out += '\'';
        out += LocalWallClock(t, false);
        out += '\'';
        return {};
      }
    };
    return std::visit(V{this, text_}, v.get());
  }

  base::Result<RunResult> Run(const base::Context& ctx, std::string_view sql, Args args, bool want_rows) {
    if (auto e = Usable(ctx); !e) return base::Fail(e.error());
    auto text = Interpolate(sql, args);
    if (!text) return base::Fail(text.error());

    const bool begin = std::exchange(begin_due_, false);
    // A statement that opens the transaction is stopped by cutting the
    // connection: a KILL QUERY that caught the START TRANSACTION would let
    // the statement behind it run, and commit, on its own.
    Interrupter intr(ctx, [this, begin] { begin ? Shutdown() : Interrupt(); });
    RunResult out;
    std::optional<base::Error> err;
    int rc = 0;
    if (begin) {
      rc = mysql_send_query(m_, kBegin.data(), kBegin.size());
      if (rc == 0) rc = mysql_send_query(m_, text->data(), text->size());
      if (rc == 0 && mysql_read_query_result(m_) != 0) {
        // Whatever happened to the statement behind it happened outside a
        // transaction; the connection is not trusted again.
        err = LastError();
        Shutdown();
      } else if (rc == 0) {
        rc = mysql_read_query_result(m_) != 0 ? 1 : 0;
      }
    } else {
      rc = mysql_real_query(m_, text->data(), text->size());
    }
    // One huge statement must not pin its buffer for the connection's life.
    if (text_.capacity() > kKeepText) std::string().swap(text_);
    if (!err && rc != 0) {
      err = LastError();
    } else if (!err) {
      MYSQL_RES* res = mysql_store_result(m_);
      if (res) {
        if (want_rows) ReadRows(res, &out.rows);
        mysql_free_result(res);
      } else if (mysql_field_count(m_) != 0) {
        err = LastError();
      } else {
        out.affected = static_cast<int64_t>(mysql_affected_rows(m_));
      }
      // No multi-statements are enabled, but drain defensively so that the
      // connection stays in sync.
      while (!err && mysql_more_results(m_)) {
        if (mysql_next_result(m_) > 0) {
          err = LastError();
          break;
        }
        if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
      }
    }
    // A statement interrupted by the context reports the context's error even
    // when the server answered success (an interrupted SLEEP returns 1).
    if (intr.Finish()) return base::Fail(CtxErr(ctx));
    if (err) return base::Fail(*err);
    if (want_rows && out.rows.columns.empty()) {
      // A statement without a result set queried for rows gives no rows.
    }
    return out;
  }

  static void ReadRows(MYSQL_RES* res, Rows* rows) {
    unsigned int n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    rows->columns.reserve(n);
    rows->kinds.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      rows->columns.emplace_back(fields[i].name, fields[i].name_length);
      rows->kinds.push_back(KindOf(fields[i]));
    }
    rows->rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lens = mysql_fetch_lengths(res);
      std::vector<std::optional<std::string>> r(n);
      for (unsigned int i = 0; i < n; ++i) {
        if (row[i]) r[i] = std::string(row[i], lens[i]);
      }
      rows->rows.push_back(std::move(r));
    }
  }

  static constexpr size_t kKeepText = 64 * 1024;
  static constexpr std::string_view kBegin = "START TRANSACTION";
  static constexpr std::string_view kCommit = "COMMIT";

  MYSQL* m_;
  ConnectOptions opts_;
  std::string text_;                // statement text with the arguments
  std::vector<Placeholder> holes_;  // where the arguments go
  unsigned long thread_id_ = 0;
  std::atomic<bool> bad_{false};
  std::mutex close_mu_;
  // Begin was called and the transaction opens with the next statement.
  bool begin_due_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> ConnectMySQL(const base::Context& ctx, const ConnectOptions& opts) {
  bool name_check = opts.tls.server_name.empty() || opts.tls.server_name == opts.host;
  auto m = MySQLConn::Open(ctx, opts, name_check);
  if (!m) return base::Fail(m.error());
  return std::unique_ptr<Conn>(new MySQLConn(*m, opts));
}

}  // namespace sqldb::internal
