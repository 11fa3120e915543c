/*
 * Drives the handoff writer against real temporary directories and judges the result by error
 * kind, by the files left behind and by CheckHandoffSet, the reading side's own check. InboxTest
 * gives a test its root, signed release and context; the case tables start from that good release
 * and spoil one thing at a time. A full round is Stage, then Commit on the handoff that Stage
 * returned, with the writer still alive. CrashingFS replaces the file-system layer to cut a round
 * short at a chosen call, and a second writer on the same root must then finish it.
 */
#include "agentx/update/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agentx/control/errors.h"
#include "agentx/control/update_client.h"
#include "agentx/update/inbox_check.h"
#include "agentx/update/inbox_fixture.h"
#include "base/files.h"
#include "testing/certs/test_certs.h"
#include "testing/fakecontrol/fake_control.h"

namespace agentx::update {
namespace {
namespace inbox_test {

using namespace testing;  // NOLINT
namespace fs = std::filesystem;

// Gives "" on success, so a call that unexpectedly succeeds fails the comparison with the wanted
// message instead of touching an absent error.
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}
std::string ReadAll(const std::string& path) { return *base::ReadFile(path); }

class InboxTest : public ::testing::Test {
 protected:
  std::unique_ptr<HandoffWriter> Writer(base::FileSystem* fs = nullptr) {
    auto w = NewHandoffWriter(root_.path, rel_.policy, fs);
    EXPECT_TRUE(w) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }
  // The 7 is SignedRelease's default command id; the tests pass the same number to Stage.
  std::string Dir() const { return root_.path + "/handoff-inbox/7"; }
  std::string File(std::string_view name) const { return Dir() + "/" + std::string(name); }

  // Stage and commit with the real file system; the set must be accepted.
  void StageAndCommitCleanly() {
    // Kept in scope until after Commit, because the staged handoff points back to its writer. The
    // helper may run again on a root that already holds the set, and must then succeed by
    // accepting the existing files.
    auto w = Writer();
    auto staged = w->Stage(ctx_, 7, rel_.bundle, rel_.Download());
    ASSERT_TRUE(staged) << staged.error().Message();
    const HandoffPlan plan = rel_.Plan();
    auto marker = staged->Commit(ctx_, plan, rel_.Receipt(plan));
    ASSERT_TRUE(marker) << marker.error().Message();
    auto accepted = CheckHandoffSet(w->InboxDir(), 7, rel_.policy);
    ASSERT_TRUE(accepted) << accepted.error().Message();
    EXPECT_EQ(accepted->plan, plan);
    EXPECT_EQ(accepted->marker, *marker);
  }

