/*
 * Checks the decoding of keys and signatures, the rules of the trust policy, and the trust
 * material built into the binary. Most tests start from a good value, confirm it is accepted, then
 * run a table of variants and compare the exact error text, which also shows which check fires
 * first. GoodPolicy supplies the base document and the labelled test keys sign it. Tests that need
 * keys unrelated to any fixed set generate new ones.
 */
#include "agentx/release/trust_policy.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentx/release/embedded.h"
#include "agentx/release/keys.h"
#include "agentx/release/test_keys.h"
#include "base/base64.h"
#include "testing/releasekit/package.h"
#include "testing/releasekit/signing.h"

namespace agentx::release {
namespace {
namespace trust_policy_test {

using nlohmann::ordered_json;
using releasekit::PolicyKey;

using test_keys::Active;
using test_keys::Next;
using test_keys::Old;
using test_keys::Recovery;

// Other tests rely on this shape: generation 3, with the active key at index 0, the next key,
// enabled for releases, at 1 and the revoked key at 2.
ordered_json GoodPolicy() {
  return releasekit::PolicyDocument(3, {{Active(), "active"}, {Next(), "next", true, true}, {Old(), "revoked"}});
}

// A 64-byte signature is 512 bits, which takes 86 characters of 6 bits without padding. The good
// text must decode to the same bytes.
TEST(KeysTest, SignatureText) {
  std::string sig = releasekit::Sign(Active(), "m");
  std::string text = base::Base64Encode(sig, base::kURL, false);
  ASSERT_EQ(text.size(), 86u);
  EXPECT_EQ(*DecodeSignature(text), sig);

  // 86 characters carry 4 unused bits: setting one must be refused.
  static constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string dirty = text;
  // In a proper encoding the last character's index is a multiple of 16, as its low four bits are
  // unused. Setting the lowest turns Q (16) into R (17), which stands for the same 64 bytes;
  // accepting it would give one signature two texts.
  dirty.back() = kURLAlphabet[kURLAlphabet.find(text.back()) | 1];
  // Two messages separate two stages. Empty text, whitespace and padding fail the first check. A
  // plus sign gets past it but is not in the URL alphabet; 85 characters leave one over after 21
  // groups of four, too few bits for a byte; and the 65-byte value decodes but is too long.
  struct {
    std::string text, want;
  } cases[] = {
      {"", "signature must be unpadded base64url"},
      {text + "\n", "signature must be unpadded base64url"},
      {" " + text, "signature must be unpadded base64url"},
      {base::Base64Encode(sig, base::kURL, true), "signature must be unpadded base64url"},
      {"+" + text.substr(1), "invalid Ed25519 signature encoding"},
      {text.substr(0, 85), "invalid Ed25519 signature encoding"},
      {base::Base64Encode(sig + "x", base::kURL, false), "invalid Ed25519 signature encoding"},
      {dirty, "invalid Ed25519 signature encoding"},
  };
  for (const auto& c : cases) {
    auto got = DecodeSignature(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

// The raw 32 bytes and the SPKI wrapping are two texts for one key. Both must decode to the raw
// bytes, and the id is the SHA-256 of the SPKI DER, so it does not depend on which text a policy
// uses.
TEST(KeysTest, PublicKeyFormsShareOneID) {
  const std::string& pub = Active().public_key;
  auto raw = DecodePublicKey(releasekit::RawKeyText(pub));
  auto spki = DecodePublicKey(releasekit::SPKIKeyText(pub));
  ASSERT_TRUE(raw && spki);
  EXPECT_EQ(*raw, pub);
  EXPECT_EQ(*spki, pub);
  EXPECT_EQ(*PublicKeyID(pub), Sha256Hex(releasekit::SPKIDER(pub)));
  EXPECT_EQ(PublicKeyID("short").error().Message(), "invalid Ed25519 public key");

  // An X25519 key is valid PKIX but not Ed25519.
  std::string x25519 = releasekit::SPKIDER(pub);
  // Byte 8 is the last byte of the algorithm identifier: 0x70 there means Ed25519, 0x6E means
  // X25519. The rest of the DER stays well formed, so only the algorithm can be the reason for
  // refusal.
  x25519[8] = 0x6E;
  // From the outer layer inwards: the form of the text, its base64 decoding, the DER structure,
  // the algorithm. The extra byte after a complete SPKI shows that trailing data is refused, not
  // ignored.
  struct {
    std::string text, want;
  } cases[] = {
      {"", "public key must be unpadded base64url"},
      {releasekit::RawKeyText(pub) + "=", "public key must be unpadded base64url"},
      {"!!!", "invalid public key encoding"},
      {base::Base64Encode("0123456789", base::kURL, false), "invalid PKIX public key"},
      {base::Base64Encode(releasekit::SPKIDER(pub) + "x", base::kURL, false), "invalid PKIX public key"},
      {base::Base64Encode(x25519, base::kURL, false), "public key is not Ed25519"},
  };
  // The ASSERT leaves the test when a text is accepted, since error() may be read only from a
  // failed result.
  for (const auto& c : cases) {
    auto got = DecodePublicKey(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

TEST(KeysTest, RecoveryPEM) {
  std::string pem = releasekit::PublicKeyPEM(Recovery().public_key);
  EXPECT_EQ(*ParseRecoveryPublicKeyPEM(pem), Recovery().public_key);
  // Text before the block and blank lines after it are allowed; the cases below show that other
  // text after it is not.
  EXPECT_EQ(*ParseRecoveryPublicKeyPEM("# recovery key of the test set\n" + pem + "\n\n"), Recovery().public_key);
  const std::string one_block = "recovery public key must be one PKIX PUBLIC KEY PEM block";
  std::string other_type = pem;
  // find reaches the BEGIN line and, once that is changed, rfind reaches the END line. Both labels
  // must agree, or the block would be refused for the mismatch and not for its type. 10 is the
  // length of "PUBLIC KEY".
  other_type.replace(other_type.find("PUBLIC KEY"), 10, "CERTIFICATE");
  other_type.replace(other_type.rfind("PUBLIC KEY"), 10, "CERTIFICATE");
  std::string x25519_der = releasekit::SPKIDER(Recovery().public_key);
  x25519_der[8] = 0x6E;
  // The 44 bytes of DER encode to 60 characters, so the body fits on one PEM line of at most 64.
  std::string x25519 = "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(x25519_der) + "\n-----END PUBLIC KEY-----\n";
  // Block count, stray text and the wrong label share one message. AAAA is valid base64 for three
  // zero bytes, so that case gets through the PEM layer and fails in the DER, which gives the
  // prefixed error.
  struct {
    std::string pem, want;
  } cases[] = {
      {"", one_block},
      {"not a pem", one_block},
      {pem + pem, one_block},
      {pem + "trailing", one_block},
      {other_type, one_block},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "parse recovery public key: invalid PKIX public key"},
      {x25519, "recovery public key is not Ed25519"},
  };
  for (const auto& c : cases) {
    auto got = ParseRecoveryPublicKeyPEM(c.pem);
    ASSERT_FALSE(got.has_value()) << c.pem;
    EXPECT_EQ(got.error().Message(), c.want) << c.pem;
  }
}

TEST(KeysTest, Patterns) {
  // The 30-digit number fits no built-in integer type, so a version must be matched as text and
  // not limited by parsing.
  for (const char* v : {"0.0.0", "10.20.30", "1.4.0", "123456789012345678901234567890.0.1"}) {
    EXPECT_TRUE(IsVersion(v)) << v;
  }
  // Leading zeros, a sign, a prefix or suffix, and two or four parts are refused. The newline case
  // catches a pattern whose end anchor also matches before a final line break.
  for (const char* v : {"1.02.3", "1.2", "v1.2.3", "1.2.3-rc1", "1.2.3\n", "", "1..3", "+1.2.3", "1.2.3.4"}) {
    EXPECT_FALSE(IsVersion(v)) << v;
  }
  // Exactly 64 lower-case hex digits. Refusing upper case leaves one spelling for each digest,
  // which comparing ids as text depends on.
  EXPECT_TRUE(IsDigest(std::string(64, 'a')));
  EXPECT_FALSE(IsDigest(std::string(64, 'A')));
  EXPECT_FALSE(IsDigest(std::string(63, 'a')));
  EXPECT_FALSE(IsDigest(std::string(64, 'a') + "\n"));
}

// Each case edits a fresh GoodPolicy and names the one error expected. Errors starting with
// "json:" come from decoding, before Validate runs; the rest come from Validate or the key
// decoding it calls.
TEST(TrustPolicyTest, ValidationRulesInOrder) {
  const std::string active_id = *PublicKeyID(Active().public_key);
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    std::string want;
  };
  // An absent archive_limits leaves the fields at zero, so it gives the same error as explicit
  // zeros. The id of 64 letters a has the right form and so reaches the comparison with the key.
  // Changing the revoked third key to next or active makes two of that status, and revoking the
  // first leaves no active key.
  std::vector<Case> cases = {
      {"schema", [](ordered_json& d) { d["schema"] = "welm-agent-trust-policy/v2"; }, "invalid trust policy schema"},
      {"generation zero", [](ordered_json& d) { d["generation"] = 0; }, "trust policy generation must be positive"},
      {"no limits", [](ordered_json& d) { d.erase("archive_limits"); }, "max_files must be between 4 and 1024"},
      {"zero limits",
       [](ordered_json& d) {
         for (auto& [k, v] : d["archive_limits"].items()) v = 0;
       },
       "max_files must be between 4 and 1024"},
      {"depth", [](ordered_json& d) { d["archive_limits"]["max_depth"] = 33; }, "max_depth must be between 2 and 32"},
      {"file bytes", [](ordered_json& d) { d["archive_limits"]["max_file_bytes"] = 1073741825; },
       "max_file_bytes is out of range"},
      {"total below file",
       [](ordered_json& d) {
         // Both values are inside their own ranges, so only the relation between them is broken:
         // 999 in all is less than 1000 for one file.
         d["archive_limits"]["max_file_bytes"] = 1000;
         d["archive_limits"]["max_total_bytes"] = 999;
       },
       "max_total_bytes is out of range"},
      {"total too big", [](ordered_json& d) { d["archive_limits"]["max_total_bytes"] = 2147483649LL; },
       "max_total_bytes is out of range"},
      {"ratio", [](ordered_json& d) { d["archive_limits"]["max_compression_ratio"] = 1001; },
       "max_compression_ratio is out of range"},
      {"no keys", [](ordered_json& d) { d["keys"] = ordered_json::array(); }, "trust policy must contain keys"},
      {"upper-case id",
       [](ordered_json& d) {
         std::string id = d["keys"][0]["id"];
         // The edit has an effect only if the id holds a letter from a to f. The key comes from a
         // fixed label, so the id does not change between runs.
         for (char& c : id) c = static_cast<char>(toupper(c));
         d["keys"][0]["id"] = id;
       },
       "invalid or duplicate trust key ID"},
      {"duplicate id", [](ordered_json& d) { d["keys"].push_back(d["keys"][0]); }, "invalid or duplicate trust key ID"},
      {"bad key text", [](ordered_json& d) { d["keys"][0]["public_key"] = "abc="; },
       "public key must be unpadded base64url"},
      {"id mismatch", [](ordered_json& d) { d["keys"][0]["id"] = std::string(64, 'a'); }, "trust key ID mismatch"},
      {"status", [](ordered_json& d) { d["keys"][0]["status"] = "Active"; }, "invalid trust key status"},
      {"active flag", [](ordered_json& d) { d["keys"][0]["allow_release_verify"] = true; },
       "active key cannot use next-key release flag"},
      {"revoked flag", [](ordered_json& d) { d["keys"][2]["allow_release_verify"] = true; },
       "revoked key cannot verify releases"},
      {"two next", [](ordered_json& d) { d["keys"][2]["status"] = "next"; },
       "trust policy requires exactly one active key and at most one next key"},
      {"two active", [](ordered_json& d) { d["keys"][2]["status"] = "active"; },
       "trust policy requires exactly one active key and at most one next key"},
      {"no active", [](ordered_json& d) { d["keys"][0]["status"] = "revoked"; },
       "trust policy requires exactly one active key and at most one next key"},
      {"unknown member", [](ordered_json& d) { d["notes"] = "x"; }, "json: unknown field \"notes\""},
      {"unknown key member", [](ordered_json& d) { d["keys"][0]["comment"] = "x"; }, "json: unknown field \"comment\""},
      {"wrong type", [](ordered_json& d) { d["generation"] = "3"; },
       "json: cannot unmarshal string into Go struct field TrustPolicy.generation of type uint64"},
      {"negative generation", [](ordered_json& d) { d["generation"] = -1; },
       "json: cannot unmarshal number -1 into Go struct field TrustPolicy.generation of type uint64"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one edit cannot leak into the next.
    ordered_json doc = GoodPolicy();
    c.edit(doc);
    auto got = ParseTrustPolicy(doc.dump());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }

  // Indented text is accepted here: parsing does not require the document itself to be in
  // canonical form.
  auto ok = ParseTrustPolicy(GoodPolicy().dump(2));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->generation, 3u);
  ASSERT_EQ(ok->keys.size(), 3u);
  EXPECT_EQ(ok->keys[0].id, active_id);
  EXPECT_TRUE(ok->keys[1].allow_release_verify);

  // Equal total and file bounds are allowed.
  ordered_json eq = GoodPolicy();
  eq["archive_limits"]["max_total_bytes"] = eq["archive_limits"]["max_file_bytes"];
  EXPECT_TRUE(ParseTrustPolicy(eq.dump()).has_value());
}

// Covers each outcome for a validated policy: active and enabled next keys give their raw bytes, a
// revoked key is named as such, and the recovery key is unknown because it signs policies and is
// not in their list.
TEST(TrustPolicyTest, ReleaseKeySelection) {
  ordered_json doc = GoodPolicy();
  auto policy = ParseTrustPolicy(doc.dump());
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(*policy->ReleaseKey(*PublicKeyID(Active().public_key)), Active().public_key);
  EXPECT_EQ(*policy->ReleaseKey(*PublicKeyID(Next().public_key)), Next().public_key);
  EXPECT_EQ(policy->ReleaseKey(*PublicKeyID(Old().public_key)).error().Message(), "release key is revoked");
  EXPECT_EQ(policy->ReleaseKey(*PublicKeyID(Recovery().public_key)).error().Message(), "unknown release key");

  // Changes the parsed value directly. ReleaseKey reads the flag on every call, so the next key is
  // refused at once without parsing again.
  policy->keys[1].allow_release_verify = false;
  EXPECT_EQ(policy->ReleaseKey(*PublicKeyID(Next().public_key)).error().Message(), "next release key is not enabled");
}

TEST(TrustPolicyTest, Verify) {
  std::string doc = GoodPolicy().dump(1);  // not canonical: signed over its canonical form
  // The signing helper gets the indented text, and so does VerifyTrustPolicy below; the two agree
  // only because both work on the canonical form.
  std::string sig = *releasekit::SignDocument(Recovery(), kTrustPolicySchema, doc);
  const std::string& rk = Recovery().public_key;

  // Generation 3 over a current 2 is the smallest step that is accepted.
  auto ok = VerifyTrustPolicy(doc, sig, rk, 2);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->generation, 3u);

  // A correct signature over the same document, but by the active release key. Release keys must
  // not be able to approve a policy; only the recovery key may.
  std::string other_sig = *releasekit::SignDocument(Active(), kTrustPolicySchema, doc);
  ordered_json gen0 = GoodPolicy();
  gen0["generation"] = 0;
  // The cases follow the order of checks. The generation 0 document comes with a garbage
  // signature, yet the policy error is expected, so parsing comes before the signature is decoded.
  // A current generation of 3 equals the document's and is refused. The last two pair a signature
  // with the wrong key, once from each side.
  struct {
    std::string doc, sig, key;
    uint64_t current;
    std::string want;
  } cases[] = {
      {doc, sig, "short", 0, "invalid recovery public key"},
      {gen0.dump(), "garbage", rk, 0, "trust policy generation must be positive"},
      {doc, sig, rk, 3, "trust policy generation must increase"},
      {doc, sig + "\n", rk, 0, "signature must be unpadded base64url"},
      {doc, other_sig, rk, 0, "trust policy signature verification failed"},
      {doc, sig, Active().public_key, 0, "trust policy signature verification failed"},
  };
  for (const auto& c : cases) {
    auto got = VerifyTrustPolicy(c.doc, c.sig, c.key, c.current);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Embedded texts use the standard alphabet without padding, unlike keys and signatures, which use
// the URL alphabet. The added equals sign in the cases below is refused for that reason.
std::string B64(std::string_view s) { return base::Base64Encode(s, base::kStd, false); }

// Runs on the material compiled into this binary. The signature is kept as its 86-character text
// and the recovery key as 32 raw bytes, while the policy digest and the recovery key id must match
// values computed again from what they describe.
TEST(EmbeddedTest, BuiltInMaterialVerifies) {
  auto t = Embedded();
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->policy_signature.size(), 86u);
  EXPECT_EQ(t->recovery_key.size(), 32u);
  EXPECT_EQ(t->policy_sha256, Sha256Hex(t->policy_json));
  EXPECT_EQ(t->recovery_key_id, *PublicKeyID(t->recovery_key));
  EXPECT_TRUE(t->policy.Validate().has_value());

  // Byte for byte the files of the trust directory this build embeds.
  auto read = [](const std::string& name) {
    // Binary mode keeps line endings as they are, which a comparison byte for byte needs. A file
    // that cannot be opened reads as empty text, so the comparison fails instead of being skipped.
    std::ifstream f(std::string(KVEL_TRUST_DIR_FOR_TEST) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(t->policy_json, read("trust-policy.json"));
  EXPECT_EQ(t->policy_signature, read("trust-policy.sig"));
  EXPECT_EQ(t->recovery_pem, read("recovery-root-public.pem"));
}

// Feeds EmbeddedFromTexts one bad part at a time next to two good ones. The accepted set comes
// first, so each later refusal is due to the part that was changed.
TEST(EmbeddedTest, RefusesBadMaterial) {
  std::string policy = releasekit::Canonical(GoodPolicy());
  std::string sig = *releasekit::SignDocument(Recovery(), kTrustPolicySchema, policy);
  std::string pem = releasekit::PublicKeyPEM(Recovery().public_key);
  auto ok = EmbeddedFromTexts(B64(policy), B64(sig), B64(pem));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->policy_json, policy);
  EXPECT_EQ(ok->recovery_pem, pem);

  // Signed by the right key, so VerifyTrustPolicy would accept it. Embedded policies carry the
  // further rule that the stored bytes are already canonical, and this document breaks only that
  // one.
  std::string pretty = GoodPolicy().dump(2);
  std::string pretty_sig = *releasekit::SignDocument(Recovery(), kTrustPolicySchema, pretty);
  std::string wrong_sig = *releasekit::SignDocument(Active(), kTrustPolicySchema, policy);
  // 174764 characters decode to 131073 bytes, one over the bound of 131072, whose unpadded text
  // has 174763. An exclamation mark fails in base64, while "junk" decodes and then fails as PEM. A
  // failed policy signature keeps its own message behind a prefix.
  struct {
    std::string p, s, k, want;
  } cases[] = {
      {"", B64(sig), B64(pem), "embedded trust policy is missing or exceeds bound"},
      {std::string(174764, 'A'), B64(sig), B64(pem), "embedded trust policy is missing or exceeds bound"},
      {B64(policy) + "=", B64(sig), B64(pem), "invalid embedded trust policy"},
      {B64(policy), "", B64(pem), "embedded trust signature is missing or exceeds bound"},
      {B64(policy), B64(sig), "!", "invalid embedded recovery public key"},
      {B64(policy), B64(sig), B64("junk"), "recovery public key must be one PKIX PUBLIC KEY PEM block"},
      {B64(policy), B64(wrong_sig), B64(pem),
       "verify embedded trust policy: trust policy signature verification failed"},
      {B64(pretty), B64(pretty_sig), B64(pem), "embedded trust policy is not canonical"},
  };
  for (const auto& c : cases) {
    auto got = EmbeddedFromTexts(c.p, c.s, c.k);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The first argument only names the part in the message. The bound is inclusive: 131072 bytes
  // pass and one more is refused.
  EXPECT_EQ(DecodeEmbedded("x", B64(std::string(131073, 'a'))).error().Message(),
            "embedded x is missing or exceeds bound");
  EXPECT_EQ(DecodeEmbedded("x", B64(std::string(131072, 'a')))->size(), 131072u);
}

// The development set's private keys are in the repository: whatever rests
// on one of its keys is refused unless the build is for development.
TEST(EmbeddedTest, DevelopmentTrustIsRecognised) {
  const std::vector<std::string> dev_ids = DevelopmentTrustKeyIDs();
  ASSERT_GE(dev_ids.size(), 2u);  // the recovery key and at least the active key

  auto read = [](const std::string& name) {
    std::ifstream f(std::string(KVEL_TRUST_DIR_FOR_TEST) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto from_dir = EmbeddedFromTexts(B64(read("trust-policy.json")), B64(read("trust-policy.sig")),
                                    B64(read("recovery-root-public.pem")));
  ASSERT_TRUE(from_dir.has_value()) << from_dir.error().Message();
  // The trust directory is a build setting and may hold the development set or another one, so the
  // expectations below depend on this flag instead of assuming either.
  const bool dir_is_dev = std::find(dev_ids.begin(), dev_ids.end(), from_dir->recovery_key_id) != dev_ids.end();

  // A policy of fresh keys, and one whose fresh recovery key signs a
  // development release key back in.
  auto fresh_trust = [](const std::vector<releasekit::PolicyKey>& keys) {
    // New keys on each call, so neither the recovery key nor a generated release key can be in
    // dev_ids. The result is dereferenced without a check, which holds because the policy is
    // canonical, valid and signed by the recovery key passed with it.
    releasekit::KeyPair recovery = releasekit::GenerateKey();
    std::string policy = releasekit::Canonical(releasekit::PolicyDocument(1, keys));
    std::string sig = *releasekit::SignDocument(recovery, kTrustPolicySchema, policy);
    return *EmbeddedFromTexts(B64(policy), B64(sig), B64(releasekit::PublicKeyPEM(recovery.public_key)));
  };
  EmbeddedTrust fresh = fresh_trust({{releasekit::GenerateKey(), "active"}});
  // The accepted case: without it, a function that refused everything would satisfy the checks
  // that follow.
  EXPECT_TRUE(RefuseDevelopmentTrust(fresh, dev_ids).has_value());

  if (dir_is_dev) {
    EXPECT_EQ(RefuseDevelopmentTrust(*from_dir, dev_ids).error().Message(),
              "development trust set is refused by a release build");
  }
  // A development key may stay listed as revoked, never as active or next.
  EmbeddedTrust signed_in = *from_dir;
  // With the recovery id swapped for a fresh one, only the release keys can still cause a refusal.
  // The edited value no longer matches its signature, which does not matter as
  // RefuseDevelopmentTrust judges the ids and statuses it is given.
  signed_in.recovery_key_id = fresh.recovery_key_id;
  ASSERT_FALSE(signed_in.policy.keys.empty());
  // Revokes all keys first, so that in the loop below the first key alone decides the outcome.
  for (auto& k : signed_in.policy.keys) k.status = "revoked";
  for (const std::string status : {"active", "next"}) {
    signed_in.policy.keys[0].status = status;
    // Refusal is expected exactly when the directory holds the development set; keys of another
    // set are accepted with either status.
    EXPECT_EQ(RefuseDevelopmentTrust(signed_in, dev_ids).has_value(), !dir_is_dev) << status;
  }
  // The same key and ids as in the loop, now revoked, must pass whichever set the directory holds.
  signed_in.policy.keys[0].status = "revoked";
  EXPECT_TRUE(RefuseDevelopmentTrust(signed_in, dev_ids).has_value());

  // This test binary comes from a development build when it embeds the
  // development set (configuring anything else with it fails).
  auto built_in = Embedded();
  EXPECT_TRUE(built_in.has_value()) << built_in.error().Message();
}

// Keys of small order verify forged signatures; non-canonical encodings name
// one point two ways. Neither is accepted as a trust or recovery key.
TEST(KeysTest, WeakAndNonCanonicalEd25519KeysAreRefused) {
  // Reads two hex digits for each byte; a last odd digit would be dropped, so the strings must
  // have even length.
  auto hex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
  };
  // Keys are 32 bytes, least significant first, with the top bit of the last byte holding the sign
  // of x. One byte, these 30 and 0x7f therefore spell a y close to 2^255. The field prime p is
  // 2^255 - 19, so a first byte of 0xed gives p itself, 0xec gives p - 1 and 0xee gives p + 1.
  const std::string ff30(30, '\xff');
  std::vector<std::pair<std::string, std::string>> weak = {
      {"y=0 (order 4)", std::string(32, '\0')},
      {"identity", hex("01") + std::string(31, '\0')},
      {"y=p-1 (order 2)", "\xec" + ff30 + "\x7f"},
      {"order 8, first", hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"order 8, second", hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"y=p (0 unreduced)", "\xed" + ff30 + "\x7f"},
      {"y=p+1 (1 unreduced)", "\xee" + ff30 + "\x7f"},
      {"y=2^255-1", std::string(31, '\xff') + "\x7f"},
  };
  // Each also with the sign bit of x set.
  for (size_t i = 0, n = weak.size(); i < n; ++i) {
    // Copied because emplace_back may move the vector's storage. The loop bound n was taken before
    // the first append, so the eight entries become sixteen and the added ones are not visited
    // again.
    std::string k = weak[i].second;
    // Sets only the sign bit and leaves y as it was: a last byte of 0x7f becomes 0xff, and 0x7a
    // becomes 0xfa.
    k[31] = static_cast<char>(k[31] | 0x80);
    weak.emplace_back(weak[i].first + ", negative x", k);
  }
  // Sends each key through every way in: the direct check, both text forms, the recovery PEM,
  // signature verification and a whole policy. A check missing from one of them would fail here
  // under the key's name.
  for (const auto& [name, key] : weak) {
    ASSERT_EQ(key.size(), 32u) << name;
    EXPECT_TRUE(WeakEd25519PublicKey(key)) << name;
    for (const std::string& text : {releasekit::RawKeyText(key), releasekit::SPKIKeyText(key)}) {
      auto got = DecodePublicKey(text);
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().Message(), "weak or non-canonical Ed25519 public key") << name;
    }
    auto rec = ParseRecoveryPublicKeyPEM(releasekit::PublicKeyPEM(key));
    ASSERT_FALSE(rec.has_value()) << name;
    EXPECT_EQ(rec.error().Message(), "recovery public key is a weak or non-canonical Ed25519 key") << name;
    // Verification must refuse the key by itself, without relying on the decoders. A zero S
    // removes the base point from the equation, so with a key of small order a signature could
    // match without a private key.
    EXPECT_FALSE(VerifyEd25519(key, "m", std::string(64, '\0'))) << name;

    // As the policy's active key, under its correct identifier.
    ordered_json doc = GoodPolicy();
    doc["keys"][0]["public_key"] = releasekit::RawKeyText(key);
    // PublicKeyID still gives an id for such a key. Using the right one rules out an id mismatch,
    // so the refusal must come from decoding the key.
    doc["keys"][0]["id"] = *PublicKeyID(key);
    auto policy = ParseTrustPolicy(doc.dump());
    ASSERT_FALSE(policy.has_value()) << name;
    EXPECT_EQ(policy.error().Message(), "weak or non-canonical Ed25519 public key") << name;
  }
  // Ordinary keys pass: the largest canonical y, and real keys.
  EXPECT_FALSE(WeakEd25519PublicKey("\xeb" + ff30 + "\x7f"));
  // Guards against a check that is too wide: fifty new keys on each run must all be accepted.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(WeakEd25519PublicKey(releasekit::GenerateKey().public_key));
}

}  // namespace trust_policy_test
}  // namespace
}  // namespace agentx::release
