// The signed release descriptor: what one release is, which archive carries
// it and which key signed it. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/release/trust_policy.h"
#include "base/error.h"

namespace agentx::release {

struct ArchiveDescriptor {
  std::string filename;
  int64_t size = 0;
  std::string sha256;
};

struct ChildDescriptor {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

struct StateSchemaCompatibility {
  uint64_t write_version = 0;
  uint64_t read_min = 0;
  uint64_t read_max = 0;
};

struct ReleaseDescriptor {
  std::string schema;
  std::string version;
  std::string minimum_bootstrap_version;
  std::string os;
  std::string arch;
  ArchiveDescriptor archive;
  std::string package_manifest_sha256;
  ChildDescriptor child;
  std::string build_time;
  std::string source_digest;
  std::string signing_key_id;
  std::string channel;
  bool allow_downgrade = false;
  std::string payload_profile;
  StateSchemaCompatibility state_schema;
  std::vector<std::string> rollback_exact_from;

  // The error of the first rule broken.
  base::Status Validate() const;
};

// A descriptor whose signature a release key of the trust policy verified.
struct VerifiedDescriptor {
  ReleaseDescriptor descriptor;
  std::string canonical_json;  // the body the signature covers
  std::string signature;       // 64 raw bytes
  std::string key_id;
};

// "kvel-agent-child-v<version>-<os>-<arch>" + ".zip" (windows) or ".tar.gz".
std::string ExpectedArchiveFilename(std::string_view version, std::string_view os, std::string_view arch);

// The child binary's path inside the archive for `os` ("" for an unknown os).
std::string ChildPathFor(std::string_view os);

base::Result<ReleaseDescriptor> ParseReleaseDescriptor(std::string_view document);

// Any formatting of the document is fine; the signature covers the bytes
// Canonicalize makes of it.
base::Result<VerifiedDescriptor> VerifyReleaseDescriptor(std::string_view document, std::string_view signature_text,
                                                         const TrustPolicy& policy);

}  // namespace agentx::release