  TempDir root_;
  SignedRelease rel_;
  base::Context ctx_;
};

TEST_F(InboxTest, StagesAndCommitsTheFiveFilesTheSupervisorAccepts) {
  ::umask(0);  // modes must not depend on the umask
  auto w = Writer();
  int downloads = 0;
  auto staged = w->Stage(ctx_, 7, rel_.bundle, rel_.Download(&downloads));
  ::umask(022);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(staged->archive_digest, rel_.d().archive.sha256);
  EXPECT_EQ(staged->child_digest, rel_.d().child.sha256);
  EXPECT_EQ(ReadAll(File(kDescriptorFile)), rel_.pkg.descriptor);
  EXPECT_EQ(ReadAll(File(kSignatureFile)), rel_.pkg.descriptor_sig);
  EXPECT_EQ(ReadAll(File(kArtifactFile)), rel_.pkg.archive);

  // A set without marker is not taken up.
  EXPECT_TRUE(CheckHandoffInbox(w->InboxDir())->empty());

  const HandoffPlan plan = rel_.Plan();
  auto marker = staged->Commit(ctx_, plan, rel_.Receipt(plan));
  ASSERT_TRUE(marker) << marker.error().Message();
  EXPECT_EQ(ReadAll(File(kPlanFile)), *CanonicalPlan(plan));
  EXPECT_EQ(ReadAll(File(kReadyFile)), *CanonicalReadyMarker(*marker));
  EXPECT_EQ(marker->plan_sha256, PlanDigest(ReadAll(File(kPlanFile))));
  EXPECT_EQ(marker->descriptor_sha256, control::SHA256Hex(rel_.pkg.descriptor));
  EXPECT_EQ(marker->execution_fence_id, plan.execution_fence_id);

  EXPECT_EQ(ModeOf(w->InboxDir()), 0700u);
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  for (auto f : {kDescriptorFile, kSignatureFile, kArtifactFile, kPlanFile, kReadyFile}) {
    EXPECT_EQ(ModeOf(File(f)), 0600u) << f;
  }
  auto ready = CheckHandoffInbox(w->InboxDir());
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(*ready, std::vector<int64_t>{7});
  auto accepted = CheckHandoffSet(w->InboxDir(), 7, rel_.policy);
  ASSERT_TRUE(accepted) << accepted.error().Message();

  // Again: nothing downloaded or written, modes set again, same marker.
  ::chmod(File(kArtifactFile).c_str(), 0644);
  ::chmod(File(kDescriptorFile).c_str(), 0640);
  // Takes the path for an existing archive: it is verified in place, so the counter stays at 1,
  // and the modes loosened just above go back to 0600.
  auto again = w->Stage(ctx_, 7, rel_.bundle, rel_.Download(&downloads));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(ModeOf(File(kArtifactFile)), 0600u);
  EXPECT_EQ(ModeOf(File(kDescriptorFile)), 0600u);
  auto marker2 = again->Commit(ctx_, plan, rel_.Receipt(plan));
  ASSERT_TRUE(marker2) << marker2.error().Message();
  // Equality means the marker holds nothing that changes between calls, such as the current time.
  // Otherwise a retry would meet its own earlier marker file as a conflict.
  EXPECT_EQ(*marker2, *marker);
}

TEST_F(InboxTest, ConflictsLeaveWhatIsThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::function<void(control::DescriptorBundle&, ArtifactDownload&)> edit;
    const char* left_file;  // this file keeps its content
  };
  const SignedRelease& rel = rel_;
  // A case either plants something in the command directory before Stage or swaps the download,
  // and the wanted answer is ErrHandoffConflict both ways. A part entry that is a directory or a
  // link is not what an interrupted write leaves, so it isn't cleared away.
  const Case cases[] = {
      {"other descriptor on disk", [](const std::string& d) { WriteFile(d + "/release-descriptor.json", "{}"); },
       nullptr, "release-descriptor.json"},
      {"descriptor part is a directory",
       [](const std::string& d) { fs::create_directory(d + "/release-descriptor.json.part"); }, nullptr, nullptr},
      {"descriptor part is a link",
       [](const std::string& d) { fs::create_symlink("/etc/passwd", d + "/release-descriptor.json.part"); }, nullptr,
       nullptr},
      {"final file is a link",
       [](const std::string& d) { fs::create_symlink("/etc/hostname", d + "/release-descriptor.sig"); }, nullptr,
       nullptr},
      {"archive one byte short",
       [&rel](const std::string& d) {
         // An existing archive that fails verification is neither repaired nor downloaded again;
         // replacing it would break the rule that published files don't change.
         WriteFile(d + "/artifact.archive", rel.pkg.archive.substr(0, rel.pkg.archive.size() - 1));
       },
       nullptr, "artifact.archive"},
      {"receipt of another release", nullptr,
       [&rel](auto&, ArtifactDownload& dl) {
         // Runs the genuine download first and alters the receipt afterwards, so the bytes in the
         // part file are right and the receipt alone causes the refusal. The next two cases work
         // alike.
         dl = [&rel, inner = rel.Download()](control::ByteWriter& w) -> base::Result<control::ArtifactReceipt> {
           auto r = inner(w);
           r->release_id = 99;
           return r;
         };
       },
       nullptr},
      {"receipt size differs from the file", nullptr,
       [&rel](auto&, ArtifactDownload& dl) {
         dl = [&rel, inner = rel.Download()](control::ByteWriter& w) -> base::Result<control::ArtifactReceipt> {
           auto r = inner(w);
           r->size -= 1;
           return r;
         };
       },
       nullptr},
      {"receipt of other bytes", nullptr,
       [&rel](auto&, ArtifactDownload& dl) {
         dl = [&rel, inner = rel.Download()](control::ByteWriter& w) -> base::Result<control::ArtifactReceipt> {
           auto r = inner(w);
           r->sha256 = Hex64('0');
           return r;
         };
       },
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir root;
    auto w = NewHandoffWriter(root.path, rel_.policy);
    ASSERT_TRUE(w);
    const std::string dir = (*w)->InboxDir() + "/7";
    fs::create_directory(dir);
    if (c.prepare) c.prepare(dir);
    std::string before;
    if (c.left_file) before = ReadAll(dir + "/" + c.left_file);
    control::DescriptorBundle bundle = rel_.bundle;
    ArtifactDownload dl = rel_.Download();
    if (c.edit) c.edit(bundle, dl);
    auto r = (*w)->Stage(ctx_, 7, bundle, dl);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrHandoffConflict)) << c.name << ": " << r.error().Message();
    if (c.left_file) {
      EXPECT_EQ(ReadAll(dir + "/" + c.left_file), before) << c.name;
    }
    if (c.edit) {
      // The download had delivered the whole archive, so this shows that the receipt is checked
      // before the file gets its final name, and that the part is removed on refusal.
      EXPECT_FALSE(fs::exists(dir + "/artifact.archive")) << c.name;
      EXPECT_FALSE(fs::exists(dir + "/artifact.archive.part")) << c.name;
    }
  }
}

