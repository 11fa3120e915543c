// Session paths of GWClient against the fake gateway: handshake outcomes,
// transport security, keepalive, ending, reconnecting and readiness.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agentx/client/clock.h"
#include "agentx/client/gw_client.h"
#include "agentx/client/test_support.h"
#include "agentx/client/transport.h"
#include "testing/certs/test_certs.h"

namespace agentx::client {
namespace {
namespace session_test {

using namespace std::chrono_literals;
using fakegateway::AuthReply;
using testing::ClientFixture;
using testing::Eventually;
using testing::FastOptions;

class SessionTest : public ClientFixture {};

TEST_F(SessionTest, ConnectSendsAuthAndAnnouncesReady) {
  gw_->SetAuthReply(AuthReply::ReadyWithSenderIdentity(true, "  SENDER_CD \t"));
  GWClient& c = MakeClient();
  EXPECT_EQ(c.StreamGeneration(), 0u);
  Snapshot before = c.QuiesceSnapshot();
  EXPECT_TRUE(before.stream_closed);
  EXPECT_TRUE(before.workers_joined);
  EXPECT_FALSE(c.GatewayReady());

  ASSERT_TRUE(c.Connect(base::Context())) << "connect";
  EXPECT_TRUE(c.IsConnected());
  EXPECT_TRUE(c.GatewayReady());
  EXPECT_TRUE(c.ReportWorkersReady());
  EXPECT_EQ(c.StreamGeneration(), 1u);
  EXPECT_EQ(c.Stats().connect_count, 1);
  EXPECT_TRUE(c.SenderIdentityRequiredPerMessage());
  EXPECT_EQ(c.SenderIdentityColumn(), "SENDER_CD");

  auto auth = gw_->LastAuth();
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->agent_id(), "agent-1");
  EXPECT_EQ(auth->token(), "tok-secret");
  EXPECT_EQ(auth->last_result_cursor(), 0);
  EXPECT_EQ(auth->client_instance_id(), "");

  // The completion line logs the column as received, and never the token.
  EXPECT_TRUE(LogHas("\"msg\":\"GW 연결 완료\""));
  EXPECT_TRUE(LogHas("\"senderIdentityColumn\":\"  SENDER_CD \\t\""));
  EXPECT_FALSE(LogHas("tok-secret"));
  Snapshot during = c.QuiesceSnapshot();
  EXPECT_FALSE(during.stream_closed);
  EXPECT_FALSE(during.workers_joined);
}

TEST_F(SessionTest, HandshakeFailuresLeaveTheClientDisconnected) {
  struct Case {
    const char* name;
    AuthReply reply;
    std::string want;
  } cases[] = {
      {"silent", AuthReply::Silent(), "Ready 수신 타임아웃 (300ms)"},
      {"pong first", AuthReply::Frame([] {
         kvel::v1::ServerFrame f;
         f.mutable_pong();
         return f;
       }()),
       "Ready 응답이 아닌 프레임 수신"},
      {"report first",
       AuthReply::Frame(fakegateway::FakeGateway::ReportFrame(fakegateway::FakeGateway::MakeReport("s", 1))),
       "Ready 응답이 아닌 프레임 수신"},
      {"refused", AuthReply::Refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token")),
       "Ready 수신 실패: rpc error: code = Unauthenticated desc = bad token"},
  };
  GWClientOptions o = FastOptions(gw_->Address());
  o.ready_timeout = 300ms;
  GWClient& c = MakeClient(o);
  int sessions = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    gw_->SetAuthReply(tc.reply);
    auto st = c.Connect(base::Context());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), tc.want);
    EXPECT_EQ(c.State(), ConnState::kDisconnected);
    EXPECT_FALSE(c.GatewayReady());
    ++sessions;
    // The attempt's connection is closed: the fake sees its stream end.
    EXPECT_TRUE(gw_->WaitForEndedSessions(sessions));
    // A failed attempt is not a session end: nothing is signalled.
    EXPECT_FALSE(c.DisconnectSignal()->TryTake());
  }
  EXPECT_EQ(c.Stats().connect_count, sessions);
}

