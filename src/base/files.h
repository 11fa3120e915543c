// Crash-safe file writes.
//
// WriteFileAtomic replaces a file so that a crash leaves either the old or
// the new content: a new sibling file under a random hidden name (created
// exclusively, never through a link) is written, synced and renamed over the
// target, then the directory is synced. WriteFileOnce publishes a file
// that must never change once written: an exclusive "<path>.part" is written,
// synced and hard-linked to the final name. Every step goes through a
// FileSystem seam so tests can make any one of them fail. Error texts carry
// the path and the errno text, never file contents.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// WriteFileOnce found the final file holding other bytes. Callers map it to
// their own conflict error.
inline const Error kErrFileConflict = Error::Sentinel("file exists with different content");

// The errno behind a system-call error, found through wraps with As<SysErrno>.
struct SysErrno {
  int code = 0;
};
// Go's *PathError text: "<op> <path>: <errno text>" (errno text as Go spells
// it, e.g. "no such file or directory"), carrying SysErrno.
Error PathError(std::string_view op, std::string_view path, int err);
// Go's *LinkError text: "<op> <from> <to>: <errno text>".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);
// The errno carried by `e` (0 when none).
int ErrnoOf(const Error& e);
// Go's spelling of an errno ("file exists"): strerror with a lower-case start.
std::string ErrnoText(int err);

// The system calls the writers use. Each returns 0 on success or an errno
// value on failure (never -1). Implementations must be thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2); on success *fd receives the descriptor.
  virtual int Open(const std::string& path, int flags, mode_t mode, int* fd) = 0;
  // Writes all of `data` (retrying short writes and EINTR).
  virtual int WriteAll(int fd, std::string_view data) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Link(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // Opens the directory and fsyncs it.
  virtual int SyncDir(const std::string& dir) = 0;
};

// The real system calls.
FileSystem& RealFileSystem();

// The FileSystem the writers use when none is passed; RealFileSystem()
// unless replaced. SetDefaultFileSystem(nullptr) restores the real one; the
// passed object must outlive its use. Meant for tests of code several layers
// above these writers.
FileSystem& DefaultFileSystem();
void SetDefaultFileSystem(FileSystem* fs);

// Forwards to RealFileSystem() except for the operations told to fail, which
// return the given errno without touching anything (a failed fsync, for
// example, leaves the data written but not reported durable). For tests.
class FaultyFileSystem : public FileSystem {
 public:
  int fail_open = 0;  // errno for Open, 0 = pass through
  int fail_write = 0;
  int fail_fsync = 0;  // file fsync
  int fail_close = 0;
  int fail_rename = 0;
  int fail_link = 0;
  int fail_unlink = 0;
  int fail_sync_dir = 0;
  // Writes this many bytes, then fails with fail_write (a torn write) when
  // fail_write is set; -1 writes nothing.
  long write_before_fail = -1;

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int WriteAll(int fd, std::string_view data) override;
  int Fsync(int fd) override;
  int Close(int fd) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int SyncDir(const std::string& dir) override;
};

// Replaces `path` with `data` (file mode `mode`, whatever the umask) through
// a temporary "<dir>/.<base>.tmp-<random>" beside it; a symbolic link at
// `path` is replaced, not followed. On any failure the old file is left as it
// was and the temporary is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
Status WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `path` holding `data` exactly once through an exclusive
// "<path>.part" (mode `mode`) and a hard link. An existing `path` with the
// same bytes counts as success; with other bytes it is kErrFileConflict
// ("<path>: file exists with different content") and is left alone. A leftover "<path>.part" from an earlier crash is
// an error (EEXIST) naming it, so two writers never share one.
Status WriteFileOnce(const std::string& path, std::string_view data, mode_t mode = 0600);
Status WriteFileOnce(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file. Errors: "open <path>: <strerror>", "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// fsync of a directory, so renames and links in it are durable.
Status SyncDir(const std::string& dir);

// mkdir -p: creates missing parents with `mode`; an existing directory is
// fine, an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);

// The directory part of `path` for syncing ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace base
