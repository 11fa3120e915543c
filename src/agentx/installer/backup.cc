/*
 * Saves files and directories with their security records and puts them back later.
 * BackupResources captures a record for each path that exists, copying the bytes of regular files
 * under the backup root, and makes a marker for each absent one. RestoreResources takes those
 * records, first removes what now stands at the marked paths, then restores the rest. A copy's
 * name is derived from the path alone, so both sides find it without storing it.
 * CleanupCandidateFiles works apart from these and deletes the candidate's directories.
 */
#include "agentx/installer/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agentx/installer/hexdigest.h"
#include "agentx/installer/local_errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace agentx::installer {
std::vector<std::string> LegacyResourcePaths(const std::string& program, const std::vector<std::string>& unit_paths,
                                             const LegacyPaths& legacy) {
  std::vector<std::string> all{program};
  all.insert(all.end(), unit_paths.begin(), unit_paths.end());
  std::vector<std::string> configured = {legacy.config_path,  legacy.token_path,  legacy.state_path,
                                         legacy.journal_path, legacy.cursor_path, legacy.log_path};
  configured.insert(configured.end(), legacy.tls_paths.begin(), legacy.tls_paths.end());
  all.insert(all.end(), configured.begin(), configured.end());
  // Parent directories are added for the configured paths only, not for the program or the units.
  // An empty path is skipped, as it names no parent to record.
  for (const std::string& p : configured) {
    if (!p.empty()) all.push_back(base::Dir(p));
  }
  return UniqueNativePaths(all);
}

// The digest covers "missing", a zero byte and the cleaned path, so the marker can be rebuilt from
// the path alone and compared at restore time.
ResourceSecurity MissingNativeResource(const std::string& path) {
  const std::string clean = base::Clean(path);
  std::string material = "missing";
  material.push_back('\0');
  material += clean;
  return {clean, "missing", "-", "-", 0, "", Sha256Hex(material)};
}

base::Status RestoreMissingNativeResource(const ResourceSecurity& record) {
  const std::string clean = base::Clean(record.path);
  // Comparing with a rebuilt marker rejects a record whose path is not in clean form or whose
  // other fields differ, before anything is deleted.
  if (clean.empty() || clean[0] != '/' || clean == "/" || record != MissingNativeResource(clean)) {
    return base::Fail(Plain("invalid missing legacy resource marker"));
  }
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    // Nothing at the path is already the wanted state, so a repeated restore succeeds.
    if (errno == ENOENT) return base::Ok();
    return base::Fail(Plain("unsafe created legacy resource"));
  }
  if (S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return base::Fail(Plain("unsafe created legacy resource"));
  }
  // rmdir fails on a directory that still has entries, so content that no marker covers is kept
  // and the restore stops with an error.
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(clean.c_str()) : ::unlink(clean.c_str());
  if (rc != 0) return base::Fail(base::PathError("remove", clean, errno));
  return SyncNativeDirectory(base::Dir(clean));
}

// The digest depends on the order of the records; BackupResources returns them sorted by path,
// which keeps it repeatable.
base::Result<std::string> ResourceACLDigest(const std::vector<ResourceSecurity>& records) {
  base::JSONWriter w;
  w.ArrayOf(records, [](base::JSONWriter& jw, const ResourceSecurity& r) {
    jw.BeginObject()
        .Field("path", r.path)
        .FieldOmitEmpty("kind", r.kind)
        .Field("owner", r.owner)
        .Field("group", r.group)
        .Field("mode", static_cast<unsigned long long>(r.mode))
        .Field("acl", r.acl)
        .Field("sha256", r.sha256)
        .EndObject();
  });
  auto json = w.Finish();
  if (!json) return base::Fail(json.error());
  return Sha256Hex(*json);
}

std::string BackupFile(const NativePlatformFiles& files, const std::string& path) {
  return base::Join({files.backup_root, "files", Sha256Hex(base::Clean(path)) + ".bak"});
}

