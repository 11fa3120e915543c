#include "agentx/batcher/batcher.h"

namespace agentx::batcher {
// Placeholder until the task lands.
}  // namespace agentx::batcher
