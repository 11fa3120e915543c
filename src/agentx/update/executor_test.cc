/*
 * Runs a real ChildExecutor, with a real outbox and handoff writer on a temporary directory,
 * against a fake control plane; the relay's quiesce and, but for one test, the supervisor are
 * small in-process fakes. The fixture sets standing answers for one good update of command 7, and
 * a test then bends the claim, an answer or a fake before it calls Executor() and
 * ExecuteAvailable. The outcome is checked from several sides: disposition, requests the control
 * plane received, outbox records, inbox files and calls at the supervisor. Table tests swap in a
 * fresh directory for each row but keep the same control plane, so its request log grows from row
 * to row.
 */
#include "agentx/update/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agentx/control/errors.h"
#include "agentx/update/inbox_check.h"
#include "agentx/update/inbox_fixture.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/fakesupervisor/fake_supervisor.h"

namespace agentx::update {
namespace {

using namespace testing;  // NOLINT
using fakecontrol::Op;
namespace fs = std::filesystem;

// The server takes its certificate and key from files, and the client takes the matching CA file
// from the same set.
struct Pki {
  testcerts::TestPki pki;
  testcerts::TestPkiFiles files;
};
// The function-local static is filled on the first call and then shared, so each fixture can start
// its own server without generating certificates again.
Pki& SharedPki() {
  static Pki p = [] {
    auto pki = testcerts::GenerateTestPki();
    auto files = testcerts::WriteTestPkiFiles(*pki);
    return Pki{*pki, std::move(*files)};
  }();
  return p;
}

// The answer is fixed when the ticket is made: changing FakeQuiescer::nonzero afterwards has no
// effect on a ticket already handed out.
class FakeTicket : public QuiesceTicket {
 public:
  explicit FakeTicket(bool zero) : zero_(zero) {}
  base::Status ValidateZero() const override {
    return zero_ ? base::Ok() : base::Fail(base::NewError("quiesce snapshot not zero"));
  }

 private:
  bool zero_;
};

// Counts quiesces and resumes; a resume needs the ticket it handed out.
class FakeQuiescer : public Quiescer {
 public:
  // A failed begin still returns a non-null handle, but with no ticket in it, and leaves held as
  // it was. The attempt is counted in begins either way.
  std::pair<QuiesceHandlePtr, base::Status> BeginQuiesce(const base::Context&, std::string_view reason) override {
    std::lock_guard lk(mu);
    ++begins;
    last_reason = reason;
    auto h = std::make_shared<QuiesceTicketHandle>();
    if (fail_begin) return {h, base::Fail(base::NewError("quiesce already active"))};
    h->ticket = std::make_shared<FakeTicket>(!nonzero);
    held = h->ticket;
    return {h, base::Ok()};
  }
  // Tickets are compared by pointer, so an equal-looking ticket from an earlier quiesce is
  // refused. Success clears held, hence a second resume with the same handle fails with the
  // binding mismatch. resume_calls counts attempts, resumes counts successes.
  base::Status ResumeAfterFreshReady(const base::Context&, const QuiesceHandlePtr& h) override {
    std::lock_guard lk(mu);
    ++resume_calls;
    if (!h || !h->ticket) return base::Fail(base::NewError("invalid runtime quiesce ticket"));
    if (h->ticket != held) return base::Fail(base::NewError("runtime quiesce ticket binding mismatch"));
    held.reset();
    ++resumes;
    return base::Ok();
  }
  // True from a successful begin until a successful resume; a refused resume leaves the quiesce in
  // force.
  bool InForce() {
    std::lock_guard lk(mu);
    return held != nullptr;
  }

  std::mutex mu;
  int begins = 0, resumes = 0, resume_calls = 0;
  bool fail_begin = false, nonzero = false;
  std::string last_reason;
  std::shared_ptr<QuiesceTicket> held;
};

// The supervisor's handoff operations, in process.
class FakeBootstrap : public BootstrapHandoff {
 public:
  // Calls are logged as plain text, such as "cancel 7 fence-7", so that a table row can name the
  // last call it expects as one string.
  base::Status CancelHandoff(const base::Context&, int64_t id, std::string_view fence) override {
    calls.push_back(fmt::format("cancel {} {}", id, fence));
    return base::Ok();
  }
  base::Status MarkHandoffUnknown(const base::Context&, int64_t id, std::string_view fence) override {
    calls.push_back(fmt::format("unknown {} {}", id, fence));
    return base::Ok();
  }
  // The call is logged before the error is returned, so a refused prepare still shows up as
  // "prepare 7 lease-1 1".
  base::Result<std::string> PrepareHandoff(const base::Context&, const PrepareHandoffRequest& r) override {
    calls.push_back(fmt::format("prepare {} {} {}", r.command_id, r.lease_id, r.epoch));
    if (prepare_error) return base::Fail(*prepare_error);
    return fence;
  }
  std::vector<std::string> calls;
  // QueriedHandoff names the same fence, so the two must be changed together.
  std::string fence = "fence-7";
  std::optional<base::Error> prepare_error;
};

// Gives a UTC time relative to now, with a negative offset for the past. UTC matters for leases:
// the refusal table has a row where an expiry written with another offset is turned down.
control::WireTime In(std::chrono::seconds s) {
  return control::WireTime::UTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now() + s));
}

