// A scriptable in-process messaging gateway for tests: a gRPC server of
// kvel.v1.KvelGateway on 127.0.0.1 with a port chosen by the OS.
//
// Each Connect stream is a session (numbered from 1 in arrival order). The
// fake answers the first Auth as told by the auth policy, acknowledges every
// `send` as told by the ack policy, answers pings unless told not to, and
// records every frame it receives. Tests push reports (or any frame) to the
// newest live session, drop it with a chosen status, or stall it.
//
// Threading: every method is thread-safe and may be called from any thread,
// including from inside a policy callback. Policy callbacks run on the
// fake's serving threads without any lock of the fake held; they must not block for
// long, and must not call Stop(). Stop() (also run by the destructor) ends
// every session, shuts the server down and joins everything; after it, the
// record accessors still work.
//
// The fake keeps the gRPC library initialised for the rest of the process:
// tearing it down when the last server or channel goes away can wait ~10 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/error.h"
#include "kvel/v1/kvel.pb.h"

namespace testcerts {
struct TestPki;
}

namespace fakegateway {

using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kDefaultWait = std::chrono::seconds(10);

enum class Security {
  kPlaintext,
  kTls,        // server certificate only
  kMutualTls,  // a client certificate signed by client_ca_pem is required
};

struct Options {
  Security security = Security::kPlaintext;
  std::string server_cert_pem;  // kTls, kMutualTls
  std::string server_key_pem;   // kTls, kMutualTls
  std::string client_ca_pem;    // kMutualTls: roots that verify client certificates
  // MMS frames carry whole files; gRPC's 4 MiB default would end the stream.
  int max_receive_message_bytes = 32 << 20;
  // Keep every frame, message and report acknowledgement received, for the
  // record accessors (Frames, Sends, ReportAcks). A long-lived fake (the
  // gateway program of the benchmark) turns this off and keeps only counts;
  // Auths are kept either way.
  bool keep_records = true;
  // Drop a replay report once the client has acknowledged it, as a real
  // gateway may; by default every one is kept and replayed after each Ready
  // whose cursor lies below it.
  bool forget_acknowledged_reports = false;
  // Threads serving the streams, each with a completion queue of its own; a
  // session stays on one of them. A process that serves one busy stream at a
  // time does best with one: threads polling for the same connection hand
  // its frames to each other.
  int serving_threads = 2;
};

// Options serving TLS (or mutual TLS) with the server certificate of `pki`;
// mutual TLS trusts `pki`'s CA for client certificates.
Options TlsOptions(const testcerts::TestPki& pki, bool mutual);

// How the fake answers the first Auth of a session.
struct AuthReply {
  enum class Kind {
    kReady,   // send `ready`
    kRefuse,  // end the stream with `status`
    kSilent,  // answer nothing (the client's Ready wait runs out)
    kFrame,   // send `frame` instead of a Ready (e.g. a pong or a report)
  };
  Kind kind = Kind::kReady;
  kvel::v1::Ready ready;
  grpc::Status status;
  kvel::v1::ServerFrame frame;

  // A Ready as given; a server_time_unix of 0 is replaced by the current time.
  static AuthReply Ready(kvel::v1::Ready ready = {});
  // Ready announcing the sender-identity requirement.
  static AuthReply ReadyWithSenderIdentity(bool required_per_message, std::string column);
  static AuthReply Refuse(grpc::Status status);
  static AuthReply Silent();
  static AuthReply Frame(kvel::v1::ServerFrame frame);
};
using AuthPolicy = std::function<AuthReply(const kvel::v1::Auth&)>;

// How the fake answers one `send`.
struct AckDecision {
  enum class Kind {
    kRespond,     // send `response` as send_ack
    kSilent,      // answer nothing (the client's ack wait runs out)
    kDropStream,  // end the session's stream with `status`
  };
  Kind kind = Kind::kRespond;
  kvel::v1::SendResponse response;
  // When true, an empty response.source_seq takes the message's source_seq
  // and an empty response.trace_id gets a fake trace id "gw-<n>".
  bool fill_ids = true;
  grpc::Status status;

  // result_code 0.
  static AckDecision Accept();
  // A refusal with the gateway's error code (empty error_code: a refusal
  // without a code).
  static AckDecision Refuse(int32_t result_code, std::string error_code, std::string message, bool retryable);
  // Refuse(4001, error_code, message, false).
  static AckDecision PermanentRefusal(std::string error_code = "E_REJECTED", std::string message = "rejected");
  // Refuse(5001, error_code, message, true).
  static AckDecision RetryableRefusal(std::string error_code = "E_BUSY", std::string message = "busy");
  // `response` exactly as given (no id filling): acks for other source_seqs,
  // empty source_seq and the like.
  static AckDecision Respond(kvel::v1::SendResponse response);
  static AckDecision Silent();
  static AckDecision DropStream(grpc::Status status);
};
using AckPolicy = std::function<AckDecision(const kvel::v1::CanonicalMessage&)>;

// One frame received from a client, with the session it came on.
struct ReceivedFrame {
  int session = 0;
  kvel::v1::ClientFrame frame;
};

// What the fake knows of one session.
struct SessionInfo {
  int id = 0;                  // 1 for the first Connect
  std::string peer;            // gRPC peer text, e.g. "ipv4:127.0.0.1:50312"
  std::string client_cert_cn;  // mutual TLS: the client certificate's common name
  bool authed = false;         // an Auth arrived
  bool ready_sent = false;
  bool ended = false;  // the stream is over (either side)
};

class FakeGateway {
 public:
  // Starts serving on 127.0.0.1 with an OS-chosen port.
  static base::Result<std::unique_ptr<FakeGateway>> Start(Options options = {});
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "127.0.0.1:<port>" and the port.
  std::string Address() const;
  int Port() const;

