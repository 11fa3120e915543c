// The continuous relay over an in-memory table: reads go on while earlier
// sends wait for their acknowledgements, and claims stay close behind the
// senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agentx/client/send_ack_error.h"
#include "agentx/config/config_test_util.h"
#include "agentx/db/fake_source_db.h"
#include "agentx/poller/poller.h"
#include "testing/support/eventually.h"

namespace agentx::poller {
namespace {
namespace pipeline_test {

using namespace std::chrono_literals;

std::string ArgText(const sqldb::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.get())) return *s;
  if (auto* i = std::get_if<int64_t>(&v.get())) return std::to_string(*i);
  return "";
}

// A message table of rows 1..n keyed by number, answering the statements
// the poller uses: the pending SELECT (keyset order, limit as the last
// argument), the locking read of given keys (status, keys, limit), the
// batch claim and the guarded status writes.
class Table {
 public:
  explicit Table(int n) {
    for (int i = 1; i <= n; ++i) status_[i] = "0";
  }

  void Attach(db::FakeSourceDB& db) {
    db.SetQueryHandler([this](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::Rows> {
      if (key_read_hook_ && q.find(" IN (") != std::string_view::npos) key_read_hook_(std::stoi(ArgText(args[1])));
      std::lock_guard lk(mu_);
      if (grow_ && q.find(" IN (") == std::string_view::npos) status_[status_.rbegin()->first + 1] = "0";
      // A page read passing over keys: status, [cursor,] limit, offset.
      int skip = 0;
      if (q.find(" OFFSET ") != std::string_view::npos) {
        skip = std::stoi(ArgText(args.back()));
        args = args.first(args.size() - 1);
      }
      const int limit = std::stoi(ArgText(args.back()));
      std::set<int> keys;
      int after = 0;
      if (q.find(" IN (") != std::string_view::npos) {
        for (size_t i = 1; i + 1 < args.size(); ++i) keys.insert(std::stoi(ArgText(args[i])));
        ++key_reads_;
      } else if (args.size() == 3) {
        after = std::stoi(ArgText(args[1]));
      }
      sqldb::Rows rows;
      rows.columns = {"dest_phone", "id", "msg_body", "msg_type", "send_phone", "status"};
      for (auto it = status_.upper_bound(after); it != status_.end() && std::ssize(rows.rows) < limit; ++it) {
        if (!keys.empty() && !keys.contains(it->first)) continue;
        if (it->second != "0") continue;
        if (skip > 0) {
          --skip;
          continue;
        }
        rows.rows.push_back({"01012345678", std::to_string(it->first), "hi", "S", "0212345678", "0"});
      }
      return rows;
    });
    db.SetExecHandler([this](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
      if (claim_write_hook_ && q.find(" IN (") != std::string_view::npos && ArgText(args[0]) == "1") {
        claim_write_hook_(std::stoi(ArgText(args[2])));
      }
      std::lock_guard lk(mu_);
      int64_t changed = 0;
      if (q.find(" IN (") != std::string_view::npos) {
        // One status for many keys (the batch claim, merged sent writes):
        // new value, old value, keys.
        for (size_t i = 2; i < args.size(); ++i) {
          changed += Move(std::stoi(ArgText(args[i])), ArgText(args[1]), ArgText(args[0]));
        }
      } else if (args.size() == 3) {
        changed = Move(std::stoi(ArgText(args[1])), ArgText(args[2]), ArgText(args[0]));
      }
      return sqldb::ExecResult{changed};
    });
  }

  // Another agent claims the row: it is no longer pending here.
  void TakeElsewhere(int key) {
    std::lock_guard lk(mu_);
    status_[key] = "1";
  }
  // A new pending row arrives at the end of the table with every page
  // read: no read after a cursor ever comes back empty. Set before Attach.
  void GrowOnPageReads() { grow_ = true; }
  // Runs at the start of every read of given keys, with its first key,
  // outside the table's lock. Set before Attach.
  void OnKeyRead(std::function<void(int)> hook) { key_read_hook_ = std::move(hook); }
  // Runs at the start of every claim's status write, with its first key,
  // outside the table's lock. Set before Attach.
  void OnClaimWrite(std::function<void(int)> hook) { claim_write_hook_ = std::move(hook); }
  // The keys in the order they were set claimed.
  std::vector<int> ClaimOrder() {
    std::lock_guard lk(mu_);
    return claim_order_;
  }

  // Rows claimed but not yet handed to the gateway, at most, over the run.
  int MaxClaimedAhead() {
    std::lock_guard lk(mu_);
    return max_ahead_;
  }
  void NoteSendStarted() {
    std::lock_guard lk(mu_);
    ++sends_started_;
  }
  // The stream took a sent row's frame.
  void NoteFrameWritten() {
    std::lock_guard lk(mu_);
    ++frames_written_;
  }
  // Rows claimed whose frame the stream had not taken, at most, over the
  // run: what a crash could have stranded.
  int MaxClaimedUnwritten() {
    std::lock_guard lk(mu_);
    return max_unwritten_;
  }
  int KeyReads() {
    std::lock_guard lk(mu_);
    return key_reads_;
  }
  int Count(const std::string& status) {
    std::lock_guard lk(mu_);
    return static_cast<int>(
        std::count_if(status_.begin(), status_.end(), [&](auto& kv) { return kv.second == status; }));
  }

 private:
  int64_t Move(int key, const std::string& from, const std::string& to) {
    auto it = status_.find(key);
    if (it == status_.end() || it->second != from) return 0;
    it->second = to;
    if (to == "1") {
      claim_order_.push_back(key);
      ++claims_;
      max_ahead_ = std::max(max_ahead_, claims_ - sends_started_);
      max_unwritten_ = std::max(max_unwritten_, claims_ - frames_written_);
    }
    return 1;
  }

  std::function<void(int)> key_read_hook_, claim_write_hook_;
  bool grow_ = false;
  std::mutex mu_;
  std::map<int, std::string> status_;
  std::vector<int> claim_order_;
  int claims_ = 0, sends_started_ = 0, max_ahead_ = 0, key_reads_ = 0;
  int frames_written_ = 0, max_unwritten_ = 0;
};

// Acknowledges every message at once, except that row 1's acknowledgement
// is held until every other row was sent.
class HoldingGateway final : public Gateway {
 public:
  HoldingGateway(Table& table, int rows) : table_(table), rows_(rows) {}
  bool IsConnected() const override { return true; }
  base::Status SendMessage(const kvel::v1::CanonicalMessage& msg) override {
    table_.NoteSendStarted();
    std::unique_lock lk(mu_);
    ++sends_[msg.source_seq()];
    cv_.notify_all();
    if (msg.source_seq() == "1") {
      held_ = true;
      if (!cv_.wait_for(lk, 20s, [&] { return std::ssize(sends_) == rows_; })) {
        return base::Fail(base::Error("held send gave up"));
      }
      held_done_ = true;
    }
    return base::Ok();
  }
  bool SenderIdentityRequiredPerMessage() const override { return false; }
  std::string SenderIdentityColumn() const override { return ""; }

