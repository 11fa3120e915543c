// Configuration rules. They run in a fixed order and stop at the first
// broken one, whose message names the key to mend; the operator fixes the
// file one message at a time.
#include <chrono>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "agentx/config/config.h"
#include "agentx/config/sql_name.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::config {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

bool ValidateBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Status Failf(std::string msg) { return base::Fail(base::NewError(std::move(msg))); }

// Go's strings.ToUpper (simple mapping; invalid bytes become U+FFFD).
std::string ToUpperUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, i);
    // Advances by at least one byte, so the loop ends even if a decode reports no size.
    i += r.size > 0 ? r.size : 1;
    base::AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.rune))));
  }
  return out;
}

// Expects a normalized key. The three types that need a template code are also in this list, so
// they need both inputs.
bool NeedsSenderKey(std::string_view key) {
  for (std::string_view k : {"kakao_alim", "kakao_alim_image", "kakao_brand_basic", "kakao_friend",
                             "kakao_friend_image", "kakao_friend_wide", "kakao_brand_free"}) {
    if (key == k) return true;
  }
  return false;
}

bool NeedsTemplateCode(std::string_view key) {
  return key == "kakao_alim" || key == "kakao_alim_image" || key == "kakao_brand_basic";
}

// A key mapped to blank text counts as absent, which a plain contains() would not notice.
bool HasNonBlank(const StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && !ValidateBlank(it->second);
}

// The configuration supplies the Kakao input through a mapped column, the
// whole-payload column, or a payload map entry under one of the aliases.
bool HasKakaoInputField(const Config& c, const std::string& field, std::initializer_list<std::string_view> aliases) {
  if (HasNonBlank(c.field_map, field) || HasNonBlank(c.field_map, "kakao_payload")) return true;
  for (const auto& [key, column] : c.kakao_payload_map) {
    if (ValidateBlank(column)) continue;
    // Case and outer white space are ignored but underscores are not, so "sender_key" and
    // "senderKey" each need an alias.
    const std::string_view k = base::TrimSpace(key);
    for (std::string_view a : aliases) {
      if (base::EqualFold(k, a)) return true;
    }
  }
  return false;
}

// A static type stands alone: once it is set, the keys of msg_type_values no longer matter to the
// Kakao rules.
std::set<std::string> ConfiguredMsgTypeKeys(const Config& c) {
  const std::string stat = NormalizeMsgTypeKey(c.static_msg_type);
  if (!stat.empty()) return {stat};
  std::set<std::string> keys;
  for (const auto& [key, value] : c.msg_type_values) keys.insert(NormalizeMsgTypeKey(key));
  return keys;
}

// Message types come either from one static type or from the value map. With a static type set,
// the map is not examined at all.
base::Status ValidateMsgTypeConfig(const Config& c) {
  const std::string stat = NormalizeMsgTypeKey(c.static_msg_type);
  if (!stat.empty()) {
    if (!IsStandardMsgTypeKey(stat)) return Failf("static_msg_type 지원하지 않음: " + c.static_msg_type);
    return base::Ok();
  }
  if (c.msg_type_values.empty()) {
    return Failf("msg_type_values 필수: static_msg_type이 없으면 고객사 msg_type 값을 표준 타입으로 명시해야 함");
  }
  std::map<std::string, std::string> owner;  // customer value (trimmed, upper) -> standard key
  for (const auto& [key, value] : c.msg_type_values) {
    const std::string std_key = NormalizeMsgTypeKey(key);
    if (!IsStandardMsgTypeKey(std_key)) return Failf("msg_type_values." + key + " 지원하지 않음");
    if (ValidateBlank(value)) return Failf("msg_type_values." + key + " 값 필수");
    // Values are compared trimmed and in upper case, so "s" for sms and " S " for lms clash; a row
    // holding that value could not be assigned to one type.
    const std::string norm = ToUpperUnicode(base::TrimSpace(value));
    auto [it, inserted] = owner.try_emplace(norm, std_key);
    // Two spellings of one standard key may share a value: "Kakao-Alim" and "kakao_alim" normalize
    // alike, so there is nothing ambiguous.
    if (!inserted && it->second != std_key) {
      return Failf(fmt::format("msg_type_values.{}와 msg_type_values.{}가 같은 고객사 값 {}을 사용합니다", it->second,
                               std_key, base::Quote(value)));
    }
  }
  return base::Ok();
}

