#include "agentx/control/runner.h"

#include <fmt/format.h>

#include "agentx/control/rules.h"
#include "base/json.h"
#include "base/text.h"

namespace agentx::control {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

constexpr base::JSONField kLatestReleaseFields[] = {
    {"id", base::JSONKind::kInt, "int64"},      {"version", base::JSONKind::kString},
    {"channel", base::JSONKind::kString},       {"os", base::JSONKind::kString},
    {"arch", base::JSONKind::kString},          {"artifact_url", base::JSONKind::kString},
    {"sha256", base::JSONKind::kString},        {"size_bytes", base::JSONKind::kInt, "*int64"},
    {"is_mandatory", base::JSONKind::kBool},    {"rollout_ring", base::JSONKind::kString},
    {"release_notes", base::JSONKind::kString}, {"approved_at", base::JSONKind::kString},
};

constexpr base::JSONField kHeartbeatAnswerFields[] = {
    {"ok", base::JSONKind::kBool},
    {"pending_commands", base::JSONKind::kInt, "int"},
    {"latest_release", base::JSONKind::kObject, "*control.LatestRelease"},
};

constexpr base::JSONField kClaimAnswerFields[] = {
    {"ok", base::JSONKind::kBool},
    {"commands", base::JSONKind::kArray, "[]control.Command"},
};

constexpr base::JSONField kCommandFields[] = {
    {"id", base::JSONKind::kInt, "int64"},     {"agent_id", base::JSONKind::kString},
    {"command_type", base::JSONKind::kString}, {"payload", base::JSONKind::kObject, "map[string]interface {}"},
    {"status", base::JSONKind::kString},       {"requested_at", base::JSONKind::kString},
    {"expires_at", base::JSONKind::kString},   {"claimed_at", base::JSONKind::kString},
};

base::Error ParseFailure(const base::Error& cause) {
  return base::Error::WithCause("응답 JSON 파싱 실패: " + cause.Message(), cause);
}

// A 2xx answer body read leniently; null reads as the zero value.
base::Result<ordered_json> ReadAnswer(std::string_view body, std::string_view type,
                                      std::span<const base::JSONField> fields) {
  auto doc = base::ParseLenient(body);
  if (!doc) return base::Fail(ParseFailure(doc.error()));
  if (doc->is_null()) return ordered_json::object();
  if (auto st = base::CheckMembers(*doc, type, fields, true); !st) return base::Fail(ParseFailure(st.error()));
  return std::move(*doc);
}

bool ValidChannel(std::string_view channel) {
  const std::string_view c = base::TrimSpace(channel);
  return c.empty() || IsChannel(c);
}

// The limits an enabled section is held to when the configuration loads.
base::Status CheckLimits(const config::ControlConfig& c) {
  if (!ValidChannel(c.channel)) return base::Fail(base::NewError("control.channel 지원하지 않음: " + c.channel));
  if (c.heartbeat_interval < seconds(10)) {
    return base::Fail(base::NewError("control.heartbeat_interval은 10s 이상이어야 함"));
  }
  if (c.command_interval < seconds(5)) return base::Fail(base::NewError("control.command_interval은 5s 이상이어야 함"));
  if (c.request_timeout < seconds(1)) return base::Fail(base::NewError("control.request_timeout은 1s 이상이어야 함"));
  if (c.claim_limit > 10) return base::Fail(base::NewError("control.claim_limit은 1~10 범위여야 함"));
  return base::Ok();
}

void WriteOptionalTime(base::JSONWriter& w, std::string_view key, const std::optional<base::Time>& t) {
  if (t && t->time_since_epoch().count() != 0) w.Field(key, FormatTimeOrEmpty(*t));
}

const ordered_json& ObjectOrEmpty(const ordered_json& v) {
  static const ordered_json kEmpty = ordered_json::object();
  return v.is_object() ? v : kEmpty;
}

}  // namespace

base::Result<std::string> EncodeHeartbeat(std::string_view version, std::string_view channel,
                                          std::string_view update_state, const HeartbeatStatus& st) {
  std::string_view ch = base::TrimSpace(channel);
  if (ch.empty()) ch = "stable";
  base::JSONWriter w;
  w.BeginObject();
  w.Field("version", version);
  w.Field("channel", ch);
  w.Field("os", "linux");
  w.Field("arch", "amd64");
  w.Field("service_status", st.service_status.empty() ? std::string("running") : st.service_status);
  w.Field("gateway_ok", st.gateway_ok);
  w.Field("customer_db_ok", st.customer_db_ok);
  w.Field("journal_pending_count", st.journal_pending_count);
  w.Field("last_error", st.last_error);
  w.Field("update_state", IsUpdateState(update_state) ? update_state : std::string_view("idle"));
  w.Key("capabilities").Value(ObjectOrEmpty(st.capabilities));
  w.Key("raw").Value(ObjectOrEmpty(st.raw));
  WriteOptionalTime(w, "last_poll_at", st.last_poll_at);
  WriteOptionalTime(w, "last_report_replay_at", st.last_report_replay_at);
  w.EndObject();
  return w.Finish();
}

