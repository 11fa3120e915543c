#include "agentx/relay/agent_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "agentx/archiver/archiver.h"
#include "agentx/client/gw_client.h"
#include "agentx/client/result_cursor_store.h"
#include "agentx/db/source_db.h"
#include "agentx/fieldmap/mapper.h"
#include "agentx/poller/poller.h"
#include "agentx/quiesce/coordinator.h"
#include "agentx/quiesce/lifecycle.h"
#include "agentx/relay/adapters.h"
#include "agentx/relay/connection_task.h"
#include "agentx/relay/plain_control.h"
#include "agentx/relay/report_router.h"
#include "agentx/relay/safe_update.h"
#include "agentx/resender/resender.h"
#include "agentx/validator/validator.h"
#include "base/thread_name.h"

namespace agentx::relay {

namespace {

using namespace std::chrono_literals;
using base::log::Logger;

constexpr auto kRecoveryTimeout = 10s;
constexpr auto kShutdownQuiesceLimit = 60s;

// --- Signals ----------------------------------------------------------------
// SIGINT and SIGTERM are written to a pipe by the handler (async-signal-safe)
// and read by a thread of the run; a handler stays installed until the run
// ends, so later signals are absorbed instead of ending the process.

std::atomic<int> g_signal_pipe_write{-1};

extern "C" void OnStopSignal(int sig) {
  int fd = g_signal_pipe_write.load();
  if (fd < 0) return;
  unsigned char b = static_cast<unsigned char>(sig);
  int saved = errno;
  (void)!::write(fd, &b, 1);
  errno = saved;
}

class SignalRoute {
 public:
  SignalRoute() = default;
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;
  ~SignalRoute() { Uninstall(); }

  // Signals go to `on_signal` (called on the route's own thread).
  bool Install(std::function<void(int)> on_signal) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return false;
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    g_signal_pipe_write.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    installed_ = true;
    reader_ = std::thread([this, on_signal = std::move(on_signal)] {
      base::NameThisThread("signals");
      unsigned char b = 0;
      for (;;) {
        ssize_t n = ::read(fds_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // closed, or the route's own wake-up
        on_signal(b);
      }
    });
    return true;
  }

