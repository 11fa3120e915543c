/*
 * Provides the doctor command: it parses flags, loads the configuration, runs the checks and
 * prints the report. RunDoctor does the work in that order and passes the result to Print, which
 * uses DisplayName for readable check names. The exit code is 0 without failures or for help, 1
 * when the configuration does not load or a check fails, and 2 for bad arguments.
 */
#include "agentx/doctor/doctor.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::doctor {

// Translates the part before a "[" and keeps the rest, so "DryRun[a]" becomes "조회 시험[a]". A name
// without an entry is returned unchanged, suffix included.
std::string DisplayName(std::string_view name) {
  // std::less<> lets find take a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"Config", "설정 파일"},
      {"ConfigValues", "설정 값"},
      {"ConfigDir", "설정 디렉터리"},
      {"LogDir", "로그 디렉터리"},
      {"Sources", "소스 구성"},
      {"FieldMap", "컬럼 매핑"},
      {"StatusValues", "상태값"},
      {"StatePolicy", "상태 갱신 방식"},
      {"MsgTypeValues", "메시지 유형"},
      {"SendTime", "예약발송 시간"},
      {"GatewayToken", "접속 토큰"},
      {"Gateway", "게이트웨이 연결"},
      {"DB", "데이터베이스"},
      {"DBClock", "데이터베이스 시각"},
      {"RuntimeWrite", "쓰기 권한"},
      {"DryRun", "조회 시험"},
      {"ClaimedRows", "claimed 잔류 row"},
  };
  std::string_view base = name, suffix;
  const size_t bracket = name.find('[');
  // A bracket at position 0 leaves no base name, so such a name is looked up whole.
  if (bracket != std::string_view::npos && bracket > 0) {
    base = name.substr(0, bracket);
    suffix = name.substr(bracket);
  }
  auto it = kNames.find(base);
  if (it == kNames.end()) return std::string(name);
  return it->second + std::string(suffix);
}

void Print(std::ostream& out, const config::Config& cfg, const Result& r) {
  const std::string rule(43, '=');
  out << rule << "\n  Kvel Agent doctor\n" << rule << "\n";
  out << fmt::format("  Agent ID : {}\n  Gateway  : {}:{}\n  Source   : {}@{}:{}/{}\n  Table    : {}\n\n", cfg.agent_id,
                     cfg.gateway.host, cfg.gateway.port, cfg.source.db_type, cfg.source.host, cfg.source.port,
                     cfg.source.database, cfg.table);
  for (const auto& c : r.checks) {
    // Driver texts may span lines (libpq adds a tab-indented hint); each
    // check keeps to its two lines.
    out << fmt::format("[{}] {}: {}\n", c.status, DisplayName(c.name), base::OneLine(c.message));
    // A blank detail prints no second line.
    if (!base::TrimSpace(c.detail).empty()) out << "       " << base::OneLine(c.detail) << "\n";
  }
  auto counts = r.Counts();
  out << fmt::format("\nSummary: PASS={} WARN={} FAIL={}\n", counts["PASS"], counts["WARN"], counts["FAIL"]);
}

int RunDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("doctor");
  fs.SetOutput(&out);
  std::string path, timeout_text, log_dir;
  int64_t dry_run_limit = 10;
  bool skip_gateway = false, check_write = false;
  fs.String("config", &path, "agent-config.yaml", "점검할 설정 파일 경로");
  fs.String("timeout", &timeout_text, "5s", "GW/DB 점검 timeout");
  fs.Int("dry-run-limit", &dry_run_limit, 10, "dry-run으로 조회할 pending row 수");
  fs.Bool("skip-gateway", &skip_gateway, false, "GW TCP 연결 확인 생략");
  fs.Bool("check-runtime-write", &check_write, false, "트랜잭션 rollback 기반 런타임 UPDATE 권한 점검 수행");
  fs.String("log-dir", &log_dir, "", "서비스 로그 디렉터리 쓰기 권한 점검 경로");
  // Asking for help is a success; other parse errors return 2.
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
  auto timeout = base::ParseDuration(timeout_text);
  if (!timeout) {
    err << fmt::format("timeout 파싱 실패: {}\n", timeout.error().Message());
    return 2;
  }
  // Loading and validation are separate steps: a file that loads but does not validate still goes
  // through the checks.
  auto cfg = config::LoadPartial(path);
  if (!cfg) {
    err << fmt::format("doctor 설정 로드 실패: {}\n", cfg.error().Message());
    return 1;
  }
  CheckOptions o;
  // The validation error travels in the options, so the run can take it into account instead of
  // stopping here.
  if (auto valid = cfg->Validate(); !valid) o.config_error = valid.error();
  o.timeout = *timeout;
  // Clamped before narrowing, so 3000000000 becomes 2147483647 and does not wrap to a negative
  // number.
  o.dry_run_limit = static_cast<int>(std::clamp<int64_t>(dry_run_limit, INT32_MIN, INT32_MAX));
  o.skip_gateway = skip_gateway;
  o.check_runtime_write = check_write;
  o.log_dir = log_dir;
  // One budget for the whole run: the parsed time-out plus 5 seconds.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(),
                        std::chrono::duration_cast<base::Clock::duration>(*timeout + std::chrono::seconds(5)));
  Result r = Run(ctx, *cfg, path, o);
  cancel();
  Print(out, *cfg, r);
  out.flush();
  // Warnings alone still exit with 0.
  return r.HasFail() ? 1 : 0;
}

}  // namespace agentx::doctor
