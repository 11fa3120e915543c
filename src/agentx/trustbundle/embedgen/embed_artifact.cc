// Build step: turns the release reference file into the source that the
// installer embeds, as unpadded standard base64.
//
//   kvel_embed_artifact <initial-artifact.json> <output.cc>
//
// Line ends at the end of the file are dropped (canonical JSON has none);
// every other byte is kept, and the program checks the result at run time.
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
    std::cerr << "usage: kvel_embed_artifact <initial-artifact.json> <output.cc>\n";
    return 2;
  }
  std::string data;
  if (!Read(argv[1], data)) {
    std::cerr << "kvel_embed_artifact: cannot read " << argv[1] << "\n";
    return 1;
  }
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  std::string out =
      "// Generated from the release reference file at build time. Do not edit.\n"
      "#include \"agentx/trustbundle/initial_artifact_material.h\"\n\nnamespace agentx::trustbundle {\n\n"
      "extern const char kEmbeddedInitialArtifact[] = \"" +
      base::Base64Encode(data, base::kStd, false) + "\";\n\n}  // namespace agentx::trustbundle\n";
  std::string old;
  if (Read(argv[2], old) && old == out) return 0;
  std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
  f << out;
  return f ? 0 : 1;
}
