// The send path against the fake gateway: acknowledgements, refusals,
// time-outs, waiters and the send admission gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agentx/client/clock.h"
#include "agentx/client/gw_client.h"
#include "agentx/client/send_ack_error.h"
#include "agentx/client/test_support.h"

namespace agentx::client {
namespace {
namespace send_test {

using namespace std::chrono_literals;
using fakegateway::AckDecision;
using testing::ClientFixture;
using testing::Eventually;
using testing::FastOptions;
using testing::Msg;

class SendTest : public ClientFixture {};

// An MMS larger than any flow-control window and socket buffer between the
// client and a gateway that has stopped reading.
kvel::v1::CanonicalMessage BigMms(const std::string& seq) {
  kvel::v1::CanonicalMessage m = Msg(seq);
  m.set_msg_type(kvel::v1::MMS);
  for (int i = 0; i < 4; ++i) {
    auto* media = m.add_media();
    media->set_mtype("21");
    media->set_data(std::string(2 << 20, static_cast<char>('a' + i)));
  }
  return m;
}

// Sends on its own thread; the result is read after Join. A test that stops
// early (a failed assertion) must not wait for ever on a sender whose answer
// depends on virtual time that will no longer pass: the destructor ends the
// client first, which frees every sender.
class AsyncSend {
 public:
  AsyncSend(GWClient& c, kvel::v1::CanonicalMessage m)
      : client_(c), thread_([this, &c, m = std::move(m)] {
          result_ = c.SendMessage(m);
          done_.store(true);
        }) {}
  ~AsyncSend() {
    if (thread_.joinable() && !Done()) (void)client_.Close();
    Join();
  }
  bool Done() const { return done_.load(); }
  const base::Status& Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  GWClient& client_;
  base::Status result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// With the gateway stalled, gRPC takes large frames into its buffers until
// they are full and then blocks the writer. Sends MMS frames until one is
// stuck inside the stream write; those before it are written and wait for
// their answers. The stuck one is last.
std::vector<std::unique_ptr<AsyncSend>> StickAWrite(GWClient& c, fakegateway::FakeGateway& gw) {
  gw.SetStalled(true);
  const int64_t written_before = c.Stats().messages_written;
  const int64_t waiting_before = c.QuiesceSnapshot().send_ack_waiters;
  std::vector<std::unique_ptr<AsyncSend>> sends;
  for (int i = 1; i <= 8; ++i) {
    sends.push_back(std::make_unique<AsyncSend>(c, BigMms("big-" + std::to_string(i))));
    EXPECT_TRUE(Eventually([&] { return c.QuiesceSnapshot().send_ack_waiters == waiting_before + i; }));
    // Counted once the stream took the frame (not at admission, which comes
    // before the frame is even queued).
    auto written = [&] { return c.Stats().messages_written == written_before + i; };
    // A loaded machine can take a while over a large write; only one that
    // stays unwritten for a good while counts as stuck.
    if (!Eventually(written, 300ms) && !Eventually(written, 3s)) {
      EXPECT_FALSE(sends.back()->Done());
      return sends;
    }
  }
  ADD_FAILURE() << "no write got stuck";
  return sends;
}

TEST_F(SendTest, AGatewayThatStopsReadingCannotHoldASendForEver) {
  GWClientOptions o = FastOptions(gw_->Address());
  o.clock = &clock_;
  o.send_write_timeout = 10s;
  o.send_ack_timeout = 10s;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  auto signal = c.DisconnectSignal();
  auto sends = StickAWrite(c, *gw_);
  ASSERT_FALSE(sends.empty());

  clock_.Advance(10s);
  const base::Status& st = sends.back()->Join();
  ASSERT_FALSE(st.has_value());
  // Normally the last frame is still unwritten; on a loaded machine the
  // transport may yet have taken it, and then its answer is what is missed.
  const std::string last = "source_seq=big-" + std::to_string(sends.size());
  EXPECT_THAT(st.error().Message(),
              ::testing::AnyOf("메시지 전송 타임아웃 (10s): " + last, "SendAck 타임아웃 (10s): " + last));
  for (auto& s : sends) EXPECT_FALSE(s->Join().has_value());
  EXPECT_TRUE(Eventually([&] { return signal->TryTake(); }));
  EXPECT_EQ(c.State(), ConnState::kDisconnected);
  EXPECT_TRUE(LogHas("\"cause\":\"GW 연결 끊김\""));
  EXPECT_EQ(c.QuiesceSnapshot().sends, 0);
  EXPECT_EQ(c.QuiesceSnapshot().send_ack_waiters, 0);
  gw_->SetStalled(false);
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_TRUE(c.SendMessage(Msg("after")));
}

TEST_F(SendTest, PongCheckEndsASessionWhoseWriterIsStuck) {
  GWClientOptions o = FastOptions(gw_->Address());
  o.clock = &clock_;
  // Only the keepalive can end this session.
  o.send_write_timeout = 24h;
  o.send_ack_timeout = 24h;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  auto signal = c.DisconnectSignal();
  auto sends = StickAWrite(c, *gw_);

  // Pings queue behind the stuck frame and no pong comes back; the pong
  // check still runs and ends the session.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(1s);
    return signal->TryTake();
  }));
  EXPECT_TRUE(LogHas("\"cause\":\"Pong timeout\""));
  for (auto& s : sends) {
    const base::Status& st = s->Join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "Pong timeout");
  }
}

