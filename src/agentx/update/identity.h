// The identity of one started child on its probation socket, and the
// once-only ready/activation latch bound to it.
//
// Both programs use these: the child latches its own gate while it passes
// probation, the supervisor keeps one gate per child it started. Polling,
// customer writes and report acknowledgements are allowed only once the gate
// is activated.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"

namespace agentx::update {

struct IPCIdentity {
  std::string boot_nonce;
  int64_t pid = 0;
  int64_t process_generation = 0;
  int64_t release_id = 0;
  std::string descriptor_digest;
  std::string child_digest;

  // "invalid probation IPC identity" unless every field is well formed.
  base::Status Validate() const;
  // All six fields equal; the texts are compared without an early exit.
  bool Matches(const IPCIdentity& other) const;
  // Field-wise, so an identity can key a map.
  bool operator==(const IPCIdentity&) const = default;
  auto operator<=>(const IPCIdentity&) const = default;
};

// What a child reports about its health when the supervisor samples it.
struct StabilitySample {
  bool process_alive = false;
  bool gateway_ready = false;
  bool heartbeat_ack = false;
  bool operator==(const StabilitySample&) const = default;
};

inline const base::Error ErrProbationIdentityMismatch = base::Error::Sentinel("probation IPC identity mismatch");
inline const base::Error ErrProbationReadyConsumed = base::Error::Sentinel("probation IPC ready already consumed");
inline const base::Error ErrProbationActivationConsumed =
    base::Error::Sentinel("probation IPC activation already consumed");
inline const base::Error ErrProbationReadyRequired =
    base::Error::Sentinel("probation IPC ready is required before activation");

// created -> ready -> activated, each step at most once. The identity is
// fixed at creation. Thread-safe: a reader-writer lock guards the flags.
class ProbationGate {
 public:
  explicit ProbationGate(IPCIdentity identity) : identity_(std::move(identity)) {}
  ProbationGate(const ProbationGate&) = delete;
  ProbationGate& operator=(const ProbationGate&) = delete;

  const IPCIdentity& identity() const { return identity_; }

  base::Status Ready(const IPCIdentity& id);
  base::Status Activate(const IPCIdentity& id);
  bool ReadyAccepted() const;
  bool Activated() const;
  // The mutation lock: each answers Activated().
  bool AllowsPolling() const { return Activated(); }
  bool AllowsCustomerMutation() const { return Activated(); }
  bool AllowsReportAck() const { return Activated(); }

 private:
  const IPCIdentity identity_;
  mutable std::shared_mutex mu_;
  bool ready_ = false;
  bool activated_ = false;
};

}  // namespace agentx::update
