// GWClient: sending messages and matching their acknowledgements, and the
// send admission gate that a quiesce closes and drains.
#include <algorithm>

#include <fmt/format.h>

#include "agentx/client/gw_client.h"
#include "agentx/client/rpc_error.h"
#include "base/duration.h"

namespace agentx::client {

using base::Error;
using base::Status;

// One sender's slot for its acknowledgement: exactly one result arrives,
// because resolving and failing both take the waiter out of the registry
// before they deliver.
struct GWClient::SendAckWaiter {
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional tells whether an outcome has arrived, the inner Result whether it is the
  // gateway's answer or the error the session ended with.
  std::optional<base::Result<kvel::v1::SendResponse>> result;
  // Kept apart from result so that the sender can let an answer that did arrive win over a failed
  // write.
  bool write_failed = false;

  // The wake-up comes after the unlock so that the woken sender does not
  // run straight into the lock still held here.
  void MarkWriteFailed() {
    {
      std::lock_guard lk(mu);
      write_failed = true;
    }
    cv.notify_all();
  }

  void Deliver(base::Result<kvel::v1::SendResponse> r) {
    {
      std::lock_guard lk(mu);
      if (!result) result = std::move(r);
    }
    cv.notify_all();
  }
};

// Takes the same lock as the batch loop in SubmitSend, so a frame written here never overlaps a
// queued one on the stream, but may wait for a whole batch to finish.
bool GWClient::WriteFrame(Transport& stream, const kvel::v1::ClientFrame& frame) {
  std::lock_guard lk(send_mu_);
  return stream.Write(frame);
}

Status GWClient::SendMessage(const kvel::v1::CanonicalMessage& msg) {
  if (ConnState s = State(); s != ConnState::kConnected) {
    return base::Fail(base::Errorf("GW 미연결 상태 ({})", String(s)));
  }
  // The guard is set up only after admission succeeds: a refused send was not counted and must not
  // call EndOutbound, while an admitted one is counted out on every return below.
  if (auto st = BeginOutbound(); !st) return st;
  struct EndGuard {
    GWClient* c;
    ~EndGuard() { c->EndOutbound(); }
  } end_guard{this};

  const std::string& seq = msg.source_seq();
  std::shared_ptr<SendAckWaiter> waiter;
  // Registered before the frame is submitted, so that even an immediate answer finds its waiter.
  // From here on, a return without a result must unregister it; a delivered result means it was
  // already taken out.
  if (auto st = RegisterSendAckWaiter(seq, &waiter); !st) return st;

  SessionView session = CurrentSession();
  if (session.stream == nullptr || !session.ctx) {
    UnregisterSendAckWaiter(seq, waiter);
    return base::Fail(base::Errorf("GW 미연결 상태 ({})", String(State())));
  }

  kvel::v1::ClientFrame frame;
  *frame.mutable_send() = msg;
  // May keep this thread busy writing other senders' frames too. The answer's deadline is set only
  // after this returns, but a frame left to another thread's batch spends its queueing time within
  // that deadline.
  SubmitSend(session.stream, std::move(frame), waiter);

  std::optional<base::Result<kvel::v1::SendResponse>> result;
  bool write_failed = false;
  {
    // Every way a session ends fails its waiters at once, so the context is
    // only looked at between short waits (a send racing the very end of its
    // session); many senders then never contend on the context's lock.
    const auto deadline = base::Clock::now() + opts_.send_ack_timeout;
    std::unique_lock lk(waiter->mu);
    for (;;) {
      if (waiter->result.has_value() || waiter->write_failed || session.ctx->Done()) break;
      const auto now = base::Clock::now();
      if (now >= deadline) break;
      // Sleeps at most 50 ms at a time, and never past the deadline: with a 120 ms timeout and no
      // wake-up, the looks come at about 50, 100 and 120 ms.
      waiter->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    result = waiter->result;
    write_failed = waiter->write_failed && !result;
  }
  if (write_failed) {
    UnregisterSendAckWaiter(seq, waiter);
    // A failed write on a gRPC stream means the stream is over; its status
    // belongs to the reader.
    Error err = ErrEOF();
    logger_.Warn("메시지 전송 실패, 연결 끊김 처리", {{"seq", seq}, {"error", err}});
    DisconnectGeneration(session.generation, base::NewError("GW 연결 끊김"));
    return base::Fail(err);
  }
  if (!result) {
    UnregisterSendAckWaiter(seq, waiter);
    // A context that has ended by now takes precedence over the timeout, and the session is not
    // disconnected again from here.
    if (session.ctx->Done()) return base::Fail(base::Errorf("GW 연결 종료: source_seq={}", seq));
    // Silence means the stream is broken: both sides meet again on a fresh
    // session instead of waiting on this one.
    DisconnectGeneration(session.generation, base::NewError("GW 연결 끊김"));
    return base::Fail(base::Errorf("SendAck 타임아웃 ({}): source_seq={}",
                                   base::FormatDuration(opts_.send_ack_timeout), seq));
  }
  if (!result->has_value()) return base::Fail(result->error());
  const kvel::v1::SendResponse& ack = result->value();
  // Zero is success. Otherwise a non-empty error_code yields a structured error that keeps the
  // retryable flag, and an empty one only a formatted message.
  if (ack.result_code() != 0) {
    if (!ack.error_code().empty()) {
      return base::Fail(MakeSendAckError(SendAckError{ack.error_code(), ack.message(), ack.result_code(), ack.retryable()}));
    }
    return base::Fail(base::Errorf("SendAck 실패: source_seq={} result_code={} message={}", seq, ack.result_code(),
                                   ack.message()));
  }
  messages_sent_.fetch_add(1);
  return base::Ok();
}

// Senders queue their frames, and whichever finds no writer active writes for all until the queue
// is empty. The others return at once and learn the outcome through their waiter.
void GWClient::SubmitSend(std::shared_ptr<Transport> stream, kvel::v1::ClientFrame frame,
                          std::shared_ptr<SendAckWaiter> w) {
  sends_in_flight_.fetch_add(1);
  {
    std::lock_guard lk(pending_sends_mu_);
    pending_sends_.push_back(PendingSend{std::move(stream), std::move(frame), std::move(w)});
    // The flag is cleared only under this lock and with the queue empty, so a frame pushed while
    // it is set is sure to be picked up by the active writer.
    if (send_writer_active_) return;
    send_writer_active_ = true;
  }
  std::vector<PendingSend> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lk(pending_sends_mu_);
      if (pending_sends_.empty()) {
        send_writer_active_ = false;
        return;
      }
      // Takes everything queued in one step, so that new frames can be queued while this batch is
      // being written.
      batch.swap(pending_sends_);
    }
    std::lock_guard lk(send_mu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      // True only when the next frame of this batch goes to the same stream: for streams A, A, B
      // the values are true, false, false. The last frame of a batch always gets false, even if
      // more are queued meanwhile.
      const bool more = i + 1 < batch.size() && batch[i + 1].stream == batch[i].stream;
      if (!batch[i].stream->Write(batch[i].frame, more)) batch[i].waiter->MarkWriteFailed();
      sends_in_flight_.fetch_sub(1);
    }
  }
}

