// GWClient: the agent's one client of the gateway's Connect stream.
//
// It opens one session at a time on request (Connect / ConnectProbation):
// dial, open the stream, send Auth with the stored result cursor, wait for
// Ready; then a receive task, a keepalive task and the report workers run
// until the session ends on any transport, keepalive, acknowledgement or
// persistence failure. It never reconnects by itself: the end is signalled on
// DisconnectCh() and the caller decides when to Connect again. Every connect
// attempt gets a new generation; a task or bookkeeping step of an older
// generation does nothing, so a stale caller never acts on a newer session.
//
// Thread-safety: every public method may be called from any thread. The
// ready lease (AcquireReadyGeneration .. ReleaseReadyGeneration) is a plain
// lock held across calls by one thread. Close() must be called, and the
// ResultCursorStore must stay alive, until the client is destroyed; the
// destructor closes and waits for every task the client started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agentx/client/background_tasks.h"
#include "agentx/client/conn_state.h"
#include "agentx/client/result_cursor_store.h"
#include "agentx/client/send_ack_error.h"
#include "agentx/client/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::client {

// Applies one delivery report. Success means it is applied and may be
// acknowledged; an error means no ReportAck and the end of the session (the
// gateway delivers it again after the next handshake). Called from up to
// report_concurrency workers at once, without a deadline from the client.
using ReportHandler = std::function<base::Status(const kvel::v1::ReportMessage&)>;

// The client's part of the quiesce check; the counters the client does not
// own (poll claims, database work, journal) are zero/false here.
struct Snapshot {
  int64_t PollClaims = 0;
  int64_t Sends = 0;
  int64_t SendAckWaiters = 0;
  int64_t DBQueued = 0;
  int64_t DBInFlight = 0;
  int64_t DBTransactions = 0;
  int64_t ReportsQueued = 0;
  int64_t ReportsInFlight = 0;
  int64_t ReportAcksPending = 0;
  bool StreamClosed = false;
  bool WorkersJoined = false;
  bool JournalFlushed = false;
  bool CursorFlushed = false;

  // "{PollClaims:0 Sends:0 ... CursorFlushed:true}".
  std::string String() const;
};

struct GWClientOptions {
  std::string addr;  // "host:port"
  std::string agent_id;
  std::string token;  // sent in Auth only; never logged
  TLSSettings tls;
  std::shared_ptr<ResultCursorStore> cursor_store;  // optional
  int report_concurrency = 1;                       // <= 0 means 1
  int result_buffer_size = 4096;                    // <= 0 means 4096

  // Time limits of the protocol; tests shorten them.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds send_ack_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(25);
  std::chrono::nanoseconds pong_check_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds pong_timeout = std::chrono::seconds(90);
  std::chrono::nanoseconds fresh_ready_poll = std::chrono::milliseconds(20);
  std::chrono::nanoseconds transport_keepalive_time = std::chrono::seconds(30);
  std::chrono::nanoseconds transport_keepalive_timeout = std::chrono::seconds(10);
  // MMS frames carry whole attachments; gRPC's 4 MiB default would end the stream.
  int max_message_bytes = 32 << 20;
};

using Option = std::function<void(GWClientOptions&)>;
Option WithTLS(bool use_tls, std::string ca_file, std::string cert_file, std::string key_file,
               std::string server_name);
Option WithResultCursorStore(std::shared_ptr<ResultCursorStore> store);
// Counts of 0 or less leave the default of one worker.
Option WithReportConcurrency(int count);

// The fixed error of a report taken while the report gate is closed.
const base::Error& ErrReportGateClosed();  // "report receive gate closed"

class GWClient;
// Builds the client (it does not connect; it never fails).
std::unique_ptr<GWClient> NewGWClient(std::string addr, std::string agent_id, std::string token,
                                      ReportHandler handler, base::log::Logger logger,
                                      const std::vector<Option>& options = {});

struct ClientStats {
  int64_t connect_count = 0;
  int64_t messages_sent = 0;
  int64_t reports_recvd = 0;
};

class GWClient {
 public:
  GWClient(GWClientOptions options, ReportHandler handler, base::log::Logger logger);
  ~GWClient();
  GWClient(const GWClient&) = delete;
  GWClient& operator=(const GWClient&) = delete;

  // --- Session ---
  // One connect attempt; on success the session is connected with its tasks
  // running. Ending `ctx` ends the session too.
  base::Status Connect(const base::Context& ctx);
  // The same attempt, stopped after the handshake: state probation, no tasks.
  base::Status ConnectProbation(const base::Context& ctx);
  // Starts the tasks of the probation session.
  base::Status ActivateProbation();
  // Ends the current session (no disconnect signal) and joins its tasks.
  base::Status Close();
  // Ends the current generation and joins its tasks within `ctx`.
  base::Status CloseAndJoin(const base::Context& ctx);

