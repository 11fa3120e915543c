#include "testing/fakesystemctl/fake_systemctl.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "fmt/format.h"

namespace fakesystemctl {
namespace {

// Single-quoted for the shell.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

base::Status Install(const std::string& bin_dir, const std::string& log_path, const Behaviour& b) {
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "printf '%s\\t%s\\n' \"$(pwd)\" \"$*\" >> {0}\n"
      "if [ -n {1} ] && [ \"$1\" = {1} ]; then printf '%s\\n' {2} >&2; exit {3}; fi\n"
      "if [ \"$1\" = status ]; then\n"
      "  echo \"* $2.service - fake unit\"\n"
      "  echo \"     Active: fake\"\n"
      "  exit {4}\n"
      "fi\n"
      "exit 0\n",
      ShellQuote(log_path), ShellQuote(b.fail_verb), ShellQuote(b.fail_output), b.fail_status, b.status_exit);
  const std::string path = bin_dir + "/systemctl";
  if (auto st = base::WriteFileAtomic(path, script, 0755); !st) return st;
  if (::chmod(path.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

std::vector<std::string> Calls(const std::string& log_path) {
  std::ifstream in(log_path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace fakesystemctl
