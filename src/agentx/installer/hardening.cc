#include "agentx/installer/hardening.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agentx/installer/exec.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::installer {
namespace {

base::Error Plain(const char* m) { return base::NewError(m); }

std::string UserEntry(const NativePlatformConfig& cfg, const char* perms) {
  return "u:" + std::to_string(cfg.ChildUID) + ":" + perms;
}

base::Status Grant(const std::string& path, const NativePlatformConfig& cfg, const char* perms) {
  return setLinuxNativeACL(path, UserEntry(cfg, perms));
}

base::Status CheckRootDirectory(const std::string& path, const char* unsafe, const char* not_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) {
    return base::Fail(Plain(unsafe));
  }
  if (st.st_uid != 0) return base::Fail(Plain(not_root));
  return base::Ok();
}

}  // namespace

base::Status setLinuxNativeACL(const std::string& path, const std::string& entry) {
  if (LookPath("setfacl").empty()) return base::Fail(Plain("setfacl is required for child access binding"));
  ExecRequest req;
  req.program = "setfacl";
  req.args = {"-m", entry, path};
  req.stdin_null = true;
  req.combine_output = true;
  std::string output;
  auto r = RunProgram(req, &output);
  if (!r) {
    return base::Fail(base::Error::WithCause(
        fmt::format("set Linux child ACL: {} ({})", r.error().Message(), base::TrimSpace(output)), r.error()));
  }
  return base::Ok();
}

base::Status validateNativeChildPayloadBoundary(const std::string& candidate_root, const std::string& child_program,
                                                const NativePlatformConfig& cfg) {
  auto root = nativeInstanceRoot(cfg.BaseRoot, cfg.AgentID);
  if (!root || !sameNativePath(*root, cfg.Adapter.InstanceRoot)) {
    return base::Fail(Plain("Linux child payload instance boundary mismatch"));
  }
  const std::string candidate = base::Clean(candidate_root);
  if (base::Dir(candidate) != base::Join({*root, "versions"}) ||
      base::Clean(child_program) != base::Join({candidate, "payload", "kvel-agent"})) {
    return base::Fail(Plain("Linux child payload path escaped instance boundary"));
  }
  const std::string base_root = base::Clean(cfg.BaseRoot);
  const std::string shared = base::Dir(base_root);
  if (shared == "/" || shared == base_root) return base::Fail(Plain("Linux child shared parent boundary is unsafe"));
  return base::Ok();
}