TEST_F(SessionTest, DialFailureAndCancelledAttempt) {
  GWClientOptions o = FastOptions("127.0.0.1:1");
  GWClient& c = MakeClient(o);
  auto st = c.Connect(base::Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("gRPC dial 실패: ")) << st.error().Message();
  EXPECT_EQ(c.State(), ConnState::kDisconnected);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st2 = c.Connect(ctx);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().Message(), "Gateway 연결 시도가 종료됨: context canceled");
  EXPECT_EQ(c.State(), ConnState::kDisconnected);
}

class TlsSessionTest : public ClientFixture {
 protected:
  void SetUp() override {
    auto pki = testcerts::GenerateTestPki();
    ASSERT_TRUE(pki.has_value()) << pki.error().Message();
    pki_ = std::make_unique<testcerts::TestPki>(*pki);
    auto files = testcerts::WriteTestPkiFiles(*pki_);
    ASSERT_TRUE(files.has_value()) << files.error().Message();
    files_ = std::make_unique<testcerts::TestPkiFiles>(std::move(*files));
  }
  GWClientOptions TlsClient(bool with_client_cert) {
    GWClientOptions o = FastOptions(gw_->Address());
    o.tls.use_tls = true;
    o.tls.ca_file = files_->ca_file;
    if (with_client_cert) {
      o.tls.cert_file = files_->client_cert_file;
      o.tls.key_file = files_->client_key_file;
    }
    return o;
  }
  std::unique_ptr<testcerts::TestPki> pki_;
  std::unique_ptr<testcerts::TestPkiFiles> files_;
};

TEST_F(TlsSessionTest, ServerTlsVerifiesTheGateway) {
  StartGateway(fakegateway::TlsOptions(*pki_, /*mutual=*/false));
  GWClient& c = MakeClient(TlsClient(false));
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_TRUE(c.IsConnected());
  ASSERT_TRUE(c.SendMessage(testing::Msg("tls-1")));
  (void)c.Close();

  // Each refusal names its reason: the transport's own for plaintext
  // against TLS, the certificate check for a foreign CA or a wrong name.
  auto other = testcerts::GenerateTestPki();
  ASSERT_TRUE(other.has_value());
  const std::string other_ca = files_->dir.path() + "/other-ca.pem";
  ASSERT_TRUE(testcerts::WriteFile(other_ca, other->ca_cert_pem));
  struct Case {
    const char* name;
    std::function<void(GWClientOptions&)> mutate;
    std::string want;
  } cases[] = {
      {"plaintext", [](GWClientOptions& o) { o.tls.use_tls = false; }, "gRPC dial 실패: connection to "},
      {"foreign CA", [&](GWClientOptions& o) { o.tls.ca_file = other_ca; }, "certificate verify failed"},
      {"wrong name", [](GWClientOptions& o) { o.tls.server_name = "gateway.example.net"; },
       "Peer name gateway.example.net is not in peer certificate"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GWClientOptions o = TlsClient(false);
    o.ready_timeout = 500ms;
    o.dial_timeout = 2s;
    tc.mutate(o);
    GWClient& bad = MakeClient(o);
    auto st = bad.Connect(base::Context());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find(tc.want), std::string::npos) << st.error().Message();
    EXPECT_EQ(bad.State(), ConnState::kDisconnected);
  }
  // Refused by the transport: the gateway never saw another Auth.
  EXPECT_EQ(gw_->Auths().size(), 1u);
}

