/*
 * Moves a systemd service from the legacy agent to the bootstrap supervisor and back, using
 * systemctl and a drop-in file beside the unit. InspectLegacy records the running service,
 * SwitchService stops it, writes the drop-in and starts it again, and Health waits for the new
 * process to publish its ready marker. RestoreLegacy removes the drop-in and puts the recorded
 * resources back. The methods share the configured files and the drop-in path, and those given a
 * service name or root refuse one that differs from the configuration before they act on it.
 * Commands are bounded by the caller's context.
 */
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
#include "agentx/installer/local_errors.h"
#include "agentx/installer/native_files.h"
#include "agentx/installer/native_install.h"
#include "agentx/installer/systemd_parse.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace agentx::installer {
namespace {

// Cuts blanks from both ends; a string of blanks alone becomes empty. For " ab\n" the first kept
// index is 1 and the last is 2, so two characters remain.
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
    // The deadline can pass between the check above and this line, or less than a millisecond may
    // be left. The floor keeps the timeout positive in both cases. Without a deadline the
    // request's own timeout stays.
    req.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  return RunProgram(req, partial);
}

// Splits at runs of blanks and drops empty pieces, so "a  b\n" gives a and b. Quotes have no
// meaning here; values that may be quoted go through SplitQuotedFields instead.
std::vector<std::string> SplitBlank(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it must be cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

base::Status Systemctl(const base::Context& ctx, std::vector<std::string> args) {
  return RunNativeCommand(ctx, "systemctl", args);
}

}  // namespace

// For callers without a context: the background context sets no deadline of its own.
base::Status RunNativeCommand(const std::string& program, const std::vector<std::string>& args) {
  return RunNativeCommand(base::Context::Background(), program, args);
}

base::Status RunNativeCommand(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  ExecRequest req;
  req.program = program;
  req.args = args;
  // With no input to read, a command cannot sit waiting for an answer.
  req.stdin_null = true;
  req.combine_output = true;
  // On failure there is no result to take output from, so what the program printed is collected
  // here for the message.
  std::string partial;
  auto res = RunBounded(ctx, std::move(req), &partial);
  if (!res) {
    // The text joins the program, the error and its trimmed output, while the original error stays
    // attached as the cause.
    return base::Fail(base::Error::WithCause(
        fmt::format("{} failed: {} ({})", program, res.error().Message(), Trimmed(partial)), res.error()));
  }
  return base::Ok();
}

base::Result<std::string> SystemctlProperty(const std::string& service, const std::string& property) {
  return SystemctlProperty(base::Context::Background(), service, property);
}

// Asks systemctl show for one property and returns its trimmed text. An unset property can come
// back as an empty string with success, so callers must decide what empty means.
base::Result<std::string> SystemctlProperty(const base::Context& ctx, const std::string& service,
                                            const std::string& property) {
  ExecRequest req;
  req.program = "systemctl";
  // --value leaves out the "Name=" prefix, so the output is the bare value.
  req.args = {"show", service, "--property=" + property, "--value", "--no-pager"};
  req.stdin_null = true;
  auto res = RunBounded(ctx, std::move(req), nullptr);
  if (!res) {
    return base::Fail(
        base::Error::WithCause(fmt::format("systemctl show {}: {}", property, res.error().Message()), res.error()));
  }
  return Trimmed(std::move(res->output));
}

// Reads the marker and accepts it only if it validates for this service. It does not compare the
// process or release with what is running; Health does that.
base::Result<bootstrap::RuntimeReadyMarker> LoadRuntimeReadyMarker(const std::string& instance_root,
                                                                   const std::string& service_id) {
  if (instance_root.empty() || instance_root[0] != '/' || !bootstrap::IsIdentifier(service_id)) {
    return base::Fail(base::Error("invalid bootstrap runtime ready binding"));
  }
  auto marker = bootstrap::ReadRuntimeReadyMarker(base::Clean(instance_root));
  // Passed on unchanged, so that Health can still tell a marker that does not exist yet from a
  // real failure.
  if (!marker) return marker;
  if (auto st = bootstrap::ValidateRuntimeReadyMarker(service_id, *marker); !st) return base::Fail(st.error());
  return marker;
}

// Takes the name without its suffix: "agent" gives
// /etc/systemd/system/agent.service.d/99-welm-bootstrap.conf. Systemd applies drop-ins in name
// order, so the 99 prefix lets this one override those that sort before it.
std::string LinuxDropInPath(const std::string& service) {
  return "/etc/systemd/system/" + service + ".service.d/99-welm-bootstrap.conf";
}

