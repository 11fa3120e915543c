// The activation store keeps, on disk under <instance root>/bootstrap-state/,
// the current release and the history of each activation the supervisor ran:
//
//   activation/%020d.manifest.json            one manifest per generation
//   commands/<command id>/intent.json         the command's intent
//   commands/<command id>/%020d.transition.json   its numbered transitions
//   handoff-locks/                            handoff receipts (supervisor)
//   runtime-ready.json                        readiness marker (ready_marker.h)
//
// Every record is written once (durable::WriteOnce) and never changed or
// removed. OpenStore loads and cross-checks everything; afterwards the
// tables mirror the files, and a record enters a table only once its file is
// durable.
//
// Crash leftovers: a write interrupted by a crash leaves a ".part" file, and
// an interrupted WriteIntent may leave an empty command directory. OpenStore
// removes exactly those leftovers it can prove harmless (a part whose final
// file holds the same bytes; a part of the record that would be written
// next; an empty command directory) once the rest of the scan has passed;
// anything else is ErrBootstrapStateCorrupt and nothing is touched.
//
// Thread-safety: all methods may be called from any thread. One mutex guards
// the tables and is held across each file write (fsyncs included); argument
// checks run before it is taken. Two processes never share a lock here; if
// the supervisor and the installer ever wrote at once, the exclusive ".part"
// create and the hard link that fails on an existing file keep them apart
// (in practice they run at different times).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentx/bootstrap/records.h"
#include "base/error.h"
#include "base/files.h"

namespace agentx::bootstrap {

inline constexpr std::string_view kStateDirName = "bootstrap-state";
inline constexpr std::string_view kHandoffLocksDirName = "handoff-locks";

// The platform's "file does not exist" (durable::IsNotExist matches it).
base::Error NotExistError();

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& InstanceRoot() const { return root_; }
  const std::string& ServiceID() const { return service_id_; }
  // <root>/bootstrap-state
  const std::string& StateRoot() const { return state_root_; }
  // <root>/bootstrap-state/handoff-locks
  std::string HandoffLocksDir() const;

  base::Status SaveManifest(const ActivationManifest& m);
  // The highest generation; NotExistError() when there is none.
  base::Result<ActivationManifest> CurrentManifest() const;

  base::Status WriteIntent(const ActivationIntent& i);
  base::Result<ActivationIntent> Intent(int64_t command_id) const;

  // The stored transition with the sequence the store assigned.
  base::Result<ActivationTransition> AppendTransition(ActivationTransition t);
  // NotExistError() when the command has no transition.
  base::Result<ActivationTransition> LatestTransition(int64_t command_id) const;
  base::Result<std::vector<ActivationTransition>> Transitions(int64_t command_id) const;

  // Commands with an intent and no terminal last phase, ascending.
  std::vector<int64_t> PendingCommands() const;

 private:
  friend base::Result<std::shared_ptr<Store>> OpenStore(const std::string&, const std::string&, base::FileSystem*);
  Store(std::string root, std::string service_id, base::FileSystem& fs);

  base::Status Scan();
  std::string CommandDir(int64_t id) const;

  const std::string root_;
  const std::string service_id_;
  const std::string state_root_;
  base::FileSystem& fs_;

  mutable std::mutex mu_;
  std::map<uint64_t, ActivationManifest> manifests_;
  std::map<int64_t, ActivationIntent> intents_;
  std::map<int64_t, std::vector<ActivationTransition>> transitions_;
};

// Opens (creating the directories) and scans the store of one instance.
// `fs` (the write seam, for tests) must outlive the store; null means
// base::DefaultFileSystem().
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& instance_root, const std::string& service_id,
                                               base::FileSystem* fs = nullptr);

// The shared file functions of the store, also used for the handoff
// receipts and by the installer.
base::Status WriteBootstrapImmutable(const std::string& path, std::string_view bytes,
                                     base::FileSystem& fs = base::DefaultFileSystem());
// "unsafe bootstrap directory"; mode set to 0700 every time.
base::Status EnsureBootstrapDirectory(const std::string& path);
// "unsafe bootstrap instance root"; 0700 only when a bit of 0067 is set.
base::Status EnsureBootstrapInstanceRoot(const std::string& path);
base::Status SyncBootstrapDirectory(const std::string& path, base::FileSystem& fs = base::DefaultFileSystem());

}  // namespace agentx::bootstrap
