/*
 * Assembles the supervisor from its configuration and runs it beside the bootstrap socket server.
 * RunBootstrap gives up at the first part that cannot be built and returns that error. It owns the
 * parts and lends the supervisor and the server to ServeBootstrapRuntime as bare pointers, so they
 * live until that call returns. There, two threads share one cancellable context and report into
 * one queue; the first result cancels the other task, and both are collected before the outcome is
 * chosen.
 */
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

// Puts text in front of the message but keeps the cause, so Is() still recognises the original
// error.
base::Error Prefixed(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(std::string(prefix) + cause.Message(), cause);
}

// Both kinds count as an ordinary end of a task, because ServeBootstrapRuntime cancels the
// remaining task itself.
bool IsCancellation(const base::Error& e) { return e.Is(base::ErrCanceled()) || e.Is(base::ErrDeadlineExceeded()); }

}  // namespace

base::Result<std::string> RandomBootstrapNonce() { return durable::RandomHex32(); }

base::Status RunBootstrap(const base::Context& ctx, const durable::SecretString& token, const BootstrapConfig& cfg,
                          std::string_view version) {
  // Comes first because the store, resolver, stager, probation controller and socket server are
  // all given this root.
  auto layout = ResolveInstanceLayout(cfg.base_root, cfg.agent_id);
  if (!layout) return base::Fail(layout.error());
  const std::string root = layout->root;
  auto trust = release::Embedded();
  if (!trust) return base::Fail(Prefixed("embedded trust: ", trust.error()));
  auto store = OpenStore(root, cfg.service_id);
  if (!store) return base::Fail(store.error());
  auto manifest = (*store)->CurrentManifest();
  if (!manifest) return base::Fail(Prefixed("active manifest: ", manifest.error()));
  // The manifest's platform and channel are copied into the runtime settings below, so a mismatch
  // has to stop the start here.
  if (manifest->active.os != "linux" || manifest->active.arch != "amd64" ||
      manifest->active.channel != cfg.control.channel) {
    return base::Fail(base::NewError("active manifest platform binding mismatch"));
  }
  auto resolver = NewFilePlanResolver(root, trust->policy);
  if (!resolver) return base::Fail(resolver.error());
  auto stager = NewFileVersionStager(root, cfg.child_uid);
  if (!stager) return base::Fail(stager.error());
  auto controller = update::NewProbationController({root, cfg.child_uid, cfg.child_gid, cfg.child_sid});
  if (!controller) return base::Fail(controller.error());

  NativeProcessConfig pc;
  pc.instance_root = cfg.base_root;
  pc.agent_id = cfg.agent_id;
  pc.service_id = cfg.service_id;
  pc.child_identity = cfg.child_identity;
  pc.child_config_path = cfg.child_config_path;
  pc.child_uid = cfg.child_uid;
  pc.child_gid = cfg.child_gid;
  pc.service_name = cfg.service_name;
  pc.credential_generation = cfg.control.credential_generation;
  pc.bootstrap_version = std::string(version);
  // Ownership moves to the process manager's configuration; the controller result must not be used
  // after this.
  pc.control = std::shared_ptr<update::ProbationControl>(std::move(*controller));
  pc.stop_timeout = std::chrono::seconds(30);
  pc.probe_interval = std::chrono::seconds(1);
  auto processes = NewPlatformProcessManager(pc);
  if (!processes) return base::Fail(processes.error());

  auto client = control::NewUpdateClientWithConfig(
      cfg.control.base_url, cfg.agent_id, token.get(), cfg.control.tls_ca_file, cfg.control.tls_server_name,
      cfg.control.request_timeout, cfg.control.artifact_timeout, trust->policy.archive_limits.max_total_bytes);
  if (!client) return base::Fail(client.error());
  auto remote = NewRemoteSupervisorControl(SupervisorClientOf(*client));
  if (!remote) return base::Fail(remote.error());
  auto nonce = RandomBootstrapNonce();
  if (!nonce) return base::Fail(nonce.error());
  // Milliseconds on the wall clock serve as the generation, so a later start gets a higher number
  // without anything being stored, as long as the clock is not set back. A start 1,000 seconds
  // after the epoch would give 1000000.
  const int64_t process_generation =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
  // Refuses a clock at or before the epoch and a number beyond the largest integer the control
  // code allows.
  if (process_generation < 1 || process_generation > control::kMaxSafeInteger) {
    return base::Fail(base::NewError("invalid bootstrap process generation"));
  }
  SupervisorRuntimeConfig rc;
  rc.agent_id = cfg.agent_id;
  rc.credential_generation = cfg.control.credential_generation;
  rc.boot_nonce = *nonce;
  rc.process_generation = process_generation;
  rc.bootstrap_version = std::string(version);
  rc.channel = manifest->active.channel;
  rc.os = manifest->active.os;
  rc.arch = manifest->active.arch;
  rc.control = *remote;
  rc.poll_interval = cfg.control.poll_interval;
  rc.heartbeat_interval = cfg.control.heartbeat_interval;
  rc.lease_renew_interval = cfg.control.lease_renew_interval;

  SupervisorConfig sc;
  sc.instance_root = root;
  sc.service_id = cfg.service_id;
  sc.store = *store;
  sc.stager = std::move(*stager);
  // One manager fills both roles, since the health checks look children up in the table that its
  // launches fill.
  sc.processes = *processes;
  sc.health = *processes;
  sc.resolver = std::move(*resolver);
  sc.stabilization_window = cfg.stabilization_window;
  sc.runtime = SupervisorRuntimeFactory(std::move(rc));
  auto supervisor = New(std::move(sc));
  if (!supervisor) return base::Fail(supervisor.error());

  // The adapter points at the supervisor and the server points at the adapter. Declared in this
  // order, they are destroyed in reverse, so neither pointer outlives its target.
  UpdateHandoffAdapter handler(supervisor->get());
  auto server = update::NewBootstrapIPCServer(
      update::BootstrapIPCServerConfig{root, cfg.service_id, cfg.child_uid, cfg.child_gid, cfg.child_sid, &handler});
  if (!server) return base::Fail(server.error());

  // ready_at stays unset here; the ready callback stamps it when the supervisor has become ready.
  RuntimeReadyMarker marker;
  marker.schema = std::string(kRuntimeReadySchema);
  marker.service_id = cfg.service_id;
  marker.active = manifest->active;
  marker.credential_generation = cfg.control.credential_generation;
  marker.process_id = ::getpid();
  return ServeBootstrapRuntime(ctx, supervisor->get(), server->get(), root, marker);
}