// Gathers the needs of all configured types first, so a single Kakao type is enough to require the
// input. With kakao_friend only the sender key is needed; with kakao_alim the template code is
// needed as well.
base::Status ValidateKakaoFieldContract(const Config& c) {
  bool sender = false;
  bool tmpl = false;
  for (const std::string& k : ConfiguredMsgTypeKeys(c)) {
    sender = sender || NeedsSenderKey(k);
    tmpl = tmpl || NeedsTemplateCode(k);
  }
  if (sender && !HasKakaoInputField(c, "kakao_sender_key", {"SENDER_KEY", "sender_key", "senderKey", "senderkey"})) {
    return Failf("카카오/브랜드메시지 사용 시 field_map.kakao_sender_key 또는 kakao_payload_map.sender_key 필수");
  }
  if (tmpl &&
      !HasKakaoInputField(c, "kakao_template",
                          {"TEMPLATE_CODE", "template_code", "templateCode", "K_template_code", "k_template_code"})) {
    return Failf(
        "알림톡/브랜드메시지 기본형 사용 시 field_map.kakao_template 또는 kakao_payload_map.template_code 필수");
  }
  return base::Ok();
}

}  // namespace

// TLS options without use_tls are refused rather than ignored, because the operator would
// otherwise expect encryption on a connection made in plain text.
base::Status SourceConfig::ValidateTLS() const {
  if (!use_tls && (!tls_ca_file.empty() || !tls_server_name.empty() || tls_skip_verify)) {
    return Failf(
        "source.use_tls가 false인데 TLS 옵션(tls_ca_file/tls_skip_verify/tls_server_name)이 설정되어 있습니다. "
        "이대로는 평문으로 접속됩니다");
  }
  return base::Ok();
}

base::Status GatewayConfig::ValidateTLS() const {
  if (!use_tls &&
      (!tls_ca_file.empty() || !tls_cert_file.empty() || !tls_key_file.empty() || !tls_server_name.empty())) {
    return Failf(
        "gateway.use_tls가 false인데 TLS 옵션(tls_ca_file/tls_cert_file/tls_key_file/tls_server_name)이 설정되어 "
        "있습니다. 이대로는 평문으로 접속됩니다");
  }
  return base::Ok();
}

// The channel, interval and claim limits hold for every enabled control section; the rules after
// them hold only for a supervised child. The lower bounds are inclusive, so a heartbeat of exactly
// 10s passes.
base::Status ValidateControl(const ControlConfig& c) {
  if (c.channel != "dev" && c.channel != "pilot" && c.channel != "stable" && c.channel != "emergency") {
    return Failf("control.channel 지원하지 않음: " + c.channel);
  }
  if (c.heartbeat_interval < seconds(10)) return Failf("control.heartbeat_interval은 10s 이상이어야 함");
  if (c.command_interval < seconds(5)) return Failf("control.command_interval은 5s 이상이어야 함");
  if (c.request_timeout < seconds(1)) return Failf("control.request_timeout은 1s 이상이어야 함");
  if (c.claim_limit < 1 || c.claim_limit > 10) return Failf("control.claim_limit은 1~10 범위여야 함");
  // Any one of these settings marks the agent as a supervised child and makes the token,
  // generation and instance root mandatory together. Setting only tls_ca_file, for example, fails
  // with the message about child_token.
  const bool supervised = !c.child_token.empty() || !c.tls_ca_file.empty() || !c.tls_server_name.empty() ||
                          !c.trusted_instance_root.empty() || c.credential_generation != 0;
  if (!supervised) return base::Ok();
  if (ValidateBlank(c.child_token)) return Failf("control child_token 필수");
  if (c.credential_generation < 1) return Failf("control credential_generation은 양수여야 함");
  // The prefix is tested on the untrimmed text, so a path with a leading space is refused too.
  if (ValidateBlank(c.trusted_instance_root) || !c.trusted_instance_root.starts_with("/")) {
    return Failf("control trusted_instance_root는 absolute path여야 함");
  }
  if (c.artifact_timeout < minutes(1)) return Failf("control artifact_timeout은 1m 이상이어야 함");
  return base::Ok();
}

