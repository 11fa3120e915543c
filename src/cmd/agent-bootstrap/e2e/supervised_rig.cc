/*
 * Builds and drives a complete update scenario around a real supervisor process: a scratch
 * directory, a throwaway system account, an installed release 1, a signed release 2, a database
 * table, a fake gateway process and an in-process fake control plane. Prepare() runs its steps in
 * a fixed order, since later ones use the uid, table name and port that earlier ones found.
 * StartSupervisor() then launches the bootstrap binary, and Offer() makes the update visible to
 * the child. Results are read from the table, the gateway's send log and /proc. mu_ guards the
 * offer state and the recorded sends, db_mu_ the database connection shared with the inserting
 * thread.
 */
#include "supervised_rig.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agentx/bootstrap/process_manager.h"
#include "agentx/bootstrap/ready_marker.h"
#include "agentx/bootstrap/store.h"
#include "agentx/config/config.h"
#include "agentx/config/supervised_config_test_util.h"
#include "agentx/control/digest.h"
#include "agentx/release/descriptor.h"
#include "agentx/release/embedded.h"
#include "base/base64.h"
#include "base/files.h"
#include "testing/releasekit/package.h"
#include "testing/releasekit/signing.h"
#include "testing/support/eventually.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecontrol::Op;
namespace control = agentx::control;

const base::Context kBg = base::Context::Background();
// The pid of the creating process follows the prefix, which is how RemoveStaleAccounts() tells
// whether that run is still alive.
constexpr const char* kAccountPrefix = "kvelsup";

// A missing or unreadable file reads as empty text. The wait for the gateway's port and the /proc
// scan rely on that.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The wire time that many seconds from now; a negative count gives a time in the past.
control::WireTime In(std::chrono::seconds s) {
  return control::WireTime::UTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Now() + s));
}

// Runs a command with its output discarded; true when it ended with 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const pointers, so argv points into this copy. The copy must stay
  // unchanged and alive until the spawn call returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Searches PATH, so callers can pass bare names such as "userdel".
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  // A signal can interrupt the wait; giving up then would leave a zombie and an unset status.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Starts a program without waiting for it and returns its pid, or -1. args[0] is used as a path,
// with no PATH search. The caller has to reap the process, normally through Stop().
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Append mode keeps the output of earlier starts when the same file is used again. This action
  // must come before the dup2, which sends stderr to the file just opened.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // The pid is unspecified after a failed spawn, so it is set back to the value callers test for.
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// SIGTERM, then SIGKILL when it has not ended within `grace`; the exit
// status or -1.
int Stop(pid_t pid, std::chrono::milliseconds grace) {
  // Needed before kill: as root, a pid of -1 would signal nearly every process on the machine, and
  // 0 the caller's own process group.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int st = 0;
  pid_t got = 0;
  // Polls without blocking, so the grace period can run out. A successful waitpid also reaps the
  // process and fills in st.
  testsupport::Eventually([&] { return (got = ::waitpid(pid, &st, WNOHANG)) == pid; }, grace);
  if (got != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  // Death by a signal gives -1, like a forced kill, so 0 or more is a real exit status.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

base::Error Failf(std::string text) { return base::NewError(std::move(text)); }

base::Status Chown(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  // The || stops at the first failure, so errno below belongs to the call that failed.
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
    return base::Fail(base::PathError("chown/chmod", path, errno));
  }
  return base::Ok();
}

// Accounts of earlier runs that were killed before their clean-up.
void RemoveStaleAccounts() {
  // Names are gathered first and deleted after the scan, so userdel does not change the account
  // database while getpwent is walking it.
  std::vector<std::string> stale;
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    const std::string name = pw->pw_name;
    if (!name.starts_with(kAccountPrefix)) continue;
    const long pid = std::atol(name.c_str() + std::strlen(kAccountPrefix));
    // Signal 0 only tests whether the process exists. ESRCH means it is gone; an account whose pid
    // is in use stays. A suffix that is not a number parses as 0 and is left alone.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::endpwent();
  for (const auto& n : stale) Run({"userdel", n});
}

}  // namespace

