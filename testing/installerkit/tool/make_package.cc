// kvel-installer-package <release-key.pem> <version> <channel> <child-program> <package-dir> <reference.json>
//
// Writes a public installer package for the given agent program, signed with
// a development release key, and the release reference an installer build
// embeds for it. Test builds only.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/files.h"
#include "testing/installerkit/public_package.h"

namespace {

bool Slurp(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

int Fail(const std::string& msg) {
  std::cerr << "kvel-installer-package: " << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return Fail("usage: <release-key.pem> <version> <channel> <child-program> <package-dir> <ref.json>");
  std::string pem;
  installerkit::PackageInput input;
  if (!Slurp(argv[1], pem) || !Slurp(argv[4], input.child)) return Fail("cannot read input");
  auto key = releasekit::ParsePrivateKeyPEM(pem);
  if (!key) return Fail(key.error().Message());
  input.key = *key;
  input.version = argv[2];
  input.channel = argv[3];
  auto pkg = installerkit::MakePublicPackage(input);
  if (!pkg) return Fail(pkg.error().Message());
  if (auto st = installerkit::WritePublicPackage(argv[5], input, *pkg, ""); !st) return Fail(st.error().Message());
  if (auto st = base::WriteFileAtomic(argv[6], pkg->ref_json, 0644); !st) return Fail(st.error().Message());
  return 0;
}
