// Column mapping analysis over realistic layouts and the scoring rules that
// decide contested columns.
#include "agentx/onboarding/mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/onboarding/fields.h"
#include "agentx/onboarding/test_layouts.h"
#include "agentx/onboarding/tokens.h"

namespace agentx::onboarding {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A null pointer, not an empty map, is how AnalyzeTable is told that a table has no samples.
TableSuggestion Analyze(const testlayouts::Layout& l, bool with_samples = true) {
  return AnalyzeTable(l.db_type, l.schema, l.name, l.columns, with_samples ? &l.samples : nullptr);
}

// Case, blanks, underscores, hyphens, dots and slashes all vanish in NormalizeToken. The type
// checks are given normalised names here because TypeBonus calls them that way.
TEST(Tokens, NormalizeAndTypeClasses) {
  EXPECT_EQ(NormalizeToken(" Recv_Phone-No "), "recvphoneno");
  EXPECT_EQ(NormalizeToken("recv phone.no/x"), "recvphonenox");
  EXPECT_TRUE(IsTextType(NormalizeToken("character varying")));
  EXPECT_TRUE(IsTextType(NormalizeToken("VARCHAR2")));
  EXPECT_TRUE(IsTimeType(NormalizeToken("timestamp without time zone")));
  EXPECT_TRUE(IsNumericType(NormalizeToken("integer")));
  EXPECT_FALSE(IsNumericType(NormalizeToken("datetime")));
  EXPECT_EQ(TokenOverlapScore("sendreqtime", "send_req-x"), 36);
}

// Pins the sizes of the alias tables. Adding or removing an alias has to change these totals, and
// it can shift scores elsewhere, since each alias is one more chance for a column to match.
TEST(Tables, AliasCounts) {
  size_t n = 0;
  for (auto k : ScoredKeys()) n += StandardFieldAliases(k).size();
  EXPECT_EQ(ScoredKeys().size(), 28u);
  EXPECT_EQ(n, 183u);
  size_t p = 0;
  for (const auto& e : KakaoPayloadKeyAliases()) p += e.aliases.size();
  EXPECT_EQ(KakaoPayloadKeyAliases().size(), 34u);
  EXPECT_EQ(p, 85u);
}

// Each total is name points plus type bonus plus adjustments. PHONE_NO gives 100 + 8, msg_id 100 +
// 12, msg_type scored for message 88 + 14, and updated_at 100 + 14 + 12 = 126.
TEST(ScoreColumn, Cases) {
  struct Case {
    std::string key;
    ColumnInfo col;
    int score;
    std::string kind;
  } cases[] = {
      {"phone", {"PHONE_NO", "VARCHAR", 20, false}, 108, "exact"},
      // "status" takes the edge match, less the penalty for a status code.
      {"status", {"STATUS_CODE", "VARCHAR", 4, false}, 87, "edge"},
      {"result_code", {"STATUS_CODE", "VARCHAR", 4, false}, 109, "exact"},
      {"send_time_column", {"BATCH_AT", "DATETIME", 0, true}, 14, "tokens"},
      {"incremental_column", {"UPDATED_BY", "VARCHAR", 20, true}, 12, "none"},
      {"incremental_column", {"updated_at", "timestamp", 0, true}, 126, "exact"},
      {"seq", {"msg_id", "NUMBER", 22, false}, 112, "exact"},
      {"message", {"msg_type", "char", 2, false}, 102, "edge"},
      {"msg_type", {"message", "text", 0, false}, 85, "contains"},
  };
  // UPDATED_BY gains nothing from aliases or type, so its 12 points are the name adjustment alone
  // and the kind stays "none". BATCH_AT has 14 from its type; that total beats the initial 0,
  // which is why its kind reads "tokens" without any shared token.
  for (const auto& c : cases) {
    ColumnScore s = ScoreColumn(c.key, c.col);
    EXPECT_EQ(s.score, c.score) << c.key << " " << c.col.name;
    EXPECT_EQ(s.kind, c.kind) << c.key << " " << c.col.name;
  }
  auto cands = BuildCandidateMap({{"PHONE_NO", "VARCHAR", 20, false}});
  // Stops the test on failure, because the next lines index the first candidate.
  ASSERT_EQ(cands["phone"].size(), 1u);
  EXPECT_EQ(cands["phone"][0].reason, "alias=exact, type_bonus=8, score=108");
  EXPECT_EQ(cands["phone"][0].confidence, "high");
  // One column was given, yet each scored key has an entry; keys without a match hold an empty
  // list.
  EXPECT_EQ(cands.size(), 28u);
}

// The expected outcome for one layout. Whether review is required is not stored, because the loop
// derives it from `missing` and `low`.
struct LayoutWant {
  std::string name;
  testlayouts::Layout layout;
  StringMap field_map;
  int score;
  int coverage;
  std::vector<std::string> missing;
  // Compared in order: weakly mapped fields are added first, then status_values, then
  // msg_type_values.
  std::vector<std::string> low;
  std::string send_time;
  std::string incremental;
  std::vector<std::string> notes;
};

// For msg_queue, six required fields give 720, msg and queue in the table name 48, and ten mapped
// fields 80, together 848. The other 83 points up to 931 come from the field scores divided by 20
// and the send-time score divided by 4. The Korean layout maps nothing and its table name holds no
// keyword, so it stays at 0.
TEST(AnalyzeTable, Layouts) {
  const std::string kTransition = "상태 전이 전용 컬럼으로 추정: transition_column 권장";
  std::vector<LayoutWant> cases = {
      {"msg_queue",
       testlayouts::MsgQueue(),
       {{"seq", "id"},
        {"status", "status"},
        {"msg_type", "msg_type"},
        {"phone", "phone_no"},
        {"callback", "callback"},
        {"message", "message"},
        {"title", "title"},
        {"result_code", "result_code"},
        {"send_result_time", "sent_at"},
        {"report_recv_time", "report_time"}},
       931,
       6,
       {},
       {},
       "reserve_time",
       "updated_at",
       {"예약발송 후보 컬럼: reserve_time", "증분 후보 컬럼: updated_at", kTransition}},
      {"legacy",
       testlayouts::LegacySmsqSend(),
       {{"seq", "SEQNO"},
        {"status", "RSV1"},
        {"msg_type", "MSG_TYPE"},
        {"phone", "DEST_NO"},
        {"callback", "CALL_BACK"},
        {"message", "MSG_CONTENTS"},
        {"result_code", "STATUS_CODE"},
        {"send_result_time", "MOBSEND_TIME"},
        {"report_recv_time", "REPMSG_RECVTM"}},
       917,
       6,
       {},
       {},
       "SENDREQ_TIME",
       "SENDREQ_TIME",
       {"기존 Dorvan형 테이블 전환: Rsv1=4는 성공/실패 공통 결과수신완료로 보고 status_code로 최종 성공 여부를 "
        "판단합니다.",
        "예약발송 후보 컬럼: SENDREQ_TIME", "증분 후보 컬럼: SENDREQ_TIME", kTransition}},
      {"kakao",
       testlayouts::KakaoSend(),
       {{"seq", "cmid"},
        {"status", "send_status"},
        {"msg_type", "msg_type"},
        {"phone", "recipient"},
        {"callback", "sender_no"},
        {"message", "contents"},
        {"kakao_sender_key", "sender_key"},
        {"kakao_template", "template_code"}},
       903,
       6,
       {},
       {"status_values", "msg_type_values"},
       "request_time",
       "reg_date",
       {"검토 필요 필드: status_values, msg_type_values", "status 후보 샘플: READY, SENDING, SENT, SUCCESS, FAILED",
        "msg_type 후보 샘플: AT, FT, SMS, LMS", "예약발송 후보 컬럼: request_time", "증분 후보 컬럼: reg_date",
        kTransition, "카카오 원문 payload 후보 5개 감지: kakao_payload_map에 보존합니다"}},
      {"korean",
       testlayouts::KoreanNames(),
       {},
       0,
       0,
       {"seq", "status", "msg_type", "phone", "callback", "message"},
       {"status_values", "msg_type_values"},
       "",
       "",
       {"필수 필드 6개 매핑 검토 필요", "검토 필요 필드: status_values, msg_type_values",
        "status_values는 실제 상태값 확인 후 보정 필요", "msg_type_values는 실제 타입 코드 확인 후 보정 필요",
        kTransition}},
  };
  // In the kakao layout one gap per group causes the review: no sample fits a claimed keyword, and
  // AT and FT do not fit mms. Its mode is still transition_column, because the placeholder for
  // claimed differs from READY. The legacy layout has no flags left, since its codes were filled
  // and done equals failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSuggestion s = Analyze(c.layout);
    EXPECT_EQ(s.field_map, c.field_map);
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.coverage, c.coverage);
    EXPECT_EQ(s.missing_required, c.missing);
    EXPECT_EQ(s.low_confidence_fields, c.low);
    // Either list alone is enough to ask for review, so the kakao layout needs it with all six
    // required fields mapped.
    EXPECT_EQ(s.review_required, !c.missing.empty() || !c.low.empty());
    EXPECT_EQ(s.send_time_column, c.send_time);
    EXPECT_EQ(s.incremental_column, c.incremental);
    EXPECT_EQ(s.notes, c.notes);
    EXPECT_EQ(s.field_candidates.size(), 28u);
  }
}

