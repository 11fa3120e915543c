/*
 * Turns one control-plane command into one JSON result: the dispatcher at the end matches
 * command_type, and the handler it picks reads its settings through the payload readers and calls
 * the lifecycle or the doctor. Those handlers take what they need from the CommandEnv and refuse
 * with a *_NOT_CONFIGURED code when it is absent. Quiesce and Doctor run under a derived context
 * and cancel it as soon as the call returns. Nothing is kept here between commands; whether the
 * relay is held is known to the lifecycle alone.
 */
#include "agentx/control/commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace agentx::control {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr base::Duration kDefaultQuiesceTimeout = 60s;
constexpr base::Duration kDefaultDoctorTimeout = 15s;
// Added on top of the doctor's own time-out, so that limit can pass before the context ends: by
// default 15s for the doctor and 20s for the context.
constexpr base::Duration kDoctorGrace = 5s;
// Far enough for any wait, near enough that adding it to a clock reading
// cannot overflow.
constexpr base::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

// Folds a payload that is no object, an absent member and a null member into nullptr, so the
// readers have one case for the default. The pointer refers into the payload and must not outlive
// it.
const ordered_json* Member(const ordered_json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(std::string(key));
  if (it == payload.end() || it->is_null()) return nullptr;
  return &*it;
}

// The code doubles as error_message; callers add readable text under "message" or "error".
ordered_json Failure(std::string_view code) {
  ordered_json r = ordered_json::object();
  r["ok"] = false;
  r["error_code"] = code;
  r["error_message"] = code;
  return r;
}

// Expects a result begun by Failure, which has already set "ok" to false; the flag and the JSON
// must agree.
CommandResult Failed(ordered_json r) { return CommandResult{false, std::move(r)}; }

CommandResult Succeeded(ordered_json r) {
  r["ok"] = true;
  return CommandResult{true, std::move(r)};
}

// Payload durations have no bounds, so both ends are clamped before the limit is added to a clock
// reading. The caller must call the returned cancel function.
std::pair<base::Context, base::CancelFunc> WithLimit(const base::Context& ctx, base::Duration d) {
  return base::WithTimeout(ctx, std::clamp(d, -kLongestWait, kLongestWait));
}

// Drain and pause share these steps and differ in the lifecycle call, the error codes and the
// texts.
CommandResult Quiesce(const base::Context& ctx, const CommandEnv& env, const Command& cmd, bool drain) {
  const std::string reason =
      PayloadString(cmd.payload, "reason",
                    drain ? fmt::format("remote drain command {}", cmd.id) : fmt::format("remote command {}", cmd.id));
  const base::Duration timeout = PayloadDuration(cmd.payload, "timeout", kDefaultQuiesceTimeout);
  if (env.lifecycle == nullptr) {
    ordered_json r = Failure(drain ? "DRAIN_NOT_CONFIGURED" : "PAUSE_NOT_CONFIGURED");
    r["message"] = "quiesce lifecycle not configured";
    return Failed(std::move(r));
  }
  auto [qctx, cancel] = WithLimit(ctx, timeout);
  // A drain that fails puts the relay back to work; a pause that fails
  // leaves it held until a resume.
  quiesce::QuiesceOutcome out =
      drain ? env.lifecycle->BeginQuiesce(qctx, reason) : env.lifecycle->BeginPause(qctx, reason);
  cancel();
  // Any failed status gets the *_TIMEOUT code, also a refusal because a quiesce is already held;
  // "error" carries the actual cause.
  if (!out.status) {
    ordered_json r = Failure(drain ? "DRAIN_TIMEOUT" : "PAUSE_TIMEOUT");
    r["message"] = drain ? "lossless quiesce failed" : "lossless pause failed";
    r["timeout"] = base::FormatDuration(timeout);
    r["error"] = out.status.error().Message();
    return Failed(std::move(r));
  }
  ordered_json r = ordered_json::object();
  r["message"] = drain ? "lossless quiesce completed" : "polling losslessly paused";
  r["timeout"] = base::FormatDuration(timeout);
  // The ticket may be null even on success; a default snapshot then keeps the member present.
  r["snapshot"] = SnapshotJSON(out.ticket ? out.ticket->Snapshot() : quiesce::Snapshot{});
  return Succeeded(std::move(r));
}

