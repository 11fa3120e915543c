/*
 * Keeps the agent connected to the gateway and polls only while a session is usable. One loop
 * connects, checks the sender-identity contract, starts the pollers on a thread of their own,
 * waits for the session or the root context to end, stops the pollers and waits before dialling
 * again. The polling thread is always joined before the next session can start, so pollers of two
 * sessions never overlap. Two counters steer the waits: failed attempts within the current cycle,
 * and sessions in a row that ended too soon.
 */
#include "agentx/relay/connection_task.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread_name.h"

namespace agentx::relay {

namespace {

using namespace std::chrono_literals;

// The pause before asking the lifecycle again after it refused an attempt. A refusal is neither
// logged nor counted as a failure.
constexpr auto kRefusedRetry = 20ms;
constexpr auto kQuiesceRecheck = 100ms;
constexpr std::string_view kContractPauseReason = "per_message_required 발급계정의 field_map.sender_code 누락";

// The generator is shared by the whole process and is not safe for concurrent use, hence the lock.
// Results lie in [0, 1).
double DefaultRand01() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing key and a blank value both come back as "", so the checks treat them alike.
std::string FieldOr(const config::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : Trim(it->second);
}

}  // namespace

std::chrono::nanoseconds CalcBackoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max_delay,
                                     double multiplier, int /*max_retries*/, double jitter, int attempt,
                                     const std::function<double()>& rand01) {
  double base = static_cast<double>(initial.count()) * std::pow(multiplier, attempt - 1);
  // The comparison is made in floating point before the conversion to an integer, so growth that
  // would overflow the nanosecond count, even to infinity, still ends at max_delay. With 2 ms,
  // factor 2 and a 10 ms cap, attempt 3 gives 8 ms and attempt 4 gives 10 ms instead of 16.
  double capped = base > static_cast<double>(max_delay.count()) ? static_cast<double>(max_delay.count()) : base;
  if (jitter > 0) {
    double r = rand01 ? rand01() : DefaultRand01();
    // Applied after the cap, so the result can exceed max_delay: 60 s with jitter 0.2 falls
    // between 48 s and just under 72 s.
    capped = capped * (1 - jitter + 2 * jitter * r);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(capped));
}

// Gathers the problems of all profiles instead of stopping at the first, so that one message shows
// everything to correct.
base::Status ValidateSenderIdentityMappings(const std::vector<config::Config>& profiles, bool required_per_message,
                                            std::string_view column) {
  if (!required_per_message) return base::Ok();
  const std::string col = Trim(column);
  if (col.empty()) {
    return base::Fail(
        base::NewError("per_message_required 발급계정인데 Gateway가 지정한 sender_identity_column이 없습니다"));
  }
  std::vector<std::string> problems;
  for (const auto& p : profiles) {
    std::string id = Trim(p.source_id), table = Trim(p.table);
    std::string label = id.empty() ? table : id + ":" + table;
    if (label.empty()) label = "<unnamed-source>";
    std::string sender = FieldOr(p.field_map, "sender_code");
    std::string result = FieldOr(p.field_map, "result_code");
    std::string status = FieldOr(p.field_map, "status");
    // Without a sender mapping the other checks on this profile are skipped, so it contributes
    // just this one problem.
    if (sender.empty()) {
      problems.push_back(label + " field_map.sender_code 누락");
      continue;
    }
    // The comparison is exact apart from surrounding blanks: Sender_Key does not match sender_key.
    if (sender != col)
      problems.push_back(fmt::format("{} field_map.sender_code={}, 발급 칼럼={} 불일치", label, sender, col));
    if (result.empty()) problems.push_back(label + " per_message_required 실패 반영용 field_map.result_code 누락");
    if (!result.empty() && !status.empty() && result == status) {
      problems.push_back(label + " per_message_required field_map.result_code는 status와 다른 물리 칼럼이어야 함");
    }
  }
  if (problems.empty()) return base::Ok();
  // Sorting makes the message independent of the order of the profiles.
  std::sort(problems.begin(), problems.end());
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) joined += (i ? ", " : "") + problems[i];
  return base::Fail(base::Errorf("per_message_required 발급계정의 식별코드 칼럼 계약 불일치: {}", joined));
}