TEST_F(InboxTest, BundleChecks) {
  auto w = Writer();
  struct Case {
    const char* name;
    std::function<void(control::DescriptorBundle&)> edit;
    const char* want;
  };
  // The wanted message tells which comparison refused the bundle. Dropping the first character of
  // `signature`, for instance, leaves 85 of 86 characters, which no longer equal the text in the
  // envelope, so the binding is refused.
  const Case cases[] = {
      {"other command", [](auto& b) { b.envelope.command_id = 8; }, "invalid descriptor bundle binding"},
      {"schema", [](auto& b) { b.envelope.schema = "x"; }, "invalid descriptor bundle binding"},
      {"signature text differs", [](auto& b) { b.signature = b.signature.substr(1); },
       "invalid descriptor bundle binding"},
      {"descriptor digest", [](auto& b) { b.envelope.descriptor_digest = Hex64('0'); },
       "descriptor bundle digest mismatch"},
      {"release digest", [](auto& b) { b.envelope.release_digest = Hex64('0'); }, "descriptor bundle digest mismatch"},
      {"verified signature bytes", [](auto& b) { b.verified.signature[0] ^= 1; }, "descriptor signature mismatch"},
      {"verified key id", [](auto& b) { b.verified.key_id = Hex64('0'); }, "descriptor re-verification mismatch"},
  };
  for (const auto& c : cases) {
    control::DescriptorBundle b = rel_.bundle;
    c.edit(b);
    EXPECT_EQ(Text(w->Stage(ctx_, 7, b, rel_.Download())), c.want) << c.name;
  }
  // Zero is no command id, and an empty function can't download. Both are refused before the
  // command directory is created, as the last check of this test confirms.
  EXPECT_EQ(Text(w->Stage(ctx_, 0, rel_.bundle, rel_.Download())), "invalid handoff stage request");
  EXPECT_EQ(Text(w->Stage(ctx_, 7, rel_.bundle, nullptr)), "invalid handoff stage request");
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(InboxTest, CommitChecksPlanAndReceiptAndWritesNothingOnRefusal) {
  auto w = Writer();
  auto staged = w->Stage(ctx_, 7, rel_.bundle, rel_.Download());
  ASSERT_TRUE(staged);
  const HandoffPlan plan = rel_.Plan();
  struct Case {
    const char* name;
    std::function<void(HandoffPlan&, control::HandoffReceipt&)> edit;
    const base::Error* want;
  };
  // Cases that touch the receipt alone want ErrStaleLease; those that change the plan's release
  // want ErrHandoffConflict. In the last one plan and receipt both say 13 and agree with each
  // other, so the staged release 12 is what they contradict.
  const Case cases[] = {
      {"handoff still child owned", [](auto&, auto& r) { r.handoff_state = "child_owned"; }, &control::ErrStaleLease},
      {"lease epoch of the child", [](auto& p, auto& r) { r.lease_epoch = p.child_lease_epoch; },
       &control::ErrStaleLease},
      {"other fence", [](auto&, auto& r) { r.execution_fence_id = "fence-other"; }, &control::ErrStaleLease},
      {"other deadline", [](auto&, auto& r) { r.execution_deadline.time += std::chrono::seconds(1); },
       &control::ErrStaleLease},
      {"bad receipt hash", [](auto&, auto& r) { r.receipt_hash = "x"; }, &control::ErrStaleLease},
      {"channel differs", [](auto& p, auto&) { p.to.channel = "pilot"; }, &ErrHandoffConflict},
      {"other release id", [](auto& p, auto& r) { p.to.release_id = r.release_id = 13; }, &ErrHandoffConflict},
  };
  for (const auto& c : cases) {
    HandoffPlan p = plan;
    control::HandoffReceipt r = rel_.Receipt(plan);
    c.edit(p, r);
    auto m = staged->Commit(ctx_, p, r);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(base::Is(m.error(), *c.want)) << c.name << ": " << m.error().Message();
    // The plan is published before the marker, so its absence means that neither was written.
    EXPECT_FALSE(fs::exists(File(kPlanFile))) << c.name;
  }
  HandoffPlan invalid = plan;
  // Breaks the plan's own rules as well as its match with the receipt; the wanted message shows
  // that the plan's validity is judged first.
  invalid.supervisor_lease_epoch = 5;
  EXPECT_EQ(Text(staged->Commit(ctx_, invalid, rel_.Receipt(plan))), "invalid handoff lease or deadline");

  // A plan published without marker (the context ended between them) is
  // completed by the same commit later; a changed plan is a conflict.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  // The context has ended before the call, so the cancellation comes back and not a conflict. The
  // plan file is then written by hand to give the state between the two publications.
  EXPECT_TRUE(base::Is(staged->Commit(cctx, plan, rel_.Receipt(plan)).error(), base::ErrCanceled()));
  WriteFile(File(kPlanFile), *CanonicalPlan(plan), 0600);
  HandoffPlan changed = plan;
  // The receipt below is made from the changed plan, so the two agree, and the conflict comes from
  // the plan file already on disk having other bytes.
  changed.attempt = 2;
  EXPECT_TRUE(base::Is(staged->Commit(ctx_, changed, rel_.Receipt(changed)).error(), ErrHandoffConflict));
  EXPECT_TRUE(staged->Commit(ctx_, plan, rel_.Receipt(plan)));
  EXPECT_TRUE(CheckHandoffSet(w->InboxDir(), 7, rel_.policy));
}

TEST_F(InboxTest, CancellationDuringTheDownloadRemovesThePart) {
  auto w = Writer();
  auto [cctx, cancel] = base::WithCancel(ctx_);
  ArtifactDownload dl = [&](control::ByteWriter& out) -> base::Result<control::ArtifactReceipt> {
    EXPECT_TRUE(out.Write("first"));
    // Data goes to the part name first; the final name stays free until the whole archive has been
    // verified.
    EXPECT_TRUE(fs::exists(File("artifact.archive.part")));
    cancel();
    auto st = out.Write("second");
    if (!st) return base::Fail(st.error());
    return control::ArtifactReceipt{};
  };
  auto r = w->Stage(cctx, 7, rel_.bundle, dl);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_FALSE(fs::exists(File("artifact.archive.part")));
  EXPECT_FALSE(fs::exists(File("artifact.archive")));
  // Descriptor and signature stay; the next stage downloads again.
  EXPECT_TRUE(fs::exists(File(kSignatureFile)));
  StageAndCommitCleanly();
}

TEST_F(InboxTest, InstanceRootChecks) {
  EXPECT_EQ(Text(NewHandoffWriter("relative/root", rel_.policy)), "trusted instance root는 absolute path여야 함");
  EXPECT_EQ(Text(NewHandoffWriter("  ", rel_.policy)), "trusted instance root는 absolute path여야 함");
  // A root that doesn't exist is a conflict: the writer creates the inbox below it but not the
  // root itself.
  auto missing = NewHandoffWriter(root_.path + "/missing", rel_.policy);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrHandoffConflict));

  // A link anywhere in the path is refused by the resolution, with the
  // system's error.
  fs::create_directory(root_.path + "/real");
  fs::create_directory(root_.path + "/real/inst");
  fs::create_directory_symlink(root_.path + "/real", root_.path + "/link");
  // The link is in the middle of the path and the last component is a real directory, so a check
  // of the last component alone would let it through.
  auto via_link = NewHandoffWriter(root_.path + "/link/inst", rel_.policy);
  ASSERT_FALSE(via_link);
  EXPECT_NE(via_link.error().Message().find("too many levels of symbolic links"), std::string::npos)
      << via_link.error().Message();
  // Here the link is the root itself. Its target is a real directory, yet it is refused, this time
  // as a conflict.
  auto root_is_link = NewHandoffWriter(root_.path + "/link", rel_.policy);
  ASSERT_FALSE(root_is_link);
  EXPECT_TRUE(base::Is(root_is_link.error(), ErrHandoffConflict));
}

