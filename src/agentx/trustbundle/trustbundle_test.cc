/*
 * Tests the built-in release reference, the check of a public package, and the writing of the
 * trust directory, on real files below a temporary directory. The refusal tests are tables: each
 * case starts from input that is accepted, changes it, and compares the exact error text, which
 * shows which check stopped it. PackageFixture builds a signed package with a binding that accepts
 * it, and TestTrust makes a matching set of trust texts, so these tests use test keys and not the
 * built-in trust.
 */
#include "agentx/trustbundle/trustbundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agentx/release/keys.h"
#include "agentx/release/test_keys.h"
#include "base/base64.h"
#include "testing/releasekit/package.h"

namespace agentx::trustbundle {
namespace {

namespace fs = std::filesystem;
namespace keys = release::test_keys;

// Owns a new directory and deletes it with all its contents at the end of its scope. It must not
// be copied, because the copy's destructor would remove the directory too.
class TempTree {
 public:
  TempTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : ".") + "/trustbundle-XXXXXX";
    // mkdtemp replaces the six X characters in place, so afterwards tmpl holds the real path.
    char* made = ::mkdtemp(tmpl.data());
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  // remove_all deletes links without following them, so the links some tests create do not lead it
  // elsewhere.
  ~TempTree() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parents and replaces old content. Opening follows links, so tests that put a
// link in a file's place remove the file first.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty bytes also
// proves that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps the permission bits, so 0600 can be compared directly.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string ErrorText(const base::Error& e) { return e.Message(); }

std::string Hex64(char c) { return std::string(64, c); }

// Gives a reference that passes all checks, changed by `edit` if one is given. The edit comes
// before canonicalising, so an edited text is still canonical and gets as far as the check it is
// meant for.
std::string ArtifactJSON(const std::function<void(nlohmann::ordered_json&)>& edit = {}) {
  nlohmann::ordered_json j = {{"release_id", 0},
                              {"version", "1.4.0"},
                              {"channel", "stable"},
                              {"os", "linux"},
                              {"arch", "amd64"},
                              {"target_digest", Hex64('a')},
                              {"descriptor_digest", Hex64('b')},
                              {"manifest_digest", Hex64('c')},
                              {"child_digest", Hex64('d')},
                              {"signing_key_id", Hex64('e')},
                              {"state_write_version", 1},
                              {"state_read_min", 1},
                              {"state_read_max", 2}};
  if (edit) edit(j);
  return releasekit::Canonical(j);
}

// Unpadded standard base64, the form the embedded texts have; the "padded base64" case adds "=="
// to it to be refused.
std::string B64(std::string_view s) { return base::Base64Encode(s, base::kStd, false); }

TEST(InitialArtifact, BuiltInReferenceIsTheEmbeddedTestArtifact) {
  auto ref = InitialArtifact();
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(ref) << ErrorText(ref.error());
  EXPECT_EQ(ref->release_id, 0);
  EXPECT_EQ(ref->version, "1.4.0");
  // The channel, child digest and read range differ from those of ArtifactJSON: they come from the
  // reference the test program was built with.
  EXPECT_EQ(ref->channel, "pilot");
  EXPECT_EQ(ref->child_digest, Hex64('e'));
  EXPECT_EQ(ref->state_read_min, 2u);
  EXPECT_EQ(ref->state_read_max, 3u);
}

TEST(InitialArtifact, ChecksEveryRule) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: accepted
  };
  auto edited = [](const std::function<void(nlohmann::ordered_json&)>& f) { return B64(ArtifactJSON(f)); };
  // The cases follow the order of the checks. "_-_-" has a valid base64 length, so just its
  // alphabet is at fault; the text with a leading space is still valid JSON; "[1]" is canonical
  // but no object. The "read range" case sets max to 0 while min stays 1.
  const Case cases[] = {
      {"valid", B64(ArtifactJSON()), nullptr},
      {"windows", edited([](auto& j) { j["os"] = "windows"; }), nullptr},
      {"empty", "", "embedded initial artifact is missing or exceeds bound"},
      {"padded base64", B64(ArtifactJSON()) + "==", "invalid embedded initial artifact"},
      {"url alphabet", "_-_-", "invalid embedded initial artifact"},
      {"not canonical", B64(" " + ArtifactJSON()), "embedded initial artifact is not canonical"},
      {"unknown member", edited([](auto& j) { j["extra"] = 1; }), "decode embedded initial artifact"},
      {"wrong kind", edited([](auto& j) { j["version"] = 3; }), "decode embedded initial artifact"},
      {"not an object", B64("[1]"), "decode embedded initial artifact"},
      {"release id", edited([](auto& j) { j["release_id"] = 7; }), "invalid embedded initial artifact"},
      {"no version", edited([](auto& j) { j["version"] = ""; }), "invalid embedded initial artifact"},
      {"os", edited([](auto& j) { j["os"] = "darwin"; }), "invalid embedded initial artifact"},
      {"arch", edited([](auto& j) { j["arch"] = "arm64"; }), "invalid embedded initial artifact"},
      {"no channel", edited([](auto& j) { j["channel"] = ""; }), "invalid embedded initial artifact"},
      {"write version", edited([](auto& j) { j["state_write_version"] = 0; }), "invalid embedded initial artifact"},
      {"read min", edited([](auto& j) { j["state_read_min"] = 0; }), "invalid embedded initial artifact"},
      {"read range", edited([](auto& j) { j["state_read_max"] = 0; }), "invalid embedded initial artifact"},
      {"upper-case digest", edited([](auto& j) { j["child_digest"] = std::string(64, 'A'); }),
       "invalid embedded release digest"},
      {"short key id", edited([](auto& j) { j["signing_key_id"] = Hex64('a').substr(1); }),
       "invalid embedded release digest"},
  };
  for (const auto& c : cases) {
    auto ref = InitialArtifactFromText(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(ref) << c.name << ": " << ErrorText(ref.error());
    } else {
      // Fatal, because error() below needs a failed result. The first case that is wrongly
      // accepted therefore ends the test.
      ASSERT_FALSE(ref) << c.name;
      EXPECT_EQ(ErrorText(ref.error()), c.want) << c.name;
    }
  }
}