  bool HeldUntilAllSent() {
    std::lock_guard lk(mu_);
    return held_ && held_done_;
  }
  int MaxSendsOfOneRow() {
    std::lock_guard lk(mu_);
    int m = 0;
    for (const auto& [k, n] : sends_) m = std::max(m, n);
    return m;
  }

 private:
  Table& table_;
  const int rows_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> sends_;
  bool held_ = false, held_done_ = false;
};

config::Config PipelineConfig(const char* db_type, int concurrency) {
  config::Config cfg = config::testing::ValidConfig();
  cfg.source.db_type = db_type;
  cfg.order_by = "id ASC";
  cfg.batch_size = 10;
  cfg.send_concurrency = concurrency;
  cfg.poll_interval = 5ms;
  return cfg;
}

// A poller over the fake table `db` and the gateway `gw`, as every test here
// builds it.
base::Result<std::unique_ptr<Poller>> NewPipelinePoller(const config::Config& cfg, db::FakeSourceDB& db,
                                                        std::shared_ptr<Gateway> gw) {
  auto mapper = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
  return NewPollerWithSeams(cfg, DBHandles{&db, &db}, std::move(gw), mapper, nullptr, nullptr, base::log::Logger());
}

TEST(PipelineTest, ReadsGoOnWhileASendWaitsAndClaimsStayCloseBehind) {
  struct Case {
    const char* name;
    const char* db_type;
    bool key_reads;  // chunks claimed by a locking read of given keys
  } cases[] = {
      {"chunk claims from read pages on PostgreSQL", "postgres", true},
      {"per-row claims on Oracle", "oracle", false},
      {"chunk claims from read pages on MariaDB", "mariadb", true},
  };
  constexpr int kRows = 60;
  constexpr int kConcurrency = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(kRows);
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<HoldingGateway>(table, kRows);
    config::Config cfg = PipelineConfig(c.db_type, kConcurrency);
    auto p = NewPipelinePoller(cfg, db, gw);
    ASSERT_TRUE(p) << p.error().Message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread loop([&, ctx = ctx] { (*p)->Start(ctx); });
    // Row 1 (first page) is acknowledged only once every later page went out.
    EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows; }, 20s)) << "sent " << table.Count("2");
    cancel();
    loop.join();
    EXPECT_TRUE(gw->HeldUntilAllSent());
    EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
    // Claimed ahead of the senders: one round of them, plus the rows they
    // hold while waiting for their claim.
    EXPECT_LE(table.MaxClaimedAhead(), 2 * kConcurrency);
    EXPECT_GT(table.MaxClaimedAhead(), 0);
    EXPECT_EQ((*p)->ActiveClaimCount(), 0);
    EXPECT_EQ(table.KeyReads() > 0, c.key_reads);
    ASSERT_TRUE((*p)->Close());
  }
}

