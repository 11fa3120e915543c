// End-to-end behaviour of the pollers: rows in a real database relayed
// through the fake gateway and settled by its reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agentx/poller/poller_test_util.h"
#include "agentx/resender/resender.h"

// Rows are written as designated initializers naming only what a test cares
// about; the rest keeps its defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace agentx::poller::testing {
namespace {
namespace relay_test {

using fakegateway::AckDecision;
using fakegateway::FakeGateway;
using ::testing::HasSubstr;

class RelayTest : public RelayFixture {};

kvel::v1::ReportMessage Report(const std::string& seq, int64_t cursor, const std::string& code) {
  kvel::v1::ReportMessage r = FakeGateway::MakeReport(seq, cursor, code);
  r.set_telco_info("SKT");
  r.mutable_report_time()->set_seconds(1767225600);  // 2026-01-01T00:00:00Z
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_P(RelayTest, TransitionModeSendsAcksAndSettlesByReport) {
  std::string table = MakeTable();
  Insert(table, {.id = 1, .phone = "01011112222", .callback = "0233334444", .message = "안녕하세요"});
  Build(BaseConfig(table));
  StartSession();

  ASSERT_TRUE(gw_->WaitForSends(1));
  kvel::v1::CanonicalMessage sent = gw_->Sends()[0];
  EXPECT_EQ(sent.source_seq(), "1");
  EXPECT_EQ(sent.agent_id(), "agent-1");
  EXPECT_EQ(sent.phone(), "01011112222");
  EXPECT_EQ(sent.callback(), "0233334444");
  EXPECT_EQ(sent.message(), "안녕하세요");
  EXPECT_EQ(sent.msg_type(), kvel::v1::SMS);
  ASSERT_TRUE(Eventually([&] { return Column(table, 1, "status") == "2"; })) << Column(table, 1, "status");
  // The sent write commits before its completion releases the claim.
  EXPECT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().claimed_in_memory == 0; }));

  ASSERT_TRUE(gw_->PushReport(Report("1", 1, "0000")));
  ASSERT_TRUE(gw_->WaitForReportAcks(1));
  EXPECT_EQ(Column(table, 1, "status"), "3");
  EXPECT_EQ(Column(table, 1, "result_code"), "0000");
  EXPECT_EQ(Column(table, 1, "telco"), "SKT");
  EXPECT_NE(Column(table, 1, "send_result_time"), "<NULL>");
  EXPECT_NE(Column(table, 1, "report_recv_time"), "<NULL>");
  StatsSnapshot s = pollers_[0]->Snapshot();
  EXPECT_EQ(s.sent_messages, 1);
  EXPECT_EQ(s.reports_processed, 1);
  EXPECT_EQ(gw_->Sends().size(), 1u);
}

