// Decoding the mapping-assist reply in its accepted forms, and merging its
// decisions into a suggestion.
#include "agentx/onboarding/assist_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/test_layouts.h"

namespace agentx::onboarding {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Covers a direct reply, a fenced reply in "output_text" and a reply split over several output
// items.
TEST(DecodeReply, AcceptedForms) {
  // Member names in any case; unknown members ignored.
  auto direct = DecodeAIMappingAssistResponse(
      R"({"Approval_Ready":true,"MAPPING_DECISIONS":[{"Standard_Field":"phone","column":"PHONE_NO","action":"approve"}],
          "extra":{"x":1},"state_policy":null,"result_policy":{"success_codes":{}}})");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_TRUE(direct->approval_ready);
  ASSERT_EQ(direct->mapping_decisions.size(), 1u);
  EXPECT_EQ(direct->mapping_decisions[0].standard_field, "phone");
  // An explicit null must leave the policy unset, while the empty "success_codes" object checked
  // below must count as present.
  EXPECT_FALSE(direct->state_policy);
  ASSERT_TRUE(direct->result_policy);
  ASSERT_TRUE(direct->result_policy->success_codes);
  EXPECT_TRUE(direct->result_policy->success_codes->empty());

  // The fence tag is in capitals, and the empty "output" list must not displace "output_text".
  auto fenced = DecodeAIMappingAssistResponse(
      R"({"output_text":"```JSON\n{\"summary\":\"ok\",\"questions\":[\"q1\"]}\n```","output":[]})");
  ASSERT_TRUE(fenced) << fenced.error().Message();
  EXPECT_EQ(fenced->summary, "ok");
  EXPECT_EQ(fenced->questions, std::vector<std::string>{"q1"});

  // The JSON is cut between two output items. The blank part is dropped and the rest is joined
  // with a newline, which JSON allows between a name and its value, giving {"status_values": and
  // {"pending":"W"}} as one document.
  auto parts = DecodeAIMappingAssistResponse(
      R"({"output":[{"content":[{"text":"{\"status_values\":"},{"text":"  "}]},{"content":[{"text":"{\"pending\":\"W\"}}"}]}]})");
  ASSERT_TRUE(parts) << parts.error().Message();
  EXPECT_EQ(parts->status_values.at("pending"), "W");

  // An envelope whose text is a reply without substance is still accepted.
  auto thin = DecodeAIMappingAssistResponse(R"({"output_text":"{\"table_archetype\":\"send_queue\"}"})");
  ASSERT_TRUE(thin);
  EXPECT_EQ(thin->table_archetype, "send_queue");
}

// The prefix shows which stage failed: the first message means no reply and no envelope text was
// found, the second that text was found but did not decode. The second ends in a colon because the
// inner error is appended, so the test compares prefixes only.
TEST(DecodeReply, Failures) {
  struct Case {
    std::string body;
    std::string want_prefix;
  } cases[] = {
      {R"({"kakao_payload_map":{"sender_key":"SK"}})", "자동 매핑 보조 응답을 해석하지 못했습니다"},
      {"not json at all", "자동 매핑 보조 응답을 해석하지 못했습니다"},
      {R"({"output_text":"   "})", "자동 매핑 보조 응답을 해석하지 못했습니다"},
      {R"({"approval_ready":"yes"})", "자동 매핑 보조 응답을 해석하지 못했습니다"},
      {R"({"output_text":"I could not decide."})", "자동 매핑 보조 결과를 해석하지 못했습니다: "},
      {R"({"output_text":"{\"approval_ready\":1}"})", "자동 매핑 보조 결과를 해석하지 못했습니다: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeAIMappingAssistResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << c.body << " -> " << r.error().Message();
  }
}

// Covers text without a fence, a tagged fence, an inner fence that must survive, and a fence that
// is never closed.
TEST(StripJSONFence, Cases) {
  EXPECT_EQ(StripJSONFence("  {\"a\":1} "), "{\"a\":1}");
  EXPECT_EQ(StripJSONFence("```json\n{}\n```"), "{}");
  EXPECT_EQ(StripJSONFence("```Json {} ``` trailing ```"), "{} ``` trailing");
  EXPECT_EQ(StripJSONFence("```\n{}"), "{}");
}

