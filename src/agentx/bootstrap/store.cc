/*
 * Keeps a service's activation manifests, command intents and command transitions as write-once
 * files under one state directory, with copies in memory that answer the reads. OpenStore creates
 * the directories and runs Scan, which checks the files, fills the maps and removes leftovers of
 * interrupted writes; a store is returned only if that succeeds. Later writes check the record
 * against the maps under mu_, write the file, and only then update the map, so a failed write
 * leaves no record in memory. An intent must exist before its command's transitions, and a
 * terminal phase ends their list.
 */
#include "agentx/bootstrap/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agentx/bootstrap/errors.h"
#include "agentx/durable/state_file.h"
#include "base/path.h"

namespace agentx::bootstrap {
namespace {

constexpr std::string_view kManifestSuffix = ".manifest.json";
constexpr std::string_view kTransitionSuffix = ".transition.json";
constexpr std::string_view kIntentName = "intent.json";

// "%020d<suffix>" -> the number.
bool ParseNumbered(std::string_view name, std::string_view suffix, uint64_t* out) {
  // The exact length check keeps the loop's twenty index reads in bounds and rejects numbers with
  // missing or extra padding, so each number has one accepted file name.
  if (name.size() != 20 + suffix.size() || !name.ends_with(suffix)) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 20; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, digit 5 passes and
    // gives UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// Inverse of ParseNumbered: 7 with the manifest suffix gives "00000000000000000007.manifest.json".
// Twenty digits hold any uint64_t, and the zero padding makes byte order equal numeric order.
std::string Numbered(uint64_t n, std::string_view suffix) { return fmt::format("{:020d}{}", n, suffix); }

// The names in `dir`, sorted by bytes, without "." and "..".
base::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be cleared first.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathError("readdirent", dir, err));
  // readdir promises no order; sorting makes a scan visit entries, and so report the first bad
  // one, in the same order each time.
  std::sort(names.begin(), names.end());
  return names;
}

enum class Kind { kRegular, kDirectory, kLink, kOther };

base::Result<Kind> KindOf(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is reported as kLink and the scan can refuse
  // it instead of reading its target.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  return Kind::kOther;
}

// The leftovers a scan decided to remove; acted on only after the whole
// scan passed.
struct Cleanup {
  // Removed before empty_dirs, because a command directory listed there may still hold its
  // intent's part file.
  std::vector<std::pair<std::string, std::string>> parts;  // dir, name
  std::vector<std::string> empty_dirs;
  // Directories that stay but lost an entry. They are synced last, after the removals they cover.
  std::vector<std::string> dirs_to_sync;
};

// A part may go when its final file holds the same bytes, or when it is
// the record the store would write next (`is_next`).
base::Result<bool> PartRemovable(const std::string& dir, const std::string& name, bool is_next) {
  auto state = durable::InspectPart(dir, name);
  if (!state) return base::Fail(state.error());
  if (*state == durable::PartState::kDuplicate) return true;
  // An orphan has no final file to compare with, so only its place in the sequence can justify
  // removal. Any other state gives false, which the manifest and command checks turn into a
  // corrupt-state error.
  return *state == durable::PartState::kOrphan && is_next;
}

}  // namespace

base::Error NotExistError() {
  // The ENOENT payload lets a caller treat a record absent from memory like a missing file. The
  // lookup methods return this when they have nothing for the request.
  return base::Error::WithPayload(std::string("file does not exist"), base::SysErrno{ENOENT});
}

base::Status WriteBootstrapImmutable(const std::string& path, std::string_view bytes, base::FileSystem& fs) {
  // Supplies the same conflict error that SaveManifest and WriteIntent return when memory already
  // holds a different record under that number or id.
  return durable::WriteOnce(path, bytes, ErrBootstrapStateConflict, fs);
}

base::Status EnsureBootstrapDirectory(const std::string& path) {
  // Mode 0700 gives access to the owner alone.
  return durable::EnsureDirectory(path, 0700, "unsafe bootstrap directory");
}

base::Status EnsureBootstrapInstanceRoot(const std::string& path) {
  return durable::EnsureInstanceRoot(path, "unsafe bootstrap instance root", "protect bootstrap instance root");
}

base::Status SyncBootstrapDirectory(const std::string& path, base::FileSystem& fs) {
  return durable::SyncDirectory(path, fs);
}