SupervisedRig::SupervisedRig(RigOptions options) : o_(std::move(options)) {}

// Also cleans up after a Prepare() that stopped halfway, so each part is checked before it is
// undone. The inserting thread goes first because it uses the connection and the table; the
// supervisor goes before the gateway and control plane its child talks to.
SupervisedRig::~SupervisedRig() {
  (void)StopInserting();
  if (supervisor_pid_ > 0) (void)Stop(supervisor_pid_, 60s);
  // Children outlive nothing: they die with the supervisor (parent-death
  // signal); any that did not are killed here by pid.
  for (const auto& [pid, exe] : Children()) ::kill(pid, SIGKILL);
  if (gateway_pid_ > 0) (void)Stop(gateway_pid_, 30s);
  // Assigning an empty jthread requests a stop and joins, so Watch() has returned before the
  // members it uses go away.
  watcher_ = {};
  if (control_) control_->Stop();
  if (db_) {
    std::lock_guard lk(db_mu_);
    if (!table_.empty()) (void)db_->Exec(kBg, "DROP TABLE IF EXISTS " + table_, {});
    db_->Close();
  }
  if (!account_.empty()) {
    // userdel refuses an account that still has running processes, so this waits for the killed
    // ones to disappear.
    testsupport::Eventually([&] { return Children().empty(); }, 30s);
    Run({"userdel", account_});
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form does not throw, which matters inside a destructor.
    fs::remove_all(dir_, ec);
  }
  pki_.reset();
}

base::Status SupervisedRig::Prepare() {
  if (::geteuid() != 0 || std::getenv("KVEL_PRIVATE_RUN") == nullptr) {
    // skip_ marks an environment that cannot run the rig, as opposed to a step that went wrong.
    // Only the presence of the variable is tested, not its value.
    skip_ = true;
    return base::Fail(Failf("needs root and a private /run: run through private-run.sh"));
  }
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl then holds the
  // name of the directory it made.
  std::string tmpl = std::string(tmp && *tmp ? tmp : ".") + "/supervised-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  // Makes the path absolute and free of symlinks; the walk below would miss real parent
  // directories if it started from a relative path.
  dir_ = fs::canonical(tmpl).string();
  // The child account must be able to pass through every directory above
  // its files.
  ::chmod(dir_.c_str(), 0711);
  // Climbs until a path is its own parent, which is the root. Only the directory right above dir_
  // gets the missing search bit; with dir_ at /a/b/tmp/supervised-x, tmp would be opened up, but a
  // closed /a/b ends in a skip.
  for (fs::path p = fs::path(dir_).parent_path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
      if (p == fs::path(dir_).parent_path()) {
        ::chmod(p.c_str(), st.st_mode | 0001);
        continue;
      }
      skip_ = true;
      return base::Fail(Failf(p.string() + " is not passable for another account"));
    }
  }
  out_file_ = dir_ + "/supervisor.out";
  // The order matters: MakeLayout() needs uid_ from MakeAccount(), and WriteConfigs() needs
  // table_, gateway_port_ and root_. The first failure ends the run and leaves what exists to the
  // destructor.
  for (auto step : {&SupervisedRig::MakeAccount, &SupervisedRig::MakeLayout, &SupervisedRig::MakeNextRelease,
                    &SupervisedRig::MakeTable, &SupervisedRig::StartGateway, &SupervisedRig::WriteConfigs}) {
    if (auto st = (this->*step)(); !st) return st;
  }
  return base::Ok();
}

