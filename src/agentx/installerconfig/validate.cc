// Defaults, path cleaning and the validation groups of the installer
// configuration.
#include <chrono>
#include <string>
#include <string_view>

#include "agentx/installerconfig/installerconfig.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::installerconfig {
namespace {

using std::chrono::seconds;

constexpr std::string_view kLinux = "linux";
constexpr std::string_view kAmd64 = "amd64";
// Inclusive: 16 entries pass, 17 are refused.
constexpr size_t kMaxTLSPaths = 16;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Lexical cleaning for a linux target: only absolute paths are reduced; an
// empty or relative value is kept as written (and fails validation later).
void CleanPath(std::string& p) {
  // Leaving relative values alone keeps the later refusal in Validate meaningful: cleaning must
  // not turn them into something that looks acceptable.
  if (!p.empty() && p[0] == '/') p = base::Clean(p);
}

// A backslash is refused anywhere in the path, so '/opt\pkg' fails although it starts with a
// slash.
bool AbsoluteLinux(std::string_view p) { return !p.empty() && p[0] == '/' && p.find('\\') == std::string_view::npos; }

bool ValidChildName(std::string_view s) {
  // ^[a-z_][a-z0-9_-]{0,30}[$]?$
  if (s.empty()) return false;
  size_t n = s.size();
  // A final $ is left out of the count and of the character loop: "agent$" is checked as 5
  // characters, "$" alone leaves none and is refused, and 31 characters plus $ still pass.
  if (s.back() == '$') --n;
  if (n == 0 || n > 31) return false;
  // The first character is stricter than the rest: no digit and no hyphen.
  if (!((s[0] >= 'a' && s[0] <= 'z') || s[0] == '_')) return false;
  for (size_t i = 1; i < n; ++i) {
    const char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

base::Status Refuse(const char* message) { return base::Fail(base::NewError(message)); }

}  // namespace

bool ValidIdentity(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void ApplyDefaults(Config* cfg, std::string_view /*target_os*/, std::string_view /*target_arch*/) {
  if (cfg == nullptr) return;
  // Lists the single-value path members; a new one has to be added here and to the checks in
  // Validate.
  for (std::string* p :
       {&cfg->base_root, &cfg->package_root, &cfg->legacy.config_path, &cfg->legacy.token_path, &cfg->legacy.state_path,
        &cfg->legacy.journal_path, &cfg->legacy.cursor_path, &cfg->legacy.log_path, &cfg->control.tls_ca_file}) {
    CleanPath(*p);
  }
  for (std::string& p : cfg->legacy.tls_paths) CleanPath(p);
  // Only an empty name is derived. One made of blanks is kept, and Validate refuses it.
  if (cfg->bootstrap_service_name.empty()) cfg->bootstrap_service_name = cfg->service_name + "-Bootstrap";
  if (cfg->control.channel.empty()) cfg->control.channel = "stable";
  // Missing, zero and negative values all become the default, so the lower bound in Validate only
  // meets positive ones such as 999ms.
  if (cfg->control.request_timeout <= base::Duration(0)) cfg->control.request_timeout = seconds(10);
  if (cfg->control.artifact_timeout <= base::Duration(0)) cfg->control.artifact_timeout = seconds(900);
}

// Expects a Config that went through ApplyDefaults; with the channel or a timeout still unset, the
// control group refuses it.
base::Status Validate(std::string_view target_os, std::string_view target_arch, const Config& cfg) {
  const bool linux_target = target_os == kLinux;
  // Platform binding. Only the linux target is carried, so any other target
  // is refused here as a binding it cannot serve.
  if (cfg.schema != kSchema || !ValidIdentity(cfg.agent_id) || !ValidIdentity(cfg.service_id) ||
      Blank(cfg.service_name) || Blank(cfg.bootstrap_service_name) ||
      base::EqualFold(cfg.service_name, cfg.bootstrap_service_name) || cfg.os != target_os || !linux_target ||
      cfg.arch != kAmd64 || target_arch != kAmd64 || Blank(cfg.version) || cfg.release_id < 1 ||
      Blank(cfg.child_identity)) {
    // One message covers the whole group, so it does not tell which member failed. The two service
    // names must differ by more than letter case.
    return Refuse("invalid installer platform binding");
  }

  // A quoted YAML string can hold a NUL byte, at which a C path call would cut the name short.
  auto path_ok = [](std::string_view p) { return AbsoluteLinux(p) && p.find('\0') == std::string_view::npos; };
  const LegacyConfig& l = cfg.legacy;
  for (std::string_view p :
       {std::string_view(cfg.base_root), std::string_view(cfg.package_root), std::string_view(l.config_path),
        std::string_view(l.token_path), std::string_view(l.state_path), std::string_view(l.journal_path),
        std::string_view(l.cursor_path), std::string_view(l.log_path)}) {
    if (!path_ok(p)) return Refuse("installer paths must be absolute");
  }
  for (const std::string& p : l.tls_paths) {
    if (!path_ok(p)) return Refuse("installer paths must be absolute");
  }

  const ControlConfig& c = cfg.control;
  const bool channel_ok =
      c.channel == "dev" || c.channel == "pilot" || c.channel == "stable" || c.channel == "emergency";
  if (l.tls_paths.size() > kMaxTLSPaths || c.base_url.size() < 8 || !c.base_url.starts_with("https://") ||
      !channel_ok || c.request_timeout < seconds(1) || c.request_timeout > seconds(60) ||
      c.artifact_timeout < seconds(60) || c.artifact_timeout > seconds(3600)) {
    return Refuse("invalid installer control binding");
  }

  // The CA file is optional; empty means none was given.
  if (!c.tls_ca_file.empty() && !AbsoluteLinux(c.tls_ca_file)) return Refuse("installer CA path must be absolute");

  // "root" fits the name pattern, so it needs a test of its own.
  if (!ValidChildName(cfg.child_identity) || base::EqualFold(cfg.child_identity, "root")) {
    return Refuse("invalid Linux child identity");
  }
  // Zero is also what a missing or null member leaves behind, which makes both ids mandatory.
  if (cfg.child_uid == 0 || cfg.child_gid == 0) return Refuse("Linux child UID/GID must be non-root");
  return base::Ok();
}

}  // namespace agentx::installerconfig
