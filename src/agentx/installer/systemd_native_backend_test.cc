// The systemd backend against the fake service manager: the legacy unit and
// its files live on a private tmpfs at /srv and the unit directory is shown
// at /etc/systemd/system inside a private mount namespace, so nothing of the
// machine's own service set-up is read or changed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/bootstrap/ready_marker.h"
#include "agentx/installer/backup.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/installer/installer_test_util.h"
#include "agentx/installer/systemd_backend.h"
#include "agentx/installer/systemd_parse.h"
#include "testing/fakesystemctl/fake_systemctl.h"
#include "testing/support/eventually.h"

namespace agentx::installer {
namespace {
namespace systemd_native_backend_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::Eventually;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::WriteFile;

// Folds success into "ok", so one equality check covers both the outcome and the exact error text.
std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Msg(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

const std::string kChild = std::string(32, 'c');
const std::string kSupervisor = std::string(40, 's');
// The credential envelope SwitchService receives: a 32-character child token and a 40-character
// supervisor token in one JSON object without spaces.
const std::string kEnvelope = R"({"child_token":")" + kChild + R"(","supervisor_token":")" + kSupervisor + R"("})";

// The token in here has the same value as the separate token file that SetUp writes.
constexpr const char* kLegacyConfig =
    "agent_id: agent-1\n"
    "gateway:\n"
    "  address: gw.example.test:443\n"
    "  token: 0123\n"
    "table: messages\n";

// The legacy program and the supervisor stand-in: each records its pid,
// user and arguments, then waits.
constexpr const char* kRecorder =
    "#!/bin/sh\n"
    "out=\"$RECORD_TO\"\n"
    "{ echo \"pid=$$\"; echo \"uid=$(id -u)\"; echo \"args=$*\"; echo \"config=$AGENT_CONFIG\"; } > \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n"
    "exec sleep 1000\n";

// Reads the key=value lines a recorder left. The split is at the first '=', so a value may itself
// contain one. A file that does not exist gives an empty map, which the Eventually waits use as
// "not started yet"; because the recorder renames its finished file into place, a map that is not
// empty is also complete.
std::map<std::string, std::string> Facts(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The approved release of the configuration. Tests that need a mismatch copy it and change only
// release_id, from 7 to 8.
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
  r.child_digest = std::string(64, 'd');
  r.signing_key_id = std::string(64, 'e');
  r.state_write_version = r.state_read_min = r.state_read_max = 1;
  return r;
}

// Builds a running legacy service for each test: private mounts, the fake manager on PATH, a
// configuration for one agent, then the legacy files and unit, enabled and started. Tests act
// through backend_ and check the result through manager_, the files under /srv and the facts the
// started programs record. The order in SetUp matters, since each step writes into what the one
// before it mounted or created.
class NativeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVEL_REQUIRE_ROOT();
    // These checks come before the mounts, so a skipped test has changed nothing and TearDown
    // finds null pointers.
    if (LookPath("setfacl").empty() || LookPath("getfacl").empty()) GTEST_SKIP() << "the acl package is missing";
    if (!testutil::SharedAccount().ok()) GTEST_SKIP() << "no second account: " << testutil::SharedAccount().error();
    auto mounts = fakesystemctl::PrivateMounts::Enter();
    ASSERT_TRUE(mounts) << mounts.error().Message();
    mounts_ = std::move(*mounts);
    // The tmpfs must be in place before the mkdir below, otherwise the directories would be
    // created on the machine's own /srv and then be hidden by the mount.
    ASSERT_TRUE(mounts_->Tmpfs("/srv"));
    ASSERT_EQ(testutil::Run("mkdir", {"-p", "/srv/units", "/srv/legacy/bin", "/srv/legacy/etc", "/srv/legacy/run",
                                      "/srv/kvel", "/srv/pkg"}),
              "");
    // From here on a file written to the system unit directory lands in /srv/units on the tmpfs.
    ASSERT_TRUE(mounts_->Bind("/srv/units", fakesystemctl::PrivateMounts::kSystemUnitDir));
    auto manager = fakesystemctl::ServiceManager::Create("/srv/fake", fakesystemctl::PrivateMounts::kSystemUnitDir);
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = std::move(*manager);
    // The backend finds systemctl on PATH, so putting the fake's directory first is what directs
    // its calls to the fake manager. The old value is kept for TearDown.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (manager_->bin_dir() + ":" + old_path_).c_str(), 1);

    const testutil::TestAccount& account = testutil::SharedAccount();
    NativePlatformConfig c;
    // The instance root is the base root, "/instances/" and the SHA-256 hex of the agent id, so it
    // has to change together with agent_id and base_root below.
    c.adapter = {"svc.1", "agent", "agent-Bootstrap", "/srv/kvel/instances/" + Sha256Hex("agent-1"), {}};
    c.agent_id = "agent-1";
    c.base_root = "/srv/kvel";
    c.package_root = "/srv/pkg";
    c.version = "1.2.3";
    c.child_identity = account.name();
    c.child_uid = account.uid();
    c.child_gid = account.gid();
    // The state, journal, cursor and log paths lie in /srv/legacy/var, which is created empty
    // further down. InspectLegacy therefore meets configured paths that do not exist and has to
    // record them as missing.
    c.legacy = {"/srv/legacy/etc/config.yaml", "/srv/legacy/etc/token",   {},
                "/srv/legacy/var/state",       "/srv/legacy/var/journal", "/srv/legacy/var/cursor",
                "/srv/legacy/var/agent.log"};
    c.approved_release = Release();
    c.control_base_url = "https://control.example.test";
    c.request_timeout = std::chrono::seconds(10);
    config_ = c;
    backend_ = std::make_unique<LinuxNativeBackend>(NewNativePlatformFiles(c));

    WriteFile("/srv/legacy/bin/kvel-agent", kRecorder, 0755);
    WriteFile(c.legacy.config_path, kLegacyConfig, 0640);
    ASSERT_EQ(::chown(c.legacy.config_path.c_str(), c.child_uid, c.child_gid), 0);
    WriteFile(c.legacy.token_path, "0123", 0600);
    ASSERT_EQ(::chown(c.legacy.token_path.c_str(), c.child_uid, c.child_gid), 0);
    // The legacy unit runs as the child account and writes its facts into this directory, so that
    // account must own it.
    ASSERT_EQ(::chown("/srv/legacy/run", c.child_uid, c.child_gid), 0);
    ASSERT_EQ(::mkdir("/srv/legacy/var", 0750), 0);
    ASSERT_EQ(::chown("/srv/legacy/var", c.child_uid, c.child_gid), 0);
    // The unit names the protected configuration through AGENT_CONFIG, and RECORD_TO tells the
    // recorder where to write. b.service stands in both Wants and After, so the dependency list
    // has a duplicate to remove.
    WriteFile("/etc/systemd/system/agent.service",
              "[Unit]\nDescription=legacy agent\nWants=b.service\nAfter=network.target b.service\n"
              "[Service]\nExecStart=/srv/legacy/bin/kvel-agent run\nUser=" +
                  account.name() +
                  "\nEnvironment=AGENT_CONFIG=/srv/legacy/etc/config.yaml RECORD_TO=/srv/legacy/run/facts\n"
                  "WorkingDirectory=/srv/legacy\nRestart=on-failure\nRestartSec=2\n"
                  "[Install]\nWantedBy=multi-user.target\n");
    ASSERT_EQ(Systemctl({"enable", "agent"}), 0);
    ASSERT_EQ(Systemctl({"start", "agent"}), 0);
    // A started unit may not have run its script yet; waiting for the facts means each test begins
    // with a legacy program that has really come up.
    ASSERT_TRUE(Eventually([] { return !Facts("/srv/legacy/run/facts").empty(); }));
  }

