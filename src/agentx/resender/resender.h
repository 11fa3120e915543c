// The Kakao failover resender of one source profile: a Kakao message that
// failed may ask for a text-message fallback; the resender then adds that
// fallback as a new pending row of the resend table (by default the message
// table itself), for the poller to send like any other.
//
// The poller hands it every failed report whose code calls for a fallback.
// The resender applies that report and registers the fallback in one write
// transaction built from the database alone: it locks and reads the original
// row, runs the report's UPDATE, inserts the fallback row unless the report
// was applied before or a fallback of that original already exists, and
// commits. A restart between the send and the report therefore loses
// nothing, and a replayed report never inserts a second row.
//
// When the resend table refuses (missing, no right, a bad column), the whole
// transaction is rolled back and the report is held for the gateway's replay;
// for a growing interval afterwards further fallbacks are held at once
// without touching the database, and the failure is logged once per warning
// interval rather than once per report.
//
// Thread-safe: report workers call it at once. The database handle must
// outlive the Resender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/db/write_tracking.h"
#include "agentx/dbutil/dialect.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kvel/v1/kvel.pb.h"
#include "sqldb/sqldb.h"

namespace agentx::resender {

// A row copy: column name (as the driver names it) to text.
using RowMap = std::map<std::string, std::string>;

// Found in the error tree of a report the resender held back because the
// resend table refused (now or shortly before): the report must stay
// unacknowledged, and the failure is already logged.
const base::Error& ErrResendHeld();  // "카카오 Failover 재전송 보류"

// The UPDATE the poller prepared for this report (its "?" or "$n" markers
// already fit the database) and the status it sets.
struct ReportWrite {
  std::string query;
  std::vector<sqldb::Value> args;
  std::string target_status;
};

enum class FailoverOutcome {
  kApplied,       // the report is in the row (with its fallback when one was due)
  kOriginalGone,  // no row has the key: nothing written, logged as a warning
};

// What the poller holds: the hook for failed Kakao reports.
class KakaoResender {
 public:
  virtual ~KakaoResender() = default;
  // Whether a failed report with this result code calls for a fallback.
  virtual bool ResendDue(std::string_view code) const = 0;
  // Applies `report` (its write is `update`, for the row keyed `key`) and
  // its fallback together. An error leaves the database as it was: the
  // report must not be acknowledged.
  virtual base::Result<FailoverOutcome> ApplyFailedReport(const base::Context& ctx,
                                                          const kvel::v1::ReportMessage& report, std::string_view key,
                                                          const ReportWrite& update) = 0;
};

// The statement the resender runs (placeholders still "?").
struct InsertQuery {
  std::string query;
  std::vector<std::string> args;
};

struct ResenderOptions {
  // Holding after a refused resend table: doubles per failure up to the
  // maximum, and starts again at the initial value after a success.
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{60000};
  // At most one warning per interval about refused fallbacks.
  std::chrono::milliseconds warn_interval{30000};
  // The clock of the two above; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct ResendStatsSnapshot {
  int64_t resends = 0;          // fallback rows inserted
  int64_t skips = 0;            // failures that led to no fallback
  int64_t originals_gone = 0;   // failed reports whose row no longer exists
  int64_t insert_failures = 0;  // tries the resend table refused
  int64_t held = 0;             // reports held unacknowledged (refused, or within the hold)
};

class Resender : public KakaoResender {
 public:
  // `cfg` is one profile's configuration (copied). `db` (the shared handle,
  // db::SourceDB in production) must outlive this.
  Resender(const config::Config& cfg, db::WriteTxStarter* db, const base::log::Logger& logger,
           ResenderOptions opts = {});
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  bool ResendDue(std::string_view code) const override;
  base::Result<FailoverOutcome> ApplyFailedReport(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                                  std::string_view key, const ReportWrite& update) override;

  // (resend rows inserted, failures that led to no resend)
  std::pair<int64_t, int64_t> ResendStats() const;
  ResendStatsSnapshot Stats() const;

  // Exposed for tests.
  using Lookup = std::function<std::string_view(std::string_view)>;
  std::string DetermineResendMsgType(std::string_view failover_type) const;
  std::string DetermineResendContent(const Lookup& col, std::string_view failover_type) const;
  InsertQuery BuildInsertQuery(std::string_view table, const Lookup& col, std::string_view msg_type,
                               std::string_view content, std::string_view source_seq) const;
  // The locking read of the original row (placeholders still "?").
  std::string BuildOriginalQuery() const;

 private:
  // Column name of a field_map key, or nullptr when unmapped.
  const std::string* Mapped(std::string_view key) const;
  const std::string& ResendTable() const;
  std::chrono::steady_clock::time_point Now() const;
  // An error when fallbacks are held after a recent refusal.
  std::optional<base::Error> HeldByBackoff(const kvel::v1::ReportMessage& report);
  // Records a refusal of the resend table and returns the held error.
  base::Error ResendTableRefused(const kvel::v1::ReportMessage& report, const base::Error& cause);
  void ResendTableWorked();

  config::Config cfg_;
  db::WriteTxStarter* db_;
  dbutil::SQLDialect dialect_;
  base::log::Logger logger_;
  ResenderOptions opts_;
  std::atomic<int64_t> resend_count_{0};
  std::atomic<int64_t> skip_count_{0};
  std::atomic<int64_t> gone_count_{0};
  std::atomic<int64_t> insert_fail_count_{0};
  std::atomic<int64_t> held_count_{0};

  // The hold after a refused resend table.
  std::mutex backoff_mu_;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point held_until_{};
  std::chrono::steady_clock::time_point next_warn_{};
  int64_t held_since_warn_ = 0;
};

}  // namespace agentx::resender
