/*
 * Records a migration's progress as a directory of canonical JSON files, one per phase, beside a
 * standalone copy of the signed snapshot. OpenJournal prepares the directories and runs Scan,
 * which checks the files against each other and fills records_ and recovery_. Begin writes the
 * snapshot and the first record; Advance and RecordCredential copy the last record, change what
 * differs and hand it to AppendLocked, which writes the file before it updates memory. These
 * methods and the two readers take mu_, while Scan runs before the journal is shared.
 */
#include "agentx/installer/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"
#include "agentx/installer/local_errors.h"
#include "agentx/installerconfig/installerconfig.h"
#include "agentx/release/canonical_json.h"
#include "agentx/release/strict_decode.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace agentx::installer {
namespace {

constexpr std::string_view kSnapshotFile = "legacy-snapshot.json";
constexpr size_t kMaxJournalFile = 262144;

struct PhaseInfo {
  std::string_view name;
  int rank;
  bool terminal;
};
// Ranks run without a gap because a step forward must add exactly 1; 0 is left for unknown names.
// A rollback is exempt from that step, so its 8 need not follow the phase before it.
constexpr PhaseInfo kPhases[] = {
    {phase::kSnapshotWritten, 1, false},
    {phase::kFilesInstalled, 2, false},
    {phase::kSupervisorInstalled, 3, false},
    {phase::kCredentialEnrolled, 4, false},
    {phase::kServiceSwitched, 5, false},
    {phase::kHealthPassed, 6, false},
    {phase::kCommitted, 7, true},
    {phase::kRolledBack, 8, true},
};

// "%020d.json" (or its ".part"): the sequence, the largest value when the
// twenty digits overflow, or nullopt when the name has another form.
std::optional<uint64_t> RecordSequence(std::string_view name, std::string_view suffix) {
  // The length is tested first, so name[i] stays in range below and the .json and .json.part forms
  // cannot be confused.
  if (name.size() != 20 + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  uint64_t v = 0;
  bool overflow = false;
  for (size_t i = 0; i < 20; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // True when v * 10 + d would not fit. For 18446744073709551615 the last step has v =
    // 1844674407370955161 and d = 5: the limit is the same number, so it fits. With a last digit
    // of 6 the limit is 1844674407370955160 and the value overflows.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    // Once overflowed the value stays at the maximum, but the loop goes on so that a later
    // non-digit still rejects the name.
    v = overflow ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// Twenty digits hold every uint64_t, and the padding gives each sequence one name: 1 becomes
// nineteen zeros and a 1.
std::string RecordName(uint64_t sequence) { return fmt::format("{:020d}.json", sequence); }

durable::ReadRules Rules(std::string_view invalid) {
  durable::ReadRules r;
  r.max_bytes = kMaxJournalFile;
  r.invalid_file = invalid;
  return r;
}

void WriteCredential(base::JSONWriter& w, const ProvisionalCredentialRef& c) {
  w.BeginObject()
      .Field("id", c.id)
      .Field("generation", static_cast<long long>(c.generation))
      .Field("service_id", c.service_id)
      .Field("os", c.os)
      .Field("arch", c.arch)
      .Field("release_id", static_cast<long long>(c.release_id))
      .Field("child_sha256", c.child_sha256)
      .EndObject();
}

}  // namespace

int PhaseRank(std::string_view p) {
  for (const PhaseInfo& i : kPhases) {
    if (i.name == p) return i.rank;
  }
  return 0;
}

bool PhaseTerminal(std::string_view p) {
  for (const PhaseInfo& i : kPhases) {
    if (i.name == p) return i.terminal;
  }
  return false;
}

// The expected service id may itself come from the record being checked, so equality is not enough
// and the id's form is checked too. Generation and release must be above 0, which rules out zeros
// left unset.
bool ValidCredentialRef(const ProvisionalCredentialRef& ref, std::string_view service_id) {
  return installerconfig::ValidIdentity(ref.id) && ref.generation > 0 && ref.service_id == service_id &&
         installerconfig::ValidIdentity(ref.service_id) && (ref.os == "linux" || ref.os == "windows") &&
         ref.arch == "amd64" && ref.release_id > 0 && durable::IsHex64(ref.child_sha256);
}

// kRolledBack is in neither list: a rollback may happen before the enrolment, without a
// credential, or after it, with one. A credential that is present must be valid in either case.
bool ValidCredentialForPhase(const MigrationRecord& record) {
  const std::string_view p = record.phase;
  const bool required = p == phase::kCredentialEnrolled || p == phase::kServiceSwitched || p == phase::kHealthPassed ||
                        p == phase::kCommitted;
  const bool forbidden =
      p == phase::kSnapshotWritten || p == phase::kFilesInstalled || p == phase::kSupervisorInstalled;
  if (required && !record.credential) return false;
  if (forbidden && record.credential) return false;
  if (record.credential) return ValidCredentialRef(*record.credential, record.service_id);
  return true;
}

base::Result<std::string> CanonicalRecord(const MigrationRecord& record) {
  base::JSONWriter w;
  w.BeginObject()
      .Field("schema", record.schema)
      .Field("service_id", record.service_id)
      .Field("sequence", static_cast<unsigned long long>(record.sequence))
      .Field("phase", record.phase)
      .Key("snapshot");
  WriteSignedSnapshotJSON(w, record.snapshot);
  if (record.credential) {
    w.Key("credential");
    WriteCredential(w, *record.credential);
  }
  w.Field("occurred_at", durable::FormatTimestamp(record.occurred_at)).EndObject();
  auto json = w.Finish();
  if (!json) return base::Fail(json.error());
  // This is the byte form DecodeRecord demands, and an oversized record fails here, before any
  // file is made.
  auto canonical = release::Canonicalize(*json);
  if (!canonical || canonical->size() > kMaxJournalFile) return base::Fail(Plain("invalid migration record"));
  return canonical;
}

// Checks form only: bytes, keys and types. Whether phase, time, signature and credential make
// sense is judged by Scan.
base::Result<MigrationRecord> DecodeRecord(std::string_view bytes) {
  auto canonical = release::Canonicalize(bytes);
  // Canonicalising again has to give the same bytes, so a record has one accepted spelling and a
  // file edited by hand into another layout is refused.
  if (!canonical || *canonical != bytes) return base::Fail(Plain("migration record is not canonical"));
  auto doc = release::DecodeStrict(bytes);
  if (!doc) return base::Fail(doc.error());
  MigrationRecord out;
  std::optional<base::Error> err;
  release::ObjectReader r(*doc, "installer.MigrationRecord");
  r.String("schema", out.schema);
  r.String("service_id", out.service_id);
  r.Uint("sequence", out.sequence);
  r.String("phase", out.phase);
  const nlohmann::ordered_json* snap = nullptr;
  bool has_credential = false;
  if (doc->is_object()) {
    if (auto it = doc->find("snapshot"); it != doc->end()) snap = &*it;
    // Absent and null both mean no credential. cred is filled on the side and copied when this
    // flag is set, so out.credential does not become a blank reference for them.
    if (auto it = doc->find("credential"); it != doc->end() && !it->is_null()) has_credential = true;
  }
  r.Object("snapshot", "installer.SignedLegacySnapshot", [&](release::ObjectReader& sr) {
    ReadSignedSnapshotJSON(sr, snap ? *snap : nlohmann::ordered_json(), out.snapshot, err);
  });
  ProvisionalCredentialRef cred;
  r.Object("credential", "installer.ProvisionalCredentialRef", [&](release::ObjectReader& cr) {
    cr.String("id", cred.id);
    cr.Int("generation", cred.generation);
    cr.String("service_id", cred.service_id);
    cr.String("os", cred.os);
    cr.String("arch", cred.arch);
    cr.Int("release_id", cred.release_id);
    cr.String("child_sha256", cred.child_sha256);
  });
  if (has_credential) out.credential = cred;
  std::string at;
  r.String("occurred_at", at);
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  if (err) return base::Fail(*err);
  if (!at.empty()) {
    auto t = durable::ParseTimestamp(at);
    if (!t) return base::Fail(t.error());
    out.occurred_at = *t;
  }
  return out;
}

Journal::Journal(std::string root, std::string service_id, std::string public_key)
    : root_(std::move(root)), service_id_(std::move(service_id)), public_(std::move(public_key)) {}

base::Result<std::shared_ptr<Journal>> OpenJournal(const std::string& instance_root, const std::string& service_id,
                                                   std::string_view public_key) {
  if (instance_root.empty() || instance_root[0] != '/' || !installerconfig::ValidIdentity(service_id) ||
      public_key.size() != 32) {
    return base::Fail(Plain("invalid migration journal config"));
  }
  const std::string root = base::Clean(instance_root);
  // The instance root loses group read/write and every permission of others,
  // but keeps group execute: on a directory with an ACL that is the mask that
  // lets the child account pass.
  if (auto st = durable::EnsureInstanceRoot(root, "unsafe journal directory", "protect migration instance root"); !st) {
    return base::Fail(st.error());
  }
  const std::string dir = base::Join({root, "migration-journal"});
  if (auto st = durable::EnsureDirectory(dir, 0700, "unsafe journal directory"); !st) return base::Fail(st.error());
  std::shared_ptr<Journal> j(new Journal(dir, service_id, std::string(public_key)));
  if (auto st = j->Scan(); !st) {
    // Any scan failure, even a file that could not be read, comes back as ErrJournalCorrupt with
    // the detail in its text.
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", ErrJournalCorrupt.Message(), st.error().Message()),
                                             ErrJournalCorrupt));
  }
  return j;
}

// Goes from names to snapshot to records to part files, and removes parts last: a check that fails
// has changed nothing on disk.
base::Status Journal::Scan() {
  DIR* d = ::opendir(root_.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", root_, errno));
  std::vector<std::string> names;
  // readdir returns null at the end and on error alike; errno, cleared here and saved before
  // closedir can change it, tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Fail(base::PathError("readdirent", root_, read_err));
  std::sort(names.begin(), names.end());

  struct Partial {
    std::string name;
    uint64_t sequence = 0;
    bool snapshot = false;
  };
  std::map<uint64_t, std::string> record_files;
  std::vector<Partial> partials;
  bool have_snapshot = false;
  for (const std::string& name : names) {
    const std::string path = base::Join({root_, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return base::Fail(Plain("unsafe journal entry"));
    if (name == kSnapshotFile) {
      have_snapshot = true;
    } else if (name == std::string(kSnapshotFile) + ".part") {
      partials.push_back({name, 0, true});
    } else if (auto seq = RecordSequence(name, ".json")) {
      record_files.emplace(*seq, name);
    } else if (auto pseq = RecordSequence(name, ".json.part")) {
      partials.push_back({name, *pseq, false});
    } else {
      return base::Fail(Plain("unexpected journal file"));
    }
  }

  if (have_snapshot) {
    auto bytes =
        durable::ReadRegularFile(base::Join({root_, kSnapshotFile}), Rules("unsafe standalone recovery snapshot"));
    if (!bytes) return base::Fail(bytes.error());
    auto snap = DecodeSignedSnapshot(*bytes);
    if (!snap || snap->snapshot.service_id != service_id_ || !VerifyLegacySnapshot(public_, *snap)) {
      return base::Fail(Plain("invalid standalone recovery snapshot"));
    }
    recovery_ = std::move(*snap);
  }
  // Begin stores the snapshot before record 1, so an interrupted write cannot leave records
  // without it. A snapshot without records is accepted, and Begin can then run again. The loop
  // below may dereference recovery_ because of this test.
  if (!record_files.empty() && !recovery_) return base::Fail(Plain("missing standalone recovery snapshot"));

  uint64_t k = 0;
  for (const auto& [sequence, name] : record_files) {
    ++k;
    // Files 1, 2 and 4 fail at k = 3, where the sequence is 4.
    if (sequence != k) return base::Fail(Plain("journal sequence gap"));
    auto bytes = durable::ReadRegularFile(base::Join({root_, name}), Rules("unsafe journal record"));
    if (!bytes) return base::Fail(bytes.error());
    auto rec = DecodeRecord(*bytes);
    if (!rec || rec->sequence != k || rec->service_id != service_id_ || rec->schema != kMigrationRecordSchema ||
        PhaseRank(rec->phase) == 0 || !VerifyLegacySnapshot(public_, rec->snapshot) || !rec->occurred_at.utc ||
        rec->snapshot.sha256 != recovery_->sha256 || !ValidCredentialForPhase(*rec)) {
      return base::Fail(Plain("invalid journal record"));
    }
    if (k == 1) {
      if (rec->phase != phase::kSnapshotWritten || rec->credential) {
        return base::Fail(Plain("invalid initial journal record"));
      }
    } else {
      const MigrationRecord& prev = records_.back();
      // From rank 3 the next record may be rank 4 or a rollback; rank 5, a repeat or anything
      // after a terminal phase is refused.
      bool ok = rec->snapshot.sha256 == prev.snapshot.sha256 &&
                (rec->phase == phase::kRolledBack || PhaseRank(rec->phase) == PhaseRank(prev.phase) + 1) &&
                !PhaseTerminal(prev.phase);
      // A credential first appears at kCredentialEnrolled and every later record must repeat it
      // unchanged, a rollback included.
      if (prev.credential) {
        ok = ok && rec->credential && *rec->credential == *prev.credential;
      } else if (rec->credential) {
        ok = ok && rec->phase == phase::kCredentialEnrolled;
      }
      if (!ok) return base::Fail(Plain("invalid journal transition"));
    }
    records_.push_back(std::move(*rec));
  }

  // Interrupted writes: every part file is checked before any is removed.
  for (const Partial& p : partials) {
    struct stat st {};
    const std::string path = base::Join({root_, p.name});
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(Plain("unsafe journal partial"));
  }
  for (const Partial& p : partials) {
    auto state = durable::InspectPart(root_, p.name, kMaxJournalFile);
    if (!state) return base::Fail(state.error());
    switch (*state) {
      case durable::PartState::kUnsafe:
        return base::Fail(Plain("unsafe journal partial"));
      case durable::PartState::kDiffers:
        return base::Fail(Plain("journal partial does not match final"));
      case durable::PartState::kDuplicate:
        break;
      case durable::PartState::kOrphan:
        // A snapshot part without its final file is always a leftover; a
        // record part only when it is the next record of a live journal.
        if (p.snapshot) break;
        // With two records stored, only part 3 can be an interrupted append. Without a snapshot no
        // record could have been started.
        if (!recovery_ || p.sequence != records_.size() + 1) {
          return base::Fail(Plain("invalid journal record partial"));
        }
        if (!records_.empty() && PhaseTerminal(records_.back().phase)) {
          return base::Fail(Plain("journal partial after terminal phase"));
        }
        break;
    }
  }
  for (const Partial& p : partials) {
    if (auto removed = durable::RemoveRegularFile(root_, p.name); !removed) return base::Fail(removed.error());
  }
  // Makes the removals last through a crash before the journal is used.
  if (!partials.empty()) {
    if (auto st = durable::SyncDirectory(root_); !st) return st;
  }
  return base::Ok();
}

// The caller holds mu_. recovery_ is set after the write, so memory does not claim a snapshot that
// failed to reach disk.
base::Status Journal::PersistRecoverySnapshotLocked(const SignedLegacySnapshot& snapshot) {
  auto bytes = CanonicalSignedSnapshot(snapshot);
  if (!bytes) return base::Fail(bytes.error());
  if (auto st = durable::WriteOnce(base::Join({root_, kSnapshotFile}), *bytes, ErrJournalConflict); !st) return st;
  recovery_ = snapshot;
  return base::Ok();
}

// The caller holds mu_ and has settled sequence and transition, which are not compared with
// records_ here; the tests cover what Scan would refuse in a single record on the next open. After
// a failed write records_ is unchanged.
base::Status Journal::AppendLocked(MigrationRecord record) {
  if (record.schema != kMigrationRecordSchema || record.service_id != service_id_ || record.sequence == 0 ||
      PhaseRank(record.phase) == 0 || !record.occurred_at.Valid() || !VerifyLegacySnapshot(public_, record.snapshot) ||
      !ValidCredentialForPhase(record)) {
    return base::Fail(ErrJournalCorrupt);
  }
  auto bytes = CanonicalRecord(record);
  if (!bytes) return base::Fail(bytes.error());
  if (auto st = durable::WriteOnce(base::Join({root_, RecordName(record.sequence)}), *bytes, ErrJournalConflict); !st) {
    return st;
  }
  records_.push_back(std::move(record));
  return base::Ok();
}

base::Status Journal::Begin(base::Time at, const SignedLegacySnapshot& snapshot) {
  std::lock_guard lock(mu_);
  if (!records_.empty()) return base::Fail(ErrJournalConflict);
  if (snapshot.snapshot.service_id != service_id_ || !VerifyLegacySnapshot(public_, snapshot)) {
    return base::Fail(ErrJournalCorrupt);
  }
  if (auto st = PersistRecoverySnapshotLocked(snapshot); !st) return st;
  MigrationRecord r;
  r.schema = std::string(kMigrationRecordSchema);
  r.service_id = service_id_;
  r.sequence = 1;
  r.phase = std::string(phase::kSnapshotWritten);
  r.snapshot = snapshot;
  r.occurred_at = durable::Timestamp::UTC(at);
  return AppendLocked(std::move(r));
}

base::Status Journal::Advance(std::string_view next, base::Time at) {
  std::lock_guard lock(mu_);
  // The enrolled phase needs a credential, so it goes through RecordCredential. After
  // kSupervisorInstalled this method therefore accepts nothing but a rollback.
  if (records_.empty() || PhaseRank(next) == 0 || next == phase::kCredentialEnrolled) {
    return base::Fail(ErrJournalConflict);
  }
  const MigrationRecord& last = records_.back();
  if (PhaseTerminal(last.phase) || (next != phase::kRolledBack && PhaseRank(next) != PhaseRank(last.phase) + 1)) {
    return base::Fail(ErrJournalConflict);
  }
  // The copy carries snapshot and credential on, as Scan requires, and it is made before
  // AppendLocked grows records_, which can invalidate last.
  MigrationRecord r = last;
  r.sequence = last.sequence + 1;
  r.phase = std::string(next);
  r.occurred_at = durable::Timestamp::UTC(at);
  return AppendLocked(std::move(r));
}

base::Status Journal::RecordCredential(base::Time at, const ProvisionalCredentialRef& ref) {
  std::lock_guard lock(mu_);
  if (records_.empty()) return base::Fail(ErrJournalConflict);
  const MigrationRecord& last = records_.back();
  // Allowed once, straight after kSupervisorInstalled; ranks 3 and 4 are neighbours, so the step
  // passes Scan's transition test.
  if (last.phase != phase::kSupervisorInstalled || last.credential || !ValidCredentialRef(ref, service_id_)) {
    return base::Fail(ErrJournalConflict);
  }
  MigrationRecord r = last;
  r.sequence = last.sequence + 1;
  r.phase = std::string(phase::kCredentialEnrolled);
  r.credential = ref;
  r.occurred_at = durable::Timestamp::UTC(at);
  return AppendLocked(std::move(r));
}

base::Result<MigrationRecord> Journal::Current() const {
  std::lock_guard lock(mu_);
  // An empty journal is reported as ENOENT on record 1, like a file that is not there.
  if (records_.empty()) return base::Fail(base::PathError("open", base::Join({root_, RecordName(1)}), ENOENT));
  return records_.back();
}

// Can hold a value while Current fails: Begin may have stopped between its two writes. Returned as
// a copy, so it can be used without the lock.
std::optional<SignedLegacySnapshot> Journal::RecoverySnapshot() const {
  std::lock_guard lock(mu_);
  return recovery_;
}

}  // namespace agentx::installer
