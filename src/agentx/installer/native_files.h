// Low-level file helpers the Linux installer builds on: comparing cleaned
// paths, checking directories, reading with a size cap, hashing, copying byte
// for byte, replacing protected files atomically, strict JSON, and saving and
// putting back who owns a path and who may use it (owner, group, mode bits,
// POSIX ACL).
//
// Every path is compared and named in its lexically cleaned form and no
// symbolic link is ever resolved: types are read with lstat and a link is
// never accepted as a file or a directory. Failures carry fixed texts or the
// operating system's error as Go's *PathError spells it. Synchronous, no
// state, no locks: the installer runs them on its one task.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/release/strict_decode.h"
#include "base/error.h"

namespace agentx::installer {

inline constexpr int64_t kNativeFileMax = 536870912;     // 512 MiB
inline constexpr int64_t kNativeMetadataMax = 131072;    // 128 KiB
inline constexpr int64_t kNativeProtectedMax = 2097152;  // 2 MiB

// The captured security of one legacy resource. Kind is "file",
// "directory", "missing" or empty; owner and group are decimal ids or "-".
struct ResourceSecurity {
  std::string path;
  std::string kind;
  std::string owner;
  std::string group;
  uint32_t mode = 0;
  std::string acl;
  std::string sha256;
  bool operator==(const ResourceSecurity&) const = default;
};

// Cleaned, "." dropped, duplicates dropped, sorted by bytes.
std::vector<std::string> UniqueNativePaths(const std::vector<std::string>& paths);
bool SameNativePath(std::string_view a, std::string_view b);
// True when target equals base or sits under it, by cleaned path text alone.
bool NativePathWithin(std::string_view base, std::string_view target);

// Creates the directory (and missing ancestors) with `mode`, requires a real
// directory ("unsafe native directory") and sets its mode to exactly `mode`.
base::Status EnsureNativeDirectory(const std::string& path, mode_t mode);
// lstat: a regular file of 1..max bytes, not a link ("unsafe or oversized
// native file").
base::Result<struct stat> RequireNativeRegular(const std::string& path, int64_t max);
base::Result<std::string> ReadNativeBounded(const std::string& path, int64_t max);
// SHA-256 of the file read in pieces, as lower-case hex.
base::Result<std::string> DigestNativeFile(const std::string& path, int64_t max);
// Hex SHA-256 of the file's raw SHA-256 (a digest of the digest).
base::Result<std::string> NativeRegularSecurityDigest(const std::string& path);
// Exact copy through "<dst>.part", renamed over dst with exactly `mode`.
base::Status CopyNativeExact(const std::string& src, const std::string& dst, mode_t mode);
// 1..2 MiB written through a unique ".protected-*.part" sibling, mode 0600.
base::Status WriteNativeProtected(const std::string& path, std::string_view data);
// Canonical bytes only ("credential envelope is not canonical"), decoded
// strictly by `read` ("invalid credential envelope").
base::Status DecodeExactJSON(std::string_view bytes, const std::function<void(release::ObjectReader&)>& read);
// The canonical form of JSON text made by our writers.
base::Result<std::string> CanonicalNativeJSON(const base::Result<std::string>& json);
// Overwrites the text's bytes with zeros, then empties it.
void ZeroString(std::string* s);
base::Status SyncNativeDirectory(const std::string& path);
// A root-owned regular file without group or other permission bits.
base::Status ValidateNativeProtectedFile(const std::string& path);

base::Result<ResourceSecurity> CaptureNativeSecurity(const std::string& path);
base::Status RestoreNativeSecurity(const ResourceSecurity& record);

}  // namespace agentx::installer