// Stands in for a crash: the n-th file-system call and every later one fail,
// so whatever was done before it stays on disk as a crash would leave it.
class CrashingFS : public base::FileSystem {
 public:
  // Counts from 1: with 3, calls 1 and 2 reach the real file system, while call 3 and those after
  // it return EIO. With a number above the total, nothing fails.
  explicit CrashingFS(int crash_at) : crash_at_(crash_at) {}
  bool crashed() const { return calls_ >= crash_at_; }
  // A failing call returns before it reaches the real file system, so it leaves the disk as it
  // was. Close below is the exception, so that the many rounds don't run out of descriptors.
  int Open(const std::string& p, int f, mode_t m, int* fd) override {
    return Step() ? EIO : base::RealFileSystem().Open(p, f, m, fd);
  }
  int WriteAll(int fd, std::string_view d) override { return Step() ? EIO : base::RealFileSystem().WriteAll(fd, d); }
  int Fsync(int fd) override { return Step() ? EIO : base::RealFileSystem().Fsync(fd); }
  int Close(int fd) override {
    // The descriptor is released either way; only the result lies.
    const int e = base::RealFileSystem().Close(fd);
    return Step() ? EIO : e;
  }
  int Rename(const std::string& a, const std::string& b) override {
    return Step() ? EIO : base::RealFileSystem().Rename(a, b);
  }
  int Link(const std::string& a, const std::string& b) override {
    return Step() ? EIO : base::RealFileSystem().Link(a, b);
  }
  int Unlink(const std::string& p) override { return Step() ? EIO : base::RealFileSystem().Unlink(p); }
  int SyncDir(const std::string& d) override { return Step() ? EIO : base::RealFileSystem().SyncDir(d); }