// Builds a fresh suggestion by analyzing the sample message-queue layout. The values that the
// tests expect to stay unchanged come from this analysis.
TableSuggestion Queue() {
  auto l = testlayouts::MsgQueue();
  return AnalyzeTable(l.db_type, l.schema, l.name, l.columns, &l.samples);
}

TEST(ApplyReply, MappingDecisions) {
  TableSuggestion s = Queue();
  // Seeds both lists so the test can see an accepted decision remove its field from each.
  s.low_confidence_fields = {"phone"};
  s.missing_required = {"callback"};
  AIMappingAssistResponse r;
  r.approval_ready = true;
  r.mapping_decisions = {
      {" phone ", "PHONE_NO", " Approve ", "", "HIGH"},           // same column, other case: unchanged
      {"callback", "callback", "change", "회신번호", "certain"},  // fills a missing field
      {"title", "store_code", "change", "x", ""},                 // moves a mapping
      {"bill_id", "NO_SUCH", "approve", "", ""},                  // unknown column
      {"message", "title", "reject", "", ""},                     // other actions do nothing
      {"", "id", "ask", "", ""},                                  // no field: skipped
      {"result_code", "", "approve", "", ""},                     // no column: nothing
  };
  ApplyAIAssistResponse(&s, r);
  EXPECT_EQ(s.field_map["phone"], "PHONE_NO");
  EXPECT_EQ(s.field_confidence["phone"], "high");
  // The reply gave no reason, so the default text is stored.
  EXPECT_EQ(s.field_reasons["phone"], "자동 매핑 보조");
  EXPECT_EQ(s.field_map["callback"], "callback");
  // "certain" is not a known confidence word, so it falls to "low"; the empty word given for title
  // becomes "medium".
  EXPECT_EQ(s.field_confidence["callback"], "low");
  EXPECT_EQ(s.field_reasons["callback"], "회신번호");
  EXPECT_TRUE(s.missing_required.empty());
  EXPECT_EQ(s.field_map["title"], "store_code");
  EXPECT_EQ(s.field_confidence["title"], "medium");
  EXPECT_EQ(s.field_scores["title"], 114);  // scores stay
  // An unknown column must not create a mapping; the field is only marked and noted.
  EXPECT_FALSE(s.field_map.contains("bill_id"));
  EXPECT_EQ(s.field_map["message"], "message");
  // Traces the list: phone is removed when approved, title is added because its column moved, then
  // bill_id because its column is unknown. Order follows the decisions.
  EXPECT_EQ(s.low_confidence_fields, (std::vector<std::string>{"title", "bill_id"}));
  EXPECT_THAT(s.notes, Contains("title 매핑 후보가 변경되어 담당자 확인이 필요합니다"));
  EXPECT_THAT(s.notes, Contains("자동 매핑 보조가 확인하지 못한 컬럼입니다: NO_SUCH"));
  // PHONE_NO differs from the earlier mapping in letter case alone, which does not count as a
  // move.
  EXPECT_THAT(s.notes, Not(Contains("phone 매핑 후보가 변경되어 담당자 확인이 필요합니다")));
  EXPECT_TRUE(s.review_required);  // changes were made
}