  // Ends every session with UNAVAILABLE, shuts the server down and joins its
  // threads. Idempotent.
  void Stop();

  // --- Policies (apply to frames handled after the call) ---
  // Default: AuthReply::Ready().
  void SetAuthReply(AuthReply reply);
  void SetAuthPolicy(AuthPolicy policy);
  // Default: AckDecision::Accept().
  void SetDefaultAck(AckDecision decision);
  // Overrides the default ack for every message; nullptr restores it.
  void SetAckPolicy(AckPolicy policy);
  // Default: true (every ping gets a pong).
  void SetAnswerPings(bool answer);

  // --- Acting on the newest live session; false when there is none ---
  bool PushFrame(const kvel::v1::ServerFrame& frame);
  bool PushReport(const kvel::v1::ReportMessage& report);
  // Ends the stream with `status` after the frames already queued are written.
  bool DropStream(grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake gateway dropped the stream"));
  // Same, for a session by id.
  bool PushFrameTo(int session, const kvel::v1::ServerFrame& frame);
  bool DropSession(int session, grpc::Status status);

  // A stalled fake stops reading every stream and writes nothing (frames
  // pushed meanwhile wait); new sessions stall too. Unstalling resumes.
  // Only the application stalls: HTTP/2 keepalive pings are still answered
  // by the transport.
  void SetStalled(bool stalled);

  // A report the gateway keeps: sent now to the newest ready session, and
  // again after every later Ready whose Auth carries a last_result_cursor
  // below its result_cursor (the gateway's replay).
  void AddReplayReport(const kvel::v1::ReportMessage& report);
  // The same for several reports at once, in order (one run of frames).
  void AddReplayReports(const std::vector<kvel::v1::ReportMessage>& reports);
  void ClearReplayReports();

  // Runs `fn` on the first serving thread once `delay` has passed, with no
  // lock of the fake held (the rules of a policy callback apply). Work that
  // a busy stream's thread does between its frames costs no thread hand-off
  // and its writes join that thread's runs. False once the fake is stopping;
  // a call still waiting when Stop() begins is dropped.
  bool RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn);
  // The same, once the first serving thread has handled every outcome ready
  // on its queue (as soon as it can, off that thread): work that a burst of
  // frames asks for is done once for the burst.
  bool RunWhenIdle(std::function<void()> fn);

  // --- Records ---
  std::vector<ReceivedFrame> Frames() const;
  std::vector<kvel::v1::Auth> Auths() const;
  std::optional<kvel::v1::Auth> LastAuth() const;
  std::vector<kvel::v1::CanonicalMessage> Sends() const;
  std::vector<kvel::v1::ReportAck> ReportAcks() const;
  int64_t PingCount() const;
  // Counts over the fake's life, kept whether or not the records are.
  int64_t FrameCount() const;
  int64_t SendCount() const;
  int64_t ReportAckCount() const;
  std::vector<SessionInfo> Sessions() const;
  int SessionCount() const;      // Connect calls so far
  int LiveSessionCount() const;  // sessions whose stream is not over

  // Waits (true when reached within the timeout). Counts are totals over the
  // fake's life (also without kept records).
  bool WaitForFrames(size_t n, Timeout timeout = kDefaultWait) const;
  bool WaitForAuth(size_t n = 1, Timeout timeout = kDefaultWait) const;
  bool WaitForSends(size_t n, Timeout timeout = kDefaultWait) const;
  bool WaitForReportAcks(size_t n, Timeout timeout = kDefaultWait) const;
  bool WaitForPings(int64_t n, Timeout timeout = kDefaultWait) const;
  bool WaitForSessions(int n, Timeout timeout = kDefaultWait) const;
  bool WaitForEndedSessions(int n, Timeout timeout = kDefaultWait) const;

  // Helpers building frames.
  static kvel::v1::ReportMessage MakeReport(std::string source_seq, int64_t result_cursor,
                                            std::string result_code = "0000");
  static kvel::v1::ServerFrame ReportFrame(const kvel::v1::ReportMessage& report);
  static kvel::v1::ServerFrame AckFrame(const kvel::v1::SendResponse& response);
  // For a Ready sent by hand (AuthReply::Silent, then PushFrameTo); such a
  // Ready does not trigger the replay reports.
  static kvel::v1::ServerFrame ReadyFrame(const kvel::v1::Ready& ready);

  struct State;  // shared with the server's stream handlers

 private:
  FakeGateway();
  std::shared_ptr<State> state_;
};

}  // namespace fakegateway