// Keeps every send's completion until it is answered: by the test, or by an
// answering thread of its own (standing in for the client's receive task)
// for every key not held. Tracks how many sends are unanswered at once.
// Frames go out at once, unless the test holds the writes (a stream that
// takes nothing).
class AnsweringGateway final : public Gateway {
 public:
  explicit AnsweringGateway(Table& table) : table_(table) {}
  ~AnsweringGateway() override { StopAnswering(); }

  bool IsConnected() const override { return true; }
  base::Status SendMessage(const kvel::v1::CanonicalMessage& msg) override {
    ADD_FAILURE() << "row " << msg.source_seq() << " sent with a waiting thread";
    return base::Fail(base::Error("unexpected blocking send"));
  }
  void SendMessageAsync(const kvel::v1::CanonicalMessage& msg, SendDone done) override {
    table_.NoteSendStarted();
    Queue(msg, std::move(done));
  }
  void SendMessageAsyncTracked(const kvel::v1::CanonicalMessage& msg, FrameLeft left, SendDone done) override {
    table_.NoteSendStarted();
    {
      std::lock_guard lk(mu_);
      if (hold_writes_) {
        unwritten_[msg.source_seq()] = std::move(left);
        left = nullptr;
      }
    }
    if (left) {
      table_.NoteFrameWritten();
      left();
    }
    Queue(msg, std::move(done));
  }
  void SendMessagesTracked(std::vector<TrackedSend> sends) override {
    {
      std::lock_guard lk(mu_);
      longest_run_ = std::max(longest_run_, sends.size());
      for (size_t i = 0; i < sends.size(); ++i) {
        if (sends[i].msg->source_seq() == stuck_seq_) held_with_stuck_ = sends.size() - 1 - i;
      }
    }
    Gateway::SendMessagesTracked(std::move(sends));
  }
  void Queue(const kvel::v1::CanonicalMessage& msg, SendDone done) {
    std::unique_lock lk(mu_);
    if (msg.source_seq() == stuck_seq_) {
      // The call itself does not return (a worker held up on one row).
      cv_.wait_for(lk, 30s, [&] { return stuck_seq_.empty(); });
    }
    ++sends_[msg.source_seq()];
    waiting_.emplace_back(msg.source_seq(), std::move(done));
    max_waiting_ = std::max(max_waiting_, waiting_.size());
    cv_.notify_all();
  }
  bool SenderIdentityRequiredPerMessage() const override { return false; }
  std::string SenderIdentityColumn() const override { return ""; }

  // Frames of later sends stay unwritten until ReleaseWrites, which writes
  // them all (and the later ones at once again).
  void HoldWrites() {
    std::lock_guard lk(mu_);
    hold_writes_ = true;
  }
  void ReleaseWrites() {
    std::map<std::string, FrameLeft> left;
    {
      std::lock_guard lk(mu_);
      hold_writes_ = false;
      left.swap(unwritten_);
    }
    for (auto& [seq, f] : left) {
      table_.NoteFrameWritten();
      f();
    }
  }
  size_t Unwritten() {
    std::lock_guard lk(mu_);
    return unwritten_.size();
  }

