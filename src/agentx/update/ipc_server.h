// Serves the bootstrap socket on the supervisor's side: a single listening
// socket for each instance and service, where the agent's handoff requests
// (prepare, cancel, mark as unknown) arrive. Each connection carries one request frame and one
// response frame; a request is checked for its action and handed to the
// BootstrapHandoff handler (the supervisor's receipts). Failures are
// answered "operation_failed" and their text never leaves the supervisor;
// a frame that cannot be read is not answered at all.
//
// A peer has kRequestReadBound to deliver its request (and the answer the
// same to leave): a peer that connects and says nothing cannot hold the
// serve loop, and with it every other handoff request.
//
// Thread-safety: Serve runs on one thread and serves one connection at a
// time; the handler is called on that thread with the serve context.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agentx/update/bootstrap_client.h"
#include "agentx/update/ipc_listener.h"

namespace agentx::update {

inline constexpr std::chrono::seconds kRequestReadBound{5};

struct BootstrapIPCServerConfig {
  std::string instance_root;  // the instance directory
  std::string service_id;
  uint32_t allowed_uid = 0;
  uint32_t allowed_gid = 0;
  std::string allowed_sid;              // other platforms; not read on Linux
  BootstrapHandoff* handler = nullptr;  // must outlive the server
};

class BootstrapIPCServer {
 public:
  BootstrapIPCServer(const BootstrapIPCServer&) = delete;
  BootstrapIPCServer& operator=(const BootstrapIPCServer&) = delete;
  ~BootstrapIPCServer();

  // Accepts and serves until the context ends (its error) or accepting
  // fails; the socket file is removed on return.
  base::Status Serve(const base::Context& ctx);
  const std::string& path() const { return path_; }

  // Tests: a shorter bound for reading a request.
  void SetRequestBound(std::chrono::nanoseconds d) { request_bound_ = d; }

  // One request as the server judges it (exposed for tests).
  base::Result<BootstrapIPCResponse> Handle(const base::Context& ctx, const BootstrapIPCRequest& request);

 private:
  friend base::Result<std::unique_ptr<BootstrapIPCServer>> NewBootstrapIPCServer(const BootstrapIPCServerConfig&,
                                                                                 IPCListenerFactory);
  BootstrapIPCServer(std::string service_id, BootstrapHandoff* handler, std::string path,
                     std::unique_ptr<IPCListener> listener)
      : service_id_(std::move(service_id)), handler_(handler), path_(std::move(path)), listener_(std::move(listener)) {}
  base::Status ServeOne(const base::Context& ctx, Conn conn);

  const std::string service_id_;
  BootstrapHandoff* const handler_;
  const std::string path_;
  std::unique_ptr<IPCListener> listener_;
  std::chrono::nanoseconds request_bound_ = kRequestReadBound;
};

// Checks the configuration ("invalid bootstrap IPC server config") and
// binds the socket at once. A null factory means the Linux listener.
base::Result<std::unique_ptr<BootstrapIPCServer>> NewBootstrapIPCServer(const BootstrapIPCServerConfig& config,
                                                                        IPCListenerFactory factory = nullptr);

}  // namespace agentx::update
