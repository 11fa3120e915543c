/*
 * These tests pin down the legacy snapshot from its validation to its signature, its stored form
 * and its key file. The snapshot cases start from one valid fixture, change it in a single respect
 * and compare the exact error text, so wording and check order are part of what is tested. The
 * signer cases work in a scratch directory through real files, modes and links. The two race tests
 * reach the same creation path from different sides: one through the global test hook, the other
 * with several threads.
 */
#include "agentx/installer/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/durable/state_file.h"
#include "agentx/installer/installer_test_util.h"
#include "agentx/installer/snapshot_test_util.h"

namespace agentx::installer {
namespace {
namespace snapshot_test {

using testutil::ModeOf;
using testutil::ScratchDir;
using testutil::WriteFile;

// Folds a status into one string, so a single EXPECT_EQ covers both success ("ok") and the exact
// failure text.
std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }

// Walks a table of changes, each applied to a fresh valid snapshot. The "schema first" case breaks
// two fields at once and expects the schema message, which pins the order of the checks.
TEST(LegacySnapshotTest, ValidationOrderAndTexts) {
  struct Case {
    const char* name;
    std::function<void(LegacySnapshot&)> change;
    const char* message;  // nullptr: valid
  };
  // Gives the first resource by reference so that a case can edit it in place. The fixture must
  // hold at least one resource for front() to be valid.
  auto resource = [](LegacySnapshot& s) -> ResourceSecurity& { return s.resource_security_list->front(); };
  // Boundary cases come in pairs where both sides matter: 64 arguments pass and 65 fail, an empty
  // tls_paths passes and an absent one fails.
  const Case cases[] = {
      {"good", [](LegacySnapshot&) {}, nullptr},
      {"schema first", [](LegacySnapshot& s) { s.schema = "x", s.service_id = "bad id"; },
       "invalid legacy snapshot field: schema"},
      {"service id", [](LegacySnapshot& s) { s.service_id = std::string(129, 'a'); },
       "invalid legacy snapshot field: service_id"},
      {"blank executable", [](LegacySnapshot& s) { s.executable = " \t"; },
       "invalid legacy snapshot field: executable"},
      {"NUL in log path", [](LegacySnapshot& s) { s.log_path = std::string("/a\0b", 4); },
       "invalid legacy snapshot field: log_path"},
      {"upper-case binary digest", [](LegacySnapshot& s) { s.binary_sha256 = std::string(64, 'A'); },
       "invalid legacy snapshot field: binary_sha256"},
      {"zero capture time", [](LegacySnapshot& s) { s.captured_at = {}; },
       "invalid legacy snapshot field: captured_at"},
      {"offset capture time", [](LegacySnapshot& s) { s.captured_at.utc = false; },
       "invalid legacy snapshot field: captured_at"},
      {"64 arguments", [](LegacySnapshot& s) { s.arguments = std::vector<std::string>(64, "a"); }, nullptr},
      {"65 arguments", [](LegacySnapshot& s) { s.arguments = std::vector<std::string>(65, "a"); },
       "invalid legacy snapshot field: arguments"},
      {"absent tls paths", [](LegacySnapshot& s) { s.tls_paths.reset(); }, "invalid legacy snapshot field: tls_paths"},
      {"empty tls paths", [](LegacySnapshot& s) { s.tls_paths = std::vector<std::string>{}; }, nullptr},
      {"absent environment", [](LegacySnapshot& s) { s.environment.reset(); },
       "invalid legacy snapshot field: environment"},
      {"no resources", [](LegacySnapshot& s) { s.resource_security_list = std::vector<ResourceSecurity>{}; },
       "invalid legacy snapshot field: resource_security"},
      {"129 resources",
       [&](LegacySnapshot& s) { s.resource_security_list->resize(129, s.resource_security_list->front()); },
       "invalid legacy snapshot field: resource_security"},
      {"blank argument",
       [](LegacySnapshot& s) {
         // The list is present and its count is fine, but one element is blank. The message is
         // then the general one for strings and does not name the list.
         s.arguments = std::vector<std::string>{"run", "   "};
       },
       "invalid legacy snapshot string"},
      {"missing owned by root",
       [&](LegacySnapshot& s) {
         // The fixture's missing resource has "-" as its owner. A file that does not exist cannot
         // have a real owner, so the pair is refused.
         s.resource_security_list->push_back(test::MissingResource("/gone"));
         s.resource_security_list->back().owner = "root";
       },
       "invalid legacy resource security"},
      {"missing with acl",
       [&](LegacySnapshot& s) {
         // A missing resource must also have an empty ACL.
         s.resource_security_list->push_back(test::MissingResource("/gone"));
         s.resource_security_list->back().acl = "user::rw-\n";
       },
       "invalid legacy resource security"},
      {"mode 0 blank acl",
       [&](LegacySnapshot& s) {
         // Mode 0 is refused here only together with a blank ACL. The next case keeps the
         // fixture's ACL with mode 0 and passes.
         resource(s).mode = 0;
         resource(s).acl = " \n";
       },
       "invalid legacy resource security"},
      {"mode 0 with acl", [&](LegacySnapshot& s) { resource(s).mode = 0; }, nullptr},
      {"empty group", [&](LegacySnapshot& s) { resource(s).group = ""; }, nullptr},
      {"unknown kind", [&](LegacySnapshot& s) { resource(s).kind = "socket"; }, "invalid legacy resource security"},
      {"empty kind", [&](LegacySnapshot& s) { resource(s).kind = ""; }, nullptr},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one change from leaking into the next.
    LegacySnapshot s = test::Snapshot();
    c.change(s);
    EXPECT_EQ(Msg(ValidateLegacySnapshot(s)), c.message ? c.message : "ok") << c.name;
  }
}

// Each step damages one layer of the signed form, and the expected message shows which check
// catches it: shape, snapshot fields, digest or signature.
TEST(LegacySnapshotTest, SignVerifyAndTampering) {
  const std::string key = test::SigningKey(1);
  // The key is 32 bytes of seed followed by 32 bytes of public key, so the second half is what the
  // verifier needs.
  const std::string pub = key.substr(32);
  const LegacySnapshot s = test::Snapshot();
  auto signed_snapshot = SignLegacySnapshot(key, s);
  ASSERT_TRUE(signed_snapshot) << signed_snapshot.error().Message();
  // An Ed25519 signature is 64 bytes, or 512 bits. At 6 bits a character that takes 86 characters
  // without padding.
  EXPECT_EQ(signed_snapshot->signature.size(), 86u);
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub, *signed_snapshot)), "ok");
  // Signing and encoding the same snapshot twice gives the same bytes.
  EXPECT_EQ(*CanonicalSignedSnapshot(*SignLegacySnapshot(key, s)), *CanonicalSignedSnapshot(*signed_snapshot));

  SignedLegacySnapshot t = *signed_snapshot;
  // The stored sha256 still belongs to the old content, so the digest comparison fails before the
  // signature matters.
  t.snapshot.start_mode = "disabled";
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub, t)), "legacy snapshot digest mismatch");
  // With the digest recomputed the content agrees with itself again, and only the signature can
  // show that it was changed.
  t.sha256 = Sha256Hex(*CanonicalSnapshot(t.snapshot));
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub, t)), "legacy snapshot signature verification failed");
  t = *signed_snapshot;
  // The stored form has no padding, so even the two characters that would complete the last group
  // make it malformed.
  t.signature += "==";
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub, t)), "invalid signed legacy snapshot");
  t = *signed_snapshot;
  // The last of the 86 characters carries only 2 signature bits and 4 unused ones. Changing A to B
  // sets an unused bit, while changing another letter to A may alter the signature itself; both
  // must fail alike.
  t.signature.back() = t.signature.back() == 'A' ? 'B' : 'A';  // non-zero trailing bits or another signature
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub, t)), "legacy snapshot signature verification failed");
  EXPECT_EQ(Msg(VerifyLegacySnapshot(test::SigningKey(2).substr(32), *signed_snapshot)),
            "legacy snapshot signature verification failed");
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub.substr(1), *signed_snapshot)), "invalid signed legacy snapshot");
  t = *signed_snapshot;
  // G is not a hex digit, so the digest is refused for its shape, with a different message from a
  // well-formed digest that does not match.
  t.sha256[0] = 'G';
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub, t)), "invalid signed legacy snapshot");
  t = *signed_snapshot;
  // The digest is stale here too, but the missing list is reported first, so the snapshot's fields
  // are validated before the digest is compared.
  t.snapshot.arguments.reset();
  EXPECT_EQ(Msg(VerifyLegacySnapshot(pub, t)), "invalid legacy snapshot field: arguments");
  EXPECT_EQ(SignLegacySnapshot(key.substr(0, 63), s).error().Message(), "invalid snapshot signing key");
}

