// The configuration schema, written down once: for every field its YAML
// key, its JSON member name, the member it lives in, its kind and its plain
// default. The YAML reader, the YAML writer, the JSON writer and the
// defaulting step all walk these lists, so a field added here is read,
// written and defaulted everywhere at once. Internal to this module.
//
// Describe(v, record) calls, in file order, one method of the visitor `v`
// per field:
//
//   v.Text(key, json, std::string&, Default<std::string>)
//   v.Secret(key, json, std::string&)           text kept out of shared JSON
//   v.Int(key, json, int&, Default<int64_t>)       Go int (64-bit; see below)
//   v.Int64(key, json, int64_t&)                   Go int64
//   v.Bool(key, json, bool&)
//   v.Real(key, json, double&, Default<double>)
//   v.Dur(key, json, base::Duration&, Default<base::Duration>)
//   v.Map(key, json, StringMap&)
//   v.List(key, json, std::vector<std::string>&)
//   v.Record(key, json, go_type, Section&)     a nested section
//   v.Sources(key, json, std::vector<TableSourceConfig>&)
//   v.MemoryText(json, std::string&)           in memory and JSON only
//
// A record argument may be const (writers) or not (reader, defaults).
//
// Go's int is 64 bits wide, so the reader accepts the whole int64 range for
// every integer. The members stay int (callers bind them as such); a value
// outside int's range is held at the nearest end, which every setting
// treats alike (a limit past any real need, or a value validation refuses).
// Defaults with rules of their own (the pool sizes, the journal path, the
// success codes, the MMS size pair and the allowed types) are applied in
// config.cc, after the plain ones.
#pragma once

#include <chrono>
#include <concepts>
#include <type_traits>

#include "agentx/config/config.h"

