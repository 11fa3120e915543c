// Stand-ins for systemctl, placed first on PATH. Neither ever touches the
// real service manager.
//
// Scripted (Install): a script that records every call and answers as the
// test scripted it. Managed (ServiceManager): a fake service manager that
// keeps unit state in a directory and really runs the units it starts
// (testing/fakesystemctl/manager/manager.h says how).
//
// Each call appends one line to the log: the working directory, a tab, and
// the arguments joined with blanks. The script's behaviour is fixed when it
// is written; write it again to change it. Tests run it from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace fakesystemctl {

struct Behaviour {
  // A call whose first argument equals this fails with `fail_status` after
  // printing `fail_output` on standard error ("" fails nothing).
  std::string fail_verb;
  int fail_status = 1;
  std::string fail_output;
  // "status" prints a short report on standard output and exits with this.
  int status_exit = 0;
};

// Writes `bin_dir`/systemctl (mode 0755) logging to `log_path`.
base::Status Install(const std::string& bin_dir, const std::string& log_path, const Behaviour& b = {});

// The logged calls in order ("<dir>\t<args>"); empty when none.
std::vector<std::string> Calls(const std::string& log_path);

// The fake service manager of one test. Create writes <root>/bin/systemctl
// (run the manager on <root>/state with unit files under `unit_dir`, log
// calls to <root>/calls.log); the destructor stops every unit still running,
// and should the test process die first, its units stop by themselves.
// Put bin_dir() first on PATH for code that runs systemctl.
class ServiceManager {
 public:
  static base::Result<std::unique_ptr<ServiceManager>> Create(const std::string& root, const std::string& unit_dir);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  const std::string& bin_dir() const { return bin_dir_; }
  const std::string& state_dir() const { return state_dir_; }
  const std::string& unit_dir() const { return unit_dir_; }
  const std::string& log_path() const { return log_path_; }

  // Runs the fake with these arguments; its exit status, output in *out.
  int Systemctl(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // The next `count` calls matching key fail with `status` after printing
  // `output` on standard error (count -1: every call). Keys: "start",
  // "start@agent.service", "show:MainPID".
  base::Status SetFault(const std::string& key, int count, int status, const std::string& output) const;
  void ClearFault(const std::string& key) const;
  long MainPID(const std::string& unit) const;
  void StopAll() const;
  std::vector<std::string> Calls() const;

 private:
  ServiceManager() = default;
  std::string bin_dir_, state_dir_, unit_dir_, log_path_;
};

// The path of the fake service manager program.
std::string ManagerProgram();

// A private mount namespace for the calling thread and every process it
// starts afterwards: the test's unit files can sit at /etc/systemd/system
// and its legacy and instance files on a tmpfs that no other test sees and
// that vanishes with the namespace. The destructor unmounts what it mounted
// (latest first). Needs root (CAP_SYS_ADMIN); Enter fails otherwise.
class PrivateMounts {
 public:
  static constexpr const char* kSystemUnitDir = "/etc/systemd/system";
  static base::Result<std::unique_ptr<PrivateMounts>> Enter();
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // Shows the directory `source` at `target` (an existing directory).
  base::Status Bind(const std::string& source, const std::string& target);
  // An empty tmpfs at `target` (an existing directory) with this mode.
  base::Status Tmpfs(const std::string& target, mode_t mode = 0755);

 private:
  PrivateMounts() = default;
  std::vector<std::string> mounted_;
};

}  // namespace fakesystemctl
