#include "agentx/installer/platform_adapter.h"

namespace agentx::installer {
namespace {

TextList PresentList(const TextList& l) { return l ? l : TextList(std::vector<std::string>{}); }

class LinuxPlatformAdapter : public Platform {
 public:
  LinuxPlatformAdapter(PlatformAdapterConfig cfg, std::shared_ptr<LinuxPlatformBackend> backend)
      : cfg_(std::move(cfg)), backend_(std::move(backend)) {}

  base::Status CleanupCandidate(const base::Context& ctx) override {
    return backend_->CleanupCandidate(ctx, cfg_.InstanceRoot);
  }
  base::Status Commit(const base::Context& ctx) override { return backend_->Commit(ctx, cfg_.ServiceName); }
  base::Status Health(const base::Context& ctx) override { return backend_->Health(ctx, cfg_.ServiceName); }
  base::Result<LegacySnapshot> InspectLegacy(const base::Context& ctx) override {
    auto state = backend_->InspectLegacy(ctx, cfg_.ServiceName);
    if (!state) return base::Fail(state.error());
    return snapshotFromNativeState(cfg_.ServiceID, cfg_.Now(), *state);
  }
  base::Status InstallFiles(const base::Context& ctx, const control::ReleaseRef& release) override {
    return backend_->InstallFiles(ctx, cfg_.InstanceRoot, release);
  }
  base::Status InstallSupervisor(const base::Context& ctx) override {
    return backend_->InstallSupervisor(ctx, cfg_.ServiceName, cfg_.BootstrapServiceName, cfg_.InstanceRoot);
  }
  base::Status LegacyHealth(const base::Context& ctx) override { return backend_->LegacyHealth(ctx, cfg_.ServiceName); }
  base::Status RestoreLegacy(const base::Context& ctx, const LegacySnapshot& snapshot) override {
    if (snapshot.ServiceID != cfg_.ServiceID) return base::Fail(base::NewError("legacy snapshot service mismatch"));
    auto state = nativeStateFromSnapshot(snapshot);
    if (!state) return base::Fail(state.error());
    return backend_->RestoreLegacy(ctx, cfg_.ServiceName, *state);
  }
  base::Status SwitchService(const base::Context& ctx, const control::ReleaseRef& release,
                             const ProvisionalCredential& credential) override {
    return backend_->SwitchService(ctx, cfg_.ServiceName, cfg_.BootstrapServiceName, release, credential);
  }

 private:
  const PlatformAdapterConfig cfg_;
  const std::shared_ptr<LinuxPlatformBackend> backend_;
};

}  // namespace

base::Result<std::shared_ptr<Platform>> newLinuxPlatformAdapter(PlatformAdapterConfig cfg,
                                                                std::shared_ptr<LinuxPlatformBackend> backend) {
  if (!backend || !validatePlatformAdapterConfig(cfg, "linux")) {
    return base::Fail(base::NewError("invalid Linux migration platform config"));
  }
  std::function<base::Time()> clock = cfg.Now ? cfg.Now : [] { return base::Now(); };
  cfg.Now = clock;  // readings are instants; they are stored in UTC
  return std::shared_ptr<Platform>(std::make_shared<LinuxPlatformAdapter>(std::move(cfg), std::move(backend)));
}

base::Result<LegacySnapshot> snapshotFromNativeState(const std::string& service_id, base::Time captured_at,
                                                     const LinuxLegacyState& st) {
  LegacySnapshot s;
  s.Schema = std::string(kLegacySnapshotSchema);
  s.ServiceID = service_id;
  s.Executable = st.Executable;
  s.Arguments = PresentList(st.Arguments);
  s.WorkingDirectory = st.WorkingDirectory;
  s.Environment = PresentList(st.Environment);
  s.EnvironmentFiles = PresentList(st.EnvironmentFiles);
  s.Account = st.Account;
  s.Dependencies = PresentList(st.Dependencies);
  s.StartMode = st.StartMode;
  s.FailurePolicy = st.FailurePolicy;
  s.ConfigPath = st.ConfigPath;
  s.TokenPath = st.TokenPath;
  s.TLSPaths = PresentList(st.TLSPaths);
  s.StatePath = st.StatePath;
  s.JournalPath = st.JournalPath;
  s.CursorPath = st.CursorPath;
  s.LogPath = st.LogPath;
  if (st.ResourceSecurityList && !st.ResourceSecurityList->empty()) s.ResourceSecurityList = st.ResourceSecurityList;
  s.BinarySHA256 = st.BinarySHA256;
  s.ACLDigest = st.ACLDigest;
  s.CapturedAt = durable::Timestamp::UTC(captured_at);
  if (auto v = validateLegacySnapshot(s); !v) return base::Fail(v.error());
  return s;
}

base::Result<LinuxLegacyState> nativeStateFromSnapshot(const LegacySnapshot& s) {
  if (auto v = validateLegacySnapshot(s); !v) return base::Fail(v.error());
  LinuxLegacyState st;
  st.Executable = s.Executable;
  st.Arguments = s.Arguments;
  st.WorkingDirectory = s.WorkingDirectory;
  st.Environment = s.Environment;
  st.EnvironmentFiles = s.EnvironmentFiles;
  st.Account = s.Account;
  st.Dependencies = s.Dependencies;
  st.StartMode = s.StartMode;
  st.FailurePolicy = s.FailurePolicy;
  st.ConfigPath = s.ConfigPath;
  st.TokenPath = s.TokenPath;
  st.TLSPaths = s.TLSPaths;
  st.StatePath = s.StatePath;
  st.JournalPath = s.JournalPath;
  st.CursorPath = s.CursorPath;
  st.LogPath = s.LogPath;
  st.ResourceSecurityList = s.ResourceSecurityList;
  st.BinarySHA256 = s.BinarySHA256;
  st.ACLDigest = s.ACLDigest;
  return st;
}

}  // namespace agentx::installer