// AnalyzeTable lowercases the database type before FullName sees it, so MySQL works like mysql,
// where db1 does not appear in the name. An empty schema leaves no leading dot.
TEST(AnalyzeTable, FullNameFollowsTheDatabaseType) {
  auto k = testlayouts::KakaoSend();
  EXPECT_EQ(Analyze(k).full_name, "public.tb_kakao_send");
  EXPECT_EQ(AnalyzeTable("MySQL", "db1", "msg_queue", k.columns, nullptr).full_name, "msg_queue");
  EXPECT_EQ(AnalyzeTable("oracle", "", "T", k.columns, nullptr).full_name, "T");
}

TEST(AnalyzeTable, ContestedColumnGoesToTheEarlierField) {
  // "sender" is callback's edge alias and the only phone-like column is a
  // "contains" match; status takes STATUS_CODE before result_code can.
  std::vector<ColumnInfo> cols = {{"seq", "int", 0, false},
                                  {"STATUS_CODE", "varchar", 4, false},
                                  {"msg_type", "varchar", 2, false},
                                  {"recv_phone_no", "varchar", 20, false},
                                  {"sender_no", "varchar", 20, false},
                                  {"msg", "text", 0, false}};
  TableSuggestion s = AnalyzeTable("mysql", "", "t", cols, nullptr);
  EXPECT_EQ(s.field_map["status"], "STATUS_CODE");
  // The edge match gives 88 and the text type 9, less 10 for a status code name. That clears 82,
  // so status is not listed, but it stays under the 95 passed to ConfidenceFor.
  EXPECT_EQ(s.field_scores["status"], 87);
  EXPECT_EQ(s.field_confidence["status"], "medium");
  EXPECT_FALSE(s.field_map.contains("result_code"));  // its only candidate is taken
  // Only the two code groups are listed, because no samples were given; the mapped required fields
  // all reach 82.
  EXPECT_THAT(s.low_confidence_fields, ElementsAre("status_values", "msg_type_values"));

  // A required field below 82 is mapped but listed for review; 84 is not.
  std::vector<ColumnInfo> low = {{"x_phone_no_bak", "blob", 0, false}};  // contains phone_no, no bonus
  TableSuggestion s2 = AnalyzeTable("mysql", "", "t", low, nullptr);
  // Enough for the 58 a required field needs, so the column is mapped in spite of the weak match.
  EXPECT_EQ(s2.field_scores["phone"], 76);
  EXPECT_EQ(s2.field_confidence["phone"], "low");
  EXPECT_THAT(s2.low_confidence_fields, ::testing::Contains("phone"));
  low[0].data_type = "char";
  s2 = AnalyzeTable("mysql", "", "t", low, nullptr);
  // The text type adds 8 to the same 76 points, which moves the field past the review limit.
  EXPECT_EQ(s2.field_scores["phone"], 84);
  EXPECT_THAT(s2.low_confidence_fields, ::testing::Not(::testing::Contains("phone")));
  std::vector<ColumnInfo> low81 = {{"x_status", "blob", 0, false}};
  TableSuggestion s3 = AnalyzeTable("mysql", "", "t", low81, nullptr);
  // edge 88 with no type bonus
  EXPECT_EQ(s3.field_scores["status"], 88);
  EXPECT_THAT(s3.low_confidence_fields, ::testing::Not(::testing::Contains("status")));
}

