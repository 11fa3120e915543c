// The state journal of one poller: an append-only JSON Lines file in which
// every claim, hand-over to the gateway and clearing of a source sequence key
// is made durable before the poller relies on it.
//
// Records submitted within one short window (1 ms) share one append and one
// file sync (group commit). A record that does not follow a row's life
// (claimed -> sent_to_gateway -> cleared -> claimed ...) is dropped without
// an error. The file is rewritten from the active records only once it has
// grown to twice what those records take (and at least `compact_every`
// records were appended since the last rewrite), so the bytes written per
// relayed row stay bounded whatever the number of rows outstanding. At
// opening the file is read back; a torn last line (no line break, does not
// parse) from a crash is cut off with a warning.
//
// Hand-over records: a claim is followed by "dispatched" before its frame
// is given to the gateway stream. A process that writes these first appends
// a marker line (blank key, state "dispatch_tracked"; older readers skip
// it). After the marker, a key left "claimed" certainly never reached the
// gateway; before it (a journal of an older agent) nothing is known.
//
// Memory: per active key the key, its state, its time and an interned
// message type; cleared keys are remembered only until the second rewrite
// after their clear.
//
// One process at a time: the journal holds an exclusive flock(2) on
// "<path>.lock" from opening until Close; a second opener fails.
//
// Threading: every member may be called from any thread at once; submitters
// block until their group is durable (or failed). File operations go
// through a base::FileSystem seam so tests can fail any step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace agentx::journal {

inline constexpr std::string_view kStateClaimed = "claimed";
inline constexpr std::string_view kStateSentToGateway = "sent_to_gateway";
inline constexpr std::string_view kStateCleared = "cleared";
// Written between "claimed" and "sent_to_gateway": the frame is about to be
// handed to the stream, so from here on the gateway may have it.
inline constexpr std::string_view kStateDispatched = "dispatched";
// The state of the marker line (blank key) a writer of hand-over records
// puts before its first record.
inline constexpr std::string_view kStateDispatchTracked = "dispatch_tracked";

inline constexpr int kDefaultCompactEvery = 1000;

// One line of the journal.
struct StateJournalRecord {
  std::string agent_id;
  std::string table;
  std::string source_seq;
  std::string state;        // one of the three states above
  std::string msg_type;     // sent_to_gateway only; normalised; "" otherwise
  base::Time updated_at{};  // UTC instant of submission
  // Not stored on its own: a "claimed" record written after a marker line,
  // so a missing "dispatched" proves the frame never left.
  bool dispatch_tracked = false;

  // The line without its line feed: members in the file's order, Go's
  // escaping, "msg_type" left out when empty.
  std::string EncodeJSON() const;
};

// Test and tuning seams; the defaults are the production behaviour.
struct JournalOptions {
  base::FileSystem* fs = nullptr;  // nullptr: base::DefaultFileSystem()
  base::log::Logger logger;        // WARN on a torn tail, ERROR on compaction failure
  std::chrono::nanoseconds group_window{std::chrono::milliseconds(1)};
  std::function<base::Time()> now;  // nullptr: base::Now()
  // The file is rewritten only from this size on.
  int64_t compact_min_bytes = 64 << 10;
};

class StateJournal {
 public:
  // Runs Close().
  ~StateJournal();
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  // Each appends one record for the key (trimmed) and returns when the group
  // carrying it is done: success means it is on disk, or that the state
  // rule dropped it. A blank key is ignored. After Close: "journal closed".
  base::Status RecordClaimed(std::string_view key);
  // A sent record stores `msg_type` in the configuration's key form
  // (config::NormalizeMsgTypeKey), or "sms" when that form is empty.
  base::Status RecordSent(std::string_view key, std::string_view msg_type);
  base::Status Clear(std::string_view key);
  // The frame of the key is about to be handed to the gateway stream.
  base::Status RecordDispatched(std::string_view key);
  // Clear for many keys, submitted together so they share groups; one
  // result per key, in order.
  std::vector<base::Status> ClearAll(const std::vector<std::string>& keys);

  // The key's record while its last state is claimed or sent_to_gateway.
  std::optional<StateJournalRecord> Get(std::string_view key) const;
  // Copy of every active record, by key.
  std::map<std::string, StateJournalRecord> Active() const;
  // Active keys whose last state is "claimed" (not yet handed over).
  int64_t UnsentCount() const;

  // Sizes, for the benchmarks: the file as it stands, and every byte
  // appended or rewritten since opening.
  struct Stats {
    int64_t file_bytes = 0;
    int64_t bytes_written = 0;
    int64_t compactions = 0;
    int64_t active = 0;
    int64_t cleared_remembered = 0;
  };
  Stats GetStats() const;

  // Returns once all records given so far are dealt with; while an earlier
  // failed group has not been made good, its error.
  base::Status Flush(const base::Context& ctx);

  // Refuses further records, waits for the group being written and returns
  // the unresolved failure, if any. Later calls do the same.
  base::Status Close();

  const std::string& Path() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<StateJournal>> NewStateJournal(std::string_view, std::string_view,
                                                                     std::string_view, int64_t, JournalOptions);
  explicit StateJournal(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens (creating the directory, mode 0700, when missing) and reads back the
// journal at `path`. A ".bak" left without the journal is moved back first.
// compact_every <= 0 switches compaction off.
base::Result<std::unique_ptr<StateJournal>> NewStateJournal(std::string_view path, std::string_view agent_id,
                                                            std::string_view table, int64_t compact_every,
                                                            JournalOptions opts = {});

}  // namespace agentx::journal
