// kvel-agent-installer end to end: a legacy agent service relaying rows from
// a PostgreSQL table to the fake gateway, run by the fake service manager,
// converted by the installer build that carries the test package's release;
// rolled back when a step fails; recovered after the installer was killed.
//
// Needs root (a real child account, owners, ACLs), a private mount namespace
// with its own /run and /etc/systemd/system (private-host.sh) and the test
// PostgreSQL server; skips otherwise (fails without the server when the test
// databases are required).
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentx/installer/installer_test_util.h"
#include "base/context.h"
#include "sqldb/sqldb.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"
#include "testing/fakesystemctl/manager/manager.h"
#include "testing/support/eventually.h"
#include "testing/testdb/testdb.h"

namespace {

namespace fs = std::filesystem;
using agentx::installer::testutil::Getfacl;
using agentx::installer::testutil::ReadAll;
using agentx::installer::testutil::ScratchDir;
using agentx::installer::testutil::SharedAccount;
using testsupport::Eventually;

constexpr char kService[] = "kvel-agent-e2e";
constexpr char kAgentID[] = "agent-e2e";
const std::string kLegacyToken = "legacy_gateway_token_0123456789abcdef0123";
const std::string kNonce = "enrolment-nonce-0123456789abcdef";
const std::string kChildToken = "child_token_0123456789abcdef0123456789ab";
const std::string kSupervisorToken = "supervisor_token_0123456789abcdef012345";
// ExpectSupervised looks for this number as the literal text "release_id":7 in the supervisor's
// marker, so the two must change together. The enrolment answers and the installer configuration
// take it from here.
constexpr int64_t kReleaseID = 7;
const std::string kUnitDir = "/etc/systemd/system";
const std::string kUnitFile = kUnitDir + "/" + kService + ".service";
// Presence of this drop-in is how the tests tell the two states of the host apart:
// ExpectSupervised requires it, ExpectLegacyRestored requires it gone.
const std::string kDropIn = kUnitDir + "/" + kService + ".service.d/99-welm-bootstrap.conf";
// The stabilization window as the installer writes it, and as the tests'
// service manager hands it to the supervisor.
constexpr char kInstalledWindow[] = "stabilization_window: \"2m\"";
// Both window lines are pasted into a single-quoted grep and sed script in the systemctl wrapper,
// with a slash as sed's delimiter, so neither may contain a slash or a single quote. The match
// covers the whole line, so an indented or differently quoted setting would stay at two minutes.
constexpr char kTestWindow[] = "stabilization_window: \"3s\"";

// Result of a child that has been reaped. The status is the exit code, or 128 plus the signal
// number when a signal ended it, so SIGKILL gives 137.
struct Finished {
  int status = -1;
  std::string out, err;
};

// Creates missing parent directories and truncates an existing file in place, so that file keeps
// its owner. The stream is a temporary that closes at the end of its statement, so the data is
// written before the mode is set, and chmod makes the mode independent of the umask.
void Put(const std::string& path, const std::string& data, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// Starts argv[0] (a path) with `env`, standard input from `in` and its
// output in two files.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& in,
            const std::string& out, const std::string& err) {
  // The pointer arrays are built before the fork, so the child needs no allocation and makes only
  // system calls before it becomes the new program. They point into argv and env, which outlive
  // the call to execve.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = ::fork();
  // The child makes itself leader of a new process group, which lets the recovery test kill the
  // installer together with the processes it started in that group. If execve fails the child
  // leaves with 127, which WaitFor reports as an ordinary exit status.
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0), ::dup2(o, 1), ::dup2(r, 2);
    ::setpgid(0, 0);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

// Blocks without a time limit until the process ends, and reads the two output files only then, so
// the text is complete. The paths must be the ones given to Start.
Finished WaitFor(pid_t pid, const std::string& out, const std::string& err) {
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  Finished f;
  f.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  f.out = ReadAll(out);
  f.err = ReadAll(err);
  return f;
}

// What a restore must bring back exactly: content (files), owner, group,
// mode and ACL.
std::string Capture(const std::vector<std::string>& paths) {
  // The result is one string meant for comparison with an earlier capture of the same paths in the
  // same order. A directory contributes only its getfacl text, which carries owner, group, mode
  // bits and ACL entries; its contents are not listed.
  std::string s;
  for (const auto& p : paths) {
    s += p + "\n" + Getfacl(p);
    if (fs::is_regular_file(p)) s += ReadAll(p);
    s += "\n--\n";
  }
  return s;
}

class InstallerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing on the host has been touched at this point. The environment variable alone is not
    // taken as proof of a private namespace; the file system type of both directories is checked
    // next.
    if (::geteuid() != 0 || std::getenv("KVEL_PRIVATE_HOST") == nullptr) {
      GTEST_SKIP() << "needs root and a private /run and /etc/systemd/system: run through private-host.sh";
    }
    // The unit directory and /run must be the tmpfs mounts of our namespace.
    for (const char* dir : {"/etc/systemd/system", "/run"}) {
      struct statfs fsinfo {};
      if (::statfs(dir, &fsinfo) != 0 || fsinfo.f_type != TMPFS_MAGIC) {
        GTEST_SKIP() << dir << " is not a private tmpfs: run through private-host.sh";
      }
    }
    // TearDown empties the unit directory and does so only when this is set. It must stay below
    // both tmpfs checks, because TearDown also runs after SetUp has skipped, and would then delete
    // the real units of the host.
    private_host_ = true;
    if (!SharedAccount().ok()) GTEST_SKIP() << "no child account: " << SharedAccount().error();
    auto srv = testdb::Get(testdb::Kind::kPostgres);
    // A missing server is a skip on a developer's machine but a failure where the test databases
    // are required, so that a misconfigured run cannot pass by skipping.
    if (!srv) {
      if (testdb::Required()) FAIL() << testdb::MissingMessage(testdb::Kind::kPostgres);
      GTEST_SKIP() << testdb::MissingMessage(testdb::Kind::kPostgres);
    }
    db_ = *srv;
    // The child account must pass through every directory above its files.
    const fs::path tmp = fs::path(dir_.path()).parent_path();
    ::chmod(tmp.c_str(), 0711);
    // Walks up to the root, which is its own parent and ends the loop. The bit tested is execute
    // for others: a directory with mode 0750 stops the run here, while 0711 lets the child account
    // through without letting it list names.
    for (fs::path p = tmp.parent_path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
        GTEST_SKIP() << p << " is not passable for another account";
      }
    }
    // The order follows the data. The gateway port and the table name go into the legacy
    // configuration, and the control plane's address and CA file go into the installer's. The
    // macro is needed because an ASSERT inside a helper returns only from that helper, and SetUp
    // would otherwise carry on with half a setup.
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_NO_FATAL_FAILURE(MakeTable());
    ASSERT_NO_FATAL_FAILURE(StartControlPlane());
    ASSERT_NO_FATAL_FAILURE(LayOutLegacy());
    ASSERT_NO_FATAL_FAILURE(LayOutPackage());
    WriteInstallerConfig();
    ASSERT_EQ(Systemctl({"daemon-reload"}), 0);
    ASSERT_EQ(Systemctl({"enable", kService}), 0);
    ASSERT_EQ(Systemctl({"start", kService}), 0);
    // This uses up row 1, which is why the tests begin with row 2. The id is a primary key, so
    // each later call of Relays needs a number not used before.
    ASSERT_TRUE(Relays(1)) << "the legacy agent does not relay";
    // The reference for every later comparison is taken once the legacy service has run, so
    // anything its first start changes on these paths is already included.
    legacy_ = Capture(LegacyPaths());
  }

  void TearDown() override {
    // Everything below touches /etc/systemd/system and /run: only ever our
    // own tmpfs mounts.
    if (!private_host_) return;
    // Services stop first because they still use the gateway and the table. The path is empty when
    // SetUp ended before LayOutLegacy, and then there is nothing to stop.
    if (!sysstate_.empty()) fakesystemctl::manager::StopAll(sysstate_);
    if (gateway_pid_ > 0) {
      ::kill(gateway_pid_, SIGTERM);
      ::waitpid(gateway_pid_, nullptr, 0);
    }
    if (!table_.empty()) (void)Exec("DROP TABLE IF EXISTS " + table_);
    // The server goes before the certificate files whose paths it was given. Its handler also uses
    // mu_ and the fields guarded by it, which are declared after control_ and would be destroyed
    // before it if this were left to the destructor.
    control_.reset();
    pki_files_.reset();
    // Our own tmpfs mounts: nothing of the host is behind them.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kUnitDir, ec)) fs::remove_all(e.path(), ec);
    fs::remove_all("/run/welm-agent", ec);
  }

  // ------------------------------------------------------------ peers

  void StartGateway() {
    const std::string port_file = dir_ / "gw.port";
    gateway_pid_ = Start({KVEL_FAKEGATEWAYD, "--port-file", port_file, "--report-delay", "10ms"}, {}, "/dev/null",
                         dir_ / "gw.out", dir_ / "gw.err");
    // Existence alone is not enough: the file can be seen after it was created but before the port
    // was written, and stoi would throw on the empty text.
    ASSERT_TRUE(Eventually([&] { return fs::exists(port_file) && fs::file_size(port_file) > 0; }))
        << ReadAll(dir_ / "gw.err");
    gateway_port_ = std::stoi(ReadAll(port_file));
  }

  // Opens a connection for each statement and closes it before looking at the result, so the
  // failing path closes it too.
  base::Status Exec(const std::string& sql) {
    base::Context ctx;
    auto conn = sqldb::Connect(ctx, testdb::Options(db_));
    if (!conn) return base::Fail(conn.error());
    auto r = (*conn)->Exec(ctx, sql, {});
    (*conn)->Close();
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Returns text in every case so that it can be polled: a failed connection gives a message, and
  // a failed query, a missing row or a NULL status gives an empty string. None of these equals
  // "3", so a passing trouble only makes Relays try again until its time is up.
  std::string StatusOf(int id) {
    base::Context ctx;
    auto conn = sqldb::Connect(ctx, testdb::Options(db_));
    if (!conn) return "connect: " + conn.error().Message();
    auto rows = (*conn)->Query(ctx, fmt::format("SELECT status FROM {} WHERE id = {}", table_, id), {});
    (*conn)->Close();
    if (!rows || rows->rows.empty() || !rows->rows[0][0]) return "";
    return *rows->rows[0][0];
  }

  void MakeTable() {
    // A name of its own for each test keeps runs that share the server apart. It is also what
    // TearDown drops, and it stays empty if SetUp never came this far.
    table_ = testdb::UniqueName("inst_e2e");
    ASSERT_TRUE(Exec("CREATE TABLE " + table_ +
                     " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32),"
                     " msg_body VARCHAR(2000), msg_type VARCHAR(16), status VARCHAR(16), result_code VARCHAR(16),"
                     " send_result_time TIMESTAMP NULL, report_recv_time TIMESTAMP NULL)"));
  }

  // A new pending row reaches the gateway and comes back delivered.
  bool Relays(int id) {
    // The row starts as "0" and must become "3", the pending and done values in the status_values
    // of the legacy configuration. An id already present fails the insert and returns false at
    // once, without the 60 second wait.
    auto st =
        Exec(fmt::format("INSERT INTO {} (id, dest_phone, send_phone, msg_body, msg_type, status)"
                         " VALUES ({}, '01012345678', '0212345678', 'hello {}', 'S', '0')",
                         table_, id, id));
    if (!st) return false;
    return Eventually([&] { return StatusOf(id) == "3"; }, std::chrono::seconds(60));
  }

  void StartControlPlane() {
    auto pki = testcerts::GenerateTestPki();
    ASSERT_TRUE(pki);
    auto files = testcerts::WriteTestPkiFiles(*pki);
    ASSERT_TRUE(files);
    // Kept as a member because the server is configured with the paths of these files and they
    // have to last as long as it does.
    pki_files_ = std::make_unique<testcerts::TestPkiFiles>(std::move(*files));
    // A copy the installer and the supervisor read.
    ca_file_ = dir_ / "control-ca.pem";
    Put(ca_file_, pki->ca_cert_pem, 0644);
    control_ = std::make_unique<fakecontrol::FakeControlPlane>(
        fakecontrol::Options{pki_files_->server_cert_file, pki_files_->server_key_file, "/api"});
    ASSERT_TRUE(control_->ok());
    // The enrolment requests are not among the operations the fake knows by name, so one handler
    // receives them all and tells them apart by method and path.
    control_->SetHandler(fakecontrol::Op::kUnknown, [this](const fakecontrol::Request& r) { return Enrolment(r); });
  }

  fakecontrol::Answer Enrolment(const fakecontrol::Request& r) {
    // The tests change the canned answer, the generation and the revoked flag while the server may
    // be answering, so each request is handled under the lock from start to end.
    std::lock_guard lock(mu_);
    const std::string key = r.method + " " + r.path;
    if (key == "POST /enrollment") {
      // A canned answer comes before the nonce check and leaves generation_ alone, so a failed
      // enrolment issues no credential and reconcile keeps reporting the earlier state.
      if (enrol_answer_) return *enrol_answer_;
      // This is a plain text match on compact JSON. A body with a space after the colon would be
      // refused even with the right nonce.
      if (r.body.find("\"nonce\":\"" + kNonce + "\"") == std::string::npos) {
        return fakecontrol::JSON(403, R"({"error":"nonce refused"})");
      }
      generation_ = 1;
      return fakecontrol::JSON(
          201, fmt::format(R"({{"agent_id":"{}","service_id":"svc-e2e","credential_state":"provisional",)"
                           R"("credential_generation":1,"token_slot":"current","child_token":"{}",)"
                           R"("supervisor_token":"{}","release_id":{}}})",
                           kAgentID, kChildToken, kSupervisorToken, kReleaseID));
    }
    if (key == "POST /enrollment/reconcile") {
      // Generation 0 wins over the revoked flag. Before any enrolment the state is "none", after
      // an accepted one it is "provisional", and after a DELETE it is "revoked" with the
      // generation still 1.
      const std::string state = generation_ == 0 ? "none" : revoked_ ? "revoked" : "provisional";
      return fakecontrol::JSON(200, fmt::format(R"({{"agent_id":"{}","service_id":"svc-e2e","credential_state":)"
                                                R"("{}","credential_generation":{},"release_id":{},)"
                                                R"("child_digest":"{}"}})",
                                                kAgentID, state, generation_, kReleaseID, child_digest_));
    }
    if (key == "DELETE /enrollment") {
      revoked_ = true;
      return fakecontrol::JSON(200, fmt::format(R"({{"agent_id":"{}","credential_state":"revoked",)"
                                                R"("credential_generation":{}}})",
                                                kAgentID, generation_));
    }
    return fakecontrol::JSON(404, "{}");
  }

  // ------------------------------------------------------------ the host

  int Systemctl(const std::vector<std::string>& args) {
    // Runs the wrapper from LayOutLegacy rather than the fake manager itself, so calls made by the
    // tests shorten the window just as the installer's calls do.
    std::vector<std::string> argv = {dir_ / "bin/systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto f =
        WaitFor(Start(argv, Env(), "/dev/null", dir_ / "sc.out", dir_ / "sc.err"), dir_ / "sc.out", dir_ / "sc.err");
    return f.status;
  }

  std::vector<std::string> Env() const {
    // This is the whole environment of the programs started with it; nothing of the test's own is
    // inherited. The test's bin directory comes first, so a systemctl or setfacl placed there is
    // found before the system's, which the fault cases rely on.
    return {"PATH=" + (dir_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  }

  void LayOutLegacy() {
    const uid_t uid = SharedAccount().uid();
    const gid_t gid = SharedAccount().gid();
    sysstate_ = dir_ / "sysstate";
    fs::create_directories(sysstate_);
    // Should this test die, the services it started stop by themselves.
    fakesystemctl::manager::BindToOwner(sysstate_);
    // The installer gives the supervisor a two-minute stabilization window;
    // here every call of the service manager first shortens it in the
    // configuration the installer wrote, so that the supervisor, which only
    // ever starts through the service manager, waits seconds instead. The
    // file is rewritten in place: its owner, mode and ACL stay as installed.
    Put(dir_ / "bin/systemctl",
        fmt::format("#!/bin/sh\n"
                    "for c in '{}'/instances/*/config/bootstrap.yaml; do\n"
                    "  if [ -f \"$c\" ] && grep -q '^{}$' \"$c\"; then\n"
                    "    t=$(sed 's/^{}$/{}/' \"$c\") && printf '%s\\n' \"$t\" >\"$c\"\n"
                    "  fi\n"
                    "done\n"
                    "exec '{}' --state-dir='{}' --unit-dir='{}' --log='{}' \"$@\"\n",
                    dir_ / "base", kInstalledWindow, kInstalledWindow, kTestWindow, KVEL_FAKE_SYSTEMCTL, sysstate_,
                    kUnitDir, dir_ / "systemctl.log"),
        0755);
    // The script replaces itself with the real agent through exec, so the process id the service
    // manager started becomes the agent's. ExpectLegacyRestored depends on it when it looks for
    // the agent's path in the main process's command line.
    Put(dir_ / "legacy/bin/kvel-agent", fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", KVEL_AGENT), 0755);
    const std::string etc = dir_ / "legacy/etc";
    fs::create_directories(etc);
    const std::string config = etc + "/agent-config.yaml";
    Put(config,
        fmt::format("agent_id: {}\n"
                    "gateway:\n  host: 127.0.0.1\n  port: {}\n  token: {}\n"
                    "source:\n  db_type: postgres\n  host: {}\n  port: {}\n  database: {}\n"
                    "  username: {}\n  password: \"{}\"\n"
                    "table: {}\npoll_interval: 100ms\nbatch_size: 50\norder_by: id ASC\n"
                    "field_map:\n  seq: id\n  status: status\n  msg_type: msg_type\n  phone: dest_phone\n"
                    "  callback: send_phone\n  message: msg_body\n  result_code: result_code\n"
                    "  send_result_time: send_result_time\n  report_recv_time: report_recv_time\n"
                    "status_values: {{pending: \"0\", claimed: \"1\", sent: \"2\", done: \"3\", failed: \"4\"}}\n"
                    "msg_type_values: {{sms: \"S\", lms: \"L\", mms: \"M\"}}\n"
                    "reconnect:\n  initial_delay: 200ms\n  max_delay: 2s\n",
                    kAgentID, gateway_port_, kLegacyToken, db_.host, db_.port, db_.database, db_.user, db_.password,
                    table_),
        0600);
    // The files were created by root, but the unit runs the agent as the child account. With modes
    // 0600 and 0700 it could not read its configuration without this change of owner.
    ASSERT_EQ(::chown(config.c_str(), uid, gid), 0);
    ASSERT_EQ(::chown(etc.c_str(), uid, gid), 0);
    ::chmod(etc.c_str(), 0700);
    ::chmod((dir_ / "legacy").c_str(), 0755);
    ::chmod((dir_ / "legacy/bin").c_str(), 0755);
    Put(kUnitFile,
        fmt::format("[Unit]\nDescription=legacy kvel agent\nAfter=network.target\n\n"
                    "[Service]\nExecStart={} run\nUser={}\nEnvironment=AGENT_CONFIG={}\nWorkingDirectory={}\n"
                    "Restart=on-failure\nRestartSec=1s\n\n[Install]\nWantedBy=multi-user.target\n",
                    dir_ / "legacy/bin/kvel-agent", SharedAccount().name(), config, dir_ / "legacy"),
        0644);
  }

  std::vector<std::string> LegacyPaths() const {
    // These are the files and the directory a rollback has to return unchanged. Directory and file
    // are listed separately because each has its own owner, mode and ACL.
    return {kUnitFile, dir_ / "legacy/etc/agent-config.yaml", dir_ / "legacy/etc", dir_ / "legacy/bin/kvel-agent"};
  }

  void LayOutPackage() {
    // Starts from an empty directory so that it can be called again to undo a damaged package, as
    // RefusedInputsChangeNothing does between its cases.
    fs::remove_all(dir_ / "pkg");
    fs::copy(KVEL_TESTPKG_DIR, dir_ / "pkg", fs::copy_options::recursive);
    std::error_code ec;
    // A hard link saves copying the binary. Linking fails when the build directory is on another
    // file system, and then the file is copied.
    fs::create_hard_link(KVEL_AGENT_BOOTSTRAP, dir_ / "pkg/kvel-agent-bootstrap", ec);
    if (ec) fs::copy_file(KVEL_AGENT_BOOTSTRAP, dir_ / "pkg/kvel-agent-bootstrap");
    ::chmod((dir_ / "pkg/kvel-agent-bootstrap").c_str(), 0755);
    child_digest_ = "";
    // The release the installer build carries names the package's child.
    std::string manifest = ReadAll(dir_ / "pkg/package-manifest.json");
    // Finds the digest by text search, so the manifest has to be compact JSON with exactly this
    // path.
    auto at = manifest.find("\"path\":\"payload/kvel-agent\"");
    ASSERT_NE(at, std::string::npos);
    auto sha = manifest.rfind("\"sha256\":\"", at);
    // The digest may stand before or after the path in its object. The nearest one before the path
    // counts only if it lies after the last opening brace; otherwise it belongs to the previous
    // entry and the next one after the path is taken. In
    // {"path":"payload/kvel-agent","sha256":"..."} the forward search is the one that applies.
    if (sha == std::string::npos || sha < manifest.rfind('{', at)) sha = manifest.find("\"sha256\":\"", at);
    // The key with its quotes and colon is 10 characters long, and a SHA-256 in hexadecimal is 64.
    child_digest_ = manifest.substr(sha + 10, 64);
    // The installer refuses a nonce file that others can read, so the mode matters as much as the
    // content.
    Put(dir_ / "nonce", kNonce, 0600);
  }

  void WriteInstallerConfig() {
    const std::string etc = dir_ / "legacy/etc";
    // The configuration and token paths name the same file because the legacy agent keeps its
    // gateway token inside its configuration. Mode 0600 is required: the "open configuration" case
    // shows 0644 being refused.
    Put(dir_ / "installer.yaml",
        fmt::format("schema: welm-agent-installer-config/v1\nagent_id: {}\nservice_id: svc-e2e\n"
                    "service_name: {}\nbootstrap_service_name: kvel-agent-bootstrap\nos: linux\narch: amd64\n"
                    "base_root: {}\npackage_root: {}\nversion: {}\nrelease_id: {}\n"
                    "child_identity: {}\nchild_uid: {}\nchild_gid: {}\n"
                    "legacy:\n  config_path: {}/agent-config.yaml\n  token_path: {}/agent-config.yaml\n"
                    "  state_path: {}/data\n  journal_path: {}/state-journal\n"
                    "  cursor_path: {}/data/{}/result-cursor\n  log_path: {}/agent.log\n"
                    "control:\n  base_url: {}\n  channel: stable\n  tls_ca_file: {}\n  request_timeout: 5s\n",
                    kAgentID, kService, dir_ / "base", dir_ / "pkg", KVEL_VERSION, kReleaseID, SharedAccount().name(),
                    SharedAccount().uid(), SharedAccount().gid(), etc, etc, etc, etc, etc, kAgentID, dir_ / "legacy",
                    control_->BaseURL(), ca_file_),
        0600);
  }

  // ------------------------------------------------------------ the installer

  pid_t StartInstaller(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    std::vector<std::string> argv = {KVEL_INSTALLER};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each run overwrites the same two output files, so a second installer may start only after
    // the first has been waited for.
    return Start(argv, Env(), in, dir_ / "inst.out", dir_ / "inst.err");
  }
  Finished Installer(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    return WaitFor(StartInstaller(args, in), dir_ / "inst.out", dir_ / "inst.err");
  }
  std::vector<std::string> MigrateArgs() const {
    // The nonce option and its file must remain the last two entries; the commit test cuts them
    // off to pass the nonce on standard input.
    return {"migrate",      "--config",    dir_ / "installer.yaml", "--manifest", dir_ / "pkg/package-manifest.json",
            "--nonce-file", dir_ / "nonce"};
  }
  std::vector<std::string> RecoverArgs() const { return {"recover", "--config", dir_ / "installer.yaml"}; }

  // Gives the first instance directory it finds, which is well defined only while there is at most
  // one. The looping tests therefore delete the base directory before each round. The result is
  // empty until the installer has created an instance.
  std::string InstanceRoot() const {
    const std::string instances = dir_ / "base/instances";
    if (!fs::exists(instances)) return "";
    for (const auto& e : fs::directory_iterator(instances)) return e.path();
    return "";
  }

  // The phases journaled so far, in order.
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    const std::string journal = InstanceRoot() + "/migration-journal";
    // Journal records are numbered from 1 with twenty digits, so the first is
    // 00000000000000000001.json, and reading stops at the first number that is absent. This may
    // run while the installer is still writing; a record without a readable phase shows up as "?"
    // and still counts.
    for (int seq = 1;; ++seq) {
      const std::string f = fmt::format("{}/{:020d}.json", journal, seq);
      if (!fs::exists(f)) break;
      const std::string rec = ReadAll(f);
      auto at = rec.find("\"phase\":\"");
      out.push_back(at == std::string::npos ? "?" : rec.substr(at + 9, rec.find('"', at + 9) - at - 9));
    }
    return out;
  }

  // The command line of the unit's main process.
  std::string MainCommand() {
    // No running main process gives an empty string, which matches none of the expected commands.
    // Arguments in /proc are separated by zero bytes, which become spaces so that the callers can
    // compare a prefix.
    const long pid = fakesystemctl::manager::MainPID(sysstate_, kService);
    if (pid <= 0) return "";
    std::string cmd = ReadAll(fmt::format("/proc/{}/cmdline", pid));
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    return cmd;
  }

  // The legacy agent runs again, from files exactly as they were.
  void ExpectLegacyRestored(int next_row) {
    EXPECT_FALSE(fs::exists(kDropIn));
    EXPECT_EQ(Capture(LegacyPaths()), legacy_);
    EXPECT_EQ(Systemctl({"is-active", "--quiet", kService}), 0);
    // Polled because the main process is briefly the shell running the wrapper script before exec
    // turns it into the agent.
    EXPECT_TRUE(Eventually([&] { return MainCommand().starts_with(std::string(KVEL_AGENT) + " run"); }))
        << MainCommand();
    // The row must be new. Passing it shows that the restored agent works with the gateway and the
    // database, beyond merely being active.
    EXPECT_TRUE(Relays(next_row));
  }

  // The supervisor runs the approved release and the rows still flow.
  void ExpectSupervised(int next_row) {
    ASSERT_TRUE(fs::exists(kDropIn));
    // The installer wrote its own window; the service manager shortened it
    // before the supervisor started.
    EXPECT_NE(ReadAll(InstanceRoot() + "/config/bootstrap.yaml").find(std::string(kTestWindow) + "\n"),
              std::string::npos);
    // The marker ties three things together: the approved release, the child's digest from the
    // package manifest, and the process id the service manager holds. A marker left by an earlier
    // supervisor process would carry another id.
    const std::string marker = ReadAll(InstanceRoot() + "/bootstrap-state/runtime-ready.json");
    EXPECT_NE(marker.find("\"release_id\":7"), std::string::npos) << marker;
    EXPECT_NE(marker.find("\"child_digest\":\"" + child_digest_ + "\""), std::string::npos) << marker;
    const long pid = fakesystemctl::manager::MainPID(sysstate_, kService);
    EXPECT_NE(marker.find(fmt::format("\"process_id\":{}", pid)), std::string::npos) << marker;
    EXPECT_TRUE(MainCommand().starts_with(InstanceRoot() + "/bin/kvel-agent-bootstrap run --config ")) << MainCommand();
    EXPECT_TRUE(Relays(next_row));
  }

  void Fault(const std::string& key, int count, int status, const std::string& output = "") {
    // The file is named after the operation, with count and status on the first line and the
    // output below. Fault("stop", 1, 1, "cannot stop") writes "1 1" and then "cannot stop" to
    // faults/stop.
    Put(sysstate_ + "/faults/" + key, fmt::format("{} {}\n{}", count, status, output), 0644);
  }

  bool private_host_ = false;
  ScratchDir dir_;
  testdb::Server db_;
  std::string sysstate_;
  std::string table_;
  std::string legacy_;
  std::string ca_file_;
  // SHA-256 of the package's child program, read from the manifest by LayOutPackage. Reconcile
  // answers report it and the supervisor's marker must contain it.
  std::string child_digest_;
  pid_t gateway_pid_ = -1;
  int gateway_port_ = 0;
  std::unique_ptr<testcerts::TestPkiFiles> pki_files_;
  std::unique_ptr<fakecontrol::FakeControlPlane> control_;
  std::mutex mu_;
  std::optional<fakecontrol::Answer> enrol_answer_;  // guarded by mu_
  int64_t generation_ = 0;                           // guarded by mu_
  bool revoked_ = false;                             // guarded by mu_
};

TEST_F(InstallerE2E, MigrateCommitsAndTheSupervisorRelays) {
  // The nonce comes on standard input here; the other cases use the file.
  auto args = MigrateArgs();
  // Removes the nonce option and its file name, leaving five of the seven arguments before the
  // standard input option is added.
  args.resize(args.size() - 2);
  args.push_back("--nonce-stdin");
  auto f = Installer(args, dir_ / "nonce");
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "migration committed\n");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(Phases(),
            (std::vector<std::string>{"snapshot_written", "files_installed", "supervisor_installed",
                                      "credential_enrolled", "service_switched", "health_passed", "committed"}));
  // Row 2, because SetUp already sent row 1 through the legacy agent.
  ExpectSupervised(2);
  // A second migrate of the same instance is refused and changes nothing.
  f = Installer(MigrateArgs());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "installer migrate failed: migration journal conflict\n");
  // recover on a committed journal has nothing to do.
  f = Installer(RecoverArgs());
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "recovery converged\n");
}