 private:
  // Keeps counting and failing after the crash, so the writer's own clean-up through this layer
  // fails too and part files stay behind for the next run to deal with.
  bool Step() { return ++calls_ >= crash_at_; }
  int crash_at_;
  int calls_ = 0;
};

TEST_F(InboxTest, ConvergesAfterACrashAtEveryStep) {
  int crash_at = 1;
  // Has no fixed end: it stops at the first number that a whole Stage and Commit round never
  // reaches. If a round takes N calls, 1 to N are crashes and N+1 is the clean run.
  for (;; ++crash_at) {
    TempDir root;
    CrashingFS crashing(crash_at);
    auto w = NewHandoffWriter(root.path, rel_.policy, &crashing);
    // Expected to succeed even when the very first call crashes, so making a writer must not
    // depend on a call through this layer.
    ASSERT_TRUE(w);
    const HandoffPlan plan = rel_.Plan();
    auto staged = (*w)->Stage(ctx_, 7, rel_.bundle, rel_.Download());
    base::Result<ReadyMarker> marker = base::Fail(base::NewError("not committed"));
    if (staged) marker = staged->Commit(ctx_, plan, rel_.Receipt(plan));
    if (!crashing.crashed()) {
      ASSERT_TRUE(marker) << marker.error().Message();
      break;
    }
    // Failure has to surface wherever it strikes, the result of a close or a directory sync
    // included; a marker returned here would claim a set that may not be on disk.
    ASSERT_FALSE(marker) << "crash at call " << crash_at << " went unnoticed";
    // The next run, on the same directory, must converge on the same set.
    auto w2 = NewHandoffWriter(root.path, rel_.policy);
    ASSERT_TRUE(w2);
    int downloads = 0;
    auto staged2 = (*w2)->Stage(ctx_, 7, rel_.bundle, rel_.Download(&downloads));
    ASSERT_TRUE(staged2) << "crash at call " << crash_at << ": " << staged2.error().Message();
    auto marker2 = staged2->Commit(ctx_, plan, rel_.Receipt(plan));
    ASSERT_TRUE(marker2) << "crash at call " << crash_at << ": " << marker2.error().Message();
    auto accepted = CheckHandoffSet((*w2)->InboxDir(), 7, rel_.policy);
    ASSERT_TRUE(accepted) << "crash at call " << crash_at << ": " << accepted.error().Message();
  }
  // Every publication step was hit: four small files and the archive.
  EXPECT_GT(crash_at, 20);
}

