/*
 * Binds the operator commands to their implementations in the agentx libraries, passing the
 * argument list on unchanged with the process's standard streams and returning the
 * implementation's status as it is. The setup, edit and onboard commands also get standard input,
 * both as a stream and as its descriptor. The three service commands share one environment, built
 * afresh on each call, so a change to the process environment between calls takes effect.
 */
#include "cmd/agent/commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agentx/cfgcmd/cfgcmd.h"
#include "agentx/doctor/doctor.h"
#include "agentx/onboarding/discover.h"
#include "agentx/service/service.h"
#include "agentx/setup/onboard.h"
#include "agentx/setup/wizard.h"
#include "agentx/testpoll/testpoll.h"
#include "cmd/agent/instance.h"

namespace agentcmd {

namespace {

// The unit directory can be moved (packaging into a staging root, tests) with
// KVEL_AGENT_SYSTEMD_UNIT_DIR; systemd's own directory otherwise.
agentx::service::CommandEnv ServiceEnv() {
  agentx::service::CommandEnv env;
  // Handing the rule over as a callback keeps the service commands on the same instance root that
  // DefaultAgentInstanceRoot yields for a given configuration path and agent id.
  env.instance_root = [](const std::string& config_path, std::string_view agent_id) {
    return DefaultAgentInstanceRoot(config_path, agent_id);
  };
  // A variable set to the empty string counts as unset, so unit_dir keeps its default and never
  // becomes an empty path.
  if (const char* dir = std::getenv("KVEL_AGENT_SYSTEMD_UNIT_DIR"); dir != nullptr && *dir != '\0') {
    env.unit_dir = dir;
  }
  return env;
}

}  // namespace

int RunSetup(const std::vector<std::string>& args) {
  // The stream and the descriptor must name the same input, so replace them together.
  return agentx::setup::RunSetup(args, std::cin, STDIN_FILENO, std::cout, std::cerr);
}
int RunDoctor(const std::vector<std::string>& args) { return agentx::doctor::RunDoctor(args, std::cout, std::cerr); }
int RunTestPoll(const std::vector<std::string>& args) {
  return agentx::testpoll::RunTestPoll(args, std::cout, std::cerr);
}
int RunShowConfig(const std::vector<std::string>& args) {
  return agentx::cfgcmd::RunShowConfig(args, std::cout, std::cerr);
}
int RunEditConfig(const std::vector<std::string>& args) {
  return agentx::cfgcmd::RunEditConfig(args, std::cin, STDIN_FILENO, std::cout, std::cerr);
}
int RunEncryptConfig(const std::vector<std::string>& args) {
  return agentx::cfgcmd::RunEncryptConfig(args, std::cout, std::cerr);
}
int RunDecryptConfig(const std::vector<std::string>& args) {
  return agentx::cfgcmd::RunDecryptConfig(args, std::cout, std::cerr);
}
int RunInstallService(const std::vector<std::string>& args) {
  return agentx::service::RunInstallService(args, ServiceEnv(), std::cout, std::cerr);
}
int RunUninstallService(const std::vector<std::string>& args) {
  return agentx::service::RunUninstallService(args, ServiceEnv(), std::cout, std::cerr);
}
int RunServiceStatus(const std::vector<std::string>& args) {
  return agentx::service::RunServiceStatus(args, ServiceEnv(), std::cout, std::cerr);
}
int RunDiscover(const std::vector<std::string>& args) {
  return agentx::onboarding::RunDiscover(args, std::cout, std::cerr, base::log::StdoutSink());
}
int RunOnboard(const std::vector<std::string>& args) {
  return agentx::setup::RunOnboard(args, {&std::cin, STDIN_FILENO, &std::cout, &std::cerr, base::log::StdoutSink()});
}

}  // namespace agentcmd
