// The onboarding review record, manual-change detection and masking.
#include "agentx/onboarding/review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/test_layouts.h"

namespace agentx::onboarding {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A suggestion with six mapped fields. The Kakao payload map, the state mode and the send-time
// column are left empty, so a test can add them and see them reported as new.
TableSuggestion Small() {
  TableSuggestion s;
  s.table = {"", "q"};
  s.full_name = "q";
  s.coverage = 6;
  s.field_map = {{"seq", "id"},   {"status", "st"},   {"msg_type", "mt"},
                 {"phone", "ph"}, {"callback", "cb"}, {"message", "msg"}};
  s.field_scores = {{"seq", 100}};
  s.status_values = {"1", "2", "3", "4", "5"};
  s.msg_type_values = {{"sms", "S"}};
  return s;
}

// The record as written, byte for byte, with a fixed approval time.
TEST(ReviewRecord, WholeRecordByteForByte) {
  config::Config cfg;
  // The token and password are set only so that the checks at the end have something to look for
  // in the output.
  cfg.gateway.token = "gw-token-secret";
  cfg.source.db_type = "mysql";
  cfg.source.host = "db.local";
  cfg.source.port = 3306;
  cfg.source.database = "shop";
  cfg.source.username = "agent";
  cfg.source.password = "db-password-secret";
  AIMappingAssistResponse reply;
  reply.summary = "ok";
  reply.questions = {"q1?"};
  OnboardingReviewInput in;
  // The spaces around the name must be gone in the record, which expects "kim".
  in.approved_by = "  kim  ";
  in.config_path = "./agent-config.yaml";
  in.source = cfg.source;
  in.config = &cfg;
  in.suggestion = Small();
  // The empty "before" is left out of the expected JSON, so the change shows only section, field
  // and "after".
  in.manual_changes = {{"field_map", "phone", "", "ph"}};
  in.ai_reply = &reply;
  // This instant is 08:53:20.5 UTC. Nine hours later is 17:53:20, and the half second is dropped
  // from the written time.
  in.approved_at = ZonedTime{base::FromUnixNanos(1'781'600'000'500'000'000), 9 * 3600};
  auto r = BuildOnboardingReviewRecord(in);
  ASSERT_TRUE(r) << r.error().Message();
  base::JSONWriter w;
  WriteOnboardingReviewRecord(w, *r);
  auto text = w.Finish();
  ASSERT_TRUE(text);
  // The expected hash and review payload come from the same functions the record uses. The test
  // thus fixes where they stand in the record, not what they contain.
  auto hash = RuntimeConfigHash(&cfg);
  base::JSONWriter review;
  WriteMappingReviewPayload(review, BuildMappingReviewPayload(Small()));
  const std::string want =
      R"({"version":"v1","approved_at":"2026-06-16T17:53:20+09:00","approved_by":"kim",)"
      R"("db":{"type":"mysql","host":"db.local","port":3306,"database":"shop","username":"agent"},)"
      R"("table":"q","config_path":"./agent-config.yaml","config_hash":")" +
      *hash +
      R"(","read_only":{"discovery_mode":"metadata/sample SELECT only",)"
      R"("query_guard":"ValidateReadOnlySelect",)"
      R"("dry_run_mode":"test-poll SELECT only; no status UPDATE and no GW send"},)"
      R"("review":)" +
      *review.Finish() +
      R"(,"manual_changes":[{"section":"field_map","field":"phone","after":"ph"}],)"
      R"("ai_assist":{"applied":true,"summary":"ok","questions":["q1?"]}})";
  EXPECT_EQ(*text, want);
  EXPECT_THAT(*text, Not(HasSubstr("db-password-secret")));
  EXPECT_THAT(*text, Not(HasSubstr("gw-token-secret")));
}

