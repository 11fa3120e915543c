// Build step: turns a directory of public trust material into the source
// that every program embeds (each file as unpadded standard base64).
//
//   kvel_embed_trust <trust-dir> <output.cc>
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
  if (argc != 3) {
    std::cerr << "usage: kvel_embed_trust <trust-dir> <output.cc>\n";
    return 2;
  }
  const std::string dir = argv[1];
  const char* names[3][2] = {{"kEmbeddedTrustPolicy", "trust-policy.json"},
                             {"kEmbeddedTrustSignature", "trust-policy.sig"},
                             {"kEmbeddedRecoveryPublicKey", "recovery-root-public.pem"}};
  std::string out =
      "// Generated from the trust directory at build time. Do not edit.\n"
      "#include \"agentx/release/embedded_material.h\"\n\nnamespace agentx::release {\n\n";
  for (auto& n : names) {
    std::string data;
    if (!Read(dir + "/" + n[1], data)) {
      std::cerr << "kvel_embed_trust: cannot read " << dir << "/" << n[1] << "\n";
      return 1;
    }
    out += std::string("extern const char ") + n[0] + "[] = \"" + base::Base64Encode(data, base::kStd, false) + "\";\n";
  }
  out += "\n}  // namespace agentx::release\n";
  std::string old;
  if (Read(argv[2], old) && old == out) return 0;
  std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
  f << out;
  return f ? 0 : 1;
}
