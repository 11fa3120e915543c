// Archiver: moves finished rows of one source profile's message table into a
// history table, a batch per interval, and pauses for a lossless quiesce.
//
// Each batch is locked, copied and deleted in one write transaction of the
// shared database handle. The lock repeats the status condition, so a row
// whose status changed after the keys were selected is left alone, and a
// locked row cannot change between its copy and its delete. When a batch
// fails although the history table takes rows at all, its rows are moved
// one at a time: a row that still fails stays where it is (a warning and a
// count) and is passed over for the next cycles, so one bad row costs one
// row.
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
#include <map>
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
#include "agentx/quiesce/pause_gate.h"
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
  // Rows that could not be moved on their own and were left in place.
  int64_t SkippedRows() const;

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
  base::Result<std::vector<std::string>> FetchDoneSeqs(const base::Context& ctx, int limit);
  // Locks the rows of `keys` still in a finished state, copies them and
  // deletes them, in one transaction; the number moved.
  base::Result<int64_t> TransferBatch(const base::Context& ctx, const std::string& history_table,
                                      const std::vector<std::string>& keys);
  // Whether the history table takes the message table's rows at all.
  base::Status ProbeHistoryTable(const base::Context& ctx, const std::string& history_table);
  // "<seq> IN (...) AND <status condition>" and its arguments.
  std::string KeyCondition(const std::vector<std::string>& keys, std::vector<sqldb::Value>* args) const;
  // The keys not left behind in a recent cycle, at most one batch.
  std::vector<std::string> WithoutSkipped(std::vector<std::string> keys);
  void SkipRow(const std::string& key, const std::string& history_table, const base::Error& err);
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

  std::atomic<int64_t> archive_count_{0}, cycle_count_{0}, failure_count_{0}, skipped_count_{0};
  // Keys left behind, with the cycle that left them; only the cycle's task
  // (Start, or a test calling ArchiveOnce) touches it.
  std::map<std::string, int64_t> skipped_;

  // Archive cycles are the gate's units of work.
  static quiesce::PauseGate::Texts PauseTexts();
  quiesce::PauseGate pause_gate_{PauseTexts()};
};

// NewArchiver over the shared handle: the profile's dialect, and a logger
// with "component" "archiver".
std::unique_ptr<Archiver> NewArchiver(const config::Config& cfg, db::SourceDBClient* client, db::WriteTxStarter* txs,
                                      const base::log::Logger& logger);

}  // namespace agentx::archiver
