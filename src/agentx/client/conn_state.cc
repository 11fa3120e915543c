/*
 * Maps connection states to fixed lower-case names; the enum overload casts to the integer one, so
 * both share a single table.
 */
#include "agentx/client/conn_state.h"

namespace agentx::client {

std::string_view ConnStateString(int32_t s) {
  switch (s) {
    case 0:
      return "disconnected";
    case 1:
      return "connecting";
    case 2:
      return "connected";
    case 3:
      return "probation";
    default:
      return "unknown";
  }
}

std::string_view String(ConnState s) { return ConnStateString(static_cast<int32_t>(s)); }

}  // namespace agentx::client
