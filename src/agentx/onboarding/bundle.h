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
  std::string StandardField;
  bool Required = false;
  std::string Category;  // "risk", "required" or "optional"
  std::string SelectedColumn;
  int SelectedScore = 0;
  std::string Confidence;  // from the score alone
  bool ReviewRequired = false;
  std::string RiskLevel;  // "high", "medium" or empty
  std::vector<std::string> SampleValues;
  std::vector<FieldCandidate> Candidates;
};

struct MappingReviewPayload {
  std::string Table;
  int Coverage = 0;
  bool ReviewRequired = false;
  std::vector<std::string> MissingRequired;
  std::vector<std::string> LowConfidenceFields;
  std::vector<std::string> RiskFields;
  StringMap SuggestedFieldMap;
  StringMap SuggestedKakaoPayload;
  StringMap SuggestedStatus;  // the five lower-case status keys
  StringMap SuggestedMsgTypes;
  config::StatePolicyConfig SuggestedStatePolicy;
  config::ResultPolicyConfig SuggestedResultPolicy;
  std::string SendTimeColumn;
  std::vector<std::string> Notes;
  std::vector<StringMap> PreviewRows;
  std::vector<MappingReviewField> Fields;  // the 26 standard fields in order
};

struct InstallApprovalDraft {
  std::string Status;  // "pending_review" or "ready_for_approval"
  std::string SelectedTable;
  StringMap FieldMap;
  StringMap FieldSources;
  StringMap KakaoPayloadMap;
  StringMap StatusValues;
  StringMap MsgTypeValues;
  config::StatePolicyConfig StatePolicy;
  config::ResultPolicyConfig ResultPolicy;
  std::string SendTimeColumn;
  std::string IncrementalColumn;
  std::vector<AssistCustomField> CustomFields;
  std::vector<std::string> Notes;
};

struct RuntimeConfigDraft {
  std::string AgentID;
  std::string Table;
  StringMap FieldMap;
  StringMap KakaoPayloadMap;
  config::StatusValues StatusValues;
  StringMap MsgTypeValues;
  config::StatePolicyConfig StatePolicy;
  config::ResultPolicyConfig ResultPolicy;
  std::string SendTimeColumn;
  std::string IncrementalColumn;
  std::string OrderBy;
  std::string WhereExtra;
  bool ReviewRequired = false;
  std::vector<std::string> MissingRequired;
  std::vector<std::string> LowConfidenceFields;
};

struct InstallBundle {
  std::string Version;  // "v1"
  std::string Phase;    // "review_required" or "ready_for_approval"
  bool ReviewRequired = false;
  std::string Table;
  TableSuggestion Discovery;
  MappingReviewPayload Review;
  AIMappingAssistRequest AIAssist;
  InstallApprovalDraft Approval;
  RuntimeConfigDraft RuntimeConfig;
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
