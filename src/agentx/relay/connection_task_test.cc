#include "agentx/relay/connection_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <thread>

namespace agentx::relay {
namespace {
namespace connection_task_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

TEST(CalcBackoffTest, DoublesUpToTheCapThenJitters) {
  // Doubling from 1 s gives 32 s at the sixth attempt and 64 s at the seventh, which the cap cuts
  // to 60 s.
  const int64_t want_s[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int n = 1; n <= 8; ++n) {
    EXPECT_EQ(CalcBackoff(1s, 60s, 2, 3, 0, n, nullptr), std::chrono::seconds(want_s[n - 1])) << n;
  }
  // Jitter spreads the capped delay around itself, beyond the cap too.
  auto at = [](double r) { return [r] { return r; }; };
  // With jitter 0.2 the factor is 0.8 + 0.4 * r: 48 s for r = 0, exactly 60 s for r = 0.5, and
  // just under 72 s as r nears 1.
  EXPECT_EQ(CalcBackoff(1s, 60s, 2, 0, 0.2, 7, at(0.0)), 48s);
  EXPECT_EQ(CalcBackoff(1s, 60s, 2, 0, 0.2, 7, at(0.5)), 60s);
  EXPECT_GT(CalcBackoff(1s, 60s, 2, 0, 0.2, 7, at(0.999999)), 71s);
  EXPECT_EQ(CalcBackoff(1s, 60s, 2, 0, 1.0, 7, at(0.0)), 0s);
  // Fractions of nanoseconds are cut, not rounded.
  EXPECT_EQ(CalcBackoff(3ns, 1s, 1.5, 0, 0, 2, nullptr), 4ns);
}

config::Config Profile(std::string id, std::string table, config::StringMap fm) {
  config::Config c;
  c.source_id = std::move(id);
  c.table = std::move(table);
  c.field_map = std::move(fm);
  return c;
}

// Messages are compared in full, which also fixes their order: problems are sorted, so
// "<unnamed-source>" comes before "t3". The profile `a` meets the contract. `b` breaks it twice,
// by the letter case of its sender column and by using one column for both result and status.
// `bare` maps nothing, yet yields only the sender problem because the check moves on to the next
// profile there.
TEST(SenderIdentityTest, ContractCases) {
  auto a = Profile("a", "t1", {{"sender_code", "sender_key"}, {"result_code", "rc"}, {"status", "st"}});
  auto b = Profile("b", "t2", {{"sender_code", "Sender_Key"}, {"result_code", "st"}, {"status", "st"}});
  auto bare = Profile("", "", {});
  struct Case {
    std::vector<config::Config> profiles;
    bool required;
    std::string column;
    std::string want;  // "" = holds
  } cases[] = {
      {{bare}, false, "", ""},
      {{a}, true, " sender_key ", ""},
      {{a}, true, "  ", "per_message_required 발급계정인데 Gateway가 지정한 sender_identity_column이 없습니다"},
      {{a, b},
       true,
       "sender_key",
       "per_message_required 발급계정의 식별코드 칼럼 계약 불일치: b:t2 field_map.sender_code=Sender_Key, "
       "발급 칼럼=sender_key 불일치, b:t2 per_message_required field_map.result_code는 status와 다른 물리 칼럼이어야 "
       "함"},
      {{bare, Profile("", "t3", {{"sender_code", "k"}})},
       true,
       "k",
       "per_message_required 발급계정의 식별코드 칼럼 계약 불일치: <unnamed-source> field_map.sender_code 누락, t3 "
       "per_message_required 실패 반영용 field_map.result_code 누락"},
  };
  for (const auto& c : cases) {
    auto st = ValidateSenderIdentityMappings(c.profiles, c.required, c.column);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// A gateway whose connect results are scripted; Drop() ends the session.
class FakeSessionGateway : public SessionGateway {
 public:
  bool IsConnected() const override { return connected_.load(); }
  base::Status Connect(const base::Context&) override {
    std::lock_guard lk(mu_);
    ++attempts_;
    // Every attempt gets a new signal, so a token left over from an earlier session cannot end the
    // next one.
    disconnect_ = std::make_shared<base::Signal>();
    // The script decides the first attempts, one entry each. Once it is used up, refuse_all_
    // settles the rest, and by default they succeed.
    if (!script_.empty()) {
      bool ok = script_.front();
      script_.pop_front();
      if (!ok) return base::Fail(base::NewError("dial refused"));
    } else if (refuse_all_) {
      return base::Fail(base::NewError("dial refused"));
    }
    connected_ = true;
    ++sessions_;
    return base::Ok();
  }
  std::shared_ptr<base::Signal> DisconnectSignal() const override {
    std::lock_guard lk(mu_);
    return disconnect_;
  }
  bool SenderIdentityRequiredPerMessage() const override { return required_; }
  std::string SenderIdentityColumn() const override { return "sender_key"; }

  void Drop() {
    // Cleared before the signal is given: the task wakes on the token and must find the gateway
    // disconnected, or it would take the dead session for a live one and start polling on it.
    connected_ = false;
    DisconnectSignal()->Notify();
  }
  // Takes no lock, so it may be called only before the task runs.
  void Script(std::deque<bool> s) { script_ = std::move(s); }
  int attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  int sessions() const {
    std::lock_guard lk(mu_);
    return sessions_;
  }
  bool refuse_all_ = false;
  bool required_ = false;

 private:
  mutable std::mutex mu_;
  std::atomic<bool> connected_{false};
  std::shared_ptr<base::Signal> disconnect_ = std::make_shared<base::Signal>();
  std::deque<bool> script_;
  int attempts_ = 0, sessions_ = 0;
};

// Stands in for a poller that does nothing but wait for its context. The running count is shared
// by the pollers of a test, so the highest value seen on entry shows whether two sessions ever
// polled at once.
class FakeSessionPoller : public SessionPoller {
 public:
  explicit FakeSessionPoller(std::atomic<int>* running) : running_(running) {}
  void Start(const base::Context& ctx) override {
    int now = ++*running_;
    max_running_ = std::max(max_running_.load(), now);
    ++starts_;
    ctx.Wait();
    --*running_;
  }
  uint64_t BeginPause(std::string_view reason) override {
    std::lock_guard lk(mu_);
    pauses_.emplace_back(reason);
    return 1;
  }
  std::vector<std::string> pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }
  std::atomic<int> starts_{0}, max_running_{0};

 private:
  std::atomic<int>* running_;
  std::mutex mu_;
  std::vector<std::string> pauses_;
};

// A quiescer that pauses nothing but hands out tickets.
class NullQuiescer : public quiesce::RuntimeQuiescer {
 public:
  quiesce::QuiesceOutcome BeginQuiesce(const base::Context&, std::string_view) override {
    return {std::make_shared<quiesce::Ticket>(nullptr, std::vector<uint64_t>{}, 0, quiesce::Snapshot{}), base::Ok()};
  }
  base::Status Resume(const quiesce::TicketPtr&) override { return base::Ok(); }
};

// Sleeps 1 ms up to 5000 times, so it gives up after 5 s at the earliest, with one last look at
// the condition.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class ConnectionTaskTest : public ::testing::Test {
 protected:
  ConnectionTaskTest() {
    params_.gateway = &gw_;
    params_.logger = base::log::Logger(sink_, base::log::Level::kDebug);
    params_.reconnect = {
        .initial_delay = 2ms, .max_delay = 10ms, .multiplier = 2, .max_retries = 0, .jitter_factor = 0.2};
    // One profile but two pollers, so the log lines that count profiles and those that count
    // pollers can be told apart. The empty field map does no harm while the gateway does not
    // require a sender per message.
    params_.profiles = {Profile("", "msg", {})};
    params_.pollers = {&p1_, &p2_};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    root_ = ctx;
    cancel_ = cancel;
    // The same cancel function the fixture keeps, so a test can see through root_ whether the task
    // ended the whole agent.
    params_.root_cancel = cancel;
  }
  ~ConnectionTaskTest() override {
    // The cancel has to come before the join, since the task returns only when its root ends, its
    // retries run out or its contract fails.
    cancel_();
    if (task_.joinable()) task_.join();
  }
  void StartTask() {
    task_ = std::jthread([this] { RunConnectionTask(&done_, root_, params_); });
  }
  std::vector<ordered_json> Lines(std::string_view msg) {
    std::vector<ordered_json> out;
    for (const auto& l : sink_->Lines()) {
      auto j = ordered_json::parse(l);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  FakeSessionGateway gw_;
  std::atomic<int> running_{0};
  FakeSessionPoller p1_{&running_}, p2_{&running_};
  ConnectionTaskParams params_;
  base::Context root_;
  base::CancelFunc cancel_;
  base::Event done_;
  std::jthread task_;
};

// Sessions that end at once in a row back the reconnection off; sessions
// that last do not.
TEST_F(ConnectionTaskTest, SessionsEndingAtOnceBackOff) {
  // No session in this test lasts an hour, so each one counts as short.
  params_.stable_session = 1h;
  params_.rand01 = [] { return 0.5; };  // no spread: the delays are exact
  StartTask();
  for (int n = 1; n <= 4; ++n) {
    // Waiting for both pollers makes sure that the session is really polling before it is dropped.
    ASSERT_TRUE(Eventually([&] { return gw_.sessions() == n && running_.load() == 2; }));
    gw_.Drop();
  }
  ASSERT_TRUE(Eventually([&] { return gw_.sessions() == 5; }));
  // The first end waits initial_delay (2 ms); then 4, 8 and the 10 ms cap.
  auto lines = Lines("GW 세션이 연이어 곧바로 끊김, 재연결 대기 증가");
  // Four drops give three lines, because the first short session waits the plain initial delay and
  // logs nothing. The counts therefore start at 2.
  ASSERT_EQ(lines.size(), 3u);
  const int64_t want_ns[] = {4'000'000, 8'000'000, 10'000'000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["shortSessions"], static_cast<int>(i) + 2);
    EXPECT_EQ(lines[i]["delay"], want_ns[i]);
  }
}

TEST_F(ConnectionTaskTest, SessionsThatLastReconnectAfterTheInitialDelay) {
  // Any duration is at least zero, so each session counts as stable and the row of short ones
  // never begins.
  params_.stable_session = 0ns;
  StartTask();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(Eventually([&] { return gw_.sessions() == n && running_.load() == 2; }));
    gw_.Drop();
  }
  ASSERT_TRUE(Eventually([&] { return gw_.sessions() == 4; }));
  EXPECT_TRUE(Lines("GW 세션이 연이어 곧바로 끊김, 재연결 대기 증가").empty());
}

TEST_F(ConnectionTaskTest, MaxRetriesEndsTheAgent) {
  gw_.refuse_all_ = true;
  params_.reconnect.max_retries = 3;
  StartTask();
  ASSERT_TRUE(done_.WaitFor(10s));
  EXPECT_TRUE(root_.Done());  // the whole agent stops
  auto warns = Lines("GW 연결 실패, 재시도 대기");
  // The third failure reaches the limit, so only the first two announce another try.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["attempt"], 1);
  EXPECT_EQ(warns[1]["attempt"], 2);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["error"], "dial refused");
  auto err = Lines("GW 최대 재시도 횟수 초과, Agent 종료");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["maxRetries"], 3);
  EXPECT_EQ(p1_.starts_.load(), 0);
}

