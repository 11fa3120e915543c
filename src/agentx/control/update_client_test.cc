/*
 * Drives the update client over TLS against a scripted fake control plane and checks both sides of
 * an exchange: what the client made of the answer, and what the fake recorded of the request. A
 * fixture starts a new fake and client for each test, while the certificates are made once and
 * shared. The usual path is to script an answer, make the call, compare the error text or record,
 * then look at the recorded requests. The answer must be scripted before the call. Request counts
 * carry much of the proof: an unchanged count shows a refusal before sending, and one request per
 * case shows that nothing was repeated.
 */
#include "agentx/control/update_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "agentx/control/digest.h"
#include "agentx/control/errors.h"
#include "agentx/control/test_records.h"
#include "base/base64.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/releasekit/package.h"

namespace agentx::control {
namespace {
namespace update_client_test {

using fakecontrol::Answer;
using fakecontrol::Op;
using namespace testing;  // NOLINT

// Text() searches error messages for this exact string, so it must not occur by chance in a normal
// message. It is 13 characters long, which the read-cap case in StatusMapping relies on.
constexpr const char* kToken = "tok-SECRET-42";

// The file paths are what the tests use: the fake loads the server certificate and key from them,
// the client its CA file.
struct Pki {
  testcerts::TestPki pki;
  testcerts::TestPkiFiles files;
};

// Made once for the whole binary; a static object (not a leaked pointer) so
// that its certificate directory is removed when the test binary exits.
Pki& SharedPki() {
  // Built on the first call. The file set is moved into the static, so the paths handed out stay
  // usable for as long as the tests run.
  static Pki p = [] {
    auto pki = testcerts::GenerateTestPki();
    auto files = testcerts::WriteTestPkiFiles(*pki);
    return Pki{*pki, std::move(*files)};
  }();
  return p;
}

// In-memory target for artifact downloads that can also play a full disk.
class StringWriter : public ByteWriter {
 public:
  base::Status Write(std::string_view b) override {
    // The check comes before the append, so a refused write leaves data as it was. Reaching
    // fail_after exactly is still accepted; one byte more fails.
    if (fail_after >= 0 && static_cast<int64_t>(data.size() + b.size()) > fail_after) {
      return base::Fail(base::NewError("disk full"));
    }
    data.append(b);
    return base::Ok();
  }
  std::string data;
  // A negative value means no limit. With 0 the first non-empty write would fail.
  int64_t fail_after = -1;
};

class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to be up before the client is built, because its URL carries the port. The
    // empty last option is the base path, which BasePathPrefixAndServerNameOverride sets to
    // "/api".
    fake_ = std::make_unique<fakecontrol::FakeControlPlane>(
        fakecontrol::Options{SharedPki().files.server_cert_file, SharedPki().files.server_key_file, ""});
    ASSERT_TRUE(fake_->ok());
    client_ = Client(fake_->BaseURL());
    ASSERT_TRUE(client_);
  }

  std::shared_ptr<UpdateClient> Client(const std::string& url, std::string server_name = "",
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Only the request time-out varies between tests. Artifacts get 20 seconds, and the bound of 0
    // selects the default of 260 MiB.
    auto c = NewUpdateClientWithConfig(url, "agent-1", kToken, SharedPki().files.ca_file, server_name, timeout,
                                       std::chrono::seconds(20), 0);
    // EXPECT is used because ASSERT needs a function returning void. A failed build is recorded
    // here and the caller gets a null pointer.
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }

  // An error text, checked to hold no trace of the token.
  static std::string Text(const base::Error& e) {
    // This finds only the whole token. A cut-off piece of it would pass, so the case that cuts the
    // token depends on comparing the full error text.
    EXPECT_EQ(e.Message().find(kToken), std::string::npos) << e.Message();
    return e.Message();
  }

