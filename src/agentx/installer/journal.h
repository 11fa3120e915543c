// The migration journal: the durable memory of one service's conversion.
//
// <instance root>/migration-journal holds the standalone signed legacy
// snapshot "legacy-snapshot.json" and the numbered records "%020d.json", each
// canonical JSON written exactly once, each record repeating the signed
// snapshot and naming the phase reached. Opening reads and verifies every
// file (Ed25519 under the instance key), refuses gaps, foreign or edited
// files and impossible transitions, and removes only the part files an
// interrupted write provably left. No final file is ever rewritten or
// removed.
//
// A Journal is safe for concurrent use: each public operation holds the
// journal's mutex for its whole duration, file writes included. There is no
// lock between processes: only the exclusive ".part" create and the check
// that an existing record holds the same bytes keep two writers apart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/durable/timestamp.h"
#include "agentx/installer/snapshot.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::installer {

inline const base::Error ErrJournalConflict = base::Error::Sentinel("migration journal conflict");
inline const base::Error ErrJournalCorrupt = base::Error::Sentinel("migration journal corrupt");

inline constexpr std::string_view kMigrationRecordSchema = "welm-agent-migration-record/v1";

// Phase names.
namespace phase {
inline constexpr std::string_view kSnapshotWritten = "snapshot_written";
inline constexpr std::string_view kFilesInstalled = "files_installed";
inline constexpr std::string_view kSupervisorInstalled = "supervisor_installed";
inline constexpr std::string_view kCredentialEnrolled = "credential_enrolled";
inline constexpr std::string_view kServiceSwitched = "service_switched";
inline constexpr std::string_view kHealthPassed = "health_passed";
inline constexpr std::string_view kCommitted = "committed";
inline constexpr std::string_view kRolledBack = "rolled_back";
}  // namespace phase

using Phase = std::string;

// 1..8 for the known phases, 0 for any other text.
int PhaseRank(std::string_view p);
bool PhaseTerminal(std::string_view p);

// The journal's record of the provisional credential (never its token).
struct ProvisionalCredentialRef {
  std::string id;
  int64_t generation = 0;
  std::string service_id;
  std::string os;
  std::string arch;
  int64_t release_id = 0;
  std::string child_sha256;
  bool operator==(const ProvisionalCredentialRef&) const = default;
};

bool ValidCredentialRef(const ProvisionalCredentialRef& ref, std::string_view service_id);

struct MigrationRecord {
  std::string schema;
  std::string service_id;
  uint64_t sequence = 0;
  std::string phase;
  SignedLegacySnapshot snapshot;
  std::optional<ProvisionalCredentialRef> credential;
  durable::Timestamp occurred_at;
  bool operator==(const MigrationRecord&) const = default;
};

bool ValidCredentialForPhase(const MigrationRecord& record);

class Journal {
 public:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (creating the directories) and scans the journal of an instance.
  // A scan failure is ErrJournalCorrupt with the scan's reason.
  friend base::Result<std::shared_ptr<Journal>> OpenJournal(const std::string& instance_root,
                                                            const std::string& service_id, std::string_view public_key);

  // Writes the standalone snapshot and record 1 ("snapshot_written").
  base::Status Begin(base::Time at, const SignedLegacySnapshot& snapshot);
  // Appends the next phase, or "rolled_back" after any non-terminal phase.
  base::Status Advance(std::string_view next, base::Time at);
  // Appends "credential_enrolled" with the reference, directly after
  // "supervisor_installed".
  base::Status RecordCredential(base::Time at, const ProvisionalCredentialRef& ref);
  // A copy of the last record; with none, a not-found error
  // (durable::IsNotExist).
  base::Result<MigrationRecord> Current() const;
  // The standalone snapshot, which may exist without any record.
  std::optional<SignedLegacySnapshot> RecoverySnapshot() const;

  const std::string& ServiceID() const { return service_id_; }
  const std::string& Root() const { return root_; }

 private:
  Journal(std::string root, std::string service_id, std::string public_key);

  base::Status Scan();
  base::Status AppendLocked(MigrationRecord record);
  base::Status PersistRecoverySnapshotLocked(const SignedLegacySnapshot& snapshot);

  mutable std::mutex mu_;
  const std::string root_;
  const std::string service_id_;
  const std::string public_;
  std::vector<MigrationRecord> records_;          // guarded by mu_
  std::optional<SignedLegacySnapshot> recovery_;  // guarded by mu_
};

base::Result<std::shared_ptr<Journal>> OpenJournal(const std::string& instance_root, const std::string& service_id,
                                                   std::string_view public_key);

// The stored form of a record (canonical JSON, at most 262,144 bytes) and its
// strict reading.
base::Result<std::string> CanonicalRecord(const MigrationRecord& record);
base::Result<MigrationRecord> DecodeRecord(std::string_view bytes);

}  // namespace agentx::installer
