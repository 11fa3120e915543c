#include "agentx/update/bootstrap_client.h"

#include <thread>

#include "agentx/control/rules.h"
#include "base/path.h"
#include "base/sync.h"

namespace agentx::update {
namespace {

base::Error Plain(const char* text) { return base::NewError(text); }

}  // namespace

base::Result<std::unique_ptr<BootstrapIPCClient>> newBootstrapIPCClient(std::string_view instance_root,
                                                                        std::string_view service_id,
                                                                        std::chrono::nanoseconds timeout,
                                                                        BootstrapExchange exchange) {
  if (instance_root.empty() || instance_root[0] != '/' || !control::IsIdentifier(service_id) ||
      timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxBootstrapIPCTimeout) {
    return base::Fail(Plain("invalid bootstrap IPC client config"));
  }
  auto path = bootstrapIPCAddress(base::Clean(instance_root), service_id);
  if (!path) return base::Fail(path.error());
  if (!exchange) exchange = platformRoundTrip;
  return std::unique_ptr<BootstrapIPCClient>(
      new BootstrapIPCClient(std::string(service_id), std::move(*path), timeout, std::move(exchange)));
}

base::Result<BootstrapIPCResponse> BootstrapIPCClient::call(const base::Context& ctx, std::string_view action,
                                                            int64_t command_id, std::string_view lease_id,
                                                            int64_t lease_epoch, std::string_view fence_id) {
  if (!exchange_ || command_id <= 0 || (action != kActionPrepareHandoff && !control::IsIdentifier(fence_id))) {
    return base::Fail(Plain("invalid bootstrap IPC call"));
  }
  auto [call_ctx, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(timeout_));
  BootstrapIPCRequest req;
  req.Schema = std::string(kBootstrapRequestSchema);
  req.ServiceID = serviceID_;
  req.Action = std::string(action);
  req.CommandID = command_id;
  req.LeaseID = std::string(lease_id);
  req.LeaseEpoch = lease_epoch;
  req.FenceID = std::string(fence_id);
  auto resp = exchange_(call_ctx, path_, req);
  cancel();
  if (!resp) return resp;
  if (resp->Schema != kBootstrapResponseSchema || !resp->OK || !resp->ErrorCode.empty()) {
    return base::Fail(
        base::Errorf("bootstrap IPC {}", resp->ErrorCode.empty() ? std::string("operation_failed") : resp->ErrorCode));
  }
  return resp;
}

base::Result<std::string> BootstrapIPCClient::PrepareHandoff(const base::Context& ctx, const PrepareHandoffRequest& r) {
  if (r.CommandID <= 0 || !control::IsIdentifier(r.LeaseID) || r.Epoch <= 0) {
    return base::Fail(Plain("invalid prepare handoff request"));
  }
  auto resp = call(ctx, kActionPrepareHandoff, r.CommandID, r.LeaseID, r.Epoch, "");
  if (!resp) return base::Fail(resp.error());
  if (!control::IsIdentifier(resp->FenceID)) return base::Fail(Plain("invalid bootstrap execution fence"));
  return resp->FenceID;
}

base::Status BootstrapIPCClient::CancelHandoff(const base::Context& ctx, int64_t command_id,
                                               std::string_view fence_id) {
  auto resp = call(ctx, kActionCancelHandoff, command_id, "", 0, fence_id);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Status BootstrapIPCClient::MarkHandoffUnknown(const base::Context& ctx, int64_t command_id,
                                                    std::string_view fence_id) {
  auto resp = call(ctx, kActionMarkHandoffUnknown, command_id, "", 0, fence_id);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Result<BootstrapIPCResponse> platformRoundTrip(const base::Context& ctx, const std::string& path,
                                                     const BootstrapIPCRequest& request) {
  auto dialed = dialBootstrapIPC(ctx, path);
  if (!dialed) return base::Fail(dialed.error());
  // The connection is shared with the exchange task, which may still be
  // blocked when the caller has gone; the result slot never blocks it.
  auto conn = std::make_shared<Conn>(std::move(*dialed));
  auto slot = std::make_shared<base::ResultSlot<base::Result<BootstrapIPCResponse>>>();
  std::thread([conn, slot, request] {
    if (auto st = writeBootstrapIPCFrame(*conn, request); !st) {
      slot->Set(base::Fail(st.error()));
      return;
    }
    BootstrapIPCResponse resp;
    if (auto st = readBootstrapIPCFrame(*conn, resp); !st) {
      slot->Set(base::Fail(st.error()));
      return;
    }
    slot->Set(resp);
  }).detach();
  auto got = slot->Wait(ctx);
  // Ends the task's read or write in every case; the descriptor itself is
  // closed by whichever side lets go of the connection last.
  conn->Shutdown();
  if (!got) return base::Fail(got.error());
  return *got;
}

}  // namespace agentx::update
