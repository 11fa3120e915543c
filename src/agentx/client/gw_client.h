// GWClient: the agent's client of the gateway's Connect stream, one per
// process, shared by the pollers, the quiesce and the connection task.
//
// A session is opened only on request (Connect, or ConnectProbation then
// ActivateProbation). While it runs, a receive task, a ping task, a pong
// check and the report workers serve it; any transport, keepalive,
// acknowledgement or cursor-storage failure ends it and fires DisconnectSignal().
// The client never dials again by itself. Each attempt has a new generation,
// and whatever belongs to an older one is ignored, so a late caller cannot
// touch a newer session.
//
// The parts, each with one job and one lock:
//   Session         the session and its generations, the ready leases
//   SendAdmission   which sends may start, and their acknowledgement slots
//   FrameWriter     the one writer of a session's stream (one per session)
//   ReportPipeline  the report queue, its workers and the receive gate
//   CursorKeeper    the acknowledgement watermark and the cursor writer
// Lock order: Session first; under it a connect attempt reopens the
// SendAdmission and ReportPipeline gates, and a starting session resets the
// CursorKeeper's tracker. ReportPipeline before CursorKeeper. The
// FrameWriter's lock, a SendSlot's lock and the Clock's lock are leaves. No
// lock is held while a frame is written, a report handler runs, the cursor
// is stored or a task is joined.
//
// Thread-safety: every public method may be called from any thread, except
// as the ReadyLease header says for a lease holder. The destructor closes
// and waits for every task; the ResultCursorStore must outlive the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentx/client/background_tasks.h"
#include "agentx/client/clock.h"
#include "agentx/client/conn_state.h"
#include "agentx/client/cursor_keeper.h"
#include "agentx/client/ready_lease.h"
#include "agentx/client/report_pipeline.h"
#include "agentx/client/result_cursor_store.h"
#include "agentx/client/send_ack_error.h"
#include "agentx/client/send_admission.h"
#include "agentx/client/session.h"
#include "agentx/client/transport.h"
#include "agentx/quiesce/barriers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::client {

// The client fills only its share of the quiesce counters (sends, reports,
// stream and cursor); what other parts own stays zero or false.
using Snapshot = quiesce::Snapshot;

struct GWClientOptions {
  std::string addr;  // "host:port"
  std::string agent_id;
  std::string token;  // goes into Auth and nowhere else
  TLSSettings tls;
  std::shared_ptr<ResultCursorStore> cursor_store;  // optional
  int report_concurrency = 1;                       // <= 0 means 1
  int result_buffer_size = 4096;                    // <= 0 means 4096
  // When set, reports are applied in batches through it instead of one by
  // one through the ReportHandler (see ReportPipeline::Deps).
  ReportBatchHandler report_batch_handler;

  // Where the time comes from; nullptr is the system clock. Tests pass a
  // ManualClock (it must outlive the client).
  Clock* clock = nullptr;
  // Protocol time limits; tests shorten them.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(5);
  // From admission until the frame is on the wire; past it the stream is
  // aborted and the session ends.
  std::chrono::nanoseconds send_write_timeout = std::chrono::seconds(10);
  // From the frame being written until its acknowledgement.
  std::chrono::nanoseconds send_ack_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(25);
  std::chrono::nanoseconds pong_check_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds pong_timeout = std::chrono::seconds(90);
  std::chrono::nanoseconds fresh_ready_poll = std::chrono::milliseconds(20);
  // A report whose handler failed is applied again after this back-off,
  // doubling up to the limit, while its session lasts.
  std::chrono::nanoseconds report_retry_initial = std::chrono::seconds(1);
  std::chrono::nanoseconds report_retry_max = std::chrono::seconds(30);
  std::chrono::nanoseconds transport_keepalive_time = std::chrono::seconds(30);
  std::chrono::nanoseconds transport_keepalive_timeout = std::chrono::seconds(10);
  // An MMS frame carries its attachments; gRPC's 4 MiB default would end
  // the stream on the first large one.
  int max_message_bytes = 32 << 20;
  // A dial started ahead (see PendingDial); the first attempt takes it.
  std::shared_ptr<PendingDial> predial;
};