base::Status SupervisedRig::MakeAccount() {
  if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setfacl", X_OK) != 0) {
    skip_ = true;
    return base::Fail(Failf("needs useradd and setfacl"));
  }
  RemoveStaleAccounts();
  const std::string name = kAccountPrefix + std::to_string(::getpid());
  if (!Run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name})) {
    return base::Fail(Failf("useradd " + name + " failed"));
  }
  // Set as soon as useradd succeeds, so the destructor removes the account even when the lookup
  // below fails.
  account_ = name;
  passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return base::Fail(Failf("no account " + name + " after useradd"));
  // pw points to storage that a later account lookup may overwrite, so the ids are copied out at
  // once.
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  return base::Ok();
}

// Release 1 installed the way the installer leaves it: the payload
// reachable by the child through traverse-only directories, the inbox and
// the child's outbox owned by the child.
base::Status SupervisedRig::MakeLayout() {
  base_ = dir_ + "/srv";
  auto layout = agentx::bootstrap::ResolveInstanceLayout(base_, agent_id_);
  if (!layout) return base::Fail(layout.error());
  root_ = layout->root;
  auto binary = base::ReadFile(o_.agent_binary);
  if (!binary) return base::Fail(binary.error());
  // Only the SHA-256 of the agent binary is computed; the other digests are filler of the same
  // length, 64 characters. Release 1 is put on disk directly, so there is no package for them to
  // describe.
  r1_ = control::ReleaseRef{3,
                            o_.current_version,
                            "stable",
                            "linux",
                            "amd64",
                            std::string(64, 'a'),
                            std::string(64, 'b'),
                            std::string(64, 'c'),
                            control::SHA256Hex(*binary),
                            std::string(64, 'e'),
                            1,
                            1,
                            1};
  const std::string payload = root_ + "/versions/" + r1_.target_digest + "/payload";
  fs::create_directories(payload);
  if (auto st = base::WriteFileAtomic(payload + "/kvel-agent", *binary, 0755); !st) return st;
  const std::string acl = "u:" + std::to_string(uid_) + ":x";
  // Climbs from the payload to the instance root. Each parent path is shorter, so comparing
  // lengths is enough to stop after root_ itself.
  for (std::string d = payload; d.size() >= root_.size(); d = fs::path(d).parent_path()) {
    ::chmod(d.c_str(), 0700);
    // Must follow the chmod: on a file with an ACL the group bits act as its mask, so a later
    // chmod to 0700 would cancel the child's entry.
    if (!Run({"setfacl", "-m", acl, d})) return base::Fail(Failf("setfacl " + d));
  }
  // The directories from above the instance root up to dir_ have no ACL entry, so they are opened
  // to other accounts for passing through, not for listing.
  for (std::string d = fs::path(root_).parent_path(); d.size() >= dir_.size(); d = fs::path(d).parent_path()) {
    ::chmod(d.c_str(), 0711);
  }
  fs::create_directories(root_ + "/control-outbox/child");
  fs::create_directories(root_ + "/handoff-inbox");
  ::chmod((root_ + "/control-outbox").c_str(), 0700);
  // Made after the loop above, so it needs its own entry. The child may pass through to its own
  // subdirectory but cannot list or write here.
  if (!Run({"setfacl", "-m", acl, root_ + "/control-outbox"})) return base::Fail(Failf("setfacl control-outbox"));
  for (const char* d : {"/control-outbox/child", "/handoff-inbox"}) {
    if (auto st = Chown(root_ + d, uid_, gid_, 0700); !st) return st;
  }
  auto store = agentx::bootstrap::OpenStore(root_, service_id_);
  if (!store) return base::Fail(store.error());
  agentx::bootstrap::ActivationManifest m;
  m.schema = 1;
  m.service_id = service_id_;
  // Release 1 is recorded as active at generation 1. TheClaim() names the same r1_ as the release
  // to update from.
  m.active = r1_;
  m.generation = 1;
  m.updated_at = agentx::bootstrap::Timestamp::Now();
  return (*store)->SaveManifest(m);
}