TEST_F(ConnectionTaskTest, PollsPerSessionAndReconnectsAfterTheEnd) {
  // A failure comes before each of the two sessions, which is what lets the test see the attempt
  // count start afresh.
  gw_.Script({false, true, false, true});
  StartTask();
  ASSERT_TRUE(Eventually([&] { return running_.load() == 2; }));
  // This field counts pollers, not the single profile in the parameters.
  EXPECT_EQ(Lines("GW 연결 성공, 폴링 시작").at(0)["sourceProfiles"], 2);
  gw_.Drop();
  ASSERT_TRUE(Eventually([&] { return gw_.sessions() == 2 && running_.load() == 2; }));
  // Pollers of two sessions never overlap, and a fresh cycle counts its
  // failures from 1 again.
  EXPECT_LE(std::max(p1_.max_running_.load(), p2_.max_running_.load()), 2);
  EXPECT_EQ(running_.load(), 2);
  EXPECT_EQ(Lines("GW 연결 끊김 감지, 폴링 중지 후 재연결").size(), 1u);
  auto warns = Lines("GW 연결 실패, 재시도 대기");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1]["attempt"], 1);
  cancel_();
  ASSERT_TRUE(done_.WaitFor(10s));
  // No waiting is needed, since the task sets done_ only after its pollers have returned.
  EXPECT_EQ(running_.load(), 0);
}

