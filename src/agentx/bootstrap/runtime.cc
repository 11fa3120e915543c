// The control runtime: remote control, construction, the control loop, the
// inbox scan, the runtime step and the maintain task.

#include "agentx/bootstrap/runtime.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agentx/bootstrap/errors.h"
#include "agentx/control/errors.h"
#include "agentx/control/lease_runner.h"
#include "agentx/control/rules.h"
#include "base/files.h"
#include "base/sync.h"

namespace agentx::bootstrap {
namespace {

// Adds context to the text while keeping the original error attached as the cause, instead of
// flattening it to a string.
base::Error Wrapped(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(std::string(prefix) + cause.Message(), cause);
}

// Run uses this to split step failures in two: these leave the command to be tried again on a
// later tick, while others block the supervisor and end the loop.
bool TransportOrExpired(const base::Error& e) {
  return e.Is(control::ErrTransportUnknown) || e.Is(control::ErrExpired);
}

// A ticker whose ticks do not pile up: however long the owner was busy, at
// most one tick is due when it looks again, and later ticks keep to the
// original grid.
class CoalescingTicker {
 public:
  // The first tick is due one full interval after construction, not at once, which is why Run and
  // Maintain send a heartbeat before they wait. The interval must be above zero, since Take
  // divides by it.
  explicit CoalescingTicker(Duration interval)
      : interval_(std::chrono::duration_cast<base::Clock::duration>(interval)), next_(base::Clock::now() + interval_) {}
  base::Clock::time_point next() const { return next_; }
  bool Due(base::Clock::time_point now) const { return now >= next_; }
  // Consumes the due tick and every tick that fell due while nobody looked.
  void Take(base::Clock::time_point now) {
    // Nothing is due yet, so the grid stays where it is; without this a call made too early would
    // distort the count below.
    if (next_ > now) return;
    // Whole intervals missed, plus the tick that is due now. With a 1 s interval, next_ at 10 s
    // and now at 13.4 s, this is 3 + 1 = 4 and next_ moves to 14 s: past now, and still on the
    // whole-second grid.
    const auto missed = (now - next_) / interval_ + 1;
    next_ += missed * interval_;
  }

 private:
  const base::Clock::duration interval_;
  base::Clock::time_point next_;
};

// Waits for the earlier of two tickers or, when given, a wake-up. Returns 0
// when the context ended, 1 or 2 for the ticker that is due (the one due
// first when both are), 3 for a wake-up. Wake-ups given while the owner was
// busy coalesce into one; they leave the tickers' grid alone.
int WaitTick(const base::Context& ctx, CoalescingTicker& a, CoalescingTicker& b, base::Signal* wake = nullptr) {
  // A wait that ends without a result comes round again, so the context and both tickers are
  // judged afresh with a new reading of the clock.
  for (;;) {
    if (ctx.Done()) return 0;
    const auto now = base::Clock::now();
    const bool da = a.Due(now), db = b.Due(now);
    if (da || db) {
      // The ticker that was due earlier wins, and a goes first on a tie. The other is not consumed
      // and is returned by the next call, so neither can starve the other.
      const int which = (da && (!db || a.next() <= b.next())) ? 1 : 2;
      (which == 1 ? a : b).Take(now);
      return which;
    }
    const auto until = std::min(a.next(), b.next());
    if (wake == nullptr) {
      // A true result means the context ended during the wait. Otherwise the time was reached, and
      // the next round finds the ticker that is due.
      if (ctx.WaitUntil(until)) return 0;
    } else if (wake->TakeFor(ctx, until - now)) {
      // No ticker was due when this round began, so a wake-up consumes no tick. If the wait ends
      // without one, the loop checks the context and tickers again.
      return 3;
    }
  }
}

// Keeps a handoff-exit listener installed on a process manager for as long
// as it lives.
class HandoffExitWake {
 public:
  // The listener holds wake by reference, so the signal must outlive this object. Run gets that by
  // declaring the signal first, as locals are destroyed in reverse order.
  HandoffExitWake(ProcessManager& pm, base::Signal& wake) : pm_(pm) {
    pm_.SetHandoffExitListener([&wake] { wake.Notify(); });
  }
  ~HandoffExitWake() { pm_.SetHandoffExitListener(nullptr); }
  // Copying is barred because the destructor of a copy would remove the listener while the
  // original still relied on it.
  HandoffExitWake(const HandoffExitWake&) = delete;
  HandoffExitWake& operator=(const HandoffExitWake&) = delete;

