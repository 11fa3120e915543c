// The gateway session's connection state, as the heartbeats and logs show it.
#pragma once

#include <cstdint>
#include <string_view>

namespace agentx::client {

enum class ConnState : int32_t {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kProbation = 3,
};

// "disconnected", "connecting", "connected", "probation"; "unknown" for any
// other value.
std::string_view String(ConnState s);
std::string_view ConnStateString(int32_t s);

}  // namespace agentx::client
