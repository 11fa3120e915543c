#include "testing/fakegateway/fake_gateway.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "kvel/v1/kvel.grpc.pb.h"
#include "testing/certs/test_certs.h"

namespace fakegateway {

using kvel::v1::ClientFrame;
using kvel::v1::ServerFrame;

class Session;

struct Timer;

// What a serving thread holds back: sessions whose next run of writes waits
// until the thread has handled every outcome ready on its queue, so that the
// answers to the frames of one read go out in one flush rather than one
// system call each. Set for the thread's whole life; null elsewhere.
struct ServingThread {
  grpc::ServerCompletionQueue* cq = nullptr;
  std::vector<Session*> deferred;
  bool flushing = false;
  // RunAfter calls made on this thread for it: it keeps their times itself
  // and waits on its queue no longer than the first, with no alarm and no
  // timer thread to wake.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  // RunWhenIdle calls made on this thread for it, run with the flush.
  std::vector<std::function<void()>> idle;
};
thread_local ServingThread* t_serving = nullptr;

// Everything the gateway knows, under one mutex. Sessions hold it by
// shared_ptr, so it outlives the FakeGateway object if a stream is still
// winding down.
struct FakeGateway::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  AuthPolicy auth_policy;
  AuthReply auth_reply = AuthReply::Ready();
  std::shared_ptr<const AckPolicy> ack_policy;  // shared: a frame takes it without copying
  AckDecision default_ack = AckDecision::Accept();
  bool answer_pings = true;
  bool stalled = false;
  bool stopping = false;
  bool keep_records = true;
  bool forget_acknowledged = false;
  std::deque<kvel::v1::ReportMessage> replay;
  std::set<int64_t> acknowledged;  // forget mode: acknowledged cursors not yet at the front
  int64_t trace_counter = 0;
  int64_t frame_count = 0, send_count = 0, report_ack_count = 0;

  std::vector<ReceivedFrame> frames;
  std::vector<kvel::v1::Auth> auths;
  std::vector<kvel::v1::CanonicalMessage> sends;
  std::vector<kvel::v1::ReportAck> report_acks;
  int64_t pings = 0;
  std::vector<SessionInfo> sessions;  // index = id - 1
  int ended_sessions = 0;
  std::map<int, Session*> live;  // accepted sessions not yet done
  std::set<Timer*> timers;       // RunAfter calls not yet back from their queue

  std::unique_ptr<kvel::v1::KvelGateway::AsyncService> service;
  std::unique_ptr<grpc::Server> server;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  std::vector<std::thread> pollers;
  int port = 0;

  Session* NewestLiveLocked() const;
  void ForgetAcknowledgedLocked(int64_t cursor);
  void ForgetUpToLocked(int64_t cursor);
  void PruneFrontLocked();
};

// Acknowledgements mostly come in cursor order, so the front of the replay
// list goes as they arrive and the set stays small.
void FakeGateway::State::ForgetAcknowledgedLocked(int64_t cursor) {
  if (!forget_acknowledged || cursor <= 0) return;
  if (!replay.empty() && replay.front().result_cursor() == cursor) {
    replay.pop_front();
  } else {
    acknowledged.insert(cursor);
  }
  PruneFrontLocked();
}

// The client keeps every report up to `cursor` durably: none of them is
// replayed again.
void FakeGateway::State::ForgetUpToLocked(int64_t cursor) {
  if (!forget_acknowledged) return;
  while (!replay.empty() && replay.front().result_cursor() <= cursor) replay.pop_front();
  acknowledged.erase(acknowledged.begin(), acknowledged.upper_bound(cursor));
  PruneFrontLocked();
}

void FakeGateway::State::PruneFrontLocked() {
  while (!replay.empty()) {
    auto it = acknowledged.find(replay.front().result_cursor());
    if (it == acknowledged.end()) break;
    acknowledged.erase(it);
    replay.pop_front();
  }
}

namespace {

grpc::Status StoppedStatus() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake gateway stopped"); }

std::string ClientCertCommonName(const grpc::ServerContext& ctx) {
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return "";
  std::vector<grpc::string_ref> values = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
  if (values.empty()) return "";
  return std::string(values.front().data(), values.front().size());
}

// A completion queue tag: which operation of which session came back, or
// which timer.
struct Tag {
  enum class Op { kAccept, kMetadata, kRead, kWrite, kFinish, kDone, kTimer };
  Session* session;
  Op op;
  Timer* timer = nullptr;
};

}  // namespace

