// Sentinel errors of the control module. Callers compare them by identity
// with base::Is, through any number of wraps.
#pragma once

#include "base/error.h"

namespace agentx::control {

// The claim call succeeded and there was nothing to claim.
inline const base::Error ErrNoClaim = base::Error::Sentinel("no claim");
// The lease reference is no longer current (HTTP 412 or a local check).
inline const base::Error ErrStaleLease = base::Error::Sentinel("stale lease");
// The control plane refused the call as conflicting (HTTP 409).
inline const base::Error ErrConflict = base::Error::Sentinel("conflict");
// The lease or the command ran out (HTTP 410 or a local check).
inline const base::Error ErrExpired = base::Error::Sentinel("expired");
// A size bound was crossed; nothing beyond it was sent or kept.
inline const base::Error ErrBoundExceeded = base::Error::Sentinel("bound exceeded");
// No HTTP answer arrived: the control plane may or may not have acted.
inline const base::Error ErrTransportUnknown = base::Error::Sentinel("transport unknown");

// Outbox: an identity or sequence reused with other content, or a file that
// should be new already exists.
inline const base::Error ErrOutboxConflict = base::Error::Sentinel("control outbox conflict");
// Outbox: the directory holds something the outbox never writes.
inline const base::Error ErrOutboxCorrupt = base::Error::Sentinel("control outbox corrupt");

// "<sentinel text>: <detail>" with the sentinel kept for base::Is.
base::Error WrapSentinel(const base::Error& sentinel, std::string_view detail);

}  // namespace agentx::control
