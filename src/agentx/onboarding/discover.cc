/*
 * Turns flags and an optional settings file into a report on candidate tables and, on request, a
 * bundle file and a draft configuration. RunDiscover drives the steps in a fixed order: load,
 * override, validate, connect, explore, then build the outputs. The helpers hand failures back as
 * Result or Status values, and RunDiscover turns them into a message and an exit status. Both
 * outputs come from the same merged configuration and the same chosen suggestion, which keeps
 * their table and mapping in step.
 */
#include "agentx/onboarding/discover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agentx/db/source_db.h"
#include "agentx/onboarding/bundle.h"
#include "agentx/onboarding/explorer.h"
#include "agentx/onboarding/tokens.h"
#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::onboarding {
namespace {

// A missing key reads as empty text, so the reports can print an unmapped field as "status="
// without a check at each use.
std::string ValueOr(const StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Closes the database handle on every way out of the command.
class CloseOnExit {
 public:
  // Keeps only a reference, so the handle's owner has to be declared before this object and
  // outlive it.
  explicit CloseOnExit(db::SourceDB& db) : db_(db) {}
  // The result is dropped because a destructor has no way to return it and the command's exit
  // status is already settled.
  ~CloseOnExit() { (void)db_.Close(); }
  // A copy would close the same handle a second time.
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  db::SourceDB& db_;
};

}  // namespace

// The flag set keeps the addresses of these members, so the record must stay where it is until
// Parse has run. The empty and zero defaults later mean "not given".
void DiscoveryOverrides::Define(base::FlagSet& fs) {
  fs.String("agent-id", &agent_id, "", "생성할 agent_id");
  fs.String("gw-host", &gw_host, "", "GW 호스트");
  fs.Int("gw-port", &gw_port, 0, "GW 포트");
  fs.String("gw-token", &gw_token, "", "GW 인증 토큰");
  fs.String("db-type", &db_type, "", "DB 타입");
  fs.String("host", &host, "", "DB 호스트");
  fs.Int("port", &port, 0, "DB 포트");
  fs.String("database", &database, "", "DB 이름");
  fs.String("username", &username, "", "DB 사용자");
  fs.String("password", &password, "", "DB 비밀번호");
}

base::Result<config::Config> LoadDiscoveryConfig(const std::string& path) {
  if (base::TrimSpace(path).empty()) {
    config::Config c;
    c.gateway.port = 9090;
    return c;
  }
  return config::LoadPartial(path);
}

// An empty flag cannot clear a value from the file. The test is for empty, not blank: --host " "
// does replace the file's host, and ValidateDiscoverySource then refuses it.
void MergeDiscoveryOverrides(config::Config& cfg, const DiscoveryOverrides& o) {
  auto set_text = [](std::string& target, const std::string& v) {
    if (!v.empty()) target = v;
  };
  set_text(cfg.agent_id, o.agent_id);
  set_text(cfg.gateway.host, o.gw_host);
  set_text(cfg.gateway.token, o.gw_token);
  set_text(cfg.source.db_type, o.db_type);
  set_text(cfg.source.host, o.host);
  set_text(cfg.source.database, o.database);
  set_text(cfg.source.username, o.username);
  set_text(cfg.source.password, o.password);
  // A port past int's range is held at its end, as the YAML reader does.
  auto clamp = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); };
  if (o.gw_port > 0) cfg.gateway.port = clamp(o.gw_port);
  if (o.port > 0) cfg.source.port = clamp(o.port);
  // Comes after the flag so that 9090 fills in only when neither the file nor the flag gave a
  // port. The source port gets no default here and may stay 0.
  if (cfg.gateway.port == 0) cfg.gateway.port = 9090;
}

// Values of blanks only count as missing. The first gap ends the check, so with all three missing
// the message names just db_type; port, username and password are not looked at.
base::Status ValidateDiscoverySource(const config::SourceConfig& src) {
  if (base::TrimSpace(src.db_type).empty()) return base::Fail(base::NewError("source.db_type 또는 --db-type 필수"));
  if (base::TrimSpace(src.host).empty()) return base::Fail(base::NewError("source.host 또는 --host 필수"));
  if (base::TrimSpace(src.database).empty()) {
    return base::Fail(base::NewError("source.database 또는 --database 필수"));
  }
  return base::Ok();
}

base::Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  // `mode` matters only when O_CREAT makes a new file, and the process umask can still take bits
  // away from it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  size_t off = 0;
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
  // from offset 4. Empty data skips the loop and leaves an empty file.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // An interrupted call wrote nothing, so `off` is still right and the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and hide the real cause.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

base::Status WriteSuggestedConfig(const std::string& path, const config::Config& cfg) {
  return WriteFileInPlace(path, config::EncodeYAML(cfg, 4), 0600);
}

