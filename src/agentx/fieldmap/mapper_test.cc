/*
 * Drives the mapper from configuration and row to finished message, and the payload merge on its
 * own, mostly through tables of cases. BaseConfig supplies a working profile and SMSRow a matching
 * row of five cells; a test then changes the mapping or appends cells to reach one behaviour. Map
 * builds a new mapper for each call, while tests that keep one configuration reuse a single mapper
 * over many rows. Operator-facing error texts are mostly compared in full, so rewording one in the
 * code fails tests here.
 */
#include "agentx/fieldmap/mapper.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentx::fieldmap {
namespace {
namespace mapper_test {

using namespace std::string_literals;
using kvel::v1::CanonicalMessage;

// Column/value pairs of one row; nullopt is NULL.
struct TestRow {
  // Parallel to values by index: a test that appends a column name must append its value too, in
  // the same order.
  std::vector<std::string> columns;
  Row::Values values;
  TestRow(std::initializer_list<std::pair<std::string, std::optional<std::string>>> cells) {
    for (const auto& [c, v] : cells) {
      columns.push_back(c);
      values.push_back(v);
    }
  }
  // Built anew on each call, so cells appended after construction are included.
  Row row() const { return Row(columns, values); }
};

// Maps the five required fields and no optional message text, so a test adds just the keys it is
// about. The customer values cover the awkward cases as well as the plain ones.
config::Config BaseConfig() {
  config::Config cfg;
  cfg.field_map = {{"phone", "PHONE"},   {"callback", "CB"}, {"message", "MSG"},    {"seq", "ID"},
                   {"msg_type", "TYPE"}, {"status", "STAT"}, {"result_code", "RC"}, {"telco_info", "TELCO"}};
  // "Kakao-Friend" needs normalising, "mé" needs upper-casing beyond ASCII, and "rcs" is no
  // standard key yet must not stop the mapper from being built. The entry with a blank value has
  // to be skipped.
  cfg.msg_type_values = {{"sms", "S"},         {"lms", "L"},           {"mms", "mé"},
                         {"kakao_alim", "AT"}, {"Kakao-Friend", "FT"}, {"kakao_brand_basic", "BB"},
                         {"rcs", "R"},         {"lms ", "  "}};
  cfg.status_values = {"P", "C", "S", "D", "F"};
  return cfg;
}

base::Result<CanonicalMessage> Map(const config::Config& cfg, const TestRow& row) {
  return Mapper(cfg, base::log::Logger()).RowToProto(row.row(), "agent-1");
}

// The type is the customer's value, not a standard key. The five cells take indexes 0 to 4, so the
// first cell a test appends sits at index 5.
TestRow SMSRow(std::string type = "S") {
  return TestRow{{"PHONE", "01012345678"}, {"CB", "0212345678"}, {"MSG", "hello"}, {"ID", "42"}, {"TYPE", type}};
}

// A key without a mapping and a mapped column without a value give different errors. NULL, an
// absent column and an empty text all count as no value and share one message.
TEST(MapperTest, RequiredFields) {
  struct Case {
    std::string name;
    std::vector<std::string> unmap;
    TestRow row;
    std::string want_error;
  };
  const Case cases[] = {
      {"callback unmapped", {"callback"}, SMSRow(), "field_map에 \"callback\" 매핑 없음"},
      {"phone NULL",
       {},
       {{"PHONE", std::nullopt}, {"CB", "1"}, {"MSG", "m"}, {"ID", "1"}, {"TYPE", "S"}},
       "필수 필드 \"phone\"(\"PHONE\") 값 없음"},
      {"message column missing",
       {},
       {{"PHONE", "1"}, {"CB", "1"}, {"ID", "1"}, {"TYPE", "S"}},
       "필수 필드 \"message\"(\"MSG\") 값 없음"},
      {"seq empty",
       {},
       {{"PHONE", "1"}, {"CB", "1"}, {"MSG", "m"}, {"ID", ""}, {"TYPE", "S"}},
       "필수 필드 \"seq\"(\"ID\") 값 없음"},
      {"type unmapped", {"msg_type"}, SMSRow(), "field_map에 \"msg_type\" 매핑 없음"},
      {"type column NULL", {}, SMSRow(""), "필수 필드 \"msg_type\"(\"TYPE\") 값 없음"},
  };
  for (const Case& c : cases) {
    config::Config cfg = BaseConfig();
    // Erasing the key, rather than blanking its column, is what produces the "no mapping" error.
    for (const std::string& k : c.unmap) cfg.field_map.erase(k);
    base::Result<CanonicalMessage> got = Map(cfg, c.row);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
  }

  // Spaces are a value: kept as they are.
  base::Result<CanonicalMessage> spaces =
      Map(BaseConfig(), {{"PHONE", "   "}, {"CB", " 1 "}, {"MSG", "m"}, {"ID", "7"}, {"TYPE", "S"}});
  // Required texts are tested for emptiness only, so three spaces pass as a phone number and " 1 "
  // keeps its blanks.
  ASSERT_TRUE(spaces.has_value()) << spaces.error().Message();
  EXPECT_EQ(spaces->phone(), "   ");
  EXPECT_EQ(spaces->callback(), " 1 ");
}

TEST(MapperTest, PlainSMS) {
  base::Result<CanonicalMessage> got = Map(BaseConfig(), SMSRow());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->agent_id(), "agent-1");
  EXPECT_EQ(got->phone(), "01012345678");
  EXPECT_EQ(got->callback(), "0212345678");
  EXPECT_EQ(got->message(), "hello");
  EXPECT_EQ(got->source_seq(), "42");
  EXPECT_EQ(got->msg_type(), kvel::v1::SMS);
  // The mapper sets none of these for a plain SMS, so they must still read as their defaults.
  EXPECT_EQ(got->trace_id(), "");
  EXPECT_EQ(got->encoding(), 0);
  EXPECT_EQ(got->kakao_payload(), "");
}

TEST(MapperTest, MessageTypes) {
  struct Case {
    std::string value;
    std::optional<kvel::v1::MsgType> want;
    std::string want_error;
  };
  // Lookup trims and upper-cases: " l " becomes "L" and finds lms. The error for " x " still
  // quotes the blanks, because it shows the row's own value. "R" is found in the table, but its
  // standard key "rcs" has no gateway type, so the stored error comes back.
  const Case cases[] = {
      {"S", kvel::v1::SMS, ""},
      {" l ", kvel::v1::LMS, ""},
      {"X", std::nullopt, "msg_type_values에 고객사 msg_type 값 \"X\" 매핑이 없습니다"},
      {" x ", std::nullopt, "msg_type_values에 고객사 msg_type 값 \" x \" 매핑이 없습니다"},
      {"   ", std::nullopt, "msg_type 값이 비어 있습니다"},
      {"R", std::nullopt, "지원하지 않는 표준 msg_type: rcs"},
  };
  Mapper m(BaseConfig(), base::log::Logger());
  for (const Case& c : cases) {
    base::Result<CanonicalMessage> got = m.RowToProto(SMSRow(c.value).row(), "a");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().Message();
      EXPECT_EQ(got->msg_type(), *c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.value;
    }
  }

  // StandardMsgType uses the same lookup as row mapping but returns the normalised key: "FT" was
  // configured under "Kakao-Friend" and comes back as "kakao_friend".
  EXPECT_EQ(m.StandardMsgType(" at ").value(), "kakao_alim");
  EXPECT_EQ(m.StandardMsgType("FT").value(), "kakao_friend");
  EXPECT_EQ(m.StandardMsgType(" MÉ ").value(), "mms");  // letters beyond ASCII compare upper-cased
  EXPECT_EQ(m.StandardMsgType("R").error().Message(), "지원하지 않는 표준 msg_type: rcs");

  config::Config empty = BaseConfig();
  empty.msg_type_values.clear();
  // With no table at all the error names the empty setting instead of a missing entry, and quotes
  // " s" untrimmed.
  EXPECT_EQ(Mapper(empty, base::log::Logger()).StandardMsgType(" s").error().Message(),
            "msg_type_values가 비어 있어 고객사 msg_type \" s\"를 표준 타입으로 변환할 수 없습니다");
}

TEST(MapperTest, StaticMessageType) {
  config::Config cfg = BaseConfig();
  // With a static type the row needs no type column, neither mapped nor present.
  cfg.field_map.erase("msg_type");
  cfg.field_map["kakao_sender_key"] = "SK";
  cfg.field_map["kakao_template"] = "TPL";
  cfg.static_msg_type = " Kakao-Alim ";
  TestRow row{{"PHONE", "1"}, {"CB", "2"}, {"MSG", "m"}, {"ID", "3"}, {"SK", "key"}, {"TPL", "T1"}};
  base::Result<CanonicalMessage> got = Map(cfg, row);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->msg_type(), kvel::v1::KAKAO_ALIM);
  Mapper m(cfg, base::log::Logger());
  // The argument is ignored once a static type is set, so a value found in no table still gives
  // the static key.
  EXPECT_EQ(m.StandardMsgType("anything").value(), "kakao_alim");

