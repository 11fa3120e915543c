// Build step: turns a directory of public trust material into the source
// that every program embeds (each file as unpadded standard base64).
//
//   kvel_embed_trust <trust-dir> <development-trust-dir> <output.cc>
//
// The development set's policy and recovery key are embedded too (public
// material only), so that a program can recognise and refuse it.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/base64.h"

namespace {

bool Read(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kvel_embed_trust <trust-dir> <development-trust-dir> <output.cc>\n";
    return 2;
  }
  const std::string dir = argv[1], dev_dir = argv[2];
  const std::string names[5][3] = {
      {"kEmbeddedTrustPolicy", dir, "trust-policy.json"},
      {"kEmbeddedTrustSignature", dir, "trust-policy.sig"},
      {"kEmbeddedRecoveryPublicKey", dir, "recovery-root-public.pem"},
      {"kDevelopmentTrustPolicy", dev_dir, "trust-policy.json"},
      {"kDevelopmentRecoveryPublicKey", dev_dir, "recovery-root-public.pem"},
  };
  std::string out =
      "// Generated from the trust directory at build time. Do not edit.\n"
      "#include \"agentx/release/embedded_material.h\"\n\nnamespace agentx::release {\n\n";
  for (auto& n : names) {
    std::string data;
    if (!Read(n[1] + "/" + n[2], data)) {
      std::cerr << "kvel_embed_trust: cannot read " << n[1] << "/" << n[2] << "\n";
      return 1;
    }
    out += std::string("extern const char ") + n[0] + "[] = \"" + base::Base64Encode(data, base::kStd, false) + "\";\n";
  }
  out += "\n}  // namespace agentx::release\n";
  std::string old;
  if (Read(argv[3], old) && old == out) return 0;
  std::ofstream f(argv[3], std::ios::binary | std::ios::trunc);
  f << out;
  return f ? 0 : 1;
}
