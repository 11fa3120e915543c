// The standard message fields and the column-name aliases that point at them.
// Fixed tables, built once and read-only afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agentx::onboarding {

// Listing order matters: when two fields want one column, the earlier one
// gets it; per-field outputs follow this order too.
std::span<const std::string_view> RequiredStandardFields();
std::span<const std::string_view> OptionalStandardFields();
// Required then optional (26 fields).
std::span<const std::string_view> StandardFields();
bool IsRequiredField(std::string_view field);

inline constexpr std::string_view kSendTimeKey = "send_time_column";
inline constexpr std::string_view kIncrementalKey = "incremental_column";

// The 26 fields, then the send-time and incremental keys (28 keys).
std::span<const std::string_view> ScoredKeys();
// Aliases of one of the 28 keys (empty for an unknown key).
std::span<const std::string_view> StandardFieldAliases(std::string_view key);

// The 34 Kakao payload keys in their fixed order, with their aliases.
struct PayloadKeyAliases {
  std::string_view key;
  std::vector<std::string_view> aliases;
};
std::span<const PayloadKeyAliases> KakaoPayloadKeyAliases();

}  // namespace agentx::onboarding