class ExecutorTest : public ::testing::Test {
 public:
  // The server must be up before the client is made, because the client needs its base URL. The
  // five-second argument is the request time-out that the lost-commit test waits out.
  void SetUp() override {
    fake_ = std::make_unique<fakecontrol::FakeControlPlane>(
        fakecontrol::Options{SharedPki().files.server_cert_file, SharedPki().files.server_key_file, ""});
    ASSERT_TRUE(fake_->ok());
    auto c = control::NewUpdateClientWithConfig(fake_->BaseURL(), "agent-1", "tok", SharedPki().files.ca_file, "",
                                                std::chrono::seconds(5), std::chrono::seconds(20), 0);
    ASSERT_TRUE(c);
    client_ = *c;
    claim_ = TheClaim();
    ServeRelease();
  }

  // Starts from the target's reference and replaces id, version and digests, so the fields it
  // keeps, such as channel and signing key, agree between the running release and the target.
  // Version 1.3.9 has to stay below the target's, or each claim would be refused as no upgrade.
  control::ReleaseRef Current() const {
    control::ReleaseRef r = rel_.Ref();
    r.release_id = 11;
    r.version = "1.3.9";
    r.target_digest = Hex64('a');
    r.descriptor_digest = Hex64('b');
    r.child_digest = Hex64('c');
    return r;
  }

  // These values must agree with TheClaim: the same agent id, and a current release equal to the
  // claim's expected_from. A change to one side alone turns the good update into a local binding
  // mismatch.
  ChildExecutorConfig Config() const {
    ChildExecutorConfig cfg;
    cfg.agent_id = "agent-1";
    cfg.service_id = "svc-1";
    cfg.credential_generation = 2;
    cfg.boot_nonce = "boot-1";
    cfg.process_generation = 3;
    cfg.current = Current();
    cfg.current_state_schema = cfg.current.state_write_version;
    cfg.channel = cfg.current.channel;
    cfg.os = "linux";
    cfg.arch = "amd64";
    cfg.bootstrap_version = "1.0.0";
    cfg.trust_policy = rel_.policy;
    return cfg;
  }

  // The baseline that passes the claim checks, with 300 seconds of lease left. Its fence,
  // "claim-fence", differs from those the supervisor hands out, so a test that expects fence-7 or
  // fence-42 cannot pass on the claim's own value.
  control::Claim TheClaim() const {
    control::Claim c;
    c.id = 7;
    c.agent_id = "agent-1";
    c.command_type = "update";
    c.operation = "update";
    c.phase = "claimed";
    c.attempt = 1;
    c.command_idempotency_key = "cmd-7";
    c.expected_from = Current();
    c.target = rel_.Ref();
    c.lease = control::Lease{"child", "lease-1", 1, In(std::chrono::seconds(-10)), In(std::chrono::seconds(300))};
    c.execution_fence_id = "claim-fence";
    return c;
  }

  // The control plane's standing answers for one good update of command 7.
  void ServeRelease() {
    // claim_ is read when the request arrives, not when the handler is set, so a test may edit it
    // after SetUp. The lock keeps such an edit apart from a request being answered.
    fake_->SetHandler(Op::kClaim, [this](const fakecontrol::Request&) {
      std::lock_guard lk(mu_);
      return fakecontrol::JSON(200, *control::Encode(control::ClaimResponse{true, {claim_}}));
    });
    fake_->SetAnswer(Op::kDescriptor, fakecontrol::JSON(200, *control::Encode(rel_.bundle.envelope)));
    fake_->SetAnswer(Op::kArtifact, fakecontrol::Bytes(rel_.pkg.archive));
    fake_->SetAnswer(Op::kProgress, fakecontrol::JSON(200, ""));
    fake_->SetAnswer(Op::kResult, fakecontrol::JSON(200, ""));
    // The receipt is built from the request itself, so it carries whatever fence, release and key
    // the executor sent, be it fence-7 from the in-process fake or fence-42 from the socket one.
    fake_->SetHandler(Op::kHandoffCommit, [this](const fakecontrol::Request& r) {
      control::HandoffRequest req;
      EXPECT_TRUE(control::Decode(r.body, req));
      return fakecontrol::JSON(200, *control::Encode(ReceiptFor(req, "supervisor_owned")));
    });
  }

  // The handoff of command 7 that a status query asks about.
  control::HandoffRequest QueriedHandoff(const fakecontrol::Request& r) const {
    // Just the lease id is taken from the query's header; the rest are the fixture's constants.
    // The result therefore fits a commit made with the default fence-7 and lease epoch 1, not one
    // made with another fence.
    control::HandoffRequest req;
    req.command_id = 7;
    req.lease_id = r.Header("x-command-lease-id");
    req.lease_epoch = 1;
    req.proposed_execution_fence_id = "fence-7";
    req.release_id = 12;
    req.release_digest = rel_.d().archive.sha256;
    req.idempotency_key = "handoff-7";
    return req;
  }

