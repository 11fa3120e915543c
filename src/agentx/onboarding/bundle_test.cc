// The onboarding outputs: install bundle, review payload, drafts, the
// generated configuration and its hash, over the realistic layouts and over
// small hand-made suggestions whose expected bytes were worked out by hand.
#include "agentx/onboarding/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "agentx/onboarding/fields.h"
#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/test_layouts.h"

namespace agentx::onboarding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Passes a null samples pointer when the layout has none, so the analysis sees "no samples" and
// not an empty map. The pointer refers into `l`, which therefore has to stay alive for the call.
TableSuggestion AnalyzeForBundle(const testlayouts::Layout& l) {
  return AnalyzeTable(l.db_type, l.schema, l.name, l.columns, l.samples.empty() ? nullptr : &l.samples);
}

// The invariants test loops over this list, so a layout added here gets the whole set of checks
// with no further code.
std::vector<testlayouts::Layout> AllLayouts() {
  return {testlayouts::MsgQueue(), testlayouts::LegacySmsqSend(), testlayouts::KakaoSend(),
          testlayouts::OracleNumbers(), testlayouts::KoreanNames()};
}

bool Has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Rules every layout's outputs keep, whatever the analysis found.
TEST(InstallBundle, InvariantsOverRealisticLayouts) {
  for (const auto& layout : AllLayouts()) {
    // Puts the table's name into each failure below; without it a failed check in the loop would
    // not tell which layout broke it.
    SCOPED_TRACE(layout.name);
    const TableSuggestion s = AnalyzeForBundle(layout);
    // With a null base nothing is inherited: the agent id has to come from the table's name and
    // the order from the mapping.
    const InstallBundle b = BuildInstallBundle(nullptr, layout.db_type, s);
    EXPECT_EQ(b.version, "v1");
    EXPECT_EQ(b.table, s.full_name);
    // Phase and approval status follow the same flag but use different words while review is open,
    // "review_required" against "pending_review". They share "ready_for_approval" once no review
    // is needed.
    EXPECT_EQ(b.phase, s.review_required ? "review_required" : "ready_for_approval");
    EXPECT_EQ(b.approval.status, s.review_required ? "pending_review" : "ready_for_approval");
    EXPECT_EQ(b.runtime_config.agent_id, DefaultDraftAgentID(layout.name));
    // The order is the column mapped to "seq" followed by " ASC", so a mapping of seq to ID gives
    // "ID ASC". With no seq column and no base to fall back on it is empty.
    EXPECT_EQ(b.runtime_config.order_by, s.field_map.contains("seq") ? s.field_map.at("seq") + " ASC" : "");

    // 26 entries in the standard order; confidence from the score alone.
    ASSERT_EQ(b.review.fields.size(), 26u);
    const auto std_fields = StandardFields();
    for (size_t i = 0; i < 26; ++i) {
      const MappingReviewField& f = b.review.fields[i];
      EXPECT_EQ(f.standard_field, std_fields[i]);
      // The standard order puts the required fields first, so the index alone tells them apart: 0
      // to 5 are required, 6 to 25 optional.
      EXPECT_EQ(f.required, i < 6);
      EXPECT_EQ(f.confidence, ConfidenceForScore(f.selected_score)) << f.standard_field;
      const bool risk = Has(b.review.risk_fields, f.standard_field);
      // Risk outranks the other categories. A required field on the risk list has category "risk"
      // while its `required` flag stays true, so neither value can be derived from the other.
      EXPECT_EQ(f.category, risk ? "risk" : (i < 6 ? "required" : "optional"));
      EXPECT_EQ(f.review_required, risk);
      // Message text is customer content and must not appear as a sample even when a column was
      // selected; a field without a column has nothing to sample.
      if (f.standard_field == "message" || f.selected_column.empty()) {
        EXPECT_TRUE(f.sample_values.empty());
      }
      // Each phone sample that is shown has to carry a mask character. A layout without phone
      // samples passes this loop without a check.
      if (f.standard_field == "phone") {
        for (const auto& v : f.sample_values) EXPECT_THAT(v, HasSubstr("*"));
      }
    }
    for (const auto& [field, source] : b.approval.field_sources) {
      EXPECT_EQ(source, Has(s.low_confidence_fields, field) ? "heuristic_low_confidence" : "heuristic");
    }
    // The loop above only looks at entries that are present, so the sizes are compared too; a
    // mapped field dropped from `field_sources` would otherwise go unnoticed.
    EXPECT_EQ(b.approval.field_sources.size(), s.field_map.size());

    // The three status forms side by side in one document.
    base::JSONWriter w;
    WriteInstallBundle(w, b);
    auto text = w.Indented();
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_THAT(*text, HasSubstr("\"Pending\": "));
    // The six blanks are three levels of two: document, review, then the status values. The
    // lower-case key belongs to the review form, the capitalised "Pending" to the runtime draft.
    EXPECT_THAT(*text, HasSubstr("\"suggested_status_values\": {\n      \"claimed\": "));
    // The text ends without a newline, and RunDiscover adds its own when it prints the bundle.
    EXPECT_NE(text->back(), '\n');

    const config::Config c = BuildRuntimeConfig(nullptr, s);
    EXPECT_EQ(c.table, s.full_name);
    EXPECT_EQ(c.field_map, s.field_map);
    EXPECT_EQ(c.gateway.host, kDefaultGatewayHost);
    EXPECT_EQ(c.gateway.port, 9090);
    EXPECT_EQ(c.send_concurrency, 32);
    EXPECT_EQ(c.report_concurrency, 32);
    // The bundle's runtime draft and the generated configuration are built by separate calls and
    // must still agree on the order.
    EXPECT_EQ(c.order_by, b.runtime_config.order_by);
    EXPECT_TRUE(RuntimeConfigHash(&c).has_value());
  }
}