// A write limit shorter than the answer limit: a send admitted while the
// deadline task sleeps until an earlier send's answer limit must still end
// at its own write limit, not when the other one's time is up.
TEST_F(SendTest, ALaterSendsShorterWriteLimitIsKept) {
  GWClientOptions o = FastOptions(gw_->Address());
  o.clock = &clock_;
  o.send_write_timeout = 2s;
  o.send_ack_timeout = 30s;
  o.ping_interval = 24h;
  o.pong_check_interval = 24h;
  o.pong_timeout = 48h;
  GWClient& c = MakeClient(o);
  gw_->SetAckPolicy([](const kvel::v1::CanonicalMessage& m) {
    return m.source_seq() == "first" ? AckDecision::Silent() : AckDecision::Accept();
  });
  ASSERT_TRUE(c.Connect(base::Context()));
  AsyncSend first(c, Msg("first"));
  ASSERT_TRUE(gw_->WaitForSends(1));
  ASSERT_TRUE(Eventually([&] { return c.QuiesceSnapshot().sends == 0; }));
  // Past the first send's write limit: from here on the deadline task sleeps
  // until its answer limit (its timer armed beside the ping and pong ones).
  clock_.Advance(2s);
  ASSERT_TRUE(clock_.WaitForTimers(3));

  auto sends = StickAWrite(c, *gw_);
  ASSERT_FALSE(sends.empty());
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return sends.back()->Done(); }));
  const base::Status& st = sends.back()->Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "메시지 전송 타임아웃 (2s): source_seq=big-" + std::to_string(sends.size()));
  EXPECT_FALSE(first.Join().has_value());
  // The session's end is logged after its senders were failed.
  EXPECT_TRUE(Eventually([&] { return LogHas("\"cause\":\"GW 연결 끊김\""); }));
  gw_->SetStalled(false);
}

