// The supervisor's end of the local sockets: the root-owned runtime
// directory "/run/welm-agent" and a listening unix socket in it that only
// the child account may use.
//
// A listener binds its socket at construction, gives the socket file to the
// child's user and group with mode 0600, and accepts only peers whose
// SO_PEERCRED user id is the child's; any other peer (root included) is
// closed without a word and accepting goes on. Accept sleeps until a peer
// connects or its context ends (an eventfd signalled by the context), so an
// idle listener costs no CPU.
//
// Thread-safety: Accept is called by one thread at a time; Close may be
// called once, from the thread that owns the listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agentx/update/ipc.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::update {

class IPCListener {
 public:
  virtual ~IPCListener() = default;
  // The next connection of the allowed user; the context's error once it
  // ended.
  virtual base::Result<Conn> Accept(const base::Context& ctx) = 0;
  // Closes the socket and removes its file (absent is no failure).
  virtual base::Status Close() = 0;
};

// Makes sure the runtime directory exists as a real directory owned by
// root with mode exactly 0711.
base::Status EnsureLinuxIPCRuntimeRoot();

// The listener for `path`, which must lie directly in the runtime
// directory. A socket left at `path` by an earlier run is replaced; a link
// or any other file there is refused ("unsafe existing bootstrap IPC
// endpoint").
base::Result<std::unique_ptr<IPCListener>> NewBootstrapIPCListener(const std::string& path, uint32_t allowed_uid,
                                                                   uint32_t allowed_gid);

using IPCListenerFactory = std::function<base::Result<std::unique_ptr<IPCListener>>(
    const std::string& path, uint32_t allowed_uid, uint32_t allowed_gid)>;

// Closes `conn` (shutdown) when `ctx` ends or `bound` passes, whichever
// comes first, for as long as the guard lives: a peer that stops talking
// cannot hold a reader for longer than that.
class ExchangeDeadline {
 public:
  ExchangeDeadline(const base::Context& ctx, std::chrono::nanoseconds bound, Conn& conn);
  ~ExchangeDeadline();
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  // True when the bound (not the caller's context) ended the exchange.
  bool Expired() const;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelCallback callback_;
  base::Context parent_;
};

}  // namespace agentx::update