base::Result<std::vector<ResourceSecurity>> BackupResources(const NativePlatformFiles& files,
                                                            const std::vector<std::string>& paths) {
  if (auto st = EnsureNativeDirectory(base::Join({files.backup_root, "files"}), 0700); !st) {
    return base::Fail(st.error());
  }
  std::vector<ResourceSecurity> records;
  for (const std::string& path : UniqueNativePaths(paths)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(base::PathError("lstat", path, errno));
      records.push_back(MissingNativeResource(path));
      continue;
    }
    auto captured = CaptureNativeSecurity(path);
    if (!captured) return base::Fail(captured.error());
    // Only regular files get a copy. RestoreResources relies on this: it demands a copy for a file
    // and refuses one for a directory.
    if (S_ISREG(st.st_mode)) {
      if (auto c = CopyNativeExact(path, BackupFile(files, path), 0600); !c) return base::Fail(c.error());
    }
    records.push_back(std::move(*captured));
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return records;
}

base::Status RestoreResources(const NativePlatformFiles& files, const std::vector<ResourceSecurity>& input) {
  std::vector<ResourceSecurity> records = input;
  // "/a" sorts before "/a/b", so the backward walk removes children first and the forward walk
  // restores parents first.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return base::Clean(a.path) < base::Clean(b.path); });
  // Deepest first, so that a created directory is emptied before it goes.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->kind != "missing") continue;
    if (auto st = RestoreMissingNativeResource(*it); !st) return st;
  }
  for (const ResourceSecurity& r : records) {
    if (r.kind == "missing") continue;
    const std::string copy = BackupFile(files, r.path);
    struct stat st {};
    const bool exists = ::lstat(copy.c_str(), &st) == 0;
    const int lstat_errno = exists ? 0 : errno;
    if (exists && !S_ISREG(st.st_mode)) return base::Fail(Plain("unsafe legacy backup material"));
    if (!exists && lstat_errno != ENOENT) return base::Fail(base::PathError("lstat", copy, lstat_errno));
    if (r.kind == "file" && !exists) return base::Fail(Plain("legacy file backup is missing"));
    if (r.kind == "directory" && exists) return base::Fail(Plain("unexpected legacy directory backup"));
    if (exists) {
      // A replaced or altered copy is never put in place.
      auto digest = NativeRegularSecurityDigest(copy);
      if (!digest || *digest != r.sha256) return base::Fail(Plain("legacy backup digest mismatch"));
      if (auto c = CopyNativeExact(copy, r.path, static_cast<mode_t>(r.mode & 0777)); !c) return c;
      // The target is hashed again after the copy, since a matching backup does not prove that the
      // write was right.
      auto restored = NativeRegularSecurityDigest(r.path);
      if (!restored || *restored != r.sha256) return base::Fail(Plain("restored legacy resource digest mismatch"));
    }
    // Comes after the copy, which is given only the 0777 permission bits. Directories reach this
    // step with no content to restore.
    if (auto s = RestoreNativeSecurity(r); !s) return s;
  }
  return base::Ok();
}

base::Status CleanupCandidateFiles(const NativePlatformFiles& files) {
  const std::string& root = files.config.adapter.instance_root;
  const std::string targets[] = {files.candidate_root, base::Dir(files.bootstrap_target),
                                 base::Dir(files.bootstrap_config), base::Dir(files.supervisor_token)};
  for (const std::string& t : targets) {
    // Each target must lie strictly below the instance root. The root itself is refused, as
    // remove_all would take the whole instance with it.
    if (!NativePathWithin(root, t) || SameNativePath(root, t))
      return base::Fail(Plain("unsafe candidate cleanup target"));
    std::error_code ec;
    std::filesystem::remove_all(t, ec);
    // A target that is already gone is no error, so the cleanup can be repeated.
    if (ec && ec.value() != ENOENT) return base::Fail(base::PathError("unlinkat", t, ec.value()));
  }
  return base::Ok();
}

}  // namespace agentx::installer
