/*
 * Runs the migrator against a scripted platform and a scripted enroller, while the journal is a
 * real one in a scratch directory, so phases and sequence numbers are those recorded on disk. Rig
 * ties the parts together: its Migrate drives the forward path, while JournalAt puts the journal
 * at a chosen phase without the migrator, for Recover to continue from. Both fakes log their
 * calls, and the tests compare these logs, the exact error text and the phase left behind. The
 * fakes are shared with the migrator, so a test may change their script between runs, but
 * replacing a fake object takes effect only after Reopen.
 */
#include "agentx/installer/migrator.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/durable/state_file.h"
#include "agentx/installer/installer_test_util.h"
#include "agentx/installer/snapshot_test_util.h"

namespace agentx::installer {
namespace {
namespace migrator_test {

using ::testing::ElementsAre;

// The migrator and SignLegacySnapshot take the whole key, while Reopen hands the journal the bytes
// from offset 32 on. Both come from this one value, so they stay a matching pair.
const std::string kKey = test::SigningKey(5);

// The approved baseline given to Migrator::New. Rig::Migrate and JournalAt repeat its release id 7
// and its 'd' digest, so a change here must be made there too. The five digests use different
// letters, which makes a mix-up of two fields show as a mismatch.
control::ReleaseRef Approved() {
  control::ReleaseRef r;
  r.release_id = 7;
  r.version = "1.2.3";
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.target_digest = std::string(64, 'a');
  r.descriptor_digest = std::string(64, 'b');
  r.manifest_digest = std::string(64, 'c');
  r.child_digest = std::string(64, 'd');
  r.signing_key_id = std::string(64, 'e');
  r.state_write_version = 1;
  r.state_read_min = 1;
  r.state_read_max = 1;
  return r;
}

// A scripted platform: each operation is logged by name and fails when a
// failure is set for it; a forward operation also fails on an ended context.
class FakePlatform : public Platform {
 public:
  // Filled before the outcome is decided, so a failing call is listed as well.
  std::vector<std::string> calls;
  // Keyed by the operation name passed to Op. An entry stays in force until erased, and emplace
  // does not replace an existing one.
  std::map<std::string, base::Error> fail;
  LegacySnapshot snapshot = test::Snapshot();
  // Copied out during SwitchService, because a holder of the credential wipes the token when done.
  // Empty means the service was not switched.
  std::string switched_token;
  // Turns false at the first undo call that arrives with an ended context. It is also true when no
  // undo ran, so a test has to check calls alongside it.
  bool undo_saw_live_context = true;

  // For a forward operation an ended context wins over a scripted failure. An undo operation just
  // notes the ended context and carries on, so a test sees the whole undo sequence even if the
  // context was wrong.
  base::Status Op(const std::string& name, const base::Context& ctx, bool undo = false) {
    calls.push_back(name);
    if (undo && ctx.Done()) undo_saw_live_context = false;
    if (!undo && ctx.Done()) return base::Fail(*ctx.Err());
    if (auto it = fail.find(name); it != fail.end()) return base::Fail(it->second);
    return base::Ok();
  }
  base::Status CleanupCandidate(const base::Context& ctx) override { return Op("CleanupCandidate", ctx, true); }
  base::Status Commit(const base::Context& ctx) override { return Op("Commit", ctx); }
  base::Status Health(const base::Context& ctx) override { return Op("Health", ctx); }
  base::Result<LegacySnapshot> InspectLegacy(const base::Context& ctx) override {
    if (auto st = Op("InspectLegacy", ctx); !st) return base::Fail(st.error());
    return snapshot;
  }
  base::Status InstallFiles(const base::Context& ctx, const control::ReleaseRef& r) override {
    // Compares the whole release, not just its id, so a field altered on the way from the config
    // to the platform is noticed.
    EXPECT_EQ(r, Approved());
    return Op("InstallFiles", ctx);
  }
  base::Status InstallSupervisor(const base::Context& ctx) override { return Op("InstallSupervisor", ctx); }
  base::Status LegacyHealth(const base::Context& ctx) override { return Op("LegacyHealth", ctx, true); }
  base::Status RestoreLegacy(const base::Context& ctx, const LegacySnapshot& s) override {
    // Holds for both sources of the snapshot: the one inspected during a run and the one a recover
    // reads back from the journal.
    EXPECT_EQ(s.service_id, "svc.1");
    return Op("RestoreLegacy", ctx, true);
  }
  base::Status SwitchService(const base::Context& ctx, const control::ReleaseRef&,
                             const ProvisionalCredential& c) override {
    // Stored before Op decides the outcome, so the token is recorded even when the switch is
    // scripted to fail.
    switched_token = c.token;
    return Op("SwitchService", ctx);
  }
};

// A scripted enroller that answers from preset fields. Reconcile and Revoke expect a context that
// has not ended, since they belong to undo and recovery, which must work after a cancelled run.
class FakeEnroller : public Enroller {
 public:
  // Generation 3 here differs from the 4 that JournalAt records, so a logged revoke shows whether
  // the credential came from this enrolment or from a prepared journal.
  EnrollOutcome outcome{{"agent-1", 3, R"({"child_token":"c","supervisor_token":"s"})"}, std::nullopt};
  // The empty credential stands for a control plane that knows none, in which case recovery rolls
  // back without a revoke.
  base::Result<ProvisionalCredential> reconciled = ProvisionalCredential{};
  std::optional<base::Error> revoke_error;
  std::string nonce_seen;
  std::vector<std::string> calls;