// Adds no time limit of its own, so the wait for a fresh session is bounded by the caller's
// context alone.
CommandResult Resume(const base::Context& ctx, const CommandEnv& env) {
  if (env.lifecycle == nullptr) return Failed(Failure("RESUME_NOT_CONFIGURED"));
  if (auto st = env.lifecycle->Resume(ctx); !st) {
    ordered_json r = Failure("RESUME_REJECTED");
    r["error"] = st.error().Message();
    return Failed(std::move(r));
  }
  ordered_json r = ordered_json::object();
  r["message"] = "polling resumed on fresh Gateway session";
  return Succeeded(std::move(r));
}

CommandResult Doctor(const base::Context& ctx, const CommandEnv& env, const Command& cmd) {
  if (!env.doctor) {
    ordered_json r = Failure("DOCTOR_NOT_CONFIGURED");
    r["message"] = "doctor not configured";
    return Failed(std::move(r));
  }
  DoctorRequest req;
  req.timeout = PayloadDuration(cmd.payload, "timeout", kDefaultDoctorTimeout);
  req.dry_run_limit = 10;
  req.check_runtime_write = PayloadBool(cmd.payload, "check_runtime_write", false);
  req.skip_gateway = PayloadBool(cmd.payload, "skip_gateway", false);
  req.log_dir = PayloadString(cmd.payload, "log_dir", "");
  // The time-out is capped before the grace is added, since a value near the type's maximum would
  // overflow; WithLimit then clamps the sum.
  auto [dctx, cancel] = WithLimit(ctx, std::min(req.timeout, kLongestWait) + kDoctorGrace);
  const std::vector<DoctorCheck> checks = env.doctor(dctx, req);
  cancel();

  int64_t pass = 0, warn = 0, fail = 0;
  ordered_json list = ordered_json::array();
  for (const DoctorCheck& c : checks) {
    // A status other than these three exact words is still listed below but not counted, and does
    // not fail the command.
    if (c.status == "PASS") ++pass;
    if (c.status == "WARN") ++warn;
    if (c.status == "FAIL") ++fail;
    ordered_json o = ordered_json::object();
    o["detail"] = c.detail;
    o["message"] = c.message;
    o["name"] = c.name;
    o["status"] = c.status;
    list.push_back(std::move(o));
  }
  ordered_json counts = ordered_json::object();
  counts["fail"] = fail;
  counts["pass"] = pass;
  counts["warn"] = warn;
  // One FAIL makes the whole command fail, warnings do not. Counts and checks are added either
  // way, so a failed result still shows which check was at fault.
  ordered_json r = fail > 0 ? Failure("DOCTOR_FAIL") : ordered_json::object();
  r["has_fail"] = fail > 0;
  r["counts"] = std::move(counts);
  r["checks"] = std::move(list);
  return fail > 0 ? Failed(std::move(r)) : Succeeded(std::move(r));
}

// Answers from the environment alone: no release is looked up, and the note points to the
// heartbeat response for that.
CommandResult CheckUpdate(const CommandEnv& env) {
  ordered_json r = ordered_json::object();
  r["message"] = "agent control plane is reachable";
  r["version"] = env.version;
  r["update_executor"] = false;
  r["note"] = "release availability is evaluated by the server heartbeat response";
  return Succeeded(std::move(r));
}

// The payload is not read, so a requested version has no influence; the attempt is logged before
// it is refused.
CommandResult RefuseUpdate(const CommandEnv& env, const Command& cmd) {
  env.logger.Warn("안전하지 않은 원격 업데이트 명령 차단", {{"commandID", cmd.id}, {"commandType", cmd.command_type}});
  ordered_json r = Failure("UPDATE_EXECUTOR_NOT_ENABLED");
  r["message"] = "binary self-update executor is intentionally disabled in this Agent build";
  r["reason"] =
      "drain/checksum/backup/restart/post-doctor/rollback path must be enabled as a separate approved release";
  return Failed(std::move(r));
}

}  // namespace