// All four values are kept as strings, just as systemctl printed them, so a word such as
// "infinity" needs no special case.
base::Result<std::string> EncodeLinuxFailurePolicy(const LinuxFailurePolicy& p) {
  std::string json = "{\"restart\":" + base::EncodeJSONString(p.restart) +
                     ",\"restart_usec\":" + base::EncodeJSONString(p.restart_usec) +
                     ",\"start_limit_burst\":" + base::EncodeJSONString(p.start_limit_burst) +
                     ",\"start_limit_interval_usec\":" + base::EncodeJSONString(p.start_limit_interval_usec) + "}";
  return CanonicalNativeJSON(json);
}

// The drop-in path is read from the member files_, since the parameter has already been moved
// from. This needs files_ to be declared before drop_in_ in the class.
LinuxNativeBackend::LinuxNativeBackend(NativePlatformFiles files)
    : files_(std::move(files)), drop_in_(LinuxDropInPath(files_.config.adapter.service_name)) {}

// Decides whether the legacy account may be taken over. Root passes at once, other privileged
// identities are refused, and the rest must match the configured child in name, UID and primary
// GID.
base::Status LinuxNativeBackend::CheckLegacyAccount(const std::string& account) const {
  if (account == "root") return base::Ok();
  if (PrivilegedMigrationIdentity(account)) {
    return Refuse("legacy Linux service identity requires explicit low-privilege mapping");
  }
  const char* mismatch = "legacy Linux service identity does not match configured child UID/GID";
  // If an entry does not fit this buffer the lookup returns an error, which is refused below like
  // an unknown account.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user is reported as return value 0 with a null result, so both have to be checked.
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Refuse(mismatch);
  }
  const NativePlatformConfig& cfg = config();
  // Comparing decimal text avoids surprises between integer types of different sign or width.
  if (account != cfg.child_identity || std::to_string(found->pw_uid) != std::to_string(cfg.child_uid) ||
      std::to_string(found->pw_gid) != std::to_string(cfg.child_gid)) {
    return Refuse(mismatch);
  }
  return base::Ok();
}

base::Result<LinuxFailurePolicy> LinuxNativeBackend::ReadFailurePolicy(const base::Context& ctx,
                                                                       const std::string& svc) const {
  LinuxFailurePolicy p;
  // Pairs each property with the field it fills. The first failed read ends the loop, so a
  // half-filled policy is not returned.
  std::pair<const char*, std::string*> props[] = {{"Restart", &p.restart},
                                                  {"RestartUSec", &p.restart_usec},
                                                  {"StartLimitBurst", &p.start_limit_burst},
                                                  {"StartLimitIntervalUSec", &p.start_limit_interval_usec}};
  for (auto& [name, out] : props) {
    auto v = SystemctlProperty(ctx, svc, name);
    if (!v) return base::Fail(v.error());
    *out = std::move(*v);
  }
  return p;
}

