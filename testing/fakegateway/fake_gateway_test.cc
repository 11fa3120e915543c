/*
 * Runs a scripted gRPC gateway in the test process and drives it over real loopback connections
 * with blocking clients. A typical test starts a fake, sets its policies, opens a client that
 * sends an Auth and reads the Ready, then compares the frames the client reads with what the fake
 * recorded. Client and fake share only the stream, so a finished client write does not mean the
 * fake has handled the frame. Tests therefore wait on a counter, or read an answer that must come
 * later on the same stream, before they look at the records. The same clients also drive a
 * Reporter through a fake whose ack policy feeds it, and TLS fakes built from generated
 * certificates.
 */
#include "testing/fakegateway/fake_gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kvel/v1/kvel.grpc.pb.h"
#include "testing/certs/test_certs.h"
#include "testing/fakegateway/reporter.h"

namespace fakegateway {
namespace {

using kvel::v1::ClientFrame;
using kvel::v1::ServerFrame;

// A bare gRPC client of one Connect stream. Every call is bounded by a
// generous deadline so that a broken fake fails the test instead of hanging.
class TestClient {
 public:
  // Null credentials select plaintext. The deadline has to be on the context before Connect starts
  // the call, and it then covers the stream's whole life: 30 seconds for all reads and writes
  // together, not for each one.
  TestClient(const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds = nullptr,
             grpc::ChannelArguments args = {}) {
    if (!creds) creds = grpc::InsecureChannelCredentials();
    channel_ = grpc::CreateCustomChannel(target, creds, args);
    stub_ = kvel::v1::KvelGateway::NewStub(channel_);
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    stream_ = stub_->Connect(&ctx_);
  }
  // A started gRPC stream needs its Finish. Cancelling first keeps that Finish from waiting on a
  // server that still has the stream open, so a test may leave its scope at any point. The fake
  // then sees a cancelled stream.
  ~TestClient() {
    if (!finished_) {
      ctx_.TryCancel();
      stream_->Finish();
    }
  }

  bool Write(const ClientFrame& f) { return stream_->Write(f); }
  // Blocks until a frame arrives. Returns nullopt once the stream is over for whatever reason,
  // including the deadline; the reason itself comes only from DrainAndFinish.
  std::optional<ServerFrame> Read() {
    ServerFrame f;
    if (!stream_->Read(&f)) return std::nullopt;
    return f;
  }
  void WritesDone() { stream_->WritesDone(); }
  // Reads the stream to its end, then its status (read before any cancel).
  grpc::Status DrainAndFinish() {
    // Finish may wait for ever while messages are still unread, so the frames left are read and
    // thrown away first. A test that cares about them must read them before calling this.
    while (Read()) {
    }
    // Finish may run only once per stream; this keeps the destructor from calling it again.
    finished_ = true;
    return stream_->Finish();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kvel::v1::KvelGateway::Stub> stub_;
  // Members are destroyed in reverse order, so the stream goes before the context, stub and
  // channel it uses. Keep the context declared ahead of the stream.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<ClientFrame, ServerFrame>> stream_;
  bool finished_ = false;
};

ClientFrame AuthFrame(int64_t cursor = 0) {
  ClientFrame f;
  f.mutable_auth()->set_agent_id("agent-1");
  f.mutable_auth()->set_token("tok");
  f.mutable_auth()->set_last_result_cursor(cursor);
  return f;
}

ClientFrame SendFrame(const std::string& seq) {
  ClientFrame f;
  f.mutable_send()->set_source_seq(seq);
  f.mutable_send()->set_phone("01000000000");
  return f;
}

ClientFrame PingFrame() {
  ClientFrame f;
  f.mutable_ping();
  return f;
}

// Echoes the three identifying fields of the report as it was received, so an acknowledgement
// recorded by the fake can be matched to its report.
ClientFrame ReportAckFrame(const kvel::v1::ReportMessage& r) {
  ClientFrame f;
  f.mutable_report_ack()->set_trace_id(r.trace_id());
  f.mutable_report_ack()->set_source_seq(r.source_seq());
  f.mutable_report_ack()->set_result_cursor(r.result_cursor());
  return f;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed start
// gives null, which is why callers check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<FakeGateway> StartFake(Options options = {}) {
  auto gw = FakeGateway::Start(std::move(options));
  EXPECT_TRUE(gw) << gw.error().Message();
  return gw ? std::move(*gw) : nullptr;
}

// Connects, authenticates and reads the Ready.
std::unique_ptr<TestClient> ReadyClient(FakeGateway& gw, int64_t cursor = 0) {
  // Consuming the Ready here means that the next frame a test reads is one it caused itself, or a
  // replayed report. The cursor goes out in the Auth and decides which kept reports are replayed.
  auto c = std::make_unique<TestClient>(gw.Address());
  EXPECT_TRUE(c->Write(AuthFrame(cursor)));
  auto ready = c->Read();
  EXPECT_TRUE(ready && ready->has_ready());
  return c;
}

TEST(FakeGatewayTest, ReadyAnnouncesSenderIdentityAndAuthIsRecorded) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  EXPECT_GT(gw->Port(), 0);
  EXPECT_EQ(gw->Address(), "127.0.0.1:" + std::to_string(gw->Port()));
  // Set before the client connects, because a policy applies only to frames handled after the
  // call. The spaces around the column name are deliberate test data: they must arrive untrimmed.
  gw->SetAuthReply(AuthReply::ReadyWithSenderIdentity(true, "  SENDER_CD "));

