/*
 * Checks the migration journal against real files in a scratch directory, from both ends: what its
 * operations write, and what opening it accepts, clears or refuses. Build writes a valid history
 * through the public operations, and a test then damages the directory or tries further steps
 * before looking at the result. Records that those operations would refuse are made with Record
 * and Put, which go straight to disk. Fixed keys and times make repeated calls of Signed equal, so
 * a result can be compared with a fresh copy. Opening a second journal over the same directory
 * plays the part of a restart.
 */
#include "agentx/installer/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/durable/state_file.h"
#include "agentx/installer/installer_test_util.h"
#include "agentx/installer/snapshot_test_util.h"

namespace agentx::installer {
namespace {
namespace journal_test {

using testutil::ModeOf;
using testutil::ReadAll;
using testutil::ScratchDir;
using testutil::WriteFile;

const std::string kKey = test::SigningKey(3);
// An Ed25519 private key of 64 bytes keeps its public half in the last 32, so the two constants
// form one pair.
const std::string kPub = kKey.substr(32);
// In UTC this is 2026-06-16T08:53:20Z, so At(1) gives the 08:53:21Z looked for in the first
// record.
const base::Time kT0 = base::FromUnixNanos(1781600000000000000);

base::Time At(int s) { return kT0 + std::chrono::seconds(s); }

// Another offset gives a snapshot that still verifies but is not the same one. Another service or
// key gives one that a journal of svc.1 opened with kPub must refuse.
SignedLegacySnapshot Signed(const std::string& service = "svc.1", int captured_offset = 0,
                            const std::string& key = kKey) {
  LegacySnapshot s = test::Snapshot(service);
  s.captured_at = durable::Timestamp::UTC(At(captured_offset));
  return *SignLegacySnapshot(key, s);
}

// Matches the service of the fixture's journal. Another positive generation gives a reference that
// is valid by itself but differs from the one Build recorded.
ProvisionalCredentialRef Cred(int64_t generation = 2) {
  return {"agent-1", generation, "svc.1", "linux", "amd64", 7, std::string(64, 'd')};
}

// Folds success into "ok", so one comparison covers both the outcome and the exact error text.
std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }

// A journal directory with records written through the public operations.
struct Fixture {
  ScratchDir dir;
  std::string root = dir / "instance";
  std::string jdir = root + "/migration-journal";

