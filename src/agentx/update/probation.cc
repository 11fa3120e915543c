/*
 * Runs the child's side of probation, in which a newly started agent proves itself to its
 * supervisor before it may do real work. The envelope read from standard input is checked and
 * turned into a runtime context holding the identity and socket path. ReadyAndWaitActivate then
 * runs the preparation steps behind a closed gate, dials the supervisor, exchanges ready and
 * activate messages, and hands the opened gate to the caller. From then on a detached thread
 * answers sample requests on the same connection. Each message carries the identity, and a
 * mismatch ends the exchange.
 */
#include "agentx/update/probation.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include "agentx/control/rules.h"
#include "agentx/release/canonical_json.h"
#include "agentx/update/plan.h"
#include "agentx/update/strict_json.h"
#include "base/path.h"

namespace agentx::update {
namespace {

base::Error ProbationPlain(const char* text) { return base::NewError(text); }

// Starts a message with schema, action and identity. The remaining fields keep their defaults, so
// a caller that sends a positive answer has to set ok itself.
ProbationWireMessage Message(std::string_view action, const IPCIdentity& id) {
  ProbationWireMessage m;
  m.schema = std::string(kProbationIPCSchema);
  m.action = std::string(action);
  m.identity = id;
  return m;
}

// Runs one preparation step between two checks: the context must still be live before it, and the
// gate must still be closed after it. A step that succeeds but leaves any of the three permissions
// open fails the probation.
base::Status Step(const base::Context& ctx, const std::shared_ptr<ProbationGate>& gate,
                  const std::function<base::Status()>& run) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto st = run(); !st) return st;
  if (gate->AllowsPolling() || gate->AllowsCustomerMutation() || gate->AllowsReportAck()) {
    return base::Fail(ProbationPlain("probation preparation opened mutation capability"));
  }
  return base::Ok();
}

// A system-clock instant as a steady-clock one.
base::Clock::time_point Steady(base::Time t) {
  // Carries over the remaining time, not the instant: a deadline 10 s ahead on the system clock
  // becomes steady now + 10 s, and a past one gives a past point. The result is fixed once
  // computed and doesn't follow later system clock changes.
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(t - base::Now());
}

}  // namespace

// Doesn't validate the envelope; that happens on reading. The bytes go through FinishCanonical
// because LoadChildRuntimeContext accepts only input that equals its own canonical form.
base::Result<std::string> EncodeProbationEnvelope(const ProbationEnvelope& e) {
  auto cur = ReleaseRefJSON(e.current);
  if (!cur) return cur;
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", e.schema)
      .Field("agent_id", e.agent_id)
      .Field("service_id", e.service_id)
      .Field("instance_root", e.instance_root)
      .Field("boot_nonce", e.boot_nonce)
      .Field("execution_fence_id", e.execution_fence_id)
      .Field("process_generation", static_cast<long long>(e.process_generation))
      .Field("release_id", static_cast<long long>(e.release_id))
      .Field("descriptor_digest", e.descriptor_digest)
      .Field("child_digest", e.child_digest)
      .Field("activation_deadline", control::FormatWireTime(e.activation_deadline))
      .FieldRaw("current_release", *cur)
      .Field("credential_generation", static_cast<long long>(e.credential_generation))
      .Field("bootstrap_version", e.bootstrap_version)
      .EndObject();
  return FinishCanonical(w);
}

// Checks the envelope's own fields first and then their agreement with the embedded release, with
// one error text for each group. The time is a parameter, so the deadline is judged against a
// single instant.
base::Status ValidateProbationEnvelope(const ProbationEnvelope& e, std::string_view agent_id, base::Time now) {
  using control::IsDigest;
  using control::IsIdentifier;
  const auto& d = e.activation_deadline;
  // The root must be absolute and already in clean form, so a path such as "/srv/../x" is refused.
  // The emptiness test has to precede the index. The deadline must lie after now and at most
  // kMaxActivationWindow ahead: equal to now fails, exactly at the window's end passes.
  const bool binding = e.schema == kProbationEnvelopeSchema && e.agent_id == agent_id && IsIdentifier(e.agent_id) &&
                       IsIdentifier(e.service_id) && !e.instance_root.empty() && e.instance_root[0] == '/' &&
                       base::Clean(e.instance_root) == e.instance_root && IsDigest(e.boot_nonce) &&
                       IsDigest(e.execution_fence_id) && e.process_generation > 0 && e.release_id > 0 &&
                       IsDigest(e.descriptor_digest) && IsDigest(e.child_digest) && d.present && d.time > now &&
                       d.time <= now + kMaxActivationWindow && e.credential_generation > 0 &&
                       control::IsVersion(e.bootstrap_version);
  if (!binding) return base::Fail(ProbationPlain("invalid probation context binding"));
  const auto& c = e.current;
  // Release id and both digests appear in the envelope and again in the release reference, and
  // must agree. The platform is checked once more because ValidateReleaseRef also accepts windows.
  if (!ValidateReleaseRef(c) || c.release_id != e.release_id || c.descriptor_digest != e.descriptor_digest ||
      c.child_digest != e.child_digest || c.os != "linux" || c.arch != "amd64") {
    return base::Fail(ProbationPlain("probation release binding mismatch"));
  }
  return base::Ok();
}