TEST_P(RelayTest, ValidationFailureAndRefusals) {
  std::string table = MakeTable();
  Insert(table, {.id = 1, .phone = "0101"});  // too short for the phone check
  Insert(table, {.id = 2});                   // refused for good
  Insert(table, {.id = 3});                   // refused, may be retried
  Insert(table, {.id = 4});                   // accepted
  gw_->SetAckPolicy([](const kvel::v1::CanonicalMessage& m) {
    if (m.source_seq() == "2") return AckDecision::PermanentRefusal("E_SPAM", "spam");
    if (m.source_seq() == "3") return AckDecision::RetryableRefusal("E_BUSY", "busy");
    return AckDecision::Accept();
  });
  config::Config cfg = BaseConfig(table);
  cfg.validation.enabled = true;
  cfg.validation.phone_check = true;
  cfg.send_concurrency = 1;
  Build(cfg);
  StartSession();

  ASSERT_TRUE(Eventually([&] { return Column(table, 4, "status") == "2"; }));
  ASSERT_TRUE(Eventually([&] { return Column(table, 2, "status") == "9"; }));
  EXPECT_EQ(Column(table, 1, "status"), "9");
  EXPECT_EQ(Column(table, 1, "result_code"), "9");
  EXPECT_EQ(Column(table, 3, "status"), "1");  // stays claimed until recovery
  EXPECT_TRUE(pollers_[0]->IsClaimed("3"));
  std::set<std::string> seqs;
  for (const auto& m : gw_->Sends()) seqs.insert(m.source_seq());
  EXPECT_EQ(seqs, (std::set<std::string>{"2", "3", "4"}));  // the invalid row was never sent
  EXPECT_TRUE(LogHas("메시지 검증 실패"));
  EXPECT_TRUE(LogHas("[phone:INVALID_LENGTH]"));
  EXPECT_TRUE(LogHas("GW 영구 거부로 고객 DB 실패 처리"));
  EXPECT_TRUE(LogHas("\"errorCode\":\"E_SPAM\""));
  // The counters move just after the failure writes return.
  ASSERT_TRUE(Eventually([&] {
    StatsSnapshot s = pollers_[0]->Snapshot();
    return s.validation_fails == 2 && s.failures == 3;
  }));
  StatsSnapshot s = pollers_[0]->Snapshot();
  EXPECT_EQ(s.validation_fails, 2);
  EXPECT_EQ(s.failures, 3);
  EXPECT_EQ(s.sent_messages, 1);
}

TEST_P(RelayTest, MissingAckEndsSessionAndClaimIsRecoveredOnTheNext) {
  std::string table = MakeTable();
  Insert(table, {.id = 1});
  gw_->SetDefaultAck(AckDecision::Silent());
  config::Config cfg = BaseConfig(table);
  cfg.claimed_max_age = std::chrono::milliseconds(300);
  cfg.claimed_recovery = std::chrono::milliseconds(100);
  client::GWClientOptions o;
  o.send_ack_timeout = std::chrono::seconds(1);
  Build(cfg, o);
  StartSession();

  ASSERT_TRUE(gw_->WaitForSends(1));
  ASSERT_TRUE(Eventually([&] { return !client_->IsConnected(); }));
  EXPECT_EQ(pollers_[0]->Snapshot().sent_messages, 0);
  EndSession();

  gw_->SetDefaultAck(AckDecision::Accept());
  StartSession();
  ASSERT_TRUE(gw_->WaitForAuth(2));
  // The stale claim returns to pending and the row is sent once more.
  ASSERT_TRUE(Eventually([&] { return Column(table, 1, "status") == "2"; }));
  EXPECT_EQ(gw_->Sends().size(), 2u);
}

TEST_P(RelayTest, JournalModeWithTwoProfiles) {
  std::string t1 = MakeTable("pa"), t2 = MakeTable("pb");
  Insert(t1, {.id = 1});
  Insert(t2, {.id = 1, .message = "long text", .msg_type = "L"});
  config::Config cfg = BaseConfig(t1);
  for (auto [id, t] : {std::pair{"p1", t1}, std::pair{"p2", t2}}) {
    config::TableSourceConfig s;
    s.id = id;
    s.table = t;
    s.state_policy.mode = "final_result_only";
    s.state_policy.journal_path = dir_ + "/" + id + ".jsonl";
    cfg.sources.push_back(s);
  }
  Build(cfg);
  ASSERT_EQ(pollers_.size(), 2u);
  StartSession();

  ASSERT_TRUE(gw_->WaitForSends(2));
  std::set<std::string> seqs;
  for (const auto& m : gw_->Sends()) seqs.insert(m.source_seq());
  EXPECT_EQ(seqs, (std::set<std::string>{"p1:1", "p2:1"}));
  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().sent_messages == 1; }));
  EXPECT_EQ(Column(t1, 1, "status"), "0");  // the table is left pending until the report
  std::string journal = ReadFile(dir_ + "/p1.jsonl");
  size_t claimed = journal.find("\"state\":\"claimed\"");
  size_t sent = journal.find("\"state\":\"sent_to_gateway\",\"msg_type\":\"sms\"");
  ASSERT_NE(claimed, std::string::npos) << journal;
  ASSERT_NE(sent, std::string::npos) << journal;
  EXPECT_LT(claimed, sent);

  ASSERT_TRUE(gw_->PushReport(Report("p1:1", 1, "0000")));
  ASSERT_TRUE(gw_->PushReport(Report("p2:1", 2, "1000")));
  ASSERT_TRUE(gw_->WaitForReportAcks(2));
  EXPECT_EQ(Column(t1, 1, "status"), "6");  // the success code of "sms"
  EXPECT_EQ(Column(t1, 1, "result_code"), "6");
  EXPECT_EQ(Column(t2, 1, "status"), "1000");  // of "lms"
  EXPECT_THAT(ReadFile(dir_ + "/p1.jsonl"), HasSubstr("\"state\":\"cleared\""));
  EXPECT_EQ(pollers_[0]->Snapshot().claimed_in_memory, 0);

  // A report nobody owns is never acknowledged; the session goes on.
  ASSERT_TRUE(gw_->PushReport(Report("zz:9", 3, "0000")));
  ASSERT_TRUE(Eventually([&] { return LogHas("report source_seq 프로파일 라우팅 실패: source_seq=zz:9"); }));
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(gw_->ReportAcks().size(), 2u);
  EXPECT_EQ(gw_->Sends().size(), 2u);  // nothing went twice while the rows were pending
}

