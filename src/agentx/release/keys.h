// Ed25519 keys and signatures of the signed documents, and the value
// patterns the documents share.
//
// A signed document is signed over its schema tag, one 0x00 byte and its
// canonical JSON. Signatures travel as 86 characters of unpadded base64url;
// keys as unpadded base64url of the 32 raw bytes or of the 44-byte
// SubjectPublicKeyInfo. Raw keys and signatures are held in std::string.
// Every function here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agentx::release {

inline constexpr std::string_view kTrustPolicySchema = "welm-agent-trust-policy/v1";
inline constexpr std::string_view kReleaseDescriptorSchema = "welm-agent-release-descriptor/v1";
inline constexpr std::string_view kPackageManifestSchema = "welm-agent-package-manifest/v1";

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// The key identifier: lower-case hex SHA-256 of the key's 44-byte
// SubjectPublicKeyInfo DER. Fails with "invalid Ed25519 public key" unless
// `raw_key` holds 32 bytes.
base::Result<std::string> PublicKeyID(std::string_view raw_key);

// Signature text (86 characters, nothing around them) -> 64 bytes.
base::Result<std::string> DecodeSignature(std::string_view text);

// A key of small order, or one whose y coordinate is not reduced modulo p:
// such a key lets signatures be forged or read in two ways. Refused
// wherever a key is decoded.
bool WeakEd25519PublicKey(std::string_view raw_key);

// Public-key text (raw or SPKI, unpadded base64url) -> 32 raw bytes.
base::Result<std::string> DecodePublicKey(std::string_view text);

// The first PEM block, which must be the only thing besides white space and
// leading text, holding an Ed25519 SubjectPublicKeyInfo -> 32 raw bytes.
base::Result<std::string> ParseRecoveryPublicKeyPEM(std::string_view pem);

// tag, 0x00, body.
std::string SignedMessage(std::string_view tag, std::string_view canonical_body);

// Pure Ed25519 (RFC 8032, no pre-hash, no context). False for any malformed
// key or signature as well as for a mismatch.
bool VerifyEd25519(std::string_view raw_key, std::string_view message, std::string_view signature);

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);

// "^[0-9a-f]{64}$"
bool IsDigest(std::string_view s);
// "MAJOR.MINOR.PATCH", each part plain decimal digits, "0" the only part that may start with 0.
bool IsVersion(std::string_view s);

}  // namespace agentx::release