TEST_F(TlsSessionTest, MutualTlsPresentsTheClientCertificate) {
  StartGateway(fakegateway::TlsOptions(*pki_, /*mutual=*/true));
  GWClient& c = MakeClient(TlsClient(true));
  ASSERT_TRUE(c.Connect(base::Context()));
  auto sessions = gw_->Sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back().client_cert_cn, "kvel-test-client");
  (void)c.Close();

  GWClientOptions o = TlsClient(false);
  o.dial_timeout = 2s;
  o.ready_timeout = 500ms;
  GWClient& anon = MakeClient(o);
  auto st = anon.Connect(base::Context());
  ASSERT_FALSE(st.has_value());
  // The gateway refuses the handshake itself, before any Auth.
  EXPECT_TRUE(st.error().Message().starts_with("gRPC dial 실패: connection to ")) << st.error().Message();
  EXPECT_EQ(gw_->Auths().size(), 1u);
}

TEST_F(TlsSessionTest, TlsSettingsAreCheckedAtEveryAttempt) {
  StartGateway(fakegateway::TlsOptions(*pki_, /*mutual=*/false));
  const std::string empty_ca = files_->dir.path() + "/empty.pem";
  ASSERT_TRUE(testcerts::WriteFile(empty_ca, "not a certificate\n"));
  struct Case {
    const char* name;
    std::function<void(GWClientOptions&)> mutate;
    std::string want_prefix;
  } cases[] = {
      {"cert without key", [&](GWClientOptions& o) { o.tls.cert_file = files_->client_cert_file; },
       "mTLS 사용 시 gateway.tls_cert_file/tls_key_file 둘 다 필요"},
      {"key without cert", [&](GWClientOptions& o) { o.tls.key_file = files_->client_key_file; },
       "mTLS 사용 시 gateway.tls_cert_file/tls_key_file 둘 다 필요"},
      {"missing CA", [&](GWClientOptions& o) { o.tls.ca_file = files_->dir.path() + "/nope.pem"; },
       "gateway.tls_ca_file 읽기 실패: "},
      {"CA without certificate", [&](GWClientOptions& o) { o.tls.ca_file = empty_ca; },
       "gateway.tls_ca_file PEM 파싱 실패"},
      {"mismatched pair",
       [&](GWClientOptions& o) {
         o.tls.cert_file = files_->client_cert_file;
         o.tls.key_file = files_->server_key_file;
       },
       "gateway 클라이언트 인증서 로드 실패: "},
      {"missing key file",
       [&](GWClientOptions& o) {
         o.tls.cert_file = files_->client_cert_file;
         o.tls.key_file = files_->dir.path() + "/nope.key";
       },
       "gateway 클라이언트 인증서 로드 실패: open "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GWClientOptions o = TlsClient(false);
    tc.mutate(o);
    GWClient& c = MakeClient(o);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto st = c.Connect(base::Context());
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Message().starts_with(tc.want_prefix)) << st.error().Message();
      EXPECT_EQ(c.State(), ConnState::kDisconnected);
    }
  }
}

TEST_F(SessionTest, KeepaliveFailureEndsTheSession) {
  GWClientOptions o = FastOptions(gw_->Address());
  o.clock = &clock_;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  // Answered pings (every 25 s) keep the session alive well past the 90 s
  // pong limit.
  for (int64_t pings = 1; pings <= 8; ++pings) {
    ASSERT_TRUE(Eventually([&] {
      clock_.Advance(1s);
      return gw_->PingCount() >= pings;
    }));
  }
  EXPECT_TRUE(c.IsConnected());
  EXPECT_FALSE(c.DisconnectSignal()->TryTake());

  gw_->SetAnswerPings(false);
  auto signal = c.DisconnectSignal();
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(1s);
    return signal->TryTake();
  }));
  EXPECT_EQ(c.State(), ConnState::kDisconnected);
  EXPECT_TRUE(LogHas("Pong 타임아웃, 연결 끊김 처리"));
  EXPECT_TRUE(Eventually([&] { return LogHas("\"cause\":\"Pong timeout\""); }));
}

