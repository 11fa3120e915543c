// CursorKeeper: the acknowledgement watermark and the writer that makes it
// durable.
//
// The watermark is the highest result cursor below which every report this
// session took has been acknowledged; the gateway replays whatever lies
// beyond the stored value, so it may never pass a report that is still open.
// With a ResultCursorStore, the watermark reaches LastResultCursor only once
// stored; a single writer per session generation coalesces newer targets
// into its next write, and writes at most once per store interval (each
// write is a file sync, a rename and a directory sync) unless a Flush waits
// for it. Without a store it moves in memory at once.
//
// Owned by GWClient. The report pipeline calls Track (under its own lock:
// this lock comes after the pipeline's) and MarkAcked; the quiesce calls
// Flush. The hooks are called with no lock of this class held, from the
// writer's task: `add_pending` counts a starting writer against generation g
// (true when it counted) and `finish` reports its end. The store must outlive
// the keeper; writer tasks run on `background`, which the owner waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "agentx/client/background_tasks.h"
#include "agentx/client/result_cursor_store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/spin_before_sleep.h"

namespace agentx::client {

class CursorKeeper {
 public:
  struct Hooks {
    std::function<bool(uint64_t g)> add_pending;
    std::function<void(uint64_t g, bool counted, std::optional<base::Error> err, int64_t target)> finish;
  };
  CursorKeeper(std::shared_ptr<ResultCursorStore> store, std::shared_ptr<BackgroundTasks> background);
  CursorKeeper(const CursorKeeper&) = delete;
  CursorKeeper& operator=(const CursorKeeper&) = delete;
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The least time between two writes of one writer; set before use. A
  // write (file sync, rename, directory sync, and a thread to run them)
  // costs about a millisecond of CPU, as much as relaying several rows, so
  // a steady flow of reports is stored twice a second; a crash then makes
  // the gateway replay at most that much more, and applying a report twice
  // changes nothing. A Flush or a hurry cuts the pause short.
  static constexpr std::chrono::milliseconds kDefaultStoreInterval{500};
  void SetStoreInterval(std::chrono::nanoseconds d) { store_interval_ = d; }

  int64_t Last() const { return last_.load(); }
  bool Flushed() const { return flushed_.load(); }

  // A new session forgets the previous one's open reports.
  void ResetTracker();
  // A report was taken: its cursor holds the watermark back until acked.
  void Track(int64_t cursor);
  // The report with `cursor` was acknowledged in session `g`.
  void MarkAcked(int64_t cursor, uint64_t g);

  // From BeginHurry to its EndHurry, writers do not pause: a pausing one
  // stores what it holds at once and ends if nothing newer came. Whoever is
  // about to wait for the writers (a report drain, which counts them, or
  // the owner before it goes) starts one.
  void BeginHurry();
  void EndHurry();

  // Waits until every acknowledged watermark is stored. A failed store keeps
  // failing Flush until some later store covers the value that failed.
  base::Status Flush(const base::Context& ctx);

 private:
  void RunWriter(uint64_t g, bool counted);
  bool FlushedLocked() const;
  void RaiseLast(int64_t v);

  const std::shared_ptr<ResultCursorStore> store_;
  const std::shared_ptr<BackgroundTasks> background_;
  Hooks hooks_;
  std::chrono::nanoseconds store_interval_ = kDefaultStoreInterval;

  std::atomic<int64_t> last_{0};
  std::atomic<bool> flushed_{false};

  mutable std::mutex mu_;
  [[no_unique_address]] base::SpinBeforeSleep mu_spins_{mu_};
  std::condition_variable changed_;
  std::condition_variable pause_;   // a pausing writer; woken by Flush alone
  std::multiset<int64_t> unacked_;  // taken, above the stored value, not yet acked
  std::set<int64_t> acked_;         // acked, not yet covered by the watermark
  int64_t target_ = 0;              // highest watermark handed to a writer
  int64_t durable_ = 0;             // highest value known to be stored
  std::optional<base::Error> err_;  // last failed write not yet overtaken
  int64_t err_target_ = 0;
  std::map<uint64_t, int64_t> writers_;  // generation -> value to store
  int urgent_ = 0;                       // Flush calls and hurries in force: writers do not pause
};

}  // namespace agentx::client
