// The system's one canonical JSON form (RFC 8785 output over a strict input
// profile). Signed documents are verified over it, and the records that the
// programs hand each other are written in it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agentx::release {

// Canonicalize parses exactly one JSON value from `json` and returns it
// re-encoded canonically: no white space, member names ordered as UTF-16
// code-unit sequences, strings escaping only '"', '\' and control
// characters, numbers in the ECMAScript shortest form. It refuses a
// byte-order mark, invalid UTF-8, lone or broken surrogate escapes, duplicate
// member names, anything after the value, numbers beyond the double range and
// negative zero. Canonical output is a fixed point.
//
// Pure function: no state, callable from any thread at once. The parser is
// iterative, so nesting depth is bounded only by the input length; callers
// bound the input length. Errors carry parts of the input (a member name, a
// number, a token) but never more than one such part.
base::Result<std::string> Canonicalize(std::string_view json);

}  // namespace agentx::release
