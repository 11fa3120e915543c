/*
 * Builds trust-policy documents and signed release packages. A package grows along its chain of
 * hashes: the checksums cover the child, the manifest covers both, the archive holds them all, and
 * the descriptor covers the archive and the manifest. Each edit hook runs at a fixed point in that
 * chain, and its position decides which later hashes and signatures take the change in. Moving a
 * hook therefore changes what a test breaks.
 */
#include "testing/releasekit/package.h"

#include "agentx/release/canonical_json.h"
#include "agentx/release/keys.h"
#include "base/json.h"

namespace releasekit {

using agentx::release::Sha256Hex;
using ojson = nlohmann::ordered_json;

ojson PolicyDocument(uint64_t generation, const std::vector<PolicyKey>& keys,
                     const agentx::release::ArchiveLimits& limits) {
  ojson doc;
  doc["schema"] = "welm-agent-trust-policy/v1";
  doc["generation"] = generation;
  ojson list = ojson::array();
  for (const PolicyKey& k : keys) {
    ojson e;
    // The result is dereferenced unchecked, so each key must hold a valid public key.
    e["id"] = *agentx::release::PublicKeyID(k.key.public_key);
    e["public_key"] = k.spki_text ? SPKIKeyText(k.key.public_key) : RawKeyText(k.key.public_key);
    e["status"] = k.status;
    // The member is left out when false, not written as false.
    if (k.allow_release_verify) e["allow_release_verify"] = true;
    list.push_back(e);
  }
  doc["keys"] = list;
  doc["archive_limits"] = {{"max_files", limits.max_files},
                           {"max_depth", limits.max_depth},
                           {"max_file_bytes", limits.max_file_bytes},
                           {"max_total_bytes", limits.max_total_bytes},
                           {"max_compression_ratio", limits.max_compression_ratio}};
  return doc;
}

// Both results are dereferenced unchecked, so the document must be one that can be serialized and
// canonicalized.
std::string Canonical(const ojson& doc) {
  auto text = base::MarshalOrdered(doc);
  return *agentx::release::Canonicalize(*text);
}

Package BuildPackage(const PackageSpec& spec) {
  Package p;
  const bool windows = spec.os == "windows";
  const std::string child_path = windows ? "payload/kvel-agent.exe" : "payload/kvel-agent";
  // With a separate manifest key, the manifest and the descriptor are signed by different keys,
  // and each names its own signer.
  const KeyPair& mkey = spec.manifest_key ? *spec.manifest_key : spec.key;
  const std::string key_id = *agentx::release::PublicKeyID(spec.key.public_key);
  const std::string child_sha = Sha256Hex(spec.child);

  p.checksums = child_sha + "  " + child_path + "\n";
  // Runs before the manifest is built, so the manifest records the size and hash of the edited
  // text.
  if (spec.edit_checksums) spec.edit_checksums(p.checksums);

  ojson m;
  m["schema"] = "welm-agent-package-manifest/v1";
  m["version"] = spec.version;
  m["os"] = spec.os;
  m["arch"] = spec.arch;
  m["payload_profile"] = "agent-child-v1";
  m["signing_key_id"] = *agentx::release::PublicKeyID(mkey.public_key);
  // The manifest and its signature are archive members too but are not listed, as a file cannot
  // contain its own hash.
  m["files"] =
      ojson::array({{{"path", child_path}, {"size", spec.child.size()}, {"sha256", child_sha}},
                    {{"path", "checksums.sha256"}, {"size", p.checksums.size()}, {"sha256", Sha256Hex(p.checksums)}}});
  if (spec.edit_manifest) spec.edit_manifest(m);
  p.manifest = Canonical(m);
  p.manifest_sig = *SignDocument(mkey, "welm-agent-package-manifest/v1", p.manifest);
  // Runs after signing, so the signature still belongs to the earlier bytes, while the archive and
  // the descriptor's manifest hash use the edited ones.
  if (spec.edit_manifest_bytes) spec.edit_manifest_bytes(p.manifest);
  if (spec.edit_manifest_sig) spec.edit_manifest_sig(p.manifest_sig);

  std::vector<ArchiveMember> members = {{"checksums.sha256", p.checksums},
                                        {"package-manifest.json", p.manifest},
                                        {"package-manifest.sig", p.manifest_sig},
                                        {child_path, spec.child}};
  // Members may be changed, added, dropped or reordered here. The manifest is already signed, so
  // it still describes the original set.
  if (spec.edit_members) spec.edit_members(members);
  if (windows) {
    std::vector<ZipEntry> entries;
    for (const auto& mem : members) {
      ZipEntry z;
      z.name = mem.name;
      z.data = mem.data;
      entries.push_back(z);
    }
    if (spec.edit_zip) spec.edit_zip(entries);
    p.archive = BuildZip(entries, spec.zip);
  } else {
    std::vector<TarEntry> entries;
    for (auto& mem : members) {
      TarEntry t;
      t.name = mem.name;
      t.data = std::move(mem.data);  // the child may be a build of 100 MB and more
      entries.push_back(std::move(t));
    }
    if (spec.edit_tar) spec.edit_tar(entries);
    p.archive = BuildTarGz(entries, spec.tar);
  }
  // The default spec gives kvel-agent-child-v1.4.0-linux-amd64.tar.gz.
  p.archive_filename =
      "kvel-agent-child-v" + spec.version + "-" + spec.os + "-" + spec.arch + (windows ? ".zip" : ".tar.gz");

  ojson d;
  d["schema"] = "welm-agent-release-descriptor/v1";
  d["version"] = spec.version;
  d["minimum_bootstrap_version"] = "1.0.0";
  d["os"] = spec.os;
  d["arch"] = spec.arch;
  // Size and hash are taken from the finished archive, so even a deliberately damaged one matches
  // its descriptor.
  d["archive"] = {{"filename", p.archive_filename}, {"size", p.archive.size()}, {"sha256", Sha256Hex(p.archive)}};
  d["package_manifest_sha256"] = Sha256Hex(p.manifest);
  // Describes spec.child, not the archive member, which a hook may have replaced.
  d["child"] = {{"path", child_path}, {"size", spec.child.size()}, {"sha256", child_sha}};
  d["build_time"] = "2026-09-08T06:39:41Z";
  d["source_digest"] = Sha256Hex("source");
  d["signing_key_id"] = key_id;
  d["channel"] = spec.channel;
  d["allow_downgrade"] = false;
  d["payload_profile"] = "agent-child-v1";
  d["state_schema"] = {{"write_version", 2}, {"read_min", 1}, {"read_max", 2}};
  d["rollback_exact_from"] = ojson::array({"1.3.0"});
  // Runs before canonicalization and signing, so an edited descriptor still carries a valid
  // signature.
  if (spec.edit_descriptor) spec.edit_descriptor(d);
  p.descriptor = Canonical(d);
  p.descriptor_sig = *SignDocument(spec.key, "welm-agent-release-descriptor/v1", p.descriptor);
  return p;
}

}  // namespace releasekit
