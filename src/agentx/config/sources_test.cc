/*
 * Exercises the expansion of `sources` into profiles and the key normalization it relies on. Most
 * inputs are built by appending a YAML fragment to the shared valid configuration and parsing the
 * result; SourceConfigs then returns the profiles, which are compared with the root and with
 * literal values. The cases cover how ids are chosen, which entry values count as set, which
 * journal path a profile gets, and that profiles are independent copies.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "agentx/config/config_test_util.h"

namespace agentx::config {
namespace {
namespace sources_test {

using namespace std::chrono_literals;
using testing::Parse;

// The fragment starts at the top level because the base text ends with a newline, so it may hold
// further root keys as well as `sources`.
std::string WithSources(const std::string& sources) { return std::string(testing::kValidYAML) + sources; }

// Pins the id rules: lower case, a dot or space gives one underscore each ("a..b" gives "a__b"), a
// run of other characters gives a single one ("a+*&b" gives "a_b"), and dashes and underscores are
// stripped from both ends. The result is at most 48 characters long. In the last case the cut at
// 48 leaves a trailing underscore, which is stripped too, so 47 remain.
TEST(NormalizeTest, SourceID) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Orders.Main Table", "orders_main_table"},
      {"  orders ", "orders"},
      {"a..b", "a__b"},
      {"a+*&b", "a_b"},
      {"--x--", "x"},
      {"_-_", ""},
      {"+++", ""},
      {"주문 테이블", ""},
      {"주문-orders", "orders"},
      {"ORDERS-2024", "orders-2024"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh",
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu_-vwxyz", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSourceID(c.in), c.want) << c.in;
}

// The two functions work as a pair: IsStandardMsgTypeKey compares the key as given, so
// "Kakao_Alim" is refused until NormalizeMsgTypeKey has lowered it.
TEST(NormalizeTest, MsgTypeKey) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Kakao-Alim", "kakao_alim"},
      {"  KAKAO FRIEND wide ", "kakao_friend_wide"},
      {"sms", "sms"},
      {"fax.type", "fax.type"},  // no membership check, dots kept
      {"\t", ""},
      {"", ""},                        // no default here: an unset static type stays unset
      {"ÉCLAIR-Type", "éclair_type"},  // Unicode lower case
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMsgTypeKey(c.in), c.want) << c.in;
  EXPECT_TRUE(IsStandardMsgTypeKey("kakao_brand_free"));
  EXPECT_FALSE(IsStandardMsgTypeKey("Kakao_Alim"));
}

// A lone root gets no id, and its sequence prefix is empty rather than ":".
TEST(SourceConfigsTest, WithoutSourcesTheRootIsTheProfile) {
  const Config c = Parse(testing::kValidYAML);
  auto p = c.SourceConfigs();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].source_id, "");
  EXPECT_EQ((*p)[0].source_seq_prefix, "");
  EXPECT_EQ((*p)[0].table, "msg_queue");
}

// An id comes from the entry's id, then its table, then its position, and a clash fails the whole
// expansion instead of dropping one entry.
TEST(SourceConfigsTest, Ids) {
  struct Case {
    const char* sources;
    std::vector<std::string> ids;  // or the error as the single element prefixed with "!"
  };
  // Generated names count positions from one over all entries, so the third of "x, source1, {}" is
  // source3 and fits. In the last case the empty first entry becomes source1 and collides with the
  // explicit one after it.
  const Case cases[] = {
      {"sources:\n  - id: Orders\n  - id: 'orders '\n", {"!sources id 중복: orders"}},
      {"sources:\n  - table: a\n  - table: b\n  - batch_size: 5\n", {"a", "b", "source3"}},
      {"sources:\n  - {id: '+++', table: Notice.Queue}\n", {"notice_queue"}},
      {"sources:\n  - {id: Orders.Main Table}\n", {"orders_main_table"}},
      {"sources:\n  - {table: x}\n  - {id: source1}\n  - {}\n", {"x", "source1", "source3"}},
      {"sources:\n  - {}\n  - {id: source1}\n", {"!sources id 중복: source1"}},
  };
  for (const Case& tc : cases) {
    auto p = Parse(WithSources(tc.sources)).SourceConfigs();
    // A leading "!" marks an expected error, and the rest of the string is the whole message.
    if (tc.ids[0][0] == '!') {
      ASSERT_FALSE(p) << tc.sources;
      EXPECT_EQ(p.error().Message(), tc.ids[0].substr(1));
      continue;
    }
    ASSERT_TRUE(p) << tc.sources << p.error().Message();
    ASSERT_EQ(p->size(), tc.ids.size());
    for (size_t i = 0; i < tc.ids.size(); ++i) {
      EXPECT_EQ((*p)[i].source_id, tc.ids[i]);
      EXPECT_EQ((*p)[i].source_seq_prefix, tc.ids[i] + ":");
      EXPECT_TRUE((*p)[i].sources.empty());
    }
  }
}

// The first entry overrides values across the overlay, with padded text to show the trimming. The
// second gives only blank, zero or negative values, which all count as unset, so it must come out
// like the root.
TEST(SourceConfigsTest, EntryOverlay) {
  const Config root = Parse(WithSources(R"(
report_concurrency: 8
batch_size: 100
state_policy: {journal_compact_every: 50}
result_policy:
  success_codes: {lms: '1001'}
kakao_payload_map: {sender_key: sk_col}
sources:
  - id: full
    table: '  orders  '
    order_by: ' seq DESC '
    send_time_column: ' reserve_at '
    where_extra: ' site = 1 '
    poll_interval: 2s
    batch_size: 10
    send_concurrency: 4
    field_map: {seq: oid, phone: p, callback: cb, message: m, status: st}
    msg_type_values: {lms: LL}
    kakao_payload_map: {template_code: tpl}
    status_values: {pending: W}
    state_policy: {mode: external_journal}
    result_policy:
      success_codes: {Kakao-Alim: '0000', SMS: '0'}
      failure_code_source: status_values.failed
    static_msg_type: ' Kakao-Alim '
  - id: empty
    table: '  '
    poll_interval: -1s
    batch_size: -1
    send_concurrency: 0
)"));
  auto p = root.SourceConfigs();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->size(), 2u);

  const Config& full = (*p)[0];
  EXPECT_EQ(full.table, "orders");
  EXPECT_EQ(full.order_by, "seq DESC");
  EXPECT_EQ(full.send_time_column, "reserve_at");
  EXPECT_EQ(full.where_extra, "site = 1");
  EXPECT_EQ(full.poll_interval, 2s);
  EXPECT_EQ(full.batch_size, 10);
  EXPECT_EQ(full.send_concurrency, 4);
  EXPECT_EQ(full.report_concurrency, 8);  // always the root's
  EXPECT_EQ(full.field_map.size(), 5u);   // replaced whole, no merge
  EXPECT_FALSE(full.field_map.contains("msg_type"));
  EXPECT_EQ(full.msg_type_values, (StringMap{{"lms", "LL"}}));
  EXPECT_EQ(full.kakao_payload_map, (StringMap{{"template_code", "tpl"}}));
  // Status values are replaced as a whole.
  EXPECT_EQ(full.status_values.pending, "W");
  EXPECT_EQ(full.status_values.claimed, "");
  EXPECT_EQ(full.state_policy.mode, "external_journal");
  // State policy fields are laid over one at a time: the entry sets only the mode, so the root's
  // 50 stays.
  EXPECT_EQ(full.state_policy.journal_compact_every, 50);
  // The root's mode uses no journal, so the path is first filled in when defaults are applied to
  // this profile, and then receives the id.
  EXPECT_EQ(full.state_policy.journal_path, "data/agent-journal-full.jsonl");
  // Success codes are merged: two come from the entry under normalized keys, and lms keeps the
  // root's code.
  EXPECT_EQ(full.result_policy.success_codes.at("kakao_alim"), "0000");
  EXPECT_EQ(full.result_policy.success_codes.at("sms"), "0");
  EXPECT_EQ(full.result_policy.success_codes.at("lms"), "1001");
  EXPECT_FALSE(full.result_policy.success_codes.contains("SMS"));
  EXPECT_EQ(full.result_policy.failure_code_source, "status_values.failed");
  EXPECT_EQ(full.static_msg_type, "kakao_alim");
  // The shared pool is sized by the root alone.
  EXPECT_EQ(full.source.max_open_conns, root.source.max_open_conns);

  const Config& empty = (*p)[1];
  EXPECT_EQ(empty.table, "msg_queue");
  // The 500ms here and the 32 below are defaults that the YAML does not mention, while 100 is set
  // in the root.
  EXPECT_EQ(empty.poll_interval, 500ms);
  EXPECT_EQ(empty.batch_size, 100);
  EXPECT_EQ(empty.send_concurrency, 32);
  EXPECT_EQ(empty.field_map, root.field_map);
  EXPECT_EQ(empty.status_values.pending, "0");
  EXPECT_EQ(empty.state_policy.mode, "transition_column");
  EXPECT_EQ(empty.state_policy.journal_path, "");
  EXPECT_EQ(empty.result_policy.success_codes, root.result_policy.success_codes);
  EXPECT_EQ(empty.static_msg_type, "");
  EXPECT_EQ(empty.kakao_payload_map, root.kakao_payload_map);
}

// Covers each way to a path: a and b get one derived from their id, c names the default explicitly
// and keeps it, and d has its own. Entry e leaves the journal mode, so the path it inherits is
// left as it was.
TEST(SourceConfigsTest, JournalPaths) {
  const Config root = Parse(WithSources(R"(
state_policy: {mode: final_result_only}
sources:
  - id: a
  - id: b
  - id: c
    state_policy: {journal_path: data/agent-journal.jsonl}
  - id: d
    state_policy: {journal_path: own.jsonl}
  - id: e
    state_policy: {mode: transition_column}
)"));
  // The default is already present in the root, so every profile starts from it, and the equality
  // test in SourceConfigs is what tells it from a chosen path.
  EXPECT_EQ(root.state_policy.journal_path, "data/agent-journal.jsonl");
  auto p = root.SourceConfigs();
  ASSERT_TRUE(p);
  const char* want[] = {"data/agent-journal-a.jsonl", "data/agent-journal-b.jsonl", "data/agent-journal.jsonl",
                        "own.jsonl", "data/agent-journal.jsonl"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*p)[i].state_policy.journal_path, want[i]) << (*p)[i].source_id;
  // Validate expands the sources again and checks each profile, so all five must also be complete
  // configurations.
  EXPECT_TRUE(root.Validate());
}

// Changing a map in one profile must not reach the root it was copied from.
TEST(SourceConfigsTest, ProfilesOwnTheirMaps) {
  const Config root = Parse(WithSources("sources:\n  - id: a\n"));
  auto p = root.SourceConfigs();
  ASSERT_TRUE(p);
  (*p)[0].field_map["phone"] = "changed";
  (*p)[0].result_policy.success_codes["sms"] = "changed";
  EXPECT_EQ(root.field_map.at("phone"), "dest_phone");
  EXPECT_EQ(root.result_policy.success_codes.at("sms"), "6");
}

}  // namespace sources_test
}  // namespace
}  // namespace agentx::config