Store::Store(std::string root, std::string service_id, base::FileSystem& fs)
    : root_(std::move(root)),
      service_id_(std::move(service_id)),
      state_root_(base::Join({root_, kStateDirName})),
      fs_(fs) {}

std::string Store::HandoffLocksDir() const { return base::Join({state_root_, kHandoffLocksDirName}); }

// The id is plain decimal without padding, unlike the numbered files; Scan reads it back with
// ParseCommandID.
std::string Store::CommandDir(int64_t id) const { return base::Join({state_root_, "commands", std::to_string(id)}); }

base::Result<std::shared_ptr<Store>> OpenStore(const std::string& instance_root, const std::string& service_id,
                                               base::FileSystem* fs) {
  // The empty test must come first, since the next one reads the first character. Relative roots
  // are refused, so the store does not depend on the working directory.
  if (instance_root.empty() || instance_root[0] != '/' || !IsIdentifier(service_id)) {
    return base::Fail(base::NewError("invalid bootstrap store root or service"));
  }
  const std::string root = base::Clean(instance_root);
  if (auto st = EnsureBootstrapInstanceRoot(root); !st) return base::Fail(st.error());
  const std::string state = base::Join({root, kStateDirName});
  // The state directory comes first in the list because the other three are created inside it.
  for (const std::string& dir : {state, base::Join({state, "activation"}), base::Join({state, "commands"}),
                                 base::Join({state, kHandoffLocksDirName})}) {
    if (auto st = EnsureBootstrapDirectory(dir); !st) return base::Fail(st.error());
  }
  std::shared_ptr<Store> store(new Store(root, service_id, fs ? *fs : base::DefaultFileSystem()));
  // Scan runs before the pointer is handed out, so no other thread can reach the maps while they
  // are filled. On failure the partly filled store is dropped.
  if (auto st = store->Scan(); !st) return base::Fail(st.error());
  return store;
}

