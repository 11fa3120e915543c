// kvel-fake-systemctl --state-dir=DIR --unit-dir=DIR [--log=FILE] <systemctl arguments>
// The test's `systemctl` wrapper runs this with the directories it was set up with.
#include <string>
#include <vector>

#include "testing/fakesystemctl/manager/manager.h"

int main(int argc, char** argv) {
  fakesystemctl::manager::Paths paths;
  std::vector<std::string> args;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--state-dir=")) {
      paths.state_dir = a.substr(12);
    } else if (a.starts_with("--unit-dir=")) {
      paths.unit_dir = a.substr(11);
    } else if (a.starts_with("--log=")) {
      paths.log_path = a.substr(6);
    } else {
      break;
    }
  }
  if (paths.state_dir.empty() || paths.unit_dir.empty()) return 2;
  for (; i < argc; ++i) args.emplace_back(argv[i]);
  return fakesystemctl::manager::Main(paths, args);
}
