#include "agentx/config/config_json.h"

namespace agentx::config {
namespace {

void Map(base::JSONWriter& w, std::string_view key, const StringMap& m) {
  w.Key(key);
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
}

void List(base::JSONWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key).StringArrayOrNull(v);
}

void Dur(base::JSONWriter& w, std::string_view key, base::Duration d) { w.Key(key).Int(d.count()); }

std::string_view Secret(const std::string& s, Secrets mode) {
  return mode == Secrets::kInclude ? std::string_view(s) : std::string_view();
}

void WriteGateway(base::JSONWriter& w, const GatewayConfig& g, Secrets secrets) {
  w.BeginObject()
      .Field("Host", g.host)
      .Field("Port", g.port)
      .Field("Token", Secret(g.token, secrets))
      .Field("UseTLS", g.use_tls)
      .Field("TLSCAFile", g.tls_ca_file)
      .Field("TLSCertFile", g.tls_cert_file)
      .Field("TLSKeyFile", g.tls_key_file)
      .Field("TLSServerName", g.tls_server_name)
      .EndObject();
}

void WriteControl(base::JSONWriter& w, const ControlConfig& c, Secrets secrets) {
  w.BeginObject().Field("Enabled", c.enabled).Field("BaseURL", c.base_url).Field("Channel", c.channel);
  Dur(w, "HeartbeatInterval", c.heartbeat_interval);
  Dur(w, "CommandInterval", c.command_interval);
  Dur(w, "RequestTimeout", c.request_timeout);
  Dur(w, "ArtifactTimeout", c.artifact_timeout);
  w.Field("ClaimLimit", c.claim_limit)
      .Field("ChildToken", Secret(c.child_token, secrets))
      .Key("CredentialGeneration")
      .Int(c.credential_generation)
      .Field("TLSCAFile", c.tls_ca_file)
      .Field("TLSServerName", c.tls_server_name)
      .Field("TrustedInstanceRoot", c.trusted_instance_root)
      .EndObject();
}

void WriteSource(base::JSONWriter& w, const SourceConfig& s, Secrets secrets) {
  w.BeginObject()
      .Field("DBType", s.db_type)
      .Field("Host", s.host)
      .Field("Port", s.port)
      .Field("Database", s.database)
      .Field("Username", s.username)
      .Field("Password", Secret(s.password, secrets))
      .Field("MaxOpenConns", s.max_open_conns)
      .Field("MaxIdleConns", s.max_idle_conns)
      .Field("UseTLS", s.use_tls)
      .Field("TLSCAFile", s.tls_ca_file)
      .Field("TLSSkipVerify", s.tls_skip_verify)
      .Field("TLSServerName", s.tls_server_name)
      .EndObject();
}

void WriteTableSource(base::JSONWriter& w, const TableSourceConfig& t) {
  w.BeginObject().Field("ID", t.id).Field("Table", t.table);
  Dur(w, "PollInterval", t.poll_interval);
  w.Field("BatchSize", t.batch_size).Field("SendConcurrency", t.send_concurrency).Field("OrderBy", t.order_by);
  Map(w, "FieldMap", t.field_map);
  WriteJSON(w.Key("StatusValues"), t.status_values);
  Map(w, "MsgTypeValues", t.msg_type_values);
  WriteJSON(w.Key("StatePolicy"), t.state_policy);
  WriteJSON(w.Key("ResultPolicy"), t.result_policy);
  w.Field("StaticMsgType", t.static_msg_type);
  Map(w, "KakaoPayloadMap", t.kakao_payload_map);
  w.Field("SendTimeColumn", t.send_time_column).Field("WhereExtra", t.where_extra).EndObject();
}

}  // namespace

void WriteJSON(base::JSONWriter& w, const StatusValues& s) {
  w.BeginObject()
      .Field("Pending", s.pending)
      .Field("Claimed", s.claimed)
      .Field("Sent", s.sent)
      .Field("Done", s.done)
      .Field("Failed", s.failed)
      .EndObject();
}

void WriteJSON(base::JSONWriter& w, const StatePolicyConfig& s) {
  w.BeginObject()
      .Field("mode", s.mode)
      .Field("journal_path", s.journal_path)
      .Field("journal_compact_every", s.journal_compact_every)
      .EndObject();
}

void WriteJSON(base::JSONWriter& w, const ResultPolicyConfig& r) {
  w.BeginObject();
  Map(w, "success_codes", r.success_codes);
  w.Field("failure_code_source", r.failure_code_source).EndObject();
}

