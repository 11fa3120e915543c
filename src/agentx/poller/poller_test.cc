// The poller against an in-memory database and gateway: report statements,
// status values per mode, the pause barrier, claims whose caller gave up,
// and settings that must not make the loop spin.
#include "agentx/poller/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agentx/client/send_ack_error.h"
#include "agentx/config/config_test_util.h"
#include "agentx/db/fake_source_db.h"
#include "base/sync.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace agentx::poller {
namespace {
namespace poller_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class FakeGateway final : public Gateway {
 public:
  bool IsConnected() const override { return connected.load(); }
  base::Status SendMessage(const kvel::v1::CanonicalMessage& msg) override {
    std::lock_guard lk(mu);
    sent.push_back(msg);
    return answer ? answer(msg) : base::Ok();
  }
  size_t SendsOf(const std::string& seq) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& m : sent) n += m.source_seq() == seq;
    return n;
  }
  bool SenderIdentityRequiredPerMessage() const override { return false; }
  std::string SenderIdentityColumn() const override { return ""; }

  std::atomic<bool> connected{true};
  std::function<base::Status(const kvel::v1::CanonicalMessage&)> answer;  // set before Start
  std::mutex mu;
  std::vector<kvel::v1::CanonicalMessage> sent;
};

std::string ArgText(const sqldb::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.get())) return *s;
  if (auto* i = std::get_if<int64_t>(&v.get())) return std::to_string(*i);
  if (std::holds_alternative<sqldb::Time>(v.get())) return "<time>";
  return "<null>";
}

std::string ArgsText(const std::vector<sqldb::Value>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : "|") + ArgText(a);
  return out;
}

class PollerUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testsupport::TempRoot() + "/kvel-poller-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (poller_) (void)poller_->Close();
    poller_.reset();
    std::filesystem::remove_all(dir_);
  }

  config::Config BaseConfig() {
    config::Config cfg = config::testing::ValidConfig();
    cfg.field_map["result_code"] = "rc";
    cfg.field_map["telco_info"] = "telco";
    cfg.field_map["send_result_time"] = "done_at";
    cfg.field_map["report_recv_time"] = "recv_at";
    return cfg;
  }

  Poller& Make(config::Config cfg) {
    mapper_ = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
    auto p = NewPollerWithSeams(cfg, DBHandles{&db_, &db_}, gw_, mapper_, nullptr, nullptr, logger_);
    EXPECT_TRUE(p) << p.error().Message();
    poller_ = std::move(*p);
    return *poller_;
  }

  Poller& MakeJournal(std::string_view mode) {
    config::Config cfg = BaseConfig();
    cfg.state_policy.mode = mode;
    cfg.state_policy.journal_path = dir_ + "/journal.jsonl";
    cfg.poll_interval = std::chrono::milliseconds(10);
    return Make(cfg);
  }

  db::FakeSourceDB db_;
  std::shared_ptr<FakeGateway> gw_ = std::make_shared<FakeGateway>();
  std::shared_ptr<fieldmap::Mapper> mapper_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger_{sink_, base::log::Level::kDebug};
  std::unique_ptr<Poller> poller_;
  std::string dir_;
};

sqldb::Rows MessageRows(std::initializer_list<int> ids) {
  sqldb::Rows rows;
  rows.columns = {"dest_phone", "id", "msg_body", "msg_type", "send_phone", "status"};
  for (int id : ids) rows.rows.push_back({"01012345678", std::to_string(id), "hi", "S", "0212345678", "0"});
  return rows;
}

// Runs the polling task until `done` holds (or a generous limit passes).
void RunUntil(Poller& p, const std::function<bool()>& done) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { p.Start(ctx); });
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
}

kvel::v1::ReportMessage Report(std::string seq, std::string code, std::string telco = "") {
  kvel::v1::ReportMessage r;
  r.set_source_seq(std::move(seq));
  r.set_result_code(std::move(code));
  r.set_telco_info(std::move(telco));
  r.set_result_cursor(7);
  return r;
}

TEST_F(PollerUnitTest, ReportStatementInTransitionMode) {
  Poller& p = Make(BaseConfig());
  auto u = p.BuildReportUpdate(Report("41", " 0000 ", "KT"), base::Now());
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->query, "UPDATE msg_queue SET status = ?, rc = ?, telco = ?, recv_at = ? WHERE id = ?");
  EXPECT_EQ(ArgsText(u->args), "3| 0000 |KT|<time>|41");
  EXPECT_EQ(u->target_status, "3");

  // No code at all: stored as failed, and a warning says so.
  kvel::v1::ReportMessage blank = Report("42", "  ");
  blank.mutable_report_time()->set_seconds(1767225600);
  u = p.BuildReportUpdate(blank, base::Now());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query, "UPDATE msg_queue SET status = ?, rc = ?, done_at = ?, recv_at = ? WHERE id = ?");
  EXPECT_EQ(ArgsText(u->args), "9|  |<time>|<time>|42");
  EXPECT_THAT(sink_->Text(), HasSubstr("결과 코드 없는 REPORT, 고객사 DB에 실패로 반영"));

  EXPECT_FALSE(p.BuildReportUpdate(Report("", "0"), base::Now()));
}

