#include "agentx/control/heartbeat_status.h"

#include <algorithm>

namespace agentx::control {
namespace {

using nlohmann::ordered_json;

bool IsZero(base::Time t) { return t.time_since_epoch().count() == 0; }

// Whichever of a and b is later; an unset (zero) time loses to any set one.
base::Time Later(base::Time a, base::Time b) {
  if (IsZero(a)) return b;
  if (IsZero(b)) return a;
  return std::max(a, b);
}

std::optional<base::Time> SetOrNone(base::Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

ordered_json PollerObject(const PollerStatus& s) {
  ordered_json o = ordered_json::object();
  o["poll_cycles"] = s.PollCycles;
  o["sent_messages"] = s.SentMessages;
  o["failures"] = s.Failures;
  o["reports_processed"] = s.ReportsProcessed;
  o["report_db_failures"] = s.ReportDBFailures;
  o["claimed_recovered"] = s.ClaimedRecovered;
  o["validation_fails"] = s.ValidationFails;
  o["last_fetch_count"] = s.LastFetchCount;
  o["claimed_in_memory"] = s.ClaimedInMemory;
  o["paused"] = s.Paused;
  o["last_poll_at"] = FormatTimeOrEmpty(s.LastPollAt);
  o["last_claim_at"] = FormatTimeOrEmpty(s.LastClaimAt);
  o["last_send_at"] = FormatTimeOrEmpty(s.LastSendAt);
  o["last_report_at"] = FormatTimeOrEmpty(s.LastReportAt);
  o["last_report_db_update_at"] = FormatTimeOrEmpty(s.LastReportDBUpdateAt);
  o["last_report_db_failure_at"] = FormatTimeOrEmpty(s.LastReportDBFailureAt);
  return SortedMembers(o);
}

}  // namespace

std::string FormatTimeOrEmpty(base::Time t) { return IsZero(t) ? std::string() : base::FormatRFC3339Nano(t); }

ordered_json SortedMembers(const ordered_json& obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  ordered_json out = ordered_json::object();
  for (const auto& k : keys) out[k] = obj.at(k);
  return out;
}

ordered_json PlainCapabilities() {
  ordered_json c = ordered_json::object();
  c["heartbeat"] = true;
  c["commands"] = {"doctor", "check_update", "pause_polling", "resume_polling", "drain"};
  c["safe_update"] = false;
  c["update_executor"] = false;
  c["report_ack_replay"] = true;
  return SortedMembers(c);
}

HeartbeatStatus BuildControlHeartbeat(const base::Context& ctx, const HeartbeatSources& sources) {
  HeartbeatStatus st;
  if (sources.db_health_check) {
    auto [cctx, cancel] = base::WithTimeout(ctx, kHeartbeatDBCheckTimeout);
    st.CustomerDBOK = sources.db_health_check(cctx).has_value();
    cancel();
  }

  ordered_json pollers = ordered_json::array();
  int64_t present = 0, paused = 0, report_failures = 0;
  base::Time last_poll{}, last_report{};
  for (const auto& source : sources.pollers) {
    if (!source) continue;
    const PollerStatus s = source();
    ++present;
    if (s.Paused) ++paused;
    st.JournalPendingCount += s.ClaimedInMemory;
    report_failures += s.ReportDBFailures;
    last_poll = Later(last_poll, s.LastPollAt);
    last_report = Later(last_report, Later(s.LastReportAt, s.LastReportDBUpdateAt));
    pollers.push_back(PollerObject(s));
  }

  GatewayStatus gw;
  if (sources.gateway) gw = sources.gateway();

  st.ServiceStatus = present > 0 && paused == present ? "paused" : "running";
  st.GatewayOK = gw.Connected;
  st.LastPollAt = SetOrNone(last_poll);
  st.LastReportReplayAt = SetOrNone(last_report);
  if (report_failures > 0) st.LastError = "report_db_failures=" + std::to_string(report_failures);
  st.Capabilities = PlainCapabilities();
  ordered_json counters = ordered_json::object();
  counters["connect_count"] = gw.ConnectCount;
  counters["messages_sent"] = gw.MessagesSent;
  counters["reports_recvd"] = gw.ReportsRecvd;
  st.Raw = ordered_json::object();
  st.Raw["gw_client"] = counters;
  st.Raw["paused_count"] = paused;
  st.Raw["pollers"] = std::move(pollers);
  return st;
}

}  // namespace agentx::control
