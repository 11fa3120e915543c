// The trust policy: the signed list of release signing keys and the limits
// every release archive must respect, verified with the recovery key.
// Plain values; every operation is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agentx::release {

// "active", "next" or "revoked"; any other text is kept so that validation
// can refuse it.
using KeyStatus = std::string;
inline constexpr std::string_view kKeyActive = "active";
inline constexpr std::string_view kKeyNext = "next";
inline constexpr std::string_view kKeyRevoked = "revoked";

struct TrustKey {
  std::string id;
  std::string public_key;
  KeyStatus status;
  bool allow_release_verify = false;
};

// Bounds applied while an archive is read.
struct ArchiveLimits {
  int64_t max_files = 0;
  int64_t max_depth = 0;
  int64_t max_file_bytes = 0;
  int64_t max_total_bytes = 0;
  int64_t max_compression_ratio = 0;

  // 4 files, depth 2, 256 MiB a file, 260 MiB in all, ratio 200.
  static ArchiveLimits Defaults();
  bool AllZero() const;
  // The error of the first limit outside its range.
  base::Status ValidateStrict() const;
};

struct TrustPolicy {
  std::string schema;
  uint64_t generation = 0;
  std::vector<TrustKey> keys;
  ArchiveLimits archive_limits;

  // The error of the first rule broken.
  base::Status Validate() const;
  // The 32 raw bytes of the first key with this id, if it may verify
  // releases. Does not validate the policy.
  base::Result<std::string> ReleaseKey(std::string_view key_id) const;
};

// Canonicalize, strict decode, validate.
base::Result<TrustPolicy> ParseTrustPolicy(std::string_view document);

// Parses the policy, requires a generation above `current_generation` and a
// valid signature of the recovery key (32 raw bytes).
base::Result<TrustPolicy> VerifyTrustPolicy(std::string_view document, std::string_view signature_text,
                                            std::string_view recovery_key, uint64_t current_generation);

}  // namespace agentx::release
