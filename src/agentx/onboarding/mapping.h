// Guesses, per standard message field, the customer column that carries it,
// with a score and a confidence word, and rates the table as a whole. No I/O;
// the same input always gives the same suggestion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentx/onboarding/records.h"

namespace agentx::onboarding {

struct ColumnScore {
  int score = 0;
  std::string kind;  // "exact", "edge", "contains", "tokens" or "none"
};

// Column-type points for a key (the only place where types count).
int TypeBonus(std::string_view key, std::string_view normalized_type);
ColumnScore ScoreColumn(std::string_view key, const ColumnInfo& column);
// "alias=<kind>[, type_bonus=<n>], score=<n>".
std::string CandidateReason(std::string_view kind, int bonus, int score);
// Every one of the 28 keys, each with its (at most four) best columns.
std::map<std::string, std::vector<FieldCandidate>> BuildCandidateMap(const std::vector<ColumnInfo>& columns);
// 24 points per messaging keyword in the table name.
int TableKeywordScore(std::string_view table_name);

// Analyses one table. `samples` may be null (no samples at all).
TableSuggestion AnalyzeTable(std::string_view db_type, std::string_view schema, std::string_view name,
                             const std::vector<ColumnInfo>& columns, const SampleMap* samples);

}  // namespace agentx::onboarding