  base::Context ctx_;
  // Members are destroyed in reverse order, so client_ lets go of its client before the fake
  // server goes away.
  std::unique_ptr<fakecontrol::FakeControlPlane> fake_;
  std::shared_ptr<UpdateClient> client_;
};

// Only construction is tested and no call is made, so the addresses need no server behind them. An
// empty `want` means the settings must be accepted.
TEST(UpdateClientConfig, RefusesUnsafeSettings) {
  const std::string ca = SharedPki().files.ca_file;
  struct Case {
    const char* url;
    const char* token;
    std::string ca_file;
    const char* server_name;
    const char* want;
  };
  // Shows that a readable PEM file is not enough: without a certificate in it the CA file is
  // refused, just like a missing file.
  const std::string no_cert = SharedPki().files.dir.path() + "/server.key";  // PEM, but no certificate
  const Case cases[] = {
      {"http://127.0.0.1:1", kToken, ca, "", "invalid update control URL"},
      {"https://user:pw@127.0.0.1:1", kToken, ca, "", "invalid update control URL"},
      {"https://127.0.0.1:1/x?y=1", kToken, ca, "", "invalid update control URL"},
      {"https://127.0.0.1:1/x#frag", kToken, ca, "", "invalid update control URL"},
      {"https:///nohost", kToken, ca, "", "invalid update control URL"},
      {"https://127.0.0.1:1", "", ca, "", "missing update control credential"},
      {"https://127.0.0.1:1", kToken, no_cert, "", "load custom CA file"},
      {"https://127.0.0.1:1", kToken, "/nonexistent/ca.pem", "", "load custom CA file"},
      {"https://127.0.0.1:1", kToken, ca, "localhost ", "invalid TLS server name"},
      {"https://127.0.0.1:1/prefix/", kToken, ca, "localhost", ""},
  };
  for (const auto& c : cases) {
    // The empty durations are zero and so take the default time-outs, as does the artifact bound
    // of 0.
    auto r = NewUpdateClientWithConfig(c.url, "agent-1", c.token, c.ca_file, c.server_name, {}, {}, 0);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.url;
  }
  // A bound that is too large is replaced, not refused: 272629761 comes back as 272629760. The
  // empty CA file and server name are valid too.
  auto r = NewUpdateClientWithConfig("https://h", "agent-1", kToken, "", "", {}, {}, kMaxArtifactBytes + 1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->MaxArtifactBytes(), kMaxArtifactBytes);
}

TEST_F(UpdateClientTest, HeartbeatCarriesCredentialAndChecksTheAnswer) {
  fake_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true,"actor":"child","pending_commands":2})"));
  auto ack = client_->PostHeartbeat(ctx_, ValidHeartbeat());
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->pending_commands, 2);
  auto reqs = fake_->RequestsFor(Op::kHeartbeat);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-agent-id"), "agent-1");
  EXPECT_EQ(reqs[0].Header("x-agent-token"), kToken);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // The body must equal the encoded record byte for byte, so the client adds and reorders nothing.
  EXPECT_EQ(reqs[0].body, *Encode(ValidHeartbeat()));

  fake_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, ""));
  // An empty body with status 200 is not a decoding error. It fails later, when the
  // acknowledgement is checked against what was expected.
  EXPECT_EQ(Text(client_->PostHeartbeat(ctx_, ValidHeartbeat()).error()), "runtime heartbeat ACK binding mismatch");
  RuntimeHeartbeatRequest bad = ValidHeartbeat();
  bad.channel = "nightly";
  EXPECT_EQ(Text(client_->PostHeartbeat(ctx_, bad).error()), "invalid runtime heartbeat channel");
  // Three calls but two requests: the one with the bad channel was refused before sending.
  EXPECT_EQ(fake_->Count(Op::kHeartbeat), 2u);
}

