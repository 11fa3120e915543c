#include "cmd/agent/run.h"

#include <cstdlib>
#include <string>

#include "agentx/config/config.h"
#include "agentx/config/control_env.h"
#include "agentx/relay/agent_run.h"
#include "base/duration.h"
#include "cmd/agent/instance.h"
#include "cmd/agent/usage.h"

namespace agentcmd {

namespace {

using base::log::Level;
using base::log::Logger;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ReconnectText(const agentx::config::ReconnectConfig& r) {
  return fmt::format("init={} max={} mult={:.1f} jitter={:.1f}", base::FormatDuration(r.initial_delay),
                     base::FormatDuration(r.max_delay), r.multiplier, r.jitter_factor);
}

}  // namespace

int RunAgentWithStopArgs(base::Event* stop, const std::vector<std::string>& args, std::istream* envelope_in,
                         const RunEnvironment& env) {
  // Logger and banner.
  Level level = base::log::ParseLevel(Getenv("AGENT_LOG_LEVEL"), Level::kInfo);
  Logger logger(env.log_sink ? env.log_sink : base::log::StdoutSink(), level);
  base::log::SetDefault(logger);
  logger.Info("=== Kvel Agent 시작 ===", {{"version", kVersion}, {"commit", kCommit}, {"buildTime", kBuildTime}});

  // Configuration.
  std::string config_path = Getenv("AGENT_CONFIG");
  if (config_path.empty()) config_path = "agent-config.yaml";
  auto loaded = agentx::config::Load(config_path);
  if (!loaded) {
    logger.Error("설정 로드 실패", {{"path", config_path}, {"error", loaded.error()}});
    return 1;
  }
  agentx::config::Config cfg = std::move(*loaded);

  // Control-plane overrides from the environment. An override outside its
  // limit was dropped with a warning. When the environment is what turns
  // control on, the file's control section, never checked while control was
  // off, may still be out of limits: the runner refuses to be built from it
  // and the relay runs without control, as for any control failure.
  (void)agentx::config::ApplyControlEnv(cfg.control, logger);

  // Launch arguments: under the supervisor, the probation envelope.
  auto launch = agentx::update::ParseProbationLaunch(args, envelope_in, cfg.agent_id);
  if (!launch) {
    logger.Error("probation 실행 입력 검증 실패", {{"error", launch.error()}});
    return 1;
  }

  // Source profiles.
  auto profiles = cfg.SourceConfigs();
  if (!profiles) {
    logger.Error("입력 프로파일 구성 실패", {{"path", config_path}, {"error", profiles.error()}});
    return 1;
  }

  // What is about to run.
  logger.Info("설정 로드 완료", {{"agentID", cfg.agent_id},
                                 {"gateway", fmt::format("{}:{}", cfg.gateway.host, cfg.gateway.port)},
                                 {"source", fmt::format("{}@{}:{}/{}", cfg.source.db_type, cfg.source.host,
                                                        cfg.source.port, cfg.source.database)},
                                 {"sourceProfiles", static_cast<int64_t>(profiles->size())},
                                 {"tables", SourceProfileTables(*profiles)},
                                 {"pollInterval", cfg.poll_interval},
                                 {"batchSize", cfg.batch_size},
                                 {"sendConcurrency", cfg.send_concurrency},
                                 {"reportConcurrency", cfg.report_concurrency},
                                 {"reconnect", ReconnectText(cfg.reconnect)}});

  // 7 onwards: the relay itself.
  agentx::relay::RelayRunOptions relay;
  relay.cfg = cfg;
  relay.config_path = config_path;
  relay.version = kVersion;
  relay.control_heartbeat_interval = env.control_heartbeat_interval;
  relay.profiles = std::move(*profiles);
  relay.logger = logger;
  relay.stop = stop;
  relay.probation = std::move(*launch);
  relay.handle_signals = env.handle_signals;
  relay.cursor_path = [&config_path, agent_id = cfg.agent_id] {
    return AgentResultCursorPath(config_path, agent_id, Getenv("AGENT_INSTANCE_ROOT"));
  };
  return agentx::relay::RunRelay(std::move(relay));
}

}  // namespace agentcmd