  cfg.static_msg_type = "kakao alim";
  EXPECT_TRUE(Map(cfg, row).has_value());
  // An unknown static type does not fail construction; the first mapped row reports it.
  cfg.static_msg_type = "fax";
  EXPECT_EQ(Map(cfg, row).error().Message(), "지원하지 않는 표준 msg_type: fax");
}

// Keys are normalised before the comparison: case, outer blanks, inner spaces and hyphens make no
// difference, so "kakao alim image" equals "kakao_alim_image". The table also pins each key to its
// enum value, which guards the array order that MsgTypeFromStandard depends on.
TEST(MapperTest, EveryStandardKey) {
  const std::pair<std::string, kvel::v1::MsgType> keys[] = {
      {"sms", kvel::v1::SMS},
      {"LMS", kvel::v1::LMS},
      {"mms", kvel::v1::MMS},
      {"kakao_alim", kvel::v1::KAKAO_ALIM},
      {"kakao alim image", kvel::v1::KAKAO_ALIM_IMAGE},
      {"kakao-friend", kvel::v1::KAKAO_FRIEND},
      {"kakao_friend_image", kvel::v1::KAKAO_FRIEND_IMAGE},
      {" KAKAO_FRIEND_WIDE ", kvel::v1::KAKAO_FRIEND_WIDE},
      {"kakao_brand_basic", kvel::v1::KAKAO_BRAND_BASIC},
      {"kakao_brand_free", kvel::v1::KAKAO_BRAND_FREE},
  };
  for (const auto& [key, want] : keys) EXPECT_EQ(MsgTypeFromStandard(key).value(), want) << key;
  // A key must match as a whole; the shared prefix of the Kakao keys is not enough.
  EXPECT_EQ(MsgTypeFromStandard("kakao").error().Message(), "지원하지 않는 표준 msg_type: kakao");
}