  TestClient c(gw->Address());
  ASSERT_TRUE(c.Write(AuthFrame(42)));
  auto f = c.Read();
  ASSERT_TRUE(f && f->has_ready());
  EXPECT_TRUE(f->ready().sender_identity_required_per_message());
  EXPECT_EQ(f->ready().sender_identity_column(), "  SENDER_CD ");
  // The test gave no server time, so a positive value shows that the zero was replaced.
  EXPECT_GT(f->ready().server_time_unix(), 0);

  ASSERT_TRUE(gw->WaitForAuth());
  ASSERT_TRUE(gw->LastAuth());
  EXPECT_EQ(gw->LastAuth()->last_result_cursor(), 42);
  EXPECT_EQ(gw->LastAuth()->token(), "tok");
  EXPECT_EQ(gw->SessionCount(), 1);
  auto sessions = gw->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].authed && sessions[0].ready_sent);
  EXPECT_THAT(sessions[0].peer, testing::HasSubstr("127.0.0.1"));
}

TEST(FakeGatewayTest, AuthPolicyCanRefuseStayQuietOrAnswerSomethingElse) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  // One policy serves the three sessions below, which pick their answer through the token or agent
  // id they send. Sessions and Auths add up across the blocks, so the second client is session 2.
  gw->SetAuthPolicy([](const kvel::v1::Auth& auth) {
    if (auth.token() == "bad") return AuthReply::Refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token"));
    if (auth.agent_id() == "quiet") return AuthReply::Silent();
    ServerFrame pong;
    pong.mutable_pong();
    return AuthReply::Frame(pong);
  });

  {
    TestClient c(gw->Address());
    ClientFrame auth = AuthFrame();
    auth.mutable_auth()->set_token("bad");
    ASSERT_TRUE(c.Write(auth));
    grpc::Status st = c.DrainAndFinish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "bad token");
  }
  {
    TestClient c(gw->Address());
    ClientFrame auth = AuthFrame();
    auth.mutable_auth()->set_agent_id("quiet");
    ASSERT_TRUE(c.Write(auth));
    // The count includes the refused client's Auth, hence 2. Without this wait the push below
    // could run before the fake has seen the second session.
    ASSERT_TRUE(gw->WaitForAuth(2));
    // Nothing was sent before a Ready sent by hand.
    kvel::v1::Ready late;
    late.set_server_time_unix(77);
    ASSERT_TRUE(gw->PushFrameTo(2, FakeGateway::ReadyFrame(late)));
    auto f = c.Read();
    ASSERT_TRUE(f && f->has_ready());
    // The odd time value identifies the hand-sent Ready; one sent by the policy would carry
    // something else.
    EXPECT_EQ(f->ready().server_time_unix(), 77);
  }
  {
    TestClient c(gw->Address());
    ASSERT_TRUE(c.Write(AuthFrame()));
    auto f = c.Read();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->has_pong());
  }
  EXPECT_EQ(gw->SessionCount(), 3);
}

TEST(FakeGatewayTest, SecondAuthOfASessionIsRecordedButNotAnswered) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto c = ReadyClient(*gw);
  ASSERT_TRUE(c->Write(AuthFrame()));
  // The ping acts as a marker. Frames of one stream are handled in order, so an answer to the
  // second Auth would be read ahead of the pong. For the same reason both Auths are already
  // recorded when the pong arrives, and no wait is needed.
  ASSERT_TRUE(c->Write(PingFrame()));
  auto f = c->Read();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_pong());
  EXPECT_EQ(gw->Auths().size(), 2u);
}