// Goes from raw bytes to a usable context in a fixed order: size, canonical form, member kinds,
// values, and only then the socket path built from the checked root. It must run in the child
// process itself, since it records the caller's process id.
base::Result<ChildRuntimeContext> LoadChildRuntimeContext(std::istream* in, std::string_view agent_id, base::Time now) {
  if (!in || !control::IsIdentifier(agent_id)) return base::Fail(ProbationPlain("invalid probation context input"));
  // One byte more than the bound tells a full-size envelope from an oversized one without reading
  // the rest: longer input fills the buffer and fails the size check. The read returns only when
  // the buffer is full or the input ends, so the sender has to close its end.
  std::string bytes(kMaxProbationEnvelopeBytes + 1, '\0');
  in->read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read sets the eof and fail bits, which is the normal case here; only bad means a real
  // input error. gcount then gives the true length.
  if (in->bad()) return base::Fail(ProbationPlain("invalid probation context size"));
  bytes.resize(static_cast<size_t>(in->gcount()));
  if (bytes.empty() || bytes.size() > kMaxProbationEnvelopeBytes) {
    return base::Fail(ProbationPlain("invalid probation context size"));
  }
  auto canon = release::Canonicalize(bytes);
  // Comparing with the re-encoded form refuses extra spaces or another member order, even where
  // the values would be the same.
  if (!canon || *canon != bytes) return base::Fail(ProbationPlain("probation context is not canonical"));
  using K = base::JSONKind;
  auto doc = DecodeCanonicalObject(bytes, "ProbationEnvelope",
                                   {{"schema", K::kString},
                                    {"agent_id", K::kString},
                                    {"service_id", K::kString},
                                    {"instance_root", K::kString},
                                    {"boot_nonce", K::kString},
                                    {"execution_fence_id", K::kString},
                                    {"process_generation", K::kInt},
                                    {"release_id", K::kInt},
                                    {"descriptor_digest", K::kString},
                                    {"child_digest", K::kString},
                                    {"activation_deadline", K::kString},
                                    {"current_release", K::kObject},
                                    {"credential_generation", K::kInt},
                                    {"bootstrap_version", K::kString}});
  if (!doc) return base::Fail(ProbationPlain("invalid probation context JSON"));
  ProbationEnvelope e;
  e.schema = base::StringMember(*doc, "schema");
  e.agent_id = base::StringMember(*doc, "agent_id");
  e.service_id = base::StringMember(*doc, "service_id");
  e.instance_root = base::StringMember(*doc, "instance_root");
  e.boot_nonce = base::StringMember(*doc, "boot_nonce");
  e.execution_fence_id = base::StringMember(*doc, "execution_fence_id");
  e.process_generation = base::IntMember(*doc, "process_generation");
  e.release_id = base::IntMember(*doc, "release_id");
  e.descriptor_digest = base::StringMember(*doc, "descriptor_digest");
  e.child_digest = base::StringMember(*doc, "child_digest");
  e.credential_generation = base::IntMember(*doc, "credential_generation");
  e.bootstrap_version = base::StringMember(*doc, "bootstrap_version");
  auto deadline = TimeMember(*doc, "activation_deadline");
  if (!deadline) return base::Fail(ProbationPlain("invalid probation context JSON"));
  e.activation_deadline = *deadline;
  if (const Json* cur = base::FindMember(*doc, "current_release")) {
    auto ref = ReleaseRefFromJSON(*cur);
    if (!ref) return base::Fail(ProbationPlain("invalid probation context JSON"));
    e.current = *ref;
  }
  if (auto st = ValidateProbationEnvelope(e, agent_id, now); !st) return base::Fail(st.error());
  ChildRuntimeContext c;
  // The process id comes from the running process and not from the envelope; the other parts are
  // copied from the validated envelope. Messages on the socket are matched against this
  // combination.
  c.identity = IPCIdentity{e.boot_nonce,         static_cast<int64_t>(::getpid()),
                           e.process_generation, e.release_id,
                           e.descriptor_digest,  e.child_digest};
  auto path = ProbationTransportAddress(e.instance_root, c.identity);
  if (!path) return base::Fail(path.error());
  c.socket_path = *path;
  // The move comes after the last use of e, because the identity and the path above still read
  // from it.
  c.envelope = std::move(e);
  c.dial = DialBootstrapIPC;
  return c;
}

