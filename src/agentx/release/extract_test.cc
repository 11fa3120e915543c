/*
 * Checks extraction against a real file system: the exact tree, modes and ACLs of a good run, and
 * what is left after a failed one. Subclasses of ExtractSyscalls sit between the extractor and the
 * kernel to fail a chosen call or to change the tree at a chosen moment. The two tests that create
 * a system account run processes under it and are skipped without root. Each test that extracts
 * builds its artifact in memory with GoodArtifact and works in a TempDir that is deleted
 * afterwards.
 */
#include "agentx/release/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentx/release/descriptor.h"
#include "testing/releasekit/package.h"

namespace agentx::release {
namespace {
namespace extract_test {

namespace fs = std::filesystem;

// One key pair signs the package and is the active key of the policy, so the archive verifies.
const releasekit::KeyPair& Active() {
  static const releasekit::KeyPair k = releasekit::KeyFromLabel("active");
  return k;
}

const char kChildScript[] = "#!/bin/sh\necho child-ok\n";

VerifiedArtifact GoodArtifact() {
  releasekit::PackageSpec spec;
  spec.key = Active();
  spec.child = kChildScript;
  releasekit::Package p = releasekit::BuildPackage(spec);
  auto policy = ParseTrustPolicy(releasekit::PolicyDocument(1, {{Active(), "active"}}).dump());
  VerifiedDescriptor vd;
  vd.descriptor = *ParseReleaseDescriptor(p.descriptor);
  StringReaderAt src(p.archive);
  auto a = VerifyChildArchive(src, static_cast<int64_t>(p.archive.size()), vd, *policy);
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  return *a;
}

// The test account must be able to pass through the private TMPDIR (made
// 0700) to reach the directories below it.
void LetOthersPassThroughTmpdir() {
  const char* base = std::getenv("TMPDIR");
  if (base && *base) chmod(base, 0711);
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvel-rel-extract-XXXXXX";
    path_ = mkdtemp(tmpl.data());
    chmod(path_.c_str(), 0700);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Xattr(const std::string& path) {
  char buf[256];
  ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  // An empty result stands for an attribute that is absent as well as for one that could not be
  // read; 256 bytes are ample for the 44-byte value.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ExtractTest, ACLValueLayout) {
  // After the four version bytes come entries of eight: 02 00, 05 00, E9 03 00 00 is the named
  // user with rights 5 and id 0x03E9, which is 1001.
  const unsigned char want[44] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0x02, 0x00, 0x05, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x04, 0x00,
                                  0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x05, 0x00, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0x20, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ChildAccessACL(1001, 5), std::string(reinterpret_cast<const char*>(want), 44));
}

TEST(ExtractTest, WritesTheTreeWithExactModesAndACLs) {
  VerifiedArtifact a = GoodArtifact();
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    TempDir dir;
    const std::string target = dir.path() + "/release";
    mode_t old = umask(mask);
    auto st = ExtractVerifiedArtifactForChild(target, 4242, a);
    // Restored before the first assertion, because a failed ASSERT leaves the function and the
    // umask belongs to the whole process.
    umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().Message();

    // The access ACL makes the group bits show the mask.
    EXPECT_EQ(Mode(target), 0710u);
    // The directories have mask 1, so 0700 shows as 0710; the binary has mask 5 and shows as 0750.
    // The three other files get no ACL and stay at 0600.
    EXPECT_EQ(Mode(target + "/payload"), 0710u);
    EXPECT_EQ(Mode(target + "/payload/kvel-agent"), 0750u);
    for (const char* f : {"checksums.sha256", "package-manifest.json", "package-manifest.sig"}) {
      EXPECT_EQ(Mode(target + "/" + f), 0600u) << f;
      EXPECT_EQ(Xattr(target + "/" + f), "") << f;
    }
    EXPECT_EQ(Xattr(target), ChildAccessACL(4242, 1));
    EXPECT_EQ(Xattr(target + "/payload"), ChildAccessACL(4242, 1));
    EXPECT_EQ(Xattr(target + "/payload/kvel-agent"), ChildAccessACL(4242, 5));
    std::string entries;
    for (const auto& e : fs::recursive_directory_iterator(target)) entries += e.path().string() + "\n";
    // The five entries are the payload directory, the binary and the three files checked above, so
    // nothing else may be in the tree.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 5) << entries;
  }
}

TEST(ExtractTest, RefusalsLeaveNothingBehind) {
  VerifiedArtifact a = GoodArtifact();
  TempDir dir;
  const std::string target = dir.path() + "/release";

  EXPECT_EQ(ExtractVerifiedArtifactForChild(target, 0, a).error().Message(), "child UID must be positive");
  EXPECT_EQ(ExtractVerifiedArtifactForChild(target, 1000, VerifiedArtifact{}).error().Message(),
            "artifact is not fully verified");
  EXPECT_FALSE(fs::exists(target));

  // An existing target, even an empty directory, stays as it was.
  fs::create_directory(target);
  // An empty directory is the interesting case, since a plain rename would replace it without an
  // error.
  EXPECT_EQ(ExtractVerifiedArtifactForChild(target, 1000, a).error().Message(), "create staging: file exists");
  EXPECT_TRUE(fs::is_empty(target));
  fs::remove(target);

  // A target that is a symbolic link, and a parent reached through one.
  fs::create_directory(dir.path() + "/real");
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
  EXPECT_EQ(ExtractVerifiedArtifactForChild(dir.path() + "/link", 1000, a).error().Message(),
            "create staging: file exists");
  EXPECT_EQ(ExtractVerifiedArtifactForChild(dir.path() + "/link/release", 1000, a).error().Message(),
            "open safe staging parent: too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(dir.path() + "/real"));
  EXPECT_EQ(ExtractVerifiedArtifactForChild(dir.path() + "/missing/release", 1000, a).error().Message(),
            "open safe staging parent: no such file or directory");

  // A relative target is taken against the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto rel = ExtractVerifiedArtifactForChild("real/../relative", 1000, a);
  // Goes back before the result is asserted, or a failure would leave the process in a directory
  // that TempDir deletes.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_TRUE(fs::exists(dir.path() + "/relative/payload/kvel-agent"));
}

// Fails the n-th call of one kind of system call.
class FaultySyscalls : public ExtractSyscalls {
 public:
  enum Kind { kNone, kXattr, kWrite0, kWrite, kFsync, kOpen, kMkdir, kFchmod };
  FaultySyscalls(Kind kind, int nth, int err) : kind_(kind), nth_(nth), err_(err) {}

  int Openat2(int d, const char* p, uint64_t f, uint64_t m, uint64_t r) override {
    return Hit(kOpen) ? -err_ : ExtractSyscalls::Openat2(d, p, f, m, r);
  }
  int Mkdirat(int d, const char* p, mode_t m) override {
    return Hit(kMkdir) ? -err_ : ExtractSyscalls::Mkdirat(d, p, m);
  }
  int Fchmod(int fd, mode_t m) override { return Hit(kFchmod) ? -err_ : ExtractSyscalls::Fchmod(fd, m); }
  ssize_t Write(int fd, const char* d, size_t n) override {
    // A zero-byte write is a result, not an errno, so it has its own kind and returns 0 in place
    // of -err_.
    if (kind_ == kWrite0 && Hit(kWrite0)) return 0;
    return Hit(kWrite) ? -err_ : ExtractSyscalls::Write(fd, d, n);
  }
  int Fsetxattr(int fd, const char* n, const void* v, size_t s, int f) override {
    return Hit(kXattr) ? -err_ : ExtractSyscalls::Fsetxattr(fd, n, v, s, f);
  }
  int Fsync(int fd) override { return Hit(kFsync) ? -err_ : ExtractSyscalls::Fsync(fd); }

 private:
  // Counts only calls of the chosen kind and fires once: with nth_ 3, calls one and two reach the
  // kernel, the third fails, and later ones work again. Close and Unlinkat are not overridden, so
  // the cleanup under test is real.
  bool Hit(Kind k) {
    if (k != kind_) return false;
    return ++count_ == nth_;
  }
  Kind kind_;
  int nth_, err_;
  int count_ = 0;
};

TEST(ExtractTest, FailuresRemoveEverythingCreated) {
  VerifiedArtifact a = GoodArtifact();
  // The numbers follow the order of calls in Run. Opens: root, parent, staging directory, payload,
  // then the four members. Mode changes: staging directory, payload, then each member. ACLs:
  // binary, payload, staging directory. Syncs: the four members, payload, staging directory,
  // parent. Adding or moving a call there shifts these numbers.
  struct {
    FaultySyscalls::Kind kind;
    int nth, err;
    std::string want;
  } cases[] = {
      // A file system without ACLs fails at the child binary.
      {FaultySyscalls::kXattr, 1, EOPNOTSUPP, "set extracted child ACL: operation not supported"},
      {FaultySyscalls::kXattr, 3, EOPNOTSUPP, "set extracted child ACL: operation not supported"},
      {FaultySyscalls::kWrite0, 1, 0, "zero-byte Linux write"},
      {FaultySyscalls::kWrite, 4, ENOSPC, "no space left on device"},
      {FaultySyscalls::kFchmod, 3, EPERM, "set extracted mode: operation not permitted"},
      {FaultySyscalls::kFsync, 2, EIO, "input/output error"},
      {FaultySyscalls::kFsync, 7, EIO, "input/output error"},          // the parent, after publishing
      {FaultySyscalls::kOpen, 4, EMFILE, "too many open files"},       // the payload directory
      {FaultySyscalls::kOpen, 6, EMFILE, "too many open files"},       // the second file
      {FaultySyscalls::kMkdir, 2, ENOSPC, "no space left on device"},  // payload
  };
  for (const auto& c : cases) {
    TempDir dir;
    FaultySyscalls sys(c.kind, c.nth, c.err);
    auto st = ExtractVerifiedArtifactForChild(dir.path() + "/release", 1000, a, sys);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.want;
  }
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Plays an attacker who can rename entries of the staging parent: right
// after the extractor creates its directory (or right before it publishes
// it) the directory is moved away and something else is put at its name.
class SwappingSyscalls : public ExtractSyscalls {
 public:
  enum class When { kAfterMkdir, kBeforeRename };
  enum class With { kOpenDirectory, kSymlink, kForeignDirectory };
  SwappingSyscalls(std::string parent, When when, With with) : parent_(std::move(parent)), when_(when), with_(with) {}

  int Mkdirat(int d, const char* p, mode_t m) override {
    int rc = ExtractSyscalls::Mkdirat(d, p, m);
    // Only the private staging name begins with a dot; without this test the later mkdir of
    // payload would be swapped as well.
    if (rc == 0 && when_ == When::kAfterMkdir && p[0] == '.') Swap(p);
    return rc;
  }
  int Renameat2(int od, const char* op, int nd, const char* np, unsigned int f) override {
    // The real rename then moves the replacement to the target name and succeeds, leaving it to
    // CheckPublished to notice the different inode.
    if (when_ == When::kBeforeRename) Swap(op);
    return ExtractSyscalls::Renameat2(od, op, nd, np, f);
  }
  bool swapped() const { return swapped_; }
  std::string attacker_dir() const { return parent_ + "/attacker"; }

 private:
  void Swap(const char* name) {
    const std::string path = parent_ + "/" + name;
    // The original keeps its inode under the name stolen, and the extractor's descriptors still
    // lead to it. A return here leaves swapped_ false, which the test asserts against.
    if (rename(path.c_str(), (parent_ + "/stolen").c_str()) != 0) return;
    mkdir(attacker_dir().c_str(), 0700);
    switch (with_) {
      case With::kOpenDirectory:
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), 0777);
        break;
      case With::kSymlink:
        symlink(attacker_dir().c_str(), path.c_str());
        break;
      case With::kForeignDirectory:
        mkdir(path.c_str(), 0700);
        if (chown(path.c_str(), 4321, 4321) != 0) return;
        break;
    }
    swapped_ = true;
  }

  std::string parent_;
  When when_;
  With with_;
  bool swapped_ = false;
};

TEST(ExtractTest, ASwappedStagingDirectoryIsNeverFilled) {
  VerifiedArtifact a = GoodArtifact();
  using S = SwappingSyscalls;
  // After mkdir, the open directory fails on its mode bits, the symbolic link on O_DIRECTORY with
  // O_NOFOLLOW, and the foreign one on its owner. Before the rename, the tree is already complete,
  // so the refusal has to remove files that were fully written.
  struct {
    S::When when;
    S::With with;
    std::string want;
  } cases[] = {
      {S::When::kAfterMkdir, S::With::kOpenDirectory, "staging directory was replaced while it was created"},
      {S::When::kAfterMkdir, S::With::kSymlink, "create staging: not a directory"},
      {S::When::kAfterMkdir, S::With::kForeignDirectory, "staging directory was replaced while it was created"},
      {S::When::kBeforeRename, S::With::kOpenDirectory, "staging directory was replaced while it was published"},
      {S::When::kBeforeRename, S::With::kForeignDirectory, "staging directory was replaced while it was published"},
  };
  for (const auto& c : cases) {
    if (c.with == S::With::kForeignDirectory && geteuid() != 0) continue;  // chown needs root
    TempDir dir;
    SwappingSyscalls sys(dir.path(), c.when, c.with);
    auto st = ExtractVerifiedArtifactForChild(dir.path() + "/release", 1000, a, sys);
    ASSERT_TRUE(sys.swapped()) << c.want;
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    // Nothing reached the attacker, and nothing verified is left anywhere.
    EXPECT_TRUE(fs::is_empty(sys.attacker_dir())) << c.want;
    // The walk includes stolen, where the filled tree was moved; its files are gone because they
    // were unlinked through the directory descriptors and not by path.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_FALSE(e.is_regular_file()) << c.want << ": " << e.path();
    }
    // The directory published in place of ours, if any, is not ours to keep
    // or remove: only an empty swapped-in directory may stand at the name.
    if (fs::exists(dir.path() + "/release")) {
      EXPECT_TRUE(fs::is_empty(dir.path() + "/release")) << c.want;
    }
  }
}

TEST(ExtractTest, ParentOthersCanRenameInIsRefused) {
  VerifiedArtifact a = GoodArtifact();
  struct {
    mode_t mode;
    uid_t owner;       // 0: this process
    std::string want;  // empty: accepted
  } cases[] = {
      {0755, 0, ""},
      {01777, 0, ""},  // like /tmp: others cannot rename what is ours
      {0777, 0, "unsafe staging parent: writable by group or others without the sticky bit"},
      {0770, 0, "unsafe staging parent: writable by group or others without the sticky bit"},
      {0702, 0, "unsafe staging parent: writable by group or others without the sticky bit"},
      {0755, 4321, "unsafe staging parent: owned by another user"},
  };
  for (const auto& c : cases) {
    if (c.owner != 0 && geteuid() != 0) continue;
    TempDir dir;
    const std::string parent = dir.path() + "/versions";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(parent.c_str(), c.owner, c.owner), 0);
    }
    auto st = ExtractVerifiedArtifactForChild(parent + "/release", 1000, a);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << std::oct << c.mode << ": " << st.error().Message();
      EXPECT_EQ(Entries(parent), std::vector<std::string>{"release"});
    } else {
      ASSERT_FALSE(st.has_value()) << std::oct << c.mode;
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(fs::is_empty(parent));
    }
  }
}