  // Services are stopped while the manager still exists, and the mounts go last because the
  // manager's own files are on the tmpfs. The null check covers a SetUp that skipped or failed
  // early; old_path_ is then still empty and PATH is left alone.
  void TearDown() override {
    if (manager_) manager_->StopAll();
    manager_.reset();
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    mounts_.reset();
  }

  int Systemctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    return manager_->Systemctl(args, out);
  }

  std::string Show(const std::string& property) {
    std::string out;
    Systemctl({"show", "agent", "--property=" + property, "--value"}, &out);
    // Cuts trailing newlines. If the output is empty or only newlines, find_last_not_of gives
    // npos, npos + 1 wraps to 0, and the result is an empty string.
    return out.substr(0, out.find_last_not_of('\n') + 1);
  }

  // A drop-in of the test's own, loaded by a daemon-reload.
  void DropIn(const std::string& text) {
    ::mkdir("/etc/systemd/system/agent.service.d", 0755);
    // Each call overwrites the same file, so settings from an earlier call do not pile up. The
    // prefix 10 sorts before the backend's 99, so the backend's drop-in has the last word.
    WriteFile("/etc/systemd/system/agent.service.d/10-test.conf", "[Service]\n" + text);
    ASSERT_EQ(Systemctl({"daemon-reload"}), 0);
  }

