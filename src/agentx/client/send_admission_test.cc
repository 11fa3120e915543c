// SendAdmission and SendSlot without a stream: the gate and its drain, the
// registry, and each slot's deadlines in virtual time.
#include "agentx/client/send_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "agentx/client/test_support.h"

namespace agentx::client {
namespace {
namespace send_admission_test {

using namespace std::chrono_literals;
using End = SendSlot::End;
using testing::Eventually;

class SendAdmissionTest : public ::testing::Test {
 protected:
  SendSlot::Limits Limits() { return SendSlot::Limits{&clock_, 10s, 10s}; }
  std::shared_ptr<SendSlot> Admit(const std::string& seq, uint64_t generation = 1) {
    auto slot = admission_.Admit(seq, generation, Limits());
    EXPECT_TRUE(slot.has_value()) << slot.error().Message();
    return slot.has_value() ? *slot : nullptr;
  }
  static kvel::v1::SendResponse Ack(const std::string& seq) {
    kvel::v1::SendResponse a;
    a.set_source_seq(seq);
    return a;
  }

  ManualClock clock_;
  SendAdmission admission_;
};

TEST_F(SendAdmissionTest, RegistryHandsEachSenderExactlyOneOutcome) {
  auto a = Admit("a");
  auto b = Admit("b");
  auto c = Admit("c", 2);
  struct Refusal {
    std::string seq;
    std::string want;
  } refusals[] = {{"", "source_seq 비어있음"}, {"a", "중복 SendAck 대기 등록: source_seq=a"}};
  for (const Refusal& r : refusals) {
    auto refused = admission_.Admit(r.seq, 1, Limits());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), r.want);
  }
  EXPECT_EQ(admission_.Waiters(), 3);

  EXPECT_TRUE(admission_.Resolve(Ack("a")));
  EXPECT_FALSE(admission_.Resolve(Ack("a")));  // taken out with the first
  EXPECT_FALSE(admission_.Resolve(Ack("never-sent")));
  EXPECT_EQ(a->Wait(), End::kAck);

  admission_.ContextEnded(2);  // only session 2's sender
  EXPECT_EQ(c->Wait(), End::kContextEnded);
  EXPECT_EQ(admission_.Waiters(), 1);
  admission_.FailAll(base::NewError("GW 수신 루프 종료"));
  EXPECT_EQ(b->Wait(), End::kFailed);
  EXPECT_EQ(b->error().Message(), "GW 수신 루프 종료");
  b->Deliver(Ack("b"));  // too late: the first outcome stays
  EXPECT_EQ(b->Wait(), End::kFailed);
  EXPECT_EQ(admission_.Waiters(), 0);
  admission_.Leave("a", a);
  admission_.Leave("b", b);
  admission_.Leave("c", c);
}

TEST_F(SendAdmissionTest, FrameLeftIsToldOnceAndNeverAfterTheOutcome) {
  // What happens to the slot, in order; the log of calls it leaves.
  struct Case {
    const char* name;
    std::function<void(SendSlot&)> events;
    std::vector<std::string> want;
  } cases[] = {
      {"written, then answered",
       [&](SendSlot& s) {
         s.OnWritten(true);
         s.Deliver(Ack("a"));
       },
       {"left", "end"}},
      {"answered before the writer reported its write",
       [&](SendSlot& s) {
         s.Deliver(Ack("a"));
         s.OnWritten(true);
       },
       {"left", "end"}},
      {"write refused", [&](SendSlot& s) { s.OnWritten(false); }, {"left", "end"}},
      {"dropped unwritten", [&](SendSlot& s) { s.OnDropped(); }, {"left", "end"}},
      {"session failed before the write",
       [&](SendSlot& s) {
         s.Fail(base::NewError("GW 수신 루프 종료"));
         s.OnWritten(true);
       },
       {"left", "end"}},
      {"written, no answer yet", [&](SendSlot& s) { s.OnWritten(true); }, {"left"}},
      {"nothing yet", [&](SendSlot&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = Admit("a");
    ASSERT_TRUE(slot);
    std::vector<std::string> log;
    slot->OnFrameLeft([&] { log.push_back("left"); });
    slot->OnEnd([&](End) { log.push_back("end"); });
    c.events(*slot);
    EXPECT_EQ(log, c.want);
    slot->Fail(base::NewError("cleanup"));
    admission_.Leave("a", slot);
  }
  // A hook set on a slot that already ended runs at once.
  auto ended = Admit("b");
  ASSERT_TRUE(ended);
  ended->ContextEnded();
  int left = 0;
  ended->OnFrameLeft([&] { ++left; });
  EXPECT_EQ(left, 1);
  admission_.Leave("b", ended);
}

TEST_F(SendAdmissionTest, DrainWaitsForAdmittedSendsAndIsKeyedByGeneration) {
  auto a = Admit("a");
  const uint64_t g = admission_.Close();
  EXPECT_EQ(admission_.Close(), g);
  auto refused = admission_.Admit("late", 1, Limits());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Gateway send admission closed");

  base::Status drained;
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    drained = admission_.Drain(base::Context(), g);
    done = true;
  });
  EXPECT_FALSE(Eventually([&] { return done.load(); }, 50ms));
  admission_.Leave("a", a);
  drainer.join();
  EXPECT_TRUE(drained.has_value());
  EXPECT_EQ(admission_.Waiters(), 0);

  // A leave without an admission is a bookkeeping fault the drain reports.
  admission_.Leave("a", a);
  auto underflow = admission_.Drain(base::Context(), g);
  ASSERT_FALSE(underflow.has_value());
  EXPECT_EQ(underflow.error().Message(), "Gateway outbound counter underflow");

  admission_.Reopen();
  auto stale = admission_.Drain(base::Context(), g);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "outbound generation 불일치");
  EXPECT_EQ(admission_.Close(), g + 1);
  EXPECT_TRUE(admission_.Drain(base::Context(), g + 1));
}