TEST_F(SendTest, AcknowledgementWaitStartsWhenTheFrameIsWritten) {
  GWClientOptions o = FastOptions(gw_->Address());
  o.clock = &clock_;
  o.send_write_timeout = 10s;
  o.send_ack_timeout = 10s;
  GWClient& c = MakeClient(o);
  gw_->SetAckPolicy([](const kvel::v1::CanonicalMessage& m) {
    return m.source_seq() == "queued" ? AckDecision::Silent() : AckDecision::Accept();
  });
  ASSERT_TRUE(c.Connect(base::Context()));
  auto sends = StickAWrite(c, *gw_);
  ASSERT_FALSE(sends.empty());
  const int64_t written = c.Stats().messages_written;
  AsyncSend queued(c, Msg("queued"));
  ASSERT_TRUE(
      Eventually([&] { return c.QuiesceSnapshot().send_ack_waiters == static_cast<int64_t>(sends.size()) + 1; }));

  // A slow but live link: the backlog goes out just before the write limit.
  clock_.Advance(9s);
  // Nothing went out while the gateway was stalled, so the queued frame is
  // written after the advance.
  ASSERT_EQ(c.Stats().messages_written, written);
  gw_->SetStalled(false);
  const size_t backlog = sends.size() + 1;
  ASSERT_TRUE(gw_->WaitForSends(backlog));
  for (auto& s : sends) EXPECT_TRUE(s->Join());
  ASSERT_TRUE(Eventually([&] { return c.QuiesceSnapshot().sends == 0; }));

  // Eleven seconds after admission, two after its write: the queued sender
  // still waits and the session lives on.
  clock_.Advance(2s);
  EXPECT_FALSE(Eventually([&] { return queued.Done(); }, 200ms));
  EXPECT_TRUE(c.IsConnected());
  kvel::v1::SendResponse ack;
  ack.set_source_seq("queued");
  ASSERT_TRUE(gw_->PushFrame(fakegateway::FakeGateway::AckFrame(ack)));
  EXPECT_TRUE(queued.Join());

  // The acknowledgement limit itself still holds.
  AsyncSend silent(c, Msg("queued"));
  ASSERT_TRUE(gw_->WaitForSends(backlog + 1));
  ASSERT_TRUE(Eventually([&] { return c.QuiesceSnapshot().sends == 0; }));
  clock_.Advance(10s);
  const base::Status& st = silent.Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "SendAck 타임아웃 (10s): source_seq=queued");
}

// Virtual time stands still here, so no deadline can free anyone: only the
// end of the session does, and it must free every sender, the one blocked
// inside the stalled write included. Those whose frames were still queued
// learn that nothing of theirs reached the gateway.
TEST_F(SendTest, EndOfSessionFreesSendersBehindAStalledWrite) {
  enum class How { kGatewayDrops, kClientCloses, kQuiesceCloses };
  struct Case {
    const char* name;
    How how;
    // When the gateway ends the stream, the client may yet write a queued
    // frame before it notices; when the client ends it, it never does.
    bool queued_unwritten;
  } cases[] = {
      {"the gateway ends the stream", How::kGatewayDrops, false},
      {"the client is closed", How::kClientCloses, true},
      {"the session is closed and joined", How::kQuiesceCloses, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartGateway();
    GWClientOptions o = FastOptions(gw_->Address());
    o.clock = &clock_;
    o.send_write_timeout = 24h;
    o.send_ack_timeout = 24h;
    GWClient& c = MakeClient(o);
    ASSERT_TRUE(c.Connect(base::Context()));
    auto sends = StickAWrite(c, *gw_);
    ASSERT_FALSE(sends.empty());
    const int64_t written = c.Stats().messages_written;
    std::vector<std::unique_ptr<AsyncSend>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(std::make_unique<AsyncSend>(c, Msg("q-" + std::to_string(i))));
    ASSERT_TRUE(Eventually([&] { return c.QuiesceSnapshot().sends == 4; }));

    switch (tc.how) {
      case How::kGatewayDrops:
        ASSERT_TRUE(gw_->DropStream());
        break;
      case How::kClientCloses:
        ASSERT_TRUE(c.Close());
        break;
      case How::kQuiesceCloses: {
        auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
        ASSERT_TRUE(c.CloseAndJoin(ctx));
        break;
      }
    }
    auto all_done = [&] {
      for (auto* v : {&sends, &queued}) {
        for (auto& s : *v) {
          if (!s->Done()) return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(Eventually(all_done));
    for (auto& s : queued) {
      const base::Status& st = s->Join();
      ASSERT_FALSE(st.has_value());
      if (tc.queued_unwritten) {
        EXPECT_TRUE(CertainlyNotWritten(st.error())) << st.error().Message();
      }
    }
    // Frames the stream took may have reached the gateway: never marked.
    for (size_t i = 0; i + 1 < sends.size(); ++i) {
      const base::Status& st = sends[i]->Join();
      ASSERT_FALSE(st.has_value());
      EXPECT_FALSE(CertainlyNotWritten(st.error())) << st.error().Message();
    }
    EXPECT_FALSE(sends.back()->Join().has_value());
    if (tc.queued_unwritten) {
      EXPECT_LE(c.Stats().messages_written, written + 1);
    }
    EXPECT_EQ(c.QuiesceSnapshot().sends, 0);
    EXPECT_EQ(c.QuiesceSnapshot().send_ack_waiters, 0);
    (void)c.Close();
  }
}

TEST_F(SendTest, SendsNeverReachASessionBeforeItIsConnected) {
  GWClient& c = MakeClient();
  ASSERT_TRUE(c.Connect(base::Context()));
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      while (!stop.load()) (void)c.SendMessage(Msg("race-" + std::to_string(next.fetch_add(1))));
    });
  }
  // Every other session stays in probation: nothing may be sent on it, and
  // on no session may anything precede Auth.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(c.ConnectProbation(base::Context()));
    ASSERT_TRUE(c.Connect(base::Context()));
    // Let each connected session carry some of the traffic.
    const int64_t sent = c.Stats().messages_sent;
    ASSERT_TRUE(Eventually([&] { return c.Stats().messages_sent > sent; }));
  }
  stop.store(true);
  for (auto& t : senders) t.join();
  std::map<int, int> frames_before_auth, sends;
  std::set<int> authed;
  for (const fakegateway::ReceivedFrame& f : gw_->Frames()) {
    if (f.frame.has_auth()) authed.insert(f.session);
    if (f.frame.has_send()) {
      ++sends[f.session];
      if (!authed.count(f.session)) ++frames_before_auth[f.session];
    }
  }
  EXPECT_TRUE(frames_before_auth.empty());
  for (const auto& [session, n] : sends) EXPECT_EQ(session % 2, 1) << "sends on probation session " << session;
  EXPECT_GE(sends.size(), 15u);
}