std::string PayloadString(const ordered_json& payload, std::string_view key, std::string_view def) {
  const ordered_json* v = Member(payload, key);
  if (v == nullptr) return std::string(def);
  std::string text;
  if (v->is_string()) {
    text = v->get<std::string>();
  } else if (v->is_boolean()) {
    text = v->get<bool>() ? "true" : "false";
  } else if (v->is_number()) {
    // Numbers of a payload are read as 64-bit floats.
    text = base::FormatFloat(v->get<double>());
  } else {
    // A list or object is given as compact JSON. If it cannot be written, the text stays empty and
    // the default applies.
    auto compact = base::MarshalOrdered(*v);
    text = compact ? *compact : std::string();
  }
  // Trimming comes before the empty test, so a text of blanks also gives the default.
  text = std::string(base::TrimSpace(text));
  if (text.empty() || text == "<nil>") return std::string(def);
  return text;
}

bool PayloadBool(const ordered_json& payload, std::string_view key, bool def) {
  const ordered_json* v = Member(payload, key);
  if (v == nullptr) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (!v->is_string()) return def;
  const std::string w = base::ToLowerASCII(base::TrimSpace(v->get<std::string>()));
  if (w == "1" || w == "true" || w == "yes" || w == "on") return true;
  if (w == "0" || w == "false" || w == "no" || w == "off") return false;
  // An unknown word such as "maybe" keeps the default instead of counting as false.
  return def;
}

base::Duration PayloadDuration(const ordered_json& payload, std::string_view key, base::Duration def) {
  // 30 becomes "30s", and a text "2m" becomes "2ms", two milliseconds. An absent member leaves a
  // bare "s", which does not parse, so the plain key is tried next; there 90 has no unit and falls
  // to the default.
  if (auto d = base::ParseDuration(PayloadString(payload, std::string(key) + "_seconds", "") + "s")) return *d;
  if (auto d = base::ParseDuration(PayloadString(payload, key, ""))) return *d;
  return def;
}

ordered_json SnapshotJSON(const quiesce::Snapshot& s) {
  ordered_json o = ordered_json::object();
  o["PollClaims"] = s.poll_claims;
  o["Sends"] = s.sends;
  o["SendAckWaiters"] = s.send_ack_waiters;
  o["DBQueued"] = s.db_queued;
  o["DBInFlight"] = s.db_in_flight;
  o["DBTransactions"] = s.db_transactions;
  o["ReportsQueued"] = s.reports_queued;
  o["ReportsInFlight"] = s.reports_in_flight;
  o["ReportAcksPending"] = s.report_acks_pending;
  o["StreamClosed"] = s.stream_closed;
  o["WorkersJoined"] = s.workers_joined;
  o["JournalFlushed"] = s.journal_flushed;
  o["CursorFlushed"] = s.cursor_flushed;
  return o;
}

// Types are matched exactly, without trimming or case folding: "Drain" and " drain" end as
// UNSUPPORTED_COMMAND.
CommandResult HandleControlCommand(const base::Context& ctx, const CommandEnv& env, const Command& cmd) {
  const std::string& type = cmd.command_type;
  if (type == "drain") return Quiesce(ctx, env, cmd, true);
  if (type == "pause_polling") return Quiesce(ctx, env, cmd, false);
  if (type == "resume_polling") return Resume(ctx, env);
  if (type == "doctor") return Doctor(ctx, env, cmd);
  if (type == "check_update") return CheckUpdate(env);
  if (type == "apply_update" || type == "prepare_update" || type == "rollback_update") return RefuseUpdate(env, cmd);
  ordered_json r = Failure("UNSUPPORTED_COMMAND");
  r["message"] = "unsupported command_type: " + type;
  return Failed(std::move(r));
}

}  // namespace agentx::control
