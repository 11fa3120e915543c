/*
 * Feeds short YAML texts to DecodeYAML and checks either the Config it fills or the error text it
 * returns. Two tables carry the bulk of the work: accepted texts are paired with a predicate on
 * the result, refused texts with a fragment of the message. The other tests cover the bound on
 * merge walks, deep nesting on a small stack, the gathering of several kind errors into one
 * message, and the blanking of input in errors. DecodeYAML applies no defaults, so an absent or
 * null key shows up here as a zero or empty member. The tests share no state.
 */
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "base/small_stack_test_util.h"

namespace agentx::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Success needs more than a parse: a kind error recorded anywhere in the walk makes DecodeYAML
// drop the whole Config, so each row also proves that its text raised none.
TEST(DecodeTest, AcceptedForms) {
  struct Case {
    const char* yaml;
    std::function<bool(const Config&)> check;
  };
  // Merge rows depend on the order in which pairs are collected. A list under << is walked from
  // its last mapping to its first, and a later pair replaces an earlier one with the same key:
  // {host: second, port: 3} goes in first, then host becomes first, while port stays 3. The
  // mapping's own keys go in last, which is why port 2 beats the merged port 1.
  const Case cases[] = {
      {"", [](const Config& c) { return c.agent_id.empty() && c.batch_size == 0; }},
      {"# only a comment\n", [](const Config& c) { return c.agent_id.empty(); }},
      {"~", [](const Config& c) { return c.agent_id.empty(); }},
      {"poll_interval: 500ms", [](const Config& c) { return c.poll_interval == 500ms; }},
      {"table: t\r\nbatch_size: 5\r\n", [](const Config& c) { return c.table == "t" && c.batch_size == 5; }},
      {"\xEF\xBB\xBFtable: t\n", [](const Config& c) { return c.table == "t"; }},
      {"table: a\n---\ntable: b\n", [](const Config& c) { return c.table == "a"; }},
      {"poll_interval: 0.5s", [](const Config& c) { return c.poll_interval == 500ms; }},
      {"poll_interval: 1m30s", [](const Config& c) { return c.poll_interval == 90s; }},
      {"poll_interval: '0'", [](const Config& c) { return c.poll_interval == 0s; }},
      {"poll_interval: ''", [](const Config& c) { return c.poll_interval == 0s; }},
      {"poll_interval:", [](const Config& c) { return c.poll_interval == 0s; }},
      {"poll_interval: null", [](const Config& c) { return c.poll_interval == 0s; }},
      {"batch_size: -5", [](const Config& c) { return c.batch_size == -5; }},
      {"batch_size: 0x10", [](const Config& c) { return c.batch_size == 16; }},
      {"batch_size: 1_000", [](const Config& c) { return c.batch_size == 1000; }},
      {"batch_size: ~", [](const Config& c) { return c.batch_size == 0; }},
      // Integers take the full 64-bit range; past int's range a value is held
      // at the nearest end (still "more than any limit" or "below zero").
      {"batch_size: 99999999999", [](const Config& c) { return c.batch_size == std::numeric_limits<int>::max(); }},
      {"send_concurrency: -9223372036854775808",
       [](const Config& c) { return c.send_concurrency == std::numeric_limits<int>::min(); }},
      {"control: {credential_generation: 9223372036854775807}",
       [](const Config& c) { return c.control.credential_generation == std::numeric_limits<int64_t>::max(); }},
      {"control: {credential_generation: 9007199254740993}",
       [](const Config& c) { return c.control.credential_generation == 9007199254740993LL; }},
      {"reconnect: {multiplier: 3}", [](const Config& c) { return c.reconnect.multiplier == 3.0; }},
      {"reconnect: {jitter_factor: .5}", [](const Config& c) { return c.reconnect.jitter_factor == 0.5; }},
      {"source: {use_tls: yes, tls_skip_verify: 'off'}",
       [](const Config& c) { return c.source.use_tls && !c.source.tls_skip_verify; }},
      {"gateway: {use_tls: TRUE}", [](const Config& c) { return c.gateway.use_tls; }},
      // Texts stay as written: numbers, quoted leading zeros, booleans.
      {"table: 0123", [](const Config& c) { return c.table == "0123"; }},
      {"status_values: {pending: 0, claimed: '01', sent: true, done: 1.50}",
       [](const Config& c) {
         // Text members take the scalar's characters without resolving their kind, so 1.50 keeps
         // its trailing zero and true does not turn into a bool first.
         return c.status_values.pending == "0" && c.status_values.claimed == "01" && c.status_values.sent == "true" &&
                c.status_values.done == "1.50";
       }},
      {"table: ~", [](const Config& c) { return c.table.empty(); }},
      {"table: 'null'", [](const Config& c) { return c.table == "null"; }},
      {"field_map: {phone: p, callback: , message: ~}",
       [](const Config& c) {
         // An empty or null value still creates its key: the map decoder starts from an empty
         // string, leaves it alone for null, and stores it either way. Dropping such keys would
         // make the size 1 instead of 3.
         return c.field_map.size() == 3 && c.field_map.at("phone") == "p" && c.field_map.at("callback").empty() &&
                c.field_map.at("message").empty();
       }},
      {"mms: {allowed_types: [image/png, 'image/gif']}",
       [](const Config& c) {
         // Plain and quoted elements end up alike, in document order, as each one is decoded as
         // text.
         return c.mms.allowed_types == std::vector<std::string>{"image/png", "image/gif"};
       }},
      {"kakao_failover: {failover_codes: [3015, '0123']}",
       [](const Config& c) {
         // 3015 would resolve to an integer, but list elements are read as text, so it needs no
         // quotes here.
         return c.kakao_failover.failover_codes == std::vector<std::string>{"3015", "0123"};
       }},
      {"sources:\n  - id: a\n    table: t1\n    batch_size: 10\n  - table: t2\n",
       [](const Config& c) {
         // Each element is decoded into a fresh record, so nothing of the first source carries
         // over to the second. The size test comes first to keep the indexing in range.
         return c.sources.size() == 2 && c.sources[0].id == "a" && c.sources[0].batch_size == 10 &&
                c.sources[1].table == "t2";
       }},
      // Keys outside the schema are ignored whatever their kind.
      {"bogus: [1, {a: b}]\nsource: {extra: {x: 1}, host: h}", [](const Config& c) { return c.source.host == "h"; }},
      // Anchors, aliases and merge keys.
      {"x: &fm {phone: p}\nfield_map: *fm", [](const Config& c) { return c.field_map.at("phone") == "p"; }},
      {"base: &b {host: a, port: 1}\ngateway:\n  <<: *b\n  port: 2",
       [](const Config& c) { return c.gateway.host == "a" && c.gateway.port == 2; }},
      {"gateway:\n  <<: [{host: first}, {host: second, port: 3}]",
       [](const Config& c) { return c.gateway.host == "first" && c.gateway.port == 3; }},
  };
  for (const Case& tc : cases) {
    auto c = DecodeYAML(tc.yaml);
    // Stops the test at the first refused text, because the next line dereferences the result. The
    // message after << is built on failure alone, so error() is not called on a result that holds
    // a Config.
    ASSERT_TRUE(c) << tc.yaml << ": " << c.error().Message();
    EXPECT_TRUE(tc.check(*c)) << tc.yaml;
  }
}