  // "supervisor_owned" is the one state treated as a completed handoff. Any other, "expired"
  // included, gets a receipt that still names the child as lease owner and handoff_pending as
  // phase.
  control::HandoffReceipt ReceiptFor(const control::HandoffRequest& req, const char* state) {
    control::HandoffReceipt rc;
    rc.command_id = req.command_id;
    rc.handoff_state = state;
    const bool sup = std::string_view(state) == "supervisor_owned";
    rc.phase = sup ? "handoff_committed" : "handoff_pending";
    rc.lease_owner = sup ? "supervisor" : "child";
    rc.lease_id = req.lease_id;
    // Passing the lease to the supervisor raises the epoch by one: a commit sent with epoch 1
    // yields 2, which the first test finds again in the plan as supervisor_lease_epoch.
    rc.lease_epoch = sup ? req.lease_epoch + 1 : req.lease_epoch;
    rc.execution_fence_id = req.proposed_execution_fence_id;
    rc.execution_deadline = deadline_;
    rc.release_id = req.release_id;
    rc.release_digest = req.release_digest;
    rc.idempotency_key = req.idempotency_key;
    rc.receipt_hash = Hex64('e');
    return rc;
  }

  // A fresh executor on the same directories, as after a restart.
  std::unique_ptr<ChildExecutor> Executor(BootstrapHandoff* bootstrap = nullptr) {
    // The executor holds raw pointers to outbox_ and writer_, and this call replaces both. An
    // executor from an earlier call must not be used afterwards.
    auto ob = control::NewActorOutbox(root_.path, "child");
    EXPECT_TRUE(ob) << ob.error().Message();
    outbox_ = std::move(*ob);
    auto w = NewHandoffWriter(root_.path, rel_.policy);
    EXPECT_TRUE(w);
    writer_ = std::move(*w);
    auto e = NewChildExecutor(client_.get(), outbox_.get(), writer_.get(), &quiescer_,
                              bootstrap ? bootstrap : &bootstrap_, config_override_ ? *config_override_ : Config());
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }

  // Lists the reports in order of arrival as "expected>phase", so a gap or a swap in the sequence
  // shows in one comparison. The list covers the whole test, not just the current table row.
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->RequestsFor(Op::kProgress)) {
      control::PhaseReport p;
      EXPECT_TRUE(control::Decode(r.body, p));
      out.push_back(p.expected_phase + ">" + p.phase);
    }
    return out;
  }
  // Grows over the whole test as well, which is why table tests take its size before a row and
  // expect one more after it.
  std::vector<control::TerminalReport> Results() const {
    std::vector<control::TerminalReport> out;
    for (const auto& r : fake_->RequestsFor(Op::kResult)) {
      control::TerminalReport t;
      EXPECT_TRUE(control::Decode(r.body, t));
      out.push_back(t);
    }
    return out;
  }
  // Counts by a part of the file name, so ".request.json" and ".receipt.json" give the two halves
  // of the records. The child outbox directory has to exist, since this form of the iterator
  // throws otherwise.
  size_t OutboxFiles(const char* kind) const {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root_.path + "/control-outbox/child")) {
      if (e.path().filename().string().find(kind) != std::string::npos) ++n;
    }
    return n;
  }
  // Looks at the outbox opened by the latest Executor() call, so it may not be used before one.
  bool Pending() { return *outbox_->Pending() != std::vector<control::OutboxRecord>{}; }

  // Declared first and so destroyed last, after the outbox and the writer that were opened on its
  // path.
  TempDir root_;
  SignedRelease rel_;
  std::unique_ptr<fakecontrol::FakeControlPlane> fake_;
  std::shared_ptr<control::UpdateClient> client_;
  std::unique_ptr<control::Outbox> outbox_;
  std::unique_ptr<HandoffWriter> writer_;
  FakeQuiescer quiescer_;
  FakeBootstrap bootstrap_;
  // When set, it replaces Config() in the next Executor() call. It stays set until reset, so the
  // failure table clears it before each row.
  std::optional<ChildExecutorConfig> config_override_;
  std::mutex mu_;
  control::Claim claim_;
  // Computed once per fixture, so receipts made at different moments carry the same deadline and
  // the plan's copy can be compared for equality.
  control::WireTime deadline_ = In(std::chrono::seconds(600));
  base::Context ctx_;
};

