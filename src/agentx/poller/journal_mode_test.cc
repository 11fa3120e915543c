// The journal modes under faults, on each real server: one agent per table,
// a full disk, a restart after a crash, and rows put back to pending behind
// the scan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "agentx/poller/poller_test_util.h"
#include "base/files.h"

namespace agentx::poller::testing {
namespace {
namespace journal_mode_test {

using fakegateway::FakeGateway;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The real file system, except that writes and syncs fail with ENOSPC while
// `full` is set (a disk that ran out of space and got it back).
class FillableFS : public base::FileSystem {
 public:
  std::atomic<bool> full{false};
  std::atomic<int64_t> refused{0};

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    return Real().Open(path, flags, mode, fd);
  }
  int WriteAll(int fd, std::string_view data) override {
    if (full.load()) {
      refused.fetch_add(1);
      return ENOSPC;
    }
    return Real().WriteAll(fd, data);
  }
  int Fsync(int fd) override { return full.load() ? ENOSPC : Real().Fsync(fd); }
  int Close(int fd) override { return Real().Close(fd); }
  int Rename(const std::string& from, const std::string& to) override { return Real().Rename(from, to); }
  int Link(const std::string& from, const std::string& to) override { return Real().Link(from, to); }
  int Unlink(const std::string& path) override { return Real().Unlink(path); }
  int SyncDir(const std::string& dir) override { return Real().SyncDir(dir); }

 private:
  static base::FileSystem& Real() { return base::RealFileSystem(); }
};

class JournalModeTest : public RelayFixture {
 protected:
  config::Config JournalConfig(const std::string& table, const std::string& journal) const {
    config::Config cfg = BaseConfig(table);
    cfg.state_policy.mode = "final_result_only";
    cfg.state_policy.journal_path = journal;
    return cfg;
  }

  std::map<std::string, int> SendsBySeq() const {
    std::map<std::string, int> out;
    for (const auto& m : gw_->Sends()) ++out[m.source_seq()];
    return out;
  }

  // Reports every send not reported yet, to the session that sent it.
  void ReportAllSent(int64_t* cursor, std::set<std::string>* reported) {
    for (const auto& f : gw_->Frames()) {
      if (!f.frame.has_send()) continue;
      const std::string& seq = f.frame.send().source_seq();
      if (!reported->insert(seq).second) continue;
      ASSERT_TRUE(gw_->PushFrameTo(f.session, FakeGateway::ReportFrame(FakeGateway::MakeReport(seq, ++*cursor))));
    }
  }

  // A journal left behind by an agent of this build that was killed.
  void WriteJournal(const std::string& path, const std::string& agent, const std::string& table,
                    const std::vector<std::pair<std::string, std::string>>& records, bool marker = true) {
    auto line = [&](const std::string& seq, const std::string& state) {
      std::string extra = state == "sent_to_gateway" ? ",\"msg_type\":\"sms\"" : "";
      return "{\"agent_id\":\"" + agent + "\",\"table\":\"" + table + "\",\"source_seq\":\"" + seq + "\",\"state\":\"" +
             state + "\"" + extra + ",\"updated_at\":\"" + base::FormatRFC3339Nano(base::Now()) + "\"}\n";
    };
    std::string data = marker ? line("", "dispatch_tracked") : "";
    for (const auto& [seq, state] : records) data += line(seq, state);
    std::ofstream(path, std::ios::binary) << data;
  }
};

// Two agents on one table in a journal mode: the second one waits for the
// first one's table lock instead of sending the same pending rows again,
// and takes the table over once the first one is gone.
TEST_P(JournalModeTest, SecondAgentWaitsForTheTableLock) {
  std::string table = MakeTable("jlock");
  InsertRange(table, 1, 300);
  config::Config cfg = JournalConfig(table, dir_ + "/a.jsonl");
  cfg.batch_size = 40;
  Build(cfg);
  StartSession();
  ASSERT_TRUE(Eventually([&] { return LogHas("journal 테이블 잠금 획득"); }));

  // The second agent: its own client, journal and log.
  auto sink2 = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger2(sink2, base::log::Level::kDebug);
  client::GWClientOptions o;
  o.addr = gw_->Address();
  o.agent_id = "agent-2";
  o.token = "tok-secret";
  std::unique_ptr<Poller> second;
  auto client2 = std::make_unique<client::GWClient>(
      o, [&](const kvel::v1::ReportMessage& r) { return second->HandleReport(r); }, logger2);
  config::Config cfg2 = JournalConfig(table, dir_ + "/b.jsonl");
  cfg2.agent_id = "agent-2";
  cfg2.batch_size = 40;
  auto made = NewPoller(cfg2, db_.get(), client2.get(), std::make_shared<fieldmap::Mapper>(cfg2, logger2), nullptr,
                        nullptr, logger2);
  ASSERT_TRUE(made) << made.error().Message();
  second = std::move(*made);
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(client2->Connect(ctx2));
  std::thread second_task([&, ctx2 = ctx2] { second->Start(ctx2); });
  struct Join {
    std::function<void()> f;
    ~Join() { f(); }
  } join{[&] {
    cancel2();
    if (second_task.joinable()) second_task.join();
    (void)client2->Close();
    (void)second->Close();
  }};

  ASSERT_TRUE(Eventually([&] { return SendsBySeq().size() == 300; }, 30s));
  ASSERT_TRUE(Eventually([&] {
    return sink2->Text().find("다른 Agent가 같은 테이블을 폴링 중, 잠금이 풀릴 때까지 폴링 대기") != std::string::npos;
  }));
  // Give the second agent as many chances to poll as the first one had.
  const int64_t polls = pollers_[0]->Snapshot().poll_cycles;
  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().poll_cycles >= polls + 5; }));
  EXPECT_EQ(second->Snapshot().poll_cycles, 0);

  // The first agent's rows are settled and it stops: the second one takes
  // the table and sends what comes after.
  int64_t cursor = 0;
  std::set<std::string> reported;
  ReportAllSent(&cursor, &reported);
  ASSERT_TRUE(Eventually([&] { return Count(table, "status = '0'") == 0; }));
  EndSession();
  ASSERT_TRUE(pollers_[0]->Close());
  InsertRange(table, 301, 320);
  ASSERT_TRUE(Eventually([&] { return SendsBySeq().size() == 320; }));
  ASSERT_TRUE(Eventually([&] { return sink2->Text().find("journal 테이블 잠금 획득") != std::string::npos; }));

  for (const auto& [seq, n] : SendsBySeq()) EXPECT_EQ(n, 1) << "row " << seq << " sent " << n << " times";
  std::map<std::string, int> by_agent;
  for (const auto& m : gw_->Sends()) ++by_agent[m.agent_id()];
  EXPECT_EQ(by_agent["agent-2"], 20);
}

