// Shared helpers of the supervisor's tests: releases, temporary roots and
// records with valid values.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "agentx/bootstrap/records.h"
#include "base/files.h"
#include "testing/support/temp_dir.h"

namespace agentx::bootstrap::testing {

// A valid release reference; `id` picks distinct digests.
inline ReleaseRef Release(int64_t id, std::string version = "") {
  ReleaseRef r;
  r.release_id = id;
  r.version = version.empty() ? fmt::format("1.{}.0", id) : version;
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.target_digest = std::string(62, 'a') + fmt::format("{:02x}", id & 0xff);
  r.descriptor_digest = std::string(62, 'd') + fmt::format("{:02x}", id & 0xff);
  r.manifest_digest = std::string(62, 'e') + fmt::format("{:02x}", id & 0xff);
  r.child_digest = std::string(62, 'c') + fmt::format("{:02x}", id & 0xff);
  r.signing_key_id = std::string(64, 'f');
  r.state_write_version = 1;
  r.state_read_min = 1;
  r.state_read_max = 1;
  return r;
}

// A directory under TMPDIR (the system's default when unset) removed with
// everything in it. The path is always absolute: the supervisor refuses
// relative instance roots, so a root relative to the working directory
// would make every test fail for the wrong reason.
class TempRoot {
 public:
  TempRoot() : dir_("bootstrap") {
    base_ = std::filesystem::absolute(dir_.path()).lexically_normal().string();
    root_ = base_ + "/instance";
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  std::string state(std::string_view rel = "") const {
    return rel.empty() ? root_ + "/bootstrap-state" : root_ + "/bootstrap-state/" + std::string(rel);
  }

 private:
  testsupport::TempDir dir_;
  std::string base_;
  std::string root_;
};

inline Timestamp At(int64_t unix_seconds) { return Timestamp::UTC(base::Time(std::chrono::seconds(unix_seconds))); }

inline ActivationManifest Manifest(std::string service, uint64_t gen, ReleaseRef active,
                                   std::optional<ReleaseRef> previous) {
  ActivationManifest m;
  m.schema = 1;
  m.service_id = std::move(service);
  m.active = std::move(active);
  m.previous = std::move(previous);
  m.generation = gen;
  m.updated_at = At(1'800'000'000 + int64_t(gen));
  return m;
}

inline ActivationIntent Intent(std::string service, int64_t command, ReleaseRef from, ReleaseRef to,
                               uint64_t expected_generation, std::string fence = std::string(64, '9')) {
  ActivationIntent i;
  i.schema = 1;
  i.service_id = std::move(service);
  i.command_id = command;
  i.fence_id = std::move(fence);
  i.from = std::move(from);
  i.to = std::move(to);
  i.expected_generation = expected_generation;
  i.created_at = At(1'800'000'100);
  i.deadline = At(1'800'000'100 + 600);
  return i;
}

inline ActivationTransition Transition(const ActivationIntent& i, std::string_view phase) {
  ActivationTransition t;
  t.schema = 1;
  t.service_id = i.service_id;
  t.command_id = i.command_id;
  t.fence_id = i.fence_id;
  t.phase = std::string(phase);
  t.from = i.from;
  t.to = i.to;
  t.occurred_at = At(1'800'000'200);
  return t;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

}  // namespace agentx::bootstrap::testing
