// The barriers a lossless quiesce drains, and what one quiesce yields.
//
// A Coordinator (coordinator.h) pauses and drains its barriers in a fixed
// order: every PollerBarrier (pollers first, then history archivers), the
// GatewayBarrier (the gateway client) and every MutationTracker (the
// customer-database handle). Implementations must be safe to call from the
// coordinator's thread while their own tasks run.
//
// Pause generations: BeginPause opens (or, when already paused, returns) a
// generation; WaitIdle, AcquireGeneration and ResumeGeneration act only for
// that generation, so a resume can never lift a pause that somebody else
// began afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace agentx::quiesce {

// Counters read from all barriers together; each barrier sets only its own
// fields, everything else stays zero or false.
struct Snapshot {
  int64_t poll_claims = 0;          // poll cycles, claimed-row recoveries, archive cycles running
  int64_t sends = 0;                // messages being written to the stream
  int64_t send_ack_waiters = 0;     // messages waiting for their send acknowledgement
  int64_t db_queued = 0;            // writes queued in write batchers
  int64_t db_in_flight = 0;         // writes executing (batchers and the database handle)
  int64_t db_transactions = 0;      // open write transactions (batchers and the database handle)
  int64_t reports_queued = 0;       // reports received, not yet taken by a worker
  int64_t reports_in_flight = 0;    // reports being applied
  int64_t report_acks_pending = 0;  // applied reports whose acknowledgement is not sent
  // Rows a process ending now would leave claimed without anyone to give
  // them back, or acknowledged sends whose sent record is not durable.
  int64_t claims_held = 0;
  bool stream_closed = false;
  bool workers_joined = false;
  bool journal_flushed = false;
  bool cursor_flushed = false;

  // "{PollClaims:0 Sends:0 ... CursorFlushed:true}" (the form of %+v);
  // "ClaimsHeld" is shown only when it is not zero.
  std::string String() const;
  // "quiesce 작업 잔존: ..." when a counter is not zero, else "quiesce
  // barrier 미완료: ..." when a flag is false, else no error.
  base::Status ValidateZero() const;

  bool operator==(const Snapshot&) const = default;
};

// A poller or a history archiver.
class PollerBarrier {
 public:
  virtual ~PollerBarrier() = default;
  // On success returns holding the barrier's pause lock (released by
  // ReleaseGeneration, on the same thread); fails when the barrier is not
  // paused under exactly `generation`.
  virtual base::Status AcquireGeneration(uint64_t generation) = 0;
  // Pauses (new generation) unless already paused; returns the current
  // pause generation.
  virtual uint64_t BeginPause(std::string_view reason) = 0;
  // Lifts the pause; called while AcquireGeneration's lock is held.
  virtual void CommitGeneration() = 0;
  // Makes buffered writes and the state journal durable.
  virtual base::Status Flush(const base::Context& ctx) = 0;
  virtual Snapshot QuiesceSnapshot() = 0;
  virtual void ReleaseGeneration() = 0;
  // AcquireGeneration + CommitGeneration + ReleaseGeneration.
  virtual base::Status ResumeGeneration(uint64_t generation) = 0;
  // Waits until no claim/cycle is running under pause `generation`.
  virtual base::Status WaitIdle(const base::Context& ctx, uint64_t generation) = 0;
};

// The gateway client.
class GatewayBarrier {
 public:
  virtual ~GatewayBarrier() = default;
  // On success returns holding the ready lease: a session newer than
  // `drained_generation` is connected with its report workers running.
  virtual base::Status AcquireReadyGeneration(uint64_t drained_generation) = 0;
  virtual base::Status CloseAndJoin(const base::Context& ctx) = 0;
  virtual uint64_t CloseReportReceiveGate() = 0;
  virtual uint64_t CloseSendAdmission() = 0;
  virtual base::Status DrainBeforeGate(const base::Context& ctx, uint64_t gate_generation) = 0;
  virtual base::Status DrainOutbound(const base::Context& ctx, uint64_t admission_generation) = 0;
  // Makes the result cursor durable.
  virtual base::Status Flush(const base::Context& ctx) = 0;
  virtual Snapshot QuiesceSnapshot() = 0;
  virtual void ReleaseReadyGeneration() = 0;
  virtual uint64_t StreamGeneration() = 0;
};

// The customer-database handle's own writes (outside the batchers).
class MutationTracker {
 public:
  virtual ~MutationTracker() = default;
  // Returns a recorded bookkeeping fault immediately; otherwise blocks until
  // the database handle has neither a write running nor a transaction open.
  virtual base::Status WaitWritesIdle(const base::Context& ctx) = 0;
  virtual std::optional<base::Error> WriteInvariantError() = 0;
  // (writes in flight, open write transactions)
  virtual std::pair<int64_t, int64_t> WriteSnapshot() = 0;
};

class Coordinator;

// The result of one quiesce, accepted for resume only by the coordinator
// that issued it, and only once. Shared between the caller and the
// lifecycle that holds it; the coordinator marks it consumed under its own
// operation, so it needs no lock of its own.
class Ticket {
 public:
  Ticket(const Coordinator* owner, std::vector<uint64_t> barrier_generations, uint64_t drained_stream_generation,
         Snapshot snapshot)
      : owner_(owner),
        barrier_generations_(std::move(barrier_generations)),
        drained_stream_generation_(drained_stream_generation),
        snapshot_(snapshot) {}

  const Coordinator* owner() const { return owner_; }
  const std::vector<uint64_t>& barrier_generations() const { return barrier_generations_; }
  uint64_t DrainedStreamGeneration() const { return drained_stream_generation_; }
  quiesce::Snapshot Snapshot() const { return snapshot_; }
  bool consumed() const { return consumed_; }
  base::Status ValidateZero() const { return snapshot_.ValidateZero(); }

 private:
  friend class Coordinator;
  const Coordinator* owner_;
  std::vector<uint64_t> barrier_generations_;
  uint64_t drained_stream_generation_;
  quiesce::Snapshot snapshot_;
  bool consumed_ = false;
};

using TicketPtr = std::shared_ptr<Ticket>;

// Null-safe readers of a ticket: zero values, or "quiesce ticket 없음".
quiesce::Snapshot TicketSnapshot(const TicketPtr& t);
uint64_t TicketDrainedStreamGeneration(const TicketPtr& t);
base::Status TicketValidateZero(const TicketPtr& t);

}  // namespace agentx::quiesce
