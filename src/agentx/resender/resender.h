// The Kakao failover resender of one source profile: a Kakao message that
// failed may ask for a text-message fallback; the resender then adds that
// fallback as a new pending row of the resend table (by default the message
// table itself), for the poller to send like any other.
//
// Called by the poller for a failed report, once the report is in the row,
// with its own copy of the row as it was sent. A key whose resend row was inserted is remembered, so a replayed
// report never inserts a second row. Thread-safe: report workers call it at
// once. The database handle must outlive the Resender.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "agentx/config/config.h"
#include "agentx/db/write_tracking.h"
#include "agentx/dbutil/dialect.h"
#include "agentx/fieldmap/row.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::resender {

// A row copy: column name (as the driver names it) to text.
using RowMap = std::map<std::string, std::string>;

// What the poller holds: the hook for a failed Kakao report.
class KakaoResender {
 public:
  virtual ~KakaoResender() = default;
  // Success: either no fallback was called for, or its row exists now (it
  // may have been added by an earlier delivery of the same report). On an
  // error ("카카오 Failover INSERT 실패: ...") the caller must leave the report
  // unacknowledged so that it comes again.
  virtual base::Status HandleKakaoFailure(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                          const RowMap& row) = 0;
};

// The statement the resender runs (placeholders still "?").
struct InsertQuery {
  std::string query;
  std::vector<std::string> args;
};

class Resender : public KakaoResender {
 public:
  // `cfg` is one profile's configuration (copied). `db` (the shared handle,
  // db::SourceDB in production) must outlive this.
  Resender(const config::Config& cfg, db::SourceDBClient* db, const base::log::Logger& logger);
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  base::Status HandleKakaoFailure(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                  const RowMap& row) override;
  // The same over a row view.
  base::Status HandleKakaoFailureRow(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                     const fieldmap::Row& row);

  // (resend rows inserted, failures that led to no resend)
  std::pair<int64_t, int64_t> ResendStats() const;

  // Exposed for tests.
  bool ResendDue(std::string_view code) const;
  std::string DetermineResendMsgType(std::string_view failover_type) const;
  std::string DetermineResendContent(const std::function<std::string_view(std::string_view)>& col,
                                     std::string_view failover_type) const;
  InsertQuery BuildInsertQuery(std::string_view table, const std::function<std::string_view(std::string_view)>& col,
                               std::string_view msg_type, std::string_view content, std::string_view source_seq) const;

 private:
  using Lookup = std::function<std::string_view(std::string_view)>;
  base::Status Handle(const base::Context& ctx, const kvel::v1::ReportMessage& report, const Lookup& col);
  // Column name of a field_map key, or nullptr when unmapped.
  const std::string* Mapped(std::string_view key) const;
  // Before the INSERT: false when the key's resend is done or under way.
  bool Reserve(const std::string& seq, bool* already_done);
  // After it: kept as done, or released for a later try.
  void Finish(const std::string& seq, bool inserted);

  config::Config cfg_;
  db::SourceDBClient* db_;
  dbutil::SQLDialect dialect_;
  base::log::Logger logger_;
  std::atomic<int64_t> resend_count_{0};
  std::atomic<int64_t> skip_count_{0};

  // Keys whose resend row is inserted (the oldest forgotten past a bound),
  // and keys whose INSERT is running.
  mutable std::mutex done_mu_;
  std::unordered_set<std::string> done_;
  std::deque<std::string> done_order_;
  std::unordered_set<std::string> running_;
};

// The number of resent keys a Resender remembers.
inline constexpr size_t kResentKeysKept = 100000;

}  // namespace agentx::resender
