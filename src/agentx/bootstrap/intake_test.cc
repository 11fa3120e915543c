/*
 * Runs the resolver and the stager against real files under a temporary root. Each test starts
 * from a complete, correctly signed set for one command, built in SetUp but written by the test
 * itself, so it can be altered before or after it reaches the disk. The tests compare exact error
 * messages, which pins the order of the checks in ResolvePlan as well as their outcome. The
 * staging test works through one version directory step by step, so its later checks depend on the
 * damage done by the earlier ones.
 */
#include "agentx/bootstrap/intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agentx/bootstrap/handoff_set_test_util.h"
#include "agentx/durable/state_file.h"

namespace agentx::bootstrap {
namespace {
namespace intake_test {

namespace fs = std::filesystem;
using namespace testing;

constexpr int64_t kCommand = 12;
constexpr uint32_t kChildUID = 4242;

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_.root());
    from_ = BuildRelease(1, "1.1.0");
    // A child of 5009 bytes: 5000 fillers and the 9 letters of "candidate". The untrusted key case
    // below builds the same content again, so that its release differs in the signing key.
    to_ = BuildRelease(2, "1.2.0", std::string(5000, 'x') + "candidate");
    plan_ = PlanFor("svc-1", kCommand, from_.ref, to_.ref, "fence-1", base::Now());
  }
  std::string Dir() const { return t_.root() + "/handoff-inbox/" + std::to_string(kCommand); }
  // Gives null after recording the failure, so each test asserts the pointer before using it.
  std::unique_ptr<FilePlanResolver> Resolver() {
    auto r = NewFilePlanResolver(t_.root(), TestPolicy());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

 public:
  TempRoot t_;
  TestRelease from_, to_;
  update::HandoffPlan plan_;
  base::Context ctx_;
};

TEST_F(IntakeTest, ACompleteSetResolvesAndTheInboxIsLeftAlone) {
  WriteSet(t_.root(), kCommand, FilesFor(to_, plan_));
  auto r = Resolver();
  ASSERT_NE(r, nullptr);
  // The set was written before the resolver existed, so this looks at the mode of an inbox that
  // was already there.
  EXPECT_EQ(ModeOf(t_.root() + "/handoff-inbox"), 0700u);
  auto vp = r->ResolvePlan(ctx_, kCommand);
  ASSERT_TRUE(vp) << vp.error().Message();
  EXPECT_EQ(vp->plan, plan_);
  EXPECT_EQ(vp->artifact.files().size(), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 5);
  // Resolving again gives the same plan.
  EXPECT_EQ(r->ResolvePlan(ctx_, kCommand)->plan, plan_);
}

// Each case spoils one thing in a fresh set and names the error of the first check that notices.
// Several edits also upset later checks, so moving a check in ResolvePlan can change the expected
// text.
TEST_F(IntakeTest, TamperedSetsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(IntakeTest&, SetFiles&)> edit_files;  // before writing
    std::function<void(const std::string& dir)> edit_dir;    // after writing
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a sixth file", nullptr, [](const std::string& d) { (void)base::WriteFileAtomic(d + "/extra", "x"); },
       "handoff must contain exactly five files"},
      {"only four", nullptr, [](const std::string& d) { fs::remove(d + "/release-descriptor.sig"); },
       "handoff must contain exactly five files"},
      {"marker is a link", nullptr,
       [](const std::string& d) {
         // The real marker moves up into the inbox itself, so the command directory still holds
         // five entries and the link check is reached, not the count.
         fs::rename(d + "/handoff.ready", d + "/../marker-elsewhere");
         fs::create_symlink(d + "/../marker-elsewhere", d + "/handoff.ready");
       },
       "unexpected or unsafe handoff entry"},
      {"a name replaced", nullptr,
       [](const std::string& d) { fs::rename(d + "/handoff-plan.json", d + "/handoff-plan.txt"); },
       "unexpected or unsafe handoff entry"},
      {"signature with a newline", [](IntakeTest&, SetFiles& f) { f.signature += "\n"; }, nullptr,
       "invalid descriptor signature file"},
      {"empty plan", [](IntakeTest&, SetFiles& f) { f.plan.clear(); }, nullptr, "invalid bounded handoff file"},
      {"plan with white space", [](IntakeTest&, SetFiles& f) { f.plan.insert(1, " "); }, nullptr,
       "invalid canonical handoff plan"},
      {"plan of another command",
       [](IntakeTest& t, SetFiles& f) {
         // The marker no longer matches this plan either, but the plan's command number is checked
         // before the marker is read.
         auto p = t.plan_;
         p.command_id = 13;
         f.plan = *update::CanonicalPlan(p);
       },
       nullptr, "invalid canonical handoff plan"},
      {"marker over other plan bytes",
       [](IntakeTest& t, SetFiles& f) {
         // Sixty-four zeros have the length of a real digest, so the marker stays well formed and
         // fails only when compared with the plan.
         f = FilesFor(t.to_, t.plan_, [](update::ReadyMarker& m) { m.plan_sha256 = std::string(64, '0'); });
       },
       nullptr, "handoff ready marker binding mismatch"},
      {"marker not canonical", [](IntakeTest&, SetFiles& f) { f.marker += " "; }, nullptr, "JSON is not canonical"},
      {"target channel differs",
       [](IntakeTest& t, SetFiles& f) {
         auto p = t.plan_;
         p.to.channel = "pilot";
         // Building the files from the edited plan gives a marker with the right plan hash, so the
         // set gets past the marker and fails against the descriptor.
         f = FilesFor(t.to_, p);
       },
       nullptr, "descriptor and plan binding mismatch"},
      {"archive one byte short", [](IntakeTest&, SetFiles& f) { f.archive.pop_back(); }, nullptr,
       "invalid handoff artifact"},
      {"descriptor signed by no trusted key",
       [](IntakeTest& t, SetFiles& f) {
         auto other = BuildRelease(2, "1.2.0", std::string(5000, 'x') + "candidate",
                                   [](releasekit::PackageSpec& s) { s.key = release::test_keys::Old(); });
         // Only the descriptor and its signature are exchanged. The signature is checked first, so
         // the plan and marker left over from the other release play no part.
         f.descriptor = other.package.descriptor;
         f.signature = other.package.descriptor_sig;
         (void)t;
       },
       nullptr, "unknown release key"},
      // The child account swaps in a FIFO: refused at once, never waited on.
      {"archive is a FIFO", nullptr,
       [](const std::string& d) {
         // A FIFO is neither a directory nor a link and passes the listing; the type check on the
         // opened archive refuses it.
         fs::remove(d + "/artifact.archive");
         ::mkfifo((d + "/artifact.archive").c_str(), 0600);
       },
       "invalid handoff artifact"},
      {"plan is a FIFO", nullptr,
       [](const std::string& d) {
         fs::remove(d + "/handoff-plan.json");
         ::mkfifo((d + "/handoff-plan.json").c_str(), 0600);
       },
       "invalid bounded handoff file"},
  };
  auto r = Resolver();
  ASSERT_NE(r, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WriteSet leaves unknown names in place, so without this the extra file of the first case
    // would spoil the ones after it.
    fs::remove_all(Dir());
    fs::remove_all(t_.root() + "/handoff-inbox/marker-elsewhere");
    SetFiles f = FilesFor(to_, plan_);
    if (c.edit_files) c.edit_files(*this, f);
    WriteSet(t_.root(), kCommand, f);
    if (c.edit_dir) c.edit_dir(Dir());
    auto vp = r->ResolvePlan(ctx_, kCommand);
    // Stops at the first set that is accepted by mistake, because there would be no error to read
    // below.
    ASSERT_FALSE(vp);
    EXPECT_EQ(vp.error().Message(), c.want);
  }
  EXPECT_EQ(r->ResolvePlan(ctx_, 0).error().Message(), "invalid handoff command");
  // Command 99 has no directory, which must come back as "does not exist" and not as an unsafe
  // set.
  EXPECT_TRUE(durable::IsNotExist(r->ResolvePlan(ctx_, 99).error()));
  fs::remove_all(t_.root() + "/handoff-inbox/marker-elsewhere");
  EXPECT_EQ(NewFilePlanResolver("relative", TestPolicy()).error().Message(), "handoff instance root must be absolute");
}

