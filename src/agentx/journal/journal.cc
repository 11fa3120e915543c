#include "agentx/journal/journal.h"

namespace agentx::journal {
// Placeholder until the journal lands.
}  // namespace agentx::journal
