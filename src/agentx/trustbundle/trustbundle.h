// What the installer carries with it: the reference of the release it
// installs (fixed at build time, see KVEL_INITIAL_ARTIFACT) and the trust
// material every program embeds. Also the check of the public package the
// operator hands the installer, and the one-time writing of the trust
// directory into an instance root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agentx/control/wire.h"
#include "agentx/release/embedded.h"
#include "agentx/release/manifest.h"
#include "agentx/release/trust_policy.h"
#include "base/error.h"

namespace agentx::trustbundle {

// The built-in release reference: release id 0, every field checked.
base::Result<control::ReleaseRef> InitialArtifact();
// The same checks over a given text (unpadded standard base64 of canonical
// JSON); InitialArtifact() passes the built-in one.
base::Result<control::ReleaseRef> InitialArtifactFromText(std::string_view text);

// What the public package must agree with.
struct PublicManifestBinding {
  std::string package_root;
  std::string version;
  std::string os;
  std::string arch;
  std::string channel;
  control::ReleaseRef approved;
  release::TrustPolicy policy;
};

struct PublicManifest {
  int64_t release_id = 0;
  std::string child_digest;
};

// Checks <package root>/package-manifest.json (named by `manifest_path`),
// its signature and the agent program against the approved release.
base::Result<PublicManifest> LoadPublicManifest(const std::string& manifest_path, const PublicManifestBinding& binding);

// Verifies a package manifest's signature with the keys the policy allows.
base::Result<release::PackageManifest> VerifyPackageManifest(std::string_view manifest_bytes,
                                                             std::string_view signature_bytes,
                                                             const release::TrustPolicy& policy);

// Writes <instance root>/trust with the built-in trust material (once;
// later runs only check the bytes and reset the modes).
base::Result<release::EmbeddedTrust> Materialize(const std::string& instance_root);
// The same with a given trust instead of the built-in one.
base::Result<release::EmbeddedTrust> MaterializeTrust(const std::string& instance_root, release::EmbeddedTrust trust);

// ------------------------------------------------------------- helpers

// Reads all of a plain file (links refused) that holds 1 to max bytes.
base::Result<std::string> ReadPublicPackageRegular(const std::string& path, size_t max_bytes);

struct PackageFileDigest {
  std::string sha256;
  int64_t size = 0;
};
// SHA-256, read in pieces, of a plain file (links refused) of 1 to max bytes.
base::Result<PackageFileDigest> DigestPublicPackageRegular(const std::string& path, size_t max_bytes);

std::string PublicPackageDigest(std::string_view bytes);
bool SamePublicPackagePath(std::string_view a, std::string_view b);

// Created with parents (0700), a real directory, then mode 0700.
base::Status EnsureProtectedDirectory(const std::string& dir);
// Writes `bytes` at `path` once (mode 0600); an existing file must hold
// exactly these bytes. A part file left by an interrupted earlier write is
// cleaned up first when it is provably harmless.
base::Status WriteProtectedExact(const std::string& path, std::string_view bytes);
base::Status SyncProtectedDirectory(const std::string& dir);

}  // namespace agentx::trustbundle