  void Uninstall() {
    if (!installed_) return;
    installed_ = false;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_pipe_write.store(-1);
    unsigned char zero = 0;
    (void)!::write(fds_[1], &zero, 1);
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {
  }, old_term_{};
  bool installed_ = false;
  std::thread reader_;
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// --- Adapters ---------------------------------------------------------------

// A poller as the connection task starts it: its first poll waits until the
// start-up look at the table (`checked`) is done.
class PollerSession final : public SessionPoller {
 public:
  PollerSession(poller::Poller* p, const base::Event* checked) : p_(p), checked_(checked) {}
  void Start(const base::Context& ctx) override {
    if (!checked_->Wait(ctx)) return;
    p_->Start(ctx);
  }
  uint64_t BeginPause(std::string_view reason) override { return p_->BeginPause(reason); }

 private:
  poller::Poller* p_;
  const base::Event* checked_;
};

// What ended the main loop.
struct StopEvent {
  enum class Kind { kRootDone, kStopRequest, kSignal, kHandoff } kind;
  int signal = 0;
  int64_t command_id = 0;
};

// A system-clock instant as a steady-clock one.
base::Clock::time_point SteadyAt(base::Time t) {
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(t - base::Now());
}

}  // namespace

int RunRelay(RelayRunOptions o) {
  const Logger& logger = o.logger;
  const config::Config& cfg = o.cfg;

  // The gateway's channel is set up while the database connects; the first
  // connect attempt takes it (or dials again if it failed meanwhile).
  const auto& g = cfg.gateway;
  const std::string gw_addr = fmt::format("{}:{}", g.host, g.port);
  const client::TLSSettings gw_tls{g.use_tls, g.tls_ca_file, g.tls_cert_file, g.tls_key_file, g.tls_server_name};
  auto predial = std::make_shared<client::PendingDial>(client::DialSettingsOf([&] {
                                                         client::GWClientOptions d;
                                                         d.addr = gw_addr;
                                                         return d;
                                                       }()),
                                                       gw_tls);

  // Database. From here on it is closed last on every way out.
  auto opened = db::NewSourceDB(logger.With({{"component", "source-db"}}), cfg.source);
  if (!opened) {
    logger.Error("고객사 DB 연결 실패", {{"error", opened.error()}});
    return 1;
  }
  std::unique_ptr<db::SourceDB> sdb = std::move(*opened);
  struct CloseDB {
    db::SourceDB* d;
    ~CloseDB() { (void)d->Close(); }
  } close_db{sdb.get()};

  // Result cursor.
  auto cursor_path = o.cursor_path ? o.cursor_path() : base::Result<std::string>(base::Fail(base::NewError("no path")));
  if (!cursor_path) {
    logger.Error("result cursor 경로 결정 실패", {{"error", cursor_path.error()}});
    return 1;
  }
  auto store = client::NewResultCursorStore(*cursor_path);
  if (!store) {
    logger.Error("result cursor store 초기화 실패", {{"path", *cursor_path}, {"error", store.error()}});
    return 1;
  }

  // Gateway client; reports go through the router, which is complete
  // before the first session can deliver one.
  std::shared_ptr<const ReportRouter> router;
  auto handler = [&router](const kvel::v1::ReportMessage& r) -> base::Status {
    if (!router) return base::Fail(base::NewError("report router not ready"));
    return router->Route(r);
  };
  auto batch_handler = [&router](std::span<const kvel::v1::ReportMessage> reports) {
    if (!router) {
      return std::vector<base::Status>(reports.size(), base::Fail(base::NewError("report router not ready")));
    }
    return router->RouteBatch(reports);
  };
  std::unique_ptr<client::GWClient> gw = client::NewGWClient(
      gw_addr, cfg.agent_id, g.token, handler, logger,
      {client::WithReportConcurrency(cfg.report_concurrency), client::WithResultCursorStore(*store),
       client::WithTLS(g.use_tls, g.tls_ca_file, g.tls_cert_file, g.tls_key_file, g.tls_server_name),
       client::WithPendingDial(std::move(predial)), client::WithReportBatchHandler(batch_handler)});

  // One poller per profile.
  std::vector<std::unique_ptr<poller::Poller>> pollers;
  std::vector<Logger> profile_loggers;
  std::vector<ReportRouter::Profile> sinks;
  for (const config::Config& p : o.profiles) {
    Logger plog = logger.With({{"sourceProfile", p.source_id}, {"table", p.table}});
    profile_loggers.push_back(plog);
    std::shared_ptr<const fieldmap::Mapper> mapper = fieldmap::NewMapper(p, plog);
    plog.Info("필드 매핑 엔진 초기화 완료", {{"columns", mapper->SelectColumns()}});
    std::shared_ptr<validator::Validator> val;
    if (p.validation.enabled) {
      val = validator::NewValidator(plog, p.validation);
      plog.Info("검증 엔진 활성화", {{"phoneCheck", p.validation.phone_check},
                                     {"duplicateCheck", p.validation.duplicate_check},
                                     {"trim", p.validation.trim},
                                     {"crRemove", p.validation.cr_remove}});
    }
    std::shared_ptr<resender::KakaoResender> rs;
    if (p.kakao_failover.enabled) {
      rs = std::make_shared<resender::Resender>(p, sdb.get(), plog.With({{"component", "resender"}}));
      plog.Info("카카오 Failover 활성화",
                {{"resendTable", p.kakao_failover.resend_table.empty() ? p.table : p.kakao_failover.resend_table},
                 {"failoverCodes", p.kakao_failover.failover_codes}});
    }
    auto built = poller::NewPoller(p, sdb.get(), gw.get(), mapper, val, rs, plog);
    if (!built) {
      logger.Error("Poller 초기화 실패",
                   {{"sourceProfile", p.source_id}, {"table", p.table}, {"error", built.error()}});
      (void)gw->Close();
      return 1;
    }
    poller::Poller* raw = built->get();
    sinks.push_back(
        ReportRouter::Profile{p.source_id, [raw](const kvel::v1::ReportMessage& r) { return raw->HandleReport(r); },
                              [raw](std::span<const kvel::v1::ReportMessage> rs) { return raw->HandleReports(rs); }});
    pollers.push_back(std::move(*built));
  }
  router = std::make_shared<const ReportRouter>(std::move(sinks));

  // Rows an earlier run left claimed are counted before this run claims
  // any. The reads run beside the gateway's connect (and probation); the
  // polling tasks wait for them. Stopped and joined on every way out.
  base::Event checked;
  auto [check_ctx, cancel_check] = base::WithCancel(base::Context::Background());
  std::jthread claimed_check([&pollers, &checked, ctx = check_ctx] {
    base::NameThisThread("claimed-check");
    for (auto& p : pollers) p->WarnClaimedLeftBehind(ctx);
    checked.Set();
  });
  struct StopCheck {
    base::CancelFunc cancel;
    ~StopCheck() { cancel(); }
  } stop_check{cancel_check};

  // Root context: cancelled on every way out from here.
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());

