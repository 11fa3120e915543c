// The onboarding records: what the analysis of one customer table yields.
//
// These are plain values. Their JSON form (member names, order and omission
// rules) is read by the install bundle and the mapping-assist service, so it
// is part of the wire format; maps are written in ascending key order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "base/json.h"

namespace agentx::onboarding {

using StringMap = std::map<std::string, std::string>;
// Sampled distinct texts per column, kept in arrival order.
using SampleMap = std::map<std::string, std::vector<std::string>>;

struct TableRef {
  std::string schema;
  std::string name;

  // "schema.name" except on MySQL/MariaDB or without a schema.
  std::string FullName(std::string_view db_type) const;
};

struct ColumnInfo {
  std::string name;
  std::string data_type;  // as the catalog spells it
  int64_t length = 0;     // 0: none
  bool nullable = false;
};

struct FieldCandidate {
  std::string column;
  int score = 0;
  std::string confidence;  // "high", "medium" or "low"
  std::string reason;
};

struct TableSuggestion {
  TableRef table;
  std::string full_name;
  std::vector<ColumnInfo> columns;
  int score = 0;
  int coverage = 0;
  StringMap field_map;
  std::map<std::string, int> field_scores;
  StringMap field_confidence;
  StringMap field_reasons;
  std::map<std::string, std::vector<FieldCandidate>> field_candidates;
  std::vector<std::string> missing_required;
  std::vector<std::string> low_confidence_fields;
  bool review_required = false;
  std::string send_time_column;
  int send_time_score = 0;
  std::string send_time_confidence;
  std::string send_time_reason;
  std::string incremental_column;
  int incremental_score = 0;
  std::string incremental_confidence;
  std::string incremental_reason;
  config::StatusValues status_values;
  StringMap msg_type_values;
  StringMap kakao_payload_map;
  config::StatePolicyConfig state_policy;
  config::ResultPolicyConfig result_policy;
  SampleMap samples;
  std::vector<StringMap> preview_rows;
  std::vector<std::string> notes;
};

// JSON writers shared by the suggestion and the assist request.
void WriteStringMap(base::JSONWriter& w, const StringMap& m);
void WriteCandidate(base::JSONWriter& w, const FieldCandidate& c);
void WriteCandidates(base::JSONWriter& w, const std::vector<FieldCandidate>& list);
void WriteStatusValues(base::JSONWriter& w, const config::StatusValues& v);
void WriteStatePolicy(base::JSONWriter& w, const config::StatePolicyConfig& p);
void WriteResultPolicy(base::JSONWriter& w, const config::ResultPolicyConfig& p);
void WriteSuggestion(base::JSONWriter& w, const TableSuggestion& s);

// The suggestion as compact JSON (the install bundle's form).
std::string SuggestionJSON(const TableSuggestion& s);

}  // namespace agentx::onboarding
