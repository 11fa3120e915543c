// Sentinel errors of the supervisor. Callers compare them by identity with
// base::Is, through any number of wraps and joins.
#pragma once

#include "base/error.h"

namespace agentx::bootstrap {

// The supervisor refuses activations and new handoffs until it restarts.
inline const base::Error ErrBootstrapBlocked = base::Error::Sentinel("bootstrap blocked");
// A write contradicts what the activation store or a receipt already holds.
inline const base::Error ErrBootstrapStateConflict = base::Error::Sentinel("bootstrap state conflict");
// What lies under bootstrap-state cannot be read as a valid store.
inline const base::Error ErrBootstrapStateCorrupt = base::Error::Sentinel("bootstrap state corrupt");
// Recovery found an activation that must be undone.
inline const base::Error ErrBootstrapRollbackRequired = base::Error::Sentinel("bootstrap rollback required");
// A candidate did not stay healthy through its window.
inline const base::Error ErrCandidateStabilizationFailed =
    base::Error::Sentinel("candidate stabilization failed; rollback required");

// "<sentinel>: <cause>" matching both the sentinel and the cause.
inline base::Error Corrupt(const base::Error& cause) {
  return base::Error::WithCauses(ErrBootstrapStateCorrupt.Message() + ": " + cause.Message(),
                                 {ErrBootstrapStateCorrupt, cause});
}
inline base::Error Corrupt(std::string_view cause) { return Corrupt(base::NewError(std::string(cause))); }

}  // namespace agentx::bootstrap
