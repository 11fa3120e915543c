// Configuration records as JSON, for digests and onboarding records that
// must match what the existing tools produce byte for byte.
//
// Member names are the field names in CamelCase (AgentID, PollInterval,
// Pending, ...); the two policy sections alone keep their snake_case YAML
// keys. Durations are nanosecond integers. An empty map or list is written
// as null, as an absent one would be.
#pragma once

#include <string>

#include "agentx/config/config.h"
#include "base/json.h"

namespace agentx::config {

// Whether the gateway token, the database password and the control child
// token are written. Anything that leaves the process (an onboarding record,
// a bundle, a log) must use kOmit: the three are then written as "".
enum class Secrets { kInclude, kOmit };

// Go writes a map that was never made as null and an empty one that was
// made as {}; a decoded file cannot tell them apart, so empty maps are null
// by default. kRootRowMapsMade: the root's field_map, msg_type_values and
// kakao_payload_map were made in memory (a configuration built from an
// onboarding suggestion), so they are {} when empty; all other maps keep
// the default.
enum class EmptyMaps { kNull, kRootRowMapsMade };

void WriteJSON(base::JSONWriter& w, const Config& c, Secrets secrets, EmptyMaps empty_maps = EmptyMaps::kNull);
void WriteJSON(base::JSONWriter& w, const StatusValues& s);
void WriteJSON(base::JSONWriter& w, const StatePolicyConfig& s);
void WriteJSON(base::JSONWriter& w, const ResultPolicyConfig& r);

// Compact JSON of the whole record (fails only for a NaN or infinite
// reconnect factor, which JSON cannot hold).
base::Result<std::string> ToJSON(const Config& c, Secrets secrets);

}  // namespace agentx::config
