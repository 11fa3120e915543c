/*
 * Exercises the enrolment client over real TLS against an in-process fake control plane whose
 * answers each test scripts. Config supplies a valid binding, EnrollmentPlane supplies answers
 * that echo it, and a test alters one side to reach a single refusal. SharedPki links them: the
 * server presents its certificate and the client is given the matching CA file. The last test puts
 * the client into a Migrator with a stub platform and a real journal, and follows a commit and a
 * rollback. Exact messages and recorded requests are compared throughout.
 */
#include "agentx/installer/enroller.h"

#include "agentx/installer/journal.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/installer/installer_test_util.h"
#include "agentx/installer/snapshot_test_util.h"
#include "base/json.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"

namespace agentx::installer {
namespace {
namespace enroller_test {

using fakecontrol::Answer;
using fakecontrol::Op;
using ::testing::HasSubstr;

// Different letters and lengths make a mixed-up token visible; the child token has exactly the
// minimum of 32 bytes.
const std::string kLegacyToken = std::string(40, 'L');
const std::string kChildToken = std::string(32, 'c');
const std::string kSupervisorToken = std::string(48, 's');
// Lower-case hex, as the digest check requires.
const std::string kDigest = std::string(64, 'd');

struct Pki {
  testcerts::TestPki pki;
  testcerts::TestPkiFiles files;
};
// Built at first use and kept until the process ends, so the plane's certificate and the CA file
// in Config come from one PKI.
Pki& SharedPki() {
  static Pki p = [] {
    auto pki = testcerts::GenerateTestPki();
    auto files = testcerts::WriteTestPkiFiles(*pki);
    return Pki{*pki, std::move(*files)};
  }();
  return p;
}

// The control plane's enrolment endpoints, scripted per test.
class EnrollmentPlane {
 public:
  explicit EnrollmentPlane(std::string prefix = "")
      : fake_(fakecontrol::Options{SharedPki().files.server_cert_file, SharedPki().files.server_key_file,
                                   std::move(prefix)}) {
    // The enrolment paths arrive under the unknown operation, so one handler serves them all from
    // the table.
    fake_.SetHandler(Op::kUnknown, [this](const fakecontrol::Request& r) -> Answer {
      // The client blocks the test's thread while the handler runs in another, so the table needs
      // the lock here and in Set.
      std::lock_guard lock(mu_);
      const std::string key = r.method + " " + r.path;
      // Keys look like "POST /enrollment". A path that was not scripted gets 404, which the client
      // reports as "enrollment HTTP 404".
      auto it = answers_.find(key);
      return it == answers_.end() ? fakecontrol::JSON(404, "{}") : it->second;
    });
  }
  // Replaces an earlier answer for the same key; it is then given to every later request until
  // replaced again.
  void Set(const std::string& method_path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[method_path] = std::move(a);
  }
  // Echoes agent-1, svc.1 and release 7 from Config; any other value would fail the client's
  // binding check.
  void Enrolled(int64_t generation = 3) {
    Set("POST /enrollment",
        fakecontrol::JSON(201, fmt::format(R"({{"agent_id":"agent-1","service_id":"svc.1","credential_state":)"
                                           R"("provisional","credential_generation":{},"token_slot":"current",)"
                                           R"("child_token":"{}","supervisor_token":"{}","release_id":7}})",
                                           generation, kChildToken, kSupervisorToken)));
  }
  // The generation is fixed when scripted and does not follow the request, which lets a test
  // provoke a mismatch.
  void Revoked(int64_t generation) {
    Set("DELETE /enrollment", fakecontrol::JSON(200, fmt::format(R"({{"agent_id":"agent-1","credential_state":)"
                                                                 R"("revoked","credential_generation":{}}})",
                                                                 generation)));
  }
  fakecontrol::FakeControlPlane& fake() { return fake_; }