TEST_F(UpdateClientTest, BasePathPrefixAndServerNameOverride) {
  // From here on client_ still points at the old fake's address, so this test builds its own
  // clients. Answers have to be scripted again on the new fake.
  fake_.reset();
  fake_ = std::make_unique<fakecontrol::FakeControlPlane>(
      fakecontrol::Options{SharedPki().files.server_cert_file, SharedPki().files.server_key_file, "/api"});
  fake_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true,"actor":"child"})"));
  // A trailing '/' on the base path gives no double slash.
  auto c = Client(fake_->BaseURL() + "/");
  ASSERT_TRUE(c->PostHeartbeat(ctx_, ValidHeartbeat()));
  // The certificate is checked against the configured name ("localhost" is
  // in it), while the connection goes to the URL's address.
  auto named = Client(fake_->BaseURL(), "localhost");
  ASSERT_TRUE(named->PostHeartbeat(ctx_, ValidHeartbeat()));
  auto all = fake_->Requests();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) EXPECT_EQ(r.op, Op::kHeartbeat) << r.path;
  // The name override affects the certificate check only; the Host header keeps the address and
  // port of the URL.
  EXPECT_EQ(all[1].Header("host"), "127.0.0.1:" + std::to_string(fake_->port()));

  auto wrong = Client(fake_->BaseURL(), "other.example");
  auto r = wrong->PostHeartbeat(ctx_, ValidHeartbeat());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransportUnknown)) << r.error().Message();
  // The TLS handshake fails on the name, so no third request arrives. The call still counts as
  // transport unknown, because that class covers each call without an HTTP answer.
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

TEST_F(UpdateClientTest, OnlyTheConfiguredRootsAreTrusted) {
  auto other = testcerts::GenerateTestPki();
  auto files = testcerts::WriteTestPkiFiles(*other);
  // This CA comes from a second, unrelated set and did not sign the fake's certificate, so the
  // handshake must fail before any request, and with it the token, is sent.
  auto c = NewUpdateClientWithConfig(fake_->BaseURL(), "agent-1", kToken, files->ca_file, "", {}, {}, 0);
  ASSERT_TRUE(c);
  auto r = (*c)->PostHeartbeat(ctx_, ValidHeartbeat());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransportUnknown));
  EXPECT_TRUE(r.error().Message().starts_with("transport unknown: Post \"https://127.0.0.1:")) << r.error().Message();
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

TEST_F(UpdateClientTest, StatusMapping) {
  // One character over the limit of 300, so exactly one "x" is cut and "…" takes its place.
  const std::string long_detail = std::string(301, 'x');
  struct Case {
    const char* name;
    Answer answer;
    // Null where the status has no error value of its own and only the text is compared.
    const base::Error* sentinel;
    std::string want;
  };
  // For 409, 410 and 412 the body is dropped: "lease moved" yields plain "conflict". In the
  // read-cap case 5 + 16372 bytes precede the token, so the 16384 bytes read end with its first 7
  // characters, "tok-SEC". Masking the full token would miss that piece, so the expected text
  // shows it must be removed as well.
  const Case cases[] = {
      {"redirect", fakecontrol::Redirect(307, "/commands/7/result"), nullptr, "redirect HTTP 307"},
      {"409", fakecontrol::JSON(409, "lease moved"), &ErrConflict, "conflict"},
      {"410", fakecontrol::JSON(410, ""), &ErrExpired, "expired"},
      {"412", fakecontrol::JSON(412, R"({"error":"stale"})"), &ErrStaleLease, "stale lease"},
      {"blank 500", fakecontrol::JSON(500, " \n\t "), nullptr, "HTTP 500"},
      {"collapsed blanks", fakecontrol::JSON(503, "  upstream \n\n  down\t now "), nullptr,
       "HTTP 503: upstream down now"},
      {"token echoed back", fakecontrol::JSON(401, std::string("bad token ") + kToken + " (" + kToken + ")"), nullptr,
       "HTTP 401: bad token *** (***)"},
      {"long detail", fakecontrol::JSON(400, long_detail), nullptr, "HTTP 400: " + std::string(300, 'x') + "…"},
      {"token cut by the read cap",
       fakecontrol::JSON(500, "short" + std::string(16384 - 5 - 7, ' ') + std::string(kToken) + " tail"), nullptr,
       "HTTP 500: short"},
  };
  for (const auto& c : cases) {
    fake_->PushAnswer(Op::kRenewLease, c.answer);
    auto r = client_->RenewLease(ctx_, ValidLeaseRef(), "renew:7:1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Text(r.error()), c.want) << c.name;
    if (c.sentinel) {
      // SameAs, unlike the Is used for transport errors, asks for the sentinel itself and not an
      // error wrapping it.
      EXPECT_TRUE(r.error().SameAs(*c.sentinel)) << c.name;
    }
  }
  // The redirect target was never asked for.
  EXPECT_EQ(fake_->Count(Op::kResult), 0u);
  // One request per case, so neither the 500 nor the 503 was retried.
  EXPECT_EQ(fake_->Count(Op::kRenewLease), std::size(cases));
  auto renew = fake_->RequestsFor(Op::kRenewLease).front();
  EXPECT_EQ(renew.path, "/commands/7/lease/renew");
  EXPECT_EQ(renew.Header("x-command-lease-epoch"), "1");
  EXPECT_EQ(renew.Header("x-control-credential-generation"), "2");
  EXPECT_EQ(renew.Header("x-release-digest"), Hex64('f'));
}

TEST_F(UpdateClientTest, AnswerAndRequestBounds) {
  Lease lease = ValidLease();
  std::string body = *Encode(lease);
  // The blanks go in just after the opening brace, where JSON allows them. The body grows to
  // exactly 65536 bytes and still decodes to the same lease.
  body.insert(1, std::string(65536 - body.size(), ' '));
  ASSERT_EQ(body.size(), 65536u);
  fake_->PushAnswer(Op::kRenewLease, fakecontrol::JSON(200, body));
  auto ok = client_->RenewLease(ctx_, ValidLeaseRef(), "renew:7:1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, lease);

  // One more leading blank makes 65537 bytes. The JSON is still valid, so size alone causes the
  // refusal.
  fake_->PushAnswer(Op::kRenewLease, fakecontrol::JSON(200, " " + body));
  auto big = client_->RenewLease(ctx_, ValidLeaseRef(), "renew:7:1");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().SameAs(ErrBoundExceeded));

  // An endless answer is cut at the bound too.
  Answer endless = fakecontrol::Generated(10 << 20);
  fake_->PushAnswer(Op::kRenewLease, endless);
  EXPECT_TRUE(client_->RenewLease(ctx_, ValidLeaseRef(), "renew:7:1").error().SameAs(ErrBoundExceeded));

  PhaseReport huge = ValidPhaseReport();
  // The 70000-byte log pushes the encoded report over the 65536-byte request bound, and the count
  // of 0 below shows it was not sent.
  huge.evidence = {{"log", std::string(70000, 'a')}};
  auto r = client_->ReportPhase(ctx_, huge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrBoundExceeded));
  EXPECT_EQ(fake_->Count(Op::kProgress), 0u);
}

