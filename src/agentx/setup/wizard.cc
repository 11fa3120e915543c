/*
 * Builds an agent configuration from console answers and writes it as YAML. RunSetup parses the
 * flags and hands a Prompter to Wizard::Run, which calls the Step functions in order. Steps 1 and
 * 2 fill the Wizard's config, step 3 yields a TableSuggestion, step 4 edits it in place, and step
 * 5 merges both into the config that is saved. The database handle opened in step 2 is the one
 * step 3 explores with. A failure in step 2, 3 or 5 ends the run with an error naming the step; a
 * failed gateway test does not.
 */
#include "agentx/setup/wizard.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "agentx/db/source_db.h"
#include "agentx/onboarding/bundle.h"
#include "agentx/onboarding/discover.h"
#include "agentx/onboarding/explorer.h"
#include "agentx/onboarding/tokens.h"
#include "base/context.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::setup {
namespace {

using onboarding::PadRight;
using onboarding::TableSuggestion;

// Step 4 lists these first, in this order, and flags those without a column; other keys of the
// field map are shown as optional. A missing one is only reported there and does not stop the
// dialogue.
constexpr std::string_view kRequiredFields[] = {"seq", "status", "msg_type", "phone", "callback", "message"};

// An absent key and a key mapped to "" both come back as "", so callers need to test for emptiness
// alone.
std::string WizardValueOr(const onboarding::StringMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

// A field that was never scored counts as 0.
int ScoreOf(const TableSuggestion& s, const std::string& field) {
  auto it = s.field_scores.find(field);
  return it == s.field_scores.end() ? 0 : it->second;
}

// "host:port", the host in brackets when it holds a ":" (an IPv6 literal).
std::string DialAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// One non-blocking connect, waited for until `deadline`.
int ConnectOnce(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that poll() below bounds the wait instead of the kernel's own connect
  // timeout.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  // Results are errno values throughout: 0 means connected.
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // Each pass recomputes the time left, so a signal that interrupts poll() does not restart
      // the wait. With less than one millisecond left the cast truncates to 0 and the attempt
      // counts as timed out.
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n == 0 ? ETIMEDOUT : errno;
          break;
        }
        // poll() wakes for a refused connection as well as for an established one. SO_ERROR tells
        // them apart and replaces the EINPROGRESS in err, with 0 for success.
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
  }
  ::close(fd);
  // The code was copied into err earlier because close() may change errno.
  return err;
}

void PrintBanner(Prompter& p) {
  p.Print("\n=== WeLM Agent 설치 위저드 v1.0 ===\n5단계 설정을 통해 agent-config.yaml을 생성합니다.\n\n");
}

// Only a TCP connection is tried, limited to five seconds; the token and the TLS choice are stored
// untested. A failed test is shown and the answers are kept, so setup can go on while the gateway
// is down.
void StepGateway(Prompter& p, config::Config& cfg) {
  p.StepHeader(1, 5, "GW(게이트웨이) 연결 설정");
  cfg.gateway.host = p.ReadString("GW 호스트", onboarding::kDefaultGatewayHost);
  cfg.gateway.port = static_cast<int>(p.ReadInt("GW 포트", 9090));
  cfg.gateway.token = p.ReadPassword("GW 인증 토큰");
  cfg.gateway.use_tls = p.Confirm("TLS 사용", false);
  p.Print(fmt::format("\n  GW 연결 테스트 ({})...\n", DialAddress(cfg.gateway.host, cfg.gateway.port)));
  if (auto st = DialTCP(cfg.gateway.host, cfg.gateway.port, std::chrono::seconds(5)); st) {
    p.Result(true, "GW 연결 성공");
  } else {
    p.Result(false, fmt::format("GW 연결 실패: {}", st.error().Message()));
    p.Print("  (설정은 저장되며, Agent 실행 시 재연결을 시도합니다)\n");
  }
}

