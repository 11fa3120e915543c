/*
 * Drives two kinds of load and turns each into rows per second plus the CPU time and context
 * switches spent on it. The gateway run shares a window counter, a queue of owed acknowledgements
 * and a broken flag between a reader thread and the calling thread, all under one mutex. The
 * database run is a single-threaded loop in which each batch passes through three transactions:
 * claim, sent, report. Both sample the clock and Usage just before their loop and subtract
 * afterwards, so setup stays out of the figures, and a run that falls short returns an error
 * instead of figures.
 */
#include "bench/agent/ceilings.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "agentx/client/grpc_threads.h"
#include "kvel/v1/kvel.grpc.pb.h"

namespace bench::agent {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const base::Context kBg = base::Context::Background();

}  // namespace

Usage Usage::Of(const rusage& ru) {
  // Seconds and microseconds are joined into one number, so 2 s and 500000 us give 2.5. User and
  // system time are then added together.
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {tv(ru.ru_utime) + tv(ru.ru_stime), ru.ru_nvcsw, ru.ru_nivcsw};
}

Usage Usage::Self() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return Of(ru);
}

// Two threads: the reader takes acknowledgements (each frees a place in the
// window) and reports (each owes an acknowledgement); the writer writes what
// is owed and what the window allows, a run at a time.
base::Result<RunFigures> RunGatewayCeiling(int port, int64_t rows, int window) {
  // As in the agent: gRPC's helper threads are stopped before the library
  // runs anything, so that its deferred work runs on the threads already in
  // it and this client pays no more hand-overs than the agent does.
  static const bool kGrpcKeptUp = [] {
    agentx::client::StartGrpcWithoutHelperThreads();
    return true;
  }();
  (void)kGrpcKeptUp;
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials());
  auto stub = kvel::v1::KvelGateway::NewStub(channel);
  grpc::ClientContext ctx;
  // The deadline covers the whole stream, not one call. Once it passes, Read returns false, the
  // reader sets broken and the writer's wait ends, so a silent gateway cannot hold the run for
  // ever.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(30));
  auto stream = stub->Connect(&ctx);
  kvel::v1::ClientFrame auth;
  auth.mutable_auth()->set_agent_id("bench-ceiling");
  auth.mutable_auth()->set_token("bench-token");
  kvel::v1::ServerFrame in;
  // The handshake runs before the reader thread exists, so this thread may both write and read
  // here. The auth frame has to be the first one, and nothing is sent until Ready has come back.
  if (!stream->Write(auth) || !stream->Read(&in) || !in.has_ready()) {
    // Finish waits for the call to end. Cancelling first ends it even when the gateway answered
    // with some other frame and kept the stream open.
    ctx.TryCancel();
    return base::Fail(base::Error("gateway ceiling: no Ready: " + stream->Finish().error_message()));
  }

  std::mutex mu;
  std::condition_variable cv;
  // in_flight goes up in the writer and down in the reader, so it is touched only under mu.
  // acked_reports counts acknowledgements put into a run by the writer.
  int64_t in_flight = 0, acked_reports = 0;
  std::deque<kvel::v1::ReportAck> owed;
  bool broken = false;
  std::thread reader([&] {
    kvel::v1::ServerFrame f;
    while (stream->Read(&f)) {
      std::lock_guard lk(mu);
      if (f.has_send_ack()) {
        --in_flight;
      } else if (f.has_report()) {
        kvel::v1::ReportAck a;
        a.set_trace_id(f.report().trace_id());
        a.set_source_seq(f.report().source_seq());
        a.set_result_cursor(f.report().result_cursor());
        owed.push_back(std::move(a));
      } else {
        // Other frames change nothing the writer waits for, so they don't wake it.
        continue;
      }
      cv.notify_one();
    }
    // Read has returned false, so no more acknowledgements or reports can come. Without this flag
    // and wake-up the writer could wait for ever.
    std::lock_guard lk(mu);
    broken = true;
    cv.notify_one();
  });

  kvel::v1::ClientFrame send;
  // msg points into send, which is reused as a template: only the sequence number and text change
  // per message, and each push into run copies the whole frame.
  kvel::v1::CanonicalMessage* msg = send.mutable_send();
  msg->set_agent_id("bench-ceiling");
  msg->set_phone("01012345678");
  msg->set_callback("0212345678");
  int64_t sent = 0;
  const Usage before = Usage::Self();
  const auto start = Clock::now();
  std::vector<kvel::v1::ClientFrame> run;
  bool ok = true;
  for (;;) {
    run.clear();
    {
      std::unique_lock lk(mu);
      // Once all rows are sent, only an owed acknowledgement or a broken stream can wake the
      // writer, which is what keeps it here until the last reports arrive.
      cv.wait(lk, [&] { return broken || !owed.empty() || (sent < rows && in_flight < window); });
      if (broken) break;
      while (!owed.empty()) {
        kvel::v1::ClientFrame f;
        *f.mutable_report_ack() = std::move(owed.front());
        owed.pop_front();
        run.push_back(std::move(f));
        ++acked_reports;
      }
      // Fills the window in one go. With a window of 100 and 40 in flight, 60 messages join the
      // run, behind the acknowledgements already collected. Counting them before they are written
      // is what keeps the limit.
      while (sent < rows && in_flight < window) {
        ++sent;
        ++in_flight;
        msg->set_source_seq(std::to_string(sent));
        msg->set_message(fmt::format("hello {}", sent));
        run.push_back(send);
      }
    }
    // Writing happens without the lock, so the reader can go on taking frames while a Write blocks
    // on flow control.
    for (size_t i = 0; i < run.size() && ok; ++i) {
      grpc::WriteOptions o;
      // The hint lets gRPC hold a frame back to join it with later ones. In a run of three, the
      // first two carry it and the last does not, so nothing stays buffered while the writer goes
      // back to waiting.
      if (i + 1 < run.size()) o.set_buffer_hint();
      ok = stream->Write(run[i], o);
    }
    if (!ok) break;
    std::lock_guard lk(mu);
    if (acked_reports >= rows) break;
  }
  const double secs = Seconds(Clock::now() - start);
  const Usage used = Usage::Self() - before;
  stream->WritesDone();
  // The reader may still be blocked in Read. Cancelling makes that Read return false so that join
  // can finish, and the final status is ignored because the cancellation decides it.
  ctx.TryCancel();
  reader.join();
  (void)stream->Finish();
  if (acked_reports < rows) {
    return base::Fail(base::Error(fmt::format("gateway ceiling: {} of {} reports acknowledged", acked_reports, rows)));
  }
  return RunFigures{static_cast<double>(rows) / secs, used};
}

