/*
 * Builds a signed installer package in memory and writes it to disk. MakePublicPackage works as a
 * chain: the program's digest goes into the checksum list, the digests of both into the manifest,
 * and the manifest's own digest into the release reference. WritePublicPackage takes the program
 * and version from the input again, so it must get the same input that made the package.
 */
#include "testing/installerkit/public_package.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agentx/release/canonical_json.h"
#include "agentx/release/keys.h"
#include "base/base64.h"
#include "base/files.h"
#include "testing/releasekit/package.h"

namespace installerkit {

base::Result<PublicPackage> MakePublicPackage(const PackageInput& input) {
  using ojson = nlohmann::ordered_json;
  PublicPackage p;
  const std::string child_sha = agentx::release::Sha256Hex(input.child);
  // The path is where WritePublicPackage puts the program below the root, and two blanks follow
  // the digest, as in sha256sum output.
  p.checksums = child_sha + "  versions/" + input.version + "/kvel-agent\n";
  auto key_id = agentx::release::PublicKeyID(input.key.public_key);
  if (!key_id) return base::Fail(key_id.error());
  ojson m;
  m["schema"] = "welm-agent-package-manifest/v1";
  m["version"] = input.version;
  m["os"] = "linux";
  m["arch"] = "amd64";
  m["payload_profile"] = "agent-child-v1";
  m["signing_key_id"] = *key_id;
  m["files"] = ojson::array({{{"path", "payload/kvel-agent"}, {"size", input.child.size()}, {"sha256", child_sha}},
                             {{"path", "checksums.sha256"},
                              {"size", p.checksums.size()},
                              {"sha256", agentx::release::Sha256Hex(p.checksums)}}});
  // The signature and the manifest digest both cover exactly these bytes, so every field of m must
  // be set before this point.
  p.manifest = releasekit::Canonical(m);
  auto sig = releasekit::SignDocument(input.key, "welm-agent-package-manifest/v1", p.manifest);
  if (!sig) return base::Fail(sig.error());
  p.manifest_sig = *sig;

  auto& r = p.ref;
  r.release_id = 0;
  r.version = input.version;
  r.channel = input.channel;
  r.os = "linux";
  r.arch = "amd64";
  r.manifest_digest = agentx::release::Sha256Hex(p.manifest);
  r.child_digest = child_sha;
  // No archive or descriptor travels with an installer package; stable
  // stand-ins derived from the manifest keep the reference well formed.
  r.target_digest = agentx::release::Sha256Hex("target\n" + p.manifest);
  // The differing prefixes keep this digest and target_digest apart, though both are derived from
  // the same manifest.
  r.descriptor_digest = agentx::release::Sha256Hex("descriptor\n" + p.manifest);
  r.signing_key_id = *key_id;
  r.state_write_version = 1;
  r.state_read_min = 1;
  r.state_read_max = 1;
  ojson j;
  j["release_id"] = r.release_id;
  j["version"] = r.version;
  j["channel"] = r.channel;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["target_digest"] = r.target_digest;
  j["descriptor_digest"] = r.descriptor_digest;
  j["manifest_digest"] = r.manifest_digest;
  j["child_digest"] = r.child_digest;
  j["signing_key_id"] = r.signing_key_id;
  j["state_write_version"] = r.state_write_version;
  j["state_read_min"] = r.state_read_min;
  j["state_read_max"] = r.state_read_max;
  p.ref_json = releasekit::Canonical(j);
  p.ref_text = base::Base64Encode(p.ref_json, base::kStd, false);
  return p;
}

base::Status WritePublicPackage(const std::string& root, const PackageInput& input, const PublicPackage& pkg,
                                const std::string& bootstrap) {
  const std::string versions = root + "/versions/" + input.version;
  if (auto st = base::MkdirAll(versions, 0755); !st) return st;
  struct File {
    std::string path;
    const std::string* data;
    mode_t mode;
  };
  // Entries point at the caller's strings instead of copying them, which holds because the list
  // does not outlive this call.
  std::vector<File> files = {{root + "/package-manifest.json", &pkg.manifest, 0644},
                             {root + "/package-manifest.sig", &pkg.manifest_sig, 0644},
                             {root + "/checksums.sha256", &pkg.checksums, 0644},
                             {versions + "/kvel-agent", &input.child, 0755}};
  if (!bootstrap.empty()) files.push_back({root + "/kvel-agent-bootstrap", &bootstrap, 0755});
  for (const auto& f : files) {
    // Stops at the first failure and leaves the files already written in place.
    if (auto st = base::WriteFileAtomic(f.path, *f.data, f.mode); !st) return st;
  }
  return base::Ok();
}

}  // namespace installerkit
