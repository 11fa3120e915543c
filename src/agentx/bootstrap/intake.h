// Taking over what the agent staged, and unpacking the release once.
//
// FilePlanResolver re-verifies the five-file handoff set that the agent left
// in <instance root>/handoff-inbox/<command id> against the trust policy:
// descriptor and signature, plan, ready marker, how each of them refers to
// the others, and the whole archive. The inbox belongs to the child account, so nothing
// in it is trusted: files are opened beneath the command directory's own
// descriptor without following links and without blocking (a FIFO or a link
// swapped in after the listing is refused, never waited on or followed), and
// type and size are checked on the open file. Nothing in the inbox is ever
// changed.
//
// FileVersionStager extracts a verified artifact once into
// <instance root>/versions/<target digest>/ (the extraction fills a hidden
// sibling and renames it into place, so a crash never leaves a half
// directory under the final name). Resolve hashes the agent program found
// in such a directory and returns it as a Candidate.
//
// Neither keeps state between calls beyond its constructor arguments: each
// call reads the files afresh, locks nothing and is safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "agentx/bootstrap/supervisor.h"
#include "agentx/release/trust_policy.h"

namespace agentx::bootstrap {

inline constexpr std::string_view kHandoffInboxDirName = "handoff-inbox";
inline constexpr std::string_view kVersionsDirName = "versions";
inline constexpr int64_t kMaxChildBytes = 272629760;  // 260 MiB

class FilePlanResolver : public PlanResolver {
 public:
  base::Result<VerifiedPlan> ResolvePlan(const base::Context& ctx, int64_t command_id) override;
  const std::string& inbox() const { return inbox_; }

 private:
  friend base::Result<std::unique_ptr<FilePlanResolver>> NewFilePlanResolver(const std::string&,
                                                                             const release::TrustPolicy&);
  FilePlanResolver(std::string inbox, release::TrustPolicy policy)
      : inbox_(std::move(inbox)), policy_(std::move(policy)) {}
  const std::string inbox_;
  const release::TrustPolicy policy_;
};

// The root must be absolute ("handoff instance root must be absolute") and
// a real directory; handoff-inbox is created (0700) when missing. Its owner
// is left as it is: the installer gives it to the child account.
base::Result<std::unique_ptr<FilePlanResolver>> NewFilePlanResolver(const std::string& instance_root,
                                                                    const release::TrustPolicy& policy);

class FileVersionStager : public VersionStager {
 public:
  base::Result<Candidate> Resolve(const base::Context& ctx, const ReleaseRef& release) override;
  base::Result<Candidate> Stage(const base::Context& ctx, const VerifiedPlan& plan) override;
  const std::string& versions() const { return versions_; }

 private:
  friend base::Result<std::unique_ptr<FileVersionStager>> NewFileVersionStager(const std::string&, uint32_t);
  FileVersionStager(std::string versions, uint32_t child_uid) : versions_(std::move(versions)), child_uid_(child_uid) {}
  const std::string versions_;
  const uint32_t child_uid_;
};

// "version instance root must be absolute", "version stager child UID must
// be positive"; the instance root and versions/ follow the instance-root
// rule of the store.
base::Result<std::unique_ptr<FileVersionStager>> NewFileVersionStager(const std::string& instance_root,
                                                                      uint32_t child_uid);

// "unsafe directory" unless `path` (not followed) is a directory.
base::Status RequireSafeDirectory(const std::string& path);

}  // namespace agentx::bootstrap
