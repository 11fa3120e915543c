/*
 * Turns a command number into a verified plan with its artifact, and then into an agent program on
 * disk whose hash has been checked. ResolvePlan lists the command directory, verifies the signed
 * descriptor first, and then holds plan, marker and archive against it, so each later check rests
 * on values already established. Stage takes that result, extracts the archive if its digest has
 * no directory yet, and finishes through Resolve, which can also be called alone for a release
 * staged earlier. Resolve hashes the program on each call, even straight after extraction.
 * Failures return at the first check that trips, so the order of checks decides which error a
 * caller sees.
 */
#include "agentx/bootstrap/intake.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "agentx/control/digest.h"
#include "agentx/durable/state_file.h"
#include "agentx/release/artifact.h"
#include "agentx/release/canonical_json.h"
#include "agentx/release/descriptor.h"
#include "agentx/release/extract.h"
#include "base/path.h"

namespace agentx::bootstrap {
namespace {

constexpr std::string_view kDescriptorName = "release-descriptor.json";
constexpr std::string_view kSignatureName = "release-descriptor.sig";
constexpr std::string_view kArchiveName = "artifact.archive";
constexpr std::string_view kPlanName = "handoff-plan.json";
constexpr std::string_view kMarkerName = "handoff.ready";
// ResolvePlan takes the required number of entries from the size of this array and the permitted
// names from its contents.
constexpr std::array<std::string_view, 5> kSetNames = {kDescriptorName, kSignatureName, kArchiveName, kPlanName,
                                                       kMarkerName};

// Owns one descriptor and closes it on every return path; a negative value means there is nothing
// to close. Copying is disabled because two owners would close the same number twice, and the
// second close could hit an unrelated file that had since been given that number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Error IntakePlain(std::string_view text) { return base::NewError(std::string(text)); }

// The bounded read of one file of the set, beneath the command directory.
base::Result<std::string> ReadSetFile(int dir_fd, std::string_view name, size_t limit) {
  durable::ReadRules rules{.max_bytes = limit, .invalid_file = "invalid bounded handoff file", .not_canonical = ""};
  auto bytes = durable::ReadRegularFileAt(dir_fd, std::string(name), rules);
  // The name was in the listing a moment ago, so a file missing here vanished in between. It is
  // reported like any other malformed file of the set.
  if (!bytes && durable::IsNotExist(bytes.error())) return base::Fail(IntakePlain("invalid bounded handoff file"));
  return bytes;
}

// Canonical already, then decoded by `decode`.
template <typename T, typename Decode>
base::Result<T> DecodeExactCanonical(std::string_view bytes, Decode&& decode) {
  auto canon = release::Canonicalize(bytes);
  // Requiring the canonical form leaves one accepted spelling per document. A plan with a space
  // after its first brace decodes to the same values but differs from its canonical bytes, so it
  // is refused before `decode` runs.
  if (!canon || *canon != bytes) return base::Fail(IntakePlain("JSON is not canonical"));
  return decode(bytes);
}

// The names in the open directory, without "." and "..", with their kinds
// as lstat reports them beneath the directory.
struct Entry {
  std::string name;
  mode_t type = 0;
};

// Lists through the open descriptor, so a directory later put under the same path has no
// influence. The duplicate shares its read position with `dir_fd`: a second listing through the
// same descriptor would start where this one stopped. ResolvePlan therefore opens the directory
// anew on each call and lists it once.
base::Result<std::vector<Entry>> ListAt(int dir_fd, const std::string& shown) {
  // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and the
  // caller's own stays open for the reads that follow.
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::PathError("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return base::Fail(base::PathError("open", shown, e));
  }
  std::vector<Entry> out;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be zero beforehand.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Links are reported as links and not as what they point to, which is what lets ResolvePlan
    // refuse them.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::closedir(d);
      return base::Fail(base::PathError("lstat", base::Join({shown, n}), err));
    }
    out.push_back({std::string(n), st.st_mode & S_IFMT});
    if (out.size() > 64) break;  // more than enough to refuse the set
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathError("readdirent", shown, err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Makes a cancelled or expired context a failure. It is polled between steps, so a read or hash
// already running is not interrupted.
base::Status ContextAlive(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

}  // namespace

base::Status RequireSafeDirectory(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link to a real directory is refused as well. A missing
  // path keeps its errno, which lets callers tell "not there" from "unsafe".
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(IntakePlain("unsafe directory"));
  return base::Ok();
}

base::Result<std::unique_ptr<FilePlanResolver>> NewFilePlanResolver(const std::string& instance_root,
                                                                    const release::TrustPolicy& policy) {
  if (instance_root.empty() || instance_root[0] != '/') {
    return base::Fail(IntakePlain("handoff instance root must be absolute"));
  }
  const std::string root = base::Clean(instance_root);
  if (auto st = RequireSafeDirectory(root); !st) return base::Fail(st.error());
  const std::string inbox = base::Join({root, kHandoffInboxDirName});
  if (auto st = EnsureBootstrapDirectory(inbox); !st) return base::Fail(st.error());
  return std::unique_ptr<FilePlanResolver>(new FilePlanResolver(inbox, policy));
}

// The command number names the directory and must also match the number inside both the plan and
// the marker, so a set copied from another command is refused. The context is checked at the start
// and again after the archive has been verified.
base::Result<VerifiedPlan> FilePlanResolver::ResolvePlan(const base::Context& ctx, int64_t command_id) {
  if (command_id < 1) return base::Fail(IntakePlain("invalid handoff command"));
  if (auto st = ContextAlive(ctx); !st) return base::Fail(st.error());
  const std::string dir = base::Join({inbox_, std::to_string(command_id)});
  if (auto st = RequireSafeDirectory(dir); !st) return base::Fail(st.error());
  // Everything below goes through this descriptor: the child account owns
  // the inbox and may swap names at any moment.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) {
    // The path was a directory at the lstat above; these two errors mean it was replaced by a link
    // or another kind of file before the open.
    if (errno == ELOOP || errno == ENOTDIR) return base::Fail(IntakePlain("unsafe directory"));
    return base::Fail(base::PathError("open", dir, errno));
  }
  auto entries = ListAt(dfd.get(), dir);
  if (!entries) return base::Fail(entries.error());
  // Names within a directory are distinct, so five entries that are all known names make up the
  // complete set.
  if (entries->size() != kSetNames.size()) return base::Fail(IntakePlain("handoff must contain exactly five files"));
  for (const Entry& e : *entries) {
    const bool known = std::find(kSetNames.begin(), kSetNames.end(), e.name) != kSetNames.end();
    // A FIFO passes this test, since only directories and links are refused here. The later opens
    // turn it away.
    if (!known || e.type == S_IFDIR || e.type == S_IFLNK)
      return base::Fail(IntakePlain("unexpected or unsafe handoff entry"));
  }

  auto descriptor = ReadSetFile(dfd.get(), kDescriptorName, 32768);
  if (!descriptor) return base::Fail(descriptor.error());
  auto signature = ReadSetFile(dfd.get(), kSignatureName, 86);
  // A signature of 87 bytes, such as one with a trailing newline, exceeds the read limit, and a
  // shorter one fails the size test. Both give the same message.
  if (!signature || signature->size() != 86) return base::Fail(IntakePlain("invalid descriptor signature file"));
  auto verified = release::VerifyReleaseDescriptor(*descriptor, *signature, policy_);
  if (!verified) return base::Fail(verified.error());
  const release::ReleaseDescriptor& d = verified->descriptor;
  const std::string descriptor_digest = control::SHA256Hex(*descriptor);

  auto plan_bytes = ReadSetFile(dfd.get(), kPlanName, update::kMaxPlanBytes);
  if (!plan_bytes) return base::Fail(plan_bytes.error());
  auto plan = DecodeExactCanonical<update::HandoffPlan>(*plan_bytes, update::DecodeHandoffPlan);
  // Bad encoding, bad content and a wrong command number share one error: a plan for command 13
  // found in directory 12 ends here.
  if (!plan || !update::ValidatePlan(*plan) || plan->command_id != command_id) {
    return base::Fail(IntakePlain("invalid canonical handoff plan"));
  }
  auto marker_bytes = ReadSetFile(dfd.get(), kMarkerName, update::kMaxReadyMarkerBytes);
  if (!marker_bytes) return base::Fail(marker_bytes.error());
  auto marker = DecodeExactCanonical<update::ReadyMarker>(*marker_bytes, update::DecodeReadyMarker);
  if (!marker) return base::Fail(marker.error());
  // Encodes the decoded marker again and compares, so the bytes must hold exactly what the decoded
  // fields can reproduce.
  auto marker_canon = update::CanonicalReadyMarker(*marker);
  if (!marker_canon || *marker_canon != *marker_bytes) return base::Fail(IntakePlain("invalid canonical ready marker"));

  // The marker ties the set together: it must name the hash of the plan bytes just read, the
  // descriptor, the archive and child digests from the signed descriptor, and the plan's fence.
  if (marker->command_id != command_id || marker->plan_sha256 != update::PlanDigest(*plan_bytes) ||
      marker->descriptor_sha256 != descriptor_digest || marker->artifact_sha256 != d.archive.sha256 ||
      marker->child_sha256 != d.child.sha256 || marker->execution_fence_id != plan->execution_fence_id) {
    return base::Fail(IntakePlain("handoff ready marker binding mismatch"));
  }
  const ReleaseRef& to = plan->to;
  // The plan carries no signature that is checked here, so what it says about the target must
  // equal the signed descriptor field by field. `release_id` is not part of this comparison.
  if (to.version != d.version || to.os != d.os || to.arch != d.arch || to.channel != d.channel ||
      to.target_digest != d.archive.sha256 || to.descriptor_digest != descriptor_digest ||
      to.manifest_digest != d.package_manifest_sha256 || to.child_digest != d.child.sha256 ||
      to.signing_key_id != d.signing_key_id || plan->state_write_version != d.state_schema.write_version ||
      plan->state_read_min != d.state_schema.read_min || plan->state_read_max != d.state_schema.read_max) {
    return base::Fail(IntakePlain("descriptor and plan binding mismatch"));
  }

  // The archive: opened beneath the directory, never followed, never
  // blocking, its type and size checked on the open file.
  int raw = ::openat(dfd.get(), std::string(kArchiveName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    // ELOOP means a link took the name after the listing, ENOENT that the file was removed.
    if (errno == ELOOP || errno == ENOENT) return base::Fail(IntakePlain("invalid handoff artifact"));
    return base::Fail(base::PathError("open", base::Join({dir, kArchiveName}), errno));
  }
  Fd archive(raw);
  struct stat st;
  if (::fstat(archive.get(), &st) != 0)
    return base::Fail(base::PathError("stat", base::Join({dir, kArchiveName}), errno));
  // The exact size is compared before any content is read, so an archive one byte short is refused
  // without hashing it.
  if (!S_ISREG(st.st_mode) || d.archive.size < 0 || st.st_size != d.archive.size) {
    return base::Fail(IntakePlain("invalid handoff artifact"));
  }
  release::FileReaderAt reader(archive.get());
  auto artifact = release::VerifyChildArchive(reader, st.st_size, *verified, policy_);
  if (!artifact) return base::Fail(artifact.error());
  // Verifying a large archive takes time; a caller that gave up meanwhile gets the context's error
  // and no plan.
  if (auto st2 = ContextAlive(ctx); !st2) return base::Fail(st2.error());
  return VerifiedPlan{std::move(*plan), std::move(*artifact)};
}

// ---------------------------------------------------------------- staging

base::Result<std::unique_ptr<FileVersionStager>> NewFileVersionStager(const std::string& instance_root,
                                                                      uint32_t child_uid) {
  if (instance_root.empty() || instance_root[0] != '/') {
    return base::Fail(IntakePlain("version instance root must be absolute"));
  }
  if (child_uid == 0) return base::Fail(IntakePlain("version stager child UID must be positive"));
  const std::string root = base::Clean(instance_root);
  if (auto st = EnsureBootstrapInstanceRoot(root); !st) return base::Fail(st.error());
  const std::string versions = base::Join({root, kVersionsDirName});
  if (auto st = EnsureBootstrapInstanceRoot(versions); !st) return base::Fail(st.error());
  return std::unique_ptr<FileVersionStager>(new FileVersionStager(versions, child_uid));
}

// The directory is named after the archive digest, so the same release always maps to the same
// place and a second call skips the extraction. What already exists there is not repaired: if its
// program is missing or altered, the closing Resolve fails.
base::Result<Candidate> FileVersionStager::Stage(const base::Context& ctx, const VerifiedPlan& vp) {
  const update::HandoffPlan& plan = vp.plan;
  // Ties plan and artifact together again, since a caller could pair a plan with the artifact of
  // another release.
  if (!update::ValidatePlan(plan) || plan.to.child_digest != vp.artifact.descriptor.child.sha256 ||
      plan.to.target_digest != vp.artifact.descriptor.archive.sha256) {
    return base::Fail(IntakePlain("invalid verified plan for staging"));
  }
  if (auto st = ContextAlive(ctx); !st) return base::Fail(st.error());
  const std::string target = base::Join({versions_, plan.to.target_digest});
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    // Only a missing target leads to extraction. Any other lstat error says nothing about what is
    // there, so it is returned.
    if (errno != ENOENT) return base::Fail(base::PathError("lstat", target, errno));
    if (auto ex = release::ExtractVerifiedArtifactForChild(target, child_uid_, vp.artifact); !ex) {
      return base::Fail(ex.error());
    }
    // Syncs the parent directory, because the new entry for the target is recorded there.
    if (auto sync = SyncBootstrapDirectory(versions_); !sync) return base::Fail(sync.error());
  }
  return Resolve(ctx, plan.to);
}

// Looks the release up by archive digest, then accepts the program only if its own hash equals
// `child_digest`. The context is checked once, before the file is read.
base::Result<Candidate> FileVersionStager::Resolve(const base::Context& ctx, const ReleaseRef& release) {
  if (!ValidateReleaseRef(release) || release.os != "linux")
    return base::Fail(IntakePlain("invalid version resolution"));
  if (auto st = ContextAlive(ctx); !st) return base::Fail(st.error());
  const std::string dir = base::Join({versions_, release.target_digest});
  if (auto st = RequireSafeDirectory(dir); !st) return base::Fail(st.error());
  const std::string child = base::Join({dir, "payload", "kvel-agent"});
  struct stat st;
  if (::lstat(child.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", child, errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxChildBytes) {
    return base::Fail(IntakePlain("invalid version child"));
  }
  // The file may have been replaced since the lstat, so a link is still refused and a FIFO cannot
  // block the open.
  int raw = ::open(child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::PathError("open", child, errno));
  control::SHA256Stream hash;
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  // Kept instead of returned at once, so that the descriptor is closed in one place and both
  // errors can be reported together.
  std::optional<base::Error> read_err;
  for (;;) {
    ssize_t n = ::read(raw, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      read_err = base::PathError("read", child, errno);
      break;
    }
    if (n == 0) break;
    total += n;
    // Counts what is really read, because the file may grow after the size check. With full 64 KiB
    // reads the limit is reached after 4160 of them. Leaving early skips hashing the last block,
    // which does no harm since the total alone fails the test below.
    if (total > kMaxChildBytes + 1) break;
    hash.Update(std::string_view(buf.data(), size_t(n)));
  }
  std::optional<base::Error> close_err;
  if (::close(raw) != 0) close_err = base::PathError("close", child, errno);
  if (read_err || close_err) {
    std::vector<base::Error> errs;
    if (read_err) errs.push_back(*read_err);
    if (close_err) errs.push_back(*close_err);
    return base::Fail(*base::Join(errs));
  }
  const std::string digest = hash.FinishHex();
  if (total > kMaxChildBytes || digest != release.child_digest)
    return base::Fail(IntakePlain("version child digest mismatch"));
  return Candidate{release, child, digest};
}

}  // namespace agentx::bootstrap
