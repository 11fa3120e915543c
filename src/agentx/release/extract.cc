/*
 * Writes the verified members into a directory tree that appears at the target name in one step.
 * Run opens the parent, makes a randomly named directory beside the target, fills and syncs it
 * through descriptors, renames it into place and checks that the name leads to the same directory.
 * What has been made so far is recorded in the Extraction object, and the destructor removes those
 * names again unless done_ was set at the end. The calls that touch the tree go through
 * ExtractSyscalls, which reports errors as negative errno values.
 */
#include "agentx/release/extract.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/path.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

// RESOLVE_BENEATH refuses absolute paths and any .. that climbs above the starting directory;
// RESOLVE_NO_SYMLINKS refuses a link in any component, not just the last.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
constexpr uint16_t kChildBinaryPerms = 5;  // read, execute
constexpr uint16_t kChildDirPerms = 1;     // search

Error SysError(int err) { return Error::WithPayload(base::ErrnoText(err), base::SysErrno{err}); }

Error WrapSys(std::string_view context, int err) { return base::Wrap(SysError(err), context); }

// Owns the descriptors and the names created so far; undoes them unless
// the extraction completes.
class Extraction {
 public:
  explicit Extraction(ExtractSyscalls& sys) : sys_(sys) {}
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;
  // Names go first, because removing them needs the directory descriptors that the loop then
  // closes. file_fd_ is still open here only when writing a member stopped midway.
  ~Extraction() {
    if (!done_) RemoveCreated();
    for (int fd : {file_fd_, payload_fd_, target_fd_, parent_fd_, root_fd_}) {
      if (fd >= 0) sys_.Close(fd);
    }
  }

  base::Status Run(std::string_view target, uint32_t uid, const VerifiedArtifact& artifact);

 private:
  base::Status WriteAll(int fd, std::string_view data);
  base::Status SetACL(int fd, uint32_t uid, uint16_t perms);
  base::Status WriteMember(const std::string& name, const std::string& data, uint32_t uid, bool is_child);
  base::Status CheckOwnDirectory(int fd);
  base::Status CheckPublished();
  void RemoveCreated();

  ExtractSyscalls& sys_;
  int root_fd_ = -1, parent_fd_ = -1, target_fd_ = -1, payload_fd_ = -1, file_fd_ = -1;
  std::string target_name_, work_name_;
  bool work_created_ = false, published_ = false, payload_created_ = false, done_ = false;
  std::vector<std::pair<int, std::string>> files_;  // (directory fd, name) of each file created
};

// Works from the leaves up, since a directory can only be removed once it is empty. Results are
// ignored: the caller already has an error to report, and one failed removal does not stop the
// others.
void Extraction::RemoveCreated() {
  for (const auto& [dir, name] : files_) sys_.Unlinkat(dir, name.c_str(), 0);
  if (payload_created_ && target_fd_ >= 0) sys_.Unlinkat(target_fd_, "payload", AT_REMOVEDIR);
  // Removing a directory by name only succeeds when it is empty, so a
  // directory that someone else put at the name is never emptied here.
  if (work_created_) sys_.Unlinkat(parent_fd_, work_name_.c_str(), AT_REMOVEDIR);
  if (published_) sys_.Unlinkat(parent_fd_, target_name_.c_str(), AT_REMOVEDIR);
}

// Write may take less than it was offered: with 10 bytes left and a result of 4, the next turn
// starts at the fifth byte. A zero result is an error because the loop could otherwise go on
// forever.
base::Status Extraction::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sys_.Write(fd, data.data(), std::min<size_t>(data.size(), size_t{1} << 30));
    if (n == -EINTR) continue;
    if (n < 0) return Fail(SysError(static_cast<int>(-n)));
    if (n == 0) return Fail(Error("zero-byte Linux write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status Extraction::SetACL(int fd, uint32_t uid, uint16_t perms) {
  std::string acl = ChildAccessACL(uid, perms);
  int rc = sys_.Fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0);
  if (rc < 0) return Fail(WrapSys("set extracted child ACL", -rc));
  return {};
}

