// The signed package manifest inside a release archive: it lists the child
// binary and the checksums file with their sizes and digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/release/archive_reader.h"
#include "agentx/release/descriptor.h"
#include "agentx/release/trust_policy.h"
#include "base/error.h"

namespace agentx::release {

struct ManifestFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

struct PackageManifest {
  std::string schema;
  std::string version;
  std::string os;
  std::string arch;
  std::string payload_profile;
  std::string signing_key_id;
  std::vector<ManifestFile> files;
};

struct ParsedManifest {
  PackageManifest manifest;
  std::string canonical;  // the body its signature covers
};

// Canonicalize, strict decode, document and file-entry rules.
base::Result<ParsedManifest> ParsePackageManifest(std::string_view bytes);

// The manifest entries against the archive members and the descriptor, and
// the checksums file against the descriptor's child.
base::Status VerifyManifestFiles(const ArchiveMembers& members, const PackageManifest& manifest,
                                 const ReleaseDescriptor& descriptor);

// The signature check of a package manifest on its own: policy rules,
// manifest rules, release key, signature over the canonical bytes.
base::Result<PackageManifest> VerifyPackageManifest(std::string_view manifest_bytes, std::string_view signature_text,
                                                    const TrustPolicy& policy);

}  // namespace agentx::release