TEST_F(ConnectionTaskTest, QuiesceRefusesAttemptsSilentlyAndHoldsPolling) {
  NullQuiescer q;
  quiesce::RuntimeQuiesceLifecycle life(
      &q,
      [this](const base::Context& ctx, uint64_t) {
        // The lifecycle's reconnect step: it waits until the task has connected, which it can do
        // only if dialling is allowed again while Resume is still under way.
        while (!gw_.IsConnected()) {
          if (ctx.WaitFor(1ms)) return base::Status(base::Fail(*ctx.Err()));
        }
        return base::Status(base::Ok());
      },
      10s);
  params_.lifecycle = &life;
  // Paused before the task starts, so that not even its first attempt can slip through.
  ASSERT_TRUE(life.BeginPause(base::Context::Background(), "pause").status);
  StartTask();
  // Long enough for about three refused tries at 20 ms apart, none of which may reach the gateway
  // or be logged as a failure.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(gw_.attempts(), 0);
  EXPECT_TRUE(Lines("GW 연결 실패, 재시도 대기").empty());

  // Resume allows reconnection; polling starts only once the quiesce is over.
  ASSERT_TRUE(life.Resume(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return running_.load() == 2; }));
  EXPECT_EQ(gw_.sessions(), 1);

  // A quiesce while polling: the session is ended by the drain; polling
  // stops and no reconnect is attempted while it lasts.
  ASSERT_TRUE(life.BeginPause(base::Context::Background(), "again").status);
  // The quiescer here ends nothing, so the test drops the session itself, as a drain would.
  gw_.Drop();
  ASSERT_TRUE(Eventually([&] { return running_.load() == 0; }));
  // Read once polling has stopped, so that the count belongs to a session that is already over.
  int attempts = gw_.attempts();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(gw_.attempts(), attempts);
}