TEST(FakeGatewayTest, AcksFollowThePolicyPerMessage) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  kvel::v1::SendResponse foreign;
  foreign.set_source_seq("someone-else");
  foreign.set_result_code(0);
  const std::map<std::string, AckDecision> decisions = {
      {"acc", AckDecision::Accept()},
      {"perm", AckDecision::PermanentRefusal("E_SPAM", "spam")},
      {"retry", AckDecision::RetryableRefusal("E_BUSY", "busy")},
      {"nocode", AckDecision::Refuse(7, "", "no code", false)},
      {"quiet", AckDecision::Silent()},
      {"raw", AckDecision::Respond(foreign)},
  };
  gw->SetAckPolicy([&](const kvel::v1::CanonicalMessage& m) {
    // Looks the decision up by source_seq. "last" is not in the table and falls through to Accept,
    // which gives the read loop below a known final ack.
    auto it = decisions.find(m.source_seq());
    return it == decisions.end() ? AckDecision::Accept() : it->second;
  });
  auto c = ReadyClient(*gw);
  for (const char* seq : {"acc", "perm", "retry", "nocode", "quiet", "raw", "last"})
    ASSERT_TRUE(c->Write(SendFrame(seq)));

  std::map<std::string, kvel::v1::SendResponse> acks;
  // Acks come in send order, so once the one for "last" is here, an ack for "quiet" can no longer
  // follow. Reading until a fixed count would not show that.
  while (acks.count("last") == 0) {
    auto f = c->Read();
    ASSERT_TRUE(f && f->has_send_ack());
    // Keyed by the source_seq in the answer, not in the request: the reply to "raw" is therefore
    // filed under "someone-else".
    acks[f->send_ack().source_seq()] = f->send_ack();
  }
  EXPECT_EQ(acks.count("quiet"), 0u);
  EXPECT_EQ(acks.count("raw"), 0u);
  ASSERT_EQ(acks.count("someone-else"), 1u);
  EXPECT_TRUE(acks["someone-else"].trace_id().empty());  // sent exactly as given

  struct Want {
    const char* seq;
    int32_t result_code;
    const char* error_code;
    bool retryable;
  };
  // Covers the decisions that fill in ids. For example, "retry" must come back as 5001 with E_BUSY
  // and retryable set, while "nocode" keeps result code 7 with an empty error code.
  for (const Want& w : {Want{"acc", 0, "", false}, Want{"perm", 4001, "E_SPAM", false},
                        Want{"retry", 5001, "E_BUSY", true}, Want{"nocode", 7, "", false}}) {
    SCOPED_TRACE(w.seq);
    ASSERT_EQ(acks.count(w.seq), 1u);
    const auto& a = acks[w.seq];
    EXPECT_EQ(a.result_code(), w.result_code);
    EXPECT_EQ(a.error_code(), w.error_code);
    EXPECT_EQ(a.retryable(), w.retryable);
    EXPECT_THAT(a.trace_id(), testing::StartsWith("gw-"));
  }
  // Six table entries plus "last". A send is recorded even when it gets no answer.
  EXPECT_EQ(gw->Sends().size(), 7u);
}

TEST(FakeGatewayTest, DefaultAckAppliesWithoutPolicyAndCanDropTheStream) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  // No ack policy is set, so this decision applies to the first send: the stream ends with the
  // given status instead of an ack.
  gw->SetDefaultAck(AckDecision::DropStream(grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
  auto c = ReadyClient(*gw);
  ASSERT_TRUE(c->Write(SendFrame("x")));
  grpc::Status st = c->DrainAndFinish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "boom");
  EXPECT_TRUE(gw->WaitForEndedSessions(1));
  EXPECT_EQ(gw->LiveSessionCount(), 0);
}

TEST(FakeGatewayTest, PushedReportsArriveInOrderAndTheirAcksAreRecorded) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  EXPECT_FALSE(gw->PushReport(FakeGateway::MakeReport("none", 1)));  // no session yet
  auto c = ReadyClient(*gw);
  for (int64_t cursor : {5, 6, 7})
    ASSERT_TRUE(gw->PushReport(FakeGateway::MakeReport("s" + std::to_string(cursor), cursor)));
  for (int64_t cursor : {5, 6, 7}) {
    auto f = c->Read();
    ASSERT_TRUE(f && f->has_report());
    EXPECT_EQ(f->report().result_cursor(), cursor);
    EXPECT_EQ(f->report().result_code(), "0000");
    // Each report is acknowledged before the next is read, although all three were pushed
    // beforehand. The records must therefore list the acks as 5, 6, 7, which the index checks
    // below rely on.
    ASSERT_TRUE(c->Write(ReportAckFrame(f->report())));
  }
  ASSERT_TRUE(gw->WaitForReportAcks(3));
  auto acks = gw->ReportAcks();
  EXPECT_EQ(acks[0].result_cursor(), 5);
  EXPECT_EQ(acks[2].source_seq(), "s7");
  // The trace id made a round trip: it came with the report for cursor 7 and ReportAckFrame copied
  // it back.
  EXPECT_EQ(acks[2].trace_id(), "gw-report-7");
}