namespace agentx::config::schema {

// When a plain default replaces the value read from the file.
enum class When { kNever, kZero, kNotPositive };

template <typename T>
struct Default {
  When when = When::kNever;
  T value{};
};

template <typename T>
Default<T> WhenZero(T v) {
  return {When::kZero, v};
}
template <typename T>
Default<T> WhenNotPositive(T v) {
  return {When::kNotPositive, v};
}
inline Default<std::string> WhenEmpty(const char* v) { return {When::kZero, v}; }
inline Default<base::Duration> DurWhenZero(base::Duration v) { return {When::kZero, v}; }
inline Default<base::Duration> DurWhenNotPositive(base::Duration v) { return {When::kNotPositive, v}; }

template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

template <typename V, RecordOf<GatewayConfig> R>
void Describe(V& v, R& r) {
  v.Text("host", "Host", r.host, {});
  v.Int("port", "Port", r.port, WhenZero<int64_t>(9090));
  v.Secret("token", "Token", r.token);
  v.Bool("use_tls", "UseTLS", r.use_tls);
  v.Text("tls_ca_file", "TLSCAFile", r.tls_ca_file, {});
  v.Text("tls_cert_file", "TLSCertFile", r.tls_cert_file, {});
  v.Text("tls_key_file", "TLSKeyFile", r.tls_key_file, {});
  v.Text("tls_server_name", "TLSServerName", r.tls_server_name, {});
}

template <typename V, RecordOf<ControlConfig> R>
void Describe(V& v, R& r) {
  v.Bool("enabled", "Enabled", r.enabled);
  v.Text("base_url", "BaseURL", r.base_url, {});
  v.Text("channel", "Channel", r.channel, WhenEmpty("stable"));
  v.Dur("heartbeat_interval", "HeartbeatInterval", r.heartbeat_interval, DurWhenZero(seconds(60)));
  v.Dur("command_interval", "CommandInterval", r.command_interval, DurWhenZero(seconds(15)));
  v.Dur("request_timeout", "RequestTimeout", r.request_timeout, DurWhenZero(seconds(5)));
  v.Dur("artifact_timeout", "ArtifactTimeout", r.artifact_timeout, DurWhenZero(minutes(15)));
  v.Int("claim_limit", "ClaimLimit", r.claim_limit, WhenZero<int64_t>(3));
  v.Secret("child_token", "ChildToken", r.child_token);
  v.Int64("credential_generation", "CredentialGeneration", r.credential_generation);
  v.Text("tls_ca_file", "TLSCAFile", r.tls_ca_file, {});
  v.Text("tls_server_name", "TLSServerName", r.tls_server_name, {});
  v.Text("trusted_instance_root", "TrustedInstanceRoot", r.trusted_instance_root, {});
}

template <typename V, RecordOf<SourceConfig> R>
void Describe(V& v, R& r) {
  v.Text("db_type", "DBType", r.db_type, {});
  v.Text("host", "Host", r.host, {});
  v.Int("port", "Port", r.port, {});
  v.Text("database", "Database", r.database, {});
  v.Text("username", "Username", r.username, {});
  v.Secret("password", "Password", r.password);
  v.Int("max_open_conns", "MaxOpenConns", r.max_open_conns, {});  // pool rule
  v.Int("max_idle_conns", "MaxIdleConns", r.max_idle_conns, {});  // pool rule
  v.Bool("use_tls", "UseTLS", r.use_tls);
  v.Text("tls_ca_file", "TLSCAFile", r.tls_ca_file, {});
  v.Bool("tls_skip_verify", "TLSSkipVerify", r.tls_skip_verify);
  v.Text("tls_server_name", "TLSServerName", r.tls_server_name, {});
}

template <typename V, RecordOf<StatusValues> R>
void Describe(V& v, R& r) {
  v.Text("pending", "Pending", r.pending, {});
  v.Text("claimed", "Claimed", r.claimed, {});
  v.Text("sent", "Sent", r.sent, {});
  v.Text("done", "Done", r.done, {});
  v.Text("failed", "Failed", r.failed, {});
}

// The two policy sections keep their YAML keys in JSON too.
template <typename V, RecordOf<StatePolicyConfig> R>
void Describe(V& v, R& r) {
  v.Text("mode", "mode", r.mode, WhenEmpty("transition_column"));
  v.Text("journal_path", "journal_path", r.journal_path, {});  // by mode
  v.Int("journal_compact_every", "journal_compact_every", r.journal_compact_every, WhenZero<int64_t>(1000));
}

template <typename V, RecordOf<ResultPolicyConfig> R>
void Describe(V& v, R& r) {
  v.Map("success_codes", "success_codes", r.success_codes);  // merged with the default table
  v.Text("failure_code_source", "failure_code_source", r.failure_code_source, WhenEmpty("gateway_report"));
}

template <typename V, RecordOf<ReconnectConfig> R>
void Describe(V& v, R& r) {
  v.Dur("initial_delay", "InitialDelay", r.initial_delay, DurWhenZero(seconds(1)));
  v.Dur("max_delay", "MaxDelay", r.max_delay, DurWhenZero(seconds(60)));
  v.Real("multiplier", "Multiplier", r.multiplier, WhenZero(2.0));
  v.Int("max_retries", "MaxRetries", r.max_retries, {});
  v.Real("jitter_factor", "JitterFactor", r.jitter_factor, WhenZero(0.2));
}

template <typename V, RecordOf<ValidationConfig> R>
void Describe(V& v, R& r) {
  v.Bool("enabled", "Enabled", r.enabled);
  v.Bool("phone_check", "PhoneCheck", r.phone_check);
  v.Bool("callback_check", "CallbackCheck", r.callback_check);
  v.Bool("duplicate_check", "DuplicateCheck", r.duplicate_check);
  v.Int("duplicate_window", "DuplicateWindow", r.duplicate_window, WhenNotPositive<int64_t>(3600));
  v.Int("duplicate_max_buf", "DuplicateMaxBuf", r.duplicate_max_buf, WhenNotPositive<int64_t>(1000));
  v.Bool("trim", "Trim", r.trim);
  v.Bool("cr_remove", "CRRemove", r.cr_remove);
  v.Int("max_sms_bytes", "MaxSMSBytes", r.max_sms_bytes, WhenNotPositive<int64_t>(90));
  v.Int("max_lms_bytes", "MaxLMSBytes", r.max_lms_bytes, WhenNotPositive<int64_t>(2000));
  v.Int("max_mms_text_bytes", "MaxMMSTextBytes", r.max_mms_text_bytes, WhenNotPositive<int64_t>(4000));
}

template <typename V, RecordOf<KakaoFailoverConfig> R>
void Describe(V& v, R& r) {
  v.Bool("enabled", "Enabled", r.enabled);
  v.Text("resend_table", "ResendTable", r.resend_table, {});
  v.List("failover_codes", "FailoverCodes", r.failover_codes);
}

// A recurring period must be positive: a negative one would make its ticker
// spin, so it takes the default as zero does.
template <typename V, RecordOf<HistoryConfig> R>
void Describe(V& v, R& r) {
  v.Bool("enabled", "Enabled", r.enabled);
  v.Text("table_pattern", "TablePattern", r.table_pattern, {});
  v.Dur("interval", "Interval", r.interval, DurWhenNotPositive(hours(1)));
  v.Int("batch_size", "BatchSize", r.batch_size, WhenNotPositive<int64_t>(500));
  v.Bool("include_failed", "IncludeFailed", r.include_failed);
}

template <typename V, RecordOf<MMSConfig> R>
void Describe(V& v, R& r) {
  v.Text("file_base_path", "FileBasePath", r.file_base_path, {});
  v.List("allowed_base_dirs", "AllowedBaseDirs", r.allowed_base_dirs);
  v.Int("max_files", "MaxFiles", r.max_files, WhenNotPositive<int64_t>(3));
  v.Int64("max_file_bytes", "MaxFileBytes", r.max_file_bytes);  // with max_file_size
  v.Int64("max_file_size", "MaxFileSize", r.max_file_size);
  v.Int("parallel_reads", "ParallelReads", r.parallel_reads, WhenNotPositive<int64_t>(3));
  v.List("allowed_types", "AllowedTypes", r.allowed_types);  // four image types when empty
  v.Text("on_error", "OnError", r.on_error, WhenEmpty("fail"));
}

// How rows map to messages: the same keys, in the same place, at the root
// and in every profile entry.
template <typename V, typename R>
requires RecordOf<R, TableSourceConfig> || RecordOf<R, Config>
void DescribeRowMapping(V& v, R& r) {
  v.Map("field_map", "FieldMap", r.field_map);
  v.Record("status_values", "StatusValues", "config.StatusValues", r.status_values);
  v.Map("msg_type_values", "MsgTypeValues", r.msg_type_values);
  v.Record("state_policy", "StatePolicy", "config.StatePolicyConfig", r.state_policy);
  v.Record("result_policy", "ResultPolicy", "config.ResultPolicyConfig", r.result_policy);
  v.Text("static_msg_type", "StaticMsgType", r.static_msg_type, {});
  v.Map("kakao_payload_map", "KakaoPayloadMap", r.kakao_payload_map);
}

// A profile entry inherits from the root instead of taking defaults.
template <typename V, RecordOf<TableSourceConfig> R>
void Describe(V& v, R& r) {
  v.Text("id", "ID", r.id, {});
  v.Text("table", "Table", r.table, {});
  v.Dur("poll_interval", "PollInterval", r.poll_interval, {});
  v.Int("batch_size", "BatchSize", r.batch_size, {});
  v.Int("send_concurrency", "SendConcurrency", r.send_concurrency, {});
  v.Text("order_by", "OrderBy", r.order_by, {});
  DescribeRowMapping(v, r);
  v.Text("send_time_column", "SendTimeColumn", r.send_time_column, {});
  v.Text("where_extra", "WhereExtra", r.where_extra, {});
}

template <typename V, RecordOf<Config> R>
void Describe(V& v, R& r) {
  v.Text("agent_id", "AgentID", r.agent_id, {});
  v.Record("gateway", "Gateway", "config.GatewayConfig", r.gateway);
  v.Record("control", "Control", "config.ControlConfig", r.control);
  v.Record("source", "Source", "config.SourceConfig", r.source);
  v.Sources("sources", "Sources", r.sources);
  v.Text("table", "Table", r.table, {});
  v.Dur("poll_interval", "PollInterval", r.poll_interval, DurWhenZero(milliseconds(500)));
  v.Int("batch_size", "BatchSize", r.batch_size, WhenZero<int64_t>(500));
  v.Int("send_concurrency", "SendConcurrency", r.send_concurrency, WhenZero<int64_t>(32));
  v.Int("report_concurrency", "ReportConcurrency", r.report_concurrency, WhenZero<int64_t>(32));
  v.Text("order_by", "OrderBy", r.order_by, WhenEmpty("id ASC"));
  DescribeRowMapping(v, r);
  v.MemoryText("SourceID", r.source_id);
  v.MemoryText("SourceSeqPrefix", r.source_seq_prefix);
  v.Record("reconnect", "Reconnect", "config.ReconnectConfig", r.reconnect);
  v.Dur("poll_timeout", "PollTimeout", r.poll_timeout, DurWhenZero(seconds(10)));
  v.Dur("claimed_recovery", "ClaimedRecovery", r.claimed_recovery, DurWhenNotPositive(minutes(5)));
  v.Dur("claimed_max_age", "ClaimedMaxAge", r.claimed_max_age, DurWhenZero(minutes(10)));
  v.Dur("status_log_interval", "StatusLogInterval", r.status_log_interval, DurWhenZero(seconds(60)));
  v.Text("send_time_column", "SendTimeColumn", r.send_time_column, {});
  v.Text("where_extra", "WhereExtra", r.where_extra, {});
  v.Record("validation", "Validation", "config.ValidationConfig", r.validation);
  v.Record("kakao_failover", "KakaoFailover", "config.KakaoFailoverConfig", r.kakao_failover);
  v.Record("history", "History", "config.HistoryConfig", r.history);
  v.Record("mms", "MMS", "config.MMSConfig", r.mms);
}

}  // namespace agentx::config::schema
