/*
 * Carries one gateway session at a time from connect attempt to teardown, with all its non-atomic
 * state guarded by mu_. An attempt runs BeginAttempt, Publish for the transport, Publish for the
 * writer, then Establish, which either starts the tasks or parks the session in probation until
 * Activate. Ending is split: EndGeneration changes the state and hands back what to fire, while
 * Detach hands over the connection and task groups for the caller to wind down. The state and
 * flags are atomics so that getters can read them without the lock.
 */
#include "agentx/client/session.h"
#include "base/thread_name.h"

namespace agentx::client {

using base::Context;

Session::Session(std::shared_ptr<BackgroundTasks> background)
    : background_(std::move(background)),
      report_wg_(std::make_shared<base::TaskGroup>()),
      stream_wg_(std::make_shared<base::TaskGroup>()),
      disconnect_(std::make_shared<base::Signal>()) {}

std::string Session::SenderIdentityColumn() const {
  std::lock_guard lk(mu_);
  return sender_identity_column_;
}

std::shared_ptr<base::Signal> Session::DisconnectSignal() const {
  std::lock_guard lk(mu_);
  return disconnect_;
}

uint64_t Session::BeginAttempt(const Context& actx, base::CancelFunc cancel,
                               const std::function<void(uint64_t)>& under_lock) {
  std::unique_lock lk(mu_);
  // The wait gives up mu_ while it sleeps, so nothing is read or changed before it returns.
  WaitNoLeaseLocked(lk);
  // The first attempt gets 1, which leaves 0 free to mean "no attempt" in attempt_.
  const uint64_t g = generation_.fetch_add(1) + 1;
  ctx_ = actx;
  cancel_ = std::move(cancel);
  attempt_ = g;
  // A fresh signal keeps this attempt's end from reaching whoever still holds the previous one.
  disconnect_ = std::make_shared<base::Signal>();
  sender_identity_required_.store(false);
  sender_identity_column_.clear();
  deferred_end_.reset();
  // mu_ is not recursive, so the callback must not call a Session method that locks it.
  if (under_lock) under_lock(g);
  report_workers_ready_.store(false);
  stream_closed_.store(false);
  workers_joined_.store(false);
  SetState(ConnState::kConnecting);
  return g;
}

// Matching the generation is not enough: Establish zeroes attempt_, so after attempt 3 finishes
// its handshake, g = 3 still equals generation_ but the attempt no longer counts as active.
bool Session::AttemptActiveLocked(uint64_t g, const Context& actx) const {
  return g == generation_.load() && g == attempt_ && State() == ConnState::kConnecting && ctx_.has_value() &&
         ctx_->id() == actx.id() && !actx.Done();
}

bool Session::AttemptActive(uint64_t g, const Context& actx) const {
  std::lock_guard lk(mu_);
  return AttemptActiveLocked(g, actx);
}

bool Session::Publish(uint64_t g, const Context& actx, std::shared_ptr<Transport> t,
                      std::shared_ptr<FrameWriter> writer) {
  std::lock_guard lk(mu_);
  if (!AttemptActiveLocked(g, actx)) return false;
  if (writer == nullptr) {
    conn_ = std::move(t);
    stream_open_ = false;
    writer_.reset();
  } else {
    // A writer is accepted only for the transport recorded by the earlier call, so the two always
    // belong together.
    if (conn_ != t) return false;
    stream_open_ = true;
    writer_ = std::move(writer);
  }
  return true;
}

bool Session::WhileOwned(uint64_t g, const Context& actx, const Transport* t,
                         const std::function<void(base::TaskGroup&)>& fn) {
  std::lock_guard lk(mu_);
  if (!AttemptActiveLocked(g, actx) || conn_.get() != t || !stream_open_) return false;
  // Running under the lock keeps Detach from swapping the group between the ownership check and
  // the tasks fn adds.
  fn(*stream_wg_);
  return true;
}

bool Session::Establish(uint64_t g, const Context& actx, const Transport* t, const Announcement& ready, bool probation,
                        const SessionStarter& start) {
  std::lock_guard lk(mu_);
  if (!AttemptActiveLocked(g, actx) || conn_.get() != t || !stream_open_) return false;
  // An older attempt's Ready never overwrites what the current one announced.
  sender_identity_required_.store(ready.required_per_message);
  sender_identity_column_ = ready.column;
  // Probation closes the attempt without starting tasks; the writer stays in place for Activate.
  if (probation) {
    attempt_ = 0;
    SetState(ConnState::kProbation);
  } else {
    StartLocked(SessionRun{actx, writer_, g, report_wg_.get(), stream_wg_.get(), nullptr}, start);
  }
  return true;
}

void Session::StartLocked(const SessionRun& base_run, const SessionStarter& start) {
  SessionRun run = base_run;
  run.go = std::make_shared<base::Event>();
  workers_joined_.store(false);
  report_workers_ready_.store(false);
  // Runs before the join task is queued, so the tasks it adds are already in the groups when Join
  // is called.
  start(run);
  auto done = std::make_shared<base::Event>();
  done_ = done;
  // Captures the groups and the event rather than `this`, so Detach can replace the members while
  // this task still waits on the old ones.
  background_->Go([rwg = report_wg_, swg = stream_wg_, done] {
    base::NameThisThread("gw-join");
    rwg->Join();
    swg->Join();
    done->Set();
  });
  // Raised before the state changes, so a lock-free reader that sees connected does not find this
  // flag still waiting to be set.
  report_workers_ready_.store(true);
  attempt_ = 0;
  SetState(ConnState::kConnected);
  // The tasks start only now, so they never see the session half-started.
  run.go->Set();
}

void Session::FailAttempt(uint64_t g, const Context& actx, const std::shared_ptr<Transport>& t) {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Does not ask for a live context, unlike AttemptActiveLocked, because a cancelled attempt
    // must be cleaned up too.
    if (g == generation_.load() && ctx_.has_value() && ctx_->id() == actx.id()) {
      SetState(ConnState::kDisconnected);
      report_workers_ready_.store(false);
      attempt_ = 0;
      if (t != nullptr && conn_ == t) {
        conn_.reset();
        writer_.reset();
        stream_open_ = false;
      }
      cancel = cancel_;
    }
  }
  // Both calls run outside the lock, so anything they set off can enter the session. The transport
  // is closed even for a stale attempt, since no newer one uses it.
  if (cancel) cancel();
  if (t != nullptr) (void)t->Close();
}

