// The mapping-assist request: digest contents, sample sanitising, risks, the
// SQL draft, and the exact bytes sent for a realistic table.
#include "agentx/onboarding/assist_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/test_layouts.h"

namespace agentx::onboarding {
namespace {

// Runs the real analysis on a shared layout, so these tests also depend on the scoring rules in
// the mapping code. A layout without samples passes nullptr instead of an empty map.
TableSuggestion AnalyzeForRequest(const testlayouts::Layout& l) {
  return AnalyzeTable(l.db_type, l.schema, l.name, l.columns, l.samples.empty() ? nullptr : &l.samples);
}

// The exact body for the modern queue table: member order, omitted members,
// sorted maps and Go's escaping of "<".
TEST(AssistRequest, GoldenBodyForQueueTable) {
  // Starting from analysis rather than a hand-made suggestion means a change in alias scores or
  // type bonuses shows up in this body too.
  auto s = AnalyzeForRequest(testlayouts::MsgQueue());
  // The padded, mixed-case name checks that db_type is trimmed and lowered to "mysql".
  auto json = EncodeAIMappingAssistRequest(BuildAIMappingAssistRequest(" MySQL ", s));
  // Stops here on an encoding error, because the comparison at the end dereferences the result.
  ASSERT_TRUE(json) << json.error().Message();
  // The pieces join without separators and are cut at arbitrary places, even inside words, so an
  // edit must not add spaces or line breaks at the seams. Some numbers can be checked by hand:
  // send_queue is 12 * 6 + 48 + 20 + 22 = 162, and generic_message_table is 8 * 6 + 45 = 93.
  // message_history gets 20 + 12 = 32, loses to the 42 of the result table and is cut. store_code
  // is the only custom column, with 100 for the exact alias plus 8 for text.
  const std::string want =
      R"json({"version":"v1","goal":"install_mapping_review","db_type":"mysql","table":"msg_queue","summary":)json"
      R"json({"required_coverage":6,"required_total":6,"review_required":false,"overall_confidence":"high"},")json"
      R"json(table_archetypes":[{"kind":"send_queue","score":162,"confidence":"high","reason":"필수 발송 필드 커버리지 )json"
      R"json(높음, 발송 큐 핵심 필드 존재, 테이블명에 발송 큐 시그널 존재"},{"kind":"generic_message_table","score":93,"confidence":")json"
      R"json(medium","reason":"메시징 관련 일반 테이블로 분류"},{"kind":"delivery_result_table","score":42,"confidence":"l)json"
      R"json(ow","reason":"결과/리포트 컬럼 존재"}],"standard_fields":[{"standard_field":"seq","required":true,"select)json"
      R"json(ed_column":"id","selected_score":112,"confidence":"high","reason":"alias=exact, type_bonus=12, s)json"
      R"json(core=112","candidates":[{"column":"id","score":112,"confidence":"high","reason":"alias=exact, ty)json"
      R"json(pe_bonus=12, score=112"},{"column":"message","score":76,"confidence":"low","reason":"alias=conta)json"
      R"json(ins, score=76"}]},{"standard_field":"status","required":true,"selected_column":"status","selecte)json"
      R"json(d_score":109,"confidence":"high","reason":"alias=exact, type_bonus=9, score=109","sample_values")json"
      R"json(:["READY","PROC","SENT","DONE","FAIL"],"candidates":[{"column":"status","score":109,"confidence")json"
      R"json(:"high","reason":"alias=exact, type_bonus=9, score=109"},{"column":"callback","score":9,"confide)json"
      R"json(nce":"low","reason":"alias=tokens, type_bonus=9, score=9"},{"column":"id","score":9,"confidence")json"
      R"json(:"low","reason":"alias=tokens, type_bonus=9, score=9"},{"column":"message","score":9,"confidence)json"
      R"json(":"low","reason":"alias=tokens, type_bonus=9, score=9"}]},{"standard_field":"msg_type","required)json"
      R"json(":true,"selected_column":"msg_type","selected_score":109,"confidence":"high","reason":"alias=exa)json"
      R"json(ct, type_bonus=9, score=109","sample_values":["SMS","LMS","MMS","AT"],"candidates":[{"column":"m)json"
      R"json(sg_type","score":109,"confidence":"high","reason":"alias=exact, type_bonus=9, score=109"},{"colu)json"
      R"json(mn":"message","score":85,"confidence":"medium","reason":"alias=contains, type_bonus=9, score=85")json"
      R"json(},{"column":"callback","score":9,"confidence":"low","reason":"alias=tokens, type_bonus=9, score=)json"
      R"json(9"},{"column":"id","score":9,"confidence":"low","reason":"alias=tokens, type_bonus=9, score=9"}])json"
      R"json(},{"standard_field":"phone","required":true,"selected_column":"phone_no","selected_score":108,"c)json"
      R"json(onfidence":"high","reason":"alias=exact, type_bonus=8, score=108","candidates":[{"column":"phone)json"
      R"json(_no","score":108,"confidence":"high","reason":"alias=exact, type_bonus=8, score=108"},{"column":)json"
      R"json("callback","score":8,"confidence":"low","reason":"alias=tokens, type_bonus=8, score=8"},{"column)json"
      R"json(":"message","score":8,"confidence":"low","reason":"alias=tokens, type_bonus=8, score=8"},{"colum)json"
      R"json(n":"msg_type","score":8,"confidence":"low","reason":"alias=tokens, type_bonus=8, score=8"}]},{"s)json"
      R"json(tandard_field":"callback","required":true,"selected_column":"callback","selected_score":108,"con)json"
      R"json(fidence":"high","reason":"alias=exact, type_bonus=8, score=108","candidates":[{"column":"callbac)json"
      R"json(k","score":108,"confidence":"high","reason":"alias=exact, type_bonus=8, score=108"},{"column":"p)json"
      R"json(hone_no","score":84,"confidence":"medium","reason":"alias=contains, type_bonus=8, score=84"},{"c)json"
      R"json(olumn":"id","score":76,"confidence":"low","reason":"alias=contains, score=76"},{"column":"messag)json"
      R"json(e","score":8,"confidence":"low","reason":"alias=tokens, type_bonus=8, score=8"}]},{"standard_fie)json"
      R"json(ld":"message","required":true,"selected_column":"message","selected_score":114,"confidence":"hig)json"
      R"json(h","reason":"alias=exact, type_bonus=14, score=114","candidates":[{"column":"message","score":11)json"
      R"json(4,"confidence":"high","reason":"alias=exact, type_bonus=14, score=114"},{"column":"msg_type","sc)json"
      R"json(ore":102,"confidence":"high","reason":"alias=edge, type_bonus=14, score=102"},{"column":"callbac)json"
      R"json(k","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14, score=14"},{"column":"ph)json"
      R"json(one_no","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14, score=14"}]},{"stan)json"
      R"json(dard_field":"title","required":false,"selected_column":"title","selected_score":114,"confidence")json"
      R"json(:"high","reason":"alias=exact, type_bonus=14, score=114","candidates":[{"column":"title","score")json"
      R"json(:114,"confidence":"high","reason":"alias=exact, type_bonus=14, score=114"},{"column":"callback",)json"
      R"json("score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14, score=14"},{"column":"messa)json"
      R"json(ge","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14, score=14"},{"column":"m)json"
      R"json(sg_type","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14, score=14"}]},{"sta)json"
      R"json(ndard_field":"result_code","required":false,"selected_column":"result_code","selected_score":109)json"
      R"json(,"confidence":"high","reason":"alias=exact, type_bonus=9, score=109","candidates":[{"column":"re)json"
      R"json(sult_code","score":109,"confidence":"high","reason":"alias=exact, type_bonus=9, score=109"},{"co)json"
      R"json(lumn":"status","score":85,"confidence":"medium","reason":"alias=contains, type_bonus=9, score=85)json"
      R"json("},{"column":"callback","score":9,"confidence":"low","reason":"alias=tokens, type_bonus=9, score)json"
      R"json(=9"},{"column":"id","score":9,"confidence":"low","reason":"alias=tokens, type_bonus=9, score=9"})json"
      R"json(]},{"standard_field":"sender_code","required":false,"candidates":[{"column":"id","score":76,"con)json"
      R"json(fidence":"low","reason":"alias=contains, score=76"}]},{"standard_field":"bill_id","required":fal)json"
      R"json(se,"candidates":[{"column":"id","score":76,"confidence":"low","reason":"alias=contains, score=76)json"
      R"json("}]},{"standard_field":"send_result_time","required":false,"selected_column":"sent_at","selected)json"
      R"json(_score":114,"confidence":"high","reason":"alias=exact, type_bonus=14, score=114","candidates":[{)json"
      R"json("column":"sent_at","score":114,"confidence":"high","reason":"alias=exact, type_bonus=14, score=1)json"
      R"json(14"},{"column":"report_time","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14)json"
      R"json(, score=14"},{"column":"reserve_time","score":14,"confidence":"low","reason":"alias=tokens, type)json"
      R"json(_bonus=14, score=14"},{"column":"updated_at","score":14,"confidence":"low","reason":"alias=token)json"
      R"json(s, type_bonus=14, score=14"}]},{"standard_field":"telco_info","required":false},{"standard_field)json"
      R"json(":"report_recv_time","required":false,"selected_column":"report_time","selected_score":114,"conf)json"
      R"json(idence":"high","reason":"alias=exact, type_bonus=14, score=114","candidates":[{"column":"report_)json"
      R"json(time","score":114,"confidence":"high","reason":"alias=exact, type_bonus=14, score=114"},{"column)json"
      R"json(":"reserve_time","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14, score=14"})json"
      R"json(,{"column":"sent_at","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14, score=)json"
      R"json(14"},{"column":"updated_at","score":14,"confidence":"low","reason":"alias=tokens, type_bonus=14,)json"
      R"json( score=14"}]},{"standard_field":"kakao_sender_key","required":false},{"standard_field":"kakao_te)json"
      R"json(mplate","required":false},{"standard_field":"kakao_buttons","required":false},{"standard_field":)json"
      R"json("kakao_method","required":false},{"standard_field":"kakao_failover","required":false},{"standard)json"
      R"json(_field":"kakao_failover_title","required":false,"candidates":[{"column":"title","score":76,"conf)json"
      R"json(idence":"low","reason":"alias=contains, score=76"}]},{"standard_field":"kakao_alt_msg","required)json"
      R"json(":false,"candidates":[{"column":"callback","score":14,"confidence":"low","reason":"alias=tokens,)json"
      R"json( type_bonus=14, score=14"},{"column":"message","score":14,"confidence":"low","reason":"alias=tok)json"
      R"json(ens, type_bonus=14, score=14"},{"column":"msg_type","score":14,"confidence":"low","reason":"alia)json"
      R"json(s=tokens, type_bonus=14, score=14"},{"column":"phone_no","score":14,"confidence":"low","reason":)json"
      R"json("alias=tokens, type_bonus=14, score=14"}]},{"standard_field":"kakao_payload","required":false,"c)json"
      R"json(andidates":[{"column":"callback","score":14,"confidence":"low","reason":"alias=tokens, type_bonu)json"
      R"json(s=14, score=14"},{"column":"message","score":14,"confidence":"low","reason":"alias=tokens, type_)json"
      R"json(bonus=14, score=14"},{"column":"msg_type","score":14,"confidence":"low","reason":"alias=tokens, )json"
      R"json(type_bonus=14, score=14"},{"column":"phone_no","score":14,"confidence":"low","reason":"alias=tok)json"
      R"json(ens, type_bonus=14, score=14"}]},{"standard_field":"file_name1","required":false},{"standard_fie)json"
      R"json(ld":"file_name2","required":false},{"standard_field":"file_name3","required":false},{"standard_f)json"
      R"json(ield":"file_name4","required":false},{"standard_field":"file_name5","required":false}],"incremen)json"
      R"json(tal":{"selected_column":"updated_at","score":126,"confidence":"high","reason":"alias=exact, type)json"
      R"json(_bonus=14, score=126","alternatives":[{"column":"updated_at","score":126,"confidence":"high","re)json"
      R"json(ason":"alias=exact, type_bonus=14, score=126"},{"column":"report_time","score":14,"confidence":")json"
      R"json(low","reason":"alias=tokens, type_bonus=14, score=14"},{"column":"reserve_time","score":14,"conf)json"
      R"json(idence":"low","reason":"alias=tokens, type_bonus=14, score=14"}]},"policy":{"state_policy":{"mod)json"
      R"json(e":"transition_column","journal_path":"data/agent-journal.jsonl","journal_compact_every":1000},")json"
      R"json(result_policy":{"success_codes":{"kakao_alim":"1800","kakao_alim_image":"1800","kakao_brand_basi)json"
      R"json(c":"1800","kakao_brand_free":"1800","kakao_failover_lms":"7831","kakao_failover_sms":"7830","kak)json"
      R"json(ao_friend":"1800","kakao_friend_image":"1800","kakao_friend_wide":"1800","lms":"1000","mms":"100)json"
      R"json(0","sms":"6"},"failure_code_source":"gateway_report"},"reason":"discovery 기반 기본 정책"},"custom_fie)json"
      R"json(lds":[{"column":"store_code","data_type":"varchar","length":20,"nullable":true,"suggested_label")json"
      R"json(:"branch_code","category":"store_context","confidence":"high","reason":"alias=exact, score=108"})json"
      R"json(],"risks":[{"code":"kakao_payload_unmapped","severity":"MEDIUM","summary":"카카오 확장 payload 후보가 비어)json"
      R"json( 있습니다.","recommended_action":"AT/FT/브랜드메시지의 ATTACHMENT, CAROUSEL, BUSINESS_CODE, 변수 JSON 컬럼을 kak)json"
      R"json(ao_payload_map에 보존하세요."}],"sql_draft":{"mode":"single_table","select_sql":"SELECT id, status, ms)json"
      R"json(g_type, phone_no, callback, message, title, result_code, sent_at, report_time FROM msg_queue WHE)json"
      R"json(RE status = :pending_status AND reserve_time \u003c= CURRENT_TIMESTAMP ORDER BY id ASC LIMIT :ba)json"
      R"json(tch_size","claim_sql":"UPDATE msg_queue SET status = :claimed_status WHERE status = :pending_sta)json"
      R"json(tus AND id = :seq","result_update_sql":"UPDATE msg_queue SET status = :final_status, result_code)json"
      R"json( = :result_code, sent_at = :send_result_time, report_time = :report_recv_time WHERE id = :seq",")json"
      R"json(notes":["discovery 기반 단일 테이블 초안입니다. join/stored procedure 고객사는 AI가 덮어써야 합니다."]}})json";
  // Compares the whole text, so a reordered member or a newly written empty one fails just as a
  // wrong value does.
  EXPECT_EQ(*json, want);
}

