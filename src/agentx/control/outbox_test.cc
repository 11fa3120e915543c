/*
 * Exercises the on-disk outbox of control mutations through its public calls and through the files
 * it leaves behind. A mutation is enqueued as a request file named by a sequence number, under
 * claims/ for command id 0 and otherwise under a directory named after the command id; a receipt
 * file beside it takes it off the pending list. Most tests open an outbox on a fresh root, act on
 * it, then look at the directory or open it again, since opening checks the stored files.
 * File-system doubles passed in through the options make single publication steps fail.
 */
#include "agentx/control/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "agentx/control/errors.h"
#include "base/files.h"
#include "testing/certs/test_certs.h"

namespace agentx::control {
namespace {
namespace outbox_test {

namespace fs = std::filesystem;

const std::string kSeq1 = "00000000000000000001";

// File names carry the sequence as twenty digits, zero-padded, so Seq(2) is
// "00000000000000000002". Twenty digits hold the largest uint64_t, and name order equals number
// order.
std::string Seq(uint64_t n) { return fmt::format("{:020}", n); }

// Command id 0 marks a claim, which has no lease and no fence. Only the key varies, so two calls
// with different keys make two separate mutations. The payload has "limit" before "actor", so
// canonical sorting shows in the stored bytes.
Mutation Claim(std::string key = "claim-key-1") {
  return Mutation{0, "POST", "/commands/claim", "child", "", 0, "", std::move(key), R"({"limit":1,"actor":"child"})"};
}

// The payload is valid JSON but not canonical: its members are unsorted, 2.50 has a trailing zero
// and é is escaped. Stored, it becomes {"b":[1,2.5,"é"],"phase":"downloading"}. The path is built
// from the id, because the two must agree.
Mutation Phase(int64_t id = 12, std::string key = "phase:1:downloading") {
  return Mutation{id,        "POST",         "/commands/" + std::to_string(id) + "/progress",   "child", "lease-1", 1,
                  "fence-1", std::move(key), R"({"phase":"downloading","b":[1,2.50,"\u00e9"]})"};
}

// Gives each test its own temporary directory. The root is a path below it that SetUp does not
// create, so the first open has to make the whole tree.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testcerts::TempDir::Create("kvel-outbox");
    ASSERT_TRUE(d);
    tmp_ = std::make_unique<testcerts::TempDir>(std::move(*d));
    root_ = tmp_->path() + "/instance";
  }

  // Returns null after recording a failure. EXPECT is used because a gtest ASSERT cannot return
  // from a function that yields a value.
  std::unique_ptr<Outbox> Open(OutboxOptions o = {}) {
    auto box = NewActorOutbox(root_, "child", std::move(o));
    EXPECT_TRUE(box) << (box ? "" : box.error().Message());
    return box ? std::move(*box) : nullptr;
  }
  std::string Actor() const { return root_ + "/control-outbox/child"; }
  // Gives "" when the outbox opens and the message otherwise, after checking that the error is of
  // the corrupt kind. The outbox opened here is destroyed on return, so callers can go on changing
  // the directory.
  std::string OpenError() {
    auto box = NewActorOutbox(root_, "child");
    if (box) return "";
    EXPECT_TRUE(base::Is(box.error(), ErrOutboxCorrupt)) << box.error().Message();
    return box.error().Message();
  }