TEST_F(IntakeTest, StagingExtractsOnceAndResolvesByDigest) {
  WriteSet(t_.root(), kCommand, FilesFor(to_, plan_));
  auto resolver = Resolver();
  ASSERT_NE(resolver, nullptr);
  auto resolved = resolver->ResolvePlan(ctx_, kCommand);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  // A copy that outlives the resolver's result; the last part of the test derives an altered plan
  // from it.
  auto vp = *resolved;
  auto stager = NewFileVersionStager(t_.root(), kChildUID);
  ASSERT_TRUE(stager) << stager.error().Message();
  auto c = (*stager)->Stage(ctx_, vp);
  ASSERT_TRUE(c) << c.error().Message();
  const std::string dir = t_.root() + "/versions/" + to_.ref.target_digest;
  EXPECT_EQ(c->child_path, dir + "/payload/kvel-agent");
  EXPECT_EQ(c->child_digest, to_.ref.child_digest);
  EXPECT_EQ(c->release, to_.ref);
  EXPECT_EQ(ReadAll(c->child_path), to_.child);
  EXPECT_EQ(ModeOf(t_.root() + "/versions"), 0700u);

  // Once staged, nothing is extracted again: a marker file inside survives.
  (void)base::WriteFileAtomic(dir + "/marker", "x");
  ASSERT_TRUE((*stager)->Stage(ctx_, vp));
  EXPECT_TRUE(fs::exists(dir + "/marker"));
  ASSERT_TRUE((*stager)->Resolve(ctx_, to_.ref));

  auto windows = to_.ref;
  windows.os = "windows";
  // The version is on disk at this point, so the refusal comes from the reference alone.
  EXPECT_EQ((*stager)->Resolve(ctx_, windows).error().Message(), "invalid version resolution");
  // The old release was never staged, so its digest has no directory.
  EXPECT_TRUE(durable::IsNotExist((*stager)->Resolve(ctx_, from_.ref).error()));

  (void)base::WriteFileAtomic(c->child_path, "tampered");
  // Eight bytes of a regular file pass the type and size checks, so only the hash can catch this.
  EXPECT_EQ((*stager)->Resolve(ctx_, to_.ref).error().Message(), "version child digest mismatch");
  (void)base::WriteFileAtomic(c->child_path, "");
  // An empty file is refused by size before it is opened, hence the different message.
  EXPECT_EQ((*stager)->Resolve(ctx_, to_.ref).error().Message(), "invalid version child");
  fs::remove(c->child_path);
  // The version directory still exists, so Stage skips the extraction and Resolve reports the
  // missing program.
  EXPECT_TRUE(durable::IsNotExist((*stager)->Stage(ctx_, vp).error())) << "an existing version is never repaired";

  auto bad = vp;
  bad.plan.to.child_digest = std::string(64, '0');
  // Both copies of the digest change together, so that the plan agrees with itself and differs
  // from the artifact it is paired with.
  bad.plan.child_digest = bad.plan.to.child_digest;
  EXPECT_EQ((*stager)->Stage(ctx_, bad).error().Message(), "invalid verified plan for staging");
  EXPECT_EQ(NewFileVersionStager(t_.root(), 0).error().Message(), "version stager child UID must be positive");
  EXPECT_EQ(NewFileVersionStager("rel", 5).error().Message(), "version instance root must be absolute");
}

}  // namespace intake_test
}  // namespace
}  // namespace agentx::bootstrap