// A small suggestion whose whole bundle was written out by hand.
TableSuggestion HandMade() {
  // Two of the six required fields are mapped and four are listed as missing, which is why
  // coverage is 2. Tests that compare exact text rely on these values, so a change here means
  // working out their expected strings again.
  TableSuggestion s;
  s.table = {"app", "Q_<1>"};
  s.full_name = "app.Q_<1>";
  s.columns = {{"ID", "int", 0, false}, {"PH", "varchar", 20, true}, {"MEMO", "text", 0, true}};
  s.score = 50;
  s.coverage = 2;
  s.field_map = {{"seq", "ID"}, {"phone", "PH"}};
  // Both scores sit on the lower edge of their band: 95 is the first "high" and 80 the first
  // "medium".
  s.field_scores = {{"seq", 95}, {"phone", 80}};
  s.field_confidence = {{"seq", "low"}, {"phone", "high"}};  // ignored by the review: the score decides
  s.field_candidates = {{"phone", {{"PH", 80, "medium", "alias=edge"}}}};
  s.missing_required = {"status", "msg_type", "callback", "message"};
  s.low_confidence_fields = {"phone"};
  s.review_required = true;
  // The "__PENDING__" placeholder is what puts "status_values" on the risk list. The empty values
  // beside it do not, as an all-empty set gives no risk entry in the risk test below.
  s.status_values = {"__PENDING__", "", "", "", ""};
  s.msg_type_values = {{"sms", "S"}};
  s.state_policy = {"transition_column", "", 0};
  // The long number keeps two characters at each end and masks the seven between, giving
  // 01*******78. The blank sample is dropped, and "010-9" becomes "01*-9".
  s.samples = {{"PH", {"01012345678", " ", "010-9"}}};
  s.notes = {"a&b"};
  return s;
}