  std::unique_ptr<testcerts::TempDir> tmp_;
  std::string root_;
};

TEST_F(OutboxTest, FirstClaimLandsAsSequenceOneInClaims) {
  auto box = Open();
  ASSERT_TRUE(box);
  // The empty suffix checks the root itself. lstat does not follow links, so a symbolic link would
  // show its own mode.
  for (const char* d : {"", "/control-outbox", "/control-outbox/child"}) {
    struct stat sb {};
    ASSERT_EQ(::lstat((root_ + d).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u) << d;
  }
  auto r = box->Enqueue(Claim());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->record.sequence, 1u);
  EXPECT_FALSE(r->receipt);
  const std::string file = Actor() + "/claims/" + kSeq1 + ".request.json";
  struct stat sb {};
  ASSERT_EQ(::lstat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto bytes = base::ReadFile(file);
  ASSERT_TRUE(bytes);
  // Canonical form: members sorted, payload embedded canonically.
  EXPECT_TRUE(bytes->starts_with(R"({"actor":"child","command_id":0,"created_at":")")) << *bytes;
  // The payload is stored as a nested JSON object, not as an escaped string, and the hash checked
  // next covers exactly its canonical bytes.
  EXPECT_NE(bytes->find(R"("payload":{"actor":"child","limit":1},"payload_sha256":")"), std::string::npos) << *bytes;
  EXPECT_EQ(r->record.payload_sha256, SHA256Hex(R"({"actor":"child","limit":1})"));
  EXPECT_FALSE(fs::exists(file + ".part"));
}

TEST_F(OutboxTest, SameIdentityReturnsFirstRecordOrConflicts) {
  auto box = Open();
  auto first = box->Enqueue(Phase());
  ASSERT_TRUE(first);
  auto again = box->Enqueue(Phase());
  ASSERT_TRUE(again);
  // The repeated call hands back the stored record, and the directory still holds a single file,
  // so nothing was written a second time.
  EXPECT_EQ(again->record, first->record);
  EXPECT_EQ(std::distance(fs::directory_iterator(Actor() + "/12"), fs::directory_iterator()), 1);

  struct Case {
    const char* name;
    std::function<void(Mutation&)> edit;
    bool conflict;
  };
  // Command id, method and key together identify a mutation. Changing another field under the same
  // identity is a conflict, while a payload that is merely spelled differently is equal after
  // canonicalisation. A different method makes a new identity, so that case is accepted as a new
  // record.
  const Case cases[] = {
      {"lease epoch", [](Mutation& m) { m.lease_epoch = 2; }, true},
      {"fence", [](Mutation& m) { m.execution_fence_id = "fence-2"; }, true},
      {"path", [](Mutation& m) { m.path = "/commands/12/result"; }, true},
      {"actor", [](Mutation& m) { m.actor = "supervisor"; }, true},
      {"payload byte", [](Mutation& m) { m.payload = R"({"phase":"downloadinG"})"; }, true},
      {"payload spelled differently, same canonical form",
       [](Mutation& m) { m.payload = R"({ "b":[1,2.5,"é"], "phase":"downloading" })"; }, false},
      {"method is part of the identity", [](Mutation& m) { m.method = "PUT"; }, false},
  };
  // All cases run against the same outbox, so what one of them stores is still there for the next.
  for (const auto& c : cases) {
    Mutation m = Phase();
    c.edit(m);
    auto r = box->Enqueue(m);
    if (c.conflict) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrOutboxConflict)) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Message());
    }
  }
  // Another command id is another identity (and its own directory).
  auto other = box->Enqueue(Phase(13));
  ASSERT_TRUE(other);
  // Sequence 1 is the first request and 2 the PUT case. The conflicts and the respelled payload
  // used up no number, so command 13 gets 3.
  EXPECT_EQ(other->record.sequence, 3u);
}