// One poller writes reports with and without a telco and a report time, in
// any order: each gets the statement of its own columns.
TEST_F(PollerUnitTest, ReportStatementFollowsEachReportsFields) {
  Poller& p = Make(BaseConfig());
  struct Case {
    const char* telco;
    bool report_time;
    const char* want_query;
    const char* want_args;
  } cases[] = {
      {"KT", true, "UPDATE msg_queue SET status = ?, rc = ?, telco = ?, done_at = ?, recv_at = ? WHERE id = ?",
       "3|0000|KT|<time>|<time>|8"},
      {"", false, "UPDATE msg_queue SET status = ?, rc = ?, recv_at = ? WHERE id = ?", "3|0000|<time>|8"},
      {"", true, "UPDATE msg_queue SET status = ?, rc = ?, done_at = ?, recv_at = ? WHERE id = ?",
       "3|0000|<time>|<time>|8"},
      {"SKT", false, "UPDATE msg_queue SET status = ?, rc = ?, telco = ?, recv_at = ? WHERE id = ?",
       "3|0000|SKT|<time>|8"},
      {"KT", true, "UPDATE msg_queue SET status = ?, rc = ?, telco = ?, done_at = ?, recv_at = ? WHERE id = ?",
       "3|0000|KT|<time>|<time>|8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_args);
    kvel::v1::ReportMessage r = Report("8", "0000", c.telco);
    if (c.report_time) r.mutable_report_time()->set_seconds(1767225600);
    auto u = p.BuildReportUpdate(r, base::Now());
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->query, c.want_query);
    EXPECT_EQ(ArgsText(u->args), c.want_args);
  }
}

TEST_F(PollerUnitTest, ReportStatementNamesSharedColumnOnce) {
  config::Config cfg = BaseConfig();
  cfg.field_map["result_code"] = "status";
  cfg.field_map.erase("report_recv_time");
  Poller& p = Make(cfg);
  auto u = p.BuildReportUpdate(Report("1", "E1"), base::Now());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query, "UPDATE msg_queue SET status = ? WHERE id = ?");
  EXPECT_EQ(ArgsText(u->args), "9|1");
}

TEST_F(PollerUnitTest, ReportStatementOnPostgresAndWithPrefix) {
  config::Config cfg = BaseConfig();
  cfg.source.db_type = "postgres";
  cfg.source_seq_prefix = "p1:";
  Poller& p = Make(cfg);
  auto u = p.BuildReportUpdate(Report("p1:9", "0"), base::Now());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->key, "9");
  EXPECT_EQ(u->query, "UPDATE msg_queue SET status = $1, rc = $2, recv_at = $3 WHERE id = $4");
  // Another profile's prefix is not cut: the whole text is the key.
  u = p.BuildReportUpdate(Report("p2:9", "0"), base::Now());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->key, "p2:9");
}

TEST_F(PollerUnitTest, StatusValueInJournalModes) {
  struct Case {
    const char* name;
    const char* code;
    const char* failure_source;
    std::map<std::string, std::string> success_codes;
    const char* want;
  } cases[] = {
      {"sms success takes its configured code", "0000", "", {}, "6"},
      {"fallback sms", "7830", "", {}, "7830"},
      {"fallback lms with blank setting keeps the code", "7831", "", {{"kakao_failover_lms", " "}}, "7831"},
      {"fallback lms configured", "7831", "", {{"kakao_failover_lms", "L-OK"}}, "L-OK"},
      {"blank sms setting writes the code", "0000", "", {{"sms", ""}}, "0000"},
      {"failure writes the gateway code", " E101 ", "", {}, "E101"},
      {"failure with failed value policy", "E101", "status_values.failed", {}, "9"},
      {"missing code with gateway policy", "", "", {}, "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = BaseConfig();
    cfg.state_policy.mode = "external_journal";
    cfg.state_policy.journal_path = dir_ + "/j-" + std::to_string(&c - cases) + ".jsonl";
    cfg.result_policy.failure_code_source = c.failure_source;
    for (const auto& [k, v] : c.success_codes) cfg.result_policy.success_codes[k] = v;
    Poller& p = Make(cfg);
    auto u = p.BuildReportUpdate(Report("5", c.code), base::Now());
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->target_status, c.want);
    // The result code column repeats the status value in a journal mode.
    EXPECT_EQ(ArgText(u->args[1]), c.want);
    (void)poller_->Close();
    poller_.reset();
  }
}

TEST_F(PollerUnitTest, PauseGenerationsAndIdleWait) {
  Poller& p = Make(BaseConfig());
  EXPECT_TRUE(p.QuiesceSnapshot().journal_flushed);  // no journal: always durable

  ASSERT_TRUE(p.BeginPollClaim());
  uint64_t g = p.BeginPause("drain");
  EXPECT_EQ(p.BeginPause("again"), g);  // a second pause keeps the generation
  EXPECT_FALSE(p.BeginPollClaim());
  EXPECT_EQ(p.QuiesceSnapshot().poll_claims, 1);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto st = p.WaitIdle(ctx, g);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");

  std::thread ender([&] { p.EndPollClaim(); });
  EXPECT_TRUE(p.WaitIdle(base::Context::Background(), g));
  ender.join();

  auto stale = p.ResumeGeneration(g + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), fmt::format("stale poller resume generation={} current={}", g + 1, g));
  EXPECT_TRUE(p.IsPaused());
  ASSERT_TRUE(p.ResumeGeneration(g));
  EXPECT_FALSE(p.IsPaused());
  auto wrong = p.WaitIdle(base::Context::Background(), g);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "poller pause generation 불일치");

  // The next pause starts a new generation.
  EXPECT_EQ(p.BeginPause("again"), g + 1);
  ASSERT_TRUE(p.Resume());
}

