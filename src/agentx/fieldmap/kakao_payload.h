// The Kakao payload of a message: the JSON object built from the payload
// member columns, merged with the row's own payload text, and the standard
// members promoted into the message's Kakao fields.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentx/fieldmap/row.h"
#include "base/error.h"
#include "base/log.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::fieldmap {

// Payload member name to column, both trimmed and non-blank, sorted by the
// member name. Several entries may share a trimmed name: for each row the
// first of them whose column holds a value sets the member.
using KakaoPayloadColumns = std::vector<std::pair<std::string, std::string>>;
KakaoPayloadColumns PrepareKakaoPayloadColumns(const std::map<std::string, std::string>& payload_map);

// The built members copied over the row's payload object. When the row's
// text is not a JSON object with members, the built text replaces it.
std::string MergeKakaoPayload(std::string_view existing, std::string_view built);

// Builds the compact JSON object of every member whose column holds
// non-blank text (kept untrimmed) and merges it into msg->kakao_payload,
// without decoding the built text again. Nothing changes when no member is
// set.
void ApplyKakaoPayload(const Row& row, const KakaoPayloadColumns& columns, const base::log::Logger& logger,
                       kvel::v1::CanonicalMessage* msg);

// Fills a blank sender key, template code and buttons from the payload's
// standard members (names matched trimmed and without regard to case).
void PromoteKakaoStandardFields(kvel::v1::CanonicalMessage* msg);

// Every Kakao type needs a sender key; the notification types and the
// basic brand message need a template code too.
base::Status ValidateKakaoRequiredFields(const kvel::v1::CanonicalMessage& msg);

inline bool IsKakaoType(int type) { return type >= 3 && type <= 9; }

}  // namespace agentx::fieldmap