// Release 2, signed with the development set's active key (which both
// builds trust): the next agent build, or a child that fails at once.
base::Status SupervisedRig::MakeNextRelease() {
  auto pem = base::ReadFile(o_.devset_key);
  if (!pem) return base::Fail(pem.error());
  auto key = releasekit::ParsePrivateKeyPEM(*pem);
  if (!key) return base::Fail(Failf("devset key does not parse"));
  releasekit::PackageSpec recipe;
  recipe.key = *key;
  recipe.version = o_.next_version;
  recipe.channel = "stable";
  if (o_.next_fails) {
    // A script instead of an agent: it prints one line and exits with 1, which makes the new
    // release fail right after its start.
    recipe.child = "#!/bin/sh\necho 'this release cannot start' >&2\nexit 1\n";
  } else {
    auto next = base::ReadFile(o_.next_agent_binary);
    if (!next) return base::Fail(next.error());
    recipe.child = std::move(*next);
  }
  // The child is a sanitized build of over 100 MB: the fastest compression
  // level saves seconds of CPU, and the level is nothing the update checks.
  recipe.tar.level = 1;
  releasekit::Package pkg = releasekit::BuildPackage(recipe);
  auto trust = agentx::release::Embedded();
  if (!trust) return base::Fail(trust.error());
  // Checks the package against the embedded trust policy here, so a key outside it fails in
  // Prepare() and not in the middle of an update. The fields below come from the verified
  // descriptor.
  auto v = agentx::release::VerifyReleaseDescriptor(pkg.descriptor, pkg.descriptor_sig, trust->policy);
  if (!v) return base::Fail(v.error());
  const auto& d = v->descriptor;
  // The digest covers the raw descriptor bytes, while the descriptor itself travels as base64url
  // text. The 4 is the release id and must equal r2_.release_id.
  envelope_ = control::DescriptorEnvelope{std::string(control::kDescriptorEnvelopeSchema),
                                          kCommandID,
                                          4,
                                          d.archive.sha256,
                                          control::SHA256Hex(pkg.descriptor),
                                          base::Base64Encode(pkg.descriptor, base::kURL, false),
                                          pkg.descriptor_sig};
  r2_.release_id = 4;
  r2_.version = d.version;
  r2_.channel = d.channel;
  r2_.os = d.os;
  r2_.arch = d.arch;
  r2_.target_digest = d.archive.sha256;
  // Copied from the envelope, so the claim and the descriptor answer cannot disagree.
  r2_.descriptor_digest = envelope_.descriptor_digest;
  r2_.manifest_digest = d.package_manifest_sha256;
  r2_.child_digest = d.child.sha256;
  r2_.signing_key_id = d.signing_key_id;
  r2_.state_write_version = d.state_schema.write_version;
  r2_.state_read_min = d.state_schema.read_min;
  r2_.state_read_max = d.state_schema.read_max;
  // Kept for the artifact handler, which serves these bytes. d refers to the verified result, not
  // to pkg, so moving the archive out does not affect it.
  archive_ = std::move(pkg.archive);
  return base::Ok();
}

