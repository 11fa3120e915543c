/*
 * Gives an unprivileged child account just enough access to run from a root-owned installation, by
 * adding ACL entries for its uid instead of loosening modes for everyone. One path validates and
 * opens the payload tree, then proves it by running the program as that account; another builds
 * the runtime directories, and a third opens the legacy configuration, TLS and state files. Each
 * grant ends in SetLinuxNativeACL, which runs setfacl through RunProgram. Checks come before the
 * grants they protect, and the first failure stops the sequence.
 */
#include "agentx/installer/hardening.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agentx/installer/exec.h"
#include "agentx/installer/local_errors.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::installer {
namespace {

// Uses the numeric uid, so no account name has to resolve: uid 990 with "--x" gives "u:990:--x".
std::string UserEntry(const NativePlatformConfig& cfg, const char* perms) {
  return "u:" + std::to_string(cfg.child_uid) + ":" + perms;
}

base::Status Grant(const std::string& path, const NativePlatformConfig& cfg, const char* perms) {
  return SetLinuxNativeACL(path, UserEntry(cfg, perms));
}

// lstat makes a symbolic link fail the directory test. The mask 022 picks the write bits of group
// and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and fails.
base::Status CheckRootDirectory(const std::string& path, const char* unsafe, const char* not_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) {
    return base::Fail(Plain(unsafe));
  }
  if (st.st_uid != 0) return base::Fail(Plain(not_root));
  return base::Ok();
}

}  // namespace

base::Status SetLinuxNativeACL(const std::string& path, const std::string& entry) {
  if (LookPath("setfacl").empty()) return base::Fail(Plain("setfacl is required for child access binding"));
  ExecRequest req;
  req.program = "setfacl";
  // With -m the entry replaces an earlier one for the same user, leaves other users' entries alone
  // and recalculates the ACL mask. Repeating a grant is therefore harmless, but a later, narrower
  // grant takes rights away.
  req.args = {"-m", entry, path};
  req.stdin_null = true;
  req.combine_output = true;
  // A failed result carries no output, so setfacl's own message, which it prints on standard
  // error, is fetched through this pointer for the error text.
  std::string output;
  auto r = RunProgram(req, &output);
  if (!r) {
    return base::Fail(base::Error::WithCause(
        fmt::format("set Linux child ACL: {} ({})", r.error().Message(), base::TrimSpace(output)), r.error()));
  }
  return base::Ok();
}

// Ties the paths to one fixed layout before anything is changed. For an instance root R, candidate
// R/versions/1.4 with program R/versions/1.4/payload/kvel-agent passes. R/versions/a/b fails
// because its parent is R/versions/a, and R/versions/../x fails because it is cleaned to R/x
// first.
base::Status ValidateNativeChildPayloadBoundary(const std::string& candidate_root, const std::string& child_program,
                                                const NativePlatformConfig& cfg) {
  auto root = NativeInstanceRoot(cfg.base_root, cfg.agent_id);
  if (!root || !SameNativePath(*root, cfg.adapter.instance_root)) {
    return base::Fail(Plain("Linux child payload instance boundary mismatch"));
  }
  const std::string candidate = base::Clean(candidate_root);
  if (base::Dir(candidate) != base::Join({*root, "versions"}) ||
      base::Clean(child_program) != base::Join({candidate, "payload", "kvel-agent"})) {
    return base::Fail(Plain("Linux child payload path escaped instance boundary"));
  }
  const std::string base_root = base::Clean(cfg.base_root);
  const std::string shared = base::Dir(base_root);
  // PrepareNativeChildPayload adds an ACL entry to this parent, so it must not be the file system
  // root. A base root of "/opt" is refused for that reason; "/opt/kvel" gives "/opt".
  if (shared == "/" || shared == base_root) return base::Fail(Plain("Linux child shared parent boundary is unsafe"));
  return base::Ok();
}

// Walks down from the root because lstat examines only the last component and follows links in the
// ones before it. For "/opt/kvel" it tests "/", then "/opt" (pos 1, next 4), then "/opt/kvel" (pos
// 5, next 9), and stops as pos 10 is past the size.
base::Status ValidateNativeDirectoryTree(const std::string& path) {
  const std::string clean = base::Clean(path);
  if (clean.empty() || clean[0] != '/') return base::Fail(Plain("Linux child path must be absolute"));
  std::string prefix = "/";
  size_t pos = 1;
  while (true) {
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      return base::Fail(Plain("unsafe Linux child directory component"));
    }
    if (pos >= clean.size()) break;
    size_t next = clean.find('/', pos);
    if (next == std::string::npos) next = clean.size();
    prefix = clean.substr(0, next);
    pos = next + 1;
  }
  return base::Ok();
}