TEST_F(SessionTest, WallClockStepDoesNotEndAHealthySession) {
  GWClientOptions o = FastOptions(gw_->Address());
  o.clock = &clock_;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  // Pings are answered; the wall clock jumps two hours ahead (and later
  // back), which says nothing about how long ago the last pong came.
  clock_.StepWall(2h);
  for (int64_t pings = 1; pings <= 3; ++pings) {
    ASSERT_TRUE(Eventually([&] {
      clock_.Advance(1s);
      return gw_->PingCount() >= pings;
    }));
    if (pings == 2) clock_.StepWall(-4h);
  }
  EXPECT_TRUE(c.IsConnected());
  EXPECT_FALSE(c.DisconnectSignal()->TryTake());
  EXPECT_FALSE(LogHas("Pong 타임아웃"));
}

TEST_F(SessionTest, ReadyWaitNamesTheConfiguredLimit) {
  gw_->SetAuthReply(AuthReply::Silent());
  GWClientOptions o = FastOptions(gw_->Address());
  o.clock = &clock_;
  o.ready_timeout = 5s;
  GWClient& c = MakeClient(o);
  base::Status st;
  std::thread attempt([&] { st = c.Connect(base::Context()); });
  ASSERT_TRUE(gw_->WaitForAuth(1));
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(100ms);
    return !c.GatewayReady() && c.State() == ConnState::kDisconnected;
  }));
  attempt.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Ready 수신 타임아웃 (5초)");
}

TEST_F(SessionTest, DroppedStreamSignalsOnceAndReconnectMovesTheGeneration) {
  GWClient& c = MakeClient();
  ASSERT_TRUE(c.Connect(base::Context()));
  const uint64_t g1 = c.StreamGeneration();
  auto signal = c.DisconnectSignal();
  ASSERT_TRUE(gw_->DropStream());
  ASSERT_TRUE(Eventually([&] { return signal->TryTake(); }));
  EXPECT_EQ(c.State(), ConnState::kDisconnected);
  EXPECT_TRUE(Eventually([&] { return LogHas("\"cause\":\"GW 수신 루프 종료\""); }));
  // The session's end is signalled once; later endings of the same
  // generation change nothing.
  ASSERT_TRUE(c.CloseAndJoin(base::Context()));
  EXPECT_FALSE(signal->TryTake());
  Snapshot s = c.QuiesceSnapshot();
  EXPECT_TRUE(s.stream_closed);
  EXPECT_TRUE(s.workers_joined);

  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_EQ(c.StreamGeneration(), g1 + 1);
  EXPECT_NE(c.DisconnectSignal(), signal);
  EXPECT_EQ(gw_->Auths().size(), 2u);
  EXPECT_TRUE(c.SendMessage(testing::Msg("after-reconnect")));
}

TEST_F(SessionTest, ReadyLeaseOnlyForANewerReadySession) {
  GWClient& c = MakeClient();
  EXPECT_FALSE(c.AcquireReadyGeneration(0).has_value());
  ASSERT_TRUE(c.Connect(base::Context()));
  const uint64_t g = c.StreamGeneration();
  auto stale = c.AcquireReadyGeneration(g);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "fresh Gateway/report-worker readiness 없음");
  {
    auto lease = c.AcquireReadyGeneration(g - 1);
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(lease->held());
    EXPECT_EQ(lease->generation(), g);
  }
  EXPECT_TRUE(c.WaitFreshReady(base::Context(), g - 1));

  // A waiter for a session newer than the current one succeeds once the
  // next session is ready.
  base::Status waited;
  std::thread waiter([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    waited = c.WaitFreshReady(ctx, g);
  });
  ASSERT_TRUE(gw_->DropStream());
  ASSERT_TRUE(Eventually([&] { return !c.IsConnected(); }));
  ASSERT_TRUE(c.Connect(base::Context()));
  waiter.join();
  EXPECT_TRUE(waited.has_value());

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  auto timed_out = c.WaitFreshReady(ctx, c.StreamGeneration());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().Message(), "context deadline exceeded");
}

