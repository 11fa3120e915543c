/*
 * Decodes the release reference built into the installer, checks a package on disk against an
 * approved release, and writes the trust directory of an instance. The package check goes from
 * path to digest to signature to metadata to agent program, so the large program is hashed last,
 * after the signed list it is compared with has been verified. Trust files are handled one by one:
 * a leftover of an interrupted write is dealt with first, then a missing file is written once and
 * a present one is compared byte for byte. No state is kept between calls, and failures come back
 * as base::Result or base::Status.
 */
#include "agentx/trustbundle/trustbundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"
#include "agentx/release/canonical_json.h"
#include "agentx/release/keys.h"
#include "agentx/release/strict_decode.h"
#include "agentx/trustbundle/initial_artifact_material.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"

namespace agentx::trustbundle {
namespace {

using base::Error;
using base::Fail;

// The bound is inclusive: a manifest of 131072 bytes (128 KiB) passes and one of 131073 is
// refused. It also limits the inspection of a leftover part file.
constexpr size_t kMaxManifestBytes = 131072;
constexpr size_t kMaxSignatureBytes = 512;
constexpr size_t kMaxChildBytes = 536870912;
constexpr std::string_view kChildPayloadPath = "payload/kvel-agent";

base::Result<control::ReleaseRef> DecodeReleaseRef(std::string_view bytes) {
  auto doc = release::DecodeStrict(bytes);
  if (!doc || !doc->is_object()) return Fail(Error("decode embedded initial artifact"));
  auto ref = control::ReleaseRefFromJSON(*doc);
  if (!ref) return Fail(Error("decode embedded initial artifact"));
  return ref;
}

// lstat must show a plain file (links refused) holding 1 to max bytes.
bool RegularWithin(const std::string& path, size_t max_bytes, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return false;
  // The size is known to be at least 1 before it is cast, so a negative value cannot turn into a
  // huge unsigned one.
  return S_ISREG(st->st_mode) && st->st_size >= 1 && static_cast<uint64_t>(st->st_size) <= max_bytes;
}

std::string Base(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The message carries the bare file name, so it reads the same whatever the instance root is.
Error Conflict(const std::string& name) { return base::Errorf("protected trust material conflict: {}", name); }

// A part file left by a crash of an earlier write of `path`: removed when it
// is a regular file and either no final file exists (the write never got
// to its link) or the final file already holds the same bytes. A link or
// any other kind of file in that place is a conflict and stays.
base::Status CleanLeftoverPart(const std::string& path) {
  const std::string dir = base::DirOf(path);
  const std::string part_name = Base(path) + std::string(durable::kPartSuffix);
  struct stat st {};
  // lstat reports a link itself, so even a dangling link counts as present and goes on to
  // InspectPart instead of passing as absent.
  if (::lstat(base::Join({dir, part_name}).c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return Fail(base::PathError("lstat", base::Join({dir, part_name}), errno));
  }
  auto state = durable::InspectPart(dir, part_name, kMaxManifestBytes);
  if (!state) return Fail(state.error());
  switch (*state) {
    case durable::PartState::kOrphan:
    case durable::PartState::kDuplicate: {
      auto removed = durable::RemoveRegularFile(dir, part_name);
      if (!removed) return Fail(removed.error());
      // The removal is synced before WriteProtectedExact goes on to the final file.
      return durable::SyncDirectory(dir);
    }
    case durable::PartState::kUnsafe:
      return Fail(Conflict(part_name));
    case durable::PartState::kDiffers:
      // The final file disagrees; the content check below reports it.
      return base::Ok();
  }
  return base::Ok();
}

}  // namespace

base::Result<control::ReleaseRef> InitialArtifactFromText(std::string_view text) {
  auto bytes = release::DecodeEmbedded("initial artifact", text);
  if (!bytes) return Fail(bytes.error());
  auto canonical = release::Canonicalize(*bytes);
  // Canonicalising again must give back the same bytes. A leading space is valid JSON but is gone
  // from the canonical form, so such a text is refused.
  if (!canonical || *canonical != *bytes) return Fail(Error("embedded initial artifact is not canonical"));
  auto ref = DecodeReleaseRef(*bytes);
  if (!ref) return ref;
  const auto& r = *ref;
  // The read range may be a single version: min 2 with max 2 passes, min 2 with max 1 fails.
  if (r.release_id != 0 || r.version.empty() || (r.os != "linux" && r.os != "windows") || r.arch != "amd64" ||
      r.channel.empty() || r.state_write_version == 0 || r.state_read_min == 0 || r.state_read_max < r.state_read_min) {
    return Fail(Error("invalid embedded initial artifact"));
  }
  for (const auto* d :
       {&r.target_digest, &r.descriptor_digest, &r.manifest_digest, &r.child_digest, &r.signing_key_id}) {
    // Upper-case digits are refused, so these values can later be compared as plain strings with
    // the lower-case digests computed here.
    if (!durable::IsHex64(*d)) return Fail(Error("invalid embedded release digest"));
  }
  return ref;
}

base::Result<control::ReleaseRef> InitialArtifact() { return InitialArtifactFromText(kEmbeddedInitialArtifact); }

std::string PublicPackageDigest(std::string_view bytes) { return release::Sha256Hex(bytes); }

// Compares text only and never looks at the disk: "/a//b/" equals "/a/b", while a link and its
// target stay different.
bool SamePublicPackagePath(std::string_view a, std::string_view b) { return base::Clean(a) == base::Clean(b); }

base::Result<std::string> ReadPublicPackageRegular(const std::string& path, size_t max_bytes) {
  struct stat st {};
  if (!RegularWithin(path, max_bytes, &st)) return Fail(Error("unsafe installer package file"));
  // The path may change between lstat and open. O_NOFOLLOW makes open fail if a link has taken its
  // place, and O_NONBLOCK keeps open from hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(Error("read bounded installer package file"));
  std::string out;
  char buf[65536];
  bool failed = false;
  // Reading goes on until the size passes the bound, so a file that grew after lstat is noticed
  // and not cut short. With a bound of 512 and 600 bytes now present, out ends above 512 and is
  // refused.
  while (out.size() <= max_bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed || out.size() > max_bytes) return Fail(Error("read bounded installer package file"));
  return out;
}

base::Result<PackageFileDigest> DigestPublicPackageRegular(const std::string& path, size_t max_bytes) {
  struct stat st {};
  if (!RegularWithin(path, max_bytes, &st)) return Fail(Error("unsafe installer child file"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(Error("read installer child file"));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  uint64_t total = 0;
  bool failed = false;
  char buf[65536];
  // The file is hashed piece by piece, so memory use stays at one buffer even for a program of 512
  // MiB. The bound ends the loop if the file keeps growing.
  while (total <= max_bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  // The byte count must equal the size lstat gave, which refuses a file that grew or shrank
  // meanwhile. It also covers the bound, since that size was within it.
  if (failed || total != static_cast<uint64_t>(st.st_size)) return Fail(Error("read installer child file"));
  static constexpr char kHex[] = "0123456789abcdef";
  PackageFileDigest d;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xba gives 'b' (11), then 'a' (10). The 32 bytes of SHA-256 make 64
    // digits.
    d.sha256 += kHex[sum[i] >> 4];
    d.sha256 += kHex[sum[i] & 15];
  }
  d.size = static_cast<int64_t>(total);
  return d;
}

base::Result<release::PackageManifest> VerifyPackageManifest(std::string_view manifest_bytes,
                                                             std::string_view signature_bytes,
                                                             const release::TrustPolicy& policy) {
  return release::VerifyPackageManifest(manifest_bytes, signature_bytes, policy);
}

base::Result<PublicManifest> LoadPublicManifest(const std::string& manifest_path,
                                                const PublicManifestBinding& binding) {
  const auto& root = binding.package_root;
  // Both paths must be absolute, and they are compared after cleaning, so a doubled slash or a
  // "/./" in the manifest path is accepted.
  if (root.empty() || root[0] != '/' || manifest_path.empty() || manifest_path[0] != '/' ||
      base::Clean(manifest_path) != base::Join({root, "package-manifest.json"})) {
    return Fail(Error("public manifest path does not match package root"));
  }
  auto manifest = ReadPublicPackageRegular(base::Clean(manifest_path), kMaxManifestBytes);
  if (!manifest) return Fail(manifest.error());
  const auto& approved = binding.approved;
  // This pins the exact bytes, so even an added line end is refused here, before the signature is
  // read.
  if (PublicPackageDigest(*manifest) != approved.manifest_digest) {
    return Fail(Error("public manifest digest does not match embedded release"));
  }
  auto sig = ReadPublicPackageRegular(base::Join({root, "package-manifest.sig"}), kMaxSignatureBytes);
  if (!sig) return Fail(sig.error());
  // The qualified name matters: the policy argument would otherwise bring in
  // release::VerifyPackageManifest through argument-dependent lookup.
  auto verified = trustbundle::VerifyPackageManifest(*manifest, *sig, binding.policy);
  if (!verified) return Fail(Error("verify signed public manifest"));
  if (verified->version != approved.version || verified->os != approved.os || verified->arch != approved.arch ||
      verified->signing_key_id != approved.signing_key_id || verified->payload_profile != "agent-child-v1") {
    return Fail(Error("public manifest metadata does not match embedded release"));
  }
  std::string program = binding.os == "windows" ? "kvel-agent.exe" : "kvel-agent";
  // The manifest lists the program under payload/, while on disk it lies under
  // versions/<version>/, so the two names are built separately.
  std::string payload =
      binding.os == "windows" ? std::string(kChildPayloadPath) + ".exe" : std::string(kChildPayloadPath);
  auto child = DigestPublicPackageRegular(base::Join({root, "versions", binding.version, program}), kMaxChildBytes);
  if (!child) return Fail(child.error());
  const release::ManifestFile* entry = nullptr;
  for (const auto& f : verified->files) {
    if (f.path == payload) entry = &f;
  }
  // Three sources must agree: the program on disk, the signed manifest entry and the approved
  // release. A missing entry is refused as well.
  if (entry == nullptr || entry->sha256 != child->sha256 || entry->size != child->size ||
      entry->sha256 != approved.child_digest) {
    return Fail(Error("public installer package files do not match signed manifest"));
  }
  return PublicManifest{approved.release_id, approved.child_digest};
}

base::Status EnsureProtectedDirectory(const std::string& dir) {
  return durable::EnsureDirectory(dir, 0700, "unsafe protected trust directory");
}

base::Status SyncProtectedDirectory(const std::string& dir) { return durable::SyncDirectory(dir); }

base::Status WriteProtectedExact(const std::string& path, std::string_view bytes) {
  if (auto st = CleanLeftoverPart(path); !st) return st;
  auto existing = base::ReadFile(path);
  if (!existing) {
    // Only a missing file leads to a write. Any other read error, such as a denied permission, is
    // returned.
    if (!durable::IsNotExist(existing.error())) return Fail(existing.error());
    return durable::WriteOnce(path, bytes, Conflict(Base(path)));
  }
  struct stat st {};
  // lstat is needed besides the content check: a link to a file with the right bytes must still be
  // refused. It also has to come before chmod, which follows links.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || *existing != bytes) {
    return Fail(Conflict(Base(path)));
  }
  if (::chmod(path.c_str(), 0600) != 0) return Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

base::Result<release::EmbeddedTrust> MaterializeTrust(const std::string& instance_root, release::EmbeddedTrust trust) {
  if (instance_root.empty() || instance_root[0] != '/') return Fail(Error("trust instance root must be absolute"));
  const std::string dir = base::Join({base::Clean(instance_root), "trust"});
  if (auto st = EnsureProtectedDirectory(dir); !st) return Fail(st.error());
  // These pointers refer into `trust`, which must stay in place until the loop is done; it is
  // handed back only at the end.
  const std::pair<const char*, const std::string*> files[] = {
      {"trust-policy.json", &trust.policy_json},
      {"trust-policy.sig", &trust.policy_signature},
      {"recovery-root-public.pem", &trust.recovery_pem},
  };
  // A failure leaves the files already written. A later run finds them equal and carries on with
  // the rest.
  for (const auto& [name, bytes] : files) {
    if (auto st = WriteProtectedExact(base::Join({dir, name}), *bytes); !st) return Fail(st.error());
  }
  if (auto st = SyncProtectedDirectory(dir); !st) return Fail(st.error());
  return trust;
}

base::Result<release::EmbeddedTrust> Materialize(const std::string& instance_root) {
  // Checked before the built-in trust is loaded, so a bad root gives this error whatever the state
  // of that material.
  if (instance_root.empty() || instance_root[0] != '/') return Fail(Error("trust instance root must be absolute"));
  auto trust = release::Embedded();
  if (!trust) return trust;
  return MaterializeTrust(instance_root, std::move(*trust));
}

}  // namespace agentx::trustbundle