TEST_F(SendTest, AcknowledgementOutcomes) {
  GWClient& c = MakeClient();
  ASSERT_TRUE(c.Connect(base::Context()));
  struct Case {
    const char* name;
    AckDecision decision;
    bool ok;
    std::string want_text;
    bool permanent;
  } cases[] = {
      {"accepted", AckDecision::Accept(), true, "", false},
      {"code 0 with an error code is accepted", AckDecision::Refuse(0, "E_IGNORED", "fine", false), true, "", false},
      {"permanent", AckDecision::Refuse(4001, "E_BAD_PHONE", "invalid phone", false), false,
       "SendAck 실패: result_code=4001 error_code=E_BAD_PHONE message=invalid phone", true},
      {"retryable", AckDecision::Refuse(5001, "E_BUSY", "busy", true), false,
       "SendAck 실패: result_code=5001 error_code=E_BUSY message=busy", false},
      {"no error code", AckDecision::Refuse(7, "", "try later", false), false,
       "SendAck 실패: source_seq=seq-4 result_code=7 message=try later", false},
  };
  int i = 0;
  int64_t accepted = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    gw_->SetDefaultAck(tc.decision);
    auto st = c.SendMessage(Msg("seq-" + std::to_string(i++)));
    EXPECT_EQ(st.has_value(), tc.ok);
    if (tc.ok) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(st.error().Message(), tc.want_text);
    auto perm = PermanentSendAckError(st.error());
    EXPECT_EQ(perm.has_value(), tc.permanent);
    // Callers wrap the error; the refusal is still found.
    auto wrapped = base::Wrap(st.error(), "row 17");
    EXPECT_EQ(PermanentSendAckError(wrapped).has_value(), tc.permanent);
    if (tc.permanent) {
      EXPECT_EQ(perm->code, "E_BAD_PHONE");
      EXPECT_EQ(perm->result_code, 4001);
    }
    // A refusal never ends the session.
    EXPECT_TRUE(c.IsConnected());
  }
  EXPECT_EQ(c.Stats().messages_sent, accepted);
  // The message is written unchanged.
  auto sends = gw_->Sends();
  ASSERT_EQ(sends.size(), 5u);
  EXPECT_EQ(sends[0].phone(), "01012345678");
  EXPECT_EQ(sends[0].trace_id(), "");
}

