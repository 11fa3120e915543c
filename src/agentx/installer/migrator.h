// The migrator: converts the legacy agent service into the supervised
// layout step by step, journals every completed step before the next, rolls
// the whole conversion back when a step fails after the journal began, and
// finishes or undoes an interrupted conversion from the last journaled phase.
//
// The migrator touches no file, service or network itself: everything that
// changes the machine is behind Platform, everything that talks to the
// control plane behind Enroller. One task runs a migrator; the journal has
// its own lock. Undo steps run on a context detached from the run's
// cancellation (its values are kept), so a cancelled run is still undone.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentx/control/wire.h"
#include "agentx/installer/journal.h"
#include "agentx/installer/snapshot.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace agentx::installer {

// A provisional credential from enrolment. Token is the credential envelope
// (canonical JSON of the child and supervisor tokens); whoever holds it wipes
// it when done (durable::WipeString).
struct ProvisionalCredential {
  std::string id;
  int64_t generation = 0;
  std::string token;
};

// Machine-side operations. Every rollback operation must be safe to repeat:
// a later recover may call it again after a partial failure.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual base::Status CleanupCandidate(const base::Context& ctx) = 0;
  virtual base::Status Commit(const base::Context& ctx) = 0;
  virtual base::Status Health(const base::Context& ctx) = 0;
  virtual base::Result<LegacySnapshot> InspectLegacy(const base::Context& ctx) = 0;
  virtual base::Status InstallFiles(const base::Context& ctx, const control::ReleaseRef& release) = 0;
  virtual base::Status InstallSupervisor(const base::Context& ctx) = 0;
  virtual base::Status LegacyHealth(const base::Context& ctx) = 0;
  virtual base::Status RestoreLegacy(const base::Context& ctx, const LegacySnapshot& snapshot) = 0;
  virtual base::Status SwitchService(const base::Context& ctx, const control::ReleaseRef& release,
                                     const ProvisionalCredential& credential) = 0;
};

// What an enrolment gave: on failure the credential may still carry an id
// and generation, which the migrator then revokes.
struct EnrollOutcome {
  ProvisionalCredential credential;
  std::optional<base::Error> error;
};

// Control-plane credential operations.
class Enroller {
 public:
  virtual ~Enroller() = default;
  virtual EnrollOutcome Enroll(const base::Context& ctx, std::string_view nonce, std::string_view child_digest) = 0;
  // An entirely empty credential when the control plane knows none.
  virtual base::Result<ProvisionalCredential> Reconcile(const base::Context& ctx) = 0;
  virtual base::Status Revoke(const base::Context& ctx, std::string_view id, int64_t generation) = 0;
};

struct MigratorConfig {
  std::string agent_id;
  std::string service_id;
  std::shared_ptr<Journal> journal;
  std::string signer;  // 64 bytes; copied and wiped by the migrator
  std::shared_ptr<Platform> platform;
  std::shared_ptr<Enroller> enroller;
  control::ReleaseRef approved;
  std::function<base::Time()> now;  // default: the current time
};

class Migrator {
 public:
  ~Migrator();
  Migrator(const Migrator&) = delete;
  Migrator& operator=(const Migrator&) = delete;

  static base::Result<std::unique_ptr<Migrator>> New(MigratorConfig cfg);

  // Success means the journal ends in committed. The nonce stream is read
  // to its end (at most 4097 bytes) after the supervisor is installed.
  base::Status Migrate(const base::Context* ctx, std::istream* nonce, int64_t release_id,
                       std::string_view child_digest);
  // Returns success only once the journal's last phase is committed or
  // rolled_back.
  base::Status Recover(const base::Context* ctx);

 private:
  explicit Migrator(MigratorConfig cfg) : cfg_(std::move(cfg)) {}

  base::Time Now() const;
  ProvisionalCredentialRef RefOf(const ProvisionalCredential& c) const;
  bool Bound(const ProvisionalCredentialRef& ref) const;
  base::Error Rollback(const base::Context& ctx, base::Error cause, ProvisionalCredential* credential,
                       const LegacySnapshot& snapshot);
  base::Status RecoveryRollback(const base::Context& ctx, const std::optional<ProvisionalCredentialRef>& ref,
                                const LegacySnapshot& snapshot);
  // RestoreLegacy, then CleanupCandidate only when the restore succeeded,
  // then LegacyHealth; the failures in that order.
  std::vector<base::Error> Undo(const base::Context& ctx, const LegacySnapshot& snapshot);
  base::Status ReconcileAndRollBack(const base::Context& ctx, const LegacySnapshot& snapshot);

  MigratorConfig cfg_;
};

}  // namespace agentx::installer