TEST(ReviewRecord, DefaultsAndFailures) {
  config::Config cfg;
  OnboardingReviewInput in;
  in.config = &cfg;
  // Only the type is set. The host and database are then expected as empty strings, while port 0
  // and the empty user name vanish from the "db" object.
  in.source.db_type = "postgres";
  // Offset zero must give "Z", not "+00:00".
  in.approved_at = ZonedTime{base::FromUnixNanos(0), 0};
  auto r = BuildOnboardingReviewRecord(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->approved_by, "unknown");
  EXPECT_EQ(r->approved_at, "1970-01-01T00:00:00Z");
  EXPECT_FALSE(r->ai_assist.has_value());
  base::JSONWriter w;
  WriteOnboardingReviewRecord(w, *r);
  EXPECT_THAT(*w.Finish(), HasSubstr(R"("db":{"type":"postgres","host":"","database":""},"table")"));
  EXPECT_THAT(*w.Finish(), Not(HasSubstr("ai_assist")));
  EXPECT_THAT(*w.Finish(), Not(HasSubstr("manual_changes")));

  // Three and a half hours before the epoch falls on the previous day, which checks that the date
  // is shifted along with the time and that a negative offset prints its minutes without a second
  // sign.
  in.approved_at = ZonedTime{base::FromUnixNanos(0), -(3 * 3600 + 30 * 60)};
  EXPECT_EQ(BuildOnboardingReviewRecord(in)->approved_at, "1969-12-31T20:30:00-03:30");

  // The approval time is still set here, so the failure comes from the configuration alone, and
  // its message arrives unaltered.
  in.config = nullptr;
  EXPECT_EQ(BuildOnboardingReviewRecord(in).error().Message(), "runtime config is nil");
  // Without a time the current local time is used, to the second.
  in.config = &cfg;
  in.approved_at.reset();
  // The pattern accepts either "Z" or a numeric offset, so the test does not depend on the time
  // zone of the machine it runs on.
  EXPECT_THAT(
      BuildOnboardingReviewRecord(in)->approved_at,
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
}

TEST(ManualChanges, SectionsInOrderTrimmedValues) {
  TableSuggestion before = Small();
  TableSuggestion after = before;
  EXPECT_TRUE(CompareSuggestionChanges(before, after).empty());

  after.field_map["phone"] = "  ph ";  // white space only: no change
  after.field_map.erase("callback");   // removed: before only
  after.field_map["memo"] = "note";    // added: after only
  after.kakao_payload_map["button"] = "btn";
  after.msg_type_values["sms"] = "SMS";
  // "4" is already the value of done in Small, so this line must report nothing. Setting failed to
  // the same "4" is still a change, because values are compared under their own key.
  after.status_values.done = "4";
  after.status_values.failed = "4";
  // The leading space must survive into the expected change, as the state mode is recorded
  // untrimmed.
  after.state_policy.mode = " external_journal";
  after.send_time_column = "reserve";
  // The vectors are compared in order: sections as CompareSuggestionChanges visits them, and keys
  // ascending within a section, so "callback" comes before "memo". The untouched "phone" mapping,
  // which gained only spaces, is absent.
  const std::vector<OnboardingManualChange> want = {
      {"field_map", "callback", "cb", ""},
      {"field_map", "memo", "", "note"},
      {"kakao_payload_map", "button", "", "btn"},
      {"msg_type_values", "sms", "S", "SMS"},
      {"status_values", "failed", "5", "4"},
      {"state_policy", "mode", "", " external_journal"},
      {"send_time_column", "send_time_column", "", "reserve"},
  };
  EXPECT_EQ(CompareSuggestionChanges(before, after), want);
}

TEST(Masking, ValuesByField) {
  // Fourteen Hangul syllables and ten letters make 24 code points but 52 bytes in UTF-8, so
  // counting bytes would give a wrong label and cut the text too early.
  const std::string msg24 = "가나다라마바사아자차카타파하abcdefghij";  // 24 code points
  // The lengths sit on both sides of each limit: 24 and 25 for messages, 48 and 49 for the rest.
  // In the phone cases two characters stay at each end and the dashes remain, while a number as
  // short as "1588" is starred completely.
  const struct {
    const char* field;
    std::string in;
    std::string want;
  } cases[] = {
      {"phone", " 01012345678 ", "01*******78"},
      {"callback", "1588", "****"},
      {"phone", "+82-10-1234", "+8*-**-**34"},
      {"message", msg24, "[text 24 chars] " + msg24},
      {"message", msg24 + "z", "[text 25 chars] " + msg24 + "..."},
      {"kakao_alt_msg", "hi", "[text 2 chars] hi"},
      {"kakao_payload", "{\"a\":1}", "[payload 7 chars]"},
      {"title", std::string(48, 'x'), std::string(48, 'x')},
      {"title", std::string(49, 'x'), std::string(48, 'x') + "..."},
      {"", std::string(49, 'y'), std::string(48, 'y') + "..."},
      {"message", "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskReviewValue(c.field, c.in), c.want) << c.field << " " << c.in;
}

TEST(Masking, RowsFollowTheMappedField) {
  TableSuggestion s = Small();
  // "title" sorts after "phone" and has a lower rank, so it must not take over the column. Its
  // upper-case "PH" also has to meet the "ph" of the phone field in the same index entry.
  s.field_map["title"] = "PH";  // a second field on the phone column: the phone rule still applies
  // Small already maps message to "msg". The payload rule must win, so the row shows only the
  // length of {"x":1}, which is 7.
  s.kakao_payload_map = {{"attachment", "msg"}};
  EXPECT_TRUE(MaskPreviewRows({}, s).empty());
  auto rows = MaskPreviewRows({{{"PH", "01012345678"}, {"MSG", "{\"x\":1}"}, {"other", std::string(50, 'o')}}}, s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("PH"), "01*******78");
  EXPECT_EQ(rows[0].at("MSG"), "[payload 7 chars]");
  // No field names this column, so its 50 characters are cut by the general rule to 48 plus "...".
  EXPECT_EQ(rows[0].at("other"), std::string(48, 'o') + "...");
}

}  // namespace
}  // namespace agentx::onboarding
