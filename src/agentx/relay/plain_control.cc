/*
 * Adapts the relay's live objects to the closures the control module calls. Status is sampled when
 * a closure runs, not when it is built, so RelayHeartbeatSources can be called once and its result
 * reused. StartPlainControl joins those sources, a doctor closure and a command handler into one
 * runner and starts it. Failure to build the runner ends in a log line and a null result, so
 * control trouble does not stop the relay from sending.
 */
#include "agentx/relay/plain_control.h"

#include "agentx/doctor/doctor.h"

namespace agentx::relay {

control::HeartbeatSources RelayHeartbeatSources(client::GWClient* gateway, db::SourceDB* database,
                                                const std::vector<poller::Poller*>& pollers) {
  control::HeartbeatSources s;
  // The counters and the connected flag come from two separate calls, so they may describe
  // slightly different moments.
  s.gateway = [gateway] {
    const client::ClientStats st = gateway->Stats();
    return control::GatewayStatus{st.connect_count, st.messages_sent, st.reports_recvd, gateway->IsConnected()};
  };
  // Without a database the function stays unset, instead of being one that would call HealthCheck
  // through a null pointer.
  if (database != nullptr) {
    s.db_health_check = [database](const base::Context& ctx) { return database->HealthCheck(ctx); };
  }
  for (poller::Poller* p : pollers) {
    // A null poller still takes a slot, so positions match the input: {A, null, B} gives three
    // entries with the middle one default-constructed.
    if (p == nullptr) {
      s.pollers.emplace_back();
      continue;
    }
    s.pollers.emplace_back([p] {
      // One snapshot feeds all the counters and times below; only the paused flag is read
      // separately.
      const poller::StatsSnapshot snap = p->Snapshot();
      control::PollerStatus st;
      st.poll_cycles = snap.poll_cycles;
      st.sent_messages = snap.sent_messages;
      st.failures = snap.failures;
      st.reports_processed = snap.reports_processed;
      st.report_db_failures = snap.report_db_failures;
      st.claimed_recovered = snap.claimed_recovered;
      st.validation_fails = snap.validation_fails;
      st.last_fetch_count = snap.last_fetch_count;
      st.claimed_in_memory = snap.claimed_in_memory;
      st.paused = p->IsPaused();
      st.last_poll_at = snap.last_poll_at;
      st.last_claim_at = snap.last_claim_at;
      st.last_send_at = snap.last_send_at;
      st.last_report_at = snap.last_report_at;
      st.last_report_db_update_at = snap.last_report_db_update_at;
      st.last_report_db_failure_at = snap.last_report_db_failure_at;
      return st;
    });
  }
  return s;
}

control::DoctorFunc RelayDoctor(const config::Config* cfg, std::string config_path) {
  // The configuration is held by pointer and read at each run, while the path is moved into the
  // closure and owned by it.
  return [cfg, path = std::move(config_path)](const base::Context& ctx, const control::DoctorRequest& req) {
    doctor::CheckOptions opts;
    opts.timeout = req.timeout;
    opts.dry_run_limit = req.dry_run_limit;
    opts.skip_gateway = req.skip_gateway;
    opts.check_runtime_write = req.check_runtime_write;
    opts.log_dir = req.log_dir;
    const doctor::Result r = doctor::Run(ctx, *cfg, path, opts);
    std::vector<control::DoctorCheck> out;
    for (const doctor::Check& c : r.checks) out.push_back({c.name, c.status, c.message, c.detail});
    return out;
  };
}

std::unique_ptr<control::Runner> StartPlainControl(const base::Context& root, const PlainControlParams& p) {
  control::StatusFunc status = [sources = RelayHeartbeatSources(p.gateway, p.database, p.pollers)](
                                   const base::Context& ctx) { return control::BuildControlHeartbeat(ctx, sources); };
  control::CommandEnv env;
  env.lifecycle = p.lifecycle;
  env.doctor = RelayDoctor(p.cfg, p.config_path);
  env.version = p.version;
  env.logger = p.logger;
  // The handler owns a copy of env, so it does not depend on the params struct after this function
  // returns.
  control::CommandHandler handler = [env](const base::Context& ctx, const control::Command& cmd) {
    return control::HandleControlCommand(ctx, env, cmd);
  };
  auto built =
      control::NewRunner(p.cfg->agent_id, p.cfg->gateway.token, p.version, std::move(status), std::move(handler),
                         p.logger, p.cfg->control, control::RunnerTuning{p.heartbeat_interval});
  if (!built) {
    p.logger.Error("Agent control 초기화 실패: 관제 없이 발송을 계속합니다", {{"error", built.error()}});
    return nullptr;
  }
  std::unique_ptr<control::Runner> runner = std::move(*built);
  // A successful build can still hold a null runner. It is passed on as null without the error log
  // written above for a failed build.
  if (runner) runner->Start(root);
  return runner;
}

}  // namespace agentx::relay
