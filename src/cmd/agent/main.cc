// kvel-agent: relays outgoing messages from the customer's database to the
// messaging gateway, and carries the operator commands.
#include <string>
#include <vector>

#include "cmd/agent/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return agentcmd::Dispatch(args, agentcmd::DefaultCommands());
}