TEST_F(PollerUnitTest, UnbalancedPollClaimIsStickyNotFatal) {
  Poller& p = Make(BaseConfig());
  p.EndPollClaim();
  uint64_t g = p.BeginPause("x");
  auto st = p.WaitIdle(base::Context::Background(), g);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "poll claim counter underflow");
  auto fl = p.Flush(base::Context::Background());
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().Message(), "poll claim counter underflow");
}

// The claim write is held in the database while its caller's deadline
// passes; it commits afterwards. The key must stay claimed so that recovery
// finds the row again, while a refused claim forgets it.
TEST_F(PollerUnitTest, ClaimKeptWhenItsCallerStopsWaiting) {
  base::Event release;
  std::atomic<int> refused{0};
  std::atomic<int> row_id{7};
  db_.SetExecHandler([&](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
    if (q.starts_with("UPDATE") && args.size() == 3 && ArgText(args[0]) == "1") {
      if (ArgText(args[1]) == "7") (void)release.Wait(base::Context::Background());
      if (ArgText(args[1]) == "8") {
        ++refused;
        return base::Fail(base::Error("lock wait timeout"));
      }
    }
    return sqldb::ExecResult{1};
  });
  db_.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    sqldb::Rows rows;
    rows.columns = {"dest_phone", "id", "msg_body", "msg_type", "send_phone", "status"};
    rows.rows = {{"01012345678", std::to_string(row_id.load()), "hi", "S", "0212345678", "0"}};
    return rows;
  });
  config::Config cfg = BaseConfig();
  cfg.source.db_type = "postgres";  // per-row claims
  cfg.send_concurrency = 1;
  cfg.poll_interval = std::chrono::milliseconds(20);
  cfg.poll_timeout = std::chrono::milliseconds(100);
  Poller& p = Make(cfg);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { p.Start(ctx); });
  // The claim of row 7 sits in the database past the poll's deadline.
  for (int i = 0; i < 5000 && p.Snapshot().failures == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(p.Snapshot().failures, 1);
  EXPECT_TRUE(p.IsClaimed("7"));
  row_id = 8;
  release.Set();
  for (int i = 0; i < 5000 && refused.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
  EXPECT_GE(refused.load(), 2);
  EXPECT_FALSE(p.IsClaimed("8"));  // refused outright: forgotten
  EXPECT_TRUE(p.IsClaimed("7"));   // outcome unknown to the caller: kept for recovery
  EXPECT_TRUE(gw_->sent.empty());
}

TEST_F(PollerUnitTest, NonPositiveTimingsNeitherCrashNorSpin) {
  config::Config cfg = BaseConfig();
  cfg.source.db_type = "postgres";
  cfg.poll_interval = -1ms;
  cfg.poll_timeout = 0ms;
  cfg.claimed_recovery = -5ms;
  cfg.claimed_max_age = -1ms;  // recovery off
  cfg.status_log_interval = -1ms;
  cfg.batch_size = -3;
  cfg.send_concurrency = 1;  // a whole page per read
  std::atomic<int> queries{0};
  db_.SetQueryHandler([&](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::Rows> {
    ++queries;
    EXPECT_THAT(std::string(q), HasSubstr("LIMIT $2"));
    EXPECT_EQ(ArgText(args.back()), "500");
    return sqldb::Rows{};
  });
  Poller& p = Make(cfg);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  p.Start(ctx);
  cancel();
  // One poll at the start; the next one only after the default interval.
  EXPECT_GE(queries.load(), 1);
  EXPECT_LE(queries.load(), 2);
  EXPECT_THAT(sink_->Text(), HasSubstr("폴링 종료"));
  EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr("Poller 상태")));
}

TEST_F(PollerUnitTest, JournalModeClaimsOnceAndRestoresAfterRestart) {
  Poller& p = MakeJournal("final_result_only");
  sqldb::Rows rows;
  rows.columns = {"dest_phone", "id", "msg_body", "msg_type", "send_phone", "status"};
  rows.rows = {{"01012345678", "11", "hi", "L", "0212345678", "0"}};
  db_.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> { return rows; });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { p.Start(ctx); });
  for (int i = 0; i < 2000 && p.Snapshot().poll_cycles < 5; ++i) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
  ASSERT_EQ(gw_->sent.size(), 1u);  // polled many times, sent once
  EXPECT_EQ(gw_->sent[0].msg_type(), kvel::v1::LMS);
  EXPECT_TRUE(p.IsClaimed("11"));
  ASSERT_TRUE(p.Close());
  poller_.reset();

  // A new process restores the claim and knows the sent row was an LMS.
  Poller& again = MakeJournal("final_result_only");
  EXPECT_TRUE(again.IsClaimed("11"));
  EXPECT_THAT(sink_->Text(), HasSubstr("Agent state journal active claim 복원"));
  auto u = again.BuildReportUpdate(Report("11", "0000"), base::Now());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->target_status, "1000");
  ASSERT_TRUE(again.HandleReport(Report("11", "0000")));
  EXPECT_FALSE(again.IsClaimed("11"));
}

