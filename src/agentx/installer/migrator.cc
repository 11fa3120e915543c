/*
 * Moves one service from its legacy set-up to the approved release, and can undo the move. Migrate
 * does a platform step first and journals its phase afterwards, so a recorded phase means that
 * step finished, while the next may have been done without a record. Once Begin has succeeded, a
 * failure in Migrate goes to Rollback, which revokes, restores and then records rolled_back. After
 * a crash, Recover chooses by the last phase: back up to credential_enrolled, by health check at
 * service_switched, forward from health_passed.
 */
#include "agentx/installer/migrator.h"

#include <vector>

#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"
#include "agentx/installer/local_errors.h"
#include "agentx/installer/platform_config.h"
#include "agentx/installerconfig/installerconfig.h"

namespace agentx::installer {
namespace {

constexpr size_t kMaxNonce = 4096;

// The cause alone, or the cause with the failures below it, one per line.
base::Error CauseWith(base::Error cause, const std::vector<base::Error>& failures) {
  if (failures.empty()) return cause;
  std::vector<base::Error> all{std::move(cause)};
  all.insert(all.end(), failures.begin(), failures.end());
  return *base::Join(all);
}

// Deliberately loose: either field is enough to hand the credential to Rollback, which revokes
// only when both the id and a generation of at least 1 are there.
bool HasIdentity(const ProvisionalCredential& c) { return !c.id.empty() || c.generation > 0; }

}  // namespace

Migrator::~Migrator() { durable::WipeString(cfg_.signer); }

base::Result<std::unique_ptr<Migrator>> Migrator::New(MigratorConfig cfg) {
  // The order matters: the journal pointer is tested before its service id is read. A journal of
  // another service would record this migration in the wrong history.
  if (!installerconfig::ValidIdentity(cfg.agent_id) || !installerconfig::ValidIdentity(cfg.service_id) ||
      !cfg.journal || cfg.journal->ServiceID() != cfg.service_id || cfg.signer.size() != 64 || !cfg.platform ||
      !cfg.enroller || !ValidApprovedRelease(cfg.approved)) {
    return base::Fail(Plain("invalid migration config"));
  }
  if (!cfg.now) cfg.now = [] { return base::Now(); };
  // The key is held in a buffer of our own, wiped when the migrator goes.
  cfg.signer = std::string(cfg.signer.data(), cfg.signer.size());
  return std::unique_ptr<Migrator>(new Migrator(std::move(cfg)));
}

base::Time Migrator::Now() const { return cfg_.now(); }

// Only the id and generation come from the credential; the rest comes from this migrator's
// configuration. The token has no field here, so it cannot reach the journal.
ProvisionalCredentialRef Migrator::RefOf(const ProvisionalCredential& c) const {
  return {c.id,
          c.generation,
          cfg_.service_id,
          cfg_.approved.os,
          cfg_.approved.arch,
          cfg_.approved.release_id,
          cfg_.approved.child_digest};
}

// Ties a journaled reference to this agent, service and release. If the journal names release 7
// and the approved one is 8, recovery stops before it revokes or restores anything.
bool Migrator::Bound(const ProvisionalCredentialRef& ref) const {
  return ref.id == cfg_.agent_id && ref.service_id == cfg_.service_id && ref.os == cfg_.approved.os &&
         ref.arch == cfg_.approved.arch && ref.release_id == cfg_.approved.release_id &&
         ref.child_sha256 == cfg_.approved.child_digest && ref.generation >= 1;
}

std::vector<base::Error> Migrator::Undo(const base::Context& ctx, const LegacySnapshot& snapshot) {
  std::vector<base::Error> failures;
  const auto restored = cfg_.platform->RestoreLegacy(ctx, snapshot);
  if (!restored) {
    failures.push_back(base::Wrap(restored.error(), "restore legacy"));
  } else if (auto st = cfg_.platform->CleanupCandidate(ctx); !st) {
    // The clean-up also removes the backup area, the only copy of the legacy
    // files the migration changed: it runs only once they are back in place,
    // so that a later recover can retry a failed restore from it.
    failures.push_back(base::Wrap(st.error(), "cleanup candidate"));
  }
  // Runs even when the restore failed, so the caller learns whether the legacy service works in
  // spite of it.
  if (auto st = cfg_.platform->LegacyHealth(ctx); !st) failures.push_back(base::Wrap(st.error(), "legacy health"));
  return failures;
}

base::Error Migrator::Rollback(const base::Context& run_ctx, base::Error cause, ProvisionalCredential* credential,
                               const LegacySnapshot& snapshot) {
  // The failure may itself be a cancelled context; the undo must still run to its end.
  const base::Context ctx = base::WithoutCancel(run_ctx);
  std::vector<base::Error> failures;
  if (credential != nullptr) {
    durable::WipeString(credential->token);
    if (!credential->id.empty() && credential->generation >= 1) {
      // A failed revoke is noted but does not hold up the return of the legacy service.
      if (auto st = cfg_.enroller->Revoke(ctx, credential->id, credential->generation); !st) {
        failures.push_back(base::Wrap(st.error(), "revoke provisional credential"));
      }
    }
  }
  auto undo = Undo(ctx, snapshot);
  failures.insert(failures.end(), undo.begin(), undo.end());
  // rolled_back is terminal and makes Recover return at once, so it is written only when nothing
  // is left to undo. Otherwise the journal stays at its last phase.
  if (failures.empty()) {
    if (auto st = cfg_.journal->Advance(phase::kRolledBack, Now()); !st) {
      failures.push_back(base::Wrap(st.error(), "persist rollback"));
    }
  }
  return CauseWith(std::move(cause), failures);
}

base::Status Migrator::Migrate(const base::Context* ctx_ptr, std::istream* nonce_source, int64_t release_id,
                               std::string_view child_digest) {
  if (ctx_ptr == nullptr || nonce_source == nullptr || release_id != cfg_.approved.release_id ||
      child_digest != cfg_.approved.child_digest) {
    return base::Fail(Plain("public manifest does not match approved private baseline"));
  }
  const base::Context& ctx = *ctx_ptr;
  // Any existing record is a conflict, even a rolled_back one: a journal serves a single
  // migration, and an interrupted one belongs to Recover.
  if (auto cur = cfg_.journal->Current(); cur) {
    return base::Fail(ErrJournalConflict);
  } else if (!durable::IsNotExist(cur.error())) {
    return base::Fail(cur.error());
  }
  auto snapshot = cfg_.platform->InspectLegacy(ctx);
  if (!snapshot) return base::Fail(snapshot.error());
  if (snapshot->service_id != cfg_.service_id) return base::Fail(Plain("legacy snapshot service mismatch"));

  // If Begin was cut short after storing the signed snapshot, there is no
  // record yet, and nothing of the legacy service changed yet. When the fresh
  // capture equals the stored one apart from its time, the stored one is the
  // snapshot of this migration; otherwise Begin reports the conflict.
  std::optional<SignedLegacySnapshot> signed_snapshot;
  if (auto stored = cfg_.journal->RecoverySnapshot()) {
    LegacySnapshot fresh = *snapshot;
    fresh.captured_at = stored->snapshot.captured_at;
    if (fresh == stored->snapshot) {
      signed_snapshot = *stored;
      *snapshot = stored->snapshot;
    }
  }
  if (!signed_snapshot) {
    auto s = SignLegacySnapshot(cfg_.signer, *snapshot);
    if (!s) return base::Fail(s.error());
    signed_snapshot = std::move(*s);
  }
  // Before this succeeds nothing of the service has been changed, so a failure is returned without
  // a rollback.
  if (auto st = cfg_.journal->Begin(Now(), *signed_snapshot); !st) return st;
  const LegacySnapshot& legacy = *snapshot;
  auto roll = [&](base::Error cause, ProvisionalCredential* c = nullptr) -> base::Status {
    return base::Fail(Rollback(ctx, std::move(cause), c, legacy));
  };

  // A crash between a step and its record is covered: Recover then finds snapshot_written and
  // undoes the files as well.
  if (auto st = cfg_.platform->InstallFiles(ctx, cfg_.approved); !st) return roll(st.error());
  if (auto st = cfg_.journal->Advance(phase::kFilesInstalled, Now()); !st) return roll(st.error());
  if (auto st = cfg_.platform->InstallSupervisor(ctx); !st) return roll(st.error());
  if (auto st = cfg_.journal->Advance(phase::kSupervisorInstalled, Now()); !st) return roll(st.error());

  // One byte more than the limit is requested to detect overlong input: 4096 bytes give a count of
  // 4096 and pass, while a longer source gives 4097 and is refused.
  std::string nonce(kMaxNonce + 1, '\0');
  nonce_source->read(nonce.data(), static_cast<std::streamsize>(nonce.size()));
  // Only bad() counts as a read error, because a source shorter than the buffer sets the fail and
  // end-of-file bits in normal use.
  const bool read_failed = nonce_source->bad();
  nonce.resize(static_cast<size_t>(nonce_source->gcount()));
  if (read_failed || nonce.empty() || nonce.size() > kMaxNonce) {
    durable::WipeString(nonce);
    return roll(Plain("invalid protected enrollment nonce"));
  }
  EnrollOutcome enrolled = cfg_.enroller->Enroll(ctx, nonce, child_digest);
  durable::WipeString(nonce);
  ProvisionalCredential& cred = enrolled.credential;
  // A failed enrollment can still carry an identity, and a credential that exists must be revoked
  // even though it was not delivered properly.
  if (enrolled.error) {
    durable::WipeString(cred.token);
    return roll(*enrolled.error, HasIdentity(cred) ? &cred : nullptr);
  }
  if (cred.id != cfg_.agent_id || cred.generation < 1 || cred.token.empty()) {
    durable::WipeString(cred.token);
    return roll(Plain("invalid provisional credential"), HasIdentity(cred) ? &cred : nullptr);
  }
  // Recorded before the switch, so that after a crash Recover knows what to revoke without asking
  // the enroller.
  if (auto st = cfg_.journal->RecordCredential(Now(), RefOf(cred)); !st) {
    durable::WipeString(cred.token);
    return roll(st.error(), &cred);
  }
  auto switched = cfg_.platform->SwitchService(ctx, cfg_.approved, cred);
  // The switch is the last user of the token, so it is wiped whatever the result. A later rollback
  // needs just the id and generation.
  durable::WipeString(cred.token);
  if (!switched) return roll(switched.error(), &cred);
  if (auto st = cfg_.journal->Advance(phase::kServiceSwitched, Now()); !st) return roll(st.error(), &cred);
  if (auto st = cfg_.platform->Health(ctx); !st) return roll(st.error(), &cred);
  if (auto st = cfg_.journal->Advance(phase::kHealthPassed, Now()); !st) return roll(st.error(), &cred);
  // A crash between this call and the next record leaves health_passed, and Recover then calls
  // Commit a second time.
  if (auto st = cfg_.platform->Commit(ctx); !st) return roll(st.error(), &cred);
  if (auto st = cfg_.journal->Advance(phase::kCommitted, Now()); !st) return roll(st.error(), &cred);
  return base::Ok();
}

base::Status Migrator::RecoveryRollback(const base::Context& run_ctx,
                                        const std::optional<ProvisionalCredentialRef>& ref,
                                        const LegacySnapshot& snapshot) {
  const base::Context ctx = base::WithoutCancel(run_ctx);
  std::vector<base::Error> failures;
  if (ref) {
    // Checked before any action, so a reference that does not belong here leaves the service as it
    // was.
    if (!Bound(*ref)) return base::Fail(ErrJournalCorrupt);
    if (auto st = cfg_.enroller->Revoke(ctx, ref->id, ref->generation); !st) {
      failures.push_back(base::Wrap(st.error(), "revoke provisional credential"));
    }
  }
  auto undo = Undo(ctx, snapshot);
  failures.insert(failures.end(), undo.begin(), undo.end());
  // The phase is left unchanged, so the next Recover repeats the whole rollback, including the
  // revoke.
  if (!failures.empty()) return base::Fail(*base::Join(failures));
  return cfg_.journal->Advance(phase::kRolledBack, Now());
}

base::Status Migrator::ReconcileAndRollBack(const base::Context& run_ctx, const LegacySnapshot& snapshot) {
  const base::Context ctx = base::WithoutCancel(run_ctx);
  // At supervisor_installed a credential may have been issued just before the crash, with no
  // record of it; the enroller is the one to ask. If it cannot answer, nothing is undone and the
  // phase stays for another try.
  auto known = cfg_.enroller->Reconcile(ctx);
  if (!known) return base::Fail(base::Wrap(known.error(), "reconcile provisional credential"));
  ProvisionalCredential c = std::move(*known);
  // Both facts about the token are taken before it is wiped. No identity and no token means
  // nothing was issued; a token in the answer makes it invalid.
  const bool empty = c.id.empty() && c.generation == 0 && c.token.empty();
  const bool token = !c.token.empty();
  durable::WipeString(c.token);
  if (empty) return RecoveryRollback(ctx, std::nullopt, snapshot);
  if (c.id != cfg_.agent_id || c.generation < 1 || token) {
    return base::Fail(Plain("invalid reconciled provisional credential"));
  }
  const ProvisionalCredentialRef ref = RefOf(c);
  // Stored before the revoke, so if recovery is interrupted too, the next run starts from
  // credential_enrolled and needs no reconciling.
  if (auto st = cfg_.journal->RecordCredential(Now(), ref); !st) {
    return base::Fail(base::Wrap(st.error(), "persist reconciled provisional credential"));
  }
  return RecoveryRollback(ctx, ref, snapshot);
}

base::Status Migrator::Recover(const base::Context* ctx_ptr) {
  if (ctx_ptr == nullptr) return base::Fail(Plain("invalid recovery context"));
  const base::Context& ctx = *ctx_ptr;
  auto cur = cfg_.journal->Current();
  if (!cur) return base::Fail(cur.error());
  if (cur->credential && !Bound(*cur->credential)) return base::Fail(ErrJournalCorrupt);
  const LegacySnapshot& snapshot = cur->snapshot.snapshot;
  const std::string_view p = cur->phase;
  // A finished migration has nothing to recover, so calling this again is harmless.
  if (p == phase::kCommitted || p == phase::kRolledBack) return base::Ok();
  if (p == phase::kSnapshotWritten || p == phase::kFilesInstalled) {
    return RecoveryRollback(ctx, std::nullopt, snapshot);
  }
  if (p == phase::kSupervisorInstalled) return ReconcileAndRollBack(ctx, snapshot);
  if (p == phase::kCredentialEnrolled) return RecoveryRollback(ctx, cur->credential, snapshot);
  if (p == phase::kServiceSwitched) {
    // The switch is done, so health decides: a failure goes back to the legacy service, a pass
    // goes on to commit.
    if (auto st = cfg_.platform->Health(ctx); !st) return RecoveryRollback(ctx, cur->credential, snapshot);
    if (auto st = cfg_.journal->Advance(phase::kHealthPassed, Now()); !st) return st;
    if (auto st = cfg_.platform->Commit(ctx); !st) return st;
    return cfg_.journal->Advance(phase::kCommitted, Now());
  }
  // Health has already been recorded as passed, so recovery goes forward and does not check it
  // again. A failed commit keeps this phase for another try.
  if (p == phase::kHealthPassed) {
    if (auto st = cfg_.platform->Commit(ctx); !st) return st;
    return cfg_.journal->Advance(phase::kCommitted, Now());
  }
  return base::Fail(ErrJournalCorrupt);
}

}  // namespace agentx::installer
