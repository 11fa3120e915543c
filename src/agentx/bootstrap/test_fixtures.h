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
  m.Schema = 1;
  m.ServiceID = std::move(service);
  m.Active = std::move(active);
  m.Previous = std::move(previous);
  m.Generation = gen;
  m.UpdatedAt = At(1'800'000'000 + int64_t(gen));
  return m;
}

inline ActivationIntent Intent(std::string service, int64_t command, ReleaseRef from, ReleaseRef to,
                               uint64_t expected_generation, std::string fence = std::string(64, '9')) {
  ActivationIntent i;
  i.Schema = 1;
  i.ServiceID = std::move(service);
  i.CommandID = command;
  i.FenceID = std::move(fence);
  i.From = std::move(from);
  i.To = std::move(to);
  i.ExpectedGeneration = expected_generation;
  i.CreatedAt = At(1'800'000'100);
  i.Deadline = At(1'800'000'100 + 600);
  return i;
}

inline ActivationTransition Transition(const ActivationIntent& i, std::string_view phase) {
  ActivationTransition t;
  t.Schema = 1;
  t.ServiceID = i.ServiceID;
  t.CommandID = i.CommandID;
  t.FenceID = i.FenceID;
  t.Phase = std::string(phase);
  t.From = i.From;
  t.To = i.To;
  t.OccurredAt = At(1'800'000'200);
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