  EnrollOutcome Enroll(const base::Context&, std::string_view nonce, std::string_view digest) override {
    calls.push_back("Enroll");
    nonce_seen = std::string(nonce);
    EXPECT_EQ(digest, Approved().child_digest);
    return outcome;
  }
  base::Result<ProvisionalCredential> Reconcile(const base::Context& ctx) override {
    calls.push_back("Reconcile");
    EXPECT_FALSE(ctx.Done());
    return reconciled;
  }
  base::Status Revoke(const base::Context& ctx, std::string_view id, int64_t generation) override {
    // Id and generation go into the log entry, as in "Revoke agent-1 3", so the tests pin exactly
    // which credential was revoked.
    calls.push_back(fmt::format("Revoke {} {}", id, generation));
    EXPECT_FALSE(ctx.Done());
    if (revoke_error) return base::Fail(*revoke_error);
    return base::Ok();
  }
};

// The directory is declared first and therefore outlives the journal and the migrator. The clock
// function captures this, so a Rig must stay at the address where it was built.
struct Rig {
  testutil::ScratchDir dir;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeEnroller> enroller = std::make_shared<FakeEnroller>();
  std::shared_ptr<Journal> journal;
  std::unique_ptr<Migrator> migrator;
  // Advanced by one second at each reading, so two readings differ and runs are repeatable. Reopen
  // does not reset it, so time does not step back across a simulated restart.
  int clock = 0;