// Repeats the whole step until a connection opens, the operator declines or the input ends.
// Answers go straight into cfg.source, so a retry overwrites those of the failed try, and on
// success cfg holds the settings the returned handle was opened with. Closing the handle is left
// to the caller.
base::Result<std::unique_ptr<db::SourceDB>> StepDatabase(Prompter& p, config::Config& cfg) {
  const std::vector<std::string> types = {"mysql", "mariadb", "postgres", "mssql", "oracle"};
  for (;;) {
    p.StepHeader(2, 5, "고객사 DB 연결 설정");
    auto& src = cfg.source;
    // The choice is an index into types, with 0 (mysql) as the default. It has to be known before
    // the port question, whose default depends on it.
    src.db_type = types[p.ReadChoice("DB 타입 선택", types, 0)];
    src.host = p.ReadStringRequired("DB 호스트");
    src.port = static_cast<int>(p.ReadInt("DB 포트", DBDefaultPort(src.db_type)));
    src.database = p.ReadStringRequired("DB 이름");
    src.username = p.ReadStringRequired("DB 사용자");
    src.password = p.ReadPassword("DB 비밀번호");
    p.Print(fmt::format("\n  DB 접속 테스트 ({}@{}:{}/{})...\n", src.username, src.host, src.port, src.database));
    auto db = db::NewSourceDB(base::log::Logger(), src);
    if (db) {
      p.Result(true, "DB 접속 성공");
      return db;
    }
    p.Result(false, fmt::format("DB 접속 실패: {}", db.error().Message()));
    // Must come before the question below: its default is yes, so with closed input the loop could
    // go on without end.
    if (p.AtEOF()) return base::Fail(base::Wrap(db.error(), "DB 연결 실패 (입력 종료)"));
    if (!p.Confirm("다시 입력하시겠습니까?", true)) return base::Fail(base::Wrap(db.error(), "DB 연결 실패"));
  }
}

// Offers up to ten discovered tables or takes a typed name. An empty discovery leads to the typed
// name, while a failed one ends the step. The explorer works through db, so the handle must stay
// open until this returns.
base::Result<TableSuggestion> StepTable(Prompter& p, const config::Config& cfg, db::SourceDB& db) {
  p.StepHeader(3, 5, "테이블 선택");
  p.Print("  테이블 자동 탐색 중...\n");
  onboarding::Explorer explorer{cfg.source, &db};
  // One deadline for the discovery and a table typed by hand afterwards: the
  // operator's typing time counts too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  // Yields the same type as a pick from the list, so steps 4 and 5 need not know which way was
  // taken. One failed inspection ends the step; the name is not asked for again.
  auto by_hand = [&]() -> base::Result<TableSuggestion> {
    std::string name = p.ReadStringRequired("테이블명");
    auto s = explorer.InspectTable(ctx, name);
    if (!s) return base::Fail(base::Wrap(s.error(), "테이블 분석 실패"));
    return s;
  };
  auto list = explorer.Discover(ctx);
  if (!list) return base::Fail(base::Wrap(list.error(), "스키마 탐색 실패"));
  if (list->empty()) {
    p.Print("  자동 탐색 결과 없음. 테이블을 직접 입력하세요.\n");
    return by_hand();
  }
  // At least 1, because the empty list was handled above; the fallback to entry 1 below relies on
  // that.
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(list->size()), 10);
  p.Print(fmt::format("\n  추천 테이블 (상위 {}개):\n", n));
  p.Print("    0. 직접 입력\n");
  for (int64_t i = 0; i < n; ++i) {
    const TableSuggestion& s = (*list)[static_cast<size_t>(i)];
    p.Print(fmt::format("    {}. {} score={} coverage={}/6\n", i + 1, PadRight(s.full_name, 30),
                        PadRight(std::to_string(s.score), 4), s.coverage));
  }
  int64_t k = p.ReadInt("테이블 번호", 1);
  if (k == 0) return by_hand();
  // Numbers outside the list select the first entry: with three tables shown, both 7 and -1 become
  // 1, which is index 0.
  if (k < 0 || k > n) k = 1;
  // Copied, since the list is destroyed when the function returns.
  TableSuggestion chosen = (*list)[static_cast<size_t>(k - 1)];
  p.Result(true, fmt::format("'{}' 선택 완료", chosen.full_name));
  return chosen;
}

