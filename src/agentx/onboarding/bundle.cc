/*
 * Turns one table suggestion into the install bundle, made of a review, an assist request, an
 * approval draft and a configuration draft, and separately into a full agent configuration.
 * BuildInstallBundle calls the other draft builders on the same suggestion, so their shared
 * mappings and review flag agree. BuildRuntimeConfig starts from an existing configuration
 * instead, and RuntimeConfigHash fingerprints such a configuration through its JSON text. The
 * Write functions mirror the records member by member, and the order of their calls is the order
 * of the output. No state is kept between calls.
 */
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

// Keeps the order of first insertion, which is why the risk list can be built from overlapping
// sources and still read in priority order.
void BundleAddOnce(std::vector<std::string>& list, std::string_view v) {
  if (!Contains(list, v)) list.emplace_back(v);
}

// An empty value is not a placeholder; only the two leading underscores count.
bool IsPlaceholderValue(std::string_view v) { return v.starts_with("__"); }

// A missing key and a key mapped to an empty string look the same to the caller.
std::string BundleValueOr(const StringMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string FullName(const TableSuggestion& s) { return s.full_name; }

// The approval draft words the same flag differently: its status is "pending_review" where the
// phase here is "review_required".
std::string InstallPhaseFor(bool review) { return review ? "review_required" : "ready_for_approval"; }

// Leaves out the key as well as the value when the map is empty. WriteMapField instead writes the
// member even then, so choosing between the two decides whether readers can count on the member
// being there.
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
      .Field("standard_field", f.standard_field)
      .Field("required", f.required)
      .Field("category", f.category)
      .FieldOmitEmpty("selected_column", f.selected_column)
      .FieldOmitEmpty("selected_score", f.selected_score)
      .FieldOmitEmpty("confidence", f.confidence)
      .FieldOmitEmpty("review_required", f.review_required)
      .FieldOmitEmpty("risk_level", f.risk_level)
      .FieldOmitEmpty("sample_values", f.sample_values);
  if (!f.candidates.empty()) {
    w.Key("candidates");
    WriteCandidates(w, f.candidates);
  }
  w.EndObject();
}

void WritePreviewRows(base::JSONWriter& w, const std::vector<StringMap>& rows) {
  if (rows.empty()) return;
  w.Key("preview_rows").ArrayOf(rows, WriteStringMap);
}

void WriteApprovalDraft(base::JSONWriter& w, const InstallApprovalDraft& a) {
  w.BeginObject().Field("status", a.status).Field("selected_table", a.selected_table);
  WriteMapField(w, "field_map", a.field_map);
  WriteMapField(w, "field_sources", a.field_sources);
  WriteStringMapOmitEmpty(w, "kakao_payload_map", a.kakao_payload_map);
  WriteMapField(w, "status_values", a.status_values);
  WriteMapField(w, "msg_type_values", a.msg_type_values);
  // Key only opens a member, so the call that writes its value has to come straight after it. The
  // same pairing holds for each bare Key call in these writers.
  w.Key("state_policy");
  WriteStatePolicy(w, a.state_policy);
  w.Key("result_policy");
  WriteResultPolicy(w, a.result_policy);
  w.FieldOmitEmpty("send_time_column", a.send_time_column).FieldOmitEmpty("incremental_column", a.incremental_column);
  if (!a.custom_fields.empty()) w.Key("custom_fields").ArrayOf(a.custom_fields, WriteAssistCustomField);
  w.FieldOmitEmpty("notes", a.notes).EndObject();
}

void WriteRuntimeDraft(base::JSONWriter& w, const RuntimeConfigDraft& d) {
  w.BeginObject().Field("agent_id", d.agent_id).Field("table", d.table);
  WriteMapField(w, "field_map", d.field_map);
  WriteStringMapOmitEmpty(w, "kakao_payload_map", d.kakao_payload_map);
  w.Key("status_values");
  // Takes the StatusValues struct directly, whereas the approval draft carries its status values
  // as a string map made by StatusValueMap.
  WriteStatusValues(w, d.status_values);
  WriteMapField(w, "msg_type_values", d.msg_type_values);
  w.Key("state_policy");
  WriteStatePolicy(w, d.state_policy);
  w.Key("result_policy");
  WriteResultPolicy(w, d.result_policy);
  w.FieldOmitEmpty("send_time_column", d.send_time_column)
      .FieldOmitEmpty("incremental_column", d.incremental_column)
      .Field("order_by", d.order_by)
      .FieldOmitEmpty("where_extra", d.where_extra)
      .Field("review_required", d.review_required)
      .FieldOmitEmpty("missing_required", d.missing_required)
      .FieldOmitEmpty("low_confidence_fields", d.low_confidence_fields)
      .EndObject();
}

