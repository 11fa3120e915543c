// The agent's client of the supervisor's bootstrap socket: prepare, cancel
// or mark unknown one handoff. Each call opens its own connection, sends one
// request frame, reads one response frame and closes, also when its context
// ends first (which closes the connection and returns the context's error).
//
// Thread-safety: never changes once built, so calls may overlap freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentx/update/ipc.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::update {

struct PrepareHandoffRequest {
  int64_t command_id = 0;
  std::string lease_id;
  int64_t epoch = 0;  // the child's lease epoch
};

// What the update executor asks of the supervisor. Implemented by the
// socket client below and, in the supervisor, by its own handler.
class BootstrapHandoff {
 public:
  virtual ~BootstrapHandoff() = default;
  virtual base::Status CancelHandoff(const base::Context& ctx, int64_t command_id, std::string_view fence_id) = 0;
  virtual base::Status MarkHandoffUnknown(const base::Context& ctx, int64_t command_id, std::string_view fence_id) = 0;
  // Returns the execution fence id the supervisor assigned.
  virtual base::Result<std::string> PrepareHandoff(const base::Context& ctx, const PrepareHandoffRequest& request) = 0;
};

// Sends one request to `path` and returns the one response.
using BootstrapExchange = std::function<base::Result<BootstrapIPCResponse>(
    const base::Context& ctx, const std::string& path, const BootstrapIPCRequest& request)>;

inline constexpr std::chrono::seconds kMaxBootstrapIPCTimeout{60};

class BootstrapIPCClient : public BootstrapHandoff {
 public:
  base::Status CancelHandoff(const base::Context& ctx, int64_t command_id, std::string_view fence_id) override;
  base::Status MarkHandoffUnknown(const base::Context& ctx, int64_t command_id, std::string_view fence_id) override;
  base::Result<std::string> PrepareHandoff(const base::Context& ctx, const PrepareHandoffRequest& request) override;

  const std::string& SocketPath() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<BootstrapIPCClient>> NewBootstrapIPCClient(std::string_view, std::string_view,
                                                                                 std::chrono::nanoseconds,
                                                                                 BootstrapExchange);
  BootstrapIPCClient(std::string service_id, std::string path, std::chrono::nanoseconds timeout,
                     BootstrapExchange exchange)
      : serviceID_(std::move(service_id)), path_(std::move(path)), timeout_(timeout), exchange_(std::move(exchange)) {}

  base::Result<BootstrapIPCResponse> Call(const base::Context& ctx, std::string_view action, int64_t command_id,
                                          std::string_view lease_id, int64_t lease_epoch, std::string_view fence_id);

  const std::string serviceID_;
  const std::string path_;
  const std::chrono::nanoseconds timeout_;
  const BootstrapExchange exchange_;
};

// `instance_root` absolute, `service_id` an identifier, `timeout` in
// (0, 60 s]; else "invalid bootstrap IPC client config". The socket path is
// derived from the cleaned root. A null `exchange` means the socket.
base::Result<std::unique_ptr<BootstrapIPCClient>> NewBootstrapIPCClient(std::string_view instance_root,
                                                                        std::string_view service_id,
                                                                        std::chrono::nanoseconds timeout,
                                                                        BootstrapExchange exchange = nullptr);

// The socket exchange: dial, write the request, read one response; the
// context's end closes the connection and returns the context's error.
base::Result<BootstrapIPCResponse> PlatformRoundTrip(const base::Context& ctx, const std::string& path,
                                                     const BootstrapIPCRequest& request);

}  // namespace agentx::update