// Follows one good update from the claim to the ready marker, then checks it from the inbox, the
// control plane, the supervisor and the outbox in turn.
TEST_F(ExecutorTest, AnUpdateEndsPreparedWithTheFiveFilesAndEveryRecord) {
  // The supervisor is reached over its socket.
  const std::string sock = root_.path + "/bootstrap.sock";
  fakesupervisor::FakeSupervisor sup(sock);
  ASSERT_TRUE(sup.ok()) << sup.error();
  // The reply is queued before the pass starts, so it is there when prepare_handoff arrives. Its
  // fence, fence-42, must then turn up in the marker, the last phase report and the recorded
  // handoff.
  sup.PushReply(fakesupervisor::OK("fence-42"));
  // The injected transport disregards the string it is handed and sends to the test's own socket.
  // The client is declared before the executor and so outlives it, as the raw pointer requires.
  auto ipc = NewBootstrapIPCClient("/srv/inst", "svc-1", std::chrono::seconds(5),
                                   [sock](const base::Context& c, const std::string&, const BootstrapIPCRequest& r) {
                                     return PlatformRoundTrip(c, sock, r);
                                   });
  ASSERT_TRUE(ipc);
  auto e = Executor(ipc->get());
  Execution x = e->ExecuteAvailable(ctx_, true);
  ASSERT_EQ(x.outcome.disposition, DispositionPrepared) << (x.outcome.err ? x.outcome.err->Message() : "");
  EXPECT_FALSE(x.error);
  ASSERT_TRUE(x.outcome.marker && x.outcome.receipt);
  EXPECT_EQ(x.outcome.claim.id, 7);
  EXPECT_EQ(x.outcome.marker->execution_fence_id, "fence-42");

  auto accepted = CheckHandoffSet(writer_->InboxDir(), 7, rel_.policy);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->plan.from, Current());
  EXPECT_EQ(accepted->plan.to, rel_.Ref());
  EXPECT_EQ(accepted->plan.supervisor_lease_epoch, 2);
  EXPECT_EQ(accepted->plan.execution_deadline.time, deadline_.time);

  EXPECT_EQ(Phases(), (std::vector<std::string>{"claimed>downloading", "downloading>verified", "verified>draining",
                                                "draining>prepared", "prepared>handoff_pending"}));
  control::PhaseReport pending;
  // The last report is the one that names the supervisor's fence, since the fence is known only
  // once the handoff has been prepared.
  ASSERT_TRUE(control::Decode(fake_->RequestsFor(Op::kProgress).back().body, pending));
  EXPECT_EQ(pending.execution_fence_id, "fence-42");
  EXPECT_TRUE(Results().empty());
  EXPECT_EQ(quiescer_.begins, 1);
  EXPECT_EQ(quiescer_.last_reason, "remote-update");
  EXPECT_TRUE(quiescer_.InForce());  // the agent stops next; nothing resumes
  ASSERT_EQ(sup.Requests().size(), 1u);
  EXPECT_EQ(sup.Requests()[0].action, "prepare_handoff");
  EXPECT_EQ(sup.Requests()[0].lease_epoch, 1);

  // Claim, five phases and the handoff: each recorded and answered.
  EXPECT_EQ(OutboxFiles(".request.json"), 7u);
  // Seven is one claim, five phases and one handoff. A lease renewal is recorded too, so the count
  // also relies on none falling due in this short pass with 300 seconds of lease left.
  EXPECT_EQ(OutboxFiles(".receipt.json"), 7u);
  EXPECT_FALSE(Pending());
  auto handoff = outbox_->Lookup(7, "POST", "handoff-7");
  ASSERT_TRUE(handoff && handoff->found && handoff->receipt);
  EXPECT_EQ(handoff->receipt->http_status, 200);
  EXPECT_EQ(handoff->record.execution_fence_id, "fence-42");
  control::ClaimRequest cr;
  ASSERT_TRUE(control::Decode(fake_->RequestsFor(Op::kClaim)[0].body, cr));
  EXPECT_EQ(cr.current_release_id, 11);
  EXPECT_EQ(cr.current_release_digest, Hex64('a'));
  EXPECT_EQ(cr.claim_idempotency_key.size(), 22u);
}

