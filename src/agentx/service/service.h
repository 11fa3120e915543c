// The agent as a systemd service: the unit file that install-service writes,
// and the systemctl runs of install-service, uninstall-service and
// service-status. Single-threaded; each child process is waited for in turn.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agentx::service {

inline constexpr std::string_view kDefaultUser = "welm-agent";
inline constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";

// The service settings; every field is text.
struct Config {
  std::string ServiceName;  // unit name without ".service"
  std::string DisplayName;  // not written into the unit
  std::string Description;
  std::string ExePath;     // absolute path of the agent program
  std::string ConfigPath;  // absolute path of its configuration
  std::string DataDir;     // instance root; not written into the unit
  std::string WorkDir;     // unit working directory, and where systemctl runs
  std::string User;
  std::string BootstrapServiceName;
};

// Fills the empty fields that have a default.
Config NormalizeConfig(Config c);

// The agent id trimmed, lower-cased, blanks, "_" and "." turned into "-";
// "welm-agent" when that leaves nothing.
std::string DefaultServiceName(std::string_view agent_id);

// root, SYSTEM, Local System, Administrator(s), NT AUTHORITY\SYSTEM in any
// case and spacing, and the numeric uid 0. (Install also refuses an account
// of any name whose uid is 0.)
bool PrivilegedServiceUser(std::string_view name);

// Refuses values that would change what the unit file or its path means: a
// service name that is not a plain unit-name stem, a control character in
// any value written into the unit, a value ending in a backslash (systemd
// would join the next line to it), white space in the program or
// configuration path. RenderUnit escapes "%" (and "$" in the program path)
// so every value is taken literally.
base::Status CheckUnitValues(const Config& c);

// The unit file text (23 lines).
std::string RenderUnit(const Config& c);

// Runs `program` with `args` in `dir` (empty: the current directory) and
// hands everything it writes on standard output and standard error to
// `sink`. The error reads "exit status N", "signal: NAME" or names why it
// could not start.
base::Status RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                        const std::function<void(std::string_view)>& sink);

class Installer {
 public:
  // `out` must outlive the Installer. `unit_dir` is where unit files live.
  Installer(Config cfg, std::ostream& out, std::string unit_dir = std::string(kDefaultUnitDir));

  base::Status Install();
  base::Status Uninstall();
  base::Status Status();

  std::string UnitFilePath() const;

 private:
  // Combined output kept for the error text.
  base::Status RunCmd(const std::string& program, const std::vector<std::string>& args);
  // Output straight to `out_`.
  base::Status RunCmdOutput(const std::string& program, const std::vector<std::string>& args);

  Config cfg_;
  std::ostream& out_;
  std::string unit_dir_;
};

// What the commands take from the agent program.
struct CommandEnv {
  // The agent's data directory for (absolute config path, agent id).
  std::function<base::Result<std::string>(const std::string&, std::string_view)> instance_root;
  std::string unit_dir = std::string(kDefaultUnitDir);
};

int RunInstallService(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out,
                      std::ostream& err);
int RunUninstallService(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out,
                        std::ostream& err);
int RunServiceStatus(const std::vector<std::string>& args, const CommandEnv& env, std::ostream& out, std::ostream& err);

}  // namespace agentx::service