// A public package on disk and the binding that accepts it.
struct PackageFixture {
  // Declared first, so it is destroyed last, after the members that describe files in it.
  TempTree tree;
  std::string root;
  releasekit::Package pkg;
  PublicManifestBinding binding;
  std::string child;

  // `edit` changes the package before it is built and signed, so its changes are part of a
  // consistent package. Tests that want a mismatch change the files or the binding afterwards.
  explicit PackageFixture(const std::function<void(releasekit::PackageSpec&)>& edit = {},
                          std::vector<releasekit::PolicyKey> policy_keys = {}) {
    root = tree.path() + "/pkg";
    releasekit::PackageSpec spec;
    spec.key = keys::Active();
    if (edit) edit(spec);
    pkg = releasekit::BuildPackage(spec);
    child = spec.child;
    WriteFile(root + "/package-manifest.json", pkg.manifest);
    WriteFile(root + "/package-manifest.sig", pkg.manifest_sig);
    WriteFile(root + "/versions/" + spec.version + "/kvel-agent", child);
    // Without given keys the policy allows the active key, which signs the package by default.
    if (policy_keys.empty()) policy_keys = {{keys::Active()}};
    auto doc = releasekit::Canonical(releasekit::PolicyDocument(1, policy_keys));
    auto policy = release::ParseTrustPolicy(doc);
    EXPECT_TRUE(policy) << ErrorText(policy.error());
    binding.package_root = root;
    binding.version = spec.version;
    binding.os = "linux";
    binding.arch = "amd64";
    binding.channel = "stable";
    binding.policy = *policy;
    auto& a = binding.approved;
    // Any value other than 0 would do: it shows that the id returned is the one from the binding.
    a.release_id = 17;
    a.version = spec.version;
    a.os = "linux";
    a.arch = "amd64";
    a.channel = "stable";
    // Taken from the bytes just written, so the untouched fixture is accepted.
    a.manifest_digest = release::Sha256Hex(pkg.manifest);
    a.child_digest = release::Sha256Hex(child);
    // Must name the key that signed the manifest: manifest_key when the spec sets one, else the
    // package key.
    a.signing_key_id = *release::PublicKeyID(spec.manifest_key ? spec.manifest_key->public_key : spec.key.public_key);
  }
  std::string ManifestPath() const { return root + "/package-manifest.json"; }
};

