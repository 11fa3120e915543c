// The onboarding approval screen, its editors and the blocking rules,
// driven through the Prompter as an operator would answer.
#include "agentx/setup/approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agentx/setup/onboard.h"

namespace agentx::setup {
namespace {

using onboarding::TableSuggestion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Exercises the approval screen, the edit menu and the approval rules on plain TableSuggestion
// values, without a database. Most tests start from Mapped(), a suggestion with the required
// fields mapped and nothing left open, and spoil only the parts they are about. Editor tests hand
// scripted answers to an Operator; every prompt takes one line, so the script must follow the
// order of the questions exactly. Outcomes are checked in the changed suggestion, in the dialogue
// text, or on a freshly printed screen.
TableSuggestion Mapped() {
  TableSuggestion s;
  s.table = {"", "msg_queue"};
  s.full_name = "msg_queue";
  s.columns = {{"id", "bigint", 0, false},
               {"status", "varchar", 0, false},
               {"msg_type", "varchar", 0, false},
               {"phone_no", "varchar", 0, false},
               {"callback", "varchar", 0, false},
               {"message", "text", 0, false},
               {"reserve_time", "datetime", 0, false}};
  s.coverage = 6;
  s.field_map = {{"seq", "id"},         {"status", "status"},     {"msg_type", "msg_type"},
                 {"phone", "phone_no"}, {"callback", "callback"}, {"message", "message"},
                 {"title", "message"}};
  // "title" has a score but no confidence, so the screen prints confidence=score; "callback" has
  // neither and prints an empty confidence.
  s.field_scores = {{"seq", 112}, {"phone", 108}, {"title", 40}};
  s.field_confidence = {{"seq", "high"}, {"phone", "high"}};
  s.status_values = {"READY", "PROC", "SENT", "DONE", "FAIL"};
  s.msg_type_values = {{"sms", "SMS"}, {"lms", "LMS"}};
  s.state_policy.mode = "transition_column";
  s.result_policy.success_codes = {{"0000", "done"}, {"1000", "done"}};
  // Five samples are given and the screen is expected to show the first three.
  s.samples = {{"status", {"READY", "PROC", "SENT", "DONE", "FAIL"}}};
  // The second row's key "ID" differs in case from the mapped column "id", so nothing of it is
  // printed. The third row still appears as #3, because numbering follows the row's position.
  s.preview_rows = {
      {{"id", "1"}, {"phone_no", "01*******78"}, {"message", "[text 2 chars] hi"}}, {{"ID", "2"}}, {{"id", "3"}}};
  return s;
}

std::string Screen(const TableSuggestion& s) {
  std::ostringstream out;
  PrintOnboardApproval(out, s);
  return out.str();
}

TEST(ApprovalScreen, WholeScreenOfAMappedTable) {
  TableSuggestion s = Mapped();
  s.send_time_column = "reserve_time";
  s.send_time_confidence = "medium";
  // The full text pins order and padding too: lms comes before sms although the fixture lists sms
  // first.
  EXPECT_EQ(Screen(s),
            "\n=== 자동 매핑 승인 화면 ===\n"
            "테이블: msg_queue\n필수 커버리지: 6/6\n탐색 모드: READ ONLY (SELECT only)\n상태: 승인 가능\n"
            "\n필수 필드:\n"
            "  [필수] phone              -> phone_no                 confidence=high\n"
            "  [필수] callback           -> callback                 confidence=\n"
            "  [필수] message            -> message                  confidence=\n"
            "  [필수] msg_type           -> msg_type                 confidence=\n"
            "  [필수] seq                -> id                       confidence=high\n"
            "  [필수] status             -> status                   confidence= sample=READY, PROC, SENT\n"
            "\n선택 필드:\n"
            "  [옵션] title              -> message                  confidence=score\n"
            "  send_time_column     -> reserve_time             confidence=medium\n"
            "\n상태값:\n  pending=READY claimed=PROC sent=SENT done=DONE failed=FAIL\n"
            "\n상태/결과 정책:\n  state_policy.mode=transition_column\n"
            "  result_policy.success_codes=0000:done, 1000:done\n"
            "\n메시지 타입:\n  lms                  -> LMS\n  sms                  -> SMS\n"
            "\n샘플 row 미리보기(전화번호 마스킹, 메시지 축약):\n"
            "  #1 id=1 | phone_no=01*******78 | message=[text 2 chars] hi\n"
            "  #3 id=3\n");
}

// Named causes replace the general review hint: with "phone" missing the hint must not appear,
// while a bare review flag shows only the hint. Without the flag the whole risk section is gone.
TEST(ApprovalScreen, ReviewStatesJournalModeAndEmptyPreview) {
  const struct {
    std::vector<std::string> missing, low;
    bool review;
    std::vector<std::string> want_lines, unwanted;
  } cases[] = {
      {{"phone"},
       {"status_values"},
       true,
       {"상태: 검토 필요", "위험/검토 필드:", "  - 필수 누락: phone", "  - 저신뢰: status_values"},
       {"자동 후보 또는"}},
      {{}, {}, true, {"  - 자동 후보 또는 설치 리스크 검토가 아직 필요합니다."}, {"필수 누락", "저신뢰"}},
      {{}, {}, false, {"상태: 승인 가능"}, {"위험/검토 필드:"}},
  };
  for (const auto& c : cases) {
    TableSuggestion s = Mapped();
    s.missing_required = c.missing;
    s.low_confidence_fields = c.low;
    s.review_required = c.review;
    s.preview_rows.clear();
    s.state_policy = {"external_journal", "data/j.jsonl", 500};
    const std::string screen = Screen(s);
    // The added line feeds make each wanted text match a complete line, not part of a longer one.
    for (const auto& l : c.want_lines) EXPECT_THAT(screen, HasSubstr("\n" + l + "\n"));
    for (const auto& u : c.unwanted) EXPECT_THAT(screen, Not(HasSubstr(u)));
    EXPECT_THAT(screen, HasSubstr("  journal_path=data/j.jsonl compact_every=500\n  고객사 DB 중간 상태는"));
    EXPECT_THAT(screen, HasSubstr("\n\n샘플 row 미리보기: 조회 결과 없음 또는 pending 데이터 없음\n"));
  }
}

// The Prompter keeps references to both streams, so they are declared before it: they are built
// first and destroyed last.
struct Operator {
  explicit Operator(std::string answers) : in(std::move(answers)), p(in, out) {}
  std::istringstream in;
  std::ostringstream out;
  Prompter p;
};

TEST(ApprovalEditors, FieldMapEditorRemovesAddsAndConfirms) {
  TableSuggestion s = Mapped();
  s.low_confidence_fields = {"title"};
  s.review_required = true;
  // Menu 1: phone removed, memo added, title confirmed with Enter; then
  // leave the menu with "x".
  Operator op("1\nphone\n-\nmemo\nnote_col\ntitle\n\n\nx\n");
  EditOnboardMapping(op.p, s);
  EXPECT_FALSE(s.field_map.contains("phone"));
  EXPECT_EQ(s.field_map.at("memo"), "note_col");
  EXPECT_EQ(s.field_confidence.at("memo"), "manual");
  EXPECT_EQ(s.field_reasons.at("memo"), "고객사 승인자 수동 수정");
  // Pressing Enter on the offered column counts as approval: the score goes from 40 to 100 and
  // "title" leaves the low-confidence list.
  EXPECT_EQ(s.field_scores.at("title"), 100);
  EXPECT_TRUE(s.low_confidence_fields.empty());
  // Removing a required field makes it missing, which keeps the review flag set even though no
  // doubtful field is left.
  EXPECT_THAT(s.missing_required, ElementsAre("phone"));
  EXPECT_TRUE(s.review_required);
  EXPECT_THAT(op.out.str(), HasSubstr("사용 가능한 컬럼:\n  callback, id, message, msg_type, phone_no, "
                                      "reserve_time, status\n수정할 표준 필드명을 입력하세요."));
  EXPECT_THAT(op.out.str(), HasSubstr("  phone 컬럼 [phone_no]: "));
  const std::string screen = Screen(s);
  EXPECT_THAT(screen, HasSubstr("  [필수] phone              -> ???\n"));
  EXPECT_THAT(screen, HasSubstr("  [옵션] memo               -> note_col                 confidence=manual\n"));
}

TEST(ApprovalEditors, StatusMsgTypeSendTimeAndPayloadEditors) {
  TableSuggestion s = Mapped();
  s.msg_type_values.clear();
  s.low_confidence_fields = {"status_values", "msg_type_values"};
  // Entry 2 asks for five states: three blanks keep READY, PROC and SENT, then "4" answers done
  // and failed. Entry 3 takes "S" for sms and nine blanks. Entry 4 sets the send time, whose
  // trailing space is trimmed. Entry 5 adds "button", removes it with "-" and ends on a blank. "9"
  // is no menu entry and leaves the menu.
  Operator op("2\n\n\n\n4\n4\n3\nS\n\n\n\n\n\n\n\n\n\n4\nreserve_time \n5\nbutton\nbtn_col\nbutton\n-\n\n9\n");
  EditOnboardMapping(op.p, s);
  EXPECT_EQ(s.status_values.done, "4");
  EXPECT_EQ(s.status_values.failed, "4");
  EXPECT_EQ(s.status_values.pending, "READY");
  // Unanswered types are stored with an empty code rather than left out, which is why the rules
  // below still block.
  EXPECT_EQ(s.msg_type_values.size(), 10u);
  EXPECT_EQ(s.msg_type_values.at("sms"), "S");
  EXPECT_EQ(s.msg_type_values.at("kakao_brand_free"), "");
  EXPECT_TRUE(s.low_confidence_fields.empty());
  EXPECT_EQ(s.send_time_column, "reserve_time");
  EXPECT_EQ(s.send_time_confidence, "manual");
  EXPECT_TRUE(s.kakao_payload_map.empty());
  EXPECT_FALSE(s.review_required);
  EXPECT_THAT(op.out.str(), HasSubstr("기존 Dorvan형 테이블 전환 시에는"));
  // Nine empty codes give a single message.
  EXPECT_THAT(OnboardBlockingIssues(s), ElementsAre("msg_type_values에 미확정 placeholder가 있습니다"));
}

TEST(ApprovalEditors, MenuEndsAtEndOfInputAndRefreshClearsReview) {
  TableSuggestion s = Mapped();
  s.review_required = true;  // the analysis asked for review; nothing is missing or doubtful
  Operator op("");
  EditOnboardMapping(op.p, s);
  // Both the missing and the doubtful lists are empty here, so the flag must be clear after the
  // refresh.
  RefreshOnboardReviewState(s);
  EXPECT_FALSE(s.review_required);
  EXPECT_THAT(Screen(s), HasSubstr("\n상태: 승인 가능\n"));
  EXPECT_THAT(op.out.str(), HasSubstr("  6. 수정 종료\n  메뉴 번호 [6]: "));
}

TEST(OnboardRules, BlockingIssuesInOrderEachOnce) {
  TableSuggestion s;
  s.missing_required = {"phone", "message"};
  s.low_confidence_fields = {"seq"};
  s.review_required = true;
  // "status" is present but blank and counts as unmapped, just like the absent "phone" and
  // "message".
  s.field_map = {{"seq", "id"}, {"status", " "}, {"msg_type", "t"}, {"callback", "cb"}};
  // "__P__", "__" and the empty value are all unresolved, yet their shared message is expected
  // once.
  s.status_values = {"__P__", "__", "x", "", "y"};
  s.msg_type_values = {{"sms", "__SMS__"}, {"lms", " __LMS__ "}, {"mms", "M"}};
  EXPECT_THAT(
      OnboardBlockingIssues(s),
      ElementsAre("필수 필드 누락: phone, message", "저신뢰 필드 미승인: seq",
                  "검토 필요 상태(review_required=true)가 남아 있습니다", "필수 필드 매핑 없음: phone",
                  "필수 필드 매핑 없음: message", "필수 필드 매핑 없음: status",
                  "status_values에 미확정 placeholder가 있습니다", "msg_type_values에 미확정 placeholder가 있습니다"));
  // An empty map has its own message, which cannot occur together with the placeholder one.
  s.msg_type_values.clear();
  EXPECT_THAT(OnboardBlockingIssues(s), ::testing::Contains("msg_type_values가 비어 있습니다"));
  EXPECT_TRUE(OnboardBlockingIssues(Mapped()).empty());

  const struct {
    // In "__" the same two characters serve as both prefix and suffix; one-sided underscores are
    // ordinary values.
    const char* v;
    bool want;
  } values[] = {{"", true},     {"  ", true},   {"__", true}, {"__X__", true}, {" __X__ ", true},
                {"__X", false}, {"X__", false}, {"_", false}, {"0", false}};
  for (const auto& c : values) EXPECT_EQ(UnresolvedMappingValue(c.v), c.want) << c.v;
}

TEST(OnboardRules, ApproverNameFromTheEnvironment) {
  const struct {
    const char* user;
    const char* username;
    const char* want;
  } cases[] = {{" kim ", "lee", "kim"}, {" ", "lee", "lee"}, {nullptr, nullptr, "unknown"}, {"", " ", "unknown"}};
  for (const auto& c : cases) {
    // A null entry means the variable is not set at all, as distinct from one set to blank text.
    if (c.user) {
      ::setenv("USER", c.user, 1);
    } else {
      ::unsetenv("USER");
    }
    if (c.username) {
      ::setenv("USERNAME", c.username, 1);
    } else {
      ::unsetenv("USERNAME");
    }
    EXPECT_EQ(DefaultApproverName(), c.want);
  }
}

}  // namespace
}  // namespace agentx::setup