base::Result<HeartbeatAnswer> DecodeHeartbeatAnswer(std::string_view body) {
  HeartbeatAnswer out;
  if (body.empty()) return out;
  auto doc = ReadAnswer(body, "control.heartbeatResponse", kHeartbeatAnswerFields);
  if (!doc) return base::Fail(doc.error());
  out.pending_commands = base::IntMember(*doc, "pending_commands");
  if (const ordered_json* r = base::FindMember(*doc, "latest_release")) {
    if (auto st = base::CheckMembers(*r, "control.LatestRelease", kLatestReleaseFields, true); !st) {
      return base::Fail(ParseFailure(st.error()));
    }
    LatestRelease rel;
    rel.id = base::IntMember(*r, "id");
    rel.version = base::StringMember(*r, "version");
    rel.channel = base::StringMember(*r, "channel");
    rel.os = base::StringMember(*r, "os");
    rel.arch = base::StringMember(*r, "arch");
    rel.artifact_url = base::StringMember(*r, "artifact_url");
    rel.sha256 = base::StringMember(*r, "sha256");
    if (base::FindMember(*r, "size_bytes") != nullptr) rel.size_bytes = base::IntMember(*r, "size_bytes");
    rel.is_mandatory = base::BoolMember(*r, "is_mandatory");
    rel.rollout_ring = base::StringMember(*r, "rollout_ring");
    rel.release_notes = base::StringMember(*r, "release_notes");
    rel.approved_at = base::StringMember(*r, "approved_at");
    out.release = std::move(rel);
  }
  return out;
}

base::Result<std::vector<Command>> DecodeClaimAnswer(std::string_view body) {
  std::vector<Command> out;
  if (body.empty()) return out;
  auto doc = ReadAnswer(body, "control.claimResponse", kClaimAnswerFields);
  if (!doc) return base::Fail(doc.error());
  const ordered_json* list = base::FindMember(*doc, "commands");
  if (list == nullptr) return out;
  for (const ordered_json& c : *list) {
    Command cmd;
    if (!c.is_null()) {
      if (auto st = base::CheckMembers(c, "control.Command", kCommandFields, true); !st) {
        return base::Fail(ParseFailure(st.error()));
      }
      cmd.id = base::IntMember(c, "id");
      cmd.agent_id = base::StringMember(c, "agent_id");
      cmd.command_type = base::StringMember(c, "command_type");
      if (const ordered_json* p = base::FindMember(c, "payload")) cmd.payload = *p;
      cmd.status = base::StringMember(c, "status");
      cmd.requested_at = base::StringMember(c, "requested_at");
      cmd.expires_at = base::StringMember(c, "expires_at");
      cmd.claimed_at = base::StringMember(c, "claimed_at");
    }
    out.push_back(std::move(cmd));
  }
  return out;
}

base::Result<std::string> EncodeCommandResult(std::string_view status, const ordered_json& result) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("status", status);
  w.Key("result").Value(SortedMembers(ObjectOrEmpty(result)));
  w.EndObject();
  return w.Finish();
}

base::Result<std::unique_ptr<Runner>> NewRunner(std::string agent_id, std::string token, std::string version,
                                                StatusFunc status, CommandHandler handler,
                                                std::optional<base::log::Logger> logger,
                                                const config::ControlConfig& cfg, RunnerTuning tuning) {
  if (!cfg.enabled) return std::unique_ptr<Runner>();
  if (base::TrimSpace(cfg.base_url).empty()) return base::Fail(base::NewError("control.base_url 비어있음"));
  auto client = NewClient(cfg.base_url, std::move(agent_id), std::move(token), cfg.request_timeout);
  if (!client) return base::Fail(client.error());
  if (auto st = CheckLimits(cfg); !st) return base::Fail(st.error());
  base::log::Logger base_logger = logger ? *logger : base::log::Default();
  return std::unique_ptr<Runner>(new Runner(cfg, std::move(*client), std::move(version), std::move(status),
                                            std::move(handler), base_logger.With({{"component", "agent-control"}}),
                                            tuning));
}