// Changes s.field_map directly, one field per round. Names are taken as typed: a field not yet in
// the map gets a new entry, and the printed columns are only a reminder.
void EditFieldMap(Prompter& p, TableSuggestion& s) {
  if (!s.columns.empty()) {
    std::vector<std::string> names;
    for (const auto& c : s.columns) names.push_back(c.name);
    p.Print(fmt::format("\n  사용 가능한 컬럼:\n    {}\n", onboarding::Join(names, ", ")));
  }
  p.Print("\n  수정할 필드명을 입력하세요 (빈값=완료, '-'=매핑 제거):\n");
  for (;;) {
    std::string field = p.ReadString("필드명", "");
    if (field.empty() || p.AtEOF()) return;
    // The present mapping is offered as the default. For an unmapped field that default is "", and
    // an empty column matches neither branch below, so the map stays as it was.
    std::string column = p.ReadString(fmt::format("  {}의 컬럼명", field), WizardValueOr(s.field_map, field));
    if (column == "-") {
      s.field_map.erase(field);
      p.Print(fmt::format("    {} 매핑 제거됨\n", field));
    } else if (!column.empty()) {
      s.field_map[field] = column;
      p.Print(fmt::format("    {} -> {}\n", field, column));
    }
  }
}

// Prints the automatic mapping before offering edits, because the scores and confidences describe
// the suggested columns and EditFieldMap does not update them. Changes land in s, which step 5
// reads.
void StepMapping(Prompter& p, TableSuggestion& s) {
  p.StepHeader(4, 5, "컬럼 매핑");
  p.Print("  자동 매핑 결과:\n\n");
  auto line = [&](std::string_view tag, const std::string& field, const std::string& column, int score,
                  const std::string& confidence) {
    p.Print(fmt::format("    [{}] {} -> {} score={} ({})\n", tag, PadRight(field, 18), PadRight(column, 20),
                        PadRight(std::to_string(score), 3), confidence));
  };
  for (std::string_view f : kRequiredFields) {
    const std::string field(f);
    const std::string column = WizardValueOr(s.field_map, field);
    if (!column.empty()) {
      line("필수", field, column, ScoreOf(s, field), WizardValueOr(s.field_confidence, field));
    } else {
      p.Print(fmt::format("    [필수] {} -> {} (미매핑!)\n", PadRight(field, 18), PadRight("???", 20)));
    }
  }
  for (const auto& [field, column] : s.field_map) {
    // Already printed in the loop above.
    if (std::find(std::begin(kRequiredFields), std::end(kRequiredFields), field) != std::end(kRequiredFields)) continue;
    line("옵션", field, column, ScoreOf(s, field), WizardValueOr(s.field_confidence, field));
  }
  if (!s.send_time_column.empty()) {
    line("시간", "send_time_column", s.send_time_column, s.send_time_score, s.send_time_confidence);
  }
  p.Print("\n");
  if (p.Confirm("매핑을 수정하시겠습니까?", false)) EditFieldMap(p, s);
  p.Print("\n  상태값 설정:\n");
  auto& sv = s.status_values;
  sv.pending = p.ReadString("pending", sv.pending);
  sv.claimed = p.ReadString("claimed", sv.claimed);
  sv.sent = p.ReadString("sent", sv.sent);
  sv.done = p.ReadString("done", sv.done);
  sv.failed = p.ReadString("failed", sv.failed);
  if (!s.msg_type_values.empty()) {
    p.Print("\n  msg_type 값:\n");
    for (const auto& [key, value] : s.msg_type_values) p.Print(fmt::format("    {} = {}\n", PadRight(key, 20), value));
    if (p.Confirm("msg_type 값을 수정하시겠습니까?", false)) {
      // value refers into the map, so the answer is stored in place; keys can be neither added nor
      // removed here.
      for (auto& [key, value] : s.msg_type_values) value = p.ReadString(key, value);
    }
  }
  p.Result(true, "매핑 설정 완료");
}

