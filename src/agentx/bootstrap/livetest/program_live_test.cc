// kvel-agent-bootstrap run as a program: an instance with one installed
// release (kvel-fakechild as its agent), the fake control plane over HTTPS,
// and the child started as another uid. Covers a steady start (marker,
// heartbeats), the termination signal, handoff receipts over the bootstrap
// socket (for the child account only), and a supervisor killed with SIGKILL,
// whose child must die with it, started again. Needs root and a private
// /run (private-run.sh); skips otherwise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentx/bootstrap/process_manager.h"
#include "agentx/bootstrap/records.h"
#include "agentx/bootstrap/store.h"
#include "agentx/bootstrap/test_fixtures.h"
#include "agentx/control/digest.h"
#include "agentx/durable/secret.h"
#include "agentx/update/bootstrap_client.h"
#include "base/files.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/support/connect_as.h"
#include "testing/support/eventually.h"

// POSIX leaves this declaration to the program. Run passes it on, so the supervisor inherits the
// test's environment.
extern char** environ;

namespace agentx::bootstrap {
namespace {
namespace program_live_test {

namespace fs = std::filesystem;
using namespace testing;
// kChild + 1 serves below as the unrelated account, so both numbers must stay clear of root.
constexpr uint32_t kChild = 4246;

// ESRCH is required because kill also fails with EPERM for a process that exists but may not be
// signalled. A zombie does not count as gone until somebody reaps it.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// SetUp lays out a complete instance on disk, then a test sets marker_, calls Run and waits with
// WaitReady. A process whose end the test expects is collected by WaitExit; TearDown kills and
// reaps whatever is still listed in started_.
class ProgramLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVEL_PRIVATE_RUN") == nullptr || ::geteuid() != 0) {
      GTEST_SKIP() << "needs root and a private /run: run through private-run.sh";
    }
    const fs::path tmp = fs::path(t_.base()).parent_path();
    ::chmod(tmp.c_str(), 0711);
    // The ancestors above the private temp directory are only inspected, never changed: a closed
    // one belongs to the machine's setup, so the test skips.
    for (fs::path p = tmp.parent_path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
        GTEST_SKIP() << p << " is not passable for another account";
      }
    }
    ::chmod(t_.base().c_str(), 0711);
    fs::remove_all("/run/welm-agent");

    auto pki = testcerts::GenerateTestPki();
    ASSERT_TRUE(pki);
    auto files = testcerts::WriteTestPkiFiles(*pki);
    ASSERT_TRUE(files);
    // Kept for the whole test: the server is given its certificate and key files, and the
    // program's configuration names the CA file as its trust root.
    pki_ = std::make_unique<testcerts::TestPkiFiles>(std::move(*files));
    fake_ = std::make_unique<fakecontrol::FakeControlPlane>(
        fakecontrol::Options{pki_->server_cert_file, pki_->server_key_file, ""});
    ASSERT_TRUE(fake_->ok());
    // A fixed answer with no pending commands keeps the supervisor idle, which the heartbeat
    // checks rely on.
    fake_->SetAnswer(fakecontrol::Op::kHeartbeat,
                     fakecontrol::JSON(200, R"({"ok":true,"actor":"supervisor","pending_commands":0})"));

    // The installed release: kvel-fakechild as versions/<digest>/payload/kvel-agent.
    auto layout = ResolveInstanceLayout(base_, "agent-1");
    ASSERT_TRUE(layout);
    root_ = layout->root;
    auto program = base::ReadFile(KVEL_FAKECHILD);
    ASSERT_TRUE(program);
    // The fixture's child digest is replaced by the hash of the real program, so that manifest and
    // installed file agree. The target digest stays the fixture's and only names the version
    // directory.
    release_ = Release(1);
    release_.child_digest = control::SHA256Hex(*program);
    const std::string payload = root_ + "/versions/" + release_.target_digest + "/payload";
    fs::create_directories(payload);
    fs::copy_file(KVEL_FAKECHILD, payload + "/kvel-agent");
    ::chmod((payload + "/kvel-agent").c_str(), 0755);
    // Climbs from payload through the digest directory and versions up to root_. Comparing lengths
    // is enough to end the loop, since each parent is a shorter prefix of the same path.
    for (std::string dir = payload; dir.size() >= root_.size(); dir = fs::path(dir).parent_path()) {
      ::chmod(dir.c_str(), 0700);
      // The directories stay closed to others, and the child uid gets search permission alone
      // through an ACL entry. This must follow the chmod: on a file with an ACL, chmod rewrites
      // the mask, and 0700 would make the entry ineffective.
      ASSERT_EQ(std::system(("setfacl -m u:" + std::to_string(kChild) + ":x '" + dir + "'").c_str()), 0);
    }
    // The directories from root_'s parent up to base_ hold no ACL, so here 0711 lets the child
    // pass without listing them.
    for (std::string dir = fs::path(root_).parent_path(); dir.size() >= base_.size();
         dir = fs::path(dir).parent_path()) {
      ::chmod(dir.c_str(), 0711);
    }
    auto store = OpenStore(root_, "svc-1");
    ASSERT_TRUE(store) << store.error().Message();
    // Generation 1 with no previous release: the program finds an installed instance and has
    // nothing to roll back to.
    ASSERT_TRUE((*store)->SaveManifest(Manifest("svc-1", 1, release_, std::nullopt)));

