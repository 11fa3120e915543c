// The built-in trust texts (standard base64 without padding), generated at
// build time from the directory named by KVEL_TRUST_DIR.
#pragma once

namespace agentx::release {

extern const char kEmbeddedTrustPolicy[];
extern const char kEmbeddedTrustSignature[];
extern const char kEmbeddedRecoveryPublicKey[];

// The development set of the source tree (its private keys are test
// fixtures): its policy and recovery key, used only to recognise it.
extern const char kDevelopmentTrustPolicy[];
extern const char kDevelopmentRecoveryPublicKey[];

}  // namespace agentx::release
