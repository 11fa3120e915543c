#include "agentx/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agentx/journal/journal_internal.h"
#include "base/files.h"
#include "testing/support/temp_dir.h"

namespace agentx::journal {
namespace {

const base::Context kBg = base::Context::Background();

// A file system that forwards to the real one and fails the calls a test
// picks by operation and path (the path of a descriptor is remembered).
class ScriptedFS : public base::FileSystem {
 public:
  // op: "open" "write" "fsync" "close" "rename" "unlink" "syncdir"; the
  // function returns the errno to fail with, 0 to pass.
  std::function<int(std::string_view op, const std::string& path)> fail;

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    if (int e = Check("open", path)) return e;
    int r = Real().Open(path, flags, mode, fd);
    if (r == 0) {
      std::lock_guard lk(mu_);
      paths_[*fd] = path;
    }
    return r;
  }
  int WriteAll(int fd, std::string_view data) override {
    if (int e = Check("write", PathOf(fd))) return e;
    return Real().WriteAll(fd, data);
  }
  int Fsync(int fd) override {
    if (int e = Check("fsync", PathOf(fd))) return e;
    return Real().Fsync(fd);
  }
  int Close(int fd) override {
    int e = Check("close", PathOf(fd));
    int r = Real().Close(fd);  // the descriptor is released either way
    return e ? e : r;
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (int e = Check("rename", from)) return e;
    return Real().Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override { return Real().Link(from, to); }
  int Unlink(const std::string& path) override {
    if (int e = Check("unlink", path)) return e;
    return Real().Unlink(path);
  }
  int SyncDir(const std::string& dir) override {
    if (int e = Check("syncdir", dir)) return e;
    return Real().SyncDir(dir);
  }

 private:
  static base::FileSystem& Real() { return base::RealFileSystem(); }
  int Check(std::string_view op, const std::string& path) { return fail ? fail(op, path) : 0; }
  std::string PathOf(int fd) {
    std::lock_guard lk(mu_);
    return paths_[fd];
  }
  std::mutex mu_;
  std::map<int, std::string> paths_;
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testsupport::TempRoot() + "/kvel-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state/journal.jsonl";
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }

  std::unique_ptr<StateJournal> Open(int64_t compact_every = 0) {
    JournalOptions o;
    o.fs = &fs_;
    o.logger = logger_;
    o.group_window = std::chrono::nanoseconds(0);
    o.now = [] { return base::FromUnixNanos(1772337906123456789); };  // 2026-03-01T04:05:06.123456789Z
    o.compact_min_bytes = 0;
    auto j = NewStateJournal(path_, "A1", "T1", compact_every, o);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? std::move(*j) : nullptr;
  }

  std::string Read(const std::string& p) const {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& p, const std::string& data) const {
    (void)base::MkdirAll(base::DirOf(p), 0700);
    std::ofstream(p, std::ios::binary) << data;
  }
  bool Exists(const std::string& p) const { return ::access(p.c_str(), F_OK) == 0; }
  std::string Line(const std::string& seq, const std::string& state, const std::string& extra = "") const {
    return "{\"agent_id\":\"A1\",\"table\":\"T1\",\"source_seq\":\"" + seq + "\",\"state\":\"" + state + "\"" + extra +
           ",\"updated_at\":\"2026-03-01T04:05:06.123456789Z\"}\n";
  }
  // The line a writer of hand-over records puts before its first record.
  std::string Marker() const { return Line("", "dispatch_tracked"); }
  // Opens a copy of the journal as it stands (the journal itself is locked
  // while open).
  std::unique_ptr<StateJournal> Reread() const {
    const std::string copy = dir_ + "/copy/journal.jsonl";
    (void)base::MkdirAll(base::DirOf(copy), 0700);
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << Read(path_);
    JournalOptions o;
    auto j = NewStateJournal(copy, "A1", "T1", 0, o);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? std::move(*j) : nullptr;
  }
  std::vector<std::string> Keys(const StateJournal& j) const {
    std::vector<std::string> out;
    for (const auto& [k, r] : j.Active()) out.push_back(k + "=" + r.state);
    return out;
  }

