// The supervised agent's safe-update wiring: the bindings between the
// configuration and the probation envelope, the relay's quiesce as the
// update executor sees it, the probation steps over the gateway client and
// the database, the production safe-update runtime and the activation of a
// probation session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agentx/client/gw_client.h"
#include "agentx/config/config.h"
#include "agentx/control/heartbeat_status.h"
#include "agentx/db/source_db.h"
#include "agentx/poller/poller.h"
#include "agentx/quiesce/lifecycle.h"
#include "agentx/update/executor.h"
#include "agentx/update/probation.h"
#include "agentx/update/runtime.h"
#include "base/log.h"

namespace agentx::relay {

// Control section bound to the envelope, and the envelope bound to this
// build; each failure has its own text.
base::Status validateSafeUpdateBindings(const config::Config* cfg, const update::ChildRuntimeContext* child,
                                        std::string_view build_version);

// The relay's quiesce lifecycle as the executor's Quiescer.
class childQuiescerAdapter : public update::Quiescer {
 public:
  explicit childQuiescerAdapter(quiesce::RuntimeQuiesceLifecycle* lifecycle) : lifecycle_(lifecycle) {}
  std::pair<update::QuiesceHandlePtr, base::Status> BeginQuiesce(const base::Context& ctx,
                                                                 std::string_view reason) override;
  base::Status ResumeAfterFreshReady(const base::Context& ctx, const update::QuiesceHandlePtr& handle) override;

 private:
  quiesce::RuntimeQuiesceLifecycle* lifecycle_;
};

// The seven probation steps of the agent: the database's health, the
// gateway session opened in probation, and no report worker before
// activation.
class agentProbationSteps : public update::ProbationSteps {
 public:
  agentProbationSteps(client::GWClient* gateway, base::Context session_ctx, db::SourceDB* database)
      : gw_(gateway), session_(std::move(session_ctx)), db_(database) {}
  base::Status CheckDatabaseReadOnly(const base::Context& ctx) override;
  base::Status CheckGatewayReady(const base::Context& ctx) override;
  base::Status LoadConfig(const base::Context&) override { return base::Ok(); }
  base::Status LoadCursor(const base::Context&) override { return base::Ok(); }
  base::Status LoadJournal(const base::Context&) override { return base::Ok(); }
  base::Status LoadSecrets(const base::Context&) override { return base::Ok(); }
  base::Status PrepareReportWorker(const base::Context& ctx) override;

 private:
  client::GWClient* gw_;
  base::Context session_;
  db::SourceDB* db_;
};

// Everything the production runtime owns besides the runtime itself.
struct SafeUpdateRuntimeParts;

struct ProductionSafeUpdate {
  std::shared_ptr<update::SafeUpdateRuntime> runtime;
  std::shared_ptr<SafeUpdateRuntimeParts> parts;  // kept alive with the runtime
};

base::Result<ProductionSafeUpdate> newProductionSafeUpdateRuntime(
    const config::Config& cfg, const update::ChildRuntimeContext& child, quiesce::RuntimeQuiesceLifecycle* lifecycle,
    client::GWClient* gateway, db::SourceDB* database, const std::vector<poller::Poller*>& pollers,
    std::string_view build_version, const base::log::Logger& logger);

// The relay's heartbeat status (the plain runner's, for the same relay) in
// the form the typed heartbeat carries it.
update::RuntimeStatus RuntimeStatusOf(const control::HeartbeatStatus& st);

// Probation: steps, ready, activation; then the gateway session's workers.
base::Status activateAgentProbation(const base::Context& probation_ctx, const base::Context& session_ctx,
                                    const update::ChildRuntimeContext* child, client::GWClient* gateway,
                                    update::ProbationSampler sampler, db::SourceDB* database);

}  // namespace agentx::relay