Status GWClient::RegisterSendAckWaiter(const std::string& source_seq, std::shared_ptr<SendAckWaiter>* out) {
  if (source_seq.empty()) return base::Fail(base::NewError("source_seq 비어있음"));
  std::lock_guard lk(send_ack_mu_);
  auto [it, inserted] = send_ack_waiters_.try_emplace(source_seq, nullptr);
  // The earlier waiter stays registered and untouched; only the second sender is refused.
  if (!inserted) return base::Fail(base::Errorf("중복 SendAck 대기 등록: source_seq={}", source_seq));
  it->second = std::make_shared<SendAckWaiter>();
  *out = it->second;
  return base::Ok();
}

void GWClient::UnregisterSendAckWaiter(const std::string& source_seq, const std::shared_ptr<SendAckWaiter>& w) {
  std::lock_guard lk(send_ack_mu_);
  auto it = send_ack_waiters_.find(source_seq);
  // The pointer is compared because the entry may be gone and the same source_seq registered again
  // by another send, whose waiter must stay.
  if (it != send_ack_waiters_.end() && it->second == w) send_ack_waiters_.erase(it);
}

void GWClient::ResolveSendAck(const kvel::v1::SendResponse& ack) {
  if (ack.source_seq().empty()) return;
  std::shared_ptr<SendAckWaiter> w;
  {
    std::lock_guard lk(send_ack_mu_);
    auto it = send_ack_waiters_.find(ack.source_seq());
    if (it != send_ack_waiters_.end()) {
      // Taken out under the lock and delivered to after it, so a second answer with the same
      // source_seq finds nothing and is only logged.
      w = std::move(it->second);
      send_ack_waiters_.erase(it);
    }
  }
  if (w == nullptr) {
    logger_.Debug("대기 중인 SendAck 없음", {{"sourceSeq", ack.source_seq()}, {"traceID", ack.trace_id()}});
    return;
  }
  w->Deliver(ack);
}