// Literal integer keys keep every statement one text with no arguments.
base::Result<RunFigures> RunDatabaseCeiling(agentx::db::SourceDB& db, const CeilingTable& t, int64_t rows) {
  const bool pg = t.kind == "postgres";
  const std::string now = "NOW()";
  int64_t done = 0;
  // The poll takes ids above the cursor in ascending order, so each batch starts after the last
  // one. With 1200 rows and a batch of 500, the passes take 500, 500 and 200 rows, and a fourth
  // finds none and ends the loop.
  std::string cursor = "0";
  const Usage before = Usage::Self();
  const auto start = Clock::now();
  for (;;) {
    auto tx = db.BeginWriteTx(kBg);
    if (!tx) return base::Fail(tx.error());
    auto sel = (*tx)->QueryContext(
        kBg, fmt::format("SELECT id, dest_phone, send_phone, msg_body, msg_type, status, result_code, "
                         "send_result_time, report_recv_time FROM {} WHERE status = '0' AND id > {} ORDER BY id ASC "
                         "LIMIT {} FOR UPDATE SKIP LOCKED",
                         t.table, cursor, t.batch));
    if (!sel) return base::Fail(sel.error());
    if (sel->rows.empty()) {
      (void)(*tx)->Rollback();
      break;
    }
    std::string keys;
    for (const auto& r : sel->rows) {
      if (!keys.empty()) keys += ",";
      keys += r.at(0).value_or("");
    }
    cursor = sel->rows.back().at(0).value_or("0");
    const int64_t n = static_cast<int64_t>(sel->rows.size());
    // Every UPDATE must touch exactly the n selected rows. A smaller or larger count ends the run
    // with an error, since the rate would otherwise include work that was not done.
    auto check = [&](base::Result<sqldb::ExecResult> r, const char* what) -> base::Status {
      if (!r) return base::Fail(r.error());
      if (r->rows_affected != n) {
        return base::Fail(
            base::Error(fmt::format("database ceiling: {} affected {} of {}", what, r->rows_affected, n)));
      }
      return base::Ok();
    };
    if (auto st =
            check((*tx)->ExecContext(kBg, fmt::format("UPDATE {} SET status = '1' WHERE (status = '0') IS TRUE AND "
                                                      "id IN ({})",
                                                      t.table, keys)),
                  "claim");
        !st)
      return base::Fail(st.error());
    // The row locks taken by FOR UPDATE last until this commit. The next two writes open
    // transactions of their own, so the claim has to be committed before they update the same
    // rows.
    if (auto st = (*tx)->Commit(); !st) return base::Fail(st.error());
    auto write = [&](const std::string& sql, const char* what) -> base::Status {
      auto w = db.BeginWriteTx(kBg);
      if (!w) return base::Fail(w.error());
      if (auto st = check((*w)->ExecContext(kBg, sql), what); !st) return st;
      return (*w)->Commit();
    };
    if (auto st =
            write(fmt::format("UPDATE {} SET status = '2' WHERE (status = '1') IS TRUE AND id IN ({})", t.table, keys),
                  "sent");
        !st)
      return base::Fail(st.error());
    // Every row of the bench gets the same report, so one value per column
    // does, as in the agent's own merged report writes.
    if (auto st = write(fmt::format("UPDATE {} SET status = '3', result_code = '0000', report_recv_time = {} WHERE id "
                                    "IN ({})",
                                    t.table, now, keys),
                        "report");
        !st)
      return base::Fail(st.error());
    done += n;
  }
  (void)pg;
  const double secs = Seconds(Clock::now() - start);
  if (done != rows) return base::Fail(base::Error(fmt::format("database ceiling: {} of {} rows done", done, rows)));
  return RunFigures{static_cast<double>(rows) / secs, Usage::Self() - before};
}

}  // namespace bench::agent
