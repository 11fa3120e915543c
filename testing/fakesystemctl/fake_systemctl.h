// A stand-in for systemctl: an executable script placed first on PATH that
// records every call and answers as a test scripts it. Never touches the
// real service manager.
//
// Each call appends one line to the log: the working directory, a tab, and
// the arguments joined with blanks. The script's behaviour is fixed when it
// is written; write it again to change it. Tests run it from one thread.
#pragma once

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

}  // namespace fakesystemctl
