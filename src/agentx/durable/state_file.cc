/*
 * Publishes small records so that a final name appears only once its bytes are complete, and reads
 * them back under strict checks. A read looks at the name, opens it without following a link, then
 * hands the descriptor to a shared check that judges the file actually opened; the canonical
 * readers add a comparison on top. A write fills a part file and hard-links it to the final name,
 * or compares bytes when that name already exists. After a crash, a part file can be classified
 * against its final file, while deleting it stays a separate call for the caller to decide on.
 */
#include "agentx/durable/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agentx/release/canonical_json.h"
#include "base/path.h"

namespace agentx::durable {
namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool SizeWithin(const struct stat& st, size_t max_bytes) {
  // The lower bound is tested first, so the cast sees only positive sizes. With a limit of 131072,
  // sizes 1 and 131072 pass while 0 and 131073 do not.
  return st.st_size >= 1 && static_cast<uint64_t>(st.st_size) <= max_bytes;
}

// Reads an open regular file whose stat said `size` bytes: at most
// max_bytes + 1 bytes, so a file that grew after the stat is caught.
base::Result<std::string> ReadOpen(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  // The extra byte makes growth visible: with a limit of 10, a file grown to 15 bytes yields 11,
  // which the callers see as too long or unequal.
  out.resize(max_bytes + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

// A slash would let the lookup pass through other directories, where O_NOFOLLOW does not help
// because it guards only the last element; ".." would leave the directory.
bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The common part of both readers after the descriptor is open: the open
// file must still be a regular file within the bounds.
base::Result<std::string> ReadChecked(int fd, const std::string& shown, const ReadRules& rules) {
  struct stat st;
  // Asks the descriptor, not the name, because the name may have been given to another file since
  // the caller's lstat.
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode) || !SizeWithin(st, rules.max_bytes)) {
    return base::Fail(base::NewError(std::string(rules.invalid_file)));
  }
  auto bytes = ReadOpen(fd, shown, rules.max_bytes);
  if (!bytes) return bytes;
  // The size can still change between fstat and the read: a truncated file arrives empty, a grown
  // one arrives over the limit.
  if (bytes->empty() || bytes->size() > rules.max_bytes) {
    return base::Fail(base::NewError(std::string(rules.invalid_file)));
  }
  return bytes;
}

base::Result<std::string> RequireCanonical(base::Result<std::string> bytes, const ReadRules& rules) {
  if (!bytes) return bytes;
  auto canon = release::Canonicalize(*bytes);
  // Bytes that Canonicalize rejects and bytes it would merely rewrite get the same error; a failed
  // read has already passed through unchanged.
  if (!canon || *canon != *bytes) return base::Fail(base::NewError(std::string(rules.not_canonical)));
  return bytes;
}

// Whether the regular file `path` holds exactly `want`. Not following a
// link; a FIFO or other special file is "not equal" without blocking.
base::Result<bool> HoldsExactly(const std::string& path, std::string_view want) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    if (e == ELOOP) return false;  // a symbolic link is never our record
    return base::Fail(base::PathError("open", path, e));
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  // Comparing sizes first settles most mismatches without a read and bounds the read to the length
  // of want.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != want.size()) return false;
  auto got = ReadOpen(fd.get(), path, want.size());
  if (!got) return base::Fail(got.error());
  return *got == want;
}

}  // namespace

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

base::Result<std::string> CanonicalBytes(std::string_view json, size_t max_bytes, std::string_view too_long_text) {
  auto canon = release::Canonicalize(json);
  if (!canon) return canon;
  // The limit applies to the canonical form that is returned, not to the length of the input.
  if (canon->size() > max_bytes) return base::Fail(base::NewError(std::string(too_long_text)));
  return canon;
}

base::Result<std::string> ReadRegularFile(const std::string& path, const ReadRules& rules) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode) || !SizeWithin(st, rules.max_bytes)) {
    return base::Fail(base::NewError(std::string(rules.invalid_file)));
  }
  // The lstat result may be stale by now, so the flags repeat its protection: a link fails with
  // ELOOP, and a FIFO opens at once instead of waiting for a writer.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    // Swapped for a link between the look and the open.
    if (e == ELOOP) return base::Fail(base::NewError(std::string(rules.invalid_file)));
    return base::Fail(base::PathError("open", path, e));
  }
  Fd fd(raw);
  return ReadChecked(fd.get(), path, rules);
}

