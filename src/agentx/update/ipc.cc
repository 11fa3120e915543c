/*
 * Builds Unix socket paths for two kinds of local channel, dials them, and exchanges
 * length-prefixed canonical JSON messages over a connection that owns its descriptor. Outgoing
 * data runs from a typed message through EncodeMessage and WriteFrame to WriteAll; incoming data
 * runs back through ReadFull, ReadFrame and DecodeMessage. Both directions share one size limit
 * and one canonical form, so a frame from one side passes the other side's checks. Decoding checks
 * structure only, so the probation validators have to be applied separately to a decoded message.
 * A dialled connection is handed out only after the peer's user id has been checked.
 */
#include "agentx/update/ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agentx/control/digest.h"
#include "agentx/control/rules.h"
#include "agentx/release/canonical_json.h"
#include "agentx/update/strict_json.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::update {
namespace {

base::Error IpcPlain(const char* text) { return base::NewError(text); }

// Puts the cause's text into the message and also keeps the cause attached, so callers can still
// inspect the underlying error.
base::Error DialError(const base::Error& cause) {
  return base::Error::WithCause("dial bootstrap IPC: " + cause.Message(), cause);
}

// Emits only the object value, so the caller must have written the member's key just before, as
// the probation encoder does.
void WriteIdentity(base::JSONWriter& w, const IPCIdentity& id) {
  w.BeginObject()
      .Field("boot_nonce", id.boot_nonce)
      .Field("pid", static_cast<long long>(id.pid))
      .Field("process_generation", static_cast<long long>(id.process_generation))
      .Field("release_id", static_cast<long long>(id.release_id))
      .Field("descriptor_digest", id.descriptor_digest)
      .Field("child_digest", id.child_digest)
      .EndObject();
}

base::Status JSONError() { return base::Fail(IpcPlain("invalid bootstrap IPC JSON")); }

// Canonical check happened in ReadFrame; here the members.
base::Result<Json> DecodeBody(std::string_view body, std::string_view type,
                              std::initializer_list<base::JSONField> fields) {
  auto doc = DecodeCanonicalObject(body, type, fields);
  // The decoder's own error is dropped for one fixed text, the same one JSONError gives for a bad
  // nested object, so callers can't tell which member failed.
  if (!doc) return base::Fail(IpcPlain("invalid bootstrap IPC JSON"));
  return doc;
}

template <typename M>
base::Status WriteTyped(Conn& c, const M& m) {
  // The message is fully encoded before any byte is sent, so an encoding failure leaves the stream
  // untouched.
  auto text = EncodeMessage(m);
  if (!text) return base::Fail(text.error());
  return WriteFrame(c, *text);
}

template <typename M>
base::Status ReadTyped(Conn& c, M& out) {
  auto body = ReadFrame(c);
  if (!body) return base::Fail(body.error());
  return DecodeMessage(*body, out);
}

}  // namespace

base::Result<std::string> LinuxIPCAddress(std::string_view prefix, std::string_view root, std::string_view binding) {
  // The root has to be absolute and already in cleaned form. Otherwise two spellings of one
  // directory would hash to different sockets, and the two ends would not meet.
  if (root.empty() || root[0] != '/' || base::Clean(root) != root || binding.empty()) {
    return base::Fail(IpcPlain("invalid Linux IPC address binding"));
  }
  std::string material(prefix);
  // NUL separators keep the field boundaries in the hash: root "/a" with binding "bc" gives
  // different material from root "/ab" with binding "c".
  material.push_back('\0');
  material.append(root);
  material.push_back('\0');
  material.append(binding);
  // Hashing gives the name a fixed length whatever the root's length. For "probation" it is 9 + 1
  // + 64 + 5 = 79 characters after the directory and slash, which matters because DialBootstrapIPC
  // rejects paths that don't fit sun_path.
  return std::string(kIPCRuntimeDir) + "/" + std::string(prefix) + "-" + control::SHA256Hex(material) + ".sock";
}

base::Result<std::string> BootstrapIPCAddress(std::string_view root, std::string_view service_id) {
  if (!control::IsIdentifier(service_id)) return base::Fail(IpcPlain("invalid bootstrap IPC service binding"));
  return LinuxIPCAddress("bootstrap", root, service_id);
}

