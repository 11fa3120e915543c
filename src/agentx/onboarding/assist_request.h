// What onboarding asks the mapping-assist service to review. It is built
// from one TableSuggestion and stands on its own: candidates per field, a few
// cleaned-up sample values (never message text, payloads or file names;
// phone numbers masked), guesses at the kind of table, hints for extra
// customer columns, the install risks found, and an SQL sketch meant for a
// human reader (nothing here runs it). No I/O; the suggestion is not changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/onboarding/records.h"

namespace agentx::onboarding {

struct AssistSummary {
  int required_coverage = 0;
  int required_total = 0;
  bool review_required = false;
  std::string overall_confidence;
  std::vector<std::string> focus_fields;
  std::vector<std::string> missing_required;
  std::vector<std::string> low_confidence_fields;
};

struct TableArchetypeCandidate {
  std::string kind;
  int score = 0;
  std::string confidence;
  std::string reason;
};

struct AssistStandardField {
  std::string standard_field;
  bool required = false;
  std::string selected_column;
  int selected_score = 0;
  std::string confidence;
  std::string reason;
  std::vector<std::string> sample_values;
  std::vector<FieldCandidate> candidates;
};

struct AssistIncrementalRecommendation {
  std::string selected_column;
  int score = 0;
  std::string confidence;
  std::string reason;
  std::vector<FieldCandidate> alternatives;
};

struct AssistPolicyRecommendation {
  config::StatePolicyConfig state_policy;
  config::ResultPolicyConfig result_policy;
  std::string reason;
};

struct AssistCustomField {
  std::string column;
  std::string data_type;
  int64_t length = 0;
  bool nullable = false;
  std::string suggested_label;
  std::string category;
  std::string confidence;
  std::string reason;
};

struct AssistRisk {
  std::string code;
  std::string severity;  // "HIGH", "MEDIUM" or "LOW"
  std::string summary;
  std::string detail;
  std::vector<std::string> columns;
  std::string recommended_action;
};

struct AssistSQLDraft {
  std::string mode;  // "single_table" or "join_required"
  std::string select_sql;
  std::string claim_sql;
  std::string result_update_sql;
  std::vector<std::string> notes;
};

struct AIMappingAssistRequest {
  std::string version;
  std::string goal;
  std::string db_type;
  std::string table;
  AssistSummary summary;
  std::vector<TableArchetypeCandidate> table_archetypes;
  std::vector<AssistStandardField> standard_fields;
  StringMap kakao_payload_map;
  AssistIncrementalRecommendation incremental;
  AssistPolicyRecommendation policy;
  std::vector<AssistCustomField> custom_fields;
  std::vector<AssistRisk> risks;
  AssistSQLDraft sql_draft;
};

AIMappingAssistRequest BuildAIMappingAssistRequest(std::string_view db_type, const TableSuggestion& s);
std::vector<AssistRisk> AnalyzeInstallRisks(const TableSuggestion& s);
std::vector<AssistCustomField> BuildCustomFields(const TableSuggestion& s);
bool HasPlaceholderStatusValues(const config::StatusValues& v);
// At most five trimmed samples fit to send for a field; none for fields that
// carry message text, payloads or file names.
std::vector<std::string> SanitizeAISamples(std::string_view field, const std::vector<std::string>& samples);
// Digits between the first two and last two characters become "*".
std::string MaskPhoneSample(std::string_view value);

struct CustomFieldClass {
  std::string label;
  std::string category;
  int score = 0;
  std::string reason;
};
CustomFieldClass ClassifyCustomField(std::string_view name, std::string_view data_type);
std::vector<TableArchetypeCandidate> BuildTableArchetypes(const TableSuggestion& s);
AssistSQLDraft BuildAssistSQLDraft(const TableSuggestion& s);

// Compact JSON as the service expects it (Go's encoding: map keys sorted,
// <, > and & escaped, invalid UTF-8 as \ufffd).
void WriteSQLDraft(base::JSONWriter& w, const AssistSQLDraft& d);
void WriteAssistCustomField(base::JSONWriter& w, const AssistCustomField& c);
base::Result<std::string> EncodeAIMappingAssistRequest(const AIMappingAssistRequest& r);

}  // namespace agentx::onboarding