TEST_P(RelayTest, SenderIdentityRequiredPerMessage) {
  std::string table = MakeTable();
  gw_->SetAuthReply(fakegateway::AuthReply::ReadyWithSenderIdentity(true, "SENDER_ID"));

  // Without a sender_code mapping no row can be sent; reports still apply.
  Insert(table, {.id = 1, .status = "2"});
  Insert(table, {.id = 2});
  Build(BaseConfig(table));
  StartSession();
  ASSERT_TRUE(Eventually([&] { return Column(table, 2, "status") == "9"; }));
  EXPECT_TRUE(LogHas("메시지별 직접입력 발급계정의 모든 발송에는 식별코드 숫자 9자리가 필요합니다"));
  ASSERT_TRUE(gw_->PushReport(Report("1", 1, "0000")));
  ASSERT_TRUE(gw_->WaitForReportAcks(1));
  EXPECT_EQ(Column(table, 1, "status"), "3");
  EXPECT_TRUE(gw_->Sends().empty());
}

TEST_P(RelayTest, SenderIdentityCodeChecked) {
  std::string table = MakeTable();
  gw_->SetAuthReply(fakegateway::AuthReply::ReadyWithSenderIdentity(true, "SENDER_ID"));
  Insert(table, {.id = 1, .sender_code = "12345678"});   // 8 digits
  Insert(table, {.id = 2, .sender_code = "12345678a"});  // 9 bytes, not all digits
  Insert(table, {.id = 3, .sender_code = "123456789"});  // right
  Insert(table, {.id = 4, .sender_code = "１２３"});     // three full-width digits: nine bytes
  config::Config cfg = BaseConfig(table);
  cfg.field_map["sender_code"] = "sender_code";
  Build(cfg);
  StartSession();
  ASSERT_TRUE(Eventually([&] { return Column(table, 3, "status") == "2"; }));
  ASSERT_TRUE(Eventually([&] { return Count(table, "status = '9'") == 3; }));
  ASSERT_EQ(gw_->Sends().size(), 1u);
  EXPECT_EQ(gw_->Sends()[0].sender_identity_column(), "SENDER_ID");
  EXPECT_EQ(gw_->Sends()[0].sender_code(), "123456789");
  EXPECT_TRUE(LogHas("메시지별 직접입력 발급계정의 모든 발송에는 식별코드 숫자 9자리가 필요합니다"));
  EXPECT_TRUE(LogHas("메시지별 직접입력 발급계정의 발신사업자 식별코드는 숫자 9자리여야 합니다"));
  EXPECT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().validation_fails == 3; }));
}