base::Status validateNativeDirectoryTree(const std::string& path) {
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

base::Result<ResourceSecurity> validateNativeSharedParent(const std::string& path) {
  if (auto st =
          CheckRootDirectory(path, "unsafe Linux child shared parent", "Linux child shared parent must be root-owned");
      !st) {
    return base::Fail(st.error());
  }
  return captureNativeSecurity(path);
}

base::Status validateNativeProtectedDirectory(const std::string& path) {
  return CheckRootDirectory(path, "unsafe Linux child payload directory",
                            "Linux child payload directory must be root-owned");
}

base::Status probeNativeChildExecutable(const std::string& child_program, const NativePlatformConfig& cfg) {
  struct stat st {};
  if (::lstat(child_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) {
    return base::Fail(Plain("unsafe Linux child executable"));
  }
  if (st.st_uid != 0 || st.st_nlink != 1) return base::Fail(Plain("Linux child executable ownership is unsafe"));
  ExecRequest req;
  req.program = child_program;
  req.args = {"version"};
  req.stdin_null = true;
  req.combine_output = true;
  req.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  req.identity = std::make_pair(static_cast<uid_t>(cfg.ChildUID), static_cast<gid_t>(cfg.ChildGID));
  req.timeout = std::chrono::seconds(10);
  auto r = RunProgram(req);
  if (!r) return base::Fail(base::Wrap(r.error(), "Linux child target-identity exec probe failed"));
  std::string_view out = base::TrimSpace(r->output);
  const std::string_view first = out.substr(0, out.find('\n'));
  if (first != "kvel-agent " + cfg.Version) {
    return base::Fail(Plain("Linux child target-identity version probe mismatch"));
  }
  return base::Ok();
}

base::Status prepareNativeChildPayload(const std::string& candidate_root, const std::string& child_program,
                                       const NativePlatformConfig& cfg) {
  if (auto st = validateNativeChildPayloadBoundary(candidate_root, child_program, cfg); !st) return st;
  const std::string payload = base::Join({candidate_root, "payload"});
  if (auto st = validateNativeDirectoryTree(payload); !st) return st;
  const std::string shared = base::Dir(base::Clean(cfg.BaseRoot));
  auto captured = validateNativeSharedParent(shared);
  if (!captured) return base::Fail(captured.error());
  if (auto st = Grant(shared, cfg, "--x"); !st) return st;
  // From here on a failure puts the shared parent back as it was.
  auto undo = [&](base::Error err) -> base::Status {
    if (auto r = restoreNativeSecurity(*captured); !r) return base::Fail(*base::Join({err, r.error()}));
    return base::Fail(std::move(err));
  };
  const std::string base_root = base::Clean(cfg.BaseRoot);
  const std::string& root = cfg.Adapter.InstanceRoot;
  for (const std::string& dir : {base_root, base::Join({base_root, "instances"}), base::Clean(root),
                                 base::Join({root, "versions"}), base::Clean(candidate_root), payload}) {
    if (auto st = validateNativeProtectedDirectory(dir); !st) return undo(st.error());
    if (::chmod(dir.c_str(), 0700) != 0) return undo(base::PathError("chmod", dir, errno));
    if (auto st = Grant(dir, cfg, "--x"); !st) return undo(st.error());
  }
  if (::chmod(child_program.c_str(), 0700) != 0) return undo(base::PathError("chmod", child_program, errno));
  if (auto st = Grant(child_program, cfg, "r-x"); !st) return undo(st.error());
  if (auto st = probeNativeChildExecutable(child_program, cfg); !st) return undo(st.error());
  return base::Ok();
}

base::Status prepareNativeChildRuntime(const NativePlatformConfig& cfg) {
  const NativeChildRuntimePaths paths = nativeChildRuntimePaths(cfg);
  for (const std::string& dir : paths.traverse) {
    if (auto st = ensureNativeDirectory(dir, 0700); !st) return st;
    if (auto st = Grant(dir, cfg, "--x"); !st) return st;
  }
  for (const std::string& dir : paths.owned) {
    if (auto st = ensureNativeDirectory(dir, 0700); !st) return st;
    while (::chown(dir.c_str(), cfg.ChildUID, cfg.ChildGID) != 0) {
      if (errno != EINTR) return base::Fail(base::PathError("chown", dir, errno));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  }
  return base::Ok();
}

base::Status grantNativeChildConfig(const std::string& path, const NativePlatformConfig& cfg) {
  if (auto st = Grant(base::Dir(path), cfg, "--x"); !st) return st;
  return Grant(path, cfg, "r--");
}

base::Status grantNativeChildMutablePath(const std::string& path, const NativePlatformConfig& cfg) {
  const std::string parent = base::Dir(base::Clean(path));
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0 && errno == ENOENT) {
    // A missing parent is made only inside the configuration's directory
    // and only one level deep.
    const std::string config_dir = base::Dir(base::Clean(cfg.Legacy.ConfigPath));
    struct stat up {};
    const bool grand_ok = ::lstat(base::Dir(parent).c_str(), &up) == 0 && S_ISDIR(up.st_mode);
    if (!nativePathWithin(config_dir, parent) || !grand_ok)
      return base::Fail(Plain("unsafe Linux legacy mutable parent"));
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
    if (errno == ENOENT) return base::Ok();
    return base::Fail(Plain("unsafe Linux legacy mutable resource"));
  }
  if (S_ISDIR(st.st_mode)) return Grant(path, cfg, "rwx");
  if (S_ISREG(st.st_mode)) return Grant(path, cfg, "rw-");
  return base::Fail(Plain("unsafe Linux legacy mutable resource"));
}

base::Status grantNativeChildLegacyAccess(const NativePlatformConfig& cfg) {
  if (auto st = grantNativeChildConfig(cfg.Legacy.ConfigPath, cfg); !st) return st;
  for (const std::string& tls : cfg.Legacy.TLSPaths) {
    struct stat st {};
    if (::lstat(tls.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Fail(Plain("unsafe Linux legacy TLS resource"));
    }
    if (auto g = grantNativeChildConfig(tls, cfg); !g) return g;
  }
  for (const std::string* p :
       {&cfg.Legacy.StatePath, &cfg.Legacy.JournalPath, &cfg.Legacy.CursorPath, &cfg.Legacy.LogPath}) {
    if (auto st = grantNativeChildMutablePath(*p, cfg); !st) return st;
  }
  return base::Ok();
}

}  // namespace agentx::installer