  // The supervisor stand-in the drop-in will start.
  void InstallSupervisorProgram() {
    ASSERT_EQ(testutil::Run("mkdir", {"-p", config_.adapter.instance_root + "/bin"}), "");
    // The 12 is the length of "$RECORD_TO" with its two quotes, so the script's first assignment
    // becomes out=/srv/sup.facts. A fixed path is needed because the legacy environment stays in
    // force under the drop-in: with RECORD_TO both programs would write the same facts file.
    WriteFile(config_.adapter.instance_root + "/bin/kvel-agent-bootstrap",
              std::string(kRecorder).replace(std::string(kRecorder).find("\"$RECORD_TO\""), 12, "/srv/sup.facts"),
              0755);
  }

  // Replaces any earlier marker with one for the given process and release. The service id is the
  // configured one and the generation matches the credential the tests pass to SwitchService, so
  // pid and release are the only parts a test varies.
  void WriteMarker(int64_t pid, const control::ReleaseRef& active) {
    bootstrap::RuntimeReadyMarker m;
    m.schema = std::string(bootstrap::kRuntimeReadySchema);
    m.service_id = "svc.1";
    m.active = active;
    m.credential_generation = 3;
    m.process_id = pid;
    m.ready_at = durable::Timestamp::Now();
    ASSERT_EQ(testutil::Run("mkdir", {"-p", config_.adapter.instance_root}), "");
    ::unlink((config_.adapter.instance_root + "/bootstrap-state/runtime-ready.json").c_str());
    auto st = bootstrap::WriteRuntimeReadyMarker(config_.adapter.instance_root, m);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::unique_ptr<fakesystemctl::PrivateMounts> mounts_;
  std::unique_ptr<fakesystemctl::ServiceManager> manager_;
  std::string old_path_;
  NativePlatformConfig config_;
  std::unique_ptr<LinuxNativeBackend> backend_;
  const base::Context ctx_;
};

TEST_F(NativeBackendTest, InspectLegacyReadsTheRunningUnit) {
  WriteFile("/srv/legacy/etc/env", "EXTRA=1\n");
  // The leading '-' tells systemd to tolerate a missing file. It is not part of the path, and the
  // state below lists the file without it.
  DropIn("EnvironmentFile=-/srv/legacy/etc/env\n");
  auto state = backend_->InspectLegacy(ctx_, "agent");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->executable, "/srv/legacy/bin/kvel-agent");
  // The executable is kept apart, so only "run" counts as an argument.
  EXPECT_EQ(state->arguments, TextList(std::vector<std::string>{"run"}));
  EXPECT_EQ(state->working_directory, "/srv/legacy");
  EXPECT_EQ(state->account, testutil::SharedAccount().name());
  EXPECT_EQ(state->environment, TextList(std::vector<std::string>{"AGENT_CONFIG=/srv/legacy/etc/config.yaml",
                                                                  "RECORD_TO=/srv/legacy/run/facts"}));
  EXPECT_EQ(state->environment_files, TextList(std::vector<std::string>{"/srv/legacy/etc/env"}));
  // Wants and After are merged, b.service appears once, and the names are sorted.
  EXPECT_EQ(state->dependencies, TextList(std::vector<std::string>{"b.service", "network.target"}));
  EXPECT_EQ(state->start_mode, "enabled");
  // RestartSec=2 comes back as "2s" in systemctl's own spelling. The unit sets no start limits, so
  // the last two values are the ones the manager reports by default.
  EXPECT_EQ(
      state->failure_policy,
      R"({"restart":"on-failure","restart_usec":"2s","start_limit_burst":"5","start_limit_interval_usec":"10s"})");
  EXPECT_EQ(state->config_path, "/srv/legacy/etc/config.yaml");
  EXPECT_EQ(state->tls_paths, TextList(std::vector<std::string>{}));
  EXPECT_EQ(state->binary_sha256, Sha256Hex(kRecorder));
  ASSERT_TRUE(state->resource_security_list);
  std::map<std::string, std::string> kinds;
  // Keyed by path so that the checks below do not depend on the order of the list.
  for (const auto& r : *state->resource_security_list) kinds[r.path] = r.kind;
  EXPECT_EQ(kinds["/etc/systemd/system/agent.service"], "file");
  EXPECT_EQ(kinds["/etc/systemd/system/agent.service.d/10-test.conf"], "file");
  // The backend's drop-in is listed before any switch has created it, so the state records that
  // the path was absent, while its directory already exists because of the test's own drop-in.
  EXPECT_EQ(kinds["/etc/systemd/system/agent.service.d/99-welm-bootstrap.conf"], "missing");
  EXPECT_EQ(kinds["/etc/systemd/system/agent.service.d"], "directory");
  EXPECT_EQ(kinds["/srv/legacy/etc/env"], "file");
  EXPECT_EQ(kinds["/srv/legacy/etc/config.yaml"], "file");
  EXPECT_EQ(kinds["/srv/legacy/bin/kvel-agent"], "file");
  EXPECT_EQ(kinds["/srv/legacy/var/state"], "missing");
  auto digest = ResourceACLDigest(*state->resource_security_list);
  ASSERT_TRUE(digest);
  // The digest must be reproducible from the list alone, which ties the two fields of the state
  // together.
  EXPECT_EQ(state->acl_digest, *digest);

