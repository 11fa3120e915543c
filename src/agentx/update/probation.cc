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

base::Error Plain(const char* text) { return base::NewError(text); }

ProbationWireMessage Message(std::string_view action, const IPCIdentity& id) {
  ProbationWireMessage m;
  m.Schema = std::string(kProbationIPCSchema);
  m.Action = std::string(action);
  m.Identity = id;
  return m;
}

base::Status Step(const base::Context& ctx, const std::shared_ptr<ProbationGate>& gate,
                  const std::function<base::Status()>& run) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto st = run(); !st) return st;
  if (gate->AllowsPolling() || gate->AllowsCustomerMutation() || gate->AllowsReportAck()) {
    return base::Fail(Plain("probation preparation opened mutation capability"));
  }
  return base::Ok();
}

// A system-clock instant as a steady-clock one.
base::Clock::time_point Steady(base::Time t) {
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(t - base::Now());
}

}  // namespace

base::Result<std::string> EncodeProbationEnvelope(const ProbationEnvelope& e) {
  auto cur = releaseRefJSON(e.Current);
  if (!cur) return cur;
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", e.Schema)
      .Field("agent_id", e.AgentID)
      .Field("service_id", e.ServiceID)
      .Field("instance_root", e.InstanceRoot)
      .Field("boot_nonce", e.BootNonce)
      .Field("execution_fence_id", e.ExecutionFenceID)
      .Field("process_generation", static_cast<long long>(e.ProcessGeneration))
      .Field("release_id", static_cast<long long>(e.ReleaseID))
      .Field("descriptor_digest", e.DescriptorDigest)
      .Field("child_digest", e.ChildDigest)
      .Field("activation_deadline", control::FormatWireTime(e.ActivationDeadline))
      .FieldRaw("current_release", *cur)
      .Field("credential_generation", static_cast<long long>(e.CredentialGeneration))
      .Field("bootstrap_version", e.BootstrapVersion)
      .EndObject();
  return finishCanonical(w);
}

base::Status validateProbationEnvelope(const ProbationEnvelope& e, std::string_view agent_id, base::Time now) {
  using control::IsDigest;
  using control::IsIdentifier;
  const auto& d = e.ActivationDeadline;
  const bool binding = e.Schema == kProbationEnvelopeSchema && e.AgentID == agent_id && IsIdentifier(e.AgentID) &&
                       IsIdentifier(e.ServiceID) && !e.InstanceRoot.empty() && e.InstanceRoot[0] == '/' &&
                       base::Clean(e.InstanceRoot) == e.InstanceRoot && IsDigest(e.BootNonce) &&
                       IsDigest(e.ExecutionFenceID) && e.ProcessGeneration > 0 && e.ReleaseID > 0 &&
                       IsDigest(e.DescriptorDigest) && IsDigest(e.ChildDigest) && d.present && d.time > now &&
                       d.time <= now + kMaxActivationWindow && e.CredentialGeneration > 0 &&
                       control::IsVersion(e.BootstrapVersion);
  if (!binding) return base::Fail(Plain("invalid probation context binding"));
  const auto& c = e.Current;
  if (!validateReleaseRef(c) || c.release_id != e.ReleaseID || c.descriptor_digest != e.DescriptorDigest ||
      c.child_digest != e.ChildDigest || c.os != "linux" || c.arch != "amd64") {
    return base::Fail(Plain("probation release binding mismatch"));
  }
  return base::Ok();
}

base::Result<ChildRuntimeContext> LoadChildRuntimeContext(std::istream* in, std::string_view agent_id, base::Time now) {
  if (!in || !control::IsIdentifier(agent_id)) return base::Fail(Plain("invalid probation context input"));
  std::string bytes(kMaxProbationEnvelopeBytes + 1, '\0');
  in->read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in->bad()) return base::Fail(Plain("invalid probation context size"));
  bytes.resize(static_cast<size_t>(in->gcount()));
  if (bytes.empty() || bytes.size() > kMaxProbationEnvelopeBytes) {
    return base::Fail(Plain("invalid probation context size"));
  }
  auto canon = release::Canonicalize(bytes);
  if (!canon || *canon != bytes) return base::Fail(Plain("probation context is not canonical"));
  using K = base::JSONKind;
  auto doc = decodeCanonicalObject(bytes, "ProbationEnvelope",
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
  if (!doc) return base::Fail(Plain("invalid probation context JSON"));
  ProbationEnvelope e;
  e.Schema = base::StringMember(*doc, "schema");
  e.AgentID = base::StringMember(*doc, "agent_id");
  e.ServiceID = base::StringMember(*doc, "service_id");
  e.InstanceRoot = base::StringMember(*doc, "instance_root");
  e.BootNonce = base::StringMember(*doc, "boot_nonce");
  e.ExecutionFenceID = base::StringMember(*doc, "execution_fence_id");
  e.ProcessGeneration = base::IntMember(*doc, "process_generation");
  e.ReleaseID = base::IntMember(*doc, "release_id");
  e.DescriptorDigest = base::StringMember(*doc, "descriptor_digest");
  e.ChildDigest = base::StringMember(*doc, "child_digest");
  e.CredentialGeneration = base::IntMember(*doc, "credential_generation");
  e.BootstrapVersion = base::StringMember(*doc, "bootstrap_version");
  auto deadline = timeMember(*doc, "activation_deadline");
  if (!deadline) return base::Fail(Plain("invalid probation context JSON"));
  e.ActivationDeadline = *deadline;
  if (const Json* cur = base::FindMember(*doc, "current_release")) {
    auto ref = releaseRefFromJSON(*cur);
    if (!ref) return base::Fail(Plain("invalid probation context JSON"));
    e.Current = *ref;
  }
  if (auto st = validateProbationEnvelope(e, agent_id, now); !st) return base::Fail(st.error());
  ChildRuntimeContext c;
  c.Identity =
      IPCIdentity{e.BootNonce,  static_cast<int64_t>(::getpid()), e.ProcessGeneration, e.ReleaseID, e.DescriptorDigest,
                  e.ChildDigest};
  auto path = probationTransportAddress(e.InstanceRoot, c.Identity);
  if (!path) return base::Fail(path.error());
  c.SocketPath = *path;
  c.Envelope = std::move(e);
  c.Dial = dialBootstrapIPC;
  return c;
}