TEST_F(SessionTest, ProbationStopsAtTheHandshakeUntilActivated) {
  GWClient& c = MakeClient();
  auto not_yet = c.ActivateProbation();
  ASSERT_FALSE(not_yet.has_value());
  EXPECT_EQ(not_yet.error().Message(), "Gateway probation session is not activatable");

  ASSERT_TRUE(c.ConnectProbation(base::Context()));
  EXPECT_EQ(c.State(), ConnState::kProbation);
  EXPECT_TRUE(c.GatewayReady());
  EXPECT_FALSE(c.IsConnected());
  EXPECT_FALSE(c.ReportWorkersReady());
  auto refused = c.SendMessage(testing::Msg("p-1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "GW 미연결 상태 (probation)");
  EXPECT_EQ(gw_->Sends().size(), 0u);

  ASSERT_TRUE(c.ActivateProbation());
  EXPECT_TRUE(c.IsConnected());
  EXPECT_TRUE(c.ReportWorkersReady());
  EXPECT_TRUE(c.GatewayReady());
  EXPECT_TRUE(c.SendMessage(testing::Msg("p-2")));
  EXPECT_FALSE(c.ActivateProbation().has_value());
}

TEST_F(SessionTest, ConnectWhileConnectedEndsTheOldSessionWithoutSignal) {
  gw_->SetDefaultAck(fakegateway::AckDecision::Silent());
  GWClientOptions o = FastOptions(gw_->Address());
  o.send_ack_timeout = 30s;
  GWClient& c = MakeClient(o);
  ASSERT_TRUE(c.Connect(base::Context()));
  auto old_signal = c.DisconnectSignal();
  base::Status sent;
  std::thread sender([&] { sent = c.SendMessage(testing::Msg("pending-1")); });
  ASSERT_TRUE(gw_->WaitForSends(1));
  ASSERT_TRUE(c.Connect(base::Context()));
  sender.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "GW 연결 정리");
  EXPECT_FALSE(old_signal->TryTake());
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(c.StreamGeneration(), 2u);
}

TEST_F(SessionTest, CloseAndJoinWithinAnExpiredContextLeavesTheJoinToTheNextAttempt) {
  // A report handler that blocks keeps a worker running past the join.
  std::atomic<bool> release{false};
  std::atomic<bool> handling{false};
  GWClient& c = MakeClient([&](const kvel::v1::ReportMessage&) -> base::Status {
    handling.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return base::Ok();
  });
  ASSERT_TRUE(c.Connect(base::Context()));
  ASSERT_TRUE(gw_->PushReport(fakegateway::FakeGateway::MakeReport("r-1", 1)));
  // A report still queued when the session closes is dropped (the gateway
  // sends it again), so wait until a worker is inside the handler.
  ASSERT_TRUE(Eventually([&] { return handling.load(); }));
  ASSERT_EQ(c.QuiesceSnapshot().reports_in_flight, 1);

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30ms);
  auto st = c.CloseAndJoin(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(c.QuiesceSnapshot().workers_joined);
  EXPECT_TRUE(c.QuiesceSnapshot().stream_closed);

  // The next attempt waits for the old tasks before it dials.
  auto [short_ctx, cancel2] = base::WithTimeout(base::Context(), 30ms);
  auto blocked = c.Connect(short_ctx);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message(), "이전 Gateway session join 실패: context deadline exceeded");
  release.store(true);
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_TRUE(c.IsConnected());
}

TEST_F(SessionTest, OverlappingAttemptsLeaveTheNewerOneInCharge) {
  std::atomic<int> auths{0};
  gw_->SetAuthPolicy(
      [&](const kvel::v1::Auth&) { return auths.fetch_add(1) == 0 ? AuthReply::Silent() : AuthReply::Ready(); });
  GWClientOptions o = FastOptions(gw_->Address());
  o.ready_timeout = 10s;
  GWClient& c = MakeClient(o);
  base::Status first;
  std::thread older([&] { first = c.Connect(base::Context()); });
  ASSERT_TRUE(gw_->WaitForAuth(1));
  ASSERT_TRUE(c.Connect(base::Context()));
  older.join();
  ASSERT_FALSE(first.has_value());
  // The older attempt says it was overtaken, not what its cancelled stream
  // reported.
  EXPECT_TRUE(first.error().Message().starts_with("Gateway 연결 시도가 종료됨: ") ||
              first.error().Message().starts_with("Ready 이후 Gateway context 종료: "))
      << first.error().Message();
  // The newer attempt is untouched by the older one's failure.
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(c.StreamGeneration(), 2u);
  EXPECT_TRUE(c.SendMessage(testing::Msg("newer")));
  EXPECT_FALSE(c.DisconnectSignal()->TryTake());
}