// Compares compact text, so key order, escaping and left-out keys are all fixed. Fields without a
// column omit the column, score and confidence keys and, being missing, have risk level "high";
// phone has a column scoring 80 and gets "medium". "msg_type_values" is not a risk because "S" is
// a real code, not a placeholder.
TEST(InstallBundle, ReviewPayloadOfHandMadeSuggestionByteForByte) {
  base::JSONWriter w;
  WriteMappingReviewPayload(w, BuildMappingReviewPayload(HandMade()));
  auto text = w.Finish();
  ASSERT_TRUE(text);
  std::string want =
      R"({"table":"app.Q_\u003c1\u003e","coverage":2,"review_required":true,)"
      R"("missing_required":["status","msg_type","callback","message"],"low_confidence_fields":["phone"],)"
      R"("risk_fields":["status","msg_type","callback","message","phone","status_values"],)"
      R"("suggested_field_map":{"phone":"PH","seq":"ID"},)"
      R"("suggested_status_values":{"claimed":"","done":"","failed":"","pending":"__PENDING__","sent":""},)"
      R"("suggested_msg_type_values":{"sms":"S"},)"
      R"("suggested_state_policy":{"mode":"transition_column","journal_path":"","journal_compact_every":0},)"
      R"("suggested_result_policy":{"success_codes":null,"failure_code_source":""},)"
      R"("notes":["a\u0026b"],"fields":[)"
      R"({"standard_field":"seq","required":true,"category":"required","selected_column":"ID",)"
      R"("selected_score":95,"confidence":"high"},)"
      R"({"standard_field":"status","required":true,"category":"risk","review_required":true,"risk_level":"high"},)"
      R"({"standard_field":"msg_type","required":true,"category":"risk","review_required":true,"risk_level":"high"},)"
      R"({"standard_field":"phone","required":true,"category":"risk","selected_column":"PH","selected_score":80,)"
      R"("confidence":"medium","review_required":true,"risk_level":"medium","sample_values":["01*******78","01*-9"],)"
      R"("candidates":[{"column":"PH","score":80,"confidence":"medium","reason":"alias=edge"}]},)"
      R"({"standard_field":"callback","required":true,"category":"risk","review_required":true,"risk_level":"high"},)"
      R"({"standard_field":"message","required":true,"category":"risk","review_required":true,"risk_level":"high"})";
  // The remaining 20 optional fields have no mapping and no risk, so their entries differ only in
  // the name. The loop takes the names from StandardFields and keeps their order.
  for (size_t i = 6; i < StandardFields().size(); ++i) {
    want +=
        R"(,{"standard_field":")" + std::string(StandardFields()[i]) + R"(","required":false,"category":"optional"})";
  }
  want += "]}";
  EXPECT_EQ(*text, want);
}