TEST_F(SendTest, RefusedBeforeWritingAnything) {
  GWClient& c = MakeClient();
  auto st = c.SendMessage(Msg("x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "GW 미연결 상태 (disconnected)");

  ASSERT_TRUE(c.Connect(base::Context()));
  auto empty = c.SendMessage(Msg(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "source_seq 비어있음");
  EXPECT_EQ(gw_->Sends().size(), 0u);
}

TEST_F(SendTest, DuplicateSourceSeqFailsAtOnceAndLeavesTheFirst) {
  gw_->SetDefaultAck(AckDecision::Silent());
  GWClient& c = MakeClient();
  ASSERT_TRUE(c.Connect(base::Context()));
  base::Status first;
  std::thread t([&] { first = c.SendMessage(Msg("dup")); });
  ASSERT_TRUE(gw_->WaitForSends(1));
  auto second = c.SendMessage(Msg("dup"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "중복 SendAck 대기 등록: source_seq=dup");
  EXPECT_EQ(gw_->Sends().size(), 1u);
  kvel::v1::SendResponse ack;
  ack.set_source_seq("dup");
  ASSERT_TRUE(gw_->PushFrame(fakegateway::FakeGateway::AckFrame(ack)));
  t.join();
  EXPECT_TRUE(first.has_value());
  // An acknowledgement nobody waits for is dropped.
  ASSERT_TRUE(gw_->PushFrame(fakegateway::FakeGateway::AckFrame(ack)));
  ASSERT_TRUE(Eventually([&] { return LogHas("대기 중인 SendAck 없음"); }));
  EXPECT_TRUE(c.IsConnected());
}

TEST_F(SendTest, AckTimeoutEndsTheSession) {
  gw_->SetDefaultAck(AckDecision::Silent());
  GWClientOptions o = FastOptions(gw_->Address());
  o.send_ack_timeout = 200ms;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  auto signal = c.DisconnectSignal();
  auto st = c.SendMessage(Msg("slow-1"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "SendAck 타임아웃 (200ms): source_seq=slow-1");
  EXPECT_FALSE(PermanentSendAckError(st.error()).has_value());
  EXPECT_TRUE(signal->TryTake());
  EXPECT_EQ(c.State(), ConnState::kDisconnected);
  EXPECT_TRUE(LogHas("\"cause\":\"GW 연결 끊김\""));
  EXPECT_EQ(c.QuiesceSnapshot().send_ack_waiters, 0);
}

// Sends without a waiting thread: each completion runs once with what a
// blocking send would have returned, and a send whose answer never comes
// leaves its admission slot at the time-out, ending the session.
TEST_F(SendTest, AsynchronousSendsCompleteOnceWithTheirOutcome) {
  GWClientOptions o = FastOptions(gw_->Address());
  // The deadline task may be asleep on an earlier send's write limit.
  o.send_write_timeout = 300ms;
  o.send_ack_timeout = 300ms;
  GWClient& c = MakeClient(o);
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<base::Status>> done;
  auto send = [&](const std::string& seq) {
    c.SendMessageAsync(Msg(seq), [&, seq](base::Status st) {
      std::lock_guard lk(mu);
      done[seq].push_back(std::move(st));
      cv.notify_all();
    });
  };
  auto wait = [&](const std::string& seq) -> base::Status {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return done.contains(seq); })) << seq;
    if (!done.contains(seq)) return base::Fail(base::NewError("no outcome"));
    EXPECT_EQ(done[seq].size(), 1u) << seq;
    return done[seq].front();
  };

  // Refused before admission: at once, on the caller's thread.
  send("early");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(done["early"].size(), 1u);
    ASSERT_FALSE(done["early"][0]);
    EXPECT_EQ(done["early"][0].error().Message(), "GW 미연결 상태 (disconnected)");
    EXPECT_TRUE(CertainlyNotWritten(done["early"][0].error()));
  }

  gw_->SetAckPolicy([](const kvel::v1::CanonicalMessage& m) {
    if (m.source_seq() == "bad") return AckDecision::PermanentRefusal("E_BAD_PHONE", "invalid phone");
    if (m.source_seq() == "quiet") return AckDecision::Silent();
    return AckDecision::Accept();
  });
  ASSERT_TRUE(c.Connect(base::Context()));
  auto signal = c.DisconnectSignal();
  send("ok");
  send("bad");
  EXPECT_TRUE(wait("ok"));
  base::Status bad = wait("bad");
  ASSERT_FALSE(bad);
  auto refusal = PermanentSendAckError(bad.error());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code, "E_BAD_PHONE");
  EXPECT_FALSE(signal->TryTake());

  send("quiet");
  base::Status quiet = wait("quiet");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "SendAck 타임아웃 (300ms): source_seq=quiet");
  EXPECT_TRUE(Eventually([&] { return c.State() == ConnState::kDisconnected; }));
  EXPECT_EQ(c.QuiesceSnapshot().send_ack_waiters, 0);
  // Its slot is free: a drain finds nothing admitted.
  const uint64_t gate = c.CloseSendAdmission();
  EXPECT_TRUE(c.DrainOutbound(base::Context(), gate));
  EXPECT_EQ(c.Stats().messages_sent, 1);
}

