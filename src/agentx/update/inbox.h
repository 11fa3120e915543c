// Writes the handoff inbox, the directory through which the agent passes a
// checked release on to the supervisor.
//
// Layout: <instance root>/handoff-inbox/<command id>/ holding, once
// complete, exactly "release-descriptor.json", "release-descriptor.sig",
// "artifact.archive" (written by Stage), "handoff-plan.json" and last
// "handoff.ready" (written by Commit). Directories are 0700 and files 0600,
// set explicitly whatever the umask and set again when an entry is accepted.
// Every directory and file is opened for hardening by its absolute path
// resolved beneath "/" with no symbolic or magic link in any component.
//
// Files are written once, through "<name>.part" and a hard link, and never
// replaced: an existing file is accepted only when byte-identical (the
// archive: when it verifies again), otherwise ErrHandoffConflict. A crash at
// any point converges on the same five files at the next Stage and Commit.
//
// Thread-safety: the writer holds no mutable state; one command is staged
// and committed by one task at a time. The writer must outlive every
// StagedHandoff it made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentx/control/hashing_writer.h"
#include "agentx/control/wire.h"
#include "agentx/release/trust_policy.h"
#include "agentx/update/plan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace agentx::update {

inline const base::Error ErrHandoffConflict = base::Error::Sentinel("handoff conflict");

inline constexpr std::string_view kInboxDirName = "handoff-inbox";
inline constexpr std::string_view kDescriptorFile = "release-descriptor.json";
inline constexpr std::string_view kSignatureFile = "release-descriptor.sig";
inline constexpr std::string_view kArtifactFile = "artifact.archive";
inline constexpr std::string_view kPlanFile = "handoff-plan.json";
inline constexpr std::string_view kReadyFile = "handoff.ready";
inline constexpr std::string_view kPartSuffix = ".part";

// Streams the release archive into `out` and returns the download's receipt.
using ArtifactDownload = std::function<base::Result<control::ArtifactReceipt>(control::ByteWriter& out)>;

class HandoffWriter;

// A command whose descriptor, signature and archive are published.
struct StagedHandoff {
  const HandoffWriter* writer = nullptr;
  std::string dir;
  int64_t command_id = 0;
  int64_t release_id = 0;         // of the descriptor envelope
  std::string release_digest;     // of the descriptor envelope
  std::string descriptor_digest;  // of the descriptor envelope
  std::string archive_digest;     // of the verified descriptor
  std::string child_digest;       // of the verified descriptor
  control::DescriptorBundle bundle;

  // Checks the plan against the staged release (ErrHandoffConflict) and the
  // control plane's receipt against the plan (control::ErrStaleLease), then
  // publishes the plan and, last, the ready marker. Idempotent for the same
  // plan and receipt.
  base::Result<ReadyMarker> Commit(const base::Context& ctx, const HandoffPlan& plan,
                                   const control::HandoffReceipt& receipt) const;
};

class HandoffWriter {
 public:
  HandoffWriter(const HandoffWriter&) = delete;
  HandoffWriter& operator=(const HandoffWriter&) = delete;

  const std::string& InboxDir() const { return inbox_; }

  // Verifies the bundle again, publishes descriptor and signature, and the
  // archive: an existing one is verified again, a missing one downloaded
  // into its part file (the context checked before every write) and
  // verified there. Idempotent for one command and one release.
  base::Result<StagedHandoff> Stage(const base::Context& ctx, int64_t command_id,
                                    const control::DescriptorBundle& bundle, const ArtifactDownload& download) const;

 private:
  friend struct StagedHandoff;
  friend base::Result<std::unique_ptr<HandoffWriter>> NewHandoffWriter(std::string_view, release::TrustPolicy,
                                                                       base::FileSystem*);
  HandoffWriter(std::string inbox, release::TrustPolicy policy, base::FileSystem& fs)
      : inbox_(std::move(inbox)), policy_(std::move(policy)), fs_(fs) {}

  base::Status CheckBundle(int64_t command_id, const control::DescriptorBundle& bundle) const;
  base::Status PublishExact(const std::string& dir, std::string_view name, std::string_view content) const;
  base::Status ClearCrashPart(const std::string& final_path) const;
  base::Status ClearLeftoverPart(const std::string& dir, const std::string& final_path) const;
  base::Status ReverifyArchive(const std::string& dir, const release::VerifiedDescriptor& verified) const;
  base::Status DownloadArchive(const base::Context& ctx, const std::string& dir, int64_t command_id,
                               const control::DescriptorBundle& bundle, const ArtifactDownload& download) const;
  base::Status LinkPart(const std::string& part, const std::string& final_path) const;

  const std::string inbox_;
  const release::TrustPolicy policy_;
  base::FileSystem& fs_;
};

// `instance_root` must be absolute and an existing real directory; the
// inbox below it is created and hardened. `fs` (the file-system seam for
// part files, links, removals and syncs) defaults to the real one.
base::Result<std::unique_ptr<HandoffWriter>> NewHandoffWriter(std::string_view instance_root,
                                                              release::TrustPolicy policy,
                                                              base::FileSystem* fs = nullptr);

// Opens `path` (absolute) resolved beneath "/" with no symbolic or magic
// link in any component. Returns the descriptor or the system's error.
base::Result<int> OpenBeneathRoot(const std::string& path, int flags);

}  // namespace agentx::update
