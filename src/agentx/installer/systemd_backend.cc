#include "agentx/installer/systemd_backend.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "agentx/bootstrap/ready_marker.h"
#include "agentx/durable/state_file.h"
#include "agentx/installer/backup.h"
#include "agentx/installer/exec.h"
#include "agentx/installer/native_files.h"
#include "agentx/installer/native_install.h"
#include "agentx/installer/systemd_parse.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace agentx::installer {
namespace {

std::string Trimmed(std::string s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Runs the request within the context's deadline; an ended context fails
// before the start with its own error.
base::Result<ExecResult> RunBounded(const base::Context& ctx, ExecRequest req, std::string* partial) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    req.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  return RunProgram(req, partial);
}

std::vector<std::string> SplitBlank(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

base::Status Refuse(const char* message) { return base::Fail(base::NewError(message)); }

base::Status Systemctl(const base::Context& ctx, std::vector<std::string> args) {
  return runNativeCommand(ctx, "systemctl", args);
}

}  // namespace

base::Status runNativeCommand(const std::string& program, const std::vector<std::string>& args) {
  return runNativeCommand(base::Context::Background(), program, args);
}

base::Status runNativeCommand(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  ExecRequest req;
  req.program = program;
  req.args = args;
  req.stdin_null = true;
  req.combine_output = true;
  std::string partial;
  auto res = RunBounded(ctx, std::move(req), &partial);
  if (!res) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} failed: {} ({})", program, res.error().Message(), Trimmed(partial)), res.error()));
  }
  return base::Ok();
}

base::Result<std::string> systemctlProperty(const std::string& service, const std::string& property) {
  return systemctlProperty(base::Context::Background(), service, property);
}

base::Result<std::string> systemctlProperty(const base::Context& ctx, const std::string& service,
                                            const std::string& property) {
  ExecRequest req;
  req.program = "systemctl";
  req.args = {"show", service, "--property=" + property, "--value", "--no-pager"};
  req.stdin_null = true;
  auto res = RunBounded(ctx, std::move(req), nullptr);
  if (!res) {
    return base::Fail(
        base::Error::WithCause(fmt::format("systemctl show {}: {}", property, res.error().Message()), res.error()));
  }
  return Trimmed(std::move(res->output));
}

base::Result<bootstrap::RuntimeReadyMarker> LoadRuntimeReadyMarker(const std::string& instance_root,
                                                                   const std::string& service_id) {
  if (instance_root.empty() || instance_root[0] != '/' || !bootstrap::IsIdentifier(service_id)) {
    return base::Fail(base::Error("invalid bootstrap runtime ready binding"));
  }
  auto marker = bootstrap::ReadRuntimeReadyMarker(base::Clean(instance_root));
  if (!marker) return marker;
  if (auto st = bootstrap::ValidateRuntimeReadyMarker(service_id, *marker); !st) return base::Fail(st.error());
  return marker;
}

std::string linuxDropInPath(const std::string& service) {
  return "/etc/systemd/system/" + service + ".service.d/99-welm-bootstrap.conf";
}

base::Result<std::string> encodeLinuxFailurePolicy(const linuxFailurePolicy& p) {
  std::string json = "{\"restart\":" + base::EncodeJSONString(p.Restart) +
                     ",\"restart_usec\":" + base::EncodeJSONString(p.RestartUSec) +
                     ",\"start_limit_burst\":" + base::EncodeJSONString(p.StartLimitBurst) +
                     ",\"start_limit_interval_usec\":" + base::EncodeJSONString(p.StartLimitIntervalUSec) + "}";
  return canonicalNativeJSON(json);
}

linuxNativeBackend::linuxNativeBackend(nativePlatformFiles files)
    : files_(std::move(files)), drop_in_(linuxDropInPath(files_.config.Adapter.ServiceName)) {}