// Sends handed over together: each is admitted, written and answered on
// its own, in order; one refused at admission (before the session is up, or
// a key already in flight) is answered at once without a write, and the
// others of the run still go out.
TEST_F(SendTest, SendsHandedOverTogetherEachGetTheirOwnOutcome) {
  GWClient& c = MakeClient();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "left <seq>" and "<seq> <outcome>" in the order they came
  auto outcome = [](const base::Status& st) -> std::string {
    if (st) return "ok";
    if (auto refusal = PermanentSendAckError(st.error())) return "refused " + refusal->code;
    return CertainlyNotWritten(st.error()) ? "not written" : "failed";
  };
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  std::vector<kvel::v1::CanonicalMessage> msgs;
  auto run = [&](const std::vector<std::string>& seqs) {
    msgs.clear();
    for (const auto& seq : seqs) msgs.push_back(Msg(seq));
    std::vector<GWClient::AsyncSend> sends;
    for (const auto& m : msgs) {
      const std::string seq = m.source_seq();
      sends.push_back(GWClient::AsyncSend{&m, [&, seq](base::Status st) { note(seq + " " + outcome(st)); },
                                          [&, seq] { note("left " + seq); }});
    }
    c.SendMessagesAsync(std::move(sends));
  };
  auto count_of = [&](const std::string& prefix) {
    return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  auto position = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };

  // Nothing connected: every send of the run is answered before the call returns.
  run({"x-1", "x-2"});
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"left x-1", "x-1 not written", "left x-2", "x-2 not written"}));
    events.clear();
  }

  gw_->SetAckPolicy([](const kvel::v1::CanonicalMessage& m) {
    if (m.source_seq() == "r-bad") return AckDecision::PermanentRefusal("E_BAD_PHONE", "invalid phone");
    return AckDecision::Accept();
  });
  ASSERT_TRUE(c.Connect(base::Context()));
  run({"r-1", "r-bad", "r-1", "r-2"});
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return events.size() >= 8; })) << ::testing::PrintToString(events);
    for (const std::string seq : {"r-1", "r-bad", "r-2"}) {
      EXPECT_EQ(count_of("left " + seq), seq == "r-1" ? 2 : 1) << seq;
    }
    EXPECT_EQ(count_of("r-1 ok"), 1);
    EXPECT_EQ(count_of("r-1 not written"), 1);  // the second r-1, refused at admission
    EXPECT_EQ(count_of("r-bad refused E_BAD_PHONE"), 1);
    EXPECT_EQ(count_of("r-2 ok"), 1);
    // A frame leaves before its answer comes.
    EXPECT_LT(position("left r-2"), position("r-2 ok"));
    EXPECT_LT(position("left r-bad"), position("r-bad refused E_BAD_PHONE"));
  }
  std::vector<std::string> got;
  for (const auto& m : gw_->Sends()) got.push_back(m.source_seq());
  EXPECT_EQ(got, (std::vector<std::string>{"r-1", "r-bad", "r-2"}));
  EXPECT_EQ(c.Stats().messages_written, 3);
  EXPECT_EQ(c.QuiesceSnapshot().sends, 0);
  EXPECT_EQ(c.QuiesceSnapshot().send_ack_waiters, 0);
}