TEST_F(PollerUnitTest, KeysetCursorWalksTheTableAndStartsOver) {
  std::mutex mu;
  std::vector<std::string> cursors;  // "-" for a fetch without cursor
  std::vector<sqldb::Rows> answers = {MessageRows({1, 2}), MessageRows({3}), MessageRows({})};
  db_.SetQueryHandler([&](std::string_view, sqldb::Args args, int) -> base::Result<sqldb::Rows> {
    std::lock_guard lk(mu);
    cursors.push_back(args.size() == 3 ? ArgText(args[1]) : "-");
    size_t i = cursors.size() - 1;
    return i < answers.size() ? answers[i] : MessageRows({});
  });
  config::Config cfg = BaseConfig();
  cfg.source.db_type = "postgres";
  cfg.batch_size = 2;
  cfg.send_concurrency = 1;
  cfg.poll_interval = 5ms;
  Poller& p = Make(cfg);
  RunUntil(p, [&] {
    std::lock_guard lk(mu);
    return cursors.size() >= 4;
  });
  std::lock_guard lk(mu);
  ASSERT_GE(cursors.size(), 4u);
  // Full page, next page after key 2, then after 3; the end of the scan
  // starts over while few claims are held.
  EXPECT_EQ(cursors[0], "-");
  EXPECT_EQ(cursors[1], "2");
  EXPECT_EQ(cursors[2], "3");
  EXPECT_EQ(cursors[3], "-");
}

TEST_F(PollerUnitTest, KeysetCursorKeptWhileAPageOfClaimsIsHeld) {
  std::mutex mu;
  std::vector<std::string> cursors;
  db_.SetQueryHandler([&](std::string_view, sqldb::Args args, int) -> base::Result<sqldb::Rows> {
    std::lock_guard lk(mu);
    cursors.push_back(args.size() == 3 ? ArgText(args[1]) : "-");
    return cursors.size() == 1 ? MessageRows({1, 2}) : MessageRows({});
  });
  // Sends fail with a retryable error: both claims stay held.
  gw_->answer = [](const kvel::v1::CanonicalMessage&) { return base::Status(base::Fail(base::Error("busy"))); };
  config::Config cfg = BaseConfig();
  cfg.source.db_type = "postgres";
  cfg.batch_size = 2;
  cfg.send_concurrency = 1;
  cfg.poll_interval = 5ms;
  Poller& p = Make(cfg);
  RunUntil(p, [&] {
    std::lock_guard lk(mu);
    return cursors.size() >= 3;
  });
  std::lock_guard lk(mu);
  ASSERT_GE(cursors.size(), 3u);
  EXPECT_EQ(cursors[1], "2");
  EXPECT_EQ(cursors[2], "2");
  EXPECT_EQ(p.ActiveClaimCount(), 2);
}

TEST_F(PollerUnitTest, BatchStopsWhenAFailureWriteChangesNothing) {
  std::atomic<int> fetches{0};
  db_.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    return ++fetches == 1 ? MessageRows({1, 2, 3}) : MessageRows({});
  });
  db_.SetExecHandler([&](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    // The failure write of row 1 finds the row no longer claimed.
    if (q.find("SET status = $1, rc = $2") != std::string_view::npos) return sqldb::ExecResult{0};
    return sqldb::ExecResult{1};
  });
  gw_->answer = [](const kvel::v1::CanonicalMessage&) {
    return base::Status(base::Fail(client::MakeSendAckError({"E_SPAM", "spam", 4001, false})));
  };
  config::Config cfg = BaseConfig();
  cfg.source.db_type = "postgres";
  cfg.send_concurrency = 1;
  cfg.poll_interval = 5ms;
  Poller& p = Make(cfg);
  RunUntil(p, [&] { return fetches.load() >= 2; });
  EXPECT_EQ(gw_->sent.size(), 1u);  // rows 2 and 3 were not reached
  EXPECT_EQ(p.Snapshot().failures, 0);
  EXPECT_THAT(sink_->Text(), HasSubstr("failed 상태 반영 스킵: claimed 상태가 아님"));
  int claims = 0;
  for (const auto& st : db_.Statements()) {
    if (st.kind == db::FakeSourceDB::Statement::Kind::kExec && st.args.size() == 3 && ArgText(st.args[0]) == "1") {
      ++claims;
    }
  }
  EXPECT_EQ(claims, 1);
}

