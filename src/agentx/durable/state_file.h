// Durable state files of the supervisor and the installer: canonical JSON
// records that are written once and read back strictly.
//
// A record is published by WriteOnce: "<path>.part" is created exclusively
// (mode 0600), filled, fsynced, hard-linked to <path>, removed, and the
// directory is fsynced. A crash therefore leaves nothing, a part file, or a
// complete record (possibly with an identical part file beside it).
// InspectPart tells a caller which of those a part file is, so that its own
// scan can remove only the leftovers it can prove harmless.
//
// Readers accept only regular files reached without following a link, of a
// bounded size, opened without blocking (a FIFO swapped in is refused, not
// waited on), whose bytes are already canonical.
//
// Every function is thread-safe (no shared state) and takes no lock; the
// callers serialise writers to one directory. Error texts carry paths and
// errno texts, never file contents. Each error text that a caller's format
// fixes is passed in, so both programs keep their own wording.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace agentx::durable {

// Largest record of the activation store and the handoff receipts.
inline constexpr size_t kMaxStateBytes = 131072;

// True when `err` (or a cause) is the system's "no such file or directory".
bool IsNotExist(const base::Error& err);

// ---------------------------------------------------------------- encoding

// The canonical JSON form of `json` (agentx::release::Canonicalize, whose
// errors come back unchanged); a result longer than `max_bytes` is the plain
// error `too_long_text`.
base::Result<std::string> CanonicalBytes(std::string_view json, size_t max_bytes, std::string_view too_long_text);

// ------------------------------------------------------------------ reading

// What a reader accepts and how it words a refusal.
struct ReadRules {
  size_t max_bytes = kMaxStateBytes;
  // Not a regular file (a link, a directory, a FIFO...), or a size outside
  // 1..max_bytes.
  std::string_view invalid_file = "invalid state file";
  // The bytes are not exactly their canonical form.
  std::string_view not_canonical = "state is not canonical";
};

// The whole content of the regular file at `path`, checked as `rules` say
// but not for canonical form. The final element is never followed; a
// missing file is the lstat error (IsNotExist), other system errors come
// back as "<op> <path>: <errno text>".
base::Result<std::string> ReadRegularFile(const std::string& path, const ReadRules& rules = {});

// ReadRegularFile, then the bytes must equal their canonical form.
base::Result<std::string> ReadCanonicalFile(const std::string& path, const ReadRules& rules = {});

// The same two readers for `name`, a single path element inside the open
// directory `dir_fd` (openat with O_NOFOLLOW | O_NONBLOCK); `name` holding a
// '/' or being "." or ".." is refused as `rules.invalid_file`.
base::Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& name, const ReadRules& rules = {});
base::Result<std::string> ReadCanonicalFileAt(int dir_fd, const std::string& name, const ReadRules& rules = {});

// ------------------------------------------------------------------ writing

// Publishes `bytes` at `path` exactly once (see the top of this file). An
// existing <path> with the same bytes is success with nothing written; with
// other bytes (or not a regular file) the result is a copy of `conflict`.
// A leftover "<path>.part" makes the exclusive create fail (EEXIST). On any
// failure after the create the part file is removed (best effort). A
// failure to remove the part file or to sync the directory is reported
// although <path> is complete; writing the same bytes again then succeeds.
// Every system call goes through `fs`, so tests can fail any one of them.
base::Status WriteOnce(const std::string& path, std::string_view bytes, const base::Error& conflict,
                       base::FileSystem& fs = base::DefaultFileSystem());

// Opens the directory read-only and fsyncs it.
base::Status SyncDirectory(const std::string& dir, base::FileSystem& fs = base::DefaultFileSystem());

// Creates `path` with any missing parents (mode 0700), then requires a real
// directory (lstat: not a link) else the plain error `unsafe_text`, then
// sets its mode to exactly `mode`.
base::Status EnsureDirectory(const std::string& path, mode_t mode, std::string_view unsafe_text);

// The instance root rule: created with parents (0700); a real directory
// else `unsafe_text`; when any of the bits 0067 is set the mode becomes
// 0700, and a failure of that reads "<protect_context>: <cause>". Group
// execute alone stays: on a directory with an ACL it is the mask that lets
// the child account pass.
base::Status EnsureInstanceRoot(const std::string& path, std::string_view unsafe_text,
                                std::string_view protect_context);

// --------------------------------------------------- interrupted writes

inline constexpr std::string_view kPartSuffix = ".part";

// "<final>.part" -> true (and the final name in *final_name when given).
bool IsPartName(std::string_view name, std::string* final_name = nullptr);

// What a part file left by an interrupted WriteOnce is.
enum class PartState {
  kUnsafe,     // not a regular file (or a link): never touched
  kDuplicate,  // the final file exists with exactly the same bytes (crash
               // between link and remove): safe to remove
  kDiffers,    // the final file exists with other bytes or is not a
               // regular file: not a leftover of this writer
  kOrphan,     // no final file (crash before the link): safe to remove
               // only when the caller knows it is the record it would
               // write next
};

// Looks at "<dir>/<part_name>" (a part name) without changing anything.
// Files larger than `max_bytes` are compared by size first. System errors
// other than a missing final file are returned.
base::Result<PartState> InspectPart(const std::string& dir, std::string_view part_name,
                                    size_t max_bytes = kMaxStateBytes);

// Removes "<dir>/<name>" when it is a regular file (never follows a link,
// never removes a directory). Absent is success. Does not sync `dir`.
// Returns whether something was removed.
base::Result<bool> RemoveRegularFile(const std::string& dir, std::string_view name,
                                     base::FileSystem& fs = base::DefaultFileSystem());

}  // namespace agentx::durable