base::Result<std::string> ProbationTransportAddress(std::string_view root, const IPCIdentity& id) {
  // Generation and release must be positive, so an identity left at zero gets an error instead of
  // an address.
  if (root.empty() || root[0] != '/' || id.process_generation <= 0 || id.release_id <= 0) {
    return base::Fail(IpcPlain("invalid probation transport binding"));
  }
  std::string binding = std::to_string(id.pid);
  // Pid 42, generation 3 and release 7 become "42", "3", "7" and the two digests, joined by NULs,
  // so 42 and 3 can't be confused with 4 and 23. The boot nonce is not part of the binding:
  // identities differing only there share an address and are told apart by the message checks.
  for (const std::string& part :
       {std::to_string(id.process_generation), std::to_string(id.release_id), id.descriptor_digest, id.child_digest}) {
    binding.push_back('\0');
    binding.append(part);
  }
  // The root is cleaned here, whereas BootstrapIPCAddress passes its root on unchanged and so gets
  // an error for an uncleaned one.
  return LinuxIPCAddress("probation", base::Clean(root), binding);
}

bool ValidProbationResponse(std::string_view action, const ProbationWireMessage& m, const IPCIdentity& identity) {
  // A response counts only if it echoes the expected action and identity and reports success. An
  // error code made up of blanks is treated as absent here, while a request must have it strictly
  // empty.
  return m.schema == kProbationIPCSchema && m.action == action && m.identity.Matches(identity) && m.ok &&
         base::TrimSpace(m.error_code).empty();
}

bool ValidProbationRequest(std::string_view action, const ProbationWireMessage& m, const IPCIdentity& identity) {
  // Requiring ok to be false keeps the two directions apart: a successful response sent back as a
  // request is refused.
  return m.schema == kProbationIPCSchema && m.action == action && m.identity.Matches(identity) && !m.ok &&
         m.error_code.empty();
}

// ---- connection ----

Conn::~Conn() { Close(); }

// The descriptor already held is closed before the new one is taken, and the source is set to -1
// so that just one object closes it. Without the self-check, assigning an object to itself would
// close its own descriptor.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Loops because a stream read may return fewer bytes than asked for. "EOF" means the peer closed
// before any byte of this call arrived, and "unexpected EOF" means it closed partway: 2 of 4
// length bytes gives the latter.
base::Status Conn::ReadFull(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd_, dst + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read unix: {}", base::ErrnoText(errno)));
    }
    if (r == 0) return base::Fail(IpcPlain(got == 0 ? "EOF" : "unexpected EOF"));
    got += static_cast<size_t>(r);
  }
  return base::Ok();
}

base::Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default would end the process.
    const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK) {  // a pipe or file in tests
        const ssize_t w = ::write(fd_, data.data(), data.size());
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::Fail(base::Errorf("write unix: {}", base::ErrnoText(errno)));
        }
        data.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      return base::Fail(base::Errorf("write unix: {}", base::ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return base::Ok();
}

// Ends traffic both ways but keeps the descriptor open, so its number can't be reused until Close
// runs.
void Conn::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 makes a second Close, including the one from the destructor, do nothing.
    fd_ = -1;
  }
}

// ---- frames ----

base::Status WriteFrame(Conn& c, std::string_view json) {
  // Canonicalizing here means the encoders need not emit members in canonical order. The size
  // limit applies to the canonical text, which is what goes on the wire.
  auto canon = release::Canonicalize(json);
  if (!canon || canon->empty() || canon->size() > kMaxFrameBytes) {
    return base::Fail(IpcPlain("invalid bootstrap IPC frame"));
  }
  const uint32_t n = static_cast<uint32_t>(canon->size());
  // The length goes out most significant byte first, independent of host byte order: 300 bytes is
  // sent as 00 00 01 2C.
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  // Prefix and body are separate writes with no lock, so two threads must not write frames on one
  // connection at once. If the body write fails, the stream is left in mid-frame and can't carry
  // another message.
  if (auto st = c.WriteAll(std::string_view(len, 4)); !st) return st;
  return c.WriteAll(*canon);
}

