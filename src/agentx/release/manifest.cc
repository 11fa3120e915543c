/*
 * Parses the package manifest, checks its signature, and compares its entries with the unpacked
 * archive. Parsing makes the bytes canonical, decodes them strictly and applies the field rules,
 * keeping the canonical text beside the fields because the signature is checked over that text.
 * The signature check and the file check are separate calls: the first needs no archive, and the
 * second looks at no signature, so a caller that relies on both must make both.
 */
#include "agentx/release/manifest.h"

#include <set>

#include "agentx/release/canonical_json.h"
#include "agentx/release/keys.h"
#include "agentx/release/strict_decode.h"
#include "base/text.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

constexpr std::string_view kChecksumsName = "checksums.sha256";

// Entry rules: a unique path naming the child or the checksums file, a
// non-negative size, a digest.
base::Status CheckEntries(const std::vector<ManifestFile>& files, std::string_view child_path) {
  std::set<std::string, std::less<>> seen;
  for (const ManifestFile& f : files) {
    // insert().second is false for a repeated path. Since only two paths are allowed, a list of
    // two entries that passes names each of them once.
    if (!seen.insert(f.path).second || (f.path != child_path && f.path != kChecksumsName) || f.size < 0 ||
        !IsDigest(f.sha256)) {
      return Fail(Error("invalid package manifest file"));
    }
  }
  return {};
}

}  // namespace

base::Result<ParsedManifest> ParsePackageManifest(std::string_view bytes) {
  auto canonical = Canonicalize(bytes);
  if (!canonical) return Fail(canonical.error());
  auto doc = DecodeStrict(*canonical);
  if (!doc) return Fail(doc.error());
  ParsedManifest out;
  PackageManifest& m = out.manifest;
  ObjectReader r(*doc, "release.PackageManifest");
  r.String("schema", m.schema);
  r.String("version", m.version);
  r.String("os", m.os);
  r.String("arch", m.arch);
  r.String("payload_profile", m.payload_profile);
  r.String("signing_key_id", m.signing_key_id);
  r.Array("files", "release.ManifestFile", [&](ObjectReader& fr) {
    ManifestFile f;
    fr.String("path", f.path);
    fr.Int("size", f.size);
    fr.String("sha256", f.sha256);
    m.files.push_back(std::move(f));
  });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  // Runs after Finish(), because a decoding failure leaves fields at their defaults and would
  // otherwise be reported as an invalid manifest.
  if (m.schema != kPackageManifestSchema || !IsVersion(m.version) || (m.os != "linux" && m.os != "windows") ||
      m.arch != "amd64" || m.payload_profile != "agent-child-v1" || !IsDigest(m.signing_key_id) ||
      m.files.size() != 2) {
    return Fail(Error("invalid package manifest"));
  }
  // The permitted child path follows from the manifest's own os value, which the test above has
  // limited to linux or windows.
  if (auto st = CheckEntries(m.files, ChildPathFor(m.os)); !st) return Fail(st.error());
  out.canonical = std::move(*canonical);
  return out;
}

base::Status VerifyManifestFiles(const ArchiveMembers& members, const PackageManifest& manifest,
                                 const ReleaseDescriptor& descriptor) {
  // Checked again, now against the descriptor's child path, which ties the manifest to this
  // descriptor and covers manifests that were not built by the parser.
  if (auto st = CheckEntries(manifest.files, descriptor.child.path); !st) return st;
  std::string child_sha;
  for (const ManifestFile& f : manifest.files) {
    auto it = members.find(f.path);
    std::string sha = it == members.end() ? std::string() : Sha256Hex(it->second);
    if (it == members.end() || static_cast<int64_t>(it->second.size()) != f.size || sha != f.sha256) {
      return Fail(base::Errorf("manifest file mismatch for {}", base::Quote(f.path)));
    }
    // Kept so that the child, likely the largest member, is not hashed a second time below.
    if (f.path == descriptor.child.path) child_sha = std::move(sha);
  }
  auto child = members.find(descriptor.child.path);
  if (child == members.end()) return Fail(Error("child mismatch"));
  // The entry rules do not demand that the child be listed, so its digest may still be missing
  // here.
  if (child_sha.empty()) child_sha = Sha256Hex(child->second);
  if (static_cast<int64_t>(child->second.size()) != descriptor.child.size || child_sha != descriptor.child.sha256) {
    return Fail(Error("child mismatch"));
  }
  auto sums = members.find(kChecksumsName);
  // The file must be exactly one line: digest, two spaces, path, newline. An extra line or a
  // different line ending fails.
  if (sums == members.end() || sums->second != descriptor.child.sha256 + "  " + descriptor.child.path + "\n") {
    return Fail(Error("invalid checksums.sha256"));
  }
  return {};
}

base::Result<PackageManifest> VerifyPackageManifest(std::string_view manifest_bytes, std::string_view signature_text,
                                                    const TrustPolicy& policy) {
  if (auto st = policy.Validate(); !st) return Fail(base::Wrap(st.error(), "invalid trust policy"));
  auto parsed = ParsePackageManifest(manifest_bytes);
  if (!parsed) return Fail(parsed.error());
  // The manifest only names a key by its identifier; the key bytes come from the policy.
  auto key = policy.ReleaseKey(parsed->manifest.signing_key_id);
  if (!key) return Fail(key.error());
  auto sig = DecodeSignature(signature_text);
  if (!sig) return Fail(sig.error());
  if (!VerifyEd25519(*key, SignedMessage(kPackageManifestSchema, parsed->canonical), *sig)) {
    return Fail(Error("package manifest signature verification failed"));
  }
  return std::move(parsed->manifest);
}

}  // namespace agentx::release
