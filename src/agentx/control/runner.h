// Runner: the control loop of an agent that runs without the supervisor.
// It posts a heartbeat with the relay's status at once and then at every
// heartbeat interval, claims commands only after a heartbeat answer says
// some are waiting, runs them one at a time through the command handler and
// reports each one's start and result. Nothing is retried: a failed call
// waits for the next tick or wake-up.
//
// Two threads per runner, started by Start: the heartbeat thread (which
// runs the status function) and the command thread (which runs the
// handler). They share only a capacity-one wake-up signal and the update
// state. The status function and the handler, and whatever they reach, must
// outlive the runner; the destructor ends both threads and joins them (a
// running command stops once its handler notices the cancelled context).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentx/config/config.h"
#include "agentx/control/heartbeat_status.h"
#include "agentx/control/plain_client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"

namespace agentx::control {

// One claimed command, as the claim answer gives it.
struct Command {
  int64_t id = 0;
  std::string agent_id;
  std::string command_type;
  nlohmann::ordered_json payload;  // an object, or null
  std::string status;
  std::string requested_at;
  std::string expires_at;
  std::string claimed_at;
};

struct CommandResult {
  bool ok = false;
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
};

// A release the heartbeat answer points at (logged only).
struct LatestRelease {
  int64_t id = 0;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::string artifact_url;
  std::string sha256;
  std::optional<int64_t> size_bytes;
  bool is_mandatory = false;
  std::string rollout_ring;
  std::string release_notes;
  std::string approved_at;
};

struct HeartbeatAnswer {
  int64_t pending_commands = 0;
  std::optional<LatestRelease> release;
};

using StatusFunc = std::function<HeartbeatStatus(const base::Context&)>;
using CommandHandler = std::function<CommandResult(const base::Context&, const Command&)>;

// Seams for tests only; zero keeps the configured value.
struct RunnerTuning {
  std::chrono::nanoseconds heartbeat_interval{};
};

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Logs the start and starts both threads; they end when `ctx` ends or the
  // runner is destroyed. Call once.
  void Start(const base::Context& ctx);

  // "idle", "running", "succeeded" or "failed".
  std::string UpdateState() const;
  const Client& client() const { return *client_; }

 private:
  friend base::Result<std::unique_ptr<Runner>> NewRunner(std::string, std::string, std::string, StatusFunc,
                                                         CommandHandler, std::optional<base::log::Logger>,
                                                         const config::ControlConfig&, RunnerTuning);
  Runner(config::ControlConfig cfg, std::unique_ptr<Client> client, std::string version, StatusFunc status,
         CommandHandler handler, base::log::Logger logger, RunnerTuning tuning);

  void HeartbeatLoop(const base::Context& ctx);
  void SendHeartbeat(const base::Context& ctx);
  void CommandLoop(const base::Context& ctx);
  void ClaimPass(const base::Context& ctx);
  void RunCommand(const base::Context& ctx, const Command& cmd);
  base::Status Report(const base::Context& ctx, int64_t id, std::string_view status,
                      const nlohmann::ordered_json& result);
  void SetUpdateState(std::string s);

  const config::ControlConfig cfg_;
  const std::unique_ptr<Client> client_;
  const std::string version_;
  const StatusFunc status_;
  const CommandHandler handler_;
  const base::log::Logger logger_;
  const std::chrono::nanoseconds heartbeat_interval_;

  base::Signal command_ready_;
  mutable std::mutex state_mu_;
  std::string update_state_ = "idle";  // state_mu_

  base::CancelFunc stop_;
  std::jthread heartbeat_thread_;
  std::jthread command_thread_;
};

// Builds the runner of a `control` section. Control disabled: no runner and
// no error. Fails with "control.base_url 비어있음" for a blank base URL, with
// NewClient's errors, and with the validation text of a value outside the
// limits an enabled section is held to (channel, intervals, time-out, claim
// limit), so that no runner ever works with such a value. Without a logger
// the process default is used.
base::Result<std::unique_ptr<Runner>> NewRunner(std::string agent_id, std::string token, std::string version,
                                                StatusFunc status, CommandHandler handler,
                                                std::optional<base::log::Logger> logger,
                                                const config::ControlConfig& cfg, RunnerTuning tuning = {});

// Wire forms, exposed for tests.
// The heartbeat body; `update_state` outside the update-state set is sent as
// "idle".
base::Result<std::string> EncodeHeartbeat(std::string_view version, std::string_view channel,
                                          std::string_view update_state, const HeartbeatStatus& status);
base::Result<HeartbeatAnswer> DecodeHeartbeatAnswer(std::string_view body);
base::Result<std::vector<Command>> DecodeClaimAnswer(std::string_view body);
// The result's members in byte order of their names.
base::Result<std::string> EncodeCommandResult(std::string_view status, const nlohmann::ordered_json& result);

}  // namespace agentx::control
