/*
 * Checks the values a configuration ends up with once defaults are filled in. Parse turns YAML
 * text into a Config that already has them, while the pool test sets members by hand and calls
 * ApplyDefaults itself. Table rows read one member through a small function and compare it as
 * text, which lets numbers, durations, lists and maps share one table. Further tests cover a
 * second run of ApplyDefaults, the sizing of the source connection pool, and the exact matching of
 * the state policy mode.
 */
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "agentx/config/config_test_util.h"
#include "base/duration.h"

namespace agentx::config {
namespace {
namespace defaults_test {

using testing::Parse;

// The Str overloads turn a member into the text a table row expects, and the member's own type
// picks the overload. A member of a new type needs an overload here before FIELD can read it.
std::string Str(const std::string& v) { return v; }
std::string Str(int v) { return std::to_string(v); }
std::string Str(int64_t v) { return std::to_string(v); }
// The {} format gives the shortest text that reads back as the same number, so the tables say 2
// and 0.2.
std::string Str(double v) { return fmt::format("{}", v); }
// Durations print with their smaller units kept, so five minutes must be written as 5m0s and an
// hour as 1h0m0s in the tables.
std::string Str(base::Duration d) { return base::FormatDuration(d); }
std::string Str(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }
// Entries follow the map's iteration order, and the expected constant below lists its keys
// alphabetically to match.
std::string Str(const StringMap& m) {
  std::vector<std::string> kv;
  for (const auto& [k, v] : m) kv.push_back(k + "=" + v);
  return fmt::format("{}", fmt::join(kv, ","));
}

struct DefaultCase {
  // Serves as a label in failure output; the value itself is read by get.
  const char* key;
  std::function<std::string(const Config&)> get;
  std::string want;
};

// The argument is pasted after c., so a nested member such as control.channel works as well as a
// top-level one. The lambda captures nothing and reads the Config it is handed.
#define FIELD(expr) [](const Config& c) { return Str(c.expr); }

// The sms entry must stay last with a one-character code: a row of WrittenValues builds its
// expected text by replacing the final character of this string.
const char* kDefaultSuccessCodes =
    "kakao_alim=1800,kakao_alim_image=1800,kakao_brand_basic=1800,kakao_brand_free=1800,kakao_failover_lms=7831,"
    "kakao_failover_sms=7830,kakao_friend=1800,kakao_friend_image=1800,kakao_friend_wide=1800,lms=1000,mms=1000,"
    "sms=6";

// Every default, as an empty file loads it.
TEST(DefaultsTest, EmptyFileGetsEveryDefault) {
  // The same empty text leaves batch_size at 0 when it goes through DecodeYAML alone; the 500
  // expected below is what ApplyDefaults adds. The pool sizes of 66 and 33 follow from the two
  // default concurrencies of 32, as PoolRule shows.
  const Config c = Parse("");
  const DefaultCase cases[] = {
      {"poll_interval", FIELD(poll_interval), "500ms"},
      {"batch_size", FIELD(batch_size), "500"},
      {"send_concurrency", FIELD(send_concurrency), "32"},
      {"report_concurrency", FIELD(report_concurrency), "32"},
      {"source.max_open_conns", FIELD(source.max_open_conns), "66"},
      {"source.max_idle_conns", FIELD(source.max_idle_conns), "33"},
      {"source.port", FIELD(source.port), "0"},
      {"order_by", FIELD(order_by), "id ASC"},
      {"gateway.port", FIELD(gateway.port), "9090"},
      {"control.channel", FIELD(control.channel), "stable"},
      {"control.heartbeat_interval", FIELD(control.heartbeat_interval), "1m0s"},
      {"control.command_interval", FIELD(control.command_interval), "15s"},
      {"control.request_timeout", FIELD(control.request_timeout), "5s"},
      {"control.artifact_timeout", FIELD(control.artifact_timeout), "15m0s"},
      {"control.claim_limit", FIELD(control.claim_limit), "3"},
      {"control.credential_generation", FIELD(control.credential_generation), "0"},
      {"state_policy.mode", FIELD(state_policy.mode), "transition_column"},
      {"state_policy.journal_path", FIELD(state_policy.journal_path), ""},
      {"state_policy.journal_compact_every", FIELD(state_policy.journal_compact_every), "1000"},
      {"result_policy.success_codes", FIELD(result_policy.success_codes), kDefaultSuccessCodes},
      {"result_policy.failure_code_source", FIELD(result_policy.failure_code_source), "gateway_report"},
      {"reconnect.initial_delay", FIELD(reconnect.initial_delay), "1s"},
      {"reconnect.max_delay", FIELD(reconnect.max_delay), "1m0s"},
      {"reconnect.multiplier", FIELD(reconnect.multiplier), "2"},
      {"reconnect.max_retries", FIELD(reconnect.max_retries), "0"},
      {"reconnect.jitter_factor", FIELD(reconnect.jitter_factor), "0.2"},
      {"poll_timeout", FIELD(poll_timeout), "10s"},
      {"claimed_recovery", FIELD(claimed_recovery), "5m0s"},
      {"claimed_max_age", FIELD(claimed_max_age), "10m0s"},
      {"status_log_interval", FIELD(status_log_interval), "1m0s"},
      {"validation.duplicate_window", FIELD(validation.duplicate_window), "3600"},
      {"validation.duplicate_max_buf", FIELD(validation.duplicate_max_buf), "1000"},
      {"validation.max_sms_bytes", FIELD(validation.max_sms_bytes), "90"},
      {"validation.max_lms_bytes", FIELD(validation.max_lms_bytes), "2000"},
      {"validation.max_mms_text_bytes", FIELD(validation.max_mms_text_bytes), "4000"},
      {"history.interval", FIELD(history.interval), "1h0m0s"},
      {"history.batch_size", FIELD(history.batch_size), "500"},
      {"mms.max_files", FIELD(mms.max_files), "3"},
      {"mms.max_file_bytes", FIELD(mms.max_file_bytes), "2097152"},
      {"mms.max_file_size", FIELD(mms.max_file_size), "2097152"},
      {"mms.parallel_reads", FIELD(mms.parallel_reads), "3"},
      {"mms.allowed_types", FIELD(mms.allowed_types), "image/jpeg,image/png,image/gif,image/bmp"},
      {"mms.on_error", FIELD(mms.on_error), "fail"},
      {"kakao_failover.resend_table", FIELD(kakao_failover.resend_table), ""},
      {"table", FIELD(table), ""},
      {"source_id", FIELD(source_id), ""},
  };
  for (const DefaultCase& dc : cases) EXPECT_EQ(dc.get(c), dc.want) << dc.key;
  // Switches are checked directly, as Str has no overload for bool.
  EXPECT_FALSE(c.control.enabled);
  EXPECT_FALSE(c.validation.enabled);
  EXPECT_FALSE(c.history.enabled);
  // With no host the address is just a colon and the default port.
  EXPECT_EQ(c.GatewayAddr(), ":9090");
}

// What replaces zero only, what replaces negatives too, and values kept.
TEST(DefaultsTest, WrittenValues) {
  struct Case {
    const char* yaml;
    // A label for the rule the row shows, not always a key path.
    const char* key;
    std::function<std::string(const Config&)> get;
    // Held as std::string and not const char*, because one row computes its expected text.
    std::string want;
  };
  // A written zero and an absent key both reach ApplyDefaults as 0, so jitter_factor: 0 gives 0.2.
  // Negative values differ by member: batch_size keeps -5, history.batch_size returns to 500, and
  // claimed_max_age keeps -1s because a negative there has a meaning. The two mms size members
  // fill each other: 1000 bytes alone gives size 1000, two positive values both stay, and two
  // negative ones fall back to 2097152.
  const Case cases[] = {
      {"batch_size: -5", "batch_size stays negative", FIELD(batch_size), "-5"},
      {"history: {batch_size: -5}", "history.batch_size <= 0", FIELD(history.batch_size), "500"},
      {"validation: {max_sms_bytes: -1}", "validation limits <= 0", FIELD(validation.max_sms_bytes), "90"},
      {"validation: {duplicate_window: 10}", "kept", FIELD(validation.duplicate_window), "10"},
      {"reconnect: {jitter_factor: 0}", "jitter 0", FIELD(reconnect.jitter_factor), "0.2"},
      {"reconnect: {multiplier: 0.0}", "multiplier 0", FIELD(reconnect.multiplier), "2"},
      {"reconnect: {multiplier: 0.5}", "multiplier kept", FIELD(reconnect.multiplier), "0.5"},
      {"reconnect: {max_retries: 0}", "no retry limit", FIELD(reconnect.max_retries), "0"},
      {"poll_interval: 500ms", "poll_interval", FIELD(poll_interval), "500ms"},
      {"poll_interval: 0.5s", "poll_interval", FIELD(poll_interval), "500ms"},
      {"poll_interval: 1.5m", "poll_interval", FIELD(poll_interval), "1m30s"},
      {"claimed_max_age: -1s", "negative switches recovery off", FIELD(claimed_max_age), "-1s"},
      {"status_log_interval: -1s", "negative switches log off", FIELD(status_log_interval), "-1s"},
      {"claimed_recovery: -1s", "a period must be positive", FIELD(claimed_recovery), "5m0s"},
      {"history: {interval: -1m}", "a period must be positive", FIELD(history.interval), "1h0m0s"},
      {"mms: {max_file_size: 1048576}", "bytes from size", FIELD(mms.max_file_bytes), "1048576"},
      {"mms: {max_file_size: 1048576}", "size kept", FIELD(mms.max_file_size), "1048576"},
      {"mms: {max_file_bytes: 1000}", "size from bytes", FIELD(mms.max_file_size), "1000"},
      {"mms: {max_file_bytes: 1000, max_file_size: 2000}", "both kept", FIELD(mms.max_file_size), "2000"},
      {"mms: {max_file_bytes: -1, max_file_size: -1}", "both negative", FIELD(mms.max_file_bytes), "2097152"},
      {"mms: {allowed_types: [image/png]}", "types kept", FIELD(mms.allowed_types), "image/png"},
      {"state_policy: {mode: external_journal}", "journal path", FIELD(state_policy.journal_path),
       "data/agent-journal.jsonl"},
      {"state_policy: {mode: final_result_only}", "journal path", FIELD(state_policy.journal_path),
       "data/agent-journal.jsonl"},
      {"state_policy: {mode: External_Journal}", "capitals: no path", FIELD(state_policy.journal_path), ""},
      {"state_policy: {mode: external_journal, journal_path: j.jsonl}", "path kept", FIELD(state_policy.journal_path),
       "j.jsonl"},
      {"result_policy: {success_codes: {sms: '0'}}", "merged codes", FIELD(result_policy.success_codes),
       std::string(kDefaultSuccessCodes).replace(std::string(kDefaultSuccessCodes).size() - 1, 1, "0")},
      {"result_policy: {success_codes: {SMS: '0'}}", "keys compared as written",
       [](const Config& c) {
         // Joins both codes in one string: 0 from the written SMS key, then 6 from the default sms
         // key. Were keys compared without case, the written entry would take the default's place
         // and at("sms") would throw.
         return c.result_policy.success_codes.at("SMS") + c.result_policy.success_codes.at("sms");
       },
       "06"},
      {"gateway: {host: gw, port: 7000}", "address", [](const Config& c) { return c.GatewayAddr(); }, "gw:7000"},
      {"gateway: {host: '::1'}", "address not bracketed", [](const Config& c) { return c.GatewayAddr(); }, "::1:9090"},
      {"batch_szie: 7", "misspelt key ignored", FIELD(batch_size), "500"},
  };
  // Each row is parsed afresh, so no value carries over, and a mismatch does not stop the rows
  // after it.
  for (const Case& tc : cases) EXPECT_EQ(tc.get(Parse(tc.yaml)), tc.want) << tc.key << ": " << tc.yaml;
}

// The second run meets values the first one filled in and must treat them like written ones. The
// members compared are those where a repeat could show: derived pool sizes, a merged map and a
// list that would grow if defaults were appended again.
TEST(DefaultsTest, ApplyDefaultsIsIdempotent) {
  // With oracle the first run gives 16 for both pool sizes, held down by that type's cap, so the
  // second run starts from limited values and not from zeros.
  Config c = Parse("batch_size: -5\nsource: {db_type: oracle}\n");
  const Config once = c;
  c.ApplyDefaults();
  EXPECT_EQ(c.source.max_open_conns, once.source.max_open_conns);
  EXPECT_EQ(c.source.max_idle_conns, once.source.max_idle_conns);
  EXPECT_EQ(c.result_policy.success_codes, once.result_policy.success_codes);
  EXPECT_EQ(c.mms.allowed_types, once.mms.allowed_types);
}

TEST(DefaultsTest, PoolRule) {
  struct Case {
    std::string db_type;
    // Zero stands for not written. The concurrencies are inputs to the rule; open and idle are the
    // pool sizes before it runs.
    int send, report, open, idle;
    int want_open, want_idle;
  };
  // The expected numbers fit open = send + report + 2 and idle = report + 1, each then limited.
  // For mysql, 32 and 32 give 66 and 33; 1 and 1 give 4, raised to 5; 100 and 100 give 202, cut to
  // 128, with idle 101. For mssql, 8 and 100 give 110, cut to 32, and idle 101 comes down to the
  // same 32. In the overflow row the sum is 4000000002, beyond the range of a 32-bit int.
  const Case cases[] = {
      {"mysql", 32, 32, 0, 0, 66, 33},
      {"mariadb", 0, 0, 0, 0, 66, 33},  // concurrencies defaulted first
      {"postgres", 32, 32, 0, 0, 66, 33},
      {"mssql", 32, 32, 0, 0, 32, 32},
      {" MSSQL ", 32, 32, 0, 0, 32, 32},
      {"oracle", 32, 32, 0, 0, 16, 16},
      {"Oracle", 1, 1, 0, 0, 4, 2},
      {"mysql", 1, 1, 0, 0, 5, 2},                        // raised to the floor
      {"mssql", 1, -10, 0, 0, 3, 2},                      // floor 3; idle raised to 2
      {"mysql", 100, 100, 0, 0, 128, 101},                // cap
      {"mssql", 8, 100, 0, 0, 32, 32},                    // idle lowered to open
      {"mysql", 32, 32, 10, 0, 10, 10},                   // idle lowered to the written open
      {"mysql", 32, 32, 40, 7, 40, 7},                    // both kept
      {"mysql", 32, 32, -1, 0, -1, 0},                    // no idle default without open
      {"mysql", 2000000000, 2000000000, 0, 0, 128, 128},  // no overflow
  };
  for (const Case& tc : cases) {
    // A new Config for each row matters: sizes filled in for one row would count as written in the
    // next.
    Config c;
    c.source.db_type = tc.db_type;
    c.send_concurrency = tc.send;
    c.report_concurrency = tc.report;
    c.source.max_open_conns = tc.open;
    c.source.max_idle_conns = tc.idle;
    // Members set by hand have not been through Parse, so the defaults must be applied here.
    c.ApplyDefaults();
    EXPECT_EQ(c.source.max_open_conns, tc.want_open) << tc.db_type << " " << tc.send << "/" << tc.report;
    EXPECT_EQ(c.source.max_idle_conns, tc.want_idle) << tc.db_type << " " << tc.send << "/" << tc.report;
  }
  EXPECT_EQ(SourcePoolCap("mssql"), 32);
  // Case and surrounding blanks in the database type are ignored, and a type without a cap of its
  // own gets 128, as sqlite does below.
  EXPECT_EQ(SourcePoolCap(" ORACLE\t"), 16);
  EXPECT_EQ(SourcePoolCap("sqlite"), 128);
}

// Unlike the database type, the mode is compared as it stands: a capital letter or a leading space
// is enough to miss. WrittenValues shows the effect, where External_Journal gets no default
// journal path.
TEST(DefaultsTest, UsesJournalPolicyIsExact) {
  Config c;
  // One Config serves both loops, since the mode is the only member that changes and it is set
  // before each call.
  for (const char* m : {"final_result_only", "external_journal"}) {
    c.state_policy.mode = m;
    EXPECT_TRUE(c.UsesJournalPolicy()) << m;
  }
  // The empty mode stands for a Config whose defaults have not been applied; it counts as not
  // using a journal, just like transition_column, the default.
  for (const char* m : {"transition_column", "", "External_Journal", " external_journal"}) {
    c.state_policy.mode = m;
    EXPECT_FALSE(c.UsesJournalPolicy()) << m;
  }
}

}  // namespace defaults_test
}  // namespace
}  // namespace agentx::config