base::Status Extraction::WriteMember(const std::string& name, const std::string& data, uint32_t uid, bool is_child) {
  constexpr std::string_view kPayloadPrefix = "payload/";
  int dir = target_fd_;
  std::string rel = name;
  // "payload/kvel-agent" becomes "kvel-agent" relative to payload_fd_; a name without the prefix
  // goes directly into target_fd_.
  if (name.starts_with(kPayloadPrefix)) {
    dir = payload_fd_;
    rel = name.substr(kPayloadPrefix.size());
  }
  const mode_t mode = is_child ? 0700 : 0600;
  int fd = sys_.Openat2(dir, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode, kBeneath);
  if (fd < 0) return Fail(SysError(-fd));
  file_fd_ = fd;
  // Recorded as soon as the file exists, so that a failure in the steps below still removes it.
  files_.emplace_back(dir, rel);
  // The umask may have cut the mode given at creation. This must precede SetACL: on a file with an
  // access ACL, chmod rewrites the mask entry, and mode 0700 would set it to zero and shut the
  // child out.
  if (int rc = sys_.Fchmod(fd, mode); rc < 0) return Fail(WrapSys("set extracted mode", -rc));
  if (auto st = WriteAll(fd, data); !st) return st;
  if (is_child) {
    if (auto st = SetACL(fd, uid, kChildBinaryPerms); !st) return st;
  }
  if (int rc = sys_.Fsync(fd); rc < 0) return Fail(SysError(-rc));
  // Cleared before Close so that the destructor cannot close the same number a second time, even
  // when Close reports an error.
  file_fd_ = -1;
  if (int rc = sys_.Close(fd); rc < 0) return Fail(SysError(-rc));
  return {};
}

