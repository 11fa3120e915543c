/*
 * Runs a Coordinator against scripted fakes and checks the order of its barrier calls, the error
 * text of each failing step, and when a ticket may be resumed. Coordinator tests build a Rig whose
 * fakes write to one shared log, so the order across pollers, gateway and database is read from a
 * single list. Status and ticket are checked separately, because a failed quiesce can still carry
 * a ticket. Where a claim must be running during the drain, a second thread takes part and
 * paused() tells when the drain has begun.
 */
#include "agentx/quiesce/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agentx/quiesce/fakes_test.h"

namespace agentx::quiesce {
namespace {
namespace coordinator_test {

using testing::CallLog;
using ::testing::ElementsAre;
using testing::FakeGateway;
using testing::FakePoller;
using testing::FakeTracker;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Member order matters: the log outlives the fakes that point to it, and the coordinator goes
// first on destruction. The constructor opens session 1, the generation that tickets in these
// tests record as drained. The null tracker beside db makes each quiesce run with an empty entry
// in the list.
struct Rig {
  CallLog log;
  FakePoller p1{"p1", &log}, p2{"p2", &log}, arch{"arch", &log};
  FakeGateway gw{&log};
  FakeTracker db{&log};
  Coordinator coord{{&p1, &p2, &arch}, &gw, {&db, nullptr}};
  Rig() { gw.Connect(); }
};

TEST(SnapshotTest, ValidateZeroNamesWhatIsLeft) {
  // The counters stay at their default of zero, so the four flags alone decide the result.
  Snapshot done{.stream_closed = true, .workers_joined = true, .journal_flushed = true, .cursor_flushed = true};
  EXPECT_TRUE(done.ValidateZero());

  // One unset flag is enough to fail. The prefix 미완료 marks an unfinished step, while 잔존 below
  // marks work still left.
  Snapshot no_cursor = done;
  no_cursor.cursor_flushed = false;
  auto st = no_cursor.ValidateZero();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("quiesce barrier 미완료: {PollClaims:0 Sends:0"));
  EXPECT_THAT(st.error().Message(), ::testing::EndsWith("CursorFlushed:false}"));

  // A counter left over wins over an unset flag.
  Snapshot busy = no_cursor;
  busy.report_acks_pending = 2;
  st = busy.ValidateZero();
  ASSERT_FALSE(st);
  // The counter only picks the prefix; the text still prints the whole snapshot, so
  // CursorFlushed:false remains visible.
  EXPECT_EQ(st.error().Message(),
            "quiesce 작업 잔존: {PollClaims:0 Sends:0 SendAckWaiters:0 DBQueued:0 DBInFlight:0 DBTransactions:0 "
            "ReportsQueued:0 ReportsInFlight:0 ReportAcksPending:2 StreamClosed:true WorkersJoined:true "
            "JournalFlushed:true CursorFlushed:false}");

  // Claims held appear in the text only when there are some.
  Snapshot held = done;
  // All four flags are true here, so held claims fail the check by themselves.
  held.claims_held = 3;
  st = held.ValidateZero();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "quiesce 작업 잔존: {PollClaims:0 Sends:0 SendAckWaiters:0 DBQueued:0 DBInFlight:0 DBTransactions:0 "
            "ReportsQueued:0 ReportsInFlight:0 ReportAcksPending:0 ClaimsHeld:3 StreamClosed:true WorkersJoined:true "
            "JournalFlushed:true CursorFlushed:true}");

