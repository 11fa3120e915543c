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
  int64_t PollCycles = 0;
  int64_t SentMessages = 0;
  int64_t Failures = 0;
  int64_t ReportsProcessed = 0;
  int64_t ReportDBFailures = 0;
  int64_t ClaimedRecovered = 0;
  int64_t ValidationFails = 0;
  int64_t LastFetchCount = 0;
  int64_t ClaimedInMemory = 0;
  bool Paused = false;
  base::Time LastPollAt{};
  base::Time LastClaimAt{};
  base::Time LastSendAt{};
  base::Time LastReportAt{};
  base::Time LastReportDBUpdateAt{};
  base::Time LastReportDBFailureAt{};
};

// The gateway client's counters and whether its session is connected (a
// session still in probation is not).
struct GatewayStatus {
  int64_t ConnectCount = 0;
  int64_t MessagesSent = 0;
  int64_t ReportsRecvd = 0;
  bool Connected = false;
};

struct HeartbeatSources {
  std::function<GatewayStatus()> gateway;  // required
  // The database handle's health check; empty when there is no handle.
  std::function<base::Status(const base::Context&)> db_health_check;
  // In poller order; empty entries are skipped.
  std::vector<std::function<PollerStatus()>> pollers;
};

struct HeartbeatStatus {
  std::string ServiceStatus = "running";  // "paused" when every poller (at least one) is paused
  bool GatewayOK = false;
  bool CustomerDBOK = false;
  int64_t JournalPendingCount = 0;  // rows held claimed in memory, all pollers
  std::optional<base::Time> LastPollAt;
  std::optional<base::Time> LastReportReplayAt;
  std::string LastError;  // "report_db_failures=<n>" or empty
  nlohmann::ordered_json Capabilities = nlohmann::ordered_json::object();
  nlohmann::ordered_json Raw = nlohmann::ordered_json::object();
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
