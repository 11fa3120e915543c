// What a heartbeat tells the control plane about the relay: whether it
// polls, whether the gateway session and the customer database are up, how
// much it holds in memory, when it last polled and applied reports, and the
// raw counters of every poller and of the gateway client.
//
// The relay is seen through small read-only sources (functions), so this
// module needs nothing of the relay's own modules; the agent's run binds
// them to its gateway client, database handle and pollers. Building a
// status may run on any thread, also while a command runs on another.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::control {

// One poller's statistics and pause flag. A zero time means never.
struct PollerStatus {
  int64_t poll_cycles = 0;
  int64_t sent_messages = 0;
  int64_t failures = 0;
  int64_t reports_processed = 0;
  int64_t report_db_failures = 0;
  int64_t claimed_recovered = 0;
  int64_t validation_fails = 0;
  int64_t last_fetch_count = 0;
  int64_t claimed_in_memory = 0;
  bool paused = false;
  base::Time last_poll_at{};
  base::Time last_claim_at{};
  base::Time last_send_at{};
  base::Time last_report_at{};
  base::Time last_report_db_update_at{};
  base::Time last_report_db_failure_at{};
};

// The gateway client's counters and whether its session is connected (a
// session still in probation is not).
struct GatewayStatus {
  int64_t connect_count = 0;
  int64_t messages_sent = 0;
  int64_t reports_recvd = 0;
  bool connected = false;
};

struct HeartbeatSources {
  std::function<GatewayStatus()> gateway;  // required
  // The database handle's health check; empty when there is no handle.
  std::function<base::Status(const base::Context&)> db_health_check;
  // In poller order; empty entries are skipped.
  std::vector<std::function<PollerStatus()>> pollers;
};

struct HeartbeatStatus {
  std::string service_status = "running";  // "paused" when every poller (at least one) is paused
  bool gateway_ok = false;
  bool customer_db_ok = false;
  int64_t journal_pending_count = 0;  // rows held claimed in memory, all pollers
  std::optional<base::Time> last_poll_at;
  std::optional<base::Time> last_report_replay_at;
  std::string last_error;  // "report_db_failures=<n>" or empty
  nlohmann::ordered_json capabilities = nlohmann::ordered_json::object();
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();
};

// The database check gets at most this long.
inline constexpr std::chrono::seconds kHeartbeatDBCheckTimeout{2};

HeartbeatStatus BuildControlHeartbeat(const base::Context& ctx, const HeartbeatSources& sources);

// Empty for an unset time; otherwise the UTC timestamp in RFC 3339 form,
// nanoseconds shown without trailing zeros, ending in "Z".
std::string FormatTimeOrEmpty(base::Time t);

// What the plain agent can do, as its heartbeats announce it.
nlohmann::ordered_json PlainCapabilities();

// An object with its members in byte order of their names, as a map is
// written on the wire; nested values are left as they are.
nlohmann::ordered_json SortedMembers(const nlohmann::ordered_json& obj);

}  // namespace agentx::control
