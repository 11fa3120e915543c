// Checks of the names the relay pastes into its SQL statements unquoted.
#pragma once

#include <string>
#include <string_view>

namespace agentx::config {

// Whether `name` (surrounding white space ignored) is one to `max_parts`
// dot-separated parts (a table optionally with its schema), each either a
// plain name (letters, digits, "_", and "$" after the first character) or
// a name in double quotes, backquotes or brackets without its own quote
// character or a control character inside.
bool IsSQLName(std::string_view name, int max_parts);

// The history table pattern with every date placeholder replaced by a
// digit, as a name to check.
std::string HistoryPatternSample(std::string_view pattern);

}  // namespace agentx::config