  std::string dir_, path_;
  ScriptedFS fs_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger_{sink_, base::log::Level::kDebug};
};

TEST_F(JournalTest, LinesCarryTheRecordInItsFixedForm) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->RecordSent(" 441 ", " LMS"));
  ASSERT_TRUE(j->RecordClaimed("<a&b>"));
  ASSERT_TRUE(j->RecordClaimed("   "));  // blank: nothing
  EXPECT_EQ(Read(path_), Marker() + Line("441", "sent_to_gateway", ",\"msg_type\":\"lms\"") +
                             Line("\\u003ca\\u0026b\\u003e", "claimed"));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirOf(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The message type of a sent record is stored in the configuration's key
// form, so that a journal read back matches the keys the mapper and the
// result policy use; an empty type is stored as "sms".
TEST_F(JournalTest, SentRecordStoresTheNormalizedMessageType) {
  const struct {
    const char* key;
    const char* msg_type;
    const char* stored;
  } cases[] = {
      {"1", "lms", "lms"},
      {"2", " Kakao-Alim Image ", "kakao_alim_image"},
      {"3", "KAKAO FRIEND-WIDE", "kakao_friend_wide"},
      {"4", "", "sms"},
      {"5", " \t", "sms"},
      {"6", "ÉCLAIR", "éclair"},  // non-ASCII letters lower-cased too
  };
  {
    auto j = Open();
    ASSERT_TRUE(j);
    for (const auto& c : cases) ASSERT_TRUE(j->RecordSent(c.key, c.msg_type)) << c.key;
    ASSERT_TRUE(j->Close());
  }
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  for (const auto& c : cases) {
    auto rec = reopened->Get(c.key);
    ASSERT_TRUE(rec) << c.key;
    EXPECT_EQ(rec->msg_type, c.stored) << c.key;
  }
}

TEST_F(JournalTest, SuccessionRuleDecidesWhatIsWritten) {
  auto j = Open();
  ASSERT_TRUE(j);
  // Each step: operation, key, whether a line is written. Refusals are no errors.
  struct Step {
    char op;  // c claimed, s sent, x cleared
    const char* key;
    bool written;
  };
  const Step steps[] = {
      {'c', "1", true},  {'c', "1", false},  // claimed twice: one line
      {'x', "2", false},                     // cleared without a record
      {'s', "3", true},                      // sent without a record
      {'x', "3", true},  {'s', "3", false},  // sent after cleared
      {'c', "3", true},                      // claimed again after cleared
      {'s', "1", true},  {'c', "1", false}, {'x', "1", true},
  };
  size_t lines = 1;  // the marker comes with the first line
  for (const Step& s : steps) {
    base::Status st = s.op == 'c'   ? j->RecordClaimed(s.key)
                      : s.op == 's' ? j->RecordSent(s.key, "sms")
                                    : j->Clear(s.key);
    ASSERT_TRUE(st) << st.error().Message();
    if (s.written) ++lines;
    std::string text = Read(path_);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), text.empty() ? 0 : lines)
        << s.op << s.key;
  }
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"3=claimed"}));
  ASSERT_TRUE(j->Get("3"));
  EXPECT_FALSE(j->Get("1"));
  EXPECT_FALSE(j->Get(""));

  // Reading back applies the same rule.
  j.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(Keys(*again), (std::vector<std::string>{"3=claimed"}));
}

TEST_F(JournalTest, ReadingBackSkipsForeignLinesAndCountsBlankOnes) {
  Write(path_, "\n" + Line("1", "claimed") +
                   "{\"agent_id\":\"A2\",\"table\":\"T1\",\"source_seq\":\"9\",\"state\":\"claimed\"}\n"
                   "{\"agent_id\":\"A1\",\"table\":\"T9\",\"source_seq\":\"8\",\"state\":\"claimed\"}\n"
                   "{\"agent_id\":\"A1\",\"table\":\"T1\",\"source_seq\":\"  \",\"state\":\"claimed\"}\n" +
                   Line("2", "sent_to_gateway", ",\"msg_type\":\"lms\""));
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"1=claimed", "2=sent_to_gateway"}));
  EXPECT_EQ(j->Get("2")->msg_type, "lms");
  EXPECT_EQ(base::UnixNanos(j->Get("2")->updated_at), 1772337906123456789);

  j.reset();
  // A complete line that does not parse stops the opening; blank lines count.
  struct Case {
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"\n\n" + Line("1", "claimed") + "{\"agent_id\":1}\n", "journal parse 실패 line=4: "},
      {"not json\n", "journal parse 실패 line=1: "},
      {Line("1", "claimed").substr(0, 40) + "\n" + Line("2", "claimed"), "journal parse 실패 line=1: "},
      {std::string((1 << 20) + 1, ' ') + "\n", "journal scan 실패: "},
  };
  for (const Case& c : cases) {
    Write(path_, c.data);
    JournalOptions o;
    auto bad = NewStateJournal(path_, "A1", "T1", 0, o);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with(c.want)) << bad.error().Message();
  }
}