  // The send call of `seq` returns only once ReleaseStuckCall is called.
  void StickCallOf(std::string seq) {
    std::lock_guard lk(mu_);
    stuck_seq_ = std::move(seq);
  }
  void ReleaseStuckCall() {
    std::lock_guard lk(mu_);
    stuck_seq_.clear();
    cv_.notify_all();
  }
  // Acknowledges every send whose key is not held, newest first, from now
  // on (also those already waiting).
  void AnswerAllBut(std::set<std::string> held) {
    {
      std::lock_guard lk(mu_);
      held_ = std::move(held);
      cv_.notify_all();  // sends waiting now answered
    }
    if (!answerer_.joinable()) answerer_ = std::jthread([this](std::stop_token st) { AnswerLoop(st); });
  }
  void StopAnswering() {
    if (!answerer_.joinable()) return;
    answerer_.request_stop();
    {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    answerer_.join();
  }
  // Answers the waiting send of `seq`; false when there is none.
  bool Answer(const std::string& seq, base::Status result) {
    SendDone done;
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](auto& w) { return w.first == seq; });
      if (it == waiting_.end()) return false;
      done = std::move(it->second);
      waiting_.erase(it);
    }
    done(std::move(result));
    return true;
  }
  std::set<std::string> Waiting() {
    std::lock_guard lk(mu_);
    std::set<std::string> out;
    for (const auto& w : waiting_) out.insert(w.first);
    return out;
  }
  size_t MaxWaiting() {
    std::lock_guard lk(mu_);
    return max_waiting_;
  }
  // Sends handed over after the stuck one in the same call: they wait with it.
  size_t HeldWithStuck() {
    std::lock_guard lk(mu_);
    return held_with_stuck_;
  }
  // The most sends handed over together.
  size_t LongestRun() {
    std::lock_guard lk(mu_);
    return longest_run_;
  }
  int SendsOf(const std::string& seq) {
    std::lock_guard lk(mu_);
    auto it = sends_.find(seq);
    return it == sends_.end() ? 0 : it->second;
  }
  int MaxSendsOfOneRow() {
    std::lock_guard lk(mu_);
    int m = 0;
    for (const auto& [k, n] : sends_) m = std::max(m, n);
    return m;
  }
  size_t Sent() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [k, c] : sends_) n += static_cast<size_t>(c);
    return n;
  }

 private:
  void AnswerLoop(const std::stop_token& st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      std::vector<SendDone> due;
      for (auto it = waiting_.rbegin(); it != waiting_.rend();) {
        if (held_.contains(it->first)) {
          ++it;
          continue;
        }
        due.push_back(std::move(it->second));
        it = decltype(it)(waiting_.erase(std::next(it).base()));
      }
      if (due.empty()) {
        cv_.wait(lk);
        continue;
      }
      lk.unlock();
      for (auto& done : due) done(base::Ok());
      lk.lock();
    }
  }

  Table& table_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, SendDone>> waiting_;
  std::map<std::string, int> sends_;
  std::set<std::string> held_;
  std::string stuck_seq_;
  bool hold_writes_ = false;
  std::map<std::string, FrameLeft> unwritten_;
  size_t max_waiting_ = 0;
  size_t longest_run_ = 0;
  size_t held_with_stuck_ = 0;
  std::jthread answerer_;
};

// Runs a poller's Start on a thread of its own until Stop.
class Running {
 public:
  explicit Running(Poller& p) : p_(p) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      p_.Start(ctx);
      returned_ = true;
    });
  }
  ~Running() { Stop(); }
  void Cancel() { cancel_(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_.load(); }

 private:
  Poller& p_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

TEST(PipelineTest, SendsInFlightNeverExceedTheWindowAndEachRowGoesOnce) {
  struct Case {
    const char* name;
    const char* db_type;
    int concurrency;
    // Claimed rows a worker may hand over together: a quarter of the
    // window; rows claimed one by one go one at a time.
    size_t longest_run;
  } cases[] = {
      {"page claims, window of two", "mariadb", 2, 1},
      {"page claims, window wider than the workers", "mariadb", 16, 4},
      {"chunk claims from read pages", "postgres", 8, 2},
      {"per-row claims", "oracle", 6, 0},
  };
  constexpr int kRows = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(kRows);
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<AnsweringGateway>(table);
    config::Config cfg = PipelineConfig(c.db_type, c.concurrency);
    auto p = NewPipelinePoller(cfg, db, gw);
    ASSERT_TRUE(p) << p.error().Message();
    gw->AnswerAllBut({});
    {
      Running run(**p);
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows; }, 30s))
          << "sent " << table.Count("2");
    }
    gw->StopAnswering();
    EXPECT_LE(gw->MaxWaiting(), static_cast<size_t>(c.concurrency));
    EXPECT_LE(gw->LongestRun(), c.longest_run);
    EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
    EXPECT_EQ(gw->Sent(), static_cast<size_t>(kRows));
    EXPECT_EQ((*p)->ActiveClaimCount(), 0);
    ASSERT_TRUE((*p)->Close());
  }
}