// The dial settings a client built from `o` uses.
DialSettings DialSettingsOf(const GWClientOptions& o);

using Option = std::function<void(GWClientOptions&)>;
Option WithTLS(bool use_tls, std::string ca_file, std::string cert_file, std::string key_file, std::string server_name);
Option WithResultCursorStore(std::shared_ptr<ResultCursorStore> store);
// A count of 0 or less keeps the single default worker.
Option WithReportConcurrency(int count);
Option WithPendingDial(std::shared_ptr<PendingDial> dial);
Option WithReportBatchHandler(ReportBatchHandler handler);

class GWClient;
// Builds the client without connecting; it cannot fail.
std::unique_ptr<GWClient> NewGWClient(std::string addr, std::string agent_id, std::string token, ReportHandler handler,
                                      base::log::Logger logger, const std::vector<Option>& options = {});

struct ClientStats {
  int64_t connect_count = 0;
  int64_t messages_sent = 0;
  int64_t reports_recvd = 0;
  // Message frames the stream took (acknowledged or not).
  int64_t messages_written = 0;
};

class GWClient {
 public:
  GWClient(GWClientOptions options, ReportHandler handler, base::log::Logger logger);
  ~GWClient();
  GWClient(const GWClient&) = delete;
  GWClient& operator=(const GWClient&) = delete;

  // --- Session ---
  // One attempt; on success the session runs with all its tasks. The
  // session lives no longer than `ctx`.
  base::Status Connect(const base::Context& ctx);
  // The same attempt, stopped after Ready: state probation, nothing read
  // from the stream and nothing sent until ActivateProbation.
  base::Status ConnectProbation(const base::Context& ctx);
  base::Status ActivateProbation();
  // Ends the session without firing DisconnectSignal and waits, without a time
  // limit, for every task of this session and of any earlier one whose
  // join ran out of time. WorkersJoined is true only after that.
  base::Status Close();
  // Ends the current generation (firing DisconnectSignal) and waits for its
  // tasks within `ctx`; tasks still running then are awaited by the next
  // attempt and by Close.
  base::Status CloseAndJoin(const base::Context& ctx);

  uint64_t StreamGeneration() const { return session_.Generation(); }
  ConnState State() const { return session_.State(); }
  bool GatewayReady() const;
  bool IsConnected() const { return State() == ConnState::kConnected; }
  bool ReportWorkersReady() const { return session_.ReportWorkersReady(); }

  // A lease when a session newer than `generation` is connected with its
  // report workers running; see ReadyLease for what it holds and forbids.
  [[nodiscard]] base::Result<ReadyLease> AcquireReadyGeneration(uint64_t generation);
  // Waits until a session newer than `generation` is ready.
  base::Status WaitFreshReady(const base::Context& ctx, uint64_t generation);

  // Fired once when the current attempt's session ends.
  std::shared_ptr<base::Signal> DisconnectSignal() const { return session_.DisconnectSignal(); }
  Snapshot QuiesceSnapshot() const;
  ClientStats Stats() const;
  int64_t LastResultCursor() const { return cursor_.Last(); }
  // Reports of the current session held for a retry.
  int64_t HeldReports() const { return reports_.Held(); }
  bool SenderIdentityRequiredPerMessage() const { return session_.SenderIdentityRequired(); }
  std::string SenderIdentityColumn() const { return session_.SenderIdentityColumn(); }

