#include "agentx/installer/platform_config.h"

#include <array>

#include "agentx/installer/hexdigest.h"
#include "agentx/installer/native_files.h"
#include "agentx/installerconfig/installerconfig.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::installer {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool Absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

base::Status Refuse(const char* message) { return base::Fail(base::NewError(message)); }

}  // namespace

base::Status validatePlatformAdapterConfig(const PlatformAdapterConfig& cfg, std::string_view target_os) {
  if (!installerconfig::ValidIdentity(cfg.ServiceID) || Blank(cfg.ServiceName) || Blank(cfg.BootstrapServiceName) ||
      base::EqualFold(cfg.ServiceName, cfg.BootstrapServiceName)) {
    return Refuse("invalid platform adapter binding");
  }
  if (target_os != "linux") return Refuse("invalid platform adapter binding");
  if (!Absolute(cfg.InstanceRoot) || cfg.InstanceRoot.find('\0') != std::string::npos) {
    return Refuse("invalid platform adapter binding");
  }
  return base::Ok();
}

bool privilegedMigrationIdentity(std::string_view name) {
  std::string n;
  for (char c : base::TrimSpace(name)) {
    if (c != ' ') n.push_back(c);
  }
  n = base::ToLowerASCII(n);
  static constexpr std::array<std::string_view, 9> kPrivileged = {"",
                                                                  "root",
                                                                  "system",
                                                                  "localsystem",
                                                                  "localservice",
                                                                  "administrator",
                                                                  "administrators",
                                                                  "networkservice",
                                                                  "ntauthority\\system"};
  for (std::string_view p : kPrivileged) {
    if (n == p) return true;
  }
  return false;
}

bool validApprovedRelease(const control::ReleaseRef& r) {
  return r.release_id >= 1 && !r.version.empty() && Hex64(r.target_digest) && Hex64(r.descriptor_digest) &&
         Hex64(r.manifest_digest) && Hex64(r.child_digest) && Hex64(r.signing_key_id) && r.state_write_version >= 1 &&
         r.state_read_min >= 1 && r.state_read_max >= r.state_read_min;
}

base::Result<std::string> nativeInstanceRoot(std::string_view base_root, std::string_view agent_id) {
  if (!Absolute(base_root) || !installerconfig::ValidIdentity(agent_id)) {
    return base::Fail(base::NewError("invalid instance layout identity"));
  }
  return base::Join({base::Clean(base_root), "instances", Sha256Hex(agent_id)});
}

base::Status validateNativePlatformConfig(const NativePlatformConfig& cfg) {
  const control::ReleaseRef& rel = cfg.ApprovedRelease;
  if (!validatePlatformAdapterConfig(cfg.Adapter, "linux") || !installerconfig::ValidIdentity(cfg.AgentID) ||
      !validApprovedRelease(rel) || rel.os != "linux" || rel.arch != "amd64" || cfg.Version != rel.version) {
    return Refuse("invalid native migration platform binding");
  }
  if (!Absolute(cfg.BaseRoot) || !Absolute(cfg.PackageRoot) || Blank(cfg.ChildIdentity) ||
      privilegedMigrationIdentity(cfg.ChildIdentity)) {
    return Refuse("invalid native migration paths or child identity");
  }
  auto root = nativeInstanceRoot(cfg.BaseRoot, cfg.AgentID);
  if (!root || !sameNativePath(*root, cfg.Adapter.InstanceRoot)) {
    return Refuse("native instance root binding mismatch");
  }
  const LegacyPaths& l = cfg.Legacy;
  for (const std::string* p : {&l.ConfigPath, &l.TokenPath, &l.StatePath, &l.JournalPath, &l.CursorPath, &l.LogPath}) {
    if (!Absolute(*p)) return Refuse("legacy resource path must be absolute");
  }
  for (const std::string& p : l.TLSPaths) {
    if (!Absolute(p)) return Refuse("legacy resource path must be absolute");
  }
  if (l.TLSPaths.size() > 16 || !cfg.ControlBaseURL.starts_with("https://")) {
    return Refuse("invalid native TLS/control binding");
  }
  if (!cfg.ControlCAFile.empty() && !Absolute(cfg.ControlCAFile)) return Refuse("control CA path must be absolute");
  if (cfg.ChildUID == 0 || cfg.ChildGID == 0) return Refuse("Linux child UID/GID must be non-root");
  return base::Ok();
}

nativePlatformFiles newNativePlatformFiles(const NativePlatformConfig& cfg) {
  nativePlatformFiles f;
  f.config = cfg;
  const std::string& i = cfg.Adapter.InstanceRoot;
  f.childSource = base::Join({cfg.PackageRoot, "versions", cfg.Version, "kvel-agent"});
  f.bootstrapSource = base::Join({cfg.PackageRoot, "kvel-agent-bootstrap"});
  f.candidateRoot = base::Join({i, "versions", cfg.ApprovedRelease.target_digest});
  f.childTarget = base::Join({f.candidateRoot, "payload", "kvel-agent"});
  f.bootstrapTarget = base::Join({i, "bin", "kvel-agent-bootstrap"});
  f.bootstrapConfig = base::Join({i, "config", "bootstrap.yaml"});
  f.supervisorToken = base::Join({i, "secrets", "supervisor.token"});
  f.backupRoot = base::Join({i, "migration-backup"});
  return f;
}

NativeChildRuntimePaths nativeChildRuntimePaths(const NativePlatformConfig& cfg) {
  const std::string& i = cfg.Adapter.InstanceRoot;
  return {{base::Clean(i), base::Join({i, "control-outbox"})},
          {base::Join({i, "control-outbox", "child"}), base::Join({i, "handoff-inbox"})}};
}

}  // namespace agentx::installer