TEST_F(OutboxTest, ReceiptsAcknowledgeAndNeverChange) {
  auto box = Open();
  auto r = box->Enqueue(Phase());
  ASSERT_TRUE(r);

  // A 500 does not settle a mutation: the call fails with an error carrying the status, and no
  // receipt file appears, so the request stays pending.
  auto bad = box->RecordReceipt(r->record, 500, "oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "control mutation HTTP 500");
  ASSERT_NE(base::As<ReplayHTTPError>(bad.error()), nullptr);
  EXPECT_EQ(base::As<ReplayHTTPError>(bad.error())->status, 500);
  EXPECT_FALSE(fs::exists(Actor() + "/12/" + kSeq1 + ".receipt.json"));

  // A 409 is a final answer as well, so it is recorded like a success. Only the hash of the body
  // is compared here.
  auto rc = box->RecordReceipt(r->record, 409, "conflict body");
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->response_sha256, SHA256Hex("conflict body"));
  EXPECT_TRUE(fs::exists(Actor() + "/12/" + kSeq1 + ".receipt.json"));

  // Recording the same answer again returns the existing receipt. A different body under the same
  // status is a conflict, because a stored receipt is not replaced.
  auto same = box->RecordReceipt(r->record, 409, "conflict body");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *rc);
  auto differ = box->RecordReceipt(r->record, 409, "other body");
  ASSERT_FALSE(differ);
  EXPECT_TRUE(base::Is(differ.error(), ErrOutboxConflict));

  // A record that is not the stored one under that sequence.
  OutboxRecord forged = r->record;
  forged.path = "/commands/12/result";
  EXPECT_FALSE(box->RecordReceipt(forged, 200, ""));

  // Enqueuing an acknowledged mutation returns its receipt too, which tells the caller that
  // nothing is left to send.
  auto again = box->Enqueue(Phase());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->receipt);
  EXPECT_EQ(*again->receipt, *rc);
  EXPECT_TRUE(box->Pending()->empty());
}

TEST_F(OutboxTest, PayloadBound) {
  auto box = Open();
  auto sized = [](size_t canonical_bytes) {
    Mutation m = Claim("k" + std::to_string(canonical_bytes));
    // The two quotes count towards the size: 65536 needs 65534 letters. The size is also part of
    // the key, so the second call is a new identity and meets the bound rather than a conflict.
    m.payload = "\"" + std::string(canonical_bytes - 2, 'x') + "\"";
    return m;
  };
  EXPECT_TRUE(box->Enqueue(sized(65536)));
  auto big = box->Enqueue(sized(65537));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrBoundExceeded));
  EXPECT_EQ(big.error().Message(), "bound exceeded: mutation payload");
  EXPECT_FALSE(box->Enqueue(Mutation{0, "POST", "/commands/claim", "child", "", 0, "", "k", "{bad"}));
}

TEST(OutboxMutation, Checks) {
  struct Case {
    const char* name;
    std::function<void(Mutation&)> edit;
    const char* want;
  };
  // Each case changes a valid claim, and an empty expected text means it must pass. Command 7 with
  // the path of command 70 matters because "/commands/7" is a textual prefix of
  // "/commands/70/result", so a bare prefix comparison would let it through. Lease id and epoch
  // must be given together.
  const Case cases[] = {
      {"claim path for a claim", [](Mutation&) {}, ""},
      {"result path of command 7 for a claim", [](Mutation& m) { m.path = "/commands/7/result"; },
       "claim outbox target mismatch"},
      {"command 7 with the path of command 70", [](Mutation& m) { m.command_id = 7, m.path = "/commands/70/result"; },
       "command outbox target mismatch"},
      {"query part", [](Mutation& m) { m.path = "/commands/claim?x=1"; }, "invalid outbox mutation target"},
      {"fragment", [](Mutation& m) { m.path = "/commands/claim#x"; }, "invalid outbox mutation target"},
      {"lower-case method", [](Mutation& m) { m.method = "post"; }, "invalid outbox mutation target"},
      {"blank method", [](Mutation& m) { m.method = "  "; }, "invalid outbox mutation target"},
      {"negative command", [](Mutation& m) { m.command_id = -1; }, "invalid outbox mutation target"},
      {"actor", [](Mutation& m) { m.actor = "agent"; }, "invalid control actor"},
      {"key with a blank", [](Mutation& m) { m.idempotency_key = "a b"; }, "invalid idempotency key"},
      {"lease id without epoch", [](Mutation& m) { m.lease_id = "l"; }, "invalid lease assertion"},
      {"epoch without lease id", [](Mutation& m) { m.lease_epoch = 1; }, "invalid lease assertion"},
      {"negative epoch", [](Mutation& m) { m.lease_id = "l", m.lease_epoch = -1; }, "invalid lease assertion"},
  };
  for (const auto& c : cases) {
    Mutation m = Claim();
    c.edit(m);
    auto st = ValidateMutation(m);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
  }
}

