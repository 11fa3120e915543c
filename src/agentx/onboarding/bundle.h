// What onboarding hands on from one analysed table: the install bundle that
// `discover` prints (the suggestion, a per-field review, the mapping-assist
// request, an approval draft and a configuration draft), and the agent
// configuration built from the suggestion.
//
// Every builder is a pure function of its arguments: nothing is changed, no
// file or database is touched. The records' JSON forms are file formats (the
// bundle is read by installers), so member names, order and omission rules
// are fixed; maps are written in ascending key order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/onboarding/assist_request.h"
#include "agentx/onboarding/records.h"
#include "base/error.h"
#include "base/json.h"

namespace agentx::onboarding {

// The gateway host a new configuration gets when none is given; the setup
// wizard offers the same name. A build setting.
#ifndef KVEL_DEFAULT_GATEWAY_HOST
#define KVEL_DEFAULT_GATEWAY_HOST "gw.kvel.io"
#endif
inline constexpr std::string_view kDefaultGatewayHost = KVEL_DEFAULT_GATEWAY_HOST;

struct MappingReviewField {
  std::string standard_field;
  bool required = false;
  std::string category;  // "risk", "required" or "optional"
  std::string selected_column;
  int selected_score = 0;
  std::string confidence;  // from the score alone
  bool review_required = false;
  std::string risk_level;  // "high", "medium" or empty
  std::vector<std::string> sample_values;
  std::vector<FieldCandidate> candidates;
};

struct MappingReviewPayload {
  std::string table;
  int coverage = 0;
  bool review_required = false;
  std::vector<std::string> missing_required;
  std::vector<std::string> low_confidence_fields;
  std::vector<std::string> risk_fields;
  StringMap suggested_field_map;
  StringMap suggested_kakao_payload;
  StringMap suggested_status;  // the five lower-case status keys
  StringMap suggested_msg_types;
  config::StatePolicyConfig suggested_state_policy;
  config::ResultPolicyConfig suggested_result_policy;
  std::string send_time_column;
  std::vector<std::string> notes;
  std::vector<StringMap> preview_rows;
  std::vector<MappingReviewField> fields;  // the 26 standard fields in order
};

struct InstallApprovalDraft {
  std::string status;  // "pending_review" or "ready_for_approval"
  std::string selected_table;
  StringMap field_map;
  StringMap field_sources;
  StringMap kakao_payload_map;
  StringMap status_values;
  StringMap msg_type_values;
  config::StatePolicyConfig state_policy;
  config::ResultPolicyConfig result_policy;
  std::string send_time_column;
  std::string incremental_column;
  std::vector<AssistCustomField> custom_fields;
  std::vector<std::string> notes;
};

struct RuntimeConfigDraft {
  std::string agent_id;
  std::string table;
  StringMap field_map;
  StringMap kakao_payload_map;
  config::StatusValues status_values;
  StringMap msg_type_values;
  config::StatePolicyConfig state_policy;
  config::ResultPolicyConfig result_policy;
  std::string send_time_column;
  std::string incremental_column;
  std::string order_by;
  std::string where_extra;
  bool review_required = false;
  std::vector<std::string> missing_required;
  std::vector<std::string> low_confidence_fields;
};

struct InstallBundle {
  std::string version;  // "v1"
  std::string phase;    // "review_required" or "ready_for_approval"
  bool review_required = false;
  std::string table;
  TableSuggestion discovery;
  MappingReviewPayload review;
  AIMappingAssistRequest ai_assist;
  InstallApprovalDraft approval;
  RuntimeConfigDraft runtime_config;
};

// `cfg` may be null (no configuration file and no overrides worth keeping).
InstallBundle BuildInstallBundle(const config::Config* cfg, std::string_view db_type, const TableSuggestion& s);
MappingReviewPayload BuildMappingReviewPayload(const TableSuggestion& s);
InstallApprovalDraft BuildInstallApprovalDraft(const TableSuggestion& s);
RuntimeConfigDraft BuildRuntimeConfigDraft(const config::Config* cfg, const TableSuggestion& s);

// Missing required fields, then low-confidence ones, then "status_values" /
// "msg_type_values" while placeholders remain; each once.
std::vector<std::string> ReviewRiskFields(const TableSuggestion& s);
// "agent-" + the table name trimmed, lower-cased, with ".", "_" and " " as
// "-" and "-" trimmed from both ends.
std::string DefaultDraftAgentID(std::string_view table_name);
// "high" from 95, "medium" from 80, "low" from 1, "" otherwise.
std::string ConfidenceForScore(int score);
// The five status values under "pending" .. "failed".
StringMap StatusValueMap(const config::StatusValues& v);

// A new configuration: a copy of `base` (or an empty one) with the
// suggestion's table, mappings and policies, order_by from the seq column,
// and the gateway host/port and worker counts defaulted when unset.
config::Config BuildRuntimeConfig(const config::Config* base, const TableSuggestion& s);

// "sha256:" + hex SHA-256 of the configuration's compact JSON (every member,
// secrets included, so a changed token changes it). Fails for a null
// configuration ("runtime config is nil") or a non-finite reconnect factor.
// The configuration is taken as BuildRuntimeConfig makes it: its root
// field_map, msg_type_values and kakao_payload_map always exist.
base::Result<std::string> RuntimeConfigHash(const config::Config* cfg);

void WriteMappingReviewPayload(base::JSONWriter& w, const MappingReviewPayload& p);
void WriteInstallBundle(base::JSONWriter& w, const InstallBundle& b);

}  // namespace agentx::onboarding