TEST_F(JournalTest, CrashImagesAreRecovered) {
  // Torn last line: cut back to the last complete line with a warning.
  Write(path_, Line("1", "claimed") + Line("2", "claimed").substr(0, 30));
  {
    auto j = Open();
    ASSERT_TRUE(j);
    EXPECT_EQ(Keys(*j), (std::vector<std::string>{"1=claimed"}));
    EXPECT_EQ(Read(path_), Line("1", "claimed"));
    EXPECT_NE(sink_->Text().find("\"level\":\"WARN\""), std::string::npos);
    ASSERT_TRUE(j->RecordClaimed("3"));
    EXPECT_EQ(Read(path_), Line("1", "claimed") + Marker() + Line("3", "claimed"));
  }
  // A whole last record without its line break is kept, and the next append
  // starts on a new line.
  Write(path_, Line("1", "claimed").substr(0, Line("1", "claimed").size() - 1));
  {
    auto j = Open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->RecordSent("1", "sms"));
    auto again = Reread();
    ASSERT_TRUE(again);
    EXPECT_EQ(Keys(*again), (std::vector<std::string>{"1=sent_to_gateway"}));
  }
  // A backup without its journal (crash between the compaction's renames)
  // becomes the journal; a leftover temporary file is removed.
  const std::string bak = path_ + ".bak", tmp = base::DirOf(path_) + "/.journal.jsonl.tmp";
  ::unlink(path_.c_str());
  Write(bak, Line("5", "claimed"));
  Write(tmp, Line("6", "claimed"));
  {
    auto j = Open();
    ASSERT_TRUE(j);
    EXPECT_EQ(Keys(*j), (std::vector<std::string>{"5=claimed"}));
    EXPECT_FALSE(Exists(bak));
    EXPECT_FALSE(Exists(tmp));
  }
  // A backup beside a journal is ignored, and the next compaction removes it.
  Write(bak, Line("7", "claimed"));
  {
    auto j = Open(1);
    ASSERT_TRUE(j);
    EXPECT_EQ(Keys(*j), (std::vector<std::string>{"5=claimed"}));
    ASSERT_TRUE(j->RecordClaimed("8"));
    ASSERT_TRUE(j->Clear("8"));
    ASSERT_TRUE(j->RecordClaimed("8"));
    ASSERT_TRUE(j->Clear("8"));  // dead weight now outweighs the live line
    EXPECT_FALSE(Exists(bak));
    EXPECT_GE(j->GetStats().compactions, 1);
    // Key 5 came from an older writer (no marker before it): it may have
    // reached the gateway, so the rewrite records that.
    EXPECT_EQ(Read(path_), Marker() + Line("5", "claimed") + Line("5", "dispatched"));
  }
}

