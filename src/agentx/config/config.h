// The agent configuration: one YAML file decoded into `Config`, defaulted,
// validated and expanded into one source profile per message table.
//
// Member names equal the YAML keys. The decoder forgives unknown and missing
// keys (a missing, empty or null one stays zero until the defaults fill it
// in) but not a value of the wrong kind: a list for a text, a word for a
// number, or a duration without its unit are load errors. A loaded `Config` belongs to the caller; it is
// built by one thread and only read once the agent's tasks run.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace agentx::config {

// Text to text maps (field_map, msg_type_values, kakao_payload_map,
// success_codes). Ordered by key so that every walk over them is repeatable.
using StringMap = std::map<std::string, std::string>;

// Standard message-type keys; a key's index is its kvel.v1.MsgType number.
inline constexpr std::array<std::string_view, 10> kStandardMsgTypeKeys = {
    "sms",
    "lms",
    "mms",
    "kakao_alim",
    "kakao_alim_image",
    "kakao_friend",
    "kakao_friend_image",
    "kakao_friend_wide",
    "kakao_brand_basic",
    "kakao_brand_free",
};

inline constexpr std::string_view kDefaultJournalPath = "data/agent-journal.jsonl";

struct GatewayConfig {
  std::string host;
  int port = 0;  // 9090 when 0
  std::string token;
  bool use_tls = false;
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_server_name;

  // Refuses TLS options while use_tls is false (they would silently go
  // unused and the link would be plain text).
  base::Status ValidateTLS() const;
};

struct ControlConfig {
  bool enabled = false;
  std::string base_url;
  std::string channel;                  // "stable" when empty
  base::Duration heartbeat_interval{};  // 60s when 0
  base::Duration command_interval{};    // 15s when 0
  base::Duration request_timeout{};     // 5s when 0
  base::Duration artifact_timeout{};    // 15m when 0
  int claim_limit = 0;                  // 3 when 0
  std::string child_token;
  int64_t credential_generation = 0;
  std::string tls_ca_file;
  std::string tls_server_name;
  std::string trusted_instance_root;
};

struct SourceConfig {
  std::string db_type;  // "mysql", "mariadb", "postgres", "mssql", "oracle"
  std::string host;
  int port = 0;  // 0: the driver's usual port
  std::string database;
  std::string username;
  std::string password;
  int max_open_conns = 0;  // pool rule when 0
  int max_idle_conns = 0;  // pool rule when 0
  bool use_tls = false;
  std::string tls_ca_file;
  bool tls_skip_verify = false;
  std::string tls_server_name;

  base::Status ValidateTLS() const;
};

struct StatusValues {
  std::string pending;
  std::string claimed;
  std::string sent;
  std::string done;
  std::string failed;
};

struct StatePolicyConfig {
  std::string mode;  // "transition_column" when empty
  std::string journal_path;
  int journal_compact_every = 0;  // 1000 when 0
};

struct ResultPolicyConfig {
  StringMap success_codes;          // default table merged in
  std::string failure_code_source;  // "gateway_report" when empty
};

struct ReconnectConfig {
  base::Duration initial_delay{};  // 1s when 0
  base::Duration max_delay{};      // 60s when 0
  double multiplier = 0;           // 2.0 when exactly 0
  int max_retries = 0;             // 0: no limit
  double jitter_factor = 0;        // 0.2 when exactly 0
};

struct ValidationConfig {
  bool enabled = false;
  bool phone_check = false;
  bool callback_check = false;
  bool duplicate_check = false;
  int duplicate_window = 0;   // seconds; 3600 when <= 0
  int duplicate_max_buf = 0;  // 1000 when <= 0
  bool trim = false;
  bool cr_remove = false;
  int max_sms_bytes = 0;       // 90 when <= 0
  int max_lms_bytes = 0;       // 2000 when <= 0
  int max_mms_text_bytes = 0;  // 4000 when <= 0
};

struct KakaoFailoverConfig {
  bool enabled = false;
  std::string resend_table;  // empty: the message table
  std::vector<std::string> failover_codes;
};

struct HistoryConfig {
  bool enabled = false;
  std::string table_pattern;
  base::Duration interval{};  // 1h when 0
  int batch_size = 0;         // 500 when <= 0
  bool include_failed = false;
};

struct MMSConfig {
  std::string file_base_path;
  std::vector<std::string> allowed_base_dirs;
  int max_files = 0;                       // 3 when <= 0
  int64_t max_file_bytes = 0;              // max_file_size when that is > 0, else 2 MiB
  int64_t max_file_size = 0;               // the final max_file_bytes
  int parallel_reads = 0;                  // 3 when <= 0
  std::vector<std::string> allowed_types;  // jpeg, png, gif, bmp when empty
  std::string on_error;                    // "fail" when empty
};

