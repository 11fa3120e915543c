/*
 * Judges a handoff inbox from the reading side: which commands are ready to be taken up, and
 * whether one command's directory is a complete set that verifies. CheckHandoffInbox goes by
 * names, file types and the marker's size without opening a file. CheckHandoffSet runs the table
 * from Rows() in order over one SetState, which carries bytes, archive size and decoded results
 * from earlier rows to later ones. The order is therefore part of the logic: a row moved above the
 * one that fills its input would judge empty values.
 */
#include "agentx/update/inbox_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include "agentx/control/digest.h"
#include "agentx/release/artifact.h"
#include "agentx/update/inbox.h"

namespace agentx::update {
namespace {

base::Error Refused(std::string_view row) { return base::Errorf("handoff set refused: {}", row); }
base::Error RefusedBy(std::string_view row, const base::Error& cause) {
  return base::Error::WithCause(fmt::format("handoff set refused: {}: {}", row, cause.Message()), cause);
}

base::Result<std::vector<std::string>> Names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  // The order is by bytes, not by number: "10" comes before "9". Code that wants the ids in
  // numeric order has to sort them again, as the inbox check does with its set.
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts one spelling per id, so two directories can't stand for the same command: "7" gives 7,
// while "007", "+7", "0" and "" are refused.
bool CanonicalID(const std::string& name, int64_t& id) {
  if (name.empty() || name[0] == '0') return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  // The digits may still exceed int64_t: 9223372036854775808 makes from_chars report out of range,
  // and the name is refused instead of wrapping.
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  return ec == std::errc() && p == name.data() + name.size() && id >= 1;
}

// A regular file (not a link) of `min`..`max` bytes; its size.
base::Result<int64_t> RegularSize(const std::string& path, int64_t min, int64_t max) {
  // lstat looks at the entry itself, so a symbolic link fails the S_ISREG test even if its target
  // is a regular file of a fitting size.
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(sb.st_mode) || sb.st_size < min || sb.st_size > max) {
    return base::Fail(base::Errorf("{}: not a regular file of {} to {} bytes", path, min, max));
  }
  return static_cast<int64_t>(sb.st_size);
}

base::Result<std::string> Read(const std::string& path) { return base::ReadFile(path); }

// The state the rows fill in as they pass.
struct SetState {
  std::string dir;
  int64_t command_id = 0;
  const release::TrustPolicy* policy = nullptr;
  // Raw file contents, kept beside the decoded forms in `out` because the digests in the marker
  // and the plan are compared with hashes of these exact bytes.
  std::string descriptor, signature, plan_bytes, marker_bytes;
  int64_t archive_size = 0;
  AcceptedHandoff out;
};

struct Row {
  const char* name;
  std::function<base::Status(SetState&)> check;
};

std::string At(const SetState& s, std::string_view file) { return s.dir + "/" + std::string(file); }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"command directory is a real directory",
       [](SetState& s) -> base::Status {
         struct stat sb {};
         if (::lstat(s.dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return base::Fail(base::NewError(s.dir));
         return base::Ok();
       }},
      {"exactly the five files",
       [](SetState& s) -> base::Status {
         auto names = Names(s.dir);
         if (!names) return base::Fail(names.error());
         std::vector<std::string> want = {std::string(kArtifactFile), std::string(kPlanFile), std::string(kReadyFile),
                                          std::string(kDescriptorFile), std::string(kSignatureFile)};
         // Names() returns a sorted list, so this one is sorted too and the comparison doesn't
         // depend on how the constants are listed. A missing name or an extra "handoff.ready.part"
         // gives a mismatch.
         std::sort(want.begin(), want.end());
         if (*names != want) return base::Fail(base::NewError(fmt::format("found {}", fmt::join(*names, ", "))));
         return base::Ok();
       }},
      {"file sizes",
       [](SetState& s) -> base::Status {
         using Bound = std::tuple<std::string_view, int64_t, int64_t>;
         const Bound bounds[] = {{kDescriptorFile, 1, kMaxDescriptorFileBytes},
                                 {kSignatureFile, kSignatureFileBytes, kSignatureFileBytes},
                                 {kPlanFile, 1, kMaxPlanBytes},
                                 {kReadyFile, 1, kMaxReadyMarkerBytes},
                                 {kArtifactFile, 1, INT64_MAX}};
         // The sizes are settled before the first read, so an oversized file is turned away before
         // it is loaded. The archive only has to be non-empty here and isn't loaded; its size is
         // held against the descriptor in a later row.
         for (const auto& [file, min, max] : bounds) {
           auto size = RegularSize(At(s, file), min, max);
           if (!size) return base::Fail(size.error());
           if (file == kArtifactFile) s.archive_size = *size;
         }
         for (auto [file, out] : {std::pair{kDescriptorFile, &s.descriptor}, std::pair{kSignatureFile, &s.signature},
                                  std::pair{kPlanFile, &s.plan_bytes}, std::pair{kReadyFile, &s.marker_bytes}}) {
           auto bytes = Read(At(s, file));
           if (!bytes) return base::Fail(bytes.error());
           *out = std::move(*bytes);
         }
         return base::Ok();
       }},
      {"descriptor and signature verify",
       [](SetState& s) -> base::Status {
         auto v = release::VerifyReleaseDescriptor(s.descriptor, s.signature, *s.policy);
         if (!v) return base::Fail(v.error());
         s.out.descriptor = std::move(*v);
         return base::Ok();
       }},
      {"archive size as the descriptor states",
       [](SetState& s) -> base::Status {
         if (s.archive_size != s.out.descriptor.descriptor.archive.size) {
           return base::Fail(base::Errorf("{} bytes", s.archive_size));
         }
         return base::Ok();
       }},
      {"archive verifies",
       [](SetState& s) -> base::Status {
         // O_NOFOLLOW applies the no-link rule again at the moment of opening, as time has passed
         // since the lstat.
         const int fd = ::open(At(s, kArtifactFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
         if (fd < 0) return base::Fail(base::PathError("open", At(s, kArtifactFile), errno));
         release::FileReaderAt reader(fd);
         auto ok = release::VerifyChildArchive(reader, s.archive_size, s.out.descriptor, *s.policy);
         ::close(fd);
         if (!ok) return base::Fail(ok.error());
         return base::Ok();
       }},
      {"plan is canonical, valid and names the directory's command",
       [](SetState& s) -> base::Status {
         auto plan = DecodeHandoffPlan(s.plan_bytes);
         if (!plan) return base::Fail(plan.error());
         if (auto st = ValidatePlan(*plan); !st) return st;
         // A valid set copied into another directory fails here: a plan for command 7 found under
         // directory "8" is refused.
         if (plan->command_id != s.command_id) return base::Fail(base::NewError("other command"));
         s.out.plan = std::move(*plan);
         return base::Ok();
       }},
      {"marker is canonical and re-encodes to the same bytes",
       [](SetState& s) -> base::Status {
         auto m = DecodeReadyMarker(s.marker_bytes);
         if (!m) return base::Fail(m.error());
         auto again = CanonicalReadyMarker(*m);
         if (!again) return base::Fail(again.error());
         // Holds the file to the one canonical spelling, so content that decodes to the same
         // marker but differs in a byte, such as an added space, can't pass this row.
         if (*again != s.marker_bytes) return base::Fail(base::NewError("bytes differ"));
         s.out.marker = std::move(*m);
         return base::Ok();
       }},
      {"marker binds the plan, the files and the fence",
       [](SetState& s) -> base::Status {
         const auto& m = s.out.marker;
         const auto& d = s.out.descriptor.descriptor;
         // Plan and descriptor are hashed from the bytes read above, while the archive and child
         // digests come from the signed descriptor, which the archive has already been verified
         // against. The marker thus reaches plan, descriptor and archive, and the fence ties it to
         // this plan's execution.
         if (m.command_id != s.command_id || m.plan_sha256 != PlanDigest(s.plan_bytes) ||
             m.descriptor_sha256 != control::SHA256Hex(s.descriptor) || m.artifact_sha256 != d.archive.sha256 ||
             m.child_sha256 != d.child.sha256 || m.execution_fence_id != s.out.plan.execution_fence_id) {
           return base::Fail(base::NewError("binding differs"));
         }
         return base::Ok();
       }},
      {"plan's target release agrees with the descriptor",
       [](SetState& s) -> base::Status {
         const auto& p = s.out.plan;
         const auto& d = s.out.descriptor.descriptor;
         // The plan repeats values that the descriptor states, so they are compared one by one,
         // the state version range included. The descriptor digest is computed again from the
         // file's bytes.
         if (p.to.version != d.version || p.to.os != d.os || p.to.arch != d.arch || p.to.channel != d.channel ||
             p.to.target_digest != d.archive.sha256 || p.to.descriptor_digest != control::SHA256Hex(s.descriptor) ||
             p.to.manifest_digest != d.package_manifest_sha256 || p.to.child_digest != d.child.sha256 ||
             p.to.signing_key_id != d.signing_key_id || p.state_write_version != d.state_schema.write_version ||
             p.state_read_min != d.state_schema.read_min || p.state_read_max != d.state_schema.read_max) {
           return base::Fail(base::NewError("release differs"));
         }
         return base::Ok();
       }},
  };
  return rows;
}

}  // namespace

base::Result<std::vector<int64_t>> CheckHandoffInbox(const std::string& inbox_dir) {
  auto names = Names(inbox_dir);
  if (!names) return base::Fail(RefusedBy("inbox is readable", names.error()));
  if (names->size() > kMaxInboxEntries) return base::Fail(Refused("inbox holds at most 10000 entries"));
  std::set<int64_t> ready;
  for (const std::string& n : *names) {
    int64_t id = 0;
    struct stat sb {};
    const std::string dir = inbox_dir + "/" + n;
    // One stray entry refuses the whole inbox instead of being passed over: a plain file named "8"
    // or a directory named "007" keeps the ready commands beside it from being returned.
    if (!CanonicalID(n, id) || ::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
      return base::Fail(Refused(fmt::format("inbox entry {} is a command directory", n)));
    }
    const std::string marker = dir + "/" + std::string(kReadyFile);
    struct stat part {};
    // A ".part" beside the marker means that its publication had not finished, so the command is
    // left out without an error. The same goes for a missing or empty marker. The set's other
    // files aren't looked at here.
    if (RegularSize(marker, 1, kMaxReadyMarkerBytes) &&
        ::lstat((marker + std::string(kPartSuffix)).c_str(), &part) != 0) {
      ready.insert(id);
    }
  }
  return std::vector<int64_t>(ready.begin(), ready.end());
}

base::Result<AcceptedHandoff> CheckHandoffSet(const std::string& inbox_dir, int64_t command_id,
                                              const release::TrustPolicy& policy) {
  SetState s;
  s.dir = inbox_dir + "/" + std::to_string(command_id);
  s.command_id = command_id;
  s.policy = &policy;
  for (const Row& row : Rows()) {
    if (auto st = row.check(s); !st) return base::Fail(RefusedBy(row.name, st.error()));
  }
  return std::move(s.out);
}

}  // namespace agentx::update