// A field map with "seq" mapped to MSG_ID gives "MSG_ID ASC"; without a "seq" entry the result is
// empty.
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
  // The two-digit padding keeps leading zeros, so byte 0x0a becomes "0a" and a 32-byte digest
  // always gives 64 characters.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

std::string ConfidenceForScore(int score) {
  // Zero is also the score of a field that has none, so it yields no label instead of "low". The
  // tests below run from the highest threshold down: 95 is "high", 94 and 80 are "medium", 79 is
  // "low".
  if (score <= 0) return "";
  if (score >= 95) return "high";
  if (score >= 80) return "medium";
  return "low";
}

StringMap StatusValueMap(const config::StatusValues& v) {
  return {{"pending", v.pending}, {"claimed", v.claimed}, {"sent", v.sent}, {"done", v.done}, {"failed", v.failed}};
}

// For example " MSG_Queue.v2 " becomes "msg-queue-v2" and then "agent-msg-queue-v2". Runs of
// separators inside the name are not collapsed: "a__b" gives "agent-a--b".
std::string DefaultDraftAgentID(std::string_view table_name) {
  std::string slug = dbutil::ToLowerUnicode(base::TrimSpace(table_name));
  for (char& c : slug) {
    if (c == '.' || c == '_' || c == ' ') c = '-';
  }
  size_t b = slug.find_first_not_of('-');
  // Reached for an empty name or one made only of separators, such as "__". Without this return,
  // substr would be given npos as its start and throw.
  if (b == std::string::npos) return "agent-";
  size_t e = slug.find_last_not_of('-');
  return "agent-" + slug.substr(b, e - b + 1);
}

std::vector<std::string> ReviewRiskFields(const TableSuggestion& s) {
  std::vector<std::string> out;
  // Missing fields go in first, so a field that is in both lists keeps its place among the missing
  // ones.
  for (const auto& f : s.missing_required) BundleAddOnce(out, f);
  for (const auto& f : s.low_confidence_fields) BundleAddOnce(out, f);
  const auto& sv = s.status_values;
  if (IsPlaceholderValue(sv.pending) || IsPlaceholderValue(sv.claimed) || IsPlaceholderValue(sv.sent) ||
      IsPlaceholderValue(sv.done) || IsPlaceholderValue(sv.failed)) {
    BundleAddOnce(out, "status_values");
  }
  for (std::string_view key : {"sms", "lms", "mms"}) {
    // A message type absent from the map reads as empty and raises no risk. One placeholder is
    // enough to flag the whole group, hence the break.
    if (IsPlaceholderValue(BundleValueOr(s.msg_type_values, key))) {
      BundleAddOnce(out, "msg_type_values");
      break;
    }
  }
  return out;
}

MappingReviewPayload BuildMappingReviewPayload(const TableSuggestion& s) {
  MappingReviewPayload p;
  p.table = FullName(s);
  p.coverage = s.coverage;
  p.review_required = s.review_required;
  p.missing_required = s.missing_required;
  p.low_confidence_fields = s.low_confidence_fields;
  // Must be filled before the loop below, which reads it to set each field's category and review
  // flag.
  p.risk_fields = ReviewRiskFields(s);
  p.suggested_field_map = s.field_map;
  p.suggested_kakao_payload = s.kakao_payload_map;
  p.suggested_status = StatusValueMap(s.status_values);
  p.suggested_msg_types = s.msg_type_values;
  p.suggested_state_policy = s.state_policy;
  p.suggested_result_policy = s.result_policy;
  p.send_time_column = s.send_time_column;
  p.notes = s.notes;
  p.preview_rows = s.preview_rows;
  // Walks the standard fields and not the suggested map, so a field with no column still gets an
  // entry, with an empty selected_column.
  for (std::string_view field : StandardFields()) {
    MappingReviewField f;
    f.standard_field = std::string(field);
    f.required = IsRequiredField(field);
    const bool risk = Contains(p.risk_fields, field);
    // Risk takes precedence over required: a required field with low confidence is listed as
    // "risk" while its required flag stays true.
    f.category = risk ? "risk" : (f.required ? "required" : "optional");
    f.review_required = risk;
    f.selected_column = BundleValueOr(s.field_map, field);
    if (auto it = s.field_scores.find(f.standard_field); it != s.field_scores.end()) f.selected_score = it->second;
    f.confidence = ConfidenceForScore(f.selected_score);
    // Missing outranks low confidence, so a field in both lists is "high". A field in neither
    // keeps an empty risk level.
    if (Contains(s.missing_required, field)) {
      f.risk_level = "high";
    } else if (Contains(s.low_confidence_fields, field)) {
      f.risk_level = "medium";
    }
    if (auto it = s.field_candidates.find(f.standard_field); it != s.field_candidates.end()) f.candidates = it->second;
    if (!f.selected_column.empty()) {
      // A named empty vector lets both arms of the conditional below be lvalues of one type, so
      // the samples are passed on without a copy being made for the choice.
      static const std::vector<std::string> kNone;
      // Samples are keyed by column name, unlike scores and candidates, which are keyed by
      // standard field.
      auto it = s.samples.find(f.selected_column);
      f.sample_values = SanitizeAISamples(field, it == s.samples.end() ? kNone : it->second);
    }
    p.fields.push_back(std::move(f));
  }
  return p;
}