base::Status WritePrettyJSON(const std::string& path, const base::JSONWriter& value) {
  // Encoded before the file is opened, so a value that cannot be encoded leaves an existing file
  // untouched.
  auto text = value.Indented();
  if (!text) return base::Fail(text.error());
  return WriteFileInPlace(path, *text, 0644);
}

std::string PadRight(std::string_view value, size_t width) {
  std::string out(value);
  const size_t n = base::RuneCount(value);
  // Guards the unsigned subtraction; a value at or past the width is returned whole, not cut.
  // Counting code points means a four-syllable Korean name padded to 20 gets 16 blanks, although
  // it takes 12 bytes in UTF-8.
  if (n < width) out.append(width - n, ' ');
  return out;
}

void PrintSuggestionList(std::ostream& out, const std::vector<TableSuggestion>& list, int64_t top) {
  int64_t n = top;
  // A `top` below 1 or beyond the list shows the whole list, so 0 with three suggestions prints
  // three.
  if (n < 1 || n > static_cast<int64_t>(list.size())) n = static_cast<int64_t>(list.size());
  out << "추천 테이블 후보\n";
  for (int64_t i = 0; i < n; ++i) {
    const TableSuggestion& s = list[static_cast<size_t>(i)];
    const StringMap& m = s.field_map;
    out << fmt::format("{}. {}  score={}  coverage={}/6\n", i + 1, s.full_name, s.score, s.coverage);
    out << fmt::format("   필수 매핑: seq={} status={} msg_type={} phone={} callback={} message={}\n",
                       ValueOr(m, "seq"), ValueOr(m, "status"), ValueOr(m, "msg_type"), ValueOr(m, "phone"),
                       ValueOr(m, "callback"), ValueOr(m, "message"));
  }
}

void PrintSuggestionDetail(std::ostream& out, const TableSuggestion& s) {
  out << fmt::format("분석 테이블: {}\n커버리지: {}/6\n", s.full_name, s.coverage);
  out << "field_map 추천:\n";
  for (const auto& [field, column] : s.field_map) {
    out << fmt::format("  {} -> {}", PadRight(field, 20), column);
    auto score = s.field_scores.find(field);
    // A mapping with no score, or a score of zero or less, is printed without the bracketed part.
    if (score != s.field_scores.end() && score->second > 0) {
      out << fmt::format(" (score={}, confidence={}", score->second, ValueOr(s.field_confidence, field));
      if (std::string reason = ValueOr(s.field_reasons, field); !reason.empty()) out << ", reason=" << reason;
      out << ")";
    }
    out << "\n";
  }
  if (!s.send_time_column.empty()) {
    out << fmt::format("send_time_column -> {} (score={}, confidence={}, reason={})\n", s.send_time_column,
                       s.send_time_score, s.send_time_confidence, s.send_time_reason);
  }
  if (!s.incremental_column.empty()) {
    out << fmt::format("incremental_column -> {} (score={}, confidence={}, reason={})\n", s.incremental_column,
                       s.incremental_score, s.incremental_confidence, s.incremental_reason);
  }
  const auto& sv = s.status_values;
  out << "status_values 추천:\n";
  out << fmt::format("  pending={} claimed={} sent={} done={} failed={}\n", sv.pending, sv.claimed, sv.sent, sv.done,
                     sv.failed);
  out << "state_policy 추천:\n";
  out << fmt::format("  mode={} journal_path={} compact_every={}\n", s.state_policy.mode, s.state_policy.journal_path,
                     s.state_policy.journal_compact_every);
  // Like the other optional sections, this one is left out with its heading when empty; the
  // status, state and message-type headings are always printed.
  if (!s.result_policy.success_codes.empty()) {
    out << "result_policy 추천:\n";
    for (const auto& [code, value] : s.result_policy.success_codes) {
      out << fmt::format("  {} -> {}\n", PadRight(code, 20), value);
    }
  }
  if (!s.kakao_payload_map.empty()) {
    out << "kakao_payload_map 추천:\n";
    for (const auto& [key, column] : s.kakao_payload_map) out << fmt::format("  {} -> {}\n", PadRight(key, 24), column);
  }
  out << "msg_type_values 추천:\n";
  for (const auto& [key, code] : s.msg_type_values) out << fmt::format("  {} -> {}\n", PadRight(key, 20), code);
  if (!s.samples.empty()) {
    out << "샘플 값:\n";
    for (const auto& [column, values] : s.samples) out << fmt::format("  {}: {}\n", column, Join(values, ", "));
  }
}

base::log::Logger CommandLogger(std::shared_ptr<base::log::Sink> sink) {
  return base::log::Logger(std::move(sink), base::log::Level::kInfo);
}

