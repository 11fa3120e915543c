// The read-only guard for statements that come from outside the agent's own
// code (schema exploration, dry-run polls, the doctor's where_extra check).
#pragma once

#include <string_view>

#include "base/error.h"

namespace agentx::dbutil {

// Admits exactly one plain SELECT: no second statement, no comment, no
// SELECT INTO, no FOR UPDATE and no word that writes, locks or touches the
// transaction. Only words inside literals are ignored, and
// literals are found the way each supported server finds them (quoted names,
// backslash escapes, dollar quotes, # comments, Oracle's q'...'), since the
// guard does not know which server the statement goes to. Pure; reaches no
// database.
base::Status ValidateReadOnlySelect(std::string_view statement);

}  // namespace agentx::dbutil
