/*
 * Stages a verified release for one command in its own inbox directory, then commits the handoff.
 * Stage checks the bundle, publishes descriptor and signature, and downloads the archive or
 * verifies one already there; the StagedHandoff it returns publishes the plan and, last, the ready
 * marker. New files are written as a part file, synced, hard-linked to the final name and hardened
 * before the directory is synced. A file already under its final name is accepted only after its
 * content is checked, so a repeated call can resume. Directories and finished files are opened
 * through OpenBeneathRoot, which refuses symlinks along the whole path.
 */
#include "agentx/update/inbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "agentx/control/digest.h"
#include "agentx/control/errors.h"
#include "agentx/release/artifact.h"
#include "agentx/release/descriptor.h"
#include "base/base64.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::update {
namespace {

base::Error Conflict() { return ErrHandoffConflict; }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  // Must not be copied: both copies would close the same number, which may by then belong to
  // another open file.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// lstat; the errno (0 when it exists).
int Examine(const std::string& path, struct stat& sb) { return ::lstat(path.c_str(), &sb) == 0 ? 0 : errno; }

// Opens, checks the type and sets the mode through the descriptor.
base::Status Harden(const std::string& path, bool dir) {
  // Opened for reading rather than with O_PATH, because fchmod fails on an O_PATH descriptor.
  const int flags = dir ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                        : O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;  // never blocks on a FIFO
  auto fd = OpenBeneathRoot(path, flags);
  if (!fd) return base::Fail(fd.error());
  Fd guard{*fd};
  struct stat sb {};
  if (::fstat(*fd, &sb) != 0) return base::Fail(base::PathError("fstat", path, errno));
  // The callers' lstat went by path and may be stale, so the type is tested again on the open
  // descriptor. With dir false this rules out only a directory; callers establish a regular file
  // beforehand.
  if (S_ISDIR(sb.st_mode) != dir) return base::Fail(Conflict());
  if (::fchmod(*fd, dir ? 0700 : 0600) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

// Creates the directory (with missing parents), requires a real directory
// and hardens it.
base::Status EnsureDir(const std::string& path) {
  if (auto st = base::MkdirAll(path, 0700); !st) return st;
  struct stat sb {};
  if (int e = Examine(path, sb); e != 0) return base::Fail(base::PathError("lstat", path, e));
  if (!S_ISDIR(sb.st_mode)) return base::Fail(Conflict());
  return Harden(path, true);
}

// The whole file, read through a descriptor opened beneath "/".
base::Result<std::string> ReadBeneath(const std::string& path, size_t size) {
  auto fd = OpenBeneathRoot(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  Fd guard{*fd};
  std::string out(size, '\0');
  size_t got = 0;
  // pread may return less than asked, so the loop advances by what arrived. If the file ends early
  // the result is shorter than size, and the caller's comparison then fails.
  while (got < size) {
    const ssize_t n = ::pread(*fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Feeds the download into the part file, checking the context first.
class PartWriter : public control::ByteWriter {
 public:
  PartWriter(const base::Context& ctx, base::FileSystem& fs, int fd) : ctx_(ctx), fs_(fs), fd_(fd) {}
  base::Status Write(std::string_view bytes) override {
    // Tested for each chunk, so a cancelled context stops a long transfer at the next write
    // instead of at its end.
    if (auto err = ctx_.Err()) return base::Fail(*err);
    if (int e = fs_.WriteAll(fd_, bytes); e != 0) return base::Fail(base::PathError("write", "artifact part", e));
    return base::Ok();
  }

 private:
  const base::Context& ctx_;
  base::FileSystem& fs_;
  int fd_;
};

}  // namespace

// Takes an absolute path and returns a descriptor the caller must close. Unlike O_NOFOLLOW, which
// covers the last component only, the resolve flags refuse a symlink in any component.
base::Result<int> OpenBeneathRoot(const std::string& path, int flags) {
  if (path.empty() || path[0] != '/') return base::Fail(base::PathError("openat2", path, EINVAL));
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::Fail(base::PathError("open", "/", errno));
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Relative to "/": RESOLVE_BENEATH refuses absolute paths.
  const std::string rel = path.size() == 1 ? "." : path.substr(1);
  long fd;
  do {
    // The kernel may answer EAGAIN when a rename or mount races with a scoped lookup, so it is
    // retried like EINTR. errno is saved below before close can overwrite it.
    fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  const int e = errno;
  ::close(root);
  if (fd < 0) return base::Fail(base::PathError("openat2", path, e));
  return static_cast<int>(fd);
}

base::Result<std::unique_ptr<HandoffWriter>> NewHandoffWriter(std::string_view instance_root,
                                                              release::TrustPolicy policy, base::FileSystem* fs) {
  // The trimmed text serves only the emptiness test; the first byte is taken from the untrimmed
  // root, so " /srv" is refused for its leading space.
  if (base::TrimSpace(instance_root).empty() || instance_root[0] != '/') {
    return base::Fail(base::NewError("trusted instance root는 absolute path여야 함"));
  }
  const std::string root = base::Clean(instance_root);
  struct stat sb {};
  // The root itself must already exist and is not created here; only the inbox under it is. lstat
  // does not follow a final symlink, so a link to a directory is a conflict.
  if (Examine(root, sb) != 0 || !S_ISDIR(sb.st_mode)) return base::Fail(Conflict());
  const std::string inbox = root + "/" + std::string(kInboxDirName);
  if (auto st = EnsureDir(inbox); !st) return base::Fail(st.error());
  return std::unique_ptr<HandoffWriter>(
      new HandoffWriter(inbox, std::move(policy), fs ? *fs : base::DefaultFileSystem()));
}

// ---- publication ----

base::Status HandoffWriter::LinkPart(const std::string& part, const std::string& final_path) const {
  int e;
  // A hard link fails if the final name exists, where a rename would replace it, so a published
  // file is not overwritten. A crash between link and unlink leaves both names, which
  // ClearLeftoverPart settles on the next run.
  do {
    e = fs_.Link(part, final_path);
  } while (e == EINTR);
  if (e != 0) return base::Fail(base::LinkError("link", part, final_path, e));
  if (e = fs_.Unlink(part); e != 0) return base::Fail(base::PathError("remove", part, e));
  return base::Ok();
}

// Clears the way for the O_EXCL open of a new part file. Callers come here when they found no
// final file, so a part alone is an unfinished write and can go. If a final file has appeared
// since, or the part is not a regular file, the answer is a conflict and nothing is removed.
base::Status HandoffWriter::ClearCrashPart(const std::string& final_path) const {
  const std::string part = final_path + std::string(kPartSuffix);
  struct stat ps {
  }, fs{};
  const int pe = Examine(part, ps);
  if (pe == ENOENT) return base::Ok();
  if (pe != 0) return base::Fail(base::PathError("lstat", part, pe));
  const int fe = Examine(final_path, fs);
  if (fe != 0 && fe != ENOENT) return base::Fail(base::PathError("lstat", final_path, fe));
  if (!S_ISREG(ps.st_mode) || fe == 0) return base::Fail(Conflict());
  if (int e = fs_.Unlink(part); e != 0) return base::Fail(base::PathError("remove", part, e));
  return base::Ok();
}

// A part file left beside an accepted final file (a crash between the link
// and the removal) would keep the supervisor refusing the set for ever:
// remove it when it is a plain file.
base::Status HandoffWriter::ClearLeftoverPart(const std::string& dir, const std::string& final_path) const {
  const std::string part = final_path + std::string(kPartSuffix);
  struct stat ps {};
  const int pe = Examine(part, ps);
  if (pe == ENOENT) return base::Ok();
  if (pe != 0) return base::Fail(base::PathError("lstat", part, pe));
  if (!S_ISREG(ps.st_mode)) return base::Fail(Conflict());
  if (int e = fs_.Unlink(part); e != 0) return base::Fail(base::PathError("remove", part, e));
  // Syncing the directory makes the removal itself survive a crash.
  auto fd = OpenBeneathRoot(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  Fd guard{*fd};
  if (int e = fs_.Fsync(*fd); e != 0) return base::Fail(base::PathError("sync", dir, e));
  return base::Ok();
}

// Syncing a file secures its content but not its name; the new directory entry needs this separate
// sync.
static base::Status SyncDirBeneath(base::FileSystem& fs, const std::string& dir) {
  auto fd = OpenBeneathRoot(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  Fd guard{*fd};
  if (int e = fs.Fsync(*fd); e != 0) return base::Fail(base::PathError("sync", dir, e));
  return base::Ok();
}

// Succeeds if the final file already holds exactly this content, which makes a retry harmless;
// other content is a conflict and is left in place. Otherwise the content is complete and synced
// under the part name before the final name appears, so a reader of the final name does not meet a
// half-written file.
base::Status HandoffWriter::PublishExact(const std::string& dir, std::string_view name,
                                         std::string_view content) const {
  const std::string final_path = dir + "/" + std::string(name);
  struct stat sb {};
  const int e = Examine(final_path, sb);
  if (e == 0) {
    if (!S_ISREG(sb.st_mode) || static_cast<size_t>(sb.st_size) != content.size()) return base::Fail(Conflict());
    if (auto st = Harden(final_path, false); !st) return st;
    auto bytes = ReadBeneath(final_path, content.size());
    if (!bytes) return base::Fail(bytes.error());
    if (*bytes != content) return base::Fail(Conflict());
    return ClearLeftoverPart(dir, final_path);
  }
  if (e != ENOENT) return base::Fail(base::PathError("lstat", final_path, e));
  if (auto st = ClearCrashPart(final_path); !st) return st;
  const std::string part = final_path + std::string(kPartSuffix);
  int fd = -1;
  if (int oe = fs_.Open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &fd); oe != 0) {
    return base::Fail(base::PathError("open", part, oe));
  }
  auto fail = [&](base::Error err) -> base::Status {
    if (fd >= 0) fs_.Close(fd);
    fs_.Unlink(part);
    return base::Fail(std::move(err));
  };
  if (int we = fs_.WriteAll(fd, content); we != 0) return fail(base::PathError("write", part, we));
  if (int se = fs_.Fsync(fd); se != 0) return fail(base::PathError("sync", part, se));
  const int ce = fs_.Close(fd);
  // Cleared even when Close reports an error, so that fail does not close the same number twice.
  fd = -1;
  if (ce != 0) return fail(base::PathError("close", part, ce));
  if (auto st = LinkPart(part, final_path); !st) return fail(st.error());
  // From here on errors return directly instead of through fail: the part is gone and the final
  // file stays for a retry to check.
  if (auto st = Harden(final_path, false); !st) return st;
  return SyncDirBeneath(fs_, dir);
}

// ---- staging ----

base::Status HandoffWriter::CheckBundle(int64_t command_id, const control::DescriptorBundle& b) const {
  // Ties the three views of the release together: the raw bytes, the envelope and the already
  // verified descriptor must agree on command, digests and signature. Stage runs this before it
  // touches the disk.
  const auto& env = b.envelope;
  if (env.schema != control::kDescriptorEnvelopeSchema || env.command_id != command_id || env.release_id <= 0 ||
      b.descriptor_bytes != b.verified.canonical_json || b.signature != env.signature_b64url) {
    return base::Fail(base::NewError("invalid descriptor bundle binding"));
  }
  if (control::SHA256Hex(b.descriptor_bytes) != env.descriptor_digest ||
      env.release_digest != b.verified.descriptor.archive.sha256) {
    return base::Fail(base::NewError("descriptor bundle digest mismatch"));
  }
  auto sig = base::Base64Decode(b.signature, base::kURL, false);
  if (!sig || *sig != b.verified.signature) return base::Fail(base::NewError("descriptor signature mismatch"));
  // The verified struct came from the caller, so the signature is checked again under this
  // writer's own policy, and key and canonical JSON must come out the same.
  auto again = release::VerifyReleaseDescriptor(b.descriptor_bytes, b.signature, policy_);
  if (!again) return base::Fail(again.error());
  if (again->key_id != b.verified.key_id || again->canonical_json != b.verified.canonical_json) {
    return base::Fail(base::NewError("descriptor re-verification mismatch"));
  }
  return base::Ok();
}

// Accepts an archive left by an earlier run without a new download. Size is compared first as the
// cheap test, then the content is verified in full; a failed verification is reported as a
// conflict and the file is kept.
base::Status HandoffWriter::ReverifyArchive(const std::string& dir, const release::VerifiedDescriptor& v) const {
  const std::string path = dir + "/" + std::string(kArtifactFile);
  struct stat sb {};
  if (int e = Examine(path, sb); e != 0) return base::Fail(base::PathError("lstat", path, e));
  if (!S_ISREG(sb.st_mode) || sb.st_size != v.descriptor.archive.size) return base::Fail(Conflict());
  {
    auto fd = OpenBeneathRoot(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (!fd) return base::Fail(Conflict());
    Fd guard{*fd};
    release::FileReaderAt reader(*fd);
    if (auto ok = release::VerifyChildArchive(reader, sb.st_size, v, policy_); !ok) return base::Fail(Conflict());
  }
  if (auto st = Harden(path, false); !st) return st;
  return ClearLeftoverPart(dir, path);
}

base::Status HandoffWriter::DownloadArchive(const base::Context& ctx, const std::string& dir, int64_t command_id,
                                            const control::DescriptorBundle& b,
                                            const ArtifactDownload& download) const {
  const std::string final_path = dir + "/" + std::string(kArtifactFile);
  const std::string part = final_path + std::string(kPartSuffix);
  if (auto st = ClearCrashPart(final_path); !st) return st;
  int fd = -1;
  // Opened for reading too, because VerifyChildArchive reads the archive back through this same
  // descriptor before it gets its final name.
  if (int oe = fs_.Open(part, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &fd); oe != 0) {
    return base::Fail(base::PathError("open", part, oe));
  }
  auto fail = [&](base::Error err) -> base::Status {
    if (fd >= 0) fs_.Close(fd);
    fs_.Unlink(part);
    return base::Fail(std::move(err));
  };
  PartWriter writer(ctx, fs_, fd);
  auto receipt = download(writer);
  if (!receipt) return fail(receipt.error());
  if (auto err = ctx.Err()) return fail(*err);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(base::PathError("fstat", part, errno));
  const auto& archive = b.verified.descriptor.archive;
  // The receipt is held against both the bytes on disk and the signed descriptor. With 1000 bytes
  // expected and 900 written, a receipt of 1000 fails against st_size and one of 900 against
  // archive.size.
  if (receipt->command_id != command_id || receipt->release_id != b.envelope.release_id ||
      receipt->size != sb.st_size || receipt->size != archive.size || receipt->sha256 != archive.sha256) {
    return fail(Conflict());
  }
  if (int se = fs_.Fsync(fd); se != 0) return fail(base::PathError("sync", part, se));
  {
    release::FileReaderAt reader(fd);
    if (auto ok = release::VerifyChildArchive(reader, sb.st_size, b.verified, policy_); !ok) return fail(ok.error());
  }
  const int ce = fs_.Close(fd);
  fd = -1;
  if (ce != 0) return fail(base::PathError("close", part, ce));
  if (auto st = LinkPart(part, final_path); !st) return fail(st.error());
  if (auto st = Harden(final_path, false); !st) return st;
  return SyncDirBeneath(fs_, dir);
}

// Can be repeated for the same command: command 42 maps to the directory "42" in the inbox,
// matching files there are kept, and download is called only if the archive is absent.
base::Result<StagedHandoff> HandoffWriter::Stage(const base::Context& ctx, int64_t command_id,
                                                 const control::DescriptorBundle& bundle,
                                                 const ArtifactDownload& download) const {
  if (command_id <= 0 || !download) return base::Fail(base::NewError("invalid handoff stage request"));
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto st = CheckBundle(command_id, bundle); !st) return base::Fail(st.error());
  const std::string dir = inbox_ + "/" + std::to_string(command_id);
  if (auto st = EnsureDir(dir); !st) return base::Fail(st.error());
  if (auto st = PublishExact(dir, kDescriptorFile, bundle.descriptor_bytes); !st) return base::Fail(st.error());
  if (auto st = PublishExact(dir, kSignatureFile, bundle.signature); !st) return base::Fail(st.error());
  struct stat sb {};
  const std::string archive = dir + "/" + std::string(kArtifactFile);
  const int e = Examine(archive, sb);
  if (e == 0) {
    if (auto st = ReverifyArchive(dir, bundle.verified); !st) return base::Fail(st.error());
  } else if (e == ENOENT) {
    if (auto st = DownloadArchive(ctx, dir, command_id, bundle, download); !st) return base::Fail(st.error());
  } else {
    return base::Fail(base::PathError("lstat", archive, e));
  }
  StagedHandoff s;
  // A plain pointer, so the HandoffWriter must outlive the StagedHandoff for Commit to work.
  s.writer = this;
  s.dir = dir;
  s.command_id = command_id;
  s.release_id = bundle.envelope.release_id;
  s.release_digest = bundle.envelope.release_digest;
  s.descriptor_digest = bundle.envelope.descriptor_digest;
  s.archive_digest = bundle.verified.descriptor.archive.sha256;
  s.child_digest = bundle.verified.descriptor.child.sha256;
  s.bundle = bundle;
  return s;
}

// ---- commit ----

base::Result<ReadyMarker> StagedHandoff::Commit(const base::Context& ctx, const HandoffPlan& plan,
                                                const control::HandoffReceipt& r) const {
  if (!writer) return base::Fail(base::NewError("handoff stage 미구성"));
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto plan_bytes = CanonicalPlan(plan);
  if (!plan_bytes) return base::Fail(plan_bytes.error());
  const auto& d = bundle.verified.descriptor;
  // The plan must describe exactly the staged files; the values come from the verified descriptor
  // and the envelope, not from the plan.
  if (plan.command_id != command_id || plan.to.release_id != release_id || plan.to.target_digest != release_digest ||
      plan.descriptor_digest != descriptor_digest || plan.archive_digest != archive_digest ||
      plan.manifest_digest != d.package_manifest_sha256 || plan.child_digest != child_digest ||
      plan.signing_key_id != d.signing_key_id || plan.to.version != d.version || plan.to.os != d.os ||
      plan.to.arch != d.arch || plan.to.channel != d.channel) {
    return base::Fail(ErrHandoffConflict);
  }
  // The receipt must show that the supervisor now holds the lease, one epoch after the child. With
  // child_lease_epoch 4, both the receipt and the plan's supervisor_lease_epoch must be 5.
  if (r.command_id != command_id || r.handoff_state != "supervisor_owned" || r.phase != "handoff_committed" ||
      r.lease_owner != control::kActorSupervisor || r.lease_id != plan.lease_id ||
      r.lease_epoch != plan.child_lease_epoch + 1 || r.lease_epoch != plan.supervisor_lease_epoch ||
      r.execution_fence_id != plan.execution_fence_id || !r.execution_deadline.present ||
      r.execution_deadline.time != plan.execution_deadline.time || r.release_id != release_id ||
      r.release_digest != release_digest || r.idempotency_key != plan.handoff_idempotency_key ||
      !control::IsDigest(r.receipt_hash)) {
    return base::Fail(control::ErrStaleLease);
  }
  ReadyMarker m{std::string(kReadyMarkerSchema),
                command_id,
                PlanDigest(*plan_bytes),
                descriptor_digest,
                archive_digest,
                child_digest,
                r.execution_fence_id};
  auto marker_bytes = CanonicalReadyMarker(m);
  if (!marker_bytes) return base::Fail(marker_bytes.error());
  if (auto st = writer->PublishExact(dir, kPlanFile, *plan_bytes); !st) return base::Fail(st.error());
  if (auto err = ctx.Err()) return base::Fail(*err);
  // The marker goes last, so whoever sees it finds the other files already in place. If the
  // context ends before this step, the plan stays without a marker; a retry with the same plan
  // passes, a different one conflicts.
  if (auto st = writer->PublishExact(dir, kReadyFile, *marker_bytes); !st) return base::Fail(st.error());
  return m;
}

}  // namespace agentx::update
