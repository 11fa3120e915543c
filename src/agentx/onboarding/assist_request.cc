/*
 * Turns the result of a table analysis into a review request and serialises it as JSON.
 * BuildAIMappingAssistRequest is the hub: it merges missing and weak fields into a focus list,
 * then hands the same TableSuggestion to separate builders for the summary, archetypes, standard
 * fields, custom columns, risks and SQL sketch. Those builders don't read each other's output;
 * they share only the suggestion and small lookup helpers. EncodeAIMappingAssistRequest then walks
 * the finished struct with one writer per element type and decides which empty members are left
 * out of the body.
 */
#include "agentx/onboarding/assist_request.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agentx/onboarding/explorer_sql.h"
#include "agentx/onboarding/fields.h"
#include "agentx/onboarding/inference.h"
#include "agentx/onboarding/tokens.h"
#include "base/text.h"

namespace agentx::onboarding {
namespace {

// The views must point at storage that outlives the rule table, which string literals do.
struct CustomFieldRule {
  std::string_view label;
  std::string_view category;
  std::vector<std::string_view> aliases;
};

// Built once on first use and not destroyed at exit, so the returned reference stays valid for the
// whole process. Rule order matters: ClassifyCustomField keeps the first of equal scores, so an
// earlier rule wins a tie.
const std::vector<CustomFieldRule>& CustomFieldRules() {
  static const auto* rules = new std::vector<CustomFieldRule>{
      {"store_name", "store_context", {"store", "shop", "branch", "merchant", "brand_name"}},
      {"member_grade", "customer_profile", {"grade", "tier", "level", "class", "vip"}},
      {"order_channel", "order_context", {"channel", "order_channel", "mall", "platform", "source"}},
      {"customer_name", "customer_profile", {"cust_name", "customer_name", "user_name", "member_name", "recv_name"}},
      {"customer_id", "customer_profile", {"cust_id", "customer_id", "member_id", "user_id", "login_id"}},
      {"campaign_code", "message_context", {"campaign", "event_code", "promo_code", "template_group"}},
      {"branch_code", "store_context", {"branch_code", "store_code", "shop_code", "merchant_code"}},
  };
  return *rules;
}

// A missing key and an empty value give the same result, so callers treat both as unmapped.
std::string Get(const StringMap& m, std::string_view k) {
  auto it = m.find(std::string(k));
  return it == m.end() ? std::string() : it->second;
}

// A missing score reads as 0, which lands below the threshold the seq check in AnalyzeInstallRisks
// uses.
int GetInt(const std::map<std::string, int>& m, std::string_view k) {
  auto it = m.find(std::string(k));
  return it == m.end() ? 0 : it->second;
}

// Gives nullptr both when the field is unmapped and when the mapped name matches no column of the
// table; callers that must tell the two apart ask Mapped() first. The pointer refers into
// s.columns, so it is good only while that vector is left alone.
const ColumnInfo* LookupMapped(const TableSuggestion& s, std::string_view field) {
  std::string col = Get(s.field_map, field);
  if (col.empty()) return nullptr;
  for (const auto& c : s.columns) {
    if (EqualFold(c.name, col)) return &c;
  }
  return nullptr;
}

// Tests only that a name was recorded. A mapping to a column the table lacks still counts here,
// but fails in LookupMapped.
bool Mapped(const TableSuggestion& s, std::string_view field) { return !Get(s.field_map, field).empty(); }

// Either sign is enough: a telling table name, or one kakao_ message type whose value is already
// real. Placeholder values don't count, since they say nothing about the customer's table.
bool LikelyKakaoProfile(const TableSuggestion& s) {
  if (ContainsAny(NormalizeToken(s.table.name), {"kakao", "alim", "friend", "brand", "imc"})) return true;
  for (const auto& [k, v] : s.msg_type_values) {
    if (k.starts_with("kakao_") && !IsPlaceholder(v)) return true;
  }
  return false;
}

// Judges by declared type alone, so dates kept in text columns are not seen.
bool HasTimeColumns(const TableSuggestion& s) {
  return std::any_of(s.columns.begin(), s.columns.end(),
                     [](const ColumnInfo& c) { return IsTimeType(NormalizeToken(c.data_type)); });
}

// The prefix test covers the numbered file_name1 to file_name5 fields in one go. SanitizeAISamples
// drops the samples of a matching field entirely instead of masking them.
bool IsAIPayloadTextSensitiveField(std::string_view field) {
  std::string f = Lower(Trim(field));
  return f == "message" || f == "kakao_alt_msg" || f == "kakao_payload" || f.starts_with("file_name");
}

// Copies the counts and lists, and derives one overall grade from them. The focus list is passed
// in because the caller has already merged it.
AssistSummary BuildAssistSummary(const TableSuggestion& s, const std::vector<std::string>& focus) {
  AssistSummary out;
  out.required_coverage = s.coverage;
  out.required_total = static_cast<int>(RequiredStandardFields().size());
  out.review_required = s.review_required;
  // High needs full coverage, nothing missing and at most one weak field. Low needs coverage under
  // 5 or at least two missing fields. The rest is medium, for example coverage 5 with one field
  // missing, or coverage 6 with two weak ones. The literals 6 and 5 assume six required fields;
  // required_total follows RequiredStandardFields() but these don't, so they must change together.
  if (s.coverage == 6 && s.low_confidence_fields.size() <= 1 && s.missing_required.empty()) {
    out.overall_confidence = "high";
  } else if (s.coverage < 5 || s.missing_required.size() > 1) {
    out.overall_confidence = "low";
  } else {
    out.overall_confidence = "medium";
  }
  out.focus_fields = focus;
  out.missing_required = s.missing_required;
  out.low_confidence_fields = s.low_confidence_fields;
  return out;
}

// Emits one entry per standard field, mapped or not, in StandardFields() order. An unmapped field
// still carries its candidates, so the reader can see what was considered.
std::vector<AssistStandardField> BuildAssistFields(const TableSuggestion& s) {
  std::vector<AssistStandardField> out;
  for (std::string_view f : StandardFields()) {
    AssistStandardField e;
    e.standard_field = std::string(f);
    e.required = IsRequiredField(f);
    e.selected_column = Get(s.field_map, f);
    e.selected_score = GetInt(s.field_scores, f);
    e.reason = Get(s.field_reasons, f);
    e.confidence = Get(s.field_confidence, f);
    // A recorded confidence wins; the score fills in only when there is none. A score of 0 leaves
    // it empty, and the writer then omits it.
    if (e.confidence.empty() && e.selected_score > 0) e.confidence = ConfidenceFor(e.selected_score, 95, 80);
    if (auto it = s.field_candidates.find(e.standard_field); it != s.field_candidates.end()) e.candidates = it->second;
    if (!e.selected_column.empty()) {
      // A named empty vector lets the conditional below yield a reference on both branches, so the
      // samples are not copied before they are cleaned.
      static const std::vector<std::string> kNone;
      auto sit = s.samples.find(e.selected_column);
      // Raw samples enter the request only through this call, so the masking, dropping and
      // shortening rules all apply here.
      e.sample_values = SanitizeAISamples(f, sit == s.samples.end() ? kNone : sit->second);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Explains two modes specifically; another mode, such as transition_column, gets the general text
// at the end.
std::string PolicyReason(std::string_view mode) {
  if (mode == "external_journal") return "고객사 DB 중간 상태 변경을 피하기 위해 Agent journal을 사용합니다.";
  if (mode == "final_result_only") {
    return "상태/결과 겸용 컬럼으로 판단되어 최종 결과만 고객사 DB에 쓰고 Agent journal로 중복을 방지합니다.";
  }
  return "discovery 기반 기본 정책";
}

// Key and array are skipped together, because a key written without a value would break the
// object.
void WriteCandidatesOmitEmpty(base::JSONWriter& w, std::string_view key, const std::vector<FieldCandidate>& list) {
  if (list.empty()) return;
  w.Key(key);
  WriteCandidates(w, list);
}

// One writer per element type of the request's lists.
void WriteArchetype(base::JSONWriter& w, const TableArchetypeCandidate& a) {
  w.BeginObject()
      .Field("kind", a.kind)
      .Field("score", a.score)
      .Field("confidence", a.confidence)
      .Field("reason", a.reason)
      .EndObject();
}

// The required flag is written even when false, while a score of 0 counts as empty and disappears.
// An unmapped field without candidates shrinks to its name and that flag.
void WriteStandardField(base::JSONWriter& w, const AssistStandardField& f) {
  w.BeginObject()
      .Field("standard_field", f.standard_field)
      .Field("required", f.required)
      .FieldOmitEmpty("selected_column", f.selected_column)
      .FieldOmitEmpty("selected_score", f.selected_score)
      .FieldOmitEmpty("confidence", f.confidence)
      .FieldOmitEmpty("reason", f.reason)
      .FieldOmitEmpty("sample_values", f.sample_values);
  WriteCandidatesOmitEmpty(w, "candidates", f.candidates);
  w.EndObject();
}

// A length of 0 is left out rather than sent as a number; nullable is written either way.
void WriteCustomField(base::JSONWriter& w, const AssistCustomField& c) {
  w.BeginObject()
      .Field("column", c.column)
      .Field("data_type", c.data_type)
      .FieldOmitEmpty("length", c.length)
      .Field("nullable", c.nullable)
      .Field("suggested_label", c.suggested_label)
      .Field("category", c.category)
      .Field("confidence", c.confidence)
      .Field("reason", c.reason)
      .EndObject();
}

void WriteRisk(base::JSONWriter& w, const AssistRisk& k) {
  w.BeginObject()
      .Field("code", k.code)
      .Field("severity", k.severity)
      .Field("summary", k.summary)
      .FieldOmitEmpty("detail", k.detail)
      .FieldOmitEmpty("columns", k.columns)
      .FieldOmitEmpty("recommended_action", k.recommended_action)
      .EndObject();
}

}  // namespace

// Gives other files the writer from the unnamed namespace, so a custom column has the same shape
// inside and outside the full request.
void WriteAssistCustomField(base::JSONWriter& w, const AssistCustomField& c) { WriteCustomField(w, c); }

// One unresolved value out of the five is enough, since claiming and reporting depend on the whole
// set.
bool HasPlaceholderStatusValues(const config::StatusValues& v) {
  return IsPlaceholder(v.pending) || IsPlaceholder(v.claimed) || IsPlaceholder(v.sent) || IsPlaceholder(v.done) ||
         IsPlaceholder(v.failed);
}

// Works on decoded characters, not bytes, so multi-byte text before or between the digits comes
// through whole. Separators stay visible: "010-1234-5678" becomes "01*-****-**78".
std::string MaskPhoneSample(std::string_view value) {
  std::vector<std::string> runes;
  for (size_t i = 0; i < value.size();) {
    auto d = base::DecodeRune(value, i);
    runes.emplace_back(value.substr(i, static_cast<size_t>(d.size)));
    i += static_cast<size_t>(d.size);
  }
  const size_t n = runes.size();
  // With four characters or fewer, the two kept at each end would cover the whole value, so
  // everything is starred, whatever the characters are.
  if (n <= 4) return std::string(n, '*');
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const bool digit = runes[i].size() == 1 && runes[i][0] >= '0' && runes[i][0] <= '9';
    // Written as i + 2 < n because n - 2 would need care with unsigned values. Only ASCII digits
    // in the middle are replaced.
    out += (i >= 2 && i + 2 < n && digit) ? std::string("*") : runes[i];
  }
  return out;
}

// Blank samples are skipped before counting, so they don't use up one of the five places. Input
// order is kept and duplicates are not removed.
std::vector<std::string> SanitizeAISamples(std::string_view field, const std::vector<std::string>& samples) {
  std::vector<std::string> out;
  if (samples.empty() || IsAIPayloadTextSensitiveField(field)) return out;
  const bool phone = field == "phone" || field == "callback";
  for (const auto& raw : samples) {
    std::string v = Trim(raw);
    if (v.empty()) continue;
    if (phone) {
      v = MaskPhoneSample(v);
    } else if (v.size() > 48) {
      v = v.substr(0, 48) + "...";
    }
    out.push_back(std::move(v));
    if (out.size() == 5) break;
  }
  return out;
}

// Compares the column name with each alias of each rule and keeps the best score. The label alone
// proves nothing: an unrelated text column still scores 8 from the type bonus and takes the first
// rule's label, so callers must check the score.
CustomFieldClass ClassifyCustomField(std::string_view name, std::string_view data_type) {
  const std::string n = NormalizeToken(name);
  // Text columns get a head start of 8, so an exact hit gives 108 and an edge hit 92.
  const int bonus = IsTextType(NormalizeToken(data_type)) ? 8 : 0;
  CustomFieldClass best;
  for (const auto& rule : CustomFieldRules()) {
    for (std::string_view raw : rule.aliases) {
      const std::string a = NormalizeToken(raw);
      int points = 0;
      std::string kind;
      // The tests run from strictest to loosest, because an exact match would also pass the later
      // ones. The last step works both ways, so a short column name found inside a longer alias
      // counts too.
      if (n == a) {
        points = 100, kind = "exact";
      } else if (n.starts_with(a) || n.ends_with(a)) {
        points = 84, kind = "edge";
      } else if (Contains(n, a) || Contains(a, n)) {
        points = 72, kind = "contains";
      } else {
        points = TokenOverlapScore(n, a), kind = "tokens";
      }
      const int score = points + bonus;
      // Strictly greater, so ties stay with the earlier rule. store_code as text first scores 92
      // through the alias "store", then moves to branch_code on the exact alias with 108.
      if (score > best.score) {
        best = {std::string(rule.label), std::string(rule.category), score,
                fmt::format("alias={}, score={}", kind, score)};
      }
    }
  }
  return best;
}

// Offers columns that have no role yet and look like known customer data, in table order.
std::vector<AssistCustomField> BuildCustomFields(const TableSuggestion& s) {
  // Names are compared in upper case, since mappings and column lists may differ in case. The send
  // time and incremental columns are held outside field_map and must be added separately, or they
  // would be offered as custom columns.
  std::set<std::string> in_use;
  for (const auto& [k, v] : s.field_map) in_use.insert(Upper(v));
  for (const auto& [k, v] : s.kakao_payload_map) in_use.insert(Upper(v));
  if (!s.send_time_column.empty()) in_use.insert(Upper(s.send_time_column));
  if (!s.incremental_column.empty()) in_use.insert(Upper(s.incremental_column));
  std::vector<AssistCustomField> out;
  for (const auto& c : s.columns) {
    if (in_use.contains(Upper(c.name))) continue;
    CustomFieldClass cls = ClassifyCustomField(c.name, c.data_type);
    // The type bonus alone can't pass: a text column needs 28 points from its name, a non-text
    // column the full 36.
    if (cls.score < 36) continue;
    out.push_back({c.name, c.data_type, c.length, c.nullable, cls.label, cls.category, ConfidenceFor(cls.score, 95, 70),
                   cls.reason});
  }
  return out;
}

// Scores four possible kinds of table independently and returns the best three. Scores are for
// ranking and are not capped at 100.
std::vector<TableArchetypeCandidate> BuildTableArchetypes(const TableSuggestion& s) {
  const std::string t = NormalizeToken(s.table.name);
  const int c = s.coverage;
  std::vector<TableArchetypeCandidate> all;
  // Joins the collected phrases into the reason, or uses the fallback if no signal fired.
  auto finish = [&](std::string kind, int score, const std::vector<std::string>& phrases, std::string fallback) {
    all.push_back({std::move(kind), score, ConfidenceFor(score, 95, 70),
                   phrases.empty() ? std::move(fallback) : Join(phrases, ", ")});
  };
  {
    std::vector<std::string> p;
    // Coverage of 5 or more raises the base as well as the slope's share: coverage 4 gives 78,
    // coverage 5 gives 108.
    int score = 12 * c + 30;
    if (c >= 5) {
      score = 12 * c + 48;
      p.emplace_back("필수 발송 필드 커버리지 높음");
    }
    if (Mapped(s, "status") && Mapped(s, "msg_type") && Mapped(s, "phone") && Mapped(s, "callback") &&
        Mapped(s, "message")) {
      score += 20;
      p.emplace_back("발송 큐 핵심 필드 존재");
    }
    if (ContainsAny(t, {"send", "queue", "msg", "sms", "mms", "alim", "kakao"})) {
      score += 22;
      p.emplace_back("테이블명에 발송 큐 시그널 존재");
    }
    finish("send_queue", score, p, "필수 발송 필드 기반 추정");
  }
  {
    std::vector<std::string> p;
    int score = 18;
    // Any one result column replaces the base of 18 with 42 instead of adding to it.
    if (Mapped(s, "result_code") || Mapped(s, "send_result_time") || Mapped(s, "report_recv_time")) {
      score = 42;
      p.emplace_back("결과/리포트 컬럼 존재");
    }
    if (ContainsAny(t, {"result", "report", "hist", "log"})) {
      score += 26;
      p.emplace_back("테이블명에 결과 로그 시그널 존재");
    }
    // Low coverage speaks for a result table, which need not hold the send fields.
    if (c < 4) score += 8;
    finish("delivery_result_table", score, p, "결과성 테이블 가능성 낮음");
  }
  {
    std::vector<std::string> p;
    int score = 20;
    if (ContainsAny(t, {"hist", "archive", "backup", "done", "sent"})) {
      score = 48;
      p.emplace_back("테이블명에 이력성 시그널 존재");
    }
    if (c >= 4) {
      score += 12;
      p.emplace_back("메시지 본문/상태 필드 존재");
    }
    finish("message_history", score, p, "이력 테이블 가능성 낮음");
  }
  {
    int score = ContainsAny(t, {"msg", "sms", "mms", "kakao"}) ? 8 * c + 45 : 8 * c + 35;
    finish("generic_message_table", score, {"메시징 관련 일반 테이블로 분류"}, "");
  }
  // Equal scores fall back to the kind's name, so the output is the same on each run.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.kind < b.kind;
  });
  // Drops the lowest of the four. With fewer than three entries this would pad with blank ones, so
  // keep at least three kinds above.
  all.resize(3);
  return all;
}

// Runs independent checks in a fixed order, and the list keeps that order rather than sorting by
// severity. It reads only the suggestion, so it can be rerun after a mapping is edited.
std::vector<AssistRisk> AnalyzeInstallRisks(const TableSuggestion& s) {
  std::vector<AssistRisk> out;
  if (!s.missing_required.empty()) {
    out.push_back({"required_fields_missing", "HIGH",
                   fmt::format("필수 매핑 {}개가 아직 비어 있습니다.", s.missing_required.size()),
                   Join(s.missing_required, ", "), s.missing_required, "설치 저장 전에 필수 필드 매핑을 확정하세요."});
  }
  if (HasPlaceholderStatusValues(s.status_values)) {
    const auto& v = s.status_values;
    out.push_back(
        {"status_values_unresolved",
         "MEDIUM",
         "status_values가 실제 고객사 상태 체계로 확정되지 않았습니다.",
         fmt::format("pending={} claimed={} sent={} done={} failed={}", v.pending, v.claimed, v.sent, v.done, v.failed),
         {Get(s.field_map, "status")},
         "실제 상태 샘플을 확인해 pending/claimed/sent/done/failed를 수동 승인하세요."});
  }
  // Only these three types are checked; unresolved Kakao types don't raise this risk.
  if (IsPlaceholder(Get(s.msg_type_values, "sms")) || IsPlaceholder(Get(s.msg_type_values, "lms")) ||
      IsPlaceholder(Get(s.msg_type_values, "mms"))) {
    out.push_back({"msg_type_values_unresolved",
                   "MEDIUM",
                   "msg_type_values 일부가 플레이스홀더 상태입니다.",
                   "",
                   {Get(s.field_map, "msg_type")},
                   "고객사 타입 코드 체계를 확인해 SMS/LMS/MMS/카카오 타입을 보정하세요."});
  }
  // Either a mapped kakao_payload field or one entry in kakao_payload_map is enough to silence
  // this.
  if (LikelyKakaoProfile(s) && Trim(Get(s.field_map, "kakao_payload")).empty() && s.kakao_payload_map.empty()) {
    out.push_back({"kakao_payload_unmapped",
                   "MEDIUM",
                   "카카오 확장 payload 후보가 비어 있습니다.",
                   "",
                   {},
                   "AT/FT/브랜드메시지의 ATTACHMENT, CAROUSEL, BUSINESS_CODE, 변수 JSON 컬럼을 kakao_payload_map에 "
                   "보존하세요."});
  }
  if (!Mapped(s, "seq")) {
    out.push_back({"primary_key_unclear",
                   "HIGH",
                   "PK 또는 고유 시퀀스 컬럼을 확정하지 못했습니다.",
                   "",
                   {},
                   "중복 없이 상태 갱신 가능한 key 컬럼을 수동 지정하세요."});
  } else {
    const ColumnInfo* seq = LookupMapped(s, "seq");
    // The null test comes before the type test because a mapped name may match no column. A score
    // of 82 passes and 81 does not.
    if (GetInt(s.field_scores, "seq") < 82 || seq == nullptr || !IsNumericType(NormalizeToken(seq->data_type))) {
      out.push_back({"primary_key_unclear",
                     "MEDIUM",
                     "seq 매핑 신뢰도가 낮거나 타입이 일반적인 PK 패턴과 다릅니다.",
                     "",
                     {Get(s.field_map, "seq")},
                     "update/claim에서 고유 식별이 가능한지 실제 PK/unique 인덱스를 확인하세요."});
    }
  }
  if (const ColumnInfo* phone = LookupMapped(s, "phone")) {
    if (IsNumericType(NormalizeToken(phone->data_type))) {
      out.push_back({"phone_column_type_unusual",
                     "MEDIUM",
                     "전화번호 컬럼이 숫자형 타입입니다.",
                     "",
                     {phone->name},
                     "선행 0 손실이나 포맷 손상을 막기 위해 문자열 컬럼 여부를 확인하세요."});
    }
    // A length of 0 or less raises nothing here. This check is separate from the type check, so a
    // numeric column of length 8 yields both risks.
    if (phone->length >= 1 && phone->length <= 9) {
      out.push_back({"phone_column_length_short",
                     "MEDIUM",
                     "전화번호 컬럼 길이가 짧습니다.",
                     fmt::format("length={}", phone->length),
                     {phone->name},
                     "국번/국가코드 포함 여부를 확인하고 잘림 가능성을 점검하세요."});
    }
  }
  // The three time risks exclude each other: a stale confidence value is not reported once the
  // incremental column itself is unset.
  if (!HasTimeColumns(s)) {
    out.push_back({"time_column_missing",
                   "MEDIUM",
                   "timestamp/date 계열 컬럼이 보이지 않습니다.",
                   "",
                   {},
                   "증분 기준이나 운영 추적이 필요하면 시간 컬럼 또는 대체 기준을 명시하세요."});
  } else if (s.incremental_column.empty()) {
    out.push_back({"incremental_column_unset",
                   "MEDIUM",
                   "증분 기준으로 쓸 시간 컬럼을 확정하지 못했습니다.",
                   "",
                   {},
                   "updated_at, reg_date, sendreq_time 등 중 실제 변경 추적 컬럼을 지정하세요."});
  } else if (s.incremental_confidence == "low") {
    out.push_back({"incremental_column_low_confidence",
                   "LOW",
                   "증분 컬럼 추천 신뢰도가 낮습니다.",
                   "",
                   {s.incremental_column},
                   "최근 갱신 시점 컬럼인지 샘플 쿼리로 재확인하세요."});
  }
  if (s.low_confidence_fields.size() >= 3) {
    out.push_back({"automation_confidence_low",
                   "MEDIUM",
                   "자동 매핑 신뢰도가 전반적으로 낮습니다.",
                   Join(s.low_confidence_fields, ", "),
                   {},
                   "AI 추천 후에도 사람 검토 단계를 반드시 유지하세요."});
  }
  return out;
}

// Builds each statement only when the columns it can't do without are mapped. Values stay named
// parameters, while table and column names are written into the text.
AssistSQLDraft BuildAssistSQLDraft(const TableSuggestion& s) {
  AssistSQLDraft d;
  const std::vector<std::string> cols = OrderedSelectedColumns(s);
  const std::string st = Get(s.field_map, "status");
  const std::string q = Get(s.field_map, "seq");
  const std::string& t = s.full_name;
  d.notes.emplace_back("discovery 기반 단일 테이블 초안입니다. join/stored procedure 고객사는 AI가 덮어써야 합니다.");
  if (st.empty() || q.empty()) {
    d.notes.emplace_back("status 또는 seq 매핑이 비어 있어 claim/update SQL은 불완전할 수 있습니다.");
  }
  // Reading needs only the status column; a send time adds the due filter and seq adds the order.
  if (!cols.empty() && !st.empty()) {
    d.select_sql = fmt::format("SELECT {} FROM {} WHERE {} = :pending_status", Join(cols, ", "), t, st);
    if (!s.send_time_column.empty()) d.select_sql += fmt::format(" AND {} <= CURRENT_TIMESTAMP", s.send_time_column);
    if (!q.empty()) d.select_sql += fmt::format(" ORDER BY {} ASC", q);
    d.select_sql += " LIMIT :batch_size";
  }
  // Both writes address one row by seq. The claim also requires the pending status, so it matches
  // nothing once another worker has moved the row on.
  if (!st.empty() && !q.empty()) {
    d.claim_sql =
        fmt::format("UPDATE {} SET {} = :claimed_status WHERE {} = :pending_status AND {} = :seq", t, st, st, q);
    std::vector<std::string> sets = {st + " = :final_status"};
    for (const auto& [field, param] :
         {std::pair{"result_code", ":result_code"}, std::pair{"send_result_time", ":send_result_time"},
          std::pair{"report_recv_time", ":report_recv_time"}}) {
      // Result columns the table lacks are left out of SET, so the final status may be the only
      // assignment.
      if (Mapped(s, field)) sets.push_back(Get(s.field_map, field) + " = " + param);
    }
    d.result_update_sql = fmt::format("UPDATE {} SET {} WHERE {} = :seq", t, Join(sets, ", "), q);
  }
  // One usable statement is enough for single_table; join_required means none could be built.
  d.mode =
      d.select_sql.empty() && d.claim_sql.empty() && d.result_update_sql.empty() ? "join_required" : "single_table";
  return d;
}

// Copies everything it needs, so the request outlives the suggestion.
AIMappingAssistRequest BuildAIMappingAssistRequest(std::string_view db_type, const TableSuggestion& s) {
  AIMappingAssistRequest r;
  std::vector<std::string> focus;
  // Missing fields come first and a field on both lists appears once, at its earlier place.
  for (const auto* list : {&s.missing_required, &s.low_confidence_fields}) {
    for (const auto& f : *list) {
      if (std::find(focus.begin(), focus.end(), f) == focus.end()) focus.push_back(f);
    }
  }
  r.version = "v1";
  r.goal = "install_mapping_review";
  r.db_type = Lower(Trim(db_type));
  r.table = s.full_name;
  r.summary = BuildAssistSummary(s, focus);
  r.table_archetypes = BuildTableArchetypes(s);
  r.standard_fields = BuildAssistFields(s);
  r.kakao_payload_map = s.kakao_payload_map;
  r.incremental.selected_column = s.incremental_column;
  r.incremental.score = s.incremental_score;
  r.incremental.confidence = s.incremental_confidence;
  r.incremental.reason = s.incremental_reason;
  // Incremental candidates share the map with the standard fields under a reserved key. At most
  // three are passed on, and the bound keeps a shorter list from being overrun.
  if (auto it = s.field_candidates.find(std::string(kIncrementalKey)); it != s.field_candidates.end()) {
    const auto& list = it->second;
    r.incremental.alternatives.assign(list.begin(), list.begin() + std::min<size_t>(3, list.size()));
  }
  r.policy.state_policy = s.state_policy;
  r.policy.result_policy = s.result_policy;
  r.policy.reason = PolicyReason(s.state_policy.mode);
  r.custom_fields = BuildCustomFields(s);
  r.risks = AnalyzeInstallRisks(s);
  r.sql_draft = BuildAssistSQLDraft(s);
  return r;
}

void WriteSQLDraft(base::JSONWriter& w, const AssistSQLDraft& d) {
  w.BeginObject()
      .Field("mode", d.mode)
      .FieldOmitEmpty("select_sql", d.select_sql)
      .FieldOmitEmpty("claim_sql", d.claim_sql)
      .FieldOmitEmpty("result_update_sql", d.result_update_sql)
      .FieldOmitEmpty("notes", d.notes)
      .EndObject();
}

// Member order and omission rules are part of the format, which the golden test compares byte for
// byte. Lists in the summary vanish when empty, while the archetypes and standard fields are
// written regardless.
base::Result<std::string> EncodeAIMappingAssistRequest(const AIMappingAssistRequest& r) {
  base::JSONWriter w;
  w.BeginObject().Field("version", r.version).Field("goal", r.goal).Field("db_type", r.db_type).Field("table", r.table);
  const auto& sm = r.summary;
  w.Key("summary")
      .BeginObject()
      .Field("required_coverage", sm.required_coverage)
      .Field("required_total", sm.required_total)
      .Field("review_required", sm.review_required)
      .Field("overall_confidence", sm.overall_confidence)
      .FieldOmitEmpty("focus_fields", sm.focus_fields)
      .FieldOmitEmpty("missing_required", sm.missing_required)
      .FieldOmitEmpty("low_confidence_fields", sm.low_confidence_fields)
      .EndObject();
  w.Key("table_archetypes").ArrayOf(r.table_archetypes, WriteArchetype);
  w.Key("standard_fields").ArrayOf(r.standard_fields, WriteStandardField);
  if (!r.kakao_payload_map.empty()) {
    w.Key("kakao_payload_map");
    WriteStringMap(w, r.kakao_payload_map);
  }
  // The object is written even when no column was chosen, and then comes out as {}.
  const auto& inc = r.incremental;
  w.Key("incremental")
      .BeginObject()
      .FieldOmitEmpty("selected_column", inc.selected_column)
      .FieldOmitEmpty("score", inc.score)
      .FieldOmitEmpty("confidence", inc.confidence)
      .FieldOmitEmpty("reason", inc.reason);
  WriteCandidatesOmitEmpty(w, "alternatives", inc.alternatives);
  w.EndObject();
  // The two policy writers each supply the value for the key just written, so every Key call must
  // stay directly before its writer.
  w.Key("policy").BeginObject().Key("state_policy");
  WriteStatePolicy(w, r.policy.state_policy);
  w.Key("result_policy");
  WriteResultPolicy(w, r.policy.result_policy);
  w.FieldOmitEmpty("reason", r.policy.reason).EndObject();
  if (!r.custom_fields.empty()) w.Key("custom_fields").ArrayOf(r.custom_fields, WriteCustomField);
  if (!r.risks.empty()) w.Key("risks").ArrayOf(r.risks, WriteRisk);
  w.Key("sql_draft");
  WriteSQLDraft(w, r.sql_draft);
  w.EndObject();
  // Finish hands back a Result, so callers must check it before using the text.
  return w.Finish();
}

}  // namespace agentx::onboarding
