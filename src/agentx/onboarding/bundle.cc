#include "agentx/onboarding/bundle.h"

#include <openssl/evp.h>

#include <algorithm>

#include "agentx/config/config_json.h"
#include "agentx/dbutil/unicode_case.h"
#include "agentx/onboarding/fields.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::onboarding {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void AddOnce(std::vector<std::string>& list, std::string_view v) {
  if (!Contains(list, v)) list.emplace_back(v);
}

bool IsPlaceholderValue(std::string_view v) { return v.starts_with("__"); }

std::string ValueOr(const StringMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string FullName(const TableSuggestion& s) { return s.FullName; }

std::string InstallPhaseFor(bool review) { return review ? "review_required" : "ready_for_approval"; }

void WriteStringMapOmitEmpty(base::JSONWriter& w, std::string_view key, const StringMap& m) {
  if (m.empty()) return;
  w.Key(key);
  WriteStringMap(w, m);
}

void WriteMapField(base::JSONWriter& w, std::string_view key, const StringMap& m) {
  w.Key(key);
  WriteStringMap(w, m);
}

void WriteReviewField(base::JSONWriter& w, const MappingReviewField& f) {
  w.BeginObject()
      .Field("standard_field", f.StandardField)
      .Field("required", f.Required)
      .Field("category", f.Category)
      .FieldOmitEmpty("selected_column", f.SelectedColumn)
      .FieldOmitEmpty("selected_score", f.SelectedScore)
      .FieldOmitEmpty("confidence", f.Confidence)
      .FieldOmitEmpty("review_required", f.ReviewRequired)
      .FieldOmitEmpty("risk_level", f.RiskLevel)
      .FieldOmitEmpty("sample_values", f.SampleValues);
  if (!f.Candidates.empty()) {
    w.Key("candidates");
    WriteCandidates(w, f.Candidates);
  }
  w.EndObject();
}

void WritePreviewRows(base::JSONWriter& w, const std::vector<StringMap>& rows) {
  if (rows.empty()) return;
  w.Key("preview_rows").ArrayOf(rows, WriteStringMap);
}

void WriteApprovalDraft(base::JSONWriter& w, const InstallApprovalDraft& a) {
  w.BeginObject().Field("status", a.Status).Field("selected_table", a.SelectedTable);
  WriteMapField(w, "field_map", a.FieldMap);
  WriteMapField(w, "field_sources", a.FieldSources);
  WriteStringMapOmitEmpty(w, "kakao_payload_map", a.KakaoPayloadMap);
  WriteMapField(w, "status_values", a.StatusValues);
  WriteMapField(w, "msg_type_values", a.MsgTypeValues);
  w.Key("state_policy");
  WriteStatePolicy(w, a.StatePolicy);
  w.Key("result_policy");
  WriteResultPolicy(w, a.ResultPolicy);
  w.FieldOmitEmpty("send_time_column", a.SendTimeColumn).FieldOmitEmpty("incremental_column", a.IncrementalColumn);
  if (!a.CustomFields.empty()) w.Key("custom_fields").ArrayOf(a.CustomFields, WriteAssistCustomField);
  w.FieldOmitEmpty("notes", a.Notes).EndObject();
}

void WriteRuntimeDraft(base::JSONWriter& w, const RuntimeConfigDraft& d) {
  w.BeginObject().Field("agent_id", d.AgentID).Field("table", d.Table);
  WriteMapField(w, "field_map", d.FieldMap);
  WriteStringMapOmitEmpty(w, "kakao_payload_map", d.KakaoPayloadMap);
  w.Key("status_values");
  WriteStatusValues(w, d.StatusValues);
  WriteMapField(w, "msg_type_values", d.MsgTypeValues);
  w.Key("state_policy");
  WriteStatePolicy(w, d.StatePolicy);
  w.Key("result_policy");
  WriteResultPolicy(w, d.ResultPolicy);
  w.FieldOmitEmpty("send_time_column", d.SendTimeColumn)
      .FieldOmitEmpty("incremental_column", d.IncrementalColumn)
      .Field("order_by", d.OrderBy)
      .FieldOmitEmpty("where_extra", d.WhereExtra)
      .Field("review_required", d.ReviewRequired)
      .FieldOmitEmpty("missing_required", d.MissingRequired)
      .FieldOmitEmpty("low_confidence_fields", d.LowConfidenceFields)
      .EndObject();
}

std::string OrderByFor(const StringMap& field_map) {
  auto it = field_map.find("seq");
  return it == field_map.end() ? std::string() : fmt::format("{} ASC", it->second);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

std::string ConfidenceForScore(int score) {
  if (score <= 0) return "";
  if (score >= 95) return "high";
  if (score >= 80) return "medium";
  return "low";
}

StringMap StatusValueMap(const config::StatusValues& v) {
  return {{"pending", v.pending}, {"claimed", v.claimed}, {"sent", v.sent}, {"done", v.done}, {"failed", v.failed}};
}

std::string DefaultDraftAgentID(std::string_view table_name) {
  std::string slug = dbutil::ToLowerUnicode(base::TrimSpace(table_name));
  for (char& c : slug) {
    if (c == '.' || c == '_' || c == ' ') c = '-';
  }
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return "agent-";
  size_t e = slug.find_last_not_of('-');
  return "agent-" + slug.substr(b, e - b + 1);
}

std::vector<std::string> ReviewRiskFields(const TableSuggestion& s) {
  std::vector<std::string> out;
  for (const auto& f : s.MissingRequired) AddOnce(out, f);
  for (const auto& f : s.LowConfidenceFields) AddOnce(out, f);
  const auto& sv = s.StatusValues;
  if (IsPlaceholderValue(sv.pending) || IsPlaceholderValue(sv.claimed) || IsPlaceholderValue(sv.sent) ||
      IsPlaceholderValue(sv.done) || IsPlaceholderValue(sv.failed)) {
    AddOnce(out, "status_values");
  }
  for (std::string_view key : {"sms", "lms", "mms"}) {
    if (IsPlaceholderValue(ValueOr(s.MsgTypeValues, key))) {
      AddOnce(out, "msg_type_values");
      break;
    }
  }
  return out;
}

MappingReviewPayload BuildMappingReviewPayload(const TableSuggestion& s) {
  MappingReviewPayload p;
  p.Table = FullName(s);
  p.Coverage = s.Coverage;
  p.ReviewRequired = s.ReviewRequired;
  p.MissingRequired = s.MissingRequired;
  p.LowConfidenceFields = s.LowConfidenceFields;
  p.RiskFields = ReviewRiskFields(s);
  p.SuggestedFieldMap = s.FieldMap;
  p.SuggestedKakaoPayload = s.KakaoPayloadMap;
  p.SuggestedStatus = StatusValueMap(s.StatusValues);
  p.SuggestedMsgTypes = s.MsgTypeValues;
  p.SuggestedStatePolicy = s.StatePolicy;
  p.SuggestedResultPolicy = s.ResultPolicy;
  p.SendTimeColumn = s.SendTimeColumn;
  p.Notes = s.Notes;
  p.PreviewRows = s.PreviewRows;
  for (std::string_view field : StandardFields()) {
    MappingReviewField f;
    f.StandardField = std::string(field);
    f.Required = IsRequiredField(field);
    const bool risk = Contains(p.RiskFields, field);
    f.Category = risk ? "risk" : (f.Required ? "required" : "optional");
    f.ReviewRequired = risk;
    f.SelectedColumn = ValueOr(s.FieldMap, field);
    if (auto it = s.FieldScores.find(f.StandardField); it != s.FieldScores.end()) f.SelectedScore = it->second;
    f.Confidence = ConfidenceForScore(f.SelectedScore);
    if (Contains(s.MissingRequired, field)) {
      f.RiskLevel = "high";
    } else if (Contains(s.LowConfidenceFields, field)) {
      f.RiskLevel = "medium";
    }
    if (auto it = s.FieldCandidates.find(f.StandardField); it != s.FieldCandidates.end()) f.Candidates = it->second;
    if (!f.SelectedColumn.empty()) {
      static const std::vector<std::string> kNone;
      auto it = s.Samples.find(f.SelectedColumn);
      f.SampleValues = SanitizeAISamples(field, it == s.Samples.end() ? kNone : it->second);
    }
    p.Fields.push_back(std::move(f));
  }
  return p;
}

InstallApprovalDraft BuildInstallApprovalDraft(const TableSuggestion& s) {
  InstallApprovalDraft a;
  a.Status = s.ReviewRequired ? "pending_review" : "ready_for_approval";
  a.SelectedTable = FullName(s);
  a.FieldMap = s.FieldMap;
  for (const auto& [field, column] : s.FieldMap) {
    a.FieldSources[field] = Contains(s.LowConfidenceFields, field) ? "heuristic_low_confidence" : "heuristic";
  }
  a.KakaoPayloadMap = s.KakaoPayloadMap;
  a.StatusValues = StatusValueMap(s.StatusValues);
  a.MsgTypeValues = s.MsgTypeValues;
  a.StatePolicy = s.StatePolicy;
  a.ResultPolicy = s.ResultPolicy;
  a.SendTimeColumn = s.SendTimeColumn;
  a.IncrementalColumn = s.IncrementalColumn;
  a.CustomFields = BuildCustomFields(s);
  a.Notes = s.Notes;
  return a;
}

RuntimeConfigDraft BuildRuntimeConfigDraft(const config::Config* cfg, const TableSuggestion& s) {
  RuntimeConfigDraft d;
  if (cfg != nullptr) d.AgentID = Trimmed(cfg->agent_id);
  if (d.AgentID.empty()) d.AgentID = DefaultDraftAgentID(s.Table.Name);
  d.Table = FullName(s);
  d.FieldMap = s.FieldMap;
  d.KakaoPayloadMap = s.KakaoPayloadMap;
  d.StatusValues = s.StatusValues;
  d.MsgTypeValues = s.MsgTypeValues;
  d.StatePolicy = s.StatePolicy;
  d.ResultPolicy = s.ResultPolicy;
  d.SendTimeColumn = s.SendTimeColumn;
  d.IncrementalColumn = s.IncrementalColumn;
  d.OrderBy = OrderByFor(s.FieldMap);
  if (cfg != nullptr) d.WhereExtra = Trimmed(cfg->where_extra);
  d.ReviewRequired = s.ReviewRequired;
  d.MissingRequired = s.MissingRequired;
  d.LowConfidenceFields = s.LowConfidenceFields;
  return d;
}

InstallBundle BuildInstallBundle(const config::Config* cfg, std::string_view db_type, const TableSuggestion& s) {
  InstallBundle b;
  b.Version = "v1";
  b.Phase = InstallPhaseFor(s.ReviewRequired);
  b.ReviewRequired = s.ReviewRequired;
  b.Table = FullName(s);
  b.Discovery = s;
  b.Review = BuildMappingReviewPayload(s);
  b.AIAssist = BuildAIMappingAssistRequest(db_type, s);
  b.Approval = BuildInstallApprovalDraft(s);
  b.RuntimeConfig = BuildRuntimeConfigDraft(cfg, s);
  return b;
}

config::Config BuildRuntimeConfig(const config::Config* base, const TableSuggestion& s) {
  config::Config c = base != nullptr ? *base : config::Config{};
  c.table = FullName(s);
  c.field_map = s.FieldMap;
  c.kakao_payload_map = s.KakaoPayloadMap;
  c.msg_type_values = s.MsgTypeValues;
  c.status_values = s.StatusValues;
  c.state_policy = s.StatePolicy;
  c.result_policy = s.ResultPolicy;
  c.send_time_column = s.SendTimeColumn;
  c.where_extra = Trimmed(c.where_extra);
  if (s.FieldMap.contains("seq")) c.order_by = OrderByFor(s.FieldMap);
  if (base::TrimSpace(c.agent_id).empty()) c.agent_id = DefaultDraftAgentID(s.Table.Name);
  if (base::TrimSpace(c.gateway.host).empty()) c.gateway.host = std::string(kDefaultGatewayHost);
  if (c.gateway.port == 0) c.gateway.port = 9090;
  if (c.send_concurrency == 0) c.send_concurrency = 32;
  if (c.report_concurrency == 0) c.report_concurrency = 32;
  return c;
}

base::Result<std::string> RuntimeConfigHash(const config::Config* cfg) {
  if (cfg == nullptr) return base::Fail(base::NewError("runtime config is nil"));
  base::JSONWriter w;
  config::WriteJSON(w, *cfg, config::Secrets::kInclude, config::EmptyMaps::kRootRowMapsMade);
  auto text = w.Finish();
  if (!text) return base::Fail(text.error());
  return "sha256:" + Sha256Hex(*text);
}

void WriteMappingReviewPayload(base::JSONWriter& w, const MappingReviewPayload& p) {
  w.BeginObject()
      .Field("table", p.Table)
      .Field("coverage", p.Coverage)
      .Field("review_required", p.ReviewRequired)
      .FieldOmitEmpty("missing_required", p.MissingRequired)
      .FieldOmitEmpty("low_confidence_fields", p.LowConfidenceFields)
      .FieldOmitEmpty("risk_fields", p.RiskFields);
  WriteMapField(w, "suggested_field_map", p.SuggestedFieldMap);
  WriteStringMapOmitEmpty(w, "suggested_kakao_payload_map", p.SuggestedKakaoPayload);
  WriteMapField(w, "suggested_status_values", p.SuggestedStatus);
  WriteMapField(w, "suggested_msg_type_values", p.SuggestedMsgTypes);
  w.Key("suggested_state_policy");
  WriteStatePolicy(w, p.SuggestedStatePolicy);
  w.Key("suggested_result_policy");
  WriteResultPolicy(w, p.SuggestedResultPolicy);
  w.FieldOmitEmpty("send_time_column", p.SendTimeColumn).FieldOmitEmpty("notes", p.Notes);
  WritePreviewRows(w, p.PreviewRows);
  w.Key("fields").ArrayOf(p.Fields, WriteReviewField);
  w.EndObject();
}

void WriteInstallBundle(base::JSONWriter& w, const InstallBundle& b) {
  w.BeginObject()
      .Field("version", b.Version)
      .Field("phase", b.Phase)
      .Field("review_required", b.ReviewRequired)
      .Field("table", b.Table)
      .Key("discovery");
  WriteSuggestion(w, b.Discovery);
  w.Key("review");
  WriteMappingReviewPayload(w, b.Review);
  auto assist = EncodeAIMappingAssistRequest(b.AIAssist);
  if (assist) {
    w.FieldRaw("ai_assist", *assist);
  } else {
    // The request holds no floats: this cannot fail; keep the writer's
    // error path all the same.
    w.Key("ai_assist").Null();
  }
  w.Key("approval");
  WriteApprovalDraft(w, b.Approval);
  w.Key("runtime_config");
  WriteRuntimeDraft(w, b.RuntimeConfig);
  w.EndObject();
}

}  // namespace agentx::onboarding