// A private name for the directory being filled: hidden, derived from the
// target and random, so nobody can prepare it in advance.
base::Result<std::string> PrivateName(std::string_view target) {
  unsigned char rnd[12];
  size_t got = 0;
  while (got < sizeof rnd) {
    ssize_t n = getrandom(rnd + got, sizeof rnd - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".";
  // Cutting the target to 160 bytes keeps the whole name at 1 + 160 + 9 + 24 = 194 bytes or less,
  // below the usual limit of 255 for one name.
  name.append(target.substr(0, 160));
  name += ".staging-";
  for (unsigned char b : rnd) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

// Only the extracting user (or root) may be able to rename entries of the
// parent: a parent that another account can write without the sticky bit,
// or that another account owns, would let it swap the tree before or after
// it is published.
base::Status CheckParent(ExtractSyscalls& sys, int parent_fd) {
  struct stat st {};
  if (int rc = sys.Fstat(parent_fd, &st); rc < 0) return Fail(WrapSys("open safe staging parent", -rc));
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Fail(Error("unsafe staging parent: owned by another user"));
  }
  // Mode 01777 passes because of the sticky bit, 0755 because only the owner can write; 0770 fails
  // on the group bit alone.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Fail(Error("unsafe staging parent: writable by group or others without the sticky bit"));
  }
  return {};
}

base::Status Extraction::Run(std::string_view target, uint32_t uid, const VerifiedArtifact& artifact) {
  std::string abs(target);
  if (!base::IsAbs(abs)) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return Fail(SysError(errno));
    abs = base::Join({cwd, abs});
  }
  abs = base::Clean(abs);
  std::string parent = base::Dir(abs);
  target_name_ = base::Base(abs);
  if (abs == "/") return Fail(WrapSys("create staging", EEXIST));

  root_fd_ = sys_.Openat2(AT_FDCWD, "/", O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (root_fd_ < 0) return Fail(SysError(-root_fd_));
  // The parent is looked up from the root descriptor, so its path loses the leading slash:
  // /srv/apps becomes srv/apps, and / itself becomes a dot.
  std::string rel_parent = parent == "/" ? "." : parent.substr(1);
  parent_fd_ = sys_.Openat2(root_fd_, rel_parent.c_str(), O_DIRECTORY | O_CLOEXEC, 0, kBeneath | RESOLVE_NO_MAGICLINKS);
  if (parent_fd_ < 0) return Fail(WrapSys("open safe staging parent", -parent_fd_));
  if (auto st = CheckParent(sys_, parent_fd_); !st) return st;
  {
    struct stat st {};
    // Gives an early answer only; RENAME_NOREPLACE is what keeps a target that appears later from
    // being replaced. Not following links makes a dangling link count as existing.
    int rc = sys_.Fstatat(parent_fd_, target_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc == 0) return Fail(WrapSys("create staging", EEXIST));
    if (rc != -ENOENT) return Fail(WrapSys("create staging", -rc));
  }

  // The tree is built under a private name and published whole at the end.
  // Everything inside is reached through descriptors of directories this
  // process made and checked, never again by name.
  auto private_name = PrivateName(target_name_);
  if (!private_name) return Fail(private_name.error());
  work_name_ = std::move(*private_name);
  if (int rc = sys_.Mkdirat(parent_fd_, work_name_.c_str(), 0700); rc < 0) {
    return Fail(WrapSys("create staging", -rc));
  }
  work_created_ = true;
  target_fd_ = sys_.Openat2(parent_fd_, work_name_.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, kBeneath);
  if (target_fd_ < 0) return Fail(WrapSys("create staging", -target_fd_));
  // Another process may have put its own directory at the name between mkdir and open, so
  // ownership and mode are checked before anything is written.
  if (auto st = CheckOwnDirectory(target_fd_); !st) return st;
  // The mode given to mkdir passes through the umask; set it outright.
  if (int rc = sys_.Fchmod(target_fd_, 0700); rc < 0) return Fail(WrapSys("set extracted mode", -rc));

  if (int rc = sys_.Mkdirat(target_fd_, "payload", 0700); rc < 0) return Fail(SysError(-rc));
  payload_created_ = true;
  payload_fd_ = sys_.Openat2(target_fd_, "payload", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, kBeneath);
  if (payload_fd_ < 0) return Fail(SysError(-payload_fd_));
  if (auto st = CheckOwnDirectory(payload_fd_); !st) return st;
  if (int rc = sys_.Fchmod(payload_fd_, 0700); rc < 0) return Fail(WrapSys("set extracted mode", -rc));

  // files() is ordered by name bytes.
  for (const auto& [name, data] : artifact.files()) {
    if (auto st = WriteMember(name, data, uid, name == artifact.descriptor.child.path); !st) return st;
  }
  // The child gets search permission only now, after the members are complete, and on the inner
  // directory first.
  if (auto st = SetACL(payload_fd_, uid, kChildDirPerms); !st) return st;
  if (auto st = SetACL(target_fd_, uid, kChildDirPerms); !st) return st;
  for (int fd : {payload_fd_, target_fd_}) {
    if (int rc = sys_.Fsync(fd); rc < 0) return Fail(SysError(-rc));
  }

  if (int rc = sys_.Renameat2(parent_fd_, work_name_.c_str(), parent_fd_, target_name_.c_str(), RENAME_NOREPLACE);
      rc < 0) {
    return Fail(WrapSys("create staging", -rc));
  }
  // The directory now carries the target name, so cleanup has to remove that one instead of the
  // private name.
  work_created_ = false;
  published_ = true;
  // The published name must be the directory filled here.
  if (auto st = CheckPublished(); !st) return st;
  // Makes the new name itself durable; the two syncs before the rename covered only the contents
  // of the directories.
  if (int rc = sys_.Fsync(parent_fd_); rc < 0) return Fail(SysError(-rc));
  done_ = true;
  return {};
}

base::Status Extraction::CheckOwnDirectory(int fd) {
  struct stat st {};
  if (int rc = sys_.Fstat(fd, &st); rc < 0) return Fail(SysError(-rc));
  // 07077 covers the group, other, set-id and sticky bits. The owner bits are left out, since an
  // unusual umask can clear some of them and Run sets the mode afterwards.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07077) != 0) {
    return Fail(Error("staging directory was replaced while it was created"));
  }
  return {};
}