// Checks that the stored bytes decode to an equal value that still verifies, and that reading
// accepts only the canonical bytes with known members.
TEST(LegacySnapshotTest, FileFormRoundTripAndStrictReading) {
  const std::string key = test::SigningKey(1);
  LegacySnapshot s = test::Snapshot();
  s.resource_security_list->push_back(test::MissingResource("/etc/agent/gone"));
  // Newlines and the characters < & > are easily changed by JSON escaping, so they must survive
  // the round trip for the digest to hold.
  s.resource_security_list->front().acl = "user::rw-\n<&>\n";
  auto signed_snapshot = *SignLegacySnapshot(key, s);
  auto bytes = CanonicalSignedSnapshot(signed_snapshot);
  ASSERT_TRUE(bytes);
  EXPECT_THAT(*bytes, ::testing::StartsWith("{\"sha256\":"));
  EXPECT_THAT(*bytes, ::testing::Not(::testing::HasSubstr("\"kind\":\"\"")));
  auto back = DecodeSignedSnapshot(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, signed_snapshot);
  EXPECT_EQ(Msg(VerifyLegacySnapshot(key.substr(32), *back)), "ok");

  // Not canonical: re-indented, members reordered.
  std::string spaced = *bytes;
  // One space after the opening brace leaves the JSON valid and its values equal. Only the demand
  // for canonical bytes can refuse it.
  spaced.insert(1, " ");
  EXPECT_EQ(DecodeSignedSnapshot(spaced).error().Message(), "signed legacy snapshot is not canonical");
  // An unknown member, at the top or inside the snapshot.
  std::string extra = *bytes;
  // Inserts just before the closing brace, which is the last byte of the text.
  extra.insert(extra.size() - 1, ",\"zzz\":1");
  EXPECT_THAT(DecodeSignedSnapshot(extra).error().Message(), ::testing::HasSubstr("unknown field"));
  std::string inner = *bytes;
  const size_t at = inner.find("\"working_directory\"");
  inner.insert(at, "\"unknown\":1,");
  EXPECT_THAT(DecodeSignedSnapshot(inner).error().Message(), ::testing::HasSubstr("unknown field"));
  // A null list decodes as absent and then fails verification on that field.
  std::string null_list = *bytes;
  // The searched text is 14 characters long, the same count that the replace below removes.
  const size_t tls = null_list.find("\"tls_paths\":[]");
  ASSERT_NE(tls, std::string::npos);
  null_list.replace(tls, 14, "\"tls_paths\":null");
  auto decoded = DecodeSignedSnapshot(null_list);
  // Decoding succeeds because it checks form only; the missing list is left for verification to
  // refuse.
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->snapshot.tls_paths.has_value());
  EXPECT_EQ(Msg(VerifyLegacySnapshot(key.substr(32), *decoded)), "invalid legacy snapshot field: tls_paths");
  // Too large a signed snapshot is refused when written.
  LegacySnapshot big = s;
  // This one field is already as long as kMaxSignedSnapshotBytes, so the JSON around it takes the
  // whole over the limit.
  big.failure_policy = std::string(262144, 'x');
  EXPECT_EQ(CanonicalSignedSnapshot({big, "", ""}).error().Message(), "invalid signed legacy snapshot");
}