  uint64_t StreamGeneration() const { return stream_generation_.load(); }
  ConnState State() const { return static_cast<ConnState>(state_.load()); }
  bool GatewayReady() const;
  bool IsConnected() const { return State() == ConnState::kConnected; }
  bool ReportWorkersReady() const { return report_workers_ready_.load(); }

  // Takes the ready lease when a session newer than `generation` is ready;
  // on success it returns holding it, and the same thread must call
  // ReleaseReadyGeneration. While held, no session starts, activates or ends.
  base::Status AcquireReadyGeneration(uint64_t generation);
  void ReleaseReadyGeneration();
  // Waits until a session newer than `generation` is ready.
  base::Status WaitFreshReady(const base::Context& ctx, uint64_t generation);

  // The end signal of the current attempt's session (one token, once).
  std::shared_ptr<base::Signal> DisconnectCh() const;
  Snapshot QuiesceSnapshot() const;
  ClientStats Stats() const;
  int64_t LastResultCursor() const { return last_result_cursor_.load(); }
  bool SenderIdentityRequiredPerMessage() const { return sender_identity_required_.load(); }
  std::string SenderIdentityColumn() const;

  // --- Send path ---
  // Sends one message and waits for its acknowledgement. A refusal with an
  // error code is a SendAckError payload (see PermanentSendAckError).
  base::Status SendMessage(const kvel::v1::CanonicalMessage& msg);
  uint64_t CloseSendAdmission();
  base::Status DrainOutbound(const base::Context& ctx, uint64_t generation);

  // --- Report path ---
  uint64_t CloseReportReceiveGate();
  base::Status DrainBeforeGate(const base::Context& ctx, uint64_t generation);
  base::Status Flush(const base::Context& ctx);

 private:
  class ReportQueue;
  struct SendAckWaiter;
  struct Resources {
    base::CancelFunc cancel;
    std::shared_ptr<Transport> conn;
    std::shared_ptr<Transport> stream;
    std::shared_ptr<base::TaskGroup> report_wg;
    std::shared_ptr<base::TaskGroup> stream_wg;
    std::shared_ptr<base::Event> done;
  };
  // What a caller needs of the current session, read under lifecycle_mu_.
  struct SessionView {
    std::optional<base::Context> ctx;
    std::shared_ptr<Transport> stream;
    uint64_t generation = 0;
  };

  // session (gw_client.cc)
  base::Status ConnectAttempt(const base::Context& parent, bool probation);
  bool AttemptActiveLocked(uint64_t g, const base::Context& actx) const;
  base::Error AttemptEnded(const base::Context& actx) const;
  void FailConnectAttempt(uint64_t g, const base::Context& actx, std::shared_ptr<Transport> conn);
  void StartConnectedSessionLocked(const base::Context& ctx, std::shared_ptr<Transport> stream, uint64_t g);
  void RecvLoop(base::Context ctx, std::shared_ptr<Transport> stream, std::shared_ptr<ReportQueue> queue,
                uint64_t g);
  void PingLoop(base::Context ctx, std::shared_ptr<Transport> stream, uint64_t g);
  bool DisconnectGeneration(uint64_t g, const base::Error& cause);
  void TriggerDisconnect();
  void MarkDisconnected();
  Resources DetachResources();
  base::Status CloseAndJoinResources(const base::Context& ctx, Resources res);
  base::Status CleanupContext(const base::Context& ctx);
  SessionView CurrentSession() const;
  void SetState(ConnState s) { state_.store(static_cast<int32_t>(s)); }

  // send path (send_path.cc)
  base::Status RegisterSendAckWaiter(const std::string& source_seq, std::shared_ptr<SendAckWaiter>* out);
  void UnregisterSendAckWaiter(const std::string& source_seq, const std::shared_ptr<SendAckWaiter>& w);
  void ResolveSendAck(const kvel::v1::SendResponse& ack);
  void FailPendingSendAcks(const base::Error& err);
  base::Status BeginOutbound();
  void EndOutbound();
  void ReopenSendAdmissionLocked();
  bool WriteFrame(Transport& stream, const kvel::v1::ClientFrame& frame);
  void SubmitSend(std::shared_ptr<Transport> stream, kvel::v1::ClientFrame frame, std::shared_ptr<SendAckWaiter> w);

