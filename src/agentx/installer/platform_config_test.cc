#include "agentx/installer/platform_config.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agentx/installer/hexdigest.h"

namespace agentx::installer {
namespace {

using namespace std::chrono_literals;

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

NativePlatformConfig Good() {
  NativePlatformConfig c;
  c.Adapter.ServiceID = "svc.1";
  c.Adapter.ServiceName = "legacy-agent";
  c.Adapter.BootstrapServiceName = "legacy-agent-Bootstrap";
  c.Adapter.InstanceRoot = "/srv/kvel/instances/" + Sha256Hex("agent-1");
  c.AgentID = "agent-1";
  c.BaseRoot = "/srv/kvel";
  c.PackageRoot = "/opt/pkg";
  c.Version = "1.2.3";
  c.ChildIdentity = "svc_agent";
  c.ChildUID = 991;
  c.ChildGID = 991;
  c.Legacy = {"/etc/agent/config.yaml", "/etc/agent/token",      {"/etc/agent/ca.pem"}, "/var/lib/agent/state",
              "/var/lib/agent/journal", "/var/lib/agent/cursor", "/var/log/agent.log"};
  c.ApprovedRelease = Release();
  c.ControlBaseURL = "https://control.example.test";
  c.ControlChannel = "stable";
  c.RequestTimeout = 10s;
  c.ArtifactTimeout = 900s;
  return c;
}

TEST(NativePlatformConfigTest, OrderedChecks) {
  struct Case {
    const char* name;
    std::function<void(NativePlatformConfig&)> change;
    const char* message;  // nullptr: accepted
  };
  const char* binding = "invalid native migration platform binding";
  const Case cases[] = {
      {"good", [](NativePlatformConfig&) {}, nullptr},
      {"trailing slash root", [](NativePlatformConfig& c) { c.Adapter.InstanceRoot += "/"; }, nullptr},
      {"16 tls", [](NativePlatformConfig& c) { c.Legacy.TLSPaths.assign(16, "/t"); }, nullptr},
      {"names equal ignoring case", [](NativePlatformConfig& c) { c.Adapter.BootstrapServiceName = "LEGACY-AGENT"; },
       binding},
      {"relative adapter root", [](NativePlatformConfig& c) { c.Adapter.InstanceRoot = "srv"; }, binding},
      {"bad agent id", [](NativePlatformConfig& c) { c.AgentID = "a b"; }, binding},
      {"version differs", [](NativePlatformConfig& c) { c.Version = "1.2.4"; }, binding},
      {"windows release", [](NativePlatformConfig& c) { c.ApprovedRelease.os = "windows"; }, binding},
      {"incomplete release", [](NativePlatformConfig& c) { c.ApprovedRelease.state_read_max = 0; }, binding},
      {"upper-case digest", [](NativePlatformConfig& c) { c.ApprovedRelease.child_digest = std::string(64, 'D'); },
       binding},
      {"relative package root", [](NativePlatformConfig& c) { c.PackageRoot = "pkg"; },
       "invalid native migration paths or child identity"},
      {"privileged child", [](NativePlatformConfig& c) { c.ChildIdentity = " Ro ot "; },
       "invalid native migration paths or child identity"},
      {"other agent's root", [](NativePlatformConfig& c) { c.Adapter.InstanceRoot = "/srv/kvel/instances/x"; },
       "native instance root binding mismatch"},
      {"empty state path", [](NativePlatformConfig& c) { c.Legacy.StatePath.clear(); },
       "legacy resource path must be absolute"},
      {"relative tls", [](NativePlatformConfig& c) { c.Legacy.TLSPaths = {"ca.pem"}; },
       "legacy resource path must be absolute"},
      {"17 tls", [](NativePlatformConfig& c) { c.Legacy.TLSPaths.assign(17, "/t"); },
       "invalid native TLS/control binding"},
      {"plain http", [](NativePlatformConfig& c) { c.ControlBaseURL = "http://x"; },
       "invalid native TLS/control binding"},
      {"capital scheme", [](NativePlatformConfig& c) { c.ControlBaseURL = "HTTPS://x"; },
       "invalid native TLS/control binding"},
      {"relative CA", [](NativePlatformConfig& c) { c.ControlCAFile = "ca.pem"; }, "control CA path must be absolute"},
      {"root uid", [](NativePlatformConfig& c) { c.ChildUID = 0; }, "Linux child UID/GID must be non-root"},
  };
  for (const Case& c : cases) {
    NativePlatformConfig cfg = Good();
    c.change(cfg);
    auto st = validateNativePlatformConfig(cfg);
    if (c.message == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
}

TEST(NativePlatformConfigTest, PrivilegedNames) {
  for (const char* n : {"root", "ROOT", " Local System ", "NT AUTHORITY\\SYSTEM", "Administrators", "", "   "}) {
    EXPECT_TRUE(privilegedMigrationIdentity(n)) << n;
  }
  for (const char* n : {"rootx", "nt-authority\\system", "local\tsystem", "agent"}) {
    EXPECT_FALSE(privilegedMigrationIdentity(n)) << n;
  }
}

TEST(NativePlatformConfigTest, FixedPaths) {
  NativePlatformConfig cfg = Good();
  const std::string i = cfg.Adapter.InstanceRoot;
  nativePlatformFiles f = newNativePlatformFiles(cfg);
  EXPECT_EQ(f.childSource, "/opt/pkg/versions/1.2.3/kvel-agent");
  EXPECT_EQ(f.bootstrapSource, "/opt/pkg/kvel-agent-bootstrap");
  EXPECT_EQ(f.candidateRoot, i + "/versions/" + std::string(64, 'a'));
  EXPECT_EQ(f.childTarget, f.candidateRoot + "/payload/kvel-agent");
  EXPECT_EQ(f.bootstrapTarget, i + "/bin/kvel-agent-bootstrap");
  EXPECT_EQ(f.bootstrapConfig, i + "/config/bootstrap.yaml");
  EXPECT_EQ(f.supervisorToken, i + "/secrets/supervisor.token");
  EXPECT_EQ(f.backupRoot, i + "/migration-backup");
  NativeChildRuntimePaths p = nativeChildRuntimePaths(cfg);
  EXPECT_EQ(p.traverse, (std::vector<std::string>{i, i + "/control-outbox"}));
  EXPECT_EQ(p.owned, (std::vector<std::string>{i + "/control-outbox/child", i + "/handoff-inbox"}));
  EXPECT_EQ(*nativeInstanceRoot("/srv//kvel/", "agent-1"), i);
  EXPECT_EQ(nativeInstanceRoot("srv", "agent-1").error().Message(), "invalid instance layout identity");
}

}  // namespace
}  // namespace agentx::installer
