// The supervisor's end of one child's probation socket, driven step by step
// by a test: bind, accept the child, answer its ready, send the activation,
// take samples, close. Every call blocks at most until its timeout.
//
// Threading: one test thread drives a peer; Close() may be called from any
// thread to end a blocked exchange.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "agentx/update/ipc.h"

namespace fakesupervisor {

using agentx::update::IPCIdentity;
using agentx::update::ProbationWireMessage;

class ProbationPeer {
 public:
  // Binds `path` (its directory created when missing) and listens at once.
  explicit ProbationPeer(std::string path);
  ~ProbationPeer();
  ProbationPeer(const ProbationPeer&) = delete;
  ProbationPeer& operator=(const ProbationPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }

  // Accepts the child's connection and reads its ready request.
  std::optional<ProbationWireMessage> AcceptReady(std::chrono::milliseconds timeout);
  // Sends any message (a ready answer, an activation request, a sample
  // request), then, when `want_answer`, reads the reply.
  std::optional<ProbationWireMessage> Send(const ProbationWireMessage& m, bool want_answer,
                                           std::chrono::milliseconds timeout);
  // The usual messages for `id`.
  static ProbationWireMessage ReadyAnswer(const IPCIdentity& id);
  static ProbationWireMessage Request(const char* action, const IPCIdentity& id);

  void Close();

 private:
  bool WaitReadable(int fd, std::chrono::milliseconds timeout);

  std::string path_;
  int listen_fd_ = -1;
  std::mutex mu_;
  agentx::update::Conn conn_;
};

}  // namespace fakesupervisor
