/*
 * Runs the doctor's gateway, database and where_extra checks and turns their failures into advice
 * for the operator. CheckDBAndDryRun opens the source once, compares clocks on it, then runs the
 * write, claimed-row and dry-run checks for each profile. CheckGateway needs just a TCP
 * connection, and CheckRuntimeNotes looks at generated SQL without running it. Results leave
 * through the Collector as pass, warn or fail, so one failed check seldom stops the others; a
 * failed database connection does end the checks that depend on it.
 */
#include <cstdlib>

#include "agentx/db/source_db.h"
#include "agentx/dbutil/dialect.h"
#include "agentx/dbutil/readonly_guard.h"
#include "agentx/doctor/internal.h"
#include "agentx/fieldmap/mapper.h"
#include "agentx/pendingquery/pending_query.h"
#include "agentx/testpoll/testpoll.h"
#include "base/log.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::doctor {
namespace {

// Used when the environment variable is unset, blank or refused by SafeEchoURL.
constexpr std::string_view kDefaultEchoURL = "https://api.ipify.org";

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Joins with single spaces and skips empty hints, so a helper can return "" when it has nothing to
// say for a database type.
std::string JoinHints(std::initializer_list<std::string> hints) {
  std::string out;
  for (const auto& h : hints) {
    if (h.empty()) continue;
    out += (out.empty() ? "" : " ") + h;
  }
  return out;
}

// Types outside this list get the opposite advice, to remove source.tls_ca_file, because setting
// it stops the start.
std::string CAFileHint(const std::string& type) {
  if (type == "mysql" || type == "mariadb" || type == "mssql" || type == "postgres") {
    return "CA 파일을 받을 수 있으면 source.tls_ca_file에 그 경로를 지정하십시오.";
  }
  return type +
         "는 source.tls_ca_file을 지원하지 않습니다(지정하면 시작이 중단됩니다). 이 값을 지우고 담당자에게 "
         "문의하십시오.";
}

// The postgres text says to clear the CA file first, since verification goes on while one is set.
// An unlisted type gets "", which JoinHints drops.
std::string SkipVerifyHint(const std::string& type) {
  if (type == "postgres") {
    return "그래도 접속해야 하면 source.tls_ca_file을 지우고 source.tls_skip_verify: true를 지정하십시오(postgres는 CA "
           "파일이 "
           "남아 있으면 검증을 건너뛰지 않습니다. 통신은 암호화되지만 중간자 공격은 막지 못합니다).";
  }
  if (type == "mysql" || type == "mariadb" || type == "mssql" || type == "oracle") {
    return "그래도 접속해야 하면 source.tls_skip_verify: true를 지정해 검증만 건너뛰십시오(통신은 암호화되지만 중간자 "
           "공격은 "
           "막지 못합니다).";
  }
  return "";
}

// Where tls_server_name has no effect, the way out is to make source.host equal the name in the
// certificate.
std::string ServerNameHint(const std::string& type) {
  if (type == "mysql" || type == "mariadb" || type == "mssql") {
    return "source.tls_server_name에 인증서상 이름을 지정하십시오.";
  }
  if (type == "oracle") {
    return type +
           "에서는 source.tls_server_name이 적용되지 않습니다. source.host를 인증서에 적힌 이름과 같게 지정하십시오.";
  }
  return type + "는 source.tls_server_name을 지원하지 않습니다. source.host를 인증서에 적힌 이름과 같게 지정하십시오.";
}

// Keeps only plain URL characters so that the suggested command cannot
// carry anything the operator's shell would interpret.
bool SafeEchoURL(std::string_view url) {
  // rfind with position 0 is a prefix test, so the scheme has to stand at the very start and in
  // lower case.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  for (char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(":/.-_~%?=+,@").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return url.size() > 8;
}

std::string Transport(const config::SourceConfig& s) {
  if (!s.use_tls) return "평문";
  return s.tls_skip_verify ? "TLS(인증서 검증 안 함)" : "TLS";
}

// Reads the database's current time and compares it with this host's clock. Each problem here is
// at worst a warning: a failed query, an empty result, an unreadable value or too large a skew.
void CheckDBClock(const base::Context& ctx, const config::Config& cfg, sqldb::Pool& pool, const Collector& add,
                  const CheckOptions& o) {
  const auto dialect = dbutil::NewDialect(cfg.source.db_type);
  const std::string query = dialect.DBType() == "oracle" ? "SELECT SYSDATE FROM DUAL" : "SELECT " + dialect.NowExpr();
  auto rows = pool.Query(ctx, query);
  // An empty result becomes an error so that it shares the warning path below, and rows[0][0] is
  // then known to exist.
  if (rows && (rows->rows.empty() || rows->rows[0].empty())) {
    rows = base::Fail(base::NewError("sql: no rows in result set"));
  }
  if (!rows) {
    add(kWarn, "DBClock", "DB 현재 시각 조회 실패", rows.error().Message());
    return;
  }
  const auto& value = rows->rows[0][0];
  // The column kind picks the parser; without kinds the value is treated as text.
  const sqldb::ColumnKind kind = rows->kinds.empty() ? sqldb::ColumnKind::kOther : rows->kinds[0];
  // A placeholder error; each branch below replaces it.
  base::Result<ZonedTime> db_time = base::Fail(base::NewError(""));
  if (!value) {
    db_time = base::Fail(base::NewError("unsupported DB time type <nil>"));
  } else if (kind == sqldb::ColumnKind::kInteger || kind == sqldb::ColumnKind::kFloat ||
             kind == sqldb::ColumnKind::kBool) {
    const char* type = kind == sqldb::ColumnKind::kInteger ? "int64"
                       : kind == sqldb::ColumnKind::kFloat ? "float64"
                                                           : "bool";
    // A number or boolean is refused, not guessed at as an epoch value.
    db_time = base::Fail(base::Errorf("unsupported DB time type {}", type));
  } else if (kind == sqldb::ColumnKind::kDateTime || kind == sqldb::ColumnKind::kDate) {
    db_time = ParseDriverTime(*value);
  } else {
    db_time = ParseDBTimeString(*value);
  }
  if (!db_time) {
    add(kWarn, "DBClock", "DB 현재 시각 파싱 실패", db_time.error().Message());
    return;
  }
  const base::Time now = base::Now();
  base::Duration skew = now - db_time->time;
  // The skew counts in both directions, so a database 3 s ahead and one 3 s behind are judged
  // alike.
  if (skew < base::Duration::zero()) skew = -skew;
  time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  tm local{};
  ::localtime_r(&tt, &local);
  const std::string detail = fmt::format("db={} local={} skew={}", FormatZoned(*db_time),
                                         FormatZoned({now, static_cast<int>(local.tm_gmtoff)}), FormatSkew(skew));
  // A skew equal to the limit still passes.
  if (skew > o.max_clock_skew) {
    add(kWarn, "DBClock", "DB와 Agent 서버 시각 차이가 큽니다", detail);
  } else {
    add(kPass, "DBClock", "DB와 Agent 서버 시각 차이가 허용 범위입니다", detail);
  }
}

// Finds one pending row, updates its status to the value it already has inside a transaction, and
// rolls back. This exercises the UPDATE permission without leaving a changed row. It runs only
// when asked for, and otherwise leaves a warning that says how to enable it.
void CheckRuntimeWrite(const base::Context& ctx, const config::Config& p, sqldb::Pool& pool, const Collector& add,
                       const CheckOptions& o) {
  if (!o.check_runtime_write) {
    add(kWarn, "RuntimeWrite", "런타임 UPDATE 권한 점검을 건너뛰었습니다",
        "--check-runtime-write를 지정하면 트랜잭션 롤백 기반 probe를 수행합니다");
    return;
  }
  // An unmapped field reads as "", so a missing mapping and a blank one fail the same test below.
  auto field = [&](const char* f) {
    auto it = p.field_map.find(f);
    return it == p.field_map.end() ? std::string() : it->second;
  };
  const std::string seq = std::string(base::TrimSpace(field("seq")));
  const std::string status = std::string(base::TrimSpace(field("status")));
  if (seq.empty() || status.empty()) {
    add(kFail, "RuntimeWrite", "런타임 UPDATE 권한 probe 쿼리 생성 실패", "field_map.seq/status 필요");
    return;
  }
  // where_extra is pasted into the SQL text and cannot be bound as a parameter, so it must pass
  // validation before the query is built.
  if (auto st = config::ValidateWhereExtra(p.where_extra); !st) {
    add(kFail, "RuntimeWrite", "런타임 UPDATE 권한 probe 쿼리 생성 실패", st.error().Message());
    return;
  }
  const auto dialect = dbutil::NewDialect(p.source.db_type);
  // With a send-time column and an extra condition this becomes: status = ? AND send_time <= now
  // AND (extra). The parentheses keep an OR inside the extra condition from widening the whole
  // filter.
  std::string conds = status + " = ?";
  if (!base::TrimSpace(p.send_time_column).empty()) conds += " AND " + p.send_time_column + " <= " + dialect.NowExpr();
  if (!base::TrimSpace(p.where_extra).empty()) conds += " AND (" + p.where_extra + ")";
  const std::string select = dialect.BuildSelectWithLimit(
      dialect.Rebind(fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", seq, p.table, conds, p.order_by)), 2);
  // The arguments follow marker order: the pending status first, then the row limit of 1, whose
  // marker position 2 is given to BuildSelectWithLimit above.
  const std::vector<sqldb::Value> select_args = {sqldb::Value(p.status_values.pending), sqldb::Value(int64_t{1})};
  auto rows = pool.Query(ctx, select, select_args);
  if (!rows) {
    add(kFail, "RuntimeWrite", "UPDATE 권한 probe 대상 row 조회 실패", rows.error().Message());
    return;
  }
  if (rows->rows.empty() || rows->rows[0].empty()) {
    // Without a pending row there is nothing to update, so the permission stays unproven and the
    // result is a warning.
    add(kWarn, "RuntimeWrite", "UPDATE 권한 probe 대상 pending row가 없습니다",
        "테스트 row를 넣은 뒤 --check-runtime-write를 다시 실행하십시오");
    return;
  }
  const sqldb::Value key = rows->rows[0][0] ? sqldb::Value(*rows->rows[0][0]) : sqldb::Value();
  auto tx = pool.Begin(ctx);
  if (!tx) {
    add(kFail, "RuntimeWrite", "UPDATE 권한 probe 트랜잭션 시작 실패", tx.error().Message());
    return;
  }
  // The status is tested again beside the key: a row that another process claimed since the SELECT
  // no longer matches and is not set back to pending.
  const std::string update = dialect.Rebind(fmt::format("UPDATE {} SET {} = ? WHERE {} = ? AND {} = ?", p.table,
                                                        field("status"), field("seq"), field("status")));
  const std::vector<sqldb::Value> update_args = {sqldb::Value(p.status_values.pending), key,
                                                 sqldb::Value(p.status_values.pending)};
  auto res = (*tx)->Exec(ctx, update, update_args);
  // The rollback runs before either result is examined, so a failed UPDATE ends its transaction
  // too.
  auto rolled_back = (*tx)->Rollback();
  // A failed UPDATE outranks a failed rollback, because it answers the question this check asks.
  if (!res) {
    add(kFail, "RuntimeWrite", "런타임 계정 UPDATE 권한 probe 실패", res.error().Message());
  } else if (!rolled_back) {
    add(kWarn, "RuntimeWrite", "UPDATE probe는 성공했지만 rollback 확인 실패", rolled_back.error().Message());
  } else if (res->rows_affected >= 1) {
    add(kPass, "RuntimeWrite", "런타임 UPDATE 권한을 rollback probe로 확인했습니다",
        "status를 pending으로 no-op UPDATE 후 rollback");
  } else {
    // The statement was accepted but matched no row, for example because the status changed after
    // the SELECT.
    add(kWarn, "RuntimeWrite", "UPDATE 권한은 있으나 probe 대상 row가 갱신되지 않았습니다",
        "pending row가 동시에 변경됐을 수 있습니다");
  }
}

// Runs the test-poll code with its output discarded and the configured row limit. It builds its
// runner from the profile and does not use the pool that the other checks share.
void CheckDryRun(const config::Config& p, const Collector& add, const CheckOptions& o) {
  auto [result, st] = testpoll::NewRunner(p, testpoll::DiscardStream(), o.dry_run_limit, false).Run();
  // A run that failed outright comes first, then errors collected during the run, then the row
  // count. Fetched rows alone do not pass if the run also collected errors.
  if (!st) {
    add(kFail, "DryRun", "test-poll dry-run 실패", st.error().Message());
  } else if (!result.errors.empty()) {
    std::string joined;
    for (const auto& e : result.errors) joined += (joined.empty() ? "" : "; ") + e;
    add(kFail, "DryRun", "test-poll dry-run 오류", joined);
  } else if (result.rows_fetched > 0) {
    add(kPass, "DryRun", "pending row 조회와 필드 검증 성공", fmt::format("rows={}", result.rows_fetched));
  } else {
    add(kWarn, "DryRun", "pending row가 없습니다", "DB와 매핑은 통과했지만 실제 발송 대기 데이터는 없습니다");
  }
}

}  // namespace

// Builds the command the operator can run to learn this server's public IP.
// KVEL_PUBLIC_IP_ECHO_URL can replace the address, provided SafeEchoURL accepts it after trimming.
std::string PublicIPCommand() {
  const char* env = std::getenv("KVEL_PUBLIC_IP_ECHO_URL");
  std::string url = env ? std::string(base::TrimSpace(env)) : "";
  if (!SafeEchoURL(url)) url = std::string(kDefaultEchoURL);
  return "curl -s " + url;
}

// Appends a remedy to the dial error, chosen by matching its lower-cased text. The original
// message stays in front unchanged, and a text that matches nothing is returned as it came.
// DialTCP's wording and these patterns must therefore change together.
std::string DiagnoseGatewayError(std::string_view addr, std::string_view message) {
  const std::string lower = base::ToLowerASCII(message);
  std::string m(message);
  // A name lookup that times out lands here too, not in the DNS branch, since DialTCP words it
  // "lookup ...: i/o timeout".
  if (Contains(lower, "i/o timeout") || Contains(lower, "deadline exceeded")) {
    return m + std::string(kRemedy) + "두 가지를 확인하십시오. (1) 이 서버에서 " + std::string(addr) +
           " 아웃바운드가 열려 있는지 (2) 게이트웨이는 등록된 출발지 IP만 허용하므로 "
           "이 서버의 공인 IP를 담당자에게 전달해 등록이 필요합니다. 확인 명령: " +
           PublicIPCommand();
  }
  if (Contains(lower, "refused")) {
    return m + std::string(kRemedy) +
           "주소에는 닿았으나 해당 포트가 응답하지 않습니다. gateway.host와 gateway.port 설정값을 담당자와 "
           "확인하십시오.";
  }
  if (Contains(lower, "no such host") || Contains(lower, "server misbehaving")) {
    return m + std::string(kRemedy) +
           "게이트웨이 주소를 이름으로 풀지 못했습니다. 이 서버의 DNS 설정과 gateway.host 오타를 확인하십시오.";
  }
  return m;
}

// Matches the driver's text against three TLS causes and appends hints fitted to the database
// type. The order matters, because one message can match several patterns.
std::string DiagnoseSourceDBError(std::string_view message, const config::SourceConfig& source) {
  const std::string lower = base::ToLowerASCII(message);
  const std::string& type = source.db_type;
  std::string hints;
  // PostgreSQL 15 and later say "no encryption" where older servers said
  // "SSL off".
  if (!source.use_tls &&
      (Contains(lower, "insecure transport") || Contains(lower, "require_secure_transport") ||
       (Contains(lower, "pg_hba.conf") && (Contains(lower, "ssl off") || Contains(lower, "no encryption"))))) {
    hints = JoinHints({"이 DB는 TLS 접속만 허용합니다. source.use_tls: true를 추가하십시오.",
                       "켠 뒤에도 인증서 오류가 나면 다음을 확인하십시오.", CAFileHint(type), SkipVerifyHint(type)});
  } else if (Contains(lower, "certificate is valid for") || Contains(lower, "certificate is not valid for") ||
             Contains(lower, "does not match host name") || Contains(lower, "hostname mismatch") ||
             Contains(lower, "doesn't match")) {
    // Must be tested before the trust branch: "x509: certificate is valid for db1, not db2" also
    // contains "x509", but needs the advice about names, not about a CA file.
    hints = JoinHints({"서버 인증서의 이름이 접속 host와 다릅니다.", ServerNameHint(type), SkipVerifyHint(type)});
  } else if (Contains(lower, "unknown authority") || Contains(lower, "x509") ||
             Contains(lower, "certificate verify failed") || Contains(lower, "unable to get local issuer") ||
             Contains(lower, "self-signed certificate") || Contains(lower, "self signed certificate")) {
    hints = JoinHints({"서버 인증서를 신뢰할 수 없습니다.", CAFileHint(type), SkipVerifyHint(type)});
  }
  // An unrecognised error is passed on without a remedy.
  if (hints.empty()) return std::string(message);
  return std::string(message) + std::string(kRemedy) + hints;
}

// A pass proves that a TCP connection opens, nothing more. Token and source-IP registration are
// not tested, and the detail text tells the operator so.
void CheckGateway(const base::Context& ctx, const config::Config& cfg, const Collector& add, const CheckOptions& o) {
  if (o.skip_gateway) {
    add(kWarn, "Gateway", "GW 연결 확인을 건너뛰었습니다", "--skip-gateway");
    return;
  }
  const std::string addr = fmt::format("{}:{}", cfg.gateway.host, cfg.gateway.port);
  if (auto st = DialTCP(ctx, addr, o.timeout); !st) {
    // The address is passed along because the timeout advice names it as the outbound target to
    // open.
    add(kFail, "Gateway", "GW TCP 연결 실패", DiagnoseGatewayError(addr, st.error().Message()));
    return;
  }
  add(kPass, "Gateway", "GW 주소로 연결됩니다",
      addr +
          " (여기까지는 방화벽이 열려 있다는 뜻입니다. 접속 토큰과 출발지 IP 등록 여부는 "
          "서비스를 기동한 뒤 확인됩니다. 기동 후에도 발송이 시작되지 않으면 이 서버의 공인 IP를 "
          "담당자에게 전달해 등록 여부를 확인하십시오. 확인 명령: " +
          PublicIPCommand() + ")");
}

// Rows left in the claimed status by a process that is gone stay so in the
// status-column mode; the operator learns of them here and at agent start.
void CheckClaimedLeftBehind(const base::Context& ctx, const config::Config& p, sqldb::Pool& pool,
                            const Collector& add) {
  if (p.UsesJournalPolicy()) return;
  // A where_extra that the relay or the read-only guard refuses fails the
  // dry run already.
  if (!config::ValidateWhereExtra(p.where_extra)) return;
  const auto dialect = dbutil::NewDialect(p.source.db_type);
  auto mapper = fieldmap::NewMapper(p, base::log::Logger());
  const pendingquery::PendingQuery q = pendingquery::BuildClaimedRowsQuery(p, *mapper, dialect);
  // A query the guard refuses is dropped without a report, so that one cause does not show up as
  // two failures.
  if (!dbutil::ValidateReadOnlySelect(q.sql)) return;
  auto rows = pool.Query(ctx, q.sql, q.args);
  // Folds a query error and a result-reading error into one value, so both reach the same failure
  // report.
  base::Result<pendingquery::ClaimedRows> found =
      rows ? pendingquery::ReadClaimedRows(*rows) : base::Fail(rows.error());
  if (!found) {
    add(kFail, "ClaimedRows", "claimed row 조회 실패", found.error().Message());
    return;
  }
  if (found->count == 0) {
    add(kPass, "ClaimedRows", "claimed 상태로 남은 row가 없습니다", "");
    return;
  }
  // A warning, not a failure: a running agent may hold these rows legitimately. The detail
  // therefore asks the operator to confirm whether they were sent before resetting the status.
  add(kWarn, "ClaimedRows",
      fmt::format("claimed 상태 row {}건 (seq {} ~ {})", found->count, found->first_key, found->last_key),
      fmt::format("Agent는 자신이 claim한 row만 pending으로 되돌립니다. 실행 중인 Agent가 없는데 남아 있다면 종료된 "
                  "프로세스가 남긴 것이니, 발송 여부를 확인한 뒤 status를 {}에서 {}(으)로 되돌리십시오",
                  p.status_values.claimed, p.status_values.pending));
}

// Opens the source database and runs the checks that need it. If the connection fails, that single
// failure is reported and the rest is skipped.
void CheckDBAndDryRun(const base::Context& ctx, const config::Config& cfg, const Collector& add,
                      const CheckOptions& o) {
  auto source = db::NewSourceDB(base::log::Logger(), cfg.source);
  if (!source) {
    add(kFail, "DB", "데이터베이스 연결 실패", DiagnoseSourceDBError(source.error().Message(), cfg.source));
    return;
  }
  const auto& s = cfg.source;
  add(kPass, "DB", "데이터베이스 연결 성공",
      fmt::format("{}@{}:{}/{} · {}", s.db_type, s.host, s.port, s.database, Transport(s)));
  // The pool is reached through source, so source is closed after the last profile has been
  // checked.
  sqldb::Pool& pool = (*source)->DB();
  // The clock belongs to the server, so it is checked once with the plain collector and not for
  // each profile.
  CheckDBClock(ctx, cfg, pool, add, o);
  std::vector<config::Config> profiles;
  if (auto expanded = cfg.SourceConfigs()) {
    profiles = std::move(*expanded);
  } else {
    add(kFail, "Sources", "sources 설정을 펼칠 수 없습니다", expanded.error().Message());
    // If sources cannot be expanded, the base configuration stands in as the one profile, so its
    // checks still run beside the reported failure.
    profiles = {cfg};
  }
  for (const auto& p : profiles) {
    // Adds the profile's id to the check names, so results for several profiles can be told apart.
    Collector padd = ForProfile(add, p);
    CheckRuntimeWrite(ctx, p, pool, padd, o);
    CheckClaimedLeftBehind(ctx, p, pool, padd);
    CheckDryRun(p, padd, o);
  }
  (void)(*source)->Close();
}

// Checks where_extra without a database connection: first the condition alone, then the full relay
// query it becomes part of. An empty condition produces no entry.
void CheckRuntimeNotes(const config::Config& cfg, const Collector& add) {
  if (base::TrimSpace(cfg.where_extra).empty()) return;
  // A condition that could leave its parentheses is refused by the relay
  // too; the read-only guard below would not notice it.
  if (auto st = config::ValidateWhereExtra(cfg.where_extra); !st) {
    add(kFail, "WhereExtra", "where_extra를 relay 조회 조건으로 쓸 수 없습니다", st.error().Message());
    return;
  }
  // Guard the statement the relay itself would run with this condition.
  const auto dialect = dbutil::NewDialect(cfg.source.db_type);
  auto mapper = fieldmap::NewMapper(cfg, base::log::Logger());
  // Just the SQL text matters here; the query is inspected and not executed.
  const auto q = pendingquery::BuildFetchPendingQueryAfter(cfg, *mapper, dialect, 1, "");
  // A guard refusal is a warning at this point, because test-poll gives the final verdict.
  if (auto st = dbutil::ValidateReadOnlySelect(q.sql); !st) {
    add(kWarn, "WhereExtra", "where_extra는 test-poll에서 최종 검증됩니다", st.error().Message());
    return;
  }
  add(kPass, "WhereExtra", "where_extra가 dry-run SELECT 가드를 통과할 형태입니다", cfg.where_extra);
}

}  // namespace agentx::doctor
