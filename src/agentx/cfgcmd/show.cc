/*
 * Prints a loaded configuration as a text report with secrets masked unless asked otherwise.
 * ShowConfig walks the record section by section and sends formatted values through a Report,
 * which writes to the same stream and handles spacing and column alignment. Small helpers turn
 * flags, lists and blank strings into text, and MaskString guards the token and the password.
 * Nothing here changes the configuration or checks it.
 */
#include <string>

#include "agentx/cfgcmd/cfgcmd.h"
#include "base/duration.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::cfgcmd {
namespace {

const std::string kRule(43, '=');

// A string of nothing but white space also counts as empty. Any other value is returned untrimmed.
std::string EmptyDash(const std::string& s) { return base::TrimSpace(s).empty() ? "-" : s; }
const char* EnabledStr(bool on) { return on ? "ON" : "OFF"; }
const char* BoolText(bool b) { return b ? "true" : "false"; }

// Items are separated by single blanks: two items a and b give "[a b]", and an empty list gives
// "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i];
  }
  return out + "]";
}

// Lays out sections on a stream it only borrows, so the stream must outlive it.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void Title(std::string_view title) {
    // A blank line goes before each title but the first, because the banner already ends with one.
    if (titles_++ > 0) out_ << "\n";
    out_ << title << "\n";
  }
  // Labels are padded to 15 columns and never cut. "claimed_max_age" just fits; a longer label
  // would push its colon out of line.
  void Line(std::string_view label, std::string_view value) { out_ << fmt::format("  {:<15}: {}\n", label, value); }
  // Indented two columns deeper than Line, for the details of a feature shown on the line above.
  void Sub(std::string_view label, std::string_view value) { out_ << fmt::format("    {:<15}: {}\n", label, value); }
  void Map(const config::StringMap& m) {
    for (const auto& [k, v] : m) out_ << fmt::format("  {:<18} -> {}\n", k, v);
  }

 private:
  std::ostream& out_;
  int titles_ = 0;
};

}  // namespace

std::string MaskString(std::string_view value, bool show) {
  if (show) return std::string(value);
  if (value.empty()) return "(미설정)";
  // Up to four bytes, the two at each end would reveal the whole value, so just its length is
  // shown. This test also keeps the subtraction below from wrapping around.
  if (value.size() <= 4) return std::string(value.size(), '*');
  // Five bytes "abcde" become "ab", one star and "de", so the masked text is as long as the
  // secret.
  return std::string(value.substr(0, 2)) + std::string(value.size() - 4, '*') +
         std::string(value.substr(value.size() - 2));
}

void ShowConfig(const config::Config& c, std::ostream& out, bool show) {
  using base::FormatDuration;
  out << kRule << "\n  Kvel Agent 현재 설정\n" << kRule << "\n\n";
  // The report shares `out` with the direct writes in this function, so the two appear in call
  // order.
  Report r(out);

  r.Title("[Agent]");
  r.Line("agent_id", c.agent_id);
  r.Line("table", c.table);
  r.Line("poll_interval", FormatDuration(c.poll_interval));
  r.Line("batch_size", std::to_string(c.batch_size));
  r.Line("send_conc", std::to_string(c.send_concurrency));
  r.Line("report_conc", std::to_string(c.report_concurrency));
  r.Line("order_by", c.order_by);
  // These two settings are optional and get no line at all when empty.
  if (!c.send_time_column.empty()) r.Line("send_time_col", c.send_time_column);
  if (!c.where_extra.empty()) r.Line("where_extra", c.where_extra);

  r.Title("[Gateway]");
  r.Line("host", c.gateway.host);
  r.Line("port", std::to_string(c.gateway.port));
  r.Line("token", MaskString(c.gateway.token, show));
  r.Line("use_tls", BoolText(c.gateway.use_tls));
  // The certificate settings appear only with TLS on, where a dash marks one that is unset.
  if (c.gateway.use_tls) {
    r.Line("tls_ca_file", EmptyDash(c.gateway.tls_ca_file));
    r.Line("tls_cert_file", EmptyDash(c.gateway.tls_cert_file));
    r.Line("tls_key_file", EmptyDash(c.gateway.tls_key_file));
    r.Line("tls_server_name", EmptyDash(c.gateway.tls_server_name));
  }

  r.Title("[Source DB]");
  r.Line("db_type", c.source.db_type);
  r.Line("host", c.source.host);
  r.Line("port", std::to_string(c.source.port));
  r.Line("database", c.source.database);
  r.Line("username", c.source.username);
  r.Line("password", MaskString(c.source.password, show));

  r.Title("[Field Map]");
  // An empty field map still gets its section with a placeholder, whereas an empty message type
  // map below is left out together with its title.
  if (c.field_map.empty()) {
    out << "  (설정 없음)\n";
  } else {
    r.Map(c.field_map);
  }

  r.Title("[Status Values]");
  r.Line("pending", c.status_values.pending);
  r.Line("claimed", c.status_values.claimed);
  r.Line("sent", c.status_values.sent);
  r.Line("done", c.status_values.done);
  r.Line("failed", c.status_values.failed);

  if (!c.msg_type_values.empty()) {
    r.Title("[Msg Type Values]");
    r.Map(c.msg_type_values);
  }

  r.Title("[Poller 고급]");
  r.Line("poll_timeout", FormatDuration(c.poll_timeout));
  r.Line("claimed_recov", FormatDuration(c.claimed_recovery));
  r.Line("claimed_max_age", FormatDuration(c.claimed_max_age));

  r.Title("[Reconnect]");
  r.Line("initial_delay", FormatDuration(c.reconnect.initial_delay));
  r.Line("max_delay", FormatDuration(c.reconnect.max_delay));
  // Rounded for display to one decimal here and to two for the jitter factor below; the stored
  // values are not touched.
  r.Line("multiplier", fmt::format("{:.1f}", c.reconnect.multiplier));
  r.Line("max_retries", std::to_string(c.reconnect.max_retries));
  r.Line("jitter_factor", fmt::format("{:.2f}", c.reconnect.jitter_factor));

  r.Title("[부가 기능]");
  r.Line("validation", EnabledStr(c.validation.enabled));
  // Details are listed only for a feature that is switched on, and the two features below follow
  // the same pattern.
  if (c.validation.enabled) {
    r.Sub("phone_check", BoolText(c.validation.phone_check));
    r.Sub("callback_check", BoolText(c.validation.callback_check));
    r.Sub("duplicate_check", BoolText(c.validation.duplicate_check));
    r.Sub("trim", BoolText(c.validation.trim));
  }
  r.Line("kakao_failover", EnabledStr(c.kakao_failover.enabled));
  if (c.kakao_failover.enabled) {
    r.Sub("resend_table", c.kakao_failover.resend_table);
    r.Sub("failover_codes", ListText(c.kakao_failover.failover_codes));
  }
  r.Line("history", EnabledStr(c.history.enabled));
  if (c.history.enabled) {
    r.Sub("table_pattern", c.history.table_pattern);
    r.Sub("interval", FormatDuration(c.history.interval));
    r.Sub("batch_size", std::to_string(c.history.batch_size));
  }

  out << "\n" << kRule << "\n";
}

}  // namespace agentx::cfgcmd