TEST_F(InstallerE2E, RefusedInputsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want_err;
  };
  // Each case spoils one input that is checked before the migration begins, so the journal must
  // stay empty, in contrast to the refused nonce at the end of the test.
  const Case cases[] = {
      {"tampered manifest",
       [&] { Put(dir_ / "pkg/package-manifest.json", ReadAll(dir_ / "pkg/package-manifest.json") + " ", 0644); },
       "installer migrate setup failed: public manifest digest does not match embedded release\n"},
      {"open nonce file", [&] { ::chmod((dir_ / "nonce").c_str(), 0640); },
       "installer migrate nonce input failed: nonce file must be a bounded owner-only regular file\n"},
      {"open configuration", [&] { ::chmod((dir_ / "installer.yaml").c_str(), 0644); },
       "installer migrate setup failed: installer config file must be a bounded owner-only regular file\n"},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto f = Installer(MigrateArgs());
    EXPECT_EQ(f.status, 1) << c.name;
    EXPECT_EQ(f.out, "") << c.name;
    EXPECT_EQ(f.err, c.want_err) << c.name;
    EXPECT_TRUE(Phases().empty()) << c.name;
    EXPECT_EQ(Capture(LegacyPaths()), legacy_) << c.name;
    // Restores the manifest and the nonce file with its mode; the configuration's mode is put back
    // separately. Without both, the next case could fail for the previous case's reason.
    LayOutPackage();
    ::chmod((dir_ / "installer.yaml").c_str(), 0600);
  }
  // A nonce the control plane refuses: the migration is undone.
  Put(dir_ / "nonce", "another-nonce-0123456789", 0600);
  // The control plane judges the nonce only at enrolment, when earlier phases are already
  // journaled. So this refusal ends in "rolled_back" instead of an empty journal.
  auto f = Installer(MigrateArgs());
  EXPECT_EQ(f.status, 1);
  EXPECT_TRUE(f.err.starts_with("installer migrate failed: ")) << f.err;
  EXPECT_NE(f.err.find("403"), std::string::npos) << f.err;
  ASSERT_FALSE(Phases().empty());
  EXPECT_EQ(Phases().back(), "rolled_back");
  ExpectLegacyRestored(2);
}

