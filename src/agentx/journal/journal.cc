// The journal's group commit, file handling, compaction and reading back.
//
// Locks: `queue_mu` covers the pending records and their numbering, `mu`
// the file and the in-memory state. No thread ever holds both: the writer
// of a group drops `queue_mu` before it takes `mu`.
#include "agentx/journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agentx/config/config.h"
#include "agentx/journal/journal_internal.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace agentx::journal {

namespace {

// Measured without the line break and before trimming: 1048576 bytes pass, one more makes Load
// fail.
constexpr size_t kMaxLine = 1 << 20;

base::Error WrapF(const base::Error& cause, std::string_view what) { return base::Wrap(cause, what); }

base::Error Sys(std::string_view op, const std::string& path, int err) { return base::PathError(op, path, err); }

// stat(2): 0 exists, ENOENT missing, another errno a failure.
int StatErr(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// A state as one byte, in memory only.
enum class St : uint8_t { kNone, kClaimed, kDispatched, kSent, kCleared };

St StateOf(std::string_view s) {
  if (s == kStateClaimed) return St::kClaimed;
  if (s == kStateDispatched) return St::kDispatched;
  if (s == kStateSentToGateway) return St::kSent;
  if (s == kStateCleared) return St::kCleared;
  return St::kNone;
}

std::string_view NameOf(St s) {
  switch (s) {
    case St::kClaimed:
      return kStateClaimed;
    case St::kDispatched:
      return kStateDispatched;
    case St::kSent:
      return kStateSentToGateway;
    case St::kCleared:
      return kStateCleared;
    case St::kNone:
      break;
  }
  return "";
}

// What the journal keeps of an active key besides the key itself.
struct Entry {
  int64_t updated_at = 0;                 // Unix nanoseconds
  const std::string* msg_type = nullptr;  // interned; nullptr for none
  St state = St::kNone;
  bool tracked = false;  // see StateJournalRecord::dispatch_tracked
};

// One record on its way to the file. The submitter waits on `done` and the flusher fills it; both
// hold the request by shared_ptr, so neither depends on the other's lifetime. Enqueue gives out
// `version`, the place in the queue order.
struct Request {
  StateJournalRecord record;
  uint64_t version = 0;
  base::ResultSlot<base::Status> done;
};

}  // namespace

// The detached flush thread keeps this object alive through shared_from_this, so an Impl must be
// created in a shared_ptr.
struct StateJournal::Impl : std::enable_shared_from_this<StateJournal::Impl> {
  std::string path;
  std::string agent_id, table;
  // Records that must be appended after a compaction before the next one is considered; 0 turns
  // compaction off.
  int64_t compact_every = 0;
  base::FileSystem* fs = nullptr;
  base::log::Logger logger;
  // How long the flusher sleeps before it collects a group. A longer window puts more records
  // behind one fsync and makes each submitter wait longer.
  std::chrono::nanoseconds group_window{0};
  std::function<base::Time()> now;

  int64_t compact_min_bytes = 0;

  mutable std::shared_mutex mu;
  int64_t write_count = 0;
  // Keys whose last state is claimed, dispatched or sent_to_gateway.
  std::map<std::string, Entry, std::less<>> active;
  int64_t unsent = 0;  // active entries in state claimed
  // Keys whose last state is cleared, so that a late record for one is
  // still refused. Forgotten two rewrites after their clear: a rewritten
  // file no longer holds them either.
  std::unordered_set<std::string> cleared_now, cleared_before;
  // Entries point into this set. std::set does not move its nodes, and nothing here erases from
  // it, so the pointers stay valid as long as the Impl.
  std::set<std::string, std::less<>> msg_types;  // intern pool (a handful)
  bool marker_written = false;                   // this process's marker is in the file
  int64_t file_bytes = 0, bytes_written = 0, compactions = 0;
  // Set back to 0 only by a successful compaction, so a failed one stays due.
  int64_t writes_since_compaction = 0;
  int64_t appended_lines = 0, appended_bytes = 0;  // for the mean line size
  int lock_fd = -1;