 private:
  ProcessManager& pm_;
};

// Lets a control::UpdateClient stand where a SupervisorUpdateClient is wanted. It holds a share of
// the client, so the client lives at least as long as the adapter.
class UpdateClientAdapter : public SupervisorUpdateClient {
 public:
  explicit UpdateClientAdapter(std::shared_ptr<control::UpdateClient> c) : c_(std::move(c)) {}
  base::Result<control::RuntimeHeartbeatAck> PostHeartbeat(const base::Context& ctx,
                                                           const control::RuntimeHeartbeatRequest& r) override {
    return c_->PostHeartbeat(ctx, r);
  }
  base::Status ReconcileTerminal(const base::Context& ctx, const control::TerminalReport& r) override {
    return c_->ReconcileTerminal(ctx, r);
  }
  base::Result<control::Lease> RenewLease(const base::Context& ctx, std::string_view key,
                                          const control::LeaseRef& ref) override {
    // The two interfaces take the key and the lease reference in opposite order, so they are
    // swapped here.
    return c_->RenewLease(ctx, ref, key);
  }
  base::Status ReportPhase(const base::Context& ctx, const control::PhaseReport& r) override {
    return c_->ReportPhase(ctx, r);
  }
  base::Status ReportTerminal(const base::Context& ctx, const control::TerminalReport& r) override {
    return c_->ReportTerminal(ctx, r);
  }