TEST_F(SendAdmissionTest, DeadlineCoversTheWriteThenTheAnswerFromTheWrite) {
  auto unwritten = Admit("unwritten");
  auto answered_late = Admit("written");
  auto refused = Admit("refused");
  const TimePoint t0 = clock_.Now();

  clock_.Advance(9s);
  answered_late->OnWritten(true);  // its answer is due at t0 + 19 s
  refused->OnWritten(false);
  EXPECT_EQ(refused->Wait(), End::kWriteFailed);

  EXPECT_TRUE(admission_.CheckDeadlines(1, t0 + 10s));
  EXPECT_EQ(unwritten->Wait(), End::kWriteTimedOut);
  EXPECT_FALSE(admission_.CheckDeadlines(1, t0 + 18s));
  EXPECT_FALSE(admission_.CheckDeadlines(2, t0 + 30s));  // another session's tick
  answered_late->Deliver(Ack("written"));
  EXPECT_EQ(answered_late->Wait(), End::kAck);

  auto silent = Admit("silent");
  silent->OnWritten(true);
  EXPECT_FALSE(admission_.CheckDeadlines(1, clock_.Now() + 10s));  // written: nothing to abort
  EXPECT_EQ(silent->Wait(), End::kAckTimedOut);
}

// The deadline task looks at the deadlines, then sleeps until the earliest.
// A deadline set after its look that falls before its wake-up must bring the
// wake-up forward, or that send's time-out fires late (up to the longer
// limit). Each case sets one such deadline (or one that must not wake it)
// before or during the sleep.
TEST(SendAdmissionWatchTest, AnEarlierDeadlineBringsTheWakeUpForward) {
  struct World {
    ManualClock clock;
    SendAdmission admission;
    SendSlot::Limits limits;
    std::shared_ptr<SendSlot> Admit(const std::string& seq) {
      auto slot = admission.Admit(seq, 1, limits);
      EXPECT_TRUE(slot.has_value());
      return slot.has_value() ? *slot : nullptr;
    }
  };
  struct Case {
    std::string name;
    std::chrono::seconds write_limit, answer_limit;
    std::function<void(World&)> setup;                 // before the look
    std::function<void(World&)> before_sleep, asleep;  // after it
    // Virtual time from the look until the watch must wake (0: at once,
    // without any time passing).
    std::chrono::seconds wakes_after;
  };
  std::shared_ptr<SendSlot> a, b;
  const std::vector<Case> cases = {
      {"an answer limit shorter than the write limit", 30s, 2s, [&](World& w) { a = w.Admit("a"); }, nullptr,
       [&](World&) { a->OnWritten(true); }, 0s},
      {"a new wait whose write limit ends first", 2s, 30s,
       [&](World& w) {
         a = w.Admit("a");
         a->OnWritten(true);
       },
       nullptr, [&](World& w) { b = w.Admit("b"); }, 0s},
      {"an earlier deadline set between the look and the sleep", 30s, 2s, [&](World& w) { a = w.Admit("a"); },
       [&](World&) { a->OnWritten(true); }, nullptr, 2s},
      {"equal limits: later waits leave the sleep alone", 10s, 10s, [&](World& w) { a = w.Admit("a"); }, nullptr,
       [&](World& w) {
         w.clock.Advance(1s);
         b = w.Admit("b");
         a->OnWritten(true);
       },
       10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.limits = SendSlot::Limits{&w.clock, c.write_limit, c.answer_limit};
    c.setup(w);
    const TimePoint t0 = w.clock.Now();
    auto watch = w.admission.WatchDeadlines();
    std::optional<TimePoint> due = w.admission.NextDeadline(1);
    ASSERT_TRUE(due.has_value());
    if (c.before_sleep) c.before_sleep(w);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
      EXPECT_FALSE(watch->SleepUntil(w.clock, base::Context(), *due, TimePoint::min()));
      woke.store(true);
    });
    // Its timer armed: it sleeps.
    const bool armed = w.clock.WaitForTimers(1);
    EXPECT_TRUE(armed);
    if (c.asleep) c.asleep(w);
    if (c.wakes_after > 0s) {
      EXPECT_FALSE(Eventually([&] { return woke.load(); }, 100ms));
      const auto passed = w.clock.Now() - t0;
      if (passed < c.wakes_after) w.clock.Advance(c.wakes_after - passed);
    }
    EXPECT_TRUE(Eventually([&] { return woke.load(); }));
    if (!woke.load()) w.clock.Advance(24h);  // frees the sleeper of a failed case
    sleeper.join();
    watch.reset();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace send_admission_test
}  // namespace
}  // namespace agentx::client
