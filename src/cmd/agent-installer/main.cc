// kvel-agent-installer: converts a legacy agent service into the supervised
// layout, or finishes or undoes an interrupted conversion. Runs once, as
// root, on one task; it catches no signal (the migration journal carries an
// interrupted run over to `recover`).
#include <string>
#include <vector>

#include "agentx/installerruntime/cli.h"

int main(int argc, char** argv) {
  return agentx::installerruntime::RunInstallerCommand(std::vector<std::string>(argv + 1, argv + argc), {});
}