base::Status SupervisedRig::MakeTable() {
  auto conn = sqldb::Connect(kBg, testdb::Options(o_.db));
  if (!conn) return base::Fail(conn.error());
  db_ = std::move(*conn);
  // A unique name lets several runs share one database. It is stored before the CREATE, and the
  // destructor's IF EXISTS covers a CREATE that failed.
  table_ = testdb::UniqueName("sup_e2e");
  // AddRows() inserts without a column list, so its values depend on this column order.
  auto r = db_->Exec(kBg,
                     "CREATE TABLE " + table_ +
                         " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), "
                         "msg_body VARCHAR(200), msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16))",
                     {});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status SupervisedRig::StartGateway() {
  sends_file_ = dir_ + "/gw.sends";
  const std::string port_file = dir_ + "/gw.port";
  // The gateway reports its own port through the port file, and text in that file is the sign that
  // it is up.
  gateway_pid_ =
      Spawn({o_.gateway_binary, "--port-file", port_file, "--sends-log", sends_file_, "--report-delay", "20ms"},
            dir_ + "/gw.out");
  if (gateway_pid_ <= 0) return base::Fail(Failf("cannot start the fake gateway"));
  if (!testsupport::Eventually([&] { return !ReadText(port_file).empty(); }, 30s)) {
    return base::Fail(Failf("the fake gateway wrote no port"));
  }
  gateway_port_ = std::atoi(ReadText(port_file).c_str());
  // Started only once sends_file_ is set, because the thread reads that path without a lock.
  watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
  return base::Ok();
}

base::Status SupervisedRig::WriteConfigs() {
  auto pki = testcerts::GenerateTestPki();
  if (!pki) return base::Fail(pki.error());
  auto files = testcerts::WriteTestPkiFiles(*pki);
  if (!files) return base::Fail(files.error());
  // Kept as a member because the supervisor, started later, is given the path of pki_->ca_file.
  pki_ = std::make_unique<testcerts::TestPkiFiles>(std::move(*files));
  control_ = std::make_unique<fakecontrol::FakeControlPlane>(
      fakecontrol::Options{pki_->server_cert_file, pki_->server_key_file, ""});
  if (!control_->ok()) return base::Fail(Failf("the fake control plane does not listen"));
  // Handlers go in before any configuration carries the URL, so no agent process can call a
  // control plane that has none.
  ServeControl();
  ca_file_ = dir_ + "/ca.pem";
  // The child runs under another account, so it gets its own world-readable copy of the CA inside
  // dir_.
  if (auto st = base::WriteFileAtomic(ca_file_, ReadText(pki_->ca_file), 0644); !st) return st;
  ::chmod(ca_file_.c_str(), 0644);

  // The agent's configuration, readable by the child alone.
  auto cfg = agentx::config::testing::SupervisedChildConfig({.agent_id = "agent-1",
                                                             .gateway_port = gateway_port_,
                                                             .control_url = control_->BaseURL(),
                                                             .instance_root = root_,
                                                             .control_ca_file = ca_file_,
                                                             .credential_generation = 3});
  if (!cfg) return base::Fail(cfg.error());
  // Any kind other than MariaDB is written as postgres.
  cfg->source.db_type = o_.db.kind == testdb::Kind::kMariaDB ? "mariadb" : "postgres";
  cfg->source.host = o_.db.host;
  cfg->source.port = o_.db.port;
  cfg->source.username = o_.db.user;
  cfg->source.password = o_.db.password;
  cfg->source.database = o_.db.database;
  cfg->table = table_;
  // The agent keeps its own state (result cursor) beside its
  // configuration, in a directory of the child's.
  const std::string agent_dir = dir_ + "/agent";
  fs::create_directories(agent_dir);
  if (auto st = Chown(agent_dir, uid_, gid_, 0700); !st) return st;
  agent_config_ = agent_dir + "/agent-config.yaml";
  if (auto st = base::WriteFileAtomic(agent_config_, agentx::config::EncodeYAML(*cfg), 0600); !st) return st;
  // Written by root first and then given to the child; the mode is 0600 before and after.
  if (auto st = Chown(agent_config_, uid_, gid_, 0600); !st) return st;

  token_file_ = dir_ + "/supervisor.token";
  // Stays owned by root with mode 0600, so the child's account cannot read the supervisor's token.
  if (auto st = base::WriteFileAtomic(token_file_, "supervisor-token-0123456789abcdef", 0600); !st) return st;
  bootstrap_config_ = dir_ + "/bootstrap.yaml";
  // The uid and gid are those of the throwaway account, under which Children() later looks for
  // processes. The credential generation is 3, as in the agent's configuration above. One-second
  // intervals and a 3s window keep an update short.
  return base::WriteFileAtomic(
      bootstrap_config_,
      fmt::format("schema: welm-agent-bootstrap-config/v1\nagent_id: {}\nservice_id: {}\nbase_root: {}\n"
                  "service_name: agent\nchild_identity: kvel-agent\nchild_config_path: {}\nchild_uid: {}\n"
                  "child_gid: {}\nstabilization_window: 3s\ncontrol:\n  base_url: {}\n  channel: stable\n"
                  "  supervisor_token_file: {}\n  credential_generation: 3\n  tls_ca_file: {}\n"
                  "  tls_server_name: localhost\n  poll_interval: 1s\n  heartbeat_interval: 1s\n"
                  "  lease_renew_interval: 1s\n",
                  agent_id_, service_id_, base_, agent_config_, uid_, gid_, control_->BaseURL(), token_file_,
                  pki_->ca_file),
      0600);
}

// Both actors' calls. The child learns of the command from its heartbeat
// acknowledgement once Offer() was called, claims it once, downloads the
// release and hands it over; the supervisor's lease renewals continue the
// child's lease one epoch later.
void SupervisedRig::ServeControl() {
  control_->SetHandler(Op::kHeartbeat, [this](const fakecontrol::Request& r) {
    control::RuntimeHeartbeatRequest req;
    if (!control::Decode(r.body, req)) return fakecontrol::JSON(400, "");
    control::RuntimeHeartbeatAck ack;
    ack.ok = true;
    ack.actor = req.actor;
    ack.rollout_eligible = true;
    std::lock_guard lk(mu_);
    // The conditional covers the whole && chain: 1 for a child while the command is offered and
    // unclaimed, otherwise 0. The supervisor is never told of a command.
    ack.pending_commands = req.actor == control::kActorChild && offered_ && !claimed_ ? 1 : 0;
    return fakecontrol::JSON(200, *control::Encode(ack));
  });
  control_->SetHandler(Op::kClaim, [this](const fakecontrol::Request&) {
    std::lock_guard lk(mu_);
    control::ClaimResponse resp{true, {}};
    // Test and set happen under one lock, so two claims at the same time cannot both get the
    // command. Later claims get an empty list.
    if (offered_ && !claimed_) {
      resp.commands.push_back(TheClaim());
      claimed_ = true;
    }
    return fakecontrol::JSON(200, *control::Encode(resp));
  });
  // envelope_ and archive_ are read without mu_: MakeNextRelease() filled them before the control
  // plane existed, and nothing here changes them afterwards.
  control_->SetHandler(Op::kDescriptor, [this](const fakecontrol::Request&) {
    return fakecontrol::JSON(200, *control::Encode(envelope_));
  });
  control_->SetHandler(Op::kArtifact, [this](const fakecontrol::Request&) { return fakecontrol::Bytes(archive_); });
  control_->SetAnswer(Op::kProgress, fakecontrol::JSON(200, ""));
  control_->SetAnswer(Op::kSupervisorProgress, fakecontrol::JSON(200, "{}"));
  control_->SetAnswer(Op::kResult, fakecontrol::JSON(200, "{}"));
  control_->SetAnswer(Op::kReconcile, fakecontrol::JSON(200, "{}"));
  control_->SetHandler(Op::kHandoffCommit, [](const fakecontrol::Request& r) {
    control::HandoffRequest req;
    if (!control::Decode(r.body, req)) return fakecontrol::JSON(400, "");
    control::HandoffReceipt rc;
    rc.command_id = req.command_id;
    rc.handoff_state = "supervisor_owned";
    rc.phase = "handoff_committed";
    rc.lease_owner = "supervisor";
    rc.lease_id = req.lease_id;
    // The child's claim starts at epoch 1, so the receipt carries 2, the epoch that the renewal
    // answer below repeats.
    rc.lease_epoch = req.lease_epoch + 1;
    rc.execution_fence_id = req.proposed_execution_fence_id;
    rc.execution_deadline = In(600s);
    // The ids, digest and key are echoed from the request, so the receipt matches whatever was
    // handed over.
    rc.release_id = req.release_id;
    rc.release_digest = req.release_digest;
    rc.idempotency_key = req.idempotency_key;
    rc.receipt_hash = std::string(64, '9');
    return fakecontrol::JSON(200, *control::Encode(rc));
  });
  control_->SetHandler(Op::kRenewLease, [](const fakecontrol::Request&) {
    // Each renewal is computed when asked for and ends 300 seconds later, so the lease does not
    // run out while the supervisor keeps renewing.
    control::Lease l{"supervisor", "lease-31", 2, In(0s), In(300s)};
    return fakecontrol::JSON(200, *control::Encode(l));
  });
}

// Takes no lock itself; the claim handler calls it with mu_ held.
control::Claim SupervisedRig::TheClaim() const {
  control::Claim c;
  c.id = kCommandID;
  c.agent_id = agent_id_;
  c.command_type = "update";
  c.operation = "update";
  c.phase = "claimed";
  c.attempt = 1;
  c.command_idempotency_key = "cmd-31";
  c.expected_from = r1_;
  c.target = r2_;
  // The lease began ten seconds ago, so it is already valid on arrival, and it has 300 seconds
  // left.
  c.lease = control::Lease{"child", "lease-31", 1, In(-10s), In(300s)};
  c.execution_fence_id = "claim-fence";
  return c;
}

base::Status SupervisedRig::StartSupervisor() {
  supervisor_pid_ = Spawn({o_.bootstrap_binary, "run", "--config", bootstrap_config_}, out_file_);
  if (supervisor_pid_ <= 0) return base::Fail(Failf("cannot start kvel-agent-bootstrap"));
  const bool ready = testsupport::Eventually(
      [&] {
        auto m = agentx::bootstrap::ReadRuntimeReadyMarker(root_);
        // A marker from an earlier supervisor may still be in root_, so only one with this pid
        // counts. A non-zero waitpid means the process has ended, which stops the wait early
        // instead of using up the 90 seconds.
        return (m && m->process_id == supervisor_pid_) || ::waitpid(supervisor_pid_, nullptr, WNOHANG) != 0;
      },
      90s);
  // Read again, because the wait also succeeds when the process has ended.
  auto m = agentx::bootstrap::ReadRuntimeReadyMarker(root_);
  if (!ready || !m || m->process_id != supervisor_pid_) {
    return base::Fail(Failf("the supervisor did not become ready:\n" + OutputText()));
  }
  return base::Ok();
}

int SupervisedRig::StopSupervisor() {
  const int st = Stop(supervisor_pid_, 60s);
  // Cleared so that the destructor does not signal a pid that is already reaped and may belong to
  // another process.
  supervisor_pid_ = -1;
  return st;
}

// Inserts the ids from..to, both included, in one statement: 1 and 2 give "(1, ...), (2, ...)". An
// empty range would leave VALUES without rows, which the database rejects, so from must not exceed
// to. Rows start with status '0' and no result code.
base::Status SupervisedRig::AddRows(int from, int to) {
  std::string sql = "INSERT INTO " + table_ + " VALUES ";
  for (int i = from; i <= to; ++i) {
    sql += fmt::format("{}({}, '01012345678', '0212345678', 'hello {}', 'S', '0', NULL)", i == from ? "" : ", ", i, i);
  }
  // The inserting thread and the caller share one connection, so statements take turns. The text
  // is built before the lock is taken.
  std::lock_guard lk(db_mu_);
  auto r = db_->Exec(kBg, sql, {});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

std::map<int, std::string> SupervisedRig::Statuses() {
  std::map<int, std::string> out;
  std::lock_guard lk(db_mu_);
  auto r = db_->Query(kBg, "SELECT id, status FROM " + table_, {});
  // A failed query looks the same as an empty table, so a caller that polls simply sees no rows
  // yet.
  if (!r) return out;
  for (const auto& row : r->rows) out[std::stoi(row.at(0).value_or("0"))] = row.at(1).value_or("");
  return out;
}

int SupervisedRig::CountStatus(const std::string& status) {
  int n = 0;
  // Each call reads the whole table again; the comparison adds 1 for a match and 0 otherwise.
  for (const auto& [id, st] : Statuses()) n += st == status;
  return n;
}

void SupervisedRig::StartInserting(int after) {
  last_row_ = after;
  inserter_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      const int last = last_row_.load();
      // last_row_ moves only after a successful insert, so a failed pair is tried again with the
      // same ids. Starting after 10, the pairs are 11 and 12, then 13 and 14.
      if (AddRows(last + 1, last + 2)) last_row_ = last + 2;
      std::this_thread::sleep_for(20ms);  // the pace of new rows, not a wait for anything
    }
  });
}