int RunDiscover(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                std::shared_ptr<base::log::Sink> log_sink) {
  base::log::Logger logger = CommandLogger(std::move(log_sink));
  base::FlagSet fs("discover");
  fs.SetOutput(&out);
  std::string config_path, table, write_config, write_bundle;
  bool print_bundle = false;
  int64_t top = 10;
  DiscoveryOverrides o;
  fs.String("config", &config_path, "", "부분 설정 파일 경로");
  fs.String("table", &table, "", "분석할 특정 테이블명");
  fs.String("write-config", &write_config, "", "생성할 agent-config.yaml 경로");
  fs.Bool("print-install-bundle", &print_bundle, false, "설치 공통 계약 bundle JSON 출력");
  fs.String("write-install-bundle", &write_bundle, "", "생성할 설치 공통 계약 bundle JSON 경로");
  fs.Int("top", &top, 10, "표시할 후보 테이블 수");
  o.Define(fs);
  // Asking for help ends with status 0; any other parse error is wrong usage and gives 2.
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;

  auto cfg = LoadDiscoveryConfig(config_path);
  if (!cfg) {
    err << fmt::format("discovery 설정 로드 실패: {}\n", cfg.error().Message());
    return 1;
  }
  // Has to come before validation, since a flag may supply the host or database that the file
  // leaves out.
  MergeDiscoveryOverrides(*cfg, o);
  if (auto st = ValidateDiscoverySource(cfg->source); !st) {
    err << fmt::format("discovery 입력 오류: {}\n", st.error().Message());
    return 1;
  }
  out.flush();
  auto source = db::NewSourceDB(logger.With({{"component", "discover-db"}}), cfg->source);
  if (!source) {
    err << fmt::format("고객사 DB 연결 실패: {}\n", source.error().Message());
    return 1;
  }
  // Declared after `source`, so it is destroyed first and closes the handle while the object still
  // exists. From here on every return closes the database.
  CloseOnExit closer(**source);
  Explorer explorer{cfg->source, source->get()};
  // The thirty seconds cover the whole exploration, not each query. Connecting above is outside
  // this limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));

  TableSuggestion chosen;
  if (!base::TrimSpace(table).empty()) {
    auto s = explorer.InspectTable(ctx, table);
    // Called before the result is checked, so the timer is released on the failure path as well.
    cancel();
    if (!s) {
      err << fmt::format("테이블 분석 실패: {}\n", s.error().Message());
      return 1;
    }
    PrintSuggestionDetail(out, *s);
    chosen = std::move(*s);
  } else {
    auto list = explorer.Discover(ctx);
    cancel();
    if (!list) {
      err << fmt::format("스키마 탐색 실패: {}\n", list.error().Message());
      return 1;
    }
    if (list->empty()) {
      err << "분석 가능한 테이블을 찾지 못했습니다.\n";
      return 1;
    }
    // Prints before the move below, which takes the contents out of the first entry.
    PrintSuggestionList(out, *list, top);
    // The first entry is used whatever `top` was; that flag limits the display only. The empty
    // check above makes front() valid.
    chosen = std::move(list->front());
  }

  // The merged configuration is the base here, so values given as flags reach the bundle too.
  const InstallBundle bundle = BuildInstallBundle(&*cfg, cfg->source.db_type, chosen);
  // Filled once and used for both printing and the file, so the two texts differ only in the
  // newline added on output.
  base::JSONWriter w;
  WriteInstallBundle(w, bundle);
  if (print_bundle) {
    auto text = w.Indented();
    if (!text) {
      err << fmt::format("install bundle JSON 생성 실패: {}\n", text.error().Message());
      return 1;
    }
    out << *text << "\n";
  }
  if (!base::TrimSpace(write_bundle).empty()) {
    // A failure here returns before the configuration is written, so no draft is left without the
    // bundle that was asked for with it.
    if (auto st = WritePrettyJSON(write_bundle, w); !st) {
      err << fmt::format("install bundle 파일 생성 실패: {}\n", st.error().Message());
      return 1;
    }
    out << fmt::format("\ninstall bundle 파일 생성: {}\n", write_bundle);
  }
  if (!base::TrimSpace(write_config).empty()) {
    // Built from the same base and suggestion as the bundle. If this write fails, a bundle file
    // written above stays in place and the command still returns 1.
    if (auto st = WriteSuggestedConfig(write_config, BuildRuntimeConfig(&*cfg, chosen)); !st) {
      err << fmt::format("설정 파일 생성 실패: {}\n", st.error().Message());
      return 1;
    }
    out << fmt::format("\n초안 설정 파일 생성: {}\n", write_config);
  }
  out.flush();
  return 0;
}

}  // namespace agentx::onboarding