TEST(FakeGatewayTest, ReplayReportsFollowReadyBeyondTheAuthCursor) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  // Kept before any session exists, so nothing is sent yet. All three share one source_seq and
  // differ only in the cursor.
  for (int64_t cursor : {3, 7, 9}) gw->AddReplayReport(FakeGateway::MakeReport("r", cursor));
  {
    // With an Auth cursor of 5, the report at 3 is passed over and those at 7 and 9 follow the
    // Ready in that order.
    auto c = ReadyClient(*gw, /*cursor=*/5);
    for (int64_t cursor : {7, 9}) {
      auto f = c->Read();
      ASSERT_TRUE(f && f->has_report());
      EXPECT_EQ(f->report().result_cursor(), cursor);
    }
    // A report kept while a session is ready goes out at once.
    gw->AddReplayReport(FakeGateway::MakeReport("r", 11));
    auto f = c->Read();
    ASSERT_TRUE(f && f->has_report());
    EXPECT_EQ(f->report().result_cursor(), 11);
  }
  gw->ClearReplayReports();
  // This client's cursor is 0, so 3, 7, 9 and 11 would all be replayed had they not been cleared.
  // A pong as the first frame after the Ready shows that nothing was.
  auto c = ReadyClient(*gw);
  ASSERT_TRUE(c->Write(PingFrame()));
  auto f = c->Read();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_pong());
}

// The long-lived form of the fake: counts instead of records, and a report
// the client acknowledged is not replayed again (nor one at or below the
// cursor a later Auth carries), while an open one still is.
TEST(FakeGatewayTest, LeanFakeCountsAndForgetsAcknowledgedReports) {
  Options o;
  o.keep_records = false;
  o.forget_acknowledged_reports = true;
  auto gw = StartFake(o);
  ASSERT_TRUE(gw);
  {
    auto c = ReadyClient(*gw);
    ASSERT_TRUE(c->Write(SendFrame("m1")));
    auto ack = c->Read();
    ASSERT_TRUE(ack && ack->has_send_ack());
    // These go to the ready session at once and are also kept for later sessions, so one call sets
    // up both halves of the test.
    gw->AddReplayReports({FakeGateway::MakeReport("a", 1), FakeGateway::MakeReport("b", 2),
                          FakeGateway::MakeReport("c", 3), FakeGateway::MakeReport("d", 4)});
    for (int64_t cursor : {1, 2, 3, 4}) {
      auto f = c->Read();
      ASSERT_TRUE(f && f->has_report());
      ASSERT_EQ(f->report().result_cursor(), cursor);
      // The report with cursor 2 stays open.
      if (cursor != 2) {
        ASSERT_TRUE(c->Write(ReportAckFrame(f->report())));
      }
    }
    // The acks must have reached the fake before the client is destroyed, since its cancel could
    // overtake them and the next session would then be sent reports that should be forgotten.
    ASSERT_TRUE(gw->WaitForReportAcks(3));
    ASSERT_TRUE(gw->WaitForSends(1));
  }
  EXPECT_EQ(gw->SendCount(), 1);
  EXPECT_EQ(gw->ReportAckCount(), 3);
  // At least one Auth, one send and three report acks: 1 + 1 + 3 = 5.
  EXPECT_GE(gw->FrameCount(), 5);
  EXPECT_TRUE(gw->Frames().empty());
  EXPECT_TRUE(gw->Sends().empty());
  EXPECT_TRUE(gw->ReportAcks().empty());
  EXPECT_EQ(gw->Auths().size(), 1u);

  // Only the open report comes again; a client whose cursor covers it gets
  // nothing at all.
  {
    // Cursor 0 lies below all four reports, so only the acknowledgements can keep 1, 3 and 4 from
    // coming again.
    auto c = ReadyClient(*gw, /*cursor=*/0);
    auto f = c->Read();
    ASSERT_TRUE(f && f->has_report());
    EXPECT_EQ(f->report().result_cursor(), 2);
  }
  // The open report has cursor 2, which is not below this Auth's 2, so it is not replayed and the
  // pong comes first.
  auto c = ReadyClient(*gw, /*cursor=*/2);
  ASSERT_TRUE(c->Write(PingFrame()));
  auto f = c->Read();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_pong());
}

