// Backup and restore of the legacy resources: at inspection every resource's
// security is recorded and every regular file copied into
// <instance root>/migration-backup/files/<hex SHA-256 of the cleaned path>.bak;
// a rollback puts content and security back from there (digests checked
// before and after each copy) and deletes paths that were absent before the
// migration made them. Synchronous; assumes nothing else writes these paths.
#pragma once

#include <string>
#include <vector>

#include "agentx/installer/native_files.h"
#include "agentx/installer/platform_config.h"

namespace agentx::installer {

// The program, the further unit paths, the configured legacy paths and the
// parent directory of each configured legacy path; cleaned, unique, sorted.
std::vector<std::string> LegacyResourcePaths(const std::string& program, const std::vector<std::string>& unit_paths,
                                             const LegacyPaths& legacy);

// The marker of a resource that did not exist, for the cleaned path.
ResourceSecurity MissingNativeResource(const std::string& path);
// Removes a resource created since its missing marker was taken (a file or an
// empty directory); nothing to do when it is still absent.
base::Status RestoreMissingNativeResource(const ResourceSecurity& record);

// Hex SHA-256 of the compact JSON of the records, in their order.
base::Result<std::string> ResourceACLDigest(const std::vector<ResourceSecurity>& records);

std::string BackupFile(const NativePlatformFiles& files, const std::string& path);
base::Result<std::vector<ResourceSecurity>> BackupResources(const NativePlatformFiles& files,
                                                            const std::vector<std::string>& paths);
base::Status RestoreResources(const NativePlatformFiles& files, const std::vector<ResourceSecurity>& records);
// Removes the candidate release, bin, config and secrets under the instance
// root (never the root itself, never outside it).
base::Status CleanupCandidateFiles(const NativePlatformFiles& files);

}  // namespace agentx::installer
