// Pieces of the journal shared between its files and its tests.
#pragma once

#include <string_view>

#include "agentx/journal/journal.h"
#include "base/error.h"

namespace agentx::journal::internal {

// Whether a key whose last accepted state is `prev` ("" for none) may take
// `next`.
bool SuccessionAllowed(std::string_view prev, std::string_view next);

// One line read back (already trimmed); Go's decoding rules for the record.
base::Result<StateJournalRecord> ParseRecord(std::string_view line);

}  // namespace agentx::journal::internal