base::Result<std::string> ReadCanonicalFile(const std::string& path, const ReadRules& rules) {
  return RequireCanonical(ReadRegularFile(path, rules), rules);
}

base::Result<std::string> ReadRegularFileAt(int dir_fd, const std::string& name, const ReadRules& rules) {
  if (!ValidName(name)) return base::Fail(base::NewError(std::string(rules.invalid_file)));
  struct stat st;
  // This is lstat relative to the open directory, so renaming that directory's path meanwhile does
  // not change which file is meant.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", name, errno));
  }
  if (!S_ISREG(st.st_mode) || !SizeWithin(st, rules.max_bytes)) {
    return base::Fail(base::NewError(std::string(rules.invalid_file)));
  }
  int raw;
  do {
    raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    int e = errno;
    if (e == ELOOP) return base::Fail(base::NewError(std::string(rules.invalid_file)));
    return base::Fail(base::PathError("open", name, e));
  }
  Fd fd(raw);
  return ReadChecked(fd.get(), name, rules);
}

base::Result<std::string> ReadCanonicalFileAt(int dir_fd, const std::string& name, const ReadRules& rules) {
  return RequireCanonical(ReadRegularFileAt(dir_fd, name, rules), rules);
}

base::Status WriteOnce(const std::string& path, std::string_view bytes, const base::Error& conflict,
                       base::FileSystem& fs) {
  // 1. An existing record: identical bytes are success, anything else a
  // conflict. Only a missing file lets the write go on.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    auto same = HoldsExactly(path, bytes);
    if (!same) return base::Fail(same.error());
    if (*same) return base::Ok();
    return base::Fail(conflict);
  }
  if (errno != ENOENT) return base::Fail(base::PathError("lstat", path, errno));

  // 2. The exclusive part file.
  const std::string part = path + std::string(kPartSuffix);
  int fd = -1;
  // O_EXCL fails on a part file that already exists. That return comes before the cleanup helper
  // is defined, so a part file this call did not create is not unlinked.
  if (int e = fs.Open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd)) {
    return base::Fail(base::PathError("open", part, e));
  }
  // close_fd is true only while the descriptor is still open. Once Close has been called, even
  // with an error, the number may belong to another file and must not be closed again.
  auto fail = [&](base::Error err, bool close_fd) -> base::Status {
    if (close_fd) fs.Close(fd);
    fs.Unlink(part);  // best effort: the first error is what counts
    return base::Fail(std::move(err));
  };
  // 3. Fill, flush, close.
  if (::fchmod(fd, 0600) != 0) return fail(base::PathError("chmod", part, errno), true);
  if (int e = fs.WriteAll(fd, bytes)) return fail(base::PathError("write", part, e), true);
  // The bytes must be on disk before the link, or a crash could leave the final name on a file
  // with missing content.
  if (int e = fs.Fsync(fd)) return fail(base::PathError("sync", part, e), true);
  if (int e = fs.Close(fd)) return fail(base::PathError("close", part, e), false);
  // 4. Publish under the final name; the link refuses an existing name.
  int e;
  // A rename here would silently replace a record that appeared after the lstat above; a link
  // reports EEXIST instead.
  do {
    e = fs.Link(part, path);
  } while (e == EINTR);
  if (e != 0) return fail(base::LinkError("link", part, path, e), false);
  // 5. The part name goes. 6. The directory entry is made durable.
  if (int u = fs.Unlink(part)) return base::Fail(base::PathError("remove", part, u));
  // Both names live in the same directory, so one sync after the unlink covers the added name and
  // the removed one.
  return SyncDirectory(base::DirOf(path), fs);
}

// Syncing a file does not by itself make its directory entry durable, hence this separate step.
base::Status SyncDirectory(const std::string& dir, base::FileSystem& fs) {
  if (int e = fs.SyncDir(dir)) return base::Fail(base::PathError("sync", dir, e));
  return base::Ok();
}