// Collects all that RestoreLegacy and the snapshot need while the legacy service is still in
// place. It must run before SwitchService, whose drop-in would change the command and files seen
// here. The first failure ends the inspection without a partial state.
base::Result<LinuxLegacyState> LinuxNativeBackend::InspectLegacy(const base::Context& ctx, const std::string& service) {
  const NativePlatformConfig& cfg = config();
  if (service != cfg.adapter.service_name) return base::Fail(base::NewError("Linux service binding mismatch"));
  if (auto st = Systemctl(ctx, {"is-active", "--quiet", service}); !st) {
    return base::Fail(base::Wrap(st.error(), "legacy Linux service must be active"));
  }
  auto prop = [&](const char* name) { return SystemctlProperty(ctx, service, name); };

  LinuxLegacyState state;
  auto exec_start = prop("ExecStart");
  if (!exec_start) return base::Fail(exec_start.error());
  auto command = ParseSystemdExecStart(*exec_start);
  if (!command) return base::Fail(command.error());
  state.executable = command->program;
  state.arguments = command->arguments;

  auto working_dir = prop("WorkingDirectory");
  if (!working_dir) return base::Fail(working_dir.error());
  state.working_directory = *working_dir;

  auto user = prop("User");
  if (!user) return base::Fail(user.error());
  // Systemd leaves User empty for a system service that runs as root, so the account is named
  // explicitly.
  state.account = user->empty() ? "root" : *user;
  if (auto st = CheckLegacyAccount(state.account); !st) return base::Fail(st.error());

  auto environment = prop("Environment");
  if (!environment) return base::Fail(environment.error());
  auto env_fields = SplitQuotedFields(*environment);
  if (!env_fields) return base::Fail(env_fields.error());
  state.environment = *env_fields;

  auto env_files = prop("EnvironmentFiles");
  if (!env_files) return base::Fail(env_files.error());
  state.environment_files = ParseSystemdEnvironmentFiles(*env_files);

  // The running service must use the very config file the installer was given; otherwise the paths
  // taken from the configuration below would describe another setup.
  if (!ContainsEnvironmentPath(state.environment.value_or(std::vector<std::string>{}), "AGENT_CONFIG",
                               cfg.legacy.config_path)) {
    return base::Fail(base::NewError("systemd AGENT_CONFIG does not match protected installer config"));
  }

  // The three lists are joined in this order and the kind of relation is not kept. One unit can
  // stand in several of them, for example in both Wants and After, hence the pass through
  // UniqueStrings.
  std::vector<std::string> deps;
  for (const char* name : {"Requires", "Wants", "After"}) {
    auto v = prop(name);
    if (!v) return base::Fail(v.error());
    for (std::string& f : SplitBlank(*v)) deps.push_back(std::move(f));
  }
  state.dependencies = UniqueStrings(deps);

  auto start_mode = prop("UnitFileState");
  if (!start_mode) return base::Fail(start_mode.error());
  state.start_mode = *start_mode;

  auto policy = ReadFailurePolicy(ctx, service);
  if (!policy) return base::Fail(policy.error());
  auto policy_json = EncodeLinuxFailurePolicy(*policy);
  if (!policy_json) return base::Fail(policy_json.error());
  state.failure_policy = *policy_json;

  auto fragment = prop("FragmentPath");
  // A unit without a file on disk has an empty path here. It is refused, because there would be no
  // unit file to record.
  if (!fragment || !fragment->starts_with("/")) return base::Fail(base::NewError("invalid systemd fragment path"));

  auto drop_in_value = prop("DropInPaths");
  if (!drop_in_value) return base::Fail(drop_in_value.error());
  auto drop_ins = SplitQuotedFields(*drop_in_value);
  if (!drop_ins) return base::Fail(drop_ins.error());

  // The drop-in and its directory are included before SwitchService creates them, so the record
  // shows how they stood before the switch.
  std::vector<std::string> unit_paths{*fragment, drop_in_, base::Dir(drop_in_)};
  for (const auto& p : drop_ins->value_or(std::vector<std::string>{})) unit_paths.push_back(p);
  for (const auto& p : *state.environment_files) unit_paths.push_back(p);
  auto resources = BackupResources(files_, LegacyResourcePaths(state.executable, unit_paths, cfg.legacy));
  if (!resources) return base::Fail(resources.error());
  // Computed from the same list that is stored in the state, which is why the list is moved only
  // at the end.
  auto acl_digest = ResourceACLDigest(*resources);
  if (!acl_digest) return base::Fail(acl_digest.error());
  auto binary_digest = DigestNativeFile(state.executable, kNativeFileMax);
  if (!binary_digest) return base::Fail(binary_digest.error());

  // These paths come from the installer's configuration, not from systemd; only AGENT_CONFIG was
  // compared with the service above.
  state.config_path = cfg.legacy.config_path;
  state.token_path = cfg.legacy.token_path;
  state.tls_paths = cfg.legacy.tls_paths;
  state.state_path = cfg.legacy.state_path;
  state.journal_path = cfg.legacy.journal_path;
  state.cursor_path = cfg.legacy.cursor_path;
  state.log_path = cfg.legacy.log_path;
  state.resource_security_list = std::move(*resources);
  state.binary_sha256 = std::move(*binary_digest);
  state.acl_digest = std::move(*acl_digest);
  return state;
}

base::Status LinuxNativeBackend::InstallFiles(const base::Context& ctx, const std::string& instance_root,
                                              const control::ReleaseRef& release) {
  return install(files_, ctx, instance_root, release);
}