// One RunAfter call: owned by State::timers until its alarm comes back
// through the queue (fired, or cancelled by Stop).
struct Timer {
  Tag tag{nullptr, Tag::Op::kTimer, this};
  grpc::Alarm alarm;
  std::function<void()> fn;
};

// One Connect stream, from the pending request that accepts it until every
// operation started on it has come back. All fields are guarded by
// State::mu. Operations are started with the mutex held (their outcome
// always arrives through the completion queue, never inline); outcomes are
// handled on the queue's thread, which takes the mutex itself.
class Session {
 public:
  // Waits for the next Connect call on `cq`; nothing once the fake is
  // stopping (its queues are about to shut down, and a request added to a
  // shut-down queue is fatal).
  static void Listen(const std::shared_ptr<FakeGateway::State>& state, grpc::ServerCompletionQueue* cq) {
    std::lock_guard lk(state->mu);
    if (state->stopping) return;
    auto* s = new Session(state, cq);
    s->ctx_.AsyncNotifyWhenDone(&s->done_tag_);
    state->service->RequestConnect(&s->ctx_, &s->stream_, cq, cq, &s->accept_tag_);
  }

  // Handles one outcome taken from the queue.
  static void Complete(const Tag& tag, bool ok) {
    Session* s = tag.session;
    switch (tag.op) {
      case Tag::Op::kAccept:
        s->OnAccepted(ok);
        return;
      case Tag::Op::kRead:
        s->OnReadDone(ok);
        break;
      case Tag::Op::kWrite:
        s->OnWriteDone(ok);
        break;
      case Tag::Op::kDone:
        s->OnCallDone();
        break;
      case Tag::Op::kMetadata:
      case Tag::Op::kFinish:
      case Tag::Op::kTimer:  // taken by the poller before it gets here
        break;
    }
    s->Release();
  }

  int id() const { return id_; }
  bool open_locked() const { return !finish_pending_ && !finish_called_; }
  bool ready_sent_locked() const { return state_->sessions[id_ - 1].ready_sent; }

  // Queues a frame; false when the stream is ending. The answer to a frame
  // read before the end was asked for still goes out before the status, as
  // a real gateway answers what it took in: otherwise a message the fake
  // recorded would look unanswered to the client.
  bool EnqueueLocked(ServerFrame frame) {
    if (!open_locked() && !(handling_ > 0 && !finish_called_)) return false;
    queue_.push_back(std::move(frame));
    PumpLocked();
    return true;
  }

  // Ends the stream with `status` once the write in flight (and, unless the
  // fake is stalled, the queued frames) are out. The first status wins.
  void FinishLocked(grpc::Status status) {
    if (!open_locked()) return;
    finish_pending_ = true;
    finish_status_ = std::move(status);
    if (state_->stalled || state_->stopping) queue_.clear();
    PumpLocked();
  }

  // Starts the next write or the finish, whichever is due. On the session's
  // own serving thread the first write of a run waits for the thread's
  // flush (a write that completes continues the run at once).
  void PumpLocked(bool continuing_run = false) {
    if (finish_called_ || write_in_flight_) return;
    // A frame being handled may still queue its answer.
    if (finish_pending_ && handling_ > 0 && queue_.empty()) return;
    if (!queue_.empty() && !state_->stalled) {
      if (!continuing_run && DeferLocked()) return;
      writing_ = std::move(queue_.front());
      queue_.pop_front();
      write_in_flight_ = true;
      ++outstanding_;
      // While more frames wait, the transport may hold this one back so that
      // the run goes out in one flush.
      grpc::WriteOptions options;
      if (!queue_.empty()) options.set_buffer_hint();
      stream_.Write(writing_, options, &write_tag_);
      return;
    }
    if (finish_pending_ && (queue_.empty() || state_->stalled)) {
      queue_.clear();
      finish_called_ = true;
      ++outstanding_;
      stream_.Finish(finish_status_, &finish_tag_);
    }
  }

  // Starts what the serving thread held back, then drops its hold.
  void Flush() {
    std::unique_lock lk(state_->mu);
    deferred_ = false;
    PumpLocked();
    --holds_;
    MaybeEndLocked(lk);
  }

  // Picks up where a stall left off; returns the parked frame, if any, for
  // the caller to handle outside the lock (holding a reference).
  std::optional<ClientFrame> ResumeLocked() {
    PumpLocked();
    if (parked_) {
      std::optional<ClientFrame> f = std::move(parked_);
      parked_.reset();
      ++holds_;
      ++handling_;
      return f;
    }
    MaybeReadLocked();
    return std::nullopt;
  }