namespace {

// The relay writes these names into its statements as configured.
base::Status ValidateSQLNames(const Config& c) {
  auto refuse = [](std::string_view key, std::string_view value) {
    return Failf(
        fmt::format("{}는 SQL 이름이어야 함 (영문자, 숫자, _ 또는 따옴표로 감싼 이름, schema.name 형식 가능): {}", key,
                    base::Quote(value)));
  };
  // A table may carry a schema, hence two parts; the mapped columns below must be a single part.
  if (!IsSQLName(c.table, 2)) return refuse("table", c.table);
  for (const auto& [key, column] : c.field_map) {
    if (ValidateBlank(column)) continue;
    if (!IsSQLName(column, 1)) return refuse("field_map." + key, column);
  }
  // The raw pattern could not pass because of its braces, so a sample is checked:
  // "msg_history_${YYYYMM}" is judged as "msg_history_0". A pattern that is switched off is not
  // checked.
  if (c.history.enabled && !IsSQLName(HistoryPatternSample(c.history.table_pattern), 2)) {
    return refuse("history.table_pattern", c.history.table_pattern);
  }
  // The resend table is optional, so a blank one is accepted even with failover enabled.
  const std::string& resend = c.kakao_failover.resend_table;
  if (c.kakao_failover.enabled && !ValidateBlank(resend) && !IsSQLName(resend, 2)) {
    return refuse("kakao_failover.resend_table", resend);
  }
  return base::Ok();
}

// An attachment directory of "/" would let a row send any file of the host.
base::Status ValidateMMSDirs(const MMSConfig& mms) {
  // The cleaned path is compared instead of the text as typed, so the rule does not hang on one
  // spelling of the root. A blank directory is not a root.
  auto is_root = [](std::string_view dir) {
    std::string_view d = base::TrimSpace(dir);
    return !d.empty() && base::Clean(d) == "/";
  };
  for (const std::string& dir : mms.allowed_base_dirs) {
    if (is_root(dir)) return Failf("mms.allowed_base_dirs에 루트 디렉터리(/)는 사용할 수 없습니다");
  }
  if (is_root(mms.file_base_path)) return Failf("mms.file_base_path에 루트 디렉터리(/)는 사용할 수 없습니다");
  return base::Ok();
}

}  // namespace

// These settings belong to the root alone. No `sources` entry can override them, so one check
// covers all profiles.
base::Status Config::ValidateCommon() const {
  if (agent_id.empty()) return Failf("agent_id 필수");
  if (gateway.host.empty()) return Failf("gateway.host 필수");
  if (control.enabled && ValidateBlank(control.base_url))
    return Failf("control.enabled=true일 때 control.base_url 필수");
  if (source.db_type.empty()) return Failf("source.db_type 필수");
  if (source.host.empty()) return Failf("source.host 필수");
  if (source.database.empty()) return Failf("source.database 필수");
  if (auto st = source.ValidateTLS(); !st) return st;
  if (auto st = gateway.ValidateTLS(); !st) return st;
  return base::Ok();
}