TEST_F(OutboxTest, ReopenContinuesAfterHighestSequenceReceiptsIncluded) {
  {
    // The inner scope destroys this outbox before the next open, so everything checked below was
    // read back from disk.
    auto box = Open();
    auto a = box->Enqueue(Claim());
    auto b = box->Enqueue(Phase());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(box->RecordReceipt(b->record, 200, R"({"ok":true})"));
  }
  auto box = Open();
  ASSERT_TRUE(box);
  auto pending = box->Pending();
  // Only the claim is pending, as the request of command 12 has its receipt.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].idempotency_key, "claim-key-1");
  auto found = box->Lookup(12, "POST", "phase:1:downloading");
  ASSERT_TRUE(found && found->found);
  ASSERT_TRUE(found->receipt);
  EXPECT_EQ(found->receipt->http_status, 200);
  EXPECT_EQ(found->record.payload, R"({"b":[1,2.5,"é"],"phase":"downloading"})");
  auto c = box->Enqueue(Phase(12, "phase:1:verified"));
  ASSERT_TRUE(c);
  // The highest pending sequence is 1, but the acknowledged request holds 2. Counting from pending
  // records alone would hand out 2 again.
  EXPECT_EQ(c->record.sequence, 3u);
}

TEST_F(OutboxTest, LookupIdentityChecks) {
  auto box = Open();
  // Only the first element names the tuple type; the element type is deduced from it, and the
  // braced entries after it convert to that type.
  for (auto [id, method, key] : {std::tuple<int64_t, const char*, const char*>{-1, "POST", "k"},
                                 {1, " ", "k"},
                                 {1, "post", "k"},
                                 {1, "POST", "a key"}}) {
    auto r = box->Lookup(id, method, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid control outbox identity");
  }
  // A well-formed identity that was never stored is a successful lookup with found unset, not an
  // error.
  auto none = box->Lookup(5, "POST", "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
}

TEST_F(OutboxTest, ReplayStopsAtFirstFailure) {
  auto box = Open();
  ASSERT_TRUE(box->Enqueue(Claim("c1")));
  ASSERT_TRUE(box->Enqueue(Claim("c2")));
  ASSERT_TRUE(box->Enqueue(Claim("c3")));
  std::vector<std::string> sent;
  // Records are sent in sequence order. c1 is answered and gets its receipt, c2 fails without an
  // answer, and c3 is never tried, so a later mutation cannot overtake an unsettled one.
  auto st = box->Replay(base::Context::Background(),
                        [&](const base::Context&, const OutboxRecord& r) -> base::Result<ReplayAnswer> {
                          sent.push_back(r.idempotency_key);
                          if (r.idempotency_key == "c2") return base::Fail(WrapSentinel(ErrTransportUnknown, "dial"));
                          return ReplayAnswer{200, "{}"};
                        });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrTransportUnknown));
  EXPECT_EQ(sent, (std::vector<std::string>{"c1", "c2"}));
  auto pending = box->Pending();
  // c2 and c3 remain, with c2 first, so the next replay resumes at the record that failed.
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].idempotency_key, "c2");

  // A status outside 2xx/409 stops too and records nothing.
  st = box->Replay(base::Context::Background(),
                   [&](const base::Context&, const OutboxRecord&) -> base::Result<ReplayAnswer> {
                     return ReplayAnswer{503, ""};
                   });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "control mutation HTTP 503");
  EXPECT_EQ(box->Pending()->size(), 2u);

  // A missing send function is reported as an error, even though two records are waiting.
  EXPECT_EQ(box->Replay(base::Context::Background(), nullptr).error().Message(), "outbox replay 미구성");
  // The context is cancelled before the call, so the replay must return the cancellation although
  // its callback would answer 200.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(box->Replay(ctx,
                                   [](const base::Context&, const OutboxRecord&) -> base::Result<ReplayAnswer> {
                                     return ReplayAnswer{200, ""};
                                   })
                           .error(),
                       base::ErrCanceled()));
}