base::Status linuxNativeBackend::CheckLegacyAccount(const std::string& account) const {
  if (account == "root") return base::Ok();
  if (privilegedMigrationIdentity(account)) {
    return Refuse("legacy Linux service identity requires explicit low-privilege mapping");
  }
  const char* mismatch = "legacy Linux service identity does not match configured child UID/GID";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Refuse(mismatch);
  }
  const NativePlatformConfig& cfg = config();
  if (account != cfg.ChildIdentity || std::to_string(found->pw_uid) != std::to_string(cfg.ChildUID) ||
      std::to_string(found->pw_gid) != std::to_string(cfg.ChildGID)) {
    return Refuse(mismatch);
  }
  return base::Ok();
}

base::Result<linuxFailurePolicy> linuxNativeBackend::ReadFailurePolicy(const base::Context& ctx,
                                                                       const std::string& svc) const {
  linuxFailurePolicy p;
  std::pair<const char*, std::string*> props[] = {{"Restart", &p.Restart},
                                                  {"RestartUSec", &p.RestartUSec},
                                                  {"StartLimitBurst", &p.StartLimitBurst},
                                                  {"StartLimitIntervalUSec", &p.StartLimitIntervalUSec}};
  for (auto& [name, out] : props) {
    auto v = systemctlProperty(ctx, svc, name);
    if (!v) return base::Fail(v.error());
    *out = std::move(*v);
  }
  return p;
}

base::Result<LinuxLegacyState> linuxNativeBackend::InspectLegacy(const base::Context& ctx, const std::string& service) {
  const NativePlatformConfig& cfg = config();
  if (service != cfg.Adapter.ServiceName) return base::Fail(base::NewError("Linux service binding mismatch"));
  if (auto st = Systemctl(ctx, {"is-active", "--quiet", service}); !st) {
    return base::Fail(base::Wrap(st.error(), "legacy Linux service must be active"));
  }
  auto prop = [&](const char* name) { return systemctlProperty(ctx, service, name); };

  LinuxLegacyState state;
  auto exec_start = prop("ExecStart");
  if (!exec_start) return base::Fail(exec_start.error());
  auto command = parseSystemdExecStart(*exec_start);
  if (!command) return base::Fail(command.error());
  state.Executable = command->Program;
  state.Arguments = command->Arguments;

  auto working_dir = prop("WorkingDirectory");
  if (!working_dir) return base::Fail(working_dir.error());
  state.WorkingDirectory = *working_dir;

  auto user = prop("User");
  if (!user) return base::Fail(user.error());
  state.Account = user->empty() ? "root" : *user;
  if (auto st = CheckLegacyAccount(state.Account); !st) return base::Fail(st.error());

  auto environment = prop("Environment");
  if (!environment) return base::Fail(environment.error());
  auto env_fields = splitQuotedFields(*environment);
  if (!env_fields) return base::Fail(env_fields.error());
  state.Environment = *env_fields;

  auto env_files = prop("EnvironmentFiles");
  if (!env_files) return base::Fail(env_files.error());
  state.EnvironmentFiles = parseSystemdEnvironmentFiles(*env_files);

  if (!containsEnvironmentPath(state.Environment.value_or(std::vector<std::string>{}), "AGENT_CONFIG",
                               cfg.Legacy.ConfigPath)) {
    return base::Fail(base::NewError("systemd AGENT_CONFIG does not match protected installer config"));
  }

  std::vector<std::string> deps;
  for (const char* name : {"Requires", "Wants", "After"}) {
    auto v = prop(name);
    if (!v) return base::Fail(v.error());
    for (std::string& f : SplitBlank(*v)) deps.push_back(std::move(f));
  }
  state.Dependencies = uniqueStrings(deps);

  auto start_mode = prop("UnitFileState");
  if (!start_mode) return base::Fail(start_mode.error());
  state.StartMode = *start_mode;

  auto policy = ReadFailurePolicy(ctx, service);
  if (!policy) return base::Fail(policy.error());
  auto policy_json = encodeLinuxFailurePolicy(*policy);
  if (!policy_json) return base::Fail(policy_json.error());
  state.FailurePolicy = *policy_json;

  auto fragment = prop("FragmentPath");
  if (!fragment || !fragment->starts_with("/")) return base::Fail(base::NewError("invalid systemd fragment path"));

  auto drop_in_value = prop("DropInPaths");
  if (!drop_in_value) return base::Fail(drop_in_value.error());
  auto drop_ins = splitQuotedFields(*drop_in_value);
  if (!drop_ins) return base::Fail(drop_ins.error());

  std::vector<std::string> unit_paths{*fragment, drop_in_, base::Dir(drop_in_)};
  for (const auto& p : drop_ins->value_or(std::vector<std::string>{})) unit_paths.push_back(p);
  for (const auto& p : *state.EnvironmentFiles) unit_paths.push_back(p);
  auto resources = backupResources(files_, legacyResourcePaths(state.Executable, unit_paths, cfg.Legacy));
  if (!resources) return base::Fail(resources.error());
  auto acl_digest = resourceACLDigest(*resources);
  if (!acl_digest) return base::Fail(acl_digest.error());
  auto binary_digest = digestNativeFile(state.Executable, kNativeFileMax);
  if (!binary_digest) return base::Fail(binary_digest.error());

  state.ConfigPath = cfg.Legacy.ConfigPath;
  state.TokenPath = cfg.Legacy.TokenPath;
  state.TLSPaths = cfg.Legacy.TLSPaths;
  state.StatePath = cfg.Legacy.StatePath;
  state.JournalPath = cfg.Legacy.JournalPath;
  state.CursorPath = cfg.Legacy.CursorPath;
  state.LogPath = cfg.Legacy.LogPath;
  state.ResourceSecurityList = std::move(*resources);
  state.BinarySHA256 = std::move(*binary_digest);
  state.ACLDigest = std::move(*acl_digest);
  return state;
}