TEST_F(SessionTest, CloseWaitsForTasksLeftByAnEarlierJoin) {
  std::atomic<bool> release{false};
  std::atomic<bool> handling{false};
  GWClient& c = MakeClient([&](const kvel::v1::ReportMessage&) -> base::Status {
    handling.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return base::Ok();
  });
  ASSERT_TRUE(c.Connect(base::Context()));
  ASSERT_TRUE(gw_->PushReport(fakegateway::FakeGateway::MakeReport("r-1", 1)));
  // A report still queued when the session closes is dropped (the gateway
  // sends it again), so wait until a worker is inside the handler.
  ASSERT_TRUE(Eventually([&] { return handling.load(); }));
  ASSERT_EQ(c.QuiesceSnapshot().reports_in_flight, 1);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30ms);
  ASSERT_FALSE(c.CloseAndJoin(ctx).has_value());

  // A join with nothing left of its own still counts the earlier tasks.
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), 30ms);
  ASSERT_FALSE(c.CloseAndJoin(ctx2).has_value());
  EXPECT_FALSE(c.QuiesceSnapshot().workers_joined);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)c.Close();
    closed.store(true);
  });
  EXPECT_FALSE(Eventually([&] { return closed.load(); }, 100ms));
  EXPECT_FALSE(c.QuiesceSnapshot().workers_joined);
  release.store(true);
  closer.join();
  EXPECT_TRUE(c.QuiesceSnapshot().workers_joined);
}

TEST_F(SessionTest, LeaseHolderMaySendAndTheSessionEndWaitsForTheRelease) {
  GWClient& c = MakeClient();
  ASSERT_TRUE(c.Connect(base::Context()));
  const uint64_t g = c.StreamGeneration();
  auto signal = c.DisconnectSignal();
  gw_->SetDefaultAck(fakegateway::AckDecision::DropStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  {
    auto lease = c.AcquireReadyGeneration(g - 1);
    ASSERT_TRUE(lease.has_value());
    // The holder's own send fails with the session's end cause at once...
    auto st = c.SendMessage(testing::Msg("under-lease"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "GW 수신 루프 종료");
    // ...while the session itself stays as the lease found it.
    EXPECT_TRUE(c.IsConnected());
    EXPECT_FALSE(signal->TryTake());
    EXPECT_FALSE(c.AcquireReadyGeneration(g - 1).has_value());
  }
  EXPECT_EQ(c.State(), ConnState::kDisconnected);
  EXPECT_TRUE(signal->TryTake());
  EXPECT_TRUE(LogHas("\"cause\":\"GW 수신 루프 종료\""));
  gw_->SetDefaultAck(fakegateway::AckDecision::Accept());
  ASSERT_TRUE(c.Connect(base::Context()));
  EXPECT_TRUE(c.SendMessage(testing::Msg("after")));
}

// A dial made ahead of the first attempt: taken by it when it connected,
// and without effect (the attempt dials and fails as before) when it did not.
TEST_F(SessionTest, DialAheadServesTheFirstAttemptOnly) {
  struct Case {
    std::string name;
    bool reachable;
  };
  for (const Case& tc : std::vector<Case>{{"gateway up", true}, {"closed port", false}}) {
    SCOPED_TRACE(tc.name);
    GWClientOptions o = FastOptions(tc.reachable ? gw_->Address() : "127.0.0.1:1");
    o.predial = std::make_shared<PendingDial>(DialSettingsOf(o), o.tls);
    GWClient& c = MakeClient(o);
    auto st = c.Connect(base::Context());
    if (!tc.reachable) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Message().starts_with("gRPC dial 실패: ")) << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(c.SendMessage(testing::Msg("first")));
    // The next attempt dials on its own.
    ASSERT_TRUE(c.CloseAndJoin(base::Context()));
    ASSERT_TRUE(c.Connect(base::Context()));
    ASSERT_TRUE(c.SendMessage(testing::Msg("second")));
    EXPECT_EQ(gw_->SessionCount(), 2);
    ASSERT_TRUE(c.Close());
  }
}

// A dial that cannot finish (the peer takes the connection but never speaks
// HTTP/2) is abandoned when nobody needs it any more.
TEST(PendingDialTest, AbandonedDialEndsWithItsOwner) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  DialSettings dial;
  dial.addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  dial.dial_timeout = std::chrono::hours(1);
  {
    PendingDial pending(dial, TLSSettings{});
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    EXPECT_EQ(pending.Take(ctx), nullptr);
  }  // returns without waiting for the hour
  ::close(fd);
}

