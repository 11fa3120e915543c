// kvel-agent: relays outgoing messages from the customer's database to the
// messaging gateway, and carries the operator commands.
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "cmd/agent/app.h"

int main(int argc, char** argv) {
  // The distribution's Abseil is built with its lock-order checking on:
  // every lock gRPC takes (several per send and per answer) then looks up a
  // graph under one process-wide lock. Abseil's release builds leave it
  // off, and so does this program.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<std::string> args(argv + 1, argv + argc);
  return agentcmd::Dispatch(args, agentcmd::DefaultCommands());
}