// Async sends in flight when the session ends all complete with its cause.
TEST_F(SendTest, AsynchronousSendsInFlightCompleteWhenTheSessionEnds) {
  gw_->SetDefaultAck(AckDecision::Silent());
  GWClientOptions o = FastOptions(gw_->Address());
  o.send_ack_timeout = 30s;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ended;
  for (int i = 0; i < 3; ++i) {
    c.SendMessageAsync(Msg("w-" + std::to_string(i)), [&](base::Status st) {
      std::lock_guard lk(mu);
      ended.push_back(st ? std::string("ok") : st.error().Message());
      cv.notify_all();
    });
  }
  ASSERT_TRUE(gw_->WaitForSends(3));
  ASSERT_TRUE(gw_->DropStream());
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ended.size() >= 3; }));
  EXPECT_EQ(ended, (std::vector<std::string>(3, "GW 수신 루프 종료")));
  EXPECT_EQ(c.QuiesceSnapshot().send_ack_waiters, 0);
}

TEST_F(SendTest, SessionEndFailsEveryWaiterWithItsCause) {
  gw_->SetDefaultAck(AckDecision::Silent());
  GWClientOptions o = FastOptions(gw_->Address());
  o.send_ack_timeout = 30s;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  std::vector<base::Status> results(3);
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] { results[i] = c.SendMessage(Msg("w-" + std::to_string(i))); });
  }
  ASSERT_TRUE(gw_->WaitForSends(3));
  ASSERT_TRUE(Eventually([&] { return c.QuiesceSnapshot().send_ack_waiters == 3; }));
  ASSERT_TRUE(gw_->DropStream());
  for (auto& t : senders) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "GW 수신 루프 종료");
  }
  EXPECT_EQ(c.QuiesceSnapshot().send_ack_waiters, 0);
}

TEST_F(SendTest, AdmissionGateClosesDrainsAndIsKeyedByGeneration) {
  gw_->SetDefaultAck(AckDecision::Silent());
  GWClientOptions o = FastOptions(gw_->Address());
  o.send_ack_timeout = 30s;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));

  base::Status in_flight;
  std::thread t([&] { in_flight = c.SendMessage(Msg("admitted")); });
  ASSERT_TRUE(gw_->WaitForSends(1));
  const uint64_t g = c.CloseSendAdmission();
  EXPECT_EQ(c.CloseSendAdmission(), g);
  auto refused = c.SendMessage(Msg("late"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Gateway send admission closed");

  // The drain waits for the send admitted before the close.
  base::Status drained;
  std::atomic<bool> drain_done{false};
  std::thread drainer([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    drained = c.DrainOutbound(ctx, g);
    drain_done = true;
  });
  EXPECT_FALSE(Eventually([&] { return drain_done.load(); }, 100ms));
  kvel::v1::SendResponse ack;
  ack.set_source_seq("admitted");
  ASSERT_TRUE(gw_->PushFrame(fakegateway::FakeGateway::AckFrame(ack)));
  t.join();
  drainer.join();
  EXPECT_TRUE(in_flight.has_value());
  EXPECT_TRUE(drained.has_value());
  EXPECT_TRUE(c.DrainOutbound(base::Context(), g));
  Snapshot s = c.QuiesceSnapshot();
  EXPECT_EQ(s.sends, 0);
  EXPECT_EQ(s.send_ack_waiters, 0);

  // A reconnect reopens the admission; a drain of the old generation fails.
  ASSERT_TRUE(c.Connect(base::Context()));
  auto stale = c.DrainOutbound(base::Context(), g);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "outbound generation 불일치");
  const uint64_t g2 = c.CloseSendAdmission();
  EXPECT_EQ(g2, g + 1);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(c.DrainOutbound(ctx, g2));  // nothing admitted: no wait at all
}

