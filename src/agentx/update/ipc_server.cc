#include "agentx/update/ipc_server.h"

#include "agentx/control/rules.h"
#include "base/path.h"

namespace agentx::update {
namespace {

base::Error Plain(std::string_view text) { return base::NewError(std::string(text)); }

BootstrapIPCResponse Failed() {
  BootstrapIPCResponse r;
  r.Schema = std::string(kBootstrapResponseSchema);
  r.OK = false;
  r.ErrorCode = "operation_failed";
  return r;
}

BootstrapIPCResponse Accepted(std::string fence = "") {
  BootstrapIPCResponse r;
  r.Schema = std::string(kBootstrapResponseSchema);
  r.OK = true;
  r.FenceID = std::move(fence);
  return r;
}

}  // namespace

base::Result<std::unique_ptr<BootstrapIPCServer>> NewBootstrapIPCServer(const BootstrapIPCServerConfig& c,
                                                                        IPCListenerFactory factory) {
  if (c.InstanceRoot.empty() || c.InstanceRoot[0] != '/' || !control::IsIdentifier(c.ServiceID) ||
      c.Handler == nullptr) {
    return base::Fail(Plain("invalid bootstrap IPC server config"));
  }
  auto path = bootstrapIPCAddress(base::Clean(c.InstanceRoot), c.ServiceID);
  if (!path) return base::Fail(path.error());
  if (!factory) factory = newBootstrapIPCListener;
  auto listener = factory(*path, c.AllowedUID, c.AllowedGID);
  if (!listener) return base::Fail(listener.error());
  return std::unique_ptr<BootstrapIPCServer>(
      new BootstrapIPCServer(c.ServiceID, c.Handler, *path, std::move(*listener)));
}

BootstrapIPCServer::~BootstrapIPCServer() {
  if (listener_) (void)listener_->Close();
}

base::Status BootstrapIPCServer::Serve(const base::Context& ctx) {
  if (!listener_ || handler_ == nullptr) return base::Fail(Plain("bootstrap IPC server is not configured"));
  base::Status result;
  for (;;) {
    auto conn = listener_->Accept(ctx);
    if (!conn) {
      result = base::Fail(ctx.Err() ? *ctx.Err() : conn.error());
      break;
    }
    if (auto st = serveOne(ctx, std::move(*conn)); !st && ctx.Err()) {
      result = base::Fail(*ctx.Err());
      break;
    }
  }
  (void)listener_->Close();
  return result;
}

base::Status BootstrapIPCServer::serveOne(const base::Context& ctx, Conn conn) {
  BootstrapIPCRequest request;
  {
    ExchangeDeadline bound(ctx, request_bound_, conn);
    if (auto st = readBootstrapIPCFrame(conn, request); !st) return st;  // no answer
  }
  auto response = handle(ctx, request);
  ExchangeDeadline bound(ctx, request_bound_, conn);
  auto st = writeBootstrapIPCFrame(conn, response ? *response : Failed());
  conn.Close();
  if (!response) return base::Fail(response.error());
  return st;
}

base::Result<BootstrapIPCResponse> BootstrapIPCServer::handle(const base::Context& ctx, const BootstrapIPCRequest& r) {
  if (r.Schema != kBootstrapRequestSchema || r.ServiceID != service_id_ || r.CommandID < 1) {
    return base::Fail(Plain("invalid bootstrap IPC request binding"));
  }
  if (r.Action == kActionPrepareHandoff) {
    if (!control::IsIdentifier(r.LeaseID) || r.LeaseEpoch < 1 || !r.FenceID.empty()) {
      return base::Fail(Plain("invalid prepare request"));
    }
    auto fence = handler_->PrepareHandoff(ctx, PrepareHandoffRequest{r.CommandID, r.LeaseID, r.LeaseEpoch});
    if (!fence) return base::Fail(*base::Join({Plain("prepare handoff failed"), fence.error()}));
    if (!control::IsIdentifier(*fence)) return base::Fail(Plain("prepare handoff failed"));
    return Accepted(*fence);
  }
  const bool cancel = r.Action == kActionCancelHandoff;
  if (cancel || r.Action == kActionMarkHandoffUnknown) {
    if (!control::IsIdentifier(r.FenceID) || !r.LeaseID.empty() || r.LeaseEpoch != 0) {
      return base::Fail(Plain(cancel ? "invalid cancel request" : "invalid unknown request"));
    }
    auto st = cancel ? handler_->CancelHandoff(ctx, r.CommandID, r.FenceID)
                     : handler_->MarkHandoffUnknown(ctx, r.CommandID, r.FenceID);
    if (!st) return base::Fail(st.error());
    return Accepted();
  }
  return base::Fail(Plain("unsupported bootstrap IPC action"));
}

}  // namespace agentx::update
