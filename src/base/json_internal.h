// What the JSON files of base share with each other; not part of the API
// (json.h is). The scanner checks syntax the way Go's encoding/json does, so
// the readers and the writer's raw-value checks report Go's error texts.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json_internal {

using ojson = nlohmann::ordered_json;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Go's checkValid: Ok for one complete JSON value (white space around it
// allowed), else encoding/json's syntax error text.
Status CheckValid(std::string_view data);

}  // namespace base::json_internal
