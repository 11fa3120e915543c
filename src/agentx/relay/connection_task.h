// ConnectionTask: the agent's single owner of gateway sessions. Each session
// it opens gets its own set of polling tasks (one per poller), stopped and
// joined when that session goes; then it dials again, backing off with
// jitter. While a quiesce holds it neither dials nor polls, and a session
// whose announced sender-identity rules the configuration cannot meet
// never starts polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/quiesce/lifecycle.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"

namespace agentx::relay {

// What the task needs of the gateway client.
class SessionGateway {
 public:
  virtual ~SessionGateway() = default;
  virtual bool IsConnected() const = 0;
  // One attempt; the session lives until `ctx` ends or it breaks.
  virtual base::Status Connect(const base::Context& ctx) = 0;
  // The current session's end signal (one token, taken once).
  virtual std::shared_ptr<base::Signal> DisconnectSignal() const = 0;
  virtual bool SenderIdentityRequiredPerMessage() const = 0;
  virtual std::string SenderIdentityColumn() const = 0;
};

// What the task needs of a poller.
class SessionPoller {
 public:
  virtual ~SessionPoller() = default;
  // Polls until `ctx` ends.
  virtual void Start(const base::Context& ctx) = 0;
  virtual uint64_t BeginPause(std::string_view reason) = 0;
};

// The delay before the next attempt after `attempt` failures in a row
// (attempt >= 1): initial * multiplier^(attempt-1), capped at max_delay,
// then scaled by a factor in [1-jitter, 1+jitter) drawn with `rand01` (a
// process-wide random source when empty); jitter <= 0 leaves it unspread.
// The delay never depends on `max_retries`: whether another attempt is made
// at all is the caller's decision.
std::chrono::nanoseconds CalcBackoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max_delay,
                                     double multiplier, int max_retries, double jitter, int attempt,
                                     const std::function<double()>& rand01);

// Whether every profile maps the gateway's sender-identity column when the
// gateway requires it per message; no error when it holds.
base::Status ValidateSenderIdentityMappings(const std::vector<config::Config>& profiles, bool required_per_message,
                                            std::string_view column);

struct ConnectionTaskParams {
  SessionGateway* gateway = nullptr;
  quiesce::RuntimeQuiesceLifecycle* lifecycle = nullptr;  // null: always allowed
  config::ReconnectConfig reconnect;
  base::log::Logger logger;
  base::CancelFunc root_cancel;  // ends the agent after max_retries
  std::vector<config::Config> profiles;
  std::vector<SessionPoller*> pollers;
  std::function<double()> rand01;  // null: a process-wide generator
  // A session that ends sooner than this counts as a failed attempt: from
  // the second such session in a row the wait before the next connection
  // grows like the connect backoff (a gateway that drops every session at
  // once is not hammered). A longer session starts the count again.
  std::chrono::nanoseconds stable_session = std::chrono::seconds(10);
};

// Runs the task until the root context ends, max_retries is exceeded or the
// contract fails; sets `done` on every way out. Everything in `p` must
// outlive the call.
void RunConnectionTask(base::Event* done, const base::Context& root, const ConnectionTaskParams& p);

// Waits for the session's end or the root context's, then stops the
// session's polling and waits until it has ended; true when the session
// ended.
bool WaitPollerSession(const base::Context& root, const std::shared_ptr<base::Signal>& disconnect,
                       const base::CancelFunc& cancel_session, const base::Event& polling_ended);

}  // namespace agentx::relay
