/*
 * Tests the heartbeat builder with fixed snapshots in place of live sources, so the expected
 * timestamps and JSON can be written out literally. Sources wraps the given structs in functions,
 * and a test can then add to the result, such as a database check or an empty poller entry. One
 * poller object and the capabilities are compared as text, which pins the order of their members
 * as well as the values.
 */
#include "agentx/control/heartbeat_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"

namespace agentx::control {
namespace {
namespace heartbeat_status_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// At(1700000000) is 2023-11-14T22:13:20Z, so the offsets of 50, 100 and 200 seconds used below
// land on 22:14:10, 22:15:00 and 22:16:40.
base::Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return base::FromUnixNanos(unix_seconds * 1000000000 + nanos);
}

HeartbeatSources Sources(std::vector<PollerStatus> pollers, GatewayStatus gw = {}) {
  HeartbeatSources s;
  s.gateway = [gw] { return gw; };
  // Each function holds its own copy, since `pollers` is gone by the time the builder calls it.
  for (const auto& p : pollers) s.pollers.push_back([p] { return p; });
  return s;
}

TEST(HeartbeatStatusTest, ServiceStatusIsPausedOnlyWhenEveryPollerIs) {
  PollerStatus running, paused;
  paused.paused = true;
  struct Case {
    std::vector<PollerStatus> pollers;
    std::string want;
    int64_t paused_count;
  };
  const Case cases[] = {
      {{running, paused}, "running", 1},
      {{paused, paused}, "paused", 2},
      {{}, "running", 0},  // no poller: nothing is paused
  };
  for (const auto& c : cases) {
    HeartbeatStatus st = BuildControlHeartbeat(base::Context::Background(), Sources(c.pollers));
    EXPECT_EQ(st.service_status, c.want);
    // The count tells one paused poller of two from none, which the status "running" alone does
    // not.
    EXPECT_EQ(st.raw["paused_count"], c.paused_count);
    EXPECT_EQ(st.raw["pollers"].size(), c.pollers.size());
  }
}

TEST(HeartbeatStatusTest, SumsLatestTimesAndLastError) {
  PollerStatus a, b, never;
  a.claimed_in_memory = 4;
  a.report_db_failures = 2;
  a.last_poll_at = At(1700000000, 500000000);
  a.last_report_at = At(1700000100);
  b.claimed_in_memory = 3;
  b.report_db_failures = 3;
  b.last_poll_at = At(1700000050);
  b.last_report_db_update_at = At(1700000200, 120000000);
  HeartbeatSources s = Sources({a, b, never}, {7, 11, 13, true});
  s.pollers.insert(s.pollers.begin() + 1, nullptr);  // an absent entry is skipped

  HeartbeatStatus st = BuildControlHeartbeat(base::Context::Background(), s);
  // 4 + 3 + 0 rows are held; the failures below add up likewise, 2 + 3 + 0.
  EXPECT_EQ(st.journal_pending_count, 7);
  EXPECT_EQ(st.last_error, "report_db_failures=5");
  ASSERT_TRUE(st.last_poll_at);
  EXPECT_EQ(FormatTimeOrEmpty(*st.last_poll_at), "2023-11-14T22:14:10Z");
  // `a` has only a report time and `b` only a database update time. The later one, from `b`, must
  // win across both fields and both pollers.
  ASSERT_TRUE(st.last_report_replay_at);
  EXPECT_EQ(FormatTimeOrEmpty(*st.last_report_replay_at), "2023-11-14T22:16:40.12Z");
  EXPECT_TRUE(st.gateway_ok);
  EXPECT_FALSE(st.customer_db_ok);  // no database handle
  EXPECT_EQ(st.raw["gw_client"], ordered_json::parse(R"({"connect_count":7,"messages_sent":11,"reports_recvd":13})"));
  // Four entries went in. The empty one at index 1 leaves no gap in the output, so `never` is
  // found at index 2 below.
  ASSERT_EQ(st.raw["pollers"].size(), 3u);

  // The per-poller object: every counter, the flag, and the six times as
  // text, empty for a poller that never did anything.
  auto text = base::MarshalOrdered(st.raw["pollers"][0]);
  ASSERT_TRUE(text);
  // The names come out in byte order although PollerObject inserts `poll_cycles` first, and
  // 500000000 ns shows as ".5".
  EXPECT_EQ(*text,
            R"({"claimed_in_memory":4,"claimed_recovered":0,"failures":0,"last_claim_at":"","last_fetch_count":0,)"
            R"("last_poll_at":"2023-11-14T22:13:20.5Z","last_report_at":"2023-11-14T22:15:00Z",)"
            R"("last_report_db_failure_at":"","last_report_db_update_at":"","last_send_at":"","paused":false,)"
            R"("poll_cycles":0,"report_db_failures":2,"reports_processed":0,"sent_messages":0,"validation_fails":0})");
  EXPECT_EQ(st.raw["pollers"][2]["last_poll_at"], "");

  // No poller ever polled or got a report: both times are absent.
  HeartbeatStatus idle = BuildControlHeartbeat(base::Context::Background(), Sources({never}));
  EXPECT_FALSE(idle.last_poll_at);
  EXPECT_FALSE(idle.last_report_replay_at);
  EXPECT_EQ(idle.last_error, "");
}

TEST(HeartbeatStatusTest, DatabaseCheckIsBoundedAndReported) {
  HeartbeatSources s = Sources({});
  std::atomic<int> calls{0};
  std::optional<base::Clock::time_point> deadline;
  s.db_health_check = [&](const base::Context& ctx) -> base::Status {
    ++calls;
    deadline = ctx.Deadline();
    return base::Ok();
  };
  const auto before = base::Clock::now();
  HeartbeatStatus ok = BuildControlHeartbeat(base::Context::Background(), s);
  EXPECT_TRUE(ok.customer_db_ok);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(deadline);
  // The builder sets the deadline at some moment between the two clock readings, so it is held
  // between each of them plus the timeout rather than compared with one exact value.
  EXPECT_GE(*deadline, before + kHeartbeatDBCheckTimeout);
  EXPECT_LE(*deadline, base::Clock::now() + kHeartbeatDBCheckTimeout);

  s.db_health_check = [](const base::Context&) -> base::Status { return base::Fail(base::NewError("down")); };
  EXPECT_FALSE(BuildControlHeartbeat(base::Context::Background(), s).customer_db_ok);
}

TEST(HeartbeatStatusTest, CapabilitiesAreFixed) {
  auto text = base::MarshalOrdered(PlainCapabilities());
  ASSERT_TRUE(text);
  // The command list keeps its written order while the member names around it are sorted, as
  // SortedMembers does not reach into values.
  EXPECT_EQ(*text, R"({"commands":["doctor","check_update","pause_polling","resume_polling","drain"],"heartbeat":true,)"
                   R"("report_ack_replay":true,"safe_update":false,"update_executor":false})");
}

TEST(HeartbeatStatusTest, FormatTimeOrEmpty) {
  EXPECT_EQ(FormatTimeOrEmpty(base::Time{}), "");
  // The smallest time above zero must still be printed, with all nine fraction digits.
  EXPECT_EQ(FormatTimeOrEmpty(At(0, 1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatTimeOrEmpty(At(1700000000, 100000000)), "2023-11-14T22:13:20.1Z");
}

}  // namespace heartbeat_status_test
}  // namespace
}  // namespace agentx::control