InstallApprovalDraft BuildInstallApprovalDraft(const TableSuggestion& s) {
  InstallApprovalDraft a;
  a.status = s.review_required ? "pending_review" : "ready_for_approval";
  a.selected_table = FullName(s);
  a.field_map = s.field_map;
  // Gives every mapped field a source, so field_sources has exactly the keys of field_map.
  for (const auto& [field, column] : s.field_map) {
    a.field_sources[field] = Contains(s.low_confidence_fields, field) ? "heuristic_low_confidence" : "heuristic";
  }
  a.kakao_payload_map = s.kakao_payload_map;
  a.status_values = StatusValueMap(s.status_values);
  a.msg_type_values = s.msg_type_values;
  a.state_policy = s.state_policy;
  a.result_policy = s.result_policy;
  a.send_time_column = s.send_time_column;
  a.incremental_column = s.incremental_column;
  a.custom_fields = BuildCustomFields(s);
  a.notes = s.notes;
  return a;
}

RuntimeConfigDraft BuildRuntimeConfigDraft(const config::Config* cfg, const TableSuggestion& s) {
  RuntimeConfigDraft d;
  if (cfg != nullptr) d.agent_id = Trimmed(cfg->agent_id);
  // The configured id is trimmed first, so one made only of spaces also falls back to the id
  // derived from the table name.
  if (d.agent_id.empty()) d.agent_id = DefaultDraftAgentID(s.table.name);
  d.table = FullName(s);
  d.field_map = s.field_map;
  d.kakao_payload_map = s.kakao_payload_map;
  d.status_values = s.status_values;
  d.msg_type_values = s.msg_type_values;
  d.state_policy = s.state_policy;
  d.result_policy = s.result_policy;
  d.send_time_column = s.send_time_column;
  d.incremental_column = s.incremental_column;
  // Taken from the suggestion alone: with no "seq" column the draft's order is empty, even if cfg
  // has one. BuildRuntimeConfig keeps the existing order in that case.
  d.order_by = OrderByFor(s.field_map);
  if (cfg != nullptr) d.where_extra = Trimmed(cfg->where_extra);
  d.review_required = s.review_required;
  d.missing_required = s.missing_required;
  d.low_confidence_fields = s.low_confidence_fields;
  return d;
}

InstallBundle BuildInstallBundle(const config::Config* cfg, std::string_view db_type, const TableSuggestion& s) {
  InstallBundle b;
  b.version = "v1";
  b.phase = InstallPhaseFor(s.review_required);
  b.review_required = s.review_required;
  b.table = FullName(s);
  b.discovery = s;
  b.review = BuildMappingReviewPayload(s);
  b.ai_assist = BuildAIMappingAssistRequest(db_type, s);
  b.approval = BuildInstallApprovalDraft(s);
  b.runtime_config = BuildRuntimeConfigDraft(cfg, s);
  return b;
}

