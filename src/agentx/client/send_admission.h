// SendAdmission: which sends may start, and the registry through which each
// sender receives its acknowledgement.
//
// Owned by GWClient. Senders call Admit and Leave (any number at once); the
// receive task calls Resolve; whoever ends a session calls FailAll; the
// quiesce calls Close and Drain; a connect attempt calls Reopen.
// - Close shuts the admission and returns its generation (raised by each
//   close that finds it open, never lowered).
// - Drain(g) returns once every admitted send has left, with the bookkeeping
//   errors if any; it fails with "outbound generation 불일치" as soon as the
//   admission is reopened or closed under another generation.
// - Reopen opens it again and clears the count and the errors; only a
//   connect attempt calls it, so a drain never waits on a newer session.
// One lock, a leaf: nothing else is taken or called while it is held.
//
// SendSlot: one sender's wait. Its deadline starts at admission; when it
// passes before the frame is written the session's owner aborts the stream
// (a gateway that stopped reading must not hold a writer for ever), and once
// the frame is written the acknowledgement gets its full time from then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agentx/client/clock.h"
#include "agentx/client/frame_writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/spin_before_sleep.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::client {

class SendAdmission;

class SendSlot : public WriteListener {
 public:
  enum class End {
    kNone,
    kAck,            // ack() holds the gateway's answer
    kFailed,         // error(): the session ended with this cause
    kContextEnded,   // the session's context ended first
    kWriteFailed,    // the stream refused the frame
    kWriteTimedOut,  // the frame was still unwritten at the deadline
    kAckTimedOut,    // written, but no answer in time
  };
  struct Limits {
    Clock* clock = nullptr;
    std::chrono::nanoseconds write_timeout{};
    std::chrono::nanoseconds ack_timeout{};
  };
  SendSlot(uint64_t generation, Limits limits);

  // Refuses once the wait has ended: a sender told that its frame was never
  // written must be able to rely on that.
  bool OnWriteStarting() override;
  bool MayStart() override { return !ended_.load(std::memory_order_acquire); }
  void OnWritten(bool ok) override;
  void OnDropped() override;
  void Deliver(const kvel::v1::SendResponse& ack);
  void Fail(const base::Error& cause);
  void ContextEnded();
  // Ends the wait when its deadline has passed at `now`; true when that
  // leaves the frame unwritten (the caller must then abort the stream).
  bool CheckDeadline(TimePoint now);
  // The deadline of a wait still running; nothing once it has ended.
  std::optional<TimePoint> PendingDeadline();

  // Sleeps until the first outcome; whoever delivers it wakes this sender
  // alone. (Yielding first cost more switches than the sleeps it saved.)
  End Wait();
  // Instead of a waiting sender: `on_end` runs once with the outcome, on the
  // thread that settles it (the receive task, the deadline task, a frame
  // writer or whoever ends the session), with no lock held; at once on this
  // thread when the outcome is already in.
  void OnEnd(std::function<void(End)> on_end);
  // `on_left` runs once, as soon as the frame is no longer waiting to be
  // written: on the writing thread when the stream took it (under this
  // slot's lock, so that the outcome always comes after it: it must be
  // short and must not call the slot), or else just before the outcome is
  // delivered. Set it before the frame is submitted.
  void OnFrameLeft(std::function<void()> on_left);
  const kvel::v1::SendResponse& ack() const { return ack_; }
  const base::Error& error() const { return *error_; }
  // Whether the frame's write began; final once Wait has returned.
  bool WriteStarted();
  uint64_t generation() const { return generation_; }

 private:
  friend class SendAdmission;
  std::atomic<bool> registered_{true};  // cleared (under the registry's lock) when taken out

  // Wakes the waiter or runs the completion; end_ was just set, mu_ is free.
  void Ended();

  const uint64_t generation_;
  const Limits limits_;
  // Told when the deadline comes earlier than it was (see
  // SendAdmission::Watch); the admission outlives every wait still running.
  SendAdmission* owner_ = nullptr;
  std::function<void(End)> on_end_;  // guarded by mu_ until it runs
  std::function<void()> on_left_;    // guarded by mu_ until it runs
  std::mutex mu_;
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::condition_variable cv_;
  End end_ = End::kNone;
  std::atomic<bool> ended_{false};  // end_ is set; readable without mu_
  bool started_ = false;
  bool written_ = false;
  TimePoint deadline_;  // of the write until written, then of the answer
  kvel::v1::SendResponse ack_;
  std::optional<base::Error> error_;
};

