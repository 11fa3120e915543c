// Child probation: the launch context the supervisor writes to a started
// agent's standard input, the preparation steps run with the mutation lock
// closed, and the exchange on the probation socket (ready, activation, then
// health samples until the socket closes).
//
// Thread-safety: ReadyAndWaitActivate runs on the caller's task; the sample
// server it starts runs on a detached task that owns its connection and ends
// when the connection fails. The returned gate may be shared freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentx/control/wire.h"
#include "agentx/update/identity.h"
#include "agentx/update/ipc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::update {

inline constexpr std::string_view kProbationEnvelopeSchema = "welm-agent-probation/v1";
inline constexpr size_t kMaxProbationEnvelopeBytes = 65536;
inline constexpr std::chrono::minutes kMaxActivationWindow{15};
inline constexpr std::chrono::milliseconds kProbationDialInterval{25};

struct ProbationEnvelope {
  std::string schema;
  std::string agent_id;
  std::string service_id;
  std::string instance_root;
  std::string boot_nonce;
  std::string execution_fence_id;
  int64_t process_generation = 0;
  int64_t release_id = 0;
  std::string descriptor_digest;
  std::string child_digest;
  control::WireTime activation_deadline;
  control::ReleaseRef current;
  int64_t credential_generation = 0;
  std::string bootstrap_version;
  bool operator==(const ProbationEnvelope&) const = default;
};

// The canonical bytes of an envelope (the supervisor's writer, and tests).
base::Result<std::string> EncodeProbationEnvelope(const ProbationEnvelope& e);
// The binding rules, then the current release rules, against `now`.
base::Status ValidateProbationEnvelope(const ProbationEnvelope& e, std::string_view agent_id, base::Time now);

// The seven preparation steps, run in a fixed order by RunProbation.
class ProbationSteps {
 public:
  virtual ~ProbationSteps() = default;
  virtual base::Status CheckDatabaseReadOnly(const base::Context& ctx) = 0;
  virtual base::Status CheckGatewayReady(const base::Context& ctx) = 0;
  virtual base::Status LoadConfig(const base::Context& ctx) = 0;
  virtual base::Status LoadCursor(const base::Context& ctx) = 0;
  virtual base::Status LoadJournal(const base::Context& ctx) = 0;
  virtual base::Status LoadSecrets(const base::Context& ctx) = 0;
  virtual base::Status PrepareReportWorker(const base::Context& ctx) = 0;
};

// A stability sample and whether taking it worked (the values are sent
// even when it did not).
using ProbationSampler = std::function<std::pair<StabilitySample, base::Status>(const base::Context&)>;
using ProbationDial = std::function<base::Result<Conn>(const base::Context&, const std::string& path)>;

// Runs the steps with the gate's mutation lock closed before, between and
// after them.
base::Status RunProbation(const base::Context& ctx, const std::shared_ptr<ProbationGate>& gate, ProbationSteps* steps,
                          const IPCIdentity& identity);

struct ChildRuntimeContext {
  ProbationEnvelope envelope;
  IPCIdentity identity;  // with this process's own pid
  std::string socket_path;
  ProbationDial dial;  // DialBootstrapIPC unless replaced

  // Steps, ready, activation; then the sample server on the connection.
  // Returns the activated gate.
  base::Result<std::shared_ptr<ProbationGate>> ReadyAndWaitActivate(const base::Context& ctx, ProbationSteps* steps,
                                                                    ProbationSampler sampler) const;

 private:
  base::Result<Conn> DialUntilDeadline(const base::Context& ctx) const;
};

// Reads at most 65536 bytes of canonical envelope from `in` and builds the
// context for `agent_id`. Each failure has its own text (see the .cc).
base::Result<ChildRuntimeContext> LoadChildRuntimeContext(std::istream* in, std::string_view agent_id,
                                                          base::Time now = base::Now());

// The arguments after "run": none (nullopt, an unsupervised start) or
// exactly "--probation-envelope-stdin" (the context from `in`).
base::Result<std::optional<ChildRuntimeContext>> ParseProbationLaunch(const std::vector<std::string>& args,
                                                                      std::istream* in, std::string_view agent_id);

// Answers sample requests on `conn` until a read, a check or a write fails,
// then closes it. Exposed for tests; ReadyAndWaitActivate starts it.
void ServeSamples(const base::Context& ctx, std::shared_ptr<Conn> conn, IPCIdentity identity, ProbationSampler sampler);

}  // namespace agentx::update