  // Through the adapter the state becomes a valid signed-snapshot record.
  auto platform = NewNativePlatformUnchecked(config_);
  ASSERT_TRUE(platform) << platform.error().Message();
  auto snapshot = (*platform)->InspectLegacy(ctx_);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  EXPECT_EQ(snapshot->service_id, "svc.1");
  EXPECT_EQ(snapshot->executable, "/srv/legacy/bin/kvel-agent");
}

TEST_F(NativeBackendTest, InspectLegacyRefusals) {
  const std::string child = testutil::SharedAccount().name();
  struct Case {
    std::string drop_in;  // applied on top of the legacy unit
    std::string want;
  };
  // An empty User= and root pass, but the check is exact: "Root" and "system" ask for an explicit
  // mapping. An ordinary name is compared with the configured UID and GID instead, so an existing
  // account with other ids and an unknown account give the same error. An empty Environment=
  // clears the inherited list first; without it the unit's correct AGENT_CONFIG remains beside the
  // new one and the case passes. Paths are compared after cleaning, so "//" and "/./" do no harm.
  const Case cases[] = {
      {"User=\n", "ok"},
      {"User=root\n", "ok"},
      {"User=Root\n", "legacy Linux service identity requires explicit low-privilege mapping"},
      {"User=system\n", "legacy Linux service identity requires explicit low-privilege mapping"},
      {"User=nobody\n", "legacy Linux service identity does not match configured child UID/GID"},
      {"User=kvel-no-such-account\n", "legacy Linux service identity does not match configured child UID/GID"},
      {"Environment=\nEnvironment=RECORD_TO=/x\nEnvironmentFile=/srv/legacy/etc/env\n",
       "systemd AGENT_CONFIG does not match protected installer config"},
      // Some entry of the unit's own environment must name the protected path.
      {"Environment=AGENT_CONFIG=/srv/legacy/etc/other.yaml\n", "ok"},
      {"Environment=\nEnvironment=AGENT_CONFIG=/srv/legacy/etc/other.yaml\n",
       "systemd AGENT_CONFIG does not match protected installer config"},
      {"Environment=\nEnvironment=AGENT_CONFIG=/srv/legacy//etc/./config.yaml\n", "ok"},
      {"ExecStart=\nExecStart=/srv/legacy/bin/kvel-agent\n", "ok"},
  };
  // This file does hold the right AGENT_CONFIG, yet the case that relies on it alone is refused:
  // the variable has to be in the unit's own Environment.
  WriteFile("/srv/legacy/etc/env", "AGENT_CONFIG=/srv/legacy/etc/config.yaml\n");
  for (const Case& c : cases) {
    // The reload changes only what systemctl reports; the legacy program started in SetUp keeps
    // running, so the unit still counts as active in every case.
    DropIn(c.drop_in);
    EXPECT_EQ(Msg(backend_->InspectLegacy(ctx_, "agent")), c.want) << c.drop_in;
  }

  // An ExecStart without arguments gives absent arguments.
  auto bare = backend_->InspectLegacy(ctx_, "agent");
  // The drop-in of the last case, an ExecStart with no arguments, is still loaded here.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->arguments, std::nullopt);

  // The service name is matched literally against the configured "agent", so even the equivalent
  // name with its suffix is refused.
  EXPECT_EQ(Msg(backend_->InspectLegacy(ctx_, "agent.service")), "Linux service binding mismatch");
  ASSERT_EQ(Systemctl({"stop", "agent"}), 0);
  auto stopped = backend_->InspectLegacy(ctx_, "agent");
  ASSERT_FALSE(stopped);
  // Exit status 3 is systemctl's answer for a unit that is not running.
  EXPECT_THAT(stopped.error().Message(),
              HasSubstr("legacy Linux service must be active: systemctl failed: exit status 3"));

  ASSERT_EQ(Systemctl({"start", "agent"}), 0);
  // The fault applies to one call and makes it exit with status 1. A failed read of FragmentPath
  // is reported as an invalid path, whereas the failed User read below keeps the property name and
  // the exit status.
  ASSERT_TRUE(manager_->SetFault("show:FragmentPath", 1, 1, "gone\n"));
  EXPECT_EQ(Msg(backend_->InspectLegacy(ctx_, "agent")), "invalid systemd fragment path");
  ASSERT_TRUE(manager_->SetFault("show:User", 1, 1, "bus down\n"));
  EXPECT_EQ(Msg(backend_->InspectLegacy(ctx_, "agent")), "systemctl show User: exit status 1");
}

