/*
 * Checks and compares the identity of a probation child, and moves a gate through its two one-way
 * steps. Ready and Activate first match the caller's identity against the fixed one, then take the
 * exclusive lock to test and set a flag. The readers take a shared lock, and no code here clears a
 * flag.
 */
#include "agentx/update/identity.h"

#include <mutex>

#include "agentx/control/rules.h"

namespace agentx::update {
namespace {

// Length first, then every byte, so the time taken does not tell where two
// texts of one length differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff, which stays 0 only if every pair matches: 'a' against 'c'
  // leaves 0x02.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

base::Status IPCIdentity::Validate() const {
  if (!control::IsIdentifier(boot_nonce) || pid <= 0 || process_generation <= 0 || release_id <= 0 ||
      !control::IsDigest(descriptor_digest) || !control::IsDigest(child_digest)) {
    return base::Fail(base::NewError("invalid probation IPC identity"));
  }
  return base::Ok();
}

bool IPCIdentity::Matches(const IPCIdentity& o) const {
  bool same = pid == o.pid && process_generation == o.process_generation && release_id == o.release_id;
  // Every text is compared even after a difference was found.
  same &= ConstantTimeEqual(boot_nonce, o.boot_nonce);
  same &= ConstantTimeEqual(descriptor_digest, o.descriptor_digest);
  same &= ConstantTimeEqual(child_digest, o.child_digest);
  return same;
}

base::Status ProbationGate::Ready(const IPCIdentity& id) {
  if (!identity_.Matches(id)) return base::Fail(ErrProbationIdentityMismatch);
  std::unique_lock lk(mu_);
  if (ready_) return base::Fail(ErrProbationReadyConsumed);
  if (activated_) return base::Fail(ErrProbationActivationConsumed);
  ready_ = true;
  return base::Ok();
}

// Needs an accepted Ready first. ready_ stays set afterwards, so a late Ready is refused as
// consumed, and a second Activate fails at activated_.
base::Status ProbationGate::Activate(const IPCIdentity& id) {
  if (!identity_.Matches(id)) return base::Fail(ErrProbationIdentityMismatch);
  std::unique_lock lk(mu_);
  if (!ready_) return base::Fail(ErrProbationReadyRequired);
  if (activated_) return base::Fail(ErrProbationActivationConsumed);
  activated_ = true;
  return base::Ok();
}

bool ProbationGate::ReadyAccepted() const {
  std::shared_lock lk(mu_);
  return ready_;
}

bool ProbationGate::Activated() const {
  std::shared_lock lk(mu_);
  return activated_;
}

}  // namespace agentx::update