base::Status EnsureDirectory(const std::string& path, mode_t mode, std::string_view unsafe_text) {
  if (auto st = base::MkdirAll(path, 0700); !st) {
    // An existing non-directory (or a link to one) is unsafe, not an
    // ordinary creation failure.
    if (base::ErrnoOf(st.error()) != ENOTDIR) return st;
  }
  struct stat st;
  // Decides what the ENOTDIR let through above meant: if path itself is not a directory, the type
  // check refuses it; if a parent is not one, lstat fails and that error is returned.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::NewError(std::string(unsafe_text)));
  // Runs for an existing directory too, so the mode is exact whichever way the directory came
  // about.
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

base::Status EnsureInstanceRoot(const std::string& path, std::string_view unsafe_text,
                                std::string_view protect_context) {
  if (auto st = base::MkdirAll(path, 0700); !st) {
    if (base::ErrnoOf(st.error()) != ENOTDIR) return st;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::NewError(std::string(unsafe_text)));
  // Mode 0750 gives 0040 under the mask and is reset to 0700; 0710 gives 0 and stays. Owner bits
  // are not examined.
  if ((st.st_mode & 0067) != 0) {
    if (::chmod(path.c_str(), 0700) != 0) {
      return base::Fail(base::Wrap(base::PathError("chmod", path, errno), protect_context));
    }
  }
  return base::Ok();
}

bool IsPartName(std::string_view name, std::string* final_name) {
  // The length test refuses a bare ".part", which would leave an empty final name. "a.part" yields
  // "a"; on false, *final_name is left untouched.
  if (name.size() <= kPartSuffix.size() || !name.ends_with(kPartSuffix)) return false;
  if (final_name) *final_name = std::string(name.substr(0, name.size() - kPartSuffix.size()));
  return true;
}

base::Result<PartState> InspectPart(const std::string& dir, std::string_view part_name, size_t max_bytes) {
  std::string final_name;
  if (!IsPartName(part_name, &final_name)) return PartState::kDiffers;
  const std::string part = base::Join({dir, part_name});
  const std::string final_path = base::Join({dir, final_name});
  struct stat pst;
  if (::lstat(part.c_str(), &pst) != 0) return base::Fail(base::PathError("lstat", part, errno));
  if (!S_ISREG(pst.st_mode)) return PartState::kUnsafe;
  struct stat fst;
  if (::lstat(final_path.c_str(), &fst) != 0) {
    // Returned before any size check, so an empty or oversized part file without a final file is
    // also an orphan.
    if (errno == ENOENT) return PartState::kOrphan;
    return base::Fail(base::PathError("lstat", final_path, errno));
  }
  // Two files of equal size above max_bytes count as differing without being read, even if their
  // bytes match.
  if (!S_ISREG(fst.st_mode) || fst.st_size != pst.st_size || static_cast<uint64_t>(pst.st_size) > max_bytes) {
    return PartState::kDiffers;
  }
  ReadRules rules;
  rules.max_bytes = max_bytes;
  // The reader refuses size 0, so a pair of empty files takes the error branch too and is sorted
  // out there.
  auto part_bytes = ReadRegularFile(part, rules);
  if (!part_bytes) {
    if (pst.st_size == 0) {
      // Two empty files: a crash after the link of an empty write cannot
      // happen (records are never empty), so this is not our leftover.
      return PartState::kDiffers;
    }
    return base::Fail(part_bytes.error());
  }
  // Equality is judged by content, not by inode, so a separate copy with the same bytes is also a
  // duplicate.
  auto same = HoldsExactly(final_path, *part_bytes);
  if (!same) return base::Fail(same.error());
  return *same ? PartState::kDuplicate : PartState::kDiffers;
}

base::Result<bool> RemoveRegularFile(const std::string& dir, std::string_view name, base::FileSystem& fs) {
  const std::string path = base::Join({dir, name});
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::PathError("lstat", path, errno));
  }
  // Needed because unlink itself would remove a link or a FIFO without complaint.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("remove {}: not a regular file", path));
  if (int e = fs.Unlink(path)) {
    // The file vanished between the lstat and the unlink; this call removed nothing, so the answer
    // is the same as for an absent file.
    if (e == ENOENT) return false;
    return base::Fail(base::PathError("remove", path, e));
  }
  return true;
}

}  // namespace agentx::durable