base::Status linuxNativeBackend::InstallFiles(const base::Context& ctx, const std::string& instance_root,
                                              const control::ReleaseRef& release) {
  return install(files_, ctx, instance_root, release);
}

base::Status linuxNativeBackend::InstallSupervisor(const base::Context&, const std::string& service,
                                                   const std::string& bootstrap_service,
                                                   const std::string& instance_root) {
  const NativePlatformConfig& cfg = config();
  if (service != cfg.Adapter.ServiceName || bootstrap_service != cfg.Adapter.BootstrapServiceName ||
      base::Clean(instance_root) != base::Clean(cfg.Adapter.InstanceRoot)) {
    return Refuse("Linux supervisor install binding mismatch");
  }
  if (auto st = requireNativeRegular(files_.bootstrapTarget, kNativeFileMax); !st) return base::Fail(st.error());
  return base::Ok();
}

base::Status linuxNativeBackend::SwitchService(const base::Context& ctx, const std::string& service,
                                               const std::string& bootstrap_service, const control::ReleaseRef& release,
                                               const ProvisionalCredential& credential) {
  const NativePlatformConfig& cfg = config();
  if (service != cfg.Adapter.ServiceName || bootstrap_service != cfg.Adapter.BootstrapServiceName ||
      !(release == cfg.ApprovedRelease)) {
    return Refuse("Linux service switch binding mismatch");
  }
  if (auto st = Systemctl(ctx, {"stop", service}); !st) return st;
  if (auto st = prepareRuntime(files_, credential.ID, credential.Generation, credential.Token); !st) return st;
  if (auto st = ensureNativeDirectory(base::Dir(drop_in_), 0755); !st) return st;
  auto text = supervisorDropIn(cfg.Adapter.InstanceRoot, cfg.BaseRoot);
  if (!text) return base::Fail(text.error());
  if (auto st = writeNativeProtected(drop_in_, *text); !st) return st;
  if (auto st = Systemctl(ctx, {"daemon-reload"}); !st) return st;
  if (auto st = Systemctl(ctx, {"enable", service}); !st) return st;
  return Systemctl(ctx, {"start", service});
}