TEST(LoadPublicManifest, AcceptsThePackageTheReleaseNames) {
  PackageFixture f;
  // Three spellings of one path: all clean to <root>/package-manifest.json.
  for (const std::string& path :
       {f.ManifestPath(), f.root + "//package-manifest.json", f.root + "/./package-manifest.json"}) {
    auto got = LoadPublicManifest(path, f.binding);
    ASSERT_TRUE(got) << path << ": " << ErrorText(got.error());
    EXPECT_EQ(got->release_id, 17);
    EXPECT_EQ(got->child_digest, release::Sha256Hex(f.child));
  }
  auto trailing = f.binding;
  // A trailing slash on the root must not matter either, as the path is joined from it.
  trailing.package_root += "/";
  EXPECT_TRUE(LoadPublicManifest(f.ManifestPath(), trailing));
}

TEST(LoadPublicManifest, RefusesEveryMismatch) {
  struct Case {
    const char* name;
    std::function<void(PackageFixture&, std::string& path)> edit;
    const char* want;
  };
  // In the order of the checks in LoadPublicManifest. The oversized files are one byte above their
  // bounds, 131073 for 131072 and 513 for 512. In the last case the program and the manifest still
  // agree with each other, so the approved digest alone causes the refusal.
  const Case cases[] = {
      {"relative manifest path", [](auto&, std::string& p) { p = "pkg/package-manifest.json"; },
       "public manifest path does not match package root"},
      {"manifest elsewhere",
       [](auto& f, std::string& p) {
         // The copy holds the right bytes, so the location alone is refused.
         p = f.tree.path() + "/other/package-manifest.json";
         WriteFile(p, f.pkg.manifest);
       },
       "public manifest path does not match package root"},
      {"relative root", [](auto& f, std::string&) { f.binding.package_root = "pkg"; },
       "public manifest path does not match package root"},
      {"manifest too large", [](auto&, std::string& p) { WriteFile(p, std::string(131073, ' ')); },
       "unsafe installer package file"},
      {"manifest is a link",
       [](auto& f, std::string& p) {
         // The link leads to the right bytes, so it is refused for being a link and not for its
         // content.
         WriteFile(f.tree.path() + "/real.json", f.pkg.manifest);
         fs::remove(p);
         fs::create_symlink(f.tree.path() + "/real.json", p);
       },
       "unsafe installer package file"},
      {"manifest missing", [](auto&, std::string& p) { fs::remove(p); }, "unsafe installer package file"},
      {"white space added", [](auto& f, std::string& p) { WriteFile(p, f.pkg.manifest + "\n"); },
       "public manifest digest does not match embedded release"},
      {"signature too large",
       [](auto& f, std::string&) { WriteFile(f.root + "/package-manifest.sig", std::string(513, 'A')); },
       "unsafe installer package file"},
      {"signature with line end",
       [](auto& f, std::string&) { WriteFile(f.root + "/package-manifest.sig", f.pkg.manifest_sig + "\n"); },
       "verify signed public manifest"},
      {"signature of other bytes",
       [](auto& f, std::string&) {
         auto sig = f.pkg.manifest_sig;
         // 'A' becomes 'B' and anything else becomes 'A', so the character is sure to change while
         // the length stays the same.
         sig[10] = sig[10] == 'A' ? 'B' : 'A';
         WriteFile(f.root + "/package-manifest.sig", sig);
       },
       "verify signed public manifest"},
      {"release names another version", [](auto& f, std::string&) { f.binding.approved.version = "9.9.9"; },
       "public manifest metadata does not match embedded release"},
      {"release names another key",
       [](auto& f, std::string&) {
         // The key is in the policy, so the signature still verifies.
         f.binding.approved.signing_key_id = Hex64('0');
       },
       "public manifest metadata does not match embedded release"},
      {"agent program missing", [](auto& f, std::string&) { fs::remove(f.root + "/versions/1.4.0/kvel-agent"); },
       "unsafe installer child file"},
      {"agent program empty", [](auto& f, std::string&) { WriteFile(f.root + "/versions/1.4.0/kvel-agent", ""); },
       "unsafe installer child file"},
      {"agent program is a link",
       [](auto& f, std::string&) {
         auto p = f.root + "/versions/1.4.0/kvel-agent";
         // Again the target holds the right program, and the link alone is at fault.
         WriteFile(f.tree.path() + "/agent", f.child);
         fs::remove(p);
         fs::create_symlink(f.tree.path() + "/agent", p);
       },
       "unsafe installer child file"},
      {"agent program differs",
       [](auto& f, std::string&) { WriteFile(f.root + "/versions/1.4.0/kvel-agent", f.child + "x"); },
       "public installer package files do not match signed manifest"},
      {"release names another child", [](auto& f, std::string&) { f.binding.approved.child_digest = Hex64('f'); },
       "public installer package files do not match signed manifest"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, because the edits change files on disk and the binding.
    PackageFixture f;
    std::string path = f.ManifestPath();
    c.edit(f, path);
    auto got = LoadPublicManifest(path, f.binding);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(ErrorText(got.error()), c.want) << c.name;
  }
}

TEST(LoadPublicManifest, RefusesKeysThePolicyDoesNotAllowForReleases) {
  // Revoked, and next without release verification: the signature check fails.
  for (const auto& status : {std::string("revoked"), std::string("next")}) {
    // The manifest is signed with the old key, and the fixture approves that key's id. The
    // metadata would therefore match, and the policy entry decides alone.
    PackageFixture f([](auto& spec) { spec.manifest_key = keys::Old(); },
                     {{keys::Active()}, {keys::Old(), status, false}});
    auto got = LoadPublicManifest(f.ManifestPath(), f.binding);
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(ErrorText(got.error()), "verify signed public manifest") << status;
  }
  // The same key as "next", now with release verification on, is accepted. So the flag decides
  // here, not the status.
  PackageFixture next([](auto& spec) { spec.manifest_key = keys::Old(); },
                      {{keys::Active()}, {keys::Old(), "next", true}});
  auto got = LoadPublicManifest(next.ManifestPath(), next.binding);
  EXPECT_TRUE(got) << ErrorText(got.error());
}

TEST(VerifyPackageManifest, ReportsPolicyAndSignatureFaults) {
  PackageFixture f;
  EXPECT_TRUE(trustbundle::VerifyPackageManifest(f.pkg.manifest, f.pkg.manifest_sig, f.binding.policy));
  // A policy without keys is itself invalid and gives its own error. LoadPublicManifest would hide
  // the difference, as it replaces both errors with one message.
  auto bad_policy = f.binding.policy;
  bad_policy.keys.clear();
  auto got = trustbundle::VerifyPackageManifest(f.pkg.manifest, f.pkg.manifest_sig, bad_policy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(ErrorText(got.error()).starts_with("invalid trust policy: ")) << ErrorText(got.error());
  // This signature is genuine and made with the same key, but over the manifest of version 2.0.0,
  // so it must not verify for the first package.
  PackageFixture other([](auto& spec) { spec.version = "2.0.0"; });
  got = trustbundle::VerifyPackageManifest(f.pkg.manifest, other.pkg.manifest_sig, f.binding.policy);
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorText(got.error()), "package manifest signature verification failed");
}

// One recovery key both signs the policy and is passed in as the public PEM, so the three texts
// belong together.
release::EmbeddedTrust TestTrust() {
  auto doc = releasekit::Canonical(releasekit::PolicyDocument(1, {{keys::Active()}}));
  auto sig = releasekit::SignDocument(keys::Recovery(), "welm-agent-trust-policy/v1", doc);
  EXPECT_TRUE(sig);
  auto trust =
      release::EmbeddedFromTexts(B64(doc), B64(*sig), B64(releasekit::PublicKeyPEM(keys::Recovery().public_key)));
  EXPECT_TRUE(trust) << ErrorText(trust.error());
  return *trust;
}

TEST(Materialize, WritesTheTrustFilesOnceWithExactBytesAndModes) {
  TempTree t;
  const auto trust = TestTrust();
  const std::string root = t.path() + "/instance";
  // The root is given with a trailing slash, yet the files are expected below the plain path,
  // which shows that it is cleaned.
  auto got = MaterializeTrust(root + "/", trust);
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_EQ(got->policy_sha256, trust.policy_sha256);
  const std::string dir = root + "/trust";
  EXPECT_EQ(ModeOf(dir), 0700u);
  const std::pair<std::string, std::string> want[] = {{"trust-policy.json", trust.policy_json},
                                                      {"trust-policy.sig", trust.policy_signature},
                                                      {"recovery-root-public.pem", trust.recovery_pem}};
  for (const auto& [name, bytes] : want) {
    EXPECT_EQ(ReadAll(dir + "/" + name), bytes) << name;
    EXPECT_EQ(ModeOf(dir + "/" + name), 0600u) << name;
  }
  // Exactly the three trust files: no part file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3);

  // Again over an intact directory: only the modes are reset.
  ASSERT_EQ(::chmod((dir + "/trust-policy.sig").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(MaterializeTrust(root, trust));
  EXPECT_EQ(ModeOf(dir + "/trust-policy.sig"), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);

  // A changed byte is never overwritten.
  auto changed = trust.policy_json;
  // Swaps the last byte and keeps the length, so a comparison of sizes would miss it. A policy
  // ending in '}' now ends in a space.
  changed.back() = changed.back() == '}' ? ' ' : '}';
  WriteFile(dir + "/trust-policy.json", changed);
  got = MaterializeTrust(root, trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorText(got.error()), "protected trust material conflict: trust-policy.json");
  // The changed file is left as found, so an operator can still inspect it.
  EXPECT_EQ(ReadAll(dir + "/trust-policy.json"), changed);

  // Nor is a link put in a file's place.
  fs::remove(dir + "/trust-policy.json");
  // The target holds exactly the expected bytes. A content check that follows the link would pass,
  // so this relies on the lstat check.
  WriteFile(t.path() + "/elsewhere.json", trust.policy_json);
  fs::create_symlink(t.path() + "/elsewhere.json", dir + "/trust-policy.json");
  got = MaterializeTrust(root, trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorText(got.error()), "protected trust material conflict: trust-policy.json");
}

TEST(Materialize, RefusesUnsafeRoots) {
  TempTree t;
  const auto trust = TestTrust();
  auto got = MaterializeTrust("instance", trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorText(got.error()), "trust instance root must be absolute");
  // Materialize, not MaterializeTrust: the root is refused before the built-in trust is loaded, so
  // the result does not depend on that material.
  got = Materialize("");
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorText(got.error()), "trust instance root must be absolute");

  fs::create_directories(t.path() + "/instance");
  fs::create_directories(t.path() + "/real-trust");
  // The trust directory itself is a link to a real, empty directory.
  fs::create_directory_symlink(t.path() + "/real-trust", t.path() + "/instance/trust");
  got = MaterializeTrust(t.path() + "/instance", trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorText(got.error()), "unsafe protected trust directory");
  // The refusal comes before any write, so nothing has gone through the link.
  EXPECT_TRUE(fs::is_empty(t.path() + "/real-trust"));
}

TEST(Materialize, CleansUpWhatAnInterruptedWriteLeft) {
  struct Case {
    const char* name;
    // Prepares <dir> as a crash would have left it.
    std::function<void(const std::string& dir, const release::EmbeddedTrust&)> leave;
    const char* want;  // nullptr: materialised
  };
  // The first three cases are harmless leftovers that get removed. In the next two, a link or a
  // directory has the part name, and the error names the part file. In the last the two files
  // disagree, and the error names the final file.
  const Case cases[] = {
      {"part file without final file",
       [](const std::string& dir, const auto& trust) {
         // The first 10 bytes stand for a write cut off midway.
         WriteFile(dir + "/trust-policy.json.part", trust.policy_json.substr(0, 10));
       },
       nullptr},
      {"empty part file", [](const std::string& dir, const auto&) { WriteFile(dir + "/trust-policy.sig.part", ""); },
       nullptr},
      {"part file beside identical final file",
       [](const std::string& dir, const auto& trust) {
         WriteFile(dir + "/recovery-root-public.pem", trust.recovery_pem);
         WriteFile(dir + "/recovery-root-public.pem.part", trust.recovery_pem);
       },
       nullptr},
      {"part file is a link",
       [](const std::string& dir, const auto&) {
         // Nothing is created at the link's target, so the case also shows that a dangling link is
         // not taken for a missing part file.
         fs::create_symlink(dir + "/../target", dir + "/trust-policy.json.part");
       },
       "protected trust material conflict: trust-policy.json.part"},
      {"part name is a directory",
       [](const std::string& dir, const auto&) { fs::create_directory(dir + "/trust-policy.sig.part"); },
       "protected trust material conflict: trust-policy.sig.part"},
      {"part file beside a different final file",
       [](const std::string& dir, const auto& trust) {
         // The part file holds the right bytes and the final file does not. The part is not used
         // to repair the final file, whose content check then reports the conflict.
         WriteFile(dir + "/trust-policy.sig", trust.policy_signature + "x");
         WriteFile(dir + "/trust-policy.sig.part", trust.policy_signature);
       },
       "protected trust material conflict: trust-policy.sig"},
  };
  const auto trust = TestTrust();
  for (const auto& c : cases) {
    TempTree t;
    const std::string root = t.path() + "/instance";
    const std::string dir = root + "/trust";
    // The directory is made beforehand, so MaterializeTrust also has to accept one that already
    // exists.
    fs::create_directories(dir);
    c.leave(dir, trust);
    auto got = MaterializeTrust(root, trust);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << ErrorText(got.error());
      // Three entries mean that the part file is gone and that the files absent before were
      // written.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3) << c.name;
      EXPECT_EQ(ReadAll(dir + "/trust-policy.json"), trust.policy_json) << c.name;
      EXPECT_EQ(ReadAll(dir + "/trust-policy.sig"), trust.policy_signature) << c.name;
      EXPECT_EQ(ReadAll(dir + "/recovery-root-public.pem"), trust.recovery_pem) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(ErrorText(got.error()), c.want) << c.name;
    }
  }
}

TEST(PackageHelpers, DigestAndPathRules) {
  TempTree t;
  WriteFile(t.path() + "/f", "abc");
  // The bound is inclusive: the file of 3 bytes passes with 3 and is refused with 2 below.
  auto d = DigestPublicPackageRegular(t.path() + "/f", 3);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->size, 3);
  // Hashing a file in pieces and hashing bytes in memory must give the same text, since
  // LoadPublicManifest compares digests from both.
  EXPECT_EQ(PublicPackageDigest("abc"), d->sha256);
  EXPECT_FALSE(DigestPublicPackageRegular(t.path() + "/f", 2));
  EXPECT_FALSE(ReadPublicPackageRegular(t.path() + "/f", 2));
  EXPECT_EQ(*ReadPublicPackageRegular(t.path() + "/f", 3), "abc");
  // A directory is refused because it is not a regular file, whatever its size.
  EXPECT_FALSE(ReadPublicPackageRegular(t.path(), 100));
  EXPECT_TRUE(SamePublicPackagePath("/a//b/", "/a/b"));
  // Cleaning does not make a relative path absolute, so these two stay different.
  EXPECT_FALSE(SamePublicPackagePath("/a/b", "a/b"));
}

}  // namespace
}  // namespace agentx::trustbundle
