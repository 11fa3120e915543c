// The process manager with the real Linux launcher and probation
// controller, starting kvel-fakechild as another uid. Needs root and a
// private /run (private-run.sh); skips otherwise.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentx/bootstrap/errors.h"
#include "agentx/bootstrap/process_manager.h"
#include "agentx/bootstrap/test_fixtures.h"
#include "agentx/release/canonical_json.h"
#include "base/sync.h"

namespace agentx::bootstrap {
namespace {
namespace live_test {

namespace fs = std::filesystem;
using namespace testing;
// Used for both uid and gid. Being neither root nor the owner of the test's files, the child
// reaches them only through the permissions for others, so the modes set in SetUp decide whether
// it can start at all.
constexpr uint32_t kChild = 4245;

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVEL_PRIVATE_RUN") == nullptr || ::geteuid() != 0) {
      GTEST_SKIP() << "needs root and a private /run: run through private-run.sh";
    }
    // The child account must reach its program, script and report: our
    // private TMPDIR is opened for passage, anything above it must be
    // passable already.
    const fs::path tmp = fs::path(t_.base()).parent_path();
    ::chmod(tmp.c_str(), 0711);
    // Climbs from the parent of tmp and stops at the filesystem root, whose parent is itself. Bit
    // 0001 on a directory is search permission for others; one ancestor without it would make the
    // child's exec fail for a reason that has nothing to do with the manager, hence a skip and not
    // a failure.
    for (fs::path p = tmp.parent_path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
        GTEST_SKIP() << p << " is not passable for another account";
      }
    }
    // The modes are set by chmod afterwards because those given at creation are cut down by the
    // umask.
    fs::create_directories(t_.base() + "/bin");
    fs::copy_file(KVEL_FAKECHILD, program_, fs::copy_options::overwrite_existing);
    ::chmod(program_.c_str(), 0755);
    ::chmod((t_.base() + "/bin").c_str(), 0755);
    ::chmod(t_.base().c_str(), 0711);
    // The path is fixed and shared by the tests of a run, so what an earlier test left there is
    // removed before the next one starts.
    fs::remove_all("/run/welm-agent");
    (void)base::WriteFileAtomic(report_, "", 0666);
    ::chmod(report_.c_str(), 0666);
  }

  // Must run before StartProbation, as the child reads its behaviour from this file. The report
  // path comes first, then the test's own lines, such as "term=ignore".
  void Script(const std::string& text) {
    (void)base::WriteFileAtomic(config_, "report=" + report_ + "\n" + text, 0644);
    ::chmod(config_.c_str(), 0644);
  }

  // `stop` is the time a child gets to leave by itself before Stop turns to SIGKILL. The
  // controller takes the resolved instance root while the manager resolves its own from base and
  // agent id; both must come out as the same directory.
  std::shared_ptr<NativeProcessManager> Manager(Duration stop = std::chrono::seconds(5)) {
    auto control =
        update::NewProbationController({ResolveInstanceLayout(t_.base(), "agent-1")->root, kChild, kChild, ""});
    EXPECT_TRUE(control) << control.error().Message();
    NativeProcessConfig c;
    c.instance_root = t_.base();
    c.agent_id = "agent-1";
    c.service_id = "svc-1";
    c.child_identity = "kvel-agent";
    c.child_config_path = config_;
    c.child_uid = kChild;
    c.child_gid = kChild;
    c.credential_generation = 3;
    c.bootstrap_version = "1.0.28";
    c.control = std::shared_ptr<update::ProbationControl>(std::move(*control));
    c.stop_timeout = stop;
    c.probe_interval = std::chrono::milliseconds(50);
    auto pm = NewPlatformProcessManager(c);
    EXPECT_TRUE(pm) << pm.error().Message();
    return *pm;
  }

  // Names the same Release(2) as the target in IntentFor; change the two together. The digest is
  // the fixture's, not a hash of program_.
  Candidate Cand() {
    ReleaseRef r = Release(2);
    return Candidate{r, program_, r.child_digest};
  }
  // The fixture's deadline is replaced by one relative to now, so that probation runs against a
  // deadline still ahead.
  ActivationIntent IntentFor() {
    auto i = Intent("svc-1", 7, Release(1), Release(2), 1);
    i.deadline = Timestamp::UTC(base::Now() + std::chrono::seconds(30));
    return i;
  }
  // Keeps the last line, which belongs to the child started most recently. An empty report makes
  // parse throw, which fails the test.
  nlohmann::json LastReport() {
    std::ifstream in(report_);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return nlohmann::json::parse(last);
  }

  // Must stay the first member: the paths below are initialised from t_.base().
  TempRoot t_;
  std::string program_ = t_.base() + "/bin/kvel-agent";
  std::string config_ = t_.base() + "/agent-config.yaml";
  std::string report_ = t_.base() + "/report.jsonl";
  base::Context ctx_;
};