TEST(InstallBundle, WholeBundleOfHandMadeSuggestion) {
  config::Config cfg;
  // An agent id of blanks counts as unset, so the draft below carries the id made from the table's
  // name, "agent-q-<1>" before escaping.
  cfg.agent_id = "  ";
  // The outer blanks are there to be trimmed; the runtime draft must show "a = 1".
  cfg.where_extra = "  a = 1  ";
  const TableSuggestion s = HandMade();
  const InstallBundle b = BuildInstallBundle(&cfg, "oracle", s);
  base::JSONWriter w;
  WriteInstallBundle(w, b);
  auto text = w.Indented();
  ASSERT_TRUE(text);
  // The head, the approval draft and the runtime draft in full; the
  // discovery and review parts are the suggestion's and the payload's own
  // encodings (checked above and by the analysis tests).
  base::JSONWriter disc, review, assist;
  WriteSuggestion(disc, s);
  WriteMappingReviewPayload(review, BuildMappingReviewPayload(s));
  auto assist_json = EncodeAIMappingAssistRequest(BuildAIMappingAssistRequest("oracle", s));
  ASSERT_TRUE(assist_json);
  base::JSONWriter whole;
  // Keys are added in the order the bundle uses, since the comparison is on text. Raw parts are
  // given in compact form and both sides go through Indented, so the layout is the same and a
  // difference means a different key, value or order.
  whole.BeginObject()
      .Field("version", "v1")
      .Field("phase", "review_required")
      .Field("review_required", true)
      .Field("table", "app.Q_<1>")
      .FieldRaw("discovery", *disc.Finish())
      .FieldRaw("review", *review.Finish())
      .FieldRaw("ai_assist", *assist_json)
      .FieldRaw("approval",
                R"({"status":"pending_review","selected_table":"app.Q_\u003c1\u003e",)"
                R"("field_map":{"phone":"PH","seq":"ID"},)"
                R"("field_sources":{"phone":"heuristic_low_confidence","seq":"heuristic"},)"
                R"("status_values":{"claimed":"","done":"","failed":"","pending":"__PENDING__","sent":""},)"
                R"("msg_type_values":{"sms":"S"},)"
                R"("state_policy":{"mode":"transition_column","journal_path":"","journal_compact_every":0},)"
                R"("result_policy":{"success_codes":null,"failure_code_source":""},)"
                R"("notes":["a\u0026b"]})")
      .FieldRaw(
          "runtime_config",
          R"({"agent_id":"agent-q-\u003c1\u003e","table":"app.Q_\u003c1\u003e","field_map":{"phone":"PH","seq":"ID"},)"
          R"("status_values":{"Pending":"__PENDING__","Claimed":"","Sent":"","Done":"","Failed":""},)"
          R"("msg_type_values":{"sms":"S"},)"
          R"("state_policy":{"mode":"transition_column","journal_path":"","journal_compact_every":0},)"
          R"("result_policy":{"success_codes":null,"failure_code_source":""},)"
          R"("order_by":"ID ASC","where_extra":"a = 1","review_required":true,)"
          R"("missing_required":["status","msg_type","callback","message"],)"
          R"("low_confidence_fields":["phone"]})")
      .EndObject();
  auto want = whole.Indented();
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(*text, *want);
}

TEST(InstallBundle, ConfidenceComesFromTheScoreAlone) {
  // The cases stand on each side of every limit: 0 and below give no confidence, 1 to 79 "low", 80
  // to 94 "medium", 95 and up "high".
  const struct {
    int score;
    const char* want;
  } cases[] = {{0, ""}, {-3, ""}, {1, "low"}, {79, "low"}, {80, "medium"}, {94, "medium"}, {95, "high"}, {100, "high"}};
  for (const auto& c : cases) {
    TableSuggestion s;
    s.field_map = {{"title", "T"}};
    s.field_scores = {{"title", c.score}};
    // A word that no score produces; if the payload copied this map instead of using the score,
    // every case would fail.
    s.field_confidence = {{"title", "manual"}};
    const auto p = BuildMappingReviewPayload(s);
    // Index 6 is the first optional field, right after the six required ones.
    EXPECT_EQ(p.fields[6].standard_field, "title");
    EXPECT_EQ(p.fields[6].confidence, c.want) << c.score;
  }
}

TEST(InstallBundle, RiskFieldsInOrderEachOnce) {
  // The expected order is missing fields, low-confidence fields, "status_values", then
  // "msg_type_values". Phone, given twice as missing and once as low, appears once;
  // "status_values" does too, although both the low list and a placeholder call for it. Two
  // message-type placeholders give one entry, while one under "kakao_alim" gives none.
  const struct {
    std::vector<std::string> missing, low;
    config::StatusValues status;
    StringMap msg_types;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}, {"1", "2", "3", "4", "5"}, {{"sms", "S"}}, {}},
      {{"phone", "phone"}, {"phone", "seq"}, {}, {}, {"phone", "seq"}},
      {{}, {"status_values"}, {"1", "__CLAIMED__", "3", "4", "5"}, {}, {"status_values"}},
      {{}, {}, {}, {{"kakao_alim", "__KAKAO_ALIM__"}}, {}},
      {{}, {}, {}, {{"mms", "__MMS__"}, {"sms", "__SMS__"}}, {"msg_type_values"}},
      {{"seq"}, {}, {"__P__", "", "", "", ""}, {{"lms", "__LMS__"}}, {"seq", "status_values", "msg_type_values"}},
  };
  for (const auto& c : cases) {
    TableSuggestion s;
    s.missing_required = c.missing;
    s.low_confidence_fields = c.low;
    s.status_values = c.status;
    s.msg_type_values = c.msg_types;
    EXPECT_EQ(ReviewRiskFields(s), c.want);
  }
}