TEST(MapperTest, KakaoRequiredFields) {
  struct Case {
    std::string type;  // customer value
    bool sender_key;
    bool template_code;
    std::string want_error;
  };
  const std::string kNoKey = "kakao_sender_key 필수: 카카오/브랜드메시지는 발신 프로필 키가 필요합니다";
  // The sender key is checked before the template code, so a row lacking both reports the key.
  // Only the alim types and the basic brand message demand a template code, and the SMS row shows
  // that other types skip both checks.
  const Case cases[] = {
      {"AT", true, true, ""},
      {"AT", true, false, "kakao_template 필수: 알림톡은 템플릿코드가 필요합니다"},
      {"AI", true, false, "kakao_template 필수: 알림톡은 템플릿코드가 필요합니다"},
      {"BB", true, false, "kakao_template 필수: 브랜드메시지 기본형은 템플릿코드가 필요합니다"},
      {"BB", true, true, ""},
      {"FT", true, false, ""},
      {"FI", true, false, ""},
      {"FW", true, false, ""},
      {"BF", true, false, ""},
      {"AT", false, true, kNoKey},
      {"FT", false, false, kNoKey},
      {"BF", false, true, kNoKey},
      {"S", false, false, ""},
  };
  config::Config cfg = BaseConfig();
  cfg.msg_type_values = {{"sms", "S"},
                         {"kakao_alim", "AT"},
                         {"kakao_alim_image", "AI"},
                         {"kakao_friend", "FT"},
                         {"kakao_friend_image", "FI"},
                         {"kakao_friend_wide", "FW"},
                         {"kakao_brand_basic", "BB"},
                         {"kakao_brand_free", "BF"}};
  cfg.field_map["kakao_sender_key"] = "SK";
  cfg.field_map["kakao_template"] = "TPL";
  Mapper m(cfg, base::log::Logger());
  for (const Case& c : cases) {
    TestRow row = SMSRow(c.type);
    row.columns.insert(row.columns.end(), {"SK", "TPL"});
    // A single space is copied into the message because it is not empty, yet validation treats a
    // blank key as missing. The template below covers the other route, a NULL that leaves the
    // field unset.
    row.values.push_back(c.sender_key ? "key" : " ");
    row.values.push_back(c.template_code ? "T1" : std::optional<std::string>());
    base::Result<CanonicalMessage> got = m.RowToProto(row.row(), "a");
    std::string label = c.type + (c.sender_key ? " key" : "") + (c.template_code ? " tpl" : "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << label << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error().Message(), c.want_error) << label;
    }
  }
}

