/*
 * Checks the activation store and the readiness marker against real files under a temporary root,
 * then the rules for a release reference. The write tests call the store, look at the files it
 * left, and reopen it so that the scan has to rebuild the same tables. The scan test damages a
 * good image behind the store's back and compares the next open with an exact message and with
 * what remains on disk. Interrupted writes come from a file system that fails one chosen call. No
 * test shares a root with another, but inside a test the order of calls matters, because each
 * accepted record decides what may follow.
 */
#include "agentx/bootstrap/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "agentx/bootstrap/errors.h"
#include "agentx/bootstrap/ready_marker.h"
#include "agentx/bootstrap/test_fixtures.h"
#include "agentx/durable/state_file.h"
#include "agentx/release/canonical_json.h"

namespace agentx::bootstrap {
namespace {
namespace store_test {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kService = "svc-1";
// The numbers are padded to 20 digits, enough for the largest uint64_t, so sorting the names as
// text also sorts them by number. The tests spell the names out instead of formatting them, so a
// change of the on-disk layout fails here.
const std::string kGen1 = "00000000000000000001.manifest.json";
const std::string kGen2 = "00000000000000000002.manifest.json";
const std::string kGen3 = "00000000000000000003.manifest.json";
const std::string kSeq1 = "00000000000000000001.transition.json";
const std::string kSeq2 = "00000000000000000002.transition.json";
const std::string kSeq3 = "00000000000000000003.transition.json";
const std::string kSeq4 = "00000000000000000004.transition.json";

// EXPECT is used because ASSERT returns without a value and so only compiles in a void function. A
// failed open is therefore recorded and null comes back; the message is evaluated only in that
// case.
std::shared_ptr<Store> MustOpen(const TempRoot& t) {
  auto s = OpenStore(t.root(), kService);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

// Writes around the store, which is how damage and crash leftovers get planted. Missing parent
// directories are created, so a case can name a file in a command directory that does not exist
// yet. A failed ASSERT leaves only this helper, not the calling test.
void Put(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes));
}

TEST(OpenStore, CreatesItsDirectoriesAndRefusesBadArguments) {
  TempRoot t;
  auto s = MustOpen(t);
  // The empty name stands for bootstrap-state itself. A fresh open must already have made all four
  // directories, private to the owner, before any record is written.
  for (const char* d : {"", "activation", "commands", "handoff-locks"}) {
    EXPECT_EQ(ModeOf(t.state(d)), 0700u) << d;
  }
  // An empty store is a valid state: the missing manifest is reported as "does not exist", which
  // callers can tell apart from corruption.
  EXPECT_TRUE(durable::IsNotExist(s->CurrentManifest().error()));
  EXPECT_TRUE(s->PendingCommands().empty());
  EXPECT_EQ(s->InstanceRoot(), t.root());

  // Each row has one bad argument beside a good one: a relative root with a valid service, then a
  // valid root with an id of 129 characters, an id with a slash and an empty id. One message
  // covers them all.
  for (auto [root, service] : std::initializer_list<std::pair<std::string, std::string>>{
           {"relative/root", kService}, {t.root(), std::string(129, 'a')}, {t.root(), "a/b"}, {t.root(), ""}}) {
    auto bad = OpenStore(root, service);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid bootstrap store root or service");
  }
  // The root is cleaned.
  auto again = OpenStore(t.root() + "//./", kService);
  // The first store is still open on this root, so the open also shows that a second one is not
  // locked out.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->InstanceRoot(), t.root());

  TempRoot other;
  fs::create_directories(other.base() + "/real");
  // The link can be created only because nothing exists at root() until a store makes it. Its
  // target is a proper directory, so the refusal is about the link: following it would put the
  // state somewhere other than the named root.
  ASSERT_EQ(::symlink((other.base() + "/real").c_str(), other.root().c_str()), 0);
  EXPECT_EQ(OpenStore(other.root(), kService).error().Message(), "unsafe bootstrap instance root");
}

TEST(Store, ManifestChainIsEnforcedAndStoredCanonically) {
  TempRoot t;
  auto s = MustOpen(t);
  const ReleaseRef r1 = Release(1), r2 = Release(2), r3 = Release(3);

  // With nothing stored, the chain can start only at generation 1 and without a previous release.
  // The first call breaks the first condition, the second call the other.
  EXPECT_TRUE(s->SaveManifest(Manifest(kService, 2, r2, r1)).error().Is(ErrBootstrapStateConflict));
  EXPECT_TRUE(s->SaveManifest(Manifest(kService, 1, r1, r2)).error().Is(ErrBootstrapStateConflict));
  ASSERT_TRUE(s->SaveManifest(Manifest(kService, 1, r1, std::nullopt)));
  // Repeating an identical save succeeds, so a caller that does not know whether its save got
  // through can simply try again. The same generation with other content is a conflict, and the
  // stored bytes must survive the attempt.
  ASSERT_TRUE(s->SaveManifest(Manifest(kService, 1, r1, std::nullopt))) << "same record twice";
  auto changed = Manifest(kService, 1, r2, std::nullopt);
  const std::string before = ReadAll(t.state("activation/" + kGen1));
  EXPECT_TRUE(s->SaveManifest(changed).error().Is(ErrBootstrapStateConflict));
  EXPECT_EQ(ReadAll(t.state("activation/" + kGen1)), before);
  ASSERT_TRUE(s->SaveManifest(Manifest(kService, 2, r2, r1)));
  // Generation 2 made r2 active, so generation 3 has to name r2 as its previous release; r1 skips
  // a link of the chain.
  EXPECT_TRUE(s->SaveManifest(Manifest(kService, 3, r3, r1)).error().Is(ErrBootstrapStateConflict));
  EXPECT_EQ(s->SaveManifest(Manifest("other", 3, r3, r2)).error().Message(), "invalid activation manifest");
  // Apart from the version, this is the correct next manifest, so only the check of the previous
  // release can refuse it. The leading zero in "01.0.0" makes the version invalid.
  auto bad_prev = Manifest(kService, 3, r3, r2);
  bad_prev.previous->version = "01.0.0";
  EXPECT_EQ(s->SaveManifest(bad_prev).error().Message(), "invalid previous release");

  // The refused saves for generation 3 must not have moved the current manifest.
  EXPECT_EQ(s->CurrentManifest()->generation, 2u);
  EXPECT_EQ(ModeOf(t.state("activation/" + kGen2)), 0600u);
  const std::string bytes = ReadAll(t.state("activation/" + kGen2));
  // Canonical text is unchanged by canonicalizing it again. The scan insists on this form, so a
  // store that wrote anything else could not reopen its own files.
  EXPECT_EQ(*release::Canonicalize(bytes), bytes);
  EXPECT_NE(bytes.find(R"("generation":2,)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("updated_at":"2027-01-15T08:00:02Z")"), std::string::npos) << bytes;
  // Two entries for two accepted generations: neither the refused saves nor the finished ones left
  // a file such as a ".part" behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.state("activation")), fs::directory_iterator()), 2);

  // A reopened store sees the same chain.
  auto again = MustOpen(t);
  // This store has only the files to go by, so equality shows that every manifest field compared
  // by Same survives the round trip.
  EXPECT_TRUE(again->CurrentManifest()->Same(*s->CurrentManifest()));
}

TEST(Store, IntentsAndTransitions) {
  TempRoot t;
  auto s = MustOpen(t);
  const ReleaseRef r1 = Release(1), r2 = Release(2);
  ASSERT_TRUE(s->SaveManifest(Manifest(kService, 1, r1, std::nullopt)));
  const ActivationIntent intent = Intent(kService, 7, r1, r2, 1);

  // A transition is checked against its command's intent, so the intent has to be stored first.
  EXPECT_TRUE(s->AppendTransition(Transition(intent, kPhaseIntentWritten)).error().Is(ErrBootstrapStateConflict))
      << "no intent yet";
  // An activation must change the release. This is refused as a bad argument rather than a
  // conflict, since it is wrong whatever the store holds.
  auto same_releases = intent;
  same_releases.to = r1;
  EXPECT_EQ(s->WriteIntent(same_releases).error().Message(), "invalid activation intent");
  ASSERT_TRUE(s->WriteIntent(intent));
  ASSERT_TRUE(s->WriteIntent(intent));
  // Only the creation time differs, and that is enough for a conflict: a repeated intent must
  // match in full, not just in its command id.
  auto later = intent;
  later.created_at = At(1'800'000'101);
  EXPECT_TRUE(s->WriteIntent(later).error().Is(ErrBootstrapStateConflict));
  // A command is pending as soon as its intent is stored, even with no transition. That lets a
  // restarted supervisor find work that stopped right after the intent.
  EXPECT_EQ(s->PendingCommands(), std::vector<int64_t>{7});
  EXPECT_TRUE(durable::IsNotExist(s->LatestTransition(7).error()));

  auto first = Transition(intent, kPhaseIntentWritten);
  // The caller's sequence is ignored. The store numbers transitions itself, so 42 becomes 1 in the
  // returned record and in the file name, which keeps the numbering free of gaps.
  first.sequence = 42;
  auto stored = s->AppendTransition(first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sequence, 1u);
  EXPECT_TRUE(fs::exists(t.state("commands/7/" + kSeq1)));

  auto foreign_fence = Transition(intent, kPhaseCandidateStaged);
  // The fence id must equal the one in the intent, so a transition carrying another fence cannot
  // enter this command's history.
  foreign_fence.fence_id = "other-fence";
  EXPECT_TRUE(s->AppendTransition(foreign_fence).error().Is(ErrBootstrapStateConflict));
  EXPECT_EQ(s->AppendTransition(Transition(intent, "done")).error().Message(), "invalid activation transition");

  // Phases may be skipped: this one directly follows intent_written and takes sequence 2.
  ASSERT_TRUE(s->AppendTransition(Transition(intent, kPhaseReconcileRequired)));
  EXPECT_EQ(s->PendingCommands(), std::vector<int64_t>{7}) << "reconcile_required is not terminal";
  auto with_child = Transition(intent, kPhaseCommitted);
  with_child.pid = 321;
  with_child.process_generation = 2;
  with_child.child_digest = r2.child_digest;
  ASSERT_TRUE(s->AppendTransition(with_child));
  // Nothing may follow a terminal phase, and committed is one. The same phase also takes the
  // command off the pending list.
  EXPECT_TRUE(s->AppendTransition(Transition(intent, kPhaseBlocked)).error().Is(ErrBootstrapStateConflict));
  EXPECT_TRUE(s->PendingCommands().empty());
  // The accepted transitions are intent_written, reconcile_required and committed. The refused
  // ones in between used up no sequence number, which is why the child's pid is looked for in file
  // 3 below.
  EXPECT_EQ(s->Transitions(7)->size(), 3u);

  const std::string bytes = ReadAll(t.state("commands/7/" + kSeq1));
  EXPECT_EQ(bytes.find("\"pid\""), std::string::npos) << "no process: left out";
  EXPECT_NE(ReadAll(t.state("commands/7/" + kSeq3)).find(R"("pid":321)"), std::string::npos);

  auto again = MustOpen(t);
  EXPECT_EQ(again->LatestTransition(7)->phase, kPhaseCommitted);
  EXPECT_EQ(again->LatestTransition(7)->pid, 321);
  EXPECT_TRUE(again->Intent(7)->Same(intent));
}

// A good store image: generations 1 and 2, command 7 with its intent and two
// transitions.
void GoodImage(const TempRoot& t) {
  // The store is released on return, so the caller's damage meets files only and the next open
  // starts without any tables.
  auto s = MustOpen(t);
  const ReleaseRef r1 = Release(1), r2 = Release(2);
  ASSERT_TRUE(s->SaveManifest(Manifest(kService, 1, r1, std::nullopt)));
  ASSERT_TRUE(s->SaveManifest(Manifest(kService, 2, r2, r1)));
  // The intent fits the manifests above: it starts from r2, the active release of generation 2.
  // Both transitions are non-terminal, so command 7 stays pending.
  const auto intent = Intent(kService, 7, r2, Release(3), 2);
  ASSERT_TRUE(s->WriteIntent(intent));
  ASSERT_TRUE(s->AppendTransition(Transition(intent, kPhaseIntentWritten)));
  ASSERT_TRUE(s->AppendTransition(Transition(intent, kPhaseCandidateStaged)));
}

// Replaces the first match only. If the text is absent, find returns npos and replace throws
// std::out_of_range, so a case whose pattern no longer fits the fixtures stops the test instead of
// quietly writing undamaged bytes.
std::string Rewrite(const std::string& bytes, const std::string& from, const std::string& to) {
  std::string out = bytes;
  out.replace(out.find(from), from.size(), to);
  return out;
}

TEST(OpenStore, ScanVerdictsOnDiskImages) {
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> damage;
    const char* want;                    // nullptr: opens
    std::vector<std::string> gone = {};  // removed by the open (state-relative)
    std::vector<std::string> kept = {};  // must still be there afterwards
  };
  auto a = [](const TempRoot& t, const std::string& n) { return t.state("activation/" + n); };
  auto c = [](const TempRoot& t, const std::string& n) { return t.state("commands/" + n); };
  const std::vector<Case> cases = {
      {"good", [](const TempRoot&) {}, nullptr},
      {"generation in the name differs",
       [&](const TempRoot& t) {
         // The name still says 2 while the content says 3. The text stays canonical, so the
         // mismatch itself is what gets reported.
         Put(a(t, kGen2), Rewrite(ReadAll(a(t, kGen2)), "\"generation\":2", "\"generation\":3"));
       },
       "bootstrap state corrupt: invalid manifest"},
      {"generation gap",
       [&](const TempRoot& t) {
         // Generation 2 is the source of the copy, so it can be removed only afterwards. The
         // copy's name and content agree on 3, leaving 1 and 3 with a hole as the fault.
         Put(a(t, kGen3), Rewrite(ReadAll(a(t, kGen2)), "\"generation\":2", "\"generation\":3"));
         fs::remove(a(t, kGen2));
       },
       "bootstrap state corrupt: manifest generation gap"},
      {"stray text file", [&](const TempRoot& t) { Put(a(t, "notes.txt"), "x"); },
       "bootstrap state corrupt: unexpected activation file"},
      {"directory in activation", [&](const TempRoot& t) { fs::create_directory(a(t, "sub")); },
       "bootstrap state corrupt: invalid activation entry"},
      {"trailing newline", [&](const TempRoot& t) { Put(a(t, kGen2), ReadAll(a(t, kGen2)) + "\n"); },
       "bootstrap state corrupt: state is not canonical"},
      {"empty manifest", [&](const TempRoot& t) { Put(a(t, kGen2), ""); },
       "bootstrap state corrupt: invalid state file"},
      {"oversized manifest", [&](const TempRoot& t) { Put(a(t, kGen2), std::string(131073, ' ')); },
       "bootstrap state corrupt: invalid state file"},
      {"unknown key",
       [&](const TempRoot& t) {
         // The key "a" sorts before "active", so the text remains canonical and the refusal has to
         // come from the strict decoder.
         Put(a(t, kGen2), Rewrite(ReadAll(a(t, kGen2)), "{\"active\"", "{\"a\":1,\"active\""));
       },
       "bootstrap state corrupt: json: unknown field \"a\""},
      {"offset instead of Z",
       [&](const TempRoot& t) { Put(a(t, kGen2), Rewrite(ReadAll(a(t, kGen2)), "08:00:02Z", "08:00:02+00:00")); },
       "bootstrap state corrupt: invalid manifest"},
      {"previous chain broken",
       [&](const TempRoot& t) {
         // The manifest is still valid by itself. It now names 1.1.1 as the previous version while
         // generation 1 has 1.1.0 active, which only the comparison of neighbours can reveal.
         Put(a(t, kGen2), Rewrite(ReadAll(a(t, kGen2)), "\"version\":\"1.1.0\"", "\"version\":\"1.1.1\""));
       },
       "bootstrap state corrupt: manifest previous chain mismatch"},
      {"command directory 007", [&](const TempRoot& t) { fs::create_directory(c(t, "007")); },
       "bootstrap state corrupt: invalid command directory"},
      {"command directory 0", [&](const TempRoot& t) { fs::create_directory(c(t, "0")); },
       "bootstrap state corrupt: invalid command directory"},
      {"file among commands", [&](const TempRoot& t) { Put(c(t, "8"), "x"); },
       "bootstrap state corrupt: invalid command entry"},
      {"sequence gap",
       [&](const TempRoot& t) {
         // The new file's name and content agree on 4, and files 1 and 2 are intact, so the
         // missing 3 is the only fault.
         Put(c(t, "7/" + kSeq4), Rewrite(ReadAll(c(t, "7/" + kSeq2)), "\"sequence\":2", "\"sequence\":4"));
       },
       "bootstrap state corrupt: transition sequence gap"},
      {"transition after terminal",
       [&](const TempRoot& t) {
         // The second Put reads what the first wrote: file 2 is committed by then, and its copy
         // becomes file 3 with phase blocked. In the opposite order Rewrite would find no
         // "committed" and throw.
         Put(c(t, "7/" + kSeq2), Rewrite(ReadAll(c(t, "7/" + kSeq2)), "candidate_staged", "committed"));
         Put(c(t, "7/" + kSeq3),
             Rewrite(Rewrite(ReadAll(c(t, "7/" + kSeq2)), "\"sequence\":2", "\"sequence\":3"), "committed", "blocked"));
       },
       "bootstrap state corrupt: transition follows terminal phase"},
      {"transition with an offset time",
       [&](const TempRoot& t) {
         // Both spellings name the same instant, yet only the Z form is accepted. A transition
         // reports this as a binding mismatch, whereas a manifest with an offset is an invalid
         // manifest.
         Put(c(t, "7/" + kSeq2), Rewrite(ReadAll(c(t, "7/" + kSeq2)), "08:03:20Z", "08:03:20+00:00"));
       },
       "bootstrap state corrupt: transition binding mismatch"},
      {"transition of another command",
       [&](const TempRoot& t) {
         // The content must agree with the directory it lies in: a record for command 8 is not
         // accepted under commands/7.
         Put(c(t, "7/" + kSeq2), Rewrite(ReadAll(c(t, "7/" + kSeq2)), "\"command_id\":7", "\"command_id\":8"));
       },
       "bootstrap state corrupt: invalid transition"},
      {"intent broken", [&](const TempRoot& t) { Put(c(t, "7/intent.json"), "{}"); },
       "bootstrap state corrupt: invalid intent"},
      {"transitions without intent", [&](const TempRoot& t) { fs::remove(c(t, "7/intent.json")); },
       "bootstrap state corrupt: missing intent"},
      {"stray file in a command", [&](const TempRoot& t) { Put(c(t, "7/notes"), "x"); },
       "bootstrap state corrupt: unexpected command file"},
      {"stray file in bootstrap-state is ignored", [&](const TempRoot& t) { Put(t.state("notes"), "x"); }, nullptr},

      // Crash leftovers that are provably harmless go.
      {"manifest part beside identical record",
       [&](const TempRoot& t) { Put(a(t, kGen2 + ".part"), ReadAll(a(t, kGen2))); },
       nullptr,
       {"activation/" + kGen2 + ".part"},
       {"activation/" + kGen2}},
      {"manifest part of the next generation",
       [&](const TempRoot& t) { Put(a(t, kGen3 + ".part"), "{\"sch"); },
       nullptr,
       {"activation/" + kGen3 + ".part"}},
      {"empty command directory", [&](const TempRoot& t) { fs::create_directory(c(t, "9")); }, nullptr, {"commands/9"}},
      {"intent part alone", [&](const TempRoot& t) { Put(c(t, "9/intent.json.part"), "{"); }, nullptr, {"commands/9"}},
      {"transition part beside identical record",
       [&](const TempRoot& t) { Put(c(t, "7/" + kSeq2 + ".part"), ReadAll(c(t, "7/" + kSeq2))); },
       nullptr,
       {"commands/7/" + kSeq2 + ".part"},
       {"commands/7/" + kSeq2}},
      {"next transition part",
       [&](const TempRoot& t) { Put(c(t, "7/" + kSeq3 + ".part"), ""); },
       nullptr,
       {"commands/7/" + kSeq3 + ".part"}},
      {"receipt part",
       [&](const TempRoot& t) { Put(t.state("handoff-locks/7/prepared.json.part"), "{"); },
       nullptr,
       {"handoff-locks/7/prepared.json.part"}},

      // Anything else stays corrupt and untouched.
      {"manifest part out of order",
       [&](const TempRoot& t) { Put(a(t, "00000000000000000005.manifest.json.part"), "x"); },
       "bootstrap state corrupt: unexpected activation file",
       {},
       {"activation/00000000000000000005.manifest.json.part"}},
      {"manifest part differs from its record",
       [&](const TempRoot& t) { Put(a(t, kGen2 + ".part"), ReadAll(a(t, kGen1))); },
       "bootstrap state corrupt: unexpected activation file",
       {},
       {"activation/" + kGen2 + ".part"}},
      {"transition part skipping one",
       [&](const TempRoot& t) { Put(c(t, "7/" + kSeq4 + ".part"), "x"); },
       "bootstrap state corrupt: unexpected command file",
       {},
       {"commands/7/" + kSeq4 + ".part"}},
      {"part that is a link",
       [&](const TempRoot& t) { fs::create_symlink(c(t, "7/" + kSeq1), c(t, "7/" + kSeq3 + ".part")); },
       "bootstrap state corrupt: invalid command file",
       {},
       {"commands/7/" + kSeq3 + ".part"}},
      {"intent part beside transitions without intent",
       [&](const TempRoot& t) {
         // The copy has to be made before the intent is removed. Although the part holds a
         // complete intent, it is neither promoted nor deleted: transitions exist only after a
         // stored intent, so this cannot be an interrupted WriteIntent.
         Put(c(t, "7/intent.json.part"), ReadAll(c(t, "7/intent.json")));
         fs::remove(c(t, "7/intent.json"));
       },
       "bootstrap state corrupt: missing intent",
       {},
       {"commands/7/intent.json.part"}},
      {"transition part after a terminal phase",
       [&](const TempRoot& t) {
         // Part 3 would count as the next record and be removed if sequence 2 were not terminal.
         // After rolled_back no next record can exist, so the part has no harmless explanation.
         Put(c(t, "7/" + kSeq2), Rewrite(ReadAll(c(t, "7/" + kSeq2)), "candidate_staged", "rolled_back"));
         Put(c(t, "7/" + kSeq3 + ".part"), "x");
       },
       "bootstrap state corrupt: unexpected command file",
       {},
       {"commands/7/" + kSeq3 + ".part"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case gets a fresh root and image, so damage and removals cannot carry over. A failed
    // ASSERT below still ends the whole test, leaving the later cases unrun.
    TempRoot t;
    GoodImage(t);
    tc.damage(t);
    auto s = OpenStore(t.root(), kService);
    if (tc.want == nullptr) {
      ASSERT_TRUE(s) << s.error().Message();
      // An open that cleaned something up must still show the full history: generation 2 is
      // current and command 7 is pending.
      EXPECT_EQ((*s)->CurrentManifest()->generation, 2u);
      EXPECT_EQ((*s)->PendingCommands(), std::vector<int64_t>{7});
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), tc.want);
      EXPECT_TRUE(s.error().Is(ErrBootstrapStateCorrupt));
    }
    // symlink_status looks at the entry itself. With a status that follows links, the case with a
    // linked part would test the link's target instead of the part.
    for (const std::string& g : tc.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(t.state(g)))) << g;
    for (const std::string& k : tc.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(t.state(k)))) << k;
  }
}