// In a journal mode the row stays pending until its report. A report that
// lands between a poll's SELECT and its journal claim must not let that poll
// claim and send the row again.
TEST_F(PollerUnitTest, JournalModeReportBetweenFetchAndClaimIsNotResent) {
  Poller& p = MakeJournal("final_result_only");
  std::atomic<bool> reported{false};
  db_.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    sqldb::Rows rows = MessageRows({11});
    // The row went out on an earlier poll: its report arrives right after
    // this SELECT read the row as still pending. Later SELECTs no longer
    // see it, as the table would not.
    const bool report_now = gw_->SendsOf("11") == 1 && !reported.exchange(true);
    if (!report_now && reported.load()) rows.rows.clear();
    if (report_now) {
      EXPECT_TRUE(p.HandleReport(Report("11", "0000")));
    }
    return rows;
  });
  RunUntil(p, [&] { return reported.load() && p.Snapshot().poll_cycles >= 3; });
  EXPECT_TRUE(reported.load());
  EXPECT_EQ(gw_->SendsOf("11"), 1u);
}

TEST_F(PollerUnitTest, JournalRecoveryReleasesOnlyUnsentClaims) {
  std::atomic<int> tries_of_2{0};
  db_.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    return MessageRows({1, 2});
  });
  gw_->answer = [&](const kvel::v1::CanonicalMessage& m) -> base::Status {
    if (m.source_seq() == "2" && ++tries_of_2 == 1) return base::Fail(base::Error("busy"));
    return base::Ok();
  };
  config::Config cfg = BaseConfig();
  cfg.state_policy.mode = "external_journal";
  cfg.state_policy.journal_path = dir_ + "/journal.jsonl";
  cfg.send_concurrency = 1;
  cfg.poll_interval = 5ms;
  cfg.claimed_max_age = 1ms;
  cfg.claimed_recovery = 20ms;
  Poller& p = Make(cfg);
  RunUntil(p, [&] { return gw_->SendsOf("2") >= 2; });
  // Row 1 went out and waits for its report: never released, never resent.
  // Row 2's send failed: its claim was released and it went out again.
  EXPECT_EQ(gw_->SendsOf("1"), 1u);
  EXPECT_EQ(gw_->SendsOf("2"), 2u);
  EXPECT_TRUE(p.IsClaimed("1"));
  EXPECT_GE(p.Snapshot().claimed_recovered, 1);
  EXPECT_THAT(sink_->Text(), HasSubstr("final_result_only/external_journal stale claimed 정리"));
}

// The gateway goes away after the first message: rows of the batch that no
// worker took go back to pending at once instead of after claimed_max_age.
TEST_F(PollerUnitTest, StoppedBatchReleasesItsUnprocessedClaims) {
  struct Case {
    const char* db_type;
    int concurrency;
  } cases[] = {{"mariadb", 1}, {"mariadb", 4}, {"postgres", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} x{}", c.db_type, c.concurrency));
    db::FakeSourceDB db;
    std::atomic<int> fetches{0};
    // A page is read, then rows of it locked by key (PostgreSQL only in the
    // pipeline; a single sender claims row by row there).
    const int reads = std::string_view(c.db_type) == "mariadb" || c.concurrency > 1 ? 2 : 1;
    db.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
      return ++fetches <= reads ? MessageRows({1, 2, 3, 4, 5, 6}) : MessageRows({});
    });
    db.SetExecHandler([&](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
      if (q.find(" IN (") != std::string_view::npos) return sqldb::ExecResult{static_cast<int64_t>(args.size()) - 2};
      return sqldb::ExecResult{1};
    });
    auto gw = std::make_shared<FakeGateway>();
    gw->answer = [&](const kvel::v1::CanonicalMessage&) {
      gw->connected = false;
      return base::Status();
    };
    auto releases = [&] {
      int n = 0;
      // Given back set-based: pending, claimed, then the keys.
      for (const auto& st : db.Statements()) {
        if (st.kind == db::FakeSourceDB::Statement::Kind::kExec && st.args.size() >= 3 && ArgText(st.args[0]) == "0" &&
            ArgText(st.args[1]) == "1") {
          n += static_cast<int>(st.args.size()) - 2;
        }
      }
      return n;
    };
    config::Config cfg = BaseConfig();
    cfg.source.db_type = c.db_type;
    cfg.send_concurrency = c.concurrency;
    auto mapper = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
    auto p = NewPollerWithSeams(cfg, DBHandles{&db, &db}, gw, mapper, nullptr, nullptr, logger_);
    ASSERT_TRUE(p);
    // Rows claimed, one by one or in a batch: every one is either sent or
    // given back (per-row claims that were never started leave theirs
    // pending).
    auto claims = [&] {
      int n = 0;
      for (const auto& st : db.Statements()) {
        if (st.kind != db::FakeSourceDB::Statement::Kind::kExec || st.args.size() < 3) continue;
        if (ArgText(st.args[0]) == "1" && st.query.find(" IN (") != std::string::npos) {
          n += static_cast<int>(st.args.size()) - 2;
        } else if (ArgText(st.args[0]) == "1" && ArgText(st.args[2]) == "0") {
          ++n;
        }
      }
      return n;
    };
    RunUntil(**p, [&] { return !gw->sent.empty() && releases() + static_cast<int>(gw->sent.size()) == claims(); });
    EXPECT_EQ(releases() + static_cast<int>(gw->sent.size()), claims());
    EXPECT_GE(gw->sent.size(), 1u);
    EXPECT_EQ((*p)->ActiveClaimCount(), 0);
    (void)(*p)->Close();
  }
}