// A fake gateway answering like the gateway program: every message
// acknowledged and handed to a Reporter writing to a sends log of its own.
struct ReportingFake {
  // The order matters: the Reporter is given the raw gateway pointer and the open log descriptor,
  // and the ack policy, set last, uses the Reporter as soon as a send arrives.
  explicit ReportingFake(std::chrono::nanoseconds delay) {
    Options o;
    o.keep_records = false;
    o.forget_acknowledged_reports = true;
    // With a single serving thread, sessions and RunAfter or RunWhenIdle work all run on the same
    // thread.
    o.serving_threads = 1;
    gw = StartFake(o);
    // The process id keeps test processes running side by side from sharing a log. Fakes within
    // one process do share the name, so only one may exist at a time.
    log_path = std::filesystem::temp_directory_path() / fmt::format("sends-{}.log", ::getpid());
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(log_fd, 0);
    reporter = Reporter::Create(gw.get(), delay, "0000", log_fd);
    gw->SetAckPolicy([this](const kvel::v1::CanonicalMessage& m) {
      // The session count stands in for the session number, which holds while a single client
      // connects: it is 1, the number that starts each expected log line.
      reporter->Add(m, "t-" + m.source_seq(), gw->SessionCount());
      return AckDecision::Accept();
    });
  }
  ~ReportingFake() {
    // Stopping first joins the serving threads, so no policy callback can still reach the Reporter
    // or the log descriptor when the descriptor is closed.
    gw->Stop();
    ::close(log_fd);
    std::filesystem::remove(log_path);
  }
  std::string Log() const {
    std::ifstream f(log_path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits (bounded) until the log reads `want`.
  bool WaitForLog(const std::string& want) const {
    for (auto end = std::chrono::steady_clock::now() + kDefaultWait; std::chrono::steady_clock::now() < end;) {
      if (Log() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline catches a line written during the final sleep.
    return Log() == want;
  }

  // Declared before the Reporter, so this struct's reference to the Reporter is released while the
  // gateway it points to still exists.
  std::unique_ptr<FakeGateway> gw;
  std::filesystem::path log_path;
  int log_fd = -1;
  std::shared_ptr<Reporter> reporter;
};

// Each message gets its line without waiting for the report delay, and a
// report never comes before its line; due reports come in cursor order with
// the message's trace id, and a stopped Reporter still writes the line of a
// later message but delivers nothing more.
TEST(ReporterTest, LinesComeAtOnceAndReportsAfterThem) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds delay;
    bool reports;  // delivered while the test runs
  };
  // With no delay, every message must produce a report. With an hour's delay none can fall due
  // during the test, which leaves only the log lines to check.
  for (const Case& tc : {Case{"immediate", std::chrono::milliseconds(0), true},
                         Case{"after a delay longer than the test", std::chrono::hours(1), false}}) {
    SCOPED_TRACE(tc.name);
    ReportingFake fake(tc.delay);
    ASSERT_TRUE(fake.gw);
    auto c = ReadyClient(*fake.gw);
    std::string want;
    int64_t cursor = 0;
    for (const char* seq : {"m1", "m2", "m3"}) {
      ASSERT_TRUE(c->Write(SendFrame(seq)));
      // The expected log grows by one line per message: after m2 it reads "1 m1\n1 m2\n".
      want += fmt::format("1 {}\n", seq);
      auto ack = c->Read();
      ASSERT_TRUE(ack && ack->has_send_ack());
      // Without a report there is no later frame that proves the line was written, so the log is
      // polled.
      if (!tc.reports) {
        // Each line comes on its own, not held behind the first one's report.
        ASSERT_TRUE(fake.WaitForLog(want));
        continue;
      }
      auto f = c->Read();
      ASSERT_TRUE(f && f->has_report());
      EXPECT_EQ(f->report().result_cursor(), ++cursor);
      EXPECT_EQ(f->report().source_seq(), seq);
      EXPECT_EQ(f->report().trace_id(), std::string("t-") + seq);
      // Compared without waiting: a report that has arrived must already have its line in the log.
      EXPECT_EQ(fake.Log(), want);
    }
    // The cursor advanced once per report read, so this expects 3 in the immediate case and 0 in
    // the delayed one.
    EXPECT_EQ(fake.reporter->Delivered(), cursor);

    fake.reporter->Stop();
    ASSERT_TRUE(c->Write(SendFrame("late")));
    auto ack = c->Read();
    ASSERT_TRUE(ack && ack->has_send_ack());
    // Again no wait. Once the Reporter is stopped, a message's line has to be in the log by the
    // time its ack is read.
    EXPECT_EQ(fake.Log(), want + "1 late\n");
    // A report for the late message queued before this ping was answered would be read in place of
    // the pong.
    ASSERT_TRUE(c->Write(PingFrame()));
    auto pong = c->Read();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->has_pong());
    EXPECT_EQ(fake.reporter->Delivered(), cursor);
  }
}

// Answers held back until the serving thread has taken in what is ready all
// go out, in order and to their own stream, also when sessions share it.
TEST(FakeGatewayTest, SessionsSharingAServingThreadGetEveryAnswerInOrder) {
  Options o;
  o.serving_threads = 1;
  auto gw = StartFake(o);
  ASSERT_TRUE(gw);
  auto a = ReadyClient(*gw);
  auto b = ReadyClient(*gw);
  constexpr int kSends = 100;
  // Everything is written before anything is read, so answers for both streams pile up on the one
  // serving thread. Client a also pings after sends 0, 10, ... 90, ten pings in all.
  for (int i = 0; i < kSends; ++i) {
    ASSERT_TRUE(a->Write(SendFrame(fmt::format("a{}", i))));
    ASSERT_TRUE(b->Write(SendFrame(fmt::format("b{}", i))));
    if (i % 10 == 0) {
      ASSERT_TRUE(a->Write(PingFrame()));
    }
  }
  for (auto [client, prefix] : {std::pair{a.get(), "a"}, std::pair{b.get(), "b"}}) {
    SCOPED_TRACE(prefix);
    for (int i = 0; i < kSends; ++i) {
      auto f = client->Read();
      ASSERT_TRUE(f);
      // Skipping one pong is enough: pings are ten sends apart, so two pongs are never adjacent.
      // The last one follows ack 90 and is skipped before ack 91, so none is left unread.
      if (f->has_pong()) f = client->Read();
      ASSERT_TRUE(f && f->has_send_ack());
      EXPECT_EQ(f->send_ack().source_seq(), fmt::format("{}{}", prefix, i));
    }
  }
  EXPECT_TRUE(gw->WaitForPings(kSends / 10));
}

// Work run on a serving thread may act on the fake and arm more of itself;
// its frames keep their order, and a call still waiting when the fake stops
// neither runs nor holds up Stop, with one serving thread or several.
TEST(FakeGatewayTest, RunAfterAndRunWhenIdleActOnTheFakeAndAreDroppedAtStop) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Options o;
    o.serving_threads = threads;
    auto gw = StartFake(o);
    ASSERT_TRUE(gw);
    auto c = ReadyClient(*gw);
    // Asked for from another thread, then from the serving thread itself.
    std::atomic<bool> ran{false};
    // The closures capture test locals by reference. That holds because the loop below waits for
    // report 4, the last one they send, and Stop drops the calls that wait an hour.
    ASSERT_TRUE(gw->RunWhenIdle([&] {
      gw->AddReplayReports({FakeGateway::MakeReport("a", 1), FakeGateway::MakeReport("b", 2)});
      EXPECT_TRUE(gw->RunWhenIdle([&] {
        gw->PushReport(FakeGateway::MakeReport("c", 3));
        EXPECT_TRUE(
            gw->RunAfter(std::chrono::milliseconds(1), [&] { gw->PushReport(FakeGateway::MakeReport("d", 4)); }));
        EXPECT_TRUE(gw->RunAfter(std::chrono::hours(1), [&] { ran = true; }));
      }));
    }));
    // Cursors 1 and 2 come from the outer call, 3 from the idle call it arms and 4 from the timer
    // armed inside that one, so this order shows each step ran after the one before.
    for (int64_t cursor : {1, 2, 3, 4}) {
      auto f = c->Read();
      ASSERT_TRUE(f && f->has_report());
      EXPECT_EQ(f->report().result_cursor(), cursor);
    }
    // Sessions are still served alongside.
    ASSERT_TRUE(c->Write(SendFrame("m1")));
    auto ack = c->Read();
    ASSERT_TRUE(ack && ack->has_send_ack());