// The file is rewritten once its dead lines weigh about as much as the live
// ones, and not before `compact_every` records since the last rewrite.
TEST_F(JournalTest, CompactionFollowsTheShareOfDeadLines) {
  for (int64_t every : {1, 100}) {
    SCOPED_TRACE(every);
    ::unlink(path_.c_str());
    auto j = Open(every);
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->RecordClaimed("c"));
    ASSERT_TRUE(j->RecordDispatched("c"));
    ASSERT_TRUE(j->RecordClaimed("a"));
    ASSERT_TRUE(j->RecordSent("a", "mms"));
    ASSERT_TRUE(j->RecordClaimed("b"));
    EXPECT_EQ(j->GetStats().compactions, 0);  // every line still live
    ASSERT_TRUE(j->Clear("b"));
    if (every == 100) {
      EXPECT_EQ(j->GetStats().compactions, 0);
      EXPECT_EQ(Keys(*Reread()), (std::vector<std::string>{"a=sent_to_gateway", "c=dispatched"}));
      continue;
    }
    // Sorted by key; a key that may have reached the gateway keeps its claim
    // line for older readers.
    EXPECT_EQ(Read(path_), Marker() + Line("a", "sent_to_gateway", ",\"msg_type\":\"mms\"") + Line("c", "claimed") +
                               Line("c", "dispatched"));
    EXPECT_EQ(j->GetStats().compactions, 1);
    EXPECT_FALSE(Exists(path_ + ".bak"));
    EXPECT_FALSE(Exists(base::DirOf(path_) + "/.journal.jsonl.tmp"));

    // A key cleared before the rewrite still refuses a late sent record...
    ASSERT_TRUE(j->RecordSent("b", "sms"));
    EXPECT_FALSE(j->Get("b"));
    // ...and cleared keys are forgotten two rewrites later: memory follows
    // the live keys, not every key ever seen.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(j->RecordClaimed("x" + std::to_string(i)));
      ASSERT_TRUE(j->Clear("x" + std::to_string(i)));
    }
    auto stats = j->GetStats();
    EXPECT_GE(stats.compactions, 3);
    EXPECT_LT(stats.cleared_remembered, 20);
    EXPECT_EQ(stats.active, 2);
    EXPECT_LT(stats.file_bytes, 12 * static_cast<int64_t>(Line("x1", "claimed").size()));
    EXPECT_EQ(j->UnsentCount(), 0);
    EXPECT_EQ(Keys(*Reread()), (std::vector<std::string>{"a=sent_to_gateway", "c=dispatched"}));
  }
}

// After a restart a claim without its hand-over record never reached the
// gateway; one written before any marker (an older agent) may have.
TEST_F(JournalTest, HandOverRecordsTellUnsentClaimsApart) {
  Write(path_, Line("1", "claimed") + Line("2", "claimed") + Marker() + Line("3", "claimed") + Line("4", "claimed") +
                   Line("4", "dispatched") + Line("5", "claimed") +
                   Line("5", "sent_to_gateway", ",\"msg_type\":\"sms\"") + Line("2", "dispatched"));
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(Keys(*j),
            (std::vector<std::string>{"1=claimed", "2=dispatched", "3=claimed", "4=dispatched", "5=sent_to_gateway"}));
  auto active = j->Active();
  EXPECT_FALSE(active["1"].dispatch_tracked);
  EXPECT_TRUE(active["3"].dispatch_tracked);
  EXPECT_FALSE(active["4"].dispatch_tracked);
  EXPECT_EQ(j->UnsentCount(), 2);
  // The succession of the new record.
  ASSERT_TRUE(j->RecordDispatched("5"));  // refused after sent
  ASSERT_TRUE(j->RecordDispatched("9"));  // refused without a claim
  EXPECT_FALSE(j->Get("9"));
  EXPECT_EQ(j->Get("5")->state, "sent_to_gateway");
  auto cleared = j->ClearAll({"3", "4", "", "nope"});
  ASSERT_EQ(cleared.size(), 4u);
  for (const auto& st : cleared) EXPECT_TRUE(st);
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"1=claimed", "2=dispatched", "5=sent_to_gateway"}));
}

TEST_F(JournalTest, OneProcessAtATime) {
  auto j = Open();
  ASSERT_TRUE(j);
  JournalOptions o;
  auto second = NewStateJournal(path_, "A1", "T1", 0, o);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("journal lock 실패: "), std::string::npos) << second.error().Message();
  ASSERT_TRUE(j->Close());
  auto third = NewStateJournal(path_, "A1", "T1", 0, o);
  EXPECT_TRUE(third) << third.error().Message();
}