  // Archivers, coordinator and lifecycle.
  std::vector<std::unique_ptr<archiver::Archiver>> archivers;
  for (size_t i = 0; i < o.profiles.size(); ++i) {
    if (o.profiles[i].history.enabled) {
      archivers.push_back(archiver::NewArchiver(o.profiles[i], sdb.get(), sdb.get(), profile_loggers[i]));
    }
  }
  std::vector<quiesce::PollerBarrier*> barriers;
  for (auto& p : pollers) barriers.push_back(p.get());
  for (auto& a : archivers) barriers.push_back(a.get());
  auto gw_barrier = GatewayBarrierOf(gw.get());
  auto tracker = MutationTrackerOf(sdb.get());
  quiesce::Coordinator coordinator(barriers, gw_barrier.get(), {tracker.get()});
  quiesce::RuntimeQuiesceLifecycle lifecycle(
      &coordinator, [gwp = gw.get()](const base::Context& ctx, uint64_t gen) { return gwp->WaitFreshReady(ctx, gen); },
      kRecoveryTimeout);

  // Under supervision: the safe-update runtime, then probation. Nothing
  // polls, writes customer rows or acknowledges reports before activation.
  std::optional<ProductionSafeUpdate> safe_update;
  if (o.probation) {
    std::vector<poller::Poller*> raw_pollers;
    for (auto& p : pollers) raw_pollers.push_back(p.get());
    auto built = newProductionSafeUpdateRuntime(cfg, *o.probation, &lifecycle, gw.get(), sdb.get(), raw_pollers,
                                                o.version, logger);
    if (!built) {
      logger.Error("안전 업데이트 런타임 구성 실패: 원격 업데이트 없이 발송을 계속합니다", {{"error", built.error()}});
    } else {
      safe_update = std::move(*built);
    }
    update::ProbationSampler sampler = [gwp = gw.get()](const base::Context&) {
      return std::pair{update::StabilitySample{true, gwp->GatewayReady(), false}, base::Status(base::Ok())};
    };
    if (safe_update) {
      sampler = [rt = safe_update->runtime](const base::Context& ctx) {
        auto s = rt->Sample(ctx);
        if (!s) return std::pair{update::StabilitySample{}, base::Status(base::Fail(s.error()))};
        return std::pair{*s, base::Status(base::Ok())};
      };
    }
    auto [pctx, pcancel] = base::WithDeadline(root, SteadyAt(o.probation->envelope.activation_deadline.time));
    auto activated = activateAgentProbation(pctx, root, &*o.probation, gw.get(), sampler, sdb.get());
    pcancel();
    if (!activated) {
      logger.Error("probation 활성화 실패", {{"error", activated.error()}});
      cancel_root();
      (void)gw->Close();
      return 1;
    }
  }

  // Archivers run until the root context ends.
  base::TaskGroup archiver_tasks;
  for (auto& a : archivers) {
    archiver_tasks.Go([a = a.get(), root] {
      base::NameThisThread("archiver");
      a->Start(root);
    });
  }

  // Control plane: the safe-update runtime, or else the plain runner
  // when control is enabled.
  std::shared_ptr<update::OutcomeQueue> outcomes;
  if (safe_update) outcomes = safe_update->runtime->Start(root);
  std::unique_ptr<control::Runner> control_runner = safe_update ? nullptr : StartPlainControl(root, [&] {
    PlainControlParams cp;
    cp.cfg = &cfg;
    cp.config_path = o.config_path;
    cp.version = o.version;
    cp.logger = logger;
    cp.gateway = gw.get();
    cp.database = sdb.get();
    for (auto& p : pollers) cp.pollers.push_back(p.get());
    cp.lifecycle = &lifecycle;
    cp.heartbeat_interval = o.control_heartbeat_interval;
    return cp;
  }());

  // Connection task.
  auto session_gw = SessionGatewayOf(gw.get());
  std::vector<std::unique_ptr<PollerSession>> sessions;
  ConnectionTaskParams params;
  params.gateway = session_gw.get();
  params.lifecycle = &lifecycle;
  params.reconnect = cfg.reconnect;
  params.logger = logger;
  params.root_cancel = cancel_root;
  params.profiles = o.profiles;
  for (auto& p : pollers) {
    sessions.push_back(std::make_unique<PollerSession>(p.get(), &checked));
    params.pollers.push_back(sessions.back().get());
  }
  // Stop events: the first one ends the main loop. Stop signals are routed
  // before the connection task starts, so that once the relay is up (and
  // says so in the log) a SIGTERM always takes the orderly way out.
  base::BoundedQueue<StopEvent> events(8);
  SignalRoute signals;
  if (o.handle_signals) signals.Install([&events](int sig) { events.TryPush({StopEvent::Kind::kSignal, sig}); });