// Every value has a blank on both sides, so trimming anywhere on the copy path would show up.
TEST(MapperTest, OptionalFieldsCopiedUnchanged) {
  config::Config cfg = BaseConfig();
  const char* keys[] = {
      "title",          "sender_code",          "bill_id",      "extra_1", "extra_2", "extra_3", "kakao_method",
      "kakao_failover", "kakao_failover_title", "kakao_alt_msg"};
  TestRow row = SMSRow();
  for (const char* k : keys) {
    cfg.field_map[k] = std::string("C_") + k;
    row.columns.push_back(std::string("C_") + k);
    row.values.push_back(std::string(" v_") + k + " ");
  }
  // Remapping the key after the row was filled points it at an absent column. For an optional
  // field that leaves the text empty instead of failing the row.
  cfg.field_map["extra_3"] = "NOT_IN_ROW";
  base::Result<CanonicalMessage> got = Map(cfg, row);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->title(), " v_title ");
  EXPECT_EQ(got->sender_code(), " v_sender_code ");
  EXPECT_EQ(got->bill_id(), " v_bill_id ");
  EXPECT_EQ(got->extra_1(), " v_extra_1 ");
  EXPECT_EQ(got->extra_2(), " v_extra_2 ");
  EXPECT_EQ(got->extra_3(), "");
  EXPECT_EQ(got->kakao_method(), " v_kakao_method ");
  EXPECT_EQ(got->kakao_failover(), " v_kakao_failover ");
  EXPECT_EQ(got->kakao_failover_title(), " v_kakao_failover_title ");
  EXPECT_EQ(got->kakao_alt_msg(), " v_kakao_alt_msg ");
}

// A Kakao friend-talk row (no template needed) with a payload column and
// payload member columns.
struct PayloadCase {
  std::string name;
  // Nullopt leaves the kakao_payload key unmapped altogether, which is not the same as a NULL
  // cell.
  std::optional<std::string> payload_column;  // the row's kakao_payload text
  // Becomes kakao_payload_map, from member name to column. Its sorted order matters for names that
  // trim alike: " sk" comes before "sk" because a space sorts below letters.
  std::map<std::string, std::string> member_columns;
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_cells;
  std::string want_payload;
};