// The gateway answers a message and then ends the stream, while the
// receive task is still behind on earlier frames (a report worker is busy
// and the report queue is full). Writes fail from the moment the stream's
// status arrives; a failed write must leave the end of the session to the
// receive task, or the answered sender is failed as unanswered and its row
// is sent a second time. Each case fails a different write in that window.
TEST_F(SendTest, AnswersSentBeforeTheStreamEndedReachTheirSenders) {
  struct Case {
    std::string name;
    // Which write fails: the keepalive ping (true) or the acknowledgement
    // that the report worker writes for the report it held, before it takes
    // the next one, which is what frees the receive task (false).
    bool ping;
  };
  const std::vector<Case> cases = {{"a report acknowledgement", false}, {"a keepalive ping", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartGateway();
    gw_->SetDefaultAck(AckDecision::Silent());
    std::mutex mu;
    std::condition_variable cv;
    bool released = false, holding = false;
    GWClientOptions o = FastOptions(gw_->Address());
    o.clock = &clock_;
    o.send_write_timeout = 24h;
    o.send_ack_timeout = 24h;
    o.ping_interval = 1s;
    o.pong_timeout = 24h;
    o.report_concurrency = 1;
    o.result_buffer_size = 1;
    GWClient& c = MakeClient(o, [&](const kvel::v1::ReportMessage&) -> base::Status {
      std::unique_lock lk(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      return base::Ok();
    });
    ASSERT_TRUE(c.Connect(base::Context()));

    AsyncSend answered(c, Msg("answered"));
    ASSERT_TRUE(gw_->WaitForSends(1));
    // One report held by the worker, one filling the queue, one the receive
    // task cannot hand over: the answer behind them stays unread.
    ASSERT_TRUE(gw_->PushReport(fakegateway::FakeGateway::MakeReport("r1", 1)));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return holding;
    }));
    ASSERT_TRUE(gw_->PushReport(fakegateway::FakeGateway::MakeReport("r2", 2)));
    ASSERT_TRUE(gw_->PushReport(fakegateway::FakeGateway::MakeReport("r3", 3)));
    kvel::v1::SendResponse ack;
    ack.set_source_seq("answered");
    ASSERT_TRUE(gw_->PushFrame(fakegateway::FakeGateway::AckFrame(ack)));
    ASSERT_TRUE(gw_->DropStream());
    ASSERT_TRUE(gw_->WaitForEndedSessions(1));

    // Message writes fail once the client has the stream's status; probe
    // until one does (a probe written before that is never answered and
    // ends with the session).
    std::vector<std::unique_ptr<AsyncSend>> probes;
    ASSERT_TRUE(Eventually([&] {
      probes.push_back(std::make_unique<AsyncSend>(c, Msg("probe-" + std::to_string(probes.size()))));
      return Eventually([&] { return probes.back()->Done(); }, 100ms);
    }));
    ASSERT_FALSE(probes.back()->Join().has_value());
    EXPECT_EQ(probes.back()->Join().error().Message(), "EOF");
    EXPECT_TRUE(c.IsConnected());

    if (tc.ping) {
      clock_.Advance(1s);
      EXPECT_TRUE(Eventually([&] { return LogHas("Ping 전송 실패"); }));
    }
    // The worker writes the acknowledgement of the report it held before it
    // takes the next one (which frees the receive task).
    {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    }
    const base::Status& st = answered.Join();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    // The receive task ends the session once it has read the stream's end.
    ASSERT_TRUE(Eventually([&] { return LogHas("\"cause\":\"GW 수신 루프 종료\""); })) << sink_->Text();
    EXPECT_EQ(c.State(), ConnState::kDisconnected);
    for (auto& p : probes) (void)p->Join();
    (void)c.Close();
    client_.reset();
    if (HasFailure()) return;
  }
}

}  // namespace send_test
}  // namespace
}  // namespace agentx::client
