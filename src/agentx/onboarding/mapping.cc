/*
 * Scores the columns of a table against each standard field and assembles one suggestion from the
 * results. ScoreColumn joins name likeness with a type bonus, BuildCandidateMap keeps the best
 * columns per key, and AnalyzeTable walks the fields in order, giving each its best column not yet
 * taken. The field map then selects the samples from which codes are inferred; legacy fills and
 * policies follow in that order, as each reads what came before. Review flags and notes are
 * settled last, after the legacy step has had its chance to withdraw some.
 */
#include "agentx/onboarding/mapping.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agentx/onboarding/fields.h"
#include "agentx/onboarding/inference.h"
#include "agentx/onboarding/tokens.h"

namespace agentx::onboarding {
namespace {

// Optional fields need more than required ones, so a weak match leaves an optional field unmapped,
// while a required field takes it and, below 82, is listed for review.
constexpr int kRequiredThreshold = 58;
constexpr int kOptionalThreshold = 70;
constexpr int kLowConfidenceBelow = 82;
// A time type alone brings 14 points, far short of this or the next limit, so the name has to
// contribute as well.
constexpr int kSendTimeThreshold = 70;
constexpr int kIncrementalThreshold = 64;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because the subtraction is unsigned and would wrap for a shorter `s`.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Expects the best candidate first, as BuildCandidateMap leaves the list. Names are compared in
// upper case, so columns differing only in case count as one. The pointer lasts only while the
// list is unchanged.
const FieldCandidate* SelectCandidate(const std::vector<FieldCandidate>& candidates,
                                      const std::set<std::string>& used) {
  for (const auto& c : candidates) {
    if (!used.contains(Upper(c.column))) return &c;
  }
  return nullptr;
}

void MappingAddOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

void MappingRemove(std::vector<std::string>& list, const std::string& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

// The type must already be normalised, as both callers here do. Keys not named below get no points
// for any type.
int TypeBonus(std::string_view key, std::string_view t) {
  if (key == "seq") return IsNumericType(t) ? 12 : 0;
  if (key == "phone" || key == "callback") return IsTextType(t) ? 8 : 0;
  if (key == "title" || key == "message" || key == "kakao_alt_msg" || key == "kakao_payload") {
    return IsTextType(t) ? 14 : 0;
  }
  if (key == "status" || key == "msg_type" || key == "result_code") {
    return IsTextType(t) || IsNumericType(t) ? 9 : 0;
  }
  if (key == "send_result_time" || key == "report_recv_time" || key == kSendTimeKey || key == kIncrementalKey) {
    return IsTimeType(t) ? 14 : 0;
  }
  return 0;
}

// Keeps the best total over all aliases; on a tie the earlier alias stays, because the comparison
// is strict.
ColumnScore ScoreColumn(std::string_view key, const ColumnInfo& column) {
  const std::string name = NormalizeToken(column.name);
  const std::string type = NormalizeToken(column.data_type);
  const int bonus = TypeBonus(key, type);
  ColumnScore best{0, "none"};
  for (std::string_view raw : StandardFieldAliases(key)) {
    const std::string alias = NormalizeToken(raw);
    int points = 0;
    std::string kind;
    if (name == alias) {
      points = 100, kind = "exact";
    } else if (EndsWith(name, alias) || StartsWith(name, alias)) {
      // Only a name that begins or ends with the alias counts as an edge. A name that is merely
      // part of a longer alias falls to the next branch and gets 76.
      points = 88, kind = "edge";
    } else if (Contains(name, alias) || Contains(alias, name)) {
      points = 76, kind = "contains";
    } else {
      points = TokenOverlapScore(name, alias), kind = "tokens";
    }
    // The bonus counts even when the name shares nothing with an alias: a DATETIME column BATCH_AT
    // gets 0 + 14 for the send time.
    if (points + bonus > best.score) best = {points + bonus, kind};
  }
  // Steers a status code column towards result_code: STATUS_CODE as varchar scores 88 + 9 - 10 =
  // 87 for status, against 100 + 9 = 109 for result_code.
  if (key == "status" && Contains(name, "statuscode")) best.score -= 10;
  // Among equal alias matches this puts change times above creation times, and those above send
  // times. At most one branch applies, and it also lifts a column that matched nothing, so a
  // positive score can come with the kind "none".
  if (key == kIncrementalKey) {
    if (ContainsAny(name, {"updated", "modified", "lastupdate"})) {
      best.score += 12;
    } else if (ContainsAny(name, {"created", "regdate", "insdate"})) {
      best.score += 8;
    } else if (ContainsAny(name, {"sendreq", "sendtime"})) {
      best.score += 2;
    }
  }
  best.score = std::max(best.score, 0);
  return best;
}

// The parts need not add up, since the score includes ScoreColumn's adjustments: an edge match
// with type_bonus=9 can read score=87.
std::string CandidateReason(std::string_view kind, int bonus, int score) {
  std::string out = fmt::format("alias={}", kind);
  if (bonus > 0) out += fmt::format(", type_bonus={}", bonus);
  out += fmt::format(", score={}", score);
  return out;
}

std::map<std::string, std::vector<FieldCandidate>> BuildCandidateMap(const std::vector<ColumnInfo>& columns) {
  std::map<std::string, std::vector<FieldCandidate>> out;
  for (std::string_view key : ScoredKeys()) {
    std::vector<FieldCandidate> list;
    for (const auto& col : columns) {
      ColumnScore s = ScoreColumn(key, col);
      if (s.score <= 0) continue;
      int bonus = TypeBonus(key, NormalizeToken(col.data_type));
      list.push_back({col.name, s.score, ConfidenceFor(s.score, 95, 80), CandidateReason(s.kind, bonus, s.score)});
    }
    // Breaking ties by name keeps the ranking independent of the order in which differently named
    // columns arrive.
    std::stable_sort(list.begin(), list.end(), [](const FieldCandidate& a, const FieldCandidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.column < b.column;
    });
    // AnalyzeTable sees no more than these four. If earlier fields have taken them all, the field
    // stays unmapped.
    if (list.size() > 4) list.resize(4);
    out[std::string(key)] = std::move(list);
  }
  return out;
}

// A keyword counts once however often it occurs. The name tb_kakao_send holds send and kakao,
// which gives 48.
int TableKeywordScore(std::string_view table_name) {
  const std::string t = NormalizeToken(table_name);
  int score = 0;
  for (std::string_view kw :
       {"sms", "msg", "send", "queue", "alim", "friend", "brand", "kakao", "imc", "tran", "mms", "lms"}) {
    if (Contains(t, kw)) score += 24;
  }
  return score;
}

TableSuggestion AnalyzeTable(std::string_view db_type, std::string_view schema, std::string_view name,
                             const std::vector<ColumnInfo>& columns, const SampleMap* samples) {
  TableSuggestion s;
  s.table = {std::string(schema), std::string(name)};
  s.full_name = s.table.FullName(Lower(db_type));
  s.columns = columns;
  s.field_candidates = BuildCandidateMap(columns);

  std::set<std::string> used;
  int mapped_required = 0;
  int score_sum = 0;
  // Field order decides contested columns: an earlier field keeps its column even if a later one
  // scores higher on it. The candidate is the best one still free in the list, so when it misses
  // the threshold, the rest would too.
  for (std::string_view f : StandardFields()) {
    const bool required = IsRequiredField(f);
    const std::string field(f);
    const FieldCandidate* c = SelectCandidate(s.field_candidates[field], used);
    if (c == nullptr || c->score < (required ? kRequiredThreshold : kOptionalThreshold)) continue;
    s.field_map[field] = c->column;
    s.field_scores[field] = c->score;
    s.field_confidence[field] = c->confidence;
    s.field_reasons[field] = c->reason;
    used.insert(Upper(c->column));
    score_sum += c->score;
    if (required) {
      ++mapped_required;
      if (c->score < kLowConfidenceBelow) MappingAddOnce(s.low_confidence_fields, field);
    }
  }

  // The send-time column may not reuse a mapped column, but it takes none
  // away either.
  if (const FieldCandidate* c = SelectCandidate(s.field_candidates[std::string(kSendTimeKey)], used);
      c != nullptr && c->score >= kSendTimeThreshold) {
    s.send_time_column = c->column;
    s.send_time_score = c->score;
    s.send_time_confidence = c->confidence;
    s.send_time_reason = c->reason;
  }
  // The incremental column may be any column, mapped or not.
  if (const auto& list = s.field_candidates[std::string(kIncrementalKey)];
      !list.empty() && list.front().score >= kIncrementalThreshold) {
    s.incremental_column = list.front().column;
    s.incremental_score = list.front().score;
    s.incremental_confidence = list.front().confidence;
    s.incremental_reason = list.front().reason;
  }

  for (std::string_view f : RequiredStandardFields()) {
    if (!s.field_map.contains(std::string(f))) s.missing_required.emplace_back(f);
  }

  static const std::vector<std::string> kNoSamples;
  // Gives an empty list when there are no samples, the field is unmapped or its column was not
  // sampled. It returns a reference, hence the static empty vector.
  auto samples_of = [&](const std::string& field) -> const std::vector<std::string>& {
    auto it = s.field_map.find(field);
    if (samples == nullptr || it == s.field_map.end()) return kNoSamples;
    auto sit = samples->find(it->second);
    return sit == samples->end() ? kNoSamples : sit->second;
  };
  const SampleMap empty_samples;
  const SampleMap& all_samples = samples ? *samples : empty_samples;

  auto [status_values, status_note] = InferStatusValues(samples_of("status"));
  auto [type_values, type_note] = InferMsgTypeValues(samples_of("msg_type"));
  s.status_values = status_values;
  s.msg_type_values = type_values;
  // Runs after both inferences so that codes seen in the samples are kept, and before the
  // policies, which compare the filled status values.
  std::vector<std::string> legacy_notes =
      ApplyLegacySchemaProfiles(schema, name, s.field_map, all_samples, s.status_values, s.msg_type_values);
  RuntimePolicies policies = InferRuntimePolicies(s.field_map, all_samples, s.status_values);
  s.state_policy = policies.state;
  s.result_policy = policies.result;
  s.kakao_payload_map = InferKakaoPayloadMap(columns);

  if (!status_note.empty()) MappingAddOnce(s.low_confidence_fields, "status_values");
  // The status note was written before the legacy fill and may name gaps closed since. Done equal
  // to failed on this layout means one shared final code, so flag and note are both withdrawn.
  if (IsLegacyDorvanSchema(schema, name, s.field_map) && !s.status_values.done.empty() &&
      s.status_values.done == s.status_values.failed) {
    MappingRemove(s.low_confidence_fields, "status_values");
    status_note.clear();
  }
  if (!type_note.empty()) MappingAddOnce(s.low_confidence_fields, "msg_type_values");
  // Looks at the codes after the legacy fill, so kinds settled there no longer ask for review
  // either.
  if (HasResolvedMsgTypes(s.msg_type_values, {"sms", "lms", "mms"})) {
    MappingRemove(s.low_confidence_fields, "msg_type_values");
    type_note.clear();
  }

  // The tests compare the notes as a whole list, so their order is part of the result.
  if (!s.missing_required.empty())
    s.notes.push_back(fmt::format("필수 필드 {}개 매핑 검토 필요", s.missing_required.size()));
  if (!s.low_confidence_fields.empty()) s.notes.push_back("검토 필요 필드: " + Join(s.low_confidence_fields, ", "));
  if (!status_note.empty()) s.notes.push_back(status_note);
  if (!type_note.empty()) s.notes.push_back(type_note);
  for (auto& n : legacy_notes) s.notes.push_back(n);
  if (!s.send_time_column.empty()) s.notes.push_back("예약발송 후보 컬럼: " + s.send_time_column);
  if (!s.incremental_column.empty()) s.notes.push_back("증분 후보 컬럼: " + s.incremental_column);
  if (!policies.note.empty()) s.notes.push_back(policies.note);
  if (!s.kakao_payload_map.empty()) {
    s.notes.push_back(
        fmt::format("카카오 원문 payload 후보 {}개 감지: kakao_payload_map에 보존합니다", s.kakao_payload_map.size()));
  }

  s.coverage = mapped_required;
  // A mapped required field adds 120 + 8 and a twentieth of its score, an optional one only the
  // last two. The divisions drop remainders.
  s.score = 120 * mapped_required + TableKeywordScore(name) + 8 * static_cast<int>(s.field_map.size()) +
            score_sum / 20 + s.send_time_score / 4;
  // Must follow the withdrawals above, or a settled table would still ask for review.
  s.review_required = !s.missing_required.empty() || !s.low_confidence_fields.empty();
  if (samples != nullptr) s.samples = *samples;
  return s;
}

}  // namespace agentx::onboarding
