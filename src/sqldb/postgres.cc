// PostgreSQL through libpq's asynchronous API, text results.
//
// libpq has no read time-out, so every wait on the socket is a poll() with a
// deadline and a wake-up pipe that the Context's end writes to; a woken
// statement is cancelled with PQcancel and its results are drained.
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "sqldb/drivers.h"
#include "sqldb/internal.h"
#include "sqldb/pipeline.h"

namespace sqldb::internal {

namespace {

constexpr Duration kCancelGrace = std::chrono::seconds(5);
// A backend takes a cancel only while it executes: one that arrives while it
// is between the messages of a statement (not yet reading the query, or
// between Parse and Execute) is dropped and the statement runs on. While the
// statement still runs, the cancel is sent again at this pace.
constexpr Duration kCancelRepeat = std::chrono::milliseconds(200);

std::string TrimMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

enum class WaitResult { kReady, kTimeout, kWoken, kError };

WaitResult WaitFd(int fd, short events, base::Clock::time_point deadline, int wake_fd) {
  for (;;) {
    int ms = -1;
    if (deadline != base::Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left.count() <= 0) return WaitResult::kTimeout;
      ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    struct pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    if (rc == 0) continue;  // re-check the deadline
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return WaitResult::kWoken;
    if (p[0].revents) return WaitResult::kReady;
  }
}

ColumnKind KindOf(Oid oid) {
  switch (oid) {
    case 16:
      return ColumnKind::kBool;
    case 20:
    case 21:
    case 23:
    case 26:
      return ColumnKind::kInteger;
    case 1700:
      return ColumnKind::kDecimal;
    case 700:
    case 701:
      return ColumnKind::kFloat;
    case 1082:
      return ColumnKind::kDate;
    case 1083:
    case 1266:
      return ColumnKind::kTime;
    case 1114:
    case 1184:
      return ColumnKind::kDateTime;
    case 17:
      return ColumnKind::kBinary;
    case 18:
    case 19:
    case 25:
    case 114:
    case 1042:
    case 1043:
    case 2950:
    case 3802:
      return ColumnKind::kText;
    default:
      return ColumnKind::kOther;
  }
}

// A name for a prepared statement, used once in this process, with a tag
// drawn at random for the process: a pooler between us and the server may
// hand a session that another of our connections (or another process) has
// prepared statements on to this one, and a name that stands for another
// text there must never run it (an unknown name only fails).
std::string NextPreparedName() {
  static const uint32_t tag = std::random_device{}();
  static std::atomic<uint64_t> seq{0};
  return fmt::format("kvel_{:08x}_{}", tag, seq.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The numeric address of host (itself when it already is one).
std::optional<std::string> ResolveHost(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = res->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  inet_ntop(res->ai_family, addr, buf, sizeof buf);
  freeaddrinfo(res);
  return std::string(buf);
}

class PgConn final : public Conn, public PipelineConn, public CommitPipelineConn {
 public:
  PgConn(ConnectOptions opts, int wake_r, int wake_w) : opts_(std::move(opts)), wake_r_(wake_r), wake_w_(wake_w) {}
  ~PgConn() override {
    Close();
    ::close(wake_r_);
    ::close(wake_w_);
  }

  base::Status Open(const base::Context& ctx) {
    std::vector<std::pair<std::string, std::string>> kv;
    std::string host = opts_.host;
    if (opts_.tls.enabled && !opts_.tls.server_name.empty() && opts_.tls.server_name != host) {
      // libpq checks the certificate against "host"; dial the configured
      // host's address and let "host" carry the expected name.
      auto addr = ResolveHost(opts_.host);
      if (!addr) return base::Fail(DriverError("pq: cannot resolve host", true));
      kv.emplace_back("hostaddr", *addr);
      host = opts_.tls.server_name;
    }
    kv.emplace_back("host", host);
    kv.emplace_back("port", std::to_string(opts_.port));
    kv.emplace_back("user", opts_.user);
    kv.emplace_back("password", opts_.password);
    kv.emplace_back("dbname", opts_.database);
    if (!opts_.tls.enabled) {
      kv.emplace_back("sslmode", "disable");
    } else if (opts_.tls.skip_verify) {
      kv.emplace_back("sslmode", "require");
      // A root file that exists would turn "require" into a CA check.
      kv.emplace_back("sslrootcert", "/dev/null/none");
    } else {
      kv.emplace_back("sslmode", "verify-full");
      std::string ca = opts_.tls.ca_file.empty() ? SystemCABundle() : opts_.tls.ca_file;
      kv.emplace_back("sslrootcert", ca.empty() ? "/dev/null/none" : ca);
    }
    kv.emplace_back("gssencmode", "disable");
    // A peer that vanished without closing is noticed within about a minute
    // even while a statement waits without a read time-out.
    kv.emplace_back("keepalives", "1");
    kv.emplace_back("keepalives_idle", "30");
    kv.emplace_back("keepalives_interval", "10");
    kv.emplace_back("keepalives_count", "3");
    kv.emplace_back("client_encoding", "UTF8");
    kv.emplace_back("options", "-c DateStyle=ISO,MDY -c bytea_output=hex");
    kv.emplace_back("passfile", "/dev/null");
    kv.emplace_back("sslcert", "/dev/null/none");
    kv.emplace_back("sslkey", "/dev/null/none");
    kv.emplace_back("sslcrl", "");
    for (const auto& [k, v] : opts_.extra) {
      static const char* kReserved[] = {"host",   "hostaddr", "port",        "user",     "password",
                                        "dbname", "sslmode",  "sslrootcert", "passfile", "service"};
      bool reserved = false;
      for (const char* r : kReserved) reserved |= (k == r);
      if (!reserved) kv.emplace_back(k, v);
    }
    std::vector<const char*> keys, vals;
    for (const auto& [k, v] : kv) {
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);

    Drain();
    Interrupter intr(ctx, [this] { Wake(); });
    c_ = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (!c_) return base::Fail(DriverError("pq: out of memory", true));
    if (PQstatus(c_) == CONNECTION_BAD) return base::Fail(ConnError());
    auto deadline = DeadlineFrom(ctx, opts_.connect_timeout);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        if (intr.Finish()) return base::Fail(CtxErr(ctx));
        return base::Fail(ConnError());
      }
      WaitResult w = WaitFd(PQsocket(c_), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, wake_r_);
      if (w == WaitResult::kWoken) {
        intr.Finish();
        return base::Fail(CtxErr(ctx));
      }
      if (w == WaitResult::kTimeout) {
        if (auto e = EndedErr(ctx)) return base::Fail(*e);
        return base::Fail(DriverError("pq: timeout while connecting to the server", true));
      }
      if (w == WaitResult::kError) return base::Fail(DriverError("pq: poll failed", true));
      st = PQconnectPoll(c_);
    }
    if (intr.Finish()) return base::Fail(CtxErr(ctx));
    if (PQsetnonblocking(c_, 1) != 0) return base::Fail(ConnError());
    // Server notices would go to standard error by default; they are not
    // ours to print (and may quote data). The receiver only watches for the
    // server ending the session: libpq hands the FATAL message that arrives
    // on an idle connection to the notice hooks and keeps the connection's
    // status OK, so nothing else would tell.
    PQsetNoticeReceiver(c_, &PgConn::OnNotice, this);
    return {};
  }

  base::Status Ping(const base::Context& ctx) override {
    auto r = Run(ctx, ";", {}, false, opts_.read_timeout);
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args) override {
    auto r = Run(ctx, sql, args, false, opts_.read_timeout);
    if (!r) return base::Fail(r.error());
    return ExecResult{r->affected};
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, Args args) override {
    auto r = Run(ctx, sql, args, true, opts_.read_timeout);
    if (!r) return base::Fail(r.error());
    return std::move(r->rows);
  }

  // The BEGIN waits for the transaction's first statement and goes out in
  // the same exchange (see RunTogether): a round trip less per transaction,
  // and a transaction that never runs a statement costs the server nothing.
  base::Status Begin(const base::Context& ctx) override {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (!c_ || bad_ || PQstatus(c_) != CONNECTION_OK) {
      bad_ = true;
      return base::Fail(DriverError("sql: connection is already closed", true));
    }
    begin_due_ = true;
    return {};
  }

  base::Status Commit() override {
    if (std::exchange(begin_due_, false)) return Usable();
    if (c_ && PQtransactionStatus(c_) == PQTRANS_INERROR) {
      // The server would answer COMMIT with ROLLBACK and no error; say so.
      auto r = Run(base::Context::Background(), "ROLLBACK", {}, false, opts_.read_timeout);
      if (!r) return base::Fail(r.error());
      return base::Fail(base::Error("pq: Could not complete operation in a failed transaction"));
    }
    auto r = Run(base::Context::Background(), "COMMIT", {}, false, opts_.read_timeout);
    if (!r) return base::Fail(r.error());
    if (r->tag == "ROLLBACK") {
      return base::Fail(base::Error("pq: Could not complete operation in a failed transaction"));
    }
    return {};
  }

  base::Status Rollback() override {
    if (std::exchange(begin_due_, false)) return Usable();
    auto r = Run(base::Context::Background(), "ROLLBACK", {}, false, opts_.read_timeout);
    if (!r) return base::Fail(r.error());
    return {};
  }

  bool Alive() override {
    if (bad_ || !c_ || PQstatus(c_) != CONNECTION_OK) return false;
    int fd = PQsocket(c_);
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, 0) == 0) return true;
    // An idle connection gets a notice, a parameter change, or the server
    // ending the session: a FATAL message and then EOF, which PQconsumeInput
    // does not read in the same call. PQconsumeInput only reads; PQisBusy
    // parses, which hands the FATAL message to OnNotice.
    if (!PQconsumeInput(c_)) {
      bad_ = true;
      return false;
    }
    (void)PQisBusy(c_);
    while (PGnotify* n = PQnotifies(c_)) PQfreemem(n);
    if (bad_ || PQstatus(c_) != CONNECTION_OK) {
      bad_ = true;
      return false;
    }
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      bad_ = true;
      return false;
    }
    return true;
  }

  void Close() override {
    if (c_) {
      PQfinish(c_);
      c_ = nullptr;
    }
  }

 private:
  struct RunResult {
    int64_t affected = 0;
    std::string tag;
    Rows rows;
  };

  static void OnNotice(void* arg, const PGresult* res) {
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
      static_cast<PgConn*>(arg)->bad_ = true;
    }
  }

  void Wake() {
    woken_ = true;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_w_, &b, 1);
  }
  // Empties the wake-up pipe; only a Wake() can have filled it, and every
  // Wake() has returned by the time a call starts (Interrupter::Finish
  // waits for it), so the read is skipped when none ran.
  void Drain() {
    if (!woken_.exchange(false)) return;
    char buf[64];
    while (::read(wake_r_, buf, sizeof buf) > 0) {
    }
  }

  base::Error ConnError() {
    std::string m = TrimMessage(c_ ? PQerrorMessage(c_) : "");
    return DriverError(Scrub(m.empty() ? "pq: connection failed" : m, opts_), true);
  }

  base::Error ResultError(PGresult* res) {
    const char* prim = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string m = prim ? fmt::format("pq: {}", prim) : TrimMessage(PQresultErrorMessage(res));
    if (state && std::strcmp(state, "57014") != 0) m += fmt::format(" (SQLSTATE {})", state);
    bool bad = PQstatus(c_) != CONNECTION_OK ||
               (state && (std::strncmp(state, "57P", 3) == 0 || std::strncmp(state, "08", 2) == 0));
    if (bad) bad_ = true;
    return DriverError(Scrub(m, opts_), bad);
  }

  base::Error LostError(std::string what) {
    bad_ = true;
    std::string m = TrimMessage(PQerrorMessage(c_));
    return DriverError(Scrub(m.empty() ? "pq: " + what : m, opts_), true);
  }

  // One statement: bind, send, flush, then read every result, each wait
  // bounded by the time-out and open to the context's cancellation.
  base::Result<RunResult> Run(const base::Context& ctx, std::string_view sql, Args args, bool want_rows,
                              Duration timeout) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (!c_ || bad_ || PQstatus(c_) != CONNECTION_OK) {
      bad_ = true;
      return base::Fail(DriverError("sql: connection is already closed", true));
    }
    if (auto st = CheckArgs(args); !st) return base::Fail(st.error());
    if (begin_due_) return RunTogether(ctx, sql, args, want_rows, false);
    std::string name;
    if (!args.empty()) {
      auto prepared = PreparedForRun(ctx, sql, args.size(), timeout);
      if (!prepared) return base::Fail(prepared.error());
      name = std::move(*prepared);
    }
    BindArgs(args);

    Drain();
    Interrupter intr(ctx, [this] { Wake(); });
    const int na = static_cast<int>(args.size());
    bool sent = false;
    if (!name.empty()) {
      sent = PQsendQueryPrepared(c_, name.c_str(), na, values_.data(), lengths_.data(), formats_.data(), 0) != 0;
    } else {
      sql_.assign(sql);
      sent = PQsendQueryParams(c_, sql_.c_str(), na, nullptr, values_.data(), lengths_.data(), formats_.data(), 0) != 0;
      if (sql_.capacity() > kKeepText) std::string().swap(sql_);
    }
    if (!sent) {
      intr.Finish();
      if (PQstatus(c_) != CONNECTION_OK) return base::Fail(LostError("send failed"));
      return base::Fail(DriverError(Scrub("pq: " + TrimMessage(PQerrorMessage(c_)), opts_), false));
    }
    Waiting w{ctx,    DeadlineFrom(base::Context::Background(), timeout), intr.Armed() ? wake_r_ : -1, false, false,
              nullptr};
    if (auto st = FlushRequest(w, intr); !st) return base::Fail(st.error());
    auto r = ReadResults(w, intr, want_rows);
    if (!r && !name.empty() && ForgetPrepared(sql, r.error()) && !bad_ && !ctx.Done() &&
        PQtransactionStatus(c_) == PQTRANS_IDLE) {
      // Nothing of it took effect and no transaction depends on it: run
      // it again, unprepared.
      return Run(ctx, sql, args, want_rows, timeout);
    }
    return r;
  }

  // The name of the prepared form of a statement that Run is about to run,
  // or "" to run it unnamed. A text is prepared the second time it comes
  // (one exchange more, once per session), after which the server neither
  // parses nor plans it from scratch again; a text seen once, such as a key
  // list of a length that hardly recurs, is not kept on the server. An
  // error only when the connection or the context failed meanwhile; a text
  // the server refuses to prepare runs unnamed, and fails there as it would
  // have.
  base::Result<std::string> PreparedForRun(const base::Context& ctx, std::string_view sql, size_t na,
                                           Duration timeout) {
    if (no_prepare_) return std::string();
    sql_.assign(sql);
    if (auto it = prepared_.find(sql_); it != prepared_.end()) return it->second;
    if (prepared_.size() >= kMaxPrepared || SeenFirstTime(sql_)) return std::string();
    std::string name = NextPreparedName();
    Drain();
    Interrupter intr(ctx, [this] { Wake(); });
    if (PQsendPrepare(c_, name.c_str(), sql_.c_str(), static_cast<int>(na), nullptr) != 1) {
      intr.Finish();
      if (PQstatus(c_) != CONNECTION_OK) return base::Fail(LostError("send failed"));
      return std::string();
    }
    Waiting w{ctx,    DeadlineFrom(base::Context::Background(), timeout), intr.Armed() ? wake_r_ : -1, false, false,
              nullptr};
    if (auto st = FlushRequest(w, intr); !st) return base::Fail(st.error());
    auto r = ReadResults(w, intr, false);
    if (!r) {
      if (bad_ || ctx.Done()) return base::Fail(r.error());
      return std::string();
    }
    return prepared_.emplace(std::string(sql), std::move(name)).first->second;
  }

  // Notes a text about to run unprepared; false (and forgotten again) when
  // it came before.
  bool SeenFirstTime(const std::string& sql) {
    if (seen_once_.erase(sql) > 0) return false;
    if (seen_once_.size() >= kMaxSeenOnce) seen_once_.clear();
    seen_once_.insert(sql);
    return true;
  }

  // A prepared statement that failed in a way that concerns the prepared
  // form itself: the session lost its prepared statements (a pooler between
  // us and the server may switch sessions: stop preparing), or the table
  // changed under a prepared read so that its rows changed shape (the text
  // is prepared afresh later). True when it was one of these.
  bool ForgetPrepared(std::string_view sql, const base::Error& err) {
    const std::string& m = err.Message();
    if (m.find("(SQLSTATE 26000)") != std::string::npos) {
      prepared_.clear();
      no_prepare_ = true;
      return true;
    }
    if (m.find("(SQLSTATE 0A000)") != std::string::npos) {
      prepared_.erase(std::string(sql));
      return true;
    }
    return false;
  }

  // Refused before anything is sent: libpq's text form ends at a NUL.
  static base::Status CheckArgs(Args args) {
    for (const Value& a : args) {
      auto* t = std::get_if<std::string>(&a.get());
      if (t && t->find('\0') != std::string::npos) {
        return base::Fail(base::Error("pq: text argument holds a NUL byte"));
      }
    }
    return base::Ok();
  }

  // Parameters in text form, bytes in binary form (raw). Texts and bytes
  // point into the arguments themselves; the other values are written into
  // store_. The vectors are kept across statements.
  void BindArgs(Args args) {
    const size_t na = args.size();
    if (store_.size() < na) store_.resize(na);
    values_.assign(na, nullptr);
    lengths_.assign(na, 0);
    formats_.assign(na, 0);
    for (size_t i = 0; i < na; ++i) {
      const auto& v = args[i].get();
      if (std::holds_alternative<std::monostate>(v)) continue;
      std::string_view val;
      if (auto* s = std::get_if<std::string>(&v)) {
        val = *s;
      } else if (auto* by = std::get_if<Bytes>(&v)) {
        val = by->data;
        formats_[i] = 1;
      } else {
        std::string& st = store_[i];
        if (auto* n = std::get_if<int64_t>(&v)) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, *n);
          st.assign(buf, r.ptr);
        } else if (auto* d = std::get_if<double>(&v)) {
          if (std::isnan(*d))
            st = "NaN";
          else if (std::isinf(*d))
            st = *d > 0 ? "Infinity" : "-Infinity";
          else
            st = *FormatDouble(*d);
        } else if (auto* b = std::get_if<bool>(&v)) {
          st = *b ? "true" : "false";
        } else if (auto* t = std::get_if<Time>(&v)) {
          st = LocalWallClock(*t, true);
        }
        val = st;
      }
      values_[i] = val.data();
      lengths_[i] = static_cast<int>(val.size());
    }
  }

  // The state of one exchange's waits: its deadline, the wake-up pipe (-1
  // for a context that cannot end) and whether a cancel was sent.
  struct Waiting {
    const base::Context& ctx;
    base::Clock::time_point deadline;
    int wake;
    bool cancel_sent = false;
    bool cancel_took = false;  // a result said the statement was cancelled
    // Cancel requests whose PQcancel has not returned yet.
    std::shared_ptr<std::atomic<int>> cancels_running;
    base::Clock::time_point cancel_again{};  // when a cancel is sent again
  };

  // A result that reports our own cancel (SQLSTATE 57014).
  static void NoteCancel(Waiting& w, PGresult* res) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (state && std::strcmp(state, "57014") == 0) w.cancel_took = true;
  }

  // A cancel request that has not reached the server yet would hit whatever
  // statement the connection runs next. When the statement ended without
  // being cancelled, wait (within the grace period) until the request was
  // delivered, after which the idle session ignores it; if it is still on
  // its way, the connection is given up rather than reused.
  // The same holds for every request sent again after the first one took
  // effect, so all of them are waited for.
  void SettleCancel(Waiting& w) {
    if (!w.cancel_sent) return;
    if (!w.cancels_running) {
      bad_ = true;
      return;
    }
    while (w.cancels_running->load() != 0 && base::Clock::now() < w.deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (w.cancels_running->load() != 0) bad_ = true;
  }

  // The context ended: ask the server to cancel and give it a grace period.
  // PQcancel dials the server and has no time-out of its own, so it runs on
  // a thread of its own and only the grace period is waited for here.
  void SendCancel(Waiting& w) {
    if (w.cancel_sent) return;
    w.cancel_sent = true;
    w.cancels_running = std::make_shared<std::atomic<int>>(0);
    w.deadline = base::Clock::now() + kCancelGrace;
    if (!StartCancelRequest(w)) w.cancels_running.reset();
    Drain();
  }

  // One cancel request on a thread of its own; false when libpq could not
  // make one.
  bool StartCancelRequest(Waiting& w) {
    PGcancel* cn = PQgetCancel(c_);
    if (cn == nullptr) return false;
    w.cancels_running->fetch_add(1);
    w.cancel_again = base::Clock::now() + kCancelRepeat;
    std::thread([cn, running = w.cancels_running] {
      char buf[256];
      PQcancel(cn, buf, sizeof buf);
      PQfreeCancel(cn);
      running->fetch_sub(1);
    }).detach();
    return true;
  }

  // The statement outlived the last cancel request: once that request was
  // delivered, the server may have dropped it, so send another.
  void RepeatCancel(Waiting& w) {
    if (!w.cancels_running || w.cancel_took || w.cancels_running->load() != 0) return;
    if (base::Clock::now() < w.cancel_again) return;
    StartCancelRequest(w);
  }

  // One wait for the socket, then whatever arrived is taken into libpq. Ok
  // to go on (also right after a cancel was sent). An error ends the
  // exchange: no answer in time or to the cancel leaves the connection in
  // an unknown state, so it is given up.
  base::Status AwaitSocket(Waiting& w, short events, Interrupter& intr, const char* timeout_text) {
    const bool repeating = w.cancels_running && !w.cancel_took;
    const auto until = repeating ? std::min(w.deadline, w.cancel_again) : w.deadline;
    WaitResult r = WaitFd(PQsocket(c_), events, until, w.cancel_sent ? -1 : w.wake);
    if (r == WaitResult::kWoken) {
      SendCancel(w);
      return base::Ok();
    }
    if (r == WaitResult::kTimeout && repeating && base::Clock::now() < w.deadline) {
      // Not sent again before the previous request returned: the wait
      // after it is short.
      if (w.cancels_running->load() != 0) w.cancel_again = base::Clock::now() + std::chrono::milliseconds(10);
      RepeatCancel(w);
      return base::Ok();
    }
    if (r != WaitResult::kReady) {
      intr.Finish();
      CutSocket();
      if (w.cancel_sent) return base::Fail(CtxErr(w.ctx));
      return base::Fail(DriverError(timeout_text, true));
    }
    if (!PQconsumeInput(c_)) {
      intr.Finish();
      if (w.cancel_sent) {
        bad_ = true;
        return base::Fail(CtxErr(w.ctx));
      }
      return base::Fail(LostError("read failed"));
    }
    return base::Ok();
  }

  base::Status FlushRequest(Waiting& w, Interrupter& intr) {
    for (;;) {
      int rc = PQflush(c_);
      if (rc == 0) return base::Ok();
      if (rc < 0) {
        intr.Finish();
        return base::Fail(LostError("write failed"));
      }
      if (auto st = AwaitSocket(w, POLLIN | POLLOUT, intr, "pq: write timeout"); !st) return st;
    }
  }

  base::Result<RunResult> ReadResults(Waiting& w, Interrupter& intr, bool want_rows) {
    RunResult out;
    bool have_rows = false;
    std::optional<base::Error> err;
    for (;;) {
      if (PQisBusy(c_)) {
        if (auto st = AwaitSocket(w, POLLIN, intr, "pq: read timeout"); !st) return base::Fail(st.error());
        continue;
      }
      PGresult* res = PQgetResult(c_);
      if (!res) break;
      switch (PQresultStatus(res)) {
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE:
          if (!have_rows && want_rows) ReadRows(res, &out.rows);
          have_rows = true;
          out.affected = std::atoll(PQcmdTuples(res));
          out.tag = PQcmdStatus(res);
          break;
        case PGRES_COMMAND_OK:
          out.affected = std::atoll(PQcmdTuples(res));
          out.tag = PQcmdStatus(res);
          break;
        case PGRES_EMPTY_QUERY:
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          PQclear(res);
          CutSocket();
          intr.Finish();
          return base::Fail(DriverError(err ? err->Message() : "pq: COPY is not supported", true));
        default:
          NoteCancel(w, res);
          if (!err) err = ResultError(res);
          break;
      }
      PQclear(res);
    }
    if (PQstatus(c_) != CONNECTION_OK) bad_ = true;
    SettleCancel(w);
    if (intr.Finish() || w.cancel_sent) return base::Fail(CtxErr(w.ctx));
    if (err) return base::Fail(*err);
    return out;
  }

  // --- Pipeline mode: every statement is sent, then every answer read. ---

  base::Result<std::vector<ExecResult>> ExecPipeline(const base::Context& ctx,
                                                     std::span<const Statement> stmts) override {
    return RunPipeline(ctx, stmts, false);
  }

  // Statements sent together up to one sync point, with no explicit
  // transaction around them, form one implicit transaction on the server:
  // committed at the sync when all succeeded, rolled back there otherwise.
  // So the whole transaction costs the one round trip, and a failure
  // leaves the session outside any transaction.
  base::Result<std::vector<ExecResult>> ExecPipelineTx(const base::Context& ctx,
                                                       std::span<const Statement> stmts) override {
    return RunPipeline(ctx, stmts, true);
  }

  base::Result<std::vector<ExecResult>> RunPipeline(const base::Context& ctx, std::span<const Statement> stmts,
                                                    bool own_tx) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (!c_ || bad_ || PQstatus(c_) != CONNECTION_OK) {
      bad_ = true;
      return base::Fail(DriverError("sql: connection is already closed", true));
    }
    if (own_tx && (begin_due_ || PQtransactionStatus(c_) != PQTRANS_IDLE)) {
      return base::Fail(DriverError("pq: a transaction is already open on the connection", false));
    }
    // Refuse bad arguments before anything is sent, so that a refusal never
    // leaves half a pipeline on the wire.
    for (const Statement& st : stmts) {
      if (auto c = CheckArgs(st.args); !c) return base::Fail(c.error());
    }
    Drain();
    Interrupter intr(ctx, [this] { Wake(); });
    if (auto st = EnterPipeline(intr); !st) return base::Fail(st.error());
    if (std::exchange(begin_due_, false) && !SendControl("BEGIN")) {
      intr.Finish();
      CutSocket();
      return base::Fail(LostError("send failed"));
    }
    for (size_t i = 0; i < stmts.size(); ++i) {
      // libpq holds a pipeline back until 64 KiB are buffered; handing the
      // first statements to the socket early lets the server start on them
      // while the rest are bound. A full socket is left for the reading
      // loop to flush.
      bool sent = SendPipelined(stmts[i], i) && ((i + 1) % kFlushEvery != 0 || PQflush(c_) >= 0);
      if (!sent) {
        intr.Finish();
        CutSocket();
        return base::Fail(LostError("send failed"));
      }
    }
    if (PQpipelineSync(c_) != 1) {
      intr.Finish();
      CutSocket();
      return base::Fail(LostError("send failed"));
    }
    std::vector<ExecResult> out(stmts.size());
    auto st = ReadPipeline(ctx, intr, &out);
    if (own_tx && !bad_ && PQtransactionStatus(c_) != PQTRANS_IDLE) {
      // A statement of the batch opened a transaction block of its own, so
      // nothing was committed at the sync. Ending the session is the one
      // sure way to roll that back.
      CutSocket();
      if (!st) return base::Fail(st.error());
      return base::Fail(DriverError("pq: a statement of the batch left a transaction open", true));
    }
    if (!st) return base::Fail(st.error());
    return out;
  }

  // Switches the connection to pipeline mode for one exchange, with nothing
  // left of the answers of an earlier one. On failure the interrupter is
  // finished and nothing was sent.
  base::Status EnterPipeline(Interrupter& intr) {
    if (PQenterPipelineMode(c_) != 1) {
      intr.Finish();
      return base::Fail(DriverError(Scrub("pq: " + TrimMessage(PQerrorMessage(c_)), opts_), false));
    }
    answers_.clear();
    pending_names_.clear();
    return base::Ok();
  }

  // The statement and the COMMIT in one pipeline: a failed statement makes
  // the server skip the COMMIT, and the transaction is left open in a
  // failed state for the caller to roll back.
  base::Result<ExecResult> ExecCommit(const base::Context& ctx, std::string_view sql, Args args) override {
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (auto st = Usable(); !st) return base::Fail(st.error());
    if (auto st = CheckArgs(args); !st) return base::Fail(st.error());
    auto r = RunTogether(ctx, sql, args, false, true);
    if (!r) return base::Fail(r.error());
    return ExecResult{r->affected};
  }

  // A statement sent in one exchange with the BEGIN that opens its
  // transaction (when that is due) and with the COMMIT that ends it (when
  // asked). After a failure the transaction is open in a failed state (or
  // the connection is bad), as after a failed statement inside it: the
  // caller rolls back.
  base::Result<RunResult> RunTogether(const base::Context& ctx, std::string_view sql, Args args, bool want_rows,
                                      bool commit) {
    const bool begin = std::exchange(begin_due_, false);
    Drain();
    Interrupter intr(ctx, [this] { Wake(); });
    if (auto st = EnterPipeline(intr); !st) return base::Fail(st.error());
    if ((begin && !SendControl("BEGIN")) || !SendPipelined(Statement{sql, args}, 0) ||
        (commit && !SendControl("COMMIT")) || PQpipelineSync(c_) != 1) {
      intr.Finish();
      CutSocket();
      return base::Fail(LostError("send failed"));
    }
    std::vector<ExecResult> counts(1);
    RunResult out;
    if (auto st = ReadPipeline(ctx, intr, &counts, &out, want_rows); !st) {
      // A prepared form the server no longer takes is prepared afresh next
      // time; this transaction has failed either way.
      (void)ForgetPrepared(sql, st.error());
      return base::Fail(st.error());
    }
    return out;
  }

  // Queues a BEGIN or COMMIT in the pipeline; its answer belongs to no
  // statement.
  bool SendControl(const char* sql) {
    if (PQsendQueryParams(c_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) return false;
    answers_.push_back(Answer{false, kNoStatement, {}});
    return true;
  }

  // Commit or Rollback of a transaction that never reached the server.
  base::Status Usable() {
    if (!c_ || bad_ || PQstatus(c_) != CONNECTION_OK) {
      bad_ = true;
      return base::Fail(DriverError("sql: connection is already closed", true));
    }
    return {};
  }

  static constexpr size_t kNoStatement = static_cast<size_t>(-1);

  // What each answer of the pipeline belongs to, in order.
  struct Answer {
    bool prepare = false;  // the answer to a statement's preparation
    size_t index = 0;      // the statement (or, for a preparation, its text's owner)
    std::string name;      // the prepared statement's name (preparations)
  };

  // The name of the prepared form of sql on this session, preparing it in
  // the pipeline when it is new. Preparing skips the server's parsing and
  // planning of every later run of the same text, which is most of what a
  // short write costs once round trips are gone. nullptr: run unnamed.
  const std::string* PreparedName(const std::string& sql, size_t index, size_t na) {
    if (no_prepare_) return nullptr;
    if (auto it = prepared_.find(sql); it != prepared_.end()) return &it->second;
    if (auto it = pending_names_.find(sql); it != pending_names_.end()) return &it->second;
    if (prepared_.size() + pending_names_.size() >= kMaxPrepared) return nullptr;
    // As in Run: only a text that comes again takes one of the places.
    if (SeenFirstTime(sql)) return nullptr;
    std::string name = NextPreparedName();
    if (PQsendPrepare(c_, name.c_str(), sql.c_str(), static_cast<int>(na), nullptr) != 1) return nullptr;
    answers_.push_back(Answer{true, index, name});
    return &pending_names_.emplace(sql, std::move(name)).first->second;
  }

  bool SendPipelined(const Statement& st, size_t index) {
    const size_t na = st.args.size();
    BindArgs(st.args);
    // libpq copies the parameters into its output buffer here, so the
    // vectors may be reused for the next statement.
    sql_.assign(st.sql);
    const std::string* name = PreparedName(sql_, index, na);
    if (PQstatus(c_) != CONNECTION_OK) return false;
    bool sent = name ? PQsendQueryPrepared(c_, name->c_str(), static_cast<int>(na), values_.data(), lengths_.data(),
                                           formats_.data(), 0) != 0
                     : PQsendQueryParams(c_, sql_.c_str(), static_cast<int>(na), nullptr, values_.data(),
                                         lengths_.data(), formats_.data(), 0) != 0;
    if (sql_.capacity() > kKeepText) std::string().swap(sql_);
    if (sent) answers_.push_back(Answer{false, index, {}});
    return sent;
  }

  // Reads the answers of a sent pipeline up to its sync point and leaves
  // pipeline mode. The first statement error is returned once the pipeline
  // is fully read (the server skips the statements after it).
  // `whole` (optional) receives the rows and tag of the first statement.
  base::Status ReadPipeline(const base::Context& ctx, Interrupter& intr, std::vector<ExecResult>* out,
                            RunResult* whole = nullptr, bool want_rows = false) {
    Waiting w{ctx,
              DeadlineFrom(base::Context::Background(), opts_.read_timeout),
              intr.Armed() ? wake_r_ : -1,
              false,
              false,
              nullptr};
    bool flushing = true;
    bool synced = false;
    size_t idx = 0;
    bool after_error = false;  // an error answered the sync, not a statement
    std::optional<base::Error> err;
    while (!synced) {
      if (flushing) {
        int rc = PQflush(c_);
        if (rc < 0) {
          intr.Finish();
          return base::Fail(LostError("write failed"));
        }
        flushing = rc == 1;
      }
      while (!synced && !PQisBusy(c_)) {
        PGresult* res = PQgetResult(c_);
        if (!res) {
          // End of one statement's results, or of an error that the sync
          // itself reported (the implicit transaction's commit failed).
          if (after_error) {
            after_error = false;
            continue;
          }
          if (++idx > answers_.size()) {
            intr.Finish();
            CutSocket();
            return base::Fail(DriverError("pq: unexpected pipeline answer", true));
          }
          continue;
        }
        switch (PQresultStatus(res)) {
          case PGRES_PIPELINE_SYNC:
            synced = true;
            break;
          case PGRES_COMMAND_OK:
          case PGRES_TUPLES_OK:
          case PGRES_SINGLE_TUPLE:
            if (idx < answers_.size()) {
              const Answer& a = answers_[idx];
              if (!a.prepare && a.index < out->size()) {
                (*out)[a.index].rows_affected = std::atoll(PQcmdTuples(res));
                if (whole != nullptr && a.index == 0) {
                  if (want_rows && PQresultStatus(res) != PGRES_COMMAND_OK) ReadRows(res, &whole->rows);
                  whole->affected = (*out)[0].rows_affected;
                  whole->tag = PQcmdStatus(res);
                }
              } else if (a.prepare) {
                // Kept only once the server has it.
                for (auto it = pending_names_.begin(); it != pending_names_.end(); ++it) {
                  if (it->second == a.name) {
                    prepared_.emplace(it->first, it->second);
                    pending_names_.erase(it);
                    break;
                  }
                }
              }
            }
            break;
          case PGRES_PIPELINE_ABORTED:
          case PGRES_EMPTY_QUERY:
            break;
          case PGRES_COPY_IN:
          case PGRES_COPY_OUT:
          case PGRES_COPY_BOTH:
            PQclear(res);
            intr.Finish();
            CutSocket();
            return base::Fail(DriverError("pq: COPY is not supported", true));
          default:
            NoteCancel(w, res);
            if (!err) err = ResultError(res);
            after_error = idx >= answers_.size();
            if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
                state && std::strcmp(state, "26000") == 0) {
              // The session lost its prepared statements (a pooler between
              // us and the server may switch sessions): stop preparing.
              prepared_.clear();
              no_prepare_ = true;
            }
            break;
        }
        PQclear(res);
        if (!w.cancel_sent) w.deadline = DeadlineFrom(base::Context::Background(), opts_.read_timeout);
      }
      if (synced) break;
      if (auto st = AwaitSocket(w, flushing ? (POLLIN | POLLOUT) : POLLIN, intr, "pq: read timeout"); !st) return st;
    }
    if (PQexitPipelineMode(c_) != 1) bad_ = true;
    if (PQstatus(c_) != CONNECTION_OK) bad_ = true;
    SettleCancel(w);
    if (intr.Finish() || w.cancel_sent) return base::Fail(CtxErr(ctx));
    if (err) return base::Fail(*err);
    if (bad_) return base::Fail(DriverError("pq: pipeline left in a bad state", true));
    return {};
  }

  void CutSocket() {
    bad_ = true;
    if (c_) {
      int fd = PQsocket(c_);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }

  static void ReadRows(PGresult* res, Rows* rows) {
    int nf = PQnfields(res), nt = PQntuples(res);
    for (int i = 0; i < nf; ++i) {
      rows->columns.emplace_back(PQfname(res, i));
      rows->kinds.push_back(KindOf(PQftype(res, i)));
    }
    rows->rows.reserve(nt);
    for (int r = 0; r < nt; ++r) {
      std::vector<std::optional<std::string>> row(nf);
      for (int i = 0; i < nf; ++i) {
        if (PQgetisnull(res, r, i)) continue;
        const char* v = PQgetvalue(res, r, i);
        int len = PQgetlength(res, r, i);
        if (rows->kinds[i] == ColumnKind::kBinary) {
          size_t n = 0;
          unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
          if (raw) {
            row[i] = std::string(reinterpret_cast<char*>(raw), n);
            PQfreemem(raw);
            continue;
          }
        }
        row[i] = std::string(v, len);
      }
      rows->rows.push_back(std::move(row));
    }
  }

  static constexpr size_t kKeepText = 64 * 1024;
  static constexpr size_t kMaxPrepared = 64;
  static constexpr size_t kMaxSeenOnce = 256;
  static constexpr size_t kFlushEvery = 32;

  ConnectOptions opts_;
  int wake_r_, wake_w_;
  PGconn* c_ = nullptr;
  std::atomic<bool> bad_{false};
  std::atomic<bool> woken_{false};  // Wake() wrote to the pipe since the last Drain()
  // Kept across statements (see Run).
  std::string sql_;
  std::vector<std::string> store_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  // Statements prepared on this session (text -> name), the ones being
  // prepared by the pipeline in flight, and the pipeline's answers' owners.
  std::unordered_map<std::string, std::string> prepared_, pending_names_;
  // Texts met once and run unprepared (see SeenFirstTime).
  std::unordered_set<std::string> seen_once_;
  std::vector<Answer> answers_;
  bool no_prepare_ = false;
  // Begin was called and the BEGIN goes out with the next statement.
  bool begin_due_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> ConnectPostgres(const base::Context& ctx, const ConnectOptions& opts) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("pq: pipe: {}", std::strerror(errno)));
  }
  auto c = std::make_unique<PgConn>(opts, fds[0], fds[1]);
  if (auto st = c->Open(ctx); !st) return base::Fail(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace sqldb::internal
