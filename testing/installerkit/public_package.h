// Public installer packages for tests: the signed package manifest of one
// agent program, its signature, the checksum list and the release reference
// an installer build embeds for it (release id 0). The tool beside this
// library writes the same at build time, for installer builds that carry a
// test release.
#pragma once

#include <string>

#include "agentx/control/wire.h"
#include "base/error.h"
#include "testing/releasekit/signing.h"

namespace installerkit {

struct PackageInput {
  releasekit::KeyPair key;  // signs the manifest
  std::string version = "1.0.26";
  std::string channel = "stable";
  std::string child;  // the agent program's bytes
};

struct PublicPackage {
  std::string manifest;      // canonical JSON
  std::string manifest_sig;  // signature text
  std::string checksums;
  agentx::control::ReleaseRef ref;  // release id 0
  std::string ref_json;             // canonical JSON of ref
  std::string ref_text;             // unpadded standard base64 of ref_json
};

base::Result<PublicPackage> MakePublicPackage(const PackageInput& input);

// Lays the package out under `root`: package-manifest.json and .sig,
// checksums.sha256, versions/<version>/kvel-agent (mode 0755) and, when
// `bootstrap` is not empty, kvel-agent-bootstrap (mode 0755).
base::Status WritePublicPackage(const std::string& root, const PackageInput& input, const PublicPackage& pkg,
                                const std::string& bootstrap);

}  // namespace installerkit
