/*
 * Runs the supervisor's half of the exchange with started children. WaitReady builds a session
 * from one accepted connection and a fresh gate, and stores it under the child's identity only
 * once the ready answer has been written. Activate and Sample find it through SessionFor and talk
 * through Exchange, one pair of frames at a time. The session's gate keeps the order Ready,
 * Activate, Sample, and moves on only after the child's message has passed its check. Nothing here
 * erases a session, so an identity can complete WaitReady once per controller.
 */
#include "agentx/update/probation_controller.h"

#include "base/path.h"

namespace agentx::update {
namespace {

base::Error ProbationControllerPlain(std::string_view text) { return base::NewError(std::string(text)); }

}  // namespace

ProbationWireMessage ProbationRequest(std::string_view action, const IPCIdentity& identity) {
  ProbationWireMessage m;
  m.schema = std::string(kProbationIPCSchema);
  m.action = std::string(action);
  m.identity = identity;
  return m;
}

base::Result<std::unique_ptr<ProbationController>> NewProbationController(const ProbationControllerConfig& c) {
  // The empty test comes first because the next one reads the first character. The root must
  // already be in cleaned form: "/srv/a/" cleans to "/srv/a", differs and is refused.
  if (c.instance_root.empty() || c.instance_root[0] != '/' || base::Clean(c.instance_root) != c.instance_root) {
    return base::Fail(ProbationControllerPlain("invalid probation controller root"));
  }
  if (c.allowed_uid == 0) return base::Fail(ProbationControllerPlain("probation child UID must be non-root"));
  return std::unique_ptr<ProbationController>(new ProbationController(c));
}

base::Status ProbationController::WaitReady(const base::Context& ctx, const IPCIdentity& identity,
                                            base::Time deadline) {
  if (!factory_ || !identity.Validate() || !(deadline > base::Now())) {
    return base::Fail(ProbationControllerPlain("invalid probation Ready binding"));
  }
  {
    // An early refusal, so that an identity with a session binds no second socket. The lock is
    // dropped before the socket work, which can last until the deadline.
    std::lock_guard lock(mu_);
    if (sessions_.count(identity)) return base::Fail(ErrProbationReadyConsumed);
  }
  auto path = ProbationTransportAddress(config_.instance_root, identity);
  if (!path) return base::Fail(path.error());
  auto listener = factory_(*path, config_.allowed_uid, config_.allowed_gid);
  if (!listener) return base::Fail(listener.error());

  // The socket lives only while this call waits, and takes one connection.
  auto [until, cancel] = base::WithTimeout(ctx, deadline - base::Now());
  auto conn = (*listener)->Accept(until);
  auto closed = (*listener)->Close();
  if (!conn) {
    cancel();
    return base::Fail(conn.error());
  }
  if (!closed) return base::Fail(closed.error());

  auto session = std::make_shared<Session>(identity, std::move(*conn));
  ProbationWireMessage ready;
  {
    // The ready request must come before the deadline.
    ExchangeDeadline bound(until, exchange_bound_, session->conn);
    auto st = ReadBootstrapIPCFrame(session->conn, ready);
    if (!st || !ValidProbationRequest("ready", ready, identity)) {
      cancel();
      return base::Fail(ProbationControllerPlain("invalid probation Ready request"));
    }
  }
  cancel();
  if (auto st = session->gate.Ready(identity); !st) return st;
  // The answer is the request form with ok set. Its write is bounded by the caller's context,
  // since the ready deadline covers only the child's request.
  ProbationWireMessage answer = ProbationRequest("ready", identity);
  answer.ok = true;
  {
    ExchangeDeadline bound(ctx, exchange_bound_, session->conn);
    if (auto st = WriteBootstrapIPCFrame(session->conn, answer); !st) return st;
  }
  // Two callers with the same identity can both pass the first check while neither has a session,
  // so the map is checked again under the lock that inserts.
  std::lock_guard lock(mu_);
  if (sessions_.count(identity)) return base::Fail(ErrProbationReadyConsumed);
  sessions_.emplace(identity, std::move(session));
  return base::Ok();
}

std::shared_ptr<ProbationController::Session> ProbationController::SessionFor(const IPCIdentity& identity) {
  if (!identity.Validate()) return nullptr;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(identity);
    if (it == sessions_.end()) return nullptr;
    s = it->second;
  }
  if (!s->gate.identity().Matches(identity)) return nullptr;
  return s;
}

// Callers hold s.mu; without it two threads could take each other's answers. A read that fails
// because the bound ran out gets its own text, while other failures pass through.
base::Result<ProbationWireMessage> ProbationController::Exchange(const base::Context& ctx, Session& s,
                                                                 std::string_view action, const IPCIdentity& identity) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  ExchangeDeadline bound(ctx, exchange_bound_, s.conn);
  if (auto st = WriteBootstrapIPCFrame(s.conn, ProbationRequest(action, identity)); !st) {
    return base::Fail(st.error());
  }
  ProbationWireMessage answer;
  if (auto st = ReadBootstrapIPCFrame(s.conn, answer); !st) {
    if (bound.Expired()) return base::Fail(base::Errorf("probation IPC {} answer timed out", action));
    return base::Fail(st.error());
  }
  return answer;
}

base::Status ProbationController::Activate(const base::Context& ctx, const IPCIdentity& identity) {
  auto s = SessionFor(identity);
  if (!s) return base::Fail(ErrProbationIdentityMismatch);
  std::lock_guard lock(s->mu);
  // Checked under the session lock, so of two concurrent calls the second sees the first one's
  // result and sends nothing if it succeeded.
  if (s->gate.Activated()) return base::Fail(ErrProbationActivationConsumed);
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto answer = Exchange(ctx, *s, "activate", identity);
  if (!answer) {
    // The caller's own end is reported as such; anything the child did
    // (a refused write to a child that is gone included) is a missing
    // acknowledgement.
    if (ctx.Err()) return base::Fail(*ctx.Err());
    return base::Fail(ProbationControllerPlain("invalid probation Activate acknowledgement"));
  }
  if (!ValidProbationResponse("activate", *answer, identity)) {
    return base::Fail(ProbationControllerPlain("invalid probation Activate acknowledgement"));
  }
  // The supervisor's gate opens last, after the child has acknowledged; a failed exchange leaves
  // it closed and Sample keeps refusing.
  return s->gate.Activate(identity);
}

base::Result<StabilitySample> ProbationController::Sample(const base::Context& ctx, const IPCIdentity& identity) {
  auto s = SessionFor(identity);
  if (!s) return base::Fail(ErrProbationIdentityMismatch);
  std::lock_guard lock(s->mu);
  if (!s->gate.Activated()) return base::Fail(ErrProbationReadyRequired);
  auto answer = Exchange(ctx, *s, "sample", identity);
  if (!answer) return base::Fail(answer.error());
  if (!ValidProbationResponse("sample", *answer, identity))
    return base::Fail(ProbationControllerPlain("invalid probation health sample"));
  return answer->sample;
}

}  // namespace agentx::update