  std::mutex queue_mu;
  std::condition_variable changed;  // after every group
  // In version order, because records are numbered and pushed under one hold of the lock.
  std::deque<std::shared_ptr<Request>> pending;
  bool flushing = false, closed = false;
  std::shared_ptr<base::Event> flush_done;
  // In order: the last number handed out, the last one whose group is finished whether written or
  // not, and the last one of a successful group.
  uint64_t next_version = 0, settled_version = 0, durable_version = 0;
  // The range of versions touched by failures that no later group has made good; 0 in failure_from
  // means there is none.
  uint64_t failure_from = 0, failure_through = 0;
  std::optional<base::Error> last_flush_err;
  // Records accepted in failed groups. They go first in the next group; no timer retries them
  // before that.
  std::vector<StateJournalRecord> retry_records;

  std::string BackupPath() const { return path + ".bak"; }
  // The hidden sibling a compaction writes first: "<dir>/.<name>.tmp".
  std::string TempPath() const {
    // For "/a/b.log" this gives "/a/.b.log.tmp". Staying in the same directory keeps the later
    // rename within one file system.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "." + path + ".tmp";
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  }

  // --- opening ---

  base::Status RestoreBackupIfNeeded() {
    // A crash between the two renames of CompactLocked leaves nothing at `path` and the complete
    // old file at .bak, which is moved back here. If `path` exists it wins and a leftover backup
    // is ignored; if neither exists, the journal is new.
    int e = StatErr(path);
    if (e == 0) return base::Ok();
    if (e != ENOENT) return base::Fail(WrapF(Sys("stat", path, e), "journal stat 실패"));
    const std::string bak = BackupPath();
    int eb = StatErr(bak);
    if (eb == ENOENT) return base::Ok();
    if (eb != 0) return base::Fail(WrapF(Sys("stat", bak, eb), "journal backup stat 실패"));
    if (int r = fs->Rename(bak, path); r != 0) {
      return base::Fail(WrapF(base::LinkError("rename", bak, path, r), "journal backup 복구 실패"));
    }
    // Make the move durable before anything is appended to the file.
    (void)fs->SyncDir(base::DirOf(path));
    return base::Ok();
  }

  const std::string* Intern(const std::string& msg_type) {
    if (msg_type.empty()) return nullptr;
    return &*msg_types.insert(msg_type).first;
  }

  // `tracked`: the record comes after a marker line (or from this process).
  void Apply(const StateJournalRecord& rec, bool tracked) {
    const St st = StateOf(rec.state);
    auto it = active.find(rec.source_seq);
    // The old state is taken off the count before the entry changes. With one claimed key, a
    // dispatched record takes `unsent` from 1 to 0, and a repeated claim goes from 1 to 0 and back
    // to 1.
    if (it != active.end() && it->second.state == St::kClaimed) --unsent;
    if (st == St::kCleared) {
      if (it != active.end()) active.erase(it);
      cleared_now.insert(rec.source_seq);
      return;
    }
    // Keeps a key from being active and cleared at once, which would also count it twice in
    // GetStats.
    cleared_now.erase(rec.source_seq);
    cleared_before.erase(rec.source_seq);
    if (it == active.end()) it = active.emplace(rec.source_seq, Entry{}).first;
    Entry& e = it->second;
    e.updated_at = base::UnixNanos(rec.updated_at);
    e.msg_type = Intern(rec.msg_type);
    if (st == St::kClaimed) {
      // Settled at the claim: it says whether a later dispatch would have left a record. A claim
      // without that assurance may already have been sent, and CompactedData treats it so.
      e.tracked = tracked;
      ++unsent;
    }
    e.state = st;
  }

  // An empty result means that the key is unknown or that its clear has been forgotten.
  std::string_view PrevState(const std::string& key) const {
    if (auto it = active.find(key); it != active.end()) return NameOf(it->second.state);
    if (cleared_now.contains(key) || cleared_before.contains(key)) return kStateCleared;
    return {};
  }