// One entry of `sources`. Unset keys inherit the root's value.
struct TableSourceConfig {
  std::string id;
  std::string table;
  base::Duration poll_interval{};
  int batch_size = 0;
  int send_concurrency = 0;
  std::string order_by;
  StringMap field_map;
  StatusValues status_values;
  StringMap msg_type_values;
  StatePolicyConfig state_policy;
  ResultPolicyConfig result_policy;
  std::string static_msg_type;
  StringMap kakao_payload_map;
  std::string send_time_column;
  std::string where_extra;
};

struct Config {
  std::string agent_id;
  GatewayConfig gateway;
  ControlConfig control;
  SourceConfig source;
  std::vector<TableSourceConfig> sources;
  std::string table;
  base::Duration poll_interval{};  // 500ms when 0
  int batch_size = 0;              // 500 when 0
  int send_concurrency = 0;        // 32 when 0
  int report_concurrency = 0;      // 32 when 0
  std::string order_by;            // "id ASC" when empty
  StringMap field_map;
  StatusValues status_values;
  StringMap msg_type_values;
  StatePolicyConfig state_policy;
  ResultPolicyConfig result_policy;
  std::string static_msg_type;
  StringMap kakao_payload_map;
  // Profile identity: in memory only, filled in by SourceConfigs().
  std::string source_id;
  std::string source_seq_prefix;  // source_id + ":" (empty for the root)
  ReconnectConfig reconnect;
  base::Duration poll_timeout{};         // 10s when 0
  base::Duration claimed_recovery{};     // 5m when 0
  base::Duration claimed_max_age{};      // 10m when 0; negative: recovery off
  base::Duration status_log_interval{};  // 60s when 0; negative: log off
  std::string send_time_column;
  std::string where_extra;
  ValidationConfig validation;
  KakaoFailoverConfig kakao_failover;
  HistoryConfig history;
  MMSConfig mms;

  // Fills in every default, in place (idempotent).
  void ApplyDefaults();
  // Sizes source.max_open_conns / max_idle_conns from the concurrencies.
  void ApplySourcePoolDefaults();
  // state_policy.mode is exactly "final_result_only" or "external_journal".
  bool UsesJournalPolicy() const;
  // "host:port" (the host is not bracketed).
  std::string GatewayAddr() const;

  // The first failing rule, as its fixed Korean message; never changes *this.
  base::Status Validate() const;
  // The rules shared by every profile (agent, gateway, control, source).
  base::Status ValidateCommon() const;
  // The rules of one message table, on a defaulted configuration.
  base::Status ValidateSingle() const;

  // One complete, defaulted Config per entry of `sources` in list order, or
  // the configuration itself when `sources` is empty.
  base::Result<std::vector<Config>> SourceConfigs() const;
};

// The rules an enabled control section must meet (channel, intervals, claim
// limit, supervised binding), as Validate applies them; for callers that turn
// control on after validation (environment overrides).
base::Status ValidateControl(const ControlConfig& control);

// where_extra goes into the relay's SELECT inside parentheses of its own.
// Refused when some supported server could read it as closing them: a
// parenthesis without its partner outside literals, quoted names and
// comments, or a literal, quoted name or comment left open. Blank is fine.
// Errors never quote the text.
base::Status ValidateWhereExtra(std::string_view where_extra);

// Pool cap of a database type (trimmed, lower-cased): mssql 32, oracle 16,
// anything else 128.
int SourcePoolCap(std::string_view db_type);

// Trim, lower-case, "-" and " " to "_". Does not check membership.
std::string NormalizeMsgTypeKey(std::string_view text);
// Trim, lower-case, "." and " " to "_", runs outside [a-z0-9_-] to one "_",
// "_"/"-" trimmed from both ends, at most 48 characters.
std::string NormalizeSourceID(std::string_view text);
// True when `key` is one of kStandardMsgTypeKeys (compared as given).
bool IsStandardMsgTypeKey(std::string_view key);

// Decodes YAML text into a fresh Config without defaults. Error texts carry
// line, column and key path, never the document's text (it may be decrypted
// secrets).
base::Result<Config> DecodeYAML(std::string_view text);

// The whole record as YAML, the way the operator commands write a
// configuration: every key of the schema in schema order (empty ones too),
// durations as text with units ("1m0s"), texts quoted wherever YAML would
// read them as something else (so "0123" stays text). The two profile
// fields (source_id, source_seq_prefix) exist only in memory. DecodeYAML reads it back unchanged.
std::string EncodeYAML(const Config& c);
// The same with nested mappings indented by `indent` blanks (at least 2);
// the keys of a list item line up after its "- ".
std::string EncodeYAML(const Config& c, int indent);

// Reads the file (decrypting a name ending in ".enc", any case, with the
// "agent.key" beside it), decodes it and applies the defaults.
base::Result<Config> LoadPartial(const std::string& path);

// LoadPartial followed by Validate; a validation error is returned as is.
base::Result<Config> Load(const std::string& path);

}  // namespace agentx::config