// Joins code and severity because primary_key_unclear exists in two severities, and the code alone
// would not tell them apart.
std::vector<std::string> Codes(const std::vector<AssistRisk>& risks) {
  std::vector<std::string> out;
  for (const auto& r : risks) out.push_back(r.code + "/" + r.severity);
  return out;
}

// Follows one poorly matching table through the risks, the summary, the custom columns and the SQL
// draft, then removes mappings to see the draft shrink.
TEST(AssistRequest, RisksOfAnOracleTableWithNumericPhone) {
  // The suggestion is kept in a variable that can change, since the end of the test erases
  // mappings from it.
  auto s = AnalyzeForRequest(testlayouts::OracleNumbers());
  auto risks = AnalyzeInstallRisks(s);
  // ElementsAre fixes the order and also proves that nothing else was raised. The Kakao risk is
  // absent because neither the table name nor a resolved message type points to Kakao, and the
  // general confidence risk is absent because fewer than three fields are weak.
  EXPECT_THAT(Codes(risks), ::testing::ElementsAre("required_fields_missing/HIGH", "status_values_unresolved/MEDIUM",
                                                   "msg_type_values_unresolved/MEDIUM", "primary_key_unclear/MEDIUM",
                                                   "phone_column_type_unusual/MEDIUM",
                                                   "phone_column_length_short/MEDIUM", "time_column_missing/MEDIUM"));
  // CALLER_ID ends in "id": seq takes it first (a text key, hence the
  // MEDIUM key risk) and callback is left without a column.
  EXPECT_EQ(risks[0].summary, "필수 매핑 2개가 아직 비어 있습니다.");
  // The detail carries the same names as the columns list, joined into one string.
  EXPECT_EQ(risks[0].detail, "msg_type, callback");
  // The risk names the column that seq took, so the reader sees which mapping to question.
  EXPECT_EQ(risks[3].columns, std::vector<std::string>{"CALLER_ID"});
  // All five values are listed even though one placeholder is enough to raise the risk.
  EXPECT_EQ(risks[1].detail, "pending=__PENDING__ claimed=__CLAIMED__ sent=__SENT__ done=__DONE__ failed=__FAILED__");
  // This risk points at the status column, where the real values can be looked up.
  EXPECT_EQ(risks[1].columns, std::vector<std::string>{"STATE"});
  EXPECT_EQ(risks[2].columns, std::vector<std::string>{""});  // msg_type is unmapped
  // The phone column raises two risks, one for its numeric type and one for a length of 8, which
  // lies in the flagged range of 1 to 9.
  EXPECT_EQ(risks[5].detail, "length=8");
  // The column name comes from the table's own column list, found through the mapping.
  EXPECT_EQ(risks[5].columns, std::vector<std::string>{"PHONE"});

  // Builds the full request from the same suggestion, which the risk analysis above left
  // unchanged.
  auto req = BuildAIMappingAssistRequest("oracle", s);
  // The table name in the request includes the schema, and the SQL below uses the same form.
  EXPECT_EQ(req.table, "APP.TB_NOTICE_LOG");
  // Two missing required fields are enough for low, whatever the other figures are.
  EXPECT_EQ(req.summary.overall_confidence, "low");
  // The missing fields lead and the weak ones follow. The last two entries are value sets rather
  // than table fields, so code reading this list can't assume that each entry is a standard field.
  EXPECT_EQ(req.summary.focus_fields,
            (std::vector<std::string>{"msg_type", "callback", "status_values", "msg_type_values"}));
  // An ASSERT, since the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(req.custom_fields.size(), 2u);
  // Custom columns keep the order of the table's columns, which makes these indexes stable.
  EXPECT_EQ(req.custom_fields[0].column, "CUST_NAME");
  // Matches the alias cust_name exactly once case is ignored.
  EXPECT_EQ(req.custom_fields[0].suggested_label, "customer_name");
  EXPECT_EQ(req.custom_fields[1].suggested_label, "store_name");
  // A score of 92 stays under the 95 needed for high.
  EXPECT_EQ(req.custom_fields[1].confidence, "medium");
  // 84 for an alias at the edge of the name, plus 8 for a text type.
  EXPECT_EQ(req.custom_fields[1].reason, "alias=edge, score=92");
  // The draft follows the mapping as it stands: CALLER_ID serves as the key although the risk list
  // has just questioned it.
  EXPECT_EQ(req.sql_draft.claim_sql,
            "UPDATE APP.TB_NOTICE_LOG SET STATE = :claimed_status WHERE STATE = :pending_status AND CALLER_ID = :seq");
  // No result column is mapped here, so SET holds the final status alone.
  EXPECT_EQ(req.sql_draft.result_update_sql,
            "UPDATE APP.TB_NOTICE_LOG SET STATE = :final_status WHERE CALLER_ID = :seq");

  // Without seq the draft selects without order and writes nothing.
  s.field_map.erase("seq");
  // Calls the builder directly on the edited suggestion, because the request built earlier holds
  // its own copy of the draft.
  AssistSQLDraft d = BuildAssistSQLDraft(s);
  // The select alone is still enough to keep the mode at single_table.
  EXPECT_EQ(d.mode, "single_table");
  // CALLER_ID leaves the column list together with the mapping, and ORDER BY goes with it.
  EXPECT_EQ(d.select_sql,
            "SELECT STATE, PHONE, MSG_TEXT FROM APP.TB_NOTICE_LOG WHERE STATE = :pending_status LIMIT :batch_size");
  // Neither write can address a single row without a key, so both stay empty rather than touching
  // every row with the status.
  EXPECT_TRUE(d.claim_sql.empty());
  EXPECT_TRUE(d.result_update_sql.empty());
  // The general note is followed by the one about a missing status or seq mapping.
  EXPECT_EQ(d.notes.size(), 2u);
  s.field_map.erase("status");
  // PHONE and MSG_TEXT are still mapped, but without a status column there is nothing to filter
  // on, so the select goes too.
  d = BuildAssistSQLDraft(s);
  EXPECT_EQ(d.mode, "join_required");
  EXPECT_TRUE(d.select_sql.empty());
  // Still two, since status and seq share one note however many of them are missing.
  EXPECT_EQ(d.notes.size(), 2u);
}