  // `as` may differ from the entry's own state: CompactedData writes a dispatched entry as a
  // claimed and a dispatched line, both with the same time.
  StateJournalRecord RecordOf(const std::string& key, const Entry& e, St as) const {
    StateJournalRecord r;
    r.agent_id = agent_id;
    r.table = table;
    r.source_seq = key;
    r.state = std::string(NameOf(as));
    if (as == St::kSent && e.msg_type) r.msg_type = *e.msg_type;
    r.updated_at = base::FromUnixNanos(e.updated_at);
    r.dispatch_tracked = e.state == St::kClaimed && e.tracked;
    return r;
  }

  StateJournalRecord Marker() const {
    StateJournalRecord r;
    r.agent_id = agent_id;
    r.table = table;
    r.state = std::string(kStateDispatchTracked);
    r.updated_at = now();
    return r;
  }

  // The rewritten file: the marker, then per key in byte order its lines.
  // A key that may have reached the gateway keeps a "claimed" line before
  // its "dispatched", so an older reader still holds it back.
  std::string CompactedData() const {
    std::string data = Marker().EncodeJSON();
    data += '\n';
    for (const auto& [key, e] : active) {
      // A tracked claim gives one claimed line, an untracked claim or a dispatched entry gives
      // claimed and dispatched, and a sent entry gives its sent line. The untracked claim needs
      // the second line because the new file starts with a marker: a bare claim after it would be
      // read as not yet dispatched.
      const bool maybe_sent = e.state == St::kDispatched || (e.state == St::kClaimed && !e.tracked);
      if (e.state == St::kClaimed || maybe_sent) {
        data += RecordOf(key, e, St::kClaimed).EncodeJSON();
        data += '\n';
      }
      if (maybe_sent || e.state == St::kSent) {
        data += RecordOf(key, e, maybe_sent ? St::kDispatched : St::kSent).EncodeJSON();
        data += '\n';
      }
    }
    return data;
  }

  // Rewriting pays once the file holds as much dead weight as live records.
  bool CompactionDue() const {
    if (compact_every <= 0 || writes_since_compaction < compact_every) return false;
    if (file_bytes < compact_min_bytes) return false;
    // The rewrite holds about one line per active key and the marker.
    const int64_t mean = appended_lines > 0 ? appended_bytes / appended_lines : 128;
    // If 10 appended lines took 1500 bytes, the mean is 150. With 99 active keys, live is 100 *
    // 150 = 15000, and a rewrite is due from 30000 bytes on, provided the two limits above are
    // met.
    const int64_t live = (static_cast<int64_t>(active.size()) + 1) * mean;
    return file_bytes >= 2 * live;
  }