TEST_F(InstallerE2E, AFailedStepRestoresTheLegacyService) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* phase_before;  // the last forward phase journaled
  };
  // The stop, reload and start cases all expect "credential_enrolled", because "service_switched"
  // is journaled only after all three have succeeded. The unreadable process id is reported with
  // status 0, so it is the output that fails the step, after the switch.
  const Case cases[] = {
      {"child hardening fails",
       [&] {
         // Only the first ACL change fails: the restore needs the tool.
         Put(dir_ / "bin/setfacl",
             fmt::format("#!/bin/sh\nif [ ! -e '{0}' ]; then : >'{0}'; echo refused >&2; exit 1; fi\n"
                         "exec /usr/bin/setfacl \"$@\"\n",
                         dir_ / "setfacl.failed"),
             0755);
       },
       "snapshot_written"},
      {"enrolment fails",
       [&] {
         std::lock_guard lock(mu_);
         enrol_answer_ = fakecontrol::JSON(500, R"({"error":"down"})");
       },
       "supervisor_installed"},
      {"service stop fails", [&] { Fault("stop", 1, 1, "cannot stop"); }, "credential_enrolled"},
      {"reload fails", [&] { Fault("daemon-reload", 1, 1, "cannot reload"); }, "credential_enrolled"},
      {"start fails", [&] { Fault("start", 1, 1, "cannot start"); }, "credential_enrolled"},
      {"supervisor main pid unreadable", [&] { Fault("show:MainPID", 1, 0, "not-a-pid\n"); }, "service_switched"},
  };
  int row = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case migrates its own instance.
    fs::remove_all(dir_ / "base");
    c.inject();
    auto f = Installer(MigrateArgs());
    EXPECT_EQ(f.status, 1);
    EXPECT_TRUE(f.err.starts_with("installer migrate failed: ")) << f.err;
    auto phases = Phases();
    // Needed before the second to last entry is read. For a failed stop the list ends with
    // "credential_enrolled", "rolled_back", and the first of these is compared with the case.
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases.back(), "rolled_back");
    EXPECT_EQ(phases[phases.size() - 2], c.phase_before);
    ExpectLegacyRestored(row++);
    // Takes away this case's faults so that the next one meets only its own. Most cases create
    // neither setfacl file, and removing a file that does not exist is no error.
    fs::remove(dir_ / "bin/setfacl");
    fs::remove(dir_ / "setfacl.failed");
    fs::remove_all(sysstate_ + "/faults");
    // Held only to the end of this round. The next round's inject may take the same mutex, which
    // is not recursive.
    std::lock_guard lock(mu_);
    enrol_answer_.reset();
  }
}