TEST_F(UpdateClientTest, ClaimAnswers) {
  ClaimResponse one{true, {ValidClaim()}};
  ClaimResponse two{true, {ValidClaim(), ValidClaim()}};
  ClaimResponse not_ok{false, {ValidClaim()}};
  // A valid claim except for the agent: the client was built for "agent-1" and must not accept
  // work addressed to another.
  Claim foreign = ValidClaim();
  foreign.agent_id = "agent-2";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // An empty command list has its own error value, ErrNoClaim, so a caller can tell "nothing to
  // do" from a bad answer. An empty body counts as not OK, since no "ok" was received.
  const Case cases[] = {
      {"one", *Encode(one), ""},
      {"none", R"({"ok":true,"commands":[]})", "no claim"},
      {"two", *Encode(two), "invalid claim count"},
      {"not ok", *Encode(not_ok), "claim response not OK"},
      {"empty answer", "", "claim response not OK"},
      {"another agent's claim", *Encode(ClaimResponse{true, {foreign}}), "invalid claim"},
      {"not JSON", "<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(200, c.body));
    auto r = client_->ClaimUpdate(ctx_, ValidClaimRequest());
    EXPECT_EQ(r ? "" : Text(r.error()), c.want) << c.name;
    if (c.want == "no claim") {
      EXPECT_TRUE(r.error().SameAs(ErrNoClaim));
    }
  }
  EXPECT_EQ(fake_->RequestsFor(Op::kClaim).front().body, *Encode(ValidClaimRequest()));
}

TEST_F(UpdateClientTest, ReportsHandoffAndTheirPaths) {
  // The body is not JSON and the report still succeeds: for reports the status decides. 200, 202
  // and 204 all pass in this test.
  fake_->SetAnswer(Op::kProgress, fakecontrol::JSON(200, "ignored"));
  fake_->SetAnswer(Op::kSupervisorProgress, fakecontrol::JSON(204, ""));
  fake_->SetAnswer(Op::kResult, fakecontrol::JSON(202, ""));
  fake_->SetAnswer(Op::kReconcile, fakecontrol::JSON(200, ""));
  PhaseReport p = ValidPhaseReport();
  ASSERT_TRUE(client_->ReportPhase(ctx_, p));
  // The actor in the report chooses the endpoint: the same client now reaches the supervisor's
  // progress path instead of the child's.
  p.actor = "supervisor";
  ASSERT_TRUE(client_->ReportPhase(ctx_, p));
  EXPECT_EQ(fake_->RequestsFor(Op::kSupervisorProgress).at(0).Header("x-control-actor"), "supervisor");
  ASSERT_TRUE(client_->ReportTerminal(ctx_, ValidTerminalReport()));
  ASSERT_TRUE(client_->ReconcileTerminal(ctx_, ValidTerminalReport()));
  EXPECT_EQ(fake_->RequestsFor(Op::kReconcile).at(0).path, "/commands/7/reconcile");

  HandoffReceipt receipt = ValidHandoffReceipt();
  // Both fields get known values, so the comparison of the decoded receipt with this one covers
  // them too.
  receipt.execution_deadline = *ParseWireTime("2026-01-02T13:00:00Z");
  receipt.receipt_hash = "h";
  fake_->SetAnswer(Op::kHandoffCommit, fakecontrol::JSON(200, *Encode(receipt)));
  fake_->SetAnswer(Op::kHandoffStatus, fakecontrol::JSON(200, *Encode(receipt)));
  auto committed = client_->CommitHandoff(ctx_, ValidHandoffRequest());
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, receipt);
  auto status = client_->GetHandoffStatus(ctx_, HandoffRef{ValidLeaseRef(), "handoff-7", "fence-2"});
  ASSERT_TRUE(status);
  auto q = fake_->RequestsFor(Op::kHandoffStatus).at(0);
  EXPECT_EQ(q.Header("x-idempotency-key"), "handoff-7");
  EXPECT_EQ(q.Header("x-execution-fence-id"), "fence-2");
  // The status query has no body and therefore no content type. The handoff key and the fence
  // travel in headers.
  EXPECT_EQ(q.Header("content-type"), "");

  auto no_fence = client_->GetHandoffStatus(ctx_, HandoffRef{ValidLeaseRef(), "handoff-7", ""});
  EXPECT_EQ(Text(no_fence.error()), "invalid handoff request");
  // Still 1: the reference with an empty fence was refused before sending.
  EXPECT_EQ(fake_->Count(Op::kHandoffStatus), 1u);
}

