/*
 * Tests the checks and path builders of the native platform configuration, without using the file
 * system. A helper supplies a complete configuration that passes, and each table row changes one
 * aspect of it and names the exact message expected. As the validator stops at its first failure,
 * the message also shows which check was reached. The remaining tests cover the privileged account
 * names and the derived paths.
 */
#include "agentx/installer/platform_config.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agentx/installer/hexdigest.h"

namespace agentx::installer {
namespace {
namespace platform_config_test {

using namespace std::chrono_literals;

// Each digest repeats a different letter, so a path or check that used the wrong one would be
// noticed. The letters are lower case because IsHex64 refuses upper case.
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
  r.state_write_version = 1;
  r.state_read_min = 1;
  r.state_read_max = 2;
  return r;
}

// Must pass all the checks unchanged; otherwise rows could fail for a reason other than the one
// they name.
NativePlatformConfig Good() {
  NativePlatformConfig c;
  c.adapter.service_id = "svc.1";
  c.adapter.service_name = "legacy-agent";
  c.adapter.bootstrap_service_name = "legacy-agent-Bootstrap";
  // Computed from the same agent id as below. Changing agent_id, base_root or this root alone
  // breaks the root binding check.
  c.adapter.instance_root = "/srv/kvel/instances/" + Sha256Hex("agent-1");
  c.agent_id = "agent-1";
  c.base_root = "/srv/kvel";
  c.package_root = "/opt/pkg";
  c.version = "1.2.3";
  c.child_identity = "svc_agent";
  // Any non-zero number would do, as zero is refused for both the user and the group.
  c.child_uid = 991;
  c.child_gid = 991;
  c.legacy = {"/etc/agent/config.yaml", "/etc/agent/token",      {"/etc/agent/ca.pem"}, "/var/lib/agent/state",
              "/var/lib/agent/journal", "/var/lib/agent/cursor", "/var/log/agent.log"};
  c.approved_release = Release();
  c.control_base_url = "https://control.example.test";
  c.control_channel = "stable";
  c.request_timeout = 10s;
  c.artifact_timeout = 900s;
  return c;
}

// The rows follow the order of the validator. Limits are tested from both sides where it counts:
// 16 TLS paths pass and 17 fail.
TEST(NativePlatformConfigTest, OrderedChecks) {
  struct Case {
    const char* name;
    std::function<void(NativePlatformConfig&)> change;
    // A message is compared in full, so rewording one in the validator requires a change here.
    const char* message;  // nullptr: accepted
  };
  // Shared by the rows that fail in the first check, which covers the adapter binding, the agent
  // id, the release and the version under one text.
  const char* binding = "invalid native migration platform binding";
  const Case cases[] = {
      {"good", [](NativePlatformConfig&) {}, nullptr},
      {"trailing slash root", [](NativePlatformConfig& c) { c.adapter.instance_root += "/"; }, nullptr},
      {"16 tls", [](NativePlatformConfig& c) { c.legacy.tls_paths.assign(16, "/t"); }, nullptr},
      {"names equal ignoring case", [](NativePlatformConfig& c) { c.adapter.bootstrap_service_name = "LEGACY-AGENT"; },
       binding},
      {"relative adapter root", [](NativePlatformConfig& c) { c.adapter.instance_root = "srv"; }, binding},
      {"bad agent id", [](NativePlatformConfig& c) { c.agent_id = "a b"; }, binding},
      {"version differs", [](NativePlatformConfig& c) { c.version = "1.2.4"; }, binding},
      {"windows release", [](NativePlatformConfig& c) { c.approved_release.os = "windows"; }, binding},
      {"incomplete release", [](NativePlatformConfig& c) { c.approved_release.state_read_max = 0; }, binding},
      {"upper-case digest", [](NativePlatformConfig& c) { c.approved_release.child_digest = std::string(64, 'D'); },
       binding},
      {"relative package root", [](NativePlatformConfig& c) { c.package_root = "pkg"; },
       "invalid native migration paths or child identity"},
      {"privileged child", [](NativePlatformConfig& c) { c.child_identity = " Ro ot "; },
       "invalid native migration paths or child identity"},
      {"other agent's root", [](NativePlatformConfig& c) { c.adapter.instance_root = "/srv/kvel/instances/x"; },
       "native instance root binding mismatch"},
      {"empty state path", [](NativePlatformConfig& c) { c.legacy.state_path.clear(); },
       "legacy resource path must be absolute"},
      {"relative tls", [](NativePlatformConfig& c) { c.legacy.tls_paths = {"ca.pem"}; },
       "legacy resource path must be absolute"},
      {"17 tls", [](NativePlatformConfig& c) { c.legacy.tls_paths.assign(17, "/t"); },
       "invalid native TLS/control binding"},
      {"plain http", [](NativePlatformConfig& c) { c.control_base_url = "http://x"; },
       "invalid native TLS/control binding"},
      {"capital scheme", [](NativePlatformConfig& c) { c.control_base_url = "HTTPS://x"; },
       "invalid native TLS/control binding"},
      {"relative CA", [](NativePlatformConfig& c) { c.control_ca_file = "ca.pem"; },
       "control CA path must be absolute"},
      {"root uid", [](NativePlatformConfig& c) { c.child_uid = 0; }, "Linux child UID/GID must be non-root"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so the rows are independent and can be reordered.
    NativePlatformConfig cfg = Good();
    c.change(cfg);
    auto st = ValidateNativePlatformConfig(cfg);
    if (c.message == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Stops the test when a bad configuration is accepted, because there would be no error to
      // read on the next line. Later rows then do not run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
}

// " Local System " is trimmed, loses its inner space and is lower-cased to "localsystem". The
// empty and blank names end as the empty string, which is on the list.
TEST(NativePlatformConfigTest, PrivilegedNames) {
  for (const char* n : {"root", "ROOT", " Local System ", "NT AUTHORITY\\SYSTEM", "Administrators", "", "   "}) {
    EXPECT_TRUE(PrivilegedMigrationIdentity(n)) << n;
  }
  // These stay outside the list: "rootx" is longer than an entry, the hyphen is kept, and a tab
  // inside a name is not removed. Matching is of the whole name, not of a prefix.
  for (const char* n : {"rootx", "nt-authority\\system", "local\tsystem", "agent"}) {
    EXPECT_FALSE(PrivilegedMigrationIdentity(n)) << n;
  }
}

// Spells the layout out as literal strings, so a change to a directory name fails here rather than
// leaving an installed tree that other code cannot find.
TEST(NativePlatformConfigTest, FixedPaths) {
  NativePlatformConfig cfg = Good();
  const std::string i = cfg.adapter.instance_root;
  NativePlatformFiles f = NewNativePlatformFiles(cfg);
  EXPECT_EQ(f.child_source, "/opt/pkg/versions/1.2.3/kvel-agent");
  EXPECT_EQ(f.bootstrap_source, "/opt/pkg/kvel-agent-bootstrap");
  // The directory is named by the release's target digest, not by its version or child digest; the
  // letter "a" belongs to target_digest alone.
  EXPECT_EQ(f.candidate_root, i + "/versions/" + std::string(64, 'a'));
  EXPECT_EQ(f.child_target, f.candidate_root + "/payload/kvel-agent");
  EXPECT_EQ(f.bootstrap_target, i + "/bin/kvel-agent-bootstrap");
  EXPECT_EQ(f.bootstrap_config, i + "/config/bootstrap.yaml");
  EXPECT_EQ(f.supervisor_token, i + "/secrets/supervisor.token");
  EXPECT_EQ(f.backup_root, i + "/migration-backup");
  NativeChildRuntimePaths p = NativeChildRuntimePathsFor(cfg);
  // Order matters in these comparisons: the root comes before the directory inside it.
  EXPECT_EQ(p.traverse, (std::vector<std::string>{i, i + "/control-outbox"}));
  EXPECT_EQ(p.owned, (std::vector<std::string>{i + "/control-outbox/child", i + "/handoff-inbox"}));
  // The doubled and trailing slashes disappear in cleaning, so the result equals the root that
  // Good() built from "/srv/kvel".
  EXPECT_EQ(*NativeInstanceRoot("/srv//kvel/", "agent-1"), i);
  // A base root without a leading slash is refused before the agent id is hashed.
  EXPECT_EQ(NativeInstanceRoot("srv", "agent-1").error().Message(), "invalid instance layout identity");
}

}  // namespace platform_config_test
}  // namespace
}  // namespace agentx::installer