// Walks the whole life of a child in the order the manager expects: start, probation, activation,
// stability, stop. What the child saw of its own process is then compared with what was asked for.
TEST_F(LiveTest, StartsTheChildAsTheSpecifiedAccountAndPassesProbation) {
  Script("");
  auto pm = Manager();
  auto id = pm->StartProbation(ctx_, Cand(), IntentFor());
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(pm->WaitProbation(ctx_, *id, base::Now() + std::chrono::seconds(30)));
  ASSERT_TRUE(pm->Activate(ctx_, *id));
  ASSERT_TRUE(pm->WaitStable(ctx_, *id, std::chrono::milliseconds(200)));

  auto r = LastReport();
  // Whole arrays are compared, here and for env, so an extra argument or a variable leaking in
  // from the test's environment fails as surely as a missing one.
  EXPECT_EQ(r["argv"], nlohmann::json::array({program_, "run", "--probation-envelope-stdin"}));
  EXPECT_EQ(r["env"], nlohmann::json::array(
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KVEL_AGENT_PROBATION=1", "AGENT_CONFIG=" + config_}));
  EXPECT_EQ(r["uid"], kChild);
  EXPECT_EQ(r["euid"], kChild);
  EXPECT_EQ(r["gid"], kChild);
  // Root's supplementary groups have to be dropped as well; changing uid and gid alone would leave
  // them in place.
  EXPECT_EQ(r["groups"], nlohmann::json::array());
  EXPECT_EQ(r["pgid"], r["pid"]) << "its own process group";
  EXPECT_EQ(r["pid"], id->pid);
  const std::string in = r["stdin"];
  EXPECT_EQ(*release::Canonicalize(in), in) << "canonical, no trailing newline";
  EXPECT_NE(in.find("\"boot_nonce\":\"" + id->boot_nonce + "\""), std::string::npos);
  EXPECT_NE(in.find("\"process_generation\":2"), std::string::npos);
  // The address is computed again from the child's identity, to check that nothing is left at that
  // path once probation is over.
  EXPECT_FALSE(fs::exists(*update::ProbationTransportAddress(
      pm->layout().root,
      update::IPCIdentity{id->boot_nonce, id->pid, id->generation, 2, id->descriptor_digest, id->child_digest})));
  ASSERT_TRUE(pm->Stop(ctx_, *id));
  // Signal 0 only probes. It still succeeds on a zombie, so a failure here shows that the child
  // was reaped and not merely ended.
  EXPECT_NE(::kill(pid_t(id->pid), 0), 0) << "gone after Stop";
}

// The child ignores SIGTERM, so the 300 ms run out. Stop then reports the missed deadline, yet the
// child is gone and no longer tracked: the error tells how it ended, not that it still runs.
TEST_F(LiveTest, StopEscalatesToSIGKILL) {
  Script("term=ignore\n");
  auto pm = Manager(std::chrono::milliseconds(300));
  auto id = *pm->StartProbation(ctx_, Cand(), IntentFor());
  ASSERT_TRUE(pm->WaitProbation(ctx_, id, base::Now() + std::chrono::seconds(30)));
  auto st = pm->Stop(ctx_, id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_NE(::kill(pid_t(id.pid), 0), 0);
  EXPECT_TRUE(pm->Tracked().empty());
}

TEST_F(LiveTest, HandoffExitStatus) {
  // Status 42 counts as a handoff, and a clean exit with 0 does not. Each round has its own script
  // and manager.
  for (auto [code, ok] : {std::pair{42, true}, std::pair{0, false}}) {
    Script("after_activate=" + std::to_string(code) + "\n");
    auto pm = Manager();
    auto id = *pm->StartProbation(ctx_, Cand(), IntentFor());
    ASSERT_TRUE(pm->WaitProbation(ctx_, id, base::Now() + std::chrono::seconds(30)));
    ASSERT_TRUE(pm->Activate(ctx_, id));
    auto st = pm->WaitHandoffExit(ctx_, Release(2));
    EXPECT_EQ(bool(st), ok) << code;
    if (!ok) {
      EXPECT_EQ(st.error().Message(), "child exit code 0 is not handoff");
    }
    // A handoff clears the tracked child; after any other exit status, here 0, it stays tracked.
    EXPECT_EQ(pm->Tracked().empty(), ok);
  }
}

// The manager and its launcher going while children still run (one alive,
// one that already ended): the launcher kills the live one and joins every
// waiter instead of blocking on a child for ever.
TEST_F(LiveTest, ALauncherThatGoesEndsItsChildrenAndJoinsItsWaiters) {
  // A child that never reports ready stays alive in probation, so there is surely a live one when
  // the manager goes.
  Script("ready=never\n");
  auto pm = Manager();
  auto ended = *pm->StartProbation(ctx_, Cand(), IntentFor());
  ASSERT_TRUE(pm->Stop(ctx_, ended));
  auto live = *pm->StartProbation(ctx_, Cand(), IntentFor());
  ASSERT_EQ(::kill(pid_t(live.pid), 0), 0);

  base::Event gone;
  // The manager is destroyed on a thread of its own, so that a destructor that blocks becomes a
  // failed expectation after 60 seconds and not a hung test.
  std::thread destroyer([&, pm = std::move(pm)]() mutable {
    pm.reset();
    gone.Set();
  });
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(60));
  const bool finished = bool(gone.Wait(ctx));
  cancel();
  if (!finished) ::kill(pid_t(live.pid), SIGKILL);  // lets a stuck destructor end
  destroyer.join();
  EXPECT_TRUE(finished) << "the launcher waited for its live child";
  EXPECT_NE(::kill(pid_t(live.pid), 0), 0) << "killed and reaped";
}

// The child answers with an identity that is not its own. Probation fails, but the manager still
// tracks the process, so Stop must succeed and clear it away.
TEST_F(LiveTest, AWrongIdentityIsRefused) {
  Script("ready=wrong\n");
  auto pm = Manager();
  auto id = *pm->StartProbation(ctx_, Cand(), IntentFor());
  EXPECT_EQ(pm->WaitProbation(ctx_, id, base::Now() + std::chrono::seconds(30)).error().Message(),
            "invalid probation Ready request");
  EXPECT_TRUE(pm->Stop(ctx_, id));
}

}  // namespace live_test
}  // namespace
}  // namespace agentx::bootstrap