  base::Status TakeLock() {
    // A file of its own, because a compaction replaces the journal: a lock on the journal would
    // stay with the renamed old file, and a second process could lock the new one.
    const std::string lock_path = path + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(WrapF(Sys("open", lock_path, errno), "journal lock 실패"));
    // LOCK_NB makes a second opener fail at once and not wait for the first to close.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        return base::Fail(base::Errorf("journal lock 실패: {}: 다른 프로세스가 이 journal을 사용 중입니다", lock_path));
      }
      return base::Fail(WrapF(Sys("flock", lock_path, e), "journal lock 실패"));
    }
    lock_fd = fd;
    return base::Ok();
  }

  void ReleaseLock() {
    if (lock_fd >= 0) ::close(lock_fd);  // closing drops the flock
    lock_fd = -1;
  }

  ~Impl() { ReleaseLock(); }

  base::Status Load() {
    int fd = -1;
    if (int e = fs->Open(path, O_RDONLY | O_CLOEXEC, 0, &fd); e != 0) {
      if (e == ENOENT) return base::Ok();
      return base::Fail(WrapF(Sys("open", path, e), "journal open 실패"));
    }
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        (void)fs->Close(fd);
        return base::Fail(WrapF(Sys("read", path, e), "journal scan 실패"));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    (void)fs->Close(fd);

    size_t pos = 0;
    int line_no = 0;
    // Turns true at the first marker and stays so to the end. Claims read before it come from a
    // writer that did not promise to record dispatches.
    bool tracked = false;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      // A last line without its line break may come from an append that was cut off. That is the
      // one place where a parse error is forgiven; in a finished line it stops the load.
      const bool complete = nl != std::string::npos;
      size_t end = complete ? nl : data.size();
      ++line_no;
      if (end - pos > kMaxLine) {
        return base::Fail(WrapF(base::Error("bufio.Scanner: token too long"), "journal scan 실패"));
      }
      std::string_view raw(data.data() + pos, end - pos);
      std::string_view line = base::TrimSpace(raw);
      size_t next = complete ? nl + 1 : data.size();
      if (!line.empty()) {
        auto rec = internal::ParseRecord(line);
        if (!rec) {
          if (!complete) {
            // A crash in the middle of an append: drop the torn tail.
            if (auto st = CutTail(pos, line_no); !st) return st;
            break;
          }
          return base::Fail(WrapF(rec.error(), fmt::format("journal parse 실패 line={}", line_no)));
        }
        if (!complete) {
          // A whole record without its line break: give it one, so that the
          // next append starts on a line of its own.
          if (auto st = FinishLastLine(); !st) return st;
        }
        if (rec->agent_id == agent_id && rec->table == table) {
          // A marker is a tracking state with a blank key. Records with a key pass the same
          // succession rule as in WriteGroup, so a replay refuses what a live write would refuse.
          if (rec->state == kStateDispatchTracked && base::TrimSpace(rec->source_seq).empty()) {
            tracked = true;
          } else if (!base::TrimSpace(rec->source_seq).empty() &&
                     internal::SuccessionAllowed(PrevState(rec->source_seq), rec->state)) {
            Apply(*rec, tracked);
          }
        }
      }
      pos = next;
    }
    file_bytes = static_cast<int64_t>(pos);
    return base::Ok();
  }

  base::Status CutTail(size_t keep, int line_no) {
    // Without the cut the next append would continue the torn line, and the joined text would be a
    // finished line that does not parse at the next start.
    if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0) {
      return base::Fail(WrapF(Sys("truncate", path, errno), "journal scan 실패"));
    }
    int fd = -1;
    // Best effort: if a crash undoes the cut, the next Load finds the same torn tail and cuts it
    // again.
    if (fs->Open(path, O_WRONLY | O_CLOEXEC, 0, &fd) == 0) {
      (void)fs->Fsync(fd);
      (void)fs->Close(fd);
    }
    logger.Warn("journal 끝의 불완전한 줄을 잘라냈습니다",
                {{"path", path}, {"line", line_no}, {"keptBytes", static_cast<int64_t>(keep)}});
    return base::Ok();
  }

  base::Status FinishLastLine() {
    int fd = -1;
    if (int e = fs->Open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0, &fd); e != 0) {
      return base::Fail(WrapF(Sys("open", path, e), "journal open 실패"));
    }
    int e = fs->WriteAll(fd, "\n");
    if (e == 0) e = fs->Fsync(fd);
    int ce = fs->Close(fd);
    if (e == 0) e = ce;
    if (e != 0) return base::Fail(WrapF(Sys("write", path, e), "journal scan 실패"));
    return base::Ok();
  }

  // --- appending (under mu, held for writing) ---

  // Appends `accepted`, one line each. When a write or the sync fails, the
  // bytes of this group are truncated away again.
  base::Status AppendLocked(const std::vector<StateJournalRecord>& accepted) {
    int fd = -1;
    if (int e = fs->Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600, &fd); e != 0) {
      return base::Fail(WrapF(Sys("open", path, e), "journal append open 실패"));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      (void)fs->Close(fd);
      return base::Fail(WrapF(Sys("stat", path, e), "journal append stat 실패"));
    }
    std::string data;
    // The first append of this process puts a marker ahead of its records, so that its claims
    // count as tracked when the file is read again.
    if (!marker_written) {
      data += Marker().EncodeJSON();
      data += '\n';
    }
    const size_t marker_bytes = data.size();
    for (const auto& r : accepted) {
      data += r.EncodeJSON();
      data += '\n';
    }
    std::optional<base::Error> first;
    // The group goes out as one block with one fsync, however many records it holds.
    if (int e = fs->WriteAll(fd, data); e != 0) {
      first = WrapF(Sys("write", path, e), "journal append encode 실패");
    } else if (int e2 = fs->Fsync(fd); e2 != 0) {
      first = WrapF(Sys("sync", path, e2), "journal sync 실패");
    }
    if (first) {
      std::vector<base::Error> errs{*first};
      // A half-written line left here would run into the next append. marker_written is not yet
      // set by a failed first group, so the next attempt writes the marker again.
      if (::ftruncate(fd, st.st_size) != 0) errs.push_back(Sys("truncate", path, errno));
      if (int e = fs->Fsync(fd); e != 0) errs.push_back(Sys("sync", path, e));
      if (int e = fs->Close(fd); e != 0) errs.push_back(Sys("close", path, e));
      return base::Fail(*base::Join(errs));
    }
    // From here on the lines are durable even if the close fails.
    marker_written = true;
    file_bytes = static_cast<int64_t>(st.st_size) + static_cast<int64_t>(data.size());
    bytes_written += static_cast<int64_t>(data.size());
    appended_lines += static_cast<int64_t>(accepted.size());
    // The marker is left out, so the mean describes record lines.
    appended_bytes += static_cast<int64_t>(data.size() - marker_bytes);
    if (int e = fs->Close(fd); e != 0) return base::Fail(WrapF(Sys("close", path, e), "journal close 실패"));
    return base::Ok();
  }

  base::Status CompactLocked() {
    // The order keeps a complete journal on disk throughout: the new content is synced under a
    // temporary name, the current file becomes .bak, and then the new file takes its place. A
    // crash between the two renames is repaired by RestoreBackupIfNeeded at the next start.
    const std::string tmp = TempPath(), bak = BackupPath();
    int fd = -1;
    if (int e = fs->Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600, &fd); e != 0) {
      return base::Fail(WrapF(Sys("open", tmp, e), "journal compact tmp open 실패"));
    }
    auto fail = [&](base::Error err) -> base::Status {
      (void)fs->Unlink(tmp);
      return base::Fail(std::move(err));
    };
    const std::string data = CompactedData();  // std::map: ascending byte order
    if (int e = fs->WriteAll(fd, data); e != 0) {
      (void)fs->Close(fd);
      return fail(WrapF(Sys("write", tmp, e), "journal compact encode 실패"));
    }
    if (int e = fs->Fsync(fd); e != 0) {
      (void)fs->Close(fd);
      return fail(WrapF(Sys("sync", tmp, e), "journal compact sync 실패"));
    }
    if (int e = fs->Close(fd); e != 0) return fail(WrapF(Sys("close", tmp, e), "journal compact close 실패"));
    (void)fs->Unlink(bak);
    // If the second rename fails, this tells whether there is an old file to put back.
    bool moved = false;
    int se = StatErr(path);
    if (se == 0) {
      if (int e = fs->Rename(path, bak); e != 0) {
        return fail(WrapF(base::LinkError("rename", path, bak, e), "journal compact backup 실패"));
      }
      moved = true;
    } else if (se != ENOENT) {
      return fail(WrapF(Sys("stat", path, se), "journal compact stat 실패"));
    }
    if (int e = fs->Rename(tmp, path); e != 0) {
      if (moved) (void)fs->Rename(bak, path);
      return fail(WrapF(base::LinkError("rename", tmp, path, e), "journal compact replace 실패"));
    }
    (void)fs->Unlink(bak);
    // CompactedData starts with a marker, so the next append needs none.
    marker_written = true;
    file_bytes = static_cast<int64_t>(data.size());
    bytes_written += file_bytes;
    ++compactions;
    writes_since_compaction = 0;
    // A key cleared before this rewrite moves to the older set, and the next rewrite replaces that
    // set. The key is thus still refused for the whole interval between the two.
    cleared_before = std::move(cleared_now);
    cleared_now.clear();
    // The renames must be durable before the group is acknowledged.
    if (int e = fs->SyncDir(base::DirOf(path)); e != 0) {
      return base::Fail(WrapF(Sys("sync", base::DirOf(path), e), "journal compact dir sync 실패"));
    }
    return base::Ok();
  }

  struct GroupOutcome {
    base::Status status;
    bool wrote = false;
    std::vector<StateJournalRecord> accepted;
  };

  // Picks the records that count, appends them and updates the memory last, so the state does not
  // run ahead of the file. A record refused by the succession rule is no error: its submitter gets
  // the status of the group.
  GroupOutcome WriteGroup(const std::vector<std::shared_ptr<Request>>& group,
                          const std::vector<StateJournalRecord>& retry) {
    GroupOutcome out;
    std::unique_lock lk(mu);
    // States set earlier in this group. If a key is claimed and sent in one group, the sent record
    // has to be judged against claimed, which PrevState does not know yet.
    std::map<std::string, std::string> group_state;
    auto consider = [&](const StateJournalRecord& rec) {
      auto it = group_state.find(rec.source_seq);
      std::string_view prev = it != group_state.end() ? std::string_view(it->second) : PrevState(rec.source_seq);
      if (!internal::SuccessionAllowed(prev, rec.state)) return;
      group_state[rec.source_seq] = rec.state;
      out.accepted.push_back(rec);
    };
    // These are older than the group. In the other order they would be judged against states that
    // came after them.
    for (const auto& r : retry) consider(r);
    for (const auto& req : group) consider(req->record);
    if (out.accepted.empty()) return out;
    out.status = AppendLocked(out.accepted);
    if (!out.status) return out;
    out.wrote = true;
    for (const auto& r : out.accepted) Apply(r, true);
    write_count += static_cast<int64_t>(out.accepted.size());
    writes_since_compaction += static_cast<int64_t>(out.accepted.size());
    if (CompactionDue()) {
      // The group's records are durable either way; a failed compaction is
      // tried again after the next group.
      if (auto st = CompactLocked(); !st) {
        logger.Error("journal compaction 실패", {{"path", path}, {"error", st.error()}});
      }
    }
    return out;
  }

  // --- group commit ---

  void FlushLoop() {
    // One pass handles one group. Records that arrive while it is being written wait in `pending`
    // for the next pass.
    for (;;) {
      if (group_window.count() > 0) std::this_thread::sleep_for(group_window);
      std::vector<std::shared_ptr<Request>> group;
      std::vector<StateJournalRecord> retry;
      {
        std::lock_guard lk(queue_mu);
        group.assign(pending.begin(), pending.end());
        pending.clear();
        retry = retry_records;
      }
      GroupOutcome out = WriteGroup(group, retry);
      // Submitters are answered before settled_version moves, so a Flush may still be waiting when
      // the record's own call has returned.
      for (auto& req : group) req->done.Set(out.status);
      std::shared_ptr<base::Event> finished;
      {
        std::lock_guard lk(queue_mu);
        uint64_t first = group.empty() ? 0 : group.front()->version;
        // The group is empty when a call brought nothing but blank keys and still started the
        // thread. The settled version then stays where it was.
        uint64_t last = group.empty() ? settled_version : group.back()->version;
        settled_version = last;
        if (!out.status) {
          // The start stays at the first failure while the end moves on. If versions 4 to 6 fail
          // and then 7 to 8, the range is 4 to 8. A later success up to 9 has also written the
          // accepted records of both groups, so the range is cleared.
          if (failure_from == 0) failure_from = first;
          failure_through = last;
          last_flush_err = out.status.error();
          retry_records = std::move(out.accepted);
        } else {
          durable_version = last;
          retry_records.clear();
          if (failure_from != 0 && last >= failure_through) {
            failure_from = failure_through = 0;
            last_flush_err.reset();
          }
        }
        changed.notify_all();
        // Enqueue looks at `flushing` under the same lock. A new record is therefore either seen
        // here or finds `flushing` false and starts a thread, so none is left without a flusher.
        if (pending.empty()) {
          flushing = false;
          finished = flush_done;
        }
      }
      if (finished) {
        finished->Set();
        return;
      }
    }
  }

  // Queues one record per key (blank keys are skipped: nullptr) and starts
  // a flusher when none runs.
  base::Result<std::vector<std::shared_ptr<Request>>> Enqueue(const std::vector<std::string_view>& keys,
                                                              std::string_view state, std::string_view msg_type) {
    std::vector<std::shared_ptr<Request>> reqs;
    reqs.reserve(keys.size());
    const base::Time at = now();
    for (std::string_view key : keys) {
      std::string k(base::TrimSpace(key));
      if (k.empty()) {
        // Keeps the result aligned with `keys`, so that ClearAll can match by index. Await turns
        // the nullptr into Ok.
        reqs.push_back(nullptr);
        continue;
      }
      auto req = std::make_shared<Request>();
      req->record = StateJournalRecord{agent_id, table, std::move(k), std::string(state), std::string(msg_type), at};
      reqs.push_back(std::move(req));
    }
    bool start = false;
    {
      std::lock_guard lk(queue_mu);
      // Close sets the flag under this lock, so no record can slip in behind it. The call is
      // refused as a whole, with nothing queued.
      if (closed) return base::Fail(base::Error("journal closed"));
      for (auto& req : reqs) {
        if (!req) continue;
        req->version = ++next_version;
        pending.push_back(req);
      }
      if (!flushing) {
        flushing = true;
        flush_done = std::make_shared<base::Event>();
        start = true;
      }
    }
    if (start) {
      // Detached, with a reference of its own, so the Impl lives until the loop ends. Close learns
      // of that end through flush_done.
      std::thread([self = shared_from_this()] {
        base::NameThisThread("journal-flush");
        self->FlushLoop();
      }).detach();
    }
    return reqs;
  }

  static base::Status Await(const std::shared_ptr<Request>& req) {
    if (!req) return base::Ok();
    auto r = req->done.Wait(base::Context::Background());
    return r ? *r : base::Status(base::Fail(r.error()));
  }

  base::Status Submit(std::string_view key, std::string_view state, std::string_view msg_type) {
    // Returns before Enqueue, so a blank key starts no flusher and succeeds even on a closed
    // journal.
    if (base::TrimSpace(key).empty()) return base::Ok();
    auto reqs = Enqueue({key}, state, msg_type);
    if (!reqs) return base::Fail(reqs.error());
    return Await(reqs->front());
  }
};

