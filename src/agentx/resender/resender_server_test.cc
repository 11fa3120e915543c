// The resend row as the test servers store it: the message table fills its
// own key and defaults, and a poller would pick the row up as pending.
#include <gtest/gtest.h>

#include "agentx/db/source_db.h"
#include "agentx/resender/resender.h"
#include "testing/testdb/testdb.h"

namespace agentx::resender {
namespace {

using testdb::Kind;
const base::Context kBg = base::Context::Background();

class ResenderServerTest : public ::testing::TestWithParam<Kind> {};

TEST_P(ResenderServerTest, InsertsAPendingFallbackRow) {
  KVEL_TESTDB_SERVER(srv, GetParam());
  const bool maria = GetParam() == Kind::kMariaDB;
  config::Config cfg;
  cfg.source.db_type = maria ? "mariadb" : "postgres";
  cfg.source.host = srv.host;
  cfg.source.port = srv.port;
  cfg.source.username = srv.user;
  cfg.source.password = srv.password;
  cfg.source.database = srv.database;
  auto db = db::NewSourceDB(base::log::Logger(), cfg.source);
  ASSERT_TRUE(db) << db.error().Message();
  cfg.table = testdb::UniqueName("resend");
  cfg.status_values.pending = "0";
  cfg.msg_type_values = {{"lms", "5"}};
  cfg.field_map = {{"phone", "dest"},      {"callback", "cb"},    {"message", "body"},      {"msg_type", "mtype"},
                   {"status", "st"},       {"title", "subject"},  {"kakao_failover", "fo"}, {"kakao_alt_msg", "alt"},
                   {"k_oriseq", "oriseq"}, {"k_resyes", "resyes"}};
  std::string key = maria ? "seq BIGINT AUTO_INCREMENT PRIMARY KEY" : "seq BIGSERIAL PRIMARY KEY";
  auto ddl = (*db)->ExecContext(kBg, "CREATE TABLE " + cfg.table + " (" + key +
                                         ", dest VARCHAR(20), cb VARCHAR(20), body VARCHAR(200), mtype VARCHAR(5), "
                                         "st VARCHAR(5), subject VARCHAR(50), fo VARCHAR(2), alt VARCHAR(200), "
                                         "oriseq VARCHAR(40), resyes CHAR(1), created VARCHAR(10) DEFAULT 'auto')");
  ASSERT_TRUE(ddl) << ddl.error().Message();

  Resender r(cfg, db->get(), {});
  kvel::v1::ReportMessage report;
  report.set_result_code("7013");
  report.set_source_seq("p1:41");
  RowMap row = {{"dest", "01011112222"}, {"cb", "0211112222"}, {"body", "원문 '인용' 본문"}, {"alt", ""},
                {"subject", "제목"},     {"fo", "B"}};
  ASSERT_TRUE(r.HandleKakaoFailure(kBg, report, row));
  ASSERT_TRUE(r.HandleKakaoFailure(kBg, report, row));  // a replay inserts nothing more

  auto rows =
      (*db)->QueryContext(kBg, "SELECT dest, cb, body, mtype, st, subject, oriseq, resyes, created FROM " + cfg.table);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 1u);
  std::vector<std::string> got;
  for (auto& v : rows->rows[0]) got.push_back(v.value_or("<null>"));
  EXPECT_EQ(got, (std::vector<std::string>{"01011112222", "0211112222", "원문 '인용' 본문", "5", "0", "제목", "p1:41",
                                           "Y", "auto"}));
  EXPECT_EQ(r.ResendStats(), (std::pair<int64_t, int64_t>{1, 1}));

  // A table that does not exist: the INSERT fails and is reported.
  cfg.kakao_failover.resend_table = cfg.table + "_missing";
  Resender broken(cfg, db->get(), {});
  auto st = broken.HandleKakaoFailure(kBg, report, row);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("카카오 Failover INSERT 실패: ")) << st.error().Message();
  (void)(*db)->ExecContext(kBg, "DROP TABLE " + cfg.table);
  (void)(*db)->Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, ResenderServerTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace
}  // namespace agentx::resender