  // Handles a frame taken by ResumeLocked, then drops the reference.
  void HandleParked(const ClientFrame& frame) {
    Handle(frame);
    std::unique_lock lk(state_->mu);
    --handling_;
    PumpLocked();
    MaybeReadLocked();
    --holds_;
    MaybeEndLocked(lk);
  }

 private:
  Session(std::shared_ptr<FakeGateway::State> state, grpc::ServerCompletionQueue* cq)
      : state_(std::move(state)), cq_(cq), stream_(&ctx_) {}

  void OnAccepted(bool ok) {
    if (!ok) {
      // The server is shutting down: the request never became a call.
      delete this;
      return;
    }
    std::shared_ptr<FakeGateway::State> state = state_;
    {
      std::lock_guard lk(state->mu);
      id_ = static_cast<int>(state->sessions.size()) + 1;
      SessionInfo info;
      info.id = id_;
      info.peer = ctx_.peer();
      info.client_cert_cn = ClientCertCommonName(ctx_);
      state->sessions.push_back(std::move(info));
      state->live[id_] = this;
      state->cv.notify_all();
      // The done notification counts as outstanding from now on.
      ++outstanding_;
      // Headers first, so a client waiting on them sees the stream open even
      // when the fake is told to stay silent.
      ++outstanding_;
      stream_.SendInitialMetadata(&metadata_tag_);
      if (state->stopping) {
        FinishLocked(StoppedStatus());
      } else {
        MaybeReadLocked();
      }
    }
    Listen(state, cq_);
  }

  void OnReadDone(bool ok) {
    {
      std::lock_guard lk(state_->mu);
      read_in_flight_ = false;
      if (!ok) {
        // The client closed its side (or the call is over): the gateway ends
        // the stream too.
        client_done_ = true;
        FinishLocked(grpc::Status::OK);
        return;
      }
      // A frame that arrives after the status went out can no longer be
      // answered: a real gateway that ended the stream does not take it in
      // either, so it is neither recorded nor handled (the client resends
      // what it never saw answered).
      if (finish_called_) return;
      if (state_->stalled) {
        parked_ = std::move(incoming_);
        return;
      }
      ++handling_;
    }
    Handle(incoming_);
    std::lock_guard lk(state_->mu);
    --handling_;
    PumpLocked();
    // A stall that began meanwhile defers the next read to the resume, and a
    // resume that came meanwhile may have started it already.
    MaybeReadLocked();
  }

  void OnWriteDone(bool ok) {
    std::lock_guard lk(state_->mu);
    write_in_flight_ = false;
    if (!ok) {
      queue_.clear();
      FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    }
    PumpLocked(/*continuing_run=*/true);
  }

  // Holds the write back for the serving thread's flush; the hold keeps the
  // session alive until then. False off the session's serving thread.
  bool DeferLocked() {
    ServingThread* t = t_serving;
    if (t == nullptr || t->cq != cq_ || t->flushing) return false;
    if (!deferred_) {
      deferred_ = true;
      ++holds_;
      t->deferred.push_back(this);
    }
    return true;
  }

  // The call is over, by its status or by cancellation.
  void OnCallDone() {
    std::lock_guard lk(state_->mu);
    call_done_ = true;
    if (ctx_.IsCancelled()) {
      queue_.clear();
      FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
    }
  }

  // One operation came back; the session ends after the last one.
  void Release() {
    std::unique_lock lk(state_->mu);
    --outstanding_;
    MaybeEndLocked(lk);
  }

  // Once the call is over and nothing is outstanding or held, the session
  // is done: recorded as ended and deleted. Unlocks `lk`.
  void MaybeEndLocked(std::unique_lock<std::mutex>& lk) {
    if (!call_done_ || outstanding_ > 0 || holds_ > 0 || ended_) return;
    ended_ = true;
    std::shared_ptr<FakeGateway::State> state = state_;
    state->sessions[id_ - 1].ended = true;
    ++state->ended_sessions;
    state->live.erase(id_);
    state->cv.notify_all();
    lk.unlock();
    delete this;
  }

  // At most one read is ever outstanding; none while stalled or ending.
  void MaybeReadLocked() {
    if (read_in_flight_ || client_done_ || !open_locked() || state_->stalled) return;
    read_in_flight_ = true;
    ++outstanding_;
    stream_.Read(&incoming_, &read_tag_);
  }

  // Records one frame and answers it as the policies say. Runs without the
  // lock while calling a policy.
  void Handle(const ClientFrame& frame);
  void HandleAuth(const kvel::v1::Auth& auth, bool first);
  void HandleSend(const kvel::v1::CanonicalMessage& msg);

