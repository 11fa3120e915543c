// Guesses what a column mapping cannot tell: the codes a customer uses for
// status and message kinds (from sampled values), the well-known legacy
// layout, which state/result policy fits, and the raw Kakao payload columns.
// Anything left unknown is a "__NAME__" placeholder. No I/O, same output for
// the same input.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/onboarding/records.h"

namespace agentx::onboarding {

// True for a value that still needs the operator (begins with "__").
bool IsPlaceholder(std::string_view value);

// The first sample that matches a keyword (keywords in order, samples in
// order), compared normalised; a taken sample is never matched again.
std::optional<std::string> PickSample(const std::vector<std::string>& samples, std::set<std::string>& used,
                                      std::span<const std::string_view> keywords);
bool ContainsSample(const std::vector<std::string>& samples, std::string_view value);

// Each returns the values and a note for the operator (empty when settled).
std::pair<config::StatusValues, std::string> InferStatusValues(const std::vector<std::string>& samples);
std::pair<StringMap, std::string> InferMsgTypeValues(const std::vector<std::string>& samples);

bool IsLegacyDorvanSchema(std::string_view schema, std::string_view table, const StringMap& field_map);
void FillLegacyDorvanMsgTypes(StringMap& codes);
// Fills the legacy layout's known codes in place; returns its notes.
std::vector<std::string> ApplyLegacySchemaProfiles(std::string_view schema, std::string_view table,
                                                   const StringMap& field_map, const SampleMap& samples,
                                                   config::StatusValues& status, StringMap& codes);

struct RuntimePolicies {
  config::StatePolicyConfig state;
  config::ResultPolicyConfig result;
  std::string note;  // never empty
};
RuntimePolicies InferRuntimePolicies(const StringMap& field_map, const SampleMap& samples,
                                     const config::StatusValues& status);

StringMap InferKakaoPayloadMap(const std::vector<ColumnInfo>& columns);

bool HasResolvedMsgTypes(const StringMap& codes, std::initializer_list<std::string_view> keys);

}  // namespace agentx::onboarding
