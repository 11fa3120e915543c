// Session: the gateway session and its generations, behind one lock.
//
// It holds what one connect attempt publishes and the session it becomes:
// the generation counter, the state, the attempt's context, its transport
// and FrameWriter, the task groups and their done notifications, the
// disconnect signal, the session flags, what Ready announced, and the ready
// leases. GWClient drives it: each method is one step of an attempt or of
// ending, taken whole under the lock, so a caller never sees half of one.
//
// Every attempt gets a new generation. Steps carry the generation they
// belong to and do nothing once it is stale.
//
// Lease holds (AcquireLease .. ReleaseLease) keep the session as it is:
// BeginAttempt, Activate, MarkDisconnected and Detach wait until no lease is
// held; End records a request made meanwhile and ReleaseLease hands it back
// to be carried out.
//
// Lock order: this lock comes first; `under_lock` callbacks of BeginAttempt
// and the starter of Establish/Activate run with it held and may take the
// SendAdmission's, the ReportPipeline's and the CursorKeeper's locks (never
// the reverse).
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentx/client/background_tasks.h"
#include "agentx/client/conn_state.h"
#include "agentx/client/frame_writer.h"
#include "agentx/client/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace agentx::client {

// What a starting session's tasks need; given to the starter under the lock.
struct SessionRun {
  base::Context ctx;
  std::shared_ptr<FrameWriter> writer;
  uint64_t generation = 0;
  base::TaskGroup* report_wg = nullptr;
  base::TaskGroup* stream_wg = nullptr;
  std::shared_ptr<base::Event> go;  // set once the state is connected
};
using SessionStarter = std::function<void(const SessionRun&)>;

// What a session leaves behind when it is taken off the client.
struct DetachedSession {
  base::CancelFunc cancel;
  std::shared_ptr<Transport> conn;
  std::shared_ptr<base::TaskGroup> report_wg, stream_wg;
  std::shared_ptr<base::Event> done;
};

// The session a sender may write on.
struct SendTarget {
  std::shared_ptr<FrameWriter> writer;
  uint64_t generation = 0;
};

class Session {
 public:
  explicit Session(std::shared_ptr<BackgroundTasks> background);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ConnState State() const { return static_cast<ConnState>(state_.load()); }
  uint64_t Generation() const { return generation_.load(); }
  bool StreamClosed() const { return stream_closed_.load(); }
  bool WorkersJoined() const { return workers_joined_.load(); }
  bool ReportWorkersReady() const { return report_workers_ready_.load(); }
  bool SenderIdentityRequired() const { return sender_identity_required_.load(); }
  std::string SenderIdentityColumn() const;
  std::shared_ptr<base::Signal> DisconnectSignal() const;

  // --- Connect attempt ---
  // Starts attempt G (returned): new generation, context and disconnect
  // signal, flags and announcements cleared, state connecting.
  // `under_lock(G)` reopens the gates.
  uint64_t BeginAttempt(const base::Context& actx, base::CancelFunc cancel,
                        const std::function<void(uint64_t)>& under_lock);
  bool AttemptActive(uint64_t g, const base::Context& actx) const;
  // Publishes the attempt's connection (writer null) or its open stream.
  bool Publish(uint64_t g, const base::Context& actx, std::shared_ptr<Transport> t,
               std::shared_ptr<FrameWriter> writer);
  // Runs `fn` with the stream task group while attempt g still owns `t`.
  bool WhileOwned(uint64_t g, const base::Context& actx, const Transport* t,
                  const std::function<void(base::TaskGroup&)>& fn);
  // What Ready announced about sender identity.
  struct Announcement {
    bool required_per_message = false;
    std::string column;  // trimmed
  };
  // Finishes a handshake: records the announcement, then probation or a
  // connected session started by `start`. False when the attempt is no
  // longer active.
  bool Establish(uint64_t g, const base::Context& actx, const Transport* t, const Announcement& ready, bool probation,
                 const SessionStarter& start);
  // Ends a failed attempt if it is still the current one (no signal).
  void FailAttempt(uint64_t g, const base::Context& actx, const std::shared_ptr<Transport>& t);
  base::Status Activate(const SessionStarter& start);

  // --- Ending ---
  struct End {
    enum Kind { kStale, kDeferred, kEnded } kind = kStale;
    ConnState prev = ConnState::kDisconnected;
    base::CancelFunc cancel;
    std::shared_ptr<base::Signal> signal;
  };
  // Ends generation g (state disconnected), or records the request while a
  // lease is held.
  End EndGeneration(uint64_t g, const base::Error& cause);
  void MarkDisconnected();
  DetachedSession Detach();
  void MarkStreamClosed();
  void MarkJoined() { workers_joined_.store(true); }
  void KeepRetiring(std::shared_ptr<base::Event> done);
  std::shared_ptr<base::Event> Retiring() const;
  void ForgetRetiring(const std::shared_ptr<base::Event>& done);

  // --- Senders and the ready lease ---
  // The connected session, or nothing. A sender writes only through the
  // writer it gets here, so it can never reach another session's stream.
  std::optional<SendTarget> Target() const;
  // True (holding a lease) when a session newer than g is connected with its
  // workers running.
  bool AcquireLease(uint64_t g, uint64_t* current);
  // Drops one hold; a session end requested meanwhile comes back.
  std::optional<std::pair<uint64_t, base::Error>> ReleaseLease();

 private:
  bool AttemptActiveLocked(uint64_t g, const base::Context& actx) const;
  void StartLocked(const SessionRun& run, const SessionStarter& start);
  void WaitNoLeaseLocked(std::unique_lock<std::mutex>& lk) {
    lease_released_.wait(lk, [&] { return leases_ == 0; });
  }
  void SetState(ConnState s) { state_.store(static_cast<int32_t>(s)); }

  const std::shared_ptr<BackgroundTasks> background_;

  std::atomic<int32_t> state_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stream_closed_{true}, workers_joined_{true}, report_workers_ready_{false};
  std::atomic<bool> sender_identity_required_{false};

  mutable std::mutex mu_;
  std::condition_variable lease_released_;
  uint64_t attempt_ = 0;  // generation of the attempt in progress, 0 when none
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Transport> conn_;
  bool stream_open_ = false;
  std::shared_ptr<FrameWriter> writer_;
  std::shared_ptr<base::TaskGroup> report_wg_, stream_wg_;
  std::shared_ptr<base::Event> done_, retiring_;
  std::shared_ptr<base::Signal> disconnect_;
  std::string sender_identity_column_;
  int leases_ = 0;
  std::optional<std::pair<uint64_t, base::Error>> deferred_end_;
};

}  // namespace agentx::client