int SupervisedRig::StopInserting() {
  // Stops and joins the thread, so the value returned is final and no row is added after it.
  inserter_ = {};
  return last_row_.load();
}

// From here on the child's heartbeat reports one pending command. Calling it again changes
// nothing, since claimed_ is not reset.
void SupervisedRig::Offer() {
  std::lock_guard lk(mu_);
  offered_ = true;
}

void SupervisedRig::Watch(std::stop_token st) {
  std::string pending;
  while (!st.stop_requested()) {
    std::ifstream in(sends_file_, std::ios::binary);
    // Each pass opens the file anew and reads only what was added since the last one. A file that
    // does not exist yet gives an empty chunk.
    in.seekg(static_cast<std::streamoff>(sends_offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!chunk.empty()) {
      // Taken before the lock, so waiting for mu_ does not shift it. Lines read in one pass share
      // this time, which is when they were seen, not when they were sent.
      const auto now = std::chrono::steady_clock::now();
      sends_offset_ += chunk.size();
      pending += chunk;
      std::lock_guard lk(mu_);
      // Only complete lines are taken; a half-written tail stays in pending. After "s1 1\ns1 " one
      // send is recorded and "s1 " waits for the next chunk.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::istringstream line(pending.substr(0, nl));
        Send s;
        if (line >> s.session >> s.seq) {
          s.seen = now;
          sends_.push_back(std::move(s));
        }
      }
    }
    std::this_thread::sleep_for(5ms);  // the watcher's sampling period
  }
}

