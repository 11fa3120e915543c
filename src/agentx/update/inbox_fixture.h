// A test-signed release staged through the handoff writer into a private
// instance root, with the plan and receipt that commit it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agentx/control/digest.h"
#include "agentx/release/descriptor.h"
#include "agentx/update/inbox.h"
#include "agentx/update/test_fixtures.h"
#include "base/base64.h"
#include "testing/releasekit/package.h"

namespace agentx::update::testing {

// Carries a package signed with `key` and a policy that lists the same key as active, so the
// descriptor verifies without further setup. Tests copy `bundle` and change one field to break one
// rule at a time.
struct SignedRelease {
  releasekit::KeyPair key = releasekit::KeyFromLabel("update-release");
  release::TrustPolicy policy;
  releasekit::Package pkg;
  control::DescriptorBundle bundle;

  explicit SignedRelease(int64_t command_id = 7, int64_t release_id = 12) {
    policy = *release::ParseTrustPolicy(releasekit::PolicyDocument(5, {{key, "active"}}).dump());
    releasekit::PackageSpec spec;
    spec.key = key;
    spec.version = "1.4.0";
    pkg = releasekit::BuildPackage(spec);
    auto verified = release::VerifyReleaseDescriptor(pkg.descriptor, pkg.descriptor_sig, policy);
    EXPECT_TRUE(verified) << verified.error().Message();
    // The initialiser is positional. The release digest is the archive's hash, the descriptor
    // digest the hash of the raw descriptor, and the descriptor itself goes in as unpadded
    // base64url. Changing either digest alone makes Stage refuse the bundle.
    bundle.envelope = control::DescriptorEnvelope{std::string(control::kDescriptorEnvelopeSchema),
                                                  command_id,
                                                  release_id,
                                                  verified->descriptor.archive.sha256,
                                                  control::SHA256Hex(pkg.descriptor),
                                                  base::Base64Encode(pkg.descriptor, base::kURL, false),
                                                  pkg.descriptor_sig};
    bundle.descriptor_bytes = pkg.descriptor;
    bundle.signature = pkg.descriptor_sig;
    bundle.verified = *verified;
  }

  const release::ReleaseDescriptor& d() const { return bundle.verified.descriptor; }

  // The release as a claim names it.
  control::ReleaseRef Ref() const {
    control::ReleaseRef r;
    r.release_id = bundle.envelope.release_id;
    r.version = d().version;
    r.channel = d().channel;
    r.os = d().os;
    r.arch = d().arch;
    r.target_digest = d().archive.sha256;
    r.descriptor_digest = bundle.envelope.descriptor_digest;
    r.manifest_digest = d().package_manifest_sha256;
    r.child_digest = d().child.sha256;
    r.signing_key_id = d().signing_key_id;
    r.state_write_version = d().state_schema.write_version;
    r.state_read_min = d().state_schema.read_min;
    r.state_read_max = d().state_schema.read_max;
    return r;
  }

  HandoffPlan Plan() const {
    HandoffPlan p = ValidPlan();
    p.command_id = bundle.envelope.command_id;
    // Must come before the copies below, which read from p.to. The plan states the release values
    // twice, inside `to` and beside it, and this order keeps the two in step.
    p.to = Ref();
    p.from.version = "1.3.9";
    p.descriptor_digest = p.to.descriptor_digest;
    p.archive_digest = p.to.target_digest;
    p.manifest_digest = p.to.manifest_digest;
    p.child_digest = p.to.child_digest;
    p.signing_key_id = p.to.signing_key_id;
    p.state_write_version = p.to.state_write_version;
    p.state_read_min = p.to.state_read_min;
    p.state_read_max = p.to.state_read_max;
    return p;
  }

  control::HandoffReceipt Receipt(const HandoffPlan& p) const {
    control::HandoffReceipt r;
    r.command_id = p.command_id;
    r.handoff_state = "supervisor_owned";
    r.phase = "handoff_committed";
    r.lease_owner = "supervisor";
    r.lease_id = p.lease_id;
    // The supervisor's epoch, not the child's: the receipt describes the lease after the handover,
    // and Commit refuses one with the child's epoch as stale.
    r.lease_epoch = p.supervisor_lease_epoch;
    r.execution_fence_id = p.execution_fence_id;
    r.execution_deadline = p.execution_deadline;
    r.release_id = p.to.release_id;
    r.release_digest = p.to.target_digest;
    r.idempotency_key = p.handoff_idempotency_key;
    r.receipt_hash = Hex64('9');
    return r;
  }

  // Streams the archive in pieces; counts its calls.
  ArtifactDownload Download(int* calls = nullptr) const {
    // Captures `this`, so the SignedRelease must outlive the returned function, and so must
    // `calls` when it is given.
    return [this, calls](control::ByteWriter& out) -> base::Result<control::ArtifactReceipt> {
      if (calls) ++*calls;
      const std::string& a = pkg.archive;
      // substr clamps the last piece: 10000 bytes would go out as 4096, 4096 and 1808. The first
      // failed write ends the download with its own error, which is how a cancelled context gets
      // back to Stage.
      for (size_t off = 0; off < a.size(); off += 4096) {
        if (auto st = out.Write(std::string_view(a).substr(off, 4096)); !st) return base::Fail(st.error());
      }
      return control::ArtifactReceipt{bundle.envelope.command_id, bundle.envelope.release_id,
                                      static_cast<int64_t>(a.size()), d().archive.sha256};
    };
  }
};

// A fresh directory under TMPDIR, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : ".") + "/instXXXXXX";
    path = ::mkdtemp(pattern.data()) ? pattern : "";
    // Makes the path absolute, which the writer demands, and free of symbolic links, which it
    // refuses in any component. A TMPDIR behind a link or the fallback "." would otherwise be
    // turned down.
    path = std::filesystem::canonical(path).string();
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a path that doesn't exist reads as mode 0 and fails a comparison with 0600 or
  // 0700.
  struct stat sb {};
  ::lstat(path.c_str(), &sb);
  return sb.st_mode & 07777;
}

}  // namespace agentx::update::testing
