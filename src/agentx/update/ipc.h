// The local sockets between the supervised agent and its supervisor: path
// derivation, the frame format, the messages of both sockets and the dial.
//
// Agent and supervisor share this code, so the two sides cannot disagree on
// names or framing. Each frame starts with its body length as 4 bytes, most
// significant first (16384 at most, never 0), followed by a canonical JSON
// object; a reader
// refuses a body that is not canonical already or that carries a member its
// message does not have.
//
// Thread-safety: the functions are pure or work on the connection given; a
// Conn is used by one reader and one writer at a time, and Shutdown may be
// called from any thread to end a blocked read or write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentx/update/identity.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::update {

inline constexpr std::string_view kIPCRuntimeDir = "/run/welm-agent";
inline constexpr size_t kMaxFrameBytes = 16384;

inline constexpr std::string_view kBootstrapRequestSchema = "welm-agent-bootstrap-ipc-request/v1";
inline constexpr std::string_view kBootstrapResponseSchema = "welm-agent-bootstrap-ipc-response/v1";
inline constexpr std::string_view kProbationIPCSchema = "welm-agent-probation-ipc/v1";

inline constexpr std::string_view kActionPrepareHandoff = "prepare_handoff";
inline constexpr std::string_view kActionCancelHandoff = "cancel_handoff";
inline constexpr std::string_view kActionMarkHandoffUnknown = "mark_handoff_unknown";

// "/run/welm-agent/<prefix>-<sha256(prefix NUL root NUL binding)>.sock".
// `root` must be absolute and already clean, `binding` non-empty.
base::Result<std::string> LinuxIPCAddress(std::string_view prefix, std::string_view root, std::string_view binding);
// The bootstrap socket of one service of an instance.
base::Result<std::string> BootstrapIPCAddress(std::string_view root, std::string_view service_id);
// Path of a started child's probation socket (derived without the boot
// nonce). `root` is cleaned first.
base::Result<std::string> ProbationTransportAddress(std::string_view root, const IPCIdentity& identity);

// The messages. Members left out when empty are noted.
struct BootstrapIPCRequest {
  std::string schema;
  std::string service_id;
  std::string action;
  int64_t command_id = 0;
  std::string lease_id;     // left out when empty (prepare only)
  int64_t lease_epoch = 0;  // left out when 0 (prepare only)
  std::string fence_id;     // left out when empty (cancel, mark-unknown)
  bool operator==(const BootstrapIPCRequest&) const = default;
};

struct BootstrapIPCResponse {
  std::string schema;
  bool ok = false;         // always written
  std::string fence_id;    // left out when empty
  std::string error_code;  // left out when empty
  bool operator==(const BootstrapIPCResponse&) const = default;
};

// One message of the probation socket, in either direction.
struct ProbationWireMessage {
  std::string schema;
  std::string action;  // "ready", "activate" or "sample"
  IPCIdentity identity;
  bool ok = false;         // left out when false
  StabilitySample sample;  // always written
  std::string error_code;  // left out when empty
  bool operator==(const ProbationWireMessage&) const = default;
};

// True when `m` accepts a request of `action` for `identity`: the probation
// schema, the action, a matching identity, "ok" and no error code (after
// trimming white space).
bool ValidProbationResponse(std::string_view action, const ProbationWireMessage& m, const IPCIdentity& identity);
// True when `m` is a request of `action` for `identity`: "ok" absent and no
// error code.
bool ValidProbationRequest(std::string_view action, const ProbationWireMessage& m, const IPCIdentity& identity);

// A connected stream socket (or any descriptor in tests). Owns the fd.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Exactly n bytes; "EOF" when the stream ended before the first byte,
  // "unexpected EOF" after some.
  base::Status ReadFull(char* dst, size_t n);
  base::Status WriteAll(std::string_view data);
  // Ends both directions, so a blocked read or write on another thread
  // returns; the descriptor stays open until Close or destruction.
  void Shutdown();
  void Close();

 private:
  int fd_ = -1;
};

// The frame layer: the body must canonicalise to at most kMaxFrameBytes
// ("invalid bootstrap IPC frame"); the length and the body are two writes.
base::Status WriteFrame(Conn& c, std::string_view json);
// One body, checked for its length ("bootstrap IPC frame exceeds bound")
// and canonical form ("bootstrap IPC frame is not canonical"). Read
// failures are returned as they are.
base::Result<std::string> ReadFrame(Conn& c);

// Typed frames. Writing encodes the message; reading decodes it strictly
// ("invalid bootstrap IPC JSON" for unknown members or wrong kinds).
base::Status WriteBootstrapIPCFrame(Conn& c, const BootstrapIPCRequest& m);
base::Status WriteBootstrapIPCFrame(Conn& c, const BootstrapIPCResponse& m);
base::Status WriteBootstrapIPCFrame(Conn& c, const ProbationWireMessage& m);
base::Status ReadBootstrapIPCFrame(Conn& c, BootstrapIPCRequest& out);
base::Status ReadBootstrapIPCFrame(Conn& c, BootstrapIPCResponse& out);
base::Status ReadBootstrapIPCFrame(Conn& c, ProbationWireMessage& out);

// The JSON text of each message (before canonicalisation) and strict
// decoding of a body; exposed for tests and the supervisor.
base::Result<std::string> EncodeMessage(const BootstrapIPCRequest& m);
base::Result<std::string> EncodeMessage(const BootstrapIPCResponse& m);
base::Result<std::string> EncodeMessage(const ProbationWireMessage& m);
base::Status DecodeMessage(std::string_view body, BootstrapIPCRequest& out);
base::Status DecodeMessage(std::string_view body, BootstrapIPCResponse& out);
base::Status DecodeMessage(std::string_view body, ProbationWireMessage& out);

// Connects a unix stream socket to `path`, honouring the context's deadline
// and cancellation. The listening peer must run as root or as our own user
// (SO_PEERCRED): anyone else who managed to bind the path could otherwise
// hand out fences and activations. Every failure reads
// "dial bootstrap IPC: <cause>".
base::Result<Conn> DialBootstrapIPC(const base::Context& ctx, const std::string& path);

}  // namespace agentx::update