  std::shared_ptr<Journal> Open(std::string_view pub = kPub) {
    auto j = OpenJournal(root, "svc.1", pub);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? *j : nullptr;
  }
  base::Result<std::shared_ptr<Journal>> TryOpen() { return OpenJournal(root, "svc.1", kPub); }
  // Begins and advances to `upto` phases (1 = snapshot_written ... 7 = committed).
  void Build(int upto) {
    auto j = Open();
    ASSERT_EQ(Msg(j->Begin(At(1), Signed())), "ok");
    const std::string_view order[] = {phase::kFilesInstalled,  phase::kSupervisorInstalled, phase::kCredentialEnrolled,
                                      phase::kServiceSwitched, phase::kHealthPassed,        phase::kCommitted};
    for (int i = 2; i <= upto; ++i) {
      // Begin has already written record 1, so record i takes order[i - 2]: Build(4) ends with
      // order[2], the credential. Six entries make 7 the largest value Build can take.
      const std::string_view p = order[i - 2];
      // Advance has no parameter for a credential reference, so this phase has to go through
      // RecordCredential.
      if (p == phase::kCredentialEnrolled) {
        ASSERT_EQ(Msg(j->RecordCredential(At(i), Cred())), "ok");
      } else {
        ASSERT_EQ(Msg(j->Advance(p, At(i))), "ok");
      }
    }
  }
  // Twenty digits hold any 64-bit sequence and make the order of names the order of numbers.
  std::string Rec(int n) const { return jdir + "/" + fmt::format("{:020d}.json", n); }
};

TEST(JournalTest, NewInstanceBeginAndCurrent) {
  Fixture f;
  auto j = f.Open();
  EXPECT_EQ(ModeOf(f.root), 0700u);
  EXPECT_EQ(ModeOf(f.jdir), 0700u);
  auto cur = j->Current();
  ASSERT_FALSE(cur);
  // Migrate depends on this distinction: it starts on a not-found error and stops on any other.
  EXPECT_TRUE(durable::IsNotExist(cur.error()));
  ASSERT_EQ(Msg(j->Begin(At(1), Signed())), "ok");
  EXPECT_EQ(ReadAll(f.jdir + "/legacy-snapshot.json"), *CanonicalSignedSnapshot(Signed()));
  cur = j->Current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->sequence, 1u);
  EXPECT_EQ(cur->phase, phase::kSnapshotWritten);
  EXPECT_THAT(ReadAll(f.Rec(1)), ::testing::HasSubstr("\"occurred_at\":\"2026-06-16T08:53:21Z\""));
  // Passing the very same snapshot does not help: once record 1 exists, Begin is a conflict.
  EXPECT_EQ(j->Begin(At(2), Signed()).error().Message(), "migration journal conflict");
  EXPECT_TRUE(base::Is(j->Begin(At(2), Signed()).error(), ErrJournalConflict));
  // Reopened, the same state.
  auto again = f.Open();
  EXPECT_EQ(*again->Current(), *cur);
  EXPECT_EQ(again->RecoverySnapshot(), Signed());
}

TEST(JournalTest, OpenChecksArgumentsAndDirectories) {
  Fixture f;
  // In turn: an empty root, a relative root, a service id with a space, and a public key of 31
  // bytes.
  for (auto [root, service, pub] : {std::tuple<std::string, std::string, std::string>{"", "svc.1", kPub},
                                    {"rel", "svc.1", kPub},
                                    {f.root, "bad id", kPub},
                                    {f.root, "svc.1", kPub.substr(1)}}) {
    EXPECT_EQ(OpenJournal(root, service, pub).error().Message(), "invalid migration journal config");
  }
  ::mkdir(f.root.c_str(), 0755);
  f.Open();
  // A root left at 0755 is tightened to 0700, not refused.
  EXPECT_EQ(ModeOf(f.root), 0700u);
  ::chmod(f.root.c_str(), 0710);  // group execute alone: the child's passage through an ACL mask
  // With an ACL, the group bits of the mode show the ACL mask. Resetting 0710 to 0700 would empty
  // that mask and shut out user 4242 even though its entry remained, so the open must leave this
  // mode alone. Where setfacl is not installed, the plain mode is still checked.
  const bool acl = !LookPath("setfacl").empty();
  if (acl) {
    ASSERT_EQ(testutil::Run("setfacl", {"-m", "u:4242:x", f.root}), "");
  }
  f.Open();
  EXPECT_EQ(ModeOf(f.root), 0710u);
  if (acl) {
    EXPECT_THAT(testutil::Getfacl(f.root), ::testing::HasSubstr("user:4242:--x"));
  }
  ::chmod(f.jdir.c_str(), 0755);
  f.Open();
  EXPECT_EQ(ModeOf(f.jdir), 0700u);
  ScratchDir other;
  ::symlink(other.path().c_str(), (f.dir / "link").c_str());
  // The link leads to a real directory, so the refusal is about the link itself.
  auto linked = OpenJournal(f.dir / "link", "svc.1", kPub);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "unsafe journal directory");
}