 private:
  fakecontrol::FakeControlPlane fake_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

// A configuration that passes every construction check; tests change a single member from here.
HTTPEnrollerConfig Config(const std::string& url) {
  HTTPEnrollerConfig c;
  c.base_url = url;
  c.agent_id = "agent-1";
  c.service_id = "svc.1";
  c.legacy_token = kLegacyToken;
  c.os = "linux";
  c.arch = "amd64";
  c.release_id = 7;
  c.child_digest = kDigest;
  c.ca_file = SharedPki().files.ca_file;
  c.request_timeout = std::chrono::seconds(5);
  return c;
}

std::string Err(const base::Status& s) { return s ? "ok" : s.error().Message(); }

// Each case applies one change to a valid configuration, so the message belongs to that change
// alone.
TEST(HTTPEnrollerTest, ConstructionChecks) {
  testutil::ScratchDir d;
  // The two files fail at different steps: the empty one at the file check, the other only when no
  // certificate is found in it.
  testutil::WriteFile(d / "empty.pem", "", 0644);
  testutil::WriteFile(d / "junk.pem", "not a certificate\n", 0644);
  struct Case {
    // A std::function because some cases capture the scratch directory.
    std::function<void(HTTPEnrollerConfig&)> change;
    const char* message;  // nullptr: built
  };
  // Limits are tried on both sides: tokens of 31 and 513 bytes fail, 32 and 512 pass. The tokens
  // with a newline, a space or U+00A0 have an allowed length, so the character rule alone refuses
  // them. An upper-case scheme passes, while an upper-case digest does not.
  const Case cases[] = {
      {[](HTTPEnrollerConfig&) {}, nullptr},
      {[](HTTPEnrollerConfig& c) { c.base_url = "HTTPS://127.0.0.1:1/api/"; }, nullptr},
      {[](HTTPEnrollerConfig& c) { c.base_url = "http://127.0.0.1:1"; }, "invalid enrollment control URL"},
      {[](HTTPEnrollerConfig& c) { c.base_url = "https://u:p@127.0.0.1:1"; }, "invalid enrollment control URL"},
      {[](HTTPEnrollerConfig& c) { c.base_url = "https://127.0.0.1:1/?x=1"; }, "invalid enrollment control URL"},
      {[](HTTPEnrollerConfig& c) { c.base_url = "https://127.0.0.1:1/#f"; }, "invalid enrollment control URL"},
      {[](HTTPEnrollerConfig& c) { c.base_url = "https:///path"; }, "invalid enrollment control URL"},
      {[](HTTPEnrollerConfig& c) { c.legacy_token = std::string(31, 'x'); }, "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.legacy_token = std::string(513, 'x'); }, "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.legacy_token = std::string(32, 'x'); }, nullptr},
      {[](HTTPEnrollerConfig& c) { c.legacy_token = std::string(512, 'x'); }, nullptr},
      {[](HTTPEnrollerConfig& c) { c.legacy_token = std::string(40, 'x') + "\n"; }, "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.legacy_token = std::string(20, 'x') + " " + std::string(20, 'x'); },
       "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.legacy_token = std::string(20, 'x') + "\u00A0" + std::string(20, 'x'); },
       "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.os = "darwin"; }, "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.release_id = 0; }, "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.child_digest = std::string(64, 'D'); }, "invalid enrollment binding"},
      {[](HTTPEnrollerConfig& c) { c.ca_file = "ca.pem"; }, "enrollment CA path must be absolute"},
      {[](HTTPEnrollerConfig& c) { c.request_timeout = std::chrono::seconds(0); }, nullptr},
      {[](HTTPEnrollerConfig& c) { c.request_timeout = std::chrono::seconds(61); }, "invalid enrollment timeout"},
      {[](HTTPEnrollerConfig& c) { c.request_timeout = std::chrono::milliseconds(500); }, "invalid enrollment timeout"},
      {[&](HTTPEnrollerConfig& c) { c.ca_file = d / "missing.pem"; }, "unsafe enrollment CA file"},
      {[&](HTTPEnrollerConfig& c) { c.ca_file = d / "empty.pem"; }, "unsafe enrollment CA file"},
      {[&](HTTPEnrollerConfig& c) { c.ca_file = d / "junk.pem"; }, "load enrollment CA file"},
      {[](HTTPEnrollerConfig& c) { c.tls_server_name = " localhost"; }, "invalid enrollment TLS server name"},
  };
  for (const Case& c : cases) {
    // Nothing needs to listen on this port, as construction opens no connection.
    HTTPEnrollerConfig cfg = Config("https://127.0.0.1:1");
    c.change(cfg);
    auto e = NewHTTPEnroller(cfg);
    if (c.message == nullptr) {
      EXPECT_TRUE(e) << e.error().Message();
    } else {
      ASSERT_FALSE(e) << c.message;
      EXPECT_EQ(e.error().Message(), c.message);
      // No message may quote the token.
      EXPECT_EQ(e.error().Message().find(kLegacyToken), std::string::npos);
    }
  }
}

TEST(HTTPEnrollerTest, EnrollSendsTheBindingAndReturnsTheEnvelope) {
  EnrollmentPlane plane("/api");
  plane.Enrolled(3);
  // The added slash must vanish: the server still sees "/enrollment" below its prefix.
  auto e = *NewHTTPEnroller(Config(plane.fake().BaseURL() + "/"));
  const base::Context ctx;
  // 4096 bytes is the longest nonce allowed.
  EnrollOutcome got = e->Enroll(ctx, std::string(4096, 'n'), kDigest);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.credential.id, "agent-1");
  EXPECT_EQ(got.credential.generation, 3);
  // One compact JSON object holds both tokens; the comparison also fixes the member order.
  EXPECT_EQ(got.credential.token,
            R"({"child_token":")" + kChildToken + R"(","supervisor_token":")" + kSupervisorToken + R"("})");
  auto reqs = plane.fake().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/enrollment");
  EXPECT_EQ(reqs[0].Header("x-agent-id"), "agent-1");
  EXPECT_EQ(reqs[0].Header("x-agent-token"), kLegacyToken);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // Compares the body as bytes, so the order of its members is checked too.
  EXPECT_EQ(reqs[0].body, R"({"service_id":"svc.1","os":"linux","arch":"amd64","nonce":")" + std::string(4096, 'n') +
                              R"(","child_digest":")" + kDigest + R"(","release_id":7})");
}

