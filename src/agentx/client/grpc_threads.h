// Starting gRPC without its helper threads for deferred work.
#pragma once

#include <grpc/grpc.h>

// The gRPC library's switch for its pool of helper threads: exported by the
// library, but not declared in its public headers.
namespace grpc_core {
class Executor {
 public:
  static void SetThreadingDefault(bool enable);
};
}  // namespace grpc_core

namespace agentx::client {

// Starts the library with its helper threads stopped: deferred work then
// runs on the threads already inside the library. Only for a process in
// which nothing used gRPC yet; the library must stay started afterwards
// (starting it again would start the helpers again).
inline void StartGrpcWithoutHelperThreads() {
  grpc_init();
  grpc_core::Executor::SetThreadingDefault(false);
}

}  // namespace agentx::client