TEST(JournalTest, TransitionRules) {
  struct Step {
    std::string_view phase;  // credential_enrolled goes through RecordCredential
    bool ok;
  };
  // The steps run in order on one journal, so an accepted step changes what the next one is judged
  // against. They share the time At(20), which also shows that two records in a row may carry
  // equal times.
  auto run = [](int upto, std::vector<Step> steps, const ProvisionalCredentialRef& ref = Cred()) {
    Fixture f;
    f.Build(upto);
    auto j = f.Open();
    for (const Step& s : steps) {
      base::Status st =
          s.phase == phase::kCredentialEnrolled ? j->RecordCredential(At(20), ref) : j->Advance(s.phase, At(20));
      EXPECT_EQ(Msg(st), s.ok ? "ok" : "migration journal conflict") << upto << " " << s.phase;
      if (!s.ok) {
        EXPECT_TRUE(base::Is(st.error(), ErrJournalConflict));
      }
    }
  };
  // A rollback is legal from the first record on. Afterwards even a second rolled_back is refused,
  // because the phase is terminal.
  run(1, {{phase::kSupervisorInstalled, false},
          {phase::kCredentialEnrolled, false},
          {phase::kSnapshotWritten, false},
          {"bogus", false},
          {phase::kRolledBack, true},
          {phase::kFilesInstalled, false},
          {phase::kRolledBack, false}});
  // Going from supervisor_installed straight to service_switched would leave out the credential.
  run(2, {{phase::kCredentialEnrolled, false}, {phase::kSupervisorInstalled, true}, {phase::kServiceSwitched, false}});
  // A credential is recorded once; repeating the call with an equal reference is still a conflict.
  run(3, {{phase::kCredentialEnrolled, true}, {phase::kCredentialEnrolled, false}, {phase::kServiceSwitched, true}});
  // Build(6) ends at health_passed. Committing closes the journal, so a rollback is no longer
  // possible.
  run(6, {{phase::kCommitted, true}, {phase::kRolledBack, false}, {phase::kCredentialEnrolled, false}});
  // A journal at record 3 is ready for a credential, so each refusal comes from the one changed
  // field. The last case differs just in letter case: the digest must be lower-case hex.
  for (auto change : std::vector<std::function<void(ProvisionalCredentialRef&)>>{
           [](ProvisionalCredentialRef& r) { r.generation = 0; },
           [](ProvisionalCredentialRef& r) { r.os = "darwin"; },
           [](ProvisionalCredentialRef& r) { r.arch = "arm64"; },
           [](ProvisionalCredentialRef& r) { r.service_id = "svc.2"; },
           [](ProvisionalCredentialRef& r) { r.child_sha256 = std::string(64, 'D'); },
       }) {
    ProvisionalCredentialRef r = Cred();
    change(r);
    run(3, {{phase::kCredentialEnrolled, false}}, r);
  }
  // The credential is carried to every later record and into rolled_back.
  Fixture f;
  // Build(5) ends at service_switched, so the rollback becomes record 6 and must still name the
  // credential first stored in record 4.
  f.Build(5);
  auto j = f.Open();
  ASSERT_EQ(Msg(j->Advance(phase::kRolledBack, At(9))), "ok");
  EXPECT_EQ(j->Current()->credential, Cred());
  EXPECT_EQ(f.Open()->Current()->sequence, 6u);
}

// Interrupted after Begin stored the snapshot but before record 1 was written.
TEST(JournalTest, SnapshotWithoutRecord) {
  Fixture f;
  f.Build(1);
  ASSERT_EQ(::unlink(f.Rec(1).c_str()), 0);
  auto j = f.Open();
  EXPECT_TRUE(durable::IsNotExist(j->Current().error()));
  EXPECT_EQ(j->RecoverySnapshot(), Signed());
  // A snapshot that differs only in being captured 99 seconds later conflicts with the stored one,
  // while the identical one lets Begin finish. This is why Migrate goes back to the stored
  // snapshot when everything but the time matches.
  EXPECT_EQ(Msg(j->Begin(At(5), Signed("svc.1", 99))), "migration journal conflict");
  EXPECT_EQ(Msg(j->Begin(At(5), Signed())), "ok");
  EXPECT_EQ(j->Current()->sequence, 1u);
}

TEST(JournalTest, BeginRefusesForeignOrUnverifiedSnapshots) {
  Fixture f;
  auto j = f.Open();
  EXPECT_TRUE(base::Is(j->Begin(At(1), Signed("svc.2")).error(), ErrJournalCorrupt));
  EXPECT_TRUE(base::Is(j->Begin(At(1), Signed("svc.1", 0, test::SigningKey(9))).error(), ErrJournalCorrupt));
  SignedLegacySnapshot tampered = Signed();
  // Changed after signing, so the signature no longer covers the content.
  tampered.snapshot.account = "root";
  EXPECT_TRUE(base::Is(j->Begin(At(1), tampered).error(), ErrJournalCorrupt));
  // The snapshot has to be verified before anything is written: final files are not removed, so a
  // bad one on disk would make later opens fail.
  EXPECT_EQ(testutil::Run("ls", {"-A", f.jdir}), "");
}