// Each row spoils one property of the good claim. The refusal has to come before the first phase
// report and before any quiesce, and it is reported as "blocked" rather than "failed".
TEST_F(ExecutorTest, RefusalsBeforeDownloadingEndBlocked) {
  struct Case {
    const char* name;
    std::function<void(control::Claim&)> edit;
    const char* want;
  };
  // Two rows turn on close distinctions. The 2099 expiry is far ahead but written with +09:00, so
  // it is refused for its form as a stale lease, not as expired. The 20-second lease is still
  // running, yet counts as expired because too little of it is left to begin an update.
  const Case cases[] = {
      {"expected_from other signing key", [](auto& c) { c.expected_from.signing_key_id = Hex64('9'); },
       "claim local binding mismatch"},
      {"expected_from other read max", [](auto& c) { c.expected_from.state_read_max += 1; },
       "claim local binding mismatch"},
      {"wrong command type", [](auto& c) { c.command_type = "rollback_update"; }, "claim local binding mismatch"},
      {"same version", [](auto& c) { c.target.version = c.expected_from.version; },
       "update target version must be strictly greater"},
      {"other channel", [](auto& c) { c.target.channel = "pilot"; }, "claim target compatibility mismatch"},
      {"lease with offset",
       [](auto& c) { c.lease.lease_expires_at = *control::ParseWireTime("2099-01-02T21:01:30+09:00"); }, "stale lease"},
      {"lease nearly over", [](auto& c) { c.lease.lease_expires_at = In(std::chrono::seconds(20)); }, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Only the paths are exchanged, and the swap at the end of the row gives each TempDir its own
    // path back before the local one is destroyed.
    root_.path.swap(root.path);  // each case on fresh directories
    {
      std::lock_guard lk(mu_);
      claim_ = TheClaim();
      c.edit(claim_);
    }
    const size_t results = Results().size();
    auto e = Executor();
    Execution x = e->ExecuteAvailable(ctx_, true);
    EXPECT_EQ(x.outcome.disposition, DispositionNone);
    EXPECT_EQ(x.outcome.claim.id, 7);
    ASSERT_TRUE(x.error);
    EXPECT_NE(x.error->Message().find(c.want), std::string::npos) << x.error->Message();
    auto all = Results();
    ASSERT_EQ(all.size(), results + 1);
    EXPECT_EQ(all.back().terminal_phase, "blocked");
    // No phase has been reported yet, so the command is still in the phase it was claimed in.
    EXPECT_EQ(all.back().expected_phase, "claimed");
    EXPECT_TRUE(Phases().empty());
    EXPECT_EQ(quiescer_.begins, 0);
    EXPECT_FALSE(Pending());
    root_.path.swap(root.path);
  }
}

// Once the claim has been accepted a failure ends as "failed". The relay is resumed if a quiesce
// had begun, and a prepared handoff is cancelled at the supervisor.
TEST_F(ExecutorTest, FailuresAfterDownloadingEndFailedAndResumeTheRelay) {
  struct Case {
    const char* name;
    std::function<void(ExecutorTest&)> setup;
    const char* payload;  // the text the control plane gets
    int begins;           // quiesces begun
    bool resumed;
    const char* supervisor_tail;  // last call at the supervisor, "" for none
  };
  // supervisor_tail shows how far the undo goes. With a refused prepare, or a fence containing a
  // space, there is no usable fence to cancel, so the last call stays the prepare. When the
  // control plane refuses handoff_pending or the commit, fence-7 is already valid and the tail
  // becomes "cancel 7 fence-7".
  const Case cases[] = {
      {"artifact limit below the archive",
       [](ExecutorTest& t) {
         ChildExecutorConfig cfg = t.Config();
         auto& limits = cfg.trust_policy.archive_limits;
         // One byte below the archive's real size is the tightest limit that must still refuse it.
         limits.max_total_bytes = limits.max_file_bytes = t.rel_.d().archive.size - 1;
         t.config_override_ = cfg;
       },
       "payload bound exceeded", 0, false, ""},
      {"descriptor of another child",
       [](ExecutorTest& t) {
         std::lock_guard lk(t.mu_);
         // The served descriptor is unchanged, so it now disagrees with the claim. That can be
         // noticed only after the descriptor has been fetched, hence "failed" and not "blocked".
         t.claim_.target.child_digest = Hex64('9');
       },
       "handoff conflict", 0, false, ""},
      {"snapshot not zero", [](ExecutorTest& t) { t.quiescer_.nonzero = true; }, "update step failed", 1, true, ""},
      {"supervisor refuses",
       [](ExecutorTest& t) { t.bootstrap_.prepare_error = base::NewError("bootstrap IPC operation_failed"); },
       "update step failed", 1, true, "prepare 7 lease-1 1"},
      {"fence outside the pattern", [](ExecutorTest& t) { t.bootstrap_.fence = "fence 7"; }, "update step failed", 1,
       true, "prepare 7 lease-1 1"},
      {"handoff_pending refused",
       [](ExecutorTest& t) {
         // Only the report that moves to handoff_pending is refused; the earlier phases pass, so
         // the failure falls after the supervisor has prepared and before the commit.
         t.fake_->SetHandler(Op::kProgress, [](const fakecontrol::Request& r) {
           return r.body.find("\"phase\":\"handoff_pending\"") != std::string::npos ? fakecontrol::JSON(409, "")
                                                                                    : fakecontrol::JSON(200, "");
         });
       },
       "control conflict", 1, true, "cancel 7 fence-7"},
      {"commit refused with conflict",
       [](ExecutorTest& t) {
         t.fake_->SetHandler(Op::kHandoffCommit, [](auto&) { return fakecontrol::JSON(409, ""); });
       },
       "control conflict", 1, true, "cancel 7 fence-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root_.path.swap(root.path);
    // The fakes live as long as the fixture, so their counters, switches and held ticket are put
    // back by hand before each row.
    quiescer_.begins = quiescer_.resumes = 0;
    quiescer_.nonzero = false;
    quiescer_.held.reset();
    bootstrap_ = FakeBootstrap();
    config_override_.reset();
    // ServeRelease gives progress a fixed answer but does not remove a handler, so one set by an
    // earlier row is taken out here first.
    fake_->SetHandler(Op::kProgress, nullptr);
    fake_->SetHandler(Op::kHandoffCommit, nullptr);
    claim_ = TheClaim();
    ServeRelease();
    c.setup(*this);
    const size_t results = Results().size();
    auto e = Executor();
    Execution x = e->ExecuteAvailable(ctx_, true);
    EXPECT_EQ(x.outcome.disposition, DispositionNone);
    EXPECT_TRUE(x.error && x.outcome.err);
    auto all = Results();
    ASSERT_EQ(all.size(), results + 1);
    EXPECT_EQ(all.back().terminal_phase, "failed");
    // The report names the phase of the claim as it was received, even in the last two rows, where
    // the command had already got as far as handoff_pending being requested.
    EXPECT_EQ(all.back().expected_phase, "claimed");
    EXPECT_EQ(all.back().terminal_payload["error"], c.payload);
    // The hash covers the exact payload text, for example {"error":"handoff conflict"}, so an
    // added space or another key would change it.
    EXPECT_EQ(all.back().terminal_payload_hash, PlanDigest(R"({"error":")" + std::string(c.payload) + "\"}"));
    EXPECT_EQ(quiescer_.begins, c.begins);
    EXPECT_EQ(quiescer_.resumes, c.resumed ? 1 : 0);
    EXPECT_FALSE(quiescer_.InForce());
    EXPECT_EQ(bootstrap_.calls.empty() ? "" : bootstrap_.calls.back(), c.supervisor_tail);
    EXPECT_FALSE(fs::exists(writer_->InboxDir() + "/7/handoff.ready"));
    root_.path.swap(root.path);
  }
}

// The handle of the failed begin holds no ticket, so the resume fails as well and both errors are
// joined with a line break. As the relay could not be brought back, the pass ends in
// DispositionReconcile instead of DispositionNone, though the command's failure is still reported.
TEST_F(ExecutorTest, AQuiesceThatCannotBeginCannotBeResumed) {
  quiescer_.fail_begin = true;
  auto e = Executor();
  Execution x = e->ExecuteAvailable(ctx_, true);
  EXPECT_EQ(x.outcome.disposition, DispositionReconcile);
  ASSERT_TRUE(x.error);
  EXPECT_EQ(x.error->Message(), "quiesce already active\ninvalid runtime quiesce ticket");
  EXPECT_EQ(Results().back().terminal_phase, "failed");
}

TEST_F(ExecutorTest, ALostCommitAnswerConverges) {
  // The unanswered commit ends at the client's request time-out (5 s); a
  // shorter one would also cut short the other calls on a busy machine.
  struct Case {
    const char* name;
    const char* state;  // what the status query finds
    std::function<void(control::HandoffReceipt&)> edit;
    ExecutionDisposition want;
    const char* supervisor_tail;
    bool resumed;
  };
  // With no answer to the commit, the status receipt decides. Supervisor ownership completes the
  // handoff. Child ownership under the same fence proves the commit did not happen, so the handoff
  // is cancelled and the relay resumed. A foreign fence or an expired handoff proves neither, so
  // the supervisor is told "unknown" and the relay stays quiesced.
  const Case cases[] = {
      {"committed", "supervisor_owned", nullptr, DispositionPrepared, "prepare 7 lease-1 1", false},
      {"not committed", "child_owned", nullptr, DispositionNone, "cancel 7 fence-7", true},
      {"not committed, other fence", "child_owned", [](auto& r) { r.execution_fence_id = "fence-x"; },
       DispositionReconcile, "unknown 7 fence-7", false},
      {"expired", "expired", nullptr, DispositionReconcile, "unknown 7 fence-7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root_.path.swap(root.path);
    quiescer_.begins = quiescer_.resumes = 0;
    quiescer_.held.reset();
    bootstrap_ = FakeBootstrap();
    // The commit is never answered: its outcome is unknown.
    fake_->SetHandler(Op::kHandoffCommit, nullptr);
    fake_->SetAnswer(Op::kHandoffCommit, fakecontrol::Silent());
    fake_->SetHandler(Op::kHandoffStatus, [this, &c](const fakecontrol::Request& r) {
      auto rc = ReceiptFor(QueriedHandoff(r), c.state);
      if (c.edit) c.edit(rc);
      return fakecontrol::JSON(200, *control::Encode(rc));
    });
    auto e = Executor();
    Execution x = e->ExecuteAvailable(ctx_, true);
    EXPECT_EQ(x.outcome.disposition, c.want) << (x.outcome.err ? x.outcome.err->Message() : "");
    EXPECT_FALSE(x.error);
    EXPECT_EQ(bootstrap_.calls.back(), c.supervisor_tail);
    EXPECT_EQ(quiescer_.resumes, c.resumed ? 1 : 0);
    EXPECT_TRUE(Results().empty());  // after the commit no result is reported
    auto h = outbox_->Lookup(7, "POST", "handoff-7");
    ASSERT_TRUE(h && h->found);
    if (c.want == DispositionPrepared) {
      EXPECT_EQ(h->receipt->http_status, 200);
      EXPECT_TRUE(CheckHandoffSet(writer_->InboxDir(), 7, rel_.policy));
    } else if (c.want == DispositionNone) {
      // The control plane never sent this 409. The record is closed with it once the status query
      // has shown that the commit did not take effect, so the next pass has nothing to replay.
      EXPECT_EQ(h->receipt->http_status, 409);
    } else {
      // An undecided commit keeps its record open, which makes the next pass start by replaying
      // it.
      EXPECT_FALSE(h->receipt);
    }
    root_.path.swap(root.path);
  }
  // The handler holds a reference to a table row, so it is removed before the table goes out of
  // scope.
  fake_->SetHandler(Op::kHandoffStatus, nullptr);
}

// The control plane said yes to the commit but its receipt never arrived
// whole: the handoff is the supervisor's there, so the child must find that
// out and hand over, not cancel the handoff and go back to relaying.
TEST_F(ExecutorTest, ACommitAcceptedWithACutReceiptConverges) {
  fake_->SetHandler(Op::kHandoffCommit, [this](const fakecontrol::Request& r) {
    control::HandoffRequest req;
    EXPECT_TRUE(control::Decode(r.body, req));
    fakecontrol::Answer a = fakecontrol::JSON(200, *control::Encode(ReceiptFor(req, "supervisor_owned")));
    // The receipt is encoded in full and then cut, so what fails is its delivery and not its
    // content.
    a.drop_after = 16;
    return a;
  });
  fake_->SetHandler(Op::kHandoffStatus, [this](const fakecontrol::Request& r) {
    return fakecontrol::JSON(200, *control::Encode(ReceiptFor(QueriedHandoff(r), "supervisor_owned")));
  });
  auto e = Executor();
  Execution x = e->ExecuteAvailable(ctx_, true);
  EXPECT_EQ(x.outcome.disposition, DispositionPrepared) << (x.outcome.err ? x.outcome.err->Message() : "");
  EXPECT_FALSE(x.error);
  // The prepare is still the last call, so the supervisor was told neither to cancel nor that the
  // outcome is unknown.
  EXPECT_EQ(bootstrap_.calls.back(), "prepare 7 lease-1 1");
  EXPECT_EQ(quiescer_.resumes, 0);
  EXPECT_TRUE(Results().empty());
  auto h = outbox_->Lookup(7, "POST", "handoff-7");
  ASSERT_TRUE(h && h->found && h->receipt);
  EXPECT_EQ(h->receipt->http_status, 200);
  EXPECT_TRUE(CheckHandoffSet(writer_->InboxDir(), 7, rel_.policy));
  fake_->SetHandler(Op::kHandoffStatus, nullptr);
}

// Each row stops the executor at one point and starts a fresh one on the
// same directories.
TEST_F(ExecutorTest, ConvergesAfterAStopAtEachRecordedState) {
  // The first pass runs after break_first and must not end prepared. The second pass gets a new
  // executor on the same directory, with claim_allowed taken from the row.
  struct Row {
    const char* name;
    std::function<void(ExecutorTest&)> break_first;
    std::function<void(ExecutorTest&)> mend;
    ExecutionDisposition second;  // what the next execution ends in
    bool claim_allowed;
  };
  // Two rows depend on claim_allowed. In the first it is false, yet the pass ends prepared,
  // because the replayed claim brings command 7 back. In the second it is true, yet nothing is
  // prepared: after a replayed claim that found no command, the pass does not claim again, or the
  // standing answer would have supplied command 7.
  const Row rows[] = {
      {"claim recorded, no answer",
       [](ExecutorTest& t) { t.fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(500, "")); }, nullptr,
       DispositionPrepared, false},
      {"claim recorded, replay finds nothing",
       [](ExecutorTest& t) {
         // Pushed answers are used up in order before the standing one: the 500 meets the first
         // pass, the empty command list meets the replay.
         t.fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(500, ""));
         t.fake_->PushAnswer(Op::kClaim, fakecontrol::JSON(200, R"({"ok":true,"commands":[]})"));
       },
       nullptr, DispositionNone, true},
      {"progress and result recorded, no answers",
       [](ExecutorTest& t) {
         // The move to downloading is accepted, the move to verified is not answered properly, and
         // neither is the failure report that follows. Two records thus stay open for the second
         // pass.
         t.fake_->PushAnswer(Op::kProgress, fakecontrol::JSON(200, ""));
         t.fake_->PushAnswer(Op::kProgress, fakecontrol::JSON(503, ""));
         t.fake_->PushAnswer(Op::kResult, fakecontrol::JSON(503, ""));
       },
       nullptr, DispositionReconcile, true},
      {"handoff recorded, no answer",
       [](ExecutorTest& t) { t.fake_->PushAnswer(Op::kHandoffCommit, fakecontrol::JSON(503, "")); }, nullptr,
       DispositionReconcile, true},
      {"handoff answered, plan not written",
       [](ExecutorTest& t) {
         // A plan file with other content already occupies the command's inbox directory, so the
         // first pass cannot publish its own. The second pass may not claim, which keeps it from
         // simply starting command 7 again.
         fs::create_directories(t.root_.path + "/handoff-inbox/7");
         std::ofstream(t.root_.path + "/handoff-inbox/7/handoff-plan.json") << "{}";
       },
       nullptr, DispositionNone, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    root_.path.swap(root.path);
    quiescer_.begins = quiescer_.resumes = 0;
    quiescer_.held.reset();
    bootstrap_ = FakeBootstrap();
    row.break_first(*this);
    {
      // The inner scope ends the first executor before the second Executor() call replaces the
      // outbox and writer it points to.
      auto first = Executor();
      Execution x = first->ExecuteAvailable(ctx_, true);
      EXPECT_NE(x.outcome.disposition, DispositionPrepared);
      // The relay runs on unless a handoff may have happened.
      if (x.outcome.disposition == DispositionNone) {
        EXPECT_FALSE(quiescer_.InForce());
      }
    }
    if (row.mend) row.mend(*this);
    auto second = Executor();
    Execution y = second->ExecuteAvailable(ctx_, row.claim_allowed);
    EXPECT_EQ(y.outcome.disposition, row.second) << (y.outcome.err ? y.outcome.err->Message() : "");
    if (y.outcome.disposition == DispositionPrepared) {
      EXPECT_TRUE(CheckHandoffSet(writer_->InboxDir(), 7, rel_.policy));
    }
    // A pass that ends in DispositionReconcile may leave records open; after any other ending the
    // outbox must be fully answered.
    if (y.outcome.disposition != DispositionReconcile) {
      EXPECT_FALSE(Pending());
    }
    root_.path.swap(root.path);
  }
}

// Known errors have to be recognised inside a wrapped or a joined error too. Anything else becomes
// "update step failed", so the file path in the last row does not reach the control plane.
TEST(SanitizeExecutionError, OnlyFixedTextsLeave) {
  struct Case {
    std::optional<base::Error> err;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {base::Wrap(control::ErrExpired, "renew"), "lease expired"},
      {control::ErrStaleLease, "stale lease"},
      {*base::Join({base::NewError("x"), control::ErrConflict}), "control conflict"},
      {base::Wrap(control::ErrBoundExceeded, "artifact"), "payload bound exceeded"},
      {control::ErrTransportUnknown, "transport outcome unknown"},
      {ErrHandoffConflict, "handoff conflict"},
      {base::NewError("open /srv/inst/secret: permission denied"), "update step failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeExecutionError(c.err), c.want);
}

// The first half spoils one constructor input at a time and tells the three error texts apart. The
// second half leaves a record in the outbox that the replay does not know how to send.
TEST_F(ExecutorTest, ConstructionAndUnsupportedPendingRecords) {
  auto ob = control::NewActorOutbox(root_.path, "child");
  ASSERT_TRUE(ob);
  auto w = NewHandoffWriter(root_.path, rel_.policy);
  ASSERT_TRUE(w);
  EXPECT_EQ(NewChildExecutor(nullptr, ob->get(), w->get(), &quiescer_, &bootstrap_, Config()).error().Message(),
            "child update executor 미구성");
  ChildExecutorConfig bad = Config();
  bad.arch = "arm64";
  EXPECT_EQ(NewChildExecutor(client_.get(), ob->get(), w->get(), &quiescer_, &bootstrap_, bad).error().Message(),
            "invalid child executor config");
  bad = Config();
  // The configuration's own os stays "linux"; only the release's changes, so the error speaks of
  // the current release and carries its cause.
  bad.current.os = "plan9";
  EXPECT_EQ(NewChildExecutor(client_.get(), ob->get(), w->get(), &quiescer_, &bootstrap_, bad).error().Message(),
            "invalid current release: invalid release metadata");

  // The record is well formed but its path is not one the replay supports. It cannot be closed, so
  // the pass stops there, and the zero claim count at the end shows that no new work is taken on
  // top of it.
  ASSERT_TRUE((*ob)->Enqueue(control::Mutation{7, "POST", "/commands/7/unknown", "child", "", 0, "", "k-1", "{}"}));
  // The local outbox is closed first, so the executor finds the record on disk as it would after a
  // restart.
  ob->reset();
  auto e = Executor();
  EXPECT_TRUE(*e->HasPending());
  Execution x = e->ExecuteAvailable(ctx_, true);
  EXPECT_EQ(x.outcome.disposition, DispositionReconcile);
  ASSERT_TRUE(x.outcome.err);
  EXPECT_EQ(x.outcome.err->Message(), "unsupported pending outbox path");
  EXPECT_EQ(fake_->Count(Op::kClaim), 0u);
}

}  // namespace
}  // namespace agentx::update
