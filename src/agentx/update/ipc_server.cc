/*
 * Turns one framed request per connection into one handler call and one framed answer. The factory
 * function checks the configuration and binds the socket, Serve takes connections one after
 * another, ServeOne reads, judges and answers, and Handle decides which handler method runs.
 * Handle reports refusals and handler failures as errors; ServeOne replaces them by one fixed
 * answer on the wire and passes the real error back to Serve, which drops it unless the context
 * has ended.
 */
#include "agentx/update/ipc_server.h"

#include "agentx/control/rules.h"
#include "base/path.h"

namespace agentx::update {
namespace {

base::Error IpcServerPlain(std::string_view text) { return base::NewError(std::string(text)); }

BootstrapIPCResponse Failed() {
  BootstrapIPCResponse r;
  r.schema = std::string(kBootstrapResponseSchema);
  r.ok = false;
  r.error_code = "operation_failed";
  return r;
}

BootstrapIPCResponse Accepted(std::string fence = "") {
  BootstrapIPCResponse r;
  r.schema = std::string(kBootstrapResponseSchema);
  r.ok = true;
  r.fence_id = std::move(fence);
  return r;
}

}  // namespace

base::Result<std::unique_ptr<BootstrapIPCServer>> NewBootstrapIPCServer(const BootstrapIPCServerConfig& c,
                                                                        IPCListenerFactory factory) {
  if (c.instance_root.empty() || c.instance_root[0] != '/' || !control::IsIdentifier(c.service_id) ||
      c.handler == nullptr) {
    return base::Fail(IpcServerPlain("invalid bootstrap IPC server config"));
  }
  // The address is a hash over the root's text, so the root is cleaned first; another spelling of
  // the same directory would give another path.
  auto path = BootstrapIPCAddress(base::Clean(c.instance_root), c.service_id);
  if (!path) return base::Fail(path.error());
  if (!factory) factory = NewBootstrapIPCListener;
  auto listener = factory(*path, c.allowed_uid, c.allowed_gid);
  if (!listener) return base::Fail(listener.error());
  // The constructor is private and open to this friend function only, which rules out make_unique.
  return std::unique_ptr<BootstrapIPCServer>(
      new BootstrapIPCServer(c.service_id, c.handler, *path, std::move(*listener)));
}

BootstrapIPCServer::~BootstrapIPCServer() {
  if (listener_) (void)listener_->Close();
}

base::Status BootstrapIPCServer::Serve(const base::Context& ctx) {
  if (!listener_ || handler_ == nullptr) return base::Fail(IpcServerPlain("bootstrap IPC server is not configured"));
  base::Status result;
  for (;;) {
    auto conn = listener_->Accept(ctx);
    if (!conn) {
      result = base::Fail(ctx.Err() ? *ctx.Err() : conn.error());
      break;
    }
    // A failed exchange concerns one peer only, so the loop goes on; it stops here only when the
    // context has ended as well.
    if (auto st = ServeOne(ctx, std::move(*conn)); !st && ctx.Err()) {
      result = base::Fail(*ctx.Err());
      break;
    }
  }
  (void)listener_->Close();
  return result;
}

base::Status BootstrapIPCServer::ServeOne(const base::Context& ctx, Conn conn) {
  BootstrapIPCRequest request;
  {
    // This guard ends with the block, so the time the handler takes does not count against the
    // peer, and the answer gets a full bound of its own.
    ExchangeDeadline bound(ctx, request_bound_, conn);
    if (auto st = ReadBootstrapIPCFrame(conn, request); !st) return st;  // no answer
  }
  auto response = Handle(ctx, request);
  ExchangeDeadline bound(ctx, request_bound_, conn);
  auto st = WriteBootstrapIPCFrame(conn, response ? *response : Failed());
  conn.Close();
  if (!response) return base::Fail(response.error());
  return st;
}

base::Result<BootstrapIPCResponse> BootstrapIPCServer::Handle(const base::Context& ctx, const BootstrapIPCRequest& r) {
  if (r.schema != kBootstrapRequestSchema || r.service_id != service_id_ || r.command_id < 1) {
    return base::Fail(IpcServerPlain("invalid bootstrap IPC request binding"));
  }
  if (r.action == kActionPrepareHandoff) {
    // Fields that belong to the other actions must be empty, so a mixed-up request is refused
    // instead of partly ignored.
    if (!control::IsIdentifier(r.lease_id) || r.lease_epoch < 1 || !r.fence_id.empty()) {
      return base::Fail(IpcServerPlain("invalid prepare request"));
    }
    auto fence = handler_->PrepareHandoff(ctx, PrepareHandoffRequest{r.command_id, r.lease_id, r.lease_epoch});
    if (!fence) return base::Fail(*base::Join({IpcServerPlain("prepare handoff failed"), fence.error()}));
    // The handler's fence is checked like one from a peer, since the agent has to send it back in
    // a later cancel or mark-unknown, where the same check applies.
    if (!control::IsIdentifier(*fence)) return base::Fail(IpcServerPlain("prepare handoff failed"));
    return Accepted(*fence);
  }
  const bool cancel = r.action == kActionCancelHandoff;
  if (cancel || r.action == kActionMarkHandoffUnknown) {
    if (!control::IsIdentifier(r.fence_id) || !r.lease_id.empty() || r.lease_epoch != 0) {
      return base::Fail(IpcServerPlain(cancel ? "invalid cancel request" : "invalid unknown request"));
    }
    auto st = cancel ? handler_->CancelHandoff(ctx, r.command_id, r.fence_id)
                     : handler_->MarkHandoffUnknown(ctx, r.command_id, r.fence_id);
    if (!st) return base::Fail(st.error());
    return Accepted();
  }
  return base::Fail(IpcServerPlain("unsupported bootstrap IPC action"));
}

}  // namespace agentx::update