bool WaitPollerSession(const base::Context& root, const std::shared_ptr<base::Signal>& disconnect,
                       const base::CancelFunc& cancel_session, const base::Event& polling_ended) {
  bool ended = disconnect && disconnect->Take(root).has_value();
  if (!disconnect) root.Wait();
  // Done on both ways out. The wait that follows uses the background context because the root may
  // already have ended, and a wait bound to it could return while pollers are still running.
  cancel_session();
  (void)polling_ended.Wait(base::Context::Background());
  return ended;
}

namespace {

class ConnectionTask {
 public:
  ConnectionTask(const base::Context& root, const ConnectionTaskParams& p) : root_(root), p_(p) {}

  void Run() {
    for (;;) {
      // Only the count of failed attempts restarts with a cycle; short_sessions_ must survive,
      // since it compares one session with the next.
      attempts_ = 0;
      if (!ConnectOrWait()) return;
      if (!CheckContract()) return;
      p_.logger.Info("GW 연결 성공, 폴링 시작", {{"sourceProfiles", static_cast<int64_t>(p_.pollers.size())}});

      const auto began = std::chrono::steady_clock::now();
      // A child of the root context, so the pollers stop when either the session or the whole
      // agent ends.
      auto [session, cancel_session] = base::WithCancel(root_);
      auto polling_ended = std::make_shared<base::Event>();
      // The thread works on its own copies. Its destructor joins at the end of each pass, so every
      // path out of this block has to cancel the session first or the join would never return.
      std::jthread session_task([pollers = p_.pollers, session, polling_ended] {
        base::NameThisThread("gw-session");
        base::TaskGroup group;
        for (SessionPoller* poller : pollers) {
          group.Go([poller, session] {
            base::NameThisThread("poller");
            poller->Start(session);
          });
        }
        group.Join();
        polling_ended->Set();
      });

      if (Quiescing()) {
        // A quiesce began between the checks and the start: stop at once.
        cancel_session();
        (void)polling_ended->Wait(base::Context::Background());
        // No delay is needed here, as ConnectOrWait does the waiting while the quiesce lasts.
        continue;
      }
      if (!WaitPollerSession(root_, p_.gateway->DisconnectSignal(), cancel_session, *polling_ended)) return;
      p_.logger.Warn("GW 연결 끊김 감지, 폴링 중지 후 재연결");
      if (root_.WaitFor(DelayAfterSession(std::chrono::steady_clock::now() - began))) return;
    }
  }

 private:
  bool Quiescing() const { return p_.lifecycle != nullptr && p_.lifecycle->IsQuiescing(); }

  // A zero delay would stay zero however often it is multiplied, so anything not above zero
  // becomes 1 s.
  std::chrono::nanoseconds InitialDelay() const {
    return p_.reconnect.initial_delay > 0ns ? p_.reconnect.initial_delay : std::chrono::nanoseconds(1s);
  }

  std::chrono::nanoseconds DelayAfterSession(std::chrono::steady_clock::duration lasted) {
    if (lasted >= p_.stable_session) {
      short_sessions_ = 0;
      return InitialDelay();
    }
    // The first short session costs only the initial delay; from the second on the count serves as
    // the attempt number. With 2 ms, factor 2, a 10 ms cap and no jitter, the waits are 2, 4, 8
    // and 10 ms.
    if (++short_sessions_ < 2) return InitialDelay();
    const auto& r = p_.reconnect;
    auto delay = CalcBackoff(InitialDelay(), r.max_delay, r.multiplier, r.max_retries, r.jitter_factor, short_sessions_,
                             p_.rand01);
    p_.logger.Warn("GW 세션이 연이어 곧바로 끊김, 재연결 대기 증가",
                   {{"shortSessions", short_sessions_}, {"delay", delay}});
    return delay;
  }

