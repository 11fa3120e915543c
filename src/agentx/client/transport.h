// One connect attempt's transport: the gRPC channel, the call context and
// the Connect stream. Shared by the tasks of its session; destroyed when the
// last of them lets go, which is never while one of them is inside a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "kvel/v1/kvel.grpc.pb.h"

namespace agentx::client {

// Transport security as the configuration's gateway section gives it.
struct TLSSettings {
  bool use_tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string server_name;
};

struct DialSettings {
  std::string addr;  // "host:port"
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds keepalive_time = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  int max_message_bytes = 32 << 20;
};

// The credentials of one attempt (the TLS files are read every time) and the
// server name to verify ("" for the target's own host).
struct Credentials {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::string server_name_override;
};
base::Result<Credentials> TransportCredentials(const TLSSettings& tls, const std::string& addr);

class Transport {
 public:
  using Stream = grpc::ClientReaderWriter<kvel::v1::ClientFrame, kvel::v1::ServerFrame>;

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport();

  // Creates the channel and waits until it is connected, within the dial
  // bound and `ctx`. The attempt context also aborts the stream later.
  static base::Result<std::shared_ptr<Transport>> Dial(const base::Context& ctx, const DialSettings& dial,
                                                       const Credentials& creds);

  // Whether the channel is still connected (a dial made ahead of its use).
  bool ChannelReady() const;

  // Opens the Connect stream; its call ends when `ctx` ends or Close runs.
  base::Status OpenStream(const base::Context& ctx);
  bool HasStream() const { return stream_ != nullptr; }

  // One writer at a time (the session's FrameWriter); may run beside Read.
  bool Write(const kvel::v1::ClientFrame& frame);
  // Same, leaving the frame in the transport's buffer when `more` says
  // another frame follows at once (one flush for a run of frames). Virtual
  // for tests that watch what a writer hands over.
  virtual bool Write(const kvel::v1::ClientFrame& frame, bool more);
  // One reader at a time.
  bool Read(kvel::v1::ServerFrame* frame);
  // The stream's final status, after a Read returned false.
  grpc::Status Finish();

  // Aborts the call. Closing again (two attempts that both let go of one
  // connection) is not an error.
  base::Status Close();
  // Aborts the call without closing: a Write stuck on flow control returns
  // false. Any thread, any time.
  void Cancel() { call_ctx_.TryCancel(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kvel::v1::KvelGateway::Stub> stub_;
  grpc::ClientContext call_ctx_;
  std::unique_ptr<Stream> stream_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<grpc::Status> final_status_;
  base::CancelCallback on_ctx_done_;  // last: unregistered before the call goes
};

// A dial started ahead of the first connect attempt, so that the channel's
// set-up (the library's threads, TCP, the HTTP/2 and TLS handshakes) runs
// beside the rest of the start-up. Nothing is sent on it before an attempt
// takes it. The destructor abandons a dial still running and waits for it.
class PendingDial {
 public:
  PendingDial(DialSettings dial, TLSSettings tls);
  ~PendingDial();
  PendingDial(const PendingDial&) = delete;
  PendingDial& operator=(const PendingDial&) = delete;

  // The connected transport; nullptr when the dial failed, the channel is no
  // longer connected, `ctx` ended first, or an earlier call took it. The
  // caller then dials as if there had been no dial ahead.
  std::shared_ptr<Transport> Take(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::shared_ptr<Transport> result_;
  base::CancelFunc cancel_;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace agentx::client