TEST(MapperTest, KakaoPayloadBuildAndMerge) {
  // Built values keep their blanks, while names are trimmed. In the merge case the built "x"
  // replaces 2 under "b", members come out sorted at both levels, 1.50 becomes 1.5 and the
  // 24-digit integer becomes 1e+23. A row payload with no built members is never re-encoded, so
  // its spacing survives. For the duplicate names, " sk" with column C2 is tried first, which is
  // why "v2" wins when both columns have values.
  const PayloadCase cases[] = {
      {"built members sorted and escaped",
       std::nullopt,
       {{" b ", " CB2 "}, {"a", "CA"}},
       {{"CA", " <x>&\u2028 "}, {"CB2", "2"}},
       R"({"a":" \u003cx\u003e\u0026\u2028 ","b":"2"})"},
      {"blank member column adds nothing, row payload kept as is",
       "  {\"z\": 1}  ",
       {{"a", "CA"}},
       {{"CA", "   "}},
       "  {\"z\": 1}  "},
      {"blank member name or column skipped",
       std::nullopt,
       {{" ", "CA"}, {"b", "  "}, {"c", "CA"}},
       {{"CA", "v"}},
       R"({"c":"v"})"},
      {"merge: built member wins, numbers pass through a double",
       R"({"b": 2, "a": 1, "n": {"y": 1.50, "x": 100000000000000000000000}})",
       {{"b", "CX"}},
       {{"CX", "x"}},
       R"({"a":1,"b":"x","n":{"x":1e+23,"y":1.5}})"},
      {"row payload that is not an object is replaced", "[1,2]", {{"b", "CX"}}, {{"CX", "x"}}, R"({"b":"x"})"},
      {"row payload that is an empty object is replaced", "{}", {{"b", "CX"}}, {{"CX", "x"}}, R"({"b":"x"})"},
      {"row payload that is broken JSON is replaced", "{\"a\":", {{"b", "CX"}}, {{"CX", "x"}}, R"({"b":"x"})"},
      {"invalid UTF-8 in a member", std::nullopt, {{"b", "CX"}}, {{"CX", "\xff"}}, R"({"b":"\ufffd"})"},
      // Names equal once trimmed: the first entry (in the map's order) whose
      // column has a value sets the member, whichever entry that is.
      {"same trimmed name, only the second has a value",
       std::nullopt,
       {{" sk", "C2"}, {"sk", "C1"}},
       {{"C1", "v1"}, {"C2", " "}},
       R"({"sk":"v1"})"},
      {"same trimmed name, only the first has a value",
       std::nullopt,
       {{" sk", "C2"}, {"sk", "C1"}},
       {{"C1", ""}, {"C2", "v2"}},
       R"({"sk":"v2"})"},
      {"same trimmed name, both have values",
       std::nullopt,
       {{" sk", "C2"}, {"sk", "C1"}},
       {{"C1", "v1"}, {"C2", "v2"}},
       R"({"sk":"v2"})"},
  };
  for (const PayloadCase& c : cases) {
    config::Config cfg = BaseConfig();
    cfg.field_map["kakao_sender_key"] = "SK";
    if (c.payload_column) cfg.field_map["kakao_payload"] = "PAY";
    cfg.kakao_payload_map = c.member_columns;
    // Friend talk needs a sender key but no template code, so with the key cell below each case
    // passes validation and only the payload can differ.
    TestRow row = SMSRow("FT");
    row.columns.push_back("SK");
    row.values.push_back("key");
    if (c.payload_column) {
      row.columns.push_back("PAY");
      row.values.push_back(*c.payload_column);
    }
    for (const auto& [col, v] : c.extra_cells) {
      row.columns.push_back(col);
      row.values.push_back(v);
    }
    base::Result<CanonicalMessage> got = Map(cfg, row);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->kakao_payload(), c.want_payload) << c.name;
  }
}

TEST(MergeKakaoPayloadTest, Table) {
  // When one side is blank the other is returned trimmed but not re-encoded. Otherwise the result
  // is rewritten: members sorted at every level, 1.0 written as 1, and characters such as "<"
  // escaped. A repeated member keeps its last value, so "a" reads as 2. An existing text that is
  // not an object with members gives way to the built one.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // existing, built, want
      {"", R"({"b":"x"})", R"({"b":"x"})"},
      {"  {\"a\":1} ", "  ", R"({"a":1})"},
      {R"({"a": 1, "b": 2})", R"({"b":"x"})", R"({"a":1,"b":"x"})"},
      {R"({"z": [1.0, {"q": 2, "p": null}], "a": false})", R"({"m":"x"})",
       R"({"a":false,"m":"x","z":[1,{"p":null,"q":2}]})"},
      {R"({"a": 1, "a": 2})", R"({"b":"x"})", R"({"a":2,"b":"x"})"},
      {"not json", R"({"b":"x"})", R"({"b":"x"})"},
      {R"("text")", R"({"b":"x"})", R"({"b":"x"})"},
      {"null", R"({"b":"x"})", R"({"b":"x"})"},
      {"{} ", R"({"b":"x"})", R"({"b":"x"})"},
      {R"({"a": "<&>"})", R"({"b":"x"})", R"({"a":"\u003c\u0026\u003e","b":"x"})"},
  };
  for (const auto& [existing, built, want] : cases) {
    EXPECT_EQ(MergeKakaoPayload(existing, built), want) << existing;
  }
}