TEST(HTTPEnrollerTest, EnrollRefusals) {
  EnrollmentPlane plane;
  auto e = *NewHTTPEnroller(Config(plane.fake().BaseURL()));
  const base::Context ctx;
  // One byte too long, empty, a tab inside, a leading space: each breaks one rule of the nonce.
  for (const std::string& nonce : {std::string(4097, 'n'), std::string(), std::string("a\tb"), std::string(" a")}) {
    EXPECT_EQ(e->Enroll(ctx, nonce, kDigest).error->Message(), "invalid enrollment request");
  }
  EXPECT_EQ(e->Enroll(ctx, "n", std::string(64, 'e')).error->Message(), "invalid enrollment request");
  // The refusals above happened before anything was sent.
  EXPECT_EQ(plane.fake().Requests().size(), 0u);

  // The accepted answer from which the faulty ones are derived.
  const std::string good = fmt::format(
      R"({{"agent_id":"agent-1","service_id":"svc.1","credential_state":"provisional","credential_generation":3,)"
      R"("token_slot":"current","child_token":"{}","supervisor_token":"{}","release_id":7}})",
      kChildToken, kSupervisorToken);
  // Changes the first occurrence only. The searched text must be present, or replace throws
  // std::out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    Answer answer;
    const char* message;
  };
  // Trailing spaces keep the JSON valid, so size alone decides: 65536 bytes pass and 65537 fail.
  std::string padded = good;
  padded.resize(65536, ' ');
  std::string over = good;
  over.resize(65537, ' ');
  // The order of the client's checks shows in the messages: status first, so a valid body with 200
  // fails and the broken body with 500 is not parsed; then size, then strict decoding, which
  // refuses an extra member or a second document; the binding comes last.
  const Case cases[] = {
      {fakecontrol::JSON(201, padded), nullptr},
      {fakecontrol::JSON(201, over), "invalid enrollment response"},
      {fakecontrol::JSON(200, good), "enrollment HTTP 200"},
      {fakecontrol::Redirect(302, "/elsewhere"), "enrollment HTTP 302"},
      {fakecontrol::JSON(500, "broken"), "enrollment HTTP 500"},
      {fakecontrol::JSON(201, ""), "invalid enrollment response"},
      {fakecontrol::JSON(201, replace("\"release_id\":7", "\"release_id\":7,\"extra\":1")),
       "decode enrollment response"},
      {fakecontrol::JSON(201, good + good), "decode enrollment response"},
      {fakecontrol::JSON(201, "[]"), "decode enrollment response"},
      {fakecontrol::JSON(201, replace("\"current\"", "\"next\"")), "invalid enrollment response binding"},
      {fakecontrol::JSON(201, replace("\"credential_generation\":3", "\"credential_generation\":0")),
       "invalid enrollment response binding"},
      {fakecontrol::JSON(201, replace("\"release_id\":7", "\"release_id\":8")), "invalid enrollment response binding"},
      {fakecontrol::JSON(201, replace("\"agent_id\":\"agent-1\"", "\"agent_id\":\"agent-2\"")),
       "invalid enrollment response binding"},
      {fakecontrol::JSON(201, replace(kChildToken, "short")), "invalid enrollment response binding"},
  };
  for (const Case& c : cases) {
    plane.Set("POST /enrollment", c.answer);
    // The same enroller serves all cases, so a failed call must leave nothing behind that disturbs
    // the next.
    EnrollOutcome got = e->Enroll(ctx, "nonce", kDigest);
    if (c.message == nullptr) {
      EXPECT_FALSE(got.error) << got.error->Message();
    } else {
      ASSERT_TRUE(got.error) << c.message;
      EXPECT_EQ(got.error->Message(), c.message);
    }
  }
  // A redirect is answered once and never followed.
  EXPECT_EQ(plane.fake().Requests().size(), std::size(cases));
}

