// GWClient: the connect handshake, the session's tasks, ending and joining,
// and the send path; the parts it drives are in their own files.
#include "agentx/client/gw_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "agentx/client/rpc_error.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/timefmt.h"

namespace agentx::client {

using base::Context;
using base::Error;
using base::Status;
using kvel::v1::ClientFrame;
using kvel::v1::ServerFrame;

namespace {

GWClientOptions Normalized(GWClientOptions o) {
  if (o.report_concurrency <= 0) o.report_concurrency = 1;
  if (o.result_buffer_size <= 0) o.result_buffer_size = 4096;
  return o;
}

bool Live(ConnState s) {
  return s == ConnState::kConnecting || s == ConnState::kConnected || s == ConnState::kProbation;
}

// The first frame of a session, or why there is none.
struct FirstFrame {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<ServerFrame>> got;
  bool timed_out = false;

  void Set(base::Result<ServerFrame> r) {
    {
      std::lock_guard lk(mu);
      got = std::move(r);
    }
    cv.notify_all();
  }
  void TimeOut() {
    {
      std::lock_guard lk(mu);
      timed_out = true;
    }
    cv.notify_all();
  }
  // The frame or the receive error; nothing after the time-out.
  std::optional<base::Result<ServerFrame>> Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got.has_value() || timed_out; });
    return got;
  }
};

}  // namespace

Option WithTLS(bool use_tls, std::string ca_file, std::string cert_file, std::string key_file,
               std::string server_name) {
  return [=](GWClientOptions& o) { o.tls = TLSSettings{use_tls, ca_file, cert_file, key_file, server_name}; };
}

Option WithResultCursorStore(std::shared_ptr<ResultCursorStore> store) {
  return [store](GWClientOptions& o) { o.cursor_store = store; };
}

Option WithPendingDial(std::shared_ptr<PendingDial> dial) {
  return [dial](GWClientOptions& o) { o.predial = dial; };
}

DialSettings DialSettingsOf(const GWClientOptions& o) {
  return DialSettings{o.addr, o.dial_timeout, o.transport_keepalive_time, o.transport_keepalive_timeout,
                      o.max_message_bytes};
}

Option WithReportBatchHandler(ReportBatchHandler handler) {
  return [handler](GWClientOptions& o) { o.report_batch_handler = handler; };
}

Option WithReportConcurrency(int count) {
  return [count](GWClientOptions& o) {
    if (count > 0) o.report_concurrency = count;
  };
}

std::unique_ptr<GWClient> NewGWClient(std::string addr, std::string agent_id, std::string token, ReportHandler handler,
                                      base::log::Logger logger, const std::vector<Option>& options) {
  GWClientOptions o;
  o.addr = std::move(addr);
  o.agent_id = std::move(agent_id);
  o.token = std::move(token);
  for (const Option& opt : options) {
    if (opt) opt(o);
  }
  return std::make_unique<GWClient>(std::move(o), std::move(handler), std::move(logger));
}

GWClient::GWClient(GWClientOptions options, ReportHandler handler, base::log::Logger logger)
    : opts_(Normalized(std::move(options))),
      clock_(opts_.clock != nullptr ? opts_.clock : &SystemClock()),
      logger_(logger.With({{"component", "gw-client"}})),
      background_(std::make_shared<BackgroundTasks>()),
      predial_(opts_.predial),
      cursor_(opts_.cursor_store, background_),
      reports_(opts_.report_concurrency, opts_.result_buffer_size,
               ReportPipeline::Deps{std::move(handler), logger_, &cursor_, [this] { return IsConnected(); },
                                    opts_.report_retry_initial, opts_.report_retry_max, opts_.report_batch_handler}),
      session_(background_) {
  NotePong();
  cursor_.SetHooks(
      CursorKeeper::Hooks{[this](uint64_t g) { return reports_.AddWriterPending(g); },
                          [this](uint64_t g, bool counted, std::optional<Error> err, int64_t target) {
                            const bool current = reports_.FinishWriter(g, counted, err);
                            if (err && current) {
                              logger_.Warn("result cursor 영속화 실패", {{"target", target}, {"error", *err}});
                              DisconnectGeneration(g, base::Wrap(*err, "result cursor 영속화 실패"));
                            }
                          }});
}

