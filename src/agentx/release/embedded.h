// The trust material built into every program: the signed trust policy, its
// signature and the recovery public key, chosen at build time (the
// KVEL_TRUST_DIR setting) and verified before any use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentx/release/trust_policy.h"
#include "base/error.h"

namespace agentx::release {

// The verified built-in trust; a fresh value per call, owned by the caller.
struct EmbeddedTrust {
  TrustPolicy policy;
  std::string policy_json;       // canonical JSON, exactly as built in
  std::string policy_signature;  // 86 characters of unpadded base64url
  std::string recovery_pem;      // one PEM block "PUBLIC KEY"
  std::string recovery_key;      // 32 raw bytes
  std::string policy_sha256;     // lower-case hex of policy_json
  std::string recovery_key_id;
};

// Decodes and verifies the built-in material (against generation 0). Unless
// the build was configured for development (KVEL_DEVELOPMENT_BUILD), the
// development trust set is refused: its private keys are public.
base::Result<EmbeddedTrust> Embedded();

// The key identifiers of the development trust set: its recovery key and
// every key of its policy.
std::vector<std::string> DevelopmentTrustKeyIDs();

// Fails when `trust` rests on a key of `development_ids`: its recovery key,
// or an active or next key of its policy (a revoked one is harmless).
base::Status RefuseDevelopmentTrust(const EmbeddedTrust& trust, const std::vector<std::string>& development_ids);

// One built-in text (unpadded standard base64, at most 131072 bytes decoded)
// -> its bytes; errors name `label`.
base::Result<std::string> DecodeEmbedded(std::string_view label, std::string_view text);

// Embedded() over the given texts instead of the built-in ones. For tests
// and for tools that check a trust directory before a build embeds it.
base::Result<EmbeddedTrust> EmbeddedFromTexts(std::string_view policy_b64, std::string_view signature_b64,
                                              std::string_view recovery_pem_b64);

}  // namespace agentx::release