  // report path (report_path.cc)
  void ReopenReportGateLocked(uint64_t g);
  void StartReportWorkersLocked(const base::Context& ctx, std::shared_ptr<Transport> stream, uint64_t g);
  void ResetReportAckTracker();
  base::Status EnqueueReport(const base::Context& ctx, ReportQueue* queue, const kvel::v1::ReportMessage& report,
                             uint64_t g);
  void ReportLoop(base::Context ctx, std::shared_ptr<Transport> stream, std::shared_ptr<ReportQueue> queue,
                  uint64_t g, int worker);
  void ProcessReport(const base::Context& ctx, Transport& stream, uint64_t g, int worker,
                     const kvel::v1::ReportMessage& report);
  bool SendReportAck(const base::Context& ctx, Transport& stream, uint64_t g, const kvel::v1::ReportMessage& report);
  void MarkResultAcked(int64_t cursor, uint64_t g);
  void ScheduleCursorPersistence(int64_t target, uint64_t g);
  void RunCursorWriter(uint64_t g, bool counted);
  void FinishCursorWriter(uint64_t g, bool counted, std::optional<base::Error> err, int64_t target);
  bool AddCursorWriterPending(uint64_t g);
  void SetReportDrainError(uint64_t g, const base::Error& err);
  bool CursorFlushedLocked() const;

  // Fixed after construction.
  const GWClientOptions opts_;
  const ReportHandler report_handler_;
  const base::log::Logger logger_;

  // The session lock and ready lease.
  mutable std::mutex ready_mu_;
  std::atomic<int32_t> state_{0};
  std::atomic<uint64_t> stream_generation_{0};
  uint64_t connect_attempt_generation_ = 0;     // ready_mu_
  std::shared_ptr<Transport> conn_, stream_;  // written under ready_mu_ and lifecycle_mu_
  uint64_t stream_gen_ = 0;                   // the generation stream_ belongs to
  std::atomic<bool> stream_closed_{true}, workers_joined_{true}, report_workers_ready_{false};

  mutable std::mutex lifecycle_mu_;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::TaskGroup> report_wg_, stream_wg_;
  std::shared_ptr<base::Event> session_done_, retiring_done_;

  mutable std::mutex disconnect_mu_;
  std::shared_ptr<base::Signal> disconnect_ch_;

  std::atomic<int64_t> last_pong_ns_{0};
  std::atomic<int64_t> connect_count_{0}, messages_sent_{0}, reports_recvd_{0};
  std::atomic<bool> sender_identity_required_{false};
  mutable std::mutex sender_identity_mu_;
  std::string sender_identity_column_;

  // Send path.
  std::mutex send_mu_;  // every stream write after Auth
  mutable std::mutex send_ack_mu_;
  std::unordered_map<std::string, std::shared_ptr<SendAckWaiter>> send_ack_waiters_;
  std::atomic<int64_t> sends_in_flight_{0};
  // Message frames waiting for the writer. The first sender to find no
  // writer becomes it and writes every queued frame, so concurrent senders
  // hand their frames over instead of queueing on send_mu_ one by one.
  struct PendingSend {
    std::shared_ptr<Transport> stream;
    kvel::v1::ClientFrame frame;
    std::shared_ptr<SendAckWaiter> waiter;
  };
  std::mutex pending_sends_mu_;
  std::vector<PendingSend> pending_sends_;
  bool send_writer_active_ = false;
  std::mutex outbound_mu_;
  std::condition_variable outbound_cv_;
  bool outbound_open_ = true;
  uint64_t outbound_generation_ = 0;
  int64_t outbound_active_ = 0;
  std::vector<base::Error> outbound_errs_;

  // Report path.
  std::shared_ptr<ReportQueue> report_queue_;  // ready_mu_
  std::mutex report_ack_mu_;
  // Tracked cursors of the session (above the watermark when queued) that
  // are not yet acknowledged, and those acknowledged but not yet covered.
  std::multiset<int64_t> report_unacked_;
  std::set<int64_t> report_acked_;
  mutable std::mutex report_gate_mu_;
  std::condition_variable report_gate_cv_;
  bool report_gate_open_ = true;
  uint64_t report_gate_generation_ = 0;
  uint64_t report_session_generation_ = 0;
  int64_t reports_queued_ = 0, reports_in_flight_ = 0, report_acks_pending_ = 0;
  std::vector<base::Error> report_drain_errs_;

  std::atomic<int64_t> last_result_cursor_{0};
  std::atomic<bool> cursor_flushed_{false};
  std::mutex cursor_mu_;
  std::condition_variable cursor_cv_;
  std::optional<base::Error> cursor_flush_err_;
  int64_t cursor_error_target_ = 0;
  int64_t cursor_target_ = 0;
  int64_t cursor_durable_target_ = 0;
  std::map<uint64_t, int64_t> cursor_writers_;  // generation -> target

  std::shared_ptr<BackgroundTasks> background_;  // session-done waiters, cursor writers
};

}  // namespace agentx::client
