// The typed client of the control plane's safe-update API, for one
// credential (actor "child" with the agent's child token, or "supervisor"
// with its own).
//
// The client only speaks: it never retries and records nothing; the outbox,
// the lease runner and the executor decide what to repeat. Every call checks
// its record before anything is sent; request bodies above 65536 bytes are
// refused unsent (ErrBoundExceeded). A call that got no HTTP answer fails
// wrapping ErrTransportUnknown (the control plane may have acted); 409, 410
// and 412 are ErrConflict, ErrExpired and ErrStaleLease; redirects are never
// followed. The token goes only into the "X-Agent-Token" header: error texts
// show it as "***".
//
// Thread-safety: immutable after construction; share it between tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agentx/control/hashing_writer.h"
#include "agentx/control/http_transport.h"
#include "agentx/control/wire.h"
#include "agentx/release/descriptor.h"
#include "agentx/release/trust_policy.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::control {

inline constexpr size_t kMaxRequestBodyBytes = 65536;
inline constexpr size_t kMaxAnswerBodyBytes = 65536;
inline constexpr size_t kMaxErrorBodyBytes = 16384;
inline constexpr size_t kMaxErrorDetailRunes = 300;
inline constexpr int64_t kMaxArtifactBytes = 272629760;  // 260 MiB
inline constexpr std::chrono::seconds kDefaultRequestTimeout{5};
inline constexpr std::chrono::minutes kDefaultArtifactTimeout{15};

// What the update executor needs of the control plane.
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  virtual base::Result<Claim> ClaimUpdate(const base::Context& ctx, const ClaimRequest& request) = 0;
  virtual base::Result<Lease> RenewLease(const base::Context& ctx, const LeaseRef& ref, std::string_view key) = 0;
  virtual base::Result<DescriptorBundle> FetchDescriptor(const base::Context& ctx, const LeaseRef& ref,
                                                         const release::TrustPolicy& policy) = 0;
  virtual base::Result<ArtifactReceipt> DownloadArtifact(const base::Context& ctx, const LeaseRef& ref,
                                                         const release::ReleaseDescriptor& descriptor,
                                                         ByteWriter& out) = 0;
  virtual base::Status ReportPhase(const base::Context& ctx, const PhaseReport& report) = 0;
  virtual base::Result<HandoffReceipt> CommitHandoff(const base::Context& ctx, const HandoffRequest& request) = 0;
  virtual base::Result<HandoffReceipt> GetHandoffStatus(const base::Context& ctx, const HandoffRef& ref) = 0;
  virtual base::Status ReportTerminal(const base::Context& ctx, const TerminalReport& report) = 0;
};

class UpdateClient : public UpdateControl {
 public:
  base::Result<RuntimeHeartbeatAck> PostHeartbeat(const base::Context& ctx, const RuntimeHeartbeatRequest& request);
  base::Result<CredentialAck> AcknowledgeCredential(const base::Context& ctx, const CredentialAckRequest& request);
  base::Result<Claim> ClaimUpdate(const base::Context& ctx, const ClaimRequest& request) override;
  base::Result<Lease> RenewLease(const base::Context& ctx, const LeaseRef& ref, std::string_view key) override;
  base::Result<DescriptorBundle> FetchDescriptor(const base::Context& ctx, const LeaseRef& ref,
                                                 const release::TrustPolicy& policy) override;
  base::Result<ArtifactReceipt> DownloadArtifact(const base::Context& ctx, const LeaseRef& ref,
                                                 const release::ReleaseDescriptor& descriptor,
                                                 ByteWriter& out) override;
  base::Status ReportPhase(const base::Context& ctx, const PhaseReport& report) override;
  base::Result<HandoffReceipt> CommitHandoff(const base::Context& ctx, const HandoffRequest& request) override;
  base::Result<HandoffReceipt> GetHandoffStatus(const base::Context& ctx, const HandoffRef& ref) override;
  base::Status ReportTerminal(const base::Context& ctx, const TerminalReport& report) override;
  base::Status ReconcileTerminal(const base::Context& ctx, const TerminalReport& report);

  const std::string& AgentID() const { return agent_id_; }
  int64_t MaxArtifactBytes() const { return max_artifact_bytes_; }

  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

 private:
  friend base::Result<std::shared_ptr<UpdateClient>> NewUpdateClientWithConfig(std::string_view, std::string_view,
                                                                               std::string_view, std::string_view,
                                                                               std::string_view,
                                                                               std::chrono::nanoseconds,
                                                                               std::chrono::nanoseconds, int64_t);
  UpdateClient(HttpEndpoint endpoint, std::string agent_id, std::string token,
               std::chrono::milliseconds request_timeout, std::chrono::milliseconds artifact_timeout,
               int64_t max_artifact_bytes);

  // Sends one call and returns the answer body (read only when `want_body`).
  // `accepted`, when given, is set once the answer's status says the call
  // took effect (2xx), whatever happens to the body after that.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method, const std::string& path,
                                 const HeaderList& extra, const std::string* body, bool want_body,
                                 bool* accepted = nullptr);
  base::Result<std::string> PostJSON(const base::Context& ctx, const std::string& path, const HeaderList& extra,
                                     const base::Result<std::string>& body, bool want_body, bool* accepted = nullptr);
  base::Status StatusError(long status, const std::string& detail) const;
  base::Status SendTerminal(const base::Context& ctx, const TerminalReport& report, std::string_view which);
  HeaderList BaseHeaders() const;

  std::unique_ptr<HttpTransport> http_;  // shared by both time-outs
  const std::string agent_id_;
  const std::string token_;
  const std::chrono::milliseconds request_timeout_;
  const std::chrono::milliseconds artifact_timeout_;
  const int64_t max_artifact_bytes_;
};

// Checks the settings and builds the client. `base_url` must be https with
// a host and no user information, query or fragment. With `ca_file` only the
// certificates of that PEM file are trusted. `tls_server_name` (or, when
// empty, the URL's host) is the name the server certificate must carry.
// Time-outs of 0 or less and an artifact bound outside 1..260 MiB take the
// defaults.
base::Result<std::shared_ptr<UpdateClient>> NewUpdateClientWithConfig(
    std::string_view base_url, std::string_view agent_id, std::string_view token, std::string_view ca_file,
    std::string_view tls_server_name, std::chrono::nanoseconds request_timeout,
    std::chrono::nanoseconds artifact_timeout, int64_t max_artifact_bytes);

// Collapses white space, masks `token` as "***" and cuts to 300 characters
// followed by "…".
std::string SanitizeErrorDetail(std::string_view body, std::string_view token);

}  // namespace agentx::control
