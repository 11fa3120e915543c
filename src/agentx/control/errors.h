// Sentinel errors of the control module. Callers compare them by identity
// with base::Is, through any number of wraps.
#pragma once

#include "base/error.h"

namespace agentx::control {

// The claim call succeeded and there was nothing to claim.
inline const base::Error ErrNoClaim = base::Error::Sentinel("no claim");
// Our lease reference is outdated: answered 412, or found so locally.
inline const base::Error ErrStaleLease = base::Error::Sentinel("stale lease");
// Answered 409: the call clashes with what the peer already holds.
inline const base::Error ErrConflict = base::Error::Sentinel("conflict");
// Lease or command is over: answered 410, or found so locally.
inline const base::Error ErrExpired = base::Error::Sentinel("expired");
// A size bound was crossed; nothing beyond it was sent or kept.
inline const base::Error ErrBoundExceeded = base::Error::Sentinel("bound exceeded");
// No HTTP answer came back, so whether the call took effect is unknown.
inline const base::Error ErrTransportUnknown = base::Error::Sentinel("transport unknown");

// Outbox: a record identity or sequence came back with other content, or
// a file we meant to create was already there.
inline const base::Error ErrOutboxConflict = base::Error::Sentinel("control outbox conflict");
// Outbox: the directory holds something the outbox never writes.
inline const base::Error ErrOutboxCorrupt = base::Error::Sentinel("control outbox corrupt");

// "<sentinel text>: <detail>" with the sentinel kept for base::Is.
base::Error WrapSentinel(const base::Error& sentinel, std::string_view detail);

}  // namespace agentx::control