TEST(MergeKakaoPayloadTest, DeepNestingFromARow) {
  // Payload texts come from customer rows: nesting is bounded before decoding.
  const int depth = 999;  // with the outer object: 1000 levels
  // The outer object adds one level to the 999 arrays, which lands exactly on the limit of 1000,
  // so the text is still parsed and merged.
  std::string deep = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string merged = MergeKakaoPayload(deep, R"({"b":"x"})");
  EXPECT_EQ(merged, R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":"x"})");
  // One array more makes 1001 levels. The text is then refused before parsing and handled like any
  // payload that is not an object: the built text replaces it.
  std::string too_deep = R"({"a":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_EQ(MergeKakaoPayload(too_deep, R"({"b":"x"})"), R"({"b":"x"})");
  // Brackets inside strings (after an escaped quote, too) are text, not nesting.
  std::string in_string = R"({"a":"\")" + std::string(2000, '[') + R"("})";
  // The 2000 brackets are string content after an escaped quote. If the nesting check lost track
  // of the string there, the existing member would vanish from the result.
  EXPECT_EQ(MergeKakaoPayload(in_string, R"({"b":"x"})"), R"({"a":"\")" + std::string(2000, '[') + R"(","b":"x"})");
}

TEST(MapperTest, PromoteStandardMembers) {
  config::Config cfg = BaseConfig();
  cfg.field_map["kakao_payload"] = "PAY";
  cfg.field_map["kakao_sender_key"] = "SK";
  cfg.field_map["kakao_template"] = "TPL";
  cfg.field_map["kakao_buttons"] = "BTN";
  struct Case {
    std::string name;
    std::string payload;
    std::string sk, tpl, btn;  // the row's columns
    std::string want_sk, want_tpl, want_btn;
  };
  // Candidate order beats document order: "templateCode" stands first in the text, but
  // "template_code" is earlier in the candidate list, so "first" is promoted. Numbers pass through
  // a double in shortest form, which keeps 1234 but turns 1000000 into "1e+06". Strings are
  // trimmed for the key and template, whereas an attachment is always encoded as JSON, so a string
  // attachment keeps its quotes.
  const Case cases[] = {
      {"all promoted", R"({" Sender_Key ": "  K1  ", "templateCode": "T-9", "attachment": {"b": [1, "x"], "a": true}})",
       "", "", "", "K1", "T-9", R"({"a":true,"b":[1,"x"]})"},
      {"row values are not overwritten", R"({"sender_key": "K1", "template_code": "T-9", "ATTACHMENT": "s"})", "ROW",
       "RT", "RB", "ROW", "RT", "RB"},
      {"blank row values are replaced; a string attachment becomes a JSON string",
       R"({"senderkey": "K1", "k_template_code": "T", "attachment": "<b>"})", " ", "  ", " ", "K1", "T",
       R"("\u003cb\u003e")"},
      {"earlier candidate wins over document order",
       R"({"templateCode": "second", "template_code": "first", "senderKey": "K"})", "", "", "", "K", "first", ""},
      {"numbers in shortest form", R"({"sender_key": 1234, "template_code": 1000000})", "", "", "", "1234", "1e+06",
       ""},
      {"bigger numbers and booleans", R"({"sender_key": true, "template_code": 1234567})", "", "", "", "true",
       "1.234567e+06", ""},
      {"null member reads as nothing", R"({"sender_key": "K", "template_code": null})", "", "", "", "K", "", ""},
      // Names match under Unicode case folding: long s, Kelvin sign.
      {"unicode case folding", "{\"\u017fender_key\": \"K\", \"\u212a_template_code\": \"T\"}", "", "", "", "K", "T",
       ""},
  };
  for (const Case& c : cases) {
    // Friend talk lets a case end with an empty template code, as the null member does, without
    // failing validation.
    TestRow row = SMSRow("FT");
    row.columns.insert(row.columns.end(), {"PAY", "SK", "TPL", "BTN"});
    row.values.insert(row.values.end(), {c.payload, c.sk, c.tpl, c.btn});
    base::Result<CanonicalMessage> got = Map(cfg, row);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->kakao_sender_key(), c.want_sk) << c.name;
    EXPECT_EQ(got->kakao_template(), c.want_tpl) << c.name;
    EXPECT_EQ(got->kakao_buttons(), c.want_btn) << c.name;
  }
}