TEST_F(ConnectionTaskTest, BrokenContractPausesEveryPollerAndEnds) {
  gw_.required_ = true;
  // The profile names "other" where the gateway announces "sender_key". Both pollers still get the
  // fixed pause reason; the exact mismatch appears only in the logged error.
  params_.profiles = {Profile("a", "t1", {{"sender_code", "other"}, {"result_code", "rc"}})};
  StartTask();
  ASSERT_TRUE(done_.WaitFor(10s));
  EXPECT_FALSE(root_.Done());  // the agent stays up, just not polling
  EXPECT_EQ(p1_.starts_.load(), 0);
  EXPECT_THAT(p1_.pauses(), ElementsAre("per_message_required 발급계정의 field_map.sender_code 누락"));
  EXPECT_THAT(p2_.pauses(), ElementsAre("per_message_required 발급계정의 field_map.sender_code 누락"));
  auto err = Lines("발급계정 메시지별 직접입력 계약 불충족, 폴링 시작 차단");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(
      err[0]["action"],
      "각 source의 field_map.sender_code를 발급 시 지정한 고객 DB 식별코드 칼럼에 연결한 뒤 Agent를 재시작하십시오");
}

TEST_F(ConnectionTaskTest, HoldingContractIsLogged) {
  gw_.required_ = true;
  // The result column differs from the status column, as the contract demands when both are
  // mapped.
  params_.profiles = {Profile("a", "t1", {{"sender_code", "sender_key"}, {"result_code", "rc"}, {"status", "st"}})};
  StartTask();
  ASSERT_TRUE(Eventually([&] { return running_.load() == 2; }));
  // Here the field counts profiles, so it is 1 although two pollers are running.
  EXPECT_EQ(Lines("메시지별 발신사업자 식별코드 매핑 확인 완료").at(0)["sourceProfiles"], 1);
}

}  // namespace connection_task_test
}  // namespace
}  // namespace agentx::relay
