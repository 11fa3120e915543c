/*
 * Checks the YAML writer by reading its output back, and the JSON writer by matching pieces of its
 * text. The round-trip tests encode a default, a valid and a deliberately awkward config, decode
 * the YAML and compare both sides as JSON. Other tests pin what a round trip can't show: field
 * order, indentation, quoting, null against empty maps, and the handling of secrets.
 */
#include <chrono>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "agentx/config/config_json.h"
#include "agentx/config/config_test_util.h"

namespace agentx::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Texts that YAML would read as something else, or that need escaping.
const char* kTrickyTexts[] = {"0123",  "yes",         "null",   "~",    "true",  "1.5",   "0x1F",        ".inf",
                              "a: b",  " lead",       "trail ", "#x",   "x #y",  "-dash", "multi\nline", "tab\there",
                              "\"q\"", "back\\slash", "키 값",  "",     "[a]",   "{b}",   "*ref",        "&anc",
                              "!tag",  "%p",          "@at",    "`bt`", "ends:", "?q",    "|",           ">"};

// Starts from a valid config and puts awkward values in each kind of place the writer handles: map
// keys and values, plain fields, secrets, lists and source entries.
Config Tricky() {
  Config c = testing::ValidConfig();
  int i = 0;
  for (const char* t : kTrickyTexts) {
    c.field_map[std::string("k") + std::to_string(i++)] = t;
    // Uses the text as the key too, since keys need the same quoting as values; the empty string
    // becomes an empty quoted key.
    c.kakao_payload_map[t] = t;
  }
  c.table = "0123";
  c.status_values.pending = "0";
  c.gateway.token = "tok: #en";
  c.source.password = "p@ss'word\"";
  c.control.credential_generation = -7;
  // Negative, so the zero-only default for this field would not replace it.
  c.claimed_max_age = -1s;
  c.reconnect.multiplier = 1.5;
  c.reconnect.jitter_factor = 1e-7;
  // Only the first entry can stand unquoted: "0777" looks like a number and an empty item would
  // read as null.
  c.mms.allowed_base_dirs = {"/data/a", "0777", ""};
  c.kakao_failover.failover_codes = {"3015"};
  TableSourceConfig t;
  t.id = "Orders";
  t.table = "orders";
  t.poll_interval = 1500ms;
  t.field_map = {{"seq", "id"}};
  t.status_values.pending = "01";
  t.result_policy.success_codes = {{"sms", "0"}};
  // The second entry is all defaults, so its list marker has to appear even though its first
  // field, id, is empty.
  c.sources = {t, TableSourceConfig{}};
  return c;
}

TEST(EncodeTest, RoundTripsThroughTheDecoder) {
  for (const Config& c : {Config{}, testing::ValidConfig(), Tricky()}) {
    const std::string yaml = EncodeYAML(c);
    auto back = DecodeYAML(yaml);
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().Message() << "\n" << yaml;
    // Secrets are included so that a lost password fails the test. Memory-only texts such as
    // SourceID appear in JSON but not in YAML, so these configs must leave them unset.
    EXPECT_EQ(ToJSON(*back, Secrets::kInclude).value(), ToJSON(c, Secrets::kInclude).value()) << yaml;
  }
}

// A wider indentation reads back the same; the keys of a list item line up
// after its "- ".
TEST(EncodeTest, WiderIndentationRoundTrips) {
  for (const Config& c : {Config{}, testing::ValidConfig(), Tricky()}) {
    const std::string yaml = EncodeYAML(c, 4);
    auto back = DecodeYAML(yaml);
    ASSERT_TRUE(back) << back.error().Message() << "\n" << yaml;
    EXPECT_EQ(ToJSON(*back, Secrets::kInclude).value(), ToJSON(c, Secrets::kInclude).value()) << yaml;
  }
  const std::string yaml = EncodeYAML(Tricky(), 4);
  EXPECT_THAT(yaml, HasSubstr("\ngateway:\n    host: "));
  // The dash stands at column 4 and the second key at 6, which is 4 plus the two characters of "-
  // ", not 4 plus the step.
  EXPECT_THAT(yaml, HasSubstr("\nsources:\n    - id: Orders\n      table: orders\n"));
  // Inside the entry the step applies again: keys at 6 put map entries at 10.
  EXPECT_THAT(yaml, HasSubstr("\n      field_map:\n          seq: id\n"));
  EXPECT_THAT(yaml, HasSubstr("\n    failover_codes:\n        - \"3015\"\n"));
}