TEST(InstallBundle, DraftAgentIDSlug) {
  // Letters are lowered, and underscores and dots become hyphens. Blanks and separators at the
  // ends are dropped but inner ones are not merged, so "  __x--y__ " gives "x--y". Korean letters
  // stay as they are, and an empty name leaves the bare prefix.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"Msg_Queue.Tbl", "agent-msg-queue-tbl"},
               {"", "agent-"},
               {"  __x--y__ ", "agent-x--y"},
               {"문자발송", "agent-문자발송"},
               {"SMSQ_SEND", "agent-smsq-send"}};
  for (const auto& c : cases) EXPECT_EQ(DefaultDraftAgentID(c.in), c.want) << c.in;
}

TEST(RuntimeConfig, BaseIsCopiedAndOnlyNamedSettingsChange) {
  TableSuggestion s = HandMade();
  config::Config base;
  base.agent_id = "keep-me";
  base.gateway.host = "gw.example.test";
  base.gateway.port = 7000;
  base.gateway.token = "tok";
  base.send_concurrency = 4;
  base.report_concurrency = 5;
  base.order_by = "x DESC";
  base.static_msg_type = "sms";
  base.where_extra = " a = 1 ";
  config::TableSourceConfig profile;
  profile.id = "p1";
  base.sources = {profile};
  base.field_map = {{"old", "OLD"}};
  // Taken before the call so that a change made through the base pointer would show up in the
  // comparison below.
  const config::Config before = base;
  config::Config c = BuildRuntimeConfig(&base, s);
  EXPECT_EQ(base.field_map, before.field_map);  // the base is not changed
  EXPECT_EQ(c.agent_id, "keep-me");
  EXPECT_EQ(c.gateway.host, "gw.example.test");
  EXPECT_EQ(c.gateway.port, 7000);
  EXPECT_EQ(c.send_concurrency, 4);
  EXPECT_EQ(c.report_concurrency, 5);
  // The base asked for "x DESC", but a mapped seq column takes precedence over it.
  EXPECT_EQ(c.order_by, "ID ASC");
  EXPECT_EQ(c.static_msg_type, "sms");
  EXPECT_EQ(c.where_extra, "a = 1");
  EXPECT_EQ(c.sources.size(), 1u);
  // The suggested map replaces the base's map and is not merged into it, so the "old" entry has to
  // be gone.
  EXPECT_EQ(c.field_map, s.field_map);
  EXPECT_EQ(c.status_values.pending, "__PENDING__");

  // Without "seq" the base's order stays.
  s.field_map.erase("seq");
  EXPECT_EQ(BuildRuntimeConfig(&base, s).order_by, "x DESC");
  EXPECT_EQ(BuildRuntimeConfig(nullptr, s).order_by, "");
  // Blank settings take the build-time defaults.
  config::Config blank;
  // One blank instead of an empty string shows that the agent id and host are tested after
  // trimming. The gateway port is left alone here and has to come out as 9090.
  blank.agent_id = " ";
  blank.gateway.host = " ";
  c = BuildRuntimeConfig(&blank, s);
  EXPECT_EQ(c.agent_id, "agent-q-<1>");
  EXPECT_EQ(c.gateway.host, kDefaultGatewayHost);
  EXPECT_EQ(c.gateway.port, 9090);
}