// A where_extra must pass the configuration's own check; a refused one is
// asked for again. An empty line, like closed input, leaves it unset.
std::string ReadWhereExtra(Prompter& p) {
  for (;;) {
    std::string where = p.ReadString("추가 WHERE 조건 (빈값=없음)", "");
    auto st = config::ValidateWhereExtra(where);
    if (st) return where;
    p.Result(false, fmt::format("WHERE 조건 거부: {}", st.error().Message()));
  }
}

// Takes all answers first, then builds the config and prints its values rather than the raw
// answers, so the defaults and limits applied on the way are visible before saving. Declining the
// save returns an error, which RunSetup turns into exit code 1.
base::Status StepSettings(Prompter& p, const config::Config& base_cfg, const TableSuggestion& s,
                          const std::string& output) {
  p.StepHeader(5, 5, "운영 설정");
  const std::string agent_id = p.ReadString("Agent ID", DefaultAgentID(s.table.name));
  const std::string interval_text = p.ReadString("폴링 주기", "1s");
  const int64_t batch = p.ReadInt("배치 크기", 100);
  const std::string where = ReadWhereExtra(p);

  // Has to precede the assignments below, so that the operator's answers replace whatever the base
  // config or the suggestion supplied for the same fields.
  config::Config c = onboarding::BuildRuntimeConfig(&base_cfg, s);
  c.agent_id = agent_id;
  auto interval = base::ParseDuration(interval_text);
  // An interval that does not parse, such as "abc", becomes one second instead of an error; the
  // summary shows the value in force.
  c.poll_interval = interval ? *interval : std::chrono::seconds(1);
  // Clamped before narrowing: 5000000000 becomes 2147483647 instead of wrapping.
  c.batch_size = static_cast<int>(std::clamp<int64_t>(batch, INT32_MIN, INT32_MAX));
  c.where_extra = where;
  // Zero is taken as not set and replaced by 32; other values are kept. The same goes for the
  // report workers.
  if (c.send_concurrency == 0) c.send_concurrency = 32;
  if (c.report_concurrency == 0) c.report_concurrency = 32;

  p.Print("\n  === 설정 요약 ===\n");
  p.Print(fmt::format("  Agent ID:      {}\n", c.agent_id));
  p.Print(fmt::format("  GW:            {}:{}\n", c.gateway.host, c.gateway.port));
  p.Print(
      fmt::format("  DB:            {}@{}:{}/{}\n", c.source.db_type, c.source.host, c.source.port, c.source.database));
  p.Print(fmt::format("  테이블:         {}\n", c.table));
  p.Print(fmt::format("  폴링 주기:      {}\n", base::FormatDuration(c.poll_interval)));
  p.Print(fmt::format("  배치 크기:      {}\n", c.batch_size));
  p.Print(fmt::format("  Send worker:    {}\n", c.send_concurrency));
  p.Print(fmt::format("  Report worker:  {}\n", c.report_concurrency));
  if (!c.where_extra.empty()) p.Print(fmt::format("  WHERE 조건:    {}\n", c.where_extra));
  p.Print(fmt::format("  출력 파일:      {}\n\n", output));
  p.Print("  필드 매핑:\n");
  for (const auto& [field, column] : c.field_map) p.Print(fmt::format("    {} -> {}\n", PadRight(field, 18), column));
  const auto& sv = c.status_values;
  p.Print(fmt::format("\n  상태값: pending={} claimed={} sent={} done={} failed={}\n\n", sv.pending, sv.claimed,
                      sv.sent, sv.done, sv.failed));
  if (!p.Confirm("설정을 저장하시겠습니까?", true)) return base::Fail(base::NewError("사용자가 저장을 취소했습니다"));
  // Owner-only mode, as the configuration is where the gateway token and the database password
  // belong.
  if (auto st = onboarding::WriteFileInPlace(output, config::EncodeYAML(c), 0600); !st) {
    return base::Fail(base::Wrap(st.error(), "파일 저장 실패"));
  }
  p.Print("\n");
  p.Result(true, fmt::format("설정 파일 저장 완료: {}", output));
  p.Print("\n  다음 단계:\n");
  p.Print("    agent run                        # Agent 실행\n");
  p.Print(fmt::format("    AGENT_CONFIG={} agent run   # 설정 파일 지정\n\n", output));
  return base::Ok();
}

}  // namespace

