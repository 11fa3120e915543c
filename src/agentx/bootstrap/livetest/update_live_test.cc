// A supervised update with the real parts of the supervisor: the handoff set
// written by the agent's own writer, the file plan resolver and version
// stager, the Linux process manager with its probation controller, the
// control runtime over HTTPS to the fake control plane. The agent program is
// kvel-fakechild behind a small wrapper per release (each release has its
// own script); the old child leaves with the handoff status 42 on SIGUSR1.
// Needs root and a private /run (private-run.sh); skips otherwise.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentx/bootstrap/intake.h"
#include "agentx/bootstrap/process_manager.h"
#include "agentx/bootstrap/ready_marker.h"
#include "agentx/bootstrap/runtime.h"
#include "agentx/bootstrap/test_fixtures.h"
#include "agentx/control/digest.h"
#include "agentx/release/descriptor.h"
#include "agentx/update/inbox.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/sync.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/releasekit/package.h"
#include "testing/support/eventually.h"

// Declared here because POSIX provides it in no portable header; the killed-supervisor test hands
// it to posix_spawn.
extern char** environ;

namespace agentx::bootstrap {
namespace {
namespace update_live_test {

namespace fs = std::filesystem;
using fakecontrol::Op;
using namespace testing;
constexpr uint32_t kChild = 4248;
// Turns up again in the state paths (handoff-locks/7, commands/7), the request paths and the
// idempotency keys, which the tests spell out as literal text.
constexpr int64_t kCommand = 7;

// Gives a moment relative to now, in the nanosecond precision of the wire type. Leases and
// deadlines are built with it, so they are counted from the call and not from the start of the
// test.
control::WireTime In(std::chrono::seconds s) {
  return control::WireTime::UTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now() + s));
}

// SetUp installs release 1 and builds a signed package for release 2. Two tests then run the
// supervisor inside the test process: StartSupervisor, HandOver, RunUntil. The third runs the real
// program on the same files and needs only WriteHandoffSet. All of them judge the outcome by the
// local store, the requests the fake control plane received and the children's reports.
class UpdateLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVEL_PRIVATE_RUN") == nullptr || ::geteuid() != 0) {
      GTEST_SKIP() << "needs root and a private /run: run through private-run.sh";
    }
    const fs::path tmp = fs::path(t_.base()).parent_path();
    ::chmod(tmp.c_str(), 0711);
    // Checks what lies above the private temp directory without altering it; a child that cannot
    // pass there could never start, whichever release it belongs to.
    for (fs::path p = tmp.parent_path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
        GTEST_SKIP() << p << " is not passable for another account";
      }
    }
    ::chmod(t_.base().c_str(), 0711);
    fs::remove_all("/run/welm-agent");
    fs::create_directories(t_.base() + "/bin");
    ::chmod((t_.base() + "/bin").c_str(), 0755);
    fs::copy_file(KVEL_FAKECHILD, fakechild_);
    ::chmod(fakechild_.c_str(), 0755);
    (void)base::WriteFileAtomic(report_, "", 0666);
    ::chmod(report_.c_str(), 0666);
    // Release 1 leaves with the handoff status when it gets SIGUSR1, and release 2 behaves
    // normally. A test that wants another candidate rewrites the second script before any child of
    // release 2 starts.
    Script(1, "usr1_exit=42\n");
    Script(2, "");

    // Release 1 is installed; release 2 is a signed package.
    auto layout = ResolveInstanceLayout(base_, "agent-1");
    ASSERT_TRUE(layout);
    root_ = layout->root;
    r1_ = Release(1, "1.4.0");
    // The installed file is the wrapper script, so its text is what gets hashed, not the program
    // behind it.
    r1_.child_digest = control::SHA256Hex(Wrapper(1));
    const std::string payload = root_ + "/versions/" + r1_.target_digest + "/payload";
    // The wrapper goes in as kvel-agent with mode 0755. Read permission matters as much as
    // execute: the kernel starts /bin/sh under the child's uid, and the shell has to open the
    // script itself.
    fs::create_directories(payload);
    (void)base::WriteFileAtomic(payload + "/kvel-agent", Wrapper(1), 0755);
    // Runs from payload up to and including root_. In each step chmod comes before setfacl,
    // because a later chmod to 0700 would empty the ACL mask and shut the child out again.
    for (std::string d = payload; d.size() >= root_.size(); d = fs::path(d).parent_path()) {
      ::chmod(d.c_str(), 0700);
      ASSERT_EQ(std::system(("setfacl -m u:" + std::to_string(kChild) + ":x '" + d + "'").c_str()), 0);
    }
    // Above the instance root plain search permission for others is enough, so no ACL entry is
    // needed.
    for (std::string d = fs::path(root_).parent_path(); d.size() >= base_.size(); d = fs::path(d).parent_path()) {
      ::chmod(d.c_str(), 0711);
    }
    auto store = OpenStore(root_, "svc-1");
    ASSERT_TRUE(store);
    // Kept and later handed to the supervisor, so Phases and the manifest checks look at the very
    // store it writes to.
    store_ = *store;
    ASSERT_TRUE(store_->SaveManifest(Manifest("svc-1", 1, r1_, std::nullopt)));

    // The package below is signed with the same key that this policy lists as active; otherwise
    // the descriptor would not verify.
    policy_ = *release::ParseTrustPolicy(releasekit::PolicyDocument(5, {{key_, "active"}}).dump());
    releasekit::PackageSpec spec;
    spec.key = key_;
    spec.version = "1.5.0";
    // The packaged child is the wrapper for release 2, so a process started from the staged
    // version reads r2.conf and can be told apart by its environment.
    spec.child = Wrapper(2);
    pkg_ = releasekit::BuildPackage(spec);
    auto verified = release::VerifyReleaseDescriptor(pkg_.descriptor, pkg_.descriptor_sig, policy_);
    ASSERT_TRUE(verified) << verified.error().Message();
    // Carries the descriptor as it would arrive for command 7 and release 2: the archive digest,
    // the digest of the descriptor bytes, the bytes themselves as unpadded URL-safe base64, and
    // the signature.
    bundle_.envelope = control::DescriptorEnvelope{std::string(control::kDescriptorEnvelopeSchema),
                                                   kCommand,
                                                   2,
                                                   verified->descriptor.archive.sha256,
                                                   control::SHA256Hex(pkg_.descriptor),
                                                   base::Base64Encode(pkg_.descriptor, base::kURL, false),
                                                   pkg_.descriptor_sig};
    bundle_.descriptor_bytes = pkg_.descriptor;
    bundle_.signature = pkg_.descriptor_sig;
    bundle_.verified = *verified;
    const auto& d = verified->descriptor;
    // The release id is assigned here; the other values are copied from the verified descriptor,
    // so that plan, manifest and staged files agree on them. The target digest is the archive's
    // hash, while the child digest covers just the program inside it.
    r2_.release_id = 2;
    r2_.version = d.version;
    r2_.channel = d.channel;
    r2_.os = d.os;
    r2_.arch = d.arch;
    r2_.target_digest = d.archive.sha256;
    r2_.descriptor_digest = bundle_.envelope.descriptor_digest;
    r2_.manifest_digest = d.package_manifest_sha256;
    r2_.child_digest = d.child.sha256;
    r2_.signing_key_id = d.signing_key_id;
    r2_.state_write_version = d.state_schema.write_version;
    r2_.state_read_min = d.state_schema.read_min;
    r2_.state_read_max = d.state_schema.read_max;

    auto pki = testcerts::GenerateTestPki();
    ASSERT_TRUE(pki);
    auto files = testcerts::WriteTestPkiFiles(*pki);
    ASSERT_TRUE(files);
    pki_ = std::make_unique<testcerts::TestPkiFiles>(std::move(*files));
    fake_ = std::make_unique<fakecontrol::FakeControlPlane>(
        fakecontrol::Options{pki_->server_cert_file, pki_->server_key_file, ""});
    ASSERT_TRUE(fake_->ok());
    fake_->SetAnswer(Op::kHeartbeat,
                     fakecontrol::JSON(200, R"({"ok":true,"actor":"supervisor","pending_commands":0})"));
    // An empty object with status 200 is accepted as an acknowledgement of progress, result and
    // reconcile. The tests then look at the recorded requests.
    fake_->SetAnswer(Op::kSupervisorProgress, fakecontrol::JSON(200, "{}"));
    fake_->SetAnswer(Op::kResult, fakecontrol::JSON(200, "{}"));
    fake_->SetAnswer(Op::kReconcile, fakecontrol::JSON(200, "{}"));
    // A handler and not a fixed answer, because the expiry must move: each renewal grants 300
    // seconds from its own moment. Lease id and epoch 2 match the plan written by WriteHandoffSet.
    fake_->SetHandler(Op::kRenewLease, [](const fakecontrol::Request&) {
      control::Lease l{"supervisor", "lease-1", 2, In(std::chrono::seconds(0)), In(std::chrono::seconds(300))};
      return fakecontrol::JSON(200, *control::Encode(l));
    });
  }

  // The supervisor owns the runtime that talks to the fake control plane, so it goes first. From
  // then on rt_ points to nothing valid.
  void TearDown() override {
    supervisor_.reset();
    fake_.reset();
  }

  // Overrides the AGENT_CONFIG set by the process manager, so release 2 reads <base>/r2.conf.
  // `exec` keeps the pid: the process the manager tracks and signals is the fake child itself, not
  // a shell in front of it. The text depends only on the release number and the test's paths, so
  // repeated calls give the same bytes and digest.
  std::string Wrapper(int release) const {
    return "#!/bin/sh\nAGENT_CONFIG='" + t_.base() + "/r" + std::to_string(release) + ".conf' exec '" + fakechild_ +
           "' \"$@\"\n";
  }
  // Takes effect for children started afterwards. Both releases append to the same report file,
  // which gives a single history of starts.
  void Script(int release, const std::string& text) {
    const std::string path = t_.base() + "/r" + std::to_string(release) + ".conf";
    (void)base::WriteFileAtomic(path, "report=" + report_ + "\n" + text, 0644);
    ::chmod(path.c_str(), 0644);
  }

  // The supervisor with all its real parts, recovered: release 1 serves.
  void StartSupervisor() {
    // The resolver gets the policy the package was signed for, and the stager the child's uid,
    // since a freshly staged version must be reachable for that account just as SetUp arranged it
    // for release 1.
    auto resolver = NewFilePlanResolver(root_, policy_);
    ASSERT_TRUE(resolver) << resolver.error().Message();
    auto stager = NewFileVersionStager(root_, kChild);
    ASSERT_TRUE(stager) << stager.error().Message();
    auto controller = update::NewProbationController({root_, kChild, kChild, ""});
    ASSERT_TRUE(controller);
    NativeProcessConfig pc;
    // The manager is given the base directory and works out the instance root from the agent id;
    // the resolver, stager and controller get the resolved root directly.
    pc.instance_root = base_;
    pc.agent_id = "agent-1";
    pc.service_id = "svc-1";
    pc.child_identity = "kvel-agent";
    // Goes into the child's environment, but the wrapper replaces it, so no file is written at
    // this path.
    pc.child_config_path = t_.base() + "/agent-config.yaml";
    pc.child_uid = kChild;
    pc.child_gid = kChild;
    pc.credential_generation = 3;
    pc.bootstrap_version = "1.0.28";
    pc.control = std::shared_ptr<update::ProbationControl>(std::move(*controller));
    pc.stop_timeout = std::chrono::seconds(5);
    pc.probe_interval = std::chrono::milliseconds(50);
    auto pm = NewPlatformProcessManager(pc);
    ASSERT_TRUE(pm) << pm.error().Message();

    auto client = control::NewUpdateClientWithConfig(fake_->BaseURL(), "agent-1", "sv-token", pki_->ca_file, "",
                                                     std::chrono::seconds(5), std::chrono::seconds(5), 0);
    ASSERT_TRUE(client);
    SupervisorRuntimeConfig rc;
    rc.agent_id = "agent-1";
    rc.credential_generation = 3;
    rc.boot_nonce = std::string(64, 'b');
    rc.process_generation = 1;
    rc.bootstrap_version = "1.0.28";
    rc.channel = "stable";
    rc.os = "linux";
    rc.arch = "amd64";
    rc.control = *NewRemoteSupervisorControl(SupervisorClientOf(*client));
    // Far below production-like waits, so that polling, heartbeats and at least some renewals fall
    // within the short life of a test.
    rc.poll_interval = std::chrono::milliseconds(50);
    rc.heartbeat_interval = std::chrono::milliseconds(200);
    rc.lease_renew_interval = std::chrono::milliseconds(200);

    SupervisorConfig sc;
    sc.instance_root = root_;
    sc.service_id = "svc-1";
    sc.store = store_;
    sc.stager = std::move(*stager);
    // One manager serves as both process controller and health source, so both views refer to the
    // same tracked child.
    sc.processes = *pm;
    sc.health = *pm;
    sc.resolver = std::move(*resolver);
    sc.stabilization_window = std::chrono::seconds(1);
    // The supervisor calls this with itself, as the runtime needs a supervisor that already
    // exists. It receives ownership through the returned pointer, while rt_ keeps a plain one for
    // RunUntil and the outbox checks. `rc` is captured by copy because it is a local of this
    // function.
    sc.runtime = [this, rc](Supervisor& s) -> base::Result<std::unique_ptr<ControlLoop>> {
      auto rt = NewSupervisorRuntime(&s, rc);
      if (!rt) return base::Fail(rt.error());
      rt_ = rt->get();
      return std::unique_ptr<ControlLoop>(std::move(*rt));
    };
    auto s = New(std::move(sc));
    ASSERT_TRUE(s) << s.error().Message();
    supervisor_ = std::move(*s);
    // Recovery reads the manifest and starts release 1; HandOver relies on that child's report
    // being the first and so far the only one.
    auto st = supervisor_->Recover(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // What the agent does: asks the supervisor to prepare, stages the
  // release, commits the handoff set, then leaves with status 42.
  void HandOver(std::chrono::seconds deadline) {
    // The receipt's fence id must go into the plan: it ties the handoff set to this preparation.
    auto receipt = supervisor_->PrepareHandoff(ctx_, "svc-1", kCommand, "lease-1", 1);
    ASSERT_TRUE(receipt) << receipt.error().Message();
    WriteHandoffSet(receipt->fence_id, deadline);
    // A failed ASSERT inside WriteHandoffSet returns from that function only, so the failure has
    // to be asked for here. The same check follows the helpers in the tests.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Reports().size(), 1u);
    // Sent only after the set is committed. The supervisor looks for a handoff once the child has
    // left with 42, so the set must already be complete by then.
    ASSERT_EQ(::kill(pid_t(Reports()[0]["pid"]), SIGUSR1), 0);
  }

  // Stages the bundle and archive first, then describes them in a plan and commits it together
  // with the control plane's receipt. Also used without a running supervisor, with a fence id
  // chosen by the test.
  void WriteHandoffSet(const std::string& fence, std::chrono::seconds deadline) {
    auto writer = update::NewHandoffWriter(root_, policy_);
    ASSERT_TRUE(writer) << writer.error().Message();
    // The callback takes the place of the download: it writes the archive from memory and returns
    // a receipt with its real size and digest for the writer to compare.
    auto staged = (*writer)->Stage(
        ctx_, kCommand, bundle_, [this](control::ByteWriter& out) -> base::Result<control::ArtifactReceipt> {
          if (auto st = out.Write(pkg_.archive); !st) return base::Fail(st.error());
          return control::ArtifactReceipt{kCommand, 2, int64_t(pkg_.archive.size()), r2_.target_digest};
        });
    ASSERT_TRUE(staged) << staged.error().Message();
    update::HandoffPlan p;
    p.schema = std::string(update::kHandoffPlanSchema);
    p.agent_id = "agent-1";
    p.service_id = "svc-1";
    p.command_id = kCommand;
    p.operation = "update";
    p.from = r1_;
    p.to = r2_;
    p.lease_id = "lease-1";
    // The epoch rises from 1 to 2 as the lease passes from child to supervisor. Requests sent by
    // the supervisor must then carry 2, which Mutations checks.
    p.child_lease_epoch = 1;
    p.supervisor_lease_epoch = 2;
    // The lease never outlasts the execution deadline and is capped at 300 seconds: a deadline of
    // 600 gives 300, one of 8 gives 8.
    p.lease_expires_at = In(std::min(deadline, std::chrono::seconds(300)));
    p.attempt = 1;
    p.command_idempotency_key = "cmd-7";
    p.handoff_idempotency_key = "handoff-7";
    p.execution_fence_id = fence;
    p.execution_deadline = In(deadline);
    // Repeats what r2_ already holds. The copies must stay equal to `to` and to the staged
    // descriptor, so take them from r2_ and never write them out by hand.
    p.descriptor_digest = r2_.descriptor_digest;
    p.archive_digest = r2_.target_digest;
    p.manifest_digest = r2_.manifest_digest;
    p.child_digest = r2_.child_digest;
    p.signing_key_id = r2_.signing_key_id;
    p.state_write_version = r2_.state_write_version;
    p.state_read_min = r2_.state_read_min;
    p.state_read_max = r2_.state_read_max;
    p.boot_nonce = "boot-1";
    p.process_generation = 1;
    // Describes the same handoff from the control plane's side. Lease, epoch, fence, deadline and
    // idempotency key are taken from the plan, so the two cannot drift apart.
    control::HandoffReceipt r;
    r.command_id = kCommand;
    r.handoff_state = "supervisor_owned";
    r.phase = "handoff_committed";
    r.lease_owner = "supervisor";
    r.lease_id = p.lease_id;
    r.lease_epoch = p.supervisor_lease_epoch;
    r.execution_fence_id = p.execution_fence_id;
    r.execution_deadline = p.execution_deadline;
    r.release_id = 2;
    r.release_digest = r2_.target_digest;
    r.idempotency_key = p.handoff_idempotency_key;
    r.receipt_hash = std::string(64, '9');
    auto marker = staged->Commit(ctx_, p, r);
    ASSERT_TRUE(marker) << marker.error().Message();
  }

  // Runs the control loop until the fake control plane got `op`.
  void RunUntil(Op op) {
    // The context comes from ctx_, so cancelling ends this one run of the loop and leaves ctx_
    // usable for the wait below.
    auto [ctx, cancel] = base::WithCancel(ctx_);
    // Declared before the thread that fills it: the jthread is joined on leaving the function,
    // before the slot is destroyed.
    base::ResultSlot<base::Status> done;
    std::jthread loop([&, c = ctx] { done.Set(rt_->Run(c)); });
    // Also until the outbox is settled: a renewal cut short when the
    // activation ended is delivered by the next poll's replay.
    const bool got = testsupport::Eventually(
        [&] { return (fake_->Count(op) > 0 && rt_->outbox().Pending()->empty()) || done.HasValue(); },
        std::chrono::seconds(120));
    cancel();
    // Three things are told apart: the wait ran out (`got` is false), the loop never delivered a
    // status, or it ended by itself. Only a loop that was still running when cancelled reports
    // ErrCanceled, so an early failure shows up in the last check with its message.
    auto st = done.Wait(ctx_);
    ASSERT_TRUE(got);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->error().Is(base::ErrCanceled())) << st->error().Message();
  }

  std::vector<nlohmann::json> Reports() {
    std::vector<nlohmann::json> out;
    std::ifstream in(report_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // An unreadable history comes back as an empty list, which then fails the comparison in the
  // test.
  std::vector<std::string> Phases() {
    std::vector<std::string> out;
    auto ts = store_->Transitions(kCommand);
    if (!ts) return out;
    for (const auto& t : *ts) out.push_back(t.phase);
    return out;
  }
  // Non-heartbeat, non-renewal requests as "path expected>phase".
  std::vector<std::string> Mutations() {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) {
      // How many heartbeats and renewals arrive depends on timing, so they are left out to make
      // the remaining list comparable as a whole.
      if (r.op == Op::kHeartbeat || r.op == Op::kRenewLease) continue;
      // Progress requests name the new phase in "phase", the final ones in "terminal_phase". A
      // result thus reads "/commands/7/result stabilizing>succeeded".
      auto j = nlohmann::json::parse(r.body);
      out.push_back(r.path + " " + std::string(j["expected_phase"]) + ">" +
                    std::string(j.contains("phase") ? j["phase"] : j["terminal_phase"]));
      EXPECT_EQ(r.Header("x-command-lease-epoch"), "2") << r.path;
      EXPECT_EQ(r.Header("x-control-actor"), "supervisor") << r.path;
      // fence_ must be set by the test before it calls Mutations, or every request is reported as
      // a mismatch.
      EXPECT_EQ(j["execution_fence_id"], fence_) << r.path;
    }
    return out;
  }

  TempRoot t_;
  std::string base_ = t_.base() + "/srv";
  std::string fakechild_ = t_.base() + "/bin/kvel-fakechild";
  std::string report_ = t_.base() + "/report.jsonl";
  std::string root_;
  std::string fence_;
  ReleaseRef r1_, r2_;
  // The development set's active key: the program trusts it through its
  // built-in policy.
  releasekit::KeyPair key_ = *releasekit::ParsePrivateKeyPEM(*base::ReadFile(KVEL_DEVSET_DIR "/release-active.pem"));
  release::TrustPolicy policy_;
  releasekit::Package pkg_;
  control::DescriptorBundle bundle_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<testcerts::TestPkiFiles> pki_;
  std::unique_ptr<fakecontrol::FakeControlPlane> fake_;
  std::unique_ptr<Supervisor> supervisor_;
  // Not owned: it is set by the runtime factory in StartSupervisor and valid as long as
  // supervisor_ is.
  SupervisorRuntime* rt_ = nullptr;
  base::Context ctx_;
};

// The plain path: release 1 hands over, release 2 passes probation and its stabilization window,
// and the commit is reported. The long deadline keeps time out of the picture.
TEST_F(UpdateLiveTest, UpdateCommits) {
  StartSupervisor();
  ASSERT_FALSE(HasFatalFailure());
  HandOver(std::chrono::seconds(600));
  ASSERT_FALSE(HasFatalFailure());
  fence_ = supervisor_->store().Intent(kCommand) ? supervisor_->store().Intent(kCommand)->fence_id : "";
  RunUntil(Op::kResult);
  ASSERT_FALSE(HasFatalFailure());
  fence_ = supervisor_->store().Intent(kCommand)->fence_id;

  // These are the supervisor's local phases. They do not match the reported ones below step for
  // step: "candidate_staged", for instance, has no request of its own.
  EXPECT_EQ(Phases(), (std::vector<std::string>{"intent_written", "candidate_staged", "probation_ready", "activated",
                                                "stabilizing", "committed"}));
  auto m = *store_->CurrentManifest();
  // The commit raises the manifest from generation 1 to 2 and keeps release 1 as the previous one.
  EXPECT_EQ(m.generation, 2u);
  EXPECT_EQ(m.active, r2_);
  EXPECT_EQ(*m.previous, r1_);
  // Each request names the phase it expects to leave, and that is the phase the one before it
  // reached, so the list forms an unbroken chain from the handoff to the result.
  EXPECT_EQ(Mutations(), (std::vector<std::string>{
                             "/commands/7/supervisor-progress handoff_committed>activation_intent",
                             "/commands/7/supervisor-progress activation_intent>probation",
                             "/commands/7/supervisor-progress probation>activation_committed",
                             "/commands/7/supervisor-progress activation_committed>stabilizing",
                             "/commands/7/result stabilizing>succeeded",
                         }));
  auto result = nlohmann::json::parse(fake_->RequestsFor(Op::kResult).at(0).body);
  EXPECT_EQ(result["idempotency_key"], "supervisor:terminal:7:succeeded");
  EXPECT_EQ(result["activation_generation"], 2);
  // The hash is taken over canonical JSON, with sorted keys and no spaces, so the literal must be
  // written in exactly that form.
  EXPECT_EQ(result["terminal_payload_hash"],
            control::SHA256Hex(R"({"local_phase":"committed","manifest_generation":2})"));
  EXPECT_TRUE(rt_->outbox().Pending()->empty());

  // Exactly one new child, of release 2, and it serves; the old one is gone.
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["env"][2], "AGENT_CONFIG=" + t_.base() + "/r2.conf");
  // A pid that answers the probe is still running or not yet reaped. For the old child the probe
  // must fail, so it has to be reaped too.
  EXPECT_EQ(::kill(pid_t(reports[1]["pid"]), 0), 0);
  EXPECT_NE(::kill(pid_t(reports[0]["pid"]), 0), 0);
}