// The parameter shares its name with the base namespace. Calls such as base::TrimSpace still
// compile because lookup of a name before "::" ignores variables.
config::Config BuildRuntimeConfig(const config::Config* base, const TableSuggestion& s) {
  config::Config c = base != nullptr ? *base : config::Config{};
  c.table = FullName(s);
  c.field_map = s.field_map;
  c.kakao_payload_map = s.kakao_payload_map;
  c.msg_type_values = s.msg_type_values;
  c.status_values = s.status_values;
  c.state_policy = s.state_policy;
  c.result_policy = s.result_policy;
  c.send_time_column = s.send_time_column;
  c.where_extra = Trimmed(c.where_extra);
  // OrderByFor returns an empty string without a "seq" column, so this check keeps an order_by
  // copied from the base configuration from being wiped.
  if (s.field_map.contains("seq")) c.order_by = OrderByFor(s.field_map);
  if (base::TrimSpace(c.agent_id).empty()) c.agent_id = DefaultDraftAgentID(s.table.name);
  if (base::TrimSpace(c.gateway.host).empty()) c.gateway.host = std::string(kDefaultGatewayHost);
  // Zero means unset for the port and both worker counts, so an explicit 0 in the base
  // configuration is replaced too, while any other value is kept.
  if (c.gateway.port == 0) c.gateway.port = 9090;
  if (c.send_concurrency == 0) c.send_concurrency = 32;
  if (c.report_concurrency == 0) c.report_concurrency = 32;
  return c;
}

base::Result<std::string> RuntimeConfigHash(const config::Config* cfg) {
  if (cfg == nullptr) return base::Fail(base::NewError("runtime config is nil"));
  base::JSONWriter w;
  // The hash covers the exact bytes written here, so a change to member order, formatting or these
  // options gives a different hash for an unchanged configuration.
  config::WriteJSON(w, *cfg, config::Secrets::kInclude, config::EmptyMaps::kRootRowMapsMade);
  auto text = w.Finish();
  // A failed write is passed on as an error, so no hash is ever made from incomplete text.
  if (!text) return base::Fail(text.error());
  return "sha256:" + Sha256Hex(*text);
}

void WriteMappingReviewPayload(base::JSONWriter& w, const MappingReviewPayload& p) {
  w.BeginObject()
      .Field("table", p.table)
      .Field("coverage", p.coverage)
      .Field("review_required", p.review_required)
      .FieldOmitEmpty("missing_required", p.missing_required)
      .FieldOmitEmpty("low_confidence_fields", p.low_confidence_fields)
      .FieldOmitEmpty("risk_fields", p.risk_fields);
  WriteMapField(w, "suggested_field_map", p.suggested_field_map);
  // Some JSON names differ from the record's: suggested_kakao_payload gains "_map" here, and
  // suggested_status is written as "suggested_status_values" below.
  WriteStringMapOmitEmpty(w, "suggested_kakao_payload_map", p.suggested_kakao_payload);
  WriteMapField(w, "suggested_status_values", p.suggested_status);
  WriteMapField(w, "suggested_msg_type_values", p.suggested_msg_types);
  w.Key("suggested_state_policy");
  WriteStatePolicy(w, p.suggested_state_policy);
  w.Key("suggested_result_policy");
  WriteResultPolicy(w, p.suggested_result_policy);
  w.FieldOmitEmpty("send_time_column", p.send_time_column).FieldOmitEmpty("notes", p.notes);
  WritePreviewRows(w, p.preview_rows);
  w.Key("fields").ArrayOf(p.fields, WriteReviewField);
  w.EndObject();
}

void WriteInstallBundle(base::JSONWriter& w, const InstallBundle& b) {
  w.BeginObject()
      .Field("version", b.version)
      .Field("phase", b.phase)
      .Field("review_required", b.review_required)
      .Field("table", b.table)
      .Key("discovery");
  WriteSuggestion(w, b.discovery);
  w.Key("review");
  WriteMappingReviewPayload(w, b.review);
  // The request is encoded to its own JSON text first and then inserted as it stands, so its
  // member layout is decided by that encoder and not by this writer.
  auto assist = EncodeAIMappingAssistRequest(b.ai_assist);
  if (assist) {
    w.FieldRaw("ai_assist", *assist);
  } else {
    // The request holds no floats: this cannot fail; keep the writer's
    // error path all the same.
    w.Key("ai_assist").Null();
  }
  w.Key("approval");
  WriteApprovalDraft(w, b.approval);
  w.Key("runtime_config");
  WriteRuntimeDraft(w, b.runtime_config);
  w.EndObject();
}

}  // namespace agentx::onboarding
