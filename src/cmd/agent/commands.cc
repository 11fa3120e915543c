#include "cmd/agent/commands.h"

#include <cstdio>

namespace agentcmd {

namespace {
// The operator commands ship in a later release; until then each says so.
int NotAvailable(const char* command) {
  std::fprintf(stderr, "%s: not available in this build\n", command);
  return 1;
}
}  // namespace

int RunSetup(const std::vector<std::string>&) { return NotAvailable("setup"); }
int RunDoctor(const std::vector<std::string>&) { return NotAvailable("doctor"); }
int RunTestPoll(const std::vector<std::string>&) { return NotAvailable("test-poll"); }
int RunShowConfig(const std::vector<std::string>&) { return NotAvailable("show-config"); }
int RunEditConfig(const std::vector<std::string>&) { return NotAvailable("edit-config"); }
int RunEncryptConfig(const std::vector<std::string>&) { return NotAvailable("encrypt-config"); }
int RunDecryptConfig(const std::vector<std::string>&) { return NotAvailable("decrypt-config"); }
int RunInstallService(const std::vector<std::string>&) { return NotAvailable("install-service"); }
int RunUninstallService(const std::vector<std::string>&) { return NotAvailable("uninstall-service"); }
int RunServiceStatus(const std::vector<std::string>&) { return NotAvailable("service-status"); }
int RunDiscover(const std::vector<std::string>&) { return NotAvailable("discover"); }
int RunOnboard(const std::vector<std::string>&) { return NotAvailable("onboard"); }

}  // namespace agentcmd