void GWClient::FailPendingSendAcks(const Error& err) {
  std::unordered_map<std::string, std::shared_ptr<SendAckWaiter>> waiters;
  {
    std::lock_guard lk(send_ack_mu_);
    if (send_ack_waiters_.empty()) return;
    // Empties the registry in one step; a waiter registered after the swap is not failed by this
    // call.
    waiters.swap(send_ack_waiters_);
  }
  for (auto& [seq, w] : waiters) w->Deliver(base::Fail(err));
}

Status GWClient::BeginOutbound() {
  std::lock_guard lk(outbound_mu_);
  // Checked under the same lock as the increment, so once the admission is closed the count can
  // only fall until it is reopened.
  if (!outbound_open_) return base::Fail(base::NewError("Gateway send admission closed"));
  ++outbound_active_;
  outbound_cv_.notify_all();
  return base::Ok();
}

void GWClient::EndOutbound() {
  std::lock_guard lk(outbound_mu_);
  if (outbound_active_ > 0) {
    --outbound_active_;
  } else {
    // The count stays at zero instead of going negative, which would keep a drain from ever seeing
    // zero; the error is kept for DrainOutbound to report.
    outbound_errs_.push_back(base::NewError("Gateway outbound counter underflow"));
  }
  outbound_cv_.notify_all();
}

void GWClient::ReopenSendAdmissionLocked() {
  std::lock_guard lk(outbound_mu_);
  outbound_open_ = true;
  outbound_active_ = 0;
  outbound_errs_.clear();
  // Wakes a drain still waiting, which then finds the admission open and fails rather than taking
  // the cleared count for a finished drain.
  outbound_cv_.notify_all();
}

uint64_t GWClient::CloseSendAdmission() {
  std::lock_guard lk(outbound_mu_);
  // Closing twice is harmless: from generation 4 the first close returns 5, and so does a second
  // one before a reopen.
  if (outbound_open_) {
    outbound_open_ = false;
    ++outbound_generation_;
    outbound_cv_.notify_all();
  }
  return outbound_generation_;
}

Status GWClient::DrainOutbound(const base::Context& ctx, uint64_t generation) {
  std::unique_lock lk(outbound_mu_);
  for (;;) {
    // Looked at before the count on every round, because a reopen also sets the count to zero.
    if (outbound_open_ || outbound_generation_ != generation) {
      return base::Fail(base::NewError("outbound generation 불일치"));
    }
    if (outbound_active_ == 0) {
      if (auto joined = base::Join(outbound_errs_)) return base::Fail(*joined);
      return base::Ok();
    }
    const bool changed = base::WaitWithContext(lk, outbound_cv_, ctx, [&] {
      return outbound_open_ || outbound_generation_ != generation || outbound_active_ == 0;
    });
    // The wait ended through the context, with sends possibly still active; the admission stays
    // closed.
    if (!changed) return base::Fail(*ctx.Err());
  }
}

}  // namespace agentx::client
