// A scriptable supervisor for tests of the agent's side of a handoff: it
// listens on a bootstrap socket path and answers prepare, cancel and
// mark-unknown requests, one connection at a time, as the real supervisor
// does (one request frame, one response frame, then close).
//
// Each request is recorded and answered by, in this order: the next queued
// reply (PushReply), the handler (SetHandler), or the default (prepare: "ok"
// with fence "fence-1"; the others: "ok"). A reply may instead be raw bytes
// (a malformed frame) or silence (the connection is held open until the
// client closes it or Stop runs).
//
// Threading: every method is thread-safe. One accept thread serves the
// socket; Stop() (also run by the destructor) closes it, ends a held
// connection, joins the thread and removes the socket file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentx/update/ipc.h"

namespace fakesupervisor {

using agentx::update::BootstrapIPCRequest;
using agentx::update::BootstrapIPCResponse;

struct Reply {
  std::optional<BootstrapIPCResponse> response;  // framed and sent
  std::optional<std::string> raw;                // sent as they are instead
  bool silent = false;                           // nothing; held until the client closes or Stop()
  bool close_without_answer = false;             // closed at once
};

Reply OK(std::string fence_id = "");
Reply Refuse(std::string error_code = "operation_failed");

using Handler = std::function<Reply(const BootstrapIPCRequest&)>;

class FakeSupervisor {
 public:
  // Creates the socket's directory when missing and listens at once; check
  // ok(). An existing socket file at `path` is replaced.
  explicit FakeSupervisor(std::string path);
  ~FakeSupervisor();
  FakeSupervisor(const FakeSupervisor&) = delete;
  FakeSupervisor& operator=(const FakeSupervisor&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  void SetHandler(Handler h);
  void PushReply(Reply r);

  std::vector<BootstrapIPCRequest> Requests() const;
  // True once `n` requests have been read; false after `timeout`.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  void Loop();
  void ServeOne(int fd);
  // Waits until `fd` is readable or Stop() ran; false on stop.
  bool WaitReadable(int fd);

  const std::string path_;
  std::string error_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  Handler handler_;
  std::deque<Reply> queued_;
  std::vector<BootstrapIPCRequest> requests_;
};

}  // namespace fakesupervisor
