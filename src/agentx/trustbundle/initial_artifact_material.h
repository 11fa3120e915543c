// The built-in release reference text (unpadded standard base64 of its
// canonical JSON), generated at build time.
#pragma once

namespace agentx::trustbundle {

extern const char kEmbeddedInitialArtifact[];

}  // namespace agentx::trustbundle