TEST(HTTPEnrollerTest, ReconcileAndRevoke) {
  EnrollmentPlane plane;
  auto e = *NewHTTPEnroller(Config(plane.fake().BaseURL()));
  const base::Context ctx;
  // Scripts a reconcile answer that fits the binding, apart from the state, generation or digest
  // passed in.
  auto answer = [&](const std::string& state, int gen, const std::string& digest = kDigest) {
    plane.Set("POST /enrollment/reconcile",
              fakecontrol::JSON(200, fmt::format(R"({{"agent_id":"agent-1","service_id":"svc.1",)"
                                                 R"("credential_state":"{}","credential_generation":{},)"
                                                 R"("release_id":7,"child_digest":"{}"}})",
                                                 state, gen, digest)));
  };
  answer("none", 0);
  auto got = e->Reconcile(ctx);
  ASSERT_TRUE(got);
  // "No credential" is a success with an empty result, not an error.
  EXPECT_TRUE(got->id.empty() && got->generation == 0 && got->token.empty());
  // A revoked credential is still reported with its generation.
  answer("revoked", 3);
  got = e->Reconcile(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "agent-1");
  EXPECT_EQ(got->generation, 3);
  // State and generation have to agree: a provisional credential needs a positive generation, and
  // "none" needs 0.
  answer("provisional", 0);
  EXPECT_EQ(e->Reconcile(ctx).error().Message(), "invalid enrollment reconciliation binding");
  answer("none", 5);
  EXPECT_EQ(e->Reconcile(ctx).error().Message(), "invalid enrollment reconciliation binding");
  // The digest differs from the configured one, so the answer describes another child.
  answer("provisional", 2, std::string(64, 'e'));
  EXPECT_EQ(e->Reconcile(ctx).error().Message(), "invalid enrollment reconciliation binding");
  answer("pending", 2);
  EXPECT_EQ(e->Reconcile(ctx).error().Message(), "unsafe enrollment reconciliation state");
  // 201 is right for Enroll but not here, and the status is refused before the body is looked at.
  plane.Set("POST /enrollment/reconcile", fakecontrol::JSON(201, "{}"));
  EXPECT_EQ(e->Reconcile(ctx).error().Message(), "enrollment HTTP 201");

  plane.Revoked(4);
  EXPECT_EQ(Err(e->Revoke(ctx, "agent-1", 4)), "ok");
  auto del = plane.fake().Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  // The revocation sends its generation in the body of the DELETE request.
  EXPECT_EQ(del.body, R"({"service_id":"svc.1","credential_generation":4})");
  // The plane still answers with generation 4, so a request for 5 is not taken as confirmed.
  EXPECT_EQ(Err(e->Revoke(ctx, "agent-1", 5)), "invalid provisional revocation response binding");
  // A foreign id, and below a generation of 0, are refused by the client's own argument check.
  EXPECT_EQ(Err(e->Revoke(ctx, "agent-2", 4)), "invalid provisional credential revocation");
  EXPECT_EQ(Err(e->Revoke(ctx, "agent-1", 0)), "invalid provisional credential revocation");
}

TEST(HTTPEnrollerTest, TransportRules) {
  EnrollmentPlane plane;
  plane.Enrolled();
  const base::Context ctx;
  // Another CA: the server's certificate does not chain to it.
  auto other = testcerts::GenerateTestPki();
  auto other_files = testcerts::WriteTestPkiFiles(*other);
  HTTPEnrollerConfig cfg = Config(plane.fake().BaseURL());
  cfg.ca_file = other_files->ca_file;
  // The failed handshake yields no HTTP status, hence the general transport message.
  EXPECT_EQ((*NewHTTPEnroller(cfg))->Enroll(ctx, "n", kDigest).error->Message(), "enrollment transport failed");
  // A server name other than the URL's host is what the certificate is checked against.
  cfg = Config(plane.fake().BaseURL());
  // The connection still goes to the URL's address; only the name checked in the certificate
  // changes.
  cfg.tls_server_name = "localhost";
  EXPECT_FALSE((*NewHTTPEnroller(cfg))->Enroll(ctx, "n", kDigest).error);
  // The connection goes to the same server, but its certificate does not carry this name.
  cfg.tls_server_name = "wrong.example";
  EXPECT_EQ((*NewHTTPEnroller(cfg))->Enroll(ctx, "n", kDigest).error->Message(), "enrollment transport failed");
  // A cancelled context ends the call.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call starts, so the progress callback stops the transfer before a status
  // arrives.
  cancel();
  EXPECT_EQ((*NewHTTPEnroller(Config(plane.fake().BaseURL())))->Enroll(cancelled, "n", kDigest).error->Message(),
            "enrollment transport failed");
  // A closed loopback port.
  plane.fake().Stop();
  EXPECT_EQ((*NewHTTPEnroller(Config(plane.fake().BaseURL())))->Enroll(ctx, "n", kDigest).error->Message(),
            "enrollment transport failed");
}

