/*
 * Writes, removes and reads the marker file in the state directory under an instance root. Writing
 * and removing demand an absolute root and pass the directory through EnsureBootstrapDirectory
 * first. The file is write-once and carries its time, so an old marker has to be removed before a
 * new one can be written.
 */
#include "agentx/bootstrap/ready_marker.h"

#include <sys/stat.h>

#include <cerrno>

#include "agentx/bootstrap/store.h"
#include "agentx/durable/state_file.h"
#include "base/path.h"

namespace agentx::bootstrap {
namespace {

bool AbsoluteRoot(const std::string& root) { return !root.empty() && root[0] == '/'; }

}  // namespace

base::Status WriteRuntimeReadyMarker(const std::string& instance_root, const RuntimeReadyMarker& marker,
                                     base::FileSystem& fs) {
  if (!AbsoluteRoot(instance_root) || !ValidateRuntimeReadyMarker(marker.service_id, marker)) {
    return base::Fail(base::NewError("invalid bootstrap runtime ready marker"));
  }
  const std::string state = base::Join({base::Clean(instance_root), kStateDirName});
  if (auto st = EnsureBootstrapDirectory(state); !st) return st;
  auto bytes = CanonicalState(marker);
  if (!bytes) return base::Fail(bytes.error());
  return WriteBootstrapImmutable(base::Join({state, kRuntimeReadyName}), *bytes, fs);
}

base::Status RemoveRuntimeReadyMarker(const std::string& instance_root, base::FileSystem& fs) {
  if (!AbsoluteRoot(instance_root)) return base::Fail(base::NewError("invalid bootstrap runtime ready root"));
  const std::string state = base::Join({base::Clean(instance_root), kStateDirName});
  if (auto st = EnsureBootstrapDirectory(state); !st) return st;
  for (const std::string& name : {std::string(kRuntimeReadyName), std::string(kRuntimeReadyName) + ".part"}) {
    const std::string path = base::Join({state, name});
    struct stat st;
    // lstat does not follow links, so a symbolic link under the marker's name is seen as a link
    // and refused below.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::PathError("lstat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      if (name == kRuntimeReadyName) return base::Fail(base::NewError("unsafe bootstrap runtime ready marker"));
      continue;  // a part that is not a regular file is left for a human
    }
    // A file that vanished since the lstat is as good as removed.
    if (int e = fs.Unlink(path); e != 0 && e != ENOENT) return base::Fail(base::PathError("remove", path, e));
  }
  // Makes the removal last: without the sync, a crash could bring the old marker back.
  return SyncBootstrapDirectory(state, fs);
}

base::Result<RuntimeReadyMarker> ReadRuntimeReadyMarker(const std::string& instance_root) {
  RuntimeReadyMarker m;
  const std::string path = base::Join({base::Clean(instance_root), kStateDirName, kRuntimeReadyName});
  if (auto st = ReadCanonicalState(path, m); !st) return base::Fail(st.error());
  return m;
}

}  // namespace agentx::bootstrap
