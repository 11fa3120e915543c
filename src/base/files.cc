/*
 * Writes files so that their final name appears only on complete data, and also reads files and
 * makes directories. Both writers fill a temporary file, sync and close it, give it the final name
 * by rename or link, and then sync the directory so that the name itself lasts. FileSystem methods
 * return 0 or an errno value, which the outer functions turn into an Error naming the operation
 * and path, with the code as payload.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/replace_file.h"

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "";
  // Lower-cases a leading capital: "No such file or directory" becomes "no such file or
  // directory". A second capital marks an abbreviation, and the text is then left alone.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = char(out[0] - 'A' + 'a');
  }
  return out;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(err)), SysErrno{err});
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error::WithPayload(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(err)), SysErrno{err});
}

int ErrnoOf(const Error& e) {
  const SysErrno* p = e.As<SysErrno>();
  return p ? p->code : 0;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

class RealFS : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    int r;
    do {
      r = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }
  int WriteAll(int fd, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // No progress and no error would loop forever, so it counts as an I/O error.
      if (n == 0) return EIO;
      data.remove_prefix(size_t(n));
    }
    return 0;
  }
  int Fsync(int fd) override {
    int r;
    do {
      r = ::fsync(fd);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
  }
  int Close(int fd) override {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return ::close(fd) < 0 && errno != EINTR ? errno : 0;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) < 0 ? errno : 0;
  }
  int Link(const std::string& from, const std::string& to) override {
    int r;
    do {
      r = ::link(from.c_str(), to.c_str());
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()) < 0 ? errno : 0; }
  int SyncDir(const std::string& dir) override {
    int fd = -1;
    // A directory opened read-only can still be synced. The result is that of the sync; the close
    // result is dropped.
    if (int e = Open(dir, O_RDONLY | O_DIRECTORY, 0, &fd)) return e;
    int e = Fsync(fd);
    Close(fd);
    return e;
  }
};

// Null stands for the real file system. The pointer is not owned, so an object set here must
// outlive its use.
std::atomic<FileSystem*> g_default_fs{nullptr};

// Closes and removes a temporary file unless released.
class TempFile {
 public:
  TempFile(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) fs_.Close(fd_);
    if (!keep_) fs_.Unlink(path_);
  }
  int& fd() { return fd_; }
  // Closes now; the descriptor is gone whatever the result.
  int Close() {
    // Forgetting the number first keeps the destructor from closing it again, when another thread
    // may already have been given the same number.
    int fd = fd_;
    fd_ = -1;
    return fs_.Close(fd);
  }
  void Keep() { keep_ = true; }

 private:
  FileSystem& fs_;
  std::string path_;
  int fd_ = -1;
  bool keep_ = false;
};

// Creates `tmp` (flags), writes `data`, syncs and closes it. On failure the
// caller's TempFile removes it.
Status WriteSynced(FileSystem& fs, TempFile& tf, const std::string& tmp, std::string_view data) {
  // Syncing before the caller gives the file its final name keeps a crash from leaving that name
  // on data not yet on disk. Close is called here, not left to the destructor, because its error
  // would be lost there.
  if (int e = fs.WriteAll(tf.fd(), data)) return Fail(PathError("write", tmp, e));
  if (int e = fs.Fsync(tf.fd())) return Fail(PathError("sync", tmp, e));
  if (int e = tf.Close()) return Fail(PathError("close", tmp, e));
  return Ok();
}

}  // namespace

FileSystem& RealFileSystem() {
  static RealFS fs;
  return fs;
}

FileSystem& DefaultFileSystem() {
  // The acquire load pairs with the release store in SetDefaultFileSystem, so a thread that sees
  // the pointer also sees the object set up before it was stored.
  FileSystem* fs = g_default_fs.load(std::memory_order_acquire);
  return fs ? *fs : RealFileSystem();
}

void SetDefaultFileSystem(FileSystem* fs) { g_default_fs.store(fs, std::memory_order_release); }

int FaultyFileSystem::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  if (fail_open) return fail_open;
  return RealFileSystem().Open(path, flags, mode, fd);
}
int FaultyFileSystem::WriteAll(int fd, std::string_view data) {
  if (fail_write) {
    if (write_before_fail > 0) {
      // Leaves a partial file, as a full disk might: with write_before_fail = 4 and ten bytes of
      // data, four are written before the error is returned.
      RealFileSystem().WriteAll(fd, data.substr(0, std::min<size_t>(data.size(), size_t(write_before_fail))));
    }
    return fail_write;
  }
  return RealFileSystem().WriteAll(fd, data);
}
int FaultyFileSystem::Fsync(int fd) {
  if (fail_fsync) return fail_fsync;
  return RealFileSystem().Fsync(fd);
}
int FaultyFileSystem::Close(int fd) {
  // The descriptor is released even when the close is reported failed.
  int e = RealFileSystem().Close(fd);
  return fail_close ? fail_close : e;
}
int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (fail_rename) return fail_rename;
  return RealFileSystem().Rename(from, to);
}
int FaultyFileSystem::Link(const std::string& from, const std::string& to) {
  if (fail_link) return fail_link;
  return RealFileSystem().Link(from, to);
}
int FaultyFileSystem::Unlink(const std::string& path) {
  if (fail_unlink) return fail_unlink;
  return RealFileSystem().Unlink(path);
}
int FaultyFileSystem::SyncDir(const std::string& dir) {
  if (fail_sync_dir) return fail_sync_dir;
  return RealFileSystem().SyncDir(dir);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(DefaultFileSystem(), path, data, mode);
}

Status WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode) {
  // A new file under a random name, created exclusively and never through a
  // link: whatever someone planted in the directory is neither truncated nor
  // written through.
  auto tmp_name = TempSiblingName(path);
  if (!tmp_name) return Fail(tmp_name.error());
  const std::string& tmp = *tmp_name;
  {
    int fd = -1;
    // At most the owner's read and write bits are set at creation, so other users cannot open the
    // file before fchmod: 0644 starts as 0600.
    if (int e = fs.Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600, &fd)) {
      return Fail(PathError("open", tmp, e));
    }
    // Set up only after the open succeeded, so that a name already taken by another file is not
    // unlinked.
    TempFile tf(fs, tmp);
    tf.fd() = fd;
    // Set the mode explicitly: the umask must neither widen nor narrow what
    // the caller asked for.
    if (::fchmod(fd, mode) < 0) return Fail(PathError("chmod", tmp, errno));
    if (auto st = WriteSynced(fs, tf, tmp, data); !st) return st;
    // Rename replaces path in one step; a failure up to here leaves the old file as it was.
    if (int e = fs.Rename(tmp, path)) return Fail(LinkError("rename", tmp, path, e));
    tf.Keep();  // renamed: nothing left to remove
  }
  const std::string dir = DirOf(path);
  if (int e = fs.SyncDir(dir)) return Fail(PathError("sync", dir, e));
  return Ok();
}

Status WriteFileOnce(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileOnce(DefaultFileSystem(), path, data, mode);
}

Status WriteFileOnce(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode) {
  auto existing = ReadFile(path);
  if (existing) {
    // Repeating a write with the same content succeeds without touching the file; different
    // content is a conflict that Is can detect.
    if (*existing == data) return Ok();
    return Fail(Error::WithCause(fmt::format("{}: {}", path, kErrFileConflict.Message()), kErrFileConflict));
  }
  // Only a missing file may be created; any other read error leaves the content unknown.
  if (ErrnoOf(existing.error()) != ENOENT) return Fail(existing.error());

  const std::string part = path + ".part";
  int fd = -1;
  // The part name is fixed, so O_EXCL lets one writer at a time through and gives the others
  // EEXIST.
  if (int e = fs.Open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, &fd)) {
    return Fail(PathError("open", part, e));
  }
  {
    TempFile tf(fs, part);
    tf.fd() = fd;
    if (::fchmod(fd, mode) < 0) return Fail(PathError("chmod", part, errno));
    if (auto st = WriteSynced(fs, tf, part, data); !st) return st;
    // Unlike rename, link fails with EEXIST when path exists, so a file made since the check above
    // is not overwritten.
    if (int e = fs.Link(part, path)) return Fail(LinkError("link", part, path, e));
    // The final name now holds the data; the part name goes either way.
    tf.Keep();
    // Removed explicitly after Keep, so that a failure is reported; the destructor would drop it.
    if (int e = fs.Unlink(part)) return Fail(PathError("remove", part, e));
  }
  const std::string dir = DirOf(path);
  if (int e = fs.SyncDir(dir)) return Fail(PathError("sync", dir, e));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = -1;
  if (int e = RealFileSystem().Open(path, O_RDONLY, 0, &fd)) return Fail(PathError("open", path, e));
  std::string out;
  struct stat st;
  // The size is only a hint that saves reallocations; the loop reads to the end even if the file
  // grows or reports size 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status SyncDir(const std::string& dir) {
  if (int e = RealFileSystem().SyncDir(dir)) return Fail(PathError("sync", dir, e));
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parents first, from the longest existing prefix down.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a/b/" the trailing slash is passed over, so the parent is "a"; a lone name or a path
  // directly under the root has no parent to create.
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) < 0) {
    int e = errno;
    // Lost a race with another creator, which is fine when it made a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, e));
  }
  return Ok();
}

}  // namespace base