// An empty map is null unless the caller says the root's row maps were made.
TEST(JSONFormTest, EmptyRootRowMaps) {
  Config c;
  // One source entry gives the same document maps that the flag must leave null.
  c.sources = {TableSourceConfig{}};
  base::JSONWriter plain, made;
  WriteJSON(plain, c, Secrets::kInclude);
  WriteJSON(made, c, Secrets::kInclude, EmptyMaps::kRootRowMapsMade);
  const std::string p = plain.Finish().value(), m = made.Finish().value();
  EXPECT_THAT(p, HasSubstr(R"("OrderBy":"","FieldMap":null,)"));
  EXPECT_THAT(m, HasSubstr(R"("OrderBy":"","FieldMap":{},)"));
  EXPECT_THAT(m, HasSubstr(R"("MsgTypeValues":{},)"));
  EXPECT_THAT(m, HasSubstr(R"("KakaoPayloadMap":{},)"));
  EXPECT_THAT(m, HasSubstr(R"("ResultPolicy":{"success_codes":null,)"));
  // A profile entry's maps come from the file: still null.
  EXPECT_THAT(m, HasSubstr(R"("Sources":[{"ID":"","Table":"","PollInterval":0,"BatchSize":0,"SendConcurrency":0,)"
                           R"("OrderBy":"","FieldMap":null,)"));
}

TEST(EncodeTest, SchemaOrderAndTextForms) {
  Config c = testing::ValidConfig();
  const std::string yaml = EncodeYAML(c);
  // Matching from the start of the text pins agent_id and gateway as the first fields, in schema
  // order.
  EXPECT_THAT(yaml, StartsWith("agent_id: agent-1\ngateway:\n  host: gw.example.test\n  port: 9090\n"));
  EXPECT_THAT(yaml, HasSubstr("\nsources: []\ntable: msg_queue\npoll_interval: 500ms\nbatch_size: 500\n"));
  // 60 seconds is written with its minutes split off and the zero seconds kept.
  EXPECT_THAT(yaml, HasSubstr("  heartbeat_interval: 1m0s\n"));
  EXPECT_THAT(yaml, HasSubstr("  pending: \"0\"\n"));
  EXPECT_THAT(yaml, HasSubstr("  tls_ca_file: \"\"\n"));
  EXPECT_THAT(yaml, HasSubstr("kakao_payload_map: {}\n"));
  // A whole double is written without a decimal point.
  EXPECT_THAT(yaml, HasSubstr("  multiplier: 2\n"));
  EXPECT_THAT(yaml, HasSubstr("  failover_codes: []\n"));
  EXPECT_THAT(yaml, HasSubstr("  allowed_types:\n    - image/jpeg\n"));
  // The source ID reaches the visitor through MemoryText, which writes nothing.
  EXPECT_THAT(yaml, Not(HasSubstr("source_id")));
}

TEST(JSONFormTest, SectionsAndSecrets) {
  Config c = testing::ValidConfig();
  c.control.child_token = "child-secret";
  base::JSONWriter w;
  WriteJSON(w, c.status_values);
  EXPECT_EQ(w.Finish().value(), R"({"Pending":"0","Claimed":"1","Sent":"2","Done":"3","Failed":"9"})");
  base::JSONWriter sp;
  WriteJSON(sp, c.state_policy);
  EXPECT_EQ(sp.Finish().value(), R"({"mode":"transition_column","journal_path":"","journal_compact_every":1000})");

  const std::string with = ToJSON(c, Secrets::kInclude).value();
  EXPECT_THAT(with, HasSubstr(R"("Password":"db-secret")"));
  // Durations are counted in nanoseconds here: 500 ms is 500 * 1,000,000.
  EXPECT_THAT(with, HasSubstr(R"("PollInterval":500000000)"));
  // An empty source list is null in JSON, though YAML writes it as [].
  EXPECT_THAT(with, HasSubstr(R"("Sources":null)"));
  EXPECT_THAT(with, HasSubstr(R"("ResultPolicy":{"success_codes":{"kakao_alim":"1800")"));
  const std::string without = ToJSON(c, Secrets::kOmit).value();
  for (const char* secret : {"db-secret", "gw-token", "child-secret"}) {
    // Looks for the secret in the full form first; otherwise its absence below could pass for a
    // value that was never set.
    EXPECT_THAT(with, HasSubstr(secret));
    EXPECT_THAT(without, Not(HasSubstr(secret)));
  }
  // Omitting a secret blanks its value but keeps the member.
  EXPECT_THAT(without, HasSubstr(R"("Password":"")"));

  // JSON has no NaN, so the conversion must return an error instead of text.
  c.reconnect.multiplier = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(ToJSON(c, Secrets::kOmit));
}

}  // namespace
}  // namespace agentx::config
