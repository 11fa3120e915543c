// A scriptable control plane for tests: HTTPS (or, when asked, plain HTTP)
// on 127.0.0.1 with a port the OS picks, serving every path of the typed
// update API and of the plain agent's heartbeat, claim and result calls.
//
// Each request is classified into an Op, recorded (method, path, command id,
// lower-cased headers, body) and answered by, in this order: the next queued
// answer of its Op (PushAnswer), the Op's handler (SetHandler), the Op's
// standing answer (SetAnswer), or 404. An Answer can be any status and body,
// a redirect, a delay or silence, a body generated on the fly (large
// artifacts without holding them in memory), an unannounced (chunked)
// length, a connection dropped in the middle of the body, or a body that
// stalls.
//
// Threading: every method is thread-safe. Answers run on the server's worker
// threads; delays, silences and stalls end early when Stop() runs. Stop()
// (also run by the destructor) shuts the server and joins its threads; the
// recorded requests stay readable afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace fakecontrol {

enum class Op {
  kHeartbeat,           // /heartbeat (POST)
  kCredentialAck,       // /enrollment/credential-ack (POST)
  kClaim,               // claiming: /commands/claim (POST)
  kRenewLease,          // /commands/{id}/lease/renew (POST)
  kDescriptor,          // /commands/{id}/descriptor (GET)
  kArtifact,            // /commands/{id}/artifact (GET)
  kProgress,            // /commands/{id}/progress (POST)
  kSupervisorProgress,  // /commands/{id}/supervisor-progress (POST)
  kHandoffCommit,       // /commands/{id}/handoff (POST)
  kHandoffStatus,       // /commands/{id}/handoff (GET)
  kResult,              // /commands/{id}/result (POST)
  kReconcile,           // /commands/{id}/reconcile (POST)
  kUnknown,             // anything else
};
const char* OpName(Op op);

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Location
  std::chrono::milliseconds delay{0};                        // wait before answering
  bool silent = false;                                       // never answer; the request hangs until Stop()
  bool chunked = false;                                      // no Content-Length: chunked framing
  // When >= 0 the body is `generated_size` bytes of PatternBytes, made while
  // sending (`body` is ignored).
  int64_t generated_size = -1;
  // When >= 0 the connection is closed after this many body bytes although
  // more were announced.
  int64_t drop_after = -1;
  // After `body`, nothing more is sent until Stop() (chunked framing).
  bool stall_after_body = false;
};

Answer JSON(int status, std::string body);
Answer Redirect(int status, std::string location);
Answer Silent();
Answer Bytes(std::string body);  // 200, application/octet-stream
Answer Generated(int64_t size);  // 200, PatternBytes of that size

// Generated() serves these fixed bytes; PatternSHA256 is the hex digest of
// the first `size` of them.
void PatternBytes(int64_t offset, char* out, size_t n);
std::string PatternSHA256(int64_t size);

struct Request {
  Op op = Op::kUnknown;
  std::string method;
  std::string path;                            // without the base prefix
  int64_t command_id = 0;                      // from the path, 0 when none
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

using Handler = std::function<Answer(const Request&)>;

struct Options {
  std::string cert_file;    // PEM server certificate (with chain)
  std::string key_file;     // PEM key
  std::string path_prefix;  // served below this prefix, e.g. "/api"
  bool plain_http = false;  // serve plain HTTP; no certificate needed
};

class FakeControlPlane {
 public:
  // Listens at once; check ok() (the certificate may not load).
  explicit FakeControlPlane(const Options& options);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port><prefix>" ("http://" when plain).
  std::string BaseURL() const;

  void SetAnswer(Op op, Answer a);
  void PushAnswer(Op op, Answer a);
  void SetHandler(Op op, Handler h);

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsFor(Op op) const;
  size_t Count(Op op) const;
  // True once `n` requests of `op` have arrived; false after `timeout`. A
  // request counted has already taken its answer, so answers pushed after
  // the wait go to later requests.
  bool WaitForCount(Op op, size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  void Serve(const void* req, void* res);
  Answer RecordAndAnswer(const Request& r);
  bool Sleep(std::chrono::milliseconds d);

  std::string prefix_;
  std::string scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<Op, std::deque<Answer>> queued_;
  std::map<Op, Handler> handlers_;
  std::map<Op, Answer> standing_;
  std::vector<Request> requests_;
};

}  // namespace fakecontrol
