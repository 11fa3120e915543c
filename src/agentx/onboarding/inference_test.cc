// Status, message-type and policy inference from sampled values.
#include "agentx/onboarding/inference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/test_layouts.h"

namespace agentx::onboarding {
namespace {

using Samples = std::vector<std::string>;

// The note is empty only in the last row, where each of the five slots finds a word. With 1, 2, 3,
// 4 nothing is left for failed, and that single placeholder brings the sample list into the note.
TEST(InferStatusValues, Cases) {
  struct Case {
    Samples samples;
    config::StatusValues want;
    std::string note;
  } cases[] = {
      {{},
       {"__PENDING__", "__CLAIMED__", "__SENT__", "__DONE__", "__FAILED__"},
       "status_values는 실제 상태값 확인 후 보정 필요"},
      {{"1", "2", "3", "4"}, {"1", "2", "3", "4", "__FAILED__"}, "status 후보 샘플: 1, 2, 3, 4"},
      // One-letter samples match every keyword holding their letter.
      {{"R", "S", "D", "F"}, {"D", "R", "S", "__DONE__", "F"}, "status 후보 샘플: R, S, D, F"},
      {{"wait", "working", "dispatched", "delivered", "rejected"},
       {"wait", "working", "dispatched", "delivered", "rejected"},
       ""},
  };
  for (const auto& c : cases) {
    // The row R, S, D, F runs like this: D lies in PENDING, R in PROC after CLAIM and LOCK fail, S
    // in SENT. When done is tried only F is left, which none of its keywords holds, so F goes on
    // to failed.
    auto [v, note] = InferStatusValues(c.samples);
    EXPECT_EQ(v.pending, c.want.pending);
    EXPECT_EQ(v.claimed, c.want.claimed);
    EXPECT_EQ(v.sent, c.want.sent);
    EXPECT_EQ(v.done, c.want.done);
    EXPECT_EQ(v.failed, c.want.failed);
    EXPECT_EQ(note, c.note);
  }
}

// With M, S, L the sms kind takes M and lms takes S; L fits neither MMS nor M, so mms stays open.
// The two ALIM rows differ only in sample order: both samples contain ALIM, so kakao_alim takes
// whichever comes first.
TEST(InferMsgTypeValues, Cases) {
  struct Case {
    Samples samples;
    StringMap want;  // only the keys checked
    // Whether a note is expected. It depends on sms, lms and mms alone, so the FW row expects none
    // although kakao_friend_wide is unresolved.
    bool note;
  } cases[] = {
      {{"S", "L", "M"}, {{"sms", "S"}, {"lms", "L"}, {"mms", "M"}, {"kakao_alim", "__KAKAO_ALIM__"}}, false},
      // Order matters: M holds the letter of SMS's keyword.
      {{"M", "S", "L"}, {{"sms", "M"}, {"lms", "S"}, {"mms", "__MMS__"}}, true},
      {{"SMS", "LMS", "MMS", "ALIMIMAGE", "ALIM"}, {{"kakao_alim", "ALIMIMAGE"}, {"kakao_alim_image", "ALIM"}}, false},
      {{"SMS", "LMS", "MMS", "ALIM", "ALIMIMAGE"}, {{"kakao_alim", "ALIM"}, {"kakao_alim_image", "ALIMIMAGE"}}, false},
      // A sample is taken once.
      {{"SMS"}, {{"sms", "SMS"}, {"lms", "__LMS__"}, {"mms", "__MMS__"}}, true},
      // FW is taken by the earlier friend key through its letter F.
      {{"SMS", "LMS", "MMS", "FW", "BB"},
       {{"kakao_friend", "FW"}, {"kakao_friend_wide", "__KAKAO_FRIEND_WIDE__"}, {"kakao_brand_basic", "BB"}},
       false},
  };
  for (const auto& c : cases) {
    auto [codes, note] = InferMsgTypeValues(c.samples);
    // Checked before the lookups below, because operator[] would add a missing key and change the
    // size.
    EXPECT_EQ(codes.size(), 10u);
    // The failure message calls front(), which needs at least one sample; the case without samples
    // is therefore tested after the loop.
    for (const auto& [k, v] : c.want) EXPECT_EQ(codes[k], v) << k << " of " << c.samples.front();
    EXPECT_EQ(!note.empty(), c.note) << note;
  }
  auto [codes, note] = InferMsgTypeValues({});
  EXPECT_EQ(note, "msg_type_values는 실제 타입 코드 확인 후 보정 필요");
  EXPECT_FALSE(HasResolvedMsgTypes(codes, {"sms"}));
  // The key is present, but its value is trimmed to nothing and counts as unresolved.
  EXPECT_FALSE(HasResolvedMsgTypes({{"sms", " "}}, {"sms"}));
  EXPECT_TRUE(HasResolvedMsgTypes({{"sms", "1"}, {"lms", "2"}}, {"sms", "lms"}));
}

// The rows follow the order in which the signs are examined: a status name holding statuscode, one
// column for both fields in different case, a sample equal to a result code, pending equal to
// claimed, and none of these.
TEST(InferRuntimePolicies, Cases) {
  // Pending, claimed and sent differ here, so rows using these values can reach final_result_only
  // only through the column name or its samples.
  const config::StatusValues distinct{"1", "2", "3", "4", "9"};
  struct Case {
    std::string name;
    StringMap field_map;
    SampleMap samples;
    config::StatusValues status;
    std::string mode;
    std::string note;
  } cases[] = {
      {"status code column",
       {{"status", "STATUS_CODE"}},
       {},
       distinct,
       "final_result_only",
       "상태/결과 겸용 컬럼(STATUS_CODE) 감지: final_result_only + Agent journal 권장"},
      {"same column as result",
       {{"status", "rslt"}, {"result_code", "RSLT"}},
       {},
       distinct,
       "final_result_only",
       "상태/결과 겸용 컬럼(rslt) 감지: final_result_only + Agent journal 권장"},
      {"samples look like results",
       {{"status", "st"}},
       {{"st", {"0", "1000"}}},
       distinct,
       "final_result_only",
       "상태/결과 겸용 컬럼(st) 감지: final_result_only + Agent journal 권장"},
      {"pending equals claimed",
       {{"status", "st"}},
       {},
       {"0", "0", "1", "2", "3"},
       "final_result_only",
       "claimed/sent 전이값이 불명확해 final_result_only + Agent journal 권장"},
      {"nothing mapped",
       {},
       {},
       {"__PENDING__", "__CLAIMED__", "__SENT__", "__DONE__", "__FAILED__"},
       "transition_column",
       "상태 전이 전용 컬럼으로 추정: transition_column 권장"},
  };
  for (const auto& c : cases) {
    RuntimePolicies p = InferRuntimePolicies(c.field_map, c.samples, c.status);
    EXPECT_EQ(p.state.mode, c.mode) << c.name;
    EXPECT_EQ(p.note, c.note) << c.name;
    EXPECT_EQ(p.state.journal_path, "data/agent-journal.jsonl");
    EXPECT_EQ(p.state.journal_compact_every, 1000);
    EXPECT_EQ(p.result.failure_code_source, "gateway_report");
    // Five listed codes plus seven Kakao kinds; these defaults are the same whichever mode was
    // chosen.
    EXPECT_EQ(p.result.success_codes.size(), 12u);
    EXPECT_EQ(p.result.success_codes["sms"], "6");
    EXPECT_EQ(p.result.success_codes["kakao_failover_lms"], "7831");
  }
}

TEST(Legacy, DetectionAndCodes) {
  EXPECT_TRUE(IsLegacyDorvanSchema("", "SMSQ_SEND", {}));
  EXPECT_TRUE(IsLegacyDorvanSchema("", "t", {{"status", "Rsv1"}}));
  EXPECT_TRUE(IsLegacyDorvanSchema("", "t", {{"result_code", "STATUS_CODE"}, {"msg_type", "MSG_TYPE"}}));
  // The telling name sits in the schema argument, which detection ignores, and a result column
  // alone is not enough without the message-type column.
  EXPECT_FALSE(IsLegacyDorvanSchema("SMSQ_SEND", "t", {{"result_code", "STATUS_CODE"}}));

  // Codes found in the samples stay; the rest take the legacy codes.
  config::StatusValues st{"__PENDING__", "W", "__SENT__", "__DONE__", "E"};
  StringMap codes{{"sms", "SM"}, {"lms", "__LMS__"}, {"kakao_alim", ""}};
  SampleMap samples{{"RSV1", {"W", "E"}}};
  // The mapped name RSV1 marks the legacy layout although the table is called t. W and E are no
  // placeholders and E is among the samples, so only pending, sent and done are filled.
  auto notes = ApplyLegacySchemaProfiles("", "t", {{"status", "RSV1"}}, samples, st, codes);
  EXPECT_TRUE(notes.empty());  // the failed value E was seen
  EXPECT_EQ(st.pending, "1");
  EXPECT_EQ(st.claimed, "W");
  EXPECT_EQ(st.done, "4");
  EXPECT_EQ(st.failed, "E");
  EXPECT_EQ(codes["sms"], "SM");
  EXPECT_EQ(codes["lms"], "L");
  EXPECT_EQ(codes["kakao_alim"], "K");
  // This key was absent from the map; the fill adds it.
  EXPECT_EQ(codes["kakao_brand_free"], "BF");

  // On the legacy table the shared final code withdraws the status review.
  auto l = testlayouts::LegacySmsqSend();
  TableSuggestion s = AnalyzeTable(l.db_type, l.schema, l.name, l.columns, &l.samples);
  // Failed has taken over done's code 4. That equality is what lets AnalyzeTable drop
  // status_values from the low-confidence list.
  EXPECT_EQ(s.status_values.failed, "4");
  EXPECT_EQ(s.msg_type_values["kakao_friend_wide"], "H");
  EXPECT_TRUE(s.low_confidence_fields.empty());
  EXPECT_FALSE(s.review_required);
}

// SENDER_KEY and Sender-Key both normalise to senderkey, so the one listed first is kept. Column
// order matters only between names that normalise alike; otherwise alias order decides. The column
// _ normalises to nothing and is skipped.
TEST(InferKakaoPayloadMap, FirstAliasAndFirstColumnWin) {
  std::vector<ColumnInfo> cols = {{"SENDER_KEY", "varchar", 0, false}, {"TEMPLATE_CODE", "varchar", 0, false},
                                  {"tmpl_cd", "varchar", 0, false},    {"Sender-Key", "varchar", 0, false},
                                  {"AD_YN", "char", 1, false},         {"_", "char", 1, false}};
  StringMap m = InferKakaoPayloadMap(cols);
  EXPECT_EQ(m, (StringMap{{"sender_key", "SENDER_KEY"}, {"template_code", "TEMPLATE_CODE"}, {"ad_flag", "AD_YN"}}));
  // Null samples do not matter for this note, since the payload map is built from column names
  // alone.
  TableSuggestion s = AnalyzeTable("mysql", "", "t", {cols[0], cols[1]}, nullptr);
  EXPECT_THAT(s.notes, ::testing::Contains("카카오 원문 payload 후보 2개 감지: kakao_payload_map에 보존합니다"));
}

}  // namespace
}  // namespace agentx::onboarding
