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

struct LegacySnapshot {
  std::string Schema;
  std::string ServiceID;
  std::string Executable;
  TextList Arguments;
  std::string WorkingDirectory;
  TextList Environment;
  TextList EnvironmentFiles;
  std::string Account;
  TextList Dependencies;
  std::string StartMode;
  std::string FailurePolicy;
  std::string ConfigPath;
  std::string TokenPath;
  TextList TLSPaths;
  std::string StatePath;
  std::string JournalPath;
  std::string CursorPath;
  std::string LogPath;
  std::optional<std::vector<ResourceSecurity>> ResourceSecurityList;
  std::string BinarySHA256;
  std::string ACLDigest;
  durable::Timestamp CapturedAt;
  bool operator==(const LegacySnapshot&) const = default;
};

struct SignedLegacySnapshot {
  LegacySnapshot Snapshot;
  std::string SHA256;
  std::string Signature;
  bool operator==(const SignedLegacySnapshot&) const = default;
};

// The fixed validation order; see the messages in snapshot.cc.
base::Status validateLegacySnapshot(const LegacySnapshot& s);
// Not blank after trimming and free of NUL.
bool validSnapshotString(std::string_view s);
// Validated, encoded and canonicalised.
base::Result<std::string> canonicalSnapshot(const LegacySnapshot& s);

// key: 64 bytes (seed then public key).
base::Result<SignedLegacySnapshot> SignLegacySnapshot(std::string_view key, const LegacySnapshot& s);
// public_key: 32 bytes.
base::Status VerifyLegacySnapshot(std::string_view public_key, const SignedLegacySnapshot& signed_snapshot);

// The stored form of a signed snapshot, and its strict reading (which does
// not verify).
base::Result<std::string> canonicalSignedSnapshot(const SignedLegacySnapshot& s);
base::Result<SignedLegacySnapshot> decodeSignedSnapshot(std::string_view bytes);

// JSON writer and reader pieces shared with the migration journal.
void writeSignedSnapshotJSON(base::JSONWriter& w, const SignedLegacySnapshot& s);
void readSignedSnapshotJSON(release::ObjectReader& r, const nlohmann::ordered_json& obj, SignedLegacySnapshot& out,
                            std::optional<base::Error>& err);

// The instance's snapshot signing key: 64 bytes, "installer-secrets/
// snapshot-signing.key" under the instance root, root-owned 0600, created
// once when `create` and never replaced. Two installers racing to create it
// end with the same key.
base::Result<durable::SecretString> OpenSnapshotSigner(const std::string& instance_root, bool create);
// Reads and checks an existing key file.
base::Result<durable::SecretString> loadSnapshotSigner(const std::string& path);

namespace internal {
// Test seam: called with the key path after a new key was written under its
// private name and before it is published under the final name.
extern std::function<void(const std::string&)> before_signer_create_for_test;
}  // namespace internal

}  // namespace agentx::installer