// The parent's own error wins, then the first result that is a real failure, in the order the
// tasks finished. If the server fails and the supervisor then returns a cancellation, the server's
// error is returned. If one task ends cleanly and the other is only cancelled, the result is Ok.
base::Status ServeBootstrapRuntime(const base::Context& parent, Supervisor* supervisor,
                                   update::BootstrapIPCServer* server, const std::string& root,
                                   RuntimeReadyMarker marker) {
  if (supervisor == nullptr || server == nullptr || root.empty() || root[0] != '/') {
    return base::Fail(base::NewError("bootstrap runtime is incomplete"));
  }
  // Has to happen before the tasks start: a marker from an earlier process would announce
  // readiness too soon. If it cannot be removed, nothing is started.
  if (auto st = RemoveRuntimeReadyMarker(root); !st) return st;
  auto [ctx, cancel] = base::WithCancel(parent);
  // One slot per task, so neither push has to wait for a reader.
  base::BoundedQueue<base::Status> results(2);
  {
    std::jthread supervisor_task([&, c = ctx] {
      auto st = supervisor->RunWithReady(c, [&]() -> base::Status {
        marker.ready_at = Timestamp::Now();
        return WriteRuntimeReadyMarker(root, marker);
      });
      (void)results.Push(base::Context(), st);
    });
    std::jthread server_task([&, c = ctx] { (void)results.Push(base::Context(), server->Serve(c)); });
    // Waits without the parent's context on purpose. A cancelled parent reaches the tasks through
    // ctx, and each still pushes its one result, so both pops are answered.
    auto first = results.Pop(base::Context());
    cancel();
    auto second = results.Pop(base::Context());
    // Both threads must be finished before the marker is removed, otherwise a late ready callback
    // could write it again. The lambdas also use locals of this function by reference.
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
