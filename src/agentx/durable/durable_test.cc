/*
 * Tests the durable file layer on real files in a temporary directory: write-once records, bounded
 * canonical reads, leftover ".part" files, directory modes, timestamps and secrets. Each file test
 * makes its own TempDir, so no state passes between tests. Failures of single system calls come
 * from base::FaultyFileSystem, handed to WriteOnce as its last argument; calls without it use the
 * default file system. The cases together pin down what a crash or a failed step may leave on
 * disk, and that a retry then works.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"
#include "agentx/durable/timestamp.h"
#include "base/files.h"

namespace agentx::durable {
namespace {

namespace fs = std::filesystem;

// Passed to WriteOnce as the error to return on a conflict, so the tests can recognise it with Is
// and tell it from I/O errors.
const base::Error kConflict = base::Error::Sentinel("test conflict");

// A fresh directory under TMPDIR, or under the current directory when that is unset or empty. The
// destructor removes it with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : ".") + "/durable-XXXXXX";
    // mkdtemp fills in the X characters in tmpl itself and returns a pointer to that buffer, so
    // the path is copied into the member before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed ASSERT leaves this helper alone; the calling test is marked as failed but runs on.
void Put(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes).has_value());
}

// Uses lstat so that a symbolic link is reported as itself, and masks off the file type to leave
// the permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteOnce, PublishesOnceAndComparesLaterWrites) {
  TempDir dir;
  const std::string path = dir / "a.json";
  ASSERT_TRUE(WriteOnce(path, R"({"a":1})", kConflict));
  EXPECT_EQ(*base::ReadFile(path), R"({"a":1})");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The text goes through a ".part" file first, which must be gone after a success.
  EXPECT_FALSE(fs::exists(path + ".part"));

  EXPECT_TRUE(WriteOnce(path, R"({"a":1})", kConflict)) << "same bytes count as written";
  auto other = WriteOnce(path, R"({"a":2})", kConflict);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kConflict));
  EXPECT_EQ(*base::ReadFile(path), R"({"a":1})");
  // A longer or shorter text than the stored one is a conflict too.
  EXPECT_TRUE(WriteOnce(path, R"({"a":10})", kConflict).error().Is(kConflict));
  // The three conflicting texts cover the same length, a longer one and a shorter one, so a
  // comparison limited to a prefix or to the size would be caught.
  EXPECT_TRUE(WriteOnce(path, R"({})", kConflict).error().Is(kConflict));
}

TEST(WriteOnce, ExistingLinkOrFifoIsAConflictAndNeverFollowed) {
  TempDir dir;
  Put(dir / "target", "x");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // The link's target holds exactly the bytes being written, so following the link would report
  // success. The expected conflict proves that it is not followed.
  EXPECT_TRUE(WriteOnce(dir / "link", "x", kConflict).error().Is(kConflict));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
  // here.
  EXPECT_TRUE(WriteOnce(dir / "fifo", "x", kConflict).error().Is(kConflict));  // returns, does not block
}

TEST(WriteOnce, LeftoverPartFailsTheExclusiveCreate) {
  TempDir dir;
  Put(dir / "a.json.part", "half");
  auto st = WriteOnce(dir / "a.json", "{}", kConflict);
  ASSERT_FALSE(st);
  // The error keeps the errno and names the part file, so a caller can tell a leftover from a
  // conflicting record.
  EXPECT_EQ(base::ErrnoOf(st.error()), EEXIST);
  EXPECT_NE(st.error().Message().find("a.json.part"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(dir / "a.json.part"), "half") << "someone else's part is not removed";
}

// Breaks one step at a time, up to and including the link that publishes the record. Before that
// point a failure must leave neither the record nor its part.
TEST(WriteOnce, EveryFailingStepLeavesNoPartAndNoRecord) {
  struct Case {
    const char* name;
    void (*arm)(base::FaultyFileSystem&);
  };
  const Case cases[] = {
      {"open", [](base::FaultyFileSystem& f) { f.fail_open = EACCES; }},
      {"torn write", [](base::FaultyFileSystem& f) { f.fail_write = ENOSPC, f.write_before_fail = 2; }},
      {"fsync", [](base::FaultyFileSystem& f) { f.fail_fsync = EIO; }},
      {"close", [](base::FaultyFileSystem& f) { f.fail_close = EIO; }},
      {"link", [](base::FaultyFileSystem& f) { f.fail_link = EEXIST; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    base::FaultyFileSystem faulty;
    c.arm(faulty);
    // The link case reports EEXIST although no record exists, so it must still end as a failure
    // and not as "already written".
    EXPECT_FALSE(WriteOnce(dir / "r.json", "{}", kConflict, faulty));
    EXPECT_FALSE(fs::exists(dir / "r.json"));
    EXPECT_FALSE(fs::exists(dir / "r.json.part"));
    // Nothing is in the way of the retry.
    EXPECT_TRUE(WriteOnce(dir / "r.json", "{}", kConflict));
  }
}

// Covers the two steps after publishing: removing the part and syncing the directory. The call
// reports an error although the complete record is in place, so an error from WriteOnce does not
// mean that nothing was written.
TEST(WriteOnce, LateFailuresReportButTheRecordIsCompleteAndARetrySucceeds) {
  for (bool unlink_fails : {true, false}) {
    TempDir dir;
    base::FaultyFileSystem faulty;
    (unlink_fails ? faulty.fail_unlink : faulty.fail_sync_dir) = EIO;
    auto st = WriteOnce(dir / "r.json", "{}", kConflict, faulty);
    ASSERT_FALSE(st);
    EXPECT_EQ(*base::ReadFile(dir / "r.json"), "{}");
    // The part stays when its removal failed and is gone when just the directory sync failed.
    EXPECT_EQ(fs::exists(dir / "r.json.part"), unlink_fails);
    // The retry succeeds because the stored bytes equal the new ones, even with the part still
    // lying beside the record.
    EXPECT_TRUE(WriteOnce(dir / "r.json", "{}", kConflict));
    if (unlink_fails) {
      // The crash image "part beside an identical record" is what
      // InspectPart recognises as harmless.
      EXPECT_EQ(*InspectPart(dir.path(), "r.json.part"), PartState::kDuplicate);
    }
  }
}

TEST(ReadCanonicalFile, RefusesWhatIsNotABoundedCanonicalRegularFile) {
  TempDir dir;
  // The accepted form has no spaces, sorted keys, one value and no final newline; the next four
  // files each break one of these rules.
  Put(dir / "good", R"({"a":[1,"x"]})");
  Put(dir / "newline", "{\"a\":1}\n");
  Put(dir / "spaces", R"({"a": 1})");
  Put(dir / "order", R"({"b":1,"a":2})");
  Put(dir / "two", R"({}{})");
  // The two quotes count towards the limit: this file is kMaxStateBytes + 1 long and is refused,
  // while "max" below has exactly kMaxStateBytes and is accepted.
  Put(dir / "big", "\"" + std::string(kMaxStateBytes - 1, 'a') + "\"");
  Put(dir / "max", "\"" + std::string(kMaxStateBytes - 2, 'a') + "\"");
  ASSERT_EQ(::close(::open((dir / "empty").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    const char* want_error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"good", nullptr},
      {"max", nullptr},
      {"newline", "state is not canonical"},
      {"spaces", "state is not canonical"},
      {"order", "state is not canonical"},
      {"two", "state is not canonical"},
      {"big", "invalid state file"},
      {"empty", "invalid state file"},
      {"link", "invalid state file"},
      {"dir", "invalid state file"},
      {"fifo", "invalid state file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadCanonicalFile(dir / c.name);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    // The same verdicts beneath an open directory.
    int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Reading by name beneath an open directory must agree with reading by path, in the verdict
    // and in the error text.
    auto at = ReadCanonicalFileAt(dfd, c.name);
    ::close(dfd);
    EXPECT_EQ(bool(at), bool(got));
    if (!at && !got) {
      EXPECT_EQ(at.error().Message(), got.error().Message());
    }
  }
  auto missing = ReadCanonicalFile(dir / "missing");
  ASSERT_FALSE(missing);
  // A missing file stays distinguishable from an invalid one, so callers can treat absence as a
  // normal case.
  EXPECT_TRUE(IsNotExist(missing.error()));

  // "good" is 13 bytes long, over this limit of 8, so the refusal must carry the caller's own
  // text.
  ReadRules journal{.max_bytes = 8, .invalid_file = "unsafe journal record", .not_canonical = "x"};
  EXPECT_EQ(ReadRegularFile(dir / "good", journal).error().Message(), "unsafe journal record");
  int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A name that leads out of the directory gets the invalid-file error, not a missing-file one.
  EXPECT_EQ(ReadRegularFileAt(dfd, "../good").error().Message(), "invalid state file");
  ::close(dfd);
}

// The verdict depends on the part and on the record beside it: equal bytes are a duplicate, other
// bytes differ, and no record makes an orphan, whatever the part holds. A part that is a link is
// unsafe. A directory in the record's place counts as differing.
TEST(InspectPart, TellsLeftoversApart) {
  TempDir dir;
  Put(dir / "1.json", "{}");
  Put(dir / "1.json.part", "{}");
  Put(dir / "2.json", R"({"a":1})");
  Put(dir / "2.json.part", R"({"a":2})");
  Put(dir / "3.json.part", "{");
  ASSERT_EQ(::symlink((dir / "1.json").c_str(), (dir / "4.json.part").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "5.json").c_str(), 0700), 0);
  Put(dir / "5.json.part", "{}");
  EXPECT_EQ(*InspectPart(dir.path(), "1.json.part"), PartState::kDuplicate);
  EXPECT_EQ(*InspectPart(dir.path(), "2.json.part"), PartState::kDiffers);
  EXPECT_EQ(*InspectPart(dir.path(), "3.json.part"), PartState::kOrphan);
  EXPECT_EQ(*InspectPart(dir.path(), "4.json.part"), PartState::kUnsafe);
  EXPECT_EQ(*InspectPart(dir.path(), "5.json.part"), PartState::kDiffers);

  EXPECT_EQ(*RemoveRegularFile(dir.path(), "1.json.part"), true);
  // The second removal finds nothing and returns false without an error, so a clean-up can be
  // repeated.
  EXPECT_EQ(*RemoveRegularFile(dir.path(), "1.json.part"), false);
  // A directory is an error, and it must still exist afterwards.
  EXPECT_FALSE(RemoveRegularFile(dir.path(), "5.json"));
  EXPECT_TRUE(fs::is_directory(dir / "5.json"));
}

TEST(Directories, ModesAndLinks) {
  TempDir dir;
  const std::string a = dir / "x/y";
  // Neither "x" nor "x/y" exists yet, so this also covers creating the parent.
  ASSERT_TRUE(EnsureDirectory(a, 0700, "unsafe"));
  EXPECT_EQ(ModeOf(a), 0700u);
  ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
  // An existing directory with a wider mode is set back to the requested one.
  ASSERT_TRUE(EnsureDirectory(a, 0700, "unsafe"));
  EXPECT_EQ(ModeOf(a), 0700u);
  ASSERT_EQ(::symlink(a.c_str(), (dir / "l").c_str()), 0);
  // The link points to a directory that is itself acceptable; being a link is enough to refuse it.
  EXPECT_EQ(EnsureDirectory(dir / "l", 0700, "unsafe dir").error().Message(), "unsafe dir");
  Put(dir / "f", "x");
  EXPECT_EQ(EnsureDirectory(dir / "f", 0700, "unsafe dir").error().Message(), "unsafe dir");

  const std::string root = dir / "root";
  ASSERT_TRUE(EnsureInstanceRoot(root, "unsafe root", "protect"));
  EXPECT_EQ(ModeOf(root), 0700u);
  // Pairs of mode before and after. Group execute alone (0710) is kept; group read, group write or
  // access for others resets the mode to 0700.
  for (auto [before, after] : {std::pair{0750u, 0700u}, {0710u, 0710u}, {0701u, 0700u}, {0720u, 0700u}}) {
    ASSERT_EQ(::chmod(root.c_str(), before), 0);
    ASSERT_TRUE(EnsureInstanceRoot(root, "unsafe root", "protect"));
    EXPECT_EQ(ModeOf(root), after) << std::oct << before;
  }
  EXPECT_EQ(EnsureInstanceRoot(dir / "l", "unsafe root", "protect").error().Message(), "unsafe root");
}

TEST(Timestamp, FormsAndZones) {
  auto t = ParseTimestamp("2026-12-16T09:16:49.123400Z");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Valid());
  // Trailing zeros of the fraction are dropped, so .123400 is written as .1234.
  EXPECT_EQ(FormatTimestamp(*t), "2026-12-16T09:16:49.1234Z");
  auto whole = ParseTimestamp("2026-12-16T09:16:49Z");
  EXPECT_EQ(FormatTimestamp(*whole), "2026-12-16T09:16:49Z");
  auto offset = ParseTimestamp("2026-12-16T09:16:49+00:00");
  ASSERT_TRUE(offset);
  EXPECT_FALSE(offset->Valid()) << "an offset is not a stored UTC time, even +00:00";
  // The offset form names the same instant but fails Valid, so parsing alone does not make a time
  // fit to store.
  EXPECT_TRUE(offset->SameInstant(*whole));
  auto zero = ParseTimestamp("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  // The zero time parses, yet it is not valid as a stored time.
  EXPECT_FALSE(zero->Valid());
  EXPECT_EQ(FormatTimestamp(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseTimestamp("yesterday"));
}

TEST(Secrets, RandomIdsAndWiping) {
  auto a = RandomHex32();
  auto b = RandomHex32();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsHex64(*a));
  EXPECT_NE(*a, *b);
  // The letters must be lower case and the length exactly 64.
  EXPECT_FALSE(IsHex64(std::string(64, 'A')));
  EXPECT_FALSE(IsHex64(std::string(63, 'a')));

  // Long enough to live on the heap, where bytes left behind would outlast the string's visible
  // content.
  std::string s = "token-value-longer-than-the-small-buffer";
  const char* data = s.data();
  const size_t cap = s.capacity();
  WipeString(s);
  EXPECT_TRUE(s.empty());
  // The storage must stay the same, otherwise the loop below would inspect the wrong memory. It
  // covers the whole capacity, not just the former length.
  EXPECT_EQ(s.data(), data);
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(data[i], '\0');
  // A text this short is kept inside the string object, where a move copies the bytes, so the
  // source has to be emptied explicitly.
  SecretString held("abc");
  SecretString moved = std::move(held);
  EXPECT_EQ(moved.get(), "abc");
  EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace agentx::durable