TEST(TransportTest, ClosingTwiceIsNotAnError) {
  Transport t;
  EXPECT_TRUE(t.Close().has_value());
  EXPECT_TRUE(t.Close().has_value());
}

// Names of this process's threads, as thread listings show them.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

// The process's first gRPC use stops the library's helper thread for
// deferred work: the threads already in the library run that work, and
// sends, their answers, reports and report acknowledgements all go
// through without it.
TEST(TransportTest, FirstUseLeavesDeferredWorkToTheCallingThreads) {
  if (grpc_is_initialized() != 0) GTEST_SKIP() << "gRPC was started earlier in this process";
  ASSERT_EQ(setenv("GRPC_DNS_RESOLVER", "native", 1), 0);
  ASSERT_TRUE(TransportCredentials(TLSSettings{}, "127.0.0.1:1").has_value());
  auto gw = fakegateway::FakeGateway::Start();
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  std::atomic<int> reports{0};
  GWClient c(
      FastOptions((*gw)->Address()),
      [&](const kvel::v1::ReportMessage&) {
        reports.fetch_add(1);
        return base::Ok();
      },
      base::log::Logger());
  ASSERT_TRUE(c.Connect(base::Context()));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(c.SendMessage(testing::Msg("s" + std::to_string(i)))) << i;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE((*gw)->PushReport(fakegateway::FakeGateway::MakeReport("s" + std::to_string(i), i, "0000")));
  }
  ASSERT_TRUE((*gw)->WaitForReportAcks(5));
  EXPECT_EQ(reports.load(), 5);
  for (const std::string& name : ThreadNames()) EXPECT_NE(name.rfind("default-exec", 0), 0u) << name;
  (void)c.Close();
  // A gateway named by host name. The system resolver (chosen
  // above) runs its blocking lookup as deferred work, which now falls to
  // the threads in the library too. (The default resolver looks names up
  // without the helper, but leaks a few bytes per lookup in this version
  // of the library, which the leak checker would report.)
  GWClient named(
      FastOptions("localhost:" + std::to_string((*gw)->Port())),
      [](const kvel::v1::ReportMessage&) { return base::Ok(); }, base::log::Logger());
  ASSERT_TRUE(named.Connect(base::Context()));
  EXPECT_TRUE(named.SendMessage(testing::Msg("named")));
  (void)named.Close();
}

TEST(ConnStateTest, Names) {
  EXPECT_EQ(ConnStateString(0), "disconnected");
  EXPECT_EQ(ConnStateString(1), "connecting");
  EXPECT_EQ(ConnStateString(2), "connected");
  EXPECT_EQ(ConnStateString(3), "probation");
  EXPECT_EQ(ConnStateString(4), "unknown");
  EXPECT_EQ(ConnStateString(-1), "unknown");
}

}  // namespace session_test
}  // namespace
}  // namespace agentx::client