TEST_F(PollerUnitTest, BatchClaimRefusesBlankKeysAndShortCounts) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> ids;
    int64_t affected;  // -1: as many as keys
    const char* want;
    // The update went out with its commit: the rows it claimed are given
    // back at once instead of rolled back.
    bool given_back;
  } cases[] = {
      {"blank key", {"1", " ", "3"}, -1, "atomic batch claim source seq 비어있음", false},
      {"NULL key", {"1", std::nullopt}, -1, "atomic batch claim source seq 비어있음", false},
      {"row taken meanwhile", {"1", "2"}, 1, "atomic batch claim affected_rows=1 want=2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::FakeSourceDB db;
    db.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
      sqldb::Rows rows;
      rows.columns = {"dest_phone", "id", "msg_body", "msg_type", "send_phone", "status"};
      for (const auto& id : c.ids) rows.rows.push_back({"01012345678", id, "hi", "S", "0212345678", "0"});
      return rows;
    });
    std::atomic<int> releases{0};
    db.SetExecHandler([&](std::string_view, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
      // claimed -> pending
      if (args.size() >= 2 && ArgText(args[0]) == "0" && ArgText(args[1]) == "1") ++releases;
      return sqldb::ExecResult{c.affected >= 0 ? c.affected : static_cast<int64_t>(args.size()) - 2};
    });
    auto sink = std::make_shared<base::log::MemorySink>();
    config::Config cfg = BaseConfig();  // mysql: the locking batch claim
    auto mapper = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
    auto p = NewPollerWithSeams(cfg, DBHandles{&db, &db}, gw_, mapper, nullptr, nullptr,
                                base::log::Logger(sink, base::log::Level::kDebug));
    ASSERT_TRUE(p);
    // The failure is logged after the rollback, and only while the poll
    // still runs: stop once the line is there.
    RunUntil(**p, [&] { return sink->Text().find("폴링 조회 실패") != std::string::npos; });
    (void)(*p)->Close();
    if (c.given_back) {
      EXPECT_EQ(db.RolledBack(), 0);
      EXPECT_EQ(releases.load(), 1);
    } else {
      EXPECT_EQ(db.RolledBack(), 1);
      EXPECT_EQ(db.Committed(), 0);
      EXPECT_EQ(releases.load(), 0);
    }
    EXPECT_EQ((*p)->ActiveClaimCount(), 0);
    EXPECT_TRUE(gw_->sent.empty());
    EXPECT_THAT(sink->Text(), HasSubstr("폴링 조회 실패"));
    EXPECT_THAT(sink->Text(), HasSubstr(c.want));
  }
}

// A chunk claim's status write goes out with its commit. When the answer
// says it failed, nothing was claimed and the keys are forgotten; when no
// answer came (the connection dropped, the deadline passed), the commit may
// have gone through, so the keys stay in the claim map, where recovery
// finds them. Nothing is sent either way.
TEST_F(PollerUnitTest, ChunkClaimWithoutAnAnswerKeepsItsKeysForRecovery) {
  struct Case {
    const char* name;
    base::Error err;
    bool kept;
  };
  const Case cases[] = {
      {"refused", base::Error("Deadlock found when trying to get lock"), false},
      {"connection dropped", base::Wrap(sqldb::ErrBadConn(), "claim write"), true},
      {"deadline passed", base::ErrDeadlineExceeded(), true},
  };
  for (const Case& c : cases) {
    for (const char* db_type : {"mysql", "postgres"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + db_type);
      db::FakeSourceDB db;
      std::atomic<bool> failed{false};
      db.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
        sqldb::Rows rows;
        rows.columns = {"dest_phone", "id", "msg_body", "msg_type", "send_phone", "status"};
        if (failed.load()) return rows;
        for (const char* id : {"1", "2"}) rows.rows.push_back({"01012345678", id, "hi", "S", "0212345678", "0"});
        return rows;
      });
      db.SetExecHandler([&](std::string_view, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
        // pending -> claimed
        if (args.size() >= 3 && ArgText(args[0]) == "1" && ArgText(args[1]) == "0") {
          failed = true;
          return base::Fail(c.err);
        }
        return sqldb::ExecResult{static_cast<int64_t>(args.size()) - 2};
      });
      auto sink = std::make_shared<base::log::MemorySink>();
      config::Config cfg = BaseConfig();
      cfg.source.db_type = db_type;
      cfg.send_concurrency = 8;
      auto mapper = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
      auto p = NewPollerWithSeams(cfg, DBHandles{&db, &db}, gw_, mapper, nullptr, nullptr,
                                  base::log::Logger(sink, base::log::Level::kDebug));
      ASSERT_TRUE(p);
      RunUntil(**p, [&] { return sink->Text().find("폴링 조회 실패") != std::string::npos; });
      EXPECT_TRUE(failed.load());
      EXPECT_EQ((*p)->IsClaimed("1"), c.kept);
      EXPECT_EQ((*p)->IsClaimed("2"), c.kept);
      EXPECT_EQ((*p)->ActiveClaimCount(), c.kept ? 2 : 0);
      EXPECT_TRUE(gw_->sent.empty());
      (void)(*p)->Close();
    }
  }
}