  std::shared_ptr<FakeGateway::State> state_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<ServerFrame, ClientFrame> stream_;
  Tag accept_tag_{this, Tag::Op::kAccept};
  Tag metadata_tag_{this, Tag::Op::kMetadata};
  Tag read_tag_{this, Tag::Op::kRead};
  Tag write_tag_{this, Tag::Op::kWrite};
  Tag finish_tag_{this, Tag::Op::kFinish};
  Tag done_tag_{this, Tag::Op::kDone};

  int id_ = 0;
  ClientFrame incoming_;
  ServerFrame writing_;
  std::deque<ServerFrame> queue_;
  std::optional<ClientFrame> parked_;
  bool read_in_flight_ = false;
  bool write_in_flight_ = false;
  int handling_ = 0;  // frames read and being answered outside the lock
  bool client_done_ = false;
  bool finish_pending_ = false;
  bool finish_called_ = false;
  bool call_done_ = false;
  bool ended_ = false;
  int outstanding_ = 0;  // operations started and not yet back
  int holds_ = 0;
  bool deferred_ = false;  // in its serving thread's flush list
  grpc::Status finish_status_;
};

Session* FakeGateway::State::NewestLiveLocked() const {
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    if (it->second->open_locked()) return it->second;
  }
  return nullptr;
}

void Session::Handle(const ClientFrame& frame) {
  bool first_auth = false;
  {
    std::lock_guard lk(state_->mu);
    ++state_->frame_count;
    if (state_->keep_records) state_->frames.push_back(ReceivedFrame{id_, frame});
    switch (frame.payload_case()) {
      case ClientFrame::kAuth:
        state_->auths.push_back(frame.auth());
        first_auth = !state_->sessions[id_ - 1].authed;
        state_->sessions[id_ - 1].authed = true;
        state_->ForgetUpToLocked(frame.auth().last_result_cursor());
        break;
      case ClientFrame::kSend:
        ++state_->send_count;
        if (state_->keep_records) state_->sends.push_back(frame.send());
        break;
      case ClientFrame::kReportAck:
        ++state_->report_ack_count;
        if (state_->keep_records) state_->report_acks.push_back(frame.report_ack());
        state_->ForgetAcknowledgedLocked(frame.report_ack().result_cursor());
        break;
      case ClientFrame::kPing:
        ++state_->pings;
        if (state_->answer_pings) {
          ServerFrame pong;
          pong.mutable_pong();
          EnqueueLocked(std::move(pong));
        }
        break;
      case ClientFrame::PAYLOAD_NOT_SET:
        break;
    }
    state_->cv.notify_all();
  }
  if (frame.has_auth()) HandleAuth(frame.auth(), first_auth);
  if (frame.has_send()) HandleSend(frame.send());
}

void Session::HandleAuth(const kvel::v1::Auth& auth, bool first) {
  // Only the first Auth of a session is answered; a repeat is just recorded.
  if (!first) return;
  AuthPolicy policy;
  AuthReply reply;
  {
    std::lock_guard lk(state_->mu);
    policy = state_->auth_policy;
    reply = state_->auth_reply;
  }
  if (policy) reply = policy(auth);

  std::lock_guard lk(state_->mu);
  switch (reply.kind) {
    case AuthReply::Kind::kReady: {
      ServerFrame ready;
      *ready.mutable_ready() = reply.ready;
      if (ready.ready().server_time_unix() == 0) ready.mutable_ready()->set_server_time_unix(std::time(nullptr));
      if (!EnqueueLocked(std::move(ready))) return;
      state_->sessions[id_ - 1].ready_sent = true;
      for (const auto& report : state_->replay) {
        if (report.result_cursor() <= auth.last_result_cursor()) continue;
        if (state_->acknowledged.count(report.result_cursor()) > 0) continue;  // forget mode only
        EnqueueLocked(FakeGateway::ReportFrame(report));
      }
      break;
    }
    case AuthReply::Kind::kRefuse:
      FinishLocked(reply.status);
      break;
    case AuthReply::Kind::kSilent:
      break;
    case AuthReply::Kind::kFrame:
      EnqueueLocked(reply.frame);
      break;
  }
  state_->cv.notify_all();
}

