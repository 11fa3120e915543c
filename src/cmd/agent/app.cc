#include "cmd/agent/app.h"

#include <cstdio>
#include <iostream>

#include "cmd/agent/commands.h"
#include "cmd/agent/run.h"
#include "cmd/agent/usage.h"

namespace agentcmd {

Commands DefaultCommands() {
  Commands c;
  // The lambda fits the relay's longer signature to CommandFunc: it passes a null first argument
  // and hands over standard input as the last.
  c.run = [](const std::vector<std::string>& args) { return RunAgentWithStopArgs(nullptr, args, &std::cin); };
  c.setup = RunSetup;
  c.doctor = RunDoctor;
  c.test_poll = RunTestPoll;
  c.show_config = RunShowConfig;
  c.edit_config = RunEditConfig;
  c.encrypt_config = RunEncryptConfig;
  c.decrypt_config = RunDecryptConfig;
  c.install_service = RunInstallService;
  c.uninstall_service = RunUninstallService;
  c.service_status = RunServiceStatus;
  c.discover = RunDiscover;
  c.onboard = RunOnboard;
  return c;
}

int Dispatch(const std::vector<std::string>& args, const Commands& c) {
  // Must come before args[0] is read, since indexing an empty vector is undefined.
  if (args.empty()) return c.run({});
  const std::string& word = args[0];
  // With one word the two iterators are equal, so the handler gets an empty list.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "run") return c.run(rest);
  if (word == "-h" || word == "help" || word == "--help") {
    PrintUsage(stdout);
    return 0;
  }
  if (word == "version" || word == "--version") {
    PrintVersion(stdout);
    return 0;
  }
  if (word == "setup") return c.setup(rest);
  if (word == "doctor") return c.doctor(rest);
  if (word == "test-poll") return c.test_poll(rest);
  if (word == "show-config") return c.show_config(rest);
  if (word == "edit-config") return c.edit_config(rest);
  if (word == "encrypt-config") return c.encrypt_config(rest);
  if (word == "decrypt-config") return c.decrypt_config(rest);
  if (word == "install-service") return c.install_service(rest);
  if (word == "uninstall-service") return c.uninstall_service(rest);
  if (word == "service-status") return c.service_status(rest);
  if (word == "discover") return c.discover(rest);
  if (word == "onboard") return c.onboard(rest);
  // Needs its own branch, because falling through would start the relay.
  if (word == "windows-service") {
    std::fputs("windows-service 명령은 Windows에서만 지원됩니다.\n", stderr);
    return 1;
  }
  // Any other first word starts the relay as a bare start does.
  return c.run({});
}

}  // namespace agentcmd