// The migrator with the real enrolment client against the control plane.
class StubPlatform : public Platform {
 public:
  // Chooses the outcome: false makes Health fail, which sends the migration into its rollback.
  bool healthy = true;
  // The credential text last handed to SwitchService, kept for the test to inspect.
  std::string token;
  base::Status CleanupCandidate(const base::Context&) override { return base::Ok(); }
  base::Status Commit(const base::Context&) override { return base::Ok(); }
  base::Status Health(const base::Context&) override {
    // This text must come out of Migrate unchanged after the rollback.
    return healthy ? base::Ok() : base::Status(base::Fail(base::NewError("supervisor not ready")));
  }
  base::Result<LegacySnapshot> InspectLegacy(const base::Context&) override { return test::Snapshot(); }
  base::Status InstallFiles(const base::Context&, const control::ReleaseRef&) override { return base::Ok(); }
  base::Status InstallSupervisor(const base::Context&) override { return base::Ok(); }
  base::Status LegacyHealth(const base::Context&) override { return base::Ok(); }
  base::Status RestoreLegacy(const base::Context&, const LegacySnapshot&) override { return base::Ok(); }
  base::Status SwitchService(const base::Context&, const control::ReleaseRef&,
                             const ProvisionalCredential& c) override {
    token = c.token;
    return base::Ok();
  }
};

// Release 7, linux, amd64 and kDigest agree with Config, as the client binds its requests to them.
// The other digests use different letters so that none equals another.
control::ReleaseRef Release() {
  control::ReleaseRef r;
  r.release_id = 7;
  r.version = "1.2.3";
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.target_digest = std::string(64, 'a');
  r.descriptor_digest = std::string(64, 'b');
  r.manifest_digest = std::string(64, 'c');
  r.child_digest = kDigest;
  r.signing_key_id = std::string(64, 'e');
  r.state_write_version = r.state_read_min = r.state_read_max = 1;
  return r;
}

// Runs the same migration twice, with the health result as the only difference.
TEST(MigratorWithEnrollerTest, ForwardPathAndRevocationOnRollback) {
  for (bool healthy : {true, false}) {
    // A new directory, plane and journal for each round, so the second does not find the first
    // one's committed state.
    testutil::ScratchDir d;
    EnrollmentPlane plane;
    plane.Enrolled(6);
    // The same generation as in the enrolment, because Revoke accepts no other; the healthy round
    // does not use this answer.
    plane.Revoked(6);
    const std::string key = test::SigningKey(11);
    // The journal is given the key's bytes from 32 on, while the migrator gets the whole key.
    auto journal = *OpenJournal(d / "instance", "svc.1", key.substr(32));
    auto platform = std::make_shared<StubPlatform>();
    platform->healthy = healthy;
    auto enroller = *NewHTTPEnroller(Config(plane.fake().BaseURL()));
    auto m = *Migrator::New({"agent-1", "svc.1", journal, key, platform, enroller, Release(), {}});
    std::istringstream nonce("protected-nonce");
    const base::Context ctx;
    // The release and digest match those in Release() and in the enroller's configuration.
    auto st = m->Migrate(&ctx, &nonce, 7, kDigest);
    // Holds in both rounds: the service is switched with the new credential before its health is
    // asked for.
    EXPECT_THAT(platform->token, HasSubstr(kSupervisorToken));
    if (healthy) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(journal->Current()->phase, phase::kCommitted);
      // The generation from the control plane's answer has reached the journal.
      EXPECT_EQ(journal->Current()->credential->generation, 6);
    } else {
      ASSERT_FALSE(st);
      // The caller learns why the migration failed, even though the rollback itself succeeded.
      EXPECT_EQ(st.error().Message(), "supervisor not ready");
      EXPECT_EQ(journal->Current()->phase, phase::kRolledBack);
      auto reqs = plane.fake().Requests();
      // One enrolment and one revocation, in this order, with no retries between them.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "DELETE /enrollment");
    }
  }
}

}  // namespace enroller_test
}  // namespace
}  // namespace agentx::installer
