// The continuous relay over an in-memory table: reads go on while earlier
// sends wait for their acknowledgements, and claims stay close behind the
// senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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
      std::lock_guard lk(mu_);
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
        if (it->second == "0")
          rows.rows.push_back({"01012345678", std::to_string(it->first), "hi", "S", "0212345678", "0"});
      }
      return rows;
    });
    db.SetExecHandler([this](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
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

  // Rows claimed but not yet handed to the gateway, at most, over the run.
  int MaxClaimedAhead() {
    std::lock_guard lk(mu_);
    return max_ahead_;
  }
  void NoteSendStarted() {
    std::lock_guard lk(mu_);
    ++sends_started_;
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
      ++claims_;
      max_ahead_ = std::max(max_ahead_, claims_ - sends_started_);
    }
    return 1;
  }

  std::mutex mu_;
  std::map<int, std::string> status_;
  int claims_ = 0, sends_started_ = 0, max_ahead_ = 0, key_reads_ = 0;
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

TEST(PipelineTest, ReadsGoOnWhileASendWaitsAndClaimsStayCloseBehind) {
  struct Case {
    const char* name;
    const char* db_type;
    bool key_reads;  // chunks claimed by a locking read of given keys
  } cases[] = {
      {"chunk claims from read pages on PostgreSQL", "postgres", true},
      {"per-row claims on Oracle", "oracle", false},
      {"page claims on MariaDB", "mariadb", false},
  };
  constexpr int kRows = 60;
  constexpr int kConcurrency = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(kRows);
    db::FakeSourceDB db;
    table.Attach(db);
    auto gw = std::make_shared<HoldingGateway>(table, kRows);
    config::Config cfg = config::testing::ValidConfig();
    cfg.source.db_type = c.db_type;
    cfg.order_by = "id ASC";
    cfg.batch_size = 10;
    cfg.send_concurrency = kConcurrency;
    cfg.poll_interval = 5ms;
    auto mapper = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
    auto p = NewPollerWithSeams(cfg, DBHandles{&db, &db}, gw, mapper, nullptr, nullptr, base::log::Logger());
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

}  // namespace pipeline_test
}  // namespace
}  // namespace agentx::poller
