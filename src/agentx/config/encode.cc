// Config -> YAML text in schema order, two-space indentation.
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agentx/config/config.h"
#include "agentx/config/yaml_scalar.h"
#include "base/duration.h"
#include "base/text.h"

namespace agentx::config {
namespace {

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  bool b;
  if (yaml::IsNullWord(s) || yaml::IsCoreBool(s, &b) || yaml::IsLegacyBool(s, &b) || yaml::ParseInt(s) ||
      yaml::ParseFloat(s)) {
    return true;
  }
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s.front()) != std::string_view::npos) return true;
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return !base::ValidUTF8(s);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Scalar(std::string_view s) { return NeedsQuotes(s) ? Quote(s) : std::string(s); }

std::string Float(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return base::FormatFloat(v);
}

class Writer {
 public:
  std::string Take() { return std::move(out_); }

  void Text(int ind, std::string_view key, std::string_view v) { Line(ind, key, Scalar(v)); }
  void Int(int ind, std::string_view key, int64_t v) { Line(ind, key, std::to_string(v)); }
  void Bool(int ind, std::string_view key, bool v) { Line(ind, key, v ? "true" : "false"); }
  void Real(int ind, std::string_view key, double v) { Line(ind, key, Float(v)); }
  void Dur(int ind, std::string_view key, base::Duration d) { Line(ind, key, Scalar(base::FormatDuration(d))); }
  void Section(int ind, std::string_view key) { Line(ind, key, ""); }

  void Map(int ind, std::string_view key, const StringMap& m) {
    if (m.empty()) {
      Line(ind, key, "{}");
      return;
    }
    Section(ind, key);
    for (const auto& [k, v] : m) Text(ind + 2, k, v);
  }

  void List(int ind, std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) {
      Line(ind, key, "[]");
      return;
    }
    Section(ind, key);
    for (const std::string& e : v) out_ += std::string(ind + 2, ' ') + "- " + Scalar(e) + "\n";
  }

  // Starts a list item whose first key follows "- ".
  void Item(int ind) { item_ = ind; }

 private:
  void Line(int ind, std::string_view key, std::string_view value) {
    if (item_ >= 0) {
      out_ += std::string(item_, ' ') + "- ";
      item_ = -1;
    } else {
      out_ += std::string(ind, ' ');
    }
    out_ += Scalar(key);
    out_ += ':';
    if (!value.empty()) {
      out_ += ' ';
      out_ += value;
    }
    out_ += '\n';
  }

  std::string out_;
  int item_ = -1;
};

void Status(Writer& w, int ind, const StatusValues& s) {
  w.Section(ind, "status_values");
  w.Text(ind + 2, "pending", s.pending);
  w.Text(ind + 2, "claimed", s.claimed);
  w.Text(ind + 2, "sent", s.sent);
  w.Text(ind + 2, "done", s.done);
  w.Text(ind + 2, "failed", s.failed);
}

void StatePolicy(Writer& w, int ind, const StatePolicyConfig& s) {
  w.Section(ind, "state_policy");
  w.Text(ind + 2, "mode", s.mode);
  w.Text(ind + 2, "journal_path", s.journal_path);
  w.Int(ind + 2, "journal_compact_every", s.journal_compact_every);
}

void ResultPolicy(Writer& w, int ind, const ResultPolicyConfig& r) {
  w.Section(ind, "result_policy");
  w.Map(ind + 2, "success_codes", r.success_codes);
  w.Text(ind + 2, "failure_code_source", r.failure_code_source);
}

void TableSource(Writer& w, int ind, const TableSourceConfig& t) {
  w.Item(ind - 2);
  w.Text(ind, "id", t.id);
  w.Text(ind, "table", t.table);
  w.Dur(ind, "poll_interval", t.poll_interval);
  w.Int(ind, "batch_size", t.batch_size);
  w.Int(ind, "send_concurrency", t.send_concurrency);
  w.Text(ind, "order_by", t.order_by);
  w.Map(ind, "field_map", t.field_map);
  Status(w, ind, t.status_values);
  w.Map(ind, "msg_type_values", t.msg_type_values);
  StatePolicy(w, ind, t.state_policy);
  ResultPolicy(w, ind, t.result_policy);
  w.Text(ind, "static_msg_type", t.static_msg_type);
  w.Map(ind, "kakao_payload_map", t.kakao_payload_map);
  w.Text(ind, "send_time_column", t.send_time_column);
  w.Text(ind, "where_extra", t.where_extra);
}

}  // namespace