TEST(PipelineTest, AWorkerHeldUpOnOneRowLeavesTheOthersToAnother) {
  // Workers join as rows pile up rather than all at once: rows taken in
  // turn must still not wait behind one whose send call hangs, except those
  // handed over in the same call (at most a quarter of the window).
  struct Case {
    const char* name;
    const char* db_type;
    int concurrency;
  } cases[] = {
      {"page claims, narrow window", "mariadb", 4},
      {"page claims", "mariadb", 8},
      {"page claims, wide window", "mariadb", 32},
      {"chunk claims from read pages", "postgres", 8},
      {"per-row claims", "oracle", 6},
  };
  constexpr int kRows = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(kRows);
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<AnsweringGateway>(table);
    config::Config cfg = PipelineConfig(c.db_type, c.concurrency);
    auto p = NewPipelinePoller(cfg, db, gw);
    ASSERT_TRUE(p) << p.error().Message();
    gw->StickCallOf("3");
    gw->AnswerAllBut({});
    {
      Running run(**p);
      EXPECT_TRUE(testsupport::Eventually(
          [&] { return table.Count("2") == kRows - 1 - static_cast<int>(gw->HeldWithStuck()); }, 20s))
          << "sent " << table.Count("2") << " with row 3 held up";
      EXPECT_LT(gw->HeldWithStuck(), std::max<size_t>(1, static_cast<size_t>(c.concurrency) / 4));
      gw->ReleaseStuckCall();
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows; }, 20s))
          << "sent " << table.Count("2");
    }
    gw->StopAnswering();
    EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
    EXPECT_EQ((*p)->ActiveClaimCount(), 0);
    ASSERT_TRUE((*p)->Close());
  }
}

// Relays every row of `table` with a gateway that answers all of them, and
// checks what any such run ends with: each row claimed and sent once, no
// claim left held.
void RelayEveryRow(Table& table, const char* db_type, int window, int rows) {
  db::FakeSourceDB db;
  table.Attach(db);
  auto gw = std::make_shared<AnsweringGateway>(table);
  config::Config cfg = PipelineConfig(db_type, window);
  auto p = NewPipelinePoller(cfg, db, gw);
  ASSERT_TRUE(p) << p.error().Message();
  gw->AnswerAllBut({});
  {
    Running run(**p);
    EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == rows; }, 20s)) << "sent " << table.Count("2");
  }
  gw->StopAnswering();
  EXPECT_EQ(table.ClaimOrder().size(), static_cast<size_t>(rows));
  EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
  EXPECT_EQ((*p)->ActiveClaimCount(), 0);
  ASSERT_TRUE((*p)->Close());
}

TEST(PipelineTest, ChunkClaimsOverlapWithinTheWindow) {
  constexpr int kRows = 40;
  constexpr int kWindow = 6;  // chunks of four keys: 1-4, 5-8, ...
  for (const char* db_type : {"mariadb", "postgres"}) {
    SCOPED_TRACE(db_type);
    Table table(kRows);
    // The first chunk's locking read answers only once the second one's
    // has begun: claims that ran one after the other never get there. The
    // second may then be ready first; it waits for the first (claims that
    // waited on each other out of turn would never all be sent).
    std::mutex mu;
    std::condition_variable cv;
    bool second_began = false;
    std::atomic<bool> overlapped{false};
    table.OnKeyRead([&](int first_key) {
      std::unique_lock lk(mu);
      if (first_key == 5) {
        second_began = true;
        cv.notify_all();
      } else if (first_key == 1) {
        overlapped = cv.wait_for(lk, 10s, [&] { return second_began; });
      }
    });
    RelayEveryRow(table, db_type, kWindow, kRows);
    EXPECT_TRUE(overlapped.load());
    EXPECT_LE(table.MaxClaimedAhead(), 2 * kWindow);
  }
}

TEST(PipelineTest, AClaimDoneOutOfTurnLetsTheNextOneStart) {
  constexpr int kRows = 40;
  constexpr int kWindow = 6;  // chunks of four keys: 1-4, 5-8, 9-12, ...
  for (const char* db_type : {"mariadb", "postgres"}) {
    SCOPED_TRACE(db_type);
    Table table(kRows);
    // The first chunk's write answers only once the third chunk's locking
    // read has begun. The second chunk commits meanwhile and waits for the
    // first to hand its rows over: a claim that still took a place among
    // those running then would keep the third from ever starting.
    std::mutex mu;
    std::condition_variable cv;
    bool third_began = false;
    std::atomic<bool> overtaken{false};
    table.OnKeyRead([&](int first_key) {
      std::lock_guard lk(mu);
      if (first_key == 9) {
        third_began = true;
        cv.notify_all();
      }
    });
    table.OnClaimWrite([&](int first_key) {
      if (first_key != 1) return;
      std::unique_lock lk(mu);
      overtaken = cv.wait_for(lk, 10s, [&] { return third_began; });
    });
    RelayEveryRow(table, db_type, kWindow, kRows);
    EXPECT_TRUE(overtaken.load());
    EXPECT_LE(table.MaxClaimedUnwritten(), 2 * kWindow);
  }
}

