// ReadyLease: proof that a fresh session was ready when it was taken, and a
// hold that keeps that session from starting, activating or ending until the
// lease is released (by Release or by going out of scope).
//
// While a lease is held:
// - a session end raised meanwhile (a failed send, the receive task seeing
//   the stream end, a keepalive failure) fails the waiting senders at once
//   but takes effect only when the last lease is released;
// - Connect, ConnectProbation, ActivateProbation, Close and CloseAndJoin wait
//   for the release, so the holder itself must not call them (it would wait
//   for itself). SendMessage, the gates, drains, Flush and every query may
//   be called.
// A lease is not bound to a thread; it must not outlive its client.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace agentx::client {

class ReadyLease {
 public:
  ReadyLease() = default;
  ReadyLease(std::function<void()> release, uint64_t generation)
      : release_(std::move(release)), generation_(generation) {}
  ReadyLease(ReadyLease&& o) noexcept : release_(std::exchange(o.release_, nullptr)), generation_(o.generation_) {}
  ReadyLease& operator=(ReadyLease&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, nullptr);
      generation_ = o.generation_;
    }
    return *this;
  }
  ReadyLease(const ReadyLease&) = delete;
  ReadyLease& operator=(const ReadyLease&) = delete;
  ~ReadyLease() { Release(); }

  // Idempotent.
  void Release() {
    if (auto fn = std::exchange(release_, nullptr)) fn();
  }
  bool held() const { return release_ != nullptr; }
  // The session generation that was ready when the lease was taken.
  uint64_t generation() const { return generation_; }

 private:
  std::function<void()> release_;
  uint64_t generation_ = 0;
};

}  // namespace agentx::client
