// The legacy snapshot: everything needed to put the legacy agent service
// back as it was (how it started, its account, environment, dependencies, the
// legacy files and the security of each), signed with the instance's own
// Ed25519 key whose file lives under the instance root.
//
// Lists keep absent (nullopt) apart from empty: a snapshot requires the five
// text lists to be present. Values; the functions are pure except the key
// file operations, which touch only <instance root>/installer-secrets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/durable/secret.h"
#include "agentx/durable/timestamp.h"
#include "agentx/installer/native_files.h"
#include "agentx/release/strict_decode.h"
#include "base/error.h"
#include "base/json.h"

namespace agentx::installer {

inline constexpr std::string_view kLegacySnapshotSchema = "welm-agent-legacy-snapshot/v1";
inline constexpr size_t kMaxSignedSnapshotBytes = 262144;

using TextList = std::optional<std::vector<std::string>>;

// The legacy service and its resources as the platform backend reads and
// restores them. Lists keep absent (nullopt) apart from empty.
struct LinuxLegacyState {
  std::string executable;
  TextList arguments;
  std::string working_directory;
  TextList environment;
  TextList environment_files;
  std::string account;
  TextList dependencies;
  std::string start_mode;
  std::string failure_policy;
  std::string config_path;
  std::string token_path;
  TextList tls_paths;
  std::string state_path;
  std::string journal_path;
  std::string cursor_path;
  std::string log_path;
  std::optional<std::vector<ResourceSecurity>> resource_security_list;
  std::string binary_sha256;
  std::string acl_digest;
  bool operator==(const LinuxLegacyState&) const = default;
};

// The service record plus the identity and time of the capture. Written and
// read field by field under explicit keys (snapshot.cc).
struct LegacySnapshot : LinuxLegacyState {
  std::string schema;
  std::string service_id;
  durable::Timestamp captured_at;
  bool operator==(const LegacySnapshot&) const = default;
};

struct SignedLegacySnapshot {
  LegacySnapshot snapshot;
  std::string sha256;
  std::string signature;
  bool operator==(const SignedLegacySnapshot&) const = default;
};

// The fixed validation order; see the messages in snapshot.cc.
base::Status ValidateLegacySnapshot(const LegacySnapshot& s);
// Not blank after trimming and free of NUL.
bool ValidSnapshotString(std::string_view s);
// Validated, encoded and canonicalised.
base::Result<std::string> CanonicalSnapshot(const LegacySnapshot& s);

// key: 64 bytes (seed then public key).
base::Result<SignedLegacySnapshot> SignLegacySnapshot(std::string_view key, const LegacySnapshot& s);
// public_key: 32 bytes.
base::Status VerifyLegacySnapshot(std::string_view public_key, const SignedLegacySnapshot& signed_snapshot);

// The stored form of a signed snapshot, and its strict reading (which does
// not verify).
base::Result<std::string> CanonicalSignedSnapshot(const SignedLegacySnapshot& s);
base::Result<SignedLegacySnapshot> DecodeSignedSnapshot(std::string_view bytes);

// JSON writer and reader pieces shared with the migration journal.
void WriteSignedSnapshotJSON(base::JSONWriter& w, const SignedLegacySnapshot& s);
void ReadSignedSnapshotJSON(release::ObjectReader& r, const nlohmann::ordered_json& obj, SignedLegacySnapshot& out,
                            std::optional<base::Error>& err);

// The instance's snapshot signing key: 64 bytes, "installer-secrets/
// snapshot-signing.key" under the instance root, root-owned 0600, created
// once when `create` and never replaced. Two installers racing to create it
// end with the same key.
base::Result<durable::SecretString> OpenSnapshotSigner(const std::string& instance_root, bool create);
// Reads and checks an existing key file.
base::Result<durable::SecretString> LoadSnapshotSigner(const std::string& path);

namespace internal {
// Test seam: called with the key path after a new key was written under its
// private name and before it is published under the final name.
extern std::function<void(const std::string&)> before_signer_create_for_test;
}  // namespace internal

}  // namespace agentx::installer