TEST(PipelineTest, ClaimsStopAtTwoWindowsOfRowsWhoseFramesNeverLeft) {
  // Pages of twenty keys, claims of six: 1-6, 7-12, 13-18, 19-20, 21-26,
  // ... A crash strands the rows claimed whose frame never reached the
  // stream: with the stream taking nothing, the senders hold a window of
  // them (1-8) and the claims stay within two windows (1-12; 13-18 would
  // make eighteen). Once the frames are written (answers still
  // outstanding), the claims go a further round ahead: 9-20 wait, and
  // 21-26 would make eighteen again.
  constexpr int kRows = 200;
  constexpr int kWindow = 8;
  for (const char* db_type : {"mariadb", "postgres"}) {
    SCOPED_TRACE(db_type);
    Table table(kRows);
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<AnsweringGateway>(table);
    gw->HoldWrites();
    config::Config cfg = PipelineConfig(db_type, kWindow);
    cfg.batch_size = 20;
    auto p = NewPipelinePoller(cfg, db, gw);
    ASSERT_TRUE(p) << p.error().Message();
    {
      Running run(**p);
      ASSERT_TRUE(testsupport::Eventually([&] { return gw->Unwritten() == kWindow; }, 20s)) << gw->Unwritten();
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("1") == 12; }, 20s))
          << "claimed " << table.Count("1");
      gw->ReleaseWrites();
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("1") == 20; }, 20s))
          << "claimed " << table.Count("1");
      EXPECT_EQ(gw->Sent(), static_cast<size_t>(kWindow));
      gw->AnswerAllBut({});
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows; }, 20s))
          << "sent " << table.Count("2");
    }
    gw->StopAnswering();
    EXPECT_LE(table.MaxClaimedUnwritten(), 2 * kWindow);
    EXPECT_LE(gw->MaxWaiting(), static_cast<size_t>(kWindow));
    EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
    EXPECT_EQ((*p)->ActiveClaimCount(), 0);
    ASSERT_TRUE((*p)->Close());
  }
}

TEST(PipelineTest, AShortPageTheSendersCaughtUpWithIsClaimedInOneGo) {
  // Window 8: claims of four keys, and at most sixteen rows claimed ahead.
  // A short page (fewer rows than a read asks for) found with nothing
  // claimed or in flight is a trickle: one claim takes all of it when the
  // gate allows that many. A longer one starts in chunks (its rest may go
  // in one claim once the senders caught up again).
  constexpr int kWindow = 8;
  struct Case {
    const char* name;
    int rows;
    bool one_claim;
  };
  for (const Case& c :
       {Case{"fits the gate", 14, true}, Case{"exactly the gate", 16, true}, Case{"more than the gate", 18, false}}) {
    for (const char* db_type : {"mariadb", "postgres"}) {
      SCOPED_TRACE(std::string(c.name) + " " + db_type);
      Table table(c.rows);
      db::FakeSourceDB db;
      table.Attach(db);
      auto gw = std::make_shared<AnsweringGateway>(table);
      config::Config cfg = PipelineConfig(db_type, kWindow);
      cfg.batch_size = 20;
      auto p = NewPipelinePoller(cfg, db, gw);
      ASSERT_TRUE(p) << p.error().Message();
      gw->AnswerAllBut({});
      {
        Running run(**p);
        EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == c.rows; }, 20s))
            << "sent " << table.Count("2");
      }
      gw->StopAnswering();
      if (c.one_claim) {
        EXPECT_EQ(table.KeyReads(), 1);
      } else {
        EXPECT_GT(table.KeyReads(), 1);
      }
      EXPECT_LE(table.MaxClaimedUnwritten(), 2 * kWindow);
      EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
      EXPECT_EQ((*p)->ActiveClaimCount(), 0);
      ASSERT_TRUE((*p)->Close());
    }
  }
}

