#include "agentx/bootstrap/program.h"

#include <unistd.h>

#include <thread>

#include "agentx/bootstrap/intake.h"
#include "agentx/bootstrap/process_manager.h"
#include "agentx/bootstrap/ready_marker.h"
#include "agentx/bootstrap/runtime.h"
#include "agentx/control/update_client.h"
#include "agentx/durable/secret.h"
#include "agentx/release/embedded.h"
#include "base/sync.h"

namespace agentx::bootstrap {
namespace {

base::Error Prefixed(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(std::string(prefix) + cause.Message(), cause);
}

bool IsCancellation(const base::Error& e) { return e.Is(base::ErrCanceled()) || e.Is(base::ErrDeadlineExceeded()); }

}  // namespace

base::Result<std::string> randomBootstrapNonce() { return durable::RandomHex32(); }

base::Status runBootstrap(const base::Context& ctx, const durable::SecretString& token, const BootstrapConfig& cfg,
                          std::string_view version) {
  auto layout = ResolveInstanceLayout(cfg.BaseRoot, cfg.AgentID);
  if (!layout) return base::Fail(layout.error());
  const std::string root = layout->Root;
  auto trust = release::Embedded();
  if (!trust) return base::Fail(Prefixed("embedded trust: ", trust.error()));
  auto store = OpenStore(root, cfg.ServiceID);
  if (!store) return base::Fail(store.error());
  auto manifest = (*store)->CurrentManifest();
  if (!manifest) return base::Fail(Prefixed("active manifest: ", manifest.error()));
  if (manifest->Active.os != "linux" || manifest->Active.arch != "amd64" ||
      manifest->Active.channel != cfg.Control.Channel) {
    return base::Fail(base::NewError("active manifest platform binding mismatch"));
  }
  auto resolver = NewFilePlanResolver(root, trust->Policy);
  if (!resolver) return base::Fail(resolver.error());
  auto stager = NewFileVersionStager(root, cfg.ChildUID);
  if (!stager) return base::Fail(stager.error());
  auto controller = update::NewProbationController({root, cfg.ChildUID, cfg.ChildGID, cfg.ChildSID});
  if (!controller) return base::Fail(controller.error());

  NativeProcessConfig pc;
  pc.InstanceRoot = cfg.BaseRoot;
  pc.AgentID = cfg.AgentID;
  pc.ServiceID = cfg.ServiceID;
  pc.ChildIdentity = cfg.ChildIdentity;
  pc.ChildConfigPath = cfg.ChildConfigPath;
  pc.ChildUID = cfg.ChildUID;
  pc.ChildGID = cfg.ChildGID;
  pc.ServiceName = cfg.ServiceName;
  pc.CredentialGeneration = cfg.Control.CredentialGeneration;
  pc.BootstrapVersion = std::string(version);
  pc.Control = std::shared_ptr<update::ProbationControl>(std::move(*controller));
  pc.StopTimeout = std::chrono::seconds(30);
  pc.ProbeInterval = std::chrono::seconds(1);
  auto processes = NewPlatformProcessManager(pc);
  if (!processes) return base::Fail(processes.error());

  auto client = control::NewUpdateClientWithConfig(
      cfg.Control.BaseURL, cfg.AgentID, token.get(), cfg.Control.TLSCAFile, cfg.Control.TLSServerName,
      cfg.Control.RequestTimeout, cfg.Control.ArtifactTimeout, trust->Policy.archive_limits.max_total_bytes);
  if (!client) return base::Fail(client.error());
  auto remote = NewRemoteSupervisorControl(supervisorClientOf(*client));
  if (!remote) return base::Fail(remote.error());
  auto nonce = randomBootstrapNonce();
  if (!nonce) return base::Fail(nonce.error());
  const int64_t process_generation =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
  if (process_generation < 1 || process_generation > control::kMaxSafeInteger) {
    return base::Fail(base::NewError("invalid bootstrap process generation"));
  }
  SupervisorRuntimeConfig rc;
  rc.AgentID = cfg.AgentID;
  rc.CredentialGeneration = cfg.Control.CredentialGeneration;
  rc.BootNonce = *nonce;
  rc.ProcessGeneration = process_generation;
  rc.BootstrapVersion = std::string(version);
  rc.Channel = manifest->Active.channel;
  rc.OS = manifest->Active.os;
  rc.Arch = manifest->Active.arch;
  rc.Control = *remote;
  rc.PollInterval = cfg.Control.PollInterval;
  rc.HeartbeatInterval = cfg.Control.HeartbeatInterval;
  rc.LeaseRenewInterval = cfg.Control.LeaseRenewInterval;

  SupervisorConfig sc;
  sc.instance_root = root;
  sc.service_id = cfg.ServiceID;
  sc.store = *store;
  sc.stager = std::move(*stager);
  sc.processes = *processes;
  sc.health = *processes;
  sc.resolver = std::move(*resolver);
  sc.stabilization_window = cfg.StabilizationWindow;
  sc.runtime = supervisorRuntimeFactory(std::move(rc));
  auto supervisor = New(std::move(sc));
  if (!supervisor) return base::Fail(supervisor.error());

  UpdateHandoffAdapter handler(supervisor->get());
  auto server = update::NewBootstrapIPCServer(
      update::BootstrapIPCServerConfig{root, cfg.ServiceID, cfg.ChildUID, cfg.ChildGID, cfg.ChildSID, &handler});
  if (!server) return base::Fail(server.error());

  RuntimeReadyMarker marker;
  marker.Schema = std::string(kRuntimeReadySchema);
  marker.ServiceID = cfg.ServiceID;
  marker.Active = manifest->Active;
  marker.CredentialGeneration = cfg.Control.CredentialGeneration;
  marker.ProcessID = ::getpid();
  return serveBootstrapRuntime(ctx, supervisor->get(), server->get(), root, marker);
}

base::Status serveBootstrapRuntime(const base::Context& parent, Supervisor* supervisor,
                                   update::BootstrapIPCServer* server, const std::string& root,
                                   RuntimeReadyMarker marker) {
  if (supervisor == nullptr || server == nullptr || root.empty() || root[0] != '/') {
    return base::Fail(base::NewError("bootstrap runtime is incomplete"));
  }
  if (auto st = RemoveRuntimeReadyMarker(root); !st) return st;
  auto [ctx, cancel] = base::WithCancel(parent);
  base::BoundedQueue<base::Status> results(2);
  {
    std::jthread supervisor_task([&, c = ctx] {
      auto st = supervisor->RunWithReady(c, [&]() -> base::Status {
        marker.ReadyAt = Timestamp::Now();
        return WriteRuntimeReadyMarker(root, marker);
      });
      (void)results.Push(base::Context(), st);
    });
    std::jthread server_task([&, c = ctx] { (void)results.Push(base::Context(), server->Serve(c)); });
    auto first = results.Pop(base::Context());
    cancel();
    auto second = results.Pop(base::Context());
    supervisor_task.join();
    server_task.join();
    (void)RemoveRuntimeReadyMarker(root);
    if (auto err = parent.Err()) return base::Fail(*err);
    for (const auto& r : {first, second}) {
      if (r && !*r && !IsCancellation(r->error())) return *r;
    }
  }
  return base::Ok();
}

}  // namespace agentx::bootstrap