TEST(OpenStore, AnotherServiceIdIsCorrupt) {
  TempRoot t;
  GoodImage(t);
  // The records carry the service id, so files written for svc-1 cannot be loaded as the history
  // of svc-2. The manifests are where it shows first.
  EXPECT_EQ(OpenStore(t.root(), "svc-2").error().Message(), "bootstrap state corrupt: invalid manifest");
}

// A crash inside a write leaves the images the scan cleans; a store opened
// afterwards goes on where the crashed one stopped.
TEST(Store, ResumesAfterInterruptedWrites) {
  TempRoot t;
  GoodImage(t);
  const auto intent = Intent(kService, 7, Release(2), Release(3), 2);
  {
    // The link happened, the part removal did not (a crash between them).
    base::FaultyFileSystem faulty;
    // The store keeps a reference to the file system, so it is declared before the store and
    // destroyed after it.
    faulty.fail_unlink = EIO;
    auto s = OpenStore(t.root(), kService, &faulty);
    ASSERT_TRUE(s);
    // The append reports failure although record 3 already has its final name. An error here
    // therefore does not prove that the transition is missing from disk; reopening the store
    // settles it.
    EXPECT_FALSE((*s)->AppendTransition(Transition(intent, kPhaseProbationReady)));
    EXPECT_TRUE(fs::exists(t.state("commands/7/" + kSeq3 + ".part")));
  }
  {
    // The part was written and synced, the link never came.
    base::FaultyFileSystem faulty;
    faulty.fail_link = EIO;
    auto s = OpenStore(t.root(), kService, &faulty);
    ASSERT_TRUE(s) << s.error().Message();
    // The part held the same bytes as record 3, so this open removed it and kept the record. The
    // append that had reported failure now counts as the latest transition.
    EXPECT_FALSE(fs::exists(t.state("commands/7/" + kSeq3 + ".part")));
    EXPECT_EQ((*s)->LatestTransition(7)->phase, kPhaseProbationReady);
  }
  // Records 1 to 3 are stored, so a part for 4 belongs to the next write and may be dropped even
  // though its text is cut off. If it stayed, the exclusive create of the same part would make the
  // append below fail.
  Put(t.state("commands/7/" + kSeq4 + ".part"), "{\"half");
  auto s = MustOpen(t);
  ASSERT_TRUE(s);
  auto next = s->AppendTransition(Transition(intent, kPhaseActivated));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->sequence, 4u);
}

