// Error and secret helpers used by the installer's own sources; not part of
// its interface.
#pragma once

#include <string>
#include <string_view>

#include "agentx/durable/secret.h"
#include "base/error.h"

namespace agentx::installer {

// An error with a fixed text and no cause.
inline base::Error Plain(std::string_view message) { return base::NewError(std::string(message)); }

// A failed status carrying such an error.
inline base::Status Refuse(std::string_view message) { return base::Fail(Plain(message)); }

// Holds request, answer or key bytes and wipes them when it goes.
struct Wiped {
  std::string bytes;
  ~Wiped() { durable::WipeString(bytes); }
};

}  // namespace agentx::installer