base::Status linuxNativeBackend::Health(const base::Context& ctx, const std::string& service) {
  const NativePlatformConfig& cfg = config();
  if (service != cfg.Adapter.ServiceName) return Refuse("Linux health service mismatch");
  constexpr auto kBudget = std::chrono::seconds(180);
  constexpr auto kTick = std::chrono::milliseconds(250);
  auto [hctx, cancel] = base::WithTimeout(ctx, kBudget);
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release_budget{cancel};

  int64_t main_pid = 0;
  bootstrap::RuntimeReadyMarker marker;
  auto next_tick = base::Clock::now();
  for (;;) {
    if (auto st = Systemctl(hctx, {"is-active", "--quiet", service}); !st) return st;
    auto pid_text = systemctlProperty(hctx, service, "MainPID");
    if (!pid_text) return base::Fail(pid_text.error());
    auto pid = linuxBootstrapMainPID(*pid_text);
    if (!pid) return base::Fail(pid.error());
    if (*pid != 0) {
      auto got = LoadRuntimeReadyMarker(cfg.Adapter.InstanceRoot, cfg.Adapter.ServiceID);
      if (got) {
        main_pid = *pid;
        marker = std::move(*got);
        break;
      }
      if (!durable::IsNotExist(got.error())) return base::Fail(got.error());
    }
    // Like a ticker that keeps one missed tick: a slow poll is followed at
    // once by the next, and the rhythm starts again from there.
    next_tick += kTick;
    if (const auto now = base::Clock::now(); next_tick < now) next_tick = now;
    if (hctx.WaitUntil(next_tick)) return base::Fail(*hctx.Err());
  }
  if (marker.process_id != main_pid || !(marker.active == cfg.ApprovedRelease)) {
    return Refuse("Linux bootstrap readiness binding mismatch");
  }
  return base::Ok();
}

base::Status linuxNativeBackend::Commit(const base::Context& ctx, const std::string& service) {
  return Health(ctx, service);
}

base::Status linuxNativeBackend::RestoreLegacy(const base::Context& ctx, const std::string& service,
                                               const LinuxLegacyState& state) {
  if (service != config().Adapter.ServiceName) return Refuse("Linux restore service mismatch");
  (void)Systemctl(ctx, {"stop", service});
  if (::unlink(drop_in_.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", drop_in_, errno));
  }
  if (auto st = restoreResources(files_, state.ResourceSecurityList.value_or(std::vector<ResourceSecurity>{})); !st) {
    return st;
  }
  if (auto st = Systemctl(ctx, {"daemon-reload"}); !st) return st;
  const bool enable =
      state.StartMode == "enabled" || state.StartMode == "enabled-runtime" || state.StartMode == "linked";
  if (auto st = Systemctl(ctx, {enable ? "enable" : "disable", service}); !st) return st;
  return Systemctl(ctx, {"start", service});
}

base::Status linuxNativeBackend::CleanupCandidate(const base::Context&, const std::string& instance_root) {
  const std::string root = base::Clean(instance_root);
  if (root != base::Clean(config().Adapter.InstanceRoot)) return Refuse("Linux cleanup root mismatch");
  if (auto st = cleanupCandidate(files_); !st) return st;
  if (!nativePathWithin(root, files_.backupRoot)) return Refuse("unsafe Linux backup cleanup");
  std::error_code ec;
  std::filesystem::remove_all(files_.backupRoot, ec);
  if (ec) return base::Fail(base::PathError("unlinkat", files_.backupRoot, ec.value()));
  return base::Ok();
}

base::Status linuxNativeBackend::LegacyHealth(const base::Context& ctx, const std::string& service) {
  if (service != config().Adapter.ServiceName) return Refuse("Linux legacy health service mismatch");
  return Systemctl(ctx, {"is-active", "--quiet", service});
}

base::Result<std::shared_ptr<Platform>> newNativePlatform(const NativePlatformConfig& cfg) {
  auto backend = std::make_shared<linuxNativeBackend>(newNativePlatformFiles(cfg));
  return newLinuxPlatformAdapter(cfg.Adapter, std::move(backend));
}

base::Result<std::shared_ptr<Platform>> NewNativePlatform(const NativePlatformConfig& cfg) {
  if (auto st = validateNativePlatformConfig(cfg); !st) return base::Fail(st.error());
  return newNativePlatform(cfg);
}

}  // namespace agentx::installer
