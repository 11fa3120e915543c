/*
 * Lays AGENT_CONTROL_* variables over the control section that came from the file. Each value is
 * read through a lookup function, trimmed, checked on its own and then either stored or logged and
 * dropped. A bad variable therefore never fails the call; an error comes only from the final check
 * of a section that the environment switched on.
 */
#include "agentx/config/control_env.h"

#include <chrono>
#include <cstdlib>

#include "base/duration.h"
#include "base/text.h"

namespace agentx::config {
namespace {

using std::chrono::seconds;

// getenv needs a terminated string, which a string_view does not promise, hence the copy.
std::optional<std::string> RealLookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The variable trimmed; empty when unset or blank.
std::string Read(const EnvLookup& lookup, std::string_view name) {
  auto v = lookup(name);
  if (!v) return {};
  return std::string(base::TrimSpace(*v));
}

// An override is held to the limit the validation applies to the same key
// while control is enabled, so a runner never works with a value below it.
void ApplyDuration(const EnvLookup& lookup, const base::log::Logger& logger, const char* name, base::Duration minimum,
                   const char* limit_message, base::Duration& target) {
  const std::string v = Read(lookup, name);
  if (v.empty()) return;
  auto d = base::ParseDuration(v);
  if (!d) {
    logger.Warn(std::string(name) + " 파싱 실패", {{"value", v}, {"error", d.error()}});
    return;
  }
  // The minimum itself is accepted: with a limit of 5s, "5s" is stored and "4.9s" is logged and
  // dropped.
  if (*d < minimum) {
    logger.Warn(std::string(name) + " 값 무시", {{"value", v}, {"error", limit_message}});
    return;
  }
  target = *d;
}

}  // namespace

base::Status ApplyControlEnv(ControlConfig& control, const base::log::Logger& logger) {
  return ApplyControlEnv(control, logger, RealLookup);
}

base::Status ApplyControlEnv(ControlConfig& control, const base::log::Logger& logger, const EnvLookup& lookup) {
  // Must be taken before the overrides below, which may change enabled.
  const bool enabled_by_file = control.enabled;
  if (std::string v = Read(lookup, "AGENT_CONTROL_BASE_URL"); !v.empty()) {
    control.base_url = v;
    control.enabled = true;
  }
  // Read after the base URL, so an explicit "0" wins over the enabling that a URL implies; the new
  // URL is kept all the same.
  if (std::string v = Read(lookup, "AGENT_CONTROL_ENABLED"); !v.empty()) {
    const std::string w = base::ToLowerASCII(v);
    if (w == "1" || w == "true" || w == "yes" || w == "on") {
      control.enabled = true;
    } else if (w == "0" || w == "false" || w == "no" || w == "off") {
      control.enabled = false;
    } else {
      logger.Warn("AGENT_CONTROL_ENABLED 값 무시", {{"value", v}});
    }
  }
  if (std::string v = Read(lookup, "AGENT_CONTROL_CHANNEL"); !v.empty()) {
    // Compared as written, unlike the switch above: "Pilot" is dropped with a warning.
    if (v == "dev" || v == "pilot" || v == "stable" || v == "emergency") {
      control.channel = v;
    } else {
      logger.Warn("AGENT_CONTROL_CHANNEL 값 무시", {{"value", v}, {"error", "control.channel 지원하지 않음: " + v}});
    }
  }
  ApplyDuration(lookup, logger, "AGENT_CONTROL_HEARTBEAT_INTERVAL", seconds(10),
                "control.heartbeat_interval은 10s 이상이어야 함", control.heartbeat_interval);
  ApplyDuration(lookup, logger, "AGENT_CONTROL_COMMAND_INTERVAL", seconds(5),
                "control.command_interval은 5s 이상이어야 함", control.command_interval);
  ApplyDuration(lookup, logger, "AGENT_CONTROL_REQUEST_TIMEOUT", seconds(1),
                "control.request_timeout은 1s 이상이어야 함", control.request_timeout);
  // A section still off needs no check, and one enabled in the file was already validated by the
  // load.
  if (!control.enabled || enabled_by_file) return base::Ok();
  if (base::TrimSpace(control.base_url).empty()) {
    return base::Fail(base::NewError("control.enabled=true일 때 control.base_url 필수"));
  }
  return ValidateControl(control);
}

}  // namespace agentx::config
