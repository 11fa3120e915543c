/*
 * Sends an update's handoff requests to the supervisor's socket and checks the replies. Preparing,
 * cancelling and marking unknown all go through Call, which builds the request, limits it with the
 * client's timeout, runs the exchange and turns every reply other than a full success into an
 * error. The default exchange does its blocking frame I/O on a detached thread, so a caller can
 * stop waiting when its context ends. Caller and thread share only the connection and a result
 * slot.
 */
#include "agentx/update/bootstrap_client.h"

#include <thread>

#include "agentx/control/rules.h"
#include "base/path.h"
#include "base/sync.h"

namespace agentx::update {
namespace {

base::Error Plain(const char* text) { return base::NewError(text); }

}  // namespace

base::Result<std::unique_ptr<BootstrapIPCClient>> NewBootstrapIPCClient(std::string_view instance_root,
                                                                        std::string_view service_id,
                                                                        std::chrono::nanoseconds timeout,
                                                                        BootstrapExchange exchange) {
  if (instance_root.empty() || instance_root[0] != '/' || !control::IsIdentifier(service_id) ||
      timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxBootstrapIPCTimeout) {
    return base::Fail(Plain("invalid bootstrap IPC client config"));
  }
  auto path = BootstrapIPCAddress(base::Clean(instance_root), service_id);
  if (!path) return base::Fail(path.error());
  // Filling in the default here means a client built by this function has an exchange to call, so
  // the null test in Call does not trip for it.
  if (!exchange) exchange = PlatformRoundTrip;
  return std::unique_ptr<BootstrapIPCClient>(
      new BootstrapIPCClient(std::string(service_id), std::move(*path), timeout, std::move(exchange)));
}

base::Result<BootstrapIPCResponse> BootstrapIPCClient::Call(const base::Context& ctx, std::string_view action,
                                                            int64_t command_id, std::string_view lease_id,
                                                            int64_t lease_epoch, std::string_view fence_id) {
  // Only prepare may come without a fence, because the fence is what its reply brings. The other
  // actions must name the fence they act on.
  if (!exchange_ || command_id <= 0 || (action != kActionPrepareHandoff && !control::IsIdentifier(fence_id))) {
    return base::Fail(Plain("invalid bootstrap IPC call"));
  }
  // The limit is laid over the caller's context, so whichever ends first stops the exchange.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(timeout_));
  BootstrapIPCRequest req;
  req.schema = std::string(kBootstrapRequestSchema);
  req.service_id = serviceID_;
  req.action = std::string(action);
  req.command_id = command_id;
  req.lease_id = std::string(lease_id);
  req.lease_epoch = lease_epoch;
  req.fence_id = std::string(fence_id);
  auto resp = exchange_(call_ctx, path_, req);
  cancel();
  if (!resp) return resp;
  // All three conditions must hold, so a reply with ok set but error code "busy" still fails, as
  // "bootstrap IPC busy". A refusal without a code becomes "bootstrap IPC operation_failed".
  if (resp->schema != kBootstrapResponseSchema || !resp->ok || !resp->error_code.empty()) {
    return base::Fail(base::Errorf("bootstrap IPC {}",
                                   resp->error_code.empty() ? std::string("operation_failed") : resp->error_code));
  }
  return resp;
}

base::Result<std::string> BootstrapIPCClient::PrepareHandoff(const base::Context& ctx, const PrepareHandoffRequest& r) {
  if (r.command_id <= 0 || !control::IsIdentifier(r.lease_id) || r.epoch <= 0) {
    return base::Fail(Plain("invalid prepare handoff request"));
  }
  auto resp = Call(ctx, kActionPrepareHandoff, r.command_id, r.lease_id, r.epoch, "");
  if (!resp) return base::Fail(resp.error());
  // The fence goes into later requests and into the handoff plan, so a malformed one is refused
  // here although the reply itself was a success.
  if (!control::IsIdentifier(resp->fence_id)) return base::Fail(Plain("invalid bootstrap execution fence"));
  return resp->fence_id;
}

base::Status BootstrapIPCClient::CancelHandoff(const base::Context& ctx, int64_t command_id,
                                               std::string_view fence_id) {
  // No lease is sent, only an empty id and epoch 0; the command id and the fence identify the
  // handoff.
  auto resp = Call(ctx, kActionCancelHandoff, command_id, "", 0, fence_id);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Status BootstrapIPCClient::MarkHandoffUnknown(const base::Context& ctx, int64_t command_id,
                                                    std::string_view fence_id) {
  auto resp = Call(ctx, kActionMarkHandoffUnknown, command_id, "", 0, fence_id);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Result<BootstrapIPCResponse> PlatformRoundTrip(const base::Context& ctx, const std::string& path,
                                                     const BootstrapIPCRequest& request) {
  auto dialed = DialBootstrapIPC(ctx, path);
  if (!dialed) return base::Fail(dialed.error());
  // The connection is shared with the exchange task, which may still be
  // blocked when the caller has gone; the result slot never blocks it.
  auto conn = std::make_shared<Conn>(std::move(*dialed));
  auto slot = std::make_shared<base::ResultSlot<base::Result<BootstrapIPCResponse>>>();
  // The request is captured by copy, and neither ctx nor path is captured, since the thread can
  // outlive this call and the caller's references with it.
  std::thread([conn, slot, request] {
    if (auto st = WriteBootstrapIPCFrame(*conn, request); !st) {
      slot->Set(base::Fail(st.error()));
      return;
    }
    BootstrapIPCResponse resp;
    if (auto st = ReadBootstrapIPCFrame(*conn, resp); !st) {
      slot->Set(base::Fail(st.error()));
      return;
    }
    slot->Set(resp);
  }).detach();
  auto got = slot->Wait(ctx);
  // Ends the task's read or write in every case; the descriptor itself is
  // closed by whichever side lets go of the connection last.
  conn->Shutdown();
  // Two results are nested: the outer one says whether the wait ended with an answer, the inner
  // one whether the exchange itself worked.
  if (!got) return base::Fail(got.error());
  return *got;
}

}  // namespace agentx::update
