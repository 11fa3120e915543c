// The JSON form of the configuration records, used where a configuration or
// one of its sections is hashed or embedded in an onboarding record.
//
// Members carry the Go field names (AgentID, PollInterval, Pending, ...),
// except the state and result policy sections, which carry their YAML keys
// ("mode", "journal_path", "success_codes", ...). Durations are integer
// nanoseconds; an empty map or list is null (an absent one in the file).
#pragma once

#include <string>

#include "agentx/config/config.h"
#include "base/json.h"

namespace agentx::config {

// Whether the gateway token, the database password and the control child
// token are written. Anything that leaves the process (an onboarding record,
// a bundle, a log) must use kOmit: the three are then written as "".
enum class Secrets { kInclude, kOmit };

void WriteJSON(base::JSONWriter& w, const Config& c, Secrets secrets);
void WriteJSON(base::JSONWriter& w, const StatusValues& s);
void WriteJSON(base::JSONWriter& w, const StatePolicyConfig& s);
void WriteJSON(base::JSONWriter& w, const ResultPolicyConfig& r);

// Compact JSON of the whole record (fails only for a NaN or infinite
// reconnect factor, which JSON cannot hold).
base::Result<std::string> ToJSON(const Config& c, Secrets secrets);

}  // namespace agentx::config
