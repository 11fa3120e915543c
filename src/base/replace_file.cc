/*
 * Puts new content under a name by filling a random sibling file and renaming it into place.
 * Owner, mode, data and sync are all applied through the open descriptor, in that order, and the
 * name changes hands only after a successful close. Up to that close, errors leave through one
 * lambda that closes and unlinks; afterwards the descriptor is gone, so the later steps unlink by
 * themselves.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/path.h"

namespace base {
namespace {

// Loops because getrandom may be interrupted or return fewer bytes than asked. Each byte becomes
// two digits, high half first, so 0xaf gives "af".
Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Returns 0 or an errno value. A short write moves the view forward and the loop sends the rest.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<std::string> TempSiblingName(const std::string& path) {
  auto suffix = RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  return Join({DirOf(path), "." + Base(path) + ".tmp-" + *suffix});
}

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  struct stat old {};
  bool keep = false;
  // lstat reports a link itself, not its target. For a link keep stays false, so new_mode applies.
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISREG(old.st_mode)) {
      keep = options.keep_existing;
    } else if (!S_ISLNK(old.st_mode)) {
      return Fail(PathError("replace", path, S_ISDIR(old.st_mode) ? EISDIR : EINVAL));
    }
  } else if (errno != ENOENT) {
    return Fail(PathError("lstat", path, errno));
  }

  const std::string dir = DirOf(path);
  auto tmp_name = TempSiblingName(path);
  if (!tmp_name) return Fail(tmp_name.error());
  const std::string& tmp = *tmp_name;
  // O_EXCL makes a name that already exists an error instead of opening it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, err));
  };

  // Owner and mode are settled while the file is still private (0600) and
  // before any data is in it.
  mode_t mode = options.new_mode & 07777;
  if (keep) {
    mode = old.st_mode & options.keep_mask & 0777;
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      if (errno != EPERM) return fail("chown", errno);
      // An old mode of 0644 masked by 0770 gives 0640; if the owner cannot be kept, it becomes
      // 0600.
      mode &= 0700;
    }
  }
  // fchmod ignores the umask, and it follows fchown so that group bits open the file only to the
  // final group.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd, data)) return fail("write", err);
  // Synced before the rename, so that a crash cannot leave the name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  return SyncDir(dir);
}

}  // namespace base