// Edits one suggestion step by step and reruns the analysis after each edit. The steps build on
// each other, so moving one changes what the later ones start from.
TEST(AssistRequest, KeyAndIncrementalRisks) {
  auto s = AnalyzeForRequest(testlayouts::MsgQueue());
  // Analyses the suggestion afresh on each call, so it sees the latest edit. The code argument has
  // the form code/severity, as Codes() prints it.
  auto has = [](const TableSuggestion& t, const std::string& code) {
    for (const auto& r : AnalyzeInstallRisks(t)) {
      if (r.code + "/" + r.severity == code) return true;
    }
    return false;
  };
  // 82 is the lowest score accepted without a warning, and 81 just below it must raise one.
  s.field_scores["seq"] = 82;
  EXPECT_FALSE(has(s, "primary_key_unclear/MEDIUM"));
  s.field_scores["seq"] = 81;
  EXPECT_TRUE(has(s, "primary_key_unclear/MEDIUM"));
  // Puts the score back to a good value, so the next checks depend only on the column name.
  s.field_scores["seq"] = 112;
  s.field_map["seq"] = "ID";  // found ignoring case; the type decides
  EXPECT_FALSE(has(s, "primary_key_unclear/MEDIUM"));
  // A name that matches no column still counts as mapped, so the result is MEDIUM and not HIGH.
  s.field_map["seq"] = "gone";
  EXPECT_TRUE(has(s, "primary_key_unclear/MEDIUM"));
  // Only a mapping that is gone altogether reaches the HIGH branch.
  s.field_map.erase("seq");
  EXPECT_TRUE(has(s, "primary_key_unclear/HIGH"));

  // The layout does have an incremental column, updated_at, so lowering its confidence is enough
  // to raise this risk.
  s.incremental_confidence = "low";
  EXPECT_TRUE(has(s, "incremental_column_low_confidence/LOW"));
  // The confidence is still "low" at this point. The check for an empty column comes first, so
  // only the unset risk may appear.
  s.incremental_column.clear();
  EXPECT_TRUE(has(s, "incremental_column_unset/MEDIUM"));
  EXPECT_FALSE(has(s, "incremental_column_low_confidence/LOW"));

  // Two weak fields stay quiet and the third raises the risk. The list is replaced rather than
  // extended, so the count doesn't depend on what the analysis found.
  s.low_confidence_fields = {"phone", "callback"};
  EXPECT_FALSE(has(s, "automation_confidence_low/MEDIUM"));
  s.low_confidence_fields.push_back("message");
  EXPECT_TRUE(has(s, "automation_confidence_low/MEDIUM"));

  // Only sms, lms and mms placeholders count.
  s.msg_type_values["kakao_alim"] = "__KAKAO_ALIM__";
  EXPECT_FALSE(has(s, "msg_type_values_unresolved/MEDIUM"));
  // lms is one of the three types that count, so this single placeholder is enough although sms
  // and mms are resolved.
  s.msg_type_values["lms"] = "__LMS__";
  EXPECT_TRUE(has(s, "msg_type_values_unresolved/MEDIUM"));
}