base::Status Session::Activate(const SessionStarter& start) {
  std::unique_lock lk(mu_);
  WaitNoLeaseLocked(lk);
  if (State() != ConnState::kProbation || !ctx_ || ctx_->Done() || !stream_open_ || writer_ == nullptr) {
    return base::Fail(base::NewError("Gateway probation session is not activatable"));
  }
  // Activation keeps the generation of the probation handshake.
  StartLocked(SessionRun{*ctx_, writer_, generation_.load(), report_wg_.get(), stream_wg_.get(), nullptr}, start);
  return base::Ok();
}

Session::End Session::EndGeneration(uint64_t g, const base::Error& cause) {
  End out;
  std::lock_guard lk(mu_);
  if (g != generation_.load()) return out;
  out.prev = State();
  // An already disconnected session has nothing to defer: it returns kEnded with prev
  // kDisconnected, which lets the caller recognise a repeat.
  const bool live =
      out.prev == ConnState::kConnecting || out.prev == ConnState::kConnected || out.prev == ConnState::kProbation;
  if (leases_ > 0 && live) {
    // The first cause wins; later requests under the same lease are dropped.
    if (!deferred_end_) deferred_end_.emplace(g, cause);
    out.kind = End::kDeferred;
    return out;
  }
  SetState(ConnState::kDisconnected);
  report_workers_ready_.store(false);
  if (out.prev == ConnState::kConnecting) attempt_ = 0;
  out.kind = End::kEnded;
  out.cancel = cancel_;
  out.signal = disconnect_;
  return out;
}

void Session::MarkDisconnected() {
  std::unique_lock lk(mu_);
  WaitNoLeaseLocked(lk);
  SetState(ConnState::kDisconnected);
  report_workers_ready_.store(false);
}

DetachedSession Session::Detach() {
  DetachedSession r;
  std::unique_lock lk(mu_);
  WaitNoLeaseLocked(lk);
  r.cancel = std::exchange(cancel_, nullptr);
  r.conn = std::exchange(conn_, nullptr);
  // New groups keep the next session's tasks apart from those the caller has yet to join.
  r.report_wg = std::exchange(report_wg_, std::make_shared<base::TaskGroup>());
  r.stream_wg = std::exchange(stream_wg_, std::make_shared<base::TaskGroup>());
  r.done = std::exchange(done_, nullptr);
  writer_.reset();
  stream_open_ = false;
  ctx_.reset();
  attempt_ = 0;
  return r;
}

void Session::MarkStreamClosed() {
  std::lock_guard lk(mu_);
  stream_closed_.store(true);
  report_workers_ready_.store(false);
}

void Session::KeepRetiring(std::shared_ptr<base::Event> done) {
  std::lock_guard lk(mu_);
  retiring_ = std::move(done);
}

std::shared_ptr<base::Event> Session::Retiring() const {
  std::lock_guard lk(mu_);
  return retiring_;
}

void Session::ForgetRetiring(const std::shared_ptr<base::Event>& done) {
  std::lock_guard lk(mu_);
  // Compares first, so a waiter finishing late cannot erase a newer event.
  if (retiring_ == done) retiring_.reset();
}

std::optional<SendTarget> Session::Target() const {
  std::lock_guard lk(mu_);
  if (State() != ConnState::kConnected || writer_ == nullptr) return std::nullopt;
  return SendTarget{writer_, generation_.load()};
}

bool Session::AcquireLease(uint64_t g, uint64_t* current) {
  std::lock_guard lk(mu_);
  // The comparison is strict: with generation 5 connected, g = 4 gets a lease and g = 5 does not.
  // A deferred end also refuses new holds, so they cannot keep postponing it.
  const bool ready = generation_.load() > g && State() == ConnState::kConnected && report_workers_ready_.load() &&
                     !stream_closed_.load() && !workers_joined_.load() && ctx_.has_value() && !ctx_->Done() &&
                     !deferred_end_.has_value();
  if (!ready) return false;
  ++leases_;
  *current = generation_.load();
  return true;
}

std::optional<std::pair<uint64_t, base::Error>> Session::ReleaseLease() {
  std::lock_guard lk(mu_);
  if (leases_ > 0) --leases_;
  std::optional<std::pair<uint64_t, base::Error>> pending;
  if (leases_ == 0) {
    // With two holders the first release returns nothing and the last one gets the end, exactly
    // once. If a waiting BeginAttempt runs before the caller acts on it, EndGeneration finds that
    // generation stale.
    pending = std::exchange(deferred_end_, std::nullopt);
    lease_released_.notify_all();
  }
  return pending;
}

}  // namespace agentx::client