TEST(RuntimeReadyMarker, WriteRemoveAndLeftovers) {
  TempRoot t;
  RuntimeReadyMarker m;
  m.schema = std::string(kRuntimeReadySchema);
  m.service_id = kService;
  m.active = Release(1);
  m.credential_generation = 3;
  m.process_id = 1234;
  m.ready_at = At(1'800'000'000);

  auto zero_pid = m;
  // Only the process id is changed, so it alone causes the refusal. The next call has a good
  // marker and a relative root, and gets the same message.
  zero_pid.process_id = 0;
  EXPECT_EQ(WriteRuntimeReadyMarker(t.root(), zero_pid).error().Message(), "invalid bootstrap runtime ready marker");
  EXPECT_EQ(WriteRuntimeReadyMarker("rel", m).error().Message(), "invalid bootstrap runtime ready marker");
  ASSERT_TRUE(WriteRuntimeReadyMarker(t.root(), m));
  EXPECT_EQ(ModeOf(t.state("runtime-ready.json")), 0600u);
  auto read = ReadRuntimeReadyMarker(t.root());
  ASSERT_TRUE(read);
  EXPECT_TRUE(ValidateRuntimeReadyMarker(kService, *read));
  // Reading a marker does not tie it to a service. That takes this separate check, which refuses a
  // marker written for another service id.
  EXPECT_EQ(ValidateRuntimeReadyMarker("svc-2", *read).error().Message(),
            "invalid bootstrap runtime ready marker binding");
  auto later = m;
  // The marker too is written once: one second of difference is a conflict. Replacing it means
  // removing the old one first, as the rest of the test does.
  later.ready_at = At(1'800'000'001);
  EXPECT_TRUE(WriteRuntimeReadyMarker(t.root(), later).error().Is(ErrBootstrapStateConflict));

  ASSERT_TRUE(RemoveRuntimeReadyMarker(t.root()));
  EXPECT_FALSE(fs::exists(t.state("runtime-ready.json")));
  ASSERT_TRUE(RemoveRuntimeReadyMarker(t.root())) << "absent is fine";

  // A crash in the middle of a write left the part file: without its
  // removal every later start would fail to write the marker.
  Put(t.state("runtime-ready.json.part"), "{\"sch");
  ASSERT_TRUE(RemoveRuntimeReadyMarker(t.root()));
  EXPECT_FALSE(fs::exists(t.state("runtime-ready.json.part")));
  // This is the marker that was refused above. It is accepted now because both the old file and
  // the leftover part are gone.
  ASSERT_TRUE(WriteRuntimeReadyMarker(t.root(), later));

  ASSERT_TRUE(RemoveRuntimeReadyMarker(t.root()));
  // The marker had to go first, since a directory cannot be created where a file exists. Removal
  // refuses an entry that is not a plain marker file instead of deleting it.
  fs::create_directory(t.state("runtime-ready.json"));
  EXPECT_EQ(RemoveRuntimeReadyMarker(t.root()).error().Message(), "unsafe bootstrap runtime ready marker");
  EXPECT_EQ(RemoveRuntimeReadyMarker("rel").error().Message(), "invalid bootstrap runtime ready root");
}

TEST(Records, ReleaseRefRules) {
  struct Case {
    const char* name;
    // Each edit touches one field of a reference that passes unedited, as the first row shows, so
    // a refusal points to that field.
    std::function<void(ReleaseRef&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](ReleaseRef&) {}, nullptr},
      {"id 0", [](ReleaseRef& r) { r.release_id = 0; }, "invalid release metadata"},
      {"leading zero", [](ReleaseRef& r) { r.version = "1.02.3"; }, "invalid release metadata"},
      {"channel", [](ReleaseRef& r) { r.channel = "a b"; }, "invalid release metadata"},
      {"windows is a platform", [](ReleaseRef& r) { r.os = "windows"; }, nullptr},
      {"darwin", [](ReleaseRef& r) { r.os = "darwin"; }, "invalid release metadata"},
      {"arm64", [](ReleaseRef& r) { r.arch = "arm64"; }, "invalid release metadata"},
      {"read range", [](ReleaseRef& r) { r.state_read_min = 2; }, "invalid release metadata"},
      {"upper-case digest", [](ReleaseRef& r) { r.child_digest = std::string(64, 'A'); }, "invalid release digest"},
      {"short key id", [](ReleaseRef& r) { r.signing_key_id.pop_back(); }, "invalid release digest"},
  };
  for (const Case& c : cases) {
    ReleaseRef r = Release(4);
    c.edit(r);
    auto st = ValidateReleaseRef(r);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      // An unexpected success turns into an empty string, which matches no expected message, and
      // error() is not read on a good status.
      EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
    }
  }
  // Known phases rank from 1, which leaves 0 to mean that the name is no phase at all.
  EXPECT_EQ(PhaseRank("intent_written"), 1);
  EXPECT_EQ(PhaseRank("blocked"), 11);
  EXPECT_EQ(PhaseRank("done"), 0);
  // This is what keeps a command waiting for reconciliation on the pending list.
  EXPECT_FALSE(IsTerminalPhase(kPhaseReconcileRequired));
}

}  // namespace store_test
}  // namespace
}  // namespace agentx::bootstrap
