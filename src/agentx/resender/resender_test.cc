#include "agentx/resender/resender.h"

#include <gtest/gtest.h>

#include <future>

#include "agentx/db/fake_source_db.h"
#include "base/sync.h"

namespace agentx::resender {
namespace {

using db::FakeSourceDB;

const base::Context kBg = base::Context::Background();

config::Config Profile(std::string db_type = "mariadb") {
  config::Config c;
  c.source.db_type = std::move(db_type);
  c.table = "msg";
  c.status_values.pending = "0";
  c.msg_type_values = {{"sms", "1"}, {"lms", "2"}};
  c.kakao_failover.enabled = true;
  c.field_map = {{"seq", "seq"},           {"phone", "dest"},    {"callback", "cb"},     {"message", "body"},
                 {"msg_type", "mtype"},    {"status", "st"},     {"title", "subject"},   {"kakao_failover", "fo"},
                 {"kakao_alt_msg", "alt"}, {"file_name1", "f1"}, {"k_oriseq", "oriseq"}, {"k_resyes", "resyes"}};
  return c;
}

kvel::v1::ReportMessage Report(std::string code, std::string seq = "123") {
  kvel::v1::ReportMessage r;
  r.set_result_code(std::move(code));
  r.set_source_seq(std::move(seq));
  return r;
}

RowMap Row(std::string fo) {
  return {{"dest", "01012345678"}, {"cb", "0212345678"},  {"body", "본문"}, {"alt", "대체"},
          {"subject", ""},         {"fo", std::move(fo)}, {"f1", "a.jpg"}};
}

std::vector<std::string> Texts(const std::vector<sqldb::Value>& args) {
  std::vector<std::string> out;
  for (const auto& v : args) out.push_back(std::get<std::string>(v.get()));
  return out;
}

TEST(Resender, DecidesWhetherAFailureCallsForAResend) {
  FakeSourceDB fake;
  Resender plain(Profile(), &fake, {});
  struct Case {
    const char* code;
    bool due;
  };
  for (const Case& c : std::vector<Case>{{"7001", true},
                                         {"700", false},
                                         {"8001", false},
                                         {"0", false},
                                         {"1000", false},
                                         {"1800", false},
                                         {"", false},
                                         {" 7001", false}}) {
    EXPECT_EQ(plain.ResendDue(c.code), c.due) << c.code;
  }
  auto cfg = Profile();
  cfg.kakao_failover.failover_codes = {"E101"};
  Resender listed(cfg, &fake, {});
  EXPECT_TRUE(listed.ResendDue("E101"));
  EXPECT_FALSE(listed.ResendDue("7001"));
}

TEST(Resender, TypeDecidesTheResendKindAndText) {
  auto cfg = Profile();
  struct Case {
    std::string type;
    std::string msg_type, content;  // "" msg_type: no resend
  };
  const std::vector<Case> cases = {
      {"A", "1", "대체"}, {"b", "2", "대체"}, {"S", "1", "본문"}, {"L", "2", "본문"},
      {"n", "1", "본문"},  // only "N" disables
      {"X", "1", "본문"}, {"N", "", ""},      {"0", "", ""},      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + c.type);
    FakeSourceDB fake;
    auto sink = std::make_shared<base::log::MemorySink>();
    Resender r(cfg, &fake, base::log::Logger(sink, base::log::Level::kDebug));
    ASSERT_TRUE(r.HandleKakaoFailure(kBg, Report("7001"), Row(c.type)));
    auto st = fake.Statements();
    if (c.msg_type.empty()) {
      EXPECT_TRUE(st.empty());
      EXPECT_EQ(r.ResendStats(), (std::pair<int64_t, int64_t>{0, 1}));
      EXPECT_NE(sink->Text().find("카카오 Failover 스킵: failover 타입 비활성"), std::string::npos);
      continue;
    }
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].query,
              "INSERT INTO msg (dest, cb, body, mtype, st, f1, oriseq, resyes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    EXPECT_EQ(Texts(st[0].args),
              (std::vector<std::string>{"01012345678", "0212345678", c.content, c.msg_type, "0", "a.jpg", "123", "Y"}));
    EXPECT_EQ(r.ResendStats(), (std::pair<int64_t, int64_t>{1, 0}));
    EXPECT_NE(sink->Text().find("카카오 Failover 재전송 등록"), std::string::npos);
  }
}

TEST(Resender, MappingGapsAndOtherTargets) {
  auto cfg = Profile("postgres");
  cfg.msg_type_values.clear();                 // "S"/"L" fall-backs
  cfg.kakao_failover.resend_table = "resend";  // another table
  cfg.field_map.erase("kakao_alt_msg");
  FakeSourceDB fake;
  Resender r(cfg, &fake, {});
  auto row = Row("B");
  row.erase("dest");  // mapped but missing: written empty
  ASSERT_TRUE(r.HandleKakaoFailure(kBg, Report("7101", "p1:123"), row));
  auto st = fake.Statements();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(
      st[0].query,
      "INSERT INTO resend (dest, cb, body, mtype, st, f1, oriseq, resyes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)");
  EXPECT_EQ(Texts(st[0].args), (std::vector<std::string>{"", "0212345678", "본문", "L", "0", "a.jpg", "p1:123", "Y"}));
}

TEST(Resender, ReplayedReportInsertsOnceAndAFailedInsertIsRetried) {
  FakeSourceDB fake;
  bool fail = true;
  fake.SetExecHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    if (fail) return base::Fail(base::Error("connection lost"));
    return sqldb::ExecResult{1};
  });
  Resender r(Profile(), &fake, {});
  auto st = r.HandleKakaoFailure(kBg, Report("7001"), Row("S"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "카카오 Failover INSERT 실패: connection lost");
  EXPECT_EQ(r.ResendStats(), (std::pair<int64_t, int64_t>{0, 0}));
  fail = false;
  ASSERT_TRUE(r.HandleKakaoFailure(kBg, Report("7001"), Row("S")));
  ASSERT_TRUE(r.HandleKakaoFailure(kBg, Report("7001"), Row("S")));  // replay
  EXPECT_EQ(fake.Statements().size(), 2u);                           // the failed try and one insert
  EXPECT_EQ(r.ResendStats(), (std::pair<int64_t, int64_t>{1, 1}));
  // Another key still resends.
  ASSERT_TRUE(r.HandleKakaoFailure(kBg, Report("7001", "124"), Row("S")));
  EXPECT_EQ(r.ResendStats().first, 2);
}

TEST(Resender, ConcurrentCopiesOfOneReportNeverInsertTwice) {
  FakeSourceDB fake;
  base::Event entered, release;
  fake.SetExecHandler([&](std::string_view, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    entered.Set();
    (void)release.Wait(kBg);
    return sqldb::ExecResult{1};
  });
  Resender r(Profile(), &fake, {});
  auto first = std::async(std::launch::async, [&] { return r.HandleKakaoFailure(kBg, Report("7001"), Row("S")); });
  ASSERT_TRUE(entered.Wait(kBg));
  auto second = r.HandleKakaoFailure(kBg, Report("7001"), Row("S"));
  EXPECT_FALSE(second);  // not acknowledged: the gateway will deliver it again
  release.Set();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(r.HandleKakaoFailure(kBg, Report("7001"), Row("S")));
  EXPECT_EQ(fake.Statements().size(), 1u);
}

}  // namespace
}  // namespace agentx::resender