// Walks one migration in its real order: inspect, install, switch, health, commit, restore, clean
// up. Each step uses what the previous one left behind, so the blocks cannot be reordered. The
// refusals in between must leave that state untouched.
TEST_F(NativeBackendTest, SwitchHealthCommitAndRestore) {
  // Taken before the switch changes the configuration file, for comparison after the rollback.
  const std::string acl_before = testutil::Getfacl(config_.legacy.config_path);
  auto state = backend_->InspectLegacy(ctx_, "agent");
  ASSERT_TRUE(state) << state.error().Message();
  const long legacy_pid = manager_->MainPID("agent");

  // The supervisor program has not been put in place yet, so this call has to fail on the missing
  // file.
  EXPECT_THAT(Msg(backend_->InstallSupervisor(ctx_, "agent", "agent-Bootstrap", config_.adapter.instance_root)),
              HasSubstr("kvel-agent-bootstrap: no such file or directory"));
  InstallSupervisorProgram();
  // A trailing slash on the root is accepted, while the bootstrap service name in the next call
  // differs only in the case of one letter and is refused.
  EXPECT_EQ(Msg(backend_->InstallSupervisor(ctx_, "agent", "agent-Bootstrap", config_.adapter.instance_root + "/")),
            "ok");
  EXPECT_EQ(Msg(backend_->InstallSupervisor(ctx_, "agent", "agent-bootstrap", config_.adapter.instance_root)),
            "Linux supervisor install binding mismatch");

  ProvisionalCredential cred{"cred-1", 3, kEnvelope};
  // Differs from the approved release in its id only, which must be enough for a refusal before
  // the legacy service is stopped.
  control::ReleaseRef other = Release();
  other.release_id = 8;
  EXPECT_EQ(Msg(backend_->SwitchService(ctx_, "agent", "agent-Bootstrap", other, cred)),
            "Linux service switch binding mismatch");
  EXPECT_EQ(manager_->MainPID("agent"), legacy_pid) << "a refused switch touches nothing";

  ASSERT_EQ(Msg(backend_->SwitchService(ctx_, "agent", "agent-Bootstrap", Release(), cred)), "ok");
  const std::string drop_in = "/etc/systemd/system/agent.service.d/99-welm-bootstrap.conf";
  EXPECT_EQ(backend_->DropIn(), drop_in);
  auto want = SupervisorDropIn(config_.adapter.instance_root, config_.base_root);
  ASSERT_TRUE(want);
  EXPECT_EQ(ReadAll(drop_in), *want);
  // The drop-in itself is readable by root alone, while its directory keeps the usual 0755.
  EXPECT_EQ(ModeOf(drop_in), 0600u);
  EXPECT_EQ(ModeOf("/etc/systemd/system/agent.service.d"), 0755u);
  EXPECT_EQ(Show("UnitFileState"), "enabled");

  // The unit now runs the supervisor as root with its configuration.
  ASSERT_TRUE(Eventually([] { return !Facts("/srv/sup.facts").empty(); }));
  auto sup = Facts("/srv/sup.facts");
  // The legacy unit still says User= with the child account, so uid 0 shows that the drop-in
  // overrides it.
  EXPECT_EQ(sup["uid"], "0");
  EXPECT_EQ(sup["args"], "run --config " + config_.adapter.instance_root + "/config/bootstrap.yaml");
  EXPECT_EQ(sup["config"], "/srv/legacy/etc/config.yaml") << "the legacy environment stays in force";
  // The recorder ends with exec, so sleep keeps the shell's pid and the recorded number stays
  // equal to MainPID.
  EXPECT_EQ(sup["pid"], std::to_string(manager_->MainPID("agent")));
  EXPECT_NE(ReadAll(config_.legacy.config_path), kLegacyConfig) << "the runtime was prepared";

  if (!LookPath("systemd-analyze").empty()) {
    const std::string out = testutil::Run("systemd-analyze", {"verify", "--man=no", "agent.service"});
    EXPECT_THAT(out, ::testing::Not(HasSubstr("FAILED"))) << out;
  }

  // Health: a marker of another process ends it at once; the supervisor's
  // own marker with the approved release passes, and Commit repeats it.
  const long sup_pid = std::stol(sup["pid"]);
  WriteMarker(sup_pid + 1, Release());
  EXPECT_EQ(Msg(backend_->Health(ctx_, "agent")), "Linux bootstrap readiness binding mismatch");
  // The pid is right this time and only the release differs, so both halves of the binding are
  // checked separately.
  WriteMarker(sup_pid, other);
  EXPECT_EQ(Msg(backend_->Health(ctx_, "agent")), "Linux bootstrap readiness binding mismatch");
  WriteMarker(sup_pid, Release());
  EXPECT_EQ(Msg(backend_->Health(ctx_, "agent")), "ok");
  EXPECT_EQ(Msg(backend_->Commit(ctx_, "agent")), "ok");
  EXPECT_EQ(Msg(backend_->Health(ctx_, "other")), "Linux health service mismatch");

  // Rollback: the legacy unit, its files and its user come back.
  EXPECT_EQ(Msg(backend_->RestoreLegacy(ctx_, "other", *state)), "Linux restore service mismatch");
  ::unlink("/srv/legacy/run/facts");
  // The old facts file was removed just above, so the facts awaited below can only come from a
  // legacy program started by the restore.
  ASSERT_EQ(Msg(backend_->RestoreLegacy(ctx_, "agent", *state)), "ok");
  EXPECT_FALSE(fs::exists(drop_in));
  // The directory did not exist before the switch, so the restore has to remove it along with the
  // drop-in.
  EXPECT_FALSE(fs::exists("/etc/systemd/system/agent.service.d"));
  EXPECT_EQ(ReadAll(config_.legacy.config_path), kLegacyConfig);
  // Equal bytes are not enough: the access list the switch may have altered has to match the
  // earlier one as well.
  EXPECT_EQ(testutil::Getfacl(config_.legacy.config_path), acl_before);
  ASSERT_TRUE(Eventually([] { return !Facts("/srv/legacy/run/facts").empty(); }));
  EXPECT_EQ(Facts("/srv/legacy/run/facts")["uid"], std::to_string(config_.child_uid));
  EXPECT_EQ(Show("UnitFileState"), "enabled");
  EXPECT_EQ(Msg(backend_->LegacyHealth(ctx_, "agent")), "ok");
  EXPECT_EQ(Msg(backend_->LegacyHealth(ctx_, "Agent")), "Linux legacy health service mismatch");
  // Restoring again changes nothing and still succeeds.
  EXPECT_EQ(Msg(backend_->RestoreLegacy(ctx_, "agent", *state)), "ok");

  // Only the configured instance root may be cleaned. Its parent tree is refused, while the same
  // root written with "/." is accepted.
  EXPECT_EQ(Msg(backend_->CleanupCandidate(ctx_, "/srv/kvel")), "Linux cleanup root mismatch");
  ASSERT_EQ(Msg(backend_->CleanupCandidate(ctx_, config_.adapter.instance_root + "/.")), "ok");
  EXPECT_FALSE(fs::exists(config_.adapter.instance_root + "/migration-backup"));
  EXPECT_FALSE(fs::exists(config_.adapter.instance_root + "/bin"));

  ASSERT_EQ(Systemctl({"stop", "agent"}), 0);
  EXPECT_THAT(Msg(backend_->LegacyHealth(ctx_, "agent")), HasSubstr("systemctl failed: exit status 3"));
}

