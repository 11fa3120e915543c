// GWClient: session handling (connect, handshake, receive and keepalive
// tasks, ending, closing and joining, readiness). The send path is in
// send_path.cc, the report path in report_path.cc.
#include "agentx/client/gw_client.h"

#include <latch>
#include <thread>

#include <fmt/format.h>

#include "agentx/client/rpc_error.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace agentx::client {

using base::Context;
using base::Error;
using base::Status;
using kvel::v1::ClientFrame;
using kvel::v1::ServerFrame;

namespace {

// Go's RFC 3339 with nanoseconds in local time, as the log shows times.
std::string LocalTimeText(base::Time t) {
  std::string s = base::FormatRFC3339(t, /*utc=*/false);
  int64_t ns = base::UnixNanos(t) % 1000000000;
  if (ns < 0) ns += 1000000000;
  if (ns != 0 && s.size() >= 19) {
    std::string frac = fmt::format(".{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    s.insert(19, frac);
  }
  return s;
}

int64_t NowUnixNanos() { return base::UnixNanos(base::Now()); }

}  // namespace

std::string Snapshot::String() const {
  return fmt::format(
      "{{PollClaims:{} Sends:{} SendAckWaiters:{} DBQueued:{} DBInFlight:{} DBTransactions:{} "
      "ReportsQueued:{} ReportsInFlight:{} ReportAcksPending:{} StreamClosed:{} WorkersJoined:{} "
      "JournalFlushed:{} CursorFlushed:{}}}",
      PollClaims, Sends, SendAckWaiters, DBQueued, DBInFlight, DBTransactions, ReportsQueued, ReportsInFlight,
      ReportAcksPending, StreamClosed, WorkersJoined, JournalFlushed, CursorFlushed);
}

Option WithTLS(bool use_tls, std::string ca_file, std::string cert_file, std::string key_file,
               std::string server_name) {
  return [=](GWClientOptions& o) {
    o.tls = TLSSettings{use_tls, ca_file, cert_file, key_file, server_name};
  };
}

Option WithResultCursorStore(std::shared_ptr<ResultCursorStore> store) {
  return [store](GWClientOptions& o) { o.cursor_store = store; };
}

Option WithReportConcurrency(int count) {
  return [count](GWClientOptions& o) {
    if (count > 0) o.report_concurrency = count;
  };
}

std::unique_ptr<GWClient> NewGWClient(std::string addr, std::string agent_id, std::string token,
                                      ReportHandler handler, base::log::Logger logger,
                                      const std::vector<Option>& options) {
  GWClientOptions o;
  o.addr = std::move(addr);
  o.agent_id = std::move(agent_id);
  o.token = std::move(token);
  for (const Option& opt : options) {
    if (opt) opt(o);
  }
  return std::make_unique<GWClient>(std::move(o), std::move(handler), std::move(logger));
}

namespace {
GWClientOptions Normalized(GWClientOptions o) {
  if (o.report_concurrency <= 0) o.report_concurrency = 1;
  if (o.result_buffer_size <= 0) o.result_buffer_size = 4096;
  return o;
}
}  // namespace

GWClient::GWClient(GWClientOptions options, ReportHandler handler, base::log::Logger logger)
    : opts_(Normalized(std::move(options))),
      report_handler_(std::move(handler)),
      logger_(logger.With({{"component", "gw-client"}})),
      report_wg_(std::make_shared<base::TaskGroup>()),
      stream_wg_(std::make_shared<base::TaskGroup>()),
      disconnect_ch_(std::make_shared<base::Signal>()),
      background_(std::make_shared<BackgroundTasks>()) {
  last_pong_ns_.store(NowUnixNanos());
  if (opts_.cursor_store) {
    cursor_flushed_.store(true);
    int64_t v = opts_.cursor_store->Load();
    last_result_cursor_.store(v);
    cursor_target_ = v;
    cursor_durable_target_ = v;
  }
}

GWClient::~GWClient() {
  (void)Close();
  background_->Wait();
}

base::Status GWClient::Connect(const Context& ctx) { return ConnectAttempt(ctx, false); }
base::Status GWClient::ConnectProbation(const Context& ctx) { return ConnectAttempt(ctx, true); }

bool GWClient::AttemptActiveLocked(uint64_t g, const Context& actx) const {
  return g == stream_generation_.load() && g == connect_attempt_generation_ && State() == ConnState::kConnecting &&
         ctx_.has_value() && ctx_->id() == actx.id() && !actx.Done();
}

base::Error GWClient::AttemptEnded(const Context& actx) const {
  // A newer attempt may have taken over before it cancelled this one.
  Error cause = actx.Err().value_or(base::ErrCanceled());
  return base::Wrap(cause, "Gateway 연결 시도가 종료됨");
}

base::Status GWClient::ConnectAttempt(const Context& parent, bool probation) {
  if (auto st = CleanupContext(parent); !st) {
    return base::Fail(base::Wrap(st.error(), "이전 Gateway session join 실패"));
  }
  auto [actx, acancel] = base::WithCancel(parent);
  uint64_t g = 0;
  {
    std::lock_guard lease(ready_mu_);
    g = stream_generation_.fetch_add(1) + 1;
    {
      std::lock_guard lc(lifecycle_mu_);
      ctx_ = actx;
      cancel_ = acancel;
    }
    connect_attempt_generation_ = g;
    {
      std::lock_guard dl(disconnect_mu_);
      disconnect_ch_ = std::make_shared<base::Signal>();
    }
    sender_identity_required_.store(false);
    {
      std::lock_guard sl(sender_identity_mu_);
      sender_identity_column_.clear();
    }
    ReopenReportGateLocked(g);
    ReopenSendAdmissionLocked();
    report_workers_ready_.store(false);
    stream_closed_.store(false);
    workers_joined_.store(false);
    SetState(ConnState::kConnecting);
  }
  connect_count_.fetch_add(1);

  auto fail = [&](std::shared_ptr<Transport> conn, Error err) -> Status {
    FailConnectAttempt(g, actx, std::move(conn));
    return base::Fail(std::move(err));
  };
  {
    std::unique_lock lease(ready_mu_);
    if (!AttemptActiveLocked(g, actx)) {
      lease.unlock();
      return fail(nullptr, AttemptEnded(actx));
    }
  }

  auto creds = TransportCredentials(opts_.tls, opts_.addr);
  if (!creds) return fail(nullptr, creds.error());
  DialSettings dial{opts_.addr, opts_.dial_timeout, opts_.transport_keepalive_time,
                    opts_.transport_keepalive_timeout, opts_.max_message_bytes};
  auto dialed = Transport::Dial(actx, dial, *creds);
  if (!dialed) return fail(nullptr, base::Wrap(dialed.error(), "gRPC dial 실패"));
  std::shared_ptr<Transport> t = *dialed;

  // Publishing only while the attempt is active keeps a stale attempt from
  // installing its connection over a newer one.
  auto publish = [&](bool stream) -> bool {
    std::lock_guard lease(ready_mu_);
    if (!AttemptActiveLocked(g, actx)) return false;
    std::lock_guard lc(lifecycle_mu_);
    if (stream) {
      stream_ = t;
      stream_gen_ = g;
    } else {
      conn_ = t;
    }
    return true;
  };
  if (!publish(false)) return fail(t, AttemptEnded(actx));
  if (auto st = t->OpenStream(actx); !st) return fail(t, base::Wrap(st.error(), "Connect stream 실패"));
  if (!publish(true)) return fail(t, AttemptEnded(actx));

  const int64_t sent_cursor = last_result_cursor_.load();
  {
    ClientFrame frame;
    kvel::v1::Auth* auth = frame.mutable_auth();
    auth->set_agent_id(opts_.agent_id);
    auth->set_token(opts_.token);
    auth->set_last_result_cursor(sent_cursor);
    if (!t->Write(frame)) return fail(t, base::Wrap(RPCError(t->Finish()), "Auth 전송 실패"));
  }

  auto first = std::make_shared<base::ResultSlot<base::Result<ServerFrame>>>();
  {
    std::unique_lock lease(ready_mu_);
    bool ok = AttemptActiveLocked(g, actx) && conn_ == t && stream_ == t;
    if (ok) {
      std::shared_ptr<base::TaskGroup> swg;
      {
        std::lock_guard lc(lifecycle_mu_);
        swg = stream_wg_;
      }
      swg->Go([t, first] {
        ServerFrame frame;
        if (t->Read(&frame)) {
          first->Set(std::move(frame));
        } else {
          first->Set(base::Fail(RPCError(t->Finish())));
        }
      });
    }
    if (!ok) {
      lease.unlock();
      return fail(t, AttemptEnded(actx));
    }
  }

  std::optional<base::Result<ServerFrame>> got = first->WaitFor(opts_.ready_timeout);
  if (!got) return fail(t, base::NewError("Ready 수신 타임아웃 (5초)"));
  if (!got->has_value()) return fail(t, base::Wrap(got->error(), "Ready 수신 실패"));
  const ServerFrame& frame = got->value();
  if (frame.payload_case() != ServerFrame::kReady) return fail(t, base::NewError("Ready 응답이 아닌 프레임 수신"));
  const kvel::v1::Ready& ready = frame.ready();
  sender_identity_required_.store(ready.sender_identity_required_per_message());
  {
    std::lock_guard sl(sender_identity_mu_);
    sender_identity_column_ = std::string(base::TrimSpace(ready.sender_identity_column()));
  }
  logger_.Info("GW 연결 완료",
               {{"addr", opts_.addr},
                {"agentID", opts_.agent_id},
                {"serverTime", LocalTimeText(base::FromUnixNanos(ready.server_time_unix() * 1000000000))},
                {"senderIdentityRequiredPerMessage", ready.sender_identity_required_per_message()},
                {"senderIdentityColumn", ready.sender_identity_column()},
                {"lastResultCursor", sent_cursor},
                {"connectCount", connect_count_.load()}});

  {
    std::unique_lock lease(ready_mu_);
    if (!AttemptActiveLocked(g, actx) || conn_ != t || stream_ != t) {
      lease.unlock();
      Error cause = actx.Err().value_or(base::ErrCanceled());
      return fail(t, base::Wrap(cause, "Ready 이후 Gateway context 종료"));
    }
    if (probation) {
      connect_attempt_generation_ = 0;
      SetState(ConnState::kProbation);
    } else {
      StartConnectedSessionLocked(actx, t, g);
    }
  }
  return base::Ok();
}

void GWClient::FailConnectAttempt(uint64_t g, const Context& actx, std::shared_ptr<Transport> conn) {
  base::CancelFunc cancel;
  {
    std::lock_guard lease(ready_mu_);
    std::lock_guard lc(lifecycle_mu_);
    if (g == stream_generation_.load() && ctx_.has_value() && ctx_->id() == actx.id()) {
      SetState(ConnState::kDisconnected);
      report_workers_ready_.store(false);
      connect_attempt_generation_ = 0;
      if (conn != nullptr && conn_ == conn) conn_.reset();
      if (conn != nullptr && stream_ == conn) stream_.reset();
      cancel = cancel_;
    }
  }
  if (cancel) cancel();
  if (conn != nullptr) (void)conn->Close();
}

void GWClient::StartConnectedSessionLocked(const Context& ctx, std::shared_ptr<Transport> stream, uint64_t g) {
  StartReportWorkersLocked(ctx, stream, g);
  std::shared_ptr<ReportQueue> queue = report_queue_;
  std::shared_ptr<base::TaskGroup> swg, rwg;
  {
    std::lock_guard lc(lifecycle_mu_);
    swg = stream_wg_;
    rwg = report_wg_;
  }
  // The tasks start only once the state is connected, so they never see
  // the session half-started.
  auto start = std::make_shared<base::Event>();
  swg->Go([this, ctx, stream, queue, g, start] {
    (void)start->Wait(base::Context());
    RecvLoop(ctx, stream, queue, g);
  });
  swg->Go([this, ctx, stream, g, start] {
    (void)start->Wait(base::Context());
    PingLoop(ctx, stream, g);
  });
  auto done = std::make_shared<base::Event>();
  {
    std::lock_guard lc(lifecycle_mu_);
    session_done_ = done;
  }
  background_->Go([rwg, swg, done] {
    rwg->Join();
    swg->Join();
    done->Set();
  });
  report_workers_ready_.store(true);
  last_pong_ns_.store(NowUnixNanos());
  connect_attempt_generation_ = 0;
  SetState(ConnState::kConnected);
  start->Set();
}

base::Status GWClient::ActivateProbation() {
  std::lock_guard lease(ready_mu_);
  std::optional<Context> ctx;
  std::shared_ptr<Transport> stream;
  {
    std::lock_guard lc(lifecycle_mu_);
    ctx = ctx_;
    stream = stream_;
  }
  if (State() != ConnState::kProbation || !ctx || ctx->Done() || stream == nullptr) {
    return base::Fail(base::NewError("Gateway probation session is not activatable"));
  }
  StartConnectedSessionLocked(*ctx, stream, stream_generation_.load());
  return base::Ok();
}

void GWClient::RecvLoop(Context ctx, std::shared_ptr<Transport> stream, std::shared_ptr<ReportQueue> queue,
                        uint64_t g) {
  const bool debug = logger_.Enabled(base::log::Level::kDebug);
  ServerFrame frame;
  for (;;) {
    frame.Clear();
    if (!stream->Read(&frame)) {
      grpc::Status st = stream->Finish();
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
        last_pong_ns_.store(NowUnixNanos());
        break;
      case ServerFrame::kReport: {
        reports_recvd_.fetch_add(1);
        const kvel::v1::ReportMessage& r = frame.report();
        if (debug) {
          logger_.Debug("Report 수신", {{"sourceSeq", r.source_seq()},
                                        {"resultCode", r.result_code()},
                                        {"resultCursor", r.result_cursor()}});
        }
        if (auto st = EnqueueReport(ctx, queue.get(), r, g); !st) {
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
          logger_.Warn("SendAck 오류", {{"sourceSeq", ack.source_seq()},
                                       {"resultCode", ack.result_code()},
                                       {"message", ack.message()}});
        } else if (debug) {
          logger_.Debug("SendAck 수신", {{"traceID", ack.trace_id()}, {"sourceSeq", ack.source_seq()}});
        }
        ResolveSendAck(ack);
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

void GWClient::PingLoop(Context ctx, std::shared_ptr<Transport> stream, uint64_t g) {
  auto next_ping = base::Clock::now() + opts_.ping_interval;
  auto next_check = base::Clock::now() + opts_.pong_check_interval;
  for (;;) {
    if (ctx.WaitUntil(std::min(next_ping, next_check))) return;
    const auto now = base::Clock::now();
    if (now >= next_ping) {
      next_ping = now + opts_.ping_interval;
      if (State() != ConnState::kConnected) return;
      ClientFrame ping;
      ping.mutable_ping();
      if (!WriteFrame(*stream, ping)) {
        if (ctx.Done()) return;
        // A failed write on a gRPC stream means the stream is over; its
        // status belongs to the reader.
        Error err = ErrEOF();
        logger_.Warn("Ping 전송 실패", {{"error", err}});
        DisconnectGeneration(g, base::Wrap(err, "Ping 전송 실패"));
        return;
      }
    }
    if (now >= next_check) {
      next_check = now + opts_.pong_check_interval;
      if (State() != ConnState::kConnected) return;
      const int64_t last = last_pong_ns_.load();
      const auto elapsed = std::chrono::nanoseconds(NowUnixNanos() - last);
      if (elapsed > opts_.pong_timeout) {
        logger_.Warn("Pong 타임아웃, 연결 끊김 처리", {{"lastPong", LocalTimeText(base::FromUnixNanos(last))},
                                                       {"elapsed", elapsed},
                                                       {"timeout", opts_.pong_timeout}});
        if (!ctx.Done()) DisconnectGeneration(g, base::NewError("Pong timeout"));
        return;
      }
    }
  }
}

bool GWClient::DisconnectGeneration(uint64_t g, const Error& cause) {
  int32_t prev = 0;
  base::CancelFunc cancel;
  {
    std::lock_guard lease(ready_mu_);
    if (g != stream_generation_.load()) return false;
    prev = state_.exchange(static_cast<int32_t>(ConnState::kDisconnected));
    report_workers_ready_.store(false);
    {
      std::lock_guard lc(lifecycle_mu_);
      cancel = cancel_;
    }
    if (prev == static_cast<int32_t>(ConnState::kConnecting)) connect_attempt_generation_ = 0;
  }
  if (prev == static_cast<int32_t>(ConnState::kConnected)) FailPendingSendAcks(cause);
  if (prev != static_cast<int32_t>(ConnState::kConnecting) && prev != static_cast<int32_t>(ConnState::kConnected) &&
      prev != static_cast<int32_t>(ConnState::kProbation)) {
    return false;
  }
  if (cancel) cancel();
  {
    std::lock_guard dl(disconnect_mu_);
    disconnect_ch_->Notify();
  }
  logger_.Warn("GW 연결 종료 감지", {{"generation", g}, {"state", prev}, {"cause", cause}});
  return true;
}

void GWClient::TriggerDisconnect() { DisconnectGeneration(stream_generation_.load(), base::NewError("GW 연결 끊김")); }

void GWClient::MarkDisconnected() {
  std::lock_guard lease(ready_mu_);
  SetState(ConnState::kDisconnected);
  report_workers_ready_.store(false);
}

GWClient::Resources GWClient::DetachResources() {
  Resources r;
  std::lock_guard lease(ready_mu_);
  std::lock_guard lc(lifecycle_mu_);
  r.cancel = std::move(cancel_);
  cancel_ = nullptr;
  r.conn = std::move(conn_);
  r.stream = std::move(stream_);
  r.report_wg = std::move(report_wg_);
  r.stream_wg = std::move(stream_wg_);
  r.done = std::move(session_done_);
  conn_.reset();
  stream_.reset();
  session_done_.reset();
  ctx_.reset();
  connect_attempt_generation_ = 0;
  report_queue_.reset();
  report_wg_ = std::make_shared<base::TaskGroup>();
  stream_wg_ = std::make_shared<base::TaskGroup>();
  return r;
}

base::Status GWClient::CloseAndJoinResources(const Context& ctx, Resources res) {
  if (res.cancel) res.cancel();
  std::optional<Error> close_err;
  if (res.conn != nullptr) {
    if (auto st = res.conn->Close(); !st) close_err = st.error();
  }
  res.conn.reset();
  res.stream.reset();
  {
    std::lock_guard lease(ready_mu_);
    stream_closed_.store(true);
    report_workers_ready_.store(false);
  }
  std::shared_ptr<base::Event> done = res.done;
  if (done == nullptr && res.report_wg->Running() == 0 && res.stream_wg->Running() == 0) {
    // Nothing runs (no session was started, or its tasks are over): the
    // join cannot wait, whatever the context says.
    res.report_wg->Join();
    res.stream_wg->Join();
    done = std::make_shared<base::Event>();
    done->Set();
  } else if (done == nullptr) {
    done = std::make_shared<base::Event>();
    background_->Go([rwg = res.report_wg, swg = res.stream_wg, done] {
      rwg->Join();
      swg->Join();
      done->Set();
    });
  }
  if (done->Wait(ctx)) {
    workers_joined_.store(true);
    if (close_err) return base::Fail(*close_err);
    return base::Ok();
  }
  {
    std::lock_guard lc(lifecycle_mu_);
    retiring_done_ = done;
  }
  std::vector<Error> errs;
  if (close_err) errs.push_back(*close_err);
  if (auto e = ctx.Err()) errs.push_back(*e);
  if (auto joined = base::Join(errs)) return base::Fail(*joined);
  return base::Ok();
}

base::Status GWClient::Close() {
  FailPendingSendAcks(base::NewError("GW 연결 종료"));
  MarkDisconnected();
  return CloseAndJoinResources(Context::Background(), DetachResources());
}

base::Status GWClient::CloseAndJoin(const Context& ctx) {
  DisconnectGeneration(stream_generation_.load(), base::NewError("GW 연결 종료"));
  return CloseAndJoinResources(ctx, DetachResources());
}

base::Status GWClient::CleanupContext(const Context& ctx) {
  FailPendingSendAcks(base::NewError("GW 연결 정리"));
  MarkDisconnected();
  std::shared_ptr<base::Event> retiring;
  {
    std::lock_guard lc(lifecycle_mu_);
    retiring = retiring_done_;
  }
  if (retiring != nullptr) {
    if (!retiring->Wait(ctx)) return base::Fail(*ctx.Err());
    std::lock_guard lc(lifecycle_mu_);
    if (retiring_done_ == retiring) retiring_done_.reset();
  }
  return CloseAndJoinResources(ctx, DetachResources());
}

GWClient::SessionView GWClient::CurrentSession() const {
  std::lock_guard lc(lifecycle_mu_);
  return SessionView{ctx_, stream_, stream_gen_};
}

bool GWClient::GatewayReady() const {
  ConnState s = State();
  return s == ConnState::kConnected || s == ConnState::kProbation;
}

base::Status GWClient::AcquireReadyGeneration(uint64_t generation) {
  ready_mu_.lock();
  bool ctx_live = false;
  {
    std::lock_guard lc(lifecycle_mu_);
    ctx_live = ctx_.has_value() && !ctx_->Done();
  }
  if (stream_generation_.load() > generation && State() == ConnState::kConnected && report_workers_ready_.load() &&
      !stream_closed_.load() && !workers_joined_.load() && ctx_live) {
    return base::Ok();
  }
  ready_mu_.unlock();
  return base::Fail(base::NewError("fresh Gateway/report-worker readiness 없음"));
}

void GWClient::ReleaseReadyGeneration() { ready_mu_.unlock(); }

base::Status GWClient::WaitFreshReady(const Context& ctx, uint64_t generation) {
  for (;;) {
    if (AcquireReadyGeneration(generation)) {
      ReleaseReadyGeneration();
      return base::Ok();
    }
    if (ctx.WaitFor(opts_.fresh_ready_poll)) return base::Fail(*ctx.Err());
  }
}

std::shared_ptr<base::Signal> GWClient::DisconnectCh() const {
  std::lock_guard dl(disconnect_mu_);
  return disconnect_ch_;
}

Snapshot GWClient::QuiesceSnapshot() const {
  Snapshot s;
  s.Sends = sends_in_flight_.load();
  {
    std::lock_guard lk(send_ack_mu_);
    s.SendAckWaiters = static_cast<int64_t>(send_ack_waiters_.size());
  }
  {
    std::lock_guard lk(report_gate_mu_);
    s.ReportsQueued = reports_queued_;
    s.ReportsInFlight = reports_in_flight_;
    s.ReportAcksPending = report_acks_pending_;
  }
  s.StreamClosed = stream_closed_.load();
  s.WorkersJoined = workers_joined_.load();
  s.JournalFlushed = false;
  s.CursorFlushed = cursor_flushed_.load();
  return s;
}

ClientStats GWClient::Stats() const {
  return ClientStats{connect_count_.load(), messages_sent_.load(), reports_recvd_.load()};
}

std::string GWClient::SenderIdentityColumn() const {
  std::lock_guard sl(sender_identity_mu_);
  return sender_identity_column_;
}

}  // namespace agentx::client