    ASSERT_TRUE(gw->RunAfter(std::chrono::hours(1), [&] { ran = true; }));
    // Two calls an hour away are now waiting, one armed on the serving thread and one here. Stop
    // must return without running either.
    gw->Stop();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(gw->RunAfter(std::chrono::milliseconds(0), [&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(c->DrainAndFinish().ok());
  }
}

TEST(FakeGatewayTest, PingsAreCountedAndAnsweredUnlessTurnedOff) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto c = ReadyClient(*gw);
  ASSERT_TRUE(c->Write(PingFrame()));
  auto f = c->Read();
  ASSERT_TRUE(f && f->has_pong());

  gw->SetAnswerPings(false);
  ASSERT_TRUE(c->Write(PingFrame()));
  // The send marks the end of the wait for a pong: its ack comes after the ping was handled, so a
  // pong would have been read first. It also means the count of 2 below needs no wait.
  ASSERT_TRUE(c->Write(SendFrame("after")));
  f = c->Read();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_send_ack()) << "an unanswered ping must not produce a pong";
  EXPECT_EQ(gw->PingCount(), 2);
}

TEST(FakeGatewayTest, DropStreamEndsTheNewestSessionAfterQueuedFrames) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto old_client = ReadyClient(*gw);
  auto c = ReadyClient(*gw);
  ASSERT_TRUE(gw->PushReport(FakeGateway::MakeReport("q", 1)));
  // Dropping right after the push checks that a queued report is still written before the status
  // ends the stream. Both calls act on the second client, the newest live session.
  ASSERT_TRUE(gw->DropStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  auto f = c->Read();
  ASSERT_TRUE(f && f->has_report());
  grpc::Status st = c->DrainAndFinish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "gone");

  // The older session is untouched and can be ended by id.
  ASSERT_TRUE(old_client->Write(PingFrame()));
  f = old_client->Read();
  ASSERT_TRUE(f && f->has_pong());
  EXPECT_TRUE(gw->DropSession(1, grpc::Status(grpc::StatusCode::ABORTED, "old")));
  EXPECT_EQ(old_client->DrainAndFinish().error_code(), grpc::StatusCode::ABORTED);
  EXPECT_TRUE(gw->WaitForEndedSessions(2));
  // Both sessions are over by now, so there is nothing to drop and the call reports false.
  EXPECT_FALSE(gw->DropStream());
}