// Three outcomes: no arguments give success with an empty optional, meaning an ordinary run; the
// single probation flag gives a loaded context; anything else, including the flag with further
// arguments, is an error. Callers must test both the result and the optional.
base::Result<std::optional<ChildRuntimeContext>> ParseProbationLaunch(const std::vector<std::string>& args,
                                                                      std::istream* in, std::string_view agent_id) {
  if (args.empty()) return std::optional<ChildRuntimeContext>();
  if (args.size() != 1 || args[0] != "--probation-envelope-stdin") {
    return base::Fail(ProbationPlain("invalid agent run arguments"));
  }
  if (!in) return base::Fail(ProbationPlain("probation launch input is not configured"));
  auto c = LoadChildRuntimeContext(in, agent_id);
  if (!c) return base::Fail(c.error());
  return std::optional<ChildRuntimeContext>(std::move(*c));
}

// Runs the preparation steps in order and stops at the first failure. The gate must belong to this
// identity and be closed at the start; Step then checks it again after each one, so preparation
// can't finish with a permission open.
base::Status RunProbation(const base::Context& ctx, const std::shared_ptr<ProbationGate>& gate, ProbationSteps* steps,
                          const IPCIdentity& identity) {
  if (!gate || !steps) return base::Fail(ProbationPlain("probation is not configured"));
  if (!gate->identity().Matches(identity)) return base::Fail(ErrProbationIdentityMismatch);
  if (gate->AllowsPolling() || gate->AllowsCustomerMutation() || gate->AllowsReportAck()) {
    return base::Fail(ProbationPlain("probation mutation lock is open"));
  }
  // The table fixes the order: local state is loaded first, then the database and gateway are
  // checked, and the report worker comes last. The lambdas capture by reference and are used only
  // within this call.
  const std::function<base::Status()> order[] = {
      [&] { return steps->LoadConfig(ctx); },
      [&] { return steps->LoadSecrets(ctx); },
      [&] { return steps->LoadJournal(ctx); },
      [&] { return steps->LoadCursor(ctx); },
      [&] { return steps->CheckDatabaseReadOnly(ctx); },
      [&] { return steps->CheckGatewayReady(ctx); },
      [&] { return steps->PrepareReportWorker(ctx); },
  };
  for (const auto& run : order) {
    if (auto st = Step(ctx, gate, run); !st) return st;
  }
  return base::Ok();
}

// Retries the dial until it connects, the context ends or the activation deadline passes. The
// supervisor may not be listening yet, so a failed attempt is not an error in itself, and its
// cause is dropped.
base::Result<Conn> ChildRuntimeContext::DialUntilDeadline(const base::Context& ctx) const {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Computed anew in each round, so a system clock change between attempts moves the deadline
    // too. The context's own deadline wins when it is earlier.
    base::Clock::time_point deadline = Steady(envelope.activation_deadline.time);
    if (auto own = ctx.Deadline(); own && *own < deadline) deadline = *own;
    {
      auto [attempt, cancel] = base::WithDeadline(ctx, deadline);
      auto conn = dial(attempt, socket_path);
      cancel();
      if (conn) return conn;
    }
    // Checked before the pause, so an attempt that used up the remaining time reports the deadline
    // at once instead of waiting another interval.
    if (base::Clock::now() >= deadline) return base::Fail(ProbationPlain("probation IPC deadline exceeded"));
    // A true result means the context ended during the pause, so its error is present and can be
    // read.
    if (ctx.WaitFor(kProbationDialInterval)) {
      // The run bounds the context by this same deadline; its end then is the
      // dial running out of time, not a stop of the agent.
      const base::Error err = *ctx.Err();
      if (base::Is(err, base::ErrDeadlineExceeded()) && base::Clock::now() >= deadline) {
        return base::Fail(ProbationPlain("probation IPC deadline exceeded"));
      }
      return base::Fail(err);
    }
  }
}