// Covers the dropped fields, the phone masking, the limit of five samples and the limit of 48
// bytes.
TEST(AssistRequest, SampleSanitising) {
  // Each case names a field because the field decides the treatment: the first three give nothing
  // at all, phone and callback are masked, and status is only trimmed, limited and shortened. In
  // the callback case "+82 10-1234" has eleven characters; the first and last two stay, the five
  // digits between them become stars, and the space and dash remain. The first status case has six
  // usable values, and the sixth is cut off.
  struct Case {
    std::string field;
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {"message", {"안녕하세요 고객님"}, {}},
      {"file_name3", {"/data/a.jpg"}, {}},
      {"kakao_payload", {"{}"}, {}},
      {"phone", {"010-1234-5678", "1234", " 01012345678 "}, {"01*-****-**78", "****", "01*******78"}},
      {"callback", {"+82 10-1234"}, {"+8* **-**34"}},
      {"status", {"a", " ", "b", "c", "", "d", "e", "f"}, {"a", "b", "c", "d", "e"}},
      {"status", {std::string(60, 'x')}, {std::string(48, 'x') + "..."}},
  };
  // Prints the field name on failure, since the table is walked in a single loop.
  for (const auto& c : cases) EXPECT_EQ(SanitizeAISamples(c.field, c.in), c.want) << c.field;
  // Eight characters: the two Korean ones at the front and the two digits at the end are kept, and
  // the dash is not a digit, so only 010 is replaced.
  EXPECT_EQ(MaskPhoneSample("전화010-99"), "전화***-99");  // counted in characters

  // A cut inside a Korean character leaves broken bytes, which the body
  // carries as replacement characters.
  auto s = AnalyzeForRequest(testlayouts::MsgQueue());
  // 47 letters plus two Korean characters of three bytes each make 53 bytes, so the cut at 48
  // keeps just the first byte of the first Korean character.
  s.samples["status"] = {std::string(47, 'x') + "가나"};
  // Goes through the whole request, because the broken byte is replaced only when the JSON is
  // written, not when the sample is cut.
  auto req = BuildAIMappingAssistRequest("mysql", s);
  // Index 1 is status, the second entry in StandardFields() order. The ASSERT also shows that the
  // shortened sample was kept and not dropped.
  ASSERT_EQ(req.standard_fields[1].sample_values.size(), 1u);
  auto json = EncodeAIMappingAssistRequest(req);
  ASSERT_TRUE(json);
  // The closing quote in the search text proves that the value ends right after the dots, with one
  // replacement character standing for the lone byte.
  EXPECT_NE(json->find(std::string(47, 'x') + "\\ufffd...\""), std::string::npos);
}