base::Result<std::optional<ChildRuntimeContext>> parseProbationLaunch(const std::vector<std::string>& args,
                                                                      std::istream* in, std::string_view agent_id) {
  if (args.empty()) return std::optional<ChildRuntimeContext>();
  if (args.size() != 1 || args[0] != "--probation-envelope-stdin") {
    return base::Fail(Plain("invalid agent run arguments"));
  }
  if (!in) return base::Fail(Plain("probation launch input is not configured"));
  auto c = LoadChildRuntimeContext(in, agent_id);
  if (!c) return base::Fail(c.error());
  return std::optional<ChildRuntimeContext>(std::move(*c));
}

base::Status RunProbation(const base::Context& ctx, const std::shared_ptr<ProbationGate>& gate, ProbationSteps* steps,
                          const IPCIdentity& identity) {
  if (!gate || !steps) return base::Fail(Plain("probation is not configured"));
  if (!gate->identity().matches(identity)) return base::Fail(ErrProbationIdentityMismatch);
  if (gate->AllowsPolling() || gate->AllowsCustomerMutation() || gate->AllowsReportAck()) {
    return base::Fail(Plain("probation mutation lock is open"));
  }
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

base::Result<Conn> ChildRuntimeContext::dialUntilDeadline(const base::Context& ctx) const {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    base::Clock::time_point deadline = Steady(Envelope.ActivationDeadline.time);
    if (auto own = ctx.Deadline(); own && *own < deadline) deadline = *own;
    {
      auto [attempt, cancel] = base::WithDeadline(ctx, deadline);
      auto conn = Dial(attempt, SocketPath);
      cancel();
      if (conn) return conn;
    }
    if (base::Clock::now() >= deadline) return base::Fail(Plain("probation IPC deadline exceeded"));
    if (ctx.WaitFor(kProbationDialInterval)) {
      // The run bounds the context by this same deadline; its end then is the
      // dial running out of time, not a stop of the agent.
      const base::Error err = *ctx.Err();
      if (base::Is(err, base::ErrDeadlineExceeded()) && base::Clock::now() >= deadline) {
        return base::Fail(Plain("probation IPC deadline exceeded"));
      }
      return base::Fail(err);
    }
  }
}

base::Result<std::shared_ptr<ProbationGate>> ChildRuntimeContext::ReadyAndWaitActivate(const base::Context& ctx,
                                                                                       ProbationSteps* steps,
                                                                                       ProbationSampler sampler) const {
  if (!Dial || !steps || !sampler) return base::Fail(Plain("child probation runtime is not configured"));
  if (auto st = Identity.validate(); !st) return base::Fail(st.error());
  auto gate = std::make_shared<ProbationGate>(Identity);
  if (auto st = RunProbation(ctx, gate, steps, Identity); !st) return base::Fail(st.error());
  auto dialed = dialUntilDeadline(ctx);
  if (!dialed) return base::Fail(dialed.error());
  auto conn = std::make_shared<Conn>(std::move(*dialed));
  if (auto st = writeBootstrapIPCFrame(*conn, Message("ready", Identity)); !st) return base::Fail(st.error());
  ProbationWireMessage ack;
  if (!readBootstrapIPCFrame(*conn, ack) || !validProbationResponse("ready", ack, Identity)) {
    return base::Fail(Plain("invalid probation Ready acknowledgement"));
  }
  if (auto st = gate->Ready(Identity); !st) return base::Fail(st.error());
  // The supervisor decides when to activate; the wait has no limit of its
  // own and ends with the request or the connection.
  ProbationWireMessage req;
  if (!readBootstrapIPCFrame(*conn, req) || !validProbationRequest("activate", req, Identity)) {
    return base::Fail(Plain("invalid probation Activate request"));
  }
  if (auto st = gate->Activate(Identity); !st) return base::Fail(st.error());
  ProbationWireMessage answer = Message("activate", Identity);
  answer.OK = true;
  if (auto st = writeBootstrapIPCFrame(*conn, answer); !st) return base::Fail(st.error());
  std::thread(serveSamples, base::WithoutCancel(ctx), conn, Identity, std::move(sampler)).detach();
  return gate;
}

void serveSamples(const base::Context& ctx, std::shared_ptr<Conn> conn, IPCIdentity identity,
                  ProbationSampler sampler) {
  // The connection is closed when the server's context ends or the server
  // returns, whichever comes first.
  base::CancelCallback closer = ctx.OnDone([conn] { conn->Shutdown(); });
  for (;;) {
    ProbationWireMessage req;
    if (!readBootstrapIPCFrame(*conn, req) || !validProbationRequest("sample", req, identity)) break;
    auto [sample, st] = sampler(ctx);
    ProbationWireMessage answer = Message("sample", identity);
    answer.Sample = sample;
    answer.OK = st.has_value();
    if (!st) answer.ErrorCode = "sample_failed";
    if (!writeBootstrapIPCFrame(*conn, answer)) break;
  }
  closer.Reset();
  conn->Shutdown();
}

}  // namespace agentx::update