TEST_F(InboxTest, LeftoverPartBesideAnAcceptedFileIsRemoved) {
  StageAndCommitCleanly();
  // As if a crash came between the link and the removal of the part file.
  for (auto f : {kDescriptorFile, kArtifactFile, kReadyFile}) {
    ASSERT_EQ(::link(File(f).c_str(), (File(f) + ".part").c_str()), 0);
  }
  EXPECT_FALSE(CheckHandoffSet(root_.path + "/handoff-inbox", 7, rel_.policy));
  EXPECT_TRUE(CheckHandoffInbox(root_.path + "/handoff-inbox")->empty());  // marker part: not taken up
  StageAndCommitCleanly();
  for (auto f : {kDescriptorFile, kArtifactFile, kReadyFile}) EXPECT_FALSE(fs::exists(File(f) + ".part")) << f;

  // A part that is a link stays a conflict.
  fs::create_symlink(File(kPlanFile), File(kPlanFile) + ".part");
  auto w = Writer();
  auto staged = w->Stage(ctx_, 7, rel_.bundle, rel_.Download());
  // Stage succeeds because it doesn't publish the plan; the link is met when Commit comes to the
  // plan's part name.
  ASSERT_TRUE(staged);
  const HandoffPlan plan = rel_.Plan();
  EXPECT_TRUE(base::Is(staged->Commit(ctx_, plan, rel_.Receipt(plan)).error(), ErrHandoffConflict));
}