// Shows the different reach of the `used` set: the send-time search respects it, the incremental
// search does not.
TEST(AnalyzeTable, MappedColumnIsNeverTheSendTimeColumnButMayBeIncremental) {
  // send_time is send_result_time's exact alias, assigned first.
  std::vector<ColumnInfo> cols = {{"id", "int", 0, false}, {"send_time", "datetime", 0, true}};
  TableSuggestion s = AnalyzeTable("mysql", "", "t", cols, nullptr);
  EXPECT_EQ(s.field_map["send_result_time"], "send_time");
  // The column is already taken by send_result_time, and id does not reach the 70 points needed
  // here.
  EXPECT_EQ(s.send_time_column, "");
  EXPECT_EQ(s.incremental_column, "send_time");
  // 100 for the exact alias, 14 for the time type and 2 because the name contains sendtime.
  EXPECT_EQ(s.incremental_score, 116);
}

// Searches for exact fragments, so member order and the absence of spaces are part of what is
// checked.
TEST(AnalyzeTable, JSONShowsEmptyListsAndOmitsEmptyMembers) {
  TableSuggestion s = Analyze(testlayouts::MsgQueue());
  std::string json = SuggestionJSON(s);
  EXPECT_NE(json.find("\"missing_required\":[],\"low_confidence_fields\":[],\"review_required\":false"),
            std::string::npos)
      << json;
  // An empty payload map leaves no member behind, in contrast to the two empty lists above, which
  // are written as [].
  EXPECT_EQ(json.find("kakao_payload_map"), std::string::npos);
  EXPECT_EQ(json.find("preview_rows"), std::string::npos);
  // The five codes come from the layout's samples, and their keys begin with a capital, unlike the
  // other members checked here.
  EXPECT_NE(json.find("\"status_values\":{\"Pending\":\"READY\",\"Claimed\":\"PROC\",\"Sent\":\"SENT\","
                      "\"Done\":\"DONE\",\"Failed\":\"FAIL\"}"),
            std::string::npos);
  // The object closes right after the name, so an added schema member would break this match.
  EXPECT_NE(json.find("\"table\":{\"name\":\"msg_queue\"}"), std::string::npos);
  EXPECT_NE(json.find("\"state_policy\":{\"mode\":\"transition_column\",\"journal_path\":"
                      "\"data/agent-journal.jsonl\",\"journal_compact_every\":1000}"),
            std::string::npos);
}

}  // namespace
}  // namespace agentx::onboarding