// Takes no account of what came before, so a test can put a phase, sequence or snapshot where the
// journal's own operations would not write it.
MigrationRecord Record(uint64_t seq, std::string_view p, std::optional<ProvisionalCredentialRef> cred = std::nullopt,
                       const SignedLegacySnapshot& snap = Signed()) {
  MigrationRecord r;
  r.schema = std::string(kMigrationRecordSchema);
  r.service_id = "svc.1";
  r.sequence = seq;
  r.phase = std::string(p);
  r.snapshot = snap;
  r.credential = cred;
  r.occurred_at = durable::Timestamp::UTC(At(static_cast<int>(seq)));
  return r;
}

// The bytes are canonical, so the scan gets past their form and has to judge what the record says.
void Put(const std::string& path, const MigrationRecord& r) { WriteFile(path, *CanonicalRecord(r), 0600); }

// On-disk images the scan must refuse, each with its reason.
TEST(JournalTest, ScanVerdicts) {
  struct Case {
    const char* name;
    int built;  // phases written through the API first
    std::function<void(Fixture&)> damage;
    const char* reason;
  };
  // Reasons are compared exactly, so a case must fail at its own check. The first adds one space
  // after the brace: still valid JSON, but not canonical. The huge record is one byte over the
  // 262,144 limit. The overflowing name has the right 20 digits but exceeds the 64-bit maximum,
  // 18446744073709551615. The partial far ahead names record 5 where record 2 would be next.
  const Case cases[] = {
      {"re-indented record", 3, [](Fixture& f) { WriteFile(f.Rec(2), "{ " + ReadAll(f.Rec(2)).substr(1), 0600); },
       "invalid journal record"},
      {"gap", 3, [](Fixture& f) { ::unlink(f.Rec(2).c_str()); }, "journal sequence gap"},
      {"first missing", 2, [](Fixture& f) { ::unlink(f.Rec(1).c_str()); }, "journal sequence gap"},
      {"extra file", 1, [](Fixture& f) { WriteFile(f.jdir + "/notes.txt", "x"); }, "unexpected journal file"},
      {"sub directory", 1, [](Fixture& f) { ::mkdir((f.jdir + "/sub").c_str(), 0700); }, "unsafe journal entry"},
      {"record link", 2,
       [](Fixture& f) {
         ::rename(f.Rec(2).c_str(), (f.dir / "moved").c_str());
         ::symlink((f.dir / "moved").c_str(), f.Rec(2).c_str());
       },
       "unsafe journal entry"},
      {"empty record", 2, [](Fixture& f) { WriteFile(f.Rec(2), ""); }, "unsafe journal record"},
      {"huge record", 2, [](Fixture& f) { WriteFile(f.Rec(2), std::string(262145, ' ')); }, "unsafe journal record"},
      {"offset time", 2,
       [](Fixture& f) {
         // The instant stays the same and just the spelling of the zone changes, from Z to +00:00.
         // The record must still be refused, since one time may have one stored form.
         std::string b = ReadAll(f.Rec(2));
         const size_t at = b.find("Z\"", b.find("\"occurred_at\""));
         b.replace(at, 1, "+00:00");
         WriteFile(f.Rec(2), b);
       },
       "invalid journal record"},
      {"no standalone snapshot", 2, [](Fixture& f) { ::unlink((f.jdir + "/legacy-snapshot.json").c_str()); },
       "missing standalone recovery snapshot"},
      {"foreign standalone snapshot", 1,
       [](Fixture& f) { WriteFile(f.jdir + "/legacy-snapshot.json", *CanonicalSignedSnapshot(Signed("svc.2"))); },
       "invalid standalone recovery snapshot"},
      {"standalone snapshot under another key", 1,
       [](Fixture& f) {
         // The service is right and the signature is valid, but under a key the journal was not
         // opened with.
         WriteFile(f.jdir + "/legacy-snapshot.json", *CanonicalSignedSnapshot(Signed("svc.1", 0, test::SigningKey(9))));
       },
       "invalid standalone recovery snapshot"},
      {"record of another snapshot", 2,
       [](Fixture& f) { Put(f.Rec(2), Record(2, phase::kFilesInstalled, std::nullopt, Signed("svc.1", 5))); },
       "invalid journal record"},
      {"wrong sequence inside", 2, [](Fixture& f) { Put(f.Rec(2), Record(3, phase::kFilesInstalled)); },
       "invalid journal record"},
      {"unknown phase", 2, [](Fixture& f) { Put(f.Rec(2), Record(2, "half_done")); }, "invalid journal record"},
      {"credential too early", 2, [](Fixture& f) { Put(f.Rec(2), Record(2, phase::kFilesInstalled, Cred())); },
       "invalid journal record"},
      {"credential missing", 4, [](Fixture& f) { Put(f.Rec(4), Record(4, phase::kCredentialEnrolled)); },
       "invalid journal record"},
      {"initial not snapshot_written", 1, [](Fixture& f) { Put(f.Rec(1), Record(1, phase::kFilesInstalled)); },
       "invalid initial journal record"},
      {"skipped phase", 1, [](Fixture& f) { Put(f.Rec(2), Record(2, phase::kSupervisorInstalled)); },
       "invalid journal transition"},
      {"credential changed", 4, [](Fixture& f) { Put(f.Rec(5), Record(5, phase::kServiceSwitched, Cred(3))); },
       "invalid journal transition"},
      {"record after terminal", 2,
       [](Fixture& f) {
         // Record 2 becomes a legal rollback in place of files_installed; the fault is that record
         // 3 follows it.
         Put(f.Rec(2), Record(2, phase::kRolledBack));
         Put(f.Rec(3), Record(3, phase::kRolledBack));
       },
       "invalid journal transition"},
      {"partial differs from final", 2, [](Fixture& f) { WriteFile(f.Rec(2) + ".part", ReadAll(f.Rec(1)), 0600); },
       "journal partial does not match final"},
      {"partial after terminal", 1,
       [](Fixture& f) {
         // A part of the next record is normally a crash leftover. After a rollback no write can
         // follow, so here it is refused instead of cleared.
         Put(f.Rec(2), Record(2, phase::kRolledBack));
         WriteFile(f.Rec(3) + ".part", "x", 0600);
       },
       "journal partial after terminal phase"},
      {"partial far ahead", 1, [](Fixture& f) { WriteFile(f.Rec(5) + ".part", "x", 0600); },
       "invalid journal record partial"},
      {"record partial without snapshot", 0,
       [](Fixture& f) {
         ::mkdir(f.root.c_str(), 0700);
         ::mkdir(f.jdir.c_str(), 0700);
         // Begin stores the snapshot before record 1, so a part of record 1 without a snapshot
         // cannot come from an interrupted Begin.
         WriteFile(f.Rec(1) + ".part", "x", 0600);
       },
       "invalid journal record partial"},
      {"partial fifo", 1, [](Fixture& f) { ::mkfifo((f.Rec(2) + ".part").c_str(), 0600); }, "unsafe journal partial"},
      {"sequence overflow", 1,
       [](Fixture& f) { WriteFile(f.jdir + "/99999999999999999999.json", ReadAll(f.Rec(1)), 0600); },
       "journal sequence gap"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // With 0 nothing is written through the journal, and the damage function makes the directories
    // itself.
    if (c.built > 0) f.Build(c.built);
    c.damage(f);
    auto j = f.TryOpen();
    ASSERT_FALSE(j) << c.name;
    EXPECT_TRUE(base::Is(j.error(), ErrJournalCorrupt)) << c.name;
    EXPECT_EQ(j.error().Message(), std::string("migration journal corrupt: ") + c.reason) << c.name;
  }
}

// What a crash leaves behind and the open clears.
TEST(JournalTest, CrashLeftoversAreRemoved) {
  {
    Fixture f;  // a part of the next record (crash before the link)
    f.Build(2);
    // These bytes are not even JSON: for a part of the next record, the content does not matter.
    WriteFile(f.Rec(3) + ".part", "partial bytes", 0600);
    auto j = f.Open();
    EXPECT_EQ(j->Current()->sequence, 2u);
    EXPECT_NE(::access((f.Rec(3) + ".part").c_str(), F_OK), 0);
    // Parts are created exclusively, so a leftover one would block this write of record 3.
    EXPECT_EQ(Msg(j->Advance(phase::kSupervisorInstalled, At(3))), "ok");
  }
  {
    Fixture f;  // a part equal to its final (crash between link and removal)
    f.Build(3);
    // Being equal to the final file is what makes this part removable; a differing one is refused,
    // as ScanVerdicts shows.
    WriteFile(f.Rec(3) + ".part", ReadAll(f.Rec(3)), 0600);
    WriteFile(f.jdir + "/legacy-snapshot.json.part", ReadAll(f.jdir + "/legacy-snapshot.json"), 0600);
    EXPECT_EQ(f.Open()->Current()->sequence, 3u);
    EXPECT_EQ(
        testutil::Run("ls", {"-A", f.jdir}),
        "00000000000000000001.json\n00000000000000000002.json\n00000000000000000003.json\nlegacy-snapshot.json\n");
  }
  {
    Fixture f;  // a snapshot part alone (crash while Begin wrote the snapshot)
    ::mkdir(f.root.c_str(), 0700);
    ::mkdir(f.jdir.c_str(), 0700);
    // With neither a final snapshot nor a record, no step was completed, so the torn part goes and
    // Begin starts afresh.
    WriteFile(f.jdir + "/legacy-snapshot.json.part", "{", 0600);
    auto j = f.Open();
    EXPECT_FALSE(j->RecoverySnapshot());
    EXPECT_EQ(Msg(j->Begin(At(1), Signed())), "ok");
  }
  {
    Fixture f;  // the part of record 1 after the snapshot (crash inside Begin's second write)
    f.Build(1);
    ::rename(f.Rec(1).c_str(), (f.Rec(1) + ".part").c_str());
    // What is left is the complete snapshot and a part of record 1. Opening clears the part, and
    // Begin then succeeds because it brings the same snapshot.
    auto j = f.Open();
    EXPECT_TRUE(durable::IsNotExist(j->Current().error()));
    EXPECT_EQ(Msg(j->Begin(At(1), Signed())), "ok");
  }
}

TEST(JournalTest, RecordFormAndLimits) {
  MigrationRecord r = Record(4, phase::kCredentialEnrolled, Cred());
  auto bytes = CanonicalRecord(r);
  ASSERT_TRUE(bytes);
  // Keys come out sorted, as canonical JSON needs, whatever the order of the struct's fields.
  EXPECT_THAT(*bytes,
              ::testing::HasSubstr("\"credential\":{\"arch\":\"amd64\",\"child_sha256\":\"" + std::string(64, 'd') +
                                   "\",\"generation\":2,\"id\":\"agent-1\",\"os\":\"linux\",\"release_id\":7,"
                                   "\"service_id\":\"svc.1\"}"));
  EXPECT_EQ(*DecodeRecord(*bytes), r);
  MigrationRecord no_cred = Record(2, phase::kFilesInstalled);
  // An absent credential leaves the key out; it is not written as null.
  EXPECT_THAT(*CanonicalRecord(no_cred), ::testing::Not(::testing::HasSubstr("credential")));
  MigrationRecord big = r;
  // This text alone fills the 262,144-byte limit, so the JSON around it takes the record over.
  big.snapshot.snapshot.failure_policy = std::string(262144, 'x');
  EXPECT_EQ(CanonicalRecord(big).error().Message(), "invalid migration record");
}

}  // namespace journal_test
}  // namespace
}  // namespace agentx::installer