// Kind errors come from the decoder and carry a key path. Syntax errors and duplicate keys come
// from libfyaml's collected diagnostics, which are checked before decoding starts, and carry line
// and column instead.
TEST(DecodeTest, RefusedForms) {
  struct Case {
    const char* yaml;
    const char* want;  // a fragment of the error text
  };
  // A kind error names the line of the value, the kind found, the kind wanted and the key path.
  // The kind found follows the core schema: 99999999999999999999 does not fit 64 bits, so it falls
  // through from integer to !!float, and quotes make '5' a !!str. The path gains a dot for each
  // nested key and [i] for each list element, and an empty path prints as <root>.
  const Case cases[] = {
      {"poll_interval: 500", "line 1: cannot unmarshal !!int into time.Duration (poll_interval)"},
      {"poll_interval: 0", "!!int into time.Duration (poll_interval)"},
      {"poll_interval: 1.5", "!!float into time.Duration (poll_interval)"},
      {"poll_interval: '500'", "!!str into time.Duration (poll_interval)"},
      {"poll_interval: soon", "!!str into time.Duration (poll_interval)"},
      {"control:\n  heartbeat_interval: 10",
       "line 2: cannot unmarshal !!int into time.Duration "
       "(control.heartbeat_interval)"},
      {"batch_size: abc", "!!str into int (batch_size)"},
      {"batch_size: '5'", "!!str into int (batch_size)"},
      {"batch_size: 1.5", "!!float into int (batch_size)"},
      {"batch_size: [1]", "!!seq into int (batch_size)"},
      {"batch_size: 99999999999999999999", "!!float into int (batch_size)"},
      {"reconnect: {multiplier: fast}", "!!str into float64 (reconnect.multiplier)"},
      {"source: {use_tls: maybe}", "!!str into bool (source.use_tls)"},
      {"table: [a, b]", "!!seq into string (table)"},
      {"table: {a: b}", "!!map into string (table)"},
      {"gateway: gw", "!!str into config.GatewayConfig (gateway)"},
      {"field_map: [a]", "!!seq into map[string]string (field_map)"},
      {"field_map: {phone: [a]}", "!!seq into string (field_map.phone)"},
      {"mms: {allowed_types: image/png}", "!!str into []string (mms.allowed_types)"},
      {"mms: {allowed_types: [[a]]}", "!!seq into string (mms.allowed_types[0])"},
      {"sources: {id: a}", "!!map into []config.TableSourceConfig (sources)"},
      {"sources: [a]", "!!str into config.TableSourceConfig (sources[0])"},
      {"sources:\n  - table: t\n    poll_interval: 5",
       "line 3: cannot unmarshal !!int into time.Duration "
       "(sources[0].poll_interval)"},
      {"hello", "!!str into config.Config (<root>)"},
      {"- a", "!!seq into config.Config (<root>)"},
      {"field_map: *nowhere", "line 1: unknown anchor (field_map)"},
      // Keys are text: a list or a map as a key is the wrong kind.
      {"field_map: {[a]: b}", "line 1: cannot unmarshal !!seq into string (field_map)"},
      {"field_map:\n  ? {a: 1}\n  : b\n", "cannot unmarshal !!map into string (field_map)"},
      {"source: {[host]: h}", "cannot unmarshal !!seq into string (source)"},
      {"[a]: b", "cannot unmarshal !!seq into string (<root>)"},
      {"table: a\ntable: b", "yaml: line 2, column 1: duplicate key"},
      {"table: [a", "yaml: line"},
      {"\ttable: a", "yaml: line 1"},
  };
  for (const Case& tc : cases) {
    auto c = DecodeYAML(tc.yaml);
    ASSERT_FALSE(c) << tc.yaml;
    // Matching a fragment lets one row check the line number while another leaves it out.
    EXPECT_THAT(c.error().Message(), HasSubstr(tc.want)) << tc.yaml;
  }
}