int DBDefaultPort(std::string_view db_type) {
  const std::string t = base::ToLowerASCII(db_type);
  if (t == "mssql") return 1433;
  if (t == "oracle") return 1521;
  if (t == "postgres") return 5432;
  return 3306;
}

std::string DefaultAgentID(std::string_view table_name) { return onboarding::DefaultDraftAgentID(table_name); }

base::Status DialTCP(const std::string& host, int port, base::Duration timeout) {
  const std::string addr = DialAddress(host, port);
  // Fixed before the lookup and shared by all addresses: the time spent resolving, and on an
  // address that does not answer, is taken from those that follow.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::Errorf("dial tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, ::freeaddrinfo);
  // Survives only if the address list is empty; otherwise err ends up as the error of the last
  // address tried, which is the one reported.
  int err = ENOENT;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    err = ConnectOnce(ai, deadline);
    if (err == 0) return base::Ok();
    // A timeout ends the search, since the deadline is common to all addresses. Other errors move
    // on to the next one, as when a name's IPv6 address refuses and its IPv4 address accepts.
    if (err == ETIMEDOUT) return base::Fail(base::Errorf("dial tcp {}: i/o timeout", addr));
  }
  return base::Fail(base::Errorf("dial tcp {}: connect: {}", addr, base::ErrnoText(err)));
}

base::Status Wizard::Run() {
  PrintBanner(p_);
  StepGateway(p_, cfg_);
  auto db = StepDatabase(p_, cfg_);
  if (!db) return base::Fail(base::Wrap(db.error(), "Step 2 (DB) 실패"));
  // The handle lives until the run ends, whatever the outcome.
  struct Closer {
    db::SourceDB& db;
    // closer is declared after db and so destroyed before it, which means Close() runs while the
    // object still exists, on the early returns too.
    ~Closer() { (void)db.Close(); }
  } closer{**db};
  auto s = StepTable(p_, cfg_, **db);
  if (!s) return base::Fail(base::Wrap(s.error(), "Step 3 (테이블) 실패"));
  // This step reports no failure; it only alters the suggestion that step 5 combines with cfg_.
  StepMapping(p_, *s);
  if (auto st = StepSettings(p_, cfg_, *s, output_); !st)
    return base::Fail(base::Wrap(st.error(), "Step 5 (설정) 실패"));
  return base::Ok();
}

// Returns 0 after a saved file or a help request, 1 when the wizard fails and 2 for flags that do
// not parse. The dialogue goes to out, the final error to err.
int RunSetup(const std::vector<std::string>& args, std::istream& in, int in_fd, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("setup");
  fs.SetOutput(&out);
  std::string output;
  fs.String("output", &output, "agent-config.yaml", "생성할 설정 파일 경로");
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
  // An output flag given as an empty string falls back to the default name too.
  if (output.empty()) output = "agent-config.yaml";
  Prompter p(in, out, in_fd);
  // w keeps a reference to p, so p has to be declared first and destroyed last.
  Wizard w(p, output);
  auto st = w.Run();
  // Flushed before the error is written, so the dialogue comes first when both streams share a
  // terminal.
  out.flush();
  if (!st) {
    err << fmt::format("Setup 실패: {}\n", st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace agentx::setup
