/*
 * Turns a table suggestion into JSON member by member, so the order of the calls is the order in
 * the output. Each writer appends one complete value to the JSONWriter it is handed, which lets a
 * caller write a key first and then call the matching writer for its value. SuggestionJSON creates
 * and finishes the writer; the other writers only append. TableRef::FullName stands apart from
 * this: the JSON takes the suggestion's stored full_name and does not compute it again.
 */
#include "agentx/onboarding/records.h"

#include "agentx/dbutil/unicode_case.h"

namespace agentx::onboarding {

std::string TableRef::FullName(std::string_view db_type) const {
  // Folding the case first makes "MySQL" and "mysql" count alike. With schema "app" and name "q",
  // "postgres" gives "app.q" and "mysql" gives "q".
  std::string t = dbutil::ToLowerUnicode(db_type);
  if (t != "mysql" && t != "mariadb" && !schema.empty()) return schema + "." + name;
  return name;
}

void WriteStringMap(base::JSONWriter& w, const StringMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
}

void WriteCandidate(base::JSONWriter& w, const FieldCandidate& c) {
  w.BeginObject()
      .Field("column", c.column)
      .Field("score", c.score)
      .Field("confidence", c.confidence)
      .Field("reason", c.reason)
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
  // The key is left waiting for its value, so each branch below must write exactly one value
  // before the next member follows.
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
  // The schema member disappears when it is empty, while the name is written even then.
  w.BeginObject().Key("table").BeginObject();
  w.FieldOmitEmpty("schema", s.table.schema).Field("name", s.table.name).EndObject();
  w.Field("full_name", s.full_name).Key("columns").BeginArray();
  for (const auto& c : s.columns) {
    w.BeginObject()
        .Field("name", c.name)
        .Field("data_type", c.data_type)
        .FieldOmitEmpty("length", c.length)
        .Field("nullable", c.nullable)
        .EndObject();
  }
  w.EndArray().Field("score", s.score).Field("coverage", s.coverage);
  w.Key("field_map");
  WriteStringMap(w, s.field_map);
  w.Key("field_scores").BeginObject();
  for (const auto& [k, v] : s.field_scores) w.Field(k, v);
  w.EndObject().Key("field_confidence");
  WriteStringMap(w, s.field_confidence);
  w.Key("field_reasons");
  WriteStringMap(w, s.field_reasons);
  w.Key("field_candidates").BeginObject();
  // Each key must be followed at once by its list, since WriteCandidates writes only the array.
  for (const auto& [k, list] : s.field_candidates) {
    w.Key(k);
    WriteCandidates(w, list);
  }
  w.EndObject();
  w.Field("missing_required", s.missing_required).Field("low_confidence_fields", s.low_confidence_fields);
  w.Field("review_required", s.review_required);
  // FieldOmitEmpty drops a zero number as well as an empty string, so a send-time or incremental
  // score of 0 is missing from the output, while score and coverage above go through Field.
  w.FieldOmitEmpty("send_time_column", s.send_time_column)
      .FieldOmitEmpty("send_time_score", s.send_time_score)
      .FieldOmitEmpty("send_time_confidence", s.send_time_confidence)
      .FieldOmitEmpty("send_time_reason", s.send_time_reason)
      .FieldOmitEmpty("incremental_column", s.incremental_column)
      .FieldOmitEmpty("incremental_score", s.incremental_score)
      .FieldOmitEmpty("incremental_confidence", s.incremental_confidence)
      .FieldOmitEmpty("incremental_reason", s.incremental_reason);
  w.Key("status_values");
  WriteStatusValues(w, s.status_values);
  w.Key("msg_type_values");
  WriteStringMap(w, s.msg_type_values);
  // Left out when empty, unlike msg_type_values just above, which then appears as {}.
  if (!s.kakao_payload_map.empty()) {
    w.Key("kakao_payload_map");
    WriteStringMap(w, s.kakao_payload_map);
  }
  w.Key("state_policy");
  WriteStatePolicy(w, s.state_policy);
  w.Key("result_policy");
  WriteResultPolicy(w, s.result_policy);
  if (!s.samples.empty()) {
    w.Key("samples").BeginObject();
    for (const auto& [col, list] : s.samples) w.Field(col, list);
    w.EndObject();
  }
  if (!s.preview_rows.empty()) {
    w.Key("preview_rows").BeginArray();
    for (const auto& row : s.preview_rows) WriteStringMap(w, row);
    w.EndArray();
  }
  w.FieldOmitEmpty("notes", s.notes);
  w.EndObject();
}

std::string SuggestionJSON(const TableSuggestion& s) {
  base::JSONWriter w;
  WriteSuggestion(w, s);
  // If Finish yields no value, the caller gets an empty string. A written suggestion has at least
  // its braces, so the two cases can be told apart.
  auto out = w.Finish();
  return out ? *out : std::string();
}

}  // namespace agentx::onboarding
