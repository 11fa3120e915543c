// Delivery guarantees of the relay under faults, on each real server: an
// acknowledged message is never sent again, a message that never left is
// given back at once, and a row that can never be sent is failed rather
// than stalling the stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "agentx/poller/poller_test_util.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace agentx::poller::testing {
namespace {
namespace guarantees_test {

using fakegateway::AckDecision;

class GuaranteesTest : public RelayFixture {
 public:
  // The cases of the table below drive the fixture from outside.
  using RelayFixture::BaseConfig;
  using RelayFixture::Build;
  using RelayFixture::client_;
  using RelayFixture::Column;
  using RelayFixture::db_;
  using RelayFixture::EndSession;
  using RelayFixture::gw_;
  using RelayFixture::Insert;
  using RelayFixture::InsertRange;
  using RelayFixture::LogHas;
  using RelayFixture::MakeTable;
  using RelayFixture::pollers_;
  using RelayFixture::StartSession;

  std::map<std::string, int> SendsBySeq() {
    std::map<std::string, int> out;
    for (const auto& m : gw_->Sends()) ++out[m.source_seq()];
    return out;
  }
  // Every row of `ids` went out exactly once.
  void ExpectSentOnce(const std::vector<int>& ids) {
    auto sends = SendsBySeq();
    for (int id : ids) EXPECT_EQ(sends[std::to_string(id)], 1) << "row " << id;
  }
  std::string Statuses(const std::string& table, int last) {
    std::string out;
    for (int id = 1; id <= last; ++id) out += Column(table, id, "status");
    return out;
  }
};

struct FaultCase {
  std::string name;
  bool mariadb_only = false;
  std::function<void(GuaranteesTest&)> run;
};

// Each case fails on a relay that sends an acknowledged row twice, keeps a
// never-sent row claimed until claimed_max_age, or sends a row the gateway
// can never accept.
TEST_P(GuaranteesTest, FaultsAcrossServers) {
  const std::vector<FaultCase> cases = {
      {"acked row whose sent write waits on a locked row is not sent again", false,
       [](GuaranteesTest& t) {
         std::string table = t.MakeTable("ackw");
         t.InsertRange(table, 1, 3);
         // The moment the gateway has row 1, another session locks it: the
         // claimed-to-sent write of the gathering waits far beyond the
         // poll's limit and claimed_max_age.
         std::mutex mu;
         std::unique_ptr<db::WriteTx> lock;
         t.gw_->SetAckPolicy([&](const kvel::v1::CanonicalMessage& m) {
           std::lock_guard lk(mu);
           if (m.source_seq() == "1" && !lock) {
             auto tx = t.db_->BeginWriteTx(base::Context::Background());
             if (tx) {
               auto r = (*tx)->ExecContext(base::Context::Background(),
                                           "UPDATE " + table + " SET telco = 'locked' WHERE id = 1");
               if (r) lock = std::move(*tx);
             }
           }
           return AckDecision::Accept();
         });
         config::Config cfg = t.BaseConfig(table);
         cfg.poll_timeout = std::chrono::milliseconds(300);
         cfg.claimed_max_age = std::chrono::milliseconds(200);
         cfg.claimed_recovery = std::chrono::milliseconds(50);
         t.Build(cfg);
         t.StartSession();
         ASSERT_TRUE(Eventually([&] {
           std::lock_guard lk(mu);
           return lock != nullptr;
         }));
         const int64_t cycles = t.pollers_[0]->Snapshot().poll_cycles;
         // Long enough for recovery to have taken the row back, had it
         // been allowed to: many poll cycles, or (a relay that gives up on
         // the write) recovery itself waiting on the lock.
         ASSERT_TRUE(Eventually([&] {
           if (t.pollers_[0]->Snapshot().poll_cycles >= cycles + 15) return true;
           quiesce::Snapshot q = t.pollers_[0]->QuiesceSnapshot();
           return t.LogHas("sent 갱신 실패") && q.db_in_flight + q.db_queued > 0;
         }));
         {
           std::lock_guard lk(mu);
           ASSERT_TRUE(lock->Rollback());
         }
         ASSERT_TRUE(Eventually([&] {
           return t.Statuses(table, 3) == "222" && t.pollers_[0]->Snapshot().claimed_in_memory == 0;
         })) << t.Statuses(table, 3);
         t.ExpectSentOnce({1, 2, 3});
         EXPECT_FALSE(t.LogHas("claimed 상태 복구 완료"));
       }},
      {"rows whose frames never left are given back at once", false,
       [](GuaranteesTest& t) {
         std::string table = t.MakeTable("unsent");
         config::Config cfg = t.BaseConfig(table);
         cfg.claimed_max_age = std::chrono::hours(1);
         t.Build(cfg);
         t.StartSession();
         // Connected, but no send is admitted: nothing reaches the stream.
         t.client_->CloseSendAdmission();
         t.InsertRange(table, 1, 5);
         ASSERT_TRUE(Eventually([&] { return t.pollers_[0]->Snapshot().failures >= 5; }));
         ASSERT_TRUE(Eventually([&] {
           return t.Statuses(table, 5) == "00000" && t.pollers_[0]->Snapshot().claimed_in_memory == 0;
         })) << t.Statuses(table, 5);
         EXPECT_TRUE(t.gw_->Sends().empty());
         // The next session sends each of them once. Polling stops first, so
         // that ending the session cuts no claim write short.
         const uint64_t gen = t.pollers_[0]->BeginPause("test");
         ASSERT_TRUE(t.pollers_[0]->WaitIdle(base::Context::Background(), gen));
         ASSERT_TRUE(Eventually([&] { return t.Statuses(table, 5) == "00000"; })) << t.Statuses(table, 5);
         t.EndSession();
         t.StartSession();
         ASSERT_TRUE(t.pollers_[0]->ResumeGeneration(gen));
         ASSERT_TRUE(Eventually([&] { return t.Statuses(table, 5) == "22222"; })) << t.Statuses(table, 5);
         t.ExpectSentOnce({1, 2, 3, 4, 5});
       }},
      {"a row that is not UTF-8 fails validation and is never sent", true,
       [](GuaranteesTest& t) {
         std::string table = t.MakeTable("utf8");
         auto alter = t.db_->ExecContext(base::Context::Background(),
                                         "ALTER TABLE " + table + " MODIFY msg_body VARBINARY(2000)");
         ASSERT_TRUE(alter) << alter.error().Message();
         t.Insert(table, {.id = 1, .message = "EUC-KR \xc7\xd1\xb1\xdb \xff"});
         t.InsertRange(table, 2, 4);
         config::Config cfg = t.BaseConfig(table);
         t.Build(cfg);
         t.StartSession();
         ASSERT_TRUE(Eventually([&] { return t.Statuses(table, 4) == "9222"; })) << t.Statuses(table, 4);
         t.ExpectSentOnce({2, 3, 4});
         EXPECT_EQ(t.SendsBySeq().count("1"), 0u);
         EXPECT_TRUE(t.LogHas("[msg_body:INVALID_UTF8]"));
         EXPECT_EQ(t.gw_->SessionCount(), 1);
         // The counter moves just after the failure write returns.
         EXPECT_TRUE(Eventually([&] { return t.pollers_[0]->Snapshot().validation_fails == 1; }));
       }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mariadb_only && !IsMariaDB()) continue;  // PostgreSQL keeps text columns valid UTF-8
    // Each case on a fresh relay over the same server.
    EndSession();
    for (auto& p : pollers_) (void)p->Close();
    if (client_) (void)client_->Close();
    client_.reset();
    pollers_.clear();
    auto gw = fakegateway::FakeGateway::Start();
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    c.run(*this);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, GuaranteesTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres), KindName);

}  // namespace guarantees_test
}  // namespace
}  // namespace agentx::poller::testing