TEST_F(NativeBackendTest, HealthWaitsOnlyForWhatMayStillCome) {
  // Active with MainPID 0 and active without a marker: both keep waiting
  // until the caller's deadline.
  // The deadline ends the wait, or a systemctl run that was under way then.
  auto waits_out = [&] {
    // 700 ms leaves room for more than one poll at the 250 ms interval, so a passing case has
    // really waited and not just failed on its first look.
    auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(700));
    const std::string got = Msg(backend_->Health(short_ctx, "agent"));
    cancel();
    const bool ok =
        got.find("context deadline exceeded") != std::string::npos || got.find("signal: killed") != std::string::npos;
    EXPECT_TRUE(ok) << got;
    return ok;
  };
  // A count of -1 keeps the fault until it is cleared. Status 0 makes it an ordinary answer, so
  // every poll reads a MainPID of 0.
  ASSERT_TRUE(manager_->SetFault("show:MainPID", -1, 0, "0\n"));
  EXPECT_TRUE(waits_out());
  // MainPID is real again, and no marker has been written yet, so the second wait is for the
  // marker alone.
  manager_->ClearFault("show:MainPID");
  EXPECT_TRUE(waits_out());

  // A marker that is there but not canonical ends it at once.
  WriteMarker(manager_->MainPID("agent"), Release());
  const std::string marker = config_.adapter.instance_root + "/bootstrap-state/runtime-ready.json";
  const std::string bytes = ReadAll(marker);
  ::unlink(marker.c_str());
  // The marker names the right process and release; the added newline is its only flaw.
  WriteFile(marker, bytes + "\n", 0600);
  auto bad = backend_->Health(ctx_, "agent");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message(), "context deadline exceeded");

  // A negative pid is an error, unlike 0, which means "not yet". The damaged marker is still on
  // disk, so this message also shows that MainPID is judged before the marker.
  ASSERT_TRUE(manager_->SetFault("show:MainPID", 1, 0, "-4\n"));
  EXPECT_EQ(Msg(backend_->Health(ctx_, "agent")), "invalid Linux bootstrap MainPID");

  // A service that is not active fails at once, whatever the deadline.
  ASSERT_EQ(Systemctl({"stop", "agent"}), 0);
  EXPECT_THAT(Msg(backend_->Health(ctx_, "agent")), HasSubstr("systemctl failed: exit status 3"));
}