base::Result<std::string> ReadFrame(Conn& c) {
  unsigned char len[4];
  if (auto st = c.ReadFull(reinterpret_cast<char*>(len), 4); !st) return base::Fail(st.error());
  // The bytes are unsigned and widened before shifting; signed chars of 0x80 and above would smear
  // sign bits over the result.
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | uint32_t{len[3]};
  // Checked before the buffer is allocated, so the peer's length field can't demand more than
  // kMaxFrameBytes.
  if (n == 0 || n > kMaxFrameBytes) return base::Fail(IpcPlain("bootstrap IPC frame exceeds bound"));
  std::string body(n, '\0');
  if (auto st = c.ReadFull(body.data(), n); !st) return base::Fail(st.error());
  auto canon = release::Canonicalize(body);
  // The body must equal its own canonical form byte for byte, so a message has a single accepted
  // spelling.
  if (!canon || *canon != body) return base::Fail(IpcPlain("bootstrap IPC frame is not canonical"));
  return body;
}

// ---- messages ----

base::Result<std::string> EncodeMessage(const BootstrapIPCRequest& m) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", m.schema)
      .Field("service_id", m.service_id)
      .Field("action", m.action)
      .Field("command_id", static_cast<long long>(m.command_id))
      .FieldOmitEmpty("lease_id", m.lease_id)
      .FieldOmitEmpty("lease_epoch", static_cast<long long>(m.lease_epoch))
      .FieldOmitEmpty("fence_id", m.fence_id)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> EncodeMessage(const BootstrapIPCResponse& m) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", m.schema)
      .Field("ok", m.ok)
      .FieldOmitEmpty("fence_id", m.fence_id)
      .FieldOmitEmpty("error_code", m.error_code)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> EncodeMessage(const ProbationWireMessage& m) {
  base::JSONWriter w;
  w.BeginObject().Field("schema", m.schema).Field("action", m.action).Key("identity");
  WriteIdentity(w, m.identity);
  // The three sample flags are written even when false, unlike ok and error_code, which go through
  // the omitting call.
  w.FieldOmitEmpty("ok", m.ok)
      .Key("sample")
      .BeginObject()
      .Field("process_alive", m.sample.process_alive)
      .Field("gateway_ready", m.sample.gateway_ready)
      .Field("heartbeat_ack", m.sample.heartbeat_ack)
      .EndObject()
      .FieldOmitEmpty("error_code", m.error_code)
      .EndObject();
  return w.Finish();
}

base::Status DecodeMessage(std::string_view body, BootstrapIPCRequest& out) {
  using K = base::JSONKind;
  auto doc = DecodeBody(body, "bootstrapIPCRequest",
                        {{"schema", K::kString},
                         {"service_id", K::kString},
                         {"action", K::kString},
                         {"command_id", K::kInt},
                         {"lease_id", K::kString},
                         {"lease_epoch", K::kInt},
                         {"fence_id", K::kString}});
  if (!doc) return base::Fail(doc.error());
  // The output is reset only after decoding succeeds, so a failed call leaves the caller's object
  // as it was, and a reused object keeps no old values.
  out = BootstrapIPCRequest{};
  out.schema = base::StringMember(*doc, "schema");
  out.service_id = base::StringMember(*doc, "service_id");
  out.action = base::StringMember(*doc, "action");
  out.command_id = base::IntMember(*doc, "command_id");
  out.lease_id = base::StringMember(*doc, "lease_id");
  out.lease_epoch = base::IntMember(*doc, "lease_epoch");
  out.fence_id = base::StringMember(*doc, "fence_id");
  return base::Ok();
}

base::Status DecodeMessage(std::string_view body, BootstrapIPCResponse& out) {
  using K = base::JSONKind;
  auto doc =
      DecodeBody(body, "bootstrapIPCResponse",
                 {{"schema", K::kString}, {"ok", K::kBool}, {"fence_id", K::kString}, {"error_code", K::kString}});
  if (!doc) return base::Fail(doc.error());
  out = BootstrapIPCResponse{};
  out.schema = base::StringMember(*doc, "schema");
  out.ok = base::BoolMember(*doc, "ok");
  out.fence_id = base::StringMember(*doc, "fence_id");
  out.error_code = base::StringMember(*doc, "error_code");
  return base::Ok();
}

