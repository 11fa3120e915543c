// The gateway client and the database handle seen as the quiesce barriers
// and the connection task's gateway. Each adapter borrows its target, which
// must outlive it.
#pragma once

#include <memory>

#include "agentx/client/gw_client.h"
#include "agentx/db/write_tracking.h"
#include "agentx/quiesce/barriers.h"
#include "agentx/relay/connection_task.h"

namespace agentx::relay {

std::unique_ptr<quiesce::GatewayBarrier> GatewayBarrierOf(client::GWClient* gw);
std::unique_ptr<quiesce::MutationTracker> MutationTrackerOf(const db::MutationTracker* tracker);
std::unique_ptr<SessionGateway> SessionGatewayOf(client::GWClient* gw);

}  // namespace agentx::relay