class ScriptedResender final : public KakaoResender {
 public:
  bool ResendDue(std::string_view code) const override { return code.starts_with("7"); }
  base::Result<resender::FailoverOutcome> ApplyFailedReport(const base::Context&, const kvel::v1::ReportMessage&,
                                                            std::string_view key,
                                                            const resender::ReportWrite& update) override {
    ++calls;
    last_key = std::string(key);
    last_update = update;
    if (answer) return base::Fail(*answer);
    return outcome;
  }
  std::atomic<int> calls{0};
  std::optional<base::Error> answer;
  resender::FailoverOutcome outcome = resender::FailoverOutcome::kApplied;
  std::string last_key;
  resender::ReportWrite last_update;
};

// A failed report that calls for a fallback goes to the resender with the
// report's own write, instead of through the batcher; what the resender
// answers decides the acknowledgement.
TEST_F(PollerUnitTest, KakaoFailoverReportsAreWrittenByTheResender) {
  std::atomic<int> fetches{0};
  db_.SetQueryHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    return ++fetches == 1 ? MessageRows({5, 6}) : MessageRows({});
  });
  config::Config cfg = BaseConfig();
  cfg.source.db_type = "postgres";
  cfg.kakao_failover.enabled = true;
  cfg.field_map["kakao_failover"] = "msg_type";  // any mapped column will do here
  auto resender = std::make_shared<ScriptedResender>();
  mapper_ = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
  auto made = NewPollerWithSeams(cfg, DBHandles{&db_, &db_}, gw_, mapper_, nullptr, resender, logger_);
  ASSERT_TRUE(made);
  poller_ = std::move(*made);
  RunUntil(*poller_, [&] { return poller_->Snapshot().sent_messages == 2; });

  // The gateway's own fallback, a success and a code that calls for no
  // fallback never reach the resender.
  kvel::v1::ReportMessage managed = Report("5", "E900");
  managed.set_result_message("done by kakao_fallback");
  ASSERT_TRUE(poller_->HandleReport(managed));
  ASSERT_TRUE(poller_->HandleReport(Report("5", "0000")));
  ASSERT_TRUE(poller_->HandleReport(Report("5", "E900")));
  EXPECT_EQ(resender->calls.load(), 0);

  struct Case {
    const char* name;
    std::optional<base::Error> answer;
    resender::FailoverOutcome outcome;
    bool acked, held;
    int64_t db_failures, rows_gone;
  };
  const base::Error held =
      base::Error::WithCauses("카카오 Failover INSERT 실패: no table", {resender::ErrResendHeld()});
  for (const Case& c : std::vector<Case>{
           {"applied", std::nullopt, resender::FailoverOutcome::kApplied, true, false, 0, 0},
           {"original gone", std::nullopt, resender::FailoverOutcome::kOriginalGone, true, false, 0, 1},
           {"resend table refused", held, {}, false, true, 0, 0},
           {"database failure", base::Error("connection lost"), {}, false, false, 1, 0},
       }) {
    SCOPED_TRACE(c.name);
    resender->answer = c.answer;
    resender->outcome = c.outcome;
    const StatsSnapshot before = poller_->Snapshot();
    auto st = poller_->HandleReport(Report("6", "7001"));
    EXPECT_EQ(st.has_value(), c.acked);
    if (!st) {
      EXPECT_EQ(base::Is(st.error(), client::ErrReportHeld()), c.held);
      EXPECT_TRUE(st.error().Message().starts_with("카카오 Failover 처리 실패: seq=6")) << st.error().Message();
    }
    const StatsSnapshot after = poller_->Snapshot();
    EXPECT_EQ(after.report_db_failures - before.report_db_failures, c.db_failures);
    EXPECT_EQ(after.report_rows_gone - before.report_rows_gone, c.rows_gone);
    EXPECT_EQ(resender->last_key, "6");
    EXPECT_EQ(resender->last_update.target_status, "9");
    EXPECT_THAT(resender->last_update.query, HasSubstr("WHERE id = $"));
  }
}

// On MySQL and MariaDB an idle table costs one plain read per poll: after a
// locking claim that found nothing, no transaction is begun until a read
// sees a pending row, and the row it sees is then claimed and sent.
// On an idle table the chunk claim runs only its plain page read: no
// transaction and no locking read until the read finds a row.
TEST_F(PollerUnitTest, IdleChunkClaimOnlyReads) {
  std::atomic<bool> row_waiting{false};
  std::atomic<int> claims{0};
  db_.SetQueryHandler([&](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    if (q.find("FOR UPDATE") != std::string_view::npos) {
      ++claims;
      return row_waiting.exchange(false) ? MessageRows({9}) : MessageRows({});
    }
    return row_waiting.load() ? MessageRows({9}) : MessageRows({});
  });
  config::Config cfg = BaseConfig();  // mysql
  cfg.poll_interval = std::chrono::milliseconds(2);
  Poller& p = Make(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { p.Start(ctx); });
  auto reads = [&] {
    int n = 0;
    for (const auto& s : db_.Statements()) n += s.kind == db::FakeSourceDB::Statement::Kind::kQuery;
    return n;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return reads() >= 5; }, 10s));
  for (const auto& s : db_.Statements()) {
    if (s.kind != db::FakeSourceDB::Statement::Kind::kQuery || s.query.find("FOR UPDATE") != std::string::npos) {
      ADD_FAILURE() << "an idle poll ran more than its read: " << static_cast<int>(s.kind) << " " << s.query;
    }
  }
  EXPECT_EQ(claims.load(), 0);

  row_waiting = true;
  EXPECT_TRUE(testsupport::Eventually([&] { return gw_->SendsOf("9") == 1; }, 10s));
  EXPECT_GE(claims.load(), 1);
  cancel();
  loop.join();
}