// Writes nothing: it confirms the names and the root and requires the bootstrap binary to be a
// regular file within the size limit. The service itself is changed in SwitchService.
base::Status LinuxNativeBackend::InstallSupervisor(const base::Context&, const std::string& service,
                                                   const std::string& bootstrap_service,
                                                   const std::string& instance_root) {
  const NativePlatformConfig& cfg = config();
  // Both roots are cleaned first, so a trailing slash does not count as a difference.
  if (service != cfg.adapter.service_name || bootstrap_service != cfg.adapter.bootstrap_service_name ||
      base::Clean(instance_root) != base::Clean(cfg.adapter.instance_root)) {
    return Refuse("Linux supervisor install binding mismatch");
  }
  if (auto st = RequireNativeRegular(files_.bootstrap_target, kNativeFileMax); !st) return base::Fail(st.error());
  return base::Ok();
}

// The order matters: stop, prepare the runtime, write the drop-in, reload, enable, start. A
// failure returns at once and leaves the later steps undone, possibly with the service stopped;
// RestoreLegacy is the way back.
base::Status LinuxNativeBackend::SwitchService(const base::Context& ctx, const std::string& service,
                                               const std::string& bootstrap_service, const control::ReleaseRef& release,
                                               const ProvisionalCredential& credential) {
  const NativePlatformConfig& cfg = config();
  if (service != cfg.adapter.service_name || bootstrap_service != cfg.adapter.bootstrap_service_name ||
      !(release == cfg.approved_release)) {
    return Refuse("Linux service switch binding mismatch");
  }
  if (auto st = Systemctl(ctx, {"stop", service}); !st) return st;
  // Done while the service is down, so the old process is not running as its runtime files are
  // prepared.
  if (auto st = PrepareRuntime(files_, credential.id, credential.generation, credential.token); !st) return st;
  // The drop-in directory need not exist yet and must be there before the file is written.
  if (auto st = EnsureNativeDirectory(base::Dir(drop_in_), 0755); !st) return st;
  auto text = SupervisorDropIn(cfg.adapter.instance_root, cfg.base_root);
  if (!text) return base::Fail(text.error());
  if (auto st = WriteNativeProtected(drop_in_, *text); !st) return st;
  // Systemd keeps the unit as it last loaded it; without a reload the start below would use the
  // old command.
  if (auto st = Systemctl(ctx, {"daemon-reload"}); !st) return st;
  if (auto st = Systemctl(ctx, {"enable", service}); !st) return st;
  return Systemctl(ctx, {"start", service});
}

// Polls until a main process and a ready marker are seen in the same round, then compares the two.
// An inactive service, an unreadable marker or the end of the budget ends the wait with an error.
base::Status LinuxNativeBackend::Health(const base::Context& ctx, const std::string& service) {
  const NativePlatformConfig& cfg = config();
  if (service != cfg.adapter.service_name) return Refuse("Linux health service mismatch");
  // At one poll every 250 milliseconds, 180 seconds allow about 720 polls.
  constexpr auto kBudget = std::chrono::seconds(180);
  constexpr auto kTick = std::chrono::milliseconds(250);
  auto [hctx, cancel] = base::WithTimeout(ctx, kBudget);
  // Cancels the derived context on every way out of the function, including the early returns in
  // the loop.
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release_budget{cancel};

  int64_t main_pid = 0;
  bootstrap::RuntimeReadyMarker marker;
  auto next_tick = base::Clock::now();
  for (;;) {
    // Asked in every round, so a service that dies during startup is reported at once and not
    // after the full budget.
    if (auto st = Systemctl(hctx, {"is-active", "--quiet", service}); !st) return st;
    auto pid_text = SystemctlProperty(hctx, service, "MainPID");
    if (!pid_text) return base::Fail(pid_text.error());
    auto pid = LinuxBootstrapMainPID(*pid_text);
    if (!pid) return base::Fail(pid.error());
    // Systemd reports 0 while there is no main process, and a marker found then could not be tied
    // to one.
    if (*pid != 0) {
      auto got = LoadRuntimeReadyMarker(cfg.adapter.instance_root, cfg.adapter.service_id);
      if (got) {
        main_pid = *pid;
        marker = std::move(*got);
        break;
      }
      // A marker that does not exist yet means that startup is still going on; other errors will
      // not be waited out.
      if (!durable::IsNotExist(got.error())) return base::Fail(got.error());
    }
    // Like a ticker that keeps one missed tick: a slow poll is followed at
    // once by the next, and the rhythm starts again from there.
    next_tick += kTick;
    // If the first poll starts at 0 and ends at 600 ms, the next tick would be 250. It is moved to
    // 600, so the second poll follows at once, and the tick after that is 850.
    if (const auto now = base::Clock::now(); next_tick < now) next_tick = now;
    if (hctx.WaitUntil(next_tick)) return base::Fail(*hctx.Err());
  }
  // A marker left by another process has a different PID, and one for another release has a
  // different active release. Either is refused here without further polling.
  if (marker.process_id != main_pid || !(marker.active == cfg.approved_release)) {
    return Refuse("Linux bootstrap readiness binding mismatch");
  }
  return base::Ok();
}

