#include "agentx/onboarding/records.h"

#include "agentx/dbutil/unicode_case.h"

namespace agentx::onboarding {

std::string TableRef::FullName(std::string_view db_type) const {
  std::string t = dbutil::ToLowerUnicode(db_type);
  if (t != "mysql" && t != "mariadb" && !Schema.empty()) return Schema + "." + Name;
  return Name;
}

void WriteStringMap(base::JSONWriter& w, const StringMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
}

void WriteCandidate(base::JSONWriter& w, const FieldCandidate& c) {
  w.BeginObject()
      .Field("column", c.Column)
      .Field("score", c.Score)
      .Field("confidence", c.Confidence)
      .Field("reason", c.Reason)
      .EndObject();
}

void WriteCandidates(base::JSONWriter& w, const std::vector<FieldCandidate>& list) { w.ArrayOf(list, WriteCandidate); }

void WriteStatusValues(base::JSONWriter& w, const config::StatusValues& v) {
  w.BeginObject()
      .Field("Pending", v.pending)
      .Field("Claimed", v.claimed)
      .Field("Sent", v.sent)
      .Field("Done", v.done)
      .Field("Failed", v.failed)
      .EndObject();
}

void WriteStatePolicy(base::JSONWriter& w, const config::StatePolicyConfig& p) {
  w.BeginObject()
      .Field("mode", p.mode)
      .Field("journal_path", p.journal_path)
      .Field("journal_compact_every", p.journal_compact_every)
      .EndObject();
}

void WriteResultPolicy(base::JSONWriter& w, const config::ResultPolicyConfig& p) {
  w.BeginObject().Key("success_codes");
  // An absent code table is a nil map on the other side: null.
  if (p.success_codes.empty()) {
    w.Null();
  } else {
    WriteStringMap(w, p.success_codes);
  }
  w.Field("failure_code_source", p.failure_code_source).EndObject();
}

void WriteSuggestion(base::JSONWriter& w, const TableSuggestion& s) {
  w.BeginObject().Key("table").BeginObject();
  w.FieldOmitEmpty("schema", s.Table.Schema).Field("name", s.Table.Name).EndObject();
  w.Field("full_name", s.FullName).Key("columns").BeginArray();
  for (const auto& c : s.Columns) {
    w.BeginObject()
        .Field("name", c.Name)
        .Field("data_type", c.DataType)
        .FieldOmitEmpty("length", c.Length)
        .Field("nullable", c.Nullable)
        .EndObject();
  }
  w.EndArray().Field("score", s.Score).Field("coverage", s.Coverage);
  w.Key("field_map");
  WriteStringMap(w, s.FieldMap);
  w.Key("field_scores").BeginObject();
  for (const auto& [k, v] : s.FieldScores) w.Field(k, v);
  w.EndObject().Key("field_confidence");
  WriteStringMap(w, s.FieldConfidence);
  w.Key("field_reasons");
  WriteStringMap(w, s.FieldReasons);
  w.Key("field_candidates").BeginObject();
  for (const auto& [k, list] : s.FieldCandidates) {
    w.Key(k);
    WriteCandidates(w, list);
  }
  w.EndObject();
  w.Field("missing_required", s.MissingRequired).Field("low_confidence_fields", s.LowConfidenceFields);
  w.Field("review_required", s.ReviewRequired);
  w.FieldOmitEmpty("send_time_column", s.SendTimeColumn)
      .FieldOmitEmpty("send_time_score", s.SendTimeScore)
      .FieldOmitEmpty("send_time_confidence", s.SendTimeConfidence)
      .FieldOmitEmpty("send_time_reason", s.SendTimeReason)
      .FieldOmitEmpty("incremental_column", s.IncrementalColumn)
      .FieldOmitEmpty("incremental_score", s.IncrementalScore)
      .FieldOmitEmpty("incremental_confidence", s.IncrementalConfidence)
      .FieldOmitEmpty("incremental_reason", s.IncrementalReason);
  w.Key("status_values");
  WriteStatusValues(w, s.StatusValues);
  w.Key("msg_type_values");
  WriteStringMap(w, s.MsgTypeValues);
  if (!s.KakaoPayloadMap.empty()) {
    w.Key("kakao_payload_map");
    WriteStringMap(w, s.KakaoPayloadMap);
  }
  w.Key("state_policy");
  WriteStatePolicy(w, s.StatePolicy);
  w.Key("result_policy");
  WriteResultPolicy(w, s.ResultPolicy);
  if (!s.Samples.empty()) {
    w.Key("samples").BeginObject();
    for (const auto& [col, list] : s.Samples) w.Field(col, list);
    w.EndObject();
  }
  if (!s.PreviewRows.empty()) {
    w.Key("preview_rows").BeginArray();
    for (const auto& row : s.PreviewRows) WriteStringMap(w, row);
    w.EndArray();
  }
  w.FieldOmitEmpty("notes", s.Notes);
  w.EndObject();
}

std::string SuggestionJSON(const TableSuggestion& s) {
  base::JSONWriter w;
  WriteSuggestion(w, s);
  auto out = w.Finish();
  return out ? *out : std::string();
}

}  // namespace agentx::onboarding
