// The mapping-assist service's reply: its record, the tolerant decoder (member
// names in any letter case, unknown members ignored, optionally wrapped in a
// text-output envelope and a ``` code fence), and the merge of its decisions
// into a TableSuggestion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/onboarding/assist_request.h"
#include "agentx/onboarding/records.h"
#include "base/error.h"

namespace agentx::onboarding {

struct AIMappingDecision {
  std::string standard_field;
  std::string column;
  std::string action;  // "approve", "change" or "ask"
  std::string reason;
  std::string confidence;
};

struct AIRiskDecision {
  std::string code;
  std::string severity;
  std::string disposition;
  std::string reason;
};

struct AICustomFieldDecision {
  std::string column;
  std::string label;
  std::string category;
  std::string reason;
};

struct AIResultPolicy {
  std::optional<StringMap> success_codes;  // present, even empty, replaces the suggestion's
  std::string failure_code_source;
};

struct AIMappingAssistResponse {
  bool approval_ready = false;
  std::string table_archetype;
  std::string summary;
  std::vector<AIMappingDecision> mapping_decisions;
  StringMap status_values;
  StringMap msg_type_values;
  StringMap kakao_payload_map;
  std::string incremental_column;
  std::optional<config::StatePolicyConfig> state_policy;
  std::optional<AIResultPolicy> result_policy;
  std::vector<AICustomFieldDecision> custom_field_decisions;
  std::vector<AIRiskDecision> risk_decisions;
  AssistSQLDraft sql_draft;
  std::vector<std::string> questions;
};

// The reply, given directly or inside the text-output envelope.
base::Result<AIMappingAssistResponse> DecodeAIMappingAssistResponse(std::string_view body);
// The text inside a leading ``` fence (an optional "json" tag dropped).
std::string StripJSONFence(std::string_view text);

// Merges the reply into `s` (nothing when `s` is null). Never fails: a
// decision that cannot be applied becomes a note and a review mark.
void ApplyAIAssistResponse(TableSuggestion* s, const AIMappingAssistResponse& reply);

}  // namespace agentx::onboarding
