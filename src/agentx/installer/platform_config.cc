/*
 * Checks the settings of a native Linux migration and derives the file layout from them, without
 * touching the disk. ValidateNativePlatformConfig runs the checks in a fixed order and returns the
 * first failure, building on the adapter check, the release check and the privileged-name check.
 * The instance root is tied to the agent: it must match the path that NativeInstanceRoot computes
 * from the base root and the agent id. The two path builders at the end do no checking, so they
 * expect a configuration that has already passed.
 */
#include "agentx/installer/platform_config.h"

#include <array>

#include "agentx/durable/secret.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/installer/local_errors.h"
#include "agentx/installer/native_files.h"
#include "agentx/installerconfig/installerconfig.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::installer {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Looks at the first character only: "/a/../b" counts as absolute, and an empty string does not.
bool Absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace

// All refusals share one message, so the caller cannot tell which rule failed. The two service
// names must differ even when case is ignored: "agent" with "AGENT" is refused.
base::Status ValidatePlatformAdapterConfig(const PlatformAdapterConfig& cfg, std::string_view target_os) {
  if (!installerconfig::ValidIdentity(cfg.service_id) || Blank(cfg.service_name) || Blank(cfg.bootstrap_service_name) ||
      base::EqualFold(cfg.service_name, cfg.bootstrap_service_name)) {
    return Refuse("invalid platform adapter binding");
  }
  if (target_os != "linux") return Refuse("invalid platform adapter binding");
  // File system calls take C strings and would stop at a NUL, so such a root would name a shorter
  // path than the one checked.
  if (!Absolute(cfg.instance_root) || cfg.instance_root.find('\0') != std::string::npos) {
    return Refuse("invalid platform adapter binding");
  }
  return base::Ok();
}

// " Ro ot " becomes "root" and "NT AUTHORITY\SYSTEM" becomes "ntauthority\system", and both match.
// Only U+0020 is dropped inside the name, so "local" and "system" joined by a tab do not match.
bool PrivilegedMigrationIdentity(std::string_view name) {
  std::string n;
  for (char c : base::TrimSpace(name)) {
    if (c != ' ') n.push_back(c);
  }
  n = base::ToLowerASCII(n);
  // The empty first entry makes a blank name count as privileged.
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

// Operating system and architecture are not looked at here; ValidateNativePlatformConfig compares
// them itself. The readable state range may be a single version, such as 1 to 1, but not reversed.
bool ValidApprovedRelease(const control::ReleaseRef& r) {
  return r.release_id >= 1 && !r.version.empty() && durable::IsHex64(r.target_digest) &&
         durable::IsHex64(r.descriptor_digest) && durable::IsHex64(r.manifest_digest) &&
         durable::IsHex64(r.child_digest) && durable::IsHex64(r.signing_key_id) && r.state_write_version >= 1 &&
         r.state_read_min >= 1 && r.state_read_max >= r.state_read_min;
}

// Hashing gives a directory name of fixed length without separators, whatever characters the agent
// id holds. "/srv//kvel/" and "/srv/kvel" lead to the same root for the same agent.
base::Result<std::string> NativeInstanceRoot(std::string_view base_root, std::string_view agent_id) {
  if (!Absolute(base_root) || !installerconfig::ValidIdentity(agent_id)) {
    return base::Fail(base::NewError("invalid instance layout identity"));
  }
  return base::Join({base::Clean(base_root), "instances", Sha256Hex(agent_id)});
}

// The order is visible to callers through the messages: a configuration with two faults reports
// the earlier one.
base::Status ValidateNativePlatformConfig(const NativePlatformConfig& cfg) {
  const control::ReleaseRef& rel = cfg.approved_release;
  if (!ValidatePlatformAdapterConfig(cfg.adapter, "linux") || !installerconfig::ValidIdentity(cfg.agent_id) ||
      !ValidApprovedRelease(rel) || rel.os != "linux" || rel.arch != "amd64" || cfg.version != rel.version) {
    return Refuse("invalid native migration platform binding");
  }
  if (!Absolute(cfg.base_root) || !Absolute(cfg.package_root) || Blank(cfg.child_identity) ||
      PrivilegedMigrationIdentity(cfg.child_identity)) {
    return Refuse("invalid native migration paths or child identity");
  }
  // Keeps an installation from working in another agent's directory. The comparison is by
  // SameNativePath and not by string, so a trailing slash on the configured root is tolerated.
  auto root = NativeInstanceRoot(cfg.base_root, cfg.agent_id);
  if (!root || !SameNativePath(*root, cfg.adapter.instance_root)) {
    return Refuse("native instance root binding mismatch");
  }
  const LegacyPaths& l = cfg.legacy;
  // Pointers avoid copying the six strings. An empty path also fails here, so none of the six may
  // be left unset.
  for (const std::string* p :
       {&l.config_path, &l.token_path, &l.state_path, &l.journal_path, &l.cursor_path, &l.log_path}) {
    if (!Absolute(*p)) return Refuse("legacy resource path must be absolute");
  }
  for (const std::string& p : l.tls_paths) {
    if (!Absolute(p)) return Refuse("legacy resource path must be absolute");
  }
  if (l.tls_paths.size() > 16 || !cfg.control_base_url.starts_with("https://")) {
    return Refuse("invalid native TLS/control binding");
  }
  // The CA file is optional: empty passes, but a set one must be absolute.
  if (!cfg.control_ca_file.empty() && !Absolute(cfg.control_ca_file)) return Refuse("control CA path must be absolute");
  // Zero is also the default of both fields, so leaving them unset is refused too.
  if (cfg.child_uid == 0 || cfg.child_gid == 0) return Refuse("Linux child UID/GID must be non-root");
  return base::Ok();
}

// Sources lie under the package root by version, targets under the instance root by target digest.
// For version 1.2.3 the child is taken from versions/1.2.3 and placed in versions/<target
// digest>/payload.
NativePlatformFiles NewNativePlatformFiles(const NativePlatformConfig& cfg) {
  NativePlatformFiles f;
  f.config = cfg;
  const std::string& i = cfg.adapter.instance_root;
  f.child_source = base::Join({cfg.package_root, "versions", cfg.version, "kvel-agent"});
  f.bootstrap_source = base::Join({cfg.package_root, "kvel-agent-bootstrap"});
  f.candidate_root = base::Join({i, "versions", cfg.approved_release.target_digest});
  f.child_target = base::Join({f.candidate_root, "payload", "kvel-agent"});
  f.bootstrap_target = base::Join({i, "bin", "kvel-agent-bootstrap"});
  f.bootstrap_config = base::Join({i, "config", "bootstrap.yaml"});
  f.supervisor_token = base::Join({i, "secrets", "supervisor.token"});
  f.backup_root = base::Join({i, "migration-backup"});
  return f;
}

NativeChildRuntimePaths NativeChildRuntimePathsFor(const NativePlatformConfig& cfg) {
  const std::string& i = cfg.adapter.instance_root;
  // The first list is traverse, the second owned, and in the first the parent comes before its
  // child. The root is cleaned so that an accepted trailing slash does not end up in the list.
  return {{base::Clean(i), base::Join({i, "control-outbox"})},
          {base::Join({i, "control-outbox", "child"}), base::Join({i, "handoff-inbox"})}};
}

}  // namespace agentx::installer
