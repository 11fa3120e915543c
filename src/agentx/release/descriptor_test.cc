/*
 * Exercises descriptor parsing, field validation and signature verification against documents that
 * the releasekit helpers build and sign. The refusal tests start from a valid descriptor, change
 * as little as possible and compare the error text, which also fixes the order of the checks.
 * Policy and Descriptor supply the shared starting points: a trust policy with three keys in
 * different states, and a complete descriptor as editable JSON.
 */
#include "agentx/release/descriptor.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentx/release/keys.h"
#include "agentx/release/test_keys.h"
#include "testing/releasekit/package.h"

namespace agentx::release {
namespace {
namespace descriptor_test {

using nlohmann::ordered_json;
using releasekit::KeyPair;

using test_keys::Active;
using test_keys::Next;
using test_keys::Old;

// The three keys cover the states that a lookup has to tell apart: active, next and revoked.
// `next_enabled` decides whether the next key is accepted, which lets one signed document be tried
// both ways.
TrustPolicy Policy(bool next_enabled) {
  auto p = ParseTrustPolicy(
      releasekit::PolicyDocument(5, {{Active(), "active"}, {Next(), "next", next_enabled}, {Old(), "revoked"}}).dump());
  return *p;
}

// The descriptor is taken from a whole built package, so its names, sizes and digests already
// satisfy Validate. Returning it as JSON rather than as a struct lets a test add unknown members
// or give one the wrong type.
ordered_json Descriptor(std::string_view os = "linux") {
  releasekit::PackageSpec spec;
  spec.key = Active();
  spec.os = std::string(os);
  return ordered_json::parse(releasekit::BuildPackage(spec).descriptor);
}

TEST(DescriptorTest, FileName) {
  EXPECT_EQ(ExpectedArchiveFilename("1.4.0", "linux", "amd64"), "kvel-agent-child-v1.4.0-linux-amd64.tar.gz");
  EXPECT_EQ(ExpectedArchiveFilename("1.4.0", "windows", "amd64"), "kvel-agent-child-v1.4.0-windows-amd64.zip");
}

TEST(DescriptorTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    std::string want;
  };
  // Builds an edit that replaces a top-level member, or adds it if absent, as the "notes" row
  // needs. The inner lambda captures by value because it outlives the parameters it uses. Nested
  // members need a lambda of their own.
  auto set = [](std::string key, ordered_json v) { return [key, v](ordered_json& d) { d[key] = v; }; };
  // Rows follow the order of the rules in Validate, then end with two that fail earlier, in
  // decoding, and so carry the "decode descriptor" prefix. The digest rows show that length is not
  // enough: 64 letters A fail for their case and 64 letters G are not hex. The row that erases
  // state_schema expects the range error, since absent numbers stay 0 and the minimum is 1.
  std::vector<Case> cases = {
      {"schema", set("schema", "welm-agent-release-descriptor/v2"), "invalid descriptor schema or version"},
      {"leading zero", set("version", "1.02.3"), "invalid descriptor schema or version"},
      {"two parts", set("version", "1.2"), "invalid descriptor schema or version"},
      {"v prefix", set("version", "v1.2.3"), "invalid descriptor schema or version"},
      {"suffix", set("version", "1.2.3-rc1"), "invalid descriptor schema or version"},
      {"bootstrap version", set("minimum_bootstrap_version", ""), "invalid descriptor schema or version"},
      {"os", set("os", "darwin"), "unsupported OS \"darwin\""},
      {"arch", set("arch", "arm64"), "unsupported architecture \"arm64\""},
      {"zip name on linux",
       [](ordered_json& d) { d["archive"]["filename"] = "kvel-agent-child-v1.4.0-linux-amd64.zip"; },
       "invalid archive descriptor"},
      {"archive size", [](ordered_json& d) { d["archive"]["size"] = 0; }, "invalid archive descriptor"},
      {"archive sha upper", [](ordered_json& d) { d["archive"]["sha256"] = std::string(64, 'A'); },
       "invalid archive descriptor"},
      {"child size", [](ordered_json& d) { d["child"]["size"] = 0; }, "invalid descriptor digest or size"},
      {"manifest digest", set("package_manifest_sha256", "abc"), "invalid descriptor digest or size"},
      {"source digest", set("source_digest", ""), "invalid descriptor digest or size"},
      {"key id", set("signing_key_id", std::string(64, 'G')), "invalid descriptor digest or size"},
      {"exe on linux", [](ordered_json& d) { d["child"]["path"] = "payload/kvel-agent.exe"; },
       "invalid child path \"payload/kvel-agent.exe\""},
      {"profile", set("payload_profile", "agent-child-v2"), "invalid payload profile or channel"},
      {"channel", set("channel", ""), "invalid payload profile or channel"},
      {"build time lower t", set("build_time", "2026-09-08t06:39:41Z"), ""},
      {"build time no zone", set("build_time", "2026-09-08T06:39:41"), ""},
      {"state write above max",
       set("state_schema", ordered_json{{"write_version", 3}, {"read_min", 1}, {"read_max", 2}}),
       "invalid state schema compatibility"},
      {"state read_min 0", set("state_schema", ordered_json{{"write_version", 1}, {"read_min", 0}, {"read_max", 2}}),
       "invalid state schema compatibility"},
      {"state absent", [](ordered_json& d) { d.erase("state_schema"); }, "invalid state schema compatibility"},
      {"rollback empty", set("rollback_exact_from", ordered_json::array()),
       "rollback exact-from compatibility is required"},
      {"rollback bad entry", set("rollback_exact_from", ordered_json::array({"1.3.0", ""})),
       "invalid rollback version \"\""},
      {"unknown member", set("notes", "hello"), "decode descriptor: json: unknown field \"notes\""},
      {"wrong type", set("allow_downgrade", "yes"),
       "decode descriptor: json: cannot unmarshal string into Go struct field ReleaseDescriptor.allow_downgrade of "
       "type bool"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each row, so that edits do not pile up and the message can come only from the
    // rule under test.
    ordered_json d = Descriptor();
    c.edit(d);
    auto got = ParseReleaseDescriptor(d.dump());
    ASSERT_FALSE(got.has_value()) << c.name;
    // An empty `want` marks the build time rows, where only the prefix is compared because the
    // rest of the text comes from the time parser.
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().Message().starts_with("invalid build time: ")) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }

  // Accepted variants.
  std::vector<std::function<void(ordered_json&)>> fine = {
      set("version", "0.0.0"),
      set("allow_downgrade", true),
      set("build_time", "2026-09-08T15:39:41.123+09:00"),
      set("state_schema", ordered_json{{"write_version", 2}, {"read_min", 1}, {"read_max", 2}}),
  };
  // These sit at the edges of the rules: a version of all zeros, a time with a fraction and an
  // offset, and a write_version equal to read_max.
  for (auto& edit : fine) {
    ordered_json d = Descriptor();
    edit(d);
    // The archive name is derived from the version, so it has to follow the edit; otherwise the
    // archive rule would refuse the document.
    if (d["version"] == "0.0.0") d["archive"]["filename"] = ExpectedArchiveFilename("0.0.0", "linux", "amd64");
    auto got = ParseReleaseDescriptor(d.dump());
    EXPECT_TRUE(got.has_value()) << d.dump() << ": " << got.error().Message();
  }
  auto win = ParseReleaseDescriptor(Descriptor("windows").dump());
  ASSERT_TRUE(win.has_value()) << win.error().Message();
  EXPECT_EQ(win->child.path, "payload/kvel-agent.exe");
}

TEST(DescriptorTest, DeepHostileNestingFailsCleanly) {
  // The nested value hangs under a member that the descriptor does not know, and only the prefix
  // is compared, so the test holds whichever complaint comes first. ParseTrustPolicy gets the same
  // text, as it must refuse such input too.
  for (size_t depth : {size_t{9000}, size_t{200000}}) {
    std::string doc = "{\"notes\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto got = ParseReleaseDescriptor(doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("decode descriptor: ")) << got.error().Message();
    EXPECT_FALSE(ParseTrustPolicy(doc).has_value());
  }
}

TEST(DescriptorTest, VerifyOverCanonicalForm) {
  TrustPolicy policy = Policy(false);
  std::string pretty = Descriptor().dump(3);  // any order and spacing
  // Signed from the indented text, which is also what gets verified, so success depends on both
  // sides reaching the same canonical bytes.
  std::string sig = *releasekit::SignDocument(Active(), kReleaseDescriptorSchema, pretty);
  auto v = VerifyReleaseDescriptor(pretty, sig, policy);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->canonical_json, releasekit::Canonical(ordered_json::parse(pretty)));
  // Guards the test itself: if the indented text were already canonical, the success above would
  // prove nothing about re-encoding.
  EXPECT_NE(v->canonical_json, pretty);
  EXPECT_EQ(v->key_id, *PublicKeyID(Active().public_key));
  EXPECT_EQ(v->signature.size(), 64u);
  EXPECT_EQ(v->descriptor.version, "1.4.0");
}

TEST(DescriptorTest, VerifyRefusals) {
  // Writes the key's own ID into the document before signing it, so that document and signature
  // agree on the key. An edit made after signing would change the signed bytes.
  auto signed_by = [](const KeyPair& k) {
    ordered_json d = Descriptor();
    d["signing_key_id"] = *PublicKeyID(k.public_key);
    std::string doc = d.dump();
    return std::make_pair(doc, *releasekit::SignDocument(k, kReleaseDescriptorSchema, doc));
  };
  auto [next_doc, next_sig] = signed_by(Next());
  auto [old_doc, old_sig] = signed_by(Old());
  auto [good_doc, good_sig] = signed_by(Active());
  // A well-formed signature over the right document, by a key that Policy(true) accepts. It must
  // still fail, because only the key that the document names is tried, and that is the active one.
  std::string foreign_sig = *releasekit::SignDocument(Next(), kReleaseDescriptorSchema, good_doc);
  TrustPolicy bad_policy = Policy(false);
  // Spoiled after parsing, so the policy check inside VerifyReleaseDescriptor is what has to catch
  // it.
  bad_policy.generation = 0;

  // The counterpart of the second row below: same document, same signature, and only the enabled
  // flag differs.
  EXPECT_TRUE(VerifyReleaseDescriptor(next_doc, next_sig, Policy(true)).has_value());
  // The "{}" row decodes with all fields at their defaults and stops at the schema rule, before
  // its signature is looked at.
  struct {
    std::string doc, sig;
    TrustPolicy policy;
    std::string want;
  } cases[] = {
      {good_doc, good_sig, bad_policy, "invalid trust policy: trust policy generation must be positive"},
      {next_doc, next_sig, Policy(false), "next release key is not enabled"},
      // A revoked key is refused before the signature is even decoded.
      {old_doc, "not a signature", Policy(true), "release key is revoked"},
      {good_doc, good_sig + "=", Policy(false), "signature must be unpadded base64url"},
      {good_doc, foreign_sig, Policy(true), "release descriptor signature verification failed"},
      {"{}", good_sig, Policy(false), "invalid descriptor schema or version"},
  };
  for (const auto& c : cases) {
    auto got = VerifyReleaseDescriptor(c.doc, c.sig, c.policy);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // 64 letters a pass as a digest, so the refusal comes from the key lookup. The signature belongs
  // to another document, which goes unnoticed because the lookup comes first.
  ordered_json unknown_key = Descriptor();
  unknown_key["signing_key_id"] = std::string(64, 'a');
  EXPECT_EQ(VerifyReleaseDescriptor(unknown_key.dump(), good_sig, Policy(true)).error().Message(),
            "unknown release key");
}

}  // namespace descriptor_test
}  // namespace
}  // namespace agentx::release