TEST(MapperTest, SelectColumnsAndAccessors) {
  config::Config cfg;
  // Building a mapper does not demand the required fields; their absence matters only when a row
  // is mapped. This profile can therefore leave out seq and msg_type.
  cfg.field_map = {{"phone", "B"}, {"callback", "A"}, {"message", "B"}, {"title", "  "}, {"status", "ST"}};
  cfg.kakao_payload_map = {{"x", "C "}, {"y", "A"}};
  cfg.status_values = {"P", "C", "S", "D", "F"};
  Mapper m(cfg, base::log::Logger());
  // "A" and "B" are each named twice but selected once, the blank title column is dropped, and "C
  // " keeps its trailing space because names are selected as configured.
  EXPECT_EQ(m.SelectColumns(), (std::vector<std::string>{"A", "B", "C ", "ST"}));
  EXPECT_EQ(m.StatusColumn(), "ST");
  // An unmapped key reads as an empty name, not as an error.
  EXPECT_EQ(m.SeqColumn(), "");
  EXPECT_EQ(m.ResultCodeColumn(), "");
  EXPECT_EQ(m.OptionalColumn("callback"), "A");
  EXPECT_EQ(m.OptionalColumn("telco_info"), "");
  EXPECT_EQ(m.PendingValue(), "P");
  EXPECT_EQ(m.ClaimedValue(), "C");
  EXPECT_EQ(m.SentValue(), "S");
  EXPECT_EQ(m.DoneValue(), "D");
  EXPECT_EQ(m.FailedValue(), "F");
}

TEST(MapperTest, MMSAttachmentsOnlyForMMS) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fieldmap-mapper-XXXXXX";
  // mkdtemp replaces the X characters in the string's own buffer, so tmpl holds the real directory
  // name afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // Resolves symbolic links in the temporary path, so the base directory given to the mapper is
  // the real one.
  std::string dir = std::filesystem::canonical(tmpl).string();
  // The s suffix makes a std::string that keeps the two trailing zero bytes; written as a plain
  // literal, the output would stop at the first one. The temporary stream closes at the end of the
  // statement, so the file is complete before it is read.
  std::ofstream(dir + "/a.png", std::ios::binary) << "\x89PNG\r\n\x1a\n\0\0"s;

  config::Config cfg = BaseConfig();
  cfg.field_map["file_name1"] = "F1";
  cfg.field_map["file_name2"] = "F2";
  cfg.mms.file_base_path = dir;
  Mapper m(cfg, base::log::Logger());

  TestRow mms = SMSRow("Mé");
  mms.columns.insert(mms.columns.end(), {"F1", "F2"});
  // The NULL second name is skipped rather than reported, which leaves exactly one attachment.
  mms.values.insert(mms.values.end(), {"a.png", std::nullopt});
  base::Result<CanonicalMessage> got = m.RowToProto(mms.row(), "a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->media_size(), 1);
  EXPECT_EQ(got->media(0).mtype(), "23");

  // Another type never looks at the file names, even broken ones.
  TestRow lms = SMSRow("L");
  lms.columns.insert(lms.columns.end(), {"F1"});
  lms.values.insert(lms.values.end(), {"/etc/passwd"});
  got = m.RowToProto(lms.row(), "a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->media_size(), 0);

  // Index 5 is the F1 cell, the first one after the five from SMSRow. The new path climbs out of
  // the base directory, so the row that mapped a moment ago must now fail.
  mms.values[5] = "../../etc/passwd";
  got = m.RowToProto(mms.row(), "a");
  ASSERT_FALSE(got.has_value());
  // Only the start is compared: it names the logical key and the customer's column, and the
  // loader's own reason follows.
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("MMS 첨부 실패: file_name1(F1): "));

  std::filesystem::remove_all(dir);
}

}  // namespace mapper_test
}  // namespace
}  // namespace agentx::fieldmap
