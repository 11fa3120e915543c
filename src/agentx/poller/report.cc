// Applying delivery reports to the customer's rows.
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agentx/poller/poller.h"
#include "base/text.h"
#include "common/resultcode/resultcode.h"

namespace agentx::poller {
namespace {

int64_t ReportNowNanos() { return base::UnixNanos(base::Now()); }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string ReportJoin(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A protobuf Timestamp counts from the Unix epoch, so seconds and nanos add up to one duration
// since then: 1767225600 s and 0 ns give 2026-01-01T00:00:00Z.
base::Time ReportTime(const google::protobuf::Timestamp& ts) {
  return base::Time(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

// The time limit of one call applying reports; its timer ends with the call.
struct ReportScope {
  // The cancel function is kept as a member because the context must stay usable until the whole
  // call is over; the destructor then runs it on every return path.
  explicit ReportScope(base::Clock::duration limit) {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), limit);
    ctx = std::move(c);
    end = std::move(cancel);
  }
  ~ReportScope() { end(); }
  // A copy would run the same cancel function when destroyed and end the context while the other
  // scope still works with it.
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;
  base::Context ctx;
  base::CancelFunc end;
};

// Tells whether the gateway has already taken care of the fallback. Either of the two codes is
// enough; failing that, the marker is searched anywhere in the result message, in any ASCII case.
// FailoverDue uses this to avoid a second resend from here.
bool IsGatewayManagedFallbackReport(const kvel::v1::ReportMessage& report) {
  std::string code = Trimmed(report.result_code());
  if (code == resultcode::kKakaoFallbackSMS || code == resultcode::kKakaoFallbackLMS) return true;
  return base::ToUpperASCII(base::TrimSpace(report.result_message())).find("KAKAO_FALLBACK") != std::string::npos;
}

}  // namespace

// Turns the gateway's sequence into the key of the customer's row. With the prefix "p1:", "p1:1"
// becomes "1"; a sequence without the prefix comes back unchanged. A sequence that is only the
// prefix gives an empty key, which BuildReportUpdate refuses.
std::string Poller::RawSourceSeq(const std::string& source_seq) const {
  const std::string& prefix = cfg_.source_seq_prefix;
  if (!prefix.empty() && source_seq.starts_with(prefix)) return source_seq.substr(prefix.size());
  return source_seq;
}

// Finds the standard message type that picks the success code. The journal record is asked first,
// then the msg_type column of the row from CachedRow; if neither yields a known type the answer is
// "sms", so the caller always gets a usable key.
std::string Poller::StandardMsgTypeForSeq(std::string_view key) const {
  if (journal_) {
    if (auto rec = journal_->Get(key); rec && !base::TrimSpace(rec->msg_type).empty()) {
      return config::NormalizeMsgTypeKey(rec->msg_type);
    }
  }
  std::string column = mapper_->OptionalColumn("msg_type");
  if (!column.empty()) {
    std::string value;
    if (auto row = CachedRow(std::string(key))) {
      auto it = row->find(column);
      if (it != row->end()) value = base::ToUpperASCII(base::TrimSpace(it->second));
    }
    if (!value.empty()) {
      // The config maps standard type to customer value, so this searches it backwards. Both sides
      // are trimmed and upper-cased: a row holding " k " matches a configured "K". If two types
      // share one value, the first in iteration order wins.
      for (const auto& [k, v] : cfg_.msg_type_values) {
        if (base::ToUpperASCII(base::TrimSpace(v)) == value) return k;
      }
    }
  }
  return "sms";
}

// Chooses what goes into the status column. Without the journal policy it is simply the done or
// failed value. With it, a failure writes the gateway's code unless the config asks for the fixed
// failed value, and a success is looked up by message type: in a table where "sms" is configured
// as "6", a report "0000" for an SMS stores "6".
std::string Poller::CustomerStatusValue(const kvel::v1::ReportMessage& report, bool success,
                                        std::string_view key) const {
  if (!UsesJournalPolicy()) return success ? mapper_->DoneValue() : mapper_->FailedValue();
  const std::string code = Trimmed(report.result_code());
  if (!success) {
    if (cfg_.result_policy.failure_code_source == "status_values.failed") return mapper_->FailedValue();
    return code.empty() ? mapper_->FailedValue() : code;
  }
  std::string policy_key;
  bool fallback = true;
  // A gateway fallback was delivered as another type than the row asked for, so its code selects
  // the policy key directly and the row's own type is not consulted.
  if (code == resultcode::kKakaoFallbackSMS) {
    policy_key = "kakao_failover_sms";
  } else if (code == resultcode::kKakaoFallbackLMS) {
    policy_key = "kakao_failover_lms";
  } else {
    policy_key = StandardMsgTypeForSeq(key);
    fallback = false;
  }
  auto it = cfg_.result_policy.success_codes.find(policy_key);
  if (it != cfg_.result_policy.success_codes.end()) {
    std::string configured = Trimmed(it->second);
    if (!configured.empty()) return configured;
  }
  // Nothing is configured for this type, so the gateway's code is stored as it came.
  if (fallback || !code.empty()) return code;
  return mapper_->DoneValue();
}

// Returns one of four prepared UPDATE statements, chosen by which optional values the report
// carries. They are built on first use under call_once, so concurrent callers share one build, and
// are only read afterwards. Reports of the same shape thus have identical statement text, which is
// what allows their writes to be merged in a batch.
const Poller::ReportForm& Poller::ReportFormFor(bool telco, bool report_time) const {
  std::call_once(report_forms_once_, [this] {
    for (int f = 0; f < 4; ++f) {
      ReportForm& form = report_forms_[f];
      std::vector<std::string> items;
      std::vector<std::string> named;
      // Adds a column and its value kind together, so the n-th placeholder always belongs to the
      // n-th entry of form.values; BuildReportUpdate binds purely by position. A column mapped
      // twice is set once and the first mapping wins, since PostgreSQL rejects two assignments to
      // one column. If status and result code share a column, the status stays.
      auto add = [&](std::string_view column, ReportValue value) {
        std::string col = Trimmed(column);
        if (col.empty()) return;
        for (const auto& n : named) {
          if (n == col) return;
        }
        named.push_back(col);
        items.push_back(col + " = ?");
        form.values.push_back(value);
      };
      add(status_col_, ReportValue::kStatus);
      if (!result_code_col_.empty()) add(result_code_col_, ReportValue::kResultCode);
      // A value the report lacks leaves its column out of the statement, so what the row already
      // holds there is not overwritten with an empty one.
      if (f & 1) add(mapper_->OptionalColumn("telco_info"), ReportValue::kTelco);
      if (f & 2) add(mapper_->OptionalColumn("send_result_time"), ReportValue::kSendTime);
      add(mapper_->OptionalColumn("report_recv_time"), ReportValue::kRecvTime);
      // With no column to set, the query stays empty; BuildReportUpdate takes that as an error.
      if (items.empty()) continue;
      form.query =
          dialect_.Rebind(fmt::format("UPDATE {} SET {} WHERE {} = ?", cfg_.table, ReportJoin(items, ", "), seq_col_));
    }
  });
  // Bit 0 stands for telco and bit 1 for report time, matching the tests on f above: telco without
  // a time is form 1, both together are form 3.
  return report_forms_[(telco ? 1 : 0) | (report_time ? 2 : 0)];
}

// Prepares the write for one report without running it. It fails on an empty key or when no column
// is mapped; otherwise the arguments follow the order of the form's placeholders.
base::Result<Poller::ReportUpdate> Poller::BuildReportUpdate(const kvel::v1::ReportMessage& report,
                                                             base::Time now) const {
  ReportUpdate u;
  u.key = RawSourceSeq(report.source_seq());
  if (u.key.empty()) return base::Fail(base::Error("report source_seq 비어있음"));
  resultcode::ResultClass cls = resultcode::Classify(report.result_code(), resultcode::SuccessCodes());
  // This only warns. Below, nothing but kSuccess counts as success, so a report without a code is
  // written as a failure.
  if (cls == resultcode::ResultClass::kNone) {
    logger_.Warn("결과 코드 없는 REPORT, 고객사 DB에 실패로 반영", {{"seq", u.key},
                                                                    {"traceID", report.trace_id()},
                                                                    {"telco", report.telco_info()},
                                                                    {"resultCursor", report.result_cursor()}});
  }
  u.target_status = CustomerStatusValue(report, cls == resultcode::ResultClass::kSuccess, u.key);

  const ReportForm& form = ReportFormFor(!report.telco_info().empty(), report.has_report_time());
  if (form.query.empty()) return base::Fail(base::Error("결과 반영 컬럼 없음"));
  u.args.reserve(form.values.size() + 1);
  for (ReportValue v : form.values) {
    switch (v) {
      case ReportValue::kStatus:
        u.args.emplace_back(u.target_status);
        break;
      case ReportValue::kResultCode:
        // Under the journal policy the result code column repeats the status value, so "0000"
        // mapped to "6" stores "6" in both; otherwise it keeps the gateway's raw code.
        u.args.emplace_back(UsesJournalPolicy() ? u.target_status : report.result_code());
        break;
      case ReportValue::kTelco:
        u.args.emplace_back(report.telco_info());
        break;
      case ReportValue::kSendTime:
        u.args.emplace_back(ReportTime(report.report_time()));
        break;
      case ReportValue::kRecvTime:
        u.args.emplace_back(now);
        break;
    }
  }
  // The key goes last because the WHERE placeholder follows all those of the SET list.
  u.args.push_back(KeyArg(u.key));
  u.query = form.query;
  return u;
}

// Tells a row that is really absent from a query that failed: an error is passed on and never read
// as absence, because the caller acknowledges the report on a true answer.
base::Result<bool> Poller::ReportRowGone(const base::Context& ctx, const std::string& key) {
  std::string q = dialect_.Rebind(fmt::format("SELECT {} FROM {} WHERE {} = ?", seq_col_, cfg_.table, seq_col_));
  const sqldb::Value args[] = {KeyArg(key)};
  auto rows = source_db_->QueryContext(ctx, q, args);
  if (!rows) return base::Fail(rows.error());
  return rows->rows.empty();
}

// A report without a result code classifies as kNone, not kFailure, and so never starts a resend
// even though its row is marked failed. The resender_ test must stay ahead of the ResendDue call,
// as there may be no resender.
bool Poller::FailoverDue(const kvel::v1::ReportMessage& report) const {
  resultcode::ResultClass cls = resultcode::Classify(report.result_code(), resultcode::SuccessCodes());
  return cls == resultcode::ResultClass::kFailure && cfg_.kakao_failover.enabled && resender_ &&
         !IsGatewayManagedFallbackReport(report) && resender_->ResendDue(report.result_code());
}

// Applies a single report. An OK status means the report is settled and may be acknowledged; an
// error leaves it for the gateway to deliver again.
base::Status Poller::HandleReport(const kvel::v1::ReportMessage& report) {
  ReportScope scope(opts_.report_timeout);
  const base::Context& ctx = scope.ctx;
  // Stored before anything can fail, so it marks the arrival of a report and not its success.
  last_report_at_.store(ReportNowNanos());

  auto built = BuildReportUpdate(report, base::Now());
  if (!built) {
    RecordReportDBFailure(&report, "", "", built.error());
    return base::Fail(built.error());
  }
  const ReportUpdate& u = *built;
  if (FailoverDue(report)) return HandleFailoverReport(ctx, report, u);
  return FinishReport(ctx, report, u, ExecWriteRetryingConflicts(ctx, batcher::WriteMode::kExact, u.query, u.args));
}

namespace {

// The answers of one batch's writes, filled by the batcher's completions.
struct BatchAnswers {
  // Guards left and results, which the completions change while the waiting thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  // Completions still outstanding in the current attempt; the one that brings it to zero wakes the
  // waiter.
  size_t left = 0;
  // Indexed like the batch of reports, not like the list of due writes; a slot is empty until its
  // write is answered.
  std::vector<std::optional<base::Result<sqldb::ExecResult>>> results;
};

}  // namespace

// Applies a batch and returns one status per report, in the same positions. A report that can't be
// built or written fails alone and the rest go on. One time limit covers the entire batch, retries
// and failovers included.
std::vector<base::Status> Poller::HandleReports(std::span<const kvel::v1::ReportMessage> reports) {
  ReportScope scope(opts_.report_timeout);
  const base::Context& ctx = scope.ctx;
  last_report_at_.store(ReportNowNanos());

  const size_t n = reports.size();
  std::vector<base::Status> out(n, base::Ok());
  std::vector<std::optional<ReportUpdate>> updates(n);
  std::vector<size_t> written, failover;
  const base::Time now = base::Now();
  for (size_t i = 0; i < n; ++i) {
    auto built = BuildReportUpdate(reports[i], now);
    if (!built) {
      RecordReportDBFailure(&reports[i], "", "", built.error());
      out[i] = base::Fail(built.error());
      continue;
    }
    updates[i] = std::move(*built);
    (FailoverDue(reports[i]) ? failover : written).push_back(i);
  }

  // Every plain report write goes to the batcher at once, so that they
  // share a gathering (one transaction, merged where their texts match);
  // this thread then sleeps once until the last answer is in. Writes whose
  // gathering lost to another agent's lock are handed in again, as a group,
  // after a short pause.
  auto answers = std::make_shared<BatchAnswers>();
  answers->results.resize(n);
  std::vector<size_t> due = written;
  for (int attempt = 1; !due.empty(); ++attempt) {
    {
      std::lock_guard lk(answers->mu);
      // The full count is set before the first write is handed over; counting up while submitting
      // would let an early completion reach zero and wake the waiter too soon.
      answers->left = due.size();
      for (size_t i : due) answers->results[i].reset();
    }
    for (size_t i : due) {
      // Holds its own reference to the answers, because the last completion may still be releasing
      // the mutex when the waiting thread has gone on. It locks mu itself, so it must not be
      // called with that lock held.
      auto done = [answers, i](base::Result<sqldb::ExecResult> res) {
        std::lock_guard lk(answers->mu);
        answers->results[i] = std::move(res);
        if (--answers->left == 0) answers->cv.notify_one();
      };
      if (!write_batcher_) {
        // Without a batcher the answer is given on the spot; skipping the write would leave the
        // count above zero and the wait below would never end.
        done(base::Fail(base::Error(std::string(batcher::kErrMissingText))));
        continue;
      }
      write_batcher_->ExecAsync(ctx, batcher::WriteMode::kExact, updates[i]->query, updates[i]->args, std::move(done));
    }
    {
      std::unique_lock lk(answers->mu);
      // The predicate also covers answers that came in before the wait began. The wait has no
      // timeout of its own, so each ExecAsync has to run its completion exactly once.
      answers->cv.wait(lk, [&] { return answers->left == 0; });
    }
    // After the last attempt the remaining conflict errors stay in results and are reported by
    // FinishReport like other failures.
    if (attempt >= kReportConflictAttempts) break;
    std::vector<size_t> again;
    for (size_t i : due) {
      // Only lock conflicts go round again; other answers, good or bad, keep their slots. If five
      // writes are due and those of reports 1 and 3 conflict, the next attempt resets and counts
      // just these two.
      const auto& r = *answers->results[i];
      if (!r && IsWriteConflictError(r.error())) again.push_back(i);
    }
    // The pause grows with the attempt: one backoff after the first, two after the second. If
    // WaitFor returns true the loop ends, with the conflict errors still in their slots.
    if (again.empty() || ctx.WaitFor(attempt * kReportConflictBackoff)) break;
    due = std::move(again);
  }
  // Each index occurs once in written, so its answer can be moved out.
  for (size_t i : written) out[i] = FinishReport(ctx, reports[i], *updates[i], std::move(*answers->results[i]));
  // Failover reports run one after another, each in the resender's own transaction, on whatever is
  // left of the batch's time limit.
  for (size_t i : failover) out[i] = HandleFailoverReport(ctx, reports[i], *updates[i]);
  return out;
}

// Turns the outcome of the write into the report's status: an error fails it, affected rows settle
// it, and zero rows need the extra look-up before it may be let go.
base::Status Poller::FinishReport(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                  const ReportUpdate& u, base::Result<sqldb::ExecResult> res) {
  const int64_t cursor = report.result_cursor();
  auto fail = [&](base::Error err) -> base::Status {
    RecordReportDBFailure(&report, u.key, u.target_status, err);
    return base::Fail(std::move(err));
  };
  if (!res) {
    return fail(base::Error::WithCause(fmt::format("결과 반영 실패: seq={} result_cursor={} target_status={}: {}",
                                                   u.key, cursor, u.target_status, res.error().Message()),
                                       res.error()));
  }
  if (res->rows_affected == 0) {
    // Without this the report would be refused on every replay and hold the
    // result cursor back for good. Only a row proven absent is let go.
    auto gone = ReportRowGone(ctx, u.key);
    // A look-up that failed proves nothing, so it is treated like a row that is still there and
    // the report is kept for another delivery.
    if (!gone || !*gone) {
      return fail(base::Errorf("결과 반영 대상 row 없음: seq={} result_cursor={} target_status={} affected_rows=0",
                               u.key, cursor, u.target_status));
    }
    return SettleVanishedReport(report, u);
  }

  return SettleAppliedReport(report, u, res->rows_affected);
}

base::Status Poller::SettleVanishedReport(const kvel::v1::ReportMessage& report, const ReportUpdate& u) {
  const int64_t cursor = report.result_cursor();
  int64_t total = report_rows_gone_.fetch_add(1) + 1;
  logger_.Warn("결과 반영 대상 row 없음: 이미 삭제/이관된 row로 보고 ReportAck 진행",
               {{"seq", u.key},
                {"resultCursor", cursor},
                {"targetStatus", u.target_status},
                {"traceID", report.trace_id()},
                {"resultCode", report.result_code()},
                {"reportRowsGone", total}});
  // The in-flight entry of a vanished row has to go as well before the report is let go; if that
  // fails, the report fails and its next delivery tries again.
  if (auto st = ClearInFlightRetrying(u.key); !st) {
    base::Error err = base::Error::WithCause(
        fmt::format("journal clear 실패: seq={} result_cursor={}: {}", u.key, cursor, st.error().Message()),
        st.error());
    RecordReportDBFailure(&report, u.key, u.target_status, err);
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

// Runs once the customer's row is already written. If clearing the journal entry fails, the report
// is still refused; its replay repeats the same update by key and gets another chance to clear.
// The success counters move only after the clear, so a refused report isn't counted as processed.
base::Status Poller::SettleAppliedReport(const kvel::v1::ReportMessage& report, const ReportUpdate& u,
                                         int64_t rows_affected) {
  const int64_t cursor = report.result_cursor();
  auto fail = [&](base::Error err) -> base::Status {
    RecordReportDBFailure(&report, u.key, u.target_status, err);
    return base::Fail(std::move(err));
  };
  if (auto st = ClearInFlightRetrying(u.key); !st) {
    return fail(base::Error::WithCause(
        fmt::format("journal clear 실패: seq={} result_cursor={}: {}", u.key, cursor, st.error().Message()),
        st.error()));
  }
  report_count_.fetch_add(1);
  last_report_db_update_at_.store(ReportNowNanos());
  // Once per report: its attributes are copied only when they are logged.
  if (!logger_.Enabled(base::log::Level::kDebug)) return base::Ok();
  logger_.Debug("결과 반영 완료", {{"seq", u.key},
                                   {"status", u.target_status},
                                   {"resultCode", report.result_code()},
                                   {"telco", report.telco_info()},
                                   {"resultCursor", cursor},
                                   {"traceID", report.trace_id()},
                                   {"affectedRows", rows_affected}});
  return base::Ok();
}

// A failed report that calls for a Kakao fallback: the resender writes the
// report and the fallback row in one transaction of its own.
base::Status Poller::HandleFailoverReport(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                          const ReportUpdate& u) {
  // The prepared statement is handed over and not executed here, so that it commits or rolls back
  // together with the fallback row.
  resender::ReportWrite write{u.query, u.args, u.target_status};
  auto applied = resender_->ApplyFailedReport(ctx, report, u.key, write);
  if (!applied) {
    const base::Error& cause = applied.error();
    std::string text = fmt::format("카카오 Failover 처리 실패: seq={} result_cursor={}: {}", u.key,
                                   report.result_cursor(), cause.Message());
    // Returning here skips RecordReportDBFailure, so held reports don't raise the failure counter.
    // The error carries both causes, which lets the client recognise ErrReportHeld.
    if (base::Is(cause, resender::ErrResendHeld())) {
      // The resender logs these once per interval; keep the session and let
      // the gateway deliver the report again.
      return base::Fail(base::Error::WithCauses(std::move(text), {cause, client::ErrReportHeld()}));
    }
    base::Error err = base::Error::WithCause(std::move(text), cause);
    RecordReportDBFailure(&report, u.key, u.target_status, err);
    return base::Fail(std::move(err));
  }
  if (*applied == resender::FailoverOutcome::kOriginalGone) return SettleVanishedReport(report, u);
  // The outcome carries no row count; 1 stands for the original row and is only used in the debug
  // line.
  return SettleAppliedReport(report, u, 1);
}

// Counts and logs a report that could not be applied. The key and target status are empty when the
// update could not even be built, and a null report just leaves out the attributes taken from it.
void Poller::RecordReportDBFailure(const kvel::v1::ReportMessage* report, std::string_view key,
                                   std::string_view target_status, const base::Error& err) {
  int64_t failures = report_db_fail_.fetch_add(1) + 1;
  last_report_db_failure_at_.store(ReportNowNanos());
  std::vector<base::log::Attr> attrs = {
      {"agentID", cfg_.agent_id},      {"table", cfg_.table},
      {"dbType", cfg_.source.db_type}, {"seq", key},
      {"targetStatus", target_status}, {"error", err},
      {"reportDBFailures", failures},  {"nextAction", "ReportAck 보류, GW 재연결 후 같은 결과 재전달"}};
  if (report) {
    attrs.push_back({"traceID", report->trace_id()});
    attrs.push_back({"sourceSeq", report->source_seq()});
    attrs.push_back({"resultCode", report->result_code()});
    attrs.push_back({"telco", report->telco_info()});
    attrs.push_back({"resultCursor", report->result_cursor()});
  }
  logger_.Log(base::log::Level::kWarn, "고객사 DB 결과 반영 실패", attrs);
}

}  // namespace agentx::poller
