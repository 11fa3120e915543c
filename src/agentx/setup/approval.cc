/*
 * Prints a proposed table mapping for approval and lets the operator correct it by question and
 * answer. The Print functions only read the TableSuggestion; the Edit functions change it in place
 * through a Prompter. Each editor ends with RefreshOnboardReviewState, so the missing fields and
 * the review flag agree with the edits when the screen is printed again. Low-confidence entries
 * are not recomputed there: the editor that settles one has to remove it.
 */
#include "agentx/setup/approval.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "agentx/config/config.h"
#include "agentx/dbutil/unicode_case.h"
#include "agentx/onboarding/discover.h"
#include "agentx/onboarding/tokens.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::setup {
namespace {

using onboarding::PadRight;
using onboarding::StringMap;
using onboarding::TableSuggestion;

// The same six fields as kReviewRequired in another order: this one sets the order on the screen,
// the other the order of names in missing_required. A change to the set has to be made in both,
// and in the "/6" of the coverage line.
constexpr std::string_view kScreenRequired[] = {"phone", "callback", "message", "msg_type", "seq", "status"};
constexpr std::string_view kReviewRequired[] = {"seq", "status", "msg_type", "phone", "callback", "message"};
constexpr std::string_view kPreviewFields[] = {"seq",     "phone", "callback", "msg_type",     "status",
                                               "message", "title", "bill_id",  "kakao_payload"};
constexpr std::string_view kManualConfidence = "manual";
constexpr std::string_view kManualReason = "고객사 승인자 수동 수정";

// A missing key and an empty value look the same to the caller, and the lookup does not insert the
// key.
std::string ValueOr(const StringMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

bool IsScreenRequired(std::string_view field) {
  return std::find(std::begin(kScreenRequired), std::end(kScreenRequired), field) != std::end(kScreenRequired);
}

void Remove(std::vector<std::string>& list, std::string_view v) {
  list.erase(std::remove(list.begin(), list.end(), v), list.end());
}

// Captures the column list as text, because Prompter::Print is given a string and not a stream.
std::string Columns(const TableSuggestion& s) {
  std::ostringstream out;
  PrintOnboardColumns(out, s);
  return out.str();
}

}  // namespace

void PrintOnboardField(std::ostream& out, const std::string& field, bool required, const TableSuggestion& s) {
  const std::string tag = required ? "필수" : "옵션";
  const std::string column = ValueOr(s.field_map, field);
  // An unmapped field ends here, so any confidence or score still stored for it is not shown.
  if (column.empty()) {
    out << fmt::format("  [{}] {} -> ???\n", tag, PadRight(field, 18));
    return;
  }
  std::string confidence = ValueOr(s.field_confidence, field);
  // Without a recorded confidence, a positive score prints as "score"; with neither, nothing
  // follows "confidence=".
  if (confidence.empty()) {
    auto it = s.field_scores.find(field);
    if (it != s.field_scores.end() && it->second > 0) confidence = "score";
  }
  out << fmt::format("  [{}] {} -> {} confidence={}", tag, PadRight(field, 18), PadRight(column, 24), confidence);
  // Samples are keyed by the customer's column, not by the standard field. At most three are
  // shown, and the min keeps the range inside a shorter list.
  if (auto it = s.samples.find(column); it != s.samples.end()) {
    std::vector<std::string> first(it->second.begin(), it->second.begin() + std::min<size_t>(3, it->second.size()));
    out << " sample=" << onboarding::Join(first, ", ");
  }
  out << "\n";
}

void PrintOnboardPreviewRows(std::ostream& out, const TableSuggestion& s) {
  if (s.preview_rows.empty()) {
    out << "\n샘플 row 미리보기: 조회 결과 없음 또는 pending 데이터 없음\n";
    return;
  }
  std::vector<std::string> columns;
  std::set<std::string> seen;
  for (std::string_view field : kPreviewFields) {
    const std::string column(base::TrimSpace(ValueOr(s.field_map, field)));
    // Two fields may share one column. Comparing in upper case shows it once: with phone on "TEL"
    // and callback on "tel", only "TEL" is kept, because phone comes first in kPreviewFields.
    if (column.empty() || !seen.insert(dbutil::ToUpperUnicode(column)).second) continue;
    columns.push_back(column);
  }
  if (columns.empty()) return;
  out << "\n샘플 row 미리보기(전화번호 마스킹, 메시지 축약):\n";
  for (size_t i = 0; i < s.preview_rows.size(); ++i) {
    const StringMap& row = s.preview_rows[i];
    std::vector<std::string> parts;
    for (const auto& column : columns) {
      if (auto it = row.find(column); it != row.end()) parts.push_back(column + "=" + it->second);
    }
    // The number is the row's position, so a row without any of the columns leaves a gap: #1 may
    // be followed by #3.
    if (!parts.empty()) out << fmt::format("  #{} {}\n", i + 1, onboarding::Join(parts, " | "));
  }
}

void PrintOnboardColumns(std::ostream& out, const TableSuggestion& s) {
  if (s.columns.empty()) return;
  std::vector<std::string> names;
  // The suggestion is const, so the names are copied out before they are sorted.
  for (const auto& c : s.columns) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  out << "사용 가능한 컬럼:\n  " << onboarding::Join(names, ", ") << "\n";
}

void PrintOnboardApproval(std::ostream& out, const TableSuggestion& s) {
  out << "\n=== 자동 매핑 승인 화면 ===\n";
  out << fmt::format("테이블: {}\n필수 커버리지: {}/6\n", s.full_name, s.coverage);
  out << "탐색 모드: READ ONLY (SELECT only)\n";
  // Shows the stored flag without recomputing it. Code that changes the mapping by other means
  // than the editors has to call RefreshOnboardReviewState before printing.
  out << (s.review_required ? "상태: 검토 필요\n" : "상태: 승인 가능\n");
  out << "\n필수 필드:\n";
  for (std::string_view f : kScreenRequired) PrintOnboardField(out, std::string(f), true, s);
  out << "\n선택 필드:\n";
  // Required fields were printed above, mapped or not. Optional ones come from the map itself, so
  // an optional field without an entry does not appear at all.
  for (const auto& [field, column] : s.field_map) {
    if (!IsScreenRequired(field)) PrintOnboardField(out, field, false, s);
  }
  if (!s.send_time_column.empty()) {
    out << fmt::format("  {} -> {} confidence={}\n", PadRight("send_time_column", 20), PadRight(s.send_time_column, 24),
                       s.send_time_confidence);
  }
  if (!s.missing_required.empty() || !s.low_confidence_fields.empty() || s.review_required) {
    out << "\n위험/검토 필드:\n";
    if (!s.missing_required.empty()) out << "  - 필수 누락: " << onboarding::Join(s.missing_required, ", ") << "\n";
    if (!s.low_confidence_fields.empty())
      out << "  - 저신뢰: " << onboarding::Join(s.low_confidence_fields, ", ") << "\n";
    // Reached when review_required is set although both lists are empty. RefreshOnboardReviewState
    // would clear the flag in that state, so this message goes with a flag set elsewhere and not
    // refreshed since.
    if (s.missing_required.empty() && s.low_confidence_fields.empty()) {
      out << "  - 자동 후보 또는 설치 리스크 검토가 아직 필요합니다.\n";
    }
  }
  const auto& sv = s.status_values;
  out << "\n상태값:\n";
  out << fmt::format("  pending={} claimed={} sent={} done={} failed={}\n", sv.pending, sv.claimed, sv.sent, sv.done,
                     sv.failed);
  out << "\n상태/결과 정책:\n";
  out << fmt::format("  state_policy.mode={}\n", s.state_policy.mode);
  // The journal settings are printed just for these two modes, in which the journal and not the
  // customer's table guards against picking a row up twice.
  if (s.state_policy.mode == "final_result_only" || s.state_policy.mode == "external_journal") {
    out << fmt::format("  journal_path={} compact_every={}\n", s.state_policy.journal_path,
                       s.state_policy.journal_compact_every);
    out << "  고객사 DB 중간 상태는 덮어쓰지 않고 Agent journal로 중복 픽업을 막습니다.\n";
  }
  if (!s.result_policy.success_codes.empty()) {
    std::vector<std::string> codes;
    for (const auto& [code, value] : s.result_policy.success_codes) codes.push_back(code + ":" + value);
    out << "  result_policy.success_codes=" << onboarding::Join(codes, ", ") << "\n";
  }
  out << "\n메시지 타입:\n";
  for (const auto& [key, code] : s.msg_type_values) out << fmt::format("  {} -> {}\n", PadRight(key, 20), code);
  PrintOnboardPreviewRows(out, s);
}

void RefreshOnboardReviewState(TableSuggestion& s) {
  // Rebuilt from nothing on each call, so repeated calls add no duplicates and a field mapped
  // again drops out. A column of blanks counts as missing. low_confidence_fields is only read.
  s.missing_required.clear();
  for (std::string_view f : kReviewRequired) {
    if (base::TrimSpace(ValueOr(s.field_map, f)).empty()) s.missing_required.emplace_back(f);
  }
  s.review_required = !s.missing_required.empty() || !s.low_confidence_fields.empty();
}

void EditOnboardFieldMap(Prompter& p, TableSuggestion& s) {
  p.Print(Columns(s));
  p.Print("수정할 표준 필드명을 입력하세요. 빈값이면 종료, '-' 입력 시 해당 매핑 제거입니다.\n");
  // Ends on an empty field name, which is also the default, so the end of the input leaves the
  // loop. Field names are taken as typed; a name outside the standard set simply becomes another
  // entry in the map.
  for (;;) {
    const std::string field = p.ReadString("표준 필드", "");
    if (field.empty()) break;
    const std::string answer = p.ReadString(fmt::format("{} 컬럼", field), ValueOr(s.field_map, field));
    if (answer == "-") {
      // If the field is a required one, the refresh after the loop lists it as missing again.
      s.field_map.erase(field);
    } else if (!answer.empty()) {
      // An answer equal to the current column is marked as manual too, so confirming a doubtful
      // guess settles it. The low-confidence entry must be removed here, since the refresh does
      // not touch that list.
      s.field_map[field] = answer;
      s.field_confidence[field] = std::string(kManualConfidence);
      s.field_reasons[field] = std::string(kManualReason);
      s.field_scores[field] = 100;
      Remove(s.missing_required, field);
      Remove(s.low_confidence_fields, field);
    }
  }
  RefreshOnboardReviewState(s);
}

void EditOnboardStatusValues(Prompter& p, TableSuggestion& s) {
  p.Print("기존 Dorvan형 테이블 전환 시에는 성공/실패 모두 결과수신완료 상태값이 4일 수 있습니다.\n");
  auto& sv = s.status_values;
  // Each question offers the current value as its default, so the end of the input leaves all five
  // as they were.
  sv.pending = p.ReadString("pending", sv.pending);
  sv.claimed = p.ReadString("claimed", sv.claimed);
  sv.sent = p.ReadString("sent", sv.sent);
  sv.done = p.ReadString("done", sv.done);
  sv.failed = p.ReadString("failed", sv.failed);
  // The list holds names of whole value groups besides field names. Going through the questions
  // counts as a review of the group, even if no value changed.
  Remove(s.low_confidence_fields, "status_values");
  RefreshOnboardReviewState(s);
}

void EditOnboardMsgTypeValues(Prompter& p, TableSuggestion& s) {
  for (std::string_view key : config::kStandardMsgTypeKeys) {
    const std::string k(key);
    // Each standard key is stored, even with an empty code, so the screen lists all of them
    // afterwards. Keys outside the standard set keep their values.
    s.msg_type_values[k] = p.ReadString(k, ValueOr(s.msg_type_values, k));
  }
  Remove(s.low_confidence_fields, "msg_type_values");
  RefreshOnboardReviewState(s);
}

void EditOnboardSendTimeColumn(Prompter& p, TableSuggestion& s) {
  p.Print(Columns(s));
  const std::string column(base::TrimSpace(p.ReadString("send_time_column (빈값=미사용)", s.send_time_column)));
  // An empty answer switches the column off. The old confidence and reason stay behind, but the
  // screen prints that line only when a column is set.
  s.send_time_column = column;
  if (!column.empty()) {
    s.send_time_confidence = std::string(kManualConfidence);
    s.send_time_reason = std::string(kManualReason);
  }
  RefreshOnboardReviewState(s);
}

void EditOnboardKakaoPayloadMap(Prompter& p, TableSuggestion& s) {
  p.Print(Columns(s));
  p.Print("카카오 원문 payload key와 고객사 컬럼을 입력하세요. 빈 key면 종료, '-' 입력 시 해당 key 제거입니다.\n");
  // This map carries no confidence or score, and the refresh does not look at it, so these edits
  // alone cannot change whether a review is needed.
  for (;;) {
    const std::string key = p.ReadString("payload key", "");
    if (key.empty()) break;
    const std::string answer = p.ReadString(fmt::format("{} 컬럼", key), ValueOr(s.kakao_payload_map, key));
    if (answer == "-") {
      s.kakao_payload_map.erase(key);
    } else if (!answer.empty()) {
      s.kakao_payload_map[key] = answer;
    }
  }
  RefreshOnboardReviewState(s);
}

void EditOnboardMapping(Prompter& p, TableSuggestion& s) {
  for (;;) {
    p.Print(
        "\n수정 메뉴\n  1. field_map 수정\n  2. status_values 수정\n  3. msg_type_values 수정\n"
        "  4. send_time_column 수정\n  5. kakao_payload_map 수정\n  6. 수정 종료\n");
    // A break leaves only the switch and shows the menu again. Any number other than 1 to 5
    // returns, and so does the default 6, which is what the end of the input yields.
    switch (p.ReadInt("메뉴 번호", 6)) {
      case 1:
        EditOnboardFieldMap(p, s);
        break;
      case 2:
        EditOnboardStatusValues(p, s);
        break;
      case 3:
        EditOnboardMsgTypeValues(p, s);
        break;
      case 4:
        EditOnboardSendTimeColumn(p, s);
        break;
      case 5:
        EditOnboardKakaoPayloadMap(p, s);
        break;
      default:
        return;
    }
  }
}

}  // namespace agentx::setup
