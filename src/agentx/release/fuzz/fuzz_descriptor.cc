// The descriptor parser and verifier on arbitrary bytes: the first line of
// the input is taken as the signature text, the rest as the document.
#include "agentx/release/descriptor.h"
#include "agentx/release/fuzz/fuzz_target.h"
#include "testing/releasekit/package.h"

namespace {

struct Fixture {
  agentx::release::TrustPolicy policy;
  releasekit::Package package;
};

// Built on the first call and then reused, so every input is checked against the same policy, and
// the seeds come from a package made with the key that policy lists as active.
const Fixture& Get() {
  static const Fixture f = [] {
    Fixture x;
    releasekit::KeyPair key = releasekit::KeyFromLabel("fuzz-release");
    x.policy = *agentx::release::ParseTrustPolicy(
        releasekit::PolicyDocument(1, {{key, "active"}, {releasekit::KeyFromLabel("fuzz-next"), "next", true}}).dump());
    releasekit::PackageSpec spec;
    spec.key = key;
    x.package = releasekit::BuildPackage(spec);
    return x;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  // Only the first newline splits: "ab\n{}\n" gives signature "ab" and document "{}\n". With no
  // newline the signature is empty and the whole input is the document.
  std::string_view sig = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view doc = nl == std::string_view::npos ? in : in.substr(nl + 1);
  (void)agentx::release::ParseReleaseDescriptor(doc);
  (void)agentx::release::VerifyReleaseDescriptor(doc, sig, Get().policy);
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  const releasekit::Package& p = Get().package;
  // Each seed follows the split at the first newline: the descriptor with its signature, with an
  // empty one, and the signature over a different document, "{}".
  return {p.descriptor_sig + "\n" + p.descriptor, "\n" + p.descriptor, p.descriptor_sig + "\n{}"};
}

std::vector<std::string> FuzzDictionary() {
  return {"\"version\":",
          "\"1.2.3\"",
          "\"windows\"",
          "\"linux\"",
          "\"payload/kvel-agent.exe\"",
          "\"state_schema\":",
          "\"rollback_exact_from\":[]",
          "2026-09-08T06:39:41Z",
          "+09:00",
          "\"size\":0"};
}