// With many reports outstanding the scan still starts over, so a row put
// back to pending before the cursor is sent.
TEST_P(JournalModeTest, RowRequeuedBehindTheCursorIsSent) {
  std::string table = MakeTable("jscan");
  InsertRange(table, 10, 30);
  config::Config cfg = JournalConfig(table, dir_ + "/j.jsonl");
  cfg.batch_size = 5;
  Build(cfg);
  StartSession();
  ASSERT_TRUE(Eventually([&] { return SendsBySeq().size() == 21; }));
  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().sent_messages == 21; }));

  // 21 rows wait for their reports, more than a page; an operator puts a
  // failed row back.
  InsertRange(table, 5, 5);
  ASSERT_TRUE(Eventually([&] { return SendsBySeq().contains("5"); }, 10s));
  for (const auto& [seq, n] : SendsBySeq()) EXPECT_EQ(n, 1) << "row " << seq;
}

// A restart after a crash: a claim whose frame was never handed to the
// stream is sent again at once; one that may have left waits for
// claimed_max_age, and one the gateway acknowledged waits for its report.
// A journal of an older agent (no marker) keeps every claim waiting.
TEST_P(JournalModeTest, RestartGivesBackClaimsThatNeverLeft) {
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker ? "journal with hand-over records" : "journal of an older agent");
    std::string table = MakeTable("jcrash");
    InsertRange(table, 1, 4);
    config::Config cfg = JournalConfig(table, dir_ + "/crash-" + std::to_string(marker) + ".jsonl");
    cfg.claimed_max_age = std::chrono::hours(1);
    WriteJournal(cfg.state_policy.journal_path, cfg.agent_id, table,
                 {{"1", "claimed"}, {"2", "claimed"}, {"2", "dispatched"}, {"3", "claimed"}, {"3", "sent_to_gateway"}},
                 marker);
    pollers_.clear();
    client_.reset();
    Build(cfg);
    const size_t before = gw_->Sends().size();
    auto sent_now = [&] {
      std::set<std::string> sent;
      auto sends = gw_->Sends();
      for (size_t i = before; i < sends.size(); ++i) sent.insert(sends[i].source_seq());
      return sent;
    };
    StartSession();
    // Row 4 was never claimed: once it is out, the poll that sent it has
    // seen rows 1 to 3 as well.
    ASSERT_TRUE(Eventually([&] { return sent_now().contains("4"); }));
    const int64_t polls = pollers_[0]->Snapshot().poll_cycles;
    ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().poll_cycles >= polls + 3; }));
    EndSession();
    std::set<std::string> sent = sent_now();
    if (marker) {
      EXPECT_EQ(sent, (std::set<std::string>{"1", "4"}));
      EXPECT_TRUE(LogHas("Agent state journal 미전송 claim 즉시 해제"));
    } else {
      EXPECT_EQ(sent, (std::set<std::string>{"4"}));
    }
    ASSERT_TRUE(pollers_[0]->Close());
    ASSERT_TRUE(client_->Close());
  }
}