  base::Event conn_done;
  std::jthread conn_task([&conn_done, root, &params] {
    base::NameThisThread("gw-connect");
    RunConnectionTask(&conn_done, root, params);
  });

  auto on_root_done = root.OnDone([&events] { events.TryPush({StopEvent::Kind::kRootDone}); });
  std::jthread stop_watch;
  auto [watch_ctx, cancel_watch] = base::WithCancel(base::Context::Background());
  if (o.stop != nullptr) {
    stop_watch = std::jthread([&events, stop = o.stop, watch_ctx] {
      base::NameThisThread("stop-watch");
      if (stop->Wait(watch_ctx)) events.TryPush({StopEvent::Kind::kStopRequest});
    });
  }
  // A committed handoff ends the loop; a state that needs reconciliation is
  // only logged and the agent runs on as it is.
  std::jthread outcome_watch;
  if (outcomes) {
    outcome_watch = std::jthread([&events, &logger, outcomes, watch_ctx] {
      base::NameThisThread("outcome-watch");
      auto out = outcomes->Pop(watch_ctx);
      if (!out) return;
      if (out->disposition == update::DispositionPrepared) {
        events.TryPush({StopEvent::Kind::kHandoff, 0, out->claim.id});
      } else if (out->disposition == update::DispositionReconcile) {
        logger.Warn("업데이트 상태 재조정 필요; quiesce 상태 유지",
                    {{"commandID", out->claim.id}, {"error", out->err ? out->err->Message() : std::string()}});
      }
    });
  }
  // Main loop.
  std::optional<std::string> stop_reason;
  int exit_status = 0;
  auto ev = events.Pop(base::Context::Background());
  switch (ev->kind) {
    case StopEvent::Kind::kRootDone:
      logger.Info("종료 컨텍스트 수신");
      break;
    case StopEvent::Kind::kStopRequest:
      logger.Info("서비스 종료 요청 수신");
      stop_reason = "service stop";
      break;
    case StopEvent::Kind::kSignal:
      logger.Info("종료 시그널 수신", {{"signal", ev->signal}});
      stop_reason = "shutdown signal " + SignalName(ev->signal);
      break;
    case StopEvent::Kind::kHandoff:
      // The relay is already quiesced without loss by the executor.
      logger.Info("안전 업데이트 handoff 종료 요청", {{"commandID", ev->command_id}});
      exit_status = kExitHandoff;
      break;
  }

  // Shutdown, in order. A quiesce that failed (rows still held, writes not
  // durable) must not look like a clean stop to whoever started us.
  bool quiesce_failed = false;
  if (stop_reason && !lifecycle.IsQuiescing()) {
    auto limit =
        o.shutdown_quiesce_limit > 0ns ? o.shutdown_quiesce_limit : std::chrono::nanoseconds(kShutdownQuiesceLimit);
    auto [qctx, qcancel] = base::WithTimeout(base::Context::Background(), limit);
    auto out = lifecycle.BeginPause(qctx, *stop_reason);
    qcancel();
    if (!out.status) {
      logger.Error("lossless shutdown quiesce 실패", {{"error", out.status.error()}});
      quiesce_failed = true;
    } else {
      logger.Info("lossless shutdown quiesce 완료");
    }
  }
  cancel_root();
  (void)conn_done.Wait(base::Context::Background());
  conn_task.join();
  control_runner.reset();  // its threads read the pollers and the gateway client
  archiver_tasks.Join();
  cancel_watch();
  if (stop_watch.joinable()) stop_watch.join();
  if (outcome_watch.joinable()) outcome_watch.join();

  client::ClientStats stats = gw->Stats();
  logger.Info("Agent 통계", {{"connectCount", stats.connect_count},
                             {"messagesSent", stats.messages_sent},
                             {"reportsRecvd", stats.reports_recvd}});
  if (auto st = gw->Close(); !st) logger.Warn("GW 연결 종료 오류", {{"error", st.error()}});
  for (auto& p : pollers) {
    if (auto st = p->Close(); !st) logger.Error("Poller 내구성 저널 종료 실패", {{"error", st.error()}});
  }
  logger.Info("=== Kvel Agent 종료 완료 ===");
  on_root_done.Reset();
  signals.Uninstall();
  if (quiesce_failed && exit_status == 0) exit_status = 1;
  return exit_status;  // the database is closed on the way out
}

}  // namespace agentx::relay