TEST_P(RelayTest, MMSAttachmentsAndKakaoFailoverResend) {
  std::string table = MakeTable();
  std::ofstream(dir_ + "/a.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0", 10);
  Insert(table, {.id = 1, .message = "picture", .msg_type = "M", .file_name1 = "a.png"});
  Insert(table, {.id = 2,
                 .message = "alim text",
                 .msg_type = "K",
                 .kakao_failover = "B",
                 .kakao_alt_msg = "alt text",
                 .kakao_sender_key = "sk",
                 .kakao_template = "T1"});
  config::Config cfg = BaseConfig(table);
  cfg.mms.file_base_path = dir_;
  cfg.field_map["file_name1"] = "file_name1";
  cfg.field_map["kakao_failover"] = "kakao_failover";
  cfg.field_map["kakao_alt_msg"] = "kakao_alt_msg";
  cfg.field_map["kakao_sender_key"] = "kakao_sender_key";
  cfg.field_map["kakao_template"] = "kakao_template";
  cfg.field_map["k_oriseq"] = "org_seq";
  cfg.field_map["k_resyes"] = "resend_yn";
  cfg.kakao_failover.enabled = true;
  auto resender = std::make_shared<resender::Resender>(cfg, db_.get(), logger_);
  Build(cfg, {}, resender);
  StartSession();

  ASSERT_TRUE(gw_->WaitForSends(2));
  ASSERT_TRUE(Eventually([&] { return Count(table, "status = '2'") == 2; }));
  for (const auto& m : gw_->Sends()) {
    if (m.source_seq() != "1") continue;
    EXPECT_EQ(m.msg_type(), kvel::v1::MMS);
    ASSERT_EQ(m.media_size(), 1);
    EXPECT_EQ(m.media(0).data().substr(0, 4), "\x89PNG");
  }

  // The Kakao message fails: its row is failed and an LMS resend row is
  // registered as pending, which the poller then sends like any other row.
  ASSERT_TRUE(gw_->PushReport(Report("2", 1, "7001")));
  ASSERT_TRUE(gw_->WaitForReportAcks(1));
  EXPECT_EQ(Column(table, 2, "status"), "9");
  EXPECT_EQ(Count(table, "org_seq = '2' AND resend_yn = 'Y'"), 1);
  ASSERT_TRUE(gw_->WaitForSends(3));
  kvel::v1::CanonicalMessage resent = gw_->Sends()[2];
  EXPECT_EQ(resent.msg_type(), kvel::v1::LMS);
  EXPECT_EQ(resent.message(), "alt text");

  // A replay of the same report inserts no second resend row.
  ASSERT_TRUE(gw_->PushReport(Report("2", 1, "7001")));
  ASSERT_TRUE(gw_->WaitForReportAcks(2));
  EXPECT_EQ(Count(table, "org_seq = '2'"), 1);
  // A gateway-managed fallback is a success and starts no resend.
  ASSERT_TRUE(gw_->PushReport(Report("1", 2, "7830")));
  ASSERT_TRUE(gw_->WaitForReportAcks(3));
  EXPECT_EQ(Column(table, 1, "status"), "3");
  EXPECT_EQ(Count(table, "org_seq = '1'"), 0);
}

config::Config KakaoConfig(config::Config cfg) {
  cfg.field_map["kakao_failover"] = "kakao_failover";
  cfg.field_map["kakao_alt_msg"] = "kakao_alt_msg";
  cfg.field_map["kakao_sender_key"] = "kakao_sender_key";
  cfg.field_map["kakao_template"] = "kakao_template";
  cfg.field_map["k_oriseq"] = "org_seq";
  cfg.field_map["k_resyes"] = "resend_yn";
  cfg.kakao_failover.enabled = true;
  return cfg;
}