// Each level merges the previous one eight times: the walk grows eightfold
// per level while the text grows by one line.
std::string MergeBomb(int levels) {
  std::string yaml = "l0: &l0 {k: v}\n";
  // For one level the text has l0 with a single pair, l1 merging a list of eight *l0 aliases, and
  // field_map merging *l1. The l keys are outside the schema, so their values are walked just
  // through field_map, the one known key.
  for (int i = 1; i <= levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 8; ++j) yaml += (j ? ", " : "") + prev;
    yaml += "]}\n";
  }
  return yaml + "field_map: {<<: *l" + std::to_string(levels) + "}\n";
}

TEST(DecodeTest, ExcessiveAliasingIsRefused) {
  // Walking level n visits 1 + 8 * (visits of level n-1) pairs, starting from 1: 9, 73, 585, 4681,
  // 37449, 299593. Six is thus the first level past the limit of 100000. Twelve levels still stay
  // below the merge depth limit of 16, so both texts are refused by the pair count and not by the
  // depth check.
  for (int levels : {6, 12}) {
    auto c = DecodeYAML(MergeBomb(levels));
    ASSERT_FALSE(c) << levels;
    EXPECT_EQ(c.error().Message(), "yaml: document contains excessive aliasing");
  }
  // A few levels are an ordinary use of merge keys.
  auto c = DecodeYAML(MergeBomb(3));
  // Three levels cost 585 visits, plus one for field_map's own merge key and five for the root's
  // keys: 591 in all, far below the limit.
  ASSERT_TRUE(c) << c.error().Message();
  // The pair k: v is met 512 times on the way, each time replacing the copy collected before it,
  // so a single entry remains.
  EXPECT_EQ(c->field_map.at("k"), "v");
}