// Returns a copy, since the watcher may grow the vector at any moment.
std::vector<Send> SupervisedRig::Sends() {
  std::lock_guard lk(mu_);
  return sends_;
}

// Reads the log itself rather than sends_, so it does not depend on how far the watcher has got.
// Counts are per seq across sessions: the same seq sent in two sessions gives 2.
std::map<std::string, int> SupervisedRig::SendCounts() {
  std::map<std::string, int> out;
  std::istringstream in(ReadText(sends_file_));
  for (std::string session, seq; in >> session >> seq;) ++out[seq];
  return out;
}

// Finds processes by account and not by parent, so descendants of the child are listed too, as is
// a child whose supervisor has died.
std::vector<std::pair<pid_t, std::string>> SupervisedRig::Children() const {
  std::vector<std::pair<pid_t, std::string>> out;
  // uid_ is still 0 when no account was made. Without this check the list would hold root's
  // processes, and the destructor would kill them.
  if (uid_ == 0) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = ReadText(e.path().string() + "/status");
    const size_t at = status.find("\nUid:\t");
    // The leading newline ties the match to the start of a line. The six characters skipped are
    // "\nUid:\t", and the first number after them is the real uid. A process that vanished gives
    // empty text and is passed over.
    if (at == std::string::npos || std::strtoul(status.c_str() + at + 6, nullptr, 10) != uid_) continue;
    // A zombie runs nothing, but counting it would keep the destructor waiting for an empty list.
    if (status.find("State:\tZ") != std::string::npos) continue;
    std::error_code ec2;
    // When the link cannot be read the path is empty, but the pid is still listed so that it can
    // be killed.
    out.emplace_back(std::atoi(name.c_str()), fs::read_symlink(e.path() / "exe", ec2).string());
  }
  return out;
}

std::string SupervisedRig::OutputText() const { return ReadText(out_file_); }

}  // namespace e2e