void Session::HandleSend(const kvel::v1::CanonicalMessage& msg) {
  std::shared_ptr<const AckPolicy> policy;
  AckDecision decision;
  {
    std::lock_guard lk(state_->mu);
    policy = state_->ack_policy;
    if (!policy) decision = state_->default_ack;
  }
  if (policy) decision = (*policy)(msg);

  std::lock_guard lk(state_->mu);
  switch (decision.kind) {
    case AckDecision::Kind::kRespond: {
      kvel::v1::SendResponse response = std::move(decision.response);
      if (decision.fill_ids) {
        if (response.source_seq().empty()) response.set_source_seq(msg.source_seq());
        if (response.trace_id().empty()) response.set_trace_id("gw-" + std::to_string(++state_->trace_counter));
      }
      ServerFrame ack;
      *ack.mutable_send_ack() = std::move(response);
      EnqueueLocked(std::move(ack));
      break;
    }
    case AckDecision::Kind::kSilent:
      break;
    case AckDecision::Kind::kDropStream:
      FinishLocked(decision.status);
      break;
  }
}

// ---- Policies' factories ----

AuthReply AuthReply::Ready(kvel::v1::Ready ready) {
  AuthReply r;
  r.kind = Kind::kReady;
  r.ready = std::move(ready);
  return r;
}

AuthReply AuthReply::ReadyWithSenderIdentity(bool required_per_message, std::string column) {
  kvel::v1::Ready ready;
  ready.set_sender_identity_required_per_message(required_per_message);
  ready.set_sender_identity_column(std::move(column));
  return Ready(std::move(ready));
}

AuthReply AuthReply::Refuse(grpc::Status status) {
  AuthReply r;
  r.kind = Kind::kRefuse;
  r.status = std::move(status);
  return r;
}

AuthReply AuthReply::Silent() {
  AuthReply r;
  r.kind = Kind::kSilent;
  return r;
}

AuthReply AuthReply::Frame(kvel::v1::ServerFrame frame) {
  AuthReply r;
  r.kind = Kind::kFrame;
  r.frame = std::move(frame);
  return r;
}

AckDecision AckDecision::Accept() { return AckDecision{}; }

AckDecision AckDecision::Refuse(int32_t result_code, std::string error_code, std::string message, bool retryable) {
  AckDecision d;
  d.response.set_result_code(result_code);
  d.response.set_error_code(std::move(error_code));
  d.response.set_message(std::move(message));
  d.response.set_retryable(retryable);
  return d;
}

AckDecision AckDecision::PermanentRefusal(std::string error_code, std::string message) {
  return Refuse(4001, std::move(error_code), std::move(message), false);
}

AckDecision AckDecision::RetryableRefusal(std::string error_code, std::string message) {
  return Refuse(5001, std::move(error_code), std::move(message), true);
}

AckDecision AckDecision::Respond(kvel::v1::SendResponse response) {
  AckDecision d;
  d.response = std::move(response);
  d.fill_ids = false;
  return d;
}

AckDecision AckDecision::Silent() {
  AckDecision d;
  d.kind = Kind::kSilent;
  return d;
}

AckDecision AckDecision::DropStream(grpc::Status status) {
  AckDecision d;
  d.kind = Kind::kDropStream;
  d.status = std::move(status);
  return d;
}

Options TlsOptions(const testcerts::TestPki& pki, bool mutual) {
  Options o;
  o.security = mutual ? Security::kMutualTls : Security::kTls;
  o.server_cert_pem = pki.server.cert_pem;
  o.server_key_pem = pki.server.key_pem;
  if (mutual) o.client_ca_pem = pki.ca_cert_pem;
  return o;
}

// ---- Server ----