// Returns the gate only after the complete exchange: prepare, connect, send ready, get the
// acknowledgement, receive activate, answer it. On any failure before that the caller gets an
// error and no gate.
base::Result<std::shared_ptr<ProbationGate>> ChildRuntimeContext::ReadyAndWaitActivate(const base::Context& ctx,
                                                                                       ProbationSteps* steps,
                                                                                       ProbationSampler sampler) const {
  if (!dial || !steps || !sampler) return base::Fail(ProbationPlain("child probation runtime is not configured"));
  if (auto st = identity.Validate(); !st) return base::Fail(st.error());
  auto gate = std::make_shared<ProbationGate>(identity);
  if (auto st = RunProbation(ctx, gate, steps, identity); !st) return base::Fail(st.error());
  auto dialed = DialUntilDeadline(ctx);
  if (!dialed) return base::Fail(dialed.error());
  // Shared ownership, because the sampling thread and its close callback go on using the
  // connection after this function returns.
  auto conn = std::make_shared<Conn>(std::move(*dialed));
  if (auto st = WriteBootstrapIPCFrame(*conn, Message("ready", identity)); !st) return base::Fail(st.error());
  ProbationWireMessage ack;
  if (!ReadBootstrapIPCFrame(*conn, ack) || !ValidProbationResponse("ready", ack, identity)) {
    return base::Fail(ProbationPlain("invalid probation Ready acknowledgement"));
  }
  // The local gate moves to ready only once the supervisor has acknowledged it, so the two sides
  // don't disagree about the state.
  if (auto st = gate->Ready(identity); !st) return base::Fail(st.error());
  // The supervisor decides when to activate; the wait has no limit of its
  // own and ends with the request or the connection.
  ProbationWireMessage req;
  if (!ReadBootstrapIPCFrame(*conn, req) || !ValidProbationRequest("activate", req, identity)) {
    return base::Fail(ProbationPlain("invalid probation Activate request"));
  }
  // The gate is activated before the answer goes out, so ok is never sent for an activation that
  // failed. If the write then fails, the activated gate is not handed to the caller.
  if (auto st = gate->Activate(identity); !st) return base::Fail(st.error());
  ProbationWireMessage answer = Message("activate", identity);
  answer.ok = true;
  if (auto st = WriteBootstrapIPCFrame(*conn, answer); !st) return base::Fail(st.error());
  // The thread keeps its own copies of the arguments, so nothing refers to this stack frame.
  // WithoutCancel lets sampling outlive the cancellation of the startup context.
  std::thread(ServeSamples, base::WithoutCancel(ctx), conn, identity, std::move(sampler)).detach();
  return gate;
}

void ServeSamples(const base::Context& ctx, std::shared_ptr<Conn> conn, IPCIdentity identity,
                  ProbationSampler sampler) {
  // The connection is closed when the server's context ends or the server
  // returns, whichever comes first.
  base::CancelCallback closer = ctx.OnDone([conn] { conn->Shutdown(); });
  for (;;) {
    ProbationWireMessage req;
    // A closed connection, a wrong action or a foreign identity ends the loop without an answer.
    if (!ReadBootstrapIPCFrame(*conn, req) || !ValidProbationRequest("sample", req, identity)) break;
    auto [sample, st] = sampler(ctx);
    ProbationWireMessage answer = Message("sample", identity);
    answer.sample = sample;
    // A failed sample is still answered, with ok false and a fixed error code, and the loop goes
    // on; only a failed read, an invalid request or a failed write ends it.
    answer.ok = st.has_value();
    if (!st) answer.error_code = "sample_failed";
    if (!WriteBootstrapIPCFrame(*conn, answer)) break;
  }
  // The callback holds its own reference to the connection; it is released before the final
  // shutdown, which covers the exits where the context never ended.
  closer.Reset();
  conn->Shutdown();
}

}  // namespace agentx::update
