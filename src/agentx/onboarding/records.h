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
  std::string Schema;
  std::string Name;

  // "schema.name" except on MySQL/MariaDB or without a schema.
  std::string FullName(std::string_view db_type) const;
};

struct ColumnInfo {
  std::string Name;
  std::string DataType;  // as the catalog spells it
  int64_t Length = 0;    // 0: none
  bool Nullable = false;
};

struct FieldCandidate {
  std::string Column;
  int Score = 0;
  std::string Confidence;  // "high", "medium" or "low"
  std::string Reason;
};

struct TableSuggestion {
  TableRef Table;
  std::string FullName;
  std::vector<ColumnInfo> Columns;
  int Score = 0;
  int Coverage = 0;
  StringMap FieldMap;
  std::map<std::string, int> FieldScores;
  StringMap FieldConfidence;
  StringMap FieldReasons;
  std::map<std::string, std::vector<FieldCandidate>> FieldCandidates;
  std::vector<std::string> MissingRequired;
  std::vector<std::string> LowConfidenceFields;
  bool ReviewRequired = false;
  std::string SendTimeColumn;
  int SendTimeScore = 0;
  std::string SendTimeConfidence;
  std::string SendTimeReason;
  std::string IncrementalColumn;
  int IncrementalScore = 0;
  std::string IncrementalConfidence;
  std::string IncrementalReason;
  config::StatusValues StatusValues;
  StringMap MsgTypeValues;
  StringMap KakaoPayloadMap;
  config::StatePolicyConfig StatePolicy;
  config::ResultPolicyConfig ResultPolicy;
  SampleMap Samples;
  std::vector<StringMap> PreviewRows;
  std::vector<std::string> Notes;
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
