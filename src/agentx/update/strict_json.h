// Shared strict reading of the documents the two programs hand each other:
// canonical bytes only, one object, no member outside the format, members
// of the right JSON kind. Errors are the decoder's own texts; callers wrap
// them into their own error.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agentx/control/wire.h"
#include "base/error.h"
#include "base/json.h"

namespace agentx::update {

using Json = nlohmann::ordered_json;

// Canonical form required byte for byte; failure reads "not canonical".
base::Result<Json> DecodeCanonicalObject(std::string_view bytes, std::string_view type,
                                         std::initializer_list<base::JSONField> fields);

using control::ReleaseRefFromJSON;
// A time member (absent or null: the zero time).
base::Result<control::WireTime> TimeMember(const Json& obj, std::string_view key);
// A nested object member, checked like a document; absent or null gives an
// empty object.
base::Result<Json> ObjectMember(const Json& obj, std::string_view key, std::string_view type,
                                std::initializer_list<base::JSONField> fields);

// The JSON text of a ReleaseRef (every member present).
base::Result<std::string> ReleaseRefJSON(const control::ReleaseRef& ref);

// Finishes a writer and returns the canonical form of its text.
base::Result<std::string> FinishCanonical(const base::JSONWriter& w);

}  // namespace agentx::update