// The journal records the hand-over between the claim and the
// acknowledgement, in one file that older agents can still read.
TEST_P(JournalModeTest, HandOverIsRecordedBeforeTheAcknowledgement) {
  std::string table = MakeTable("jorder");
  InsertRange(table, 1, 1);
  config::Config cfg = JournalConfig(table, dir_ + "/order.jsonl");
  Build(cfg);
  StartSession();
  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().sent_messages == 1; }));
  std::string text = ReadAll(cfg.state_policy.journal_path);
  size_t marker = text.find("\"source_seq\":\"\",\"state\":\"dispatch_tracked\"");
  size_t claimed = text.find("\"source_seq\":\"1\",\"state\":\"claimed\"");
  size_t dispatched = text.find("\"source_seq\":\"1\",\"state\":\"dispatched\"");
  size_t sent = text.find("\"source_seq\":\"1\",\"state\":\"sent_to_gateway\"");
  ASSERT_NE(sent, std::string::npos) << text;
  EXPECT_LT(marker, claimed) << text;
  EXPECT_LT(claimed, dispatched) << text;
  EXPECT_LT(dispatched, sent) << text;
}

// A full disk: a report whose clear cannot be written keeps its session and
// is acknowledged once space returns; a stale claim whose clear failed is
// kept and given back by a later pass, so the row is sent without a restart.
TEST_P(JournalModeTest, FullDiskHoldsTheReportAndKeepsTheClaim) {
  std::string table = MakeTable("jfull");
  InsertRange(table, 1, 1);
  config::Config cfg = JournalConfig(table, dir_ + "/full.jsonl");
  cfg.claimed_max_age = std::chrono::milliseconds(300);
  cfg.claimed_recovery = std::chrono::milliseconds(50);
  // Key 2 was claimed by an older agent that then stopped: stale at once.
  WriteJournal(cfg.state_policy.journal_path, cfg.agent_id, table, {{"2", "claimed"}}, false);
  InsertRange(table, 2, 2);
  FillableFS fs;
  auto profiles = cfg.SourceConfigs();
  ASSERT_TRUE(profiles);
  client::GWClientOptions o;
  o.addr = gw_->Address();
  o.agent_id = cfg.agent_id;
  o.token = "tok-secret";
  client_ = std::make_unique<client::GWClient>(
      o, [this](const kvel::v1::ReportMessage& r) { return Route(r); }, logger_);
  PollerOptions popts;
  popts.journal.fs = &fs;
  popts.report_journal_retry = std::chrono::seconds(60);
  auto made = NewPoller((*profiles)[0], db_.get(), client_.get(),
                        std::make_shared<fieldmap::Mapper>((*profiles)[0], logger_), nullptr, nullptr, logger_, popts);
  ASSERT_TRUE(made) << made.error().Message();
  pollers_.push_back(std::move(*made));

  // The disk fills before anything: key 2's clear fails at every pass.
  fs.full = true;
  StartSession();
  ASSERT_TRUE(Eventually([&] { return LogHas("Agent state journal clear 실패"); }));
  EXPECT_TRUE(gw_->Sends().empty());
  fs.full = false;
  ASSERT_TRUE(Eventually([&] { return SendsBySeq().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().sent_messages == 2; }));

  // Row 1's report arrives while the disk is full again.
  fs.full = true;
  const int64_t refused = fs.refused.load();
  ASSERT_TRUE(gw_->PushReport(FakeGateway::MakeReport("1", 1)));
  ASSERT_TRUE(Eventually([&] { return fs.refused.load() >= refused + 2; }));
  EXPECT_TRUE(gw_->ReportAcks().empty());
  fs.full = false;
  ASSERT_TRUE(gw_->WaitForReportAcks(1));
  EXPECT_EQ(gw_->SessionCount(), 1);
  EXPECT_EQ(Column(table, 1, "status"), "6");
  EXPECT_EQ(pollers_[0]->Snapshot().reports_processed, 1);
  for (const auto& [seq, n] : SendsBySeq()) EXPECT_EQ(n, 1) << "row " << seq;
}

INSTANTIATE_TEST_SUITE_P(Servers, JournalModeTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres), KindName);

}  // namespace journal_mode_test
}  // namespace
}  // namespace agentx::poller::testing
