// Name and type normalisation shared by every onboarding step.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace agentx::onboarding {

// Trimmed, lower-cased, with "_", "-", " ", "." and "/" removed, so that
// Recv_Phone-No and "recv phone.no" compare equal.
std::string NormalizeToken(std::string_view s);

// Type classes by substring of the normalised type name.
bool IsNumericType(std::string_view normalized_type);
bool IsTextType(std::string_view normalized_type);
bool IsTimeType(std::string_view normalized_type);

// "_" and "-" act as blanks; empty pieces are dropped.
std::vector<std::string> SplitTokens(std::string_view s);
// 18 points per token of `other` found inside `text`.
int TokenOverlapScore(std::string_view text, std::string_view other);

bool Contains(std::string_view s, std::string_view part);
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts);
// Trimmed of Go's Unicode white space.
std::string Trim(std::string_view s);
std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// The items with `sep` between them (Go's strings.Join).
std::string Join(const std::vector<std::string>& items, std::string_view sep);
// The word for a score: "high" from `high`, "medium" from `medium`, else "low".
std::string ConfidenceFor(int score, int high, int medium);

}  // namespace agentx::onboarding