// A suggestion with nothing filled in must pass through each builder and the encoder, and the
// parts that are always written must still be there.
TEST(AssistRequest, EmptySuggestionStillGivesACompleteRequest) {
  TableSuggestion empty;
  auto req = BuildAIMappingAssistRequest("postgres", empty);
  // All standard fields are listed although none is mapped; adding a standard field changes this
  // number.
  EXPECT_EQ(req.standard_fields.size(), 26u);
  // Guards the indexes used below.
  ASSERT_EQ(req.table_archetypes.size(), 3u);
  // With no coverage and no table name only the base scores remain, so the generic kind leads with
  // 35 over the 30 of send_queue.
  EXPECT_EQ(req.table_archetypes[0].kind, "generic_message_table");
  EXPECT_EQ(req.table_archetypes[0].score, 35);
  EXPECT_EQ(req.table_archetypes[1].kind, "send_queue");
  EXPECT_EQ(req.table_archetypes[1].score, 30);
  EXPECT_EQ(req.table_archetypes[2].kind, "delivery_result_table");
  // 18 as the base plus 8 for coverage under 4. That beats message_history at 20, which is the
  // entry cut off.
  EXPECT_EQ(req.table_archetypes[2].score, 26);
  // With no status column and no key, no statement can be built.
  EXPECT_EQ(req.sql_draft.mode, "join_required");
  auto json = EncodeAIMappingAssistRequest(req);
  ASSERT_TRUE(json);
  // The closing brace right after the flag shows that the column, score, confidence, reason,
  // samples and candidates were all omitted.
  EXPECT_NE(json->find("{\"standard_field\":\"seq\",\"required\":true},"), std::string::npos);
  // An unset recommendation is still present as an empty object.
  EXPECT_NE(json->find("\"incremental\":{},"), std::string::npos);
  // An empty map of success codes is written as null and not as {}, and the empty source string is
  // kept.
  EXPECT_NE(json->find("\"result_policy\":{\"success_codes\":null,\"failure_code_source\":\"\"}"), std::string::npos);
  // Unlike the incremental object, an empty list of custom columns leaves no key behind.
  EXPECT_EQ(json->find("custom_fields"), std::string::npos);

  // Kakao table name: the queue signal and the Kakao profile both hold.
  TableSuggestion k;
  // The name alone has to carry both results below, since no mapping or message type is set.
  k.table.name = "TB_KAKAO_SEND";
  // One date column, also named as the incremental one, keeps the time risks out of the picture.
  k.columns = {{"reg_date", "date", 0, false}};
  k.incremental_column = "reg_date";
  // The base of 30 with no coverage plus 22 for the name gives 52, ahead of the generic kind with
  // 45.
  EXPECT_EQ(BuildTableArchetypes(k)[0].score, 30 + 22);
  // Contains is used because this bare suggestion raises other risks as well, such as the missing
  // key.
  EXPECT_THAT(Codes(AnalyzeInstallRisks(k)), ::testing::Contains("kakao_payload_unmapped/MEDIUM"));
}

// Three columns show the three outcomes: skipped because it is in use, offered, and dropped for a
// low score.
TEST(AssistRequest, CustomFieldsSkipColumnsInUse) {
  TableSuggestion s;
  // CUST_NAME would match an alias exactly, so only its mapping can keep it out of the result.
  s.columns = {{"CUST_NAME", "varchar", 50, true}, {"GRADE_X", "int", 0, true}, {"misc", "varchar", 5, true}};
  // Mapped in lower case while the column is in upper case, to check that the comparison ignores
  // case. The field it is mapped to plays no part.
  s.field_map["title"] = "cust_name";
  auto fields = BuildCustomFields(s);
  // Also guards the access to the first element.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].column, "GRADE_X");
  EXPECT_EQ(fields[0].suggested_label, "member_grade");
  // 84 without the bonus of 8, because int is not a text type.
  EXPECT_EQ(fields[0].reason, "alias=edge, score=84");
  // The 8 is the text bonus alone, with no match in the name, and it stays well under the 36 that
  // BuildCustomFields asks for.
  EXPECT_EQ(ClassifyCustomField("misc", "varchar").score, 8);
}

}  // namespace
}  // namespace agentx::onboarding