namespace {

// A RunAfter alarm came back: runs its function unless it was cancelled or
// the fake is stopping.
void FireTimer(FakeGateway::State& st, Timer* timer, bool fired) {
  bool run = false;
  {
    std::lock_guard lk(st.mu);
    st.timers.erase(timer);
    run = fired && !st.stopping;
  }
  if (run) timer->fn();
  delete timer;
}

// Runs the thread's own timers whose time has come (none once the fake is
// stopping), outside every lock.
void RunDueTimers(FakeGateway::State& st, ServingThread& self) {
  while (!self.timers.empty()) {
    auto first = self.timers.begin();
    if (first->first > std::chrono::steady_clock::now()) return;
    std::function<void()> fn = std::move(first->second);
    self.timers.erase(first);
    {
      std::lock_guard lk(st.mu);
      if (st.stopping) {
        self.timers.clear();
        return;
      }
    }
    fn();
  }
}

// A serving thread: handles the outcomes of its queue and its own timers,
// and starts the writes it held back once nothing more is ready (or after a
// bounded number of outcomes, so that one busy stream cannot hold another's
// answers back).
void Serve(FakeGateway::State& st, grpc::ServerCompletionQueue* cq) {
  constexpr int kMaxHeldOutcomes = 64;
  ServingThread self;
  self.cq = cq;
  t_serving = &self;
  auto flush = [&] {
    std::vector<std::function<void()>> idle;
    idle.swap(self.idle);
    bool stopping = false;
    if (!idle.empty()) {
      std::lock_guard lk(st.mu);
      stopping = st.stopping;
    }
    if (!stopping) {
      for (auto& fn : idle) fn();
    }
    self.flushing = true;
    std::vector<Session*> sessions;
    sessions.swap(self.deferred);
    for (Session* s : sessions) s->Flush();
    self.flushing = false;
  };
  int held_for = 0;
  for (;;) {
    RunDueTimers(st, self);
    void* tag = nullptr;
    bool ok = false;
    grpc::CompletionQueue::NextStatus next;
    if (!self.deferred.empty() || !self.idle.empty()) {
      next = held_for >= kMaxHeldOutcomes ? grpc::CompletionQueue::TIMEOUT
                                          : cq->AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
      if (next == grpc::CompletionQueue::TIMEOUT) {
        flush();
        held_for = 0;
        continue;
      }
      ++held_for;
    } else if (!self.timers.empty()) {
      const auto wait = std::max(self.timers.begin()->first - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      next = cq->AsyncNext(
          &tag, &ok,
          gpr_time_add(
              gpr_now(GPR_CLOCK_MONOTONIC),
              gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), GPR_TIMESPAN)));
      if (next == grpc::CompletionQueue::TIMEOUT) continue;
    } else {
      next = cq->Next(&tag, &ok) ? grpc::CompletionQueue::GOT_EVENT : grpc::CompletionQueue::SHUTDOWN;
    }
    if (next == grpc::CompletionQueue::SHUTDOWN) break;
    const Tag& t = *static_cast<Tag*>(tag);
    if (t.op == Tag::Op::kTimer) {
      FireTimer(st, t.timer, ok);
    } else {
      Session::Complete(t, ok);
    }
  }
  flush();
  t_serving = nullptr;
}

}  // namespace

FakeGateway::FakeGateway() : state_(std::make_shared<State>()) {}

FakeGateway::~FakeGateway() { Stop(); }

base::Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(Options options) {
  // gRPC tears the whole library down when its last user goes away, and that
  // can wait ~10 s on an executor thread still polling. Tests create and drop
  // servers and channels all the time, so keep the library up for the life of
  // the process.
  static const bool kGrpcKeptUp = [] {
    grpc_init();
    return true;
  }();
  (void)kGrpcKeptUp;
  std::unique_ptr<FakeGateway> gw(new FakeGateway());
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (options.security == Security::kPlaintext) {
    creds = grpc::InsecureServerCredentials();
  } else {
    if (options.server_cert_pem.empty() || options.server_key_pem.empty()) {
      return base::Fail(base::Error("fake gateway: TLS needs a server certificate and key"));
    }
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.server_key_pem, options.server_cert_pem});
    if (options.security == Security::kMutualTls) {
      if (options.client_ca_pem.empty()) return base::Fail(base::Error("fake gateway: mutual TLS needs a client CA"));
      ssl.pem_root_certs = options.client_ca_pem;
      ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    creds = grpc::SslServerCredentials(ssl);
  }

  State& st = *gw->state_;
  st.keep_records = options.keep_records;
  st.forget_acknowledged = options.forget_acknowledged_reports;
  st.service = std::make_unique<kvel::v1::KvelGateway::AsyncService>();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", creds, &st.port);
  builder.RegisterService(st.service.get());
  builder.SetMaxReceiveMessageSize(options.max_receive_message_bytes);
  // Clients keep the transport alive with HTTP/2 pings, also on idle
  // connections; without these the server answers GOAWAY "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  for (int i = 0; i < std::max(1, options.serving_threads); ++i) st.queues.push_back(builder.AddCompletionQueue());
  st.server = builder.BuildAndStart();
  if (!st.server || st.port == 0) return base::Fail(base::Error("fake gateway: server did not start on 127.0.0.1"));
  for (auto& q : st.queues) {
    grpc::ServerCompletionQueue* cq = q.get();
    Session::Listen(gw->state_, cq);
    st.pollers.emplace_back([cq, state = gw->state_.get()] { Serve(*state, cq); });
  }
  return gw;
}

std::string FakeGateway::Address() const { return "127.0.0.1:" + std::to_string(state_->port); }

int FakeGateway::Port() const { return state_->port; }

