/*
 * Puts the gateway client and the database write tracker behind the interfaces that the quiesce
 * coordinator and the connection task use. Nearly every override forwards straight to a borrowed
 * pointer. The exception is the ready-generation lease, which the barrier adapter keeps as a
 * stored callable from a successful acquire until the release. The factories at the end return
 * interface pointers, so the adapter classes stay private here.
 */
#include "agentx/relay/adapters.h"

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace agentx::relay {

namespace {

// Takes the client's ready lease, whichever form the client offers it in (a
// held lock released by a call, or a lease object), and leaves what releases
// it in *release.
template <typename GW>
base::Status AcquireLease(GW* gw, uint64_t generation, std::function<void()>* release) {
  auto r = gw->AcquireReadyGeneration(generation);
  // The branch is picked at compile time from the client's return type. This must stay in a
  // template: only there is the branch that does not fit the client discarded instead of compiled.
  if constexpr (std::is_same_v<decltype(r), base::Status>) {
    if (!r) return r;
    *release = [gw] { gw->ReleaseReadyGeneration(); };
  } else {
    if (!r) return base::Fail(r.error());
    // std::function needs a copyable callable, so the lease moves into a shared_ptr that the
    // lambda can copy even if the lease itself cannot be copied.
    auto lease = std::make_shared<std::decay_t<decltype(*r)>>(std::move(*r));
    *release = [lease] { lease->Release(); };
  }
  return base::Ok();
}

// Pairs each successful acquire with its release. The pending release lives in the adapter, so a
// lease must be released through the same adapter object that acquired it.
class GatewayBarrierAdapter final : public quiesce::GatewayBarrier {
 public:
  explicit GatewayBarrierAdapter(client::GWClient* gw) : gw_(gw) {}
  base::Status AcquireReadyGeneration(uint64_t g) override {
    std::function<void()> release;
    // The client is called without mu_ held; the mutex guards only the handover of release_. A
    // failed acquire leaves release_ untouched.
    auto st = AcquireLease(gw_, g, &release);
    if (st) {
      std::lock_guard lk(mu_);
      release_ = std::move(release);
    }
    return st;
  }
  base::Status CloseAndJoin(const base::Context& ctx) override { return gw_->CloseAndJoin(ctx); }
  uint64_t CloseReportReceiveGate() override { return gw_->CloseReportReceiveGate(); }
  uint64_t CloseSendAdmission() override { return gw_->CloseSendAdmission(); }
  base::Status DrainBeforeGate(const base::Context& ctx, uint64_t g) override { return gw_->DrainBeforeGate(ctx, g); }
  base::Status DrainOutbound(const base::Context& ctx, uint64_t g) override { return gw_->DrainOutbound(ctx, g); }
  base::Status Flush(const base::Context& ctx) override { return gw_->Flush(ctx); }
  quiesce::Snapshot QuiesceSnapshot() override { return gw_->QuiesceSnapshot(); }
  void ReleaseReadyGeneration() override {
    std::function<void()> release;
    {
      std::lock_guard lk(mu_);
      // Taking the callable out under the lock means two concurrent releases cannot both run it.
      // Exchange is used because a moved-from std::function is not guaranteed to be empty.
      release = std::exchange(release_, nullptr);
    }
    // Runs outside mu_, so the client's release code never executes under this lock. With nothing
    // held, the call does nothing.
    if (release) release();
  }
  uint64_t StreamGeneration() override { return gw_->StreamGeneration(); }

 private:
  client::GWClient* gw_;
  std::mutex mu_;
  std::function<void()> release_;  // mu_: the lease held between Acquire and Release
};

// Holds no state of its own: each override passes the tracker pointer to the free function of the
// same name in db.
class TrackerAdapter final : public quiesce::MutationTracker {
 public:
  explicit TrackerAdapter(const db::MutationTracker* t) : t_(t) {}
  base::Status WaitWritesIdle(const base::Context& ctx) override { return db::WaitWritesIdle(t_, ctx); }
  std::optional<base::Error> WriteInvariantError() override { return db::WriteInvariantError(t_); }
  std::pair<int64_t, int64_t> WriteSnapshot() override { return db::WriteSnapshot(t_); }

 private:
  const db::MutationTracker* t_;
};

// The connection task's narrower view of the client. It can wrap the same client as a barrier
// adapter, since it keeps nothing but the pointer.
class SessionGatewayAdapter final : public SessionGateway {
 public:
  explicit SessionGatewayAdapter(client::GWClient* gw) : gw_(gw) {}
  bool IsConnected() const override { return gw_->IsConnected(); }
  base::Status Connect(const base::Context& ctx) override { return gw_->Connect(ctx); }
  std::shared_ptr<base::Signal> DisconnectSignal() const override { return gw_->DisconnectSignal(); }
  bool SenderIdentityRequiredPerMessage() const override { return gw_->SenderIdentityRequiredPerMessage(); }
  std::string SenderIdentityColumn() const override { return gw_->SenderIdentityColumn(); }

 private:
  client::GWClient* gw_;
};

}  // namespace

std::unique_ptr<quiesce::GatewayBarrier> GatewayBarrierOf(client::GWClient* gw) {
  return std::make_unique<GatewayBarrierAdapter>(gw);
}

std::unique_ptr<quiesce::MutationTracker> MutationTrackerOf(const db::MutationTracker* tracker) {
  return std::make_unique<TrackerAdapter>(tracker);
}

std::unique_ptr<SessionGateway> SessionGatewayOf(client::GWClient* gw) {
  return std::make_unique<SessionGatewayAdapter>(gw);
}

}  // namespace agentx::relay
