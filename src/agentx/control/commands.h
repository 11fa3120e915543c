// The commands an agent without the supervisor carries out for the control
// plane: drain, pause or resume the relay through its quiesce lifecycle,
// run the doctor, report its version, and refuse everything else, above all
// the update commands (only the supervised update path may replace a
// binary).
//
// HandleControlCommand never fails: every failure is a result with "ok"
// false, an upper-case "error_code" and "error_message". It runs on the
// runner's command thread, beside heartbeats; the lifecycle serialises
// quiesces and resumes itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentx/control/runner.h"
#include "agentx/quiesce/lifecycle.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"

namespace agentx::control {

// What the "doctor" command asks of the doctor.
struct DoctorRequest {
  base::Duration timeout{};
  int dry_run_limit = 10;
  bool skip_gateway = false;
  bool check_runtime_write = false;
  std::string log_dir;
};

struct DoctorCheck {
  std::string name;
  std::string status;  // "PASS", "WARN" or "FAIL"
  std::string message;
  std::string detail;
};

// Runs the doctor over the running configuration with database handles of
// its own; the context bounds it.
using DoctorFunc = std::function<std::vector<DoctorCheck>(const base::Context&, const DoctorRequest&)>;

struct CommandEnv {
  quiesce::RuntimeQuiesceLifecycle* lifecycle = nullptr;  // null: drain, pause and resume are refused
  DoctorFunc doctor;                                      // empty: "doctor" is refused
  std::string version;                                    // the build version
  base::log::Logger logger;
};

CommandResult HandleControlCommand(const base::Context& ctx, const CommandEnv& env, const Command& cmd);

// Payload readers; `payload` may be null or not an object (then every read
// gives the default).
//
// The member as trimmed text: a text as it is, a boolean as true/false, a
// number in its shortest form ("30", "1.5", "1e+06"); the default when the
// member is absent or null, or its text is empty or "<nil>".
std::string PayloadString(const nlohmann::ordered_json& payload, std::string_view key, std::string_view def);
// A boolean as it is, a number as not 0, a text "1"/"true"/"yes"/"on" or
// "0"/"false"/"no"/"off" in any case; otherwise the default.
bool PayloadBool(const nlohmann::ordered_json& payload, std::string_view key, bool def);
// "<key>_seconds" read as seconds ("s" appended to its text), else "<key>"
// as a duration with its unit; the first that parses wins, else the default.
// No bounds.
base::Duration PayloadDuration(const nlohmann::ordered_json& payload, std::string_view key, base::Duration def);

// A quiesce snapshot with its field names as member names, in field order.
nlohmann::ordered_json SnapshotJSON(const quiesce::Snapshot& s);

}  // namespace agentx::control