TEST(ExtractTest, PublishingNeverReplacesATargetThatAppearedMeanwhile) {
  VerifiedArtifact a = GoodArtifact();
  TempDir dir;
  const std::string target = dir.path() + "/release";
  // Another extraction wins between our check and our rename.
  class Racer : public ExtractSyscalls {
   public:
    explicit Racer(std::string t) : target_(std::move(t)) {}
    int Renameat2(int od, const char* op, int nd, const char* np, unsigned int f) override {
      // Runs after the lookup that found the name free, so only RENAME_NOREPLACE can still notice
      // the new directory. A plain rename would replace it, because it is empty.
      mkdir(target_.c_str(), 0700);
      return ExtractSyscalls::Renameat2(od, op, nd, np, f);
    }

   private:
    std::string target_;
  } racer(target);
  auto st = ExtractVerifiedArtifactForChild(target, 1000, a, racer);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "create staging: file exists");
  // The staging directory is gone, while the one that came first stays: published_ is set only
  // after a successful rename.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"release"});
  EXPECT_TRUE(fs::is_empty(target));
}

// A real unprivileged account, removed again at the end.
class TestAccount {
 public:
  // uid_ stays 0 when the account could not be made, which the tests take as a reason to skip and
  // the destructor as nothing to delete. The process number helps tell concurrent runs apart, and
  // the remainder holds it to five digits.
  TestAccount() {
    name_ = "kvelrel" + std::to_string(getpid() % 100000);
    if (!Retry("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_)) return;
    if (struct passwd* pw = getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestAccount() {
    if (uid_ != 0) Retry("userdel " + name_);
  }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  // Other tests may hold the account database's lock for a moment
  // (useradd and userdel then exit with status 10).
  static bool Retry(const std::string& cmd) {
    // Fifty attempts with 100 ms between them wait about five seconds for the lock; a failure with
    // a status other than 10 ends the loop at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
      int rc = std::system((cmd + " 2>/dev/null").c_str());
      if (rc == 0) return true;
      if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 10) return false;
      usleep(100 * 1000);
    }
    return false;
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST(ExtractTest, ChildAccountCanRunTheBinaryAndNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a test account";
  TestAccount account;
  if (account.uid() == 0) GTEST_SKIP() << "useradd is not available";
  LetOthersPassThroughTmpdir();
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the child may pass through, as under an instance root
  const std::string target = dir.path() + "/release";
  ASSERT_TRUE(ExtractVerifiedArtifactForChild(target, account.uid(), GoodArtifact()).has_value());

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    // Groups and group ID must go before the user ID, because after setuid the process no longer
    // has the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(account.gid()) != 0 || setuid(account.uid()) != 0) _exit(100);
    int failures = 0;
    // ok means that the operation was refused as it should be. Each one that succeeds sets its
    // bit: reading the manifest (bit 2) and writing the binary (bit 5) would give 4 + 32 = 36.
    auto refused = [&](int bit, bool ok) {
      if (!ok) failures |= 1 << bit;
    };
    // Listing needs read permission on the directory, while the ACL grants search only. That same
    // search right lets the checks below get as far as the files, so the files' own modes are
    // tested too.
    refused(0, opendir(target.c_str()) == nullptr && errno == EACCES);
    refused(1, opendir((target + "/payload").c_str()) == nullptr && errno == EACCES);
    refused(2, open((target + "/package-manifest.json").c_str(), O_RDONLY) < 0);
    refused(3, open((target + "/package-manifest.sig").c_str(), O_RDONLY) < 0);
    refused(4, open((target + "/checksums.sha256").c_str(), O_RDONLY) < 0);
    refused(5, open((target + "/payload/kvel-agent").c_str(), O_WRONLY) < 0);
    refused(6, mkdir((target + "/payload/x").c_str(), 0700) < 0);
    refused(7, unlink((target + "/payload/kvel-agent").c_str()) < 0);
    refused(8, chmod((target + "/payload/kvel-agent").c_str(), 0777) < 0);
    // An exit status keeps eight bits. Bit 8 alone is 256 and would read as success, so 99 is used
    // for it.
    if (failures != 0) _exit(failures & 0xFF ? failures & 0xFF : 99);
    const std::string bin = target + "/payload/kvel-agent";
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    // For a script the kernel starts /bin/sh, which opens the file again as the child account;
    // this is why the ACL needs read besides execute.
    execve(bin.c_str(), argv, envp);
    _exit(101);
  }
  // With this end still open in the parent, the read loop would never see the end of the output.
  close(out[1]);
  std::string output;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of checks the child account passed that it should not";
  EXPECT_EQ(output, "child-ok\n");
}

// A process under the test account that, until stopped, renames every entry
// of `parent` it can and puts a directory of its own in its place. Stopped
// and reaped by the destructor on every way out of a test.
class Attacker {
 public:
  // Two pipes connect the processes. Closing the parent's end of stop ends the child, and one byte
  // on ready tells that it has begun. Each side closes the ends it does not use, since an extra
  // open copy would hide the end of file from the reader.
  Attacker(const std::string& parent, uid_t uid, gid_t gid) {
    int stop[2], ready[2];
    if (pipe(stop) != 0 || pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      close(ready[0]);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
      int n = 0;
      bool listed = false;
      char c;
      // While the parent holds its end open, the non-blocking read fails with EAGAIN and the loop
      // goes on; once that end is closed, read returns 0 and the loop ends.
      while (read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
        DIR* d = opendir(parent.c_str());
        if (d == nullptr) _exit(3);  // cannot reach the parent
        // The byte is sent once, after the first successful opendir. If that opendir fails, the
        // child exits, and WaitInPlace reads end of file and returns false.
        if (!listed) {
          listed = true;
          (void)!write(ready[1], "r", 1);
          close(ready[1]);
        }
        while (struct dirent* e = readdir(d)) {
          std::string name = e->d_name;
          if (name == "." || name == ".." || name.starts_with("mine-")) continue;
          const std::string from = parent + "/" + name;
          const std::string away = parent + "/mine-" + std::to_string(n++);
          if (rename(from.c_str(), away.c_str()) == 0) mkdir(from.c_str(), 0777);
        }
        closedir(d);
      }
      _exit(0);
    }
    close(stop[0]);
    close(ready[1]);
    stop_fd_ = stop[1];
    ready_fd_ = ready[0];
  }
  ~Attacker() { Stop(); }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  // Blocks until the attacker has listed the parent once (false if it could not).
  bool WaitInPlace() {
    char r;
    return ready_fd_ >= 0 && read(ready_fd_, &r, 1) == 1;
  }
  // Ends the attacker; its exit status (-1 when it did not exit normally).
  int Stop() {
    if (pid_ <= 0) return -1;
    // This has to precede waitpid, as the child runs until this end of the pipe is closed.
    close(stop_fd_);
    close(ready_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1, ready_fd_ = -1;
};

// An attacker process under a real account renames and replaces whatever
// the extractor makes in a parent it can write into, for a bounded number of
// rounds. No round may leave verified files in a directory the extractor
// does not own.
TEST(ExtractTest, RaceWithAnUnprivilegedAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a test account";
  TestAccount account;
  if (account.uid() == 0) GTEST_SKIP() << "useradd is not available";
  LetOthersPassThroughTmpdir();
  VerifiedArtifact a = GoodArtifact();
  const std::string child = a.files().at(a.descriptor.child.path);
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);

  // In the sticky directory the other account can create entries but not rename those of root, so
  // extraction must work every time. The other two parents let it rename root's entries, so they
  // must be refused before anything is made.
  struct {
    std::string name;
    mode_t mode;
    bool attacker_owns;
    bool refused;
  } setups[] = {
      {"sticky, world-writable", 01777, false, false},
      {"world-writable", 0777, false, true},
      {"owned by the attacker", 0755, true, true},
  };
  for (const auto& setup : setups) {
    const std::string parent = dir.path() + "/" + std::to_string(&setup - setups);
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), setup.mode), 0);
    if (setup.attacker_owns) {
      ASSERT_EQ(chown(parent.c_str(), account.uid(), account.gid()), 0);
    }

    Attacker attacker(parent, account.uid(), account.gid());
    // Without the wait, the first rounds could finish before the other process starts to rename.
    ASSERT_TRUE(attacker.WaitInPlace()) << setup.name << ": the attacker cannot reach the parent";

    constexpr int kRounds = 60;
    int succeeded = 0;
    for (int i = 0; i < kRounds; ++i) {
      const std::string target = parent + "/release-" + std::to_string(i);
      auto st = ExtractVerifiedArtifactForChild(target, account.uid(), a);
      if (setup.refused) {
        ASSERT_FALSE(st.has_value()) << setup.name;
        EXPECT_TRUE(st.error().Message().starts_with("unsafe staging parent: ")) << st.error().Message();
        continue;
      }
      if (!st.has_value()) continue;
      ++succeeded;
      struct stat t {
      }, b{};
      // The test runs as root, so owner 0 shows that the directory and binary are the extractor's
      // own and not replacements; lstat keeps a symbolic link from passing as its target.
      ASSERT_EQ(lstat(target.c_str(), &t), 0);
      EXPECT_TRUE(S_ISDIR(t.st_mode));
      EXPECT_EQ(t.st_uid, 0u) << setup.name << " round " << i;
      ASSERT_EQ(lstat((target + "/payload/kvel-agent").c_str(), &b), 0);
      EXPECT_EQ(b.st_uid, 0u);
    }
    // Stopped before the walk below so that nothing is renamed under the iterator. Status 0 means
    // that it ran until it was told to stop; 3 would mean that it could not open the parent and
    // 100 that it never changed accounts.
    EXPECT_EQ(attacker.Stop(), 0) << setup.name;
    if (!setup.refused) {
      EXPECT_EQ(succeeded, kRounds) << setup.name;
    }
    // Every verified file anywhere below the parent sits in a directory of
    // the extractor.
    for (const auto& e : fs::recursive_directory_iterator(parent)) {
      if (!e.is_regular_file()) continue;
      struct stat d {};
      ASSERT_EQ(lstat(e.path().parent_path().c_str(), &d), 0);
      EXPECT_EQ(d.st_uid, 0u) << setup.name << ": " << e.path();
    }
  }
}

}  // namespace extract_test
}  // namespace
}  // namespace agentx::release