// The commit took effect once the status says so: a receipt lost after that
// is an unknown outcome (the caller asks for the handoff's state), never a
// refusal the caller would answer by cancelling the handoff.
TEST_F(UpdateClientTest, ACommitWithoutAReadableReceiptIsUnknown) {
  const std::string good = *Encode(ValidHandoffReceipt());
  Answer cut = fakecontrol::JSON(200, good);
  // The connection drops after 10 body bytes, when the 200 has already arrived. The chunked copy
  // below covers the other way a body's end is marked, since a cut shows itself differently with
  // and without a stated length.
  cut.drop_after = 10;
  Answer cut_chunked = cut;
  cut_chunked.chunked = true;
  struct Case {
    const char* name;
    Answer answer;
    bool unknown;
  };
  // The third row arrives whole but cannot be decoded, because command_id is a string; after a 200
  // that is as unknown as a cut body. With 409 and 500 the control plane did answer with a
  // failure, so those must not look unknown.
  const Case cases[] = {
      {"body cut after the status", cut, true},
      {"chunked body cut", cut_chunked, true},
      {"body not a receipt", fakecontrol::JSON(200, R"({"command_id":"seven"})"), true},
      {"refused", fakecontrol::JSON(409, ""), false},
      {"server error", fakecontrol::JSON(500, "down"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->PushAnswer(Op::kHandoffCommit, c.answer);
    auto r = client_->CommitHandoff(ctx_, ValidHandoffRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(base::Is(r.error(), ErrTransportUnknown), c.unknown) << Text(r.error());
  }
  // One request per case: the client does not send a commit again by itself, even when the outcome
  // is unknown.
  EXPECT_EQ(fake_->Count(Op::kHandoffCommit), std::size(cases));
}

TEST_F(UpdateClientTest, NoAnswerIsTransportUnknown) {
  fake_->SetAnswer(Op::kRenewLease, fakecontrol::Silent());
  // 300 ms keeps the wait for the silent fake short.
  auto quick = Client(fake_->BaseURL(), "", std::chrono::milliseconds(300));
  auto r = quick->RenewLease(ctx_, ValidLeaseRef(), "renew:7:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransportUnknown));
  EXPECT_NE(Text(r.error()).find("Client.Timeout exceeded while awaiting headers"), std::string::npos);

  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, c = cancel] {
    // Waits for the second renewal, the first being the one from `quick`, so the cancel hits a
    // request already in flight and not one still to be sent.
    fake_->WaitForCount(Op::kRenewLease, 2, std::chrono::seconds(5));
    c();
  });
  r = client_->RenewLease(ctx, ValidLeaseRef(), "renew:7:1");
  // The join must come before the ASSERT below. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransportUnknown));
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos) << r.error().Message();

  // A body that stalls after the status is a read failure, not unknown. The
  // time-out leaves room for the status to arrive on a loaded machine.
  Answer stall = fakecontrol::JSON(200, R"({"lease_id":)");
  stall.stall_after_body = true;
  // The pushed answer is used for the next call ahead of the standing silent one.
  fake_->PushAnswer(Op::kRenewLease, stall);
  r = Client(fake_->BaseURL(), "", std::chrono::seconds(2))->RenewLease(ctx_, ValidLeaseRef(), "renew:7:1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrTransportUnknown)) << r.error().Message();

  // The URL is taken while the fake still runs; the client built from it below then finds nobody
  // listening.
  const std::string url = fake_->BaseURL();
  fake_->Stop();
  r = Client(url)->RenewLease(ctx_, ValidLeaseRef(), "renew:7:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransportUnknown));
}

TEST_F(UpdateClientTest, LoopbackIsNeverProxied) {
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "internal.example", 1);
  // The proxy variables are set both while the client is built and again during the call, so
  // reading them at either moment would show. The no_proxy entry names another host, so it cannot
  // be what exempts the loopback address.
  auto c = Client(fake_->BaseURL());
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  fake_->SetAnswer(Op::kHeartbeat, fakecontrol::JSON(200, R"({"ok":true,"actor":"child"})"));
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  auto r = c->PostHeartbeat(ctx_, ValidHeartbeat());
  ::unsetenv("https_proxy");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(UpdateClientTest, HeaderInjectionIsRefusedUnsent) {
  LeaseRef ref = ValidLeaseRef();
  // The line break would end the lease header and start a second token header. The call fails as
  // transport unknown, although the count of 0 shows that nothing was sent.
  ref.lease_id = "lease-1\r\nX-Agent-Token: forged";
  auto r = client_->RenewLease(ctx_, ref, "renew:7:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransportUnknown));
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

class ArtifactTest : public UpdateClientTest {
 protected:
  // Fills in just the size and digest, the two values a download is checked against.
  release::ReleaseDescriptor Descriptor(const std::string& bytes) {
    release::ReleaseDescriptor d;
    d.archive.size = static_cast<int64_t>(bytes.size());
    d.archive.sha256 = SHA256Hex(bytes);
    return d;
  }
};

TEST_F(ArtifactTest, LengthAndDigestChecks) {
  const std::string art(100000, 'z');
  const auto desc = Descriptor(art);
  Answer chunked = fakecontrol::Bytes(art);
  chunked.chunked = true;
  // Without a stated length the extra byte can be noticed only by counting while reading.
  Answer chunked_plus = fakecontrol::Bytes(art + "!");
  chunked_plus.chunked = true;
  std::string tampered = art;
  // Changes one byte and keeps the length, so the size checks pass and only the digest can tell.
  tampered[500] = 'y';
  Answer dropped = fakecontrol::Bytes(art);
  // A connection lost after 4096 bytes must surface as a read error, not as a size mismatch.
  dropped.drop_after = 4096;
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    bool transport_unknown = false;
  };
  const Case cases[] = {
      {"exact with length", fakecontrol::Bytes(art), ""},
      {"exact without length", chunked, ""},
      {"one byte more, no length", chunked_plus, "artifact size mismatch"},
      {"stated length differs", fakecontrol::Bytes(art + "!"), "artifact content-length mismatch"},
      {"short, no length",
       [&] {
         Answer a = fakecontrol::Bytes(art.substr(1));
         a.chunked = true;
         return a;
       }(),
       "artifact size mismatch"},
      {"other bytes", fakecontrol::Bytes(tampered), "artifact SHA-256 mismatch"},
      {"dropped mid-body", dropped, "unexpected EOF"},
      {"refused", fakecontrol::JSON(410, ""), "expired"},
  };
  for (const auto& c : cases) {
    fake_->PushAnswer(Op::kArtifact, c.answer);
    StringWriter w;
    auto r = client_->DownloadArtifact(ctx_, ValidLeaseRef(), desc, w);
    EXPECT_EQ(r ? "" : Text(r.error()), c.want) << c.name;
    if (r) {
      EXPECT_EQ(w.data, art) << c.name;
      EXPECT_EQ(r->size, 100000);
      EXPECT_EQ(r->sha256, desc.archive.sha256);
      EXPECT_EQ(r->command_id, 7);
      EXPECT_EQ(r->release_id, 12);
    }
    if (c.want == "artifact content-length mismatch") {
      // The stated length is compared before the body is passed on, so the writer has received
      // nothing.
      EXPECT_EQ(w.data, "") << c.name;
    }
    if (c.want == "artifact size mismatch" && c.answer.body.size() > art.size()) {
      // Reading stops one byte past the expected size: 100001 bytes reach the writer, enough to
      // prove the excess. A writer may thus hold data although the download failed. The size
      // condition above leaves out the short case, which has the same error text.
      EXPECT_EQ(w.data.size(), art.size() + 1) << c.name;
    }
  }
  auto req = fake_->RequestsFor(Op::kArtifact).at(0);
  EXPECT_EQ(req.Header("x-command-id"), "7");
  EXPECT_EQ(req.Header("x-agent-token"), kToken);
}

TEST_F(ArtifactTest, BoundsAndWriterFailure) {
  // A default descriptor has size 0, just below the smallest size allowed.
  release::ReleaseDescriptor zero;
  StringWriter w;
  auto r = client_->DownloadArtifact(ctx_, ValidLeaseRef(), zero, w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBoundExceeded));
  EXPECT_EQ(r.error().Message(), "bound exceeded: artifact size");
  release::ReleaseDescriptor huge;
  huge.archive.size = kMaxArtifactBytes + 1;
  EXPECT_TRUE(base::Is(client_->DownloadArtifact(ctx_, ValidLeaseRef(), huge, w).error(), ErrBoundExceeded));
  EXPECT_EQ(fake_->Count(Op::kArtifact), 0u);

  const std::string art(300000, 'q');
  fake_->PushAnswer(Op::kArtifact, fakecontrol::Bytes(art));
  // The writer is still empty, as both earlier calls were refused unsent. Its own error must come
  // back unchanged, without a transport prefix.
  w.fail_after = 1000;
  r = client_->DownloadArtifact(ctx_, ValidLeaseRef(), Descriptor(art), w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
}

class DescriptorTest : public UpdateClientTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since it creates the fake and the client the tests use.
    UpdateClientTest::SetUp();
    key_ = releasekit::KeyFromLabel("control-release");
    // The key that signs the package is also the active key of the policy, so the untouched
    // envelope verifies.
    policy_ = *release::ParseTrustPolicy(releasekit::PolicyDocument(5, {{key_, "active"}}).dump());
    releasekit::PackageSpec package;
    package.key = key_;
    pkg_ = releasekit::BuildPackage(package);
  }
  DescriptorEnvelope Envelope(const std::string& doc, const std::string& sig) {
    // Command 7, release 12 and the "f" digest match ValidLeaseRef(), and the descriptor digest is
    // computed from `doc`, so an envelope built here passes the binding and digest checks. Base64
    // is the URL form without padding, since padding is refused.
    return DescriptorEnvelope{std::string(kDescriptorEnvelopeSchema),     7,  12, Hex64('f'), SHA256Hex(doc),
                              base::Base64Encode(doc, base::kURL, false), sig};
  }
  releasekit::KeyPair key_;
  release::TrustPolicy policy_;
  releasekit::Package pkg_;
};

TEST_F(DescriptorTest, VerifiesBindingEncodingCanonicalFormAndSignature) {
  const std::string doc = pkg_.descriptor, sig = pkg_.descriptor_sig;
  DescriptorEnvelope good = Envelope(doc, sig);
  fake_->PushAnswer(Op::kDescriptor, fakecontrol::JSON(200, *Encode(good)));
  auto b = client_->FetchDescriptor(ctx_, ValidLeaseRef(), policy_);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->descriptor_bytes, doc);
  EXPECT_EQ(b->signature, sig);
  EXPECT_EQ(b->verified.descriptor.version, "1.4.0");

  std::string spaced = doc;
  // Same JSON value, different bytes: a blank after the first comma.
  spaced.insert(spaced.find(',') + 1, " ");
  // 32767 letters plus two quotes make 32769 bytes, one more than 32768.
  std::string big = "\"" + std::string(32767, 'a') + "\"";
  std::string other_sig = *releasekit::SignDocument(releasekit::KeyFromLabel("stranger"), "x", doc);
  struct Case {
    const char* name;
    std::function<void(DescriptorEnvelope&)> edit;
    const char* want;
  };
  // Each row breaks one thing, and the expected text shows which check catches it. The oversized
  // descriptor keeps the old digest yet fails as an encoding error, so size is checked before the
  // digest. A final "B" sets the lowest bit of the last Base64 character, which carries no data
  // there, so a second spelling of the same signature is refused.
  const Case cases[] = {
      {"other command", [](auto& e) { e.command_id = 8; }, "descriptor envelope binding mismatch"},
      {"other release digest", [](auto& e) { e.release_digest = Hex64('0'); }, "descriptor envelope binding mismatch"},
      {"schema", [](auto& e) { e.schema = "v2"; }, "descriptor envelope binding mismatch"},
      {"signature ends with =", [](auto& e) { e.signature_b64url.back() = '='; }, "invalid signature"},
      {"signature with padding", [](auto& e) { e.signature_b64url += "=="; }, "invalid signature"},
      {"signature unused bits", [](auto& e) { e.signature_b64url.back() = 'B'; }, "invalid signature"},
      {"descriptor of 32769 bytes", [&](auto& e) { e.descriptor_b64url = base::Base64Encode(big, base::kURL, false); },
       "invalid descriptor encoding"},
      {"padded descriptor", [](auto& e) { e.descriptor_b64url += "="; }, "invalid descriptor encoding"},
      {"blank between members",
       [&](auto& e) {
         e.descriptor_b64url = base::Base64Encode(spaced, base::kURL, false);
         // The digest is updated to fit the changed bytes; otherwise a digest mismatch could hide
         // the canonical-form check.
         e.descriptor_digest = SHA256Hex(spaced);
       },
       "descriptor is not canonical"},
      {"digest of other bytes", [](auto& e) { e.descriptor_digest = Hex64('1'); }, "descriptor digest mismatch"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy so that edits do not add up across rows.
    DescriptorEnvelope e = good;
    c.edit(e);
    fake_->PushAnswer(Op::kDescriptor, fakecontrol::JSON(200, *Encode(e)));
    auto r = client_->FetchDescriptor(ctx_, ValidLeaseRef(), policy_);
    EXPECT_EQ(r ? "" : Text(r.error()), c.want) << c.name;
  }
  // Everything here is consistent except the signer, whose key is not in the policy, so the
  // refusal has to come from the signature check.
  fake_->PushAnswer(Op::kDescriptor, fakecontrol::JSON(200, *Encode(Envelope(doc, other_sig))));
  EXPECT_FALSE(client_->FetchDescriptor(ctx_, ValidLeaseRef(), policy_));
}

}  // namespace update_client_test
}  // namespace
}  // namespace agentx::control