// Deep nesting in any place (a known section, a list, an unknown key) ends in
// an error, not in a stack overflow, even on a small thread stack.
TEST(DecodeTest, DeepNestingIsRefusedOnASmallStack) {
  std::string block_maps;
  // Each line is indented one space more than the one before, so each k holds the next. The
  // indentation alone adds up to about 2 MB of text.
  for (int i = 0; i < 2000; ++i) block_maps += std::string(size_t(i), ' ') + "k:\n";
  const std::string cases[] = {
      "field_map: " + std::string(100000, '[') + std::string(100000, ']') + "\n",
      "tags: " + std::string(100000, '{') + "\n",
      "unknown_key: " + std::string(100000, '[') + "\n",
      "source:\n" + block_maps,
  };
  for (const std::string& yaml : cases) {
    // Starts as true so that the check below fails unless the lambda really ran and stored a
    // refusal.
    bool decoded = true;
    ASSERT_TRUE(base::RunOnSmallStack(base::kSmallStackBytes, [&] { decoded = DecodeYAML(yaml).has_value(); }));
    // Shows the first 40 characters, since the texts run from 100,000 characters to about 2 MB.
    EXPECT_FALSE(decoded) << yaml.substr(0, 40);
  }
}

// A kind error does not end the walk: the decoder records it, leaves the member alone and goes on
// to the next key. The whole message is compared, which also fixes the header, the indentation and
// the document order of the entries.
TEST(DecodeTest, EveryKindErrorIsReported) {
  auto c = DecodeYAML("batch_size: x\npoll_interval: 5\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str into int (batch_size)\n"
            "  line 2: cannot unmarshal !!int into time.Duration (poll_interval)");
}

// The text may be a decrypted configuration: errors never quote it.
TEST(DecodeTest, ErrorsNeverQuoteTheDocument) {
  // The rows reach both sources of error text. A list or map where text is wanted, a word where a
  // number is wanted and a bare scalar at the root give kind errors; the unclosed quotes, the bad
  // escape and the leading @ are refused by libfyaml itself.
  const char* cases[] = {
      "source:\n  password: [hunter2]\n",
      "source:\n  password: {hunter2: x}\n",
      "source:\n  port: hunter2\n",
      "source:\n  password: \"hunter2\\q\"\n",
      "source:\n  password: 'hunter2\n",
      "source:\n  password: hunter2: x\n",
      "gateway: {token: \"hunter2}\n",
      "source:\n  password: @hunter2\n",
      "hunter2",
  };
  for (const char* yaml : cases) {
    auto c = DecodeYAML(yaml);
    ASSERT_FALSE(c) << yaml;
    EXPECT_THAT(c.error().Message(), Not(HasSubstr("hunter2"))) << yaml;
    // libfyaml may quote an escape or a single character of the input. The redaction keeps the
    // quotes and puts three dots between them, so '@' comes out as '...'.
    EXPECT_THAT(c.error().Message(), Not(HasSubstr("\\q"))) << yaml;
    EXPECT_THAT(c.error().Message(), Not(HasSubstr("'@'"))) << yaml;
  }
}

}  // namespace
}  // namespace agentx::config
