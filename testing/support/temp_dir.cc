#include "testing/support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace testsupport {

std::string TempRoot() {
  std::error_code ec;
  auto root = std::filesystem::temp_directory_path(ec);  // honours TMPDIR
  if (ec) {
    std::fprintf(stderr, "testsupport: no temporary directory: %s\n", ec.message().c_str());
    std::abort();
  }
  return root.string();
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = TempRoot() + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("testsupport: mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;  // a test that already removed it is fine
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace testsupport