base::Status Extraction::CheckPublished() {
  struct stat mine {
  }, named{};
  if (int rc = sys_.Fstat(target_fd_, &mine); rc < 0) return Fail(SysError(-rc));
  int rc = sys_.Fstatat(parent_fd_, target_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW);
  // Device and inode together identify a directory, so a different one at the name shows up here.
  // The members are still unlinked through the descriptors, wherever the filled directory was
  // moved.
  if (rc < 0 || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    published_ = false;  // what stands at the name is not ours to remove
    return Fail(Error("staging directory was replaced while it was published"));
  }
  return {};
}

}  // namespace

int ExtractSyscalls::Openat2(int dirfd, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : static_cast<int>(fd);
}
int ExtractSyscalls::Mkdirat(int dirfd, const char* path, mode_t mode) {
  return mkdirat(dirfd, path, mode) < 0 ? -errno : 0;
}
int ExtractSyscalls::Fchmod(int fd, mode_t mode) { return fchmod(fd, mode) < 0 ? -errno : 0; }
int ExtractSyscalls::Fstat(int fd, struct stat* st) { return fstat(fd, st) < 0 ? -errno : 0; }
int ExtractSyscalls::Fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return fstatat(dirfd, path, st, flags) < 0 ? -errno : 0;
}
int ExtractSyscalls::Renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                               unsigned int flags) {
  return renameat2(olddirfd, oldpath, newdirfd, newpath, flags) < 0 ? -errno : 0;
}
ssize_t ExtractSyscalls::Write(int fd, const char* data, size_t n) {
  ssize_t w = write(fd, data, n);
  return w < 0 ? -errno : w;
}
int ExtractSyscalls::Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return fsetxattr(fd, name, value, size, flags) < 0 ? -errno : 0;
}
int ExtractSyscalls::Fsync(int fd) { return fsync(fd) < 0 ? -errno : 0; }
int ExtractSyscalls::Close(int fd) { return close(fd) < 0 ? -errno : 0; }
int ExtractSyscalls::Unlinkat(int dirfd, const char* path, int flags) {
  return unlinkat(dirfd, path, flags) < 0 ? -errno : 0;
}

ExtractSyscalls& RealExtractSyscalls() {
  static ExtractSyscalls real;
  return real;
}

std::string ChildAccessACL(uint32_t child_uid, uint16_t perms) {
  std::string v;
  auto put16 = [&](uint32_t x) {
    v.push_back(static_cast<char>(x & 0xFF));
    v.push_back(static_cast<char>((x >> 8) & 0xFF));
  };
  auto put32 = [&](uint32_t x) {
    put16(x & 0xFFFF);
    put16(x >> 16);
  };
  auto entry = [&](uint16_t tag, uint16_t p, uint32_t id) {
    put16(tag);
    put16(p);
    put32(id);
  };
  // A four-byte version and five entries of eight bytes make 44. Numbers are little-endian, so
  // user 1001 (0x3E9) is stored as E9 03 00 00; 0xFFFFFFFF fills the id of entries that name
  // nobody. The entries must stay in this order for the kernel to accept them. The child's
  // effective rights are its entry masked by the 0x10 entry, so both carry perms.
  put32(2);
  entry(0x01, 7, 0xFFFFFFFF);
  entry(0x02, perms, child_uid);
  entry(0x04, 0, 0xFFFFFFFF);
  entry(0x10, perms, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  return v;
}

base::Status ExtractVerifiedArtifactForChild(std::string_view target, uint32_t child_uid,
                                             const VerifiedArtifact& artifact, ExtractSyscalls& sys) {
  if (artifact.files().size() != 4) return Fail(Error("artifact is not fully verified"));
  if (child_uid == 0) return Fail(Error("child UID must be positive"));
  // The destructor has finished its cleanup by the time the caller sees the result.
  Extraction x(sys);
  return x.Run(target, child_uid, artifact);
}

}  // namespace agentx::release