TEST_F(InboxTest, AcceptanceRefusesAnInboxOrSetOutOfShape) {
  StageAndCommitCleanly();
  const std::string inbox = root_.path + "/handoff-inbox";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> undo;
  };
  const std::string plan_bytes = ReadAll(File(kPlanFile));
  const Case cases[] = {
      {"extra file", [&] { WriteFile(File("notes.txt"), "x"); }, [&] { fs::remove(File("notes.txt")); }},
      {"plan not canonical",
       [&] {
         fs::remove(File(kPlanFile));
         WriteFile(File(kPlanFile), plan_bytes + " ");
       },
       [&] {
         fs::remove(File(kPlanFile));
         // Comes back with mode 0644 where the writer had set 0600. The set is still accepted,
         // because the check reads no permission bits.
         WriteFile(File(kPlanFile), plan_bytes);
       }},
      {"signature of 85 bytes",
       [&] {
         const std::string sig = ReadAll(File(kSignatureFile));
         fs::remove(File(kSignatureFile));
         // Leaves 85 bytes where the size row wants exactly 86, so the set is refused before the
         // signature is verified.
         WriteFile(File(kSignatureFile), sig.substr(1));
       },
       [&] {
         fs::remove(File(kSignatureFile));
         WriteFile(File(kSignatureFile), rel_.pkg.descriptor_sig);
       }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_FALSE(CheckHandoffSet(inbox, 7, rel_.policy)) << c.name;
    c.undo();
    // Shows that the spoiled file alone caused the refusal, and hands the next case a good set
    // again.
    EXPECT_TRUE(CheckHandoffSet(inbox, 7, rel_.policy)) << c.name;
  }
  // "007" reads as 7 but isn't the canonical spelling, and this one entry refuses the inbox
  // although command 7 is ready.
  fs::create_directory(inbox + "/007");
  EXPECT_FALSE(CheckHandoffInbox(inbox));
  fs::remove(inbox + "/007");
  // A proper id this time, but a plain file where a directory must be.
  WriteFile(inbox + "/8", "x");
  EXPECT_FALSE(CheckHandoffInbox(inbox));
  fs::remove(inbox + "/8");
  EXPECT_TRUE(CheckHandoffInbox(inbox));
}

// The archive comes from the control plane over HTTPS, as in the agent.
TEST_F(InboxTest, DownloadsThroughTheUpdateClient) {
  auto pki = testcerts::GenerateTestPki();
  ASSERT_TRUE(pki);
  auto files = testcerts::WriteTestPkiFiles(*pki);
  ASSERT_TRUE(files);
  fakecontrol::FakeControlPlane fake({files->server_cert_file, files->server_key_file, ""});
  ASSERT_TRUE(fake.ok());
  fake.PushAnswer(fakecontrol::Op::kArtifact, fakecontrol::Bytes(rel_.pkg.archive));
  auto client = control::NewUpdateClientWithConfig(fake.BaseURL(), "agent-1", "tok", files->ca_file, "",
                                                   std::chrono::seconds(5), std::chrono::seconds(20), 0);
  ASSERT_TRUE(client);
  // 7, 12 and the digest are the command, release and archive that the bundle names, so the
  // request and the staged release agree.
  const control::LeaseRef ref{7, "child", 2, "lease-1", 1, 12, rel_.d().archive.sha256};
  auto w = Writer();
  // Binds the client's longer call to the one-argument form that Stage expects. The references it
  // captures only need to last until Stage returns, as the download runs inside it.
  auto staged = w->Stage(ctx_, 7, rel_.bundle, [&](control::ByteWriter& out) {
    return (*client)->DownloadArtifact(ctx_, ref, rel_.d(), out);
  });
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(ReadAll(File(kArtifactFile)), rel_.pkg.archive);
}

}  // namespace inbox_test
}  // namespace
}  // namespace agentx::update