void WriteJSON(base::JSONWriter& w, const Config& c, Secrets secrets) {
  w.BeginObject().Field("AgentID", c.agent_id);
  WriteGateway(w.Key("Gateway"), c.gateway, secrets);
  WriteControl(w.Key("Control"), c.control, secrets);
  WriteSource(w.Key("Source"), c.source, secrets);
  w.Key("Sources");
  if (c.sources.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const TableSourceConfig& t : c.sources) WriteTableSource(w, t);
    w.EndArray();
  }
  w.Field("Table", c.table);
  Dur(w, "PollInterval", c.poll_interval);
  w.Field("BatchSize", c.batch_size)
      .Field("SendConcurrency", c.send_concurrency)
      .Field("ReportConcurrency", c.report_concurrency)
      .Field("OrderBy", c.order_by);
  Map(w, "FieldMap", c.field_map);
  WriteJSON(w.Key("StatusValues"), c.status_values);
  Map(w, "MsgTypeValues", c.msg_type_values);
  WriteJSON(w.Key("StatePolicy"), c.state_policy);
  WriteJSON(w.Key("ResultPolicy"), c.result_policy);
  w.Field("StaticMsgType", c.static_msg_type);
  Map(w, "KakaoPayloadMap", c.kakao_payload_map);
  w.Field("SourceID", c.source_id).Field("SourceSeqPrefix", c.source_seq_prefix);
  w.Key("Reconnect").BeginObject();
  Dur(w, "InitialDelay", c.reconnect.initial_delay);
  Dur(w, "MaxDelay", c.reconnect.max_delay);
  w.Field("Multiplier", c.reconnect.multiplier)
      .Field("MaxRetries", c.reconnect.max_retries)
      .Field("JitterFactor", c.reconnect.jitter_factor)
      .EndObject();
  Dur(w, "PollTimeout", c.poll_timeout);
  Dur(w, "ClaimedRecovery", c.claimed_recovery);
  Dur(w, "ClaimedMaxAge", c.claimed_max_age);
  Dur(w, "StatusLogInterval", c.status_log_interval);
  w.Field("SendTimeColumn", c.send_time_column).Field("WhereExtra", c.where_extra);
  const ValidationConfig& v = c.validation;
  w.Key("Validation")
      .BeginObject()
      .Field("Enabled", v.enabled)
      .Field("PhoneCheck", v.phone_check)
      .Field("CallbackCheck", v.callback_check)
      .Field("DuplicateCheck", v.duplicate_check)
      .Field("DuplicateWindow", v.duplicate_window)
      .Field("DuplicateMaxBuf", v.duplicate_max_buf)
      .Field("Trim", v.trim)
      .Field("CRRemove", v.cr_remove)
      .Field("MaxSMSBytes", v.max_sms_bytes)
      .Field("MaxLMSBytes", v.max_lms_bytes)
      .Field("MaxMMSTextBytes", v.max_mms_text_bytes)
      .EndObject();
  w.Key("KakaoFailover")
      .BeginObject()
      .Field("Enabled", c.kakao_failover.enabled)
      .Field("ResendTable", c.kakao_failover.resend_table);
  List(w, "FailoverCodes", c.kakao_failover.failover_codes);
  w.EndObject();
  w.Key("History").BeginObject().Field("Enabled", c.history.enabled).Field("TablePattern", c.history.table_pattern);
  Dur(w, "Interval", c.history.interval);
  w.Field("BatchSize", c.history.batch_size).Field("IncludeFailed", c.history.include_failed).EndObject();
  const MMSConfig& m = c.mms;
  w.Key("MMS").BeginObject().Field("FileBasePath", m.file_base_path);
  List(w, "AllowedBaseDirs", m.allowed_base_dirs);
  w.Field("MaxFiles", m.max_files)
      .Key("MaxFileBytes")
      .Int(m.max_file_bytes)
      .Key("MaxFileSize")
      .Int(m.max_file_size)
      .Field("ParallelReads", m.parallel_reads);
  List(w, "AllowedTypes", m.allowed_types);
  w.Field("OnError", m.on_error).EndObject();
  w.EndObject();
}

base::Result<std::string> ToJSON(const Config& c, Secrets secrets) {
  base::JSONWriter w;
  WriteJSON(w, c, secrets);
  return w.Finish();
}

}  // namespace agentx::config