Runner::Runner(config::ControlConfig cfg, std::unique_ptr<Client> client, std::string version, StatusFunc status,
               CommandHandler handler, base::log::Logger logger, RunnerTuning tuning)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      version_(std::move(version)),
      status_(std::move(status)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      heartbeat_interval_(tuning.heartbeat_interval > std::chrono::nanoseconds::zero() ? tuning.heartbeat_interval
                                                                                       : cfg_.heartbeat_interval) {}

Runner::~Runner() {
  if (stop_) stop_();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  if (command_thread_.joinable()) command_thread_.join();
}

void Runner::Start(const base::Context& ctx) {
  if (stop_) return;
  logger_.Info("Agent control loop 시작", {{"baseURL", client_->Scrub(client_->RedactedBaseURL())},
                                           {"channel", cfg_.channel},
                                           {"heartbeatInterval", cfg_.heartbeat_interval},
                                           {"commandInterval", cfg_.command_interval},
                                           {"claimLimit", cfg_.claim_limit}});
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  stop_ = cancel;
  heartbeat_thread_ = std::jthread([this, run_ctx] { HeartbeatLoop(run_ctx); });
  command_thread_ = std::jthread([this, run_ctx] { CommandLoop(run_ctx); });
}

std::string Runner::UpdateState() const {
  std::lock_guard lock(state_mu_);
  return update_state_;
}

void Runner::SetUpdateState(std::string s) {
  std::lock_guard lock(state_mu_);
  update_state_ = std::move(s);
}

// A periodic timer whose ticks fall on a fixed grid from the start. While a
// heartbeat runs, one tick that falls due is kept and sent right after it;
// any further ones are dropped.
void Runner::HeartbeatLoop(const base::Context& ctx) {
  const auto interval = heartbeat_interval_;
  auto next = base::Clock::now() + interval;
  SendHeartbeat(ctx);
  bool kept = false;
  for (;;) {
    if (!kept) {
      if (ctx.WaitUntil(next)) return;
      next += interval;
    }
    if (ctx.Done()) return;
    SendHeartbeat(ctx);
    const auto now = base::Clock::now();
    kept = next <= now;
    while (next <= now) next += interval;
  }
}

void Runner::SendHeartbeat(const base::Context& ctx) {
  const HeartbeatStatus st = status_ ? status_(ctx) : HeartbeatStatus{};
  auto body = EncodeHeartbeat(version_, cfg_.channel, UpdateState(), st);
  base::Result<HeartbeatAnswer> answer = base::Fail(base::NewError("no body"));
  if (!body) {
    answer = base::Fail(body.error());
  } else if (auto posted = client_->Post(ctx, "/heartbeat", *body); !posted) {
    answer = base::Fail(posted.error());
  } else {
    answer = DecodeHeartbeatAnswer(*posted);
  }
  if (!answer) {
    logger_.Warn("Agent control heartbeat 실패", {{"error", client_->Scrub(answer.error().Message())}});
    return;
  }
  logger_.Debug("Agent control heartbeat 완료",
                {{"pendingCommands", answer->pending_commands},
                 {"latestRelease", answer->release ? client_->Scrub(answer->release->version) : std::string()}});
  if (answer->pending_commands > 0) command_ready_.Notify();
}

void Runner::CommandLoop(const base::Context& ctx) {
  while (command_ready_.Take(ctx)) ClaimPass(ctx);
}

void Runner::ClaimPass(const base::Context& ctx) {
  base::JSONWriter w;
  w.BeginObject().Field("limit", cfg_.claim_limit > 0 ? cfg_.claim_limit : 1).EndObject();
  base::Result<std::vector<Command>> commands = base::Fail(base::NewError("no body"));
  if (auto posted = client_->Post(ctx, "/commands/claim", *w.Finish()); !posted) {
    commands = base::Fail(posted.error());
  } else {
    commands = DecodeClaimAnswer(*posted);
  }
  if (!commands) {
    logger_.Warn("Agent control command claim 실패", {{"error", client_->Scrub(commands.error().Message())}});
    return;
  }
  for (const Command& cmd : *commands) {
    if (ctx.Done()) return;
    RunCommand(ctx, cmd);
  }
}

void Runner::RunCommand(const base::Context& ctx, const Command& cmd) {
  if (cmd.id <= 0 || cmd.command_type.empty()) return;
  SetUpdateState("running");
  ordered_json started = ordered_json::object();
  started["message"] = "command started";
  started["command_type"] = cmd.command_type;
  started["version"] = version_;
  (void)Report(ctx, cmd.id, "running", started);

  CommandResult outcome;
  outcome.result = ordered_json::object();
  outcome.result["error_message"] = "command handler not configured";
  outcome.result["version"] = version_;
  if (handler_) {
    outcome = handler_(ctx, cmd);
    if (!outcome.result.is_object()) outcome.result = ordered_json::object();
  }
  outcome.result["version"] = version_;
  outcome.result["command_type"] = cmd.command_type;
  const std::string status = outcome.ok ? "succeeded" : "failed";
  SetUpdateState(status);
  if (auto st = Report(ctx, cmd.id, status, outcome.result); !st) {
    logger_.Warn("Agent control command result 보고 실패", {{"commandID", cmd.id},
                                                            {"commandType", cmd.command_type},
                                                            {"status", status},
                                                            {"error", client_->Scrub(st.error().Message())}});
    return;
  }
  logger_.Info("Agent control command 처리 완료",
               {{"commandID", cmd.id}, {"commandType", cmd.command_type}, {"status", status}});
  SetUpdateState("idle");
}

base::Status Runner::Report(const base::Context& ctx, int64_t id, std::string_view status, const ordered_json& result) {
  auto body = EncodeCommandResult(status, result);
  if (!body) return base::Fail(body.error());
  auto posted = client_->Post(ctx, fmt::format("/commands/{}/result", id), *body);
  if (!posted) return base::Fail(posted.error());
  return base::Ok();
}

}  // namespace agentx::control