TEST(FakeGatewayTest, ClientHalfCloseEndsTheSessionCleanly) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto c = ReadyClient(*gw);
  c->WritesDone();
  EXPECT_TRUE(c->DrainAndFinish().ok());
  EXPECT_TRUE(gw->WaitForEndedSessions(1));
  EXPECT_TRUE(gw->Sessions()[0].ended);
}

TEST(FakeGatewayTest, StalledFakeHoldsFramesUntilResumed) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto c = ReadyClient(*gw);
  gw->SetStalled(true);
  ASSERT_TRUE(c->Write(PingFrame()));
  // Pushed after the ping was written, yet read first below: the report waits in the outgoing
  // queue during the stall, while the pong is only produced once the stall is over.
  ASSERT_TRUE(gw->PushReport(FakeGateway::MakeReport("held", 4)));
  gw->SetStalled(false);
  auto f = c->Read();
  ASSERT_TRUE(f && f->has_report());
  f = c->Read();
  ASSERT_TRUE(f && f->has_pong());
  EXPECT_EQ(gw->PingCount(), 1);

  // A stalled session can still be dropped.
  gw->SetStalled(true);
  ASSERT_TRUE(gw->PushReport(FakeGateway::MakeReport("discarded", 5)));
  ASSERT_TRUE(gw->DropStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stalled drop")));
  // DrainAndFinish throws away any frame it reads, so this checks the status only, not whether the
  // second report was delivered.
  EXPECT_EQ(c->DrainAndFinish().error_message(), "stalled drop");
  gw->SetStalled(false);
}

TEST(FakeGatewayTest, LargeMmsFrameIsAccepted) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto c = ReadyClient(*gw);
  ClientFrame f = SendFrame("mms");
  f.mutable_send()->set_msg_type(kvel::v1::MMS);
  // Three attachments of 3 MiB make a frame of over 9 MiB, above gRPC's 4 MiB default and below
  // the fake's 32 MiB limit. Each is filled with its own letter, so the third must start with 'c'.
  for (int i = 0; i < 3; ++i) {
    auto* m = f.mutable_send()->add_media();
    m->set_mtype("21");
    m->set_encoding(2);
    m->set_data(std::string(3 << 20, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(c->Write(f));
  auto ack = c->Read();
  ASSERT_TRUE(ack && ack->has_send_ack());
  EXPECT_EQ(ack->send_ack().source_seq(), "mms");
  auto sends = gw->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].media(2).data()[0], 'c');
}

TEST(FakeGatewayTest, StopEndsLiveSessionsAndKeepsRecords) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto c = ReadyClient(*gw);
  ASSERT_TRUE(c->Write(SendFrame("one")));
  // Stop could otherwise end the stream before the send was handled, and the record checked below
  // would be missing.
  ASSERT_TRUE(gw->WaitForSends(1));
  gw->Stop();
  grpc::Status st = c->DrainAndFinish();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(gw->LiveSessionCount(), 0);
  EXPECT_EQ(gw->Sends().size(), 1u);
  gw->Stop();  // idempotent
}

TEST(FakeGatewayTest, StopDoesNotHangOnAClientThatNeverReads) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  auto c = ReadyClient(*gw);
  kvel::v1::ReportMessage big = FakeGateway::MakeReport("big", 1);
  big.set_result_message(std::string(1 << 20, 'x'));
  // Queues 32 reports of 1 MiB each while the client reads none, so HTTP/2 flow control can leave
  // writes pending when Stop begins. Stop must cancel them instead of waiting for the client.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(gw->PushReport(big));
  gw->Stop();
  EXPECT_EQ(gw->LiveSessionCount(), 0);
  EXPECT_FALSE(c->DrainAndFinish().ok());
}