  Rig() { Reopen(); }
  // Stands for a process restart: the journal is read again from the same directory and a new
  // migrator is bound to the current platform and enroller pointers.
  void Reopen() {
    auto j = OpenJournal(dir / "instance", "svc.1", kKey.substr(32));
    EXPECT_TRUE(j) << j.error().Message();
    journal = *j;
    auto m = Migrator::New({"agent-1", "svc.1", journal, kKey, platform, enroller, Approved(), [this] {
                              return base::FromUnixNanos(1781600000000000000) + std::chrono::seconds(++clock);
                            }});
    EXPECT_TRUE(m) << m.error().Message();
    migrator = std::move(*m);
  }
  // Passes the approved release id and child digest, so the baseline guard is satisfied and the
  // nonce, the context and the fakes decide the outcome.
  base::Status Migrate(const std::string& nonce = "nonce-1", const base::Context& ctx = base::Context::Background()) {
    std::istringstream in(nonce);
    return migrator->Migrate(&ctx, &in, 7, Approved().child_digest);
  }
  // Gives "none" for a journal without a record, which the tests use to show that a run stopped
  // before Begin.
  std::string Phase() {
    auto c = journal->Current();
    return c ? c->phase : "none";
  }
  base::Status Recover() {
    const base::Context ctx = base::Context::Background();
    return migrator->Recover(&ctx);
  }
  // A journal driven directly up to `p`, with the credential `ref` when the
  // phase needs one.
  void JournalAt(std::string_view p, const ProvisionalCredentialRef& ref = {"agent-1", 4, "svc.1", "linux", "amd64", 7,
                                                                            std::string(64, 'd')}) {
    LegacySnapshot s = platform->snapshot;
    // Begin by itself leaves the journal at snapshot_written, so for that phase the loop below
    // adds nothing. A failed ASSERT here leaves this helper but not the calling test.
    ASSERT_TRUE(journal->Begin(base::Now(), *SignLegacySnapshot(kKey, s)));
    // rolled_back is not a step of the forward path, so it is reached from files_installed: the
    // journal then holds snapshot_written, files_installed and rolled_back.
    const std::string_view upto = p == phase::kRolledBack ? phase::kFilesInstalled : p;
    for (std::string_view next : {phase::kFilesInstalled, phase::kSupervisorInstalled, phase::kCredentialEnrolled,
                                  phase::kServiceSwitched, phase::kHealthPassed, phase::kCommitted}) {
      // Stops at the first phase beyond the wanted one. For credential_enrolled the journal ends
      // with four records: the one from Begin, files_installed, supervisor_installed and
      // credential_enrolled.
      if (PhaseRank(next) > PhaseRank(upto)) break;
      // This phase carries the credential reference and so has its own call; the others need just
      // a name and a time.
      auto st = next == phase::kCredentialEnrolled ? journal->RecordCredential(base::Now(), ref)
                                                   : journal->Advance(next, base::Now());
      ASSERT_TRUE(st) << st.error().Message();
    }
    if (p == phase::kRolledBack) {
      ASSERT_TRUE(journal->Advance(phase::kRolledBack, base::Now()));
    }
  }
};

// Enrolment happens between InstallSupervisor and SwitchService but appears in the enroller's log,
// not here.
const std::vector<std::string> kForward = {"InspectLegacy", "InstallFiles", "InstallSupervisor",
                                           "SwitchService", "Health",       "Commit"};

TEST(MigratorTest, ForwardPathCommits) {
  Rig rig;
  // 4096 bytes is the longest nonce accepted. The migrator reads up to 4097, so one byte too many
  // can be told from a full-length nonce; the failure table covers that case.
  const std::string nonce(4096, 'n');
  ASSERT_TRUE(rig.Migrate(nonce));
  EXPECT_EQ(rig.platform->calls, kForward);
  EXPECT_EQ(rig.enroller->nonce_seen, nonce);
  EXPECT_EQ(rig.platform->switched_token, R"({"child_token":"c","supervisor_token":"s"})");
  auto cur = rig.journal->Current();
  EXPECT_EQ(cur->phase, phase::kCommitted);
  // Begin writes record 1 and the six later phases, files_installed to committed, add one each: 1
  // + 6 = 7.
  EXPECT_EQ(cur->sequence, 7u);
  // The reference joins the enrolled id and generation with the service, platform, release and
  // child digest they were issued for. The token is not part of it.
  EXPECT_EQ(cur->credential,
            (ProvisionalCredentialRef{"agent-1", 3, "svc.1", "linux", "amd64", 7, std::string(64, 'd')}));
  // An instance is migrated at most once.
  EXPECT_EQ(rig.Migrate().error().Message(), "migration journal conflict");
  // A committed journal is a finished state, so recovery succeeds with nothing to do.
  EXPECT_TRUE(rig.Recover());
}

// Covers refusals that come before Begin. They leave no record and cause no undo, because nothing
// on the machine has changed yet.
TEST(MigratorTest, GuardsBeforeTheJournal) {
  Rig rig;
  std::istringstream in("n");
  const base::Context ctx = base::Context::Background();
  const std::string want = "public manifest does not match approved private baseline";
  // A wrong release id, a wrong child digest, a null context and a null nonce stream share one
  // message, and the four calls do not reach the platform.
  EXPECT_EQ(rig.migrator->Migrate(&ctx, &in, 8, Approved().child_digest).error().Message(), want);
  EXPECT_EQ(rig.migrator->Migrate(&ctx, &in, 7, std::string(64, 'f')).error().Message(), want);
  EXPECT_EQ(rig.migrator->Migrate(nullptr, &in, 7, Approved().child_digest).error().Message(), want);
  EXPECT_EQ(rig.migrator->Migrate(&ctx, nullptr, 7, Approved().child_digest).error().Message(), want);
  rig.platform->snapshot.service_id = "svc.2";
  EXPECT_EQ(rig.Migrate().error().Message(), "legacy snapshot service mismatch");
  rig.platform->snapshot = test::Snapshot();
  rig.platform->fail.emplace("InspectLegacy", base::NewError("inspect broke"));
  EXPECT_EQ(rig.Migrate().error().Message(), "inspect broke");
  rig.platform->fail.clear();
  rig.platform->snapshot.tls_paths.reset();
  EXPECT_EQ(rig.Migrate().error().Message(), "invalid legacy snapshot field: tls_paths");
  EXPECT_EQ(rig.Phase(), "none");
  // One entry for each of the three rig.Migrate calls above; the four baseline refusals add none,
  // and no undo operation follows.
  EXPECT_EQ(rig.platform->calls, std::vector<std::string>(3, "InspectLegacy"));
  // The journal was opened for svc.1, so a config naming svc.2 is refused even though its other
  // fields are valid.
  EXPECT_EQ(Migrator::New({"agent-1", "svc.2", rig.journal, kKey, rig.platform, rig.enroller, Approved(), {}})
                .error()
                .Message(),
            "invalid migration config");
  control::ReleaseRef bad = Approved();
  // The release writes state version 1, and a read range of 1 to 0 holds no version at all, so New
  // refuses it.
  bad.state_read_max = 0;
  EXPECT_FALSE(Migrator::New({"agent-1", "svc.1", rig.journal, kKey, rig.platform, rig.enroller, bad, {}}));
}

// A failure at each forward step and the rollback that follows it.
TEST(MigratorTest, FailureAtEachStepRollsBack) {
  // The same three calls follow whichever step failed; the rollback does not shorten the undo for
  // an early failure.
  const std::vector<std::string> undo = {"RestoreLegacy", "CleanupCandidate", "LegacyHealth"};
  // A row lists its forward calls without the undo, which the loop appends. The enroller list
  // shows whether a credential existed that had to be revoked.
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string nonce;
    std::string message;
    std::vector<std::string> forward;  // forward calls made before the undo
    std::vector<std::string> enroller;
  };
  // The returned function outlives this call, so it copies the pointer; the names passed in are
  // string literals, which last for the whole program.
  auto failing = [](const char* op) {
    return [op](Rig& r) { r.platform->fail.emplace(op, base::NewError(std::string(op) + " broke")); };
  };
  const Case cases[] = {
      {"install files", failing("InstallFiles"), "n", "InstallFiles broke", {"InspectLegacy", "InstallFiles"}, {}},
      {"install supervisor",
       failing("InstallSupervisor"),
       "n",
       "InstallSupervisor broke",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor"},
       {}},
      {"empty nonce",
       [](Rig&) {},
       "",
       "invalid protected enrollment nonce",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor"},
       {}},
      {"4097-byte nonce",
       [](Rig&) {},
       std::string(4097, 'n'),
       "invalid protected enrollment nonce",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor"},
       {}},
      {"enrolment fails with generation 5",
       [](Rig& r) {
         // A failed enrolment can still have created a credential. The nonzero generation names
         // it, so the rollback revokes it.
         r.enroller->outcome = {{"agent-1", 5, ""}, base::NewError("enroll broke")};
       },
       "n",
       "enroll broke",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor"},
       {"Enroll", "Revoke agent-1 5"}},
      {"enrolment fails with generation 0",
       [](Rig& r) {
         // Generation 0 means that there is no credential to name, so no revoke is sent although
         // the id is filled in.
         r.enroller->outcome = {{"agent-1", 0, ""}, base::NewError("enroll broke")};
       },
       "n",
       "enroll broke",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor"},
       {"Enroll"}},
      {"credential of another agent",
       [](Rig& r) {
         // The config is for agent-1, so this credential is refused, yet it is revoked under the
         // id it came with.
         r.enroller->outcome = {{"agent-9", 2, "tok"}, std::nullopt};
       },
       "n",
       "invalid provisional credential",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor"},
       {"Enroll", "Revoke agent-9 2"}},
      {"credential without token",
       [](Rig& r) {
         // Without a token the service could not use the credential, so it is refused before the
         // switch, and its id and generation suffice to revoke it.
         r.enroller->outcome = {{"agent-1", 2, ""}, std::nullopt};
       },
       "n",
       "invalid provisional credential",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor"},
       {"Enroll", "Revoke agent-1 2"}},
      {"switch",
       failing("SwitchService"),
       "n",
       "SwitchService broke",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor", "SwitchService"},
       {"Enroll", "Revoke agent-1 3"}},
      {"health",
       failing("Health"),
       "n",
       "Health broke",
       {"InspectLegacy", "InstallFiles", "InstallSupervisor", "SwitchService", "Health"},
       {"Enroll", "Revoke agent-1 3"}},
      {"commit", failing("Commit"), "n", "Commit broke", kForward, {"Enroll", "Revoke agent-1 3"}},
  };
  for (const Case& c : cases) {
    // A new instance per row, since a journal that ended in rolled_back would affect the next
    // migration.
    Rig rig;
    c.arrange(rig);
    auto st = rig.Migrate(c.nonce);
    ASSERT_FALSE(st) << c.name;
    // An exact match: when the undo succeeds, the cause is returned alone with nothing joined to
    // it.
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    std::vector<std::string> want = c.forward;
    want.insert(want.end(), undo.begin(), undo.end());
    EXPECT_EQ(rig.platform->calls, want) << c.name;
    EXPECT_EQ(rig.enroller->calls, c.enroller) << c.name;
    EXPECT_EQ(rig.Phase(), phase::kRolledBack) << c.name;
    // A recorded token implies that the switch was reached, and SwitchService is the fourth
    // forward call.
    EXPECT_TRUE(rig.platform->switched_token.empty() || c.forward.size() >= 4) << c.name;
  }
}

// The restore succeeds here, so the clean-up is tried and its failure is reported. The revoke
// failure comes before those of the machine-side undo, and the original cause leads.
TEST(MigratorTest, UndoFailuresAreJoinedCauseFirstAndKeepTheForwardPhase) {
  Rig rig;
  rig.platform->fail.emplace("Health", base::NewError("health broke"));
  rig.platform->fail.emplace("CleanupCandidate", base::NewError("cleanup broke"));
  rig.platform->fail.emplace("LegacyHealth", base::NewError("legacy down"));
  rig.enroller->revoke_error = base::NewError("revoke broke");
  auto st = rig.Migrate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "health broke\nrevoke provisional credential: revoke broke\ncleanup candidate: cleanup broke\n"
            "legacy health: legacy down");
  // Health failed, so service_switched is the last forward record. An incomplete undo does not
  // write rolled_back, which would make a later recover treat the work as finished.
  EXPECT_EQ(rig.Phase(), phase::kServiceSwitched);
}

// A failed restore leaves the backup area (no clean-up) and the forward
// phase, so that a later recover retries the restore and only then cleans up.
TEST(MigratorTest, FailedRestoreKeepsTheBackupForRecover) {
  Rig rig;
  rig.platform->fail.emplace("Health", base::NewError("health broke"));
  rig.platform->fail.emplace("RestoreLegacy", base::NewError("restore broke"));
  auto st = rig.Migrate();
  ASSERT_FALSE(st);
  // The clean-up is absent because it was skipped, not because it succeeded. LegacyHealth still
  // ran and passed, so it adds no line.
  EXPECT_EQ(st.error().Message(), "health broke\nrestore legacy: restore broke");
  std::vector<std::string> want = {"InspectLegacy", "InstallFiles",  "InstallSupervisor", "SwitchService",
                                   "Health",        "RestoreLegacy", "LegacyHealth"};
  EXPECT_EQ(rig.platform->calls, want);
  EXPECT_EQ(rig.Phase(), phase::kServiceSwitched);

  // recover: Health still fails, the restore works now, then the clean-up.
  rig.platform->calls.clear();
  // The Health failure stays scripted, since a passing probe would make recover commit instead of
  // rolling back.
  rig.platform->fail.erase("RestoreLegacy");
  rig.Reopen();
  ASSERT_TRUE(rig.Recover());
  // InspectLegacy is not called: the machine is already changed, so the snapshot must come from
  // the journal.
  EXPECT_THAT(rig.platform->calls, ElementsAre("Health", "RestoreLegacy", "CleanupCandidate", "LegacyHealth"));
  EXPECT_EQ(rig.Phase(), phase::kRolledBack);
}

TEST(MigratorTest, CancelledRunStillUndoes) {
  Rig rig;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rig.platform->fail.emplace("InstallSupervisor", base::NewError("x"));
  rig.platform->fail.clear();
  cancel();
  // InspectLegacy sees the ended context first: nothing journaled, no undo.
  EXPECT_EQ(rig.Migrate("n", ctx).error().Message(), "context canceled");
  EXPECT_EQ(rig.Phase(), "none");
  // Cancelled after Begin: the undo still runs, on a live context.
  Rig rig2;
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  // Cancels just before the normal operation runs. By then Begin has written the journal, so the
  // ended context makes InstallFiles fail at a point where an undo is due.
  struct CancelOnInstall : FakePlatform {
    base::CancelFunc cancel;
    base::Status InstallFiles(const base::Context& ctx, const control::ReleaseRef& r) override {
      cancel();
      return FakePlatform::InstallFiles(ctx, r);
    }
  };
  auto p = std::make_shared<CancelOnInstall>();
  p->cancel = cancel2;
  rig2.platform = p;
  // The Rig constructor already built a migrator on the first platform object, so a new one is
  // needed to use p.
  rig2.Reopen();
  EXPECT_EQ(rig2.Migrate("n", ctx2).error().Message(), "context canceled");
  EXPECT_THAT(p->calls,
              ElementsAre("InspectLegacy", "InstallFiles", "RestoreLegacy", "CleanupCandidate", "LegacyHealth"));
  EXPECT_TRUE(p->undo_saw_live_context);
  EXPECT_EQ(rig2.Phase(), phase::kRolledBack);
}

// A stop between the snapshot file and record 1: a new migrate that finds the
// legacy service unchanged takes the stored snapshot; a changed one conflicts.
TEST(MigratorTest, SnapshotWithoutRecordIsResumedWhenUnchanged) {
  {
    Rig rig;
    ASSERT_TRUE(rig.journal->Begin(base::Now(), *SignLegacySnapshot(kKey, rig.platform->snapshot)));
    // Removes record 1 and leaves the snapshot file, as if the process had stopped between the two
    // writes.
    ASSERT_EQ(::unlink((rig.journal->Root() + "/00000000000000000001.json").c_str()), 0);
    rig.Reopen();
    // Without a record there is no phase to recover from; a new migrate has to resume the work.
    EXPECT_TRUE(durable::IsNotExist(rig.Recover().error()));
    // The capture time differs between two inspections of the same service, so it does not count
    // as a change.
    rig.platform->snapshot.captured_at = durable::Timestamp::UTC(base::Now() + std::chrono::hours(1));
    ASSERT_TRUE(rig.Migrate()) << rig.Migrate().error().Message();
    EXPECT_EQ(rig.Phase(), phase::kCommitted);
    // The record refers to the stored snapshot and not to the newer inspection, whose capture time
    // is an hour later.
    EXPECT_EQ(rig.journal->Current()->snapshot, *rig.journal->RecoverySnapshot());
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.journal->Begin(base::Now(), *SignLegacySnapshot(kKey, rig.platform->snapshot)));
    ASSERT_EQ(::unlink((rig.journal->Root() + "/00000000000000000001.json").c_str()), 0);
    rig.Reopen();
    // Unlike the capture time, the start mode is a property of the service, so restoring the
    // stored snapshot would no longer match it. The run stops before InstallFiles.
    rig.platform->snapshot.start_mode = "disabled";
    EXPECT_EQ(rig.Migrate().error().Message(), "migration journal conflict");
    EXPECT_EQ(rig.Phase(), "none");
    EXPECT_THAT(rig.platform->calls, ElementsAre("InspectLegacy"));
  }
}