// A failed append: every submitter of the group gets the error, the file is
// cut back, Flush reports the failure, and the accepted records are written
// ahead of the next group.
TEST_F(JournalTest, FailedAppendIsCutBackAndRetried) {
  struct Case {
    const char* op;
    const char* want;
    bool lines_kept;  // a failed close comes after the sync
  };
  const Case cases[] = {
      {"open", "journal append open 실패: ", false},
      {"write", "journal append encode 실패: ", false},
      {"fsync", "journal sync 실패: ", false},
      {"close", "journal close 실패: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ::unlink(path_.c_str());
    fs_.fail = nullptr;
    auto j = Open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->RecordClaimed("1"));
    fs_.fail = [&](std::string_view op, const std::string& p) { return op == c.op && p == path_ ? EIO : 0; };
    auto st = j->RecordClaimed("2");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_EQ(Read(path_), Marker() + Line("1", "claimed") + (c.lines_kept ? Line("2", "claimed") : ""));
    auto fl = j->Flush(kBg);
    ASSERT_FALSE(fl);
    EXPECT_FALSE(j->Get("2"));
    fs_.fail = nullptr;
    ASSERT_TRUE(j->RecordSent("2", "sms"));  // the retried "claimed" goes first
    ASSERT_TRUE(j->Flush(kBg));
    std::string want = Marker() + Line("1", "claimed") + (c.lines_kept ? Line("2", "claimed") : "") +
                       Line("2", "claimed") + Line("2", "sent_to_gateway", ",\"msg_type\":\"sms\"");
    EXPECT_EQ(Read(path_), want);
    EXPECT_TRUE(j->Close());
    auto again = Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(Keys(*again), (std::vector<std::string>{"1=claimed", "2=sent_to_gateway"}));
  }
}

// A failed compaction step never fails the group: its records are durable,
// the journal stays whole, and the next multiple tries again.
TEST_F(JournalTest, FailedCompactionLeavesTheJournalWhole) {
  const std::string tmp = base::DirOf(path_) + "/.journal.jsonl.tmp";
  struct Case {
    const char* op;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"open", tmp},
      {"write", tmp},
      {"fsync", tmp},
      {"close", tmp},
      {"rename", path_},  // journal -> backup
      {"rename", tmp},    // temporary -> journal
      {"syncdir", base::DirOf(path_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    fs_.fail = nullptr;
    ::unlink(path_.c_str());
    auto j = Open(2);
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->RecordClaimed("1"));
    ASSERT_TRUE(j->RecordClaimed("2"));
    fs_.fail = [&](std::string_view op, const std::string& p) { return op == c.op && p == c.path ? EIO : 0; };
    ASSERT_TRUE(j->Clear("1"));  // half the lines dead: compaction fails
    ASSERT_TRUE(j->Flush(kBg));
    EXPECT_NE(sink_->Text().find("journal compaction 실패"), std::string::npos);
    EXPECT_FALSE(Exists(tmp));
    {
      auto reread = Reread();
      ASSERT_TRUE(reread);
      EXPECT_EQ(Keys(*reread), (std::vector<std::string>{"2=claimed"}));
    }
    fs_.fail = nullptr;
    ASSERT_TRUE(j->Clear("2"));
    ASSERT_TRUE(j->RecordClaimed("3"));
    ASSERT_TRUE(j->Clear("3"));
    EXPECT_TRUE(Keys(*Reread()).empty());
    ASSERT_TRUE(j->Close());
  }
}

TEST_F(JournalTest, CloseRefusesRecordsAndReportsAnUnresolvedFailure) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Flush(kBg));  // nothing submitted
  fs_.fail = [&](std::string_view op, const std::string&) { return op == "fsync" ? EIO : 0; };
  ASSERT_FALSE(j->RecordClaimed("1"));
  auto st = j->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("journal sync 실패: "));
  auto after = j->RecordClaimed("2");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "journal closed");
}

TEST_F(JournalTest, ConcurrentSubmittersShareGroups) {
  JournalOptions o;
  o.group_window = std::chrono::milliseconds(1);
  auto j = NewStateJournal(path_, "A1", "T1", 50, o);
  ASSERT_TRUE(j);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string key = std::to_string(t * 1000 + i);
        EXPECT_TRUE((*j)->RecordClaimed(key));
        EXPECT_TRUE((*j)->RecordSent(key, "sms"));
        if (i % 2) {
          EXPECT_TRUE((*j)->Clear(key));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE((*j)->Close());
  auto again = NewStateJournal(path_, "A1", "T1", 0, o);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Active().size(), 8u * 20);
}

TEST(JournalOpen, RefusesAnEmptyPath) {
  auto j = NewStateJournal("  ", "A1", "T1", 0);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "journal path 비어있음");
}

}  // namespace
}  // namespace agentx::journal