  // --- Send path ---
  // Sends one message and waits for the gateway's answer. A refusal with an
  // error code carries a SendAckError (see PermanentSendAckError); a failure
  // whose frame certainly never reached the stream carries NotWritten (see
  // CertainlyNotWritten), any other may have reached the gateway.
  base::Status SendMessage(const kvel::v1::CanonicalMessage& msg);
  // The same without a waiting thread: the frame is queued (or written, by
  // this thread when nobody else is writing) and `done` runs once with what
  // SendMessage would have returned. It runs at once on this thread when
  // the send is refused before admission, otherwise on whichever thread
  // settles it (the receive task for an answer); keep it short and never
  // wait in it for the gateway.
  // `left` (optional) runs once, before `done` at the latest, as soon as
  // the frame no longer waits to be written (see SendSlot::OnFrameLeft).
  using SendDone = std::function<void(base::Status)>;
  void SendMessageAsync(const kvel::v1::CanonicalMessage& msg, SendDone done, std::function<void()> left = nullptr);
  // Several SendMessageAsync at once, in order: their frames are handed to
  // the stream together and go out with one flush. `msg` must live until
  // the call returns.
  struct AsyncSend {
    const kvel::v1::CanonicalMessage* msg = nullptr;
    SendDone done;
    std::function<void()> left;
  };
  void SendMessagesAsync(std::vector<AsyncSend> sends);
  uint64_t CloseSendAdmission() { return admission_.Close(); }
  base::Status DrainOutbound(const base::Context& ctx, uint64_t generation) {
    return admission_.Drain(ctx, generation);
  }

  // --- Report path ---
  uint64_t CloseReportReceiveGate() { return reports_.CloseGate(); }
  base::Status DrainBeforeGate(const base::Context& ctx, uint64_t generation);
  base::Status Flush(const base::Context& ctx) { return cursor_.Flush(ctx); }

 private:
  struct StartedSend {
    SendTarget target;
    std::shared_ptr<SendSlot> slot;
  };
  // Checks the state and admits the send; its slot is registered.
  base::Result<StartedSend> StartSend(const kvel::v1::CanonicalMessage& msg);
  void Submit(const StartedSend& started, const kvel::v1::CanonicalMessage& msg);
  // Admits one send without a waiting thread and arms its slot; nothing
  // when it was refused (`done` has then run).
  std::optional<StartedSend> StartAsync(const kvel::v1::CanonicalMessage& msg, SendDone done,
                                        std::function<void()> left);
  // What an ended send comes to, with the session's side effects.
  base::Status SendOutcome(SendSlot::End end, SendSlot& slot, uint64_t generation, const std::string& seq);
  base::Status ConnectAttempt(const base::Context& parent, bool probation);
  base::Error AttemptEnded(const base::Context& actx) const;
  std::string ReadyTimeoutText() const;
  void StartSession(const SessionRun& run);
  void RecvLoop(const base::Context& ctx, std::shared_ptr<ReportPipeline::Queue> queue, uint64_t g, Transport& stream);
  void PingLoop(const base::Context& ctx, FrameWriter& writer);
  void PongCheckLoop(const base::Context& ctx, uint64_t g);
  void DeadlineLoop(const base::Context& ctx, FrameWriter& writer, uint64_t g);
  bool DisconnectGeneration(uint64_t g, const base::Error& cause);
  base::Status JoinDetached(const base::Context& ctx, DetachedSession res);
  base::Status CleanupContext(const base::Context& ctx);
  void ReleaseLease();

  const GWClientOptions opts_;
  Clock* const clock_;
  const base::log::Logger logger_;
  const std::shared_ptr<BackgroundTasks> background_;  // cursor writers, join waiters
  std::mutex predial_mu_;
  std::shared_ptr<PendingDial> predial_;  // until the first attempt takes it

  // The last pong: wall time for the log, monotonic time for the limit (a
  // stepped wall clock must not end a healthy session).
  std::atomic<int64_t> last_pong_ns_{0};
  std::atomic<TimePoint::rep> last_pong_mono_{0};
  void NotePong();
  std::atomic<int64_t> connect_count_{0}, messages_sent_{0}, reports_recvd_{0};
  std::atomic<int64_t> sends_in_flight_{0}, messages_written_{0};

  CursorKeeper cursor_;
  SendAdmission admission_;
  ReportPipeline reports_;
  Session session_;
};

}  // namespace agentx::client