TEST_F(InstallerE2E, RecoverConvergesAfterTheInstallerWasKilled) {
  const std::vector<std::string> forward = {"snapshot_written", "files_installed", "supervisor_installed",
                                            "credential_enrolled", "service_switched"};
  int row = 2;
  // Here n is the number of journal records to wait for before the kill: round 1 aims at
  // "snapshot_written" and round 5 at "service_switched".
  for (size_t n = 1; n <= forward.size(); ++n) {
    SCOPED_TRACE(forward[n - 1]);
    fs::remove_all(dir_ / "base");
    {
      // Makes the control plane forget the previous round's credential, so reconcile starts from
      // "none" again. The inner block releases the lock before the installer starts; otherwise the
      // enrolment handler would wait for it forever.
      std::lock_guard lock(mu_);
      generation_ = 0;
      revoked_ = false;
    }
    const pid_t pid = StartInstaller(MigrateArgs());
    const bool reached = Eventually([&] { return Phases().size() >= n; }, std::chrono::seconds(120));
    ::kill(-pid, SIGKILL);
    // Reaps the killed installer before the journal is read, so it can add no further record, and
    // before recover reuses the same output files.
    WaitFor(pid, dir_ / "inst.out", dir_ / "inst.err");
    ASSERT_TRUE(reached);
    // The installer kept running between the poll and the kill, so it may have passed the phase
    // aimed at. What recovery should do is decided from the journal as it was left, not from n.
    const auto killed_at = Phases();
    ASSERT_FALSE(killed_at.empty());
    auto f = Installer(RecoverArgs());
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "recovery converged\n");
    const auto after = Phases();
    const std::string& last = killed_at.back();
    std::printf("killed after %s\n", last.c_str());
    // The switch of the service is the dividing line. From "service_switched" on, recovery
    // finishes the migration; anything earlier is rolled back. The two later phases are listed
    // because a fast installer can reach them before the signal does.
    if (last == "committed" || last == "health_passed" || last == "service_switched") {
      EXPECT_EQ(after.back(), "committed");
      ExpectSupervised(row++);
      // Put the legacy service back for the next round.
      fs::remove_all(fs::path(kDropIn).parent_path());
      // The drop-in is already deleted, but the manager has to reload before the start, or it
      // could launch the supervisor again from the unit it had read earlier.
      ASSERT_EQ(Systemctl({"stop", kService}), 0);
      ASSERT_EQ(Systemctl({"daemon-reload"}), 0);
      ASSERT_EQ(Systemctl({"start", kService}), 0);
      // The committed migration may have left different owners, modes or ACLs on the legacy paths.
      // Later rounds must compare with the files as they are now instead of with the capture from
      // SetUp.
      legacy_ = Capture(LegacyPaths());
    } else {
      EXPECT_EQ(after.back(), "rolled_back");
      ExpectLegacyRestored(row++);
    }
  }
}

}  // namespace