// Follows the key file through absence, creation and reopening, then puts unacceptable files in
// its place. Those are opened with create set, which shows that a bad key is reported and not
// replaced.
TEST(SnapshotSignerTest, CreateLoadAndRefusals) {
  ScratchDir d;
  const std::string root = d / "instance";
  // Without create a missing key is a not-exist error, yet the secrets directory has been made by
  // then, as the mode check below shows.
  auto none = OpenSnapshotSigner(root, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(durable::IsNotExist(none.error())) << none.error().Message();
  EXPECT_EQ(ModeOf(root + "/installer-secrets"), 0700u);
  auto created = OpenSnapshotSigner(root, true);
  ASSERT_TRUE(created) << created.error().Message();
  const std::string path = root + "/installer-secrets/snapshot-signing.key";
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(testutil::ReadAll(path), created->get());
  // A trailing slash on the root must lead to the same key file.
  EXPECT_EQ(OpenSnapshotSigner(root + "/", false)->get(), created->get());
  EXPECT_EQ(OpenSnapshotSigner(root, true)->get(), created->get());
  // The key is first written under a private name; the listing shows that nothing but the final
  // name remains.
  EXPECT_EQ(testutil::Run("ls", {"-A", root + "/installer-secrets"}), "snapshot-signing.key\n");
  EXPECT_EQ(OpenSnapshotSigner("relative", true).error().Message(), "snapshot signer root must be absolute");
  EXPECT_EQ(OpenSnapshotSigner("", true).error().Message(), "snapshot signer root must be absolute");

  const std::string key = created->get();
  struct Case {
    std::string content;
    mode_t mode;
    const char* message;
  };
  std::string mismatched = key;
  // Byte 40 lies in the public half (bytes 32 to 63), so the stored public key no longer matches
  // the seed although the length is right.
  mismatched[40] ^= 1;
  const Case cases[] = {
      {key.substr(0, 63), 0600, "unsafe snapshot signing key"},
      {key + "x", 0600, "unsafe snapshot signing key"},
      {key, 0640, "protected Linux file mode is unsafe"},
      {mismatched, 0600, "snapshot signing key consistency check failed"},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    WriteFile(path, c.content, c.mode);
    EXPECT_EQ(OpenSnapshotSigner(root, true).error().Message(), c.message) << c.message;
  }
  ::unlink(path.c_str());
  ::symlink((d / "elsewhere").c_str(), path.c_str());
  // The link's target holds a good key with the right mode, so the link itself is the only reason
  // to refuse.
  WriteFile(d / "elsewhere", key, 0600);
  EXPECT_EQ(OpenSnapshotSigner(root, true).error().Message(), "unsafe snapshot signing key");
  // Only root can give a file away, so the owner check is skipped for other users.
  if (::geteuid() == 0) {
    ::unlink(path.c_str());
    WriteFile(path, key, 0600);
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    EXPECT_EQ(OpenSnapshotSigner(root, true).error().Message(), "protected Linux file owner must be root");
  }
}

// Another installer publishes its key between our generation and our
// publication: we take its key, and leave no private file behind.
TEST(SnapshotSignerTest, LosingTheCreationRaceTakesTheWinnersKey) {
  ScratchDir d;
  const std::string root = d / "instance";
  const std::string winner = test::SigningKey(7);
  // The hook runs after our key is written privately and before it is published, so the winner's
  // file already has the final name when we try.
  internal::before_signer_create_for_test = [&](const std::string& path) { WriteFile(path, winner, 0600); };
  auto got = OpenSnapshotSigner(root, true);
  // The hook is global and its lambda refers to locals of this test. It is cleared before the
  // first assertion because ASSERT_TRUE can return early.
  internal::before_signer_create_for_test = nullptr;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->get(), winner);
  EXPECT_EQ(testutil::Run("ls", {"-A", root + "/installer-secrets"}), "snapshot-signing.key\n");
}