void FakeGateway::Stop() {
  State& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.stopping && !st.server) return;
    st.stopping = true;
    for (auto& [id, session] : st.live) session->FinishLocked(StoppedStatus());
    // Each comes back through its queue (not fired) before the queue can
    // shut down.
    for (Timer* t : st.timers) t->alarm.Cancel();
  }
  if (st.server) {
    // Streams whose writes are stuck behind a peer that does not read are
    // cancelled when the deadline passes.
    st.server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    st.server->Wait();
  }
  {
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.live.empty(); });
  }
  // The requests still waiting for a caller come back failed and go; the
  // server goes before its queues, the service after it.
  for (auto& q : st.queues) q->Shutdown();
  for (auto& t : st.pollers) t.join();
  st.pollers.clear();
  st.server.reset();
  st.queues.clear();
  st.service.reset();
}

// ---- Policies ----

void FakeGateway::SetAuthReply(AuthReply reply) {
  std::lock_guard lk(state_->mu);
  state_->auth_reply = std::move(reply);
}

void FakeGateway::SetAuthPolicy(AuthPolicy policy) {
  std::lock_guard lk(state_->mu);
  state_->auth_policy = std::move(policy);
}

void FakeGateway::SetDefaultAck(AckDecision decision) {
  std::lock_guard lk(state_->mu);
  state_->default_ack = std::move(decision);
}

void FakeGateway::SetAckPolicy(AckPolicy policy) {
  std::lock_guard lk(state_->mu);
  state_->ack_policy = policy ? std::make_shared<const AckPolicy>(std::move(policy)) : nullptr;
}

void FakeGateway::SetAnswerPings(bool answer) {
  std::lock_guard lk(state_->mu);
  state_->answer_pings = answer;
}

// ---- Acting on sessions ----

bool FakeGateway::PushFrame(const kvel::v1::ServerFrame& frame) {
  std::lock_guard lk(state_->mu);
  Session* s = state_->NewestLiveLocked();
  return s != nullptr && s->EnqueueLocked(frame);
}

bool FakeGateway::PushReport(const kvel::v1::ReportMessage& report) { return PushFrame(ReportFrame(report)); }

bool FakeGateway::DropStream(grpc::Status status) {
  std::lock_guard lk(state_->mu);
  Session* s = state_->NewestLiveLocked();
  if (s == nullptr) return false;
  s->FinishLocked(std::move(status));
  return true;
}

bool FakeGateway::PushFrameTo(int session, const kvel::v1::ServerFrame& frame) {
  std::lock_guard lk(state_->mu);
  auto it = state_->live.find(session);
  return it != state_->live.end() && it->second->EnqueueLocked(frame);
}

bool FakeGateway::DropSession(int session, grpc::Status status) {
  std::lock_guard lk(state_->mu);
  auto it = state_->live.find(session);
  if (it == state_->live.end() || !it->second->open_locked()) return false;
  it->second->FinishLocked(std::move(status));
  return true;
}

void FakeGateway::SetStalled(bool stalled) {
  std::vector<std::pair<Session*, ClientFrame>> parked;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stalled == stalled) return;
    state_->stalled = stalled;
    if (stalled) return;
    for (auto& [id, session] : state_->live) {
      if (auto frame = session->ResumeLocked()) parked.emplace_back(session, std::move(*frame));
    }
  }
  for (auto& [session, frame] : parked) session->HandleParked(frame);
}

void FakeGateway::AddReplayReport(const kvel::v1::ReportMessage& report) { AddReplayReports({report}); }

void FakeGateway::AddReplayReports(const std::vector<kvel::v1::ReportMessage>& reports) {
  std::lock_guard lk(state_->mu);
  state_->replay.insert(state_->replay.end(), reports.begin(), reports.end());
  Session* s = state_->NewestLiveLocked();
  if (s == nullptr || !s->ready_sent_locked()) return;
  for (const auto& report : reports) s->EnqueueLocked(ReportFrame(report));
}

bool FakeGateway::RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard lk(state_->mu);
  if (state_->stopping || state_->queues.empty()) return false;
  delay = std::max(delay, std::chrono::nanoseconds::zero());
  if (t_serving != nullptr && t_serving->cq == state_->queues.front().get()) {
    t_serving->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    return true;
  }
  auto* t = new Timer;
  t->fn = std::move(fn);
  state_->timers.insert(t);
  t->alarm.Set(state_->queues.front().get(),
               gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(delay.count(), GPR_TIMESPAN)), &t->tag);
  return true;
}

bool FakeGateway::RunWhenIdle(std::function<void()> fn) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping || state_->queues.empty()) return false;
    if (t_serving != nullptr && t_serving->cq == state_->queues.front().get()) {
      t_serving->idle.push_back(std::move(fn));
      return true;
    }
  }
  return RunAfter(std::chrono::nanoseconds::zero(), std::move(fn));
}