// Keys of a key column read as integers are bound as integers in the writes
// that name them (claim, sent write, report write), but only in the plain
// decimal form; other texts, and every key of a text column, stay texts.
TEST_F(PollerUnitTest, WritesBindKeysAsTheKeyColumnsKind) {
  struct Case {
    const char* name;
    sqldb::ColumnKind key_kind;
    bool integer;
  } cases[] = {
      {"integer key column", sqldb::ColumnKind::kInteger, true},
      {"text key column", sqldb::ColumnKind::kText, false},
  };
  auto kind_of = [](const sqldb::Value& v) { return std::holds_alternative<int64_t>(v.get()) ? "int" : "text"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::FakeSourceDB db;
    std::atomic<bool> handed{false};
    db.SetQueryHandler([&](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::Rows> {
      // The page read offers both rows until the locking read of their keys
      // has handed them out once.
      sqldb::Rows rows = handed ? MessageRows({}) : MessageRows({9, 10});
      if (q.find("FOR UPDATE") != std::string_view::npos && handed.exchange(true)) rows = MessageRows({});
      rows.kinds.assign(rows.columns.size(), sqldb::ColumnKind::kText);
      rows.kinds[1] = c.key_kind;  // "id"
      return rows;
    });
    db.SetExecHandler([&](std::string_view q, sqldb::Args args, int) -> base::Result<sqldb::ExecResult> {
      if (q.find(" IN (") != std::string_view::npos) return sqldb::ExecResult{static_cast<int64_t>(args.size()) - 2};
      return sqldb::ExecResult{1};
    });
    config::Config cfg = BaseConfig();  // mysql: the locking batch claim
    cfg.poll_interval = std::chrono::milliseconds(2);
    auto mapper = std::make_shared<fieldmap::Mapper>(cfg, base::log::Logger());
    auto gw = std::make_shared<FakeGateway>();
    auto p = NewPollerWithSeams(cfg, DBHandles{&db, &db}, gw, mapper, nullptr, nullptr, base::log::Logger());
    ASSERT_TRUE(p);
    // Before any read the column's kind is unknown: texts.
    auto early = (*p)->BuildReportUpdate(Report("9", "0000"), base::Now());
    ASSERT_TRUE(early);
    EXPECT_STREQ(kind_of(early->args.back()), "text");

    // Both rows sent and their sent writes (claimed to sent) done.
    auto sent_writes = [&] {
      int n = 0;
      for (const auto& st : db.Statements()) {
        if (st.kind == db::FakeSourceDB::Statement::Kind::kExec && !st.args.empty() && ArgText(st.args[0]) == "2") {
          n += static_cast<int>(st.args.size()) - 2;
        }
      }
      return n;
    };
    RunUntil(**p, [&] { return sent_writes() >= 2; });
    ASSERT_EQ(sent_writes(), 2);
    const char* want = c.integer ? "int" : "text";
    int checked = 0;
    for (const auto& st : db.Statements()) {
      if (st.kind != db::FakeSourceDB::Statement::Kind::kExec || st.args.size() < 3) continue;
      // Claim: claimed, pending, keys...; sent write: sent, [key, claimed | claimed, keys...].
      const std::string first = ArgText(st.args[0]);
      if (first != "1" && first != "2") continue;
      for (size_t i = 1; i < st.args.size(); ++i) {
        const std::string t = ArgText(st.args[i]);
        if (t == "9" || t == "10") {
          EXPECT_STREQ(kind_of(st.args[i]), want) << st.query;
          ++checked;
        }
      }
    }
    EXPECT_EQ(checked, 4);  // each key in its claim and in its sent write

    struct Key {
      const char* seq;
      bool as_integer;  // when the column is an integer column
    } keys[] = {{"41", true},   {"-5", true},   {"0", true},
                {"041", false}, {"+41", false}, {" 41", false},
                {"4 1", false}, {"abc", false}, {"99999999999999999999", false}};
    for (const Key& k : keys) {
      auto u = (*p)->BuildReportUpdate(Report(k.seq, "0000"), base::Now());
      ASSERT_TRUE(u) << k.seq;
      EXPECT_STREQ(kind_of(u->args.back()), c.integer && k.as_integer ? "int" : "text") << k.seq;
      EXPECT_EQ(ArgText(u->args.back()), k.seq);
    }
    (void)(*p)->Close();
  }
}

}  // namespace poller_test
}  // namespace
}  // namespace agentx::poller