// The report of a Kakao message arrives only after the agent restarted: the
// fallback is built from the stored row, registered once, and a replay (to
// this process or the next one) registers nothing more.
TEST_P(RelayTest, KakaoFailoverSurvivesARestartBetweenSendAndReport) {
  std::string table = MakeTable();
  for (int id : {2, 3}) {
    Insert(table, {.id = id,
                   .message = "alim text " + std::to_string(id),
                   .msg_type = "K",
                   .kakao_failover = id == 2 ? "B" : "N",
                   .kakao_alt_msg = "alt text",
                   .kakao_sender_key = "sk",
                   .kakao_template = "T1"});
  }
  config::Config cfg = KakaoConfig(BaseConfig(table));
  Build(cfg, {}, std::make_shared<resender::Resender>(cfg, db_.get(), logger_));
  StartSession();
  ASSERT_TRUE(gw_->WaitForSends(2));
  ASSERT_TRUE(Eventually([&] { return Count(table, "status = '2'") == 2; }));

  for (int restart = 0; restart < 2; ++restart) {
    // A restart: a new gateway client, new pollers and a new resender.
    EndSession();
    for (auto& p : pollers_) ASSERT_TRUE(p->Close());
    ASSERT_TRUE(client_->Close());
    pollers_.clear();
    auto resender = std::make_shared<resender::Resender>(cfg, db_.get(), logger_);
    Build(cfg, {}, resender);
    StartSession();
    const size_t acks = gw_->ReportAcks().size();
    ASSERT_TRUE(gw_->PushReport(Report("2", 1, "7001")));
    ASSERT_TRUE(gw_->PushReport(Report("3", 2, "7001")));
    ASSERT_TRUE(gw_->WaitForReportAcks(acks + 2));
    EXPECT_EQ(Column(table, 2, "status"), "9");
    EXPECT_EQ(Column(table, 3, "status"), "9");
    EXPECT_EQ(Count(table, "org_seq = '2' AND resend_yn = 'Y'"), 1);
    EXPECT_EQ(Count(table, "org_seq = '3'"), 0);  // "N": no fallback asked for
    EXPECT_EQ(resender->Stats().resends, restart == 0 ? 1 : 0);
    // The fallback goes out before the next restart (a claim the stopped
    // poller held would otherwise wait for its claimed_max_age).
    ASSERT_TRUE(gw_->WaitForSends(3));
    ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().claimed_in_memory == 0; }));
  }
  kvel::v1::CanonicalMessage resent = gw_->Sends()[2];
  EXPECT_EQ(resent.msg_type(), kvel::v1::LMS);
  EXPECT_EQ(resent.message(), "alt text");
  EXPECT_EQ(gw_->Sends().size(), 3u);

  // An original that is gone is acknowledged with a warning and a count.
  const size_t acks = gw_->ReportAcks().size();
  ASSERT_TRUE(gw_->PushReport(Report("77", 3, "7001")));
  ASSERT_TRUE(gw_->WaitForReportAcks(acks + 1));
  EXPECT_TRUE(LogHas("\"level\":\"WARN\",\"msg\":\"카카오 Failover 원본 row 없음"));
  EXPECT_EQ(pollers_[0]->Snapshot().report_rows_gone, 1);
}