// Each case starts from a good outbox (a claim with its receipt and one
// request of command 12) and plants one thing the outbox never writes.
TEST_F(OutboxTest, OpeningRefusesWhatItNeverWrites) {
  // Genuine file contents, kept so that cases can plant well-formed bytes in the wrong place. A
  // refusal then comes from the placement, not from broken JSON.
  std::string claim_request, claim_receipt, phase_request;
  {
    auto box = Open();
    auto a = box->Enqueue(Claim());
    ASSERT_TRUE(box->RecordReceipt(a->record, 200, "x"));
    ASSERT_TRUE(box->Enqueue(Phase()));
    claim_request = *base::ReadFile(Actor() + "/claims/" + kSeq1 + ".request.json");
    claim_receipt = *base::ReadFile(Actor() + "/claims/" + kSeq1 + ".receipt.json");
    phase_request = *base::ReadFile(Actor() + "/12/" + Seq(2) + ".request.json");
  }
  const std::string a = Actor();
  auto put = [](const std::string& path, const std::string& data) {
    // ASSERT leaves only this lambda. A failed write marks the test as failed, but the case
    // carries on.
    ASSERT_TRUE(testcerts::WriteFile(path, data, 0600));
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  };
  const std::string corrupt = "control outbox corrupt: ";
  // Sequence numbers are shared by all directories, so claims/ and 12/ cannot both hold 2. The
  // non-canonical case differs from a good file by one leading blank and is still valid JSON. The
  // oversized file has 131073 bytes, one more than 128 KiB.
  const Case cases[] = {
      {"stray file in the actor directory", [&] { put(a + "/notes.txt", "x"); }, corrupt + "unexpected file notes.txt"},
      {"command directory 007", [&] { fs::create_directory(a + "/007"); }, corrupt + "unexpected directory 007"},
      {"nested directory", [&] { fs::create_directory(a + "/12/deeper"); }, corrupt + "unexpected directory 12/deeper"},
      {"symbolic link", [&] { fs::create_symlink("/etc/passwd", a + "/12/" + Seq(9) + ".request.json"); },
       corrupt + "symlink 12/" + Seq(9) + ".request.json"},
      {"leftover part file", [&] { put(a + "/12/" + Seq(3) + ".request.json.part", "{"); },
       corrupt + "invalid filename 12/" + Seq(3) + ".request.json.part"},
      {"sequence zero", [&] { put(a + "/12/" + Seq(0) + ".request.json", phase_request); },
       corrupt + "invalid sequence"},
      {"request not canonical", [&] { put(a + "/12/" + Seq(3) + ".request.json", " " + phase_request); },
       corrupt + "record is not canonical JSON"},
      {"receipt without its request", [&] { put(a + "/12/" + Seq(7) + ".receipt.json", claim_receipt); },
       corrupt + "invalid receipt"},
      {"same sequence in claims and in command 12",
       [&] { put(a + "/claims/" + Seq(2) + ".request.json", claim_request); }, corrupt + "duplicate sequence 2"},
      {"request in another command's directory",
       [&] {
         // The rename needs its target directory to exist. The moved file is unchanged and still
         // names command 12, so it disagrees with directory 13.
         fs::create_directory(a + "/13");
         fs::rename(a + "/12/" + Seq(2) + ".request.json", a + "/13/" + Seq(2) + ".request.json");
       },
       corrupt + "command directory mismatch"},
      {"oversized file", [&] { put(a + "/12/" + Seq(5) + ".request.json", std::string(131073, ' ')); },
       corrupt + "bound exceeded"},
      {"receipt whose request is gone", [&] { fs::remove(a + "/claims/" + kSeq1 + ".request.json"); },
       corrupt + "orphan or mismatched receipt"},
  };
  // Every case starts from this copy. Without the restore, damage from one case would stay and
  // could decide the message of the next.
  fs::path saved = tmp_->path() + "/saved";
  fs::copy(root_, saved, fs::copy_options::recursive);
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::copy(saved, root_, fs::copy_options::recursive);
    c.plant();
    EXPECT_EQ(OpenError(), c.want) << c.name;
  }
  fs::remove_all(root_);
  fs::copy(saved, root_, fs::copy_options::recursive);
  // The restored copy must open, which shows that the copying itself does not cause the refusals
  // above.
  EXPECT_EQ(OpenError(), "");
}