// The candidate starts but never reports ready, so the eight-second deadline ends the activation.
// The supervisor must return to release 1 and tell the control plane through a reconcile, not a
// result.
TEST_F(UpdateLiveTest, NeverReadyRollsBackAndReconciles) {
  Script(2, "ready=never\n");
  StartSupervisor();
  ASSERT_FALSE(HasFatalFailure());
  HandOver(std::chrono::seconds(8));
  ASSERT_FALSE(HasFatalFailure());
  RunUntil(Op::kReconcile);
  ASSERT_FALSE(HasFatalFailure());
  fence_ = supervisor_->store().Intent(kCommand)->fence_id;

  EXPECT_EQ(Phases().back(), "rolled_back");
  auto m = *store_->CurrentManifest();
  // Still the generation written by SetUp: the manifest does not move for a candidate that was
  // never committed.
  EXPECT_EQ(m.generation, 1u);
  EXPECT_EQ(m.active, r1_);
  // No "probation" step is reported, so the reconcile starts from "activation_intent", the last
  // phase the control plane was told of.
  EXPECT_EQ(Mutations(), (std::vector<std::string>{
                             "/commands/7/supervisor-progress handoff_committed>activation_intent",
                             "/commands/7/reconcile activation_intent>rolled_back",
                         }));
  EXPECT_EQ(nlohmann::json::parse(fake_->RequestsFor(Op::kReconcile).at(0).body)["idempotency_key"],
            "supervisor:reconcile:7:rolled_back");
  // Release 1 serves again from a fresh child; release 2's child is gone.
  auto reports = Reports();
  // Three starts in order: release 1, the candidate, and release 1 again. The candidate must be
  // gone and the last one alive.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(::kill(pid_t(reports[1]["pid"]), 0), 0);
  EXPECT_EQ(::kill(pid_t(reports[2]["pid"]), 0), 0);
}