// Changes nothing itself; it succeeds only if the switched service passes the full health wait
// again.
base::Status LinuxNativeBackend::Commit(const base::Context& ctx, const std::string& service) {
  return Health(ctx, service);
}

// Undoes SwitchService from the recorded state. The result of the stop is ignored on purpose,
// since the service may already be down or broken. Later failures are returned at once.
base::Status LinuxNativeBackend::RestoreLegacy(const base::Context& ctx, const std::string& service,
                                               const LinuxLegacyState& state) {
  if (service != config().adapter.service_name) return Refuse("Linux restore service mismatch");
  (void)Systemctl(ctx, {"stop", service});
  // A drop-in that is already gone counts as removed, so the restore also works before the switch
  // wrote it or when run again.
  if (::unlink(drop_in_.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", drop_in_, errno));
  }
  // An absent list is treated as empty, so there is nothing to put back.
  if (auto st = RestoreResources(files_, state.resource_security_list.value_or(std::vector<ResourceSecurity>{})); !st) {
    return st;
  }
  // Comes after both the drop-in removal and the file restore, so that systemd loads the legacy
  // unit in its final form.
  if (auto st = Systemctl(ctx, {"daemon-reload"}); !st) return st;
  // Other recorded modes, such as "disabled" or "static", lead to disable. That affects only the
  // start at boot.
  const bool enable =
      state.start_mode == "enabled" || state.start_mode == "enabled-runtime" || state.start_mode == "linked";
  if (auto st = Systemctl(ctx, {enable ? "enable" : "disable", service}); !st) return st;
  // Started whatever the mode was, because InspectLegacy accepts only a service that was active.
  return Systemctl(ctx, {"start", service});
}

// Removes the candidate's files first and the backup tree last. Once the backup is gone it can no
// longer serve a restore, so this belongs after the outcome is settled.
base::Status LinuxNativeBackend::CleanupCandidate(const base::Context&, const std::string& instance_root) {
  const std::string root = base::Clean(instance_root);
  if (root != base::Clean(config().adapter.instance_root)) return Refuse("Linux cleanup root mismatch");
  if (auto st = CleanupCandidateFiles(files_); !st) return st;
  // The removal below is recursive, so the backup directory must first be shown to lie within the
  // instance root.
  if (!NativePathWithin(root, files_.backup_root)) return Refuse("unsafe Linux backup cleanup");
  std::error_code ec;
  // With an error code the call does not throw for file system errors, and a directory that does
  // not exist is not an error.
  std::filesystem::remove_all(files_.backup_root, ec);
  if (ec) return base::Fail(base::PathError("unlinkat", files_.backup_root, ec.value()));
  return base::Ok();
}

// A single question to systemd, without the polling and the ready marker that Health relies on.
base::Status LinuxNativeBackend::LegacyHealth(const base::Context& ctx, const std::string& service) {
  if (service != config().adapter.service_name) return Refuse("Linux legacy health service mismatch");
  return Systemctl(ctx, {"is-active", "--quiet", service});
}

// Builds the backend and its adapter without validating the configuration; the caller must have
// done so.
base::Result<std::shared_ptr<Platform>> NewNativePlatformUnchecked(const NativePlatformConfig& cfg) {
  auto backend = std::make_shared<LinuxNativeBackend>(NewNativePlatformFiles(cfg));
  return NewLinuxPlatformAdapter(cfg.adapter, std::move(backend));
}

// The validating way in: a bad configuration fails here, before a backend is built.
base::Result<std::shared_ptr<Platform>> NewNativePlatform(const NativePlatformConfig& cfg) {
  if (auto st = ValidateNativePlatformConfig(cfg); !st) return base::Fail(st.error());
  return NewNativePlatformUnchecked(cfg);
}

}  // namespace agentx::installer