  // The free functions accept a null ticket, so callers need no check of their own. Generation 0
  // lies below the first session the fake gateway opens, which is 1.
  EXPECT_EQ(TicketValidateZero(nullptr).error().Message(), "quiesce ticket 없음");
  EXPECT_EQ(TicketDrainedStreamGeneration(nullptr), 0u);
  EXPECT_EQ(TicketSnapshot(nullptr), Snapshot{});
}

TEST(CoordinatorTest, IdleQuiesceDrainsInOrderAndClosesTheSession) {
  Rig r;
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  ASSERT_TRUE(out.ticket);
  EXPECT_TRUE(out.ticket->ValidateZero());
  EXPECT_EQ(out.ticket->DrainedStreamGeneration(), 1u);
  // One entry per poller; each is 1 because the first BeginPause raises a new poller's generation
  // from 0.
  EXPECT_THAT(out.ticket->barrier_generations(), ElementsAre(1u, 1u, 1u));
  EXPECT_TRUE(r.gw.closed());
  EXPECT_TRUE(r.p1.paused() && r.p2.paused() && r.arch.paused());
  // All pollers are paused before the first wait, so a poller waited for late takes no new claims
  // meanwhile. Each gate closes before the drain that depends on it, since otherwise new work
  // could keep arriving. The flushes follow the waits and so cover work that was still finishing.
  EXPECT_THAT(r.log.Calls(), ElementsAre("p1.BeginPause", "p2.BeginPause", "arch.BeginPause", "p1.WaitIdle",
                                         "p2.WaitIdle", "arch.WaitIdle", "gw.CloseSendAdmission", "gw.DrainOutbound",
                                         "gw.CloseReportGate", "gw.DrainBeforeGate", "db.WaitWritesIdle", "p1.Flush",
                                         "p2.Flush", "arch.Flush", "gw.Flush", "gw.CloseAndJoin"));
}

TEST(CoordinatorTest, RunningClaimHoldsTheDrainUntilItEnds) {
  Rig r;
  // Taken before the quiesce, this claim sets p2's count to 1, and p2.WaitIdle blocks until
  // EndClaim brings it back to 0.
  ASSERT_TRUE(r.p2.BeginClaim());
  std::jthread ender([&] {
    // Wait until the coordinator paused p2, then end the claim.
    while (!r.p2.paused()) std::this_thread::yield();
    EXPECT_FALSE(r.p2.BeginClaim());  // paused: no new cycle may start
    r.p2.EndClaim();
  });
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
  EXPECT_TRUE(out.status);
}

TEST(CoordinatorTest, ContextEndingDuringPollerDrainFailsButClosesSession) {
  Rig r;
  // This claim is never ended, so p1.WaitIdle can finish only through the 30 ms deadline.
  ASSERT_TRUE(r.p1.BeginClaim());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  auto out = r.coord.BeginQuiesce(ctx, "test");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "poller drain 실패: context deadline exceeded");
  EXPECT_TRUE(base::Is(out.status.error(), base::ErrDeadlineExceeded()));
  // The failed quiesce still hands out a ticket, and its snapshot shows the one claim that held up
  // the drain.
  ASSERT_TRUE(out.ticket);
  EXPECT_EQ(out.ticket->Snapshot().poll_claims, 1);
  EXPECT_TRUE(r.gw.closed());
  EXPECT_TRUE(r.p1.paused() && r.p2.paused() && r.arch.paused());
  auto calls = r.log.Calls();
  // The drain stopped ahead of the send steps, yet the report gate was closed anyway as part of
  // closing the session.
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("gw.CloseSendAdmission")));
  EXPECT_THAT(calls, ::testing::Contains("gw.CloseReportGate"));
}

TEST(CoordinatorTest, EachFailingStepNamesItselfAndSkipsTheRest) {
  struct Case {
    std::string step;     // FakeGateway step, or "db", "flush"
    std::string message;  // expected text
    // The next call in the drain that the clean-up does not make itself. After DrainOutbound that
    // is gw.DrainBeforeGate, since gw.CloseReportGate is logged on failure too. It is empty for
    // Flush, because gw.CloseAndJoin follows in either case.
    std::string not_called;
  };
  const Case cases[] = {
      {"DrainOutbound", "Gateway outbound drain 실패: boom", "gw.DrainBeforeGate"},
      {"DrainBeforeGate", "report drain 실패: boom", "db.WaitWritesIdle"},
      {"db", "customer DB write drain 실패: boom", "p1.Flush"},
      {"flush", "poller durable flush 실패: boom", "gw.Flush"},
      {"Flush", "result cursor flush 실패: boom", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Rig r;
    base::Error boom("boom");
    if (c.step == "db") {
      r.db.invariant = boom;
    } else if (c.step == "flush") {
      // The middle poller fails, so p1 has already flushed; the case then checks that the
      // gateway's flush is skipped.
      r.p2.set_flush_error(boom);
    } else {
      r.gw.FailStep(c.step, boom);
    }
    auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), c.message);
    // The prefixed error keeps its cause, so callers can match the original error and need not
    // parse text.
    EXPECT_TRUE(out.status.error().Is(boom));
    ASSERT_TRUE(out.ticket);
    EXPECT_TRUE(r.gw.closed());
    if (!c.not_called.empty()) {
      EXPECT_THAT(r.log.Calls(), ::testing::Not(::testing::Contains(c.not_called)));
    }
  }
}

TEST(CoordinatorTest, CloseFailureIsJoinedWithTheStepError) {
  Rig r;
  // A scripted failure is not used up by the call that reports it, so every CloseAndJoin returns
  // this error.
  r.gw.FailStep("CloseAndJoin", base::Error("close broke"));
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
  ASSERT_FALSE(out.status);
  // The step's own close failed, and the clean-up's close failed again.
  EXPECT_EQ(out.status.error().Message(), "stream close/join 실패: close broke\nclose broke");
}

TEST(CoordinatorTest, LeftoverWorkFailsTheFinalCheck) {
  Rig r;
  r.db.txs = 0;
  // Every step succeeds here; only the gateway's snapshot reports an unflushed cursor, which
  // leaves the final check to catch it.
  r.gw.set_cursor_flushed(false);
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().Message(), StartsWith("quiesce barrier 미완료: "));

  Rig r2;
  // One poller out of three is enough: the combined flag is true only when each poller has flushed
  // its journal.
  r2.arch.set_journal_flushed(false);
  out = r2.coord.BeginQuiesce(base::Context::Background(), "test");
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().Message(), HasSubstr("JournalFlushed:false"));
}