TEST(PipelineTest, AnAgentMeetingAnotherOneLeavesItThePageAndTheNext) {
  // Pages of ten keys, claims of four: 1-4, 5-8, 9-10, then 11-14, ... A
  // claim comes back short when another agent takes its first two rows as
  // it reads them: the agent leaves the rest of that page (its last slice
  // is not started yet) and passes over the next page, twice as many after
  // each further meeting in a row. What it leaves is found once the scan
  // starts over.
  constexpr int kWindow = 6;  // claims of four
  struct Case {
    const char* name;
    int rows;
    std::set<int> met_at;  // first keys of the claims the other agent cuts short
    // Pairs of keys, the first claimed before the second.
    std::vector<std::pair<int, int>> before;
  };
  const Case cases[] = {
      {"alone", 30, {}, {{9, 15}, {11, 21}}},
      {"met once: the next page is left too", 40, {1}, {{21, 9}, {21, 11}, {31, 11}}},
      {"met near the end: the keys passed over are read at once", 25, {1}, {{11, 21}, {25, 9}}},
      {"met twice in a row: two pages passed over", 80, {1, 21}, {{51, 31}, {51, 11}, {61, 31}}},
      {"met again after a page of its own: one page again", 80, {1, 31}, {{51, 41}, {51, 61}, {21, 11}}},
  };
  for (const Case& c : cases) {
    for (const char* db_type : {"mariadb", "postgres"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + db_type);
      Table table(c.rows);
      table.OnKeyRead([&](int first_key) {
        if (c.met_at.contains(first_key)) {
          table.TakeElsewhere(first_key);
          table.TakeElsewhere(first_key + 1);
        }
      });
      db::FakeSourceDB db;
      table.Attach(db);
      auto gw = std::make_shared<AnsweringGateway>(table);
      config::Config cfg = PipelineConfig(db_type, kWindow);
      auto p = NewPipelinePoller(cfg, db, gw);
      ASSERT_TRUE(p) << p.error().Message();
      gw->AnswerAllBut({});
      const int ours = c.rows - 2 * static_cast<int>(c.met_at.size());
      {
        Running run(**p);
        EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == ours; }, 20s))
            << "sent " << table.Count("2");
      }
      gw->StopAnswering();
      const std::vector<int> order = table.ClaimOrder();
      EXPECT_EQ(order.size(), static_cast<size_t>(ours));
      EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
      EXPECT_EQ((*p)->ActiveClaimCount(), 0);
      auto at = [&](int key) { return std::find(order.begin(), order.end(), key) - order.begin(); };
      for (const auto& [first, second] : c.before) EXPECT_LT(at(first), at(second)) << first << " before " << second;
      ASSERT_TRUE((*p)->Close());
    }
  }
}

TEST(PipelineTest, RowsLeftToAnotherAgentAreFoundWhileNewRowsKeepComing) {
  // As above, the agent meets another on the first page and leaves rows 9
  // to 20 behind its cursor. New rows keep arriving, so a read after the
  // cursor never comes back empty: the scan starts over once it reaches
  // the end of the pending rows.
  for (const char* db_type : {"mariadb", "postgres"}) {
    SCOPED_TRACE(db_type);
    Table table(30);
    table.GrowOnPageReads();
    table.OnKeyRead([&](int first_key) {
      if (first_key == 1) {
        table.TakeElsewhere(1);
        table.TakeElsewhere(2);
      }
    });
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<AnsweringGateway>(table);
    auto p = NewPipelinePoller(PipelineConfig(db_type, 8), db, gw);
    ASSERT_TRUE(p) << p.error().Message();
    gw->AnswerAllBut({});
    {
      Running run(**p);
      EXPECT_TRUE(testsupport::Eventually(
          [&] {
            const std::vector<int> order = table.ClaimOrder();
            return std::ranges::count_if(order, [](int k) { return k >= 9 && k <= 20; }) == 12;
          },
          20s));
    }
    gw->StopAnswering();
    EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
    ASSERT_TRUE((*p)->Close());
  }
}

TEST(PipelineTest, UnansweredSendsHoldOnlyTheirSlotsUntilTheirTimeOut) {
  constexpr int kRows = 40;
  Table table(kRows);
  db::FakeSourceDB db;
  table.Attach(db);
  auto gw = std::make_shared<AnsweringGateway>(table);
  config::Config cfg = PipelineConfig("mariadb", 2);
  auto p = NewPipelinePoller(cfg, db, gw);
  ASSERT_TRUE(p) << p.error().Message();
  Running run(**p);
  // Both slots taken by sends the gateway leaves unanswered: nothing else
  // may go out.
  ASSERT_TRUE(testsupport::Eventually([&] { return gw->Waiting() == std::set<std::string>{"1", "2"}; }, 20s));
  EXPECT_EQ(gw->Sent(), 2u);
  // Row 1's wait runs out: its slot carries the rest while row 2 still waits.
  gw->AnswerAllBut({"1", "2"});
  ASSERT_TRUE(gw->Answer("1", base::Fail(base::Error("SendAck 타임아웃 (10s): source_seq=1"))));
  EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows - 2; }, 20s))
      << "sent " << table.Count("2");
  EXPECT_EQ(gw->Waiting(), std::set<std::string>{"2"});
  ASSERT_TRUE(gw->Answer("2", base::Ok()));
  EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows - 1; }, 20s));
  run.Stop();
  gw->StopAnswering();
  EXPECT_LE(gw->MaxWaiting(), 2u);
  EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
  // The send that ran out may have reached the gateway: its row stays
  // claimed, for recovery to judge, and is not sent again.
  EXPECT_EQ(table.Count("1"), 1);
  EXPECT_TRUE((*p)->IsClaimed("1"));
  EXPECT_EQ((*p)->Snapshot().failures, 1);
  ASSERT_TRUE((*p)->Close());
}