TEST(ApplyReply, ValuesAndPolicies) {
  TableSuggestion s = Queue();
  AIMappingAssistResponse r;
  r.approval_ready = true;
  // One usable value with padding around key and value, one blank value that must keep the
  // existing "FAIL", and one unknown key.
  r.status_values = {{" Claimed ", " LOCKED "}, {"failed", "  "}, {"other", "x"}};
  r.msg_type_values = {{" kakao_alim ", " KA "}, {"", "x"}, {"lms", ""}};
  r.incremental_column = " reserve_time ";
  // The blank path and the zero interval are there to trigger both defaults.
  r.state_policy = config::StatePolicyConfig{"external_journal", "", 0};
  // The empty map is present, so it must replace the suggestion's codes, not be taken as missing.
  r.result_policy = AIResultPolicy{StringMap{}, " status_values.failed "};
  r.risk_decisions = {{"a", "HIGH", "BLOCK", "이유"}, {"b", "LOW", "accept", "또 다른 이유"}};
  // The first two questions are equal once trimmed and so give one note; the blank one gives none.
  r.questions = {"발송 시각 컬럼은?", " 발송 시각 컬럼은? ", " "};
  ApplyAIAssistResponse(&s, r);
  EXPECT_EQ(s.status_values.claimed, "LOCKED");
  EXPECT_EQ(s.status_values.failed, "FAIL");
  EXPECT_EQ(s.msg_type_values["kakao_alim"], "KA");
  EXPECT_EQ(s.msg_type_values["lms"], "LMS");
  EXPECT_EQ(s.incremental_column, "reserve_time");
  // Replacing the incremental column does not recompute its score.
  EXPECT_EQ(s.incremental_score, 126);
  EXPECT_EQ(s.state_policy.mode, "external_journal");
  EXPECT_EQ(s.state_policy.journal_path, "data/agent-journal.jsonl");
  EXPECT_EQ(s.state_policy.journal_compact_every, 1000);
  EXPECT_TRUE(s.result_policy.success_codes.empty());
  EXPECT_EQ(s.result_policy.failure_code_source, "status_values.failed");
  auto count = [&](const std::string& n) { return std::count(s.notes.begin(), s.notes.end(), n); };
  // Both risks carry a reason, but the note has fixed text, so it appears once.
  EXPECT_EQ(count("설치 위험 검토가 필요합니다"), 1);
  EXPECT_EQ(count("추가 확인이 필요한 항목: 발송 시각 컬럼은?"), 1);
  EXPECT_EQ(count("상태 처리 방식 후보는 담당자 확인이 필요합니다"), 1);
  EXPECT_EQ(count("결과 처리 방식 후보는 담당자 확인이 필요합니다"), 1);
  EXPECT_TRUE(s.review_required);

  // An unknown mode leaves the policy as it was.
  TableSuggestion t = Queue();
  AIMappingAssistResponse bad;
  bad.approval_ready = true;
  // A blank mode is unsupported too. The interval of 5 must not leak into the suggestion, which
  // keeps 1000.
  bad.state_policy = config::StatePolicyConfig{"", "x", 5};
  ApplyAIAssistResponse(&t, bad);
  EXPECT_EQ(t.state_policy.mode, "transition_column");
  EXPECT_EQ(t.state_policy.journal_compact_every, 1000);
  EXPECT_THAT(t.notes, Contains("지원하지 않는 상태 처리 방식 후보가 있어 확인이 필요합니다"));
  EXPECT_TRUE(t.review_required);
}

// Each case sets the flag and the open fields beforehand, then checks where the last step of the
// merge leaves the flag.
TEST(ApplyReply, ReadinessDecidesTheReviewFlag) {
  struct Case {
    std::string name;
    bool ready;
    bool questions;
    std::vector<std::string> low;
    bool start;
    bool want;
  } cases[] = {
      {"ready and nothing open", true, false, {}, true, false},
      {"not ready", false, false, {}, false, true},
      {"ready, notes only from questions", true, true, {}, true, false},
      {"ready but a field is open", true, false, {"status_values"}, false, false},
  };
  for (const auto& c : cases) {
    TableSuggestion s = Queue();
    s.review_required = c.start;
    // Replaces whatever the analysis listed, so the case alone decides which low-confidence fields
    // are open.
    s.low_confidence_fields = c.low;
    AIMappingAssistResponse r;
    r.approval_ready = c.ready;
    if (c.questions) r.questions = {"확인?"};
    ApplyAIAssistResponse(&s, r);
    EXPECT_EQ(s.review_required, c.want) << c.name;
  }
  ApplyAIAssistResponse(nullptr, AIMappingAssistResponse{});  // no suggestion: nothing happens
}

}  // namespace
}  // namespace agentx::onboarding
