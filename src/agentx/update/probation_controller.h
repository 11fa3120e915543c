// The supervisor's end of the probation socket ("welm-agent-probation-ipc/
// v1"). For each started child WaitReady binds the socket of that child's
// identity, takes the child's one connection (the socket is removed right
// after), accepts its ready request and keeps the connection as the
// child's session; Activate and Sample then exchange one request and one
// answer each on it.
//
// Every read is bounded: the ready request by the ready deadline, and each
// later answer by the caller's context and kProbationExchangeBound. A child
// that stops answering fails its exchange like a wrong answer would; its
// connection is shut down then, so later exchanges fail at once.
//
// Thread-safety: all methods may be called from any thread. The
// controller's mutex guards only the session map and is never held during
// socket work. A per-child lock makes each request-and-answer pair run
// alone on that child's connection.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentx/update/identity.h"
#include "agentx/update/ipc_listener.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::update {

inline constexpr std::chrono::seconds kProbationExchangeBound{10};

// What the process manager asks of the probation socket.
class ProbationControl {
 public:
  virtual ~ProbationControl() = default;
  virtual base::Status Activate(const base::Context& ctx, const IPCIdentity& identity) = 0;
  virtual base::Result<StabilitySample> Sample(const base::Context& ctx, const IPCIdentity& identity) = 0;
  virtual base::Status WaitReady(const base::Context& ctx, const IPCIdentity& identity, base::Time deadline) = 0;
};

struct ProbationControllerConfig {
  std::string instance_root;  // the instance directory, absolute and clean
  uint32_t allowed_uid = 0;
  uint32_t allowed_gid = 0;
  std::string allowed_sid;  // not read on Linux
};

class ProbationController : public ProbationControl {
 public:
  base::Status Activate(const base::Context& ctx, const IPCIdentity& identity) override;
  base::Result<StabilitySample> Sample(const base::Context& ctx, const IPCIdentity& identity) override;
  base::Status WaitReady(const base::Context& ctx, const IPCIdentity& identity, base::Time deadline) override;

  // Tests: another listener, and a shorter exchange bound.
  void SetListenerFactory(IPCListenerFactory f) { factory_ = std::move(f); }
  void SetExchangeBound(std::chrono::nanoseconds d) { exchange_bound_ = d; }

 private:
  friend base::Result<std::unique_ptr<ProbationController>> NewProbationController(const ProbationControllerConfig&);
  explicit ProbationController(ProbationControllerConfig c) : config_(std::move(c)) {}

  struct Session {
    explicit Session(const IPCIdentity& id, Conn c) : gate(id), conn(std::move(c)) {}
    std::mutex mu;
    ProbationGate gate;
    Conn conn;
  };
  std::shared_ptr<Session> SessionFor(const IPCIdentity& identity);
  // One request written and one answer read on the session's connection.
  base::Result<ProbationWireMessage> Exchange(const base::Context& ctx, Session& s, std::string_view action,
                                              const IPCIdentity& identity);

  const ProbationControllerConfig config_;
  IPCListenerFactory factory_ = NewBootstrapIPCListener;
  std::chrono::nanoseconds exchange_bound_ = kProbationExchangeBound;
  std::mutex mu_;
  std::map<IPCIdentity, std::shared_ptr<Session>> sessions_;
};

// "invalid probation controller root", "probation child UID must be
// non-root". Binds nothing.
base::Result<std::unique_ptr<ProbationController>> NewProbationController(const ProbationControllerConfig& config);

// The probation message of `action` for `identity` as a request (all
// samples false, "ok" absent).
ProbationWireMessage ProbationRequest(std::string_view action, const IPCIdentity& identity);

}  // namespace agentx::update