// The program this time: killed with SIGKILL in the middle of the
// activation and started again, it converges to the same outcome.
TEST_F(UpdateLiveTest, SupervisorKilledMidActivationConverges) {
  // The receipt the supervisor writes when the agent asks it to prepare
  // (the agent's socket call needs the child account's credentials).
  const std::string fence(64, '7');
  // Command, lease, epoch and fence must be those of the plan written next, since the program will
  // find both on disk and match them.
  PrepareReceipt pr{1, "svc-1", kCommand, "lease-1", 1, fence, "prepared", Timestamp::Now()};
  const std::string locks = root_ + "/bootstrap-state/handoff-locks/7";
  ASSERT_TRUE(EnsureBootstrapDirectory(locks));
  ASSERT_TRUE(WriteBootstrapImmutable(locks + "/prepared.json", *CanonicalState(pr)));
  // Written before the program starts, so the handoff is complete by the time the agent leaves.
  // Ten minutes leave room for the kill and the second start.
  WriteHandoffSet(fence, std::chrono::seconds(600));
  ASSERT_FALSE(HasFatalFailure());

  const std::string token = t_.base() + "/supervisor.token", config = t_.base() + "/bootstrap.yaml";
  (void)base::WriteFileAtomic(token, "supervisor-token-0123456789abcdef", 0600);
  (void)base::WriteFileAtomic(
      config,
      "schema: welm-agent-bootstrap-config/v1\nagent_id: agent-1\nservice_id: svc-1\nbase_root: " + base_ +
          "\nservice_name: agent\nchild_identity: kvel-agent\nchild_config_path: " + t_.base() +
          "/agent-config.yaml\nchild_uid: " + std::to_string(kChild) + "\nchild_gid: " + std::to_string(kChild) +
          "\nstabilization_window: 2s\ncontrol:\n  base_url: " + fake_->BaseURL() +
          "\n  channel: stable\n  supervisor_token_file: " + token + "\n  credential_generation: 3\n  tls_ca_file: " +
          pki_->ca_file + "\n  tls_server_name: localhost\n  heartbeat_interval: 1s\n  lease_renew_interval: 1s\n",
      0600);
  // Output is not redirected, so the program's messages appear in the test's own log.
  auto run = [&]() -> pid_t {
    std::vector<std::string> args = {KVEL_BOOTSTRAP_PROGRAM, "run", "--config", config};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ), 0);
    return pid;
  };
  auto ready = [&](pid_t pid) {
    return testsupport::Eventually(
        [&] {
          // The pid is compared because the killed run leaves its marker behind, and the second
          // wait must not be satisfied by it.
          auto m = ReadRuntimeReadyMarker(root_);
          return m && m->process_id == pid;
        },
        std::chrono::seconds(90));
  };
  // Counts the transition files by name, without opening the store the running program works on.
  // While the directory does not exist yet, the error code makes the iteration empty and the count
  // 0.
  auto transitions = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/bootstrap-state/commands/7", ec)) {
      if (e.path().string().ends_with(".transition.json")) ++n;
    }
    return n;
  };

  // A program left running by a failed assertion is killed on the way out.
  struct Reaper {
    pid_t pid = 0;
    // Acts only while pid is set. Each normal path waits for the process itself and then sets pid
    // to 0; otherwise this would signal a pid that may already belong to another process.
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  };
  pid_t first = run();
  Reaper reap_first{first};
  ASSERT_TRUE(ready(first));
  // The first report is that of release 1, whose script turns SIGUSR1 into exit status 42.
  ASSERT_EQ(::kill(pid_t(Reports().at(0)["pid"]), SIGUSR1), 0) << "the agent leaves with the handoff status";
  // Killed once the candidate was activated (or later, on a fast machine).
  ASSERT_TRUE(testsupport::Eventually([&] { return transitions() >= 4; }, std::chrono::seconds(90)));
  ::kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  reap_first.pid = 0;
  // Covers the children of both releases, whichever were started before the kill. They are not the
  // test's own children, so it polls and does not wait on them.
  for (const auto& r : Reports()) {
    EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(pid_t(r["pid"]), 0) != 0; })) << "children die with it";
  }

  pid_t second = run();
  Reaper reap_second{second};
  ASSERT_TRUE(ready(second));
  // Ready alone is not enough: the marker tells that a child serves, while the update is finished
  // only when its result has been sent.
  ASSERT_TRUE(testsupport::Eventually([&] { return fake_->Count(Op::kResult) > 0; }, std::chrono::seconds(90)));
  // The last start must be of release 2: had the restart fallen back to release 1, the environment
  // below would name r1.conf.
  const pid_t serving = Reports().back()["pid"];
  EXPECT_EQ(::kill(serving, 0), 0);
  EXPECT_EQ(Reports().back()["env"][2], "AGENT_CONFIG=" + t_.base() + "/r2.conf");
  ::kill(second, SIGTERM);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  reap_second.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Opened only after the program has exited, so what is read is the final state it left on disk.
  auto store = OpenStore(root_, "svc-1");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->LatestTransition(kCommand)->phase, "committed");
  EXPECT_EQ((*store)->CurrentManifest()->active, r2_);
  fence_ = fence;
  // The same five requests as in the undisturbed update, each once: the fake control plane
  // recorded both runs, so a step repeated or lost across the kill would show up here.
  EXPECT_EQ(Mutations(), (std::vector<std::string>{
                             "/commands/7/supervisor-progress handoff_committed>activation_intent",
                             "/commands/7/supervisor-progress activation_intent>probation",
                             "/commands/7/supervisor-progress probation>activation_committed",
                             "/commands/7/supervisor-progress activation_committed>stabilizing",
                             "/commands/7/result stabilizing>succeeded",
                         }));
}

}  // namespace update_live_test
}  // namespace
}  // namespace agentx::bootstrap