TEST(CoordinatorTest, ResumeNeedsANewerSessionAndWorksOnce) {
  Rig r;
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
  ASSERT_TRUE(out.status);

  // Session 1 was drained and closed, and nothing newer exists. The refusal leaves the pollers
  // paused and the ticket usable for the next try.
  auto st = r.coord.Resume(out.ticket);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fresh Gateway/report-worker readiness 없음");
  EXPECT_TRUE(r.p1.paused());

  // Opens session 2, which is above the drained generation 1.
  r.gw.Connect();
  ASSERT_TRUE(r.coord.Resume(out.ticket));
  EXPECT_FALSE(r.p1.paused() || r.p2.paused() || r.arch.paused());
  EXPECT_TRUE(out.ticket->consumed());

  // Session 2 is still ready, so it is the ticket's consumed state that refuses the second resume.
  st = r.coord.Resume(out.ticket);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "quiesce ticket already consumed");

  // This coordinator issued no ticket. A foreign ticket and a null one give the same error, and
  // that check comes before the consumed check, as this ticket was already used above.
  Coordinator other({}, &r.gw, {});
  EXPECT_EQ(other.Resume(out.ticket).error().Message(), "invalid quiesce ticket");
  EXPECT_EQ(other.Resume(nullptr).error().Message(), "invalid quiesce ticket");
  // One generation for three pollers: the counts must match.
  EXPECT_EQ(r.coord.ResumeGeneration({1}, 0).error().Message(), "barrier generation 수 불일치");
}

TEST(CoordinatorTest, StaleGenerationResumesNothing) {
  Rig r;
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
  ASSERT_TRUE(out.status);
  // Somebody lifts p2's pause and pauses it again: its generation moves on.
  ASSERT_TRUE(r.p2.ResumeGeneration(1));
  r.p2.BeginPause("other");
  r.gw.Connect();
  // Remembers the log length, so that only the calls made by Resume are compared.
  auto before = r.log.Calls().size();
  auto st = r.coord.Resume(out.ticket);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stale poller resume generation=1 current=2");
  EXPECT_TRUE(r.p1.paused() && r.p2.paused() && r.arch.paused());
  EXPECT_FALSE(out.ticket->consumed());
  auto calls = r.log.Calls();
  // p1 matches generation 1 and is locked, then p2 refuses 1 because it is at 2. The locks are
  // given back in reverse order without a Commit, and arch is not tried at all.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre("gw.AcquireReady", "p1.Acquire", "p1.Release", "gw.ReleaseReady"));
}

TEST(CoordinatorTest, ResumeLocksEveryBarrierBeforeCommittingAny) {
  Rig r;
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "test");
  ASSERT_TRUE(out.status);
  r.gw.Connect();
  auto before = r.log.Calls().size();
  ASSERT_TRUE(r.coord.ResumeGeneration(out.ticket->barrier_generations(), out.ticket->DrainedStreamGeneration()));
  auto calls = r.log.Calls();
  // Acquire can fail but Commit cannot, so taking every lock first means that a stale poller
  // cannot leave the others half resumed. Release runs in reverse order, the gateway last.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre("gw.AcquireReady", "p1.Acquire", "p2.Acquire", "arch.Acquire", "p1.Commit", "p2.Commit",
                          "arch.Commit", "arch.Release", "p2.Release", "p1.Release", "gw.ReleaseReady"));
}

TEST(CoordinatorTest, OneOperationAtATime) {
  Rig r;
  // Keeps the first quiesce waiting in p1.WaitIdle, so it is certain to be running when the second
  // one starts.
  ASSERT_TRUE(r.p1.BeginClaim());
  std::jthread first([&] {
    auto out = r.coord.BeginQuiesce(base::Context::Background(), "first");
    EXPECT_TRUE(out.status);
  });
  while (!r.p1.paused()) std::this_thread::yield();
  auto out = r.coord.BeginQuiesce(base::Context::Background(), "second");
  EXPECT_FALSE(out.ticket);
  EXPECT_EQ(out.status.error().Message(), "quiesce operation already running");
  r.p1.EndClaim();
  first.join();

  // A missing gateway is reported by BeginQuiesce, not by the constructor, and no ticket is
  // issued.
  Coordinator unconfigured({&r.p1}, nullptr, {});
  out = unconfigured.BeginQuiesce(base::Context::Background(), "x");
  EXPECT_FALSE(out.ticket);
  EXPECT_EQ(out.status.error().Message(), "quiesce coordinator 미구성");
}

}  // namespace coordinator_test
}  // namespace
}  // namespace agentx::quiesce
