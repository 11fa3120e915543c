/*
 * Connects the migrator's Platform calls to a Linux backend by adding the service names and
 * instance root of one migration to each call. Most calls are plain forwards; InspectLegacy and
 * RestoreLegacy also convert between the backend's flat state and the snapshot record, and that
 * record is validated in both directions. The factory checks the configuration and fills in a
 * clock before the adapter exists, so the methods rely on both without checking again.
 */
#include "agentx/installer/platform_adapter.h"

namespace agentx::installer {
namespace {

// Keeps a list that is present and turns an absent one into a present, empty one, for example for
// a service without arguments.
TextList PresentList(const TextList& l) { return l ? l : TextList(std::vector<std::string>{}); }

class LinuxPlatformAdapter : public Platform {
 public:
  LinuxPlatformAdapter(PlatformAdapterConfig cfg, std::shared_ptr<LinuxPlatformBackend> backend)
      : cfg_(std::move(cfg)), backend_(std::move(backend)) {}

  base::Status CleanupCandidate(const base::Context& ctx) override {
    return backend_->CleanupCandidate(ctx, cfg_.instance_root);
  }
  base::Status Commit(const base::Context& ctx) override { return backend_->Commit(ctx, cfg_.service_name); }
  base::Status Health(const base::Context& ctx) override { return backend_->Health(ctx, cfg_.service_name); }
  base::Result<LegacySnapshot> InspectLegacy(const base::Context& ctx) override {
    auto state = backend_->InspectLegacy(ctx, cfg_.service_name);
    if (!state) return base::Fail(state.error());
    // The clock is read after the backend has answered, so the capture time is never earlier than
    // the inspection and a failed one reads no clock.
    return SnapshotFromNativeState(cfg_.service_id, cfg_.Now(), *state);
  }
  base::Status InstallFiles(const base::Context& ctx, const control::ReleaseRef& release) override {
    return backend_->InstallFiles(ctx, cfg_.instance_root, release);
  }
  base::Status InstallSupervisor(const base::Context& ctx) override {
    return backend_->InstallSupervisor(ctx, cfg_.service_name, cfg_.bootstrap_service_name, cfg_.instance_root);
  }
  base::Status LegacyHealth(const base::Context& ctx) override {
    return backend_->LegacyHealth(ctx, cfg_.service_name);
  }
  base::Status RestoreLegacy(const base::Context& ctx, const LegacySnapshot& snapshot) override {
    // Must come before the conversion: the native state carries no service id, so the backend
    // could not tell that a snapshot belongs to another service.
    if (snapshot.service_id != cfg_.service_id) return base::Fail(base::NewError("legacy snapshot service mismatch"));
    auto state = NativeStateFromSnapshot(snapshot);
    if (!state) return base::Fail(state.error());
    return backend_->RestoreLegacy(ctx, cfg_.service_name, *state);
  }
  base::Status SwitchService(const base::Context& ctx, const control::ReleaseRef& release,
                             const ProvisionalCredential& credential) override {
    return backend_->SwitchService(ctx, cfg_.service_name, cfg_.bootstrap_service_name, release, credential);
  }

 private:
  // Both members are const and set once, so the adapter itself has no changing state. The shared
  // pointer keeps the backend alive as long as the adapter.
  const PlatformAdapterConfig cfg_;
  const std::shared_ptr<LinuxPlatformBackend> backend_;
};

}  // namespace

base::Result<std::shared_ptr<Platform>> NewLinuxPlatformAdapter(PlatformAdapterConfig cfg,
                                                                std::shared_ptr<LinuxPlatformBackend> backend) {
  // The configuration is checked before it is moved into the adapter, and a missing backend gives
  // the same error as a bad configuration.
  if (!backend || !ValidatePlatformAdapterConfig(cfg, "linux")) {
    return base::Fail(base::NewError("invalid Linux migration platform config"));
  }
  // InspectLegacy calls the clock without testing it, and calling an empty std::function throws,
  // so a missing clock is replaced by the system one here.
  std::function<base::Time()> clock = cfg.Now ? cfg.Now : [] { return base::Now(); };
  cfg.Now = clock;  // readings are instants; they are stored in UTC
  return std::shared_ptr<Platform>(std::make_shared<LinuxPlatformAdapter>(std::move(cfg), std::move(backend)));
}

base::Result<LegacySnapshot> SnapshotFromNativeState(const std::string& service_id, base::Time captured_at,
                                                     const LinuxLegacyState& st) {
  LegacySnapshot s;
  // Assigns through the base class, which copies all native fields at once and leaves the
  // snapshot's own fields to be set below.
  static_cast<LinuxLegacyState&>(s) = st;
  s.schema = std::string(kLegacySnapshotSchema);
  s.service_id = service_id;
  // A snapshot holds every text list, empty when the service had none, and
  // leaves an empty resource list out.
  s.arguments = PresentList(st.arguments);
  s.environment = PresentList(st.environment);
  s.environment_files = PresentList(st.environment_files);
  s.dependencies = PresentList(st.dependencies);
  s.tls_paths = PresentList(st.tls_paths);
  if (s.resource_security_list && s.resource_security_list->empty()) s.resource_security_list.reset();
  s.captured_at = durable::Timestamp::UTC(captured_at);
  // Runs last because it judges the finished record; an earlier call would see lists that are
  // still absent.
  if (auto v = ValidateLegacySnapshot(s); !v) return base::Fail(v.error());
  return s;
}

base::Result<LinuxLegacyState> NativeStateFromSnapshot(const LegacySnapshot& s) {
  if (auto v = ValidateLegacySnapshot(s); !v) return base::Fail(v.error());
  // Copies only the base part of the snapshot, which is how the fields added by the snapshot type
  // fall away.
  return static_cast<const LinuxLegacyState&>(s);
}

}  // namespace agentx::installer