StateJournal::StateJournal(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Waits for a running flusher and drops the lock. The error is discarded here, so a caller who
// needs it has to call Close first.
StateJournal::~StateJournal() { (void)Close(); }

base::Status StateJournal::RecordClaimed(std::string_view key) { return impl_->Submit(key, kStateClaimed, ""); }

base::Status StateJournal::RecordSent(std::string_view key, std::string_view msg_type) {
  std::string type_key = config::NormalizeMsgTypeKey(msg_type);
  // A type that is empty after normalising is stored as sms, so the sent record carries a type.
  if (type_key.empty()) type_key = "sms";
  return impl_->Submit(key, kStateSentToGateway, type_key);
}

base::Status StateJournal::Clear(std::string_view key) { return impl_->Submit(key, kStateCleared, ""); }

base::Status StateJournal::RecordDispatched(std::string_view key) { return impl_->Submit(key, kStateDispatched, ""); }

std::vector<base::Status> StateJournal::ClearAll(const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  // Queues the whole list before waiting for any of it, so the keys can share a group and its
  // fsync. Submitting them one after another would take a group for each.
  auto reqs = impl_->Enqueue(views, kStateCleared, "");
  std::vector<base::Status> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // If the journal is closed, each key gets the same error, blank ones included.
    out.push_back(reqs ? Impl::Await((*reqs)[i]) : base::Status(base::Fail(reqs.error())));
  }
  return out;
}