base::Status DecodeMessage(std::string_view body, ProbationWireMessage& out) {
  using K = base::JSONKind;
  auto doc = DecodeBody(body, "probationWireMessage",
                        {{"schema", K::kString},
                         {"action", K::kString},
                         {"identity", K::kObject},
                         {"ok", K::kBool},
                         {"sample", K::kObject},
                         {"error_code", K::kString}});
  if (!doc) return base::Fail(doc.error());
  auto id = ObjectMember(*doc, "identity", "IPCIdentity",
                         {{"boot_nonce", K::kString},
                          {"pid", K::kInt},
                          {"process_generation", K::kInt},
                          {"release_id", K::kInt},
                          {"descriptor_digest", K::kString},
                          {"child_digest", K::kString}});
  // Both nested objects are extracted before the output is touched, so a bad sample can't leave a
  // half-filled message.
  if (!id) return JSONError();
  auto sample = ObjectMember(*doc, "sample", "StabilitySample",
                             {{"process_alive", K::kBool}, {"gateway_ready", K::kBool}, {"heartbeat_ack", K::kBool}});
  if (!sample) return JSONError();
  out = ProbationWireMessage{};
  out.schema = base::StringMember(*doc, "schema");
  out.action = base::StringMember(*doc, "action");
  out.ok = base::BoolMember(*doc, "ok");
  out.error_code = base::StringMember(*doc, "error_code");
  out.identity.boot_nonce = base::StringMember(*id, "boot_nonce");
  out.identity.pid = base::IntMember(*id, "pid");
  out.identity.process_generation = base::IntMember(*id, "process_generation");
  out.identity.release_id = base::IntMember(*id, "release_id");
  out.identity.descriptor_digest = base::StringMember(*id, "descriptor_digest");
  out.identity.child_digest = base::StringMember(*id, "child_digest");
  out.sample.process_alive = base::BoolMember(*sample, "process_alive");
  out.sample.gateway_ready = base::BoolMember(*sample, "gateway_ready");
  out.sample.heartbeat_ack = base::BoolMember(*sample, "heartbeat_ack");
  return base::Ok();
}

base::Status WriteBootstrapIPCFrame(Conn& c, const BootstrapIPCRequest& m) { return WriteTyped(c, m); }
base::Status WriteBootstrapIPCFrame(Conn& c, const BootstrapIPCResponse& m) { return WriteTyped(c, m); }
base::Status WriteBootstrapIPCFrame(Conn& c, const ProbationWireMessage& m) { return WriteTyped(c, m); }
base::Status ReadBootstrapIPCFrame(Conn& c, BootstrapIPCRequest& out) { return ReadTyped(c, out); }
base::Status ReadBootstrapIPCFrame(Conn& c, BootstrapIPCResponse& out) { return ReadTyped(c, out); }
base::Status ReadBootstrapIPCFrame(Conn& c, ProbationWireMessage& out) { return ReadTyped(c, out); }

// ---- dial ----

base::Result<Conn> DialBootstrapIPC(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return base::Fail(DialError(*err));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must be strictly below the array size, leaving room for the terminating NUL that
  // the zeroed struct supplies.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(DialError(base::Errorf("dial unix {}: invalid socket path", path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking mode makes connect return at once instead of sleeping in the kernel, where the
  // context could not interrupt it. The Conn owns the socket from here, so each early return below
  // closes it.
  Conn conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.Valid())
    return base::Fail(DialError(base::Errorf("dial unix {}: socket: {}", path, base::ErrnoText(errno))));
  for (;;) {
    if (::connect(conn.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // A full listen queue: wait briefly for room, within the context.
    if (e == EAGAIN) {
      // A true result means the context ended during the wait, so its error is reported in place
      // of EAGAIN.
      if (ctx.WaitFor(std::chrono::milliseconds(5))) return base::Fail(DialError(*ctx.Err()));
      continue;
    }
    return base::Fail(DialError(base::Errorf("dial unix {}: connect: {}", path, base::ErrnoText(e))));
  }
  // Blocking mode has to be restored because ReadFull and WriteAll treat EAGAIN as a failure, not
  // as a reason to wait.
  const int flags = ::fcntl(conn.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(conn.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(DialError(base::Errorf("dial unix {}: {}", path, base::ErrnoText(errno))));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return base::Fail(DialError(base::NewError("peer credential mismatch")));
  }
  // Only root or this process's own effective user is accepted as the peer: running as uid 1000, a
  // socket served by 0 or 1000 passes and one served by 1001 is refused. This happens before the
  // caller can send anything.
  if (cred.uid != 0 && cred.uid != ::geteuid())
    return base::Fail(DialError(base::NewError("peer credential mismatch")));
  return conn;
}

}  // namespace agentx::update
