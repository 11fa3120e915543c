// Operator commands of the agent program. Each takes the arguments after
// its command word and returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace agentcmd {

int RunSetup(const std::vector<std::string>& args);
int RunDoctor(const std::vector<std::string>& args);
int RunTestPoll(const std::vector<std::string>& args);
int RunShowConfig(const std::vector<std::string>& args);
int RunEditConfig(const std::vector<std::string>& args);
int RunEncryptConfig(const std::vector<std::string>& args);
int RunDecryptConfig(const std::vector<std::string>& args);
int RunInstallService(const std::vector<std::string>& args);
int RunUninstallService(const std::vector<std::string>& args);
int RunServiceStatus(const std::vector<std::string>& args);
int RunDiscover(const std::vector<std::string>& args);
int RunOnboard(const std::vector<std::string>& args);

}  // namespace agentcmd
