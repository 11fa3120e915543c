/*
 * Turns the bytes of a downloaded archive into the member files that extraction may use, or into
 * an error. Size and SHA-256 are checked against the descriptor before the archive is parsed; then
 * come the exact member set, the manifest's digest, metadata, key and signature, and last the
 * files against the manifest. Each stage relies on the earlier ones, so their order matters. The
 * two readers supply the bytes from a file descriptor or from memory.
 */
#include "agentx/release/artifact.h"

#include <cerrno>

#include "agentx/release/keys.h"
#include "agentx/release/manifest.h"
#include "base/files.h"
#include "base/text.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

const char* const kMemberNames[] = {"checksums.sha256", "package-manifest.json", "package-manifest.sig"};

}  // namespace

base::Result<size_t> FileReaderAt::ReadAt(char* dst, size_t n, int64_t offset) const {
  size_t got = 0;
  while (got < n) {
    // Continues after a short read: if 100 bytes are wanted and 60 arrive, the next call asks for
    // 40 at offset + 60.
    ssize_t r = pread(fd_, dst + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(base::Errorf("read artifact: {}", base::ErrnoText(errno)));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

base::Result<size_t> StringReaderAt::ReadAt(char* dst, size_t n, int64_t offset) const {
  // Must come before the unsigned cast below, where -1 would turn into a huge offset and pass for
  // the end of the data.
  if (offset < 0) return Fail(Error("read artifact: negative offset"));
  if (static_cast<uint64_t>(offset) >= data_.size()) return size_t{0};
  size_t got = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(dst, data_.data() + offset, got);
  return got;
}

base::Result<VerifiedArtifact> VerifyChildArchive(const ReaderAt& source, int64_t length,
                                                  const VerifiedDescriptor& verified, const TrustPolicy& policy) {
  const ReleaseDescriptor& d = verified.descriptor;
  if (auto st = d.Validate(); !st) return Fail(st.error());
  ArchiveLimits limits = policy.archive_limits.AllZero() ? ArchiveLimits::Defaults() : policy.archive_limits;
  if (auto st = limits.ValidateStrict(); !st) return Fail(st.error());
  if (length < 1 || length > limits.max_total_bytes || length != d.archive.size) {
    return Fail(Error("archive size mismatch or limit exceeded"));
  }

  std::string bytes(static_cast<size_t>(length), '\0');
  auto got = source.ReadAt(bytes.data(), bytes.size(), 0);
  if (!got) return Fail(got.error());
  // Drops the unread tail, so a source shorter than `length` fails the digest check below.
  bytes.resize(*got);
  if (Sha256Hex(bytes) != d.archive.sha256) return Fail(Error("archive SHA-256 mismatch"));

  // Stays in force for an `os` that neither branch handles.
  base::Result<ArchiveMembers> members = Fail(Error("unsupported archive format"));
  if (d.os == "windows") {
    members = ReadZip(bytes, limits);
  } else if (d.os == "linux") {
    members = ReadTarGzip(bytes, limits);
  }
  if (!members) return Fail(members.error());
  bytes.clear();
  bytes.shrink_to_fit();

  // Map keys are distinct, so four members that all bear known names must be the whole set. That
  // is why the at() calls below cannot throw.
  if (members->size() != 4) return Fail(Error("archive must contain exactly four members"));
  for (const auto& [name, data] : *members) {
    bool known = name == d.child.path;
    for (const char* n : kMemberNames) known = known || name == n;
    if (!known) return Fail(base::Errorf("unexpected archive member {}", base::Quote(name)));
  }
  const std::string& manifest_bytes = members->at("package-manifest.json");
  if (Sha256Hex(manifest_bytes) != d.package_manifest_sha256) {
    return Fail(Error("package manifest SHA-256 mismatch"));
  }
  auto parsed = ParsePackageManifest(manifest_bytes);
  if (!parsed) return Fail(parsed.error());
  const PackageManifest& m = parsed->manifest;
  if (m.version != d.version || m.os != d.os || m.arch != d.arch || m.signing_key_id != d.signing_key_id ||
      m.payload_profile != "agent-child-v1") {
    return Fail(Error("package manifest metadata mismatch"));
  }
  auto key = policy.ReleaseKey(m.signing_key_id);
  if (!key) return Fail(key.error());
  auto sig = DecodeSignature(members->at("package-manifest.sig"));
  if (!sig) return Fail(sig.error());
  // The signature covers the canonical form, while the digest above covers the stored bytes; both
  // must hold.
  if (!VerifyEd25519(*key, SignedMessage(kPackageManifestSchema, parsed->canonical), *sig)) {
    return Fail(Error("package manifest signature verification failed"));
  }
  if (auto st = VerifyManifestFiles(*members, m, d); !st) return Fail(st.error());

  VerifiedArtifact out;
  out.descriptor = d;
  out.files_ = std::move(*members);
  return out;
}

}  // namespace agentx::release
