/*
 * Turns a trust policy document into a checked TrustPolicy and picks release keys from it. Text
 * passes through DecodeDocument and an ObjectReader into plain fields, and Validate must accept
 * these before ParseTrustPolicy hands them out. VerifyTrustPolicy builds on that with the
 * generation rule and the recovery key's signature. Failures come back as values, and the first
 * one ends the work.
 */
#include "agentx/release/trust_policy.h"

#include <unordered_set>

#include "agentx/release/canonical_json.h"
#include "agentx/release/keys.h"
#include "agentx/release/strict_decode.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

}  // namespace

// In field order. 272629760 is 4 MiB above 268435456, so one file of the largest size still leaves
// room for others. Files and depth sit at the lowest values ValidateStrict accepts.
ArchiveLimits ArchiveLimits::Defaults() { return ArchiveLimits{4, 2, 268435456, 272629760, 200}; }

bool ArchiveLimits::AllZero() const {
  return max_files == 0 && max_depth == 0 && max_file_bytes == 0 && max_total_bytes == 0 && max_compression_ratio == 0;
}

base::Status ArchiveLimits::ValidateStrict() const {
  if (max_files < 4 || max_files > 1024) return Fail(Error("max_files must be between 4 and 1024"));
  if (max_depth < 2 || max_depth > 32) return Fail(Error("max_depth must be between 2 and 32"));
  if (max_file_bytes < 1 || max_file_bytes > 1073741824) return Fail(Error("max_file_bytes is out of range"));
  // The file bound is the floor here, so it has to be checked first. With max_file_bytes 1000, a
  // total of 999 fails and 1000 passes.
  if (max_total_bytes < max_file_bytes || max_total_bytes > 2147483648LL) {
    return Fail(Error("max_total_bytes is out of range"));
  }
  if (max_compression_ratio < 1 || max_compression_ratio > 1000) {
    return Fail(Error("max_compression_ratio is out of range"));
  }
  return {};
}

base::Status TrustPolicy::Validate() const {
  if (schema != kTrustPolicySchema) return Fail(Error("invalid trust policy schema"));
  if (generation == 0) return Fail(Error("trust policy generation must be positive"));
  if (auto st = archive_limits.ValidateStrict(); !st) return st;
  if (keys.empty()) return Fail(Error("trust policy must contain keys"));
  std::unordered_set<std::string> seen;
  int active = 0, next = 0;
  for (const TrustKey& k : keys) {
    // insert runs only on an id of digest form; its second member is false when the id was already
    // seen.
    if (!IsDigest(k.id) || !seen.insert(k.id).second) return Fail(Error("invalid or duplicate trust key ID"));
    auto raw = DecodePublicKey(k.public_key);
    if (!raw) return Fail(raw.error());
    // The id is recomputed from the key bytes, so an entry cannot list one key under another's id,
    // and the duplicate check on ids also catches a repeated key.
    auto id = PublicKeyID(*raw);
    if (!id || *id != k.id) return Fail(Error("trust key ID mismatch"));
    if (k.status == kKeyActive) {
      if (k.allow_release_verify) return Fail(Error("active key cannot use next-key release flag"));
      ++active;
    } else if (k.status == kKeyNext) {
      ++next;
    } else if (k.status == kKeyRevoked) {
      if (k.allow_release_verify) return Fail(Error("revoked key cannot verify releases"));
    } else {
      return Fail(Error("invalid trust key status"));
    }
  }
  // Counted over the whole list, so no active key fails as two do; revoked keys are not limited.
  if (active != 1 || next > 1) {
    return Fail(Error("trust policy requires exactly one active key and at most one next key"));
  }
  return {};
}

// The first entry with the id decides, and later ones are not tried. Status and flag are checked
// again because the fields are public and may have changed since Validate.
base::Result<std::string> TrustPolicy::ReleaseKey(std::string_view key_id) const {
  for (const TrustKey& k : keys) {
    if (k.id != key_id) continue;
    if (k.status == kKeyRevoked) return Fail(Error("release key is revoked"));
    if (k.status == kKeyNext && !k.allow_release_verify) return Fail(Error("next release key is not enabled"));
    if (k.status == kKeyActive || k.status == kKeyNext) return DecodePublicKey(k.public_key);
    // A status the policy's validation refuses never verifies anything.
    return Fail(Error("invalid trust key status"));
  }
  return Fail(Error("unknown release key"));
}

base::Result<TrustPolicy> ParseTrustPolicy(std::string_view document) {
  auto doc = DecodeDocument(document);
  if (!doc) return Fail(doc.error());
  TrustPolicy p;
  ObjectReader r(*doc, "release.TrustPolicy");
  r.String("schema", p.schema);
  r.Uint("generation", p.generation);
  r.Object("archive_limits", "release.ArchiveLimits", [&](ObjectReader& lr) {
    lr.Int("max_files", p.archive_limits.max_files);
    lr.Int("max_depth", p.archive_limits.max_depth);
    lr.Int("max_file_bytes", p.archive_limits.max_file_bytes);
    lr.Int("max_total_bytes", p.archive_limits.max_total_bytes);
    lr.Int("max_compression_ratio", p.archive_limits.max_compression_ratio);
  });
  r.Array("keys", "release.TrustKey", [&](ObjectReader& kr) {
    TrustKey k;
    kr.String("id", k.id);
    kr.String("public_key", k.public_key);
    kr.String("status", k.status);
    kr.Bool("allow_release_verify", k.allow_release_verify);
    p.keys.push_back(std::move(k));
  });
  // Results of the reads above are not checked one by one, so decoding errors surface here.
  // Running before Validate reports a generation of the wrong type as such, not as zero.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  if (auto st = p.Validate(); !st) return Fail(st.error());
  return p;
}

base::Result<TrustPolicy> VerifyTrustPolicy(std::string_view document, std::string_view signature_text,
                                            std::string_view recovery_key, uint64_t current_generation) {
  if (recovery_key.size() != kEd25519PublicKeySize) return Fail(Error("invalid recovery public key"));
  auto policy = ParseTrustPolicy(document);
  if (!policy) return Fail(policy.error());
  // Equal is refused too: with 3 current, a policy of generation 3 fails and 4 passes. A current
  // value of 0 admits any valid policy, as Validate demands at least 1.
  if (current_generation >= policy->generation) return Fail(Error("trust policy generation must increase"));
  auto sig = DecodeSignature(signature_text);
  if (!sig) return Fail(sig.error());
  // The signature covers the canonical bytes, so whitespace in the document does not matter. The
  // policy is already parsed by now but is returned only after this check.
  auto canonical = Canonicalize(document);
  if (!canonical) return Fail(canonical.error());
  if (!VerifyEd25519(recovery_key, SignedMessage(kTrustPolicySchema, *canonical), *sig)) {
    return Fail(Error("trust policy signature verification failed"));
  }
  return policy;
}

}  // namespace agentx::release