// Works in two stages: it first reads and checks everything while only noting removals in
// `cleanup`, then deletes. A corrupt manifest or command therefore returns before any file is
// touched, leaving the evidence in place.
base::Status Store::Scan() {
  Cleanup cleanup;
  const std::string activation = base::Join({state_root_, "activation"});

  // 1. Manifests, in name order.
  auto names = ListDir(activation);
  if (!names) return base::Fail(Corrupt(names.error()));
  std::vector<std::pair<std::string, uint64_t>> manifest_parts;
  for (const std::string& name : *names) {
    const std::string path = base::Join({activation, name});
    auto kind = KindOf(path);
    if (!kind) return base::Fail(Corrupt(kind.error()));
    if (*kind == Kind::kDirectory || *kind == Kind::kLink) return base::Fail(Corrupt("invalid activation entry"));
    uint64_t gen = 0;
    std::string final_name;
    // Parts are set aside because judging them needs the final manifest count. A part whose final
    // name is not a numbered manifest falls through to the name check below and is refused.
    if (durable::IsPartName(name, &final_name) && ParseNumbered(final_name, kManifestSuffix, &gen)) {
      manifest_parts.emplace_back(name, gen);
      continue;
    }
    if (!ParseNumbered(name, kManifestSuffix, &gen)) return base::Fail(Corrupt("unexpected activation file"));
    ActivationManifest m;
    if (auto st = ReadCanonicalState(path, m); !st) return base::Fail(Corrupt(st.error()));
    // The generation inside the file must match its name, so a renamed or copied manifest is
    // detected.
    if (m.generation != gen || !ValidateManifest(service_id_, m)) return base::Fail(Corrupt("invalid manifest"));
    manifests_[gen] = std::move(m);
  }
  // 2. The chain 1..n, each linked to the one before.
  for (uint64_t i = 1; i <= manifests_.size(); ++i) {
    auto it = manifests_.find(i);
    if (it == manifests_.end()) return base::Fail(Corrupt("manifest generation gap"));
    if (i == 1) {
      if (it->second.previous) return base::Fail(Corrupt("initial manifest has previous"));
    } else if (!it->second.previous || !(*it->second.previous == manifests_[i - 1].active)) {
      return base::Fail(Corrupt("manifest previous chain mismatch"));
    }
  }
  for (const auto& [name, gen] : manifest_parts) {
    // With manifests 1 to 3 on disk, an orphan part for 4 may go, but one for 5 could not come
    // from SaveManifest and fails the scan.
    auto ok = PartRemovable(activation, name, gen == manifests_.size() + 1);
    if (!ok) return base::Fail(Corrupt(ok.error()));
    if (!*ok) return base::Fail(Corrupt("unexpected activation file"));
    cleanup.parts.emplace_back(activation, name);
  }
  if (!manifest_parts.empty()) cleanup.dirs_to_sync.push_back(activation);

  // 3.-6. Commands.
  const std::string commands = base::Join({state_root_, "commands"});
  auto dirs = ListDir(commands);
  if (!dirs) return base::Fail(dirs.error());
  for (const std::string& dname : *dirs) {
    const std::string dir = base::Join({commands, dname});
    auto kind = KindOf(dir);
    if (!kind) return base::Fail(Corrupt(kind.error()));
    if (*kind != Kind::kDirectory) return base::Fail(Corrupt("invalid command entry"));
    int64_t id = 0;
    if (!ParseCommandID(dname, &id)) return base::Fail(Corrupt("invalid command directory"));

    auto files = ListDir(dir);
    if (!files) return base::Fail(Corrupt(files.error()));
    std::optional<ActivationIntent> intent;
    std::vector<ActivationTransition> list;
    std::optional<std::string> intent_part;
    std::vector<std::pair<std::string, uint64_t>> transition_parts;
    for (const std::string& name : *files) {
      const std::string path = base::Join({dir, name});
      auto fkind = KindOf(path);
      if (!fkind) return base::Fail(Corrupt(fkind.error()));
      if (*fkind == Kind::kDirectory || *fkind == Kind::kLink) return base::Fail(Corrupt("invalid command file"));
      uint64_t seq = 0;
      std::string final_name;
      if (durable::IsPartName(name, &final_name)) {
        if (final_name == kIntentName) {
          intent_part = name;
          continue;
        }
        if (ParseNumbered(final_name, kTransitionSuffix, &seq)) {
          transition_parts.emplace_back(name, seq);
          continue;
        }
      }
      if (name == kIntentName) {
        ActivationIntent i;
        // The id inside the intent must equal the directory name, which ties the file to its
        // command.
        if (!ReadCanonicalState(path, i) || i.command_id != id || !ValidateIntent(service_id_, i)) {
          return base::Fail(Corrupt("invalid intent"));
        }
        intent = std::move(i);
        continue;
      }
      if (!ParseNumbered(name, kTransitionSuffix, &seq)) return base::Fail(Corrupt("unexpected command file"));
      ActivationTransition t;
      if (!ReadCanonicalState(path, t) || t.command_id != id || t.sequence != seq) {
        return base::Fail(Corrupt("invalid transition"));
      }
      list.push_back(std::move(t));
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    for (size_t k = 0; k < list.size(); ++k) {
      // Sequences start at 1 without holes: for 1, 2, 4 the entry at k = 2 should be 3, so the
      // scan fails.
      if (list[k].sequence != k + 1) return base::Fail(Corrupt("transition sequence gap"));
    }
    if (!intent) {
      // Only the leftover of an interrupted WriteIntent: an empty directory,
      // or one holding just the intent's part file.
      if (list.empty() && transition_parts.empty()) {
        if (intent_part) {
          // With no intent published, the intent is the next record to write, so an orphan part
          // counts as removable.
          auto ok = PartRemovable(dir, *intent_part, true);
          if (!ok) return base::Fail(Corrupt(ok.error()));
          if (!*ok) return base::Fail(Corrupt("unexpected command file"));
          cleanup.parts.emplace_back(dir, *intent_part);
        }
        // The directory itself goes, so it needs no sync of its own; its parent `commands` is
        // synced instead.
        cleanup.empty_dirs.push_back(dir);
        continue;
      }
      return base::Fail(Corrupt("missing intent"));
    }
    for (size_t k = 0; k < list.size(); ++k) {
      const ActivationTransition& t = list[k];
      // Each transition repeats the fence and the from and to values of its intent.
      // AppendTransition demands the same match before writing, so a difference here means the
      // files do not belong together.
      if (t.schema != kStateSchema || t.service_id != service_id_ || t.fence_id != intent->fence_id ||
          !(t.from == intent->from) || !(t.to == intent->to) || !IsPhase(t.phase) || !t.occurred_at.Valid()) {
        return base::Fail(Corrupt("transition binding mismatch"));
      }
      // A terminal phase is allowed only in the last place: at k = 1 of three records, 2 differs
      // from 3 and the scan fails.
      if (IsTerminalPhase(t.phase) && k + 1 != list.size()) {
        return base::Fail(Corrupt("transition follows terminal phase"));
      }
    }
    if (intent_part) {
      // The intent is already published, so it is no longer a next record; its part may go only as
      // a duplicate of the final file.
      auto ok = PartRemovable(dir, *intent_part, false);
      if (!ok) return base::Fail(Corrupt(ok.error()));
      if (!*ok) return base::Fail(Corrupt("unexpected command file"));
      cleanup.parts.emplace_back(dir, *intent_part);
    }
    const bool closed = !list.empty() && IsTerminalPhase(list.back().phase);
    for (const auto& [name, seq] : transition_parts) {
      // After two open transitions only an orphan part for 3 may go. Once the list is closed there
      // is no next record, because AppendTransition refuses to extend it.
      auto ok = PartRemovable(dir, name, seq == list.size() + 1 && !closed);
      if (!ok) return base::Fail(Corrupt(ok.error()));
      if (!*ok) return base::Fail(Corrupt("unexpected command file"));
      cleanup.parts.emplace_back(dir, name);
    }
    if (intent_part || !transition_parts.empty()) cleanup.dirs_to_sync.push_back(dir);
    intents_[id] = std::move(*intent);
    // Empty lists are not stored, so a command without transitions has no map entry.
    if (!list.empty()) transitions_[id] = std::move(list);
  }

  // Receipts are not part of the scan, but an interrupted receipt write
  // would make every later write of that receipt fail: the same proven
  // leftovers go (a part beside identical bytes, or a part whose receipt
  // was never published and so never reported as written).
  const std::string locks = HandoffLocksDir();
  if (auto ldirs = ListDir(locks); ldirs) {
    for (const std::string& dname : *ldirs) {
      const std::string dir = base::Join({locks, dname});
      // Unlike the command scan, entries here that do not fit, or cannot be examined, are skipped
      // and do not stop the store from opening.
      if (!ParseCommandID(dname) || KindOf(dir).value_or(Kind::kOther) != Kind::kDirectory) continue;
      auto files = ListDir(dir);
      if (!files) continue;
      bool touched = false;
      for (const std::string& name : *files) {
        std::string final_name;
        if (!durable::IsPartName(name, &final_name)) continue;
        if (final_name != "prepared.json" && final_name != "cancelled.json" && final_name != "unknown.json") continue;
        auto ok = PartRemovable(dir, name, true);
        // A part that cannot be proven removable stays where it is, without failing the scan.
        if (ok && *ok) {
          cleanup.parts.emplace_back(dir, name);
          touched = true;
        }
      }
      if (touched) cleanup.dirs_to_sync.push_back(dir);
    }
  }

  // Everything passed: now the proven leftovers go.
  for (const auto& [dir, name] : cleanup.parts) {
    if (auto r = durable::RemoveRegularFile(dir, name, fs_); !r) return base::Fail(r.error());
  }
  for (const std::string& dir : cleanup.empty_dirs) {
    // rmdir removes only empty directories, so a file that appeared since the scan makes this fail
    // instead of being lost. A directory already gone counts as done.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", dir, errno));
  }
  if (!cleanup.empty_dirs.empty()) cleanup.dirs_to_sync.push_back(commands);
  for (const std::string& dir : cleanup.dirs_to_sync) {
    if (auto st = SyncBootstrapDirectory(dir, fs_); !st) return st;
  }
  return base::Ok();
}

// Repeating a save is harmless: with generation 3 current, an identical 2 or 3 returns Ok, a
// differing one conflicts, and a new one must be 4 with `previous` equal to the current `active`.
// The very first must be generation 1 without `previous`.
base::Status Store::SaveManifest(const ActivationManifest& m) {
  if (auto st = ValidateManifest(service_id_, m); !st) return st;
  std::lock_guard lock(mu_);
  if (auto it = manifests_.find(m.generation); it != manifests_.end()) {
    if (it->second.Same(m)) return base::Ok();
    return base::Fail(ErrBootstrapStateConflict);
  }
  if (!manifests_.empty()) {
    const ActivationManifest& cur = manifests_.rbegin()->second;
    if (m.generation != cur.generation + 1 || !m.previous || !(*m.previous == cur.active) ||
        m.service_id != cur.service_id) {
      return base::Fail(ErrBootstrapStateConflict);
    }
  } else if (m.generation != 1 || m.previous) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  auto bytes = CanonicalState(m);
  if (!bytes) return base::Fail(bytes.error());
  const std::string path = base::Join({state_root_, "activation", Numbered(m.generation, kManifestSuffix)});
  if (auto st = WriteBootstrapImmutable(path, *bytes, fs_); !st) return st;
  // Updated only after the write succeeded, so a retry after a failure still aims at the same
  // generation and path.
  manifests_[m.generation] = m;
  return base::Ok();
}

base::Result<ActivationManifest> Store::CurrentManifest() const {
  std::lock_guard lock(mu_);
  if (manifests_.empty()) return base::Fail(NotExistError());
  return manifests_.rbegin()->second;
}

base::Status Store::WriteIntent(const ActivationIntent& i) {
  if (auto st = ValidateIntent(service_id_, i); !st) return st;
  std::lock_guard lock(mu_);
  if (auto it = intents_.find(i.command_id); it != intents_.end()) {
    if (it->second.Same(i)) return base::Ok();
    return base::Fail(ErrBootstrapStateConflict);
  }
  const std::string dir = CommandDir(i.command_id);
  // The directory must exist before the file. A stop between the two steps leaves an empty
  // directory, which the next Scan removes.
  if (auto st = EnsureBootstrapDirectory(dir); !st) return st;
  auto bytes = CanonicalState(i);
  if (!bytes) return base::Fail(bytes.error());
  if (auto st = WriteBootstrapImmutable(base::Join({dir, kIntentName}), *bytes, fs_); !st) return st;
  intents_[i.command_id] = i;
  return base::Ok();
}

base::Result<ActivationIntent> Store::Intent(int64_t command_id) const {
  std::lock_guard lock(mu_);
  auto it = intents_.find(command_id);
  if (it == intents_.end()) return base::Fail(NotExistError());
  return it->second;
}

// Takes the record by value because the store assigns the sequence, overwriting the caller's, and
// returns the numbered copy. Earlier records are not compared, so repeating a call with a
// non-terminal phase appends another one.
base::Result<ActivationTransition> Store::AppendTransition(ActivationTransition t) {
  if (auto st = ValidateTransitionArgs(service_id_, t); !st) return base::Fail(st.error());
  std::lock_guard lock(mu_);
  auto it = intents_.find(t.command_id);
  if (it == intents_.end() || it->second.fence_id != t.fence_id || !(it->second.from == t.from) ||
      !(it->second.to == t.to)) {
    return base::Fail(ErrBootstrapStateConflict);
  }
  // operator[] creates an empty list for a command's first transition. The failure paths below
  // erase it again, so the map keeps no empty lists; `list` must not be used after that.
  std::vector<ActivationTransition>& list = transitions_[t.command_id];
  if (!list.empty() && IsTerminalPhase(list.back().phase)) return base::Fail(ErrBootstrapStateConflict);
  // The list holds sequences 1 to n without gaps, so its size gives the next number: two stored
  // records make this one 3.
  t.sequence = list.size() + 1;
  auto bytes = CanonicalState(t);
  if (!bytes) {
    if (list.empty()) transitions_.erase(t.command_id);
    return base::Fail(bytes.error());
  }
  const std::string path = base::Join({CommandDir(t.command_id), Numbered(t.sequence, kTransitionSuffix)});
  if (auto st = WriteBootstrapImmutable(path, *bytes, fs_); !st) {
    if (list.empty()) transitions_.erase(t.command_id);
    return base::Fail(st.error());
  }
  list.push_back(t);
  return t;
}

base::Result<ActivationTransition> Store::LatestTransition(int64_t command_id) const {
  std::lock_guard lock(mu_);
  auto it = transitions_.find(command_id);
  // An intent without transitions gives the same not-found error as an unknown command id.
  if (it == transitions_.end() || it->second.empty()) return base::Fail(NotExistError());
  return it->second.back();
}

base::Result<std::vector<ActivationTransition>> Store::Transitions(int64_t command_id) const {
  std::lock_guard lock(mu_);
  auto it = transitions_.find(command_id);
  if (it == transitions_.end() || it->second.empty()) return base::Fail(NotExistError());
  // Returns a copy, so the caller can read it after the lock is released while other threads
  // append.
  return it->second;
}

std::vector<int64_t> Store::PendingCommands() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, intent] : intents_) {
    auto it = transitions_.find(id);
    // A command is pending from the moment its intent is stored, even with no transition yet,
    // until its last transition has a terminal phase.
    if (it == transitions_.end() || it->second.empty() || !IsTerminalPhase(it->second.back().phase)) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace agentx::bootstrap