// A resend table that refuses holds each such report unacknowledged, with
// one warning, while the session and every other report go on.
TEST_P(RelayTest, RefusedKakaoFallbackHoldsTheReportNotTheSession) {
  std::string table = MakeTable();
  for (int id = 1; id <= 6; ++id) {
    Insert(table, {.id = id, .msg_type = "K", .kakao_failover = "S", .kakao_sender_key = "sk", .kakao_template = "T"});
  }
  config::Config cfg = KakaoConfig(BaseConfig(table));
  cfg.kakao_failover.resend_table = table + "_missing";
  resender::ResenderOptions opts;
  opts.backoff_initial = std::chrono::milliseconds(20);
  opts.backoff_max = std::chrono::milliseconds(40);
  auto resender = std::make_shared<resender::Resender>(cfg, db_.get(), logger_, opts);
  Build(cfg, {}, resender);
  StartSession();
  ASSERT_TRUE(gw_->WaitForSends(6));
  ASSERT_TRUE(Eventually([&] { return Count(table, "status = '2'") == 6; }));

  for (int id = 1; id <= 5; ++id) ASSERT_TRUE(gw_->PushReport(Report(std::to_string(id), id, "7001")));
  ASSERT_TRUE(gw_->PushReport(Report("6", 6, "0000")));  // no fallback due
  ASSERT_TRUE(gw_->WaitForReportAcks(1));
  ASSERT_TRUE(Eventually([&] { return resender->Stats().held == 5; }));
  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().reports_processed == 1; }));
  EXPECT_GE(resender->Stats().insert_failures, 1);
  EXPECT_EQ(gw_->ReportAcks().size(), 1u);
  EXPECT_EQ(gw_->ReportAcks()[0].source_seq(), "6");
  EXPECT_EQ(Count(table, "status = '2'"), 5);  // the held reports wrote nothing
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(gw_->SessionCount(), 1);
  int warnings = 0;
  for (const auto& l : sink_->Lines()) warnings += l.find("카카오 Failover INSERT 실패") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_FALSE(LogHas("Report 처리 실패"));

  // Once the table is there, the next delivery of a held report goes through.
  ASSERT_TRUE(db_->ExecContext(base::Context::Background(),
                               "CREATE TABLE " + cfg.kakao_failover.resend_table +
                                   " (id INT, dest_phone VARCHAR(32), send_phone VARCHAR(32), msg_body VARCHAR(200),"
                                   " msg_type VARCHAR(16), status VARCHAR(16), org_seq VARCHAR(64),"
                                   " resend_yn VARCHAR(2))"));
  tables_.push_back(cfg.kakao_failover.resend_table);
  ASSERT_TRUE(Eventually([&] {
    (void)gw_->PushReport(Report("1", 1, "7001"));
    return gw_->WaitForReportAcks(2, std::chrono::milliseconds(100));
  }));
  EXPECT_EQ(Column(table, 1, "status"), "9");
  EXPECT_EQ(Count(cfg.kakao_failover.resend_table, "org_seq = '1'"), 1);
  EXPECT_EQ(gw_->SessionCount(), 1);
}

TEST_P(RelayTest, ReportForVanishedRowIsAcknowledgedOthersAreNot) {
  std::string table = MakeTable();
  Insert(table, {.id = 1, .status = "2"});
  Build(BaseConfig(table));
  StartSession();

  // Row 5 never existed (or was archived): acknowledged with a warning, so
  // the result cursor can move past it.
  ASSERT_TRUE(gw_->PushReport(Report("5", 1, "0000")));
  ASSERT_TRUE(gw_->WaitForReportAcks(1));
  EXPECT_EQ(pollers_[0]->Snapshot().report_rows_gone, 1);
  EXPECT_TRUE(LogHas("결과 반영 대상 row 없음"));
  ASSERT_TRUE(gw_->PushReport(Report("1", 2, "0000")));
  ASSERT_TRUE(gw_->WaitForReportAcks(2));
  EXPECT_EQ(Column(table, 1, "status"), "3");

  // A write that fails for another reason is not acknowledged.
  ASSERT_TRUE(db_->ExecContext(base::Context::Background(), "DROP TABLE " + table));
  tables_.clear();
  ASSERT_TRUE(gw_->PushReport(Report("1", 3, "0000")));
  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().report_db_failures == 1; }));
  // Left for the gateway to replay; the session (and every other report
  // and send on it) goes on.
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(gw_->SessionCount(), 1);
  EXPECT_EQ(gw_->ReportAcks().size(), 2u);
  // The counter moves before the line is logged.
  EXPECT_TRUE(Eventually([&] { return LogHas("ReportAck 보류, GW 재연결 후 같은 결과 재전달"); }));
}