// A file system whose removals do nothing: a failure at one step then leaves
// the disk exactly as a crash at that step would.
class CrashAt : public base::FaultyFileSystem {
 public:
  bool crashed_unlinks = true;
  // Returning 0 reports success, so the caller goes on as if the file had been removed.
  int Unlink(const std::string& path) override {
    if (crashed_unlinks) return 0;
    return FaultyFileSystem::Unlink(path);
  }
};

TEST_F(OutboxTest, CrashLeftoversAreRefusedOnReopen) {
  // Crash after the part file was written, before the link.
  {
    // Declared before the outbox, which keeps a pointer to it, and so destroyed after it. Inside
    // this block the name hides the namespace alias fs.
    CrashAt fs;
    // The link step fails and the clean-up removal has no effect, so only the part file is left.
    fs.fail_link = EIO;
    auto box = Open({&fs, nullptr});
    EXPECT_FALSE(box->Enqueue(Claim()));
  }
  EXPECT_TRUE(fs::exists(Actor() + "/claims/" + kSeq1 + ".request.json.part"));
  EXPECT_EQ(OpenError(), "control outbox corrupt: invalid filename claims/" + kSeq1 + ".request.json.part");

  // Crash after the link, before the part file was removed.
  fs::remove_all(root_);
  {
    CrashAt fs;
    // Zero means no fault here. Publication therefore succeeds, and only the removal of the part
    // file is lost.
    fs.fail_sync_dir = 0;
    auto box = Open({&fs, nullptr});
    ASSERT_TRUE(box->Enqueue(Claim()));  // part removal "did nothing"
  }
  EXPECT_TRUE(fs::exists(Actor() + "/claims/" + kSeq1 + ".request.json"));
  // The request itself is complete, yet the part file beside it is enough to refuse the open.
  EXPECT_EQ(OpenError(), "control outbox corrupt: invalid filename claims/" + kSeq1 + ".request.json.part");

  // A part file standing in the way makes the next publication fail and is
  // left alone.
  fs::remove(Actor() + "/claims/" + kSeq1 + ".request.json.part");
  auto box = Open();
  ASSERT_TRUE(box);
  // Planted after the open, because opening would have refused it. The claim already stored has
  // sequence 1, so the next publication needs exactly this name.
  ASSERT_TRUE(testcerts::WriteFile(Actor() + "/claims/" + Seq(2) + ".request.json.part", "x", 0600));
  auto r = box->Enqueue(Claim("c2"));
  ASSERT_FALSE(r);
  // EEXIST shows that an existing part file is not opened for reuse; the check below confirms that
  // its content is untouched.
  EXPECT_EQ(base::ErrnoOf(r.error()), EEXIST);
  EXPECT_EQ(*base::ReadFile(Actor() + "/claims/" + Seq(2) + ".request.json.part"), "x");
}

