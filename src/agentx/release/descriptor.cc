/*
 * Turns the JSON text of a release descriptor into a checked struct and verifies its detached
 * signature. ParseReleaseDescriptor decodes the document, copies its members through an
 * ObjectReader and then applies Validate. VerifyReleaseDescriptor builds on that: the parsed
 * descriptor names the key, the policy supplies it, and the signature is checked over the
 * canonical form of the original text, not over the struct. Each step returns at its first error,
 * so the order of the checks decides which message a caller sees.
 */
#include "agentx/release/descriptor.h"

#include "agentx/release/canonical_json.h"
#include "agentx/release/keys.h"
#include "agentx/release/strict_decode.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

// Validate compares for equality, so any other profile, even "agent-child-v2", is refused.
constexpr std::string_view kPayloadProfile = "agent-child-v1";

}  // namespace

// Any os but "windows" gets ".tar.gz" without complaint, so callers must check the os themselves.
std::string ExpectedArchiveFilename(std::string_view version, std::string_view os, std::string_view arch) {
  return fmt::format("kvel-agent-child-v{}-{}-{}{}", version, os, arch, os == "windows" ? ".zip" : ".tar.gz");
}

// Validate cannot reach the empty result, since it refuses other systems before it compares the
// path.
std::string ChildPathFor(std::string_view os) {
  if (os == "linux") return "payload/kvel-agent";
  if (os == "windows") return "payload/kvel-agent.exe";
  return "";
}

base::Status ReleaseDescriptor::Validate() const {
  if (schema != kReleaseDescriptorSchema || !IsVersion(version) || !IsVersion(minimum_bootstrap_version)) {
    return Fail(Error("invalid descriptor schema or version"));
  }
  if (os != "linux" && os != "windows") return Fail(base::Errorf("unsupported OS {}", base::Quote(os)));
  if (arch != "amd64") return Fail(base::Errorf("unsupported architecture {}", base::Quote(arch)));
  // The version, os and arch have passed by now, so the expected name is built from checked parts.
  // The name must follow them exactly: a new version with the old filename fails here.
  if (archive.filename != ExpectedArchiveFilename(version, os, arch) || archive.size < 1 || !IsDigest(archive.sha256)) {
    return Fail(Error("invalid archive descriptor"));
  }
  if (child.size < 1 || !IsDigest(child.sha256) || !IsDigest(package_manifest_sha256) || !IsDigest(source_digest) ||
      !IsDigest(signing_key_id)) {
    return Fail(Error("invalid descriptor digest or size"));
  }
  if (child.path != ChildPathFor(os)) return Fail(base::Errorf("invalid child path {}", base::Quote(child.path)));
  if (payload_profile != kPayloadProfile || channel.empty()) {
    return Fail(Error("invalid payload profile or channel"));
  }
  // Only the format matters here; the parsed time is dropped and build_time stays text.
  if (auto t = base::ParseRFC3339(build_time); !t) return Fail(base::Wrap(t.error(), "invalid build time"));
  const StateSchemaCompatibility& s = state_schema;
  // Together these demand 1 <= read_min <= write_version <= read_max, so a release can read the
  // state it writes. Writing 3 with a range of 1 to 2 fails, writing 2 passes. An absent object
  // leaves zeros and fails too.
  if (s.write_version < 1 || s.read_min < 1 || s.read_max < s.read_min || s.write_version < s.read_min ||
      s.read_max < s.write_version) {
    return Fail(Error("invalid state schema compatibility"));
  }
  if (rollback_exact_from.empty()) return Fail(Error("rollback exact-from compatibility is required"));
  for (const std::string& v : rollback_exact_from) {
    if (!IsVersion(v)) return Fail(base::Errorf("invalid rollback version {}", base::Quote(v)));
  }
  return {};
}

base::Result<ReleaseDescriptor> ParseReleaseDescriptor(std::string_view document) {
  auto doc = DecodeDocument(document, "decode descriptor");
  if (!doc) return Fail(doc.error());
  ReleaseDescriptor d;
  ObjectReader r(*doc, "release.ReleaseDescriptor");
  r.String("schema", d.schema);
  r.String("version", d.version);
  r.String("minimum_bootstrap_version", d.minimum_bootstrap_version);
  r.String("os", d.os);
  r.String("arch", d.arch);
  r.Object("archive", "release.ArchiveDescriptor", [&](ObjectReader& a) {
    a.String("filename", d.archive.filename);
    a.Int("size", d.archive.size);
    a.String("sha256", d.archive.sha256);
  });
  r.String("package_manifest_sha256", d.package_manifest_sha256);
  r.Object("child", "release.ChildDescriptor", [&](ObjectReader& c) {
    c.String("path", d.child.path);
    c.Int("size", d.child.size);
    c.String("sha256", d.child.sha256);
  });
  r.String("build_time", d.build_time);
  r.String("source_digest", d.source_digest);
  r.String("signing_key_id", d.signing_key_id);
  r.String("channel", d.channel);
  r.Bool("allow_downgrade", d.allow_downgrade);
  r.String("payload_profile", d.payload_profile);
  r.Object("state_schema", "release.StateSchemaCompatibility", [&](ObjectReader& s) {
    s.Uint("write_version", d.state_schema.write_version);
    s.Uint("read_min", d.state_schema.read_min);
    s.Uint("read_max", d.state_schema.read_max);
  });
  r.StringList("rollback_exact_from", d.rollback_exact_from);
  // The reader calls above return nothing that is checked, so their errors surface only here. This
  // must come before Validate, which would otherwise judge fields that were never filled properly.
  if (auto st = r.Finish(); !st) return Fail(base::Wrap(st.error(), "decode descriptor"));
  if (auto st = d.Validate(); !st) return Fail(st.error());
  return d;
}

base::Result<VerifiedDescriptor> VerifyReleaseDescriptor(std::string_view document, std::string_view signature_text,
                                                         const TrustPolicy& policy) {
  if (auto st = policy.Validate(); !st) return Fail(base::Wrap(st.error(), "invalid trust policy"));
  auto desc = ParseReleaseDescriptor(document);
  if (!desc) return Fail(desc.error());
  // The key ID comes from a document not yet verified, but it only selects among the policy's
  // keys.
  auto key = policy.ReleaseKey(desc->signing_key_id);
  if (!key) return Fail(key.error());
  auto sig = DecodeSignature(signature_text);
  if (!sig) return Fail(sig.error());
  auto canonical = Canonicalize(document);
  if (!canonical) return Fail(canonical.error());
  if (!VerifyEd25519(*key, SignedMessage(kReleaseDescriptorSchema, *canonical), *sig)) {
    return Fail(Error("release descriptor signature verification failed"));
  }
  VerifiedDescriptor v;
  // Copied before the descriptor is moved from on the next line, which leaves desc's strings
  // unspecified.
  v.key_id = desc->signing_key_id;
  v.descriptor = std::move(*desc);
  v.canonical_json = std::move(*canonical);
  v.signature = std::move(*sig);
  return v;
}

}  // namespace agentx::release