  // The flag says whether the attempt was allowed; the status counts only when it is true. The
  // connection is bound to the root context, so cancelling a polling session does not close it.
  std::pair<bool, base::Status> Attempt() {
    auto connect = [this] { return p_.gateway->Connect(root_); };
    if (p_.lifecycle == nullptr) return {true, connect()};
    return p_.lifecycle->ConnectIfAllowed(connect);
  }

  // Returns false when the task must end.
  bool ConnectOrWait() {
    for (;;) {
      if (root_.Done()) return false;
      if (!p_.gateway->IsConnected()) {
        auto [allowed, st] = Attempt();
        if (!allowed) {
          if (root_.WaitFor(kRefusedRetry)) return false;
          continue;
        }
        if (!st) {
          ++attempts_;
          const auto& r = p_.reconnect;
          auto delay = CalcBackoff(InitialDelay(), r.max_delay, r.multiplier, r.max_retries, r.jitter_factor, attempts_,
                                   p_.rand01);
          // Zero or less means no limit. With a limit of 3, failures 1 and 2 wait and failure 3
          // ends the agent.
          if (r.max_retries <= 0 || attempts_ < r.max_retries) {
            p_.logger.Warn("GW 연결 실패, 재시도 대기",
                           {{"attempt", attempts_}, {"delay", delay}, {"error", st.error()}});
            if (root_.WaitFor(delay)) return false;
            continue;
          }
          p_.logger.Error("GW 최대 재시도 횟수 초과, Agent 종료",
                          {{"maxRetries", r.max_retries}, {"error", st.error()}});
          if (p_.root_cancel) p_.root_cancel();
          return false;
        }
      }
      // Checked even after a successful dial, because the lifecycle can allow a connection while
      // the quiesce is not yet over.
      if (!Quiescing()) return true;
      // Held by a quiesce: look again shortly, or as soon as the session ends.
      auto disconnect = p_.gateway->DisconnectSignal();
      if (disconnect) {
        if (disconnect->TakeFor(root_, kQuiesceRecheck)) continue;
      } else if (root_.WaitFor(kQuiesceRecheck)) {
        return false;
      }
      // TakeFor gives the same empty result for a timeout and for an ended root context, so the
      // root is checked separately.
      if (root_.Done()) return false;
    }
  }

  bool CheckContract() {
    bool required = p_.gateway->SenderIdentityRequiredPerMessage();
    auto st = ValidateSenderIdentityMappings(p_.profiles, required, p_.gateway->SenderIdentityColumn());
    if (!st) {
      p_.logger.Error("발급계정 메시지별 직접입력 계약 불충족, 폴링 시작 차단",
                      {{"error", st.error()},
                       {"action",
                        "각 source의 field_map.sender_code를 발급 시 지정한 고객 DB 식별코드 칼럼에 연결한 뒤 Agent를 "
                        "재시작하십시오"}});
      // Nothing in this task lifts the pause. The root context is left running, so the agent stays
      // up without polling.
      for (SessionPoller* poller : p_.pollers) poller->BeginPause(kContractPauseReason);
      return false;
    }
    if (required) {
      p_.logger.Info("메시지별 발신사업자 식별코드 매핑 확인 완료",
                     {{"sourceProfiles", static_cast<int64_t>(p_.profiles.size())}});
    }
    return true;
  }

  // The context is a copy, but the parameters are only referenced and must outlive the task.
  const base::Context root_;
  const ConnectionTaskParams& p_;
  int attempts_ = 0;
  int short_sessions_ = 0;  // sessions in a row that ended sooner than stable_session
};

}  // namespace

void RunConnectionTask(base::Event* done, const base::Context& root, const ConnectionTaskParams& p) {
  ConnectionTask(root, p).Run();
  // Set after Run has returned and its polling thread is joined, so whoever waits on it knows that
  // no poller is still running.
  if (done) done->Set();
}

}  // namespace agentx::relay