// Checks one table's settings: the root when there are no sources, otherwise one expanded profile.
// Defaults must have been applied before, since an empty state_policy.mode, for one, is refused
// here.
base::Status Config::ValidateSingle() const {
  if (table.empty()) return Failf("table 필수");
  if (auto st = ValidateWhereExtra(where_extra); !st) return st;
  if (field_map.empty()) return Failf("field_map 필수");
  for (const char* key : {"phone", "callback", "message", "seq", "status", "msg_type"}) {
    // With a static type no column has to supply the message type, so that mapping becomes
    // optional.
    if (std::string_view(key) == "msg_type" && !ValidateBlank(static_msg_type)) continue;
    if (!field_map.contains(key)) return Failf(std::string("field_map에 필수 필드 누락: ") + key);
  }
  // All five are required. A source entry that sets just some of them replaces the root's whole
  // set and is stopped here.
  if (status_values.pending.empty()) return Failf("status_values.pending 필수");
  if (status_values.claimed.empty()) return Failf("status_values.claimed 필수");
  if (status_values.sent.empty()) return Failf("status_values.sent 필수");
  if (status_values.done.empty()) return Failf("status_values.done 필수");
  if (status_values.failed.empty()) return Failf("status_values.failed 필수");
  // Runs before the Kakao rules so that they see only types already known to be standard.
  if (auto st = ValidateMsgTypeConfig(*this); !st) return st;
  if (auto st = ValidateKakaoFieldContract(*this); !st) return st;
  if (send_concurrency < 1) return Failf("send_concurrency는 1 이상이어야 함");
  if (send_concurrency > 128) return Failf("send_concurrency는 128 이하여야 함");
  if (report_concurrency < 1) return Failf("report_concurrency는 1 이상이어야 함");
  if (report_concurrency > 128) return Failf("report_concurrency는 128 이하여야 함");
  if (source.max_open_conns < 0) return Failf("source.max_open_conns는 0 이상이어야 함");
  if (source.max_idle_conns < 0) return Failf("source.max_idle_conns는 0 이상이어야 함");
  // The upper bound depends on the database type and applies to open and idle connections alike.
  const int cap = SourcePoolCap(source.db_type);
  if (source.max_open_conns > cap) {
    return Failf(fmt::format("source.max_open_conns는 {}에서 {} 이하여야 함", source.db_type, cap));
  }
  if (source.max_idle_conns > cap) {
    return Failf(fmt::format("source.max_idle_conns는 {}에서 {} 이하여야 함", source.db_type, cap));
  }
  // With max_open_conns at zero the two are not compared. Within the cap, 0 open with 5 idle
  // passes, 5 with 5 passes, and 4 with 5 is refused.
  if (source.max_open_conns > 0 && source.max_open_conns < source.max_idle_conns) {
    return Failf("source.max_idle_conns는 max_open_conns 이하여야 함");
  }
  const std::string& mode = state_policy.mode;
  if (mode != "final_result_only" && mode != "transition_column" && mode != "external_journal") {
    return Failf("state_policy.mode 지원하지 않음: " + mode);
  }
  // When done and failed share one value, the status column cannot tell success from failure, so a
  // result code column has to.
  if (mode == "transition_column" && status_values.done == status_values.failed &&
      !HasNonBlank(field_map, "result_code")) {
    return Failf("transition_column에서 status_values.done과 failed가 같으면 field_map.result_code 필수");
  }
  if (UsesJournalPolicy() && state_policy.journal_path.empty()) return Failf("state_policy.journal_path 필수");
  const std::string& fcs = result_policy.failure_code_source;
  if (!fcs.empty() && fcs != "gateway_report" && fcs != "status_values.failed") {
    return Failf("result_policy.failure_code_source 지원하지 않음: " + fcs);
  }
  // Written as negations so that NaN, which compares false both ways, fails.
  if (!(reconnect.multiplier >= 1.0)) return Failf("reconnect.multiplier는 1.0 이상이어야 함");
  if (!(reconnect.jitter_factor >= 0.0 && reconnect.jitter_factor <= 1.0)) {
    return Failf("reconnect.jitter_factor는 0.0~1.0 범위여야 함");
  }
  // Profiles carry a copy of the root's control section, so with sources a mistake in it is
  // reported under the first profile's id.
  if (control.enabled) {
    if (auto st = ValidateControl(control); !st) return st;
  }
  if (history.enabled && history.table_pattern.empty()) {
    return Failf("history.enabled=true일 때 history.table_pattern 필수");
  }
  if (kakao_failover.enabled && !field_map.contains("kakao_failover")) {
    return Failf("kakao_failover.enabled=true일 때 field_map에 kakao_failover 매핑 필수");
  }
  // Blank is accepted along with "fail". The comparison is exact, so "Fail" is refused.
  if (const std::string_view on_error = base::TrimSpace(mms.on_error); !on_error.empty() && on_error != "fail") {
    return Failf("mms.on_error는 fail만 지원합니다");
  }
  // Comes after the checks for missing values, so that an empty table gets the message that it is
  // required and not one about its form.
  if (auto st = ValidateSQLNames(*this); !st) return st;
  return ValidateMMSDirs(mms);
}

// Checks the shared settings first, then each profile, and stops at the first failure, wrapped
// with that profile's id. A failed expansion, such as a duplicate id, is returned as it is. When
// sources are listed the root is not checked as a table of its own, so it may omit what every
// entry supplies.
base::Status Config::Validate() const {
  if (auto st = ValidateCommon(); !st) return st;
  if (sources.empty()) return ValidateSingle();
  auto profiles = SourceConfigs();
  if (!profiles) return base::Fail(profiles.error());
  for (const Config& p : *profiles) {
    if (auto st = p.ValidateSingle(); !st) return base::Fail(base::Wrapf(st.error(), "sources[{}]", p.source_id));
  }
  return base::Ok();
}

}  // namespace agentx::config