// First a switch that breaks off at daemon-reload, then five restores from the same state that
// differ only in the recorded start mode.
TEST_F(NativeBackendTest, SwitchFailuresLeaveTheServiceStoppedAndRestoreFollowsTheStartMode) {
  auto state = backend_->InspectLegacy(ctx_, "agent");
  ASSERT_TRUE(state) << state.error().Message();
  InstallSupervisorProgram();
  ASSERT_TRUE(manager_->SetFault("daemon-reload", 1, 1, "Failed to reload daemon: Access denied\n"));
  EXPECT_EQ(Msg(backend_->SwitchService(ctx_, "agent", "agent-Bootstrap", Release(), {"cred-1", 3, kEnvelope})),
            "systemctl failed: exit status 1 (Failed to reload daemon: Access denied)");
  // The legacy service was stopped before the reload failed, and SwitchService does not start it
  // again; bringing it back is left to RestoreLegacy.
  EXPECT_EQ(Show("ActiveState"), "inactive");

  struct Case {
    std::string start_mode;
    std::string verb;
  };
  // The three modes that stand for a unit set up to start lead to enable. A static or disabled
  // unit leads to disable.
  for (const Case& c : {Case{"enabled", "enable"}, Case{"enabled-runtime", "enable"}, Case{"linked", "enable"},
                        Case{"static", "disable"}, Case{"disabled", "disable"}}) {
    LinuxLegacyState s = *state;
    s.start_mode = c.start_mode;
    // Marks the end of the log so far, so that only the commands of this restore are compared. The
    // part of each entry up to the first tab is cut off below.
    const size_t before = manager_->Calls().size();
    ASSERT_EQ(Msg(backend_->RestoreLegacy(ctx_, "agent", s)), "ok") << c.start_mode;
    auto calls = manager_->Calls();
    std::vector<std::string> verbs;
    for (size_t i = before; i < calls.size(); ++i) verbs.push_back(calls[i].substr(calls[i].find('\t') + 1));
    // The order is part of the contract: the service is stopped before its unit changes, and the
    // reload precedes the start so that systemd no longer applies the removed drop-in. The first
    // pass follows the failed switch and the later ones an already restored service, yet the
    // commands are the same.
    EXPECT_EQ(verbs, (std::vector<std::string>{"stop agent", "daemon-reload", c.verb + " agent", "start agent"}))
        << c.start_mode;
  }
  // The last case was "disabled", and the service runs all the same: the start mode governs only
  // enablement, and the restore starts the unit in every case.
  EXPECT_EQ(Show("UnitFileState"), "disabled");
  EXPECT_EQ(Show("ActiveState"), "active");
}

}  // namespace systemd_native_backend_test
}  // namespace
}  // namespace agentx::installer
