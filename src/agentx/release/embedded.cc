/*
 * Turns the three base64 texts built into the program into verified trust material. Each text is
 * decoded under a size bound; the recovery key is parsed before the policy is verified, because
 * the signature is checked with it, and the policy bytes must equal their own canonical form
 * before the result is filled. Outside development builds the key identifiers are then compared
 * with those of the development set. Nothing is cached, so each call does all of this again.
 */
#include "agentx/release/embedded.h"

#include <algorithm>

#include "agentx/release/canonical_json.h"
#include "agentx/release/embedded_material.h"
#include "agentx/release/keys.h"
#include "base/base64.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

// 131072 bytes are 43690 groups of three, giving 174760 characters, plus two bytes that take three
// more: 174763 in all.
constexpr size_t kMaxEmbeddedBytes = 131072;
constexpr size_t kMaxEmbeddedText = 174763;  // unpadded base64 of 131072 bytes

}  // namespace

base::Result<std::string> DecodeEmbedded(std::string_view label, std::string_view text) {
  if (text.empty() || text.size() > kMaxEmbeddedText) {
    return Fail(base::Errorf("embedded {} is missing or exceeds bound", label));
  }
  auto bytes = base::Base64Decode(text, base::kStd, /*pad=*/false);
  if (!bytes || bytes->empty() || bytes->size() > kMaxEmbeddedBytes) {
    return Fail(base::Errorf("invalid embedded {}", label));
  }
  return *bytes;
}

base::Result<EmbeddedTrust> EmbeddedFromTexts(std::string_view policy_b64, std::string_view signature_b64,
                                              std::string_view recovery_pem_b64) {
  auto policy = DecodeEmbedded("trust policy", policy_b64);
  if (!policy) return Fail(policy.error());
  auto sig = DecodeEmbedded("trust signature", signature_b64);
  if (!sig) return Fail(sig.error());
  auto pem = DecodeEmbedded("recovery public key", recovery_pem_b64);
  if (!pem) return Fail(pem.error());
  auto recovery = ParseRecoveryPublicKeyPEM(*pem);
  if (!recovery) return Fail(recovery.error());
  auto verified = VerifyTrustPolicy(*policy, *sig, *recovery, 0);
  if (!verified) return Fail(base::Wrap(verified.error(), "verify embedded trust policy"));
  // The hash is taken over these bytes, so insisting on the canonical form keeps one policy from
  // having several values of policy_sha256.
  auto canonical = Canonicalize(*policy);
  if (!canonical || *canonical != *policy) return Fail(Error("embedded trust policy is not canonical"));
  EmbeddedTrust t;
  t.policy = std::move(*verified);
  // Must come before the move on the next line, which takes the bytes out of policy; PublicKeyID
  // reads recovery before its move for the same reason.
  t.policy_sha256 = Sha256Hex(*policy);
  t.policy_json = std::move(*policy);
  t.policy_signature = std::move(*sig);
  t.recovery_pem = std::move(*pem);
  t.recovery_key_id = *PublicKeyID(*recovery);
  t.recovery_key = std::move(*recovery);
  return t;
}

std::vector<std::string> DevelopmentTrustKeyIDs() {
  std::vector<std::string> ids;
  if (auto pem = DecodeEmbedded("development recovery public key", kDevelopmentRecoveryPublicKey)) {
    if (auto key = ParseRecoveryPublicKeyPEM(*pem)) {
      if (auto id = PublicKeyID(*key)) ids.push_back(*id);
    }
  }
  // The policy is only parsed here, not verified, as its key identifiers are all that is wanted.
  if (auto doc = DecodeEmbedded("development trust policy", kDevelopmentTrustPolicy)) {
    if (auto policy = ParseTrustPolicy(*doc)) {
      for (const auto& k : policy->keys) ids.push_back(k.id);
    }
  }
  return ids;
}

base::Status RefuseDevelopmentTrust(const EmbeddedTrust& trust, const std::vector<std::string>& development_ids) {
  auto known = [&](const std::string& id) {
    return std::find(development_ids.begin(), development_ids.end(), id) != development_ids.end();
  };
  bool dev = known(trust.recovery_key_id);
  for (const auto& k : trust.policy.keys) dev = dev || (k.status != "revoked" && known(k.id));
  if (dev) return Fail(Error("development trust set is refused by a release build"));
  return {};
}

base::Result<EmbeddedTrust> Embedded() {
  auto trust = EmbeddedFromTexts(kEmbeddedTrustPolicy, kEmbeddedTrustSignature, kEmbeddedRecoveryPublicKey);
  if (!trust) return trust;
#if !KVEL_DEVELOPMENT_BUILD
  if (auto st = RefuseDevelopmentTrust(*trust, DevelopmentTrustKeyIDs()); !st) return Fail(st.error());
#endif
  return trust;
}

}  // namespace agentx::release