// The hashed bytes were written out by hand (Go's encoding of the record)
// and the digest computed from them with an independent SHA-256 tool.
TEST(RuntimeConfigHashTest, MatchesHandWrittenEncoding) {
  config::Config c;
  // The "<" must be hashed in its escaped form, as Go's JSON encoder writes it.
  c.agent_id = "a<b";
  c.gateway.host = "h";
  c.gateway.port = 9090;
  c.gateway.token = "tok";
  c.control.credential_generation = -7;
  c.source.db_type = "postgres";
  c.source.host = "db";
  c.source.port = 5432;
  c.source.database = "d";
  c.source.username = "u";
  c.source.password = "pw";
  c.table = "public.q";
  c.poll_interval = std::chrono::milliseconds(1500);
  c.batch_size = 100;
  c.send_concurrency = 32;
  c.report_concurrency = 32;
  c.order_by = "id ASC";
  c.field_map = {{"seq", "id"}, {"phone", "ph"}};
  c.status_values.pending = "R";
  c.reconnect.multiplier = 0.5;
  // Below 1e-6 Go's encoder switches to exponent notation, while 0.5 above is written as a plain
  // decimal, so both number forms enter the hash.
  c.reconnect.jitter_factor = 1e-7;
  // One string covers the hard cases of Go's string encoding: an escaped ampersand, the line
  // separator U+2028, a byte that is not valid UTF-8 and a newline.
  c.where_extra = "x & y\u2028\xff\n";
  c.mms.allowed_types = {"jpeg"};
  auto h = RuntimeConfigHash(&c);
  ASSERT_TRUE(h) << h.error().Message();
  // Any change in the record's fields, their order or their encoding alters this digest. A new
  // value has to be computed from the hand-written bytes; copying it from a failed run would leave
  // the test proving nothing.
  EXPECT_EQ(*h, "sha256:dc7607df4fedbef40a8896ef1e4f085a6d872bb015ffbd9ccc8ade21a8a89fdf");
}

TEST(RuntimeConfigHashTest, StableAcrossKeyOrderAndChangedByTheToken) {
  const char* a =
      "agent_id: x\ngateway:\n  host: h\n  token: secret-1\nfield_map:\n  seq: id\n  phone: ph\n"
      "result_policy:\n  success_codes:\n    \"0\": done\n    \"1000\": done\n";
  // The same settings as `a` with the order turned round at each level, including inside the
  // nested maps.
  const char* b =
      "result_policy:\n  success_codes:\n    \"1000\": done\n    \"0\": done\nfield_map:\n  phone: ph\n  seq: id\n"
      "gateway:\n  token: secret-1\n  host: h\nagent_id: x\n";
  const char* c =
      "agent_id: x\ngateway:\n  host: h\n  token: secret-2\nfield_map:\n  seq: id\n  phone: ph\n"
      "result_policy:\n  success_codes:\n    \"0\": done\n    \"1000\": done\n";
  auto ca = config::DecodeYAML(a), cb = config::DecodeYAML(b), cc = config::DecodeYAML(c);
  ASSERT_TRUE(ca && cb && cc);
  auto ha = RuntimeConfigHash(&*ca), hb = RuntimeConfigHash(&*cb), hc = RuntimeConfigHash(&*cc);
  ASSERT_TRUE(ha && hb && hc);
  EXPECT_EQ(*ha, *hb);
  // Only the token differs between `a` and `c`, so this shows that secrets take part in the hash
  // and that replacing one counts as a new configuration.
  EXPECT_NE(*ha, *hc);
  EXPECT_EQ(*ha, *RuntimeConfigHash(&*ca));
  EXPECT_THAT(*ha, ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));
}

// JSON has no form for NaN or infinity, so hashing returns an error instead of a digest. The
// message texts are compared exactly.
TEST(RuntimeConfigHashTest, Failures) {
  EXPECT_EQ(RuntimeConfigHash(nullptr).error().Message(), "runtime config is nil");
  config::Config c;
  c.reconnect.multiplier = std::nan("");
  EXPECT_EQ(RuntimeConfigHash(&c).error().Message(), "json: unsupported value: NaN");
  // Back to a finite number first; otherwise the NaN would still be in the record and could be
  // reported instead of the infinity under test.
  c.reconnect.multiplier = 2;
  c.reconnect.jitter_factor = INFINITY;
  EXPECT_EQ(RuntimeConfigHash(&c).error().Message(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace agentx::onboarding