    (void)base::WriteFileAtomic(report_, "", 0666);
    ::chmod(report_.c_str(), 0666);
    (void)base::WriteFileAtomic(child_config_, "report=" + report_ + "\n", 0644);
    (void)base::WriteFileAtomic(token_, "supervisor-token-0123456789abcdef", 0600);
    // Several expectations come from these values: credential generation 3 appears in the marker,
    // and the token file's content in the heartbeat header. The one-second window and interval
    // keep the waits short. The server name must match the test certificate, as the URL is served
    // over TLS.
    const std::string yaml =
        "schema: welm-agent-bootstrap-config/v1\n"
        "agent_id: agent-1\n"
        "service_id: svc-1\n"
        "base_root: " +
        base_ +
        "\n"
        "service_name: agent\n"
        "child_identity: kvel-agent\n"
        "child_config_path: " +
        child_config_ +
        "\n"
        "child_uid: " +
        std::to_string(kChild) +
        "\n"
        "child_gid: " +
        std::to_string(kChild) +
        "\n"
        "stabilization_window: 1s\n"
        "control:\n"
        "  base_url: " +
        fake_->BaseURL() +
        "\n"
        "  channel: stable\n"
        "  supervisor_token_file: " +
        token_ +
        "\n"
        "  credential_generation: 3\n"
        "  tls_ca_file: " +
        pki_->ca_file +
        "\n"
        "  tls_server_name: localhost\n"
        "  heartbeat_interval: 1s\n";
    (void)base::WriteFileAtomic(config_, yaml, 0600);
  }

  // Also runs after a skipped SetUp, when started_ is empty and fake_ is null. The programs are
  // killed and reaped first, so none is still talking to the fake control plane when it goes.
  void TearDown() override {
    for (pid_t p : started_) {
      if (!Gone(p)) ::kill(p, SIGKILL);
      int status;
      ::waitpid(p, &status, 0);
    }
    fake_.reset();
  }

  // The argv pointers refer into `args`, which must therefore stay alive and unchanged until
  // posix_spawn returns. The pid is recorded at once so that a failing assertion cannot leave the
  // program running.
  pid_t Run() {
    std::vector<std::string> args = {KVEL_BOOTSTRAP_PROGRAM, "run", "--config", config_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output is appended, so a second run in the same test keeps the first one's messages. err_ is
    // also what a failed WaitReady prints.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    // posix_spawn returns its error number and does not search PATH, so argv[0] has to be a usable
    // path.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    started_.push_back(pid);
    return pid;
  }

  // The marker once written by `pid`.
  bool WaitReady(pid_t pid) {
    return testsupport::Eventually(
        [&] {
          RuntimeReadyMarker m;
          // Comparing the pid keeps a marker left by a killed run from passing as the new one.
          // Until the marker exists and reads as canonical state, the poll simply goes on.
          return ReadCanonicalState(marker_, m) && m.process_id == pid;
        },
        std::chrono::seconds(60));
  }

  // Follows the shell's convention: a normal exit gives its status, a death by signal 128 plus the
  // number, so SIGKILL (9) gives 137.
  int WaitExit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // Once reaped, the pid may be reused; left in the list, TearDown could signal a stranger.
    std::erase(started_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // One JSON object per line, in the order the children were started, so index 0 is the first
  // child of the test.
  std::vector<nlohmann::json> Reports() {
    std::vector<nlohmann::json> out;
    std::ifstream in(report_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Asks the running program's bootstrap socket to prepare the handoff of
  // command 31 from a connection made by `uid`: "fence: <id>" or
  // "error: <text>". Only the connect runs in a child (the fake control
  // plane's threads run meanwhile, so a child must not allocate); the
  // client's request and answer go over that connection from here.
  std::string PrepareAs(uint32_t uid) {
    // Every account but root connects with the child's gid. The unrelated account thus differs
    // from the child in uid alone, which shows that sharing the group is not enough to be served.
    const int fd = testsupport::ConnectUnixAs(*update::BootstrapIPCAddress(root_, "svc-1"), uid, uid == 0 ? 0 : kChild);
    if (fd < 0) return "error: connect: " + std::string(std::strerror(-fd));
    // The client's own bound on the call, on a read it does not run itself.
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    auto conn = std::make_shared<update::Conn>(fd);
    // Stands in for the client's own dialling: context and address are ignored because the
    // connection was made above under the wanted uid. When the server closes without answering,
    // the frame read fails, and PrepareAs returns that as "error: ...".
    auto over_conn = [conn](const base::Context&, const std::string&,
                            const update::BootstrapIPCRequest& request) -> base::Result<update::BootstrapIPCResponse> {
      if (auto st = update::WriteBootstrapIPCFrame(*conn, request); !st) return base::Fail(st.error());
      update::BootstrapIPCResponse resp;
      if (auto st = update::ReadBootstrapIPCFrame(*conn, resp); !st) return base::Fail(st.error());
      return resp;
    };
    auto client = update::NewBootstrapIPCClient(root_, "svc-1", std::chrono::seconds(10), over_conn);
    if (!client) return "error: " + client.error().Message();
    // Command 31, its lease and epoch 1 are what the test later finds in the stored receipt, whose
    // directory is named after the command.
    auto fence = (*client)->PrepareHandoff(base::Context::Background(), {31, "lease-31", 1});
    return fence ? "fence: " + *fence : "error: " + fence.error().Message();
  }

  size_t Heartbeats() const { return fake_->Count(fakecontrol::Op::kHeartbeat); }

  // Must come before the path members, which are initialised from it.
  TempRoot t_;
  std::string base_ = t_.base() + "/srv";
  std::string root_;
  std::string config_ = t_.base() + "/bootstrap.yaml";
  std::string token_ = t_.base() + "/supervisor.token";
  std::string child_config_ = t_.base() + "/agent-config.yaml";
  std::string report_ = t_.base() + "/report.jsonl";
  std::string out_ = t_.base() + "/stdout";
  std::string err_ = t_.base() + "/stderr";
  // Set by each test, since root_ is known only after SetUp. WaitReady reads it, so it has to be
  // set before the first wait.
  std::string marker_;
  ReleaseRef release_;
  std::unique_ptr<testcerts::TestPkiFiles> pki_;
  std::unique_ptr<fakecontrol::FakeControlPlane> fake_;
  std::vector<pid_t> started_;
};

// Follows one undisturbed run: the marker and the single child first, then heartbeats, then
// SIGTERM, after which process, marker and child must all be gone.
TEST_F(ProgramLiveTest, SteadyStartThenTermination) {
  marker_ = root_ + "/bootstrap-state/runtime-ready.json";
  const pid_t pid = Run();
  ASSERT_TRUE(WaitReady(pid)) << base::ReadFile(err_).value_or("");
  RuntimeReadyMarker m;
  ASSERT_TRUE(ReadCanonicalState(marker_, m));
  EXPECT_EQ(m.active, release_);
  EXPECT_EQ(m.credential_generation, 3);
  // Read as root, so a wider mode would go unnoticed without this check.
  EXPECT_EQ(ModeOf(marker_), 0600u);

  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << "exactly one child";
  const pid_t child = reports[0]["pid"];
  EXPECT_EQ(reports[0]["uid"], kChild);
  EXPECT_EQ(reports[0]["argv"][1], "run");

  // Heartbeats come from the supervisor with its credential.
  ASSERT_TRUE(testsupport::Eventually([&] { return Heartbeats() >= 2; }, std::chrono::seconds(30)));
  // The latest heartbeat is examined, as at least two have arrived by now and the first may
  // predate the steady state.
  auto hb = nlohmann::json::parse(fake_->RequestsFor(fakecontrol::Op::kHeartbeat).back().body);
  EXPECT_EQ(hb["actor"], "supervisor");
  EXPECT_EQ(hb["bootstrap_version"], "1.0.28");
  EXPECT_EQ(hb["update_state"], "idle");
  EXPECT_EQ(hb["active_release_id"], 1);
  EXPECT_EQ(fake_->RequestsFor(fakecontrol::Op::kHeartbeat).back().Header("x-agent-token"),
            "supervisor-token-0123456789abcdef");

  ::kill(pid, SIGTERM);
  // Exit status 0, and not 128 + SIGTERM, shows that the program handled the signal and shut down
  // in order.
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(base::ReadFile(err_).value_or("?"), "") << "nothing printed";
  EXPECT_FALSE(fs::exists(marker_)) << "the marker goes with the process";
  // The child belongs to the supervisor, so the test cannot wait for it and polls until its pid no
  // longer exists.
  EXPECT_TRUE(testsupport::Eventually([&] { return Gone(child); })) << "the child dies with its supervisor";
}

TEST_F(ProgramLiveTest, KilledSupervisorTakesItsChildAlongAndRestarts) {
  marker_ = root_ + "/bootstrap-state/runtime-ready.json";
  const pid_t first = Run();
  ASSERT_TRUE(WaitReady(first)) << base::ReadFile(err_).value_or("");
  // Taken before the kill, to be compared later with the pid reported by the second run.
  const pid_t child = Reports().at(0)["pid"];
  ::kill(first, SIGKILL);
  EXPECT_EQ(WaitExit(first), 128 + SIGKILL);
  // SIGKILL leaves the supervisor no chance to stop anything, so the child's end must come from
  // the kernel.
  EXPECT_TRUE(testsupport::Eventually([&] { return Gone(child); })) << "parent-death signal";
  EXPECT_TRUE(fs::exists(marker_)) << "a killed supervisor leaves its marker behind";

  // Started again, it replaces the stale marker only once its child serves.
  const pid_t second = Run();
  // The first run's marker is still on disk here; it does not satisfy the wait, because it names
  // another pid.
  ASSERT_TRUE(WaitReady(second)) << base::ReadFile(err_).value_or("");
  auto reports = Reports();
  // The report file lives through both runs: one line from each child, none from an extra start.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1]["pid"], child);
  ::kill(second, SIGTERM);
  EXPECT_EQ(WaitExit(second), 0);
  EXPECT_FALSE(fs::exists(marker_));
}

// A handoff receipt over the program's bootstrap socket: the child account
// gets one (and the same one when it asks again); root and any other
// account are closed on without an answer and leave nothing behind.
TEST_F(ProgramLiveTest, HandoffReceiptsOnlyForTheChildAccount) {
  marker_ = root_ + "/bootstrap-state/runtime-ready.json";
  const pid_t pid = Run();
  ASSERT_TRUE(WaitReady(pid)) << base::ReadFile(err_).value_or("");
  const std::string receipt = root_ + "/bootstrap-state/handoff-locks/31/prepared.json";

  struct Case {
    std::string name;
    uint32_t uid;
    bool answered;
  };
  // The order matters. The refused accounts come first because they are checked by the receipt's
  // absence, and once the child account has been served the file stays.
  const std::vector<Case> cases = {
      {"another account", kChild + 1, false},
      {"root", 0, false},
      {"the child account", kChild, true},
      {"the child account again", kChild, true},
  };
  std::string first_fence;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = PrepareAs(c.uid);
    if (!c.answered) {
      EXPECT_TRUE(answer.starts_with("error: ")) << answer;
      EXPECT_FALSE(fs::exists(receipt));
      continue;
    }
    ASSERT_TRUE(answer.starts_with("fence: ")) << answer;
    // Seven is the length of "fence: ".
    const std::string fence = answer.substr(7);
    EXPECT_TRUE(durable::IsHex64(fence)) << fence;
    if (first_fence.empty()) first_fence = fence;
    EXPECT_EQ(fence, first_fence) << "a repeated request gets the stored receipt";
    // The answer must agree with what was written to disk, since it is the stored receipt that a
    // repeated request is answered from.
    PrepareReceipt stored;
    ASSERT_TRUE(ReadCanonicalState(receipt, stored));
    EXPECT_EQ(stored.fence_id, fence);
    EXPECT_EQ(stored.lease_id, "lease-31");
    EXPECT_EQ(stored.child_lease_epoch, 1);
  }

  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
}

}  // namespace program_live_test
}  // namespace
}  // namespace agentx::bootstrap
