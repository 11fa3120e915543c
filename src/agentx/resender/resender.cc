#include "agentx/resender/resender.h"

namespace agentx::resender {
// Placeholder until the resender lands.
}  // namespace agentx::resender
