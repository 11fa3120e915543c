/*
 * Builds complete signed release packages, changes them in a chosen way and compares the exact
 * text of the error that verification returns. Edit hooks in a PackageSpec shape what BuildPackage
 * produces, and Verify passes the archive from memory to VerifyChildArchive. The descriptor
 * normally matches the changed archive, so a case gets past the outer size and digest checks and
 * fails at the inner check it aims for. Exact texts therefore also fix the order of the checks.
 * Limits chosen per case bring a bound within reach of small inputs, and the last tests call the
 * envelope and manifest checks directly.
 */
#include "agentx/release/artifact.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentx/release/keys.h"
#include "agentx/release/manifest.h"
#include "agentx/release/test_keys.h"
#include "testing/releasekit/package.h"

namespace agentx::release {
namespace {
namespace artifact_test {

using nlohmann::ordered_json;
using releasekit::ArchiveMember;
using releasekit::Package;
using releasekit::PackageSpec;
using releasekit::TarEntry;
using releasekit::ZipEntry;

using test_keys::Active;
using test_keys::Next;
using test_keys::Old;

// Holds an active key, an enabled next key and a revoked one, so a case can sign with a key that
// is valid but not the one named, or with one that is no longer accepted. The document goes
// through ParseTrustPolicy, so the limits of each case must also be acceptable to the parser.
TrustPolicy Policy(ArchiveLimits limits = ArchiveLimits::Defaults()) {
  auto doc = releasekit::PolicyDocument(7, {{Active(), "active"}, {Next(), "next", true}, {Old(), "revoked"}}, limits);
  auto p = ParseTrustPolicy(doc.dump());
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return *p;
}

// The arguments are member count, bytes per member, total bytes and ratio; Limits(4, 1000,
// 1000000) thus allows four members of up to 1000 bytes each. The second field is the same for
// each caller.
ArchiveLimits Limits(int64_t files, int64_t file_bytes, int64_t total, int64_t ratio = 200) {
  return ArchiveLimits{files, 2, file_bytes, total, ratio};
}

// The descriptor is taken as verified: these tests are about the archive.
base::Result<VerifiedArtifact> Verify(const Package& p, const TrustPolicy& policy, int64_t length_delta = 0) {
  // `length_delta` shifts only the length that is claimed, while the reader still holds the whole
  // archive. A descriptor that does not parse comes back as the error of this function, so a case
  // can expect that text too.
  auto d = ParseReleaseDescriptor(p.descriptor);
  if (!d) return base::Fail(d.error());
  VerifiedDescriptor vd;
  vd.descriptor = *d;
  vd.key_id = d->signing_key_id;
  StringReaderAt src(p.archive);
  return VerifyChildArchive(src, static_cast<int64_t>(p.archive.size()) + length_delta, vd, policy);
}

// The child is 3000 + 12 = 3012 bytes. The limit cases depend on that size: it is over a member
// limit of 1000 but under one of 3100, where the other members then push the total over.
PackageSpec Spec(std::string os = "linux") {
  PackageSpec s;
  s.key = Active();
  s.os = std::move(os);
  s.child = std::string(3000, 'c') + "child binary";
  return s;
}

// `want` is compared with the whole message. Each row must describe a package that is refused,
// since RunCases has no way to expect success.
struct Case {
  const char* name;
  std::function<void(PackageSpec&)> edit;
  std::string want;
  ArchiveLimits limits = ArchiveLimits::Defaults();
};

// The ASSERT guards the error() call after it, so the first package wrongly accepted ends the
// remaining rows of this call. It returns from this function only; the calling test goes on. A
// wrong text is merely recorded, and the next row still runs.
void RunCases(const std::vector<Case>& cases, const std::string& os) {
  for (const Case& c : cases) {
    PackageSpec spec = Spec(os);
    c.edit(spec);
    auto got = Verify(releasekit::BuildPackage(spec), Policy(c.limits));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(VerifyChildArchiveTest, GoodPackages) {
  for (std::string os : {"linux", "windows"}) {
    PackageSpec spec = Spec(os);
    Package p = releasekit::BuildPackage(spec);
    auto got = Verify(p, Policy());
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(got.has_value()) << os << ": " << got.error().Message();
    // The two systems also cover the two formats: "windows" is read as ZIP and "linux" as TAR in
    // gzip.
    const std::string child = os == "windows" ? "payload/kvel-agent.exe" : "payload/kvel-agent";
    ASSERT_EQ(got->files().size(), 4u);
    EXPECT_EQ(got->files().at(child), spec.child);
    EXPECT_EQ(got->files().at("package-manifest.json"), p.manifest);
    EXPECT_EQ(got->descriptor.version, "1.4.0");
  }
  // A manifest that is not canonical is fine when its stored bytes match the
  // descriptor and its signature matches its canonical form; a long child
  // name carried by a GNU extension is the same name.
  PackageSpec spec = Spec();
  spec.edit_manifest_bytes = [](std::string& m) { m = ordered_json::parse(m).dump(2); };
  // Index 3 is the child in the entry and member lists that BuildPackage makes; many hooks below
  // rely on that position.
  spec.edit_tar = [](std::vector<TarEntry>& e) { e[3].gnu_long_name = true; };
  auto got = Verify(releasekit::BuildPackage(spec), Policy());
  EXPECT_TRUE(got.has_value()) << got.error().Message();

  // The policy's all-zero limits mean the defaults.
  TrustPolicy zero = Policy();
  zero.archive_limits = ArchiveLimits{};
  EXPECT_TRUE(Verify(releasekit::BuildPackage(Spec()), zero).has_value());
}

TEST(VerifyChildArchiveTest, ArtifactAndManifestChecks) {
  // Changes what the descriptor claims and leaves the archive alone. The replacement digests are
  // still 64 hex digits, so the field parses and the comparison is what fails.
  auto desc = [](std::function<void(ordered_json&)> f) { return [f](PackageSpec& s) { s.edit_descriptor = f; }; };
  // A good manifest lists two files. Pushing a third breaks the count, while copying the first
  // over the second keeps the count at two and fails in the check of the single file, hence the
  // two different texts.
  RunCases(
      {
          {"archive sha", desc([](ordered_json& d) { d["archive"]["sha256"] = std::string(64, '0'); }),
           "archive SHA-256 mismatch"},
          {"manifest sha", desc([](ordered_json& d) { d["package_manifest_sha256"] = std::string(64, '0'); }),
           "package manifest SHA-256 mismatch"},
          {"third manifest file",
           [](PackageSpec& s) { s.edit_manifest = [](ordered_json& m) { m["files"].push_back(m["files"][0]); }; },
           "invalid package manifest"},
          {"child listed twice",
           [](PackageSpec& s) { s.edit_manifest = [](ordered_json& m) { m["files"][1] = m["files"][0]; }; },
           "invalid package manifest file"},
          {"manifest unknown member", [](PackageSpec& s) { s.edit_manifest = [](ordered_json& m) { m["extra"] = 1; }; },
           "json: unknown field \"extra\""},
          {"manifest version",
           [](PackageSpec& s) { s.edit_manifest = [](ordered_json& m) { m["version"] = "1.4.1"; }; },
           "package manifest metadata mismatch"},
          // Signed validly, but by another enabled key than the descriptor names.
          {"manifest by next key", [](PackageSpec& s) { s.manifest_key = Next(); },
           "package manifest metadata mismatch"},
          {"manifest signature by another key",
           [](PackageSpec& s) {
             // Puts in a well-formed signature over another document. It decodes, so the case
             // reaches the verification itself; the row with the added line end shows the earlier
             // failure in decoding.
             s.edit_manifest_sig = [](std::string& sig) {
               sig = *releasekit::SignDocument(Next(), kPackageManifestSchema, "{}");
             };
           },
           "package manifest signature verification failed"},
          {"manifest sig line end", [](PackageSpec& s) { s.edit_manifest_sig = [](std::string& sig) { sig += "\n"; }; },
           "signature must be unpadded base64url"},
          {"checksums crlf",
           [](PackageSpec& s) { s.edit_checksums = [](std::string& c) { c.insert(c.size() - 1, "\r"); }; },
           "invalid checksums.sha256"},
          {"checksums one space",
           [](PackageSpec& s) { s.edit_checksums = [](std::string& c) { c.erase(c.find("  "), 1); }; },
           "invalid checksums.sha256"},
          {"checksums no line feed", [](PackageSpec& s) { s.edit_checksums = [](std::string& c) { c.pop_back(); }; },
           "invalid checksums.sha256"},
          {"child swapped after signing",
           [](PackageSpec& s) { s.edit_members = [](std::vector<ArchiveMember>& m) { m[3].data += "evil"; }; },
           "manifest file mismatch for \"payload/kvel-agent\""},
          {"descriptor child digest", desc([](ordered_json& d) { d["child"]["sha256"] = std::string(64, 'e'); }),
           "child mismatch"},
          {"unexpected member",
           [](PackageSpec& s) { s.edit_members = [](std::vector<ArchiveMember>& m) { m[0].name = "notes.txt"; }; },
           "unexpected archive member \"notes.txt\""},
          {"three members",
           [](PackageSpec& s) { s.edit_members = [](std::vector<ArchiveMember>& m) { m.pop_back(); }; },
           "archive must contain exactly four members"},
      },
      "linux");

  // A length one byte off is refused before anything is read.
  Package p = releasekit::BuildPackage(Spec());
  for (int64_t delta : {-1, 1}) {
    EXPECT_EQ(Verify(p, Policy(), delta).error().Message(), "archive size mismatch or limit exceeded");
  }
  // Larger than the policy allows, even though the descriptor agrees.
  ArchiveLimits small = Limits(4, 100, 100);
  EXPECT_EQ(Verify(p, Policy(small)).error().Message(), "archive size mismatch or limit exceeded");

  // Descriptor and manifest both name a revoked key: the verified
  // descriptor is taken as given, the manifest key is still checked.
  PackageSpec revoked = Spec();
  // Descriptor and manifest name the same key, so the metadata comparison passes and the policy's
  // key lookup gets to refuse it.
  revoked.key = Old();
  EXPECT_EQ(Verify(releasekit::BuildPackage(revoked), Policy()).error().Message(), "release key is revoked");
}

TEST(VerifyChildArchiveTest, TarStructure) {
  auto tar = [](std::function<void(std::vector<TarEntry>&)> f) { return [f](PackageSpec& s) { s.edit_tar = f; }; };
  // Position 3 puts the entry just before the child, 4 puts it after the child and 0 puts it at
  // the front.
  auto insert = [](TarEntry e, size_t at = 3) {
    return [e, at](std::vector<TarEntry>& v) { v.insert(v.begin() + static_cast<ptrdiff_t>(at), e); };
  };
  TarEntry dir;
  dir.name = "payload/";
  dir.type = '5';
  TarEntry old_dir;
  old_dir.name = "payload/";
  // A zero type normally means a regular file, and here the trailing slash in the name is what
  // marks the directory. A check of the type byte alone would let it through.
  old_dir.type = '\0';
  TarEntry link;
  link.name = "payload/link";
  link.type = '2';
  link.linkname = "/etc/passwd";
  TarEntry dev;
  dev.name = "dev";
  dev.type = '3';
  TarEntry global;
  global.name = "pax_global";
  global.type = 'g';
  // The leading number is the length of the whole record, 11 bytes with its own digits and the
  // line feed. The record is valid, so the refusal is about the entry's type.
  global.data = "11 a=bcdef\n";
  TarEntry fifth;
  fifth.name = "extra";
  fifth.data = "x";
  // Raw PAX headers in front of the child; the comment is incompressible so
  // only the metadata bounds can refuse it.
  auto noise = [](size_t n) {
    std::string out;
    uint32_t x = 12345;
    while (out.size() < n) {
      x = x * 1103515245u + 12345u;
      // The low bits of this kind of generator repeat after a short period, so the letter is taken
      // from the higher ones.
      out.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    return out;
  };
  auto pax_header = [noise](size_t comment_bytes) {
    std::string rec = " comment=" + noise(comment_bytes) + "\n";
    // A PAX record's length counts its own digits, so the loop looks for the value that agrees
    // with itself. For a comment of 10 bytes `rec` has 20 bytes: 21 fails because 2 + 20 is 22,
    // and 22 then fits.
    size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    TarEntry e;
    e.name = "PaxHeaders/x";
    e.type = 'x';
    e.data = std::to_string(len) + rec;
    return e;
  };
  auto headers_before_child = [pax_header](int count, size_t comment_bytes) {
    return [=](std::vector<TarEntry>& v) {
      // Each insert pushes the child back by one, so all the headers end up together in front of
      // that one entry. Two of them are refused even with comments of 10 bytes, which shows that
      // their number is bounded and not just their size.
      for (int i = 0; i < count; ++i) v.insert(v.begin() + 3, pax_header(comment_bytes));
    };
  };
  auto big_comment_on_each = [noise](size_t comment_bytes) {
    return [comment_bytes, noise](std::vector<TarEntry>& v) {
      // One header per entry keeps the number of headers acceptable, so it is the size that gets
      // refused: 300 << 10 is 307200 bytes on each entry, or 1228800 over the four.
      for (auto& e : v) e.pax.emplace_back("comment", noise(comment_bytes));
    };
  };
  // A fifth entry appears twice on purpose: under the default limits the reader refuses it, and
  // with room for five the reader passes it on and the rule of exactly four members answers. For
  // the ratio row, 400000 zero bytes compress to far less than a fiftieth of their size, so a
  // ratio of 50 is exceeded while both byte limits are far away.
  RunCases(
      {
          {"directory entry", tar(insert(dir)), "non-regular TAR member"},
          {"old-style directory entry", tar(insert(old_dir)), "non-regular TAR member"},
          {"symlink", tar(insert(link)), "non-regular TAR member"},
          {"device", tar(insert(dev)), "non-regular TAR member"},
          {"pax global", tar(insert(global, 0)), "non-regular TAR member"},
          {"gnu sparse", tar([](std::vector<TarEntry>& v) { v[3].type = 'S'; }), "non-regular TAR member"},
          {"pax sparse", tar([](std::vector<TarEntry>& v) { v[3].pax.emplace_back("GNU.sparse.Size", "10"); }),
           "sparse TAR member"},
          {"fifth entry", tar(insert(fifth, 4)), "too many archive members"},
          {"two PAX headers for one entry", tar(headers_before_child(2, 10)), "TAR metadata exceeds limits"},
          {"a thousand PAX headers", tar(headers_before_child(1024, 1000)), "TAR metadata exceeds limits"},
          {"PAX bytes over the archive", tar(big_comment_on_each(300 << 10)), "TAR metadata exceeds limits"},
          {"PAX bytes over the total", tar(headers_before_child(1, 30000)), "TAR exceeds limits",
           Limits(4, 3100, 30000)},
          {"fifth entry, room for five", tar(insert(fifth, 4)), "archive must contain exactly four members",
           Limits(5, 268435456, 272629760)},
          {"record padding", [](PackageSpec& s) { s.tar.record_size = 10240; }, "logical trailing data after TAR end"},
          {"second gzip member", [](PackageSpec& s) { s.tar.second_member = true; }, "trailing TAR gzip data"},
          {"bytes after gzip", [](PackageSpec& s) { s.tar.after_gzip = "junk"; }, "trailing TAR gzip data"},
          {"no end marker, data after",
           [](PackageSpec& s) {
             // Without the end marker the reader expects another header after the last entry. The
             // 512 bytes fill exactly one TAR block, so they are read as a header and found
             // invalid, and not as a short block.
             s.tar.end_marker = false;
             s.tar.after_tar = std::string(512, 'x');
           },
           "archive/tar: invalid tar header"},
          {"corrupt gzip crc", [](PackageSpec& s) { s.tar.corrupt_crc = true; }, "gzip: incorrect data check"},
          {"child too big", [](PackageSpec&) {}, "TAR member exceeds limit", Limits(4, 1000, 1000000)},
          {"total too big", [](PackageSpec&) {}, "TAR exceeds limits", Limits(4, 3100, 3100)},
          {"ratio bomb", [](PackageSpec& s) { s.child = std::string(400000, '\0'); }, "TAR exceeds limits",
           Limits(4, 268435456, 272629760, 50)},
      },
      "linux");

  // Without the end marker the data may end at an entry boundary.
  PackageSpec bare = Spec();
  bare.tar.end_marker = false;
  EXPECT_TRUE(Verify(releasekit::BuildPackage(bare), Policy()).has_value());

  // A truncated stream (with a descriptor that matches the damaged bytes).
  PackageSpec cut = Spec();
  Package whole = releasekit::BuildPackage(cut);
  cut.tar.after_gzip = "";
  auto truncated = [&](Package p) {
    p.archive.resize(p.archive.size() / 2);
    // Size and digest must follow the cut, or the outer checks would answer before the gzip reader
    // meets the early end. Verify does not look at the descriptor's signature, so the document can
    // be changed without signing it again.
    ordered_json d = ordered_json::parse(p.descriptor);
    d["archive"]["size"] = p.archive.size();
    d["archive"]["sha256"] = Sha256Hex(p.archive);
    p.descriptor = d.dump();
    return p;
  };
  auto got = Verify(truncated(whole), Policy());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "unexpected EOF");
}

TEST(VerifyChildArchiveTest, MemberNames) {
  // Renames a member in the archive. The expected texts show that the reader's name check comes
  // before the comparison with the four known names, which would otherwise report an unexpected
  // member. The captures are by value because the hook runs after this lambda has returned.
  auto rename = [](size_t i, std::string name) {
    return
        [i, name](PackageSpec& s) { s.edit_members = [i, name](std::vector<ArchiveMember>& m) { m[i].name = name; }; };
  };
  // Inserts behind the first member, checksums.sha256, so in a collision that name was recorded
  // first and comes first in the message.
  auto add = [](std::string name) {
    return [name](PackageSpec& s) {
      s.edit_members = [name](std::vector<ArchiveMember>& m) { m.insert(m.begin() + 1, ArchiveMember{name, "x"}); };
    };
  };
  // The ZIP run needs the extra room: five entries under a limit of four are refused by the
  // envelope check, before the collision could be reported.
  const ArchiveLimits five = Limits(5, 268435456, 272629760);
  std::vector<Case> cases = {
      {"traversal", rename(0, "../checksums.sha256"), "unsafe archive member segment \"..\""},
      {"absolute", rename(0, "/etc/cron.d/x"), "unsafe archive member name \"/etc/cron.d/x\""},
      {"backslash", rename(0, "payload\\x"), "unsafe archive member name \"payload\\\\x\""},
      {"dot segment", rename(0, "./x"), "unsafe archive member segment \".\""},
      {"colon", rename(0, "c:x"), "unsafe archive member segment \"c:x\""},
      {"trailing dot", rename(0, "payload/x."), "unsafe archive member segment \"x.\""},
      {"trailing space", rename(0, "x "), "unsafe archive member segment \"x \""},
      {"aux with extension", rename(0, "payload/aux.txt"), "reserved archive member name"},
      {"COM1 in capitals", rename(0, "COM1"), "reserved archive member name"},
      {"lpt9", rename(0, "lpt9.log"), "reserved archive member name"},
      {"too deep", rename(0, "a/b/c"), "archive member is too deep"},
      {"case collision", add("CHECKSUMS.sha256"),
       "archive name collision \"checksums.sha256\" and \"CHECKSUMS.sha256\"", five},
      {"nfc collision",
       [](PackageSpec& s) {
         s.edit_members = [](std::vector<ArchiveMember>& m) {
           // Both names read "café": this one holds the single code point U+00E9, the next an "e"
           // followed by the combining accent U+0301. NFC gives both the same key. The second
           // insert also goes to the front, so the decomposed spelling is read first and leads the
           // message.
           m.insert(m.begin(), ArchiveMember{"caf\xC3\xA9", "x"});
           m.insert(m.begin(), ArchiveMember{"cafe\xCC\x81", "y"});
         };
       },
       "archive name collision \"cafe\xCC\x81\" and \"caf\xC3\xA9\"", Limits(6, 268435456, 272629760)},
  };
  // The same rows run over both formats, so the TAR and ZIP readers must apply the same name rules
  // and give the same texts.
  RunCases(cases, "linux");
  RunCases(cases, "windows");

  // Names that only look risky are fine: com10, a dot inside, lpt0.
  MemberNameMap seen;
  ArchiveLimits deep = ArchiveLimits::Defaults();
  // "a//b" and "a/b/" each split into three segments, and three are too deep under the defaults.
  // Allowing three leaves the empty segment as the reason for refusal.
  deep.max_depth = 3;
  EXPECT_EQ(ValidateMemberName("a//b", deep, seen).error().Message(), "unsafe archive member segment \"\"");
  EXPECT_EQ(ValidateMemberName("a/b/", deep, seen).error().Message(), "unsafe archive member segment \"\"");
  for (const char* ok : {"com10", "aux_x", "a.b.c", "lpt0", "nul-x"}) {
    EXPECT_TRUE(ValidateMemberName(ok, ArchiveLimits::Defaults(), seen).has_value()) << ok;
  }
}

TEST(VerifyChildArchiveTest, ZipStructure) {
  auto zip = [](std::function<void(std::vector<ZipEntry>&)> f) { return [f](PackageSpec& s) { s.edit_zip = f; }; };
  ZipEntry dir;
  dir.name = "payload/";
  dir.data = "";
  ZipEntry fifth;
  fifth.name = "extra";
  fifth.data = "x";
  // In a ZIP entry's external attributes the upper 16 bits carry the Unix mode, so 0120777u << 16
  // is a symlink and 0010644u << 16 a FIFO. The low byte carries the MS-DOS attributes, where 0x10
  // marks a directory. The rows that set 0x10 keep an ordinary file name without a trailing slash,
  // so the attribute alone has to give the directory away.
  RunCases(
      {
          {"comment", [](PackageSpec& s) { s.zip.comment = "hello"; }, "ZIP EOCD is not terminal"},
          {"appended bytes", [](PackageSpec& s) { s.zip.trailing = "x"; }, "ZIP EOCD is not terminal"},
          {"zip64 counts", [](PackageSpec& s) { s.zip.ffff_entries = true; }, "ZIP64 envelopes are forbidden"},
          {"zip64 locator", [](PackageSpec& s) { s.zip.zip64_locator = true; }, "ZIP64 locator is forbidden"},
          {"other disk", [](PackageSpec& s) { s.zip.this_disk = 1; }, "invalid multi-disk ZIP envelope"},
          {"five entries", zip([fifth](std::vector<ZipEntry>& v) { v.push_back(fifth); }),
           "invalid multi-disk ZIP envelope"},
          {"five entries, room for five", zip([fifth](std::vector<ZipEntry>& v) { v.push_back(fifth); }),
           "archive must contain exactly four members", Limits(5, 268435456, 272629760)},
          {"count mismatch", [](PackageSpec& s) { s.zip.total_entries_override = 3; }, "zip: not a valid zip file"},
          {"directory", zip([dir](std::vector<ZipEntry>& v) { v.insert(v.begin(), dir); }), "non-regular ZIP member",
           Limits(5, 268435456, 272629760)},
          {"unix symlink", zip([](std::vector<ZipEntry>& v) { v[3].external_attr = 0120777u << 16; }),
           "non-regular ZIP member"},
          {"unix fifo", zip([](std::vector<ZipEntry>& v) { v[0].external_attr = 0010644u << 16; }),
           "non-regular ZIP member"},
          {"ms-dos directory", zip([](std::vector<ZipEntry>& v) {
             v[0].made_by_os = 0;
             v[0].external_attr = 0x10;
           }),
           "non-regular ZIP member"},
          {"ntfs directory", zip([](std::vector<ZipEntry>& v) {
             v[0].made_by_os = 11;
             v[0].external_attr = 0x10;
           }),
           "non-regular ZIP member"},
          // Type bits are read whatever host the entry names.
          {"unix symlink bits from an ms-dos host", zip([](std::vector<ZipEntry>& v) {
             v[3].made_by_os = 0;
             v[3].external_attr = 0120777u << 16;
           }),
           "non-regular ZIP member"},
          {"unix device bits from an unknown host", zip([](std::vector<ZipEntry>& v) {
             v[0].made_by_os = 6;
             v[0].external_attr = 0020644u << 16;
           }),
           "non-regular ZIP member"},
          {"ms-dos directory bit from a unix host",
           zip([](std::vector<ZipEntry>& v) { v[0].external_attr = (0100644u << 16) | 0x10; }),
           "non-regular ZIP member"},
          {"ntfs reparse point (a link)", zip([](std::vector<ZipEntry>& v) {
             v[3].made_by_os = 11;
             // 0x400 is the Windows reparse-point attribute, while 0x20 is just the archive bit
             // found on ordinary files.
             v[3].external_attr = 0x400 | 0x20;
           }),
           "non-regular ZIP member"},
          // The local header must agree with the central directory.
          {"local name differs", zip([](std::vector<ZipEntry>& v) { v[3].local_name = "payload/evil.exe"; }),
           "ZIP local header does not match the central directory"},
          {"local method differs", zip([](std::vector<ZipEntry>& v) { v[3].local_method = 0; }),
           "ZIP local header does not match the central directory"},
          {"local size differs", zip([](std::vector<ZipEntry>& v) { v[3].local_size = 7; }),
           "ZIP local header does not match the central directory"},
          {"overlapping entries", zip([](std::vector<ZipEntry>& v) {
             // Stored data appears in the archive byte for byte, which is what lets another entry
             // lie readable inside it; compressed data would not keep those bytes.
             v[0].deflate = false;
             v[0].nest_next = true;
           }),
           "overlapping ZIP entries"},
          {"bad crc", zip([](std::vector<ZipEntry>& v) { v[3].bad_crc = true; }), "zip: checksum error"},
          {"stored bad crc", zip([](std::vector<ZipEntry>& v) {
             // Stored data skips decompression, so this row shows that the checksum is compared on
             // that path as well.
             v[3].deflate = false;
             v[3].bad_crc = true;
           }),
           "zip: checksum error"},
          {"declared size lies", zip([](std::vector<ZipEntry>& v) { v[3].declared_size = 10; }),
           "zip: not a valid zip file"},
          {"child too big", [](PackageSpec&) {}, "ZIP member exceeds limits", Limits(4, 1000, 1000000)},
          {"total too big", [](PackageSpec&) {}, "ZIP exceeds total limit", Limits(4, 3100, 3100)},
          {"ratio bomb", [](PackageSpec& s) { s.child = std::string(400000, '\0'); }, "ZIP member exceeds limits",
           Limits(4, 268435456, 272629760, 50)},
      },
      "windows");

  // Streaming writers leave the local CRC and sizes zero and put them in a
  // data descriptor after the data: accepted when it agrees.
  PackageSpec streamed = Spec("windows");
  streamed.edit_zip = [](std::vector<ZipEntry>& v) {
    for (auto& e : v) e.data_descriptor = true;
  };
  auto ok = Verify(releasekit::BuildPackage(streamed), Policy());
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();

  // A compressed size of 0 skips the ratio test but not the size limits.
  PackageSpec zero = Spec("windows");
  zero.child = std::string(400000, '\0');
  zero.edit_zip = [](std::vector<ZipEntry>& v) { v[3].zero_compressed_size = true; };
  auto got = Verify(releasekit::BuildPackage(zero), Policy(Limits(4, 268435456, 272629760, 50)));
  ASSERT_FALSE(got.has_value());
  // 400000 bytes fit the member limit of 268435456, so this text could only have come from the
  // ratio test. The package is still refused, but by a different check.
  EXPECT_NE(got.error().Message(), "ZIP member exceeds limits");
  // With a member limit of 300000 the same 400000 bytes are too many by size alone, whatever
  // compressed size is stated.
  EXPECT_EQ(Verify(releasekit::BuildPackage(zero), Policy(Limits(4, 300000, 300000, 50))).error().Message(),
            "ZIP member exceeds limits");
}

class FailingReader : public ReaderAt {
 public:
  // Fails on any read with a text of its own, so a different error from VerifyChildArchive also
  // proves that the source was not touched.
  base::Result<size_t> ReadAt(char*, size_t, int64_t) const override {
    return base::Fail(base::Error("read artifact: input/output error"));
  }
};

TEST(VerifyChildArchiveTest, SourceErrorsAndShortSources) {
  Package p = releasekit::BuildPackage(Spec());
  VerifiedDescriptor vd;
  vd.descriptor = *ParseReleaseDescriptor(p.descriptor);
  const auto len = static_cast<int64_t>(p.archive.size());
  FailingReader failing;
  EXPECT_EQ(VerifyChildArchive(failing, len, vd, Policy()).error().Message(), "read artifact: input/output error");
  // A source shorter than the length it was said to have.
  StringReaderAt short_src(std::string_view(p.archive).substr(0, p.archive.size() - 1));
  // The stated length still equals the descriptor's size, so the size check passes. The digest is
  // then taken over one byte less than expected and does not match.
  EXPECT_EQ(VerifyChildArchive(short_src, len, vd, Policy()).error().Message(), "archive SHA-256 mismatch");
  // A descriptor that fails validation is refused before anything is read.
  vd.descriptor.channel.clear();
  // The channel is cleared after parsing, so it is the validation inside VerifyChildArchive that
  // must notice. Getting this text and not the reader's shows that validation comes first.
  EXPECT_EQ(VerifyChildArchive(failing, len, vd, Policy()).error().Message(), "invalid payload profile or channel");
}

TEST(ZipEnvelopeTest, TerminalRecordChecks) {
  ArchiveLimits limits = ArchiveLimits::Defaults();
  // Five bytes cannot hold the end record, which takes 22 bytes even without a comment.
  EXPECT_EQ(ValidateZIPTerminalEnvelope("short", limits).error().Message(), "ZIP EOCD is missing");
  std::string zip = releasekit::BuildZip({ZipEntry{"a", "b"}});
  ASSERT_TRUE(ValidateZIPTerminalEnvelope(zip, limits).has_value());
  std::string comment_len = zip;
  // The last two bytes of the end record are the comment length, low byte first. Setting the low
  // byte to 1 announces a comment without adding one, so the record still ends the file and the
  // length field itself is refused.
  comment_len[comment_len.size() - 2] = 1;
  EXPECT_EQ(ValidateZIPTerminalEnvelope(comment_len, limits).error().Message(), "ZIP comments are forbidden");
  std::string moved = zip;
  // Six bytes from the end starts the central directory's offset, again low byte first. Lowering
  // it by one makes the directory end one byte before the end record, and such a gap is refused.
  moved[moved.size() - 6] = static_cast<char>(moved[moved.size() - 6] - 1);
  EXPECT_EQ(ValidateZIPTerminalEnvelope(moved, limits).error().Message(),
            "ZIP central directory is not adjacent to EOCD");
}

TEST(ManifestTest, VerifyPackageManifestAlone) {
  Package p = releasekit::BuildPackage(Spec());
  auto m = VerifyPackageManifest(p.manifest, p.manifest_sig, Policy());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->files.size(), 2u);
  TrustPolicy bad = Policy();
  // The prefix of the expected text shows that the policy as a whole is validated before a key is
  // looked up in it.
  bad.keys.clear();
  EXPECT_EQ(VerifyPackageManifest(p.manifest, p.manifest_sig, bad).error().Message(),
            "invalid trust policy: trust policy must contain keys");
  // The descriptor's signature is well formed but covers another document, so it gets through
  // decoding and fails in verification.
  EXPECT_EQ(VerifyPackageManifest(p.manifest, p.descriptor_sig, Policy()).error().Message(),
            "package manifest signature verification failed");
}

}  // namespace artifact_test
}  // namespace
}  // namespace agentx::release