 private:
  std::shared_ptr<control::UpdateClient> c_;
};

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a suffix longer than the text, the unsigned subtraction
  // would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

base::Error Invalid() { return base::NewError("invalid supervisor runtime config"); }

}  // namespace

// ------------------------------------------------------------ remote control

std::shared_ptr<SupervisorUpdateClient> SupervisorClientOf(std::shared_ptr<control::UpdateClient> client) {
  // A null client stays null instead of being wrapped, so NewRemoteSupervisorControl can still
  // detect it and report that nothing is configured.
  if (!client) return nullptr;
  return std::make_shared<UpdateClientAdapter>(std::move(client));
}

base::Result<std::shared_ptr<RemoteSupervisorControl>> NewRemoteSupervisorControl(
    std::shared_ptr<SupervisorUpdateClient> client) {
  if (!client) return base::Fail(base::NewError("supervisor update client is not configured"));
  return std::make_shared<RemoteSupervisorControl>(std::move(client));
}

control::RuntimeHeartbeatRequest HeartbeatRequestOf(const SupervisorHeartbeat& hb) {
  control::RuntimeHeartbeatRequest r;
  r.schema = hb.schema;
  r.actor = hb.actor;
  r.service_id = hb.service_id;
  r.credential_generation = hb.credential_generation;
  r.boot_nonce = hb.boot_nonce;
  r.process_generation = hb.process_generation;
  r.bootstrap_version = hb.bootstrap_version;
  r.safe_update_capable = hb.safe_update_capable;
  r.drain_eligible = hb.drain_eligible;
  r.active_release_id = hb.active_release_id;
  r.active_release_digest = hb.active_release_digest;
  // The previous id and digest travel as a pair: without an id, both keep the request's defaults,
  // even if a digest is set.
  if (hb.previous_release_id) {
    r.previous_release_id = *hb.previous_release_id;
    r.previous_release_digest = hb.previous_release_digest;
  }
  // An absent active command is sent as 0. Real command ids start at 1, so the two can't be
  // confused.
  r.active_command_id = hb.active_command_id.value_or(0);
  r.state_schema = hb.state_schema;
  r.credential_ack.token_slot = hb.credential_ack.token_slot;
  r.credential_ack.generation = hb.credential_ack.generation;
  r.version = hb.version;
  r.channel = hb.channel;
  r.os = hb.os;
  r.arch = hb.arch;
  r.service_status = hb.service_status;
  r.journal_pending_count = 0;
  r.update_state = hb.update_state;
  r.capabilities = hb.capabilities;
  return r;
}

base::Status RemoteSupervisorControl::Heartbeat(const base::Context& ctx, const SupervisorHeartbeat& hb) {
  // The acknowledgement's content is dropped; callers learn just whether the heartbeat got
  // through.
  auto ack = client->PostHeartbeat(ctx, HeartbeatRequestOf(hb));
  if (!ack) return base::Fail(ack.error());
  return base::Ok();
}

base::Status RemoteSupervisorControl::ReconcileTerminal(const base::Context& ctx, const control::TerminalReport& r) {
  return client->ReconcileTerminal(ctx, r);
}

base::Result<control::Lease> RemoteSupervisorControl::RenewLease(const base::Context& ctx, std::string_view key,
                                                                 const control::LeaseRef& ref) {
  return client->RenewLease(ctx, key, ref);
}

base::Status RemoteSupervisorControl::ReportPhase(const base::Context& ctx, const control::PhaseReport& r) {
  return client->ReportPhase(ctx, r);
}

base::Status RemoteSupervisorControl::ReportTerminal(const base::Context& ctx, const control::TerminalReport& r) {
  return client->ReportTerminal(ctx, r);
}

// ------------------------------------------------------------- construction

SupervisorRuntime::SupervisorRuntime(Supervisor& supervisor, std::string root, SupervisorRuntimeConfig config)
    : supervisor_(supervisor),
      instance_root_(std::move(root)),
      config_(std::move(config)),
      control_(config_.control),
      outbox_(config_.outbox) {}

base::Result<std::unique_ptr<SupervisorRuntime>> NewSupervisorRuntime(Supervisor* supervisor,
                                                                      SupervisorRuntimeConfig c) {
  // The supervisor is dereferenced further down for its store, so the null test has to come first.
  if (supervisor == nullptr || !c.control) return base::Fail(Invalid());
  // These identity values go into heartbeats, leases and reports or are compared with a plan
  // later, so a bad one stops construction before a directory or outbox is touched.
  if (!control::IsIdentifier(c.agent_id) || c.credential_generation < 1 || !control::IsIdentifier(c.boot_nonce) ||
      c.process_generation <= 0 || !control::IsVersion(c.bootstrap_version) || !control::IsChannel(c.channel) ||
      (c.os != "linux" && c.os != "windows") || c.arch != "amd64") {
    return base::Fail(Invalid());
  }
  // Zero or negative intervals mean the default: 1 s for polling, 30 s for heartbeats, 60 s for
  // lease renewal. This also gives CoalescingTicker the positive interval it needs.
  if (c.poll_interval <= Duration::zero()) c.poll_interval = std::chrono::seconds(1);
  if (c.heartbeat_interval <= Duration::zero()) c.heartbeat_interval = std::chrono::seconds(30);
  if (c.lease_renew_interval <= Duration::zero()) c.lease_renew_interval = std::chrono::seconds(60);
  const std::string root = supervisor->store().InstanceRoot();
  // An outbox given by the caller is kept. Otherwise one is opened for the supervisor actor under
  // the instance root, the same root the inbox hangs from.
  if (!c.outbox) {
    auto outbox = control::NewActorOutbox(root, control::kActorSupervisor);
    if (!outbox) return base::Fail(outbox.error());
    c.outbox = std::shared_ptr<control::Outbox>(std::move(*outbox));
  }
  // The inbox is made now because ReadyCommands treats a directory it can't open as an error,
  // which would end Run, and not as an empty inbox.
  if (auto st = EnsureBootstrapDirectory(root + "/handoff-inbox"); !st) return base::Fail(st.error());
  // The constructor takes its control and outbox members out of the config, so the outbox must
  // have been filled in before this point.
  return std::unique_ptr<SupervisorRuntime>(new SupervisorRuntime(*supervisor, root, std::move(c)));
}

ControlLoopFactory SupervisorRuntimeFactory(SupervisorRuntimeConfig config) {
  // The factory keeps its own config and passes a copy on each call, so it can be called again.
  // Runtimes made this way share the control object, and the outbox too if the config came with
  // one. The supervisor is kept by reference and must outlive the runtime.
  return [config = std::move(config)](Supervisor& s) -> base::Result<std::unique_ptr<ControlLoop>> {
    auto rt = NewSupervisorRuntime(&s, config);
    if (!rt) return base::Fail(rt.error());
    return std::unique_ptr<ControlLoop>(std::move(*rt));
  };
}

// ---------------------------------------------------------------- the loop

base::Status SupervisorRuntime::Run(const base::Context& ctx) {
  // The old child leaves with the handoff status right after completing its
  // set: look at the inbox then rather than at the next poll tick. The
  // wake-up only brings the scan forward; the scan and the step are the
  // same as on a tick.
  base::Signal wake;
  // Installed before the first replay, so a child that exits during startup is already noticed.
  const HandoffExitWake exit_wake(supervisor_.processes(), wake);
  // Sends left over from an earlier run go first. An unknown transport outcome is tolerated, since
  // the loop replays again on its ticks; other errors end the run before it starts.
  if (auto st = Replay(ctx); !st && !st.error().Is(control::ErrTransportUnknown)) return st;
  (void)Heartbeat(ctx);
  CoalescingTicker poll(config_.poll_interval);
  CoalescingTicker beat(config_.heartbeat_interval);
  // Ids finished during this Run. A ready directory isn't removed by this loop and turns up in
  // later scans, so the set prevents repeated steps. It isn't stored: a new Run visits the command
  // again, and StepLocked then finds the terminal phase in the store.
  std::set<int64_t> handled;
  for (;;) {
    const int tick = WaitTick(ctx, poll, beat, &wake);
    if (tick == 0) return base::Fail(*ctx.Err());
    // Heartbeat ticks stop here. A poll tick (1) and a wake-up (3) both go on to the replay and
    // the scan.
    if (tick == 2) {
      (void)Heartbeat(ctx);
      continue;
    }
    // Pending sends are replayed before new work begins. If the transport outcome is unknown, the
    // scan is put off until the next poll tick or wake-up, so no new step starts behind unsent
    // reports.
    if (auto st = Replay(ctx); !st) {
      if (st.error().Is(control::ErrTransportUnknown)) continue;
      return st;
    }
    // One bad inbox entry fails the whole scan and with it the run, even if other commands are
    // ready.
    auto ready = ReadyCommands();
    if (!ready) return base::Fail(ready.error());
    for (int64_t id : *ready) {
      if (handled.count(id)) continue;
      auto st = RuntimeStep(ctx, id);
      if (st) {
        handled.insert(id);
        continue;
      }
      // Leaving the loop, instead of trying the next id, keeps commands in ascending order. The id
      // isn't in handled, so a later tick starts with it again.
      if (TransportOrExpired(st.error())) break;
      // Blocking comes before the return, so the supervisor is already blocked when the caller
      // sees the error.
      supervisor_.Block();
      return st;
    }
  }
}

// Rebuilds a typed request from a stored record and sends it again; the path's ending decides
// which kind it is. Paths written by Renew and ReportPhase must keep the endings tested here, or
// their records couldn't be replayed.
base::Result<control::ReplayAnswer> SupervisorRuntime::ReplaySend(const base::Context& ctx,
                                                                  const control::OutboxRecord& rec) {
  const std::string& path = rec.path;
  if (HasSuffix(path, "/lease/renew")) {
    control::LeaseRenewRequest req;
    if (auto st = control::Decode(rec.payload, req); !st) return base::Fail(st.error());
    control::LeaseRef ref{rec.command_id,  req.actor,      req.credential_generation, req.lease_id,
                          req.lease_epoch, req.release_id, req.release_digest};
    // The key stored in the payload is used again, so the resend carries the same idempotency key
    // as the first attempt.
    auto lease = control_->RenewLease(ctx, req.idempotency_key, ref);
    if (!lease) return RuntimeMutationStatus(base::Fail(lease.error()), true, "");
    auto body = control::Encode(*lease);
    // The renewal has already succeeded here, so a lease that can't be encoded gives an empty body
    // and not a failure.
    return RuntimeMutationStatus(base::Ok(), true, body ? *body : std::string());
  }
  if (HasSuffix(path, "/supervisor-progress")) {
    control::PhaseReport report;
    if (auto st = control::Decode(rec.payload, report); !st) return base::Fail(st.error());
    return RuntimeMutationStatus(control_->ReportPhase(ctx, report), true, "");
  }
  if (HasSuffix(path, "/result") || HasSuffix(path, "/reconcile")) {
    // Both endings carry a TerminalReport. The flag selects the call and is also passed to
    // RuntimeMutationStatus, so it is true for "/result" and false for "/reconcile".
    const bool result = HasSuffix(path, "/result");
    control::TerminalReport report;
    if (auto st = control::Decode(rec.payload, report); !st) return base::Fail(st.error());
    return RuntimeMutationStatus(
        result ? control_->ReportTerminal(ctx, report) : control_->ReconcileTerminal(ctx, report), result, "");
  }
  return base::Fail(base::NewError("unsupported supervisor outbox path"));
}

base::Status SupervisorRuntime::Replay(const base::Context& ctx) {
  return outbox_->Replay(
      ctx, [this](const base::Context& c, const control::OutboxRecord& rec) { return ReplaySend(c, rec); });
}

base::Result<std::vector<int64_t>> SupervisorRuntime::ReadyCommands() const {
  const std::string inbox = instance_root_ + "/handoff-inbox";
  DIR* dir = ::opendir(inbox.c_str());
  if (dir == nullptr) return base::Fail(base::PathError("open", inbox, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno tells them apart. It must be
  // zero beforehand, or an old value would look like a read failure.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  // Saved before closedir, which may change errno itself.
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return base::Fail(base::PathError("readdirent", inbox, read_errno));
  // Checked before any entry is examined, so an overfull inbox costs no further file calls.
  if (names.size() > kMaxInboxEntries) return base::Fail(base::NewError("handoff inbox bound exceeded"));
  // readdir gives no fixed order. Sorting makes the first bad entry reported the same from one
  // scan to the next.
  std::sort(names.begin(), names.end());

  std::vector<int64_t> ready;
  for (const std::string& name : names) {
    const std::string entry = inbox + "/" + name;
    struct stat st;
    // lstat doesn't follow links, so a symbolic link to a directory is refused along with plain
    // files.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(base::NewError("unsafe handoff inbox entry"));
    }
    int64_t id = 0;
    if (!ParseCommandID(name, &id)) return base::Fail(base::NewError("invalid handoff command directory"));
    const std::string marker = entry + "/handoff.ready";
    if (::lstat(marker.c_str(), &st) != 0) {
      // No marker yet means the set is still incomplete. The directory is skipped without error
      // and looked at again in the next scan.
      if (errno == ENOENT) continue;
      return base::Fail(base::NewError("unsafe handoff ready marker"));
    }
    // The marker must be a regular file with content: a link, an empty file or one over the limit
    // fails the scan.
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > kMaxReadyMarkerSize) {
      return base::Fail(base::NewError("unsafe handoff ready marker"));
    }
    const std::string part = marker + ".part";
    // While a .part file sits beside the marker, the command isn't ready and waits for a later
    // scan. Going on needs the specific answer that the file doesn't exist; other lstat failures
    // are errors.
    if (::lstat(part.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return base::Fail(base::PathError("lstat", part, errno));
    ready.push_back(id);
  }
  // The names were sorted as text, which puts "10" before "9". Run needs the ids in numeric order,
  // hence the second sort.
  std::sort(ready.begin(), ready.end());
  return ready;
}

// ----------------------------------------------------------- runtime step

base::Status SupervisorRuntime::RuntimeStep(const base::Context& ctx, int64_t id) {
  auto vp = supervisor_.resolver().ResolvePlan(ctx, id);
  if (!vp) return base::Fail(Wrapped("verify complete handoff set: ", vp.error()));
  const update::HandoffPlan& p = vp->plan;
  // A verified plan must also belong to this runtime: same command as the directory, same agent,
  // service, platform and channel. The supervisor's lease epoch follows directly on the child's,
  // so child epoch 4 requires 5 here.
  if (!update::ValidatePlan(p) || p.command_id != id || p.agent_id != config_.agent_id ||
      p.service_id != supervisor_.ServiceID() || p.supervisor_lease_epoch != p.child_lease_epoch + 1 ||
      p.to.os != config_.os || p.to.arch != config_.arch || p.to.channel != config_.channel) {
    return base::Fail(base::NewError("runtime handoff binding mismatch"));
  }
  // Heartbeat reads this from the Maintain thread during the step and reports the command as
  // running. Keeping the work in StepLocked means its early returns all pass through the reset to
  // 0 below.
  active_command_.store(id);
  auto st = StepLocked(ctx, id, *vp);
  active_command_.store(0);
  return st;
}

base::Status SupervisorRuntime::StepLocked(const base::Context& ctx, int64_t id, const VerifiedPlan& vp) {
  const update::HandoffPlan& p = vp.plan;
  Store& store = supervisor_.store();
  // A finished activation isn't run twice: after a restart or a failed report, what remains is to
  // converge on the recorded phase.
  if (auto latest = store.LatestTransition(id); latest && IsTerminalPhase(latest->phase)) {
    return ConvergeTerminal(ctx, latest->phase, p);
  }
  // The release being replaced must have exited before the new one is activated. A failure here
  // returns before any activation or rollback.
  if (auto st = supervisor_.processes().WaitHandoffExit(ctx, p.from); !st) {
    return base::Fail(Wrapped("child handoff exit verification failed: ", st.error()));
  }
  // Reported before the local activation starts, so if the report fails the step ends with nothing
  // activated.
  if (auto st = ReportPhase(ctx, kRemoteHandoffCommitted, kRemoteActivationIntent, p); !st) return st;

  base::Status activated = base::Ok();
  {
    auto [actx, cancel] = base::WithCancel(ctx);
    base::ResultSlot<base::Status> maintained;
    // Heartbeats and lease renewal run beside Activate, which may take longer than the lease
    // lasts. The task borrows locals by reference, which is sound because it is joined before the
    // block ends.
    std::jthread task([&, c = actx, cancel = cancel] {
      auto st = Maintain(c, p);
      // Losing the lease cancels the shared context, telling Activate to stop instead of going on
      // without one.
      if (!st) cancel();
      maintained.Set(st);
    });
    activated = supervisor_.Activate(actx, vp);
    cancel();
    // Waits on the background context because actx has just been cancelled and would end the wait
    // before the task's result arrived.
    auto m = maintained.Wait(base::Context::Background());
    task.join();
    // A maintenance failure counts even if Activate succeeded. If Activate failed as well, its own
    // error is kept.
    if (activated && m && !*m) activated = *m;
  }

  // The stored phase decides the outcome from here on, not the status alone: an activation
  // recorded as committed isn't rolled back because maintenance failed.
  auto latest = store.LatestTransition(id);
  if (!activated && (!latest || !IsTerminalPhase(latest->phase))) {
    (void)supervisor_.Rollback(ctx, activated.error(), vp);
    latest = store.LatestTransition(id);
  }
  if (latest && IsTerminalPhase(latest->phase)) {
    if (auto st = ConvergeTerminal(ctx, latest->phase, p); !st) return st;
    // The outcome has been reported by now, yet these two phases still count as failure, so the
    // command isn't marked as handled.
    if (latest->phase == kPhaseRollbackFailed || latest->phase == kPhaseBlocked) {
      return base::Fail(ErrBootstrapBlocked);
    }
    return base::Ok();
  }
  // Neither activation nor rollback left a terminal phase. The activation error, if there is one,
  // is joined so the cause isn't lost.
  std::vector<base::Error> errs;
  if (!activated) errs.push_back(activated.error());
  errs.push_back(base::NewError("local activation did not converge terminal"));
  return base::Fail(*base::Join(errs));
}

// ----------------------------------------------------------- maintain task

base::Status SupervisorRuntime::Maintain(const base::Context& ctx, const update::HandoffPlan& p) {
  (void)Heartbeat(ctx);
  CoalescingTicker beat(config_.heartbeat_interval);
  CoalescingTicker renewal(config_.lease_renew_interval);
  // Kept across failed attempts and cleared on success, so a retry after an unknown outcome
  // repeats the same renewal under the same key.
  std::optional<std::string> key;
  // Starts from the plan's expiry and moves forward alone: an answer with an earlier expiry
  // doesn't shorten it.
  base::Time known_expiry = p.lease_expires_at.time;
  for (;;) {
    // The renewal ticker is passed first, so it is tick 1 here and wins a tie with the heartbeat.
    const int tick = WaitTick(ctx, renewal, beat);
    if (tick == 0) return base::Ok();
    if (tick == 2) {
      (void)Heartbeat(ctx);
      continue;
    }
    if (!key) key = NextRenewKey(p);
    auto lease = Renew(ctx, *key, p);
    if (lease) {
      if (lease->lease_expires_at.present && lease->lease_expires_at.time > known_expiry) {
        known_expiry = lease->lease_expires_at.time;
      }
      key.reset();
      continue;
    }
    // A renewal cut short because StepLocked cancelled the context is a normal end, not a lost
    // lease.
    if (ctx.Done()) return base::Ok();
    base::Error e = control::NormalizeLeaseRenewError(lease.error());
    if (e.Is(control::ErrTransportUnknown)) {
      // Retries last as long as the lease. With renewals every 60 s and an expiry 150 s after the
      // start, failures at 60 s and 120 s go on, and one at 180 s returns ErrExpired.
      if (known_expiry > supervisor_.now()) continue;
      return base::Fail(control::ErrExpired);
    }
    return base::Fail(e);
  }
}

base::Status SupervisorRuntime::Heartbeat(const base::Context& ctx) {
  // Read afresh for each heartbeat, so the release reported follows the store as an activation
  // proceeds. If the manifest can't be read, no heartbeat is sent.
  auto m = supervisor_.store().CurrentManifest();
  if (!m) return base::Fail(m.error());
  SupervisorHeartbeat hb;
  hb.schema = std::string(control::kHeartbeatSchema);
  hb.actor = std::string(control::kActorSupervisor);
  hb.service_id = supervisor_.ServiceID();
  hb.credential_generation = config_.credential_generation;
  hb.credential_ack = SupervisorCredentialAck{"current", config_.credential_generation};
  hb.boot_nonce = config_.boot_nonce;
  hb.process_generation = config_.process_generation;
  hb.bootstrap_version = config_.bootstrap_version;
  hb.safe_update_capable = true;
  hb.drain_eligible = true;
  hb.active_release_id = m->active.release_id;
  hb.active_release_digest = m->active.target_digest;
  if (m->previous) {
    hb.previous_release_id = m->previous->release_id;
    hb.previous_release_digest = m->previous->target_digest;
  }
  // 0 means no step is in progress. The member then stays empty, which also makes update_state
  // "idle" below.
  if (int64_t active = active_command_.load(); active > 0) hb.active_command_id = active;
  hb.state_schema = m->active.state_write_version;
  hb.version = m->active.version;
  hb.channel = m->active.channel;
  hb.os = m->active.os;
  hb.arch = m->active.arch;
  hb.service_status = "running";
  hb.update_state = hb.active_command_id ? "running" : "idle";
  hb.capabilities = {{"supervisor_runtime", true}};
  return control_->Heartbeat(ctx, hb);
}

std::string SupervisorRuntime::NextRenewKey(const update::HandoffPlan& p) {
  // fetch_add returns the old value, so one is added to get this call's number. Command 42 at
  // epoch 7 with number 3 gives "supervisor:renew:42:7:3".
  const uint64_t s = renew_sequence_.fetch_add(1) + 1;
  return fmt::format("supervisor:renew:{}:{}:{}", p.command_id, p.supervisor_lease_epoch, s);
}

base::Result<control::Lease> SupervisorRuntime::Renew(const base::Context& ctx, const std::string& key,
                                                      const update::HandoffPlan& p) {
  // The values are positional and must follow LeaseRef's member order, as in ReplaySend. The epoch
  // is the supervisor's, not the child's.
  control::LeaseRef ref{p.command_id,
                        std::string(control::kActorSupervisor),
                        config_.credential_generation,
                        p.lease_id,
                        p.supervisor_lease_epoch,
                        p.to.release_id,
                        p.to.target_digest};
  control::Mutation m;
  m.command_id = p.command_id;
  m.method = "POST";
  m.path = fmt::format("/commands/{}/lease/renew", p.command_id);
  m.actor = std::string(control::kActorSupervisor);
  m.lease_id = p.lease_id;
  m.lease_epoch = p.supervisor_lease_epoch;
  m.execution_fence_id = p.execution_fence_id;
  m.idempotency_key = key;
  // The payload carries the key as well as the lease, because ReplaySend rebuilds the call from
  // the payload alone apart from the command id.
  auto payload = control::Encode(control::LeaseRenewRequest::From(ref, key));
  if (!payload) return base::Fail(payload.error());
  m.payload = *payload;

  control::Lease got;
  auto sender = [&]() -> base::Result<std::string> {
    auto lease = control_->RenewLease(ctx, key, ref);
    if (!lease) return base::Fail(lease.error());
    // A successful answer is accepted just for the same owner, lease id and epoch, and with an
    // expiry later than its issue time. Anything else counts as a stale lease, so Maintain can't
    // extend its known expiry from it.
    if (lease->lease_owner != control::kActorSupervisor || lease->lease_id != p.lease_id ||
        lease->lease_epoch != p.supervisor_lease_epoch || !lease->lease_expires_at.present ||
        !(lease->lease_expires_at.time > lease->lease_issued_at.time)) {
      return base::Fail(control::ErrStaleLease);
    }
    // Stored after the checks, so the caller gets the typed lease while the sender returns its
    // encoded form to SendDurable.
    got = *lease;
    return control::Encode(*lease);
  };
  if (auto st = SendDurable(true, sender, m); !st) return base::Fail(st.error());
  return got;
}

base::Status SupervisorRuntime::ReportPhase(const base::Context& ctx, std::string_view expected, std::string_view phase,
                                            const update::HandoffPlan& p) {
  auto manifest = supervisor_.store().CurrentManifest();
  if (!manifest) return base::Fail(manifest.error());
  // Built from the command and phase without a counter, so repeating a step reports the phase
  // under the same key. Renewals differ: a new one gets a new number.
  const std::string key = fmt::format("supervisor:phase:{}:{}", p.command_id, phase);
  control::PhaseReport r;
  r.command_id = p.command_id;
  r.actor = std::string(control::kActorSupervisor);
  r.credential_generation = config_.credential_generation;
  r.lease_id = p.lease_id;
  r.lease_epoch = p.supervisor_lease_epoch;
  r.expected_phase = std::string(expected);
  r.phase = std::string(phase);
  r.idempotency_key = key;
  r.execution_fence_id = p.execution_fence_id;
  r.release_id = p.to.release_id;
  r.release_digest = p.to.target_digest;
  // Taken from the manifest at the time of the call, so a report made before activation carries
  // the generation then current.
  r.activation_generation = static_cast<int64_t>(manifest->generation);
  r.evidence = nlohmann::ordered_json::object();
  r.evidence["local_phase"] = std::string(phase);

  control::Mutation m;
  m.command_id = p.command_id;
  m.method = "POST";
  // The ending "/supervisor-progress" is what ReplaySend recognises when it sends this record
  // again.
  m.path = fmt::format("/commands/{}/supervisor-progress", p.command_id);
  m.actor = std::string(control::kActorSupervisor);
  m.lease_id = p.lease_id;
  m.lease_epoch = p.supervisor_lease_epoch;
  m.execution_fence_id = p.execution_fence_id;
  m.idempotency_key = key;
  auto payload = control::Encode(r);
  if (!payload) return base::Fail(payload.error());
  m.payload = *payload;
  return SendDurable(
      true,
      [&]() -> base::Result<std::string> {
        // A phase report has no answer to keep, so success yields an empty body, just as in the
        // replay path.
        if (auto st = control_->ReportPhase(ctx, r); !st) return base::Fail(st.error());
        return std::string();
      },
      m);
}

}  // namespace agentx::bootstrap