// The returned snapshot is what a later restore needs, so call this before the first change to the
// directory.
base::Result<ResourceSecurity> ValidateNativeSharedParent(const std::string& path) {
  if (auto st =
          CheckRootDirectory(path, "unsafe Linux child shared parent", "Linux child shared parent must be root-owned");
      !st) {
    return base::Fail(st.error());
  }
  return CaptureNativeSecurity(path);
}

base::Status ValidateNativeProtectedDirectory(const std::string& path) {
  return CheckRootDirectory(path, "unsafe Linux child payload directory",
                            "Linux child payload directory must be root-owned");
}

base::Status ProbeNativeChildExecutable(const std::string& child_program, const NativePlatformConfig& cfg) {
  struct stat st {};
  if (::lstat(child_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) {
    return base::Fail(Plain("unsafe Linux child executable"));
  }
  // A link count above 1 means the same file has another name, possibly outside the directories
  // checked here.
  if (st.st_uid != 0 || st.st_nlink != 1) return base::Fail(Plain("Linux child executable ownership is unsafe"));
  ExecRequest req;
  req.program = child_program;
  req.args = {"version"};
  req.stdin_null = true;
  req.combine_output = true;
  req.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Running as the child's own uid and gid is the point of the probe: root could pass the
  // directories whether or not the ACL entries work.
  req.identity = std::make_pair(static_cast<uid_t>(cfg.child_uid), static_cast<gid_t>(cfg.child_gid));
  req.timeout = std::chrono::seconds(10);
  auto r = RunProgram(req);
  if (!r) return base::Fail(base::Wrap(r.error(), "Linux child target-identity exec probe failed"));
  std::string_view out = base::TrimSpace(r->output);
  // Only the first line counts, so "kvel-agent 1.4" followed by further lines matches version
  // "1.4". Both views point into r->output and must not outlive r.
  const std::string_view first = out.substr(0, out.find('\n'));
  if (first != "kvel-agent " + cfg.version) {
    return base::Fail(Plain("Linux child target-identity version probe mismatch"));
  }
  return base::Ok();
}

// Expects the payload to be in place already. The shared parent is captured before its grant so
// that it can be restored, and the probe comes last because it depends on every grant made before
// it.
base::Status PrepareNativeChildPayload(const std::string& candidate_root, const std::string& child_program,
                                       const NativePlatformConfig& cfg) {
  if (auto st = ValidateNativeChildPayloadBoundary(candidate_root, child_program, cfg); !st) return st;
  const std::string payload = base::Join({candidate_root, "payload"});
  if (auto st = ValidateNativeDirectoryTree(payload); !st) return st;
  const std::string shared = base::Dir(base::Clean(cfg.base_root));
  auto captured = ValidateNativeSharedParent(shared);
  if (!captured) return base::Fail(captured.error());
  if (auto st = Grant(shared, cfg, "--x"); !st) return st;
  // From here on a failure puts the shared parent back as it was.
  auto undo = [&](base::Error err) -> base::Status {
    // If the restore fails as well, both errors are reported, so the original cause isn't lost.
    if (auto r = RestoreNativeSecurity(*captured); !r) return base::Fail(*base::Join({err, r.error()}));
    return base::Fail(std::move(err));
  };
  const std::string base_root = base::Clean(cfg.base_root);
  const std::string& root = cfg.adapter.instance_root;
  for (const std::string& dir : {base_root, base::Join({base_root, "instances"}), base::Clean(root),
                                 base::Join({root, "versions"}), base::Clean(candidate_root), payload}) {
    if (auto st = ValidateNativeProtectedDirectory(dir); !st) return undo(st.error());
    // chmod must come before the grant. On a path with an ACL the group bits of chmod set the
    // mask, so 0700 afterwards would blank the child's entry. After the "--x" grant the mode shows
    // as 0710, which still passes the 022 test on a repeated run.
    if (::chmod(dir.c_str(), 0700) != 0) return undo(base::PathError("chmod", dir, errno));
    if (auto st = Grant(dir, cfg, "--x"); !st) return undo(st.error());
  }
  if (::chmod(child_program.c_str(), 0700) != 0) return undo(base::PathError("chmod", child_program, errno));
  if (auto st = Grant(child_program, cfg, "r-x"); !st) return undo(st.error());
  if (auto st = ProbeNativeChildExecutable(child_program, cfg); !st) return undo(st.error());
  return base::Ok();
}

// Two kinds of directory: those the child only passes through get a "--x" entry, while those it
// works in are handed over by chown and need no ACL.
base::Status PrepareNativeChildRuntime(const NativePlatformConfig& cfg) {
  const NativeChildRuntimePaths paths = NativeChildRuntimePathsFor(cfg);
  for (const std::string& dir : paths.traverse) {
    if (auto st = EnsureNativeDirectory(dir, 0700); !st) return st;
    if (auto st = Grant(dir, cfg, "--x"); !st) return st;
  }
  for (const std::string& dir : paths.owned) {
    if (auto st = EnsureNativeDirectory(dir, 0700); !st) return st;
    while (::chown(dir.c_str(), cfg.child_uid, cfg.child_gid) != 0) {
      if (errno != EINTR) return base::Fail(base::PathError("chown", dir, errno));
    }
    // Whatever mode an existing directory had, it ends at 0700, so group and others get nothing.
    if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  }
  return base::Ok();
}

// The child can read the file but not write it, and can enter its directory but not list it. Only
// the nearest directory is opened; those above must already let the child through.
base::Status GrantNativeChildConfig(const std::string& path, const NativePlatformConfig& cfg) {
  if (auto st = Grant(base::Dir(path), cfg, "--x"); !st) return st;
  return Grant(path, cfg, "r--");
}

// The parent gets "rwx" because creating, renaming or removing files needs write access to the
// directory, not to the file.
base::Status GrantNativeChildMutablePath(const std::string& path, const NativePlatformConfig& cfg) {
  const std::string parent = base::Dir(base::Clean(path));
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0 && errno == ENOENT) {
    // A missing parent is made only inside the configuration's directory
    // and only one level deep.
    const std::string config_dir = base::Dir(base::Clean(cfg.legacy.config_path));
    struct stat up {};
    const bool grand_ok = ::lstat(base::Dir(parent).c_str(), &up) == 0 && S_ISDIR(up.st_mode);
    if (!NativePathWithin(config_dir, parent) || !grand_ok)
      return base::Fail(Plain("unsafe Linux legacy mutable parent"));
    // Only an interrupted call is repeated. A directory that appears in the meantime gives EEXIST
    // and is reported as a failure.
    while (::mkdir(parent.c_str(), 0700) != 0) {
      if (errno != EINTR) {
        return base::Fail(base::Wrap(base::PathError("mkdir", parent, errno), "create Linux legacy mutable parent"));
      }
    }
  }
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(Plain("unsafe Linux legacy mutable parent"));
  }
  if (auto g = Grant(parent, cfg, "rwx"); !g) return g;
  if (::lstat(path.c_str(), &st) != 0) {
    // A file that doesn't exist yet is fine: the grant on the parent lets the child create it.
    if (errno == ENOENT) return base::Ok();
    return base::Fail(Plain("unsafe Linux legacy mutable resource"));
  }
  // A directory needs "x" to be entered, a plain file only "rw-". Anything else, symbolic links
  // included, falls through to the error.
  if (S_ISDIR(st.st_mode)) return Grant(path, cfg, "rwx");
  if (S_ISREG(st.st_mode)) return Grant(path, cfg, "rw-");
  return base::Fail(Plain("unsafe Linux legacy mutable resource"));
}

// Read-only grants must precede the mutable ones. When the configuration and the state file share
// a directory, it first gets "--x" and then "rwx"; in reverse order the later entry would replace
// "rwx" and the child could no longer create files there.
base::Status GrantNativeChildLegacyAccess(const NativePlatformConfig& cfg) {
  if (auto st = GrantNativeChildConfig(cfg.legacy.config_path, cfg); !st) return st;
  for (const std::string& tls : cfg.legacy.tls_paths) {
    struct stat st {};
    if (::lstat(tls.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Fail(Plain("unsafe Linux legacy TLS resource"));
    }
    if (auto g = GrantNativeChildConfig(tls, cfg); !g) return g;
  }
  for (const std::string* p :
       {&cfg.legacy.state_path, &cfg.legacy.journal_path, &cfg.legacy.cursor_path, &cfg.legacy.log_path}) {
    if (auto st = GrantNativeChildMutablePath(*p, cfg); !st) return st;
  }
  return base::Ok();
}

}  // namespace agentx::installer
