/*
 * Runs the installer's file helpers, and at the end RunProgram, against real files and real child
 * processes. Tests that touch the disk work in their own ScratchDir, so they share no state and
 * can run in any order. Failures are mostly compared by exact text through Msg, which makes the
 * wording of those errors part of what callers may rely on. Size limits are probed at the limit
 * and one byte past it.
 */
#include "agentx/installer/native_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/installer/exec.h"
#include "agentx/installer/installer_test_util.h"
#include "base/files.h"
#include "base/json.h"

namespace agentx::installer {
namespace {
namespace native_files_test {

using testutil::ModeOf;
using testutil::ReadAll;
using testutil::ScratchDir;
using testutil::WriteFile;

// Turns a status into text so that one comparison covers both outcomes: "ok" for success,
// otherwise the exact error message.
std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Msg(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Containment is decided on cleaned text, so none of these paths has to exist.
TEST(NativePathsTest, CleaningContainmentAndUniqueness) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  };
  // "/ab" shares the letters of "/a" but not the path component, so it is outside. "/a/../b"
  // cleans to "/b" and leaves the base, while "/a/b/.." cleans to "/a" and equals it. An absolute
  // and a relative path never contain one another here.
  const Case cases[] = {
      {"/a", "/a", true},       {"/a", "/a/b", true}, {"/a", "/ab", false},  {"/a", "/a/../b", false},
      {"/a/", "/a/b/./", true}, {"/a", "/", false},   {"/", "/x", true},     {"a", "a/b", true},
      {"/a", "a/b", false},     {"a", "/a", false},   {"/a/b", "/a", false}, {"/a", "/a/b/..", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NativePathWithin(c.base, c.target), c.within) << c.base << " " << c.target;
  EXPECT_TRUE(SameNativePath("/etc/agent//config.yaml", "/etc/agent/config.yaml/"));
  EXPECT_FALSE(SameNativePath("/etc/agent", "/etc/agent2"));
  // Six inputs shrink to two. The empty path and "." are dropped, both spellings of config.yaml
  // collapse into one, "/a/../b" becomes a second "/b", and the result comes back sorted rather
  // than in input order.
  EXPECT_EQ(UniqueNativePaths({"/etc/agent//config.yaml", "", "/b", "/etc/agent/config.yaml/", ".", "/a/../b"}),
            (std::vector<std::string>{"/b", "/etc/agent/config.yaml"}));
}

// The limit is inclusive: 131072 bytes pass with a maximum of 131072 and 131073 do not. An empty
// file is refused as well, and so is a link even though its target would pass.
TEST(NativeFilesTest, RequireRegularAndBoundedRead) {
  ScratchDir d;
  WriteFile(d / "exact", std::string(131072, 'x'));
  WriteFile(d / "over", std::string(131073, 'x'));
  WriteFile(d / "empty", "");
  ::symlink((d / "exact").c_str(), (d / "link").c_str());
  EXPECT_EQ(Msg(RequireNativeRegular(d / "exact", 131072)), "ok");
  for (const char* name : {"over", "empty", "link"}) {
    EXPECT_EQ(Msg(RequireNativeRegular(d / name, 131072)), "unsafe or oversized native file") << name;
    EXPECT_EQ(Msg(ReadNativeBounded(d / name, 131072)), "unsafe or oversized native file") << name;
  }
  ::mkdir((d / "dir").c_str(), 0700);
  EXPECT_EQ(Msg(RequireNativeRegular(d / "dir", 10)), "unsafe or oversized native file");
  // A missing file must keep its errno instead of turning into the fixed "unsafe" text, so that
  // callers can tell absence from a bad file.
  auto missing = RequireNativeRegular(d / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(*ReadNativeBounded(d / "exact", 131072), std::string(131072, 'x'));
}

// The first value is the plain SHA-256 of "abc". The second hashes the 32 raw bytes of that digest
// again, not its hex text, so the two are not interchangeable.
TEST(NativeFilesTest, Digests) {
  ScratchDir d;
  WriteFile(d / "abc", "abc");
  EXPECT_EQ(*DigestNativeFile(d / "abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*NativeRegularSecurityDigest(d / "abc"),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  // Digesting enforces the cap too: three bytes do not fit a maximum of two.
  EXPECT_EQ(Msg(DigestNativeFile(d / "abc", 2)), "unsafe or oversized native file");
  WriteFile(d / "empty", "");
  EXPECT_EQ(Msg(NativeRegularSecurityDigest(d / "empty")), "unsafe or oversized native file");
}

// An existing directory is brought to exactly the requested mode, here from 0777 to 0755, and not
// merely accepted. A link to a real directory is still refused.
TEST(NativeFilesTest, EnsureDirectory) {
  ScratchDir d;
  ASSERT_EQ(Msg(EnsureNativeDirectory(d / "a/b/c", 0700)), "ok");
  EXPECT_EQ(ModeOf(d / "a/b/c"), 0700u);
  ::chmod((d / "a/b/c").c_str(), 0777);
  ASSERT_EQ(Msg(EnsureNativeDirectory(d / "a/b/c", 0755)), "ok");
  EXPECT_EQ(ModeOf(d / "a/b/c"), 0755u);
  ::symlink((d / "a").c_str(), (d / "link").c_str());
  EXPECT_EQ(Msg(EnsureNativeDirectory(d / "link", 0700)), "unsafe native directory");
  WriteFile(d / "file", "x");
  // Only the failure is checked here, not its text.
  EXPECT_FALSE(EnsureNativeDirectory(d / "file", 0700));
}

// The copy takes its mode from the argument and not from the source: the 0644 source arrives as
// 0600.
TEST(NativeFilesTest, ExactCopy) {
  ScratchDir d;
  WriteFile(d / "src", "payload\n", 0644);
  // A stale partial from an earlier failed copy is replaced.
  ::mkdir((d / "out").c_str(), 0750);
  WriteFile(d / "out/dst.part", "stale");
  ASSERT_EQ(Msg(CopyNativeExact(d / "src", d / "out/dst", 0600)), "ok");
  EXPECT_EQ(ReadAll(d / "out/dst"), "payload\n");
  EXPECT_EQ(ModeOf(d / "out/dst"), 0600u);
  EXPECT_EQ(ModeOf(d / "out"), 0750u);  // an existing directory keeps its mode
  EXPECT_NE(::access((d / "out/dst.part").c_str(), F_OK), 0);
  // A missing directory is created 0700.
  ASSERT_EQ(Msg(CopyNativeExact(d / "src", d / "new/sub/dst", 0700)), "ok");
  EXPECT_EQ(ModeOf(d / "new/sub"), 0700u);
  EXPECT_EQ(ModeOf(d / "new/sub/dst"), 0700u);
  // The destination directory may not be a link.
  ::symlink((d / "out").c_str(), (d / "linkdir").c_str());
  EXPECT_EQ(Msg(CopyNativeExact(d / "src", d / "linkdir/dst", 0600)), "unsafe native directory");
  // Only the start of the message is compared, because the rest holds the scratch path. The "lstat
  // " prefix shows that the source was refused before it was opened.
  EXPECT_EQ(Msg(CopyNativeExact(d / "missing", d / "out/x", 0600)).rfind("lstat ", 0), 0u);
}

// Both refusals, zero bytes and one byte over 2 MiB, must leave the old content alone. A write of
// exactly 2 MiB succeeds and also narrows the target from 0644 to 0600.
TEST(NativeFilesTest, ProtectedWrite) {
  ScratchDir d;
  WriteFile(d / "target", "old", 0644);
  EXPECT_EQ(Msg(WriteNativeProtected(d / "target", "")), "invalid protected native material");
  EXPECT_EQ(Msg(WriteNativeProtected(d / "target", std::string(2097153, 'x'))), "invalid protected native material");
  EXPECT_EQ(ReadAll(d / "target"), "old");
  ASSERT_EQ(Msg(WriteNativeProtected(d / "target", std::string(2097152, 'y'))), "ok");
  EXPECT_EQ(ReadAll(d / "target"), std::string(2097152, 'y'));
  EXPECT_EQ(ModeOf(d / "target"), 0600u);
  // Only the target is left in the directory.
  EXPECT_EQ(testutil::Run("ls", {"-A", d.path()}), "target\n");
  // A missing directory fails and leaves nothing.
  EXPECT_FALSE(WriteNativeProtected(d / "nodir/target", "x"));
}

// The field order in the callback matches the canonical order, which sorts keys: child_token
// before supervisor_token.
TEST(NativeFilesTest, DecodeExactJSON) {
  struct Envelope {
    std::string child, supervisor;
  };
  auto decode = [](std::string_view bytes, Envelope& e) {
    return DecodeExactJSON(bytes, [&](release::ObjectReader& r) {
      r.String("child_token", e.child);
      r.String("supervisor_token", e.supervisor);
    });
  };
  Envelope e;
  ASSERT_EQ(Msg(decode(R"({"child_token":"c","supervisor_token":"s"})", e)), "ok");
  EXPECT_EQ(e.child, "c");
  EXPECT_EQ(e.supervisor, "s");
  // The first three differ from canonical form by a space, by key order and by a second object
  // after the first. The last three are canonical JSON and fail only in the strict decode: an
  // unknown field, a number where a string belongs, and an array instead of an object.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"child_token": "c","supervisor_token":"s"})", "credential envelope is not canonical"},
      {R"({"supervisor_token":"s","child_token":"c"})", "credential envelope is not canonical"},
      {R"({"child_token":"c","supervisor_token":"s"}{"child_token":"c","supervisor_token":"s"})",
       "credential envelope is not canonical"},
      {R"({"child_token":"c","extra":1,"supervisor_token":"s"})", "invalid credential envelope"},
      {R"({"child_token":1,"supervisor_token":"s"})", "invalid credential envelope"},
      {R"(["x"])", "invalid credential envelope"},
  };
  for (auto [bytes, want] : refused) {
    // A fresh envelope for each case keeps fields filled by one failed decode out of the next.
    Envelope x;
    EXPECT_EQ(Msg(decode(bytes, x)), want) << bytes;
  }
}

TEST(NativeFilesTest, CanonicalJSONAndZeroing) {
  base::JSONWriter w;
  w.BeginObject().Field("restart", "always").Field("a", "<b>").EndObject();
  EXPECT_EQ(*CanonicalNativeJSON(w.Finish()), R"({"a":"<b>","restart":"always"})");
  std::string secret = "top secret";
  const char* data = secret.data();
  ZeroString(&secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(data[0], '\0');
  // A null pointer is accepted and does nothing.
  ZeroString(nullptr);
}

// The mode rule is tested before the owner rule, so these four give the mode message even when the
// test user is not root and owns the files. A link and a missing file share that message.
TEST(NativeFilesTest, ProtectedFileRules) {
  ScratchDir d;
  WriteFile(d / "key", "k", 0600);
  WriteFile(d / "group", "k", 0640);
  WriteFile(d / "other", "k", 0604);
  ::symlink((d / "key").c_str(), (d / "link").c_str());
  EXPECT_EQ(Msg(ValidateNativeProtectedFile(d / "group")), "protected Linux file mode is unsafe");
  EXPECT_EQ(Msg(ValidateNativeProtectedFile(d / "other")), "protected Linux file mode is unsafe");
  EXPECT_EQ(Msg(ValidateNativeProtectedFile(d / "link")), "protected Linux file mode is unsafe");
  EXPECT_EQ(Msg(ValidateNativeProtectedFile(d / "missing")), "protected Linux file mode is unsafe");
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule needs root to hand a file to another uid";
  EXPECT_EQ(Msg(ValidateNativeProtectedFile(d / "key")), "ok");
  ASSERT_EQ(::chown((d / "key").c_str(), 54321, 54321), 0);
  EXPECT_EQ(Msg(ValidateNativeProtectedFile(d / "key")), "protected Linux file owner must be root");
}

// On failure the result holds only the error, so the output produced up to then has to come back
// through the second argument. "inerr" is the echoed input followed by the error stream, joined by
// combine_output.
TEST(ExecTest, OutputsStatusesAndTimeout) {
  ExecRequest req;
  req.program = "sh";
  req.args = {"-c", "cat; echo err >&2; exit 3"};
  req.stdin_data = "in";
  req.combine_output = true;
  std::string partial;
  auto r = RunProgram(req, &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");
  EXPECT_EQ(partial, "inerr\n");
  // With exec the shell turns into sleep, so the kill on timeout hits the sleeping process itself
  // and no grandchild is left holding the output pipe.
  req.args = {"-c", "exec sleep 30"};
  req.stdin_data.clear();
  req.timeout = std::chrono::milliseconds(100);
  r = RunProgram(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signal: killed");
  req.program = "no-such-program-kvel";
  EXPECT_EQ(RunProgram(req).error().Message(), "exec: \"no-such-program-kvel\": executable file not found in $PATH");
  // A child that exits before reading its input does not take us down.
  ExecRequest quick;
  quick.program = "true";
  // One MiB is more than a default Linux pipe holds, so the write cannot finish before the child
  // is gone and runs into a closed pipe.
  quick.stdin_data = std::string(1 << 20, 'x');
  EXPECT_TRUE(RunProgram(quick));
  ExecRequest env;
  env.program = "/usr/bin/env";
  // A given environment replaces the inherited one, so this single variable is all that env
  // prints.
  env.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  env.stdin_null = true;
  EXPECT_EQ(RunProgram(env)->output, "PATH=/usr/bin:/bin\n");
}

}  // namespace native_files_test
}  // namespace
}  // namespace agentx::installer