TEST_F(OutboxTest, FailedPublicationLeavesNothingAndRetryReusesSequence) {
  struct Case {
    const char* name;
    std::function<void(base::FaultyFileSystem&)> arm;
  };
  // The faults follow the order of a publication: write, fsync, link, directory sync. The last one
  // strikes when the final name already exists, so undoing it has to remove that file as well.
  const Case cases[] = {
      {"write", [](auto& f) { f.fail_write = ENOSPC; }},
      {"fsync", [](auto& f) { f.fail_fsync = EIO; }},
      {"link", [](auto& f) { f.fail_link = EIO; }},
      {"directory sync", [](auto& f) { f.fail_sync_dir = EIO; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    base::FaultyFileSystem faulty;
    auto box = Open({&faulty, nullptr});
    // Armed only after the open, so the fault hits the publication and not the creation of the
    // directories.
    c.arm(faulty);
    auto r = box->Enqueue(Claim());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(fs::is_empty(Actor() + "/claims")) << c.name;
    // Assigning a fresh object in place clears the faults while the pointer held by the outbox
    // stays valid.
    faulty = base::FaultyFileSystem{};
    auto again = box->Enqueue(Claim());
    ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
    // The failed attempt must not use up a number, or the retry would get 2 and leave a gap.
    EXPECT_EQ(again->record.sequence, 1u) << c.name;
    // Same for the receipt.
    c.arm(faulty);
    EXPECT_FALSE(box->RecordReceipt(again->record, 200, "")) << c.name;
    faulty = base::FaultyFileSystem{};
    EXPECT_TRUE(box->RecordReceipt(again->record, 200, "")) << c.name;
    // Closed before the reopen, which then checks that the retries left only files an outbox
    // accepts.
    box.reset();
    EXPECT_EQ(OpenError(), "") << c.name;
  }
}

TEST_F(OutboxTest, RootAndActorChecks) {
  EXPECT_EQ(NewActorOutbox("relative/root", "child").error().Message(), "trusted instance root는 absolute path여야 함");
  EXPECT_EQ(NewActorOutbox(" ", "child").error().Message(), "trusted instance root는 absolute path여야 함");
  EXPECT_EQ(NewActorOutbox(root_, "agent").error().Message(), "invalid control outbox actor");
  fs::create_directories(root_);
  fs::create_directories(tmp_->path() + "/elsewhere");
  // The link leads to a real directory, yet it is refused: the path component itself has to be a
  // directory. "supervisor" is a valid actor, so the actor check is not what fails.
  fs::create_directory_symlink(tmp_->path() + "/elsewhere", root_ + "/control-outbox");
  auto r = NewActorOutbox(root_, "supervisor");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "trusted path is not a real directory: " + root_ + "/control-outbox");
}

TEST_F(OutboxTest, ConcurrentEnqueuesGetDistinctGaplessSequences) {
  {
    auto box = Open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // The thread number is captured by value, because the loop changes it while the thread may
      // still be running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto r =
              t == 0 ? box->Enqueue(Claim("c" + std::to_string(i))) : box->Enqueue(Phase(12, "p" + std::to_string(i)));
          EXPECT_TRUE(r) << (r ? "" : r.error().Message());
        }
      });
    }
    // Both threads must finish before the scope ends, since they use the outbox by reference.
    for (auto& th : threads) th.join();
  }
  auto box = Open();
  auto pending = box->Pending();
  ASSERT_EQ(pending->size(), 40u);
  // Two threads with 20 requests each give 40 records. Claims and command 12 draw from one
  // counter, so the sorted list must read 1 to 40 without gap or repeat.
  for (size_t i = 0; i < pending->size(); ++i) EXPECT_EQ((*pending)[i].sequence, i + 1);
}

TEST(IdempotencyKey, ShapeAndFreshness) {
  auto a = NewIdempotencyKey(), b = NewIdempotencyKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 22u);
  EXPECT_TRUE(IsIdentifier(*a));
  // Keys drawn in a row must differ: a repeat with the same command and method would be taken for
  // the same mutation.
  EXPECT_NE(*a, *b);
}

}  // namespace outbox_test
}  // namespace
}  // namespace agentx::control