GWClient::~GWClient() {
  (void)Close();
  // A cursor writer pausing between stores would hold this wait up.
  cursor_.BeginHurry();
  background_->Wait();
}

// --- Connect ---

base::Status GWClient::Connect(const Context& ctx) { return ConnectAttempt(ctx, false); }
base::Status GWClient::ConnectProbation(const Context& ctx) { return ConnectAttempt(ctx, true); }

base::Error GWClient::AttemptEnded(const Context& actx) const {
  // A newer attempt may have taken over before it cancelled this one.
  Error cause = actx.Err().value_or(base::ErrCanceled());
  return base::Wrap(cause, "Gateway 연결 시도가 종료됨");
}

std::string GWClient::ReadyTimeoutText() const {
  const auto d = opts_.ready_timeout;
  if (d > std::chrono::nanoseconds(0) && d % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
    return fmt::format("Ready 수신 타임아웃 ({}초)", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("Ready 수신 타임아웃 ({})", base::FormatDuration(d));
}

base::Status GWClient::ConnectAttempt(const Context& parent, bool probation) {
  if (auto st = CleanupContext(parent); !st) {
    return base::Fail(base::Wrap(st.error(), "이전 Gateway session join 실패"));
  }
  auto [actx, acancel] = base::WithCancel(parent);
  const uint64_t g = session_.BeginAttempt(actx, acancel, [this](uint64_t gen) {
    reports_.Reopen(gen);
    admission_.Reopen();
  });
  connect_count_.fetch_add(1);

  auto fail = [&](std::shared_ptr<Transport> t, Error err) -> Status {
    session_.FailAttempt(g, actx, t);
    return base::Fail(std::move(err));
  };
  // A step that failed because the attempt was overtaken (a newer attempt,
  // Close, the caller's context) reports that, not the step's own error.
  auto fail_step = [&](std::shared_ptr<Transport> t, Error err) -> Status {
    if (!session_.AttemptActive(g, actx)) return fail(std::move(t), AttemptEnded(actx));
    return fail(std::move(t), std::move(err));
  };
  if (!session_.AttemptActive(g, actx)) return fail(nullptr, AttemptEnded(actx));

  auto creds = TransportCredentials(opts_.tls, opts_.addr);
  if (!creds) return fail(nullptr, creds.error());
  std::shared_ptr<PendingDial> predial;
  {
    std::lock_guard lk(predial_mu_);
    predial = std::exchange(predial_, nullptr);
  }
  std::shared_ptr<Transport> ahead = predial ? predial->Take(actx) : nullptr;
  auto dialed =
      ahead ? base::Result<std::shared_ptr<Transport>>(ahead) : Transport::Dial(actx, DialSettingsOf(opts_), *creds);
  if (!dialed) return fail_step(nullptr, base::Wrap(dialed.error(), "gRPC dial 실패"));
  std::shared_ptr<Transport> t = *dialed;

  if (!session_.Publish(g, actx, t, nullptr)) return fail(t, AttemptEnded(actx));
  if (auto st = t->OpenStream(actx); !st) return fail_step(t, base::Wrap(st.error(), "Connect stream 실패"));
  auto writer = std::make_shared<FrameWriter>(t, &sends_in_flight_, &messages_written_);
  if (!session_.Publish(g, actx, t, writer)) return fail(t, AttemptEnded(actx));

  // Auth goes through the session's writer like every later frame; no
  // sender can reach that writer before the session is connected.
  const int64_t sent_cursor = cursor_.Last();
  {
    ClientFrame frame;
    kvel::v1::Auth* auth = frame.mutable_auth();
    auth->set_agent_id(opts_.agent_id);
    auth->set_token(opts_.token);
    auth->set_last_result_cursor(sent_cursor);
    if (!writer->Write(std::move(frame))) return fail_step(t, base::Wrap(RPCError(t->Finish()), "Auth 전송 실패"));
  }

  auto first = std::make_shared<FirstFrame>();
  const bool reading = session_.WhileOwned(g, actx, t.get(), [&](base::TaskGroup& stream_wg) {
    stream_wg.Go([t, first] {
      base::NameThisThread("gw-ready-read");
      ServerFrame frame;
      if (t->Read(&frame)) {
        first->Set(std::move(frame));
      } else {
        first->Set(base::Fail(RPCError(t->Finish())));
      }
    });
  });
  if (!reading) return fail(t, AttemptEnded(actx));

  std::optional<base::Result<ServerFrame>> got;
  {
    ScopedTimer timer(clock_, clock_->Now() + opts_.ready_timeout, [first] { first->TimeOut(); });
    got = first->Wait();
  }
  // An attempt that was taken over while it waited ends as such, whatever
  // its own stream reported meanwhile.
  if (!session_.AttemptActive(g, actx)) return fail(t, AttemptEnded(actx));
  if (!got) return fail(t, base::NewError(ReadyTimeoutText()));
  if (!got->has_value()) return fail(t, base::Wrap(got->error(), "Ready 수신 실패"));
  const ServerFrame& frame = got->value();
  if (frame.payload_case() != ServerFrame::kReady) return fail(t, base::NewError("Ready 응답이 아닌 프레임 수신"));
  const kvel::v1::Ready& ready = frame.ready();
  logger_.Info(
      "GW 연결 완료",
      {{"addr", opts_.addr},
       {"agentID", opts_.agent_id},
       {"serverTime", base::FormatRFC3339NanoLocal(base::FromUnixNanos(ready.server_time_unix() * 1000000000))},
       {"senderIdentityRequiredPerMessage", ready.sender_identity_required_per_message()},
       {"senderIdentityColumn", ready.sender_identity_column()},
       {"lastResultCursor", sent_cursor},
       {"connectCount", connect_count_.load()}});

  Session::Announcement announced{ready.sender_identity_required_per_message(),
                                  std::string(base::TrimSpace(ready.sender_identity_column()))};
  if (!session_.Establish(g, actx, t.get(), announced, probation,
                          [this](const SessionRun& run) { StartSession(run); })) {
    Error cause = actx.Err().value_or(base::ErrCanceled());
    return fail(t, base::Wrap(cause, "Ready 이후 Gateway context 종료"));
  }
  return base::Ok();
}

base::Status GWClient::ActivateProbation() {
  return session_.Activate([this](const SessionRun& run) { StartSession(run); });
}

// Runs under the session lock; the tasks wait for `run.go`.
void GWClient::StartSession(const SessionRun& run) {
  auto queue = reports_.Start(run.ctx, run.writer, run.generation, *run.report_wg);
  NotePong();
  const Context ctx = run.ctx;
  const uint64_t g = run.generation;
  auto writer = run.writer;
  auto go = run.go;
  run.stream_wg->Go([this, ctx, queue, g, writer, go] {
    base::NameThisThread("gw-recv");
    (void)go->Wait(Context());
    RecvLoop(ctx, queue, g, writer->stream());
  });
  run.stream_wg->Go([this, ctx, writer, go] {
    base::NameThisThread("gw-ping");
    (void)go->Wait(Context());
    PingLoop(ctx, *writer);
  });
  // The pong check has its own task: a ping stuck behind a blocked write
  // must not keep it from ending the session.
  run.stream_wg->Go([this, ctx, g, go] {
    base::NameThisThread("gw-pong-check");
    (void)go->Wait(Context());
    PongCheckLoop(ctx, g);
  });
  run.stream_wg->Go([this, ctx, g, writer, go] {
    base::NameThisThread("gw-deadlines");
    (void)go->Wait(Context());
    DeadlineLoop(ctx, *writer, g);
  });
}

// --- Session tasks ---

void GWClient::RecvLoop(const Context& ctx, std::shared_ptr<ReportPipeline::Queue> queue, uint64_t g,
                        Transport& stream) {
  // Senders of this session stop waiting as soon as its context ends.
  base::CancelCallback on_end = ctx.OnDone([this, g] { admission_.ContextEnded(g); });
  const bool debug = logger_.Enabled(base::log::Level::kDebug);
  ServerFrame frame;
  for (;;) {
    frame.Clear();
    if (!stream.Read(&frame)) {
      grpc::Status st = stream.Finish();
      if (st.ok()) {
        logger_.Info("GW 연결 종료 (EOF)");
      } else if (!ctx.Done()) {
        logger_.Warn("GW 수신 오류", {{"error", RPCError(st)}});
      }
      break;
    }
    bool stop = false;
    switch (frame.payload_case()) {
      case ServerFrame::kPong:
        NotePong();
        break;
      case ServerFrame::kReport: {
        reports_recvd_.fetch_add(1);
        const kvel::v1::ReportMessage& r = frame.report();
        if (debug) {
          logger_.Debug(
              "Report 수신",
              {{"sourceSeq", r.source_seq()}, {"resultCode", r.result_code()}, {"resultCursor", r.result_cursor()}});
        }
        if (auto st = reports_.Enqueue(ctx, queue.get(), r, g); !st) {
          if (st.error().Is(ErrReportGateClosed())) {
            logger_.Debug("Report receive gate 이후 frame 보류", {{"resultCursor", r.result_cursor()}});
          } else {
            logger_.Warn("Report 처리 큐 적재 실패", {{"error", st.error()}});
            stop = true;
          }
        }
        break;
      }
      case ServerFrame::kSendAck: {
        const kvel::v1::SendResponse& ack = frame.send_ack();
        if (ack.result_code() != 0) {
          logger_.Warn(
              "SendAck 오류",
              {{"sourceSeq", ack.source_seq()}, {"resultCode", ack.result_code()}, {"message", ack.message()}});
        } else if (debug) {
          logger_.Debug("SendAck 수신", {{"traceID", ack.trace_id()}, {"sourceSeq", ack.source_seq()}});
        }
        if (!ack.source_seq().empty() && !admission_.Resolve(ack)) {
          logger_.Debug("대기 중인 SendAck 없음", {{"sourceSeq", ack.source_seq()}, {"traceID", ack.trace_id()}});
        }
        break;
      }
      default:
        logger_.Warn("알 수 없는 ServerFrame");
        break;
    }
    if (stop) break;
  }
  DisconnectGeneration(g, base::NewError("GW 수신 루프 종료"));
}

void GWClient::PingLoop(const Context& ctx, FrameWriter& writer) {
  for (;;) {
    if (SleepUntil(*clock_, ctx, clock_->Now() + opts_.ping_interval)) return;
    if (State() != ConnState::kConnected) return;
    ClientFrame ping;
    ping.mutable_ping();
    if (!writer.Write(std::move(ping))) {
      if (ctx.Done()) return;
      // A failed write on a gRPC stream means the stream is over. Its end
      // belongs to the reader, which still has to take the frames the
      // gateway sent before its status (see the message write path).
      logger_.Warn("Ping 전송 실패", {{"error", ErrEOF()}});
      return;
    }
  }
}

void GWClient::NotePong() {
  last_pong_mono_.store(clock_->Now().time_since_epoch().count());
  last_pong_ns_.store(clock_->UnixNanos());
}

void GWClient::PongCheckLoop(const Context& ctx, uint64_t g) {
  for (;;) {
    if (SleepUntil(*clock_, ctx, clock_->Now() + opts_.pong_check_interval)) return;
    if (State() != ConnState::kConnected) return;
    const int64_t last = last_pong_ns_.load();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        clock_->Now() - TimePoint(TimePoint::duration(last_pong_mono_.load())));
    if (elapsed > opts_.pong_timeout) {
      logger_.Warn("Pong 타임아웃, 연결 끊김 처리",
                   {{"lastPong", base::FormatRFC3339NanoLocal(base::FromUnixNanos(last))},
                    {"elapsed", elapsed},
                    {"timeout", opts_.pong_timeout}});
      if (!ctx.Done()) DisconnectGeneration(g, base::NewError("Pong timeout"));
      return;
    }
  }
}

void GWClient::DeadlineLoop(const Context& ctx, FrameWriter& writer, uint64_t g) {
  // Checks come when the earliest running wait falls due, and no closer
  // together than a twentieth of the shorter limit (within 1 ms .. 100 ms),
  // so a send's time-out comes at most that late while a busy session wakes
  // this task rarely. With no send waiting it sleeps until one is admitted.
  auto gap = std::min(opts_.send_write_timeout, opts_.send_ack_timeout) / 20;
  gap = std::clamp<std::chrono::nanoseconds>(gap, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  TimePoint earliest_check = TimePoint::min();
  for (;;) {
    // Deadlines set while this task looks or sleeps (a new send, or an
    // answer limit shorter than the write limit) wake it earlier.
    std::unique_ptr<SendAdmission::Watch> watch = admission_.WatchDeadlines();
    std::optional<TimePoint> due = admission_.NextDeadline(g);
    if (!due) {
      watch.reset();
      if (!admission_.WaitForWaits(ctx, g)) return;
      continue;
    }
    if (watch->SleepUntil(*clock_, ctx, *due, earliest_check)) return;
    watch.reset();
    const TimePoint now = clock_->Now();
    earliest_check = now + gap;
    if (admission_.CheckDeadlines(g, now)) {
      // The gateway has stopped taking frames. End the session first, so it
      // ends for this reason, then free the stuck writer (also while a
      // lease holds the end back: the holder may be that writer).
      DisconnectGeneration(g, base::NewError("GW 연결 끊김"));
      writer.Abort();
    }
  }
}

// --- Ending and joining ---

bool GWClient::DisconnectGeneration(uint64_t g, const Error& cause) {
  Session::End end = session_.EndGeneration(g, cause);
  if (end.kind == Session::End::kStale) return false;
  // Senders learn the cause at once, also while a lease holds the end back.
  if (end.prev == ConnState::kConnected) admission_.FailAll(cause);
  if (end.kind == Session::End::kDeferred) return true;
  if (!Live(end.prev)) return false;
  if (end.cancel) end.cancel();
  // Logged before the signal, so whoever wakes on it finds the line.
  logger_.Warn("GW 연결 종료 감지", {{"generation", g}, {"state", static_cast<int32_t>(end.prev)}, {"cause", cause}});
  end.signal->Notify();
  return true;
}

base::Status GWClient::JoinDetached(const Context& ctx, DetachedSession res) {
  if (res.cancel) res.cancel();
  std::optional<Error> close_err;
  if (res.conn != nullptr) {
    if (auto st = res.conn->Close(); !st) close_err = st.error();
  }
  res.conn.reset();
  session_.MarkStreamClosed();

  std::shared_ptr<base::Event> done = res.done;
  if (done == nullptr) {
    done = std::make_shared<base::Event>();
    if (res.report_wg->Running() == 0 && res.stream_wg->Running() == 0) {
      // Nothing runs: the join cannot wait, whatever the context says.
      res.report_wg->Join();
      res.stream_wg->Join();
      done->Set();
    } else {
      background_->Go([rwg = res.report_wg, swg = res.stream_wg, done] {
        base::NameThisThread("gw-join");
        rwg->Join();
        swg->Join();
        done->Set();
      });
    }
  }
  // Tasks of an earlier session whose join ran out of time count too: the
  // workers are joined only when every one of them has ended.
  std::shared_ptr<base::Event> prior = session_.Retiring();
  if (prior != nullptr && !prior->IsSet()) {
    auto both = std::make_shared<base::Event>();
    background_->Go([prior, done, both] {
      base::NameThisThread("gw-join");
      (void)prior->Wait(Context());
      (void)done->Wait(Context());
      both->Set();
    });
    done = both;
  }
  if (done->Wait(ctx)) {
    if (prior != nullptr) session_.ForgetRetiring(prior);
    session_.MarkJoined();
    if (close_err) return base::Fail(*close_err);
    return base::Ok();
  }
  session_.KeepRetiring(done);
  std::vector<Error> errs;
  if (close_err) errs.push_back(*close_err);
  if (auto e = ctx.Err()) errs.push_back(*e);
  if (auto joined = base::Join(errs)) return base::Fail(*joined);
  return base::Ok();
}

base::Status GWClient::Close() {
  admission_.FailAll(base::NewError("GW 연결 종료"));
  session_.MarkDisconnected();
  return JoinDetached(Context::Background(), session_.Detach());
}

base::Status GWClient::CloseAndJoin(const Context& ctx) {
  DisconnectGeneration(session_.Generation(), base::NewError("GW 연결 종료"));
  return JoinDetached(ctx, session_.Detach());
}

base::Status GWClient::CleanupContext(const Context& ctx) {
  admission_.FailAll(base::NewError("GW 연결 정리"));
  session_.MarkDisconnected();
  if (std::shared_ptr<base::Event> retiring = session_.Retiring()) {
    if (!retiring->Wait(ctx)) return base::Fail(*ctx.Err());
    session_.ForgetRetiring(retiring);
  }
  return JoinDetached(ctx, session_.Detach());
}

base::Status GWClient::DrainBeforeGate(const Context& ctx, uint64_t generation) {
  // A running cursor writer counts as a pending acknowledgement: the drain
  // must not wait out its pause between stores.
  cursor_.BeginHurry();
  base::Status st = reports_.Drain(ctx, generation);
  cursor_.EndHurry();
  return st;
}

// --- Readiness and queries ---

bool GWClient::GatewayReady() const {
  ConnState s = State();
  return s == ConnState::kConnected || s == ConnState::kProbation;
}

base::Result<ReadyLease> GWClient::AcquireReadyGeneration(uint64_t generation) {
  uint64_t current = 0;
  if (!session_.AcquireLease(generation, &current)) {
    return base::Fail(base::NewError("fresh Gateway/report-worker readiness 없음"));
  }
  return ReadyLease([this] { ReleaseLease(); }, current);
}

void GWClient::ReleaseLease() {
  if (auto pending = session_.ReleaseLease()) DisconnectGeneration(pending->first, pending->second);
}

base::Status GWClient::WaitFreshReady(const Context& ctx, uint64_t generation) {
  for (;;) {
    if (auto lease = AcquireReadyGeneration(generation)) return base::Ok();
    if (SleepUntil(*clock_, ctx, clock_->Now() + opts_.fresh_ready_poll)) return base::Fail(*ctx.Err());
  }
}

Snapshot GWClient::QuiesceSnapshot() const {
  Snapshot s;
  s.sends = sends_in_flight_.load();
  s.send_ack_waiters = admission_.Waiters();
  ReportPipeline::Counts c = reports_.Snapshot();
  s.reports_queued = c.queued;
  s.reports_in_flight = c.in_flight;
  s.report_acks_pending = c.acks_pending;
  s.stream_closed = session_.StreamClosed();
  s.workers_joined = session_.WorkersJoined();
  s.journal_flushed = false;
  s.cursor_flushed = cursor_.Flushed();
  return s;
}

ClientStats GWClient::Stats() const {
  return ClientStats{connect_count_.load(), messages_sent_.load(), reports_recvd_.load(), messages_written_.load()};
}

// --- Send path ---

base::Result<GWClient::StartedSend> GWClient::StartSend(const kvel::v1::CanonicalMessage& msg) {
  if (ConnState s = State(); s != ConnState::kConnected) {
    return base::Fail(MarkNotWritten(base::Errorf("GW 미연결 상태 ({})", String(s))));
  }
  // The session is taken as one piece: its generation and its own writer.
  std::optional<SendTarget> target = session_.Target();
  if (!target) return base::Fail(MarkNotWritten(base::Errorf("GW 미연결 상태 ({})", String(State()))));
  auto admitted = admission_.Admit(msg.source_seq(), target->generation,
                                   SendSlot::Limits{clock_, opts_.send_write_timeout, opts_.send_ack_timeout});
  if (!admitted) return base::Fail(MarkNotWritten(admitted.error()));
  return StartedSend{std::move(*target), std::move(*admitted)};
}

void GWClient::Submit(const StartedSend& started, const kvel::v1::CanonicalMessage& msg) {
  ClientFrame frame;
  *frame.mutable_send() = msg;
  started.target.writer->Submit(std::move(frame), started.slot);
}

Status GWClient::SendMessage(const kvel::v1::CanonicalMessage& msg) {
  auto started = StartSend(msg);
  if (!started) return base::Fail(started.error());
  const std::string& seq = msg.source_seq();
  struct LeaveGuard {
    SendAdmission& a;
    const std::string& seq;
    const std::shared_ptr<SendSlot>& slot;
    ~LeaveGuard() { a.Leave(seq, slot); }
  } leave{admission_, seq, started->slot};
  Submit(*started, msg);
  return SendOutcome(started->slot->Wait(), *started->slot, started->target.generation, seq);
}

std::optional<GWClient::StartedSend> GWClient::StartAsync(const kvel::v1::CanonicalMessage& msg, SendDone done,
                                                          std::function<void()> left) {
  auto started = StartSend(msg);
  if (!started) {
    if (left) left();
    done(base::Fail(started.error()));
    return std::nullopt;
  }
  std::shared_ptr<SendSlot> slot = started->slot;
  if (left) slot->OnFrameLeft(std::move(left));
  slot->OnEnd(
      [this, slot, g = started->target.generation, seq = msg.source_seq(), done = std::move(done)](SendSlot::End end) {
        Status st = SendOutcome(end, *slot, g, seq);
        admission_.Leave(seq, slot);
        done(std::move(st));
      });
  return std::move(*started);
}

void GWClient::SendMessageAsync(const kvel::v1::CanonicalMessage& msg, SendDone done, std::function<void()> left) {
  if (auto started = StartAsync(msg, std::move(done), std::move(left))) Submit(*started, msg);
}

void GWClient::SendMessagesAsync(std::vector<AsyncSend> sends) {
  // Frames go to the writer of the session that admitted them: a run is
  // handed over whenever the session changes under it.
  std::shared_ptr<FrameWriter> writer;
  std::vector<FrameWriter::Outgoing> run;
  auto hand_over = [&] {
    if (writer) writer->SubmitRun(std::move(run));
    run.clear();
  };
  for (AsyncSend& s : sends) {
    auto started = StartAsync(*s.msg, std::move(s.done), std::move(s.left));
    if (!started) continue;
    if (started->target.writer != writer) {
      hand_over();
      writer = started->target.writer;
    }
    ClientFrame frame;
    *frame.mutable_send() = *s.msg;
    run.push_back(FrameWriter::Outgoing{std::move(frame), started->slot});
  }
  hand_over();
}

Status GWClient::SendOutcome(SendSlot::End end, SendSlot& slot, uint64_t generation, const std::string& seq) {
  // Once the wait is over a write that had not begun never will.
  auto failed = [&](Error err) {
    if (!slot.WriteStarted()) err = MarkNotWritten(err);
    return base::Fail(std::move(err));
  };
  switch (end) {
    case SendSlot::End::kAck:
      break;
    case SendSlot::End::kFailed:
      return failed(slot.error());
    case SendSlot::End::kContextEnded:
      return failed(base::Errorf("GW 연결 종료: source_seq={}", seq));
    case SendSlot::End::kWriteFailed: {
      // A failed write on a gRPC stream means the stream is over; its status
      // belongs to the reader, and so does ending the session: frames the
      // gateway sent before it ended (acknowledgements of other senders'
      // frames) are still to be read, and a session ended here would fail
      // those senders as unanswered and have their rows sent again.
      Error err = ErrEOF();
      logger_.Warn("메시지 전송 실패, 연결 끊김 처리", {{"seq", seq}, {"error", err}});
      return failed(err);
    }
    case SendSlot::End::kWriteTimedOut: {
      // The deadline task has ended the session and aborted the stream.
      Error err =
          base::Errorf("메시지 전송 타임아웃 ({}): source_seq={}", base::FormatDuration(opts_.send_write_timeout), seq);
      logger_.Warn("메시지 전송 실패, 연결 끊김 처리", {{"seq", seq}, {"error", err}});
      DisconnectGeneration(generation, base::NewError("GW 연결 끊김"));
      return failed(err);
    }
    case SendSlot::End::kAckTimedOut:
      // Silence means the stream is broken: both sides meet again on a
      // fresh session instead of waiting on this one.
      DisconnectGeneration(generation, base::NewError("GW 연결 끊김"));
      return base::Fail(
          base::Errorf("SendAck 타임아웃 ({}): source_seq={}", base::FormatDuration(opts_.send_ack_timeout), seq));
    case SendSlot::End::kNone:
      return base::Fail(base::NewError("send slot ended without an outcome"));
  }
  const kvel::v1::SendResponse& ack = slot.ack();
  if (ack.result_code() != 0) {
    if (!ack.error_code().empty()) {
      return base::Fail(
          MakeSendAckError(SendAckError{ack.error_code(), ack.message(), ack.result_code(), ack.retryable()}));
    }
    return base::Fail(
        base::Errorf("SendAck 실패: source_seq={} result_code={} message={}", seq, ack.result_code(), ack.message()));
  }
  messages_sent_.fetch_add(1);
  return base::Ok();
}

}  // namespace agentx::client