TEST(FakeGatewayTest, SessionChurnWhilePushing) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  std::atomic<bool> done{false};
  // Keep ASSERT and other early returns out of the code between here and the join: destroying a
  // thread that was not joined ends the process. Push results are ignored because there is often
  // no live session.
  std::thread pusher([&] {
    int64_t cursor = 0;
    while (!done) {
      gw->PushReport(FakeGateway::MakeReport("p", ++cursor));
      gw->PushFrame(FakeGateway::ReadyFrame({}));
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<TestClient>(gw->Address());
    c->Write(AuthFrame());
    // The frame read may be the Ready, a pushed report or nothing at all, because the pusher races
    // with the handshake; it is not checked.
    c->Read();
    // The remainder picks who ends the stream: the fake for 0, a client half-close for 1, and a
    // plain cancel for 2. Over 20 rounds that is 7, 7 and 6 sessions.
    if (i % 3 == 0) gw->DropStream();
    if (i % 3 == 1) c->WritesDone();
    // Otherwise the client cancels when destroyed.
  }
  done = true;
  pusher.join();
  // The fake may notice a client's cancel only after the client object is gone, so the ended
  // sessions are waited for.
  EXPECT_TRUE(gw->WaitForEndedSessions(20));
  EXPECT_EQ(gw->SessionCount(), 20);
}

TEST(FakeGatewayTest, IdleStreamSurvivesFrequentClientKeepalivePings) {
  auto gw = StartFake();
  ASSERT_TRUE(gw);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts the client's own limit on pings sent without data; otherwise it would hold them
  // back on an idle stream.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  TestClient c(gw->Address(), nullptr, args);
  ASSERT_TRUE(c.Write(AuthFrame()));
  ASSERT_TRUE(c.Read());
  // Long enough for a strict server to count a dozen ping strikes.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(c.Write(PingFrame()));
  auto f = c.Read();
  ASSERT_TRUE(f && f->has_pong()) << c.DrainAndFinish().error_message();
}

class FakeGatewayTlsTest : public testing::Test {
 protected:
  // Generates new certificates for each test. A failed ASSERT here makes gtest skip the test body,
  // so tests can use the certificates without checking them again.
  void SetUp() override {
    auto pki = testcerts::GenerateTestPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
  }

  // The client always verifies the server against the generated CA; the flag only decides whether
  // it also presents a certificate of its own.
  std::shared_ptr<grpc::ChannelCredentials> Creds(bool with_client_cert) const {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = pki_.ca_cert_pem;
    if (with_client_cert) {
      o.pem_cert_chain = pki_.client.cert_pem;
      o.pem_private_key = pki_.client.key_pem;
    }
    return grpc::SslCredentials(o);
  }

  testcerts::TestPki pki_;
};

TEST_F(FakeGatewayTlsTest, TlsServesVerifiedClientsOnly) {
  auto gw = StartFake(TlsOptions(pki_, /*mutual=*/false));
  ASSERT_TRUE(gw);
  // The server certificate names both the address and "localhost" (checked
  // through the name override, which avoids a DNS lookup).
  for (const char* name : {"", "localhost"}) {
    SCOPED_TRACE(name);
    grpc::ChannelArguments args;
    if (*name) args.SetSslTargetNameOverride(name);
    TestClient c(gw->Address(), Creds(false), args);
    ASSERT_TRUE(c.Write(AuthFrame()));
    auto f = c.Read();
    ASSERT_TRUE(f && f->has_ready()) << c.DrainAndFinish().error_message();
  }
  {
    // A client trusting another CA never gets through.
    auto other = testcerts::GenerateTestPki();
    ASSERT_TRUE(other);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = other->ca_cert_pem;
    TestClient c(gw->Address(), grpc::SslCredentials(o));
    // The result is ignored because the write may fail or not, depending on when the handshake
    // breaks down. The final status is what counts.
    c.Write(AuthFrame());
    EXPECT_EQ(c.DrainAndFinish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  {
    TestClient c(gw->Address());  // plaintext against TLS
    c.Write(AuthFrame());
    EXPECT_EQ(c.DrainAndFinish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // Only the two clients of the loop got as far as an Auth; the failed connections must leave no
  // record.
  EXPECT_EQ(gw->Auths().size(), 2u);
}

TEST_F(FakeGatewayTlsTest, MutualTlsNeedsAClientCertificate) {
  auto gw = StartFake(TlsOptions(pki_, /*mutual=*/true));
  ASSERT_TRUE(gw);
  {
    TestClient c(gw->Address(), Creds(true));
    ASSERT_TRUE(c.Write(AuthFrame()));
    auto f = c.Read();
    ASSERT_TRUE(f && f->has_ready()) << c.DrainAndFinish().error_message();
  }
  {
    TestClient c(gw->Address(), Creds(false));
    c.Write(AuthFrame());
    EXPECT_EQ(c.DrainAndFinish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  auto sessions = gw->Sessions();
  // The client without a certificate fails in the handshake, before Connect reaches the fake, so
  // it does not count as a session.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].client_cert_cn, "kvel-test-client");
}

TEST(FakeGatewayStartTest, TlsWithoutCertificatesIsRefused) {
  Options o;
  o.security = Security::kTls;
  EXPECT_FALSE(FakeGateway::Start(o));
  // The server certificate and key fields are now filled but client_ca_pem is still unset. Start
  // must return an error here too, not a running fake.
  o.security = Security::kMutualTls;
  o.server_cert_pem = "x";
  o.server_key_pem = "y";
  EXPECT_FALSE(FakeGateway::Start(o));
}

}  // namespace
}  // namespace fakegateway
