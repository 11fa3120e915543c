// `kvel-agent run --probation-envelope-stdin` as the supervisor starts it: a
// separate process with the envelope on standard input and exactly three
// environment variables, its probation and bootstrap sockets under a
// private /run, a real database, the fake gateway process and the fake
// control plane over HTTPS. The test plays the supervisor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentx/config/config.h"
#include "agentx/config/config_test_util.h"
#include "agentx/control/digest.h"
#include "agentx/control/outbox.h"
#include "agentx/control/wire.h"
#include "agentx/db/source_db.h"
#include "agentx/release/descriptor.h"
#include "agentx/release/embedded.h"
#include "agentx/update/inbox_check.h"
#include "agentx/update/ipc.h"
#include "agentx/update/probation.h"
#include "base/base64.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/fakesupervisor/fake_supervisor.h"
#include "testing/fakesupervisor/probation_peer.h"
#include "testing/releasekit/package.h"
#include "testing/releasekit/signing.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/testdb/testdb.h"

namespace agentcmd {
namespace {

using namespace std::chrono_literals;
using agentx::update::IPCIdentity;
using agentx::update::ProbationEnvelope;
using fakecontrol::Op;
using fakesupervisor::ProbationPeer;
using nlohmann::ordered_json;
using testdb::Kind;
using testsupport::Eventually;

const base::Context kBg = base::Context::Background();
constexpr const char* kBuildVersion = "1.0.26";
constexpr const char* kServiceID = "svc-1";
constexpr int64_t kCommandID = 31;

std::string Hex64(char c) { return std::string(64, c); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One started agent process: standard input from the test, standard output
// (its JSON log) and standard error into files.
class AgentChild {
 public:
  AgentChild(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::optional<std::string>& input, const std::string& cwd)
      : out_(dir + "/agent.out"), err_(dir + "/agent.err") {
    int in_pipe[2] = {-1, -1};
    if (input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s = {KVEL_AGENT_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn: nothing of ours runs between fork and exec, where a lock
    // another thread held at the fork would never be released.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) {
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (input) {
      ::close(in_pipe[0]);
      // The envelope is small next to a pipe's buffer; a larger input is
      // written by a helper thread so the child may refuse it early.
      writer_ = std::jthread([fd = in_pipe[1], data = *input] {
        signal(SIGPIPE, SIG_IGN);
        size_t off = 0;
        while (off < data.size()) {
          const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(fd);
      });
    }
  }
  ~AgentChild() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait(30s);
    }
  }
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it ended (-1 while it runs, -2 killed by a signal).
  int Poll() {
    if (status_ != -1 || pid_ <= 0) return status_;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
    return status_;
  }
  int Wait(std::chrono::milliseconds limit) {
    Eventually([&] { return Poll() != -1; }, limit);
    return status_;
  }
  bool Running() { return Poll() == -1; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  std::vector<ordered_json> Lines() const {
    std::vector<ordered_json> out;
    std::istringstream in(ReadFile(out_));
    for (std::string l; std::getline(in, l);) {
      auto j = ordered_json::parse(l, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  std::vector<ordered_json> LinesWith(std::string_view msg) const {
    std::vector<ordered_json> out;
    for (auto& l : Lines()) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }
  bool WaitForLine(std::string_view msg, std::chrono::milliseconds limit = 60s) {
    return Eventually([&] { return !LinesWith(msg).empty() || !Running(); }, limit) && !LinesWith(msg).empty();
  }
  std::string Text() const { return ReadFile(out_) + ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::jthread writer_;
};

// The fake gateway as its own process: it acknowledges and reports every
// message and logs each send as "<session> <source_seq>".
class GatewayProcess {
 public:
  explicit GatewayProcess(const std::string& dir) : sends_(dir + "/gw.sends"), port_file_(dir + "/gw.port") {
    const std::string out = dir + "/gw.out";
    std::vector<std::string> args = {KVEL_FAKEGATEWAYD_BINARY, "--port-file", port_file_, "--sends-log", sends_,
                                     "--report-delay",         "20ms"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    Eventually([&] { return !ReadFile(port_file_).empty(); });
    port_ = std::atoi(ReadFile(port_file_).c_str());
  }
  ~GatewayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;
  int port() const { return port_; }
  // How often each source_seq was sent.
  std::map<std::string, int> Sends() const {
    std::map<std::string, int> out;
    std::istringstream in(ReadFile(sends_));
    for (std::string session, seq; in >> session >> seq;) ++out[seq];
    return out;
  }

 private:
  std::string sends_, port_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Pki {
  testcerts::TestPki pki;
  testcerts::TestPkiFiles files;
};

// The next release as the control plane offers it: the agent program itself
// packaged as version 1.0.27 and signed with the development set's active
// release key, which the programs of this build trust.
struct NextRelease {
  releasekit::Package pkg;
  agentx::release::VerifiedDescriptor verified;
  agentx::control::DescriptorEnvelope envelope;
  agentx::control::ReleaseRef ref;
};

const NextRelease& Release() {
  static const NextRelease r = [] {
    NextRelease n;
    auto key =
        releasekit::ParsePrivateKeyPEM(ReadFile(KVEL_SOURCE_DIR "/testing/releasekit/devset/release-active.pem"));
    EXPECT_TRUE(key);
    releasekit::PackageSpec recipe;
    recipe.key = *key;
    recipe.version = "1.0.27";
    recipe.channel = "stable";
    recipe.child = ReadFile(KVEL_AGENT_BINARY);
    // A sanitized build of over 100 MB: the fastest compression level saves
    // seconds of CPU, and the level is nothing the update checks.
    recipe.tar.level = 1;
    n.pkg = releasekit::BuildPackage(recipe);
    auto trust = agentx::release::Embedded();
    EXPECT_TRUE(trust);
    auto v = agentx::release::VerifyReleaseDescriptor(n.pkg.descriptor, n.pkg.descriptor_sig, trust->policy);
    EXPECT_TRUE(v) << v.error().Message();
    n.verified = *v;
    const auto& d = v->descriptor;
    n.envelope = agentx::control::DescriptorEnvelope{std::string(agentx::control::kDescriptorEnvelopeSchema),
                                                     kCommandID,
                                                     4,
                                                     d.archive.sha256,
                                                     agentx::control::SHA256Hex(n.pkg.descriptor),
                                                     base::Base64Encode(n.pkg.descriptor, base::kURL, false),
                                                     n.pkg.descriptor_sig};
    n.ref.release_id = 4;
    n.ref.version = d.version;
    n.ref.channel = d.channel;
    n.ref.os = d.os;
    n.ref.arch = d.arch;
    n.ref.target_digest = d.archive.sha256;
    n.ref.descriptor_digest = n.envelope.descriptor_digest;
    n.ref.manifest_digest = d.package_manifest_sha256;
    n.ref.child_digest = d.child.sha256;
    n.ref.signing_key_id = d.signing_key_id;
    n.ref.state_write_version = d.state_schema.write_version;
    n.ref.state_read_min = d.state_schema.read_min;
    n.ref.state_read_max = d.state_schema.read_max;
    return n;
  }();
  return r;
}

agentx::control::WireTime In(std::chrono::seconds s) {
  return agentx::control::WireTime::UTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now() + s));
}

class SupervisedRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = testcerts::GenerateTestPki();
    auto files = testcerts::WriteTestPkiFiles(*pki);
    shared_pki_ = new Pki{*pki, std::move(*files)};
  }
  static void TearDownTestSuite() {
    delete shared_pki_;
    shared_pki_ = nullptr;
  }
  void SetUp() override {
    root_ = std::filesystem::canonical(tmp_.path()).string();
    pki_ = shared_pki_;
    control_ = std::make_unique<fakecontrol::FakeControlPlane>(
        fakecontrol::Options{pki_->files.server_cert_file, pki_->files.server_key_file, ""});
    ASSERT_TRUE(control_->ok());
    ServeControl();
  }
  void TearDown() override {
    if (control_) control_->Stop();
    if (db_) {
      if (!table_.empty()) (void)db_->ExecContext(kBg, "DROP TABLE IF EXISTS " + table_);
      (void)db_->Close();
    }
  }

  // Sockets under /run need the private mount namespace the test binary is
  // started in as root.
  static bool PrivateRun() {
    const char* v = std::getenv("KVEL_PRIVATE_RUN");
    return v != nullptr && std::string_view(v) == "1";
  }

  // The envelope's current release: this very build.
  agentx::control::ReleaseRef Current() const {
    return agentx::control::ReleaseRef{3,          kBuildVersion, "stable",   "linux", "amd64", Hex64('a'), Hex64('b'),
                                       Hex64('c'), Hex64('d'),    Hex64('e'), 1,       1,       1};
  }

  ProbationEnvelope Envelope(std::chrono::seconds window = 120s) const {
    ProbationEnvelope e;
    e.schema = std::string(agentx::update::kProbationEnvelopeSchema);
    e.agent_id = "shop-07";
    e.service_id = kServiceID;
    e.instance_root = root_;
    e.boot_nonce = Hex64('1');
    e.execution_fence_id = Hex64('2');
    e.process_generation = 5;
    e.current = Current();
    e.release_id = e.current.release_id;
    e.descriptor_digest = e.current.descriptor_digest;
    e.child_digest = e.current.child_digest;
    e.activation_deadline = In(window);
    e.credential_generation = 2;
    e.bootstrap_version = "1.0.0";
    return e;
  }
  static std::string Encode(const ProbationEnvelope& e) { return *agentx::update::EncodeProbationEnvelope(e); }

  IPCIdentity IdentityOf(const ProbationEnvelope& e, pid_t pid) const {
    return IPCIdentity{e.boot_nonce, pid, e.process_generation, e.release_id, e.descriptor_digest, e.child_digest};
  }
  std::string ProbationPath(const ProbationEnvelope& e, pid_t pid) const {
    return *agentx::update::ProbationTransportAddress(e.instance_root, IdentityOf(e, pid));
  }

  agentx::config::SourceConfig SourceFor(const testdb::Server& srv) {
    agentx::config::SourceConfig c;
    c.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    c.host = srv.host;
    c.port = srv.port;
    c.username = srv.user;
    c.password = srv.password;
    c.database = srv.database;
    return c;
  }
  void Exec(const std::string& sql) {
    auto r = db_->ExecContext(kBg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Row statuses by id.
  std::map<int, std::string> Statuses() {
    std::map<int, std::string> out;
    auto r = db_->QueryContext(kBg, "SELECT id, status FROM " + table_);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    for (const auto& row : r->rows) out[std::stoi(*row.at(0))] = *row.at(1);
    return out;
  }
  int CountStatus(const std::string& s) {
    int n = 0;
    for (const auto& [id, st] : Statuses()) n += st == s;
    return n;
  }
  void AddRows(int from, int to) {
    std::string sql = "INSERT INTO " + table_ + " VALUES ";
    for (int i = from; i <= to; ++i) {
      sql +=
          fmt::format("{}({}, '01012345678', '0212345678', 'hello {}', 'S', '0', NULL)", i == from ? "" : ", ", i, i);
    }
    Exec(sql);
  }

  // A message table and a configuration bound to the envelope of Envelope().
  void Prepare(const testdb::Server* srv, int gateway_port,
               const std::function<void(agentx::config::Config&)>& edit = nullptr) {
    auto made = agentx::config::testing::SupervisedChildConfig({.agent_id = "shop-07",
                                                                .gateway_port = gateway_port,
                                                                .control_url = control_->BaseURL(),
                                                                .instance_root = root_,
                                                                .control_ca_file = pki_->files.ca_file,
                                                                .credential_generation = 2,
                                                                .request_timeout = 2s});
    ASSERT_TRUE(made) << made.error().Message();
    agentx::config::Config cfg = std::move(*made);
    if (srv) {
      auto db = agentx::db::NewSourceDB(base::log::Logger(), SourceFor(*srv));
      ASSERT_TRUE(db) << db.error().Message();
      db_ = std::move(*db);
      table_ = testdb::UniqueName("sup_msg");
      Exec("CREATE TABLE " + table_ +
           " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), msg_body VARCHAR(200),"
           " msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16))");
      cfg.source = SourceFor(*srv);
    } else {
      cfg.source.port = 1;  // never reached
    }
    cfg.table = table_.empty() ? "msg_queue" : table_;
    if (edit) edit(cfg);
    config_path_ = root_ + "/agent-config.yaml";
    std::ofstream(config_path_) << agentx::config::EncodeYAML(cfg);
  }

  // Started as the supervisor starts a child: exactly three variables, the
  // instance root as working directory.
  std::unique_ptr<AgentChild> Start(const std::optional<std::string>& input,
                                    std::vector<std::string> args = {"run", "--probation-envelope-stdin"}) {
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KVEL_AGENT_PROBATION=1",
                                          "AGENT_CONFIG=" + config_path_};
    return std::make_unique<AgentChild>(io_.path(), args, env, input, root_);
  }

  // The control plane's answers: heartbeats acknowledged with no work until
  // Offer(), then the update of NextRelease.
  void ServeControl() {
    control_->SetHandler(Op::kHeartbeat, [this](const fakecontrol::Request& r) {
      agentx::control::RuntimeHeartbeatRequest req;
      if (!agentx::control::Decode(r.body, req)) return fakecontrol::JSON(400, "");
      agentx::control::RuntimeHeartbeatAck ack;
      ack.ok = true;
      ack.actor = req.actor;
      ack.rollout_eligible = true;
      std::lock_guard lk(mu_);
      ack.pending_commands = offered_ ? 1 : 0;
      return fakecontrol::JSON(200, *agentx::control::Encode(ack));
    });
    control_->SetHandler(Op::kClaim, [this](const fakecontrol::Request&) {
      std::lock_guard lk(mu_);
      agentx::control::ClaimResponse resp{true, {}};
      if (offered_ && !claimed_) {
        resp.commands.push_back(TheClaim());
        claimed_ = true;
      }
      return fakecontrol::JSON(200, *agentx::control::Encode(resp));
    });
    control_->SetHandler(Op::kDescriptor, [](const fakecontrol::Request&) {
      return fakecontrol::JSON(200, *agentx::control::Encode(Release().envelope));
    });
    control_->SetHandler(Op::kArtifact,
                         [](const fakecontrol::Request&) { return fakecontrol::Bytes(Release().pkg.archive); });
    control_->SetAnswer(Op::kProgress, fakecontrol::JSON(200, ""));
    control_->SetAnswer(Op::kResult, fakecontrol::JSON(200, ""));
    control_->SetHandler(Op::kHandoffCommit, [](const fakecontrol::Request& r) {
      agentx::control::HandoffRequest req;
      EXPECT_TRUE(agentx::control::Decode(r.body, req));
      agentx::control::HandoffReceipt rc;
      rc.command_id = req.command_id;
      rc.handoff_state = "supervisor_owned";
      rc.phase = "handoff_committed";
      rc.lease_owner = "supervisor";
      rc.lease_id = req.lease_id;
      rc.lease_epoch = req.lease_epoch + 1;
      rc.execution_fence_id = req.proposed_execution_fence_id;
      rc.execution_deadline = In(600s);
      rc.release_id = req.release_id;
      rc.release_digest = req.release_digest;
      rc.idempotency_key = req.idempotency_key;
      rc.receipt_hash = Hex64('9');
      return fakecontrol::JSON(200, *agentx::control::Encode(rc));
    });
  }
  void Offer() {
    std::lock_guard lk(mu_);
    offered_ = true;
  }
  agentx::control::Claim TheClaim() const {
    agentx::control::Claim c;
    c.id = kCommandID;
    c.agent_id = "shop-07";
    c.command_type = "update";
    c.operation = "update";
    c.phase = "claimed";
    c.attempt = 1;
    c.command_idempotency_key = "cmd-31";
    c.expected_from = Current();
    c.target = Release().ref;
    c.lease = agentx::control::Lease{"child", "lease-31", 1, In(-10s), In(300s)};
    c.execution_fence_id = "claim-fence";
    return c;
  }
  std::vector<ordered_json> Bodies(Op op) const {
    std::vector<ordered_json> out;
    for (const auto& r : control_->RequestsFor(op)) out.push_back(ordered_json::parse(r.body, nullptr, false));
    return out;
  }

  // Activation by the test's supervisor: accept ready, answer it, activate.
  void Activate(ProbationPeer& peer, const IPCIdentity& id, AgentChild& agent) {
    auto ready = peer.AcceptReady(60s);
    ASSERT_TRUE(ready) << agent.Text();
    EXPECT_EQ(ready->action, "ready");
    EXPECT_TRUE(ready->identity.Matches(id));
    EXPECT_FALSE(ready->ok);
    EXPECT_EQ(ready->sample, agentx::update::StabilitySample{});
    ASSERT_FALSE(peer.Send(ProbationPeer::ReadyAnswer(id), false, 0ms));
    auto activated = peer.Send(ProbationPeer::Request("activate", id), true, 60s);
    ASSERT_TRUE(activated) << agent.Text();
    EXPECT_EQ(activated->action, "activate");
    EXPECT_TRUE(activated->ok);
    EXPECT_TRUE(activated->identity.Matches(id));
    EXPECT_EQ(activated->sample, agentx::update::StabilitySample{});
  }

  testsupport::TempDir tmp_{"kvel-supervised"};
  testsupport::TempDir io_{"kvel-supervised-io"};
  std::string root_, config_path_, table_;
  static inline Pki* shared_pki_ = nullptr;
  Pki* pki_ = nullptr;
  std::unique_ptr<agentx::db::SourceDB> db_;
  std::unique_ptr<fakecontrol::FakeControlPlane> control_;
  std::mutex mu_;
  bool offered_ = false, claimed_ = false;
};

#define REQUIRE_PRIVATE_RUN()                                                                \
  if (!PrivateRun()) {                                                                       \
    GTEST_SKIP() << "needs root and a private mount namespace (run through private-run.sh)"; \
  }

// The whole supervised life of one agent: probation, relaying, an update
// claimed, staged and handed over, exit 42; no row lost or sent twice.
TEST_F(SupervisedRunTest, AnUpdateEndsInACommittedHandoff) {
  REQUIRE_PRIVATE_RUN();
  KVEL_TESTDB_SERVER(srv, Kind::kMariaDB);
  (void)Release();  // packaged before the clock of the envelope starts
  GatewayProcess gw(io_.path());
  ASSERT_GT(gw.port(), 0);
  Prepare(&srv, gw.port());
  AddRows(1, 40);
  fakesupervisor::FakeSupervisor sup(*agentx::update::BootstrapIPCAddress(root_, kServiceID));
  ASSERT_TRUE(sup.ok()) << sup.error();
  sup.PushReply(fakesupervisor::OK("fence-31"));

  const ProbationEnvelope env = Envelope();
  auto agent = Start(Encode(env));
  const IPCIdentity id = IdentityOf(env, agent->pid());
  ProbationPeer peer(ProbationPath(env, agent->pid()));
  ASSERT_TRUE(peer.ok());

  // Under probation nothing is polled: the rows wait until activation.
  auto ready = peer.AcceptReady(60s);
  ASSERT_TRUE(ready) << agent->Text();
  EXPECT_EQ(ready->action, "ready");
  EXPECT_TRUE(ready->identity.Matches(id));
  EXPECT_EQ(CountStatus("0"), 40);
  EXPECT_TRUE(gw.Sends().empty());
  ASSERT_FALSE(peer.Send(ProbationPeer::ReadyAnswer(id), false, 0ms));
  auto activated = peer.Send(ProbationPeer::Request("activate", id), true, 60s);
  ASSERT_TRUE(activated) << agent->Text();
  EXPECT_EQ(activated->action, "activate");
  EXPECT_TRUE(activated->ok);

  // Samples: answered once the first heartbeat was acknowledged.
  auto sample = peer.Send(ProbationPeer::Request("sample", id), true, 60s);
  ASSERT_TRUE(sample) << agent->Text();
  EXPECT_EQ(sample->action, "sample");
  EXPECT_TRUE(sample->ok);
  EXPECT_TRUE(sample->identity.Matches(id));
  EXPECT_TRUE(sample->sample.process_alive);
  EXPECT_TRUE(sample->sample.heartbeat_ack);
  ASSERT_TRUE(Eventually([&] { return CountStatus("3") == 40; }, 60s)) << agent->Text();
  sample = peer.Send(ProbationPeer::Request("sample", id), true, 60s);
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->sample.gateway_ready);

  // The typed heartbeat carries the relay's status and the envelope's binding.
  ASSERT_TRUE(control_->WaitForCount(Op::kHeartbeat, 1, 30s));
  auto first = control_->RequestsFor(Op::kHeartbeat)[0];
  EXPECT_EQ(first.Header("x-agent-id"), "shop-07");
  ordered_json hb = ordered_json::parse(first.body);
  EXPECT_EQ(hb["schema"], "welm-agent-control-heartbeat/v1");
  EXPECT_EQ(hb["actor"], "child");
  EXPECT_EQ(hb["service_id"], kServiceID);
  EXPECT_EQ(hb["boot_nonce"], Hex64('1'));
  EXPECT_EQ(hb["process_generation"], 5);
  EXPECT_EQ(hb["credential_generation"], 2);
  EXPECT_EQ(hb["active_release_id"], 3);
  EXPECT_EQ(hb["active_release_digest"], Hex64('a'));
  EXPECT_EQ(hb["version"], kBuildVersion);
  EXPECT_EQ(hb["service_status"], "running");
  EXPECT_EQ(hb["customer_db_ok"], true);
  EXPECT_EQ(hb["update_state"], "idle");
  EXPECT_FALSE(hb.contains("active_command_id"));
  EXPECT_FALSE(hb.contains("raw"));

  // The update: rows keep coming while it is claimed, staged and handed
  // over (a few at a time, until the agent has gone).
  int last_row = 40;
  std::atomic<bool> exited{false};
  std::jthread inserter([&] {
    while (!exited.load() && last_row < 2000) {
      AddRows(last_row + 1, last_row + 2);
      last_row += 2;
      std::this_thread::sleep_for(20ms);  // pacing, not waiting for anything
    }
  });
  Offer();
  const int status = agent->Wait(180s);
  exited = true;
  inserter.join();
  ASSERT_EQ(status, 42) << agent->Text();
  EXPECT_EQ(agent->LinesWith("안전 업데이트 handoff 종료 요청").at(0)["commandID"], kCommandID);
  EXPECT_TRUE(agent->LinesWith("lossless shutdown quiesce 완료").empty());  // the executor's quiesce held

  // The supervisor was asked once; the five files are a set it accepts.
  ASSERT_EQ(sup.Requests().size(), 1u);
  EXPECT_EQ(sup.Requests()[0].action, "prepare_handoff");
  EXPECT_EQ(sup.Requests()[0].command_id, kCommandID);
  const std::string inbox = root_ + "/handoff-inbox";
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(inbox + "/" + std::to_string(kCommandID))) {
    files.insert(e.path().filename().string());
  }
  EXPECT_EQ(files.size(), 5u);
  EXPECT_TRUE(files.count("handoff.ready"));
  auto accepted = agentx::update::CheckHandoffSet(inbox, kCommandID, agentx::release::Embedded()->policy);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->plan.from, Current());
  EXPECT_EQ(accepted->plan.to, Release().ref);
  EXPECT_EQ(accepted->marker.execution_fence_id, "fence-31");

  // Every state-changing call was recorded and answered: claim, five phases,
  // the handoff; nothing is owed.
  std::vector<std::string> phases;
  for (const auto& b : Bodies(Op::kProgress)) phases.push_back(b.value("phase", ""));
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verified", "draining", "prepared", "handoff_pending"}));
  EXPECT_EQ(control_->Count(Op::kResult), 0u);
  // The heartbeat that announced the update saw the relay at work.
  auto hbs = Bodies(Op::kHeartbeat);
  ASSERT_GE(hbs.size(), 2u);
  EXPECT_EQ(hbs[1]["gateway_ok"], true);
  EXPECT_TRUE(hbs[1]["last_poll_at"].is_string()) << hbs[1].dump();
  EXPECT_EQ(hbs[1]["drain_eligible"], true);
  auto outbox = agentx::control::NewActorOutbox(root_, "child");
  ASSERT_TRUE(outbox) << outbox.error().Message();
  auto pending = (*outbox)->Pending();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  size_t requests = 0, receipts = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ + "/control-outbox/child")) {
    const std::string n = e.path().filename().string();
    requests += n.ends_with(".request.json");
    receipts += n.ends_with(".receipt.json");
  }
  EXPECT_EQ(requests, 7u);
  EXPECT_EQ(receipts, 7u);
  // The table at the handoff: nothing held claimed, each row sent at most
  // once, and every sent row was sent by this agent.
  auto sends = gw.Sends();
  const auto at_handoff = Statuses();
  ASSERT_EQ(at_handoff.size(), static_cast<size_t>(last_row));
  for (const auto& [row, st] : at_handoff) {
    EXPECT_NE(st, "1") << "row " << row << " left claimed";
    const int n = sends.count(std::to_string(row)) ? sends[std::to_string(row)] : 0;
    EXPECT_LE(n, 1) << "row " << row;
    EXPECT_EQ(n == 1, st != "0") << "row " << row << " status " << st;
  }

  // The next agent (here an unsupervised start of the same program) relays
  // what was left: every row exactly once over both runs.
  auto next = Start(std::nullopt, {"run"});
  ASSERT_TRUE(next->WaitForLine("GW 연결 성공, 폴링 시작")) << next->Text();
  ASSERT_TRUE(Eventually([&] { return CountStatus("3") == last_row; }, 90s)) << next->Text();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(60s), 0) << next->Text();
  sends = gw.Sends();
  EXPECT_EQ(sends.size(), static_cast<size_t>(last_row));
  for (const auto& [seq, n] : sends) EXPECT_EQ(n, 1) << "source_seq " << seq;
}

// A bad launch stops the start before anything is opened, with the exact
// cause; the database is never reached (nothing listens where it points).
TEST_F(SupervisedRunTest, BadEnvelopesStopTheStartWithTheirCause) {
  Prepare(nullptr, 1);
  const std::string good = Encode(Envelope());
  // An edited envelope is encoded when its case runs, so that its deadline
  // counts from then: the cases before it may take a while on a busy machine.
  using Edit = std::function<void(ProbationEnvelope&)>;
  auto with = [](Edit edit) { return edit; };
  struct Case {
    std::string name;
    std::variant<std::string, Edit> input;
    std::string want;
    std::vector<std::string> args = {"run", "--probation-envelope-stdin"};
  };
  std::string padded = good;
  padded.insert(padded.size() - 1, std::string(65536 - good.size(), ' '));
  const std::vector<Case> cases = {
      {"empty", "", "invalid probation context size"},
      {"over 65536 bytes", std::string(65537, '{'), "invalid probation context size"},
      {"65536 bytes are read whole", padded, "probation context is not canonical"},
      {"line end after the value", good + "\n", "probation context is not canonical"},
      {"unknown member", R"({"a":1})", "invalid probation context JSON"},
      {"another agent's", with([](auto& e) { e.agent_id = "shop-08"; }), "invalid probation context binding"},
      {"boot nonce not a digest", with([](auto& e) { e.boot_nonce = "boot-1"; }), "invalid probation context binding"},
      {"deadline now", with([](auto& e) { e.activation_deadline = In(0s); }), "invalid probation context binding"},
      {"deadline beyond 15 minutes", with([](auto& e) { e.activation_deadline = In(930s); }),
       "invalid probation context binding"},
      {"windows release", with([](auto& e) { e.current.os = "windows"; }), "probation release binding mismatch"},
      {"release of another id", with([](auto& e) { e.current.release_id = 9; }), "probation release binding mismatch"},
      {"flag twice",
       good,
       "invalid agent run arguments",
       {"run", "--probation-envelope-stdin", "--probation-envelope-stdin"}},
      {"other flag", good, "invalid agent run arguments", {"run", "--probation"}},
  };
  ASSERT_EQ(padded.size(), 65536u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    if (const auto* text = std::get_if<std::string>(&c.input)) {
      input = *text;
    } else {
      ProbationEnvelope e = Envelope();
      std::get<Edit>(c.input)(e);
      input = Encode(e);
    }
    auto agent = Start(input, c.args);
    ASSERT_EQ(agent->Wait(60s), 1) << agent->Text();
    auto lines = agent->Lines();
    ASSERT_FALSE(lines.empty()) << agent->Text();
    EXPECT_EQ(lines.back()["level"], "ERROR");
    EXPECT_EQ(lines.back()["msg"], "probation 실행 입력 검증 실패");
    EXPECT_EQ(lines.back()["error"], c.want);
    EXPECT_TRUE(agent->LinesWith("고객사 DB 연결 실패").empty());
  }
}

// Nobody listens on the probation socket: the child keeps dialling until
// the envelope's deadline and then fails, never earlier; nothing was sent.
TEST_F(SupervisedRunTest, NoSupervisorUntilTheDeadline) {
  REQUIRE_PRIVATE_RUN();
  KVEL_TESTDB_SERVER(srv, Kind::kPostgres);
  GatewayProcess gw(io_.path());
  Prepare(&srv, gw.port());
  AddRows(1, 5);
  ProbationEnvelope env = Envelope(10s);
  auto agent = Start(Encode(env));
  ASSERT_EQ(agent->Wait(60s), 1) << agent->Text();
  EXPECT_GE(base::Now(), env.activation_deadline.time);
  auto failed = agent->LinesWith("probation 활성화 실패");
  ASSERT_EQ(failed.size(), 1u) << agent->Text();
  EXPECT_EQ(failed[0]["error"], "probation IPC deadline exceeded");
  EXPECT_EQ(CountStatus("0"), 5);
  EXPECT_TRUE(gw.Sends().empty());
  EXPECT_EQ(control_->Count(Op::kHeartbeat), 0u);
}

// A supervisor that takes the ready report but never activates: the child
// waits without polling and fails when the supervisor closes the socket.
TEST_F(SupervisedRunTest, SupervisorThatNeverActivates) {
  REQUIRE_PRIVATE_RUN();
  KVEL_TESTDB_SERVER(srv, Kind::kMariaDB);
  GatewayProcess gw(io_.path());
  Prepare(&srv, gw.port());
  AddRows(1, 10);
  const ProbationEnvelope env = Envelope(8s);
  auto agent = Start(Encode(env));
  const IPCIdentity id = IdentityOf(env, agent->pid());
  ProbationPeer peer(ProbationPath(env, agent->pid()));
  auto ready = peer.AcceptReady(60s);
  ASSERT_TRUE(ready) << agent->Text();
  ASSERT_FALSE(peer.Send(ProbationPeer::ReadyAnswer(id), false, 0ms));
  // The wait for activation has no limit of its own, not even the envelope's
  // deadline: the child is still waiting, and still polls nothing, after it.
  ASSERT_TRUE(Eventually([&] { return base::Now() > env.activation_deadline.time + 1s; }, 30s));
  EXPECT_TRUE(agent->Running()) << agent->Text();
  EXPECT_EQ(CountStatus("0"), 10);
  EXPECT_TRUE(gw.Sends().empty());
  EXPECT_EQ(control_->Count(Op::kHeartbeat), 0u);
  peer.Close();
  ASSERT_EQ(agent->Wait(60s), 1) << agent->Text();
  auto failed = agent->LinesWith("probation 활성화 실패");
  ASSERT_EQ(failed.size(), 1u) << agent->Text();
  EXPECT_EQ(failed[0]["error"], "invalid probation Activate request");
  EXPECT_EQ(CountStatus("0"), 10);
}

// The handoff's fate cannot be learnt (the control plane never answers the
// commit nor the status query): the supervisor is told it is unknown, the
// agent logs that it needs reconciliation and runs on, quiesced.
TEST_F(SupervisedRunTest, ReconcileKeepsTheAgentRunningQuiesced) {
  REQUIRE_PRIVATE_RUN();
  KVEL_TESTDB_SERVER(srv, Kind::kPostgres);
  (void)Release();
  GatewayProcess gw(io_.path());
  Prepare(&srv, gw.port());
  AddRows(1, 10);
  fakesupervisor::FakeSupervisor sup(*agentx::update::BootstrapIPCAddress(root_, kServiceID));
  ASSERT_TRUE(sup.ok()) << sup.error();
  sup.PushReply(fakesupervisor::OK("fence-32"));
  control_->SetAnswer(Op::kHandoffCommit, fakecontrol::Silent());
  control_->SetHandler(Op::kHandoffCommit, nullptr);
  control_->SetAnswer(Op::kHandoffStatus, fakecontrol::Silent());

  const ProbationEnvelope env = Envelope();
  auto agent = Start(Encode(env));
  ProbationPeer peer(ProbationPath(env, agent->pid()));
  Activate(peer, IdentityOf(env, agent->pid()), *agent);
  ASSERT_TRUE(Eventually([&] { return CountStatus("3") == 10; }, 60s)) << agent->Text();
  Offer();
  ASSERT_TRUE(agent->WaitForLine("업데이트 상태 재조정 필요; quiesce 상태 유지", 120s)) << agent->Text();
  auto line = agent->LinesWith("업데이트 상태 재조정 필요; quiesce 상태 유지")[0];
  EXPECT_EQ(line["commandID"], kCommandID);
  EXPECT_TRUE(agent->Running());
  ASSERT_TRUE(sup.WaitForCount(2, std::chrono::milliseconds(30000)));
  EXPECT_EQ(sup.Requests()[0].action, "prepare_handoff");
  EXPECT_EQ(sup.Requests()[1].action, "mark_handoff_unknown");
  EXPECT_EQ(sup.Requests()[1].fence_id, "fence-32");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/handoff-inbox/31/handoff.ready"));

  // Quiesced: new rows wait, and neither heartbeats nor claims follow.
  const size_t heartbeats = control_->Count(Op::kHeartbeat);
  AddRows(11, 15);
  EXPECT_FALSE(Eventually([&] { return CountStatus("0") != 5; }, 2s));
  EXPECT_EQ(gw.Sends().size(), 10u);
  EXPECT_EQ(control_->Count(Op::kHeartbeat), heartbeats);
  EXPECT_EQ(control_->Count(Op::kClaim), 1u);
  EXPECT_TRUE(agent->Running());

  // A stop while quiesced: no second quiesce, a clean exit.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << agent->Text();
  EXPECT_TRUE(agent->LinesWith("lossless shutdown quiesce 완료").empty());
  EXPECT_EQ(agent->LinesWith("=== Kvel Agent 종료 완료 ===").size(), 1u);
}

// A configuration that is not bound to the envelope: no safe update, the
// plain control runner instead; probation and relaying go on.
TEST_F(SupervisedRunTest, UnboundConfigurationFallsBackToThePlainRunner) {
  REQUIRE_PRIVATE_RUN();
  KVEL_TESTDB_SERVER(srv, Kind::kPostgres);
  GatewayProcess gw(io_.path());
  Prepare(&srv, gw.port(), [](agentx::config::Config& c) { c.control.channel = "pilot"; });
  AddRows(1, 10);
  const ProbationEnvelope env = Envelope();
  auto agent = Start(Encode(env));
  const IPCIdentity id = IdentityOf(env, agent->pid());
  ProbationPeer peer(ProbationPath(env, agent->pid()));
  Activate(peer, id, *agent);
  auto failed = agent->LinesWith("안전 업데이트 런타임 구성 실패: 원격 업데이트 없이 발송을 계속합니다");
  ASSERT_EQ(failed.size(), 1u) << agent->Text();
  EXPECT_EQ(failed[0]["error"], "safe update control binding mismatch");

  // The run's own sampler: alive, never a heartbeat acknowledgement.
  auto sample = peer.Send(ProbationPeer::Request("sample", id), true, 60s);
  ASSERT_TRUE(sample) << agent->Text();
  EXPECT_TRUE(sample->ok);
  EXPECT_TRUE(sample->sample.process_alive);
  EXPECT_FALSE(sample->sample.heartbeat_ack);
  ASSERT_TRUE(Eventually([&] { return CountStatus("3") == 10; }, 60s)) << agent->Text();

  // The plain runner runs instead of the typed one. Its ordinary HTTP client
  // does not trust the test CA, so its heartbeats fail; none is typed.
  ASSERT_TRUE(agent->WaitForLine("Agent control loop 시작")) << agent->Text();
  ASSERT_TRUE(agent->WaitForLine("Agent control heartbeat 실패")) << agent->Text();
  EXPECT_EQ(agent->LinesWith("Agent control heartbeat 실패")[0]["component"], "agent-control");
  EXPECT_EQ(control_->Count(Op::kHeartbeat), 0u);

  // A sample request for another process ends the samples, not the relay.
  IPCIdentity other = id;
  other.pid += 1;
  EXPECT_FALSE(peer.Send(ProbationPeer::Request("sample", other), true, 5s));
  AddRows(11, 15);
  ASSERT_TRUE(Eventually([&] { return CountStatus("3") == 15; }, 60s)) << agent->Text();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << agent->Text();
  EXPECT_EQ(agent->LinesWith("lossless shutdown quiesce 완료").size(), 1u);
}

}  // namespace
}  // namespace agentcmd