void FakeGateway::ClearReplayReports() {
  std::lock_guard lk(state_->mu);
  state_->replay.clear();
}

// ---- Records ----

std::vector<ReceivedFrame> FakeGateway::Frames() const {
  std::lock_guard lk(state_->mu);
  return state_->frames;
}

std::vector<kvel::v1::Auth> FakeGateway::Auths() const {
  std::lock_guard lk(state_->mu);
  return state_->auths;
}

std::optional<kvel::v1::Auth> FakeGateway::LastAuth() const {
  std::lock_guard lk(state_->mu);
  if (state_->auths.empty()) return std::nullopt;
  return state_->auths.back();
}

std::vector<kvel::v1::CanonicalMessage> FakeGateway::Sends() const {
  std::lock_guard lk(state_->mu);
  return state_->sends;
}

std::vector<kvel::v1::ReportAck> FakeGateway::ReportAcks() const {
  std::lock_guard lk(state_->mu);
  return state_->report_acks;
}

int64_t FakeGateway::PingCount() const {
  std::lock_guard lk(state_->mu);
  return state_->pings;
}

int64_t FakeGateway::FrameCount() const {
  std::lock_guard lk(state_->mu);
  return state_->frame_count;
}

int64_t FakeGateway::SendCount() const {
  std::lock_guard lk(state_->mu);
  return state_->send_count;
}

int64_t FakeGateway::ReportAckCount() const {
  std::lock_guard lk(state_->mu);
  return state_->report_ack_count;
}

std::vector<SessionInfo> FakeGateway::Sessions() const {
  std::lock_guard lk(state_->mu);
  return state_->sessions;
}

int FakeGateway::SessionCount() const {
  std::lock_guard lk(state_->mu);
  return static_cast<int>(state_->sessions.size());
}

int FakeGateway::LiveSessionCount() const {
  std::lock_guard lk(state_->mu);
  return static_cast<int>(state_->live.size());
}

namespace {

template <typename Pred>
bool WaitOn(const FakeGateway::State& st, Timeout timeout, Pred pred) {
  std::unique_lock lk(st.mu);
  return st.cv.wait_for(lk, timeout, pred);
}

}  // namespace

bool FakeGateway::WaitForFrames(size_t n, Timeout timeout) const {
  return WaitOn(*state_, timeout, [&] { return state_->frame_count >= static_cast<int64_t>(n); });
}

bool FakeGateway::WaitForAuth(size_t n, Timeout timeout) const {
  return WaitOn(*state_, timeout, [&] { return state_->auths.size() >= n; });
}

bool FakeGateway::WaitForSends(size_t n, Timeout timeout) const {
  return WaitOn(*state_, timeout, [&] { return state_->send_count >= static_cast<int64_t>(n); });
}

bool FakeGateway::WaitForReportAcks(size_t n, Timeout timeout) const {
  return WaitOn(*state_, timeout, [&] { return state_->report_ack_count >= static_cast<int64_t>(n); });
}

bool FakeGateway::WaitForPings(int64_t n, Timeout timeout) const {
  return WaitOn(*state_, timeout, [&] { return state_->pings >= n; });
}

bool FakeGateway::WaitForSessions(int n, Timeout timeout) const {
  return WaitOn(*state_, timeout, [&] { return static_cast<int>(state_->sessions.size()) >= n; });
}

bool FakeGateway::WaitForEndedSessions(int n, Timeout timeout) const {
  return WaitOn(*state_, timeout, [&] { return state_->ended_sessions >= n; });
}

// ---- Frame helpers ----

kvel::v1::ReportMessage FakeGateway::MakeReport(std::string source_seq, int64_t result_cursor,
                                                std::string result_code) {
  kvel::v1::ReportMessage r;
  r.set_trace_id("gw-report-" + std::to_string(result_cursor));
  r.set_source_seq(std::move(source_seq));
  r.set_result_code(std::move(result_code));
  r.set_result_cursor(result_cursor);
  return r;
}

kvel::v1::ServerFrame FakeGateway::ReportFrame(const kvel::v1::ReportMessage& report) {
  ServerFrame f;
  *f.mutable_report() = report;
  return f;
}

kvel::v1::ServerFrame FakeGateway::AckFrame(const kvel::v1::SendResponse& response) {
  ServerFrame f;
  *f.mutable_send_ack() = response;
  return f;
}

kvel::v1::ServerFrame FakeGateway::ReadyFrame(const kvel::v1::Ready& ready) {
  ServerFrame f;
  *f.mutable_ready() = ready;
  return f;
}

}  // namespace fakegateway
