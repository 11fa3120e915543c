// Archiver: moves finished rows of one source profile's message table into a
// history table, a batch per interval, and pauses for a lossless quiesce.
//
// Each batch is copied and deleted in one write transaction of the shared
// database handle. Both statements repeat the status condition, so a row
// whose status changed after the keys were selected is neither copied nor
// deleted; when the two counts still differ the batch is rolled back.
//
// The database handle must outlive the archiver. Start runs on one task; the
// barrier operations may be called from any other thread.
// AcquireGeneration returns holding the pause lock; the same thread releases
// it with ReleaseGeneration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/db/write_tracking.h"
#include "agentx/dbutil/dialect.h"
#include "agentx/quiesce/barriers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace agentx::archiver {

// The history table for `pattern` on the local date `tm`: "${YYYYMM}",
// "${YYYY}", "${MM}" and "${DD}" replaced left to right.
std::string HistoryTableName(std::string_view pattern, const std::tm& tm);

class Archiver final : public quiesce::PollerBarrier {
 public:
  // `client` runs the key query; `txs` opens the moving transaction (the
  // shared SourceDB is both). Neither is owned.
  Archiver(config::Config cfg, db::SourceDBClient* client, db::WriteTxStarter* txs, base::log::Logger logger);
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;

  // The archive loop; returns when `ctx` ends.
  void Start(const base::Context& ctx);
  // (rows moved, cycles begun, cycles failed)
  std::tuple<int64_t, int64_t, int64_t> ArchiveStats() const;

  // One tick: nothing while paused, else one cycle bounded by 60 s. Returns
  // false when the tick was skipped.
  bool Tick(const base::Context& ctx);
  // One cycle without the pause bookkeeping (tests and Tick).
  base::Status ArchiveOnce(const base::Context& ctx);

  // PollerBarrier.
  base::Status AcquireGeneration(uint64_t generation) override;
  uint64_t BeginPause(std::string_view reason) override;
  void CommitGeneration() override;
  base::Status Flush(const base::Context& ctx) override;
  quiesce::Snapshot QuiesceSnapshot() override;
  void ReleaseGeneration() override;
  base::Status ResumeGeneration(uint64_t generation) override;
  base::Status WaitIdle(const base::Context& ctx, uint64_t generation) override;

  // Cycle bookkeeping, exposed so a fault in it can be tested.
  bool BeginArchiveCycle();
  void EndArchiveCycle();

 private:
  base::Result<std::vector<std::string>> FetchDoneSeqs(const base::Context& ctx);
  base::Result<int64_t> TransferBatch(const base::Context& ctx, const std::string& history_table,
                                      const std::vector<std::string>& keys);
  // The status condition with "?" placeholders, and its arguments.
  std::string StatusCondition() const;
  std::vector<sqldb::Value> StatusArgs() const;
  std::chrono::nanoseconds Interval() const;
  int BatchSize() const;

  const config::Config cfg_;
  db::SourceDBClient* const client_;
  db::WriteTxStarter* const txs_;
  const dbutil::SQLDialect dialect_;
  const base::log::Logger logger_;
  const std::string status_col_, seq_col_;

  std::atomic<int64_t> archive_count_{0}, cycle_count_{0}, failure_count_{0};

  mutable std::mutex archive_mu_;
  std::condition_variable archive_changed_;
  bool archive_paused_ = false;                       // archive_mu_
  uint64_t archive_generation_ = 0;                   // archive_mu_
  int64_t archive_active_ = 0;                        // archive_mu_
  std::optional<base::Error> archive_invariant_err_;  // archive_mu_
};

// NewArchiver over the shared handle: the profile's dialect, and a logger
// with "component" "archiver".
std::unique_ptr<Archiver> NewArchiver(const config::Config& cfg, db::SourceDBClient* client, db::WriteTxStarter* txs,
                                      const base::log::Logger& logger);

}  // namespace agentx::archiver