// Recover by the last recorded phase, row by row.
TEST(MigratorTest, RecoverTable) {
  const std::vector<std::string> undo = {"RestoreLegacy", "CleanupCandidate", "LegacyHealth"};
  struct Case {
    std::string_view at;
    std::function<void(Rig&)> arrange;
    std::string error;  // empty: success
    std::vector<std::string> platform;
    std::vector<std::string> enroller;
    std::string phase_after;
  };
  const ProvisionalCredential none{};
  // Up to credential_enrolled recovery goes back. At service_switched the Health probe decides
  // between commit and rollback, and from health_passed on it goes forward only: a failed Commit
  // leaves health_passed for another try.
  const Case cases[] = {
      {phase::kCommitted, [](Rig&) {}, "", {}, {}, "committed"},
      {phase::kRolledBack, [](Rig&) {}, "", {}, {}, "rolled_back"},
      {phase::kSnapshotWritten, [](Rig&) {}, "", undo, {}, "rolled_back"},
      {phase::kFilesInstalled, [](Rig&) {}, "", undo, {}, "rolled_back"},
      {phase::kSupervisorInstalled, [](Rig&) {}, "", undo, {"Reconcile"}, "rolled_back"},
      {phase::kSupervisorInstalled,
       [](Rig& r) {
         // An id and generation without a token are what a reconcile is expected to give, and they
         // are enough to revoke.
         r.enroller->reconciled = ProvisionalCredential{"agent-1", 4, ""};
       },
       "",
       undo,
       {"Reconcile", "Revoke agent-1 4"},
       "rolled_back"},
      {phase::kSupervisorInstalled,
       [](Rig& r) {
         // A reconciled credential that carries a token is refused before the undo starts, so the
         // phase stays and recovery can be repeated.
         r.enroller->reconciled = ProvisionalCredential{"agent-1", 4, "token"};
       },
       "invalid reconciled provisional credential",
       {},
       {"Reconcile"},
       "supervisor_installed"},
      {phase::kSupervisorInstalled,
       [](Rig& r) { r.enroller->reconciled = base::Fail(base::NewError("down")); },
       "reconcile provisional credential: down",
       {},
       {"Reconcile"},
       "supervisor_installed"},
      {phase::kCredentialEnrolled, [](Rig&) {}, "", undo, {"Revoke agent-1 4"}, "rolled_back"},
      {phase::kServiceSwitched, [](Rig&) {}, "", {"Health", "Commit"}, {}, "committed"},
      {phase::kServiceSwitched,
       [](Rig& r) { r.platform->fail.emplace("Health", base::NewError("unhealthy")); },
       "",
       {"Health", "RestoreLegacy", "CleanupCandidate", "LegacyHealth"},
       {"Revoke agent-1 4"},
       "rolled_back"},
      {phase::kServiceSwitched,
       [](Rig& r) { r.platform->fail.emplace("Commit", base::NewError("no commit")); },
       "no commit",
       {"Health", "Commit"},
       {},
       "health_passed"},
      {phase::kHealthPassed, [](Rig&) {}, "", {"Commit"}, {}, "committed"},
      {phase::kHealthPassed,
       [](Rig& r) { r.platform->fail.emplace("Commit", base::NewError("no commit")); },
       "no commit",
       {"Commit"},
       {},
       "health_passed"},
      {phase::kCredentialEnrolled,
       [](Rig& r) {
         // Both undo halves fail: the failed revoke does not stop the restore attempt, and the
         // failed restore skips the clean-up but not LegacyHealth.
         r.platform->fail.emplace("RestoreLegacy", base::NewError("restore broke"));
         r.enroller->revoke_error = base::NewError("revoke broke");
       },
       "revoke provisional credential: revoke broke\nrestore legacy: restore broke",
       {"RestoreLegacy", "LegacyHealth"},
       {"Revoke agent-1 4"},
       "credential_enrolled"},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Preparing the journal makes no platform or enroller calls, so the logs compared below belong
    // to the recovery alone.
    rig.JournalAt(c.at);
    c.arrange(rig);
    auto st = rig.Recover();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.at;
    EXPECT_EQ(rig.platform->calls, c.platform) << c.at;
    EXPECT_EQ(rig.enroller->calls, c.enroller) << c.at;
    EXPECT_EQ(rig.Phase(), c.phase_after) << c.at;
  }
  Rig empty;
  EXPECT_TRUE(durable::IsNotExist(empty.Recover().error()));
  // The null context gets its own error, although this journal is empty as well.
  EXPECT_EQ(empty.migrator->Recover(nullptr).error().Message(), "invalid recovery context");
}

// The reference names release 8 while release 7 is approved. The binding is checked before acting
// on the phase, so even a committed journal is reported as corrupt, and the platform is not
// touched.
TEST(MigratorTest, RecoverRefusesACredentialBoundElsewhere) {
  for (std::string_view at : {phase::kCredentialEnrolled, phase::kServiceSwitched, phase::kCommitted}) {
    Rig rig;
    rig.JournalAt(at, {"agent-1", 4, "svc.1", "linux", "amd64", 8, std::string(64, 'd')});
    auto st = rig.Recover();
    ASSERT_FALSE(st) << at;
    EXPECT_TRUE(base::Is(st.error(), ErrJournalCorrupt)) << at;
    EXPECT_TRUE(rig.platform->calls.empty());
  }
}

}  // namespace migrator_test
}  // namespace
}  // namespace agentx::installer