TEST(PipelineTest, TheFewSlotsThatUnansweredSendsLeaveFreeStillCarryTheRest) {
  // Most of the window is held by sends the gateway leaves unanswered: the
  // slots that are left keep relaying, however few they are, without
  // waiting for the held ones to free up more.
  struct Case {
    const char* name;
    const char* db_type;
    int window;
    int held;  // rows 1..held stay unanswered
  } cases[] = {
      {"page claims, three slots of a wide window", "mariadb", 32, 29},
      {"page claims, one slot of a wide window", "mariadb", 32, 31},
      {"page claims, one slot of a middle window", "mariadb", 16, 15},
      {"per-row claims, one slot of a middle window", "oracle", 16, 15},
  };
  constexpr int kRows = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(kRows);
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<AnsweringGateway>(table);
    config::Config cfg = PipelineConfig(c.db_type, c.window);
    auto p = NewPipelinePoller(cfg, db, gw);
    ASSERT_TRUE(p) << p.error().Message();
    std::set<std::string> held;
    for (int k = 1; k <= c.held; ++k) held.insert(std::to_string(k));
    gw->AnswerAllBut(held);
    {
      Running run(**p);
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows - c.held; }, 20s))
          << "sent " << table.Count("2");
      EXPECT_EQ(gw->Waiting(), held);
      gw->AnswerAllBut({});
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows; }, 20s))
          << "sent " << table.Count("2");
    }
    gw->StopAnswering();
    EXPECT_LE(gw->MaxWaiting(), static_cast<size_t>(c.window));
    EXPECT_EQ(gw->MaxSendsOfOneRow(), 1);
    ASSERT_TRUE((*p)->Close());
  }
}

TEST(PipelineTest, StopWithSendsInFlightWaitsForTheirAnswersAndLosesNothing) {
  struct Case {
    const char* name;
    const char* db_type;
  } cases[] = {
      {"page claims", "mariadb"},
      {"per-row claims", "oracle"},
  };
  constexpr int kRows = 40;
  constexpr int kWindow = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(kRows);
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<AnsweringGateway>(table);
    config::Config cfg = PipelineConfig(c.db_type, kWindow);
    auto p = NewPipelinePoller(cfg, db, gw);
    ASSERT_TRUE(p) << p.error().Message();
    std::set<std::string> first;
    {
      Running run(**p);
      ASSERT_TRUE(testsupport::Eventually([&] { return gw->Waiting().size() == kWindow; }, 20s));
      first = gw->Waiting();
      run.Cancel();
      // The run ends only once its sends are answered.
      EXPECT_FALSE(run.Returned());
      auto it = first.begin();
      const std::string acked_a = *it++, acked_b = *it++, unsure = *it++, unwritten = *it++;
      ASSERT_TRUE(gw->Answer(acked_a, base::Ok()));
      ASSERT_TRUE(gw->Answer(unsure, base::Fail(base::Error("stream ended"))));
      ASSERT_TRUE(gw->Answer(unwritten, base::Fail(client::MarkNotWritten(base::Error("GW 미연결 상태")))));
      EXPECT_FALSE(run.Returned());
      ASSERT_TRUE(gw->Answer(acked_b, base::Ok()));
      run.Stop();
      EXPECT_EQ(table.Count("2"), 2);
      // Only the send that may have arrived keeps its claim; every other
      // row is pending again.
      EXPECT_EQ(table.Count("1"), 1);
      EXPECT_EQ(table.Count("0"), kRows - 3);
      EXPECT_EQ(gw->Sent(), first.size());
    }
    // The next run sends every pending row once, the unwritten one again.
    gw->AnswerAllBut({});
    {
      Running run(**p);
      EXPECT_TRUE(testsupport::Eventually([&] { return table.Count("2") == kRows - 1; }, 20s))
          << "sent " << table.Count("2");
    }
    gw->StopAnswering();
    for (int k = 1; k <= kRows; ++k) {
      const std::string seq = std::to_string(k);
      EXPECT_EQ(gw->SendsOf(seq), first.contains(seq) && *std::next(first.begin(), 3) == seq ? 2 : 1) << seq;
    }
    EXPECT_LE(gw->MaxWaiting(), static_cast<size_t>(kWindow));
    ASSERT_TRUE((*p)->Close());
  }
}

}  // namespace pipeline_test
}  // namespace
}  // namespace agentx::poller
