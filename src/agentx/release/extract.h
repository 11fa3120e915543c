// Writing a verified artifact for the unprivileged child account.
//
// ExtractVerifiedArtifactForChild creates `target` (which must not exist)
// beneath its existing parent and writes the four verified members into it:
// directories 0700 and files 0600, the child binary 0700, all owned by the
// calling process; the child account gets search on both directories and
// read+execute on the binary through POSIX access ACLs, nothing else. It
// never follows a symbolic link, never writes into a directory it did not
// create, never replaces a file, and syncs everything; on any failure the
// partial tree is deleted again. Linux only.
//
// The tree is filled under a random hidden sibling name, reached only
// through descriptors of directories checked (fstat) to be this user's own,
// and published with one rename that never replaces anything, so two
// extractions of one target cannot both succeed. The parent must be owned by
// this user or root and must not be writable by group or others unless it
// has the sticky bit: otherwise another account could swap the tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agentx/release/artifact.h"
#include "base/error.h"

namespace agentx::release {

// The system calls extraction uses; tests swap them to inject failures.
// Each returns what the system call returns, with -errno in place of -1.
class ExtractSyscalls {
 public:
  virtual ~ExtractSyscalls() = default;
  virtual int Openat2(int dirfd, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve);
  virtual int Mkdirat(int dirfd, const char* path, mode_t mode);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Fstatat(int dirfd, const char* path, struct stat* st, int flags);
  virtual int Renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags);
  virtual ssize_t Write(int fd, const char* data, size_t n);
  virtual int Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Unlinkat(int dirfd, const char* path, int flags);
};

ExtractSyscalls& RealExtractSyscalls();

base::Status ExtractVerifiedArtifactForChild(std::string_view target, uint32_t child_uid,
                                             const VerifiedArtifact& artifact,
                                             ExtractSyscalls& sys = RealExtractSyscalls());

// The 44-byte "system.posix_acl_access" value: owner rwx, the child user
// `perms`, owning group none, mask `perms`, others none.
std::string ChildAccessACL(uint32_t child_uid, uint16_t perms);

}  // namespace agentx::release