TEST(SnapshotSignerTest, ConcurrentOpenersAgreeOnOneKey) {
  // Each round uses a fresh directory, so creation is contested again; one round might miss the
  // overlap.
  for (int round = 0; round < 10; ++round) {
    ScratchDir d;
    const std::string root = d / "instance";
    constexpr int kOpeners = 6;
    // Sized in advance so that each thread writes only its own element and no lock is needed.
    std::vector<std::string> keys(kOpeners);
    std::vector<std::string> errors(kOpeners);
    // Holds the threads until all six have arrived, so that their opens overlap.
    std::barrier start(kOpeners);
    {
      // A jthread joins when destroyed, so leaving this block guarantees that all results are
      // written before they are read.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kOpeners; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto k = OpenSnapshotSigner(root, true);
          if (k) {
            keys[i] = k->get();
          } else {
            errors[i] = k.error().Message();
          }
        });
      }
    }
    for (int i = 0; i < kOpeners; ++i) {
      EXPECT_EQ(errors[i], "") << "round " << round;
      EXPECT_EQ(keys[i], keys[0]) << "round " << round;
    }
    // Without this, six empty strings would also count as agreement.
    EXPECT_EQ(keys[0].size(), 64u);
  }
}

}  // namespace snapshot_test
}  // namespace
}  // namespace agentx::installer