// Answers from the active keys, so a cleared key looks the same as an unknown one.
std::optional<StateJournalRecord> StateJournal::Get(std::string_view key) const {
  std::string k(base::TrimSpace(key));
  if (k.empty()) return std::nullopt;
  std::shared_lock lk(impl_->mu);
  auto it = impl_->active.find(k);
  if (it == impl_->active.end()) return std::nullopt;
  return impl_->RecordOf(it->first, it->second, it->second.state);
}

std::map<std::string, StateJournalRecord> StateJournal::Active() const {
  std::shared_lock lk(impl_->mu);
  std::map<std::string, StateJournalRecord> out;
  for (const auto& [key, e] : impl_->active) out.emplace_hint(out.end(), key, impl_->RecordOf(key, e, e.state));
  return out;
}

int64_t StateJournal::UnsentCount() const {
  std::shared_lock lk(impl_->mu);
  return impl_->unsent;
}

StateJournal::Stats StateJournal::GetStats() const {
  std::shared_lock lk(impl_->mu);
  const Impl& im = *impl_;
  return Stats{im.file_bytes, im.bytes_written, im.compactions, static_cast<int64_t>(im.active.size()),
               static_cast<int64_t>(im.cleared_now.size() + im.cleared_before.size())};
}

base::Status StateJournal::Flush(const base::Context& ctx) {
  Impl& im = *impl_;
  std::unique_lock lk(im.queue_mu);
  // Fixed at the start, so records queued later do not prolong the wait.
  const uint64_t target = im.next_version;
  if (!base::WaitWithContext(lk, im.changed, ctx, [&] { return im.settled_version >= target; })) {
    return base::Fail(*ctx.Err());
  }
  // A failure that began after `target` is not this caller's: with target 3 and a range from 4 on,
  // the result is Ok.
  if (im.failure_from != 0 && target >= im.failure_from && im.last_flush_err) return base::Fail(*im.last_flush_err);
  return base::Ok();
}

