// The plain control runner bound to a running relay: heartbeats report the
// relay's gateway client, database handle and pollers; commands act on its
// quiesce lifecycle and run the doctor with handles of its own.
//
// Everything the params point at must outlive the returned runner; the run
// destroys the runner (which joins its threads) after cancelling the root
// context and before it closes the gateway client, the pollers and the
// database.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agentx/client/gw_client.h"
#include "agentx/config/config.h"
#include "agentx/control/commands.h"
#include "agentx/control/runner.h"
#include "agentx/db/source_db.h"
#include "agentx/poller/poller.h"
#include "agentx/quiesce/lifecycle.h"
#include "base/context.h"
#include "base/log.h"

namespace agentx::relay {

struct PlainControlParams {
  const config::Config* cfg = nullptr;  // the running configuration
  std::string config_path;
  std::string version;       // the build version
  base::log::Logger logger;  // the root logger
  client::GWClient* gateway = nullptr;
  db::SourceDB* database = nullptr;  // may be null
  std::vector<poller::Poller*> pollers;
  quiesce::RuntimeQuiesceLifecycle* lifecycle = nullptr;
  // Tests only: a shorter heartbeat interval than the configuration allows.
  std::chrono::nanoseconds heartbeat_interval{};
};

// With control enabled, builds the runner and starts it on `root`. A runner
// that cannot be built is logged ("Agent control 초기화 실패: ...") and the
// relay goes on without one; so does a disabled section. Null then.
std::unique_ptr<control::Runner> StartPlainControl(const base::Context& root, const PlainControlParams& p);

// The relay's heartbeat status sources and the doctor, as the control
// module sees them (exposed for tests).
control::HeartbeatSources RelayHeartbeatSources(client::GWClient* gateway, db::SourceDB* database,
                                                const std::vector<poller::Poller*>& pollers);
control::DoctorFunc RelayDoctor(const config::Config* cfg, std::string config_path);

}  // namespace agentx::relay
