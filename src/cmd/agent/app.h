// The agent program's command dispatch.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace agentcmd {

using CommandFunc = std::function<int(const std::vector<std::string>& args)>;

// What the dispatcher calls; tests replace entries.
struct Commands {
  // The relay: the argument list after "run" (empty for a bare start).
  CommandFunc run;
  CommandFunc setup, doctor, test_poll, show_config, edit_config, encrypt_config, decrypt_config, install_service,
      uninstall_service, service_status, discover, onboard;
};

// The production command table.
Commands DefaultCommands();

// Looks only at args[0] (the word after the program path), compared
// exactly. Unknown words and no word at all start the relay with an empty
// argument list. Returns the process exit status.
int Dispatch(const std::vector<std::string>& args, const Commands& commands);

}  // namespace agentcmd