// Reports every message the fake gateway receives, in arrival order.
class Reporter {
 public:
  explicit Reporter(FakeGateway* gw) : gw_(gw), thread_([this] { Run(); }) {}
  ~Reporter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    size_t done = 0;
    while (!stop_) {
      auto sends = gw_->Sends();
      for (; done < sends.size(); ++done) {
        gw_->PushReport(FakeGateway::MakeReport(sends[done].source_seq(), static_cast<int64_t>(done + 1), "0000"));
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  FakeGateway* gw_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_P(RelayTest, BacklogDrainsWithEveryRowSentOnce) {
  std::string table = MakeTable();
  InsertRange(table, 1, 1200);
  config::Config cfg = BaseConfig(table);
  cfg.batch_size = 500;
  cfg.send_concurrency = 32;
  cfg.poll_interval = std::chrono::seconds(1);  // full batches must chain without waiting for it
  Build(cfg);
  Reporter reporter(gw_.get());
  StartSession();

  ASSERT_TRUE(Eventually([&] { return pollers_[0]->Snapshot().reports_processed >= 1200; }, 60s))
      << pollers_[0]->Snapshot().reports_processed;
  EXPECT_EQ(Count(table, "status = '3'"), 1200);
  auto sends = gw_->Sends();
  std::set<std::string> seqs;
  for (const auto& m : sends) seqs.insert(m.source_seq());
  EXPECT_EQ(sends.size(), 1200u);
  EXPECT_EQ(seqs.size(), 1200u);
  EXPECT_EQ(pollers_[0]->Snapshot().claimed_in_memory, 0);
  EXPECT_EQ(pollers_[0]->Snapshot().failures, 0);
}

TEST_P(RelayTest, TwoAgentsOnOneTableNeverSendARowTwice) {
  std::string table = MakeTable();
  InsertRange(table, 1, 600);
  config::Config cfg = BaseConfig(table);
  cfg.batch_size = 50;
  cfg.send_concurrency = 8;
  Build(cfg);

  // A second agent: its own gateway client and poller on the same table.
  client::GWClientOptions o;
  o.addr = gw_->Address();
  o.agent_id = "agent-2";
  o.token = "tok-secret";
  auto client2 = std::make_unique<client::GWClient>(
      o, [](const kvel::v1::ReportMessage&) { return base::Status(); }, logger_);
  cfg.agent_id = "agent-2";
  auto poller2 = NewPoller(cfg, db_.get(), client2.get(), std::make_shared<fieldmap::Mapper>(cfg, logger_), nullptr,
                           nullptr, logger_);
  ASSERT_TRUE(poller2) << poller2.error().Message();
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(client2->Connect(ctx2));
  std::thread second([&, ctx2 = ctx2] { (*poller2)->Start(ctx2); });
  StartSession();

  // Every row leaves pending. A sent write that lost a deadlock against
  // the other agent leaves its row claimed (recovery would return it
  // later); such a row was still sent exactly once.
  auto distinct_sent = [&] {
    std::set<std::string> seqs;
    for (const auto& m : gw_->Sends()) seqs.insert(m.source_seq());
    return seqs.size();
  };
  bool drained = Eventually([&] { return distinct_sent() == 600; }, 30s);
  cancel2();
  second.join();
  EndSession();
  (void)client2->Close();
  (void)(*poller2)->Close();
  ASSERT_TRUE(drained) << Count(table, "status = '2'") << " sent, " << Count(table, "status = '1'") << " claimed, "
                       << Count(table, "status = '0'") << " pending";
  auto sends = gw_->Sends();
  std::map<std::string, int> per_seq;
  std::set<std::string> agents;
  for (const auto& m : sends) {
    ++per_seq[m.source_seq()];
    agents.insert(m.agent_id());
  }
  EXPECT_EQ(sends.size(), per_seq.size()) << "a row was sent twice";
  EXPECT_EQ(per_seq.size(), 600u);
  EXPECT_EQ(agents.size(), 2u) << "both agents should have taken a share";
}

INSTANTIATE_TEST_SUITE_P(Servers, RelayTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres), KindName);

}  // namespace relay_test
}  // namespace
}  // namespace agentx::poller::testing
