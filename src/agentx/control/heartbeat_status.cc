/*
 * Builds a heartbeat status by calling the source functions in turn and folding their answers into
 * totals, latest times and a raw JSON record. BuildControlHeartbeat checks the database first,
 * under a deadline, then takes a snapshot of each present poller and last asks the gateway. A zero
 * time means unset throughout: it becomes empty text in the JSON and an absent optional in the
 * status. Nothing is kept between calls.
 */
#include "agentx/control/heartbeat_status.h"

#include <algorithm>

namespace agentx::control {
namespace {

using nlohmann::ordered_json;

// The epoch itself counts as unset; one nanosecond after it is a real time.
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
  o["poll_cycles"] = s.poll_cycles;
  o["sent_messages"] = s.sent_messages;
  o["failures"] = s.failures;
  o["reports_processed"] = s.reports_processed;
  o["report_db_failures"] = s.report_db_failures;
  o["claimed_recovered"] = s.claimed_recovered;
  o["validation_fails"] = s.validation_fails;
  o["last_fetch_count"] = s.last_fetch_count;
  o["claimed_in_memory"] = s.claimed_in_memory;
  o["paused"] = s.paused;
  o["last_poll_at"] = FormatTimeOrEmpty(s.last_poll_at);
  o["last_claim_at"] = FormatTimeOrEmpty(s.last_claim_at);
  o["last_send_at"] = FormatTimeOrEmpty(s.last_send_at);
  o["last_report_at"] = FormatTimeOrEmpty(s.last_report_at);
  o["last_report_db_update_at"] = FormatTimeOrEmpty(s.last_report_db_update_at);
  o["last_report_db_failure_at"] = FormatTimeOrEmpty(s.last_report_db_failure_at);
  return SortedMembers(o);
}

}  // namespace

std::string FormatTimeOrEmpty(base::Time t) { return IsZero(t) ? std::string() : base::FormatRFC3339Nano(t); }

ordered_json SortedMembers(const ordered_json& obj) {
  if (!obj.is_object()) return obj;
  // ordered_json keeps insertion order, so sorting means inserting the members again into a new
  // object in key order.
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
    // Only the check runs under the shortened deadline, and `cancel` ends that context once the
    // answer is in. With no check bound, `customer_db_ok` keeps its default of false.
    auto [cctx, cancel] = base::WithTimeout(ctx, kHeartbeatDBCheckTimeout);
    st.customer_db_ok = sources.db_health_check(cctx).has_value();
    cancel();
  }

  ordered_json pollers = ordered_json::array();
  int64_t present = 0, paused = 0, report_failures = 0;
  base::Time last_poll{}, last_report{};
  for (const auto& source : sources.pollers) {
    if (!source) continue;
    // Called once per poller, so the totals and the poller's JSON object come from the same
    // snapshot.
    const PollerStatus s = source();
    ++present;
    if (s.paused) ++paused;
    st.journal_pending_count += s.claimed_in_memory;
    report_failures += s.report_db_failures;
    last_poll = Later(last_poll, s.last_poll_at);
    last_report = Later(last_report, Later(s.last_report_at, s.last_report_db_update_at));
    pollers.push_back(PollerObject(s));
  }

  GatewayStatus gw;
  if (sources.gateway) gw = sources.gateway();

  // Without the `present > 0` test an empty poller list would satisfy 0 == 0 and be reported as
  // paused.
  st.service_status = present > 0 && paused == present ? "paused" : "running";
  st.gateway_ok = gw.connected;
  st.last_poll_at = SetOrNone(last_poll);
  st.last_report_replay_at = SetOrNone(last_report);
  if (report_failures > 0) st.last_error = "report_db_failures=" + std::to_string(report_failures);
  st.capabilities = PlainCapabilities();
  // The keys here and in `raw` are inserted in byte order already, so neither goes through
  // SortedMembers; a new key has to keep that order.
  ordered_json counters = ordered_json::object();
  counters["connect_count"] = gw.connect_count;
  counters["messages_sent"] = gw.messages_sent;
  counters["reports_recvd"] = gw.reports_recvd;
  st.raw = ordered_json::object();
  st.raw["gw_client"] = counters;
  st.raw["paused_count"] = paused;
  st.raw["pollers"] = std::move(pollers);
  return st;
}

}  // namespace agentx::control
