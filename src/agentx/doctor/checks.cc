/*
 * Runs the doctor's checks in a fixed order and gathers their findings into one Result. Run fills
 * in default options, builds a collector that appends to the Result, and hands it to one check
 * function after another. Checks on the config file, local directories and gateway token run once,
 * while those on the field map, status values, state policy, message types and send time run for
 * each source profile. The check functions return nothing: a problem becomes a WARN or FAIL entry
 * and the run goes on. Directory checks go through a shared probe that creates and removes a real
 * file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agentx/dbutil/dialect.h"
#include "agentx/doctor/internal.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::doctor {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Keeps the first occurrence of each item in its original order, so the report lists keys in the
// order they were found.
std::vector<std::string> Unique(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  }
  return out;
}

bool IsPlaceholder(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  // The size test comes first because size() - 2 would wrap around for a shorter text and make
  // substr throw. The two ends may overlap: "__PENDING__" is a placeholder, and so is a bare "__".
  return t.size() >= 2 && t.substr(0, 2) == "__" && t.substr(t.size() - 2) == "__";
}

// An absent key reads as an empty string, so callers treat it the same as a key set to a blank
// value.
std::string MapValue(const config::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

void CheckConfigPath(const std::string& path, const Collector& add) {
  if (Blank(path)) {
    add(kWarn, "Config", "config 경로가 비어 있습니다", "기본 agent-config.yaml을 사용 중인지 확인하십시오");
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    add(kFail, "Config", "config 파일을 찾을 수 없습니다", base::PathError("stat", path, errno).Message());
    return;
  }
  add(kPass, "Config", "config 파일을 읽을 수 있습니다", path);
}

void CheckConfigValidation(const CheckOptions& o, const Collector& add) {
  // The validation error was found by the caller and comes in through the options; nothing is
  // validated again here.
  if (o.config_error) {
    add(kFail, "ConfigValues", "설정에 채워야 할 값이 남아 있습니다", DiagnoseConfigError(o.config_error->Message()));
  } else {
    add(kPass, "ConfigValues", "설정 값 검증을 통과했습니다", "");
  }
}

void CheckLocalRuntimePaths(const std::string& path, const CheckOptions& o, const Collector& add) {
  // A blank path has already been warned about by CheckConfigPath, so the directory check is left
  // out instead of reporting it twice.
  if (!Blank(path)) {
    const std::string dir = base::Dir(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      add(kWarn, "ConfigDir", "config 디렉터리 확인 실패", base::PathError("stat", dir, errno).Message());
    } else if (!S_ISDIR(st.st_mode)) {
      add(kWarn, "ConfigDir", "config 경로의 상위가 디렉터리가 아닙니다", dir);
    } else {
      add(kPass, "ConfigDir", "config 디렉터리를 확인했습니다", dir);
    }
  }
  const std::string log_dir = Trimmed(o.log_dir);
  if (log_dir.empty()) {
    add(kWarn, "LogDir", "로그 디렉터리 점검을 건너뛰었습니다",
        "--log-dir를 지정하면 서비스 로그 경로 쓰기 권한을 확인합니다");
    return;
  }
  struct stat st {};
  // A missing log directory is only a WARN, while a path that exists but is no directory is a
  // FAIL.
  if (::stat(log_dir.c_str(), &st) != 0) {
    add(kWarn, "LogDir", "로그 디렉터리를 찾을 수 없습니다", base::PathError("stat", log_dir, errno).Message());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    add(kFail, "LogDir", "로그 경로가 디렉터리가 아닙니다", log_dir);
    return;
  }
  // Creating a file tests what the service really needs; mode bits alone would miss a read-only
  // mount, for example.
  auto probe = ProbeDirWritable(log_dir);
  if (probe) {
    // The cleanup error must be tested before the general failure: it means the write itself
    // worked and just the probe file was left behind, which deserves a WARN and not a FAIL.
    add(kPass, "LogDir", "로그 디렉터리 쓰기 권한을 확인했습니다", log_dir);
  } else if (probe.error().As<ProbeCleanupError>()) {
    add(kWarn, "LogDir", "로그 디렉터리 쓰기는 가능하지만 확인용 파일 삭제에 실패했습니다", probe.error().Message());
  } else {
    add(kFail, "LogDir", "로그 디렉터리에 쓸 수 없습니다", probe.error().Message());
  }
}

std::vector<std::string> RequiredFields(const config::Config& c) {
  std::vector<std::string> f = {"seq", "status", "phone", "callback", "message"};
  // A fixed message type makes the column unnecessary. With static_msg_type "sms" five fields are
  // required, with a blank one six.
  if (Blank(c.static_msg_type)) f.push_back("msg_type");
  return f;
}

void CheckFieldMap(const config::Config& c, const Collector& add) {
  const auto required = RequiredFields(c);
  std::vector<std::string> missing;
  for (const auto& f : required) {
    if (Blank(MapValue(c.field_map, f))) missing.push_back(f);
  }
  if (!missing.empty()) {
    add(kFail, "FieldMap", "필수 field_map 누락", JoinList(missing));
  } else {
    add(kPass, "FieldMap", "필수 field_map이 모두 설정되어 있습니다", JoinList(required));
  }
}

// A status value is unsettled when it is blank or still a "__...__" placeholder. The keys are
// collected in lifecycle order, so one FAIL names them all.
void CheckStatusValues(const config::Config& c, const Collector& add) {
  const auto& s = c.status_values;
  std::vector<std::string> unsettled;
  for (const auto& [key, value] :
       std::initializer_list<std::pair<const char*, const std::string*>>{{"pending", &s.pending},
                                                                         {"claimed", &s.claimed},
                                                                         {"sent", &s.sent},
                                                                         {"done", &s.done},
                                                                         {"failed", &s.failed}}) {
    if (Blank(*value) || IsPlaceholder(*value)) unsettled.push_back(key);
  }
  if (!unsettled.empty()) {
    add(kFail, "StatusValues", "상태값이 확정되지 않았습니다", JoinList(unsettled));
  } else {
    add(kPass, "StatusValues", "pending/claimed/sent/done/failed 상태값이 확정되어 있습니다", "");
  }
}

// Tests the directory that will hold the journal, not the journal file, which may not exist yet.
// Missing directories are created with access for the owner alone and stay in place afterwards.
base::Status ProbeJournalPath(const std::string& journal_path) {
  const std::string dir = base::Dir(journal_path);
  // The current directory needs no creating, so it goes straight to the probe.
  if (dir == ".") return ProbeDirWritable(".");
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  return ProbeDirWritable(dir);
}

void CheckStatePolicy(const config::Config& c, const Collector& add) {
  // Surrounding blanks are ignored but case counts, so "Transition_Column" ends in the unsupported
  // branch at the bottom, as does an empty mode.
  const std::string mode = Trimmed(c.state_policy.mode);
  if (mode == "transition_column") {
    add(kPass, "StatePolicy", "transition_column 모드입니다",
        "Agent가 status 컬럼을 claimed/sent/done/failed 단계로 갱신합니다");
    return;
  }
  // These two modes depend on the journal to avoid picking up a row twice, so a blank or
  // unwritable path is a FAIL. Their findings are named StateJournal, while the others here are
  // named StatePolicy.
  if (mode == "final_result_only" || mode == "external_journal") {
    if (Blank(c.state_policy.journal_path)) {
      add(kFail, "StateJournal", "journal_path가 비어 있습니다",
          "final_result_only/external_journal 모드는 중복 pickup 방지를 위해 journal_path가 필수입니다");
      return;
    }
    if (auto st = ProbeJournalPath(c.state_policy.journal_path); !st) {
      add(kFail, "StateJournal", "journal 경로에 쓸 수 없습니다", st.error().Message());
      return;
    }
    add(kPass, "StateJournal", "final_result_only/external_journal journal 경로 쓰기 권한을 확인했습니다",
        fmt::format("mode={} path={} compact_every={}", mode, c.state_policy.journal_path,
                    c.state_policy.journal_compact_every));
    return;
  }
  add(kFail, "StatePolicy", "지원하지 않는 state_policy.mode입니다", mode);
}

void CheckMsgTypeValues(const config::Config& c, const Collector& add) {
  // A fixed type overrides the value table, so msg_type_values is not looked at once
  // static_msg_type is set.
  if (!Blank(c.static_msg_type)) {
    const std::string key = config::NormalizeMsgTypeKey(c.static_msg_type);
    if (config::IsStandardMsgTypeKey(key)) {
      add(kPass, "MsgTypeValues", "static_msg_type으로 메시지 타입을 고정합니다", "static_msg_type=" + key);
    } else {
      add(kFail, "MsgTypeValues", "static_msg_type이 지원되지 않습니다", Trimmed(c.static_msg_type));
    }
    return;
  }
  if (c.msg_type_values.empty()) {
    add(kFail, "MsgTypeValues", "msg_type_values가 비어 있습니다",
        "고객사 msg_type 값을 표준 sms/lms/mms/kakao_* 타입으로 명시해야 합니다");
    return;
  }
  std::vector<std::string> unsettled, unknown;
  // The three basic types are looked up by name so that an absent key is noticed too; walking the
  // map could not show what is not in it.
  for (const char* k : {"sms", "lms", "mms"}) {
    const std::string v = MapValue(c.msg_type_values, k);
    if (Blank(v) || IsPlaceholder(v)) unsettled.push_back(k);
  }
  // This pass covers the remaining keys, such as the kakao_ ones. A key like sms with the value
  // "__SMS__" is caught by both loops, which is why the list goes through Unique before it is
  // shown.
  for (const auto& [k, v] : c.msg_type_values) {
    if (IsPlaceholder(v)) unsettled.push_back(k);
    if (!config::IsStandardMsgTypeKey(config::NormalizeMsgTypeKey(k))) unknown.push_back(k);
  }
  // An unknown key outranks unsettled values: when both exist, one FAIL names the unknown keys and
  // the unsettled ones are not listed.
  if (!unknown.empty()) {
    add(kFail, "MsgTypeValues", "지원하지 않는 표준 msg_type key가 있습니다", JoinList(Unique(unknown)));
  } else if (!unsettled.empty()) {
    add(kWarn, "MsgTypeValues", "일부 메시지 타입 값이 미확정입니다", JoinList(Unique(unsettled)));
  } else {
    add(kPass, "MsgTypeValues", "메시지 타입 값이 설정되어 있습니다", "");
  }
}

void CheckSendTime(const config::Config& c, const Collector& add) {
  if (!Blank(c.send_time_column)) {
    // The detail shows the condition with the current-time expression of the profile's own
    // database type.
    add(kPass, "SendTime", "예약발송 시간 조건을 사용할 수 있습니다",
        fmt::format("{} <= {}", c.send_time_column, dbutil::NewDialect(c.source.db_type).NowExpr()));
  } else {
    add(kWarn, "SendTime", "예약발송 시간 컬럼이 설정되지 않았습니다",
        "즉시 발송 전용 테이블이면 허용 가능하지만 데이터베이스 서버의 시간 기준을 확인하십시오");
  }
}

void CheckGatewayToken(const config::Config& c, const Collector& add) {
  if (!Blank(c.gateway.token)) {
    // Reports just the length, so the token does not end up in the report. The size is taken
    // before trimming: a token of 20 characters with one trailing blank shows length=21, which
    // helps to spot a stray blank.
    add(kPass, "GatewayToken", "gateway.token이 설정되어 있습니다", fmt::format("length={}", c.gateway.token.size()));
  } else {
    add(kFail, "GatewayToken", "gateway.token이 비어 있습니다", "Agent 인증 토큰을 설정하십시오");
  }
}

}  // namespace

std::map<std::string, int> Result::Counts() const {
  // The three statuses start at 0 so that a reader finds each of them even when no check ended
  // that way.
  std::map<std::string, int> m = {{std::string(kPass), 0}, {std::string(kWarn), 0}, {std::string(kFail), 0}};
  for (const auto& c : checks) ++m[c.status];
  return m;
}

bool Result::HasFail() const {
  return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.status == kFail; });
}

// Keeps the original message in front and appends a remedy when a known key name occurs in it. The
// first match wins, so a message naming both keys gets the sender key remedy; a message with
// neither comes back unchanged.
std::string DiagnoseConfigError(std::string_view message) {
  std::string m(message);
  if (m.find("kakao_sender_key") != std::string::npos) {
    return m + std::string(kRemedy) +
           "카카오 발신프로필 키가 들어 있는 DB 컬럼명을 field_map.kakao_sender_key 에 적으십시오. 카카오를 쓰지 "
           "않는다면 "
           "msg_type_values 의 kakao_ 항목을 지우십시오.";
  }
  if (m.find("kakao_template") != std::string::npos) {
    return m + std::string(kRemedy) +
           "템플릿 코드가 들어 있는 DB 컬럼명을 field_map.kakao_template 에 적으십시오. 알림톡과 브랜드메시지 "
           "기본형에만 "
           "필요합니다.";
  }
  return m;
}

// Proves that a directory is writable by creating, writing, closing and removing a uniquely named
// file. A failure to remove it carries a ProbeCleanupError payload, which lets callers tell it
// from a failure to write.
base::Status ProbeDirWritable(const std::string& dir) {
  std::string tmpl = base::Join({dir, ".kvel-agent-write-XXXXXX"});
  if (dir == ".") tmpl = "./.kvel-agent-write-XXXXXX";
  // mkstemp replaces the XXXXXX in tmpl with the name it chose, so the unlink and the error texts
  // below refer to the real file.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::PathError("open", tmpl, errno));
  // Errors are stored instead of returned at once, so that a failed write still closes the
  // descriptor and removes the file. The earliest one is reported: write, then close, then remove.
  std::optional<base::Error> write_err, close_err, remove_err;
  if (::write(fd, "ok\n", 3) != 3) write_err = base::PathError("write", tmpl, errno);
  if (::close(fd) != 0) close_err = base::PathError("close", tmpl, errno);
  if (::unlink(tmpl.c_str()) != 0) remove_err = base::PathError("remove", tmpl, errno);
  if (write_err) return base::Fail(*write_err);
  if (close_err) return base::Fail(*close_err);
  if (remove_err) {
    return base::Fail(base::Error::WithPayload(remove_err->Message(), ProbeCleanupError{}, *remove_err));
  }
  return base::Ok();
}

// Wraps the collector so that check names carry the profile, for example "FieldMap" becomes
// "FieldMap[a]" for source_id "a". Without an id the names stay plain.
Collector ForProfile(const Collector& add, const config::Config& profile) {
  const std::string id = Trimmed(profile.source_id);
  if (id.empty()) return add;
  // add and id are captured by value because the returned collector outlives this call.
  return [add, id](std::string_view status, std::string name, std::string message, std::string detail) {
    add(status, name + "[" + id + "]", std::move(message), std::move(detail));
  };
}

Result Run(const base::Context& ctx, const config::Config& cfg, const std::string& config_path, CheckOptions o) {
  // Zero and negative options mean "not set". The options came in by value, so filling them in
  // does not touch the caller's copy.
  if (o.timeout <= base::Duration::zero()) o.timeout = std::chrono::seconds(5);
  if (o.dry_run_limit <= 0) o.dry_run_limit = 10;
  if (o.max_clock_skew <= base::Duration::zero()) o.max_clock_skew = std::chrono::minutes(5);
  Result r;
  // Holds r by reference, so the collector must not be called after Run has returned. Entries keep
  // the order of the calls.
  Collector add = [&r](std::string_view status, std::string name, std::string message, std::string detail) {
    r.checks.push_back({std::move(name), std::string(status), std::move(message), std::move(detail)});
  };

  CheckConfigPath(config_path, add);
  CheckConfigValidation(o, add);
  CheckLocalRuntimePaths(config_path, o, add);

  std::vector<config::Config> profiles;
  if (auto expanded = cfg.SourceConfigs()) {
    profiles = std::move(*expanded);
  } else {
    add(kFail, "Sources", "sources 설정을 펼칠 수 없습니다", expanded.error().Message());
    // With the sources not expandable, the top-level config stands in as a single profile so that
    // the profile checks still report what they can.
    profiles = {cfg};
  }
  for (const auto& p : profiles) {
    Collector padd = ForProfile(add, p);
    CheckFieldMap(p, padd);
    CheckStatusValues(p, padd);
    CheckStatePolicy(p, padd);
    CheckMsgTypeValues(p, padd);
    CheckSendTime(p, padd);
  }
  CheckGatewayToken(cfg, add);
  CheckGateway(ctx, cfg, add, o);
  CheckDBAndDryRun(ctx, cfg, add, o);
  CheckRuntimeNotes(cfg, add);
  return r;
}

}  // namespace agentx::doctor