base::Status StateJournal::Close() {
  Impl& im = *impl_;
  std::shared_ptr<base::Event> wait;
  {
    std::lock_guard lk(im.queue_mu);
    // Comes before the wait, so the flusher gets no new records and can run dry.
    im.closed = true;
    if (im.flushing) wait = im.flush_done;
  }
  // Waits without queue_mu, which the flusher needs in order to finish.
  if (wait) (void)wait->Wait(base::Context::Background());
  {
    // The flusher is gone by now and nothing appends any more, so another process may take over
    // the file. A repeated Close finds no descriptor left to release.
    std::unique_lock mlk(im.mu);
    im.ReleaseLock();
  }
  std::lock_guard lk(im.queue_mu);
  if (im.failure_from != 0 && im.last_flush_err) return base::Fail(*im.last_flush_err);
  return base::Ok();
}

const std::string& StateJournal::Path() const { return impl_->path; }

base::Result<std::unique_ptr<StateJournal>> NewStateJournal(std::string_view path, std::string_view agent_id,
                                                            std::string_view table, int64_t compact_every,
                                                            JournalOptions opts) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return base::Fail(base::Error("journal path 비어있음"));
  auto impl = std::make_shared<StateJournal::Impl>();
  impl->path = p;
  impl->agent_id = agent_id;
  impl->table = table;
  impl->compact_every = compact_every < 0 ? 0 : compact_every;
  impl->fs = opts.fs ? opts.fs : &base::DefaultFileSystem();
  impl->logger = opts.logger;
  impl->group_window = opts.group_window;
  impl->now = opts.now ? opts.now : [] { return base::Now(); };
  impl->compact_min_bytes = opts.compact_min_bytes;

  std::string dir = base::DirOf(p);
  if (p.find('/') != std::string::npos && dir != ".") {
    if (auto st = base::MkdirAll(dir, 0700); !st)
      return base::Fail(base::Wrap(st.error(), "journal 디렉터리 생성 실패"));
  }
  // The lock comes before the steps that rename, remove or cut files another process might be
  // using. An early return destroys the Impl, which drops the lock again.
  if (auto st = impl->TakeLock(); !st) return base::Fail(st.error());
  if (auto st = impl->RestoreBackupIfNeeded(); !st) return base::Fail(st.error());
  // A compaction that crashed before its renames leaves its temporary file;
  // the journal itself is intact, so the leftover is only removed.
  (void)impl->fs->Unlink(impl->TempPath());
  // Runs after the restore; earlier, an absent file would be taken for an empty journal although
  // its backup holds the records.
  if (auto st = impl->Load(); !st) return base::Fail(st.error());
  return std::unique_ptr<StateJournal>(new StateJournal(std::move(impl)));
}

}  // namespace agentx::journal
