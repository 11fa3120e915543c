// Session on its own (no gateway): generations, the attempt steps, ending,
// and what a ready lease holds back.
#include "agentx/client/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "agentx/client/test_support.h"

namespace agentx::client {
namespace {
namespace session_state_test {

using namespace std::chrono_literals;
using testing::Eventually;

// Each test drives its own Session directly through the attempt steps, with default-constructed
// transports that are never dialled here.
class SessionStateTest : public ::testing::Test {
 protected:
  // Runs one attempt to a connected session with nothing in it.
  uint64_t ConnectEmpty() {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancels_.push_back(cancel);
    const uint64_t g = session_.BeginAttempt(ctx, cancel, nullptr);
    auto t = std::make_shared<Transport>();
    // The transport goes first: Publish refuses a writer whose transport is not the recorded one.
    EXPECT_TRUE(session_.Publish(g, ctx, t, nullptr));
    EXPECT_TRUE(session_.Publish(g, ctx, t, std::make_shared<FrameWriter>(t)));
    // The starter adds no tasks, so the session is connected with nothing for its join task to
    // wait on.
    EXPECT_TRUE(
        session_.Establish(g, ctx, t.get(), Session::Announcement{true, "COL"}, false, [](const SessionRun&) {}));
    return g;
  }

  Session session_{std::make_shared<BackgroundTasks>()};
  std::vector<base::CancelFunc> cancels_;
};

// Attempt 1 gets as far as its transport, then attempt 2 runs to connected without anyone ending
// attempt 1. Every later step carrying 1 must be refused.
TEST_F(SessionStateTest, AnAttemptOvertakenByANewerOneCannotPublishOrEstablish) {
  auto [old_ctx, old_cancel] = base::WithCancel(base::Context());
  uint64_t reopened = 0;
  const uint64_t g1 = session_.BeginAttempt(old_ctx, old_cancel, [&](uint64_t g) { reopened = g; });
  EXPECT_EQ(reopened, g1);
  EXPECT_EQ(session_.State(), ConnState::kConnecting);
  auto old_t = std::make_shared<Transport>();
  ASSERT_TRUE(session_.Publish(g1, old_ctx, old_t, nullptr));

  const uint64_t g2 = ConnectEmpty();
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_FALSE(session_.AttemptActive(g1, old_ctx));
  EXPECT_FALSE(session_.Publish(g1, old_ctx, old_t, std::make_shared<FrameWriter>(old_t)));
  // The null starter is never called, because the stale generation is rejected first.
  EXPECT_FALSE(session_.Establish(g1, old_ctx, old_t.get(), {}, true, nullptr));
  session_.FailAttempt(g1, old_ctx, old_t);  // stale: leaves the newer session alone
  EXPECT_EQ(session_.State(), ConnState::kConnected);
  // The refused Establish carried an empty announcement, so a leak would show here as false and an
  // empty column.
  EXPECT_TRUE(session_.SenderIdentityRequired());
  EXPECT_EQ(session_.SenderIdentityColumn(), "COL");
  ASSERT_TRUE(session_.Target().has_value());
  EXPECT_EQ(session_.Target()->generation, g2);

  EXPECT_EQ(session_.EndGeneration(g1, base::NewError("stale")).kind, Session::End::kStale);
  Session::End end = session_.EndGeneration(g2, base::NewError("gone"));
  EXPECT_EQ(end.kind, Session::End::kEnded);
  EXPECT_EQ(end.prev, ConnState::kConnected);
  EXPECT_FALSE(session_.Target().has_value());
  // Ending the same generation twice is not stale; only prev tells the repeat from the first end.
  EXPECT_EQ(session_.EndGeneration(g2, base::NewError("again")).prev, ConnState::kDisconnected);
}

TEST_F(SessionStateTest, ALeaseHoldsEndsAndNewAttemptsBack) {
  const uint64_t g = ConnectEmpty();
  uint64_t current = 0;
  // The first connect gives g = 1. Asking for something newer than 1 fails, while g - 1 = 0
  // succeeds.
  EXPECT_FALSE(session_.AcquireLease(g, &current));
  ASSERT_TRUE(session_.AcquireLease(g - 1, &current));
  EXPECT_EQ(current, g);

  // An end requested under the lease waits for the release.
  Session::End end = session_.EndGeneration(g, base::NewError("first cause"));
  EXPECT_EQ(end.kind, Session::End::kDeferred);
  (void)session_.EndGeneration(g, base::NewError("second cause"));
  EXPECT_EQ(session_.State(), ConnState::kConnected);
  // The session still reads as connected; the recorded end alone causes this refusal.
  EXPECT_FALSE(session_.AcquireLease(g - 1, &current));  // not fresh any more

  std::atomic<bool> began{false};
  // BeginAttempt blocks while the lease is held, so it needs a thread of its own.
  std::thread next([&] {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    session_.BeginAttempt(ctx, cancel, nullptr);
    began = true;
    cancel();
  });
  // Staying false for the full 50 ms shows the attempt is still held back.
  EXPECT_FALSE(Eventually([&] { return began.load(); }, 50ms));
  // One call does both jobs: it returns the recorded end and wakes the blocked attempt.
  auto pending = session_.ReleaseLease();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->first, g);
  EXPECT_EQ(pending->second.Message(), "first cause");
  next.join();
  // The attempt took its number only after the release, and went ahead although the returned end
  // was never carried out.
  EXPECT_EQ(session_.Generation(), g + 1);
}

}  // namespace session_state_test
}  // namespace
}  // namespace agentx::client