std::string EncodeYAML(const Config& c) {
  Writer w;
  w.Text(0, "agent_id", c.agent_id);

  const GatewayConfig& g = c.gateway;
  w.Section(0, "gateway");
  w.Text(2, "host", g.host);
  w.Int(2, "port", g.port);
  w.Text(2, "token", g.token);
  w.Bool(2, "use_tls", g.use_tls);
  w.Text(2, "tls_ca_file", g.tls_ca_file);
  w.Text(2, "tls_cert_file", g.tls_cert_file);
  w.Text(2, "tls_key_file", g.tls_key_file);
  w.Text(2, "tls_server_name", g.tls_server_name);

  const ControlConfig& ct = c.control;
  w.Section(0, "control");
  w.Bool(2, "enabled", ct.enabled);
  w.Text(2, "base_url", ct.base_url);
  w.Text(2, "channel", ct.channel);
  w.Dur(2, "heartbeat_interval", ct.heartbeat_interval);
  w.Dur(2, "command_interval", ct.command_interval);
  w.Dur(2, "request_timeout", ct.request_timeout);
  w.Dur(2, "artifact_timeout", ct.artifact_timeout);
  w.Int(2, "claim_limit", ct.claim_limit);
  w.Text(2, "child_token", ct.child_token);
  w.Int(2, "credential_generation", ct.credential_generation);
  w.Text(2, "tls_ca_file", ct.tls_ca_file);
  w.Text(2, "tls_server_name", ct.tls_server_name);
  w.Text(2, "trusted_instance_root", ct.trusted_instance_root);

  const SourceConfig& s = c.source;
  w.Section(0, "source");
  w.Text(2, "db_type", s.db_type);
  w.Text(2, "host", s.host);
  w.Int(2, "port", s.port);
  w.Text(2, "database", s.database);
  w.Text(2, "username", s.username);
  w.Text(2, "password", s.password);
  w.Int(2, "max_open_conns", s.max_open_conns);
  w.Int(2, "max_idle_conns", s.max_idle_conns);
  w.Bool(2, "use_tls", s.use_tls);
  w.Text(2, "tls_ca_file", s.tls_ca_file);
  w.Bool(2, "tls_skip_verify", s.tls_skip_verify);
  w.Text(2, "tls_server_name", s.tls_server_name);

  if (c.sources.empty()) {
    w.List(0, "sources", {});
  } else {
    w.Section(0, "sources");
    for (const TableSourceConfig& t : c.sources) TableSource(w, 4, t);
  }
  w.Text(0, "table", c.table);
  w.Dur(0, "poll_interval", c.poll_interval);
  w.Int(0, "batch_size", c.batch_size);
  w.Int(0, "send_concurrency", c.send_concurrency);
  w.Int(0, "report_concurrency", c.report_concurrency);
  w.Text(0, "order_by", c.order_by);
  w.Map(0, "field_map", c.field_map);
  Status(w, 0, c.status_values);
  w.Map(0, "msg_type_values", c.msg_type_values);
  StatePolicy(w, 0, c.state_policy);
  ResultPolicy(w, 0, c.result_policy);
  w.Text(0, "static_msg_type", c.static_msg_type);
  w.Map(0, "kakao_payload_map", c.kakao_payload_map);

  const ReconnectConfig& r = c.reconnect;
  w.Section(0, "reconnect");
  w.Dur(2, "initial_delay", r.initial_delay);
  w.Dur(2, "max_delay", r.max_delay);
  w.Real(2, "multiplier", r.multiplier);
  w.Int(2, "max_retries", r.max_retries);
  w.Real(2, "jitter_factor", r.jitter_factor);

  w.Dur(0, "poll_timeout", c.poll_timeout);
  w.Dur(0, "claimed_recovery", c.claimed_recovery);
  w.Dur(0, "claimed_max_age", c.claimed_max_age);
  w.Dur(0, "status_log_interval", c.status_log_interval);
  w.Text(0, "send_time_column", c.send_time_column);
  w.Text(0, "where_extra", c.where_extra);

  const ValidationConfig& v = c.validation;
  w.Section(0, "validation");
  w.Bool(2, "enabled", v.enabled);
  w.Bool(2, "phone_check", v.phone_check);
  w.Bool(2, "callback_check", v.callback_check);
  w.Bool(2, "duplicate_check", v.duplicate_check);
  w.Int(2, "duplicate_window", v.duplicate_window);
  w.Int(2, "duplicate_max_buf", v.duplicate_max_buf);
  w.Bool(2, "trim", v.trim);
  w.Bool(2, "cr_remove", v.cr_remove);
  w.Int(2, "max_sms_bytes", v.max_sms_bytes);
  w.Int(2, "max_lms_bytes", v.max_lms_bytes);
  w.Int(2, "max_mms_text_bytes", v.max_mms_text_bytes);

  w.Section(0, "kakao_failover");
  w.Bool(2, "enabled", c.kakao_failover.enabled);
  w.Text(2, "resend_table", c.kakao_failover.resend_table);
  w.List(2, "failover_codes", c.kakao_failover.failover_codes);

  const HistoryConfig& h = c.history;
  w.Section(0, "history");
  w.Bool(2, "enabled", h.enabled);
  w.Text(2, "table_pattern", h.table_pattern);
  w.Dur(2, "interval", h.interval);
  w.Int(2, "batch_size", h.batch_size);
  w.Bool(2, "include_failed", h.include_failed);

  const MMSConfig& m = c.mms;
  w.Section(0, "mms");
  w.Text(2, "file_base_path", m.file_base_path);
  w.List(2, "allowed_base_dirs", m.allowed_base_dirs);
  w.Int(2, "max_files", m.max_files);
  w.Int(2, "max_file_bytes", m.max_file_bytes);
  w.Int(2, "max_file_size", m.max_file_size);
  w.Int(2, "parallel_reads", m.parallel_reads);
  w.List(2, "allowed_types", m.allowed_types);
  w.Text(2, "on_error", m.on_error);
  return w.Take();
}

}  // namespace agentx::config