class SendAdmission {
 public:
  SendAdmission() = default;
  SendAdmission(const SendAdmission&) = delete;
  SendAdmission& operator=(const SendAdmission&) = delete;

  // Admits one send and registers its slot under `source_seq`, before
  // anything is written so that no acknowledgement can precede its slot.
  base::Result<std::shared_ptr<SendSlot>> Admit(const std::string& source_seq, uint64_t generation,
                                                SendSlot::Limits limits);
  // Every admitted send leaves exactly once; its slot is unregistered if it
  // is still there.
  void Leave(const std::string& source_seq, const std::shared_ptr<SendSlot>& slot);

  // Hands an acknowledgement to its sender; false when nobody waits for it.
  bool Resolve(const kvel::v1::SendResponse& ack);
  // Fails every registered slot with `cause` and empties the registry.
  void FailAll(const base::Error& cause);
  // The context of session `generation` ended: its slots stop waiting.
  void ContextEnded(uint64_t generation);
  // Ends the waits of session `generation` whose deadline passed by `now`;
  // true when a frame was still unwritten then, so the session's stream is
  // stuck. Deadlines are checked on the session's own tick rather than by a
  // timer per send, which would put a shared lock on every send's path.
  bool CheckDeadlines(uint64_t generation, TimePoint now);
  // The earliest deadline among the running waits of session `generation`.
  std::optional<TimePoint> NextDeadline(uint64_t generation) const;
  // The deadline task's hold on the deadlines from its look at them
  // (NextDeadline) to the end of its sleep: a deadline set meanwhile that
  // falls before the wake-up (a new wait, or an answer limit shorter than
  // the write limit it replaces) brings the wake-up forward, so no wait ends
  // later than its own deadline. Unregisters itself when destroyed.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Sleeps until `when` (never before `not_before`), or until an earlier
    // deadline set since the watch began; true when `ctx` ended.
    bool SleepUntil(Clock& clock, const base::Context& ctx, TimePoint when, TimePoint not_before);

   private:
    friend class SendAdmission;
    struct State;
    Watch(SendAdmission* admission, std::shared_ptr<State> state);
    SendAdmission* const admission_;
    const std::shared_ptr<State> state_;
  };
  std::unique_ptr<Watch> WatchDeadlines();

  // Sleeps while session `generation` has no running wait, so that an idle
  // session's deadline task costs nothing; true once one is there, false when
  // `ctx` ends. Only an admission that finds the task asleep wakes it.
  bool WaitForWaits(const base::Context& ctx, uint64_t generation);

  uint64_t Close();
  base::Status Drain(const base::Context& ctx, uint64_t generation);
  void Reopen();

  int64_t Waiters() const;
  // Sends admitted and not yet left.
  int64_t Active() const;

 private:
  friend class SendSlot;
  // A running wait's deadline is now `deadline`: wakes a watch that sleeps
  // past it. DeadlineSetLocked with mu_ held.
  void DeadlineSet(TimePoint deadline);
  void DeadlineSetLocked(TimePoint deadline);

  // Takes a slot out of the registry; with mu_ held.
  std::shared_ptr<SendSlot> TakeLocked(std::unordered_map<std::string, std::shared_ptr<SendSlot>>::iterator it);

  mutable std::mutex mu_;
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::condition_variable changed_;
  std::unordered_map<std::string, std::shared_ptr<SendSlot>> slots_;
  // Written under mu_; read without it by Leave, so that a send whose slot
  // was already resolved leaves an open admission without taking the lock.
  std::atomic<bool> open_{true};
  std::atomic<int64_t> active_{0};
  uint64_t generation_ = 0;
  std::vector<base::Error> errs_;
  std::condition_variable armed_;  // a deadline task asleep in WaitForWaits
  bool parked_ = false;
  std::vector<std::shared_ptr<Watch::State>> watches_;
};

}  // namespace agentx::client
